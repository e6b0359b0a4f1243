// Vector prediction against oracles written from the standard's derivations: neighbours
// located on a grid of 4x4 blocks with their availability, the median and directional rules,
// P-skip, spatial direct with the colocated-zero test, temporal direct with DistScaleFactor
// (its clips included), and the 16x16 search candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/mv_predict.h"
#include "common/common.h"
#include "common/frame.h"
#include "macroblock/mc.h"
#include "macroblock/state.h"

using namespace zelk;

namespace {

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
int median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

struct mv_t {
    int x = 0, y = 0;
    bool operator==(const mv_t &o) const { return x == o.x && y == o.y; }
};

// Neighbourhood of one macroblock on a grid of 4x4 blocks: x -1..7, y -1..3; the current
// macroblock covers x 0..3, y 0..3. Per list: a reference (-1 intra or list unused) and a vector.
struct block {
    int ref[2] = {-1, -1};
    mv_t mv[2];
};

struct neighbourhood {
    bool avail_left = false, avail_top = false, avail_topleft = false, avail_topright = false;
    block grid[5][9];  // [y + 1][x + 1]
    bool decoded[4][4] = {};  // current macroblock blocks already predicted

    block &at(int x, int y) { return grid[y + 1][x + 1]; }
    bool available(int x, int y) const {
        if (y < 0 && x < 0)
            return avail_topleft;
        if (y < 0 && x < 4)
            return avail_top;
        if (y < 0)
            return avail_topright && x < 8;
        if (x < 0)
            return avail_left;
        if (x >= 4)
            return false;  // the macroblock to the right is coded later
        return decoded[y][x];
    }
};

// Neighbour data as the standard sees it: unavailable gives refIdx -1, mv 0.
struct nb {
    bool avail;
    int ref;
    mv_t mv;
};

nb neighbour_of(neighbourhood &n, int list, int x, int y) {
    if (!n.available(x, y))
        return {false, -1, {}};
    const block &b = n.at(x, y);
    if (b.ref[list] < 0)
        return {true, -1, {}};
    return {true, b.ref[list], b.mv[list]};
}

// 8.4.1.3 with 8.4.1.3.1 and 8.4.1.3.2; shape: 0 other, 1 16x8, 2 8x16.
mv_t oracle_mvp(neighbourhood &n, int list, int x, int y, int w, int ref, int shape, int part_idx) {
    nb a = neighbour_of(n, list, x - 1, y);
    nb b = neighbour_of(n, list, x, y - 1);
    nb c = neighbour_of(n, list, x + w, y - 1);
    if (!c.avail)
        c = neighbour_of(n, list, x - 1, y - 1);
    if (shape == 1 && part_idx == 0 && b.ref == ref)
        return b.mv;
    if (shape == 1 && part_idx == 1 && a.ref == ref)
        return a.mv;
    if (shape == 2 && part_idx == 0 && a.ref == ref)
        return a.mv;
    if (shape == 2 && part_idx == 1 && c.ref == ref)
        return c.mv;
    if (!b.avail && !c.avail && a.avail) {
        b = a;
        c = a;
    }
    const int matches = (a.ref == ref) + (b.ref == ref) + (c.ref == ref);
    if (matches == 1)
        return a.ref == ref ? a.mv : b.ref == ref ? b.mv : c.mv;
    return {median(a.mv.x, b.mv.x, c.mv.x), median(a.mv.y, b.mv.y, c.mv.y)};
}

// 8.4.1.1.
mv_t oracle_pskip(neighbourhood &n) {
    nb a = neighbour_of(n, 0, -1, 0);
    nb b = neighbour_of(n, 0, 0, -1);
    if (!a.avail || !b.avail || (a.ref == 0 && a.mv == mv_t{}) || (b.ref == 0 && b.mv == mv_t{}))
        return {};
    return oracle_mvp(n, 0, 0, 0, 4, 0, 0, 0);
}

// The cache built from a neighbourhood the way the load leaves it: -2 and zero vectors at
// unavailable positions (the top-right vector is left as garbage), -2 beyond the neighbours.
struct Context {
    std::unique_ptr<zelk_encoder> h = std::make_unique<zelk_encoder>();
    std::mt19937 rng{1};
    Context() {
        zelk_params_init_defaults(&h->param);
        h->param.i_threads = 1;
        h->param.analyse.i_direct = 1;
        zelk_mb_state &mb = h->mb;
        mb.i_mb_width = mb.i_mb_stride = 3;
        mb.i_mb_height = 3;
        mb.i_mb_count = 9;
        mb.i_b8_stride = 6;
        mb.i_b4_stride = 12;
        mb.i_mb_x = mb.i_mb_y = 1;
        mb.i_mb_xy = 4;
        mb.i_b8_xy = 2 * (1 * 6 + 1);
        mb.i_b4_xy = 4 * (1 * 12 + 1);
    }
    void load(neighbourhood &n, int lists) {
        zelk_mb_cache &c = h->mb.cache;
        memset(c.refs, CACHE_REF_UNAVAILABLE, sizeof(c.refs));
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 40; i++)
                c.mvs[l][i][0] = c.mvs[l][i][1] = static_cast<int16_t>(rng() % 64 - 32);
        for (int l = 0; l < lists; l++)
            for (int y = -1; y < 4; y++)
                for (int x = -1; x < (y < 0 ? 5 : 4); x++) {
                    const int pos = 12 + x + 8 * y;
                    const block &b = n.at(x, y);
                    const bool inside = x >= 0 && y >= 0;
                    if (!inside && !n.available(x, y)) {
                        c.refs[l][pos] = CACHE_REF_UNAVAILABLE;
                        if (pos != 8)
                            c.mvs[l][pos][0] = c.mvs[l][pos][1] = 0;
                        continue;
                    }
                    c.refs[l][pos] = static_cast<int8_t>(b.ref[l]);
                    c.mvs[l][pos][0] = static_cast<int16_t>(b.ref[l] < 0 ? 0 : b.mv[l].x);
                    c.mvs[l][pos][1] = static_cast<int16_t>(b.ref[l] < 0 ? 0 : b.mv[l].y);
                }
    }
    void random_block(block &b, int lists) {
        const bool intra = rng() % 5 == 0;
        for (int l = 0; l < lists; l++) {
            b.ref[l] = intra ? -1 : static_cast<int>(rng() % 4) - 1;  // -1 list unused, 0..2
            b.mv[l] = {static_cast<int>(rng() % 33) - 16, static_cast<int>(rng() % 33) - 16};
            if (rng() % 6 == 0)
                b.mv[l] = {};
        }
    }
    neighbourhood random_neighbourhood(int lists) {
        neighbourhood n;
        n.avail_left = rng() % 4 != 0;
        n.avail_top = rng() % 4 != 0;
        n.avail_topleft = rng() % 4 != 0;
        n.avail_topright = rng() % 3 != 0;
        for (int y = -1; y < 4; y++)
            for (int x = -1; x < 8; x++)
                random_block(n.at(x, y), lists);
        // Neighbour macroblocks are uniform per 8x8 in reference (one reference per 8x8).
        return n;
    }
};

