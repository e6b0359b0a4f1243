// Border expansion: whole planes and the row-by-row expansion behind a reconstruction, for
// progressive and MBAFF frames; every padded sample equals the clamped-coordinate sample.
#include <gtest/gtest.h>

#include <vector>

#include "frame_context.h"

namespace {

using namespace zelk;
using namespace frame_test;

// One plane_expand_border call. Width and horizontal padding count bytes, also for chroma, where
// two bytes form one U and V pair. top and bottom say whether the rows above and below are to be
// filled.
struct BorderCase {
    int width, height, pad_x, pad_y;
    bool top, bottom, chroma;
};

TEST(PlaneExpandBorder, PaddingEqualsClampedSource) {
    const BorderCase cases[] = {
        {16, 8, 32, 32, true, true, false}, {17, 3, 8, 5, true, false, false}, {5, 1, 4, 2, false, true, false},
        {32, 8, 32, 16, true, true, true},  {10, 4, 6, 3, false, false, true}, {2, 2, 2, 1, true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pad " << c.pad_x << "," << c.pad_y
                                        << " chroma " << c.chroma);
        // The first case has a stride of 16 + 64 + 8 = 88 and 8 + 64 + 2 = 74 rows, so a write
        // past the padding lands in a guard area and not outside the vector.
        const int stride = c.width + 2 * c.pad_x + 8;  // 8 guard bytes at each row's end
        const int rows = c.height + 2 * c.pad_y + 2;   // a guard row above and below
        std::vector<uint8_t> buf((size_t)stride * rows, 0xEE);
        uint8_t *pix = buf.data() + (size_t)(c.pad_y + 1) * stride + c.pad_x;
        fill_random(pix, stride, c.width, c.height, c.width * 31 + c.height);
        // Taken after the picture is filled and before the call, so it supplies both the source
        // samples and the old value of bytes that must not change.
        std::vector<uint8_t> src = buf;
        plane_expand_border(pix, stride, c.width, c.height, c.pad_x, c.pad_y, c.top, c.bottom, c.chroma);
        // The ranges take in the guard rows and guard bytes, starting at the first byte of the
        // buffer.
        for (int y = -c.pad_y - 1; y < c.height + c.pad_y + 1; y++)
            for (int x = -c.pad_x; x < stride - c.pad_x; x++) {
                const size_t at = (size_t)(y + c.pad_y + 1) * stride + c.pad_x + x;
                bool inside_rows = y >= 0 && y < c.height;
                // Rows above or below count as padded only when their flag is set; otherwise they
                // must still hold 0xEE.
                bool padded_row = inside_rows || (y < 0 && y >= -c.pad_y && c.top) ||
                                  (y >= c.height && y < c.height + c.pad_y && c.bottom);
                bool padded_col = x >= -c.pad_x && x < c.width + c.pad_x;
                uint8_t expect;
                if (padded_row && padded_col) {
                    int sy = clampi(y, 0, c.height - 1);
                    // Chroma clamps whole pairs and keeps the byte's place within its pair. With
                    // width 10, x = -3 gives pair -2, clamped to 0, plus 1, so byte 1; x = 12
                    // gives pair 6, clamped to 4, so byte 8.
                    int sx = c.chroma ? 2 * clampi(x >> 1, 0, c.width / 2 - 1) + (x & 1) : clampi(x, 0, c.width - 1);
                    expect = src[(size_t)(sy + c.pad_y + 1) * stride + c.pad_x + sx];
                } else {
                    expect = src[at];  // untouched
                }
                ASSERT_EQ(buf[at], expect) << x << "," << y;
            }
    }
}

// frame_pad_edges called after every macroblock row, as row finishing does, leaves both planes
// of a reconstruction equal to the clamped picture: rows clamp within their field under MBAFF.
TEST(FramePadEdges, RowByRowEqualsClampedPlanes) {
    const int sizes[][2] = {{64, 48}, {48, 96}, {16, 16}, {32, 64}};
    for (bool interlaced : {false, true})
        for (auto &sz : sizes) {
            SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " mbaff " << interlaced);
            FrameSettings s;
            s.width = sz[0];
            s.height = sz[1];
            s.interlaced = interlaced;
            auto h = make_context(s);
            FramePtr f(frame_create(h.get(), 1));
            ASSERT_TRUE(f);
            const intptr_t st = f->i_stride[0];
            const int P = interlaced ? 64 : 32;
            for (int p = 0; p < 2; p++) {
                // Marks the whole padded band, so padding that no call fills fails the comparison.
                memset(f->plane[p] - (P >> p) * st - 32, 0xEE, (f->i_lines[p] + 2 * (P >> p)) * st);
                // The luma width is right for chroma as well, because half as many U and V pairs
                // fill the same number of bytes.
                fill_random(f->plane[p], st, f->i_width[0], f->i_lines[p], 5 + p);
            }
            // The copies start at column 0 and keep the stride, so they are indexed with clamped
            // coordinates only.
            std::vector<uint8_t> y_src(f->plane[0], f->plane[0] + f->i_lines[0] * st);
            std::vector<uint8_t> c_src(f->plane[1], f->plane[1] + f->i_lines[1] * st);
            const int mb_h = h->mb.i_mb_height;
            // With four macroblock rows the end flag is set at row 3 for progressive and at row 2
            // under MBAFF, where row 2 starts the last pair.
            for (int mb_y = 0; mb_y < mb_h; mb_y++)
                // Under MBAFF odd rows are skipped and the last pair starts on an even row.
                frame_pad_edges(h.get(), f.get(), mb_y, mb_y == mb_h - 1 - (interlaced ? 1 : 0));
            for (int p = 0; p < 2; p++) {
                const std::vector<uint8_t> &src = p ? c_src : y_src;
                const int lines = f->i_lines[p], width = f->i_width[0];
                for (int y = -(P >> p); y < lines + (P >> p); y++) {
                    // Under MBAFF a row outside the picture takes the nearest row of its own
                    // parity, so row -3 copies row 1 and not row 0.
                    int sy = clamp_row(y, lines, interlaced);
                    for (int x = -32; x < width + 32; x++) {
                        int sx = p ? 2 * clampi(x >> 1, 0, width / 2 - 1) + (x & 1) : clampi(x, 0, width - 1);
                        ASSERT_EQ(f->plane[p][y * st + x], src[sy * st + sx]) << "plane " << p << " " << x << "," << y;
                    }
                }
            }
        }
}

}  // namespace
