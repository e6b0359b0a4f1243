// Derived planes of frames: half-pel planes and integral images built row by row as row
// finishing builds them, half-size planes, and the weighting of a plane.
#include <gtest/gtest.h>

#include <vector>

#include "frame_context.h"

namespace {

using namespace zelk;
using namespace frame_test;

// Finishes a reconstruction the way row finishing does: one call per macroblock row (pair
// under MBAFF) behind the coded row, the last call at the end.
void finish_rows(zelk_encoder *h, zelk_frame *f) {
    // Under MBAFF a pair of macroblock rows is finished at once, so the loop advances by two.
    const int step = h->param.b_interlaced ? 2 : 1;
    // mb_y is the row after the finished ones. Four rows give min_y 0, 1, 2, 3 for progressive and
    // 0, 2 under MBAFF, with last set on the final call. That needs an even row count under MBAFF,
    // or mb_y would step past the height and last would never be set.
    for (int mb_y = step; mb_y <= h->mb.i_mb_height; mb_y += step) {
        int min_y = mb_y - step, last = mb_y == h->mb.i_mb_height;
        // The order matters: interpolation reads samples outside the picture, so the edges are
        // padded first, and the half-pel edges can be copied outwards only once those planes are
        // built.
        frame_pad_edges(h, f, min_y, last);
        frame_halfpel_build(h, f, min_y, last);
        frame_pad_halfpel_edges(h, f, min_y, last);
    }
}

// Gives a frame with random picture samples and 0xEE in all padding and half-pel planes, so
// samples that finish_rows fails to write show up. The caller owns the frame and has to test for
// null.
zelk_frame *make_reconstruction(zelk_encoder *h, uint32_t seed) {
    zelk_frame *f = frame_create(h, 1);
    if (!f)
        return nullptr;
    const intptr_t st = f->i_stride[0];
    const int P = h->param.b_interlaced ? 64 : 32;
    // filtered[0] is the luma plane, so this loop covers luma too. The half-pel entries are null
    // with subme 0 and are skipped.
    for (int k = 0; k < 4; k++)
        if (f->filtered[k])
            memset(f->filtered[k] - P * st - 32, 0xEE, (f->i_lines[0] + 2 * P) * st);
    memset(f->plane[1] - P / 2 * st - 32, 0xEE, (f->i_lines[1] + P) * st);
    fill_random(f->plane[0], st, f->i_width[0], f->i_lines[0], seed);
    fill_random(f->plane[1], st, f->i_width[0], f->i_lines[1], seed + 1);
    return f;
}

TEST(FrameHalfpel, RowByRowEqualsOneInterpolationOfThePaddedPlane) {
    const int sizes[][2] = {{64, 64}, {48, 32}, {16, 32}};
    for (bool interlaced : {false, true})
        for (auto &sz : sizes) {
            SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " mbaff " << interlaced);
            FrameSettings s;
            s.width = sz[0];
            s.height = sz[1];
            s.interlaced = interlaced;
            auto h = make_context(s);
            FramePtr f(make_reconstruction(h.get(), 11));
            ASSERT_TRUE(f);
            finish_rows(h.get(), f.get());

            const intptr_t st = f->i_stride[0];
            const int W = f->i_width[0], H = f->i_lines[0], P = interlaced ? 64 : 32;
            const int mbaff = interlaced;
            // The reference: one call over the whole band of each field of the padded plane.
            std::vector<uint8_t> ref[3];
            // Each reference has the size and stride of a padded luma plane, so one offset
            // addresses the same sample in both.
            for (auto &r : ref)
                r.assign((H + 2 * P) * st, 0);
            std::vector<int16_t> scratch(W + 64);
            // Offset of sample (0, 0) inside a reference buffer.
            const intptr_t origin = P * st + 32;
            const int field_lines = H >> mbaff;
            for (int fld = 0; fld <= mbaff; fld++) {
                // Starts 8 rows of the field and 8 columns before the picture, matching the W + 16
                // by field_lines + 16 area below. For the second field under MBAFF the first row
                // is 1 - 16 = -15, which keeps its odd parity. Subtracting origin from this offset
                // gives the same position relative to plane[0].
                const intptr_t off = origin + fld * st - 8 * (st << mbaff) - 8;
                h->mc_ops.halfpel_interpolate(ref[0].data() + off, ref[1].data() + off, ref[2].data() + off,
                                              f->plane[0] + off - origin, (int)(st << mbaff), W + 16,
                                              field_lines + 16, scratch.data());
            }
            for (int k = 0; k < 3; k++)
                for (int y = -P; y < H + P; y++) {
                    // Rows clamp into the interpolated band of their field, columns into -4 .. W + 3.
                    int parity = mbaff ? y & 1 : 0;
                    // Removing the parity first makes the division exact for negative rows: y = -3
                    // has parity 1 and gives (-3 - 1) / 2 = -2.
                    int fy = mbaff ? (y - parity) / 2 : y;
                    // With H = 64 under MBAFF, row 127 is row 63 of the odd field, clamps to 32 +
                    // 7 = 39 and maps back to 39 * 2 + 1 = 79.
                    int sy = (clampi(fy, -8, field_lines + 7) << mbaff) + parity;
                    for (int x = -32; x < W + 32; x++) {
                        int sx = clampi(x, -4, W + 3);
                        ASSERT_EQ(f->filtered[k + 1][y * st + x], ref[k][origin + sy * st + sx])
                            << "plane " << k + 1 << " " << x << "," << y;
                    }
                }
        }
}

