// Integer-pel motion search: exhaustive methods against a brute-force search over the same
// window, every method on a known shift, limits and cost recomputation, and the candidate cap.
#include <gtest/gtest.h>

#include "search_context.h"

namespace {

using namespace search_test;

int floor4(int v) {
    return v >= 0 ? v / 4 : -((-v + 3) / 4);
}

struct Found {
    int x, y, cost;
};

// Brute force in the search's own order: the rounded predictor without its vector cost, the
// zero vector, then every column and row of the exhaustive window; strictly lower wins.
Found brute_force(Context &c, const zelk_motion_search &m) {
    const zelk_mb_state &mb = c.h->mb;
    const int size = m.i_block_size;
    auto metric = [&](int x, int y) {
        return c.h->pixel_ops.fullpel_cmp[size](m.src_plane[0], 16, m.ref_search_plane + x + y * S, S);
    };
    auto full = [&](int x, int y) {
        return metric(x, y) + m.mv_cost[4 * x - m.mvp[0]] + m.mv_cost[4 * y - m.mvp[1]];
    };
    const int bx = std::clamp<int>(m.mvp[0], 4 * mb.mv_min_fpel[0], 4 * mb.mv_max_fpel[0]);
    const int by = std::clamp<int>(m.mvp[1], 4 * mb.mv_min_fpel[1], 4 * mb.mv_max_fpel[1]);
    const int pmx = floor4(bx + 2), pmy = floor4(by + 2);
    Found b{pmx, pmy, metric(pmx, pmy)};
    auto consider = [&](int x, int y) {
        const int cst = full(x, y);
        if (cst < b.cost)
            b = {x, y, cst};
    };
    if (pmx || pmy)
        consider(0, 0);
    const int range = c.h->param.analyse.i_me_range;
    const int min_x = std::max(b.x - range, mb.mv_min_fpel[0]), max_x = std::min(b.x + range, mb.mv_max_fpel[0]);
    const int min_y = std::max(b.y - range, mb.mv_min_fpel[1]), max_y = std::min(b.y + range, mb.mv_max_fpel[1]);
    const int width = (max_x - min_x + 3) / 4 * 4;
    for (int y = min_y; y <= max_y; y++)
        for (int x = min_x; x < min_x + width; x++)
            consider(x, y);
    b.cost = full(b.x, b.y);
    return b;
}

// Source block: the reference at an integer offset (dx, dy) from the block, or noise.
void make_source(uint8_t *src, Picture &pic, int size, int x, int y, int dx, int dy, bool noise, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int j = 0; j < block_size_dims[size][1]; j++)
        for (int i = 0; i < block_size_dims[size][0]; i++)
            src[j * 16 + i] = noise ? static_cast<uint8_t>(rng()) : pic.plane(0)[(y + j + dy) * S + x + i + dx];
}

const zelk_weight kNoWeight[3] = {};

struct ExhaustiveCase {
    int method;
    int size;
    Texture texture;
    bool noise_source;
    int dx, dy;        // offset of the source copy
    int mvp_x, mvp_y;  // quarter-pel predictor
    int mb_x, mb_y;
    int range;
    int qp;
};

class Exhaustive : public ::testing::TestWithParam<ExhaustiveCase> {};

TEST_P(Exhaustive, MatchesBruteForce) {
    const ExhaustiveCase &k = GetParam();
    Context c(k.method, 0, k.qp, k.range);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), k.qp), 0);
    Picture pic;
    build_picture(pic, c.h->mc_ops, k.texture, 17 + k.size);
    c.place(k.mb_x, k.mb_y);
    alignas(16) uint8_t src[16 * 16] = {};
    const int x = 16 * k.mb_x, y = 16 * k.mb_y;
    make_source(src, pic, k.size, x, y, k.dx, k.dy, k.noise_source, 5);
    zelk_motion_search m = make_record(c, pic, k.size, x, y, src, kNoWeight);
    m.mvp[0] = static_cast<int16_t>(k.mvp_x);
    m.mvp[1] = static_cast<int16_t>(k.mvp_y);
    const Found want = brute_force(c, m);
    motion_search(c.h.get(), &m, nullptr, 0, nullptr);
    EXPECT_EQ(m.mv[0], 4 * want.x) << want.x << "," << want.y << " " << want.cost;
    EXPECT_EQ(m.mv[1], 4 * want.y);
    EXPECT_EQ(m.i_cost, want.cost);
    EXPECT_EQ(m.i_cost_mv, m.mv_cost[m.mv[0] - m.mvp[0]] + m.mv_cost[m.mv[1] - m.mvp[1]]);
}

