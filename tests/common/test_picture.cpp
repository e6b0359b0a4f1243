/*
 * Covers reset, allocation, refusal and release of zelk_picture. Allocation is checked by layout:
 * plane count, strides and the offset of each plane within one block. The other tests check that a
 * refused colour space or size returns -1, and that release accepts an empty picture.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/common.h"

namespace {

TEST(Picture, ResetClearsEverything) {
    zelk_picture pic;
    memset(&pic, 0xab, sizeof(pic));
    zelk_picture_reset(&pic);
    zelk_picture zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&pic, &zero, sizeof(pic)), 0);
}

// Offsets follow from the plane sizes: at 320x240 luma takes 320 * 240 = 76800 bytes and one
// chroma plane 160 * 120 = 19200, so the third plane starts at 96000. Flag bits above the colour
// space do not change the layout.
TEST(Picture, AllocatePlanesPerColourSpace) {
    struct {
        int csp, w, h;
        int planes;
        int stride[3];
        int64_t offset[3];
    } cases[] = {
        {ZELK_CSP_NV12, 320, 240, 2, {320, 320, 0}, {0, 76800, 0}},
        {ZELK_CSP_I420, 320, 240, 3, {320, 160, 160}, {0, 76800, 96000}},
        {ZELK_CSP_YV12, 320, 240, 3, {320, 160, 160}, {0, 76800, 96000}},
        {ZELK_CSP_I420 | ZELK_CSP_VFLIP, 18, 18, 3, {18, 9, 9}, {0, 324, 405}},
        {ZELK_CSP_I420 | 0x100, 2, 2, 3, {2, 1, 1}, {0, 4, 5}},
    };
    for (const auto &c : cases) {
        zelk_picture pic;
        // The pattern shows that allocation sets these fields itself: i_pts, param and the unused
        // plane pointers must come out as zero or null.
        memset(&pic, 0x55, sizeof(pic));
        ASSERT_EQ(zelk_picture_allocate_planes(&pic, c.csp, c.w, c.h), 0);
        EXPECT_EQ(pic.image.i_csp, c.csp);
        EXPECT_EQ(pic.image.i_plane_count, c.planes);
        EXPECT_EQ(pic.i_pts, 0);
        EXPECT_EQ(pic.param, nullptr);
        for (int i = 0; i < c.planes; i++) {
            EXPECT_EQ(pic.image.i_stride[i], c.stride[i]);
            EXPECT_EQ(pic.image.plane[i] - pic.image.plane[0], c.offset[i]);
        }
        for (int i = c.planes; i < 4; i++)
            EXPECT_EQ(pic.image.plane[i], nullptr);
        // The whole block is writable.
        memset(pic.image.plane[0], 0, static_cast<size_t>(c.w) * c.h * 3 / 2);
        zelk_picture_release_planes(&pic);
        EXPECT_EQ(pic.image.plane[0], nullptr);
        EXPECT_EQ(pic.image.i_csp, 0);
    }
}

TEST(Picture, BadColourSpaceLeavesRecord) {
    // The last value is a flag with no colour space under it.
    for (int csp : {0, 4, 0xff, ZELK_CSP_VFLIP}) {
        zelk_picture pic;
        memset(&pic, 0x55, sizeof(pic));
        zelk_picture before = pic;
        EXPECT_EQ(zelk_picture_allocate_planes(&pic, csp, 320, 240), -1);
        EXPECT_EQ(memcmp(&pic, &before, sizeof(pic)), 0);
    }
}

// A picture whose size does not fit the plane offsets is refused, never allocated short.
TEST(Picture, OversizedRefused) {
    struct {
        int w, h;
        const char *msg;
    } cases[] = {
        {65536, 65536, "zelk [error]: picture of 65536x65536 is too large\n"},
        {2147483646, 2, "zelk [error]: picture of 2147483646x2 is too large\n"},
        {0, 16, "zelk [error]: invalid picture size 0x16\n"},
        {16, -2, "zelk [error]: invalid picture size 16x-2\n"},
    };
    // 65536 * 65536 is 2^32, and 2147483646 * 2 is 4294967292, so both exceed the signed 32-bit
    // range although each side alone fits.
    for (const auto &c : cases) {
        zelk_picture pic;
        zelk_picture_reset(&pic);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, c.w, c.h), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.msg);
        EXPECT_EQ(pic.image.plane[0], nullptr);
    }
}

TEST(Picture, ReleaseOfEmptyPicture) {
    zelk_picture pic;
    zelk_picture_reset(&pic);
    zelk_picture_release_planes(&pic);
    EXPECT_EQ(pic.image.plane[0], nullptr);
}

}  // namespace
