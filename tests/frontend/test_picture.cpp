/*
 * Checks how fe_picture records are allocated and released: which planes and strides each colour
 * space gets, which sizes are refused, and what a failure leaves behind. A typical test overwrites
 * the record with a byte pattern, allocates, compares the fields with expected values and hands
 * the record to fe_picture_clean. In between, touch_planes writes the planes in full, and all_zero
 * then shows that clean left nothing in the record. Failures are injected with mem_fail_after,
 * whose setting outlives the call and has to be put back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "common/mem.h"
#include "frontend/input/input.h"

using namespace zelk;

namespace {

// Compares raw bytes, padding included, so a record passes only if it was cleared as a whole. The
// local record is memset for the same reason: initialising its fields would not guarantee zero
// padding.
bool all_zero(const fe_picture &pic) {
    fe_picture zero;
    memset(&zero, 0, sizeof(zero));
    return memcmp(&pic, &zero, sizeof(pic)) == 0;
}

// Fills every byte a plane is said to own, so the sanitizer sees any short buffer.
void touch_planes(const fe_picture &pic) {
    for (int i = 0; i < pic.i_planes; i++)
        memset(pic.plane[i], 0x5a, fe_csp_plane_size(pic.i_csp, pic.i_width, pic.i_height, i));
}

// Chroma sizes come from the whole picture, not from stride times rows. NV12 at 17x9 has 17 * 9 =
// 153 luma bytes and 153 / 2 = 76 in the shared chroma plane, the half byte dropped.
// ZELK_CSP_VFLIP changes neither stride nor size but stays in i_csp.
TEST(PictureAlloc, PlanesAndStridesPerColourSpace) {
    struct {
        int csp, w, h, planes;
        int stride[4];
        uint64_t size[4];
    } cases[] = {
        {FE_CSP_I420, 1920, 1080, 3, {1920, 960, 960, 0}, {2073600, 518400, 518400, 0}},
        {FE_CSP_YV12, 360, 200, 3, {360, 180, 180, 0}, {72000, 18000, 18000, 0}},
        {FE_CSP_NV12, 720, 576, 2, {720, 720, 0, 0}, {414720, 207360, 0, 0}},
        {FE_CSP_I422, 720, 480, 3, {720, 360, 360, 0}, {345600, 172800, 172800, 0}},
        {FE_CSP_I444, 18, 18, 3, {18, 18, 18, 0}, {324, 324, 324, 0}},
        {FE_CSP_BGR, 640, 480, 1, {1920, 0, 0, 0}, {921600, 0, 0, 0}},
        {FE_CSP_BGRA, 640, 480, 1, {2560, 0, 0, 0}, {1228800, 0, 0, 0}},
        {FE_CSP_BGRA | ZELK_CSP_VFLIP, 640, 480, 1, {2560, 0, 0, 0}, {1228800, 0, 0, 0}},
        {FE_CSP_BGR | ZELK_CSP_VFLIP, 3, 3, 1, {9, 0, 0, 0}, {27, 0, 0, 0}},
        // Odd sizes: strides truncate; chroma of i420 17x9 is floor(153 / 4) = 38 bytes.
        {FE_CSP_I420, 17, 9, 3, {17, 8, 8, 0}, {153, 38, 38, 0}},
        {FE_CSP_NV12, 17, 9, 2, {17, 17, 0, 0}, {153, 76, 0, 0}},
        {FE_CSP_I422, 1, 1, 3, {1, 0, 0, 0}, {1, 0, 0, 0}},
        // Row bytes beyond 24 bits are exact: 3 x 5592407 = 16777221, odd.
        {FE_CSP_BGR, 5592407, 1, 1, {16777221, 0, 0, 0}, {16777221, 0, 0, 0}},
        {FE_CSP_I444, 4097, 4097, 3, {4097, 4097, 4097, 0}, {16785409, 16785409, 16785409, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.csp << std::dec << " " << c.w << "x" << c.h);
        fe_picture pic;
        // The pattern makes a field that the allocation forgets to set show up as a wrong value
        // instead of a lucky zero.
        memset(&pic, 0xab, sizeof(pic));
        ASSERT_EQ(fe_picture_alloc(&pic, c.csp, c.w, c.h), 0);
        EXPECT_EQ(pic.i_csp, c.csp);
        EXPECT_EQ(pic.i_width, c.w);
        EXPECT_EQ(pic.i_height, c.h);
        EXPECT_EQ(pic.i_planes, c.planes);
        EXPECT_EQ(pic.i_pts, 0);
        EXPECT_EQ(pic.i_duration, 0);
        EXPECT_EQ(pic.opaque, nullptr);
        // Runs over all four slots, because those past i_planes must read as null with zero stride
        // and size. A plane in use has a pointer even when its size is 0, as the chroma of I422 at
        // 1x1 does.
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(pic.i_stride[i], c.stride[i]) << "plane " << i;
            EXPECT_EQ(fe_csp_plane_size(c.csp, c.w, c.h, i), c.size[i]) << "plane " << i;
            if (i < c.planes)
                EXPECT_NE(pic.plane[i], nullptr) << "plane " << i;
            else
                EXPECT_EQ(pic.plane[i], nullptr) << "plane " << i;
        }
        touch_planes(pic);
        EXPECT_EQ(fe_picture_clean(&pic), 0);
        EXPECT_TRUE(all_zero(pic));
    }
}

// No table row: nothing allocated, success, the colour space kept for the resize filter.
TEST(PictureAlloc, OutsideTheTableAllocatesNothing) {
    // The size is valid, so only the missing table row decides the outcome, and that must stay
    // distinct from the -1 of a refused size.
    for (int csp : {0x2000, 0x2001, 0x201e, FE_CSP_NONE, 8, 0x1000}) {
        fe_picture pic;
        memset(&pic, 0xab, sizeof(pic));
        ASSERT_EQ(fe_picture_alloc(&pic, csp, 640, 480), 0) << csp;
        EXPECT_EQ(pic.i_planes, 0);
        EXPECT_EQ(pic.i_csp, csp);
        EXPECT_EQ(pic.i_width, 640);
        EXPECT_EQ(pic.i_height, 480);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(pic.plane[i], nullptr);
            EXPECT_EQ(pic.i_stride[i], 0);
        }
        EXPECT_EQ(fe_picture_clean(&pic), 0);
        EXPECT_TRUE(all_zero(pic));
    }
}

// A stride beyond 32 bits or a negative size is refused before anything is allocated.
TEST(PictureAlloc, RefusesPicturesItCannotDescribe) {
    // BGRA takes four bytes a pixel, so 600000000 * 4 = 2400000000 exceeds INT_MAX. BGR at
    // 715827883 gives 2147483649, two above INT_MAX, and is the first width refused; 715827882
    // gives 2147483646 and still fits.
    struct {
        int csp, w, h;
        const char *msg;
    } cases[] = {
        {FE_CSP_BGRA, 600000000, 1, "zelk [error]: picture of 600000000x1 is too large for colorspace bgra\n"},
        {FE_CSP_BGR, 715827883, 2, "zelk [error]: picture of 715827883x2 is too large for colorspace bgr\n"},
        {FE_CSP_BGRA | ZELK_CSP_VFLIP, INT_MAX, INT_MAX,
         "zelk [error]: picture of 2147483647x2147483647 is too large for colorspace bgra\n"},
        {FE_CSP_I420, -2, 2, "zelk [error]: invalid picture size -2x2\n"},
        {FE_CSP_I444, 2, -2, "zelk [error]: invalid picture size 2x-2\n"},
        {FE_CSP_NV12, -2, -2, "zelk [error]: invalid picture size -2x-2\n"},
    };
    for (const auto &c : cases) {
        fe_picture pic;
        memset(&pic, 0xab, sizeof(pic));
        testing::internal::CaptureStderr();
        EXPECT_EQ(fe_picture_alloc(&pic, c.csp, c.w, c.h), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.msg);
        EXPECT_EQ(pic.i_planes, 0);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(pic.plane[i], nullptr);
        // The record began as 0xab bytes, so a refusal has to reset the plane count and pointers
        // before returning, or clean would act on garbage.
        EXPECT_EQ(fe_picture_clean(&pic), 0);
    }
    // The largest stride that fits is not refused for its stride.
    EXPECT_EQ(fe_csp_plane_width(FE_CSP_BGR, 715827882, 0), INT_MAX - 1);
}

// A failed plane allocation returns -1 and leaves the planes made so far to clean (the
// leak checker sees whether they are released).
TEST(PictureAlloc, FailedPlaneKeepsEarlierPlanesForClean) {
    // With made = 1 the first allocation succeeds and the second fails, so only plane 0 has a
    // pointer.
    for (int made = 0; made < 3; made++) {
        fe_picture pic;
        mem_fail_after(made);
        testing::internal::CaptureStderr();
        int r = fe_picture_alloc(&pic, FE_CSP_I420, 64, 32);
        std::string err = testing::internal::GetCapturedStderr();
        // Put back before the checks, so that later allocations in this process are not made to
        // fail.
        mem_fail_after(-1);
        EXPECT_EQ(r, -1) << made;
        EXPECT_NE(err.find("malloc of size"), std::string::npos) << err;
        // The plane count is that of the colour space, not of the planes made, so clean has to
        // cope with null pointers among the three.
        EXPECT_EQ(pic.i_planes, 3);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(pic.plane[i] != nullptr, i < made) << "plane " << i << " after " << made;
        EXPECT_EQ(fe_picture_clean(&pic), 0);
        EXPECT_TRUE(all_zero(pic));
    }
}

TEST(PictureClean, ReleasesOnlyThePlanesInUse) {
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, FE_CSP_NV12, 16, 16), 0);
    // Both records now hold the same plane pointers. Only the copy is cleaned, which leaves those
    // in pic dangling; cleaning pic as well would free the planes twice.
    fe_picture copy = pic;  // filters copy whole records
    EXPECT_EQ(fe_picture_clean(&copy), 0);
    EXPECT_TRUE(all_zero(copy));

    fe_picture empty;
    memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(fe_picture_clean(&empty), 0);
    EXPECT_TRUE(all_zero(empty));
}

}  // namespace