// Exact copies (with predictors that miss them), pure noise (an arbitrary minimum), flat and
// periodic pictures (many equal metrics: the tie order decides), every block size, negative
// and odd quarter-pel predictors (the full-pel cost phases), windows clipped at the picture
// corner, and lambdas 1 to 16.
const ExhaustiveCase kExhaustiveCases[] = {
    {ZELK_ME_ESA, ZELK_BLOCK_16X16, Texture::Noise, false, 5, -3, 0, 0, 2, 2, 16, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_16X8, Texture::Noise, false, -7, 6, -9, 3, 3, 4, 16, 24},
    {ZELK_ME_ESA, ZELK_BLOCK_8X16, Texture::Smooth, false, 2, 9, 13, -6, 4, 3, 12, 30},
    {ZELK_ME_ESA, ZELK_BLOCK_8X8, Texture::Noise, true, 0, 0, -5, -2, 2, 5, 16, 18},
    {ZELK_ME_ESA, ZELK_BLOCK_8X4, Texture::Noise, false, -11, -4, 3, 1, 5, 2, 16, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_4X8, Texture::Smooth, true, 0, 0, 7, -7, 3, 3, 8, 36},
    {ZELK_ME_ESA, ZELK_BLOCK_4X4, Texture::Noise, false, 4, 4, -1, 2, 6, 6, 16, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_16X16, Texture::Flat, false, 0, 0, 6, -10, 3, 3, 16, 24},
    {ZELK_ME_ESA, ZELK_BLOCK_8X8, Texture::Periodic, false, 4, -8, 0, 0, 3, 3, 16, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_16X16, Texture::Noise, false, -17, -16, 0, 0, 0, 0, 24, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_16X8, Texture::Periodic, true, 0, 0, -3, 5, 7, 7, 16, 30},
    {ZELK_ME_ESA, ZELK_BLOCK_4X4, Texture::Flat, false, 0, 0, -14, 9, 1, 6, 4, 12},
    // A window clipped on the left to 39 columns scans 40: the match one column past the
    // range is found; with 33 columns it scans 32 and misses the match at the range's end.
    {ZELK_ME_ESA, ZELK_BLOCK_16X16, Texture::Noise, false, 21, 2, 0, 0, 0, 3, 20, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_8X8, Texture::Noise, false, 21, -1, 0, 0, 0, 2, 20, 12},
    {ZELK_ME_ESA, ZELK_BLOCK_8X8, Texture::Noise, false, 16, 1, 0, 0, 3, 3, 16, 12},
    // Matches every fourth position, symmetric about a predictor that misses: equal costs.
    {ZELK_ME_ESA, ZELK_BLOCK_16X16, Texture::Periodic, false, 0, 0, 8, 8, 3, 3, 16, 30},
    {ZELK_ME_ESA, ZELK_BLOCK_8X4, Texture::Periodic, false, 0, 0, 8, -8, 3, 3, 16, 36},
    {ZELK_ME_ESA, ZELK_BLOCK_4X4, Texture::Periodic, false, 0, 0, -8, 8, 3, 3, 16, 24},
    {ZELK_ME_TESA, ZELK_BLOCK_16X16, Texture::Noise, false, 6, -2, 0, 0, 2, 2, 16, 12},
    {ZELK_ME_TESA, ZELK_BLOCK_8X16, Texture::Noise, false, -9, 5, 4, -4, 4, 4, 24, 24},
    {ZELK_ME_TESA, ZELK_BLOCK_8X8, Texture::Smooth, false, 3, 7, -6, 2, 3, 2, 16, 18},
    {ZELK_ME_TESA, ZELK_BLOCK_4X8, Texture::Noise, false, -2, -12, 1, 1, 5, 5, 32, 12},
    {ZELK_ME_TESA, ZELK_BLOCK_4X4, Texture::Noise, false, 8, 1, 0, 0, 6, 1, 16, 30},
    {ZELK_ME_TESA, ZELK_BLOCK_16X8, Texture::Flat, false, 0, 0, 5, 5, 2, 3, 16, 12},
};