TEST(FrameHalfpel, SubmeZeroBuildsNoHalfpelPlanes) {
    FrameSettings s;
    s.subme = 0;
    auto h = make_context(s);
    FramePtr f(make_reconstruction(h.get(), 3));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->filtered[1], nullptr);
    finish_rows(h.get(), f.get());  // padding only, no crash
    // Edge padding of the full-pel plane must still happen when there is nothing to interpolate.
    EXPECT_EQ(f->plane[0][-1], f->plane[0][0]);
}

// Integral images: after the last row, every 8x8 (and with sub-8x8 search every 4x4) entry is
// the block sum of the padded plane at that position.
TEST(FrameIntegral, EntriesAreBlockSumsOfThePaddedPlane) {
    for (bool interlaced : {false, true})
        for (bool sub8x8 : {false, true}) {
            SCOPED_TRACE(testing::Message() << "mbaff " << interlaced << " sub8x8 " << sub8x8);
            FrameSettings s;
            s.width = 48;
            s.height = 64;
            s.interlaced = interlaced;
            s.me_method = 3;
            s.sub8x8_esa = sub8x8;
            auto h = make_context(s);
            FramePtr f(make_reconstruction(h.get(), 21));
            ASSERT_TRUE(f);
            // Extreme content in one corner: 255s, so block sums reach their maximum.
            for (int y = 0; y < 8; y++)
                memset(f->plane[0] + y * f->i_stride[0], 255, 8);
            // Must follow the 255 fill, since the sums are taken from the samples present at this
            // point.
            finish_rows(h.get(), f.get());
            const intptr_t st = f->i_stride[0];
            const int H = f->i_lines[0];
            // Reads the padded plane as it stands after the last row, so negative coordinates are
            // valid here.
            auto pix = [&](int x, int y) { return (int)f->plane[0][y * st + x]; };
            auto block = [&](int x, int y, int n) {
                int sum = 0;
                for (int j = 0; j < n; j++)
                    for (int i = 0; i < n; i++) sum += pix(x + i, y + j);
                return sum;
            };
            // The 4x4 sums start H + 64 rows after the 8x8 sums in both modes. The checked 8x8
            // rows end at H + 23, and the first checked 4x4 row is H + 64 - 31 = H + 33, so the
            // two ranges do not overlap.
            const uint16_t *sum4 = f->integral + (H + 64) * st;
            // Row -32 is not compared. The last row, H + 23, sums down to H + 30, still inside 32
            // rows of padding, and the last column keeps its block within the stride.
            for (int y = -31; y <= H + 23; y++)
                for (int x = -32; x <= (int)st - 32 - 9; x++) {
                    if (x + 7 >= (int)st - 32)
                        continue;
                    ASSERT_EQ(f->integral[y * st + x], block(x, y, 8)) << x << "," << y;
                    if (sub8x8) {
                        ASSERT_EQ(sum4[y * st + x], block(x, y, 4)) << x << "," << y;
                    }
                }
            // The largest possible block sum, 64 * 255 = 16320, fits a 16-bit entry without
            // wrapping.
            EXPECT_EQ(f->integral[0], 8 * 8 * 255);
        }
}

