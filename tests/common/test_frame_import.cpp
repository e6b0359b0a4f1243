// Import of caller pictures for every colour space, flipped input included, the refusals of
// bad pictures, and the padding of input frames to whole macroblocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_context.h"

namespace {

using namespace zelk;
using namespace frame_test;

// A caller picture with strides wider than the rows and random content.
struct Picture {
    zelk_picture pic{};
    std::vector<uint8_t> planes[3];

    // NV12's second plane interleaves both chroma components, so it is as wide as luma but half as
    // high; the other codes halve chroma both ways. At width 48 the I420 strides are 55, 34 and
    // 37, all different, so using one plane's stride for another reads wrong samples. The pointers
    // in pic lead into this object's own vectors, so a copied Picture would still point at the
    // original.
    Picture(int csp, int width, int height, uint32_t seed) {
        int code = csp & ZELK_CSP_MASK;
        int count = code == ZELK_CSP_NV12 ? 2 : 3;
        pic.image.i_csp = csp;
        pic.image.i_plane_count = count;
        for (int i = 0; i < count; i++) {
            int w = i == 0 || code == ZELK_CSP_NV12 ? width : width / 2;
            int rows = i == 0 ? height : height / 2;
            int stride = w + 7 + 3 * i;
            planes[i].resize((size_t)stride * rows);
            // The stride is passed as the width too, so the bytes after each row end are random
            // and a sample taken from them is unlikely to match.
            fill_random(planes[i].data(), stride, stride, rows, seed + i);
            pic.image.i_stride[i] = stride;
            pic.image.plane[i] = planes[i].data();
        }
        pic.i_type = ZELK_FRAME_P;
        pic.i_qp_plus1 = 27;
        pic.i_pic_struct = 3;
        pic.i_pts = 4242;
        pic.param = reinterpret_cast<zelk_params *>(&pic);  // any marker
    }
    // Sample (x, y) of plane i as the picture shows it (row 0 at the top).
    uint8_t at(int i, int x, int y, int rows) const {
        // Only the flag turns rows over here: with 20 rows, row 0 of the shown picture is stored
        // row 19. A negative stride must not be used with this function, as the index is unsigned.
        if (pic.image.i_csp & ZELK_CSP_VFLIP)
            y = rows - 1 - y;
        return planes[i][(size_t)y * pic.image.i_stride[i] + x];
    }
};

TEST(FrameImport, EqualsAPlainCopyForEveryColourSpace) {
    // The first size is whole macroblocks; the other two end inside one. 18x18 also gives chroma
    // an odd size, 9x9.
    const int sizes[][2] = {{48, 32}, {36, 20}, {18, 18}};
    for (int code : {ZELK_CSP_I420, ZELK_CSP_YV12, ZELK_CSP_NV12})
        for (int flip : {0, ZELK_CSP_VFLIP})
            for (auto &sz : sizes) {
                const int w = sz[0], hgt = sz[1];
                SCOPED_TRACE(testing::Message() << "csp " << code << " flip " << !!flip << " " << w << "x" << hgt);
                FrameSettings s;
                s.width = w;
                s.height = hgt;
                auto h = make_context(s);
                FramePtr f(frame_create(h.get(), 0));
                ASSERT_TRUE(f);
                // The seed leaves out the flip, so both orientations import the same bytes and may
                // differ in row order alone.
                Picture p(code | flip, w, hgt, 7 * w + code);
                ASSERT_EQ(frame_import_picture(h.get(), f.get(), &p.pic), 0);
                EXPECT_EQ(f->i_type, ZELK_FRAME_P);
                EXPECT_EQ(f->i_qp_plus1, 27);
                EXPECT_EQ(f->i_pic_struct, 3);
                EXPECT_EQ(f->i_pts, 4242);
                EXPECT_EQ(f->i_input_pts, 4242);
                EXPECT_EQ(f->param, p.pic.param);
                const intptr_t st = f->i_stride[0];
                for (int y = 0; y < hgt; y++)
                    for (int x = 0; x < w; x++)
                        ASSERT_EQ(f->plane[0][y * st + x], p.at(0, x, y, hgt)) << x << "," << y;
                // YV12 stores V in plane 1 and U in plane 2, so u is 2 and v is 1; for I420 it is
                // the other way round. NV12 does not use these indices.
                int u = code == ZELK_CSP_YV12 ? 2 : 1, v = 3 - u;
                for (int y = 0; y < hgt / 2; y++)
                    for (int x = 0; x < w / 2; x++) {
                        // The frame holds chroma as U, V pairs in plane[1] for all three inputs,
                        // with rows st bytes apart like luma. The pair for x = 5 is at bytes 10
                        // and 11 of its row.
                        const uint8_t *pair = f->plane[1] + y * st + 2 * x;
                        uint8_t eu = code == ZELK_CSP_NV12 ? p.at(1, 2 * x, y, hgt / 2) : p.at(u, x, y, hgt / 2);
                        uint8_t ev = code == ZELK_CSP_NV12 ? p.at(1, 2 * x + 1, y, hgt / 2) : p.at(v, x, y, hgt / 2);
                        ASSERT_EQ(pair[0], eu) << x << "," << y;
                        ASSERT_EQ(pair[1], ev) << x << "," << y;
                    }
            }
}

// Returns the captured text and passes the result out through ret. Captures do not nest, so the
// caller must not already be capturing stderr.
std::string import_error(zelk_encoder *h, zelk_frame *f, const zelk_picture *pic, int *ret) {
    testing::internal::CaptureStderr();
    *ret = frame_import_picture(h, f, pic);
    return testing::internal::GetCapturedStderr();
}

TEST(FrameImport, BadPicturesAreRefusedWithTheirMessage) {
    FrameSettings s;
    s.width = 48;
    s.height = 32;
    auto h = make_context(s);
    FramePtr f(frame_create(h.get(), 0));
    ASSERT_TRUE(f);
    struct Case {
        const char *name;
        int csp;
        int plane;       // plane to spoil, -1 none
        int stride;      // its new stride (0: keep)
        bool null_plane;
        const char *msg;
    };
    // The narrow positive strides are one short of the row: 47 against 48 for luma, 23 against 24
    // for halved chroma. NV12 chroma rows count both components, hence 48. Negative strides count
    // by magnitude: -40 is too narrow, while -55 passes at the end of the test. The magnitude of
    // INT32_MIN does not fit in an int32_t.
    const Case cases[] = {
        {"colour space 0", 0, -1, 0, false, "zelk [error]: Invalid input colorspace\n"},
        {"colour space 4", 4, -1, 0, false, "zelk [error]: Invalid input colorspace\n"},
        {"flipped unknown space", 0x40 | ZELK_CSP_VFLIP, -1, 0, false, "zelk [error]: Invalid input colorspace\n"},
        {"narrow luma", ZELK_CSP_I420, 0, 47, false,
         "zelk [error]: Input picture width (48) is greater than stride (47)\n"},
        {"narrow YV12 chroma", ZELK_CSP_YV12, 2, 23, false,
         "zelk [error]: Input picture width (24) is greater than stride (23)\n"},
        {"narrow flipped NV12 chroma", ZELK_CSP_NV12 | ZELK_CSP_VFLIP, 1, -40, false,
         "zelk [error]: Input picture width (48) is greater than stride (-40)\n"},
        {"smallest stride", ZELK_CSP_I420, 1, INT32_MIN, false,
         "zelk [error]: Input picture width (24) is greater than stride (-2147483648)\n"},
        {"missing plane", ZELK_CSP_I420, 2, 0, true, "zelk [error]: Input picture plane 2 is missing\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int code = c.csp & ZELK_CSP_MASK;
        // A code outside 1 to 3 has no layout of its own here, so the picture is built as I420 and
        // then relabelled; its planes and strides stay good and the colour space is the one thing
        // wrong.
        Picture p(code >= 1 && code <= 3 ? c.csp : ZELK_CSP_I420, 48, 32, 1);
        p.pic.image.i_csp = c.csp;
        if (c.plane >= 0 && c.stride)
            p.pic.image.i_stride[c.plane] = c.stride;
        if (c.null_plane)
            p.pic.image.plane[c.plane] = nullptr;
        memset(f->plane[0], 0x5A, 16);
        int ret;
        EXPECT_EQ(import_error(h.get(), f.get(), &p.pic, &ret), c.msg);
        EXPECT_EQ(ret, -1);
        // Nothing was written.
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(f->plane[0][x], 0x5A);
    }
    // A negative stride of full width is a valid bottom-up picture.
    Picture p(ZELK_CSP_NV12, 48, 32, 2);
    // Plane 0 now starts at its last row, 31 * 55 = 1705 bytes in. This must come before the
    // stride is negated, since the offset needs the positive value.
    p.pic.image.plane[0] += (size_t)p.pic.image.i_stride[0] * 31;
    p.pic.image.i_stride[0] = -p.pic.image.i_stride[0];
    int ret;
    EXPECT_EQ(import_error(h.get(), f.get(), &p.pic, &ret), "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(f->plane[0][0], p.planes[0][(size_t)31 * -p.pic.image.i_stride[0]]);
}

// Every sample of the padded W x H planes equals the picture sample at the clamped
// coordinate; with interlacing, rows clamp within their own field.
TEST(FramePadToMbSize, EqualsClampedCoordinates) {
    const int sizes[][2] = {{1918, 1078}, {18, 18}, {33, 17}, {48, 32}, {20, 36}};
    for (bool interlaced : {false, true})
        for (auto &sz : sizes) {
            const int w = sz[0], hgt = sz[1];
            SCOPED_TRACE(testing::Message() << w << "x" << hgt << " interlaced " << interlaced);
            FrameSettings s;
            s.width = w;
            s.height = hgt;
            s.interlaced = interlaced;
            s.lowres = false;
            auto h = make_context(s);
            FramePtr f(frame_create(h.get(), 0));
            ASSERT_TRUE(f);
            Picture p(ZELK_CSP_I420, w, hgt, 99);
            ASSERT_EQ(frame_import_picture(h.get(), f.get(), &p.pic), 0);
            frame_pad_to_mb_size(h.get(), f.get());
            const intptr_t st = f->i_stride[0];
            for (int y = 0; y < f->i_lines[0]; y++) {
                // Field clamping needs a row in each field, hence the test for two rows. With 18
                // rows, rows 18 and 19 repeat 16 and 17 when interlaced, and both repeat 17
                // otherwise.
                int sy = clamp_row(y, hgt, interlaced && hgt >= 2);
                for (int x = 0; x < f->i_width[0]; x++)
                    ASSERT_EQ(f->plane[0][y * st + x], p.at(0, std::min(x, w - 1), sy, hgt)) << x << "," << y;
            }
            const int cw = w / 2, ch = hgt / 2;
            for (int y = 0; y < f->i_lines[1]; y++) {
                // Chroma is clamped by its own height: with 9 rows, interlaced row 9 belongs to
                // the odd field and repeats row 7, while row 10 repeats row 8.
                int sy = clamp_row(y, ch, interlaced && ch >= 2);
                for (int x = 0; x < f->i_width[1]; x++) {
                    const uint8_t *pair = f->plane[1] + y * st + 2 * x;
                    ASSERT_EQ(pair[0], p.at(1, std::min(x, cw - 1), sy, ch)) << x << "," << y;
                    ASSERT_EQ(pair[1], p.at(2, std::min(x, cw - 1), sy, ch)) << x << "," << y;
                }
            }
        }
}

}  // namespace