INSTANTIATE_TEST_SUITE_P(Window, Exhaustive, ::testing::ValuesIn(kExhaustiveCases));

struct ShiftCase {
    int method;
    int size;
    int subme;
    int dx, dy;
    int ncand;  // candidates: the shift itself last, after decoys
};

class KnownShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(KnownShift, FindsShiftInsideLimitsWithRecomputedCost) {
    const ShiftCase &k = GetParam();
    const int qp = 12;
    Context c(k.method, k.subme, qp, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), qp), 0);
    Picture pic;
    build_picture(pic, c.h->mc_ops, Texture::Smooth, 3);
    c.place(3, 4);
    const int x = 48, y = 64;
    alignas(16) uint8_t src[16 * 16] = {};
    make_source(src, pic, k.size, x, y, k.dx, k.dy, false, 0);
    zelk_motion_search m = make_record(c, pic, k.size, x, y, src, kNoWeight);
    int16_t cands[3][2] = {{-8, 12}, {20, 4}, {static_cast<int16_t>(4 * k.dx), static_cast<int16_t>(4 * k.dy)}};
    const int16_t(*cand)[2] = cands + (3 - k.ncand);
    motion_search(c.h.get(), &m, k.ncand ? cand : nullptr, k.ncand, nullptr);
    EXPECT_EQ(m.mv[0], 4 * k.dx);
    EXPECT_EQ(m.mv[1], 4 * k.dy);
    const zelk_mb_state &mb = c.h->mb;
    EXPECT_GE(m.mv[0], mb.mv_min_spel[0]);
    EXPECT_LE(m.mv[0], mb.mv_max_spel[0]);
    EXPECT_GE(m.mv[1], mb.mv_min_spel[1]);
    EXPECT_LE(m.mv[1], mb.mv_max_spel[1]);
    const int mvc = m.mv_cost[m.mv[0] - m.mvp[0]] + m.mv_cost[m.mv[1] - m.mvp[1]];
    EXPECT_EQ(m.i_cost_mv, mvc);
    // Full-pel levels score with the integer metric, sub-pel levels with the mode metric.
    const uint8_t *ref = m.ref_plane[0] + (m.mv[0] >> 2) + (m.mv[1] >> 2) * S;
    const int metric = k.subme >= 2 ? c.h->pixel_ops.mode_cmp_unaligned[k.size](src, 16, ref, S)
                                    : c.h->pixel_ops.fullpel_cmp[k.size](src, 16, ref, S);
    EXPECT_EQ(m.i_cost, metric + mvc);
}

// Every method at each block size group and at full-pel, half-pel and quarter-pel start
// levels, with and without candidates (pairwise over method x size x level x candidates).
const ShiftCase kShiftCases[] = {
    {ZELK_ME_DIA, ZELK_BLOCK_16X16, 0, 3, -2, 0},  {ZELK_ME_DIA, ZELK_BLOCK_8X8, 2, -4, 1, 1},
    {ZELK_ME_DIA, ZELK_BLOCK_4X4, 5, 2, 3, 3},     {ZELK_ME_DIA, ZELK_BLOCK_16X8, 7, -3, -3, 0},
    {ZELK_ME_HEX, ZELK_BLOCK_16X16, 1, 6, -5, 3},  {ZELK_ME_HEX, ZELK_BLOCK_8X16, 0, -7, 4, 0},
    {ZELK_ME_HEX, ZELK_BLOCK_4X4, 7, 5, 5, 1},     {ZELK_ME_HEX, ZELK_BLOCK_8X8, 4, -6, -6, 3},
    {ZELK_ME_UMH, ZELK_BLOCK_16X16, 2, 9, -7, 0},  {ZELK_ME_UMH, ZELK_BLOCK_8X8, 0, -10, 3, 3},
    {ZELK_ME_UMH, ZELK_BLOCK_4X4, 4, 4, -5, 1},    {ZELK_ME_UMH, ZELK_BLOCK_16X8, 7, -8, 8, 3},
    {ZELK_ME_UMH, ZELK_BLOCK_4X8, 1, 3, 2, 0},     {ZELK_ME_ESA, ZELK_BLOCK_16X16, 7, 11, -9, 0},
    {ZELK_ME_ESA, ZELK_BLOCK_8X4, 0, -12, 6, 1},   {ZELK_ME_ESA, ZELK_BLOCK_8X8, 2, 7, 7, 3},
    {ZELK_ME_TESA, ZELK_BLOCK_16X16, 0, -9, -4, 3}, {ZELK_ME_TESA, ZELK_BLOCK_8X16, 5, 8, 10, 0},
    {ZELK_ME_TESA, ZELK_BLOCK_4X4, 7, -5, 9, 1},
};

