// Vector limits: picture edges, the vector range and its asymmetric clamps, the intra-refresh
// band, frame-thread row limits (deterministic or by progress, field halving), and the
// weighted reference rows.
#include <gtest/gtest.h>

#include <pthread.h>

#include "search_context.h"

namespace {

using namespace search_test;

// Copy of a macroblock's vector limits, index 0 horizontal and 1 vertical. Being a value, it
// survives the next recomputation in the same context, which lets a test compare the limits before
// and after. The plain and spel fields are in quarter pixels, the fpel fields in whole pixels.
struct Limits {
    int min[2], max[2], min_spel[2], max_spel[2], min_fpel[2], max_fpel[2];
};

Limits read(const zelk_mb_state &mb) {
    Limits l;
    for (int i = 0; i < 2; i++) {
        l.min[i] = mb.mv_min[i];
        l.max[i] = mb.mv_max[i];
        l.min_spel[i] = mb.mv_min_spel[i];
        l.max_spel[i] = mb.mv_max_spel[i];
        l.min_fpel[i] = mb.mv_min_fpel[i];
        l.max_fpel[i] = mb.mv_max_fpel[i];
    }
    return l;
}

// Rounds toward minus infinity for positive b, where plain division would truncate toward zero.
// With a = -97 and b = 4 it gives -(100 / 4) = -25 rather than -24, so a negative limit never
// rounds inward.
int floor_div(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Positions and picture sizes count macroblocks; mv_range is in whole pixels.
struct LimitCase {
    int mb_x, mb_y;
    int mb_width, mb_height;
    int mv_range;
};

class PictureLimits : public ::testing::TestWithParam<LimitCase> {};

// Recomputes the expected limits from the picture geometry. The size and range must be set before
// place(), because the limits are derived there. For {3, 4, 8, 8, 512} the horizontal limits are 4
// * (-48 - 24) = -288 and 4 * (64 + 24) = 352, both inside the range of 2048, so the full-pel
// window runs from -72 + 6 = -66 to 88 - 6 = 82.
TEST_P(PictureLimits, EdgesAndRange) {
    const LimitCase &k = GetParam();
    Context c(ZELK_ME_HEX, 7);
    c.h->mb.i_mb_width = k.mb_width;
    c.h->mb.i_mb_height = k.mb_height;
    c.h->param.analyse.i_mv_range = k.mv_range;
    c.place(k.mb_x, k.mb_y);
    const Limits l = read(c.h->mb);
    const int fmv = 4 * k.mv_range;
    const int pos[2] = {k.mb_x, k.mb_y}, count[2] = {k.mb_width, k.mb_height};
    for (int i = 0; i < 2; i++) {
        // 24 pixels beyond the picture on each side.
        EXPECT_EQ(l.min[i], 4 * (-16 * pos[i] - 24)) << i;
        EXPECT_EQ(l.max[i], 4 * (16 * (count[i] - pos[i] - 1) + 24)) << i;
        const int hi_min = i == 0 ? fmv - 1 : fmv;  // the vertical minimum clamps to fmv
        EXPECT_EQ(l.min_spel[i], std::min(std::max(l.min[i], -fmv), hi_min)) << i;
        EXPECT_EQ(l.max_spel[i], std::min(std::max(l.max[i], -fmv), fmv - 1)) << i;
        EXPECT_EQ(l.min_fpel[i], floor_div(l.min_spel[i], 4) + 6) << i;
        EXPECT_EQ(l.max_fpel[i], floor_div(l.max_spel[i], 4) - 6) << i;
    }
}

// The last case nearly closes the window: a range of 7 gives sub-pel limits -28 and 27, hence
// full-pel limits -7 + 6 = -1 and 6 - 6 = 0.
const LimitCase kLimitCases[] = {
    {0, 0, 8, 8, 512},   // top-left: -96 both ways
    {0, 0, 8, 8, 16},    // range below the edge distance: -64, 63
    {3, 4, 8, 8, 512},   {7, 7, 8, 8, 512},  {7, 0, 8, 8, 20},  {2, 5, 120, 68, 2048},
    {119, 67, 120, 68, 2048}, {60, 30, 120, 68, 7},
};

INSTANTIATE_TEST_SUITE_P(Picture, PictureLimits, ::testing::ValuesIn(kLimitCases));

// Literal values that don't share the formulas of the parameterized test. The 130 comes from an
// 8-macroblock width: 16 * 7 + 24 = 136 pixels, less the 6-pixel margin.
TEST(MvLimits, TopLeftValues) {
    Context c(ZELK_ME_HEX, 7);
    c.place(0, 0);
    EXPECT_EQ(c.h->mb.mv_min[0], -96);
    EXPECT_EQ(c.h->mb.mv_min[1], -96);
    EXPECT_EQ(c.h->mb.mv_min_fpel[0], -18);
    EXPECT_EQ(c.h->mb.mv_max_fpel[0], 130);
    c.h->param.analyse.i_mv_range = 16;
    c.place(0, 0);
    EXPECT_EQ(c.h->mb.mv_min_spel[0], -64);
    EXPECT_EQ(c.h->mb.mv_min_spel[1], -64);
    EXPECT_EQ(c.h->mb.mv_max_spel[0], 63);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 63);
    EXPECT_EQ(c.h->mb.mv_min_fpel[1], -10);
    EXPECT_EQ(c.h->mb.mv_max_fpel[1], 9);
}

TEST(MvLimits, VerticalLimitsKeptAlongTheRow) {
    Context c(ZELK_ME_HEX, 7);
    c.place(0, 2);
    const Limits first = read(c.h->mb);
    // Written directly instead of through place(), which yields correct vertical limits for any
    // column and would hide the reuse. Recomputing for row 5 would change min[1] from -224 to
    // -416.
    c.h->mb.i_mb_y = 5;  // not at column 0: the row's y limits stay
    c.h->mb.i_mb_x = 4;
    analysis_mv_limits(c.h.get());
    const Limits later = read(c.h->mb);
    EXPECT_EQ(later.min[1], first.min[1]);
    EXPECT_EQ(later.max_spel[1], first.max_spel[1]);
    EXPECT_EQ(later.max_fpel[1], first.max_fpel[1]);
    EXPECT_NE(later.min[0], first.min[0]);
}

// A P macroblock left of the current band may only point at columns the reference has already
// refreshed, so its right limit shrinks from 480 to 180 quarter-pels here. The restriction depends
// on the slice type and on the column relative to i_refresh_start_col.
TEST(MvLimits, IntraRefreshStopsShortOfTheReferenceBand) {
    Context c(ZELK_ME_HEX, 7);
    zelk_frame ref{}, dec{};
    ref.i_refresh_end_col = 5;  // columns 0..4 refreshed
    dec.i_refresh_start_col = 3;
    c.h->fref0[0] = &ref;
    c.h->fdec = &dec;
    c.h->i_ref0 = 1;
    c.h->param.b_intra_refresh = 1;
    c.h->sh.i_type = 0;
    c.place(1, 2);
    // 64 * 4 - 12 - 64 * 1: the block's right edge three pixels short of the band's.
    EXPECT_EQ(c.h->mb.mv_max_spel[0], 180);
    EXPECT_EQ(c.h->mb.mv_max_fpel[0], 45 - 6);
    c.place(3, 2);  // inside the new band: no restriction
    EXPECT_EQ(c.h->mb.mv_max_spel[0], 4 * (16 * 4 + 24));
    c.h->sh.i_type = 1;  // B slices: none
    c.place(1, 2);
    EXPECT_EQ(c.h->mb.mv_max_spel[0], 4 * (16 * 6 + 24));
}

// Reference frame with a fixed decoding progress. duplicate_of points back at the member f, so an
// object must not be copied: the copy would still refer to the first one's counter and locks. No
// other thread advances the counter, so it is set up front.
struct RefFrame {
    zelk_frame f{};
    RefFrame(int lines_done) {
        pthread_mutex_init(&f.mutex, nullptr);
        pthread_cond_init(&f.cv, nullptr);
        f.duplicate_of = &f;
        f.i_lines_completed = lines_done;
    }
    ~RefFrame() {
        pthread_cond_destroy(&f.cv);
        pthread_mutex_destroy(&f.mutex);
    }
};

// The references are 40 and 30 rows past the macroblock's top, both below the picture's own limit
// of 88, so whichever bound applies is visible in the result. With two lists the slower reference
// decides.
TEST(MvLimits, FrameThreadsLimitRowsByProgressOrDeterministically) {
    Context c(ZELK_ME_HEX, 7);
    c.h->i_thread_frames = 2;
    c.h->param.analyse.i_mv_range_thread = 24;
    c.h->param.b_deterministic = 0;
    const int mb_y = 3, pix_y = 48;
    RefFrame r0(pix_y + 40), r1(pix_y + 30);
    c.h->fref0[0] = &r0.f;
    c.h->i_ref0 = 1;
    c.h->fref1[0] = &r1.f;
    c.h->i_ref1 = 1;

    c.h->sh.i_type = 0;  // P: list 0 only
    c.place(2, mb_y);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 4 * 40);
    c.h->sh.i_type = 1;  // B: list 1 too
    c.place(2, mb_y);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 4 * 30);
    c.h->mb.b_interlaced = 1;  // field macroblocks: half the rows, from the pair's bottom row
    c.place(2, mb_y - 1);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 4 * ((pix_y + 30 - pix_y) >> 1));
    c.h->mb.b_interlaced = 0;
    c.h->param.b_deterministic = 1;  // the thread range, however far the references are
    // Progress this large can't be the bound, so a result of 24 must come from the thread range.
    r0.f.i_lines_completed = 10000;
    r1.f.i_lines_completed = 10000;
    c.place(2, mb_y);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 4 * 24);
    EXPECT_EQ(c.h->mb.mv_max_fpel[1], 24 - 6);
    c.h->i_thread_frames = 1;  // one frame thread: picture and range only
    c.place(2, mb_y);
    EXPECT_EQ(c.h->mb.mv_max_spel[1], 4 * (16 * (8 - mb_y - 1) + 24));
}