// A partition in 4x4-block units with its coding-order index and shape code.
struct part {
    int x, y, w, h;
    int shape, part_idx;
};

int coding_index(int x, int y) { return (y / 2) * 8 + (x / 2) * 4 + (y % 2) * 2 + (x % 2); }

// Partitionings of a macroblock in decoding order.
std::vector<std::vector<part>> partitionings() {
    std::vector<std::vector<part>> all = {
        {{0, 0, 4, 4, 0, 0}},
        {{0, 0, 4, 2, 1, 0}, {0, 2, 4, 2, 1, 1}},
        {{0, 0, 2, 4, 2, 0}, {2, 0, 2, 4, 2, 1}},
    };
    // 8x8 with each sub-partition shape in every quarter (same shape everywhere, then mixed).
    const int shapes[4][2] = {{2, 2}, {2, 1}, {1, 2}, {1, 1}};
    for (int mix = 0; mix < 6; mix++) {
        std::vector<part> p;
        for (int q = 0; q < 4; q++) {
            const int s = mix < 4 ? mix : (q + mix) % 4;
            const int w = shapes[s][0], hh = shapes[s][1];
            const int qx = 2 * (q & 1), qy = 2 * (q >> 1);
            for (int sy = 0; sy < 2; sy += hh)
                for (int sx = 0; sx < 2; sx += w)
                    p.push_back({qx + sx, qy + sy, w, hh, 0, 0});
        }
        all.push_back(p);
    }
    return all;
}

TEST(MvPredictor, MedianAndDirectionalRulesMatchTheStandardOnRandomNeighbourhoods) {
    Context ctx;
    const auto parts = partitionings();
    int checked = 0;
    for (int iter = 0; iter < 400; iter++) {
        for (const auto &pp : parts) {
            neighbourhood n = ctx.random_neighbourhood(2);
            const int list = iter & 1;
            const int shape = pp[0].shape;
            ctx.h->mb.i_partition = shape == 1 ? ZELK_PART_16X8 : shape == 2 ? ZELK_PART_8X16
                                    : pp.size() == 1 ? ZELK_PART_16X16 : ZELK_PART_8X8;
            // Current macroblock blocks hold garbage until predicted.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    n.decoded[y][x] = false;
            ctx.load(n, 2);
            for (const part &p : pp) {
                const int ref = static_cast<int>(ctx.rng() % 3);
                const int idx = coding_index(p.x, p.y);
                const int pos = block_cache_index[idx];
                ctx.h->mb.cache.refs[list][pos] = static_cast<int8_t>(ref);
                int16_t got[2];
                mv_predictor_median(ctx.h.get(), list, idx, p.w, got);
                const mv_t want = oracle_mvp(n, list, p.x, p.y, p.w, ref, p.shape, p.part_idx);
                ASSERT_EQ(got[0], want.x) << "iter " << iter << " part " << p.x << "," << p.y << " " << p.w << "x" << p.h;
                ASSERT_EQ(got[1], want.y) << "iter " << iter << " part " << p.x << "," << p.y;
                checked++;
                // The partition is decided: its blocks get their reference and a vector.
                const mv_t v = {static_cast<int>(ctx.rng() % 41) - 20, static_cast<int>(ctx.rng() % 41) - 20};
                for (int y = p.y; y < p.y + p.h; y++)
                    for (int x = p.x; x < p.x + p.w; x++) {
                        n.decoded[y][x] = true;
                        n.at(x, y).ref[list] = ref;
                        n.at(x, y).mv[list] = v;
                        const int q = 12 + x + 8 * y;
                        ctx.h->mb.cache.refs[list][q] = static_cast<int8_t>(ref);
                        ctx.h->mb.cache.mvs[list][q][0] = static_cast<int16_t>(v.x);
                        ctx.h->mb.cache.mvs[list][q][1] = static_cast<int16_t>(v.y);
                    }
            }
        }
    }
    EXPECT_GT(checked, 10000);
}

TEST(MvPredictor, SixteenBySixteenForEveryReferenceAndSkip) {
    Context ctx;
    for (int iter = 0; iter < 3000; iter++) {
        neighbourhood n = ctx.random_neighbourhood(1);
        // Bias towards zero vectors of reference 0 and missing neighbours, the skip rule's cases.
        if (iter % 3 == 0)
            n.at(-1, 0) = block{{0, -1}, {{0, 0}, {}}};
        if (iter % 7 == 0)
            n.avail_top = n.avail_topright = false;
        ctx.load(n, 1);
        for (int ref = 0; ref < 3; ref++) {
            int16_t got[2];
            mv_predictor_16x16(ctx.h.get(), 0, ref, got);
            const mv_t want = oracle_mvp(n, 0, 0, 0, 4, ref, 0, 0);
            ASSERT_EQ(got[0], want.x) << iter << " ref " << ref;
            ASSERT_EQ(got[1], want.y) << iter << " ref " << ref;
        }
        int16_t skip[2];
        predict_skip_mv(ctx.h.get(), skip);
        const mv_t want = oracle_pskip(n);
        ASSERT_EQ(skip[0], want.x) << iter;
        ASSERT_EQ(skip[1], want.y) << iter;
    }
}

TEST(MvPredictor, NamedNeighbourCases) {
    Context ctx;
    zelk_mb_cache &c = ctx.h->mb.cache;
    auto reset = [&] {
        memset(c.refs, CACHE_REF_UNAVAILABLE, sizeof(c.refs));
        memset(c.mvs, 0, sizeof(c.mvs));
    };
    auto set = [&](int pos, int ref, int x, int y) {
        c.refs[0][pos] = static_cast<int8_t>(ref);
        c.mvs[0][pos][0] = static_cast<int16_t>(x);
        c.mvs[0][pos][1] = static_cast<int16_t>(y);
    };
    int16_t v[2];

    // First row of a slice: left only. Skip gives (0,0), the median A's vector.
    reset();
    set(11, 1, 7, -3);
    predict_skip_mv(ctx.h.get(), v);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
    ctx.h->mb.i_partition = ZELK_PART_16X16;
    mv_predictor_16x16(ctx.h.get(), 0, 0, v);
    EXPECT_EQ(v[0], 7);
    EXPECT_EQ(v[1], -3);

    // 16x8 lower partition whose A has another reference: the count rule, not B.
    reset();
    ctx.h->mb.i_partition = ZELK_PART_16X8;
    set(27, 2, 100, 100);  // A of the lower partition
    set(20, 0, 4, 4);      // B: the upper partition
    set(19, 0, 8, 8);      // D
    c.refs[0][28] = 0;
    mv_predictor_median(ctx.h.get(), 0, 8, 4, v);
    EXPECT_EQ(v[0], 8);  // B and D match: the median of (100, 4, 8)
    EXPECT_EQ(v[1], 8);

    // Lower 8x4 of quarter 0 (block 2) and a 4x4 at block 3: D although C holds a block.
    reset();
    ctx.h->mb.i_partition = ZELK_PART_8X8;
    c.refs[0][20] = 0;
    set(19, 1, 2, 2);   // A of block 2
    set(12, 1, 6, 6);   // B of block 2
    set(11, 1, 10, 10); // D of block 2
    set(14, 1, 50, 50); // C position of block 2 (quarter 1, coded later)
    mv_predictor_median(ctx.h.get(), 0, 2, 2, v);
    EXPECT_EQ(v[0], 6);  // median of A, B, D
    c.refs[0][21] = 1;
    set(20, 1, 1, 1);   // A of block 3
    set(13, 1, 3, 3);   // B of block 3
    mv_predictor_median(ctx.h.get(), 0, 3, 1, v);
    EXPECT_EQ(v[0], 3);  // median of A (1), B (3), D = block 0 (6)
}