INSTANTIATE_TEST_SUITE_P(Methods, KnownShift, ::testing::ValuesIn(kShiftCases));

TEST(MotionSearchDeathTest, FullPelLevelsTakeAtMostFifteenCandidates) {
    Context c(ZELK_ME_HEX, 2, 12, 16);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    Picture pic;
    build_picture(pic, c.h->mc_ops, Texture::Smooth, 3);
    c.place(3, 3);
    alignas(16) uint8_t src[16 * 16] = {};
    zelk_motion_search m = make_record(c, pic, ZELK_BLOCK_16X16, 48, 48, src, kNoWeight);
    int16_t cands[16][2] = {};
    for (int i = 0; i < 16; i++)
        cands[i][0] = static_cast<int16_t>(4 * i);
    // Fifteen fit the four-bit index; the sixteenth would alias the predictor's code.
    motion_search(c.h.get(), &m, cands, 15, nullptr);
    EXPECT_DEATH(motion_search(c.h.get(), &m, cands, 16, nullptr), "candidate_count");
    c.h->mb.i_subme = 3;
    motion_search(c.h.get(), &m, cands, 16, nullptr);
}

TEST(MotionSearch, StartsAtZeroWithoutCandidatesAtQuarterPelLevels) {
    // Flat picture: every position has metric 0, so the start and the vector costs decide.
    // With the predictor far off and no candidates the search starts at (0, 0); the diamond
    // then walks toward the predictor only while the vector cost falls.
    Context c(ZELK_ME_DIA, 3, 36, 1);  // lambda 16: neighbouring vector costs differ
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 36), 0);
    Picture pic;
    build_picture(pic, c.h->mc_ops, Texture::Flat, 0);
    c.place(3, 3);
    alignas(16) uint8_t src[16 * 16];
    memset(src, 97, sizeof(src));
    zelk_motion_search m = make_record(c, pic, ZELK_BLOCK_16X16, 48, 48, src, kNoWeight);
    m.mvp[0] = 40;
    m.mvp[1] = 0;
    c.h->mb.i_subme = 0;  // no refinement: the integer result stays visible
    motion_search(c.h.get(), &m, nullptr, 0, nullptr);
    // subme 0 starts at the rounded predictor (10, 0).
    EXPECT_EQ(m.mv[0], 40);
    c.h->mb.i_subme = 3;
    motion_search(c.h.get(), &m, nullptr, 0, nullptr);
    // subme 3 starts at (0, 0); a range of 1 allows one diamond move and half-pel
    // refinement one more half step toward the predictor.
    EXPECT_EQ(m.mv[1], 0);
    EXPECT_EQ(m.mv[0], 4 + 2);
}

