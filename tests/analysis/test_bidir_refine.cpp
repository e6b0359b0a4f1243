// Joint refinement of bi-predicted vector pairs: from starts near a known pair it reaches a
// pair no worse than its start by a cost recomputed here, finds the pair on smooth content,
// and leaves pairs near the limits alone.
#include <gtest/gtest.h>

#include "analysis/partitions.h"
#include "search_context.h"

using namespace search_test;

namespace {

const zelk_weight kNone[3] = {};

// Bi-prediction of the block at (x, y) with vectors v0 into p0 and v1 into p1, weight w.
void bipred(Context &c, Picture &p0, Picture &p1, int size, int x, int y, const int16_t v0[2], const int16_t v1[2],
            int w, uint8_t *dst, int dst_stride) {
    // Both single predictions are unweighted and 16 wide whatever the block size; w enters only in
    // bipred_avg.
    const int bw = block_size_dims[size][0], bh = block_size_dims[size][1];
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    uint8_t *s0[4], *s1[4];
    for (int k = 0; k < 4; k++) {
        // All four planes are addressed at the same block position, and luma_mc applies the vector
        // itself.
        s0[k] = p0.plane(k) + y * S + x;
        s1[k] = p1.plane(k) + y * S + x;
    }
    c.h->mc_ops.luma_mc(a, 16, s0, S, v0[0], v0[1], bw, bh, kNone);
    c.h->mc_ops.luma_mc(b, 16, s1, S, v1[0], v1[1], bw, bh, kNone);
    c.h->mc_ops.bipred_avg[size](dst, dst_stride, a, 16, b, 16, w);
}

int pair_cost(Context &c, Picture &p0, Picture &p1, const zelk_motion_search &m0, const zelk_motion_search &m1,
              int x, int y, int w) {
    alignas(16) uint8_t pred[16 * 16];
    bipred(c, p0, p1, m0.i_block_size, x, y, m0.mv, m1.mv, w, pred, 16);
    // Distortion against the source plus the cost of all four vector components. mv_cost is
    // indexed by a signed difference from the predictor, so it must point into the middle of its
    // table.
    return c.h->pixel_ops.mode_cmp[m0.i_block_size](m0.src_plane[0], 16, pred, 16) + m0.mv_cost[m0.mv[0] - m0.mvp[0]] +
           m0.mv_cost[m0.mv[1] - m0.mvp[1]] + m1.mv_cost[m1.mv[0] - m1.mvp[0]] + m1.mv_cost[m1.mv[1] - m1.mvp[1]];
}

struct BidirCase {
    int size;
    int weight;
    int16_t v0[2], v1[2];        // true pair
    int16_t start0[2], start1[2];  // offsets of the start from it
    Texture texture;
};

// The last entry starts exactly on the true pair. The noise entries are held only to the cost and
// distance checks, as a local search need not reach the true pair there.
const BidirCase kCases[] = {
    {ZELK_BLOCK_16X16, 32, {5, -3}, {-6, 2}, {1, 0}, {0, -1}, Texture::Smooth},
    {ZELK_BLOCK_16X16, 20, {0, 0}, {9, 7}, {-2, 1}, {1, 2}, Texture::Smooth},
    {ZELK_BLOCK_16X8, 44, {-11, 4}, {3, -9}, {0, 2}, {-2, 0}, Texture::Smooth},
    {ZELK_BLOCK_8X16, 32, {2, 2}, {-2, -2}, {3, -3}, {1, 1}, Texture::Smooth},
    {ZELK_BLOCK_8X8, 32, {7, 1}, {1, 7}, {-1, -1}, {1, 1}, Texture::Smooth},
    {ZELK_BLOCK_16X16, 32, {4, 4}, {-4, 8}, {2, 0}, {0, 2}, Texture::Noise},
    {ZELK_BLOCK_8X8, 38, {-3, 6}, {5, -1}, {0, 0}, {0, 0}, Texture::Noise},
};

class BidirRefine : public ::testing::TestWithParam<BidirCase> {};

TEST_P(BidirRefine, NeverRaisesTheCostAndFindsSmoothPairs) {
    const BidirCase &k = GetParam();
    Context c(ZELK_ME_HEX, 7, 12, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    Picture p0, p1;
    // Different seeds give two unlike pictures, so a vector into one cannot stand in for a vector
    // into the other.
    build_picture(p0, c.h->mc_ops, k.texture, 3);
    build_picture(p1, c.h->mc_ops, k.texture, 4);
    c.place(3, 3);
    alignas(16) uint8_t fdec[32 * 16] = {};
    c.h->mb.p_fdec[0] = fdec;
    // Matches place(3, 3): macroblock 3 starts at sample 3 * 16 = 48.
    const int x = 48, y = 48;
    alignas(16) uint8_t src[16 * 16] = {};
    // The source is itself the bi-prediction of the true pair, so the distortion at that pair is
    // zero and the expected answer is known.
    bipred(c, p0, p1, k.size, x, y, k.v0, k.v1, k.weight, src, 16);
    zelk_motion_search m0 = make_record(c, p0, k.size, x, y, src, kNone);
    zelk_motion_search m1 = make_record(c, p1, k.size, x, y, src, kNone);
    m0.mvp[0] = k.v0[0], m0.mvp[1] = k.v0[1];  // cheap true pair: the smooth valley has one minimum
    m1.mvp[0] = k.v1[0], m1.mvp[1] = k.v1[1];
    m0.mv[0] = k.v0[0] + k.start0[0], m0.mv[1] = k.v0[1] + k.start0[1];
    m1.mv[0] = k.v1[0] + k.start1[0], m1.mv[1] = k.v1[1] + k.start1[1];
    // Cost before and after comes from the same function, independent of any cost that
    // bidir_refine computes inside.
    const int before = pair_cost(c, p0, p1, m0, m1, x, y, k.weight);
    bidir_refine(c.h.get(), &m0, &m1, k.weight);
    const int after = pair_cost(c, p0, p1, m0, m1, x, y, k.weight);
    EXPECT_LE(after, before);
    for (int i = 0; i < 2; i++) {
        // No component may move more than 8 quarter samples, that is two full samples, from its
        // start.
        EXPECT_LE(std::abs(m0.mv[i] - (k.v0[i] + k.start0[i])), 8);
        EXPECT_LE(std::abs(m1.mv[i] - (k.v1[i] + k.start1[i])), 8);
    }
    if (k.texture == Texture::Smooth) {
        EXPECT_EQ(m0.mv[0], k.v0[0]);
        EXPECT_EQ(m0.mv[1], k.v0[1]);
        EXPECT_EQ(m1.mv[0], k.v1[0]);
        EXPECT_EQ(m1.mv[1], k.v1[1]);
        // Each vector equals its predictor, so each of the four components costs mv_cost[0] and
        // the distortion adds nothing.
        EXPECT_EQ(after, m0.mv_cost[0] * 2 + m1.mv_cost[0] * 2);  // exact prediction
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, BidirRefine, ::testing::ValuesIn(kCases));

TEST(BidirRefineLimits, PairSevenQuarterPelsFromALimitIsLeftAlone) {
    Context c(ZELK_ME_HEX, 7, 12, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    Picture p0, p1;
    build_picture(p0, c.h->mc_ops, Texture::Smooth, 3);
    build_picture(p1, c.h->mc_ops, Texture::Smooth, 4);
    c.place(3, 3);
    alignas(16) uint8_t fdec[32 * 16] = {};
    c.h->mb.p_fdec[0] = fdec;
    alignas(16) uint8_t src[16 * 16] = {};
    const int16_t zero[2] = {0, 0};
    // The source fits the zero pair exactly, so a start near a limit is far from the best match.
    // Staying there shows that the limit held the search back, not the cost.
    bipred(c, p0, p1, ZELK_BLOCK_16X16, 48, 48, zero, zero, 32, src, 16);
    const zelk_mb_state &mb = c.h->mb;
    // One start for each of the four limits, seven quarter samples inside it, with the other
    // component at 0.
    const int16_t starts[4][2] = {{static_cast<int16_t>(mb.mv_min_spel[0] + 7), 0},
                                  {static_cast<int16_t>(mb.mv_max_spel[0] - 7), 0},
                                  {0, static_cast<int16_t>(mb.mv_min_spel[1] + 7)},
                                  {0, static_cast<int16_t>(mb.mv_max_spel[1] - 7)}};
    for (const auto &s : starts) {
        // Each list takes its turn at the limit, since one vector close to it must be enough to
        // stop the search.
        for (int list = 0; list < 2; list++) {
            zelk_motion_search m0 = make_record(c, p0, ZELK_BLOCK_16X16, 48, 48, src, kNone);
            zelk_motion_search m1 = make_record(c, p1, ZELK_BLOCK_16X16, 48, 48, src, kNone);
            zelk_motion_search &moved = list ? m1 : m0;
            moved.mv[0] = s[0], moved.mv[1] = s[1];
            bidir_refine(c.h.get(), &m0, &m1, 32);
            EXPECT_EQ(moved.mv[0], s[0]);
            EXPECT_EQ(moved.mv[1], s[1]);
            zelk_motion_search &other = list ? m0 : m1;
            // The other vector is far from any limit but must stay too, as the pair is refined
            // jointly or not at all.
            EXPECT_EQ(other.mv[0], 0);
            EXPECT_EQ(other.mv[1], 0);
        }
    }
}

}  // namespace