// ---- direct prediction ----

struct DirectCase {
    Context ctx;
    std::unique_ptr<zelk_frame> col = std::make_unique<zelk_frame>();
    std::vector<int8_t> col_type, ref0, ref1;
    std::vector<uint8_t> col_part;
    std::vector<int16_t> mv0, mv1;  // pairs
    zelk_frame *lists[2][4] = {};
    DirectCase() : col_type(9), ref0(36), ref1(36), col_part(9), mv0(2 * 144), mv1(2 * 144) {
        col->mb_type = col_type.data();
        col->mb_partition = col_part.data();
        col->ref[0] = ref0.data();
        col->ref[1] = ref1.data();
        col->mv[0] = reinterpret_cast<int16_t(*)[2]>(mv0.data());
        col->mv[1] = reinterpret_cast<int16_t(*)[2]>(mv1.data());
        ctx.h->fref1[0] = col.get();
    }
    // Colocated macroblock (1, 1) with kind, partition, and per 8x8 quarter refs and vectors.
    void set_col(int kind, int part, const int r0[4], const int r1[4], const mv_t m0[4], const mv_t m1[4]) {
        col_type[4] = static_cast<int8_t>(kind);
        col_part[4] = static_cast<uint8_t>(part);
        for (int q = 0; q < 4; q++) {
            const int x8 = q & 1, y8 = q >> 1;
            ref0[ctx.h->mb.i_b8_xy + x8 + 6 * y8] = static_cast<int8_t>(r0[q]);
            ref1[ctx.h->mb.i_b8_xy + x8 + 6 * y8] = static_cast<int8_t>(r1[q]);
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 2; x++) {
                    const int b4 = ctx.h->mb.i_b4_xy + 2 * x8 + x + (2 * y8 + y) * 12;
                    mv0[2 * b4] = static_cast<int16_t>(m0[q].x);
                    mv0[2 * b4 + 1] = static_cast<int16_t>(m0[q].y);
                    mv1[2 * b4] = static_cast<int16_t>(m1[q].x);
                    mv1[2 * b4 + 1] = static_cast<int16_t>(m1[q].y);
                }
        }
    }
};

// Colocated partitions consistent with their kind: same data over each partition.
void random_col(DirectCase &d, std::mt19937 &rng) {
    static const int parts[4] = {ZELK_PART_16X16, ZELK_PART_16X8, ZELK_PART_8X16, ZELK_PART_8X8};
    const bool intra = rng() % 6 == 0;
    const int part = intra ? ZELK_PART_16X16 : parts[rng() % 4];
    int r0[4], r1[4];
    mv_t m0[4], m1[4];
    for (int q = 0; q < 4; q++) {
        const int src = part == ZELK_PART_16X16 ? 0 : part == ZELK_PART_16X8 ? (q & 2) : part == ZELK_PART_8X16 ? (q & 1) : q;
        if (src != q) {
            r0[q] = r0[src], r1[q] = r1[src], m0[q] = m0[src], m1[q] = m1[src];
            continue;
        }
        if (intra) {
            r0[q] = r1[q] = -1;
            m0[q] = m1[q] = {};
            continue;
        }
        r0[q] = static_cast<int>(rng() % 4) - 1;
        r1[q] = r0[q] < 0 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 3) - 1;
        const int small = rng() % 2;
        m0[q] = {static_cast<int>(rng() % (small ? 3 : 21)) - (small ? 1 : 10),
                 static_cast<int>(rng() % (small ? 3 : 21)) - (small ? 1 : 10)};
        m1[q] = {static_cast<int>(rng() % (small ? 3 : 21)) - (small ? 1 : 10),
                 static_cast<int>(rng() % (small ? 3 : 21)) - (small ? 1 : 10)};
        if (r0[q] < 0)
            m0[q] = {};
        if (r1[q] < 0)
            m1[q] = {};
    }
    d.set_col(intra ? ZELK_MB_I16X16 : ZELK_MB_B_8X8, part, r0, r1, m0, m1);
}

// Colocated block of 4x4 block (x, y) under direct 8x8 inference: the corner of its quarter.
void col_of(DirectCase &d, int x, int y, int *ref0, int *ref1, mv_t *m0, mv_t *m1) {
    const int x8 = x / 2, y8 = y / 2;
    const int b8 = d.ctx.h->mb.i_b8_xy + x8 + 6 * y8;
    const int b4 = d.ctx.h->mb.i_b4_xy + 3 * x8 + 3 * y8 * 12;
    *ref0 = d.ref0[b8];
    *ref1 = d.ref1[b8];
    *m0 = {d.mv0[2 * b4], d.mv0[2 * b4 + 1]};
    *m1 = {d.mv1[2 * b4], d.mv1[2 * b4 + 1]};
}

// 8.4.1.2.2 for one 4x4 block: refs and vectors of both lists.
void oracle_spatial(DirectCase &d, neighbourhood &n, int x, int y, int ref[2], mv_t mv[2]) {
    int r[2];
    for (int l = 0; l < 2; l++) {
        nb a = neighbour_of(n, l, -1, 0), b = neighbour_of(n, l, 0, -1), c = neighbour_of(n, l, 4, -1);
        if (!c.avail)
            c = neighbour_of(n, l, -1, -1);
        auto min_positive = [](int p, int q) { return (p >= 0 && q >= 0) ? std::min(p, q) : std::max(p, q); };
        r[l] = min_positive(a.ref, min_positive(b.ref, c.ref));
    }
    const bool zero_pred = r[0] < 0 && r[1] < 0;
    if (zero_pred)
        r[0] = r[1] = 0;
    int cr0, cr1;
    mv_t cm0, cm1;
    col_of(d, x, y, &cr0, &cr1, &cm0, &cm1);
    bool col_zero = false;
    if (!mb_kind_is_intra(d.col_type[4])) {
        const int rc = cr0 >= 0 ? cr0 : cr1;
        const mv_t mc = cr0 >= 0 ? cm0 : cm1;
        col_zero = rc == 0 && mc.x >= -1 && mc.x <= 1 && mc.y >= -1 && mc.y <= 1;
    }
    for (int l = 0; l < 2; l++) {
        ref[l] = r[l];
        if (zero_pred || r[l] < 0 || (r[l] == 0 && col_zero))
            mv[l] = {};
        else
            mv[l] = oracle_mvp(n, l, 0, 0, 4, r[l], 0, 0);
    }
}