// H.264 explicit weighting of one sample.
int weighted(int x, int scale, int denom, int offset) {
    // The rounding term exists only for denom >= 1, since a shift by -1 is undefined. With scale
    // 5, denom 2 and offset -3, x = 10 gives (52 >> 2) - 3 = 10, while x = 255 gives 316 and
    // clamps to 255.
    const int v = denom >= 1 ? ((x * scale + (1 << (denom - 1))) >> denom) + offset : x * scale + offset;
    return std::clamp(v, 0, 255);
}

// Destinations start filled with 7, so rows written too early show up. Reference 1 has neither a
// weight nor a destination plane and must be skipped between the two weighted ones.
TEST(WeightedRefs, RowsGrowOnceAndStopAtThePaddedPlane) {
    Context c(ZELK_ME_HEX, 7);
    constexpr int W = 64, H = 48, PAD = 32, STRIDE = W + 2 * PAD, ROWS = H + 2 * PAD;
    std::vector<uint8_t> src(STRIDE * ROWS), dst0(STRIDE * ROWS, 7), dst2(STRIDE * ROWS, 7);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = static_cast<uint8_t>(i * 37 + (i >> 7));
    zelk_frame ref{}, enc{};
    // Plane pointers address the picture's first sample, inside the padding, whereas
    // i_weighted_rows counts from the top of the padding.
    ref.filtered[0] = src.data() + PAD * STRIDE + PAD;
    ref.i_stride[0] = STRIDE;
    ref.i_width[0] = W;
    ref.i_lines[0] = H;
    enc.i_stride[0] = STRIDE;
    enc.weighted_planes[0] = dst0.data() + PAD * STRIDE + PAD;
    enc.weighted_planes[2] = dst2.data() + PAD * STRIDE + PAD;
    c.h->fenc = &enc;
    for (int k = 0; k < 3; k++)
        c.h->fref0[k] = &ref;
    c.h->i_ref0 = 3;
    const int scales[3] = {5, 0, 3}, offsets[3] = {-3, 0, 9};
    for (int k : {0, 2}) {
        zelk_weight &w = c.h->sh.weight[k][0];
        w.i_denom = 2;
        w.i_scale = scales[k];
        w.i_offset = offsets[k];
        c.h->mc_ops.weight_prepare(c.h.get(), &w);
    }
    auto check = [&](int rows) {
        for (int k : {0, 2}) {
            const std::vector<uint8_t> &d = k ? dst2 : dst0;
            for (int y = 0; y < ROWS; y++)
                for (int x = 0; x < STRIDE; x++) {
                    const int want = y < rows ? weighted(src[y * STRIDE + x], scales[k], 2, offsets[k]) : 7;
                    ASSERT_EQ(d[y * STRIDE + x], want) << k << " " << x << "," << y;
                }
        }
    };
    weighted_refs_update_rows(c.h.get(), 0);  // down to row 16 of the picture
    EXPECT_EQ(enc.i_weighted_rows, PAD + 16);
    check(PAD + 16);
    // src[0] is 0 and weights to 0 after clamping, so a surviving 7 proves the row wasn't
    // processed again.
    dst0[0] = 7;  // rows already weighted are not weighted again
    weighted_refs_update_rows(c.h.get(), 0);
    weighted_refs_update_rows(c.h.get(), -8);
    EXPECT_EQ(dst0[0], 7);
    EXPECT_EQ(enc.i_weighted_rows, PAD + 16);
    // Puts the weighted value back, because check() compares every row from the top.
    dst0[0] = static_cast<uint8_t>(weighted(src[0], 5, 2, -3));
    weighted_refs_update_rows(c.h.get(), 20);
    check(PAD + 36);
    weighted_refs_update_rows(c.h.get(), 1000);  // the bottom padding, and no further
    EXPECT_EQ(enc.i_weighted_rows, ROWS);
    check(ROWS);
}

// Neither weights nor planes are set, so the call must return without touching a row or the
// counter.
TEST(WeightedRefs, NoWeightedReferenceDoesNothing) {
    Context c(ZELK_ME_HEX, 7);
    zelk_frame enc{};
    c.h->fenc = &enc;
    c.h->i_ref0 = 2;
    weighted_refs_update_rows(c.h.get(), 100);
    EXPECT_EQ(enc.i_weighted_rows, 0);
}

}  // namespace