// Rounds each pair up and then rounds the average of the two results up, which differs from one
// division by four: for 0, 1, 0, 0 the pairs give 1 and 0 and the result is 1, where (1 + 2) >> 2
// would give 0. The grouping of the arguments therefore matters; callers pass vertical pairs.
uint8_t avg4(int a, int b, int c, int d) {
    return (uint8_t)((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

TEST(FrameLowres, PlanesAreHalfSizeAveragesOfTheClampedPicture) {
    const int sizes[][2] = {{48, 32}, {40, 24}, {16, 16}};
    for (auto &sz : sizes) {
        SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1]);
        FrameSettings s;
        s.width = sz[0];
        s.height = sz[1];
        auto h = make_context(s);
        FramePtr f(frame_create(h.get(), 0));
        ASSERT_TRUE(f);
        const intptr_t st = f->i_stride[0];
        fill_random(f->plane[0], st, sz[0], sz[1], 8);
        // Alternating extremes in the first samples exercise the rounding at both ends of the
        // range.
        for (int x = 0; x < 4; x++)
            f->plane[0][x] = x & 1 ? 255 : 0;
        // 40x24 becomes 48x32, and the added columns and rows have to be filled before the lowres
        // planes read them.
        frame_pad_to_mb_size(h.get(), f.get());
        const int W = f->i_width[0], H = f->i_lines[0];
        // The copy is taken after that padding, so the reference clamps at the macroblock-aligned
        // size and not at the picture size.
        std::vector<uint8_t> src(H * st);
        memcpy(src.data(), f->plane[0], H * st);
        // Clamping matters at the right and bottom: for the last lowres column x0 + 2 equals W and
        // reads column W - 1.
        auto s_at = [&](int x, int y) { return (int)src[clampi(y, 0, H - 1) * st + clampi(x, 0, W - 1)]; };
        frame_build_lowres(h.get(), f.get());
        const intptr_t ls = f->i_lowres_stride;
        const int lw = f->i_width_lowres, lh = f->i_lines_lowres;
        for (int y = -32; y < lh + 32; y++)
            for (int x = -32; x < lw + 32; x++) {
                int cx = clampi(x, 0, lw - 1), cy = clampi(y, 0, lh - 1);
                int x0 = 2 * cx, y0 = 2 * cy;
                // The four planes sample the picture at offsets of one full-size pixel. For x = 5,
                // y = 3, plane 0 averages columns 10 and 11 of rows 6 and 7, plane 1 moves to
                // columns 11 and 12, plane 2 to rows 7 and 8, and plane 3 does both.
                uint8_t e[4] = {
                    avg4(s_at(x0, y0), s_at(x0, y0 + 1), s_at(x0 + 1, y0), s_at(x0 + 1, y0 + 1)),
                    avg4(s_at(x0 + 1, y0), s_at(x0 + 1, y0 + 1), s_at(x0 + 2, y0), s_at(x0 + 2, y0 + 1)),
                    avg4(s_at(x0, y0 + 1), s_at(x0, y0 + 2), s_at(x0 + 1, y0 + 1), s_at(x0 + 1, y0 + 2)),
                    avg4(s_at(x0 + 1, y0 + 1), s_at(x0 + 1, y0 + 2), s_at(x0 + 2, y0 + 1), s_at(x0 + 2, y0 + 2)),
                };
                for (int k = 0; k < 4; k++)
                    ASSERT_EQ(f->lowres_planes[k][y * ls + x], e[k]) << "plane " << k << " " << x << "," << y;
            }
        const int dist = s.bframes + 2;
        // Building the lowres planes also resets the results of earlier analysis. Every frame cost
        // becomes -1, while the row costs and vectors below are checked at their first entry only.
        for (auto &row : f->i_frame_cost)
            for (int32_t c : row) ASSERT_EQ(c, -1);
        for (int i = 0; i < dist; i++)
            for (int j = 0; j < dist; j++) EXPECT_EQ(f->row_cost[i][j][0], -1);
        // The first vector component becomes 0x7FFF here, whereas a newly created frame holds
        // zero.
        for (int l = 0; l < 2; l++)
            for (int k = 0; k <= s.bframes; k++) EXPECT_EQ(f->lowres_mv[l][k][0][0], 0x7FFF);
    }
}

TEST(FrameLowres, WithoutLowresPlanesNothingIsBuilt) {
    FrameSettings s;
    s.lowres = false;
    auto h = make_context(s);
    FramePtr f(frame_create(h.get(), 0));
    ASSERT_TRUE(f);
    for (uint8_t *p : f->lowres_planes) EXPECT_EQ(p, nullptr);
    // The call has to return early when the setting left the planes null.
    frame_build_lowres(h.get(), f.get());  // no crash
}

TEST(PlaneApplyWeight, EqualsTheWeightingFormula) {
    FrameSettings s;
    auto h = make_context(s);
    struct Case {
        int width, height, denom, scale, offset;
    };
    const Case cases[] = {
        {16, 16, 0, 1, 0},  {37, 37, 5, 40, -7}, {5, 1, 1, 3, 127},
        {33, 17, 7, 127, -128}, {64, 48, 6, 64, 10}, {0, 16, 1, 2, 3},
    };
    for (const auto &c : cases)
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in place " << in_place);
            // Rounds the width up to 16 and adds 16 more bytes, so 37 gives 64 and an empty plane
            // still has a stride of 16.
            const int stride = (c.width + 15) / 16 * 16 + 16;
            // One row more than the plane, used to detect writes below it.
            std::vector<uint8_t> src(stride * (c.height + 1)), dst(stride * (c.height + 1), 0xEE);
            fill_random(src.data(), stride, stride, c.height + 1, c.width);
            for (int x = 0; x < c.width && x < 4; x++) src[x] = x & 1 ? 255 : 0;
            // In place the source is overwritten, so the expected values need this copy.
            std::vector<uint8_t> orig = src;
            uint8_t *out = in_place ? src.data() : dst.data();
            zelk_weight w{};
            w.i_denom = c.denom;
            w.i_scale = c.scale;
            w.i_offset = c.offset;
            // Runs after the three weight fields are set and before the weight is applied, so that
            // anything it derives from them matches.
            h->mc_ops.weight_prepare(h.get(), &w);
            plane_apply_weight(h.get(), out, stride, src.data(), stride, c.width, c.height, &w);
            for (int y = 0; y < c.height; y++)
                for (int x = 0; x < c.width; x++) {
                    int v = orig[y * stride + x];
                    // A denominator of 0 has no rounding term, and shifting by -1 would be
                    // undefined.
                    int round = c.denom ? 1 << (c.denom - 1) : 0;
                    // For denom 5, scale 40 and offset -7, a sample of 100 gives (4000 + 16) >> 5
                    // = 125, then 118. A sample of 255 gives 319 - 7 = 312 and clamps to 255. The
                    // offset is added after the shift, so it is not scaled.
                    int e = clampi(((v * c.scale + round) >> c.denom) + c.offset, 0, 255);
                    ASSERT_EQ(out[y * stride + x], e) << x << "," << y;
                }
            // The row below the plane is not touched.
            for (int x = 0; x < stride; x++)
                ASSERT_EQ(out[c.height * stride + x], in_place ? orig[c.height * stride + x] : 0xEE);
            // With no columns the loop above compares nothing, so the whole buffer is checked to
            // be unchanged.
            if (c.width == 0) {
                EXPECT_EQ(in_place ? src : dst, in_place ? orig : std::vector<uint8_t>(dst.size(), 0xEE));
            }
        }
}

}  // namespace