TEST(PredictDirect, SpatialMatchesTheStandard) {
    DirectCase d;
    d.ctx.h->sh.b_direct_spatial_mv_pred = 1;
    std::mt19937 rng(7);
    for (int iter = 0; iter < 3000; iter++) {
        neighbourhood n = d.ctx.random_neighbourhood(2);
        if (iter % 5 == 0)  // all neighbours intra
            for (int y = -1; y < 4; y++)
                for (int x = -1; x < 8; x++)
                    n.at(x, y).ref[0] = n.at(x, y).ref[1] = -1;
        d.ctx.load(n, 2);
        random_col(d, rng);
        ASSERT_EQ(predict_direct(d.ctx.h.get(), nullptr), 1);
        const zelk_mb_cache &c = d.ctx.h->mb.cache;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int ref[2];
                mv_t mv[2];
                oracle_spatial(d, n, x, y, ref, mv);
                const int pos = 12 + x + 8 * y;
                for (int l = 0; l < 2; l++) {
                    ASSERT_EQ(c.refs[l][pos], ref[l]) << iter << " block " << x << "," << y << " list " << l;
                    ASSERT_EQ(c.mvs[l][pos][0], mv[l].x) << iter << " block " << x << "," << y << " list " << l;
                    ASSERT_EQ(c.mvs[l][pos][1], mv[l].y) << iter << " block " << x << "," << y << " list " << l;
                }
            }
        EXPECT_EQ(d.ctx.h->mb.i_partition, d.col_part[4]);
    }
}

TEST(PredictDirect, SpatialColocatedZeroNamedCase) {
    DirectCase d;
    d.ctx.h->sh.b_direct_spatial_mv_pred = 1;
    neighbourhood n;
    n.avail_left = n.avail_top = n.avail_topright = n.avail_topleft = true;
    // A: list 0 ref 0 (5, 3); list 1 ref 1 (-4, 2). B, C intra.
    n.at(-1, 0) = block{{0, 1}, {{5, 3}, {-4, 2}}};
    d.ctx.load(n, 2);
    const int r0[4] = {0, 0, 0, 0}, r1[4] = {-1, -1, -1, -1};
    mv_t m0[4] = {{1, -1}, {1, -1}, {1, -1}, {1, -1}}, m1[4] = {};
    d.set_col(ZELK_MB_P_L0, ZELK_PART_16X16, r0, r1, m0, m1);
    ASSERT_EQ(predict_direct(d.ctx.h.get(), nullptr), 1);
    const zelk_mb_cache &c = d.ctx.h->mb.cache;
    EXPECT_EQ(c.mvs[0][12][0], 0);
    EXPECT_EQ(c.mvs[0][39][1], 0);
    EXPECT_EQ(c.mvs[1][12][0], -4);
    EXPECT_EQ(c.mvs[1][39][1], 2);
    // A colocated (2, 0) is not "zero": nothing changes.
    for (auto &m : m0)
        m = {2, 0};
    d.set_col(ZELK_MB_P_L0, ZELK_PART_16X16, r0, r1, m0, m1);
    d.ctx.load(n, 2);
    ASSERT_EQ(predict_direct(d.ctx.h.get(), nullptr), 1);
    EXPECT_EQ(c.mvs[0][12][0], 5);
    EXPECT_EQ(c.mvs[0][12][1], 3);
}

// DistScaleFactor of 8.4.1.2.3 from POCs, with both clips.
int dist_scale_factor(int poc_cur, int poc0, int poc1) {
    const int tb = clip3(-128, 127, poc_cur - poc0);
    const int td = clip3(-128, 127, poc1 - poc0);
    const int tx = (16384 + std::abs(td / 2)) / td;
    return clip3(-1024, 1023, (tb * tx + 32) >> 6);
}

TEST(PredictDirect, TemporalMatchesTheStandardIncludingScaleClips) {
    // POCs of the current picture, list 0 and the colocated (list-1) picture; the second and
    // third sets push tb x tx past the DistScaleFactor clip and tb, td past their own clip.
    struct pocs {
        int cur, l0[3], l1;
    };
    const pocs sets[] = {{4, {2, 0, -2}, 6}, {200, {190, 0, -100}, 192}, {0, {10, 40, -300}, 12}};
    for (const pocs &ps : sets) {
        DirectCase d;
        d.ctx.h->sh.b_direct_spatial_mv_pred = 0;
        zelk_mb_state &mb = d.ctx.h->mb;
        // Colocated picture coded with list 0 = our list 0 reversed: col ref r -> our index 2 - r.
        mb.col_ref_to_list0[0] = -2;
        mb.col_ref_to_list0[1] = -1;
        for (int r = 0; r < 16; r++)
            mb.col_ref_to_list0[r + 2] = r < 3 ? static_cast<int8_t>(2 - r) : -2;
        for (int i = 0; i < 3; i++)
            mb.dist_scale_factor_table[0][i][0] = static_cast<int16_t>(dist_scale_factor(ps.cur, ps.l0[i], ps.l1));
        mb.dist_scale_factor_parity = mb.dist_scale_factor_table[0];
        std::mt19937 rng(11);
        int clipped = 0;
        for (int iter = 0; iter < 2000; iter++) {
            random_col(d, rng);
            neighbourhood n = d.ctx.random_neighbourhood(2);
            d.ctx.load(n, 2);
            bool l1_only = false;
            for (int q = 0; q < 4; q++)
                if (!mb_kind_is_intra(d.col_type[4]) && d.ref0[mb.i_b8_xy + (q & 1) + 6 * (q >> 1)] < 0)
                    l1_only = true;
            const int got = predict_direct(d.ctx.h.get(), nullptr);
            if (l1_only) {
                // A colocated block predicted from list 1 alone has no list-0 counterpart here.
                EXPECT_EQ(got, 0);
                continue;
            }
            ASSERT_EQ(got, 1);
            const zelk_mb_cache &c = mb.cache;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    int cr0, cr1;
                    mv_t cm0, cm1;
                    col_of(d, x, y, &cr0, &cr1, &cm0, &cm1);
                    int ref0 = 0;
                    mv_t mvcol{};
                    if (!mb_kind_is_intra(d.col_type[4])) {
                        ref0 = 2 - cr0;
                        mvcol = cm0;
                    }
                    const int dsf = dist_scale_factor(ps.cur, ps.l0[ref0], ps.l1);
                    if (dsf == 1023 || dsf == -1024)
                        clipped++;
                    const mv_t mvl0 = {(dsf * mvcol.x + 128) >> 8, (dsf * mvcol.y + 128) >> 8};
                    const mv_t mvl1 = {mvl0.x - mvcol.x, mvl0.y - mvcol.y};
                    const int pos = 12 + x + 8 * y;
                    ASSERT_EQ(c.refs[0][pos], ref0);
                    ASSERT_EQ(c.refs[1][pos], 0);
                    ASSERT_EQ(c.mvs[0][pos][0], mvl0.x) << iter << " " << x << "," << y;
                    ASSERT_EQ(c.mvs[0][pos][1], mvl0.y);
                    ASSERT_EQ(c.mvs[1][pos][0], mvl1.x);
                    ASSERT_EQ(c.mvs[1][pos][1], mvl1.y);
                }
        }
        if (ps.cur != 4) {
            EXPECT_GT(clipped, 0);
        }
    }
}