TEST(MotionSearch, MoveBudgetsOfDiamondAndHexagon) {
    // Flat picture, predictor far to the right, start at (0, 0): only the falling vector
    // cost moves the search, so each method walks right until its move budget is spent.
    // Diamond: range moves of one pixel. Hexagon: a first move of two, then (range >> 1) - 1
    // more, then the square step of one. The half-pel step adds two quarter-pels.
    struct Budget {
        int method, range, want_x;
    };
    const Budget budgets[] = {
        {ZELK_ME_DIA, 1, 4 * 1 + 2}, {ZELK_ME_DIA, 3, 4 * 3 + 2}, {ZELK_ME_DIA, 6, 4 * 6 + 2},
        {ZELK_ME_HEX, 2, 4 * (2 + 1) + 2}, {ZELK_ME_HEX, 4, 4 * (2 + 2 + 1) + 2}, {ZELK_ME_HEX, 8, 4 * (2 + 6 + 1) + 2},
    };
    for (const Budget &b : budgets) {
        Context c(b.method, 3, 51, b.range);  // lambda 91: every step toward the predictor is cheaper
        ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 51), 0);
        Picture pic;
        build_picture(pic, c.h->mc_ops, Texture::Flat, 0);
        c.place(2, 3);
        alignas(16) uint8_t src[16 * 16];
        memset(src, 97, sizeof(src));
        zelk_motion_search m = make_record(c, pic, ZELK_BLOCK_16X16, 32, 48, src, kNoWeight);
        m.mvp[0] = 4 * 15;
        motion_search(c.h.get(), &m, nullptr, 0, nullptr);
        EXPECT_EQ(m.mv[0], b.want_x) << b.method << " range " << b.range;
        EXPECT_EQ(m.mv[1], 0) << b.method << " range " << b.range;
    }
}

TEST(MotionSearch, KernelsAgreeWithPortableFunctions) {
    // The batch metrics, candidate filters and interpolation of every instruction set give
    // the portable results, so a whole search does too.
    const uint32_t cpu = cpu_detect_capabilities();
    if (!cpu)
        GTEST_SKIP() << "no kernels on this processor";
    struct Run {
        int method, subme, size;
        Texture texture;
        int ncand;
    };
    const Run runs[] = {
        {ZELK_ME_DIA, 1, ZELK_BLOCK_16X16, Texture::Smooth, 0}, {ZELK_ME_HEX, 4, ZELK_BLOCK_8X8, Texture::Noise, 2},
        {ZELK_ME_UMH, 7, ZELK_BLOCK_16X8, Texture::Smooth, 3},  {ZELK_ME_UMH, 2, ZELK_BLOCK_4X4, Texture::Noise, 1},
        {ZELK_ME_ESA, 9, ZELK_BLOCK_8X16, Texture::Smooth, 2},  {ZELK_ME_ESA, 0, ZELK_BLOCK_4X8, Texture::Noise, 0},
        {ZELK_ME_TESA, 5, ZELK_BLOCK_16X16, Texture::Noise, 3}, {ZELK_ME_TESA, 10, ZELK_BLOCK_8X4, Texture::Smooth, 1},
        {ZELK_ME_HEX, 6, ZELK_BLOCK_16X16, Texture::Periodic, 2}, {ZELK_ME_DIA, 8, ZELK_BLOCK_8X8, Texture::Smooth, 3},
    };
    for (const Run &r : runs) {
        int result[2][4];
        for (int pass = 0; pass < 2; pass++) {
            Context c(r.method, r.subme, 24, 16, pass ? cpu : 0);
            ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 24), 0);
            Picture pic;
            build_picture(pic, c.h->mc_ops, r.texture, 41);
            c.place(4, 3);
            alignas(16) uint8_t src[16 * 16];
            make_source(src, pic, r.size, 64, 48, 5, -3, false, 0);
            for (int i = 0; i < 16 * 16; i += 5)  // not an exact copy anywhere
                src[i] = static_cast<uint8_t>(src[i] ^ 0x15);
            zelk_motion_search m = make_record(c, pic, r.size, 64, 48, src, kNoWeight);
            m.mvp[0] = 13;
            m.mvp[1] = -6;
            const int16_t cands[3][2] = {{18, -14}, {-3, 7}, {22, -10}};
            motion_search(c.h.get(), &m, r.ncand ? cands : nullptr, r.ncand, nullptr);
            result[pass][0] = m.mv[0];
            result[pass][1] = m.mv[1];
            result[pass][2] = m.i_cost;
            result[pass][3] = m.i_cost_mv;
        }
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(result[1][i], result[0][i]) << "method " << r.method << " subme " << r.subme << " field " << i;
    }
}

