// Sub-pel refinement: known quarter-pel shifts (sources interpolated by the motion
// compensation) at every level, the recomputed cost with and without chroma, the threshold
// exit, the limits and the reference-cost removal of the by-level refinement.
#include <gtest/gtest.h>

#include "search_context.h"

namespace {

using namespace search_test;

const zelk_weight kNoWeight[3] = {};

struct Chroma {
    std::vector<uint8_t> plane;  // interleaved U/V, S bytes a row (S / 2 pairs)
    uint8_t *at(int x, int y) { return plane.data() + (BORDER / 2 + y) * S + BORDER + 2 * x; }
};

// Luma (and chroma) source of the block at picture position (x, y) moved by the quarter-pel
// vector (vx, vy).
void make_subpel_source(Context &c, Picture &pic, int size, int x, int y, int vx, int vy, uint8_t *src) {
    uint8_t *planes[4];
    for (int k = 0; k < 4; k++)
        planes[k] = pic.plane(k) + y * S + x;
    c.h->mc_ops.luma_mc(src, 16, planes, S, vx, vy, block_size_dims[size][0], block_size_dims[size][1],
                        &kNoWeight[0]);
}

// Mode-metric cost of a luma vector, plus the chroma of the same vector when asked.
int subpel_cost(Context &c, const zelk_motion_search &m, int vx, int vy, bool chroma, bool integer_metric,
                int chroma_dy = 0) {
    alignas(16) uint8_t blk[16 * 16];
    uint8_t *planes[4] = {m.ref_plane[0], m.ref_plane[1], m.ref_plane[2], m.ref_plane[3]};
    const int size = m.i_block_size;
    const int bw = block_size_dims[size][0], bh = block_size_dims[size][1];
    c.h->mc_ops.luma_mc(blk, 16, planes, S, vx, vy, bw, bh, &kNoWeight[0]);
    int cost = (integer_metric ? c.h->pixel_ops.fullpel_cmp[size] : c.h->pixel_ops.mode_cmp_unaligned[size])(
                   m.src_plane[0], 16, blk, 16) +
               m.mv_cost[vx - m.mvp[0]] + m.mv_cost[vy - m.mvp[1]];
    if (chroma) {
        alignas(16) uint8_t uv[16 * 8];
        c.h->mc_ops.chroma_mc(uv, uv + 8, 16, m.ref_plane[4], m.i_stride[1], vx, vy + chroma_dy, bw / 2, bh / 2);
        cost += c.h->pixel_ops.mode_cmp[size + 3](m.src_plane[1], 16, uv, 16);
        cost += c.h->pixel_ops.mode_cmp[size + 3](m.src_plane[2], 16, uv + 8, 16);
    }
    return cost;
}

struct SubpelCase {
    int subme;
    int size;
    int vx, vy;  // quarter-pel shift of the source
    bool chroma;
    bool field = false;  // field macroblock, opposite-parity reference: chroma moved by 2
};

class KnownSubpelShift : public ::testing::TestWithParam<SubpelCase> {};

TEST_P(KnownSubpelShift, FindsShiftWithRecomputedCost) {
    const SubpelCase &k = GetParam();
    Context c(ZELK_ME_HEX, k.subme, 12, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    c.h->mb.b_chroma_me = k.chroma;
    c.h->mb.b_interlaced = k.field;
    Picture pic;
    build_picture(pic, c.h->mc_ops, Texture::Smooth, 11);
    Chroma chroma;
    fill_texture(chroma.plane, Texture::Smooth, 23);
    c.place(3, 3);  // odd row: an opposite-parity reference moves chroma down by 2
    const int chroma_dy = k.field ? 2 : 0;
    const int x = 48, y = 48;
    alignas(16) uint8_t src[16 * 16] = {};
    alignas(16) uint8_t src_uv[16 * 8] = {};
    make_subpel_source(c, pic, k.size, x, y, k.vx, k.vy, src);
    zelk_motion_search m = make_record(c, pic, k.size, x, y, src, kNoWeight);
    const int bw = block_size_dims[k.size][0], bh = block_size_dims[k.size][1];
    m.ref_plane[4] = chroma.at(x / 2, y / 2);
    m.i_ref = k.field ? 1 : 0;
    c.h->mc_ops.chroma_mc(src_uv, src_uv + 8, 16, m.ref_plane[4], S, k.vx, k.vy + chroma_dy, bw / 2, bh / 2);
    // Unlike luma, chroma differs at the true vector too, so its cost shows in the result.
    for (int i = 0; i < 16 * 8; i++)
        if ((i * 7) % 5 == 0)
            src_uv[i] = static_cast<uint8_t>(std::min(255, src_uv[i] + 6));
    m.src_plane[1] = src_uv;
    m.src_plane[2] = src_uv + 8;
    motion_search(c.h.get(), &m, nullptr, 0, nullptr);
    if (k.subme == 1)
        subpel_refine_by_level(c.h.get(), &m);
    EXPECT_EQ(m.mv[0], k.vx);
    EXPECT_EQ(m.mv[1], k.vy);
    const zelk_mb_state &mb = c.h->mb;
    EXPECT_TRUE(m.mv[0] >= mb.mv_min_spel[0] && m.mv[0] <= mb.mv_max_spel[0]);
    EXPECT_TRUE(m.mv[1] >= mb.mv_min_spel[1] && m.mv[1] <= mb.mv_max_spel[1]);
    const bool with_chroma = k.chroma && k.size <= ZELK_BLOCK_8X8;
    EXPECT_EQ(m.i_cost, subpel_cost(c, m, m.mv[0], m.mv[1], with_chroma, k.subme == 1, chroma_dy));
    EXPECT_EQ(m.i_cost_mv, m.mv_cost[m.mv[0] - m.mvp[0]] + m.mv_cost[m.mv[1] - m.mvp[1]]);
}

// Each level with shifts its iterations can reach from the integer result: one half-pel step
// at levels 2 and 3, a half and a quarter step at 1 and 4, two quarter steps at 5 to 7, any
// offset at 8 to 10; with chroma at some levels and sizes (below 8x8 chroma is off).
const SubpelCase kSubpelCases[] = {
    {1, ZELK_BLOCK_16X16, 4 * 3 + 2, 4 * -2 + 1, false}, {1, ZELK_BLOCK_8X8, 4 * -2 + 2, 4 * 1 + 3, false},
    {2, ZELK_BLOCK_16X16, 4 * 2 + 2, 4 * 1, false},      {2, ZELK_BLOCK_8X16, 4 * -3, 4 * 2 + 2, true},
    {3, ZELK_BLOCK_16X8, 4 * 1 + 2, -4 * 3, true},       {3, ZELK_BLOCK_4X4, -4 * 2, 4 * 2 + 2, false},
    {4, ZELK_BLOCK_16X16, 4 * 2 + 2, 4 * 1 + 1, true},   {4, ZELK_BLOCK_8X4, 4 * -1 + 2, 4 * 3 + 3, false},
    {5, ZELK_BLOCK_16X16, 4 * 2 + 1, 4 * -1 + 3, false}, {5, ZELK_BLOCK_8X8, 4 * 1 + 3, 4 * 2 + 1, true},
    {6, ZELK_BLOCK_16X16, 4 * -2 + 3, 4 * 1 + 1, true},  {6, ZELK_BLOCK_4X8, 4 * 3 + 1, 4 * -2 + 3, false},
    {7, ZELK_BLOCK_8X16, 4 * 1 + 1, 4 * 1 + 3, false},   {7, ZELK_BLOCK_16X8, 4 * -3 + 3, 4 * 2 + 1, true},
    {8, ZELK_BLOCK_16X16, 4 * 2 + 1, 4 * -3 + 1, false}, {9, ZELK_BLOCK_8X8, 4 * -1 + 3, 4 * 2 + 3, true},
    {10, ZELK_BLOCK_16X16, 4 * 3 + 3, 4 * 3 + 1, true},  {7, ZELK_BLOCK_16X16, 4 * 2 + 1, 4 * -1 + 3, true, true},
    {9, ZELK_BLOCK_8X8, 4 * -2 + 3, 4 * 1 + 1, true, true},  {10, ZELK_BLOCK_4X4, 4 * -3 + 1, 4 * 2 + 3, false},
};

INSTANTIATE_TEST_SUITE_P(Levels, KnownSubpelShift, ::testing::ValuesIn(kSubpelCases));

struct Fixture {
    Context c;
    Picture pic;
    alignas(16) uint8_t src[16 * 16] = {};
    zelk_motion_search m;

    Fixture(int subme, int size, int vx, int vy) : c(ZELK_ME_HEX, subme, 12, 16) {
        EXPECT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
        build_picture(pic, c.h->mc_ops, Texture::Smooth, 11);
        c.place(3, 3);
        make_subpel_source(c, pic, size, 48, 48, vx, vy, src);
        m = make_record(c, pic, size, 48, 48, src, kNoWeight);
        m.mv[0] = static_cast<int16_t>(vx & ~3);
        m.mv[1] = static_cast<int16_t>(vy & ~3);
        m.i_cost = subpel_cost(c, m, m.mv[0], m.mv[1], false, true);
    }
};

TEST(SubpelRefine, ThresholdExitKeepsVectorCostOfInput) {
    Fixture f(7, ZELK_BLOCK_16X16, 9, 5);
    f.m.i_cost_mv = 12345;
    int threshold = 0;  // every cost is more than 8/7 of it
    subpel_refine(f.c.h.get(), &f.m, 2, 2, &threshold, false);
    EXPECT_EQ(f.m.i_cost_mv, 12345);
    EXPECT_EQ(threshold, 0);
    // A generous threshold is lowered to the half-pel cost and refinement continues.
    Fixture g(7, ZELK_BLOCK_16X16, 9, 5);
    threshold = 1 << 20;
    subpel_refine(g.c.h.get(), &g.m, 2, 2, &threshold, false);
    EXPECT_EQ(g.m.mv[0], 9);
    EXPECT_EQ(g.m.mv[1], 5);
    EXPECT_LT(threshold, 1 << 20);
    EXPECT_EQ(g.m.i_cost_mv, g.m.mv_cost[9] + g.m.mv_cost[5]);
}

TEST(SubpelRefine, RecordAtQuarterPelLimitIsNotRefined) {
    Fixture f(7, ZELK_BLOCK_16X16, 9, 5);
    f.c.h->mb.mv_max_spel[0] = f.m.mv[0];  // at the limit: not strictly inside
    subpel_refine(f.c.h.get(), &f.m, 0, 2, nullptr, false);
    EXPECT_EQ(f.m.mv[0], 8);
    EXPECT_EQ(f.m.mv[1], 4);
    // The sub-pel rescoring still applies: the cost is the mode metric's.
    EXPECT_EQ(f.m.i_cost, subpel_cost(f.c, f.m, 8, 4, false, false));
}

TEST(SubpelRefine, ByLevelRemovesReferenceCostFromLargeBlocksOnly) {
    for (int size : {ZELK_BLOCK_16X16, ZELK_BLOCK_16X8, ZELK_BLOCK_8X16, ZELK_BLOCK_8X8, ZELK_BLOCK_8X4,
                     ZELK_BLOCK_4X8, ZELK_BLOCK_4X4}) {
        Fixture f(8, size, 8, 4);  // level 8: no by-level iterations
        f.m.i_ref_cost = 7;
        const int before = f.m.i_cost;
        subpel_refine_by_level(f.c.h.get(), &f.m);
        EXPECT_EQ(f.m.i_cost, size <= ZELK_BLOCK_8X8 ? before - 7 : before) << size;
        EXPECT_EQ(f.m.mv[0], 8);
        EXPECT_EQ(f.m.mv[1], 4);
    }
}

TEST(SubpelRefine, ShortRefinementTakesAtMostTwoQuarterSteps) {
    // Three quarter-pels away in x: the short refinement (two steps) stops one short.
    Fixture f(9, ZELK_BLOCK_16X16, 8 + 3, 4);
    f.m.mv[0] = 8;
    f.m.mv[1] = 4;
    f.m.i_cost = subpel_cost(f.c, f.m, 8, 4, false, false);
    subpel_refine_short(f.c.h.get(), &f.m, nullptr);
    EXPECT_EQ(f.m.mv[0], 10);
    EXPECT_EQ(f.m.mv[1], 4);
    EXPECT_EQ(f.m.i_cost, subpel_cost(f.c, f.m, 10, 4, false, false));
}

TEST(SubpelRefine, WeightedReferenceFindsShiftOnWeightedPlanes) {
    // Explicit weights: the integer search reads the weighted copy of the reference, the
    // sub-pel steps weight each interpolated block; the source is a weighted prediction.
    Context c(ZELK_ME_UMH, 7, 12, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    Picture pic;
    build_picture(pic, c.h->mc_ops, Texture::Smooth, 19);
    c.place(3, 3);
    zelk_weight w[3] = {};
    w[0].i_denom = 3;
    w[0].i_scale = 11;
    w[0].i_offset = -20;
    c.h->mc_ops.weight_prepare(c.h.get(), &w[0]);
    std::vector<uint8_t> weighted(S * S);
    weight_block(weighted.data(), S, pic.planes[0].data(), S, &w[0], S, S);
    const int x = 48, y = 48, vx = 4 * 3 + 1, vy = 4 * -2 + 2;
    alignas(16) uint8_t src[16 * 16];
    uint8_t *planes[4];
    for (int k = 0; k < 4; k++)
        planes[k] = pic.plane(k) + y * S + x;
    c.h->mc_ops.luma_mc(src, 16, planes, S, vx, vy, 16, 16, &w[0]);
    zelk_motion_search m = make_record(c, pic, ZELK_BLOCK_16X16, x, y, src, w);
    m.ref_search_plane = weighted.data() + (BORDER + y) * S + BORDER + x;
    motion_search(c.h.get(), &m, nullptr, 0, nullptr);
    EXPECT_EQ(m.mv[0], vx);
    EXPECT_EQ(m.mv[1], vy);
    alignas(16) uint8_t blk[16 * 16];
    c.h->mc_ops.luma_mc(blk, 16, planes, S, m.mv[0], m.mv[1], 16, 16, &w[0]);
    EXPECT_EQ(m.i_cost, c.h->pixel_ops.mode_cmp_unaligned[0](src, 16, blk, 16) + m.mv_cost[m.mv[0]] +
                            m.mv_cost[m.mv[1]]);
}

}  // namespace