// ---- MBAFF colocated selection ----
//
// 8.4.1.2.1 (Table 8-8) for a macroblock of an MBAFF frame whose colocated picture is an MBAFF
// frame: the macroblock of the colocated pair, the row yM inside it and the vertical vector
// scale, by the field/frame state of the current macroblock and of the colocated pair.

enum vert_scale { ONE_TO_ONE, FRM_TO_FLD, FLD_TO_FRM };

struct col_pick {
    int mb;  // 0 top, 1 bottom macroblock of the colocated pair
    int y_m;
    vert_scale scale;
};

col_pick colocated_in_pair(bool cur_field, int cur_bottom, bool col_field, int y_col, int top_abs_diff_poc,
                           int bottom_abs_diff_poc) {
    if (cur_field == col_field)
        return {cur_bottom, y_col, ONE_TO_ONE};
    if (col_field)  // mbAddrCol6
        return {top_abs_diff_poc < bottom_abs_diff_poc ? 0 : 1, 8 * cur_bottom + 4 * (y_col / 8), FLD_TO_FRM};
    return {y_col / 8, (2 * y_col) % 16, FRM_TO_FLD};  // mbAddrCol7
}

// With direct_8x8_inference the colocated location of quarter q is the corner 4x4 block
// 5q: (xCol, yCol) = (12 (q & 1), 12 (q >> 1)).
int y_col_of_quarter(int q) { return 12 * (q >> 1); }
int x_col_of_quarter(int q) { return 12 * (q & 1); }

TEST(PredictDirectMbaff, ColocatedMacroblockRowAndScaleByFieldAndFrameState) {
    struct row {
        bool cur_field;
        int cur_bottom;
        bool col_field;
        int top_diff, bottom_diff;  // |POC distance| of the colocated pair's fields
        int quarter;
        int mb, y_m;
        int blk_x, blk_y;  // 4x4 block of (xCol, yM) in the colocated macroblock
        vert_scale scale;
    };
    const row rows[] = {
        // frame macroblock, frame pair: the same macroblock, its own corners
        {false, 0, false, 1, 2, 0, 0, 0, 0, 0, ONE_TO_ONE},
        {false, 0, false, 1, 2, 3, 0, 12, 3, 3, ONE_TO_ONE},
        {false, 1, false, 1, 2, 2, 1, 12, 0, 3, ONE_TO_ONE},
        // frame macroblock, field pair: the field nearer in POC; a top macroblock reads the
        // upper half of that field macroblock, a bottom one the lower half, rows 0/4 and 8/12
        {false, 0, true, 1, 2, 0, 0, 0, 0, 0, FLD_TO_FRM},
        {false, 0, true, 1, 2, 3, 0, 4, 3, 1, FLD_TO_FRM},
        {false, 0, true, 2, 2, 1, 1, 0, 3, 0, FLD_TO_FRM},  // equal distance: the bottom field
        {false, 1, true, 3, 2, 1, 1, 8, 3, 2, FLD_TO_FRM},
        {false, 1, true, 1, 3, 2, 0, 12, 0, 3, FLD_TO_FRM},
        // field macroblock, frame pair: the upper quarters from the top frame macroblock, the
        // lower ones from the bottom frame macroblock at row 8, for either parity
        {true, 0, false, 1, 2, 0, 0, 0, 0, 0, FRM_TO_FLD},
        {true, 0, false, 1, 2, 3, 1, 8, 3, 2, FRM_TO_FLD},
        {true, 1, false, 1, 2, 1, 0, 0, 3, 0, FRM_TO_FLD},
        {true, 1, false, 2, 1, 2, 1, 8, 0, 2, FRM_TO_FLD},
        // field macroblock, field pair: the macroblock of the same parity, its own corners
        {true, 0, true, 1, 2, 3, 0, 12, 3, 3, ONE_TO_ONE},
        {true, 1, true, 1, 2, 2, 1, 12, 0, 3, ONE_TO_ONE},
        {true, 1, true, 2, 1, 0, 1, 0, 0, 0, ONE_TO_ONE},
    };
    for (const row &r : rows) {
        const col_pick p = colocated_in_pair(r.cur_field, r.cur_bottom, r.col_field, y_col_of_quarter(r.quarter),
                                             r.top_diff, r.bottom_diff);
        SCOPED_TRACE(testing::Message() << (r.cur_field ? "field" : "frame") << (r.cur_bottom ? " bottom" : " top")
                                        << " over a " << (r.col_field ? "field" : "frame") << " pair, quarter "
                                        << r.quarter);
        EXPECT_EQ(p.mb, r.mb);
        EXPECT_EQ(p.y_m, r.y_m);
        EXPECT_EQ(x_col_of_quarter(r.quarter) / 4, r.blk_x);
        EXPECT_EQ(p.y_m / 4, r.blk_y);
        EXPECT_EQ(p.scale, r.scale);
    }
}

// A colocated MBAFF pair at column 1, rows 0 and 1 of a 3x3-macroblock frame: per macroblock
// its kind, per list an index for every 8x8 block and a vector for every 4x4 block (random per
// block, so that a wrong block shows).
struct MbaffDirect {
    Context ctx;
    zelk_frame col{}, fdec{}, l0[3]{};
    std::vector<int8_t> col_type = std::vector<int8_t>(9), ref0 = std::vector<int8_t>(36),
                        ref1 = std::vector<int8_t>(36);
    std::vector<uint8_t> col_part = std::vector<uint8_t>(9);
    std::vector<int16_t> mv0 = std::vector<int16_t>(2 * 144), mv1 = std::vector<int16_t>(2 * 144);
    int delta_poc_bottom = 1;

