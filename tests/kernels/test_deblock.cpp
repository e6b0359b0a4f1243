// Deblocking kernels against the portable filters and strength function.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/deblock.h"
#include "dsp/x86/deblock.h"
#include "kernel_flags.h"
#include "zelk.h"

namespace {

using namespace zelk;

constexpr int kStride = 64;
constexpr int kRows = 24;
// q0 of the first line: 8 rows and 16 columns of room on each side.
constexpr int kOrigin = 8 * kStride + 16;

struct plane {
    alignas(16) uint8_t buf[kRows * kStride];
};

// One table per distinct fill among the runnable flag sets (many hint flags leave the table as
// it is); each is named by the first set that gives it.
struct named_ops {
    std::string name;
    zelk_deblock_ops ops;
};
std::vector<named_ops> distinct_tables() {
    std::vector<named_ops> out;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        named_ops t{set.name, {}};
        deblock_ops_init(set.cpu, &t.ops);
        bool seen = false;
        for (const auto &o : out)
            seen |= !memcmp(&o.ops, &t.ops, sizeof t.ops);
        if (!seen)
            out.push_back(t);
    }
    return out;
}

enum class pattern { random, smooth, zero, full, alternate, step };

// Pixels that make the threshold tests pass often: a smooth field around a base with a small
// step across the edge, plus the extreme patterns.
void fill_plane(plane &p, pattern pat, std::mt19937 &g) {
    std::uniform_int_distribution<int> byte(0, 255), small(-6, 6), base(0, 255), stepd(-40, 40);
    int b = base(g), st = stepd(g);
    for (int y = 0; y < kRows; y++)
        for (int x = 0; x < kStride; x++) {
            int v = 0;
            switch (pat) {
            case pattern::random: v = byte(g); break;
            case pattern::smooth: v = b + small(g) + ((y >= 8) != (x >= 16) ? st : 0); break;
            case pattern::zero: v = 0; break;
            case pattern::full: v = 255; break;
            case pattern::alternate: v = ((x + y) & 1) ? 255 : 0; break;
            case pattern::step: v = ((y >= 8) || (x >= 16)) ? 255 : 0; break;
            }
            p.buf[y * kStride + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

const pattern all_patterns[] = {pattern::random, pattern::smooth, pattern::smooth, pattern::smooth,
                                pattern::zero,   pattern::full,   pattern::alternate, pattern::step};

struct edge_slot {
    const char *name;
    deblock_edge_fn zelk_deblock_ops::*slot;
    bool luma;
};
struct intra_slot {
    const char *name;
    deblock_intra_fn zelk_deblock_ops::*slot;
};

const edge_slot edge_slots[] = {
    {"luma_vedge", &zelk_deblock_ops::deblock_luma_vedge, true},
    {"luma_hedge", &zelk_deblock_ops::deblock_luma_hedge, true},
    {"chroma_vedge", &zelk_deblock_ops::deblock_chroma_vedge, false},
    {"chroma_hedge", &zelk_deblock_ops::deblock_chroma_hedge, false},
};
const intra_slot intra_slots[] = {
    {"luma_intra_vedge", &zelk_deblock_ops::deblock_luma_intra_vedge},
    {"luma_intra_hedge", &zelk_deblock_ops::deblock_luma_intra_hedge},
    {"chroma_intra_vedge", &zelk_deblock_ops::deblock_chroma_intra_vedge},
    {"chroma_intra_hedge", &zelk_deblock_ops::deblock_chroma_intra_hedge},
};

// Vertical-edge forms read rows unaligned: also try an odd column.
const int offsets[] = {0, 3};

TEST(DeblockKernels, EdgeFiltersMatchPortable) {
    zelk_deblock_ops ref;
    deblock_ops_init(0, &ref);
    std::mt19937 &g = kernel_test::rng();
    std::uniform_int_distribution<int> alpha_d(1, 255), beta_d(1, 18), luma_tc(-1, 25), chroma_tc(0, 26);
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const zelk_deblock_ops &ops = table.ops;
        for (const auto &s : edge_slots) {
            if (ops.*s.slot == ref.*s.slot)
                continue;
            SCOPED_TRACE(s.name);
            bool vertical = strstr(s.name, "vedge") != nullptr;
            for (int iter = 0; iter < 3000; iter++) {
                pattern pat = all_patterns[iter % 8];
                plane a, b;
                fill_plane(a, pat, g);
                memcpy(&b, &a, sizeof a);
                int alpha = alpha_d(g), beta = beta_d(g);
                if (iter % 17 == 0)
                    alpha = 255, beta = 18;
                if (iter % 19 == 0)
                    alpha = 1, beta = 1;
                int8_t tc[4];
                for (int i = 0; i < 4; i++)
                    tc[i] = (int8_t)(s.luma ? luma_tc(g) : chroma_tc(g));
                if (iter % 23 == 0)
                    for (int i = 0; i < 4; i++)
                        tc[i] = (int8_t)(s.luma ? 25 : 26);
                int off = vertical ? offsets[iter & 1] : 0;
                (ref.*s.slot)(a.buf + kOrigin + off, kStride, alpha, beta, tc);
                (ops.*s.slot)(b.buf + kOrigin + off, kStride, alpha, beta, tc);
                ASSERT_EQ(0, memcmp(a.buf, b.buf, sizeof a.buf))
                    << "iter " << iter << " alpha " << alpha << " beta " << beta << " tc " << (int)tc[0] << ","
                    << (int)tc[1] << "," << (int)tc[2] << "," << (int)tc[3];
            }
        }
        for (const auto &s : intra_slots) {
            if (ops.*s.slot == ref.*s.slot)
                continue;
            SCOPED_TRACE(s.name);
            bool vertical = strstr(s.name, "vedge") != nullptr;
            for (int iter = 0; iter < 3000; iter++) {
                plane a, b;
                fill_plane(a, all_patterns[iter % 8], g);
                memcpy(&b, &a, sizeof a);
                int alpha = alpha_d(g), beta = beta_d(g);
                if (iter % 17 == 0)
                    alpha = 255, beta = 18;
                if (iter % 19 == 0)
                    alpha = 1, beta = 1;
                int off = vertical ? offsets[iter & 1] : 0;
                (ref.*s.slot)(a.buf + kOrigin + off, kStride, alpha, beta);
                (ops.*s.slot)(b.buf + kOrigin + off, kStride, alpha, beta);
                ASSERT_EQ(0, memcmp(a.buf, b.buf, sizeof a.buf)) << "iter " << iter << " alpha " << alpha
                                                                 << " beta " << beta;
            }
        }
    }
}

// A field whose differences sit around the thresholds: noise of about beta within each side
// and a step of about alpha across the edge (both edge directions).
void fill_near_thresholds(plane &p, int alpha, int beta, std::mt19937 &g) {
    std::uniform_int_distribution<int> base_d(0, 255), noise(-beta, beta), step_d(-alpha - 2, alpha + 2);
    int base = base_d(g), step = step_d(g);
    for (int y = 0; y < kRows; y++)
        for (int x = 0; x < kStride; x++) {
            int v = base + noise(g) + ((y >= 8) != (x >= 16) ? step : 0);
            p.buf[y * kStride + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
}

// Every alpha 1..255 with every beta 1..18; the bounds cycle through every value (-1..25 luma,
// 0..26 chroma) across the pairs, differing per segment.
TEST(DeblockKernels, EveryThresholdAndBound) {
    zelk_deblock_ops ref;
    deblock_ops_init(0, &ref);
    std::mt19937 &g = kernel_test::rng();
    for (const auto &table : distinct_tables()) {
        const zelk_deblock_ops &ops = table.ops;
        if (ops.deblock_luma_hedge == ref.deblock_luma_hedge)
            continue;
        SCOPED_TRACE(table.name);
        for (int alpha = 1; alpha <= 255; alpha++)
            for (int beta = 1; beta <= 18; beta++) {
                plane src;
                fill_near_thresholds(src, alpha, beta, g);
                for (const auto &s : edge_slots) {
                    plane a = src, b = src;
                    int8_t tc[4];
                    for (int i = 0; i < 4; i++) {
                        int k = (alpha * 19 + beta + 7 * i) % 27;
                        tc[i] = (int8_t)(s.luma ? k - 1 : k);
                    }
                    (ref.*s.slot)(a.buf + kOrigin, kStride, alpha, beta, tc);
                    (ops.*s.slot)(b.buf + kOrigin, kStride, alpha, beta, tc);
                    ASSERT_EQ(0, memcmp(a.buf, b.buf, sizeof a.buf)) << s.name << " alpha " << alpha << " beta " << beta;
                }
                for (const auto &s : intra_slots) {
                    plane a = src, b = src;
                    (ref.*s.slot)(a.buf + kOrigin, kStride, alpha, beta);
                    (ops.*s.slot)(b.buf + kOrigin, kStride, alpha, beta);
                    ASSERT_EQ(0, memcmp(a.buf, b.buf, sizeof a.buf)) << s.name << " alpha " << alpha << " beta " << beta;
                }
            }
    }
}

// A luma line p3..q3 across a horizontal edge (one column of a plane).
struct luma_line {
    int p[4], q[4];  // p[0] = p0
};

void put_line(plane &pl, const luma_line &l) {
    for (int x = 0; x < 16; x++)
        for (int k = 0; k < 4; k++) {
            pl.buf[kOrigin + x - (k + 1) * kStride] = (uint8_t)l.p[k];
            pl.buf[kOrigin + x + k * kStride] = (uint8_t)l.q[k];
        }
}

// Edge cases of the filters, checked with every flag set's table from the filter equations.
TEST(DeblockKernels, FilterEdgeCases) {
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const zelk_deblock_ops &ops = table.ops;
        // tc0 -1 skips the segment although every threshold passes.
        {
            plane pl;
            put_line(pl, {{100, 100, 100, 100}, {110, 110, 110, 110}});
            plane before = pl;
            const int8_t skip[4] = {-1, -1, -1, -1};
            ops.deblock_luma_hedge(pl.buf + kOrigin, kStride, 40, 10, skip);
            EXPECT_EQ(0, memcmp(pl.buf, before.buf, sizeof pl.buf));
        }
        // tc0 0: p1, q1 keep their values; p0, q0 move by the number of passing side tests.
        for (int sides = 0; sides <= 2; sides++) {
            plane pl;
            // p2 - p0 and q2 - q0 pass the beta test (|d| < 10) only on the chosen sides.
            int p2 = sides >= 1 ? 100 : 130, q2 = sides >= 2 ? 120 : 90;
            put_line(pl, {{100, 100, p2, 100}, {120, 120, q2, 120}});
            const int8_t zero[4] = {0, 0, 0, 0};
            ops.deblock_luma_hedge(pl.buf + kOrigin, kStride, 40, 10, zero);
            for (int x = 0; x < 16; x++) {
                // delta = (4 * 20 + 0 + 4) >> 3 = 10, clipped to the number of sides.
                EXPECT_EQ(pl.buf[kOrigin + x - kStride], 100 + sides);
                EXPECT_EQ(pl.buf[kOrigin + x], 120 - sides);
                EXPECT_EQ(pl.buf[kOrigin + x - 2 * kStride], 100);
                EXPECT_EQ(pl.buf[kOrigin + x + kStride], 120);
            }
        }
        // A chroma segment with bound 0 stays as it is, the others are filtered.
        for (bool vertical : {false, true}) {
            plane pl;
            for (int y = 0; y < kRows; y++)
                for (int x = 0; x < kStride; x++)
                    pl.buf[y * kStride + x] = (uint8_t)(((vertical ? x >= 16 : y >= 8)) ? 120 : 100);
            const int8_t tc[4] = {0, 5, 0, 5};
            auto fn = vertical ? ops.deblock_chroma_vedge : ops.deblock_chroma_hedge;
            fn(pl.buf + kOrigin, kStride, 40, 10, tc);
            for (int pos = 0; pos < 8; pos++)
                for (int c = 0; c < 2; c++) {
                    int q = vertical ? kOrigin + pos * kStride + c : kOrigin + 2 * pos + c;
                    int step = vertical ? 2 : kStride;
                    bool filtered = (pos / 2) % 2 == 1;
                    EXPECT_EQ(pl.buf[q - step], filtered ? 105 : 100) << vertical << " " << pos;
                    EXPECT_EQ(pl.buf[q], filtered ? 115 : 120) << vertical << " " << pos;
                }
        }
        // |p0 - q0| equal to (alpha >> 2) + 2 takes the two-sample strong form.
        for (int diff : {11, 12}) {
            plane pl;
            // alpha 40: (40 >> 2) + 2 = 12.
            put_line(pl, {{100, 100, 100, 100}, {100 + diff, 100 + diff, 100 + diff, 100 + diff}});
            ops.deblock_luma_intra_hedge(pl.buf + kOrigin, kStride, 40, 13);
            int p0 = pl.buf[kOrigin - kStride], p2 = pl.buf[kOrigin - 3 * kStride];
            if (diff == 12) {
                EXPECT_EQ(p0, (2 * 100 + 100 + 112 + 2) >> 2);
                EXPECT_EQ(p2, 100);
            } else {
                EXPECT_EQ(p0, (100 + 200 + 200 + 2 * 111 + 111 + 4) >> 3);
                EXPECT_EQ(p2, (2 * 100 + 3 * 100 + 100 + 100 + 111 + 4) >> 3);
            }
        }
    }
}

// ---- boundary strength ----

struct strength_input {
    uint8_t nnz[40];
    int8_t ref[2][40];
    int16_t mv[2][40][2];
};

void random_strength(strength_input &in, std::mt19937 &g, int kind) {
    std::uniform_int_distribution<int> coin(0, 3), refd(-2, 3), mvd(-6, 6), wide(-32768, 32767);
    for (int i = 0; i < 40; i++) {
        in.nnz[i] = (uint8_t)(coin(g) == 0 ? (kind == 3 ? 255 : coin(g) + 1) : 0);
        for (int l = 0; l < 2; l++) {
            in.ref[l][i] = (int8_t)(coin(g) == 0 ? refd(g) : 0);
            for (int c = 0; c < 2; c++)
                in.mv[l][i][c] = (int16_t)(kind == 1 ? wide(g) : kind == 2 ? (coin(g) & 1) * 32767 - 16384 + mvd(g) : mvd(g));
        }
    }
}

TEST(DeblockKernels, StrengthMatchesPortable) {
    std::mt19937 &g = kernel_test::rng();
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const zelk_deblock_ops &ops = table.ops;
        if (ops.deblock_strength == deblock_strength_c)
            continue;
        for (int iter = 0; iter < 4000; iter++) {
            strength_input in;
            random_strength(in, g, iter % 4);
            int mvy_limit = (iter % 5 == 0) ? 2 : (iter % 7 == 0) ? 1 + iter % 127 : 4;
            // Exact-size heap copies, so that reads past the 40 cache entries are caught by the
            // address sanitizer.
            std::vector<uint8_t> nnz(in.nnz, in.nnz + 40);
            std::unique_ptr<int8_t[][40]> ref(new int8_t[2][40]);
            std::unique_ptr<int16_t[][40][2]> mv(new int16_t[2][40][2]);
            memcpy(ref.get(), in.ref, sizeof in.ref);
            memcpy(mv.get(), in.mv, sizeof in.mv);
            for (int bframe = 0; bframe < 2; bframe++) {
                alignas(16) uint8_t want[2][4][4], got[2][4][4];
                memset(got, 0xee, sizeof got);
                deblock_strength_c(in.nnz, in.ref, in.mv, want, mvy_limit, bframe);
                ops.deblock_strength(nnz.data(), ref.get(), mv.get(), got, mvy_limit, bframe);
                ASSERT_EQ(0, memcmp(want, got, sizeof want)) << "iter " << iter << " bframe " << bframe;
            }
        }
    }
}

// Strengths from the rules: coefficients 2, reference or vector differences 1, else 0.
TEST(DeblockKernels, StrengthEdgeCases) {
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const zelk_deblock_ops &ops = table.ops;
        auto run = [&](const strength_input &in, int mvy_limit, int bframe, uint8_t out[2][4][4]) {
            ops.deblock_strength(in.nnz, in.ref, in.mv, out, mvy_limit, bframe);
        };
        strength_input in{};
        // Vectors stepping by 3 in x and y from block to block in both directions.
        for (int i = 0; i < 40; i++) {
            in.mv[0][i][0] = (int16_t)(3 * (i % 8) + 3 * (i / 8));
            in.mv[0][i][1] = (int16_t)(3 * (i % 8) + 3 * (i / 8));
        }
        alignas(16) uint8_t bs[2][4][4];
        run(in, 4, 0, bs);
        for (int k = 0; k < 32; k++)
            EXPECT_EQ((&bs[0][0][0])[k], 0) << k;
        // Steps of 4 in x give 1 everywhere.
        strength_input wide = in;
        for (int i = 0; i < 40; i++)
            wide.mv[0][i][0] = (int16_t)(4 * (i % 8) + 4 * (i / 8));
        run(wide, 4, 0, bs);
        for (int k = 0; k < 32; k++)
            EXPECT_EQ((&bs[0][0][0])[k], 1) << k;
        // A vertical difference equal to mvy_limit gives 1.
        run(in, 3, 0, bs);
        for (int k = 0; k < 32; k++)
            EXPECT_EQ((&bs[0][0][0])[k], 1) << k;
        // List-1 references that differ count only in B slices.
        strength_input b = in;
        b.ref[1][12 + 1] = 5;  // block (1, 0)
        run(b, 4, 0, bs);
        EXPECT_EQ(bs[0][1][0], 0);
        run(b, 4, 1, bs);
        EXPECT_EQ(bs[0][1][0], 1);  // left edge of column 1, row 0
        EXPECT_EQ(bs[0][2][0], 1);  // left edge of column 2, row 0
        EXPECT_EQ(bs[1][0][1], 1);  // top edge of row 0 (neighbour above), column 1
        EXPECT_EQ(bs[1][1][1], 1);  // top edge of row 1, column 1
        EXPECT_EQ(bs[0][1][1], 0);
        // Coefficients in the left neighbour of row 2 give 2 on the macroblock edge only.
        strength_input n = in;
        n.nnz[11 + 16] = 1;
        run(n, 4, 0, bs);
        EXPECT_EQ(bs[0][0][2], 2);
        EXPECT_EQ(bs[0][1][2], 0);
        EXPECT_EQ(bs[1][0][0], 0);
    }
}

// The fill order: which kernel each slot holds under a few flag sets.
TEST(DeblockKernels, FillOrder) {
    zelk_deblock_ops ops;
    deblock_ops_init(0, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_c);
    EXPECT_EQ(ops.deblock_luma_vedge, deblock_luma_vedge_c);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);
    EXPECT_EQ(ops.deblock_chroma_vedge, deblock_chroma_vedge_c);
    EXPECT_EQ(ops.deblock_chroma_hedge, deblock_chroma_hedge_c);
    EXPECT_EQ(ops.deblock_luma_intra_vedge, deblock_luma_intra_vedge_c);
    EXPECT_EQ(ops.deblock_luma_intra_hedge, deblock_luma_intra_hedge_c);
    EXPECT_EQ(ops.deblock_chroma_intra_vedge, deblock_chroma_intra_vedge_c);
    EXPECT_EQ(ops.deblock_chroma_intra_hedge, deblock_chroma_intra_hedge_c);

    // SSSE3 without MMX2 reaches nothing.
    deblock_ops_init(ZELK_CPU_SSSE3 | ZELK_CPU_SSE2, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_c);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);

    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    deblock_ops_init(mmx2, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_mmx2);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);

    const uint32_t sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    deblock_ops_init(sse2, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_sse2);
    EXPECT_EQ(ops.deblock_luma_vedge, deblock_luma_vedge_sse2);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_sse2);
    EXPECT_EQ(ops.deblock_chroma_vedge, deblock_chroma_vedge_sse2);
    EXPECT_EQ(ops.deblock_chroma_hedge, deblock_chroma_hedge_sse2);
    EXPECT_EQ(ops.deblock_luma_intra_vedge, deblock_luma_intra_vedge_sse2);
    EXPECT_EQ(ops.deblock_luma_intra_hedge, deblock_luma_intra_hedge_sse2);
    EXPECT_EQ(ops.deblock_chroma_intra_vedge, deblock_chroma_intra_vedge_sse2);
    EXPECT_EQ(ops.deblock_chroma_intra_hedge, deblock_chroma_intra_hedge_sse2);

    deblock_ops_init(sse2 | ZELK_CPU_SLOW_MOD4_STACK, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_sse2);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);
    EXPECT_EQ(ops.deblock_chroma_intra_vedge, deblock_chroma_intra_vedge_c);

    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    deblock_ops_init(ssse3, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_ssse3);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_sse2);
    // SSSE3 after the MMX2 test, also without SSE2.
    deblock_ops_init(mmx2 | ZELK_CPU_SSSE3, &ops);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_ssse3);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);
}

}  // namespace