TEST(MotionSearch, EveryResultInsideItsLimitsWithRecomputedCost) {
    // Random predictors and candidates, macroblocks at the corners, edges and inside, vector
    // ranges down to the smallest allowed, every method, level and block size: the vector
    // stays inside the sub-pel limits and the cost is that of the vector it names.
    std::mt19937 rng(2027);
    const int positions[][2] = {{0, 0}, {7, 0}, {0, 7}, {7, 7}, {3, 0}, {0, 4}, {4, 4}, {6, 2}};
    const int ranges[] = {32, 40, 512};
    int runs = 0;
    for (int method = ZELK_ME_DIA; method <= ZELK_ME_TESA; method++)
        for (int subme = 0; subme <= 10; subme++) {
            const int size = (method * 3 + subme) % 7;
            const auto &pos = positions[(method + subme * 5) % 8];
            const int mv_range = ranges[(method + subme) % 3];
            const int me_range = 4 + (subme * 7 + method * 5) % 21;
            Context c(method, subme, 20 + 3 * (subme % 4), me_range);
            c.h->param.analyse.i_mv_range = mv_range;
            c.scratch.assign((2 * me_range + 24) * 2 + (me_range + 4) * (me_range + 1) * 32, 0);
            c.h->scratch_buffer = c.scratch.data();
            ASSERT_EQ(analysis_cost_tables_init(c.h.get(), c.h->mb.i_qp), 0);
            Picture pic;
            build_picture(pic, c.h->mc_ops, (subme & 1) ? Texture::Smooth : Texture::Noise, subme);
            c.place(pos[0], pos[1]);
            const int x = 16 * pos[0], y = 16 * pos[1];
            alignas(16) uint8_t src[16 * 16];
            make_source(src, pic, size, x, y, static_cast<int>(rng() % 41) - 20, static_cast<int>(rng() % 41) - 20,
                        false, 0);
            zelk_motion_search m = make_record(c, pic, size, x, y, src, kNoWeight);
            // Predictors and candidates well beyond the limits too.
            m.mvp[0] = static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
            m.mvp[1] = static_cast<int16_t>(static_cast<int>(rng() % 801) - 400);
            int16_t cands[15][2];
            const int n = static_cast<int>(rng() % 16);
            for (int i = 0; i < n; i++) {
                cands[i][0] = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
                cands[i][1] = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
            }
            motion_search(c.h.get(), &m, n ? cands : nullptr, n, nullptr);
            const zelk_mb_state &mb = c.h->mb;
            SCOPED_TRACE(testing::Message() << "method " << method << " subme " << subme << " size " << size);
            EXPECT_GE(m.mv[0], mb.mv_min_spel[0]);
            EXPECT_LE(m.mv[0], mb.mv_max_spel[0]);
            EXPECT_GE(m.mv[1], mb.mv_min_spel[1]);
            EXPECT_LE(m.mv[1], mb.mv_max_spel[1]);
            const int mvc = m.mv_cost[m.mv[0] - m.mvp[0]] + m.mv_cost[m.mv[1] - m.mvp[1]];
            EXPECT_EQ(m.i_cost_mv, mvc);
            uint8_t *planes[4] = {m.ref_plane[0], m.ref_plane[1], m.ref_plane[2], m.ref_plane[3]};
            alignas(16) uint8_t blk[16 * 16];
            c.h->mc_ops.luma_mc(blk, 16, planes, S, m.mv[0], m.mv[1], block_size_dims[size][0],
                                block_size_dims[size][1], &kNoWeight[0]);
            if (subme < 2) {
                EXPECT_EQ(m.mv[0] & 3, 0);
                EXPECT_EQ(m.mv[1] & 3, 0);
                EXPECT_EQ(m.i_cost, c.h->pixel_ops.fullpel_cmp[size](src, 16, blk, 16) + mvc);
            } else {
                EXPECT_EQ(m.i_cost, c.h->pixel_ops.mode_cmp_unaligned[size](src, 16, blk, 16) + mvc);
            }
            runs++;
        }
    EXPECT_EQ(runs, 55);
}

}  // namespace