    MbaffDirect() {
        zelk_encoder *h = ctx.h.get();
        col.mb_type = col_type.data();
        col.mb_partition = col_part.data();
        col.ref[0] = ref0.data();
        col.ref[1] = ref1.data();
        col.mv[0] = reinterpret_cast<int16_t(*)[2]>(mv0.data());
        col.mv[1] = reinterpret_cast<int16_t(*)[2]>(mv1.data());
        h->fref1[0] = &col;
        h->fdec = &fdec;
        for (int i = 0; i < 3; i++)
            h->fref0[i] = &l0[i];
        h->i_ref0 = 3;
        h->i_ref1 = 1;
        h->sh.i_type = ZELK_SLICE_B;
        h->sh.b_mbaff = 1;
        h->mb.b_interlaced = 1;
        h->param.analyse.b_weightb = 0;  // a later list-0 frame is outside the implicit weights
    }
    // The current macroblock: column 1, row 0 (top) or 1 (bottom) of the pair.
    void place(int bottom) {
        zelk_mb_state &mb = ctx.h->mb;
        mb.i_mb_x = 1;
        mb.i_mb_y = bottom;
        mb.i_mb_xy = bottom * 3 + 1;
        mb.i_b8_xy = 2 * (bottom * 6 + 1);
        mb.i_b4_xy = 4 * (bottom * 12 + 1);
    }
    // POCs: current frame, list 0 in a random order of three earlier and later frames, the
    // colocated frame last; the colocated frame was coded from a random list of frames.
    void pocs(std::mt19937 &rng, int col_list[3]) {
        zelk_encoder *h = ctx.h.get();
        const int cur = 2 * static_cast<int>(rng() % 8) + 10;
        fdec.i_poc = cur;
        int order[3] = {cur - 2, cur - 6, cur - 10};
        if (rng() % 2)
            order[2] = cur + 4;  // a later list-0 frame
        std::shuffle(order, order + 3, rng);
        for (int i = 0; i < 3; i++)
            l0[i].i_poc = order[i];
        col.i_poc = cur + 2 + 4 * static_cast<int>(rng() % 2);
        // The colocated frame's list 0: a permutation of ours, sometimes with a frame we lack.
        int perm[3] = {0, 1, 2};
        std::shuffle(perm, perm + 3, rng);
        col.i_list_refs[0] = 3;
        for (int r = 0; r < 3; r++) {
            col_list[r] = perm[r];
            col.ref_pocs[0][r] = l0[perm[r]].i_poc;
        }
        if (rng() % 4 == 0) {
            col_list[2] = -1;
            col.ref_pocs[0][2] = cur - 40;
        }
        h->sh.i_delta_poc_bottom = delta_poc_bottom;
        // The colocated map as the per-slice set-up builds it.
        zelk_mb_state &mb = h->mb;
        mb.col_ref_to_list0[0] = -2;
        mb.col_ref_to_list0[1] = -1;
        for (int r = 0; r < MB_FRAME_REF_MAX; r++)
            mb.col_ref_to_list0[r + 2] = -2;
        for (int r = 0; r < 3; r++)
            for (int i = 0; i < 3; i++)
                if (l0[i].i_poc == col.ref_pocs[0][r]) {
                    mb.col_ref_to_list0[r + 2] = static_cast<int8_t>(i);
                    break;
                }
        bipred_weights_compute(h);
    }
    // Random colocated pair of field macroblocks (field indices 0..5 per list).
    void random_pair(std::mt19937 &rng) {
        for (int m = 0; m < 2; m++) {
            const int xy = 3 * m + 1;
            const bool intra = rng() % 6 == 0;
            col_type[xy] = static_cast<int8_t>(intra ? ZELK_MB_I16X16 : ZELK_MB_B_8X8);
            col_part[xy] = ZELK_PART_8X8;
            for (int q = 0; q < 4; q++) {
                const int b8 = 2 * (m * 6 + 1) + (q & 1) + 6 * (q >> 1);
                int r0 = intra ? -1 : static_cast<int>(rng() % 7) - 1;
                int r1 = intra ? -1 : (r0 < 0 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 3) - 1);
                ref0[b8] = static_cast<int8_t>(r0);
                ref1[b8] = static_cast<int8_t>(r1);
            }
            for (int b = 0; b < 16; b++) {
                const int b4 = 4 * (m * 12 + 1) + (b & 3) + 12 * (b >> 2);
                const int q = ((b & 3) >> 1) + 2 * ((b >> 2) >> 1);
                const int b8 = 2 * (m * 6 + 1) + (q & 1) + 6 * (q >> 1);
                const bool small = rng() % 2;
                for (int c = 0; c < 2; c++) {
                    mv0[2 * b4 + c] = static_cast<int16_t>(ref0[b8] < 0 ? 0 : small ? rng() % 3 - 1 : rng() % 41 - 20);
                    mv1[2 * b4 + c] = static_cast<int16_t>(ref1[b8] < 0 ? 0 : small ? rng() % 3 - 1 : rng() % 41 - 20);
                }
            }
        }
    }
    // Colocated data of macroblock m of the pair at luma location (x, y).
    void col_at(int m, int x, int y, int *r0, int *r1, mv_t *m0, mv_t *m1) const {
        const int b8 = 2 * (m * 6 + 1) + (x / 8) + 6 * (y / 8);
        const int b4 = 4 * (m * 12 + 1) + (x / 4) + 12 * (y / 4);
        *r0 = ref0[b8];
        *r1 = ref1[b8];
        *m0 = {mv0[2 * b4], mv0[2 * b4 + 1]};
        *m1 = {mv1[2 * b4], mv1[2 * b4 + 1]};
    }
    // POC of field index i (same parity first) of the list-0 frames for a macroblock of parity p.
    int field_poc(const zelk_frame &f, int p_field) const { return f.i_poc + p_field * delta_poc_bottom; }
};

// 8.4.1.2.3 for a field macroblock of parity p over a field pair (the case MBAFF coding here
// produces: every pair is a field pair), and the standard's reference mapping and scaling.
TEST(PredictDirectMbaff, TemporalFieldMacroblocksOverFieldPairsMatchTheStandard) {
    std::mt19937 rng(23);
    int returned0 = 0, checked = 0;
    for (int iter = 0; iter < 3000; iter++) {
        MbaffDirect d;
        zelk_encoder *h = d.ctx.h.get();
        h->sh.b_direct_spatial_mv_pred = 0;
        d.delta_poc_bottom = iter % 3 - 1;  // bottom field first, none, top field first
        int col_list[3];
        d.pocs(rng, col_list);
        d.random_pair(rng);
        const int bottom = iter & 1;
        d.place(bottom);
        h->mb.dist_scale_factor_parity = h->mb.dist_scale_factor_table[bottom];
        neighbourhood n = d.ctx.random_neighbourhood(2);
        d.ctx.load(n, 2);

        // The oracle per quarter; a colocated block without a list-0 counterpart here makes
        // the encoder give up direct prediction (return 0).
        bool expect_ok = true;
        int ref_l0[4];
        mv_t mv_l0[4], mv_l1[4];
        const bool col_intra = mb_kind_is_intra(d.col_type[3 * bottom + 1]);
        for (int q = 0; q < 4; q++) {
            const int top_diff = std::abs(d.col.i_poc - d.fdec.i_poc);
            const int bottom_diff = std::abs(d.col.i_poc + d.delta_poc_bottom - d.fdec.i_poc);
            const col_pick p = colocated_in_pair(true, bottom, true, y_col_of_quarter(q), top_diff, bottom_diff);
            ASSERT_EQ(p.scale, ONE_TO_ONE);
            int r0, r1;
            mv_t m0, m1;
            d.col_at(p.mb, x_col_of_quarter(q), p.y_m, &r0, &r1, &m0, &m1);
            mv_t mv_col{};
            int ref_idx = 0;
            if (!col_intra) {
                if (r0 < 0) {
                    expect_ok = false;  // colocated list-1 prediction: not mapped here
                    break;
                }
                mv_col = m0;
                // The colocated field macroblock's index r names field r & 1 (relative to its
                // own parity, which is ours) of its list-0 frame r >> 1; we take the lowest
                // index of our field list that names the same field.
                const int frame = col_list[r0 >> 1];
                if (frame < 0) {
                    expect_ok = false;
                    break;
                }
                ref_idx = 2 * frame + (r0 & 1);
            }
            // Field POCs: ours, list-0 field ref_idx and the same-parity field of list 1's first.
            const int cur = d.field_poc(d.fdec, bottom);
            const int poc0 = d.field_poc(d.l0[ref_idx >> 1], bottom ^ (ref_idx & 1));
            const int poc1 = d.field_poc(d.col, bottom);
            ref_l0[q] = ref_idx;
            if (poc1 == poc0) {  // no distance to scale by
                mv_l0[q] = mv_col;
                mv_l1[q] = {};
            } else {
                const int dsf = dist_scale_factor(cur, poc0, poc1);
                mv_l0[q] = {(dsf * mv_col.x + 128) >> 8, (dsf * mv_col.y + 128) >> 8};
                mv_l1[q] = {mv_l0[q].x - mv_col.x, mv_l0[q].y - mv_col.y};
            }
        }
        const int got = predict_direct(h, nullptr);
        if (!expect_ok) {
            EXPECT_EQ(got, 0) << iter;
            returned0++;
            continue;
        }
        ASSERT_EQ(got, 1) << iter;
        checked++;
        const zelk_mb_cache &c = h->mb.cache;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int q = x / 2 + 2 * (y / 2), pos = 12 + x + 8 * y;
                SCOPED_TRACE(testing::Message() << iter << (bottom ? " bottom" : " top") << " block " << x << "," << y);
                ASSERT_EQ(c.refs[0][pos], ref_l0[q]);
                ASSERT_EQ(c.refs[1][pos], 0);
                ASSERT_EQ(c.mvs[0][pos][0], mv_l0[q].x);
                ASSERT_EQ(c.mvs[0][pos][1], mv_l0[q].y);
                ASSERT_EQ(c.mvs[1][pos][0], mv_l1[q].x);
                ASSERT_EQ(c.mvs[1][pos][1], mv_l1[q].y);
            }
    }
    EXPECT_GT(returned0, 100);
    EXPECT_GT(checked, 1000);
}

// 8.4.1.2.2 for field macroblocks over field pairs: the colocated block of each quarter comes
// from the macroblock of the same parity, and colZeroFlag reads its field index 0 and its
// vector unscaled.
TEST(PredictDirectMbaff, SpatialFieldMacroblocksOverFieldPairsMatchTheStandard) {
    std::mt19937 rng(29);
    int zeroed = 0;
    for (int iter = 0; iter < 3000; iter++) {
        MbaffDirect d;
        zelk_encoder *h = d.ctx.h.get();
        h->sh.b_direct_spatial_mv_pred = 1;
        int col_list[3];
        d.pocs(rng, col_list);
        d.random_pair(rng);
        const int bottom = iter & 1;
        d.place(bottom);
        neighbourhood n = d.ctx.random_neighbourhood(2);
        if (iter % 7 == 0)
            for (int y = -1; y < 4; y++)
                for (int x = -1; x < 8; x++)
                    n.at(x, y).ref[0] = n.at(x, y).ref[1] = -1;
        d.ctx.load(n, 2);
        ASSERT_EQ(predict_direct(h, nullptr), 1);
        EXPECT_EQ(h->mb.i_partition, ZELK_PART_8X8);

        int r[2];
        for (int l = 0; l < 2; l++) {
            nb a = neighbour_of(n, l, -1, 0), b = neighbour_of(n, l, 0, -1), c = neighbour_of(n, l, 4, -1);
            if (!c.avail)
                c = neighbour_of(n, l, -1, -1);
            auto min_positive = [](int p, int q) { return (p >= 0 && q >= 0) ? std::min(p, q) : std::max(p, q); };
            r[l] = min_positive(a.ref, min_positive(b.ref, c.ref));
        }
        const bool zero_pred = r[0] < 0 && r[1] < 0;
        if (zero_pred)
            r[0] = r[1] = 0;
        const bool col_intra = mb_kind_is_intra(d.col_type[3 * bottom + 1]);
        const zelk_mb_cache &c = h->mb.cache;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                const int q = x / 2 + 2 * (y / 2), pos = 12 + x + 8 * y;
                const col_pick p = colocated_in_pair(true, bottom, true, y_col_of_quarter(q), 0, 1);
                int r0, r1;
                mv_t m0, m1;
                d.col_at(p.mb, x_col_of_quarter(q), p.y_m, &r0, &r1, &m0, &m1);
                bool col_zero = false;
                if (!col_intra) {
                    const int rc = r0 >= 0 ? r0 : r1;
                    const mv_t mc = r0 >= 0 ? m0 : m1;
                    col_zero = rc == 0 && mc.x >= -1 && mc.x <= 1 && mc.y >= -1 && mc.y <= 1;
                }
                for (int l = 0; l < 2; l++) {
                    mv_t mv{};
                    if (!(zero_pred || r[l] < 0 || (r[l] == 0 && col_zero)))
                        mv = oracle_mvp(n, l, 0, 0, 4, r[l], 0, 0);
                    else if (r[l] == 0 && col_zero && !zero_pred)
                        zeroed++;
                    SCOPED_TRACE(testing::Message() << iter << (bottom ? " bottom" : " top") << " block " << x << ","
                                                    << y << " list " << l);
                    ASSERT_EQ(c.refs[l][pos], r[l]);
                    ASSERT_EQ(c.mvs[l][pos][0], mv.x);
                    ASSERT_EQ(c.mvs[l][pos][1], mv.y);
                }
            }
    }
    EXPECT_GT(zeroed, 100);
}

TEST(PredictDirect, ChangeTestAndOffSwitch) {
    DirectCase d;
    d.ctx.h->sh.b_direct_spatial_mv_pred = 1;
    neighbourhood n;
    n.avail_left = true;
    n.at(-1, 0) = block{{0, 0}, {{6, 2}, {-2, 4}}};
    d.ctx.load(n, 2);
    const int r0[4] = {1, 1, 1, 1}, r1[4] = {0, 0, 0, 0};
    mv_t m[4] = {};
    d.set_col(ZELK_MB_P_L0, ZELK_PART_8X8, r0, r1, m, m);
    int changed = -1;
    ASSERT_EQ(predict_direct(d.ctx.h.get(), &changed), 1);
    EXPECT_NE(changed, 0);
    EXPECT_EQ(d.ctx.h->mb.cache.i_direct_partition, ZELK_PART_8X8);
    EXPECT_EQ(d.ctx.h->mb.cache.direct_mvs[0][3][0], 6);
    ASSERT_EQ(predict_direct(d.ctx.h.get(), &changed), 1);
    EXPECT_EQ(changed, 0);
    // A different vector in the left neighbour changes the prediction.
    d.ctx.h->mb.cache.mvs[0][11][0] = 9;
    ASSERT_EQ(predict_direct(d.ctx.h.get(), &changed), 1);
    EXPECT_NE(changed, 0);
    EXPECT_EQ(d.ctx.h->mb.cache.direct_mvs[0][0][0], 9);

    d.ctx.h->param.analyse.i_direct = 0;
    EXPECT_EQ(predict_direct(d.ctx.h.get(), &changed), 0);
}

// ---- 16x16 search candidates ----

TEST(MvSearchCandidates, SpatialLowresDirectAndTemporal) {
    Context ctx;
    zelk_encoder *h = ctx.h.get();
    zelk_mb_state &mb = h->mb;
    auto fenc = std::make_unique<zelk_frame>();
    auto fdec = std::make_unique<zelk_frame>();
    auto r0 = std::make_unique<zelk_frame>();
    auto r1 = std::make_unique<zelk_frame>();
    h->fenc = fenc.get();
    h->fdec = fdec.get();
    h->fref0[0] = r0.get();
    h->fref1[0] = r1.get();
    fenc->i_frame = 10;
    r0->i_frame = 8;
    r1->i_frame = 12;
    fdec->i_poc = 20;
    r0->i_poc = 16;
    r1->i_poc = 24;
    h->param.i_bframes = 3;
    h->frames.b_have_lowres = 1;

    // Best 16x16 vectors of (list 0, ref 1): entries -1..8.
    std::vector<int16_t> best(2 * 10), col(2 * 10);
    for (int i = 0; i < 10; i++) {
        best[2 * i] = static_cast<int16_t>(i == 0 ? 0 : 10 * i);
        best[2 * i + 1] = static_cast<int16_t>(i == 0 ? 0 : -i);
        col[2 * i] = static_cast<int16_t>(i == 0 ? 0 : 100 + i);
        col[2 * i + 1] = static_cast<int16_t>(i == 0 ? 0 : -(50 + i));
    }
    mb.mv16x16[0][1] = reinterpret_cast<int16_t(*)[2]>(best.data()) + 1;
    r0->mv16x16 = reinterpret_cast<int16_t(*)[2]>(col.data()) + 1;
    r0->i_list_refs[0] = 1;
    r0->inv_ref0_distance[0] = (256 + 2) / 4;  // r0 itself was 4 POCs from its reference
    auto r0b = std::make_unique<zelk_frame>();
    r0b->i_poc = 12;
    h->fref0[1] = r0b.get();
    mb.i_left_xy = 3;
    mb.i_top_xy = 1;
    mb.i_topleft_xy = 0;
    mb.i_topright_xy = -1;

    // Lowres vectors at distance 1 (frames 10 - 8 - 1).
    std::vector<int16_t> lowres(2 * 9, 0);
    lowres[2 * 4] = 3;
    lowres[2 * 4 + 1] = -20000;  // doubling wraps in 16 bits
    fenc->lowres_mv[0][1] = reinterpret_cast<int16_t(*)[2]>(lowres.data());

    h->sh.i_type = ZELK_SLICE_B;
    memset(mb.cache.refs, CACHE_REF_UNAVAILABLE, sizeof(mb.cache.refs));
    mb.cache.refs[0][30] = 1;
    mb.cache.mvs[0][30][0] = 77;
    mb.cache.mvs[0][30][1] = -7;

    int16_t mvc[9][2];
    int n = 0;
    mv_search_candidates(h, 0, 1, mvc, &n);
    // Direct vector, four spatial (the missing top-right reads the zero entry), three temporal.
    ASSERT_EQ(n, 8);
    EXPECT_EQ(mvc[0][0], 77);
    EXPECT_EQ(mvc[1][0], 40);  // left = index 3
    EXPECT_EQ(mvc[2][0], 20);  // top = index 1
    EXPECT_EQ(mvc[3][0], 10);  // top-left = index 0
    EXPECT_EQ(mvc[4][0], 0);   // top-right missing
    EXPECT_EQ(mvc[4][1], 0);
    // Temporal: scale = (20 - 12) * 64 = 512; (v * 512 + 128) >> 8 = 2v.
    const int scale = (20 - 12) * 64;
    EXPECT_EQ(mvc[5][0], (105 * scale + 128) >> 8);  // colocated index 4
    EXPECT_EQ(mvc[5][1], (-55 * scale + 128) >> 8);
    EXPECT_EQ(mvc[6][0], (106 * scale + 128) >> 8);  // right
    EXPECT_EQ(mvc[7][0], (108 * scale + 128) >> 8);  // below

    // Reference 0: the lowres candidate, doubled in 16 bits, and no direct vector.
    mb.mv16x16[0][0] = reinterpret_cast<int16_t(*)[2]>(best.data()) + 1;
    mv_search_candidates(h, 0, 0, mvc, &n);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(mvc[0][0], 6);
    EXPECT_EQ(mvc[0][1], static_cast<int16_t>(-40000));
    // Not searched: no lowres candidate.
    lowres[0] = 0x7fff;
    mv_search_candidates(h, 0, 0, mvc, &n);
    EXPECT_EQ(n, 7);
    // The first list-0 reference coded without references: no temporal candidates.
    r0->i_list_refs[0] = 0;
    mv_search_candidates(h, 0, 1, mvc, &n);
    EXPECT_EQ(n, 5);
}

}  // namespace
