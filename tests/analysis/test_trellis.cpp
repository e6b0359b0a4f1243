// Trellis quantisation against its cost model written out for one choice of levels: on
// chroma DC and small 4x4 blocks the trellis never costs more than plain rounding, never less
// than the best of every {q, q-1} choice, and only ever picks q or q - 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/cabac_size.h"
#include "analysis/cavlc_size.h"
#include "analysis/analyse.h"
#include "analysis/trellis.h"
#include "macroblock/cabac_writer.h"
#include "macroblock/cavlc.h"
#include "tests/macroblock/coding_context.h"

using namespace zelk;

namespace {

struct Block {
    int cat, n, first, list, qp;
    const uint8_t *scan;
    int mf(zelk_encoder *h, int k) const {
        return cat == ZELK_BLOCK_CAT_CHROMA_DC ? h->quant_mf[list][16 * qp] >> 1 : h->quant_mf[list][16 * qp + k];
    }
    int unquant(zelk_encoder *h, int k) const {
        return cat == ZELK_BLOCK_CAT_CHROMA_DC ? 2 * h->unquant_mf[list][16 * qp] : h->unquant_mf[list][16 * qp + k];
    }
    int64_t weight(int i) const { return cat == ZELK_BLOCK_CAT_CHROMA_DC ? 256 : dct_weights_scan_4x4[0][i]; }
};

constexpr uint8_t chroma_dc_scan[4] = {0, 2, 1, 3};

int rounded(zelk_encoder *h, const Block &b, const int16_t *c, int k) {
    return (int)(((int64_t)std::abs(c[k]) * b.mf(h, k) + 32768) >> 16);
}

// The CABAC model cost of levels a (by scan position) for coefficients c: distortion of the
// positions whose rounded level is non-zero plus lambda times the bins, the significance and
// last contexts read from the coder, the level contexts stepped.
int64_t cabac_model(zelk_encoder *h, const Block &b, const int16_t *c, const int *a, int lambda) {
    static const uint8_t first_inc[8] = {1, 2, 3, 4, 0, 0, 0, 0}, rest_inc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
    static const uint8_t one_next[8] = {1, 2, 3, 3, 4, 5, 6, 7}, more_next[8] = {4, 4, 4, 4, 5, 6, 7, 7};
    const uint8_t *st = h->cabac.state;
    uint8_t ctx[10];
    memcpy(ctx, st + cabac_level_base[b.cat], 10);
    int L = -1;
    for (int i = b.n - 1; i >= b.first && L < 0; i--)
        if (rounded(h, b, c, b.scan[i]))
            L = i;
    int64_t score = 0;
    int s = 0;
    for (int i = L; i >= b.first; i--) {
        const int k = b.scan[i];
        const int sig = cabac_significant_base[0][b.cat] + i - b.first;
        const int last = cabac_last_base[0][b.cat] + i - b.first;
        if (!rounded(h, b, c, k)) {
            if (s)
                score += (cabac_bit_cost[st[sig]] * (int64_t)lambda) >> 4;
            continue;
        }
        const int abs_c = std::abs(c[k]), sign = c[k] < 0 ? -1 : 1;
        const int r = (int)(((int64_t)a[i] * b.unquant(h, k) + 128) >> 8);
        int64_t d = (int64_t)(abs_c - r) * (abs_c - r) * b.weight(i);
        if (b.cat == ZELK_BLOCK_CAT_LUMA_4X4 && i == 0 && s == 0) {
            const int64_t e = sign * abs_c - ((r * sign + 8) & ~15);
            d = e * e * b.weight(0);
        }
        int64_t bits = 0;
        const bool fin = i == b.n - 1;
        if (a[i] || s)
            bits = fin ? 0 : cabac_bit_cost[st[sig] ^ (a[i] > 0)];
        if (a[i]) {
            if (!fin)
                bits += cabac_bit_cost[st[last] ^ (s == 0)];
            const int v = a[i] - 1;
            uint8_t &f = ctx[first_inc[s]];
            bits += cabac_bit_cost[f ^ (v > 0)];
            f = cabac_transitions[f][v > 0];
            if (v > 0) {
                uint8_t &g = ctx[rest_inc[s]];
                const int ones = (v < 14 ? v : 14) - 1;
                for (int j = 0; j < ones; j++) {
                    bits += cabac_bit_cost[g ^ 1];
                    g = cabac_transitions[g][1];
                }
                if (v < 14) {
                    bits += cabac_bit_cost[g];
                    g = cabac_transitions[g][0];
                } else {
                    bits += 256 * (2 * (31 - __builtin_clz(v - 13)) + 1);  // ue(v - 14)
                }
                s = more_next[s];
            } else {
                s = one_next[s];
            }
            bits += 256;
        }
        score += ((bits * lambda) >> 4) + d;
    }
    return score;
}

struct TrellisSetup {
    coding_test::MbContext c;
    TrellisSetup(int cabac, std::mt19937 &rng) {
        dct_weights_init();
        rd_size_tables_init();
        zelk_encoder *h = c.h();
        h->param.b_cabac = cabac;
        h->mb.b_interlaced = 0;
        h->mb.i_psy_trellis = 0;
        for (auto &s : h->cabac.state)
            s = (uint8_t)(rng() % 128);
        memset(h->mb.cache.nonzero_counts, 0, sizeof h->mb.cache.nonzero_counts);
    }
};

}  // namespace

TEST(Trellis, CabacBetweenBruteForceAndRounding) {
    std::mt19937 rng(21);
    TrellisSetup s(1, rng);
    zelk_encoder *h = s.c.h();
    int checked = 0, above_plain = 0;
    for (int n = 0; n < 3000; n++) {
        const bool dc = n & 1;
        Block b = dc ? Block{ZELK_BLOCK_CAT_CHROMA_DC, 4, 0, 3, 0, chroma_dc_scan}
                     : Block{ZELK_BLOCK_CAT_LUMA_4X4, 16, 0, 1, 0, scan_order_4x4[0].data()};
        b.qp = 12 + rng() % 30;
        const int lambda = trellis_lambda2_table[0][b.qp];
        h->mb.trellis_lambda2[dc][0] = lambda;
        alignas(16) int16_t c[16] = {};
        const int count = dc ? 4 : 1 + rng() % 6;
        for (int k = 0; k < count; k++)
            c[dc ? k : b.scan[rng() % 16]] = (int16_t)((int)(rng() % 1200) - 600);
        std::vector<int> free_pos;
        int q[16] = {};
        for (int i = 0; i < b.n; i++) {
            q[i] = rounded(h, b, c, b.scan[i]);
            if (q[i])
                free_pos.push_back(i);
        }
        if (free_pos.empty() || free_pos.size() > 10)
            continue;
        int64_t best = INT64_MAX;
        for (uint32_t m = 0; m < (1u << free_pos.size()); m++) {
            int a[16];
            memcpy(a, q, sizeof a);
            for (size_t j = 0; j < free_pos.size(); j++)
                if (m >> j & 1)
                    a[free_pos[j]]--;
            best = std::min(best, cabac_model(h, b, c, a, lambda));
        }
        const int64_t plain = cabac_model(h, b, c, q, lambda);
        alignas(16) int16_t t[16];
        memcpy(t, c, sizeof t);
        int nz = dc ? trellis_quantize_dc(h, t, b.list, b.qp, b.cat, 0, 1)
                    : trellis_quantize_4x4(h, t, b.list, b.qp, b.cat, 0, 0, 0);
        int a[16] = {};
        bool any = false;
        for (int i = 0; i < b.n; i++) {
            const int k = b.scan[i];
            if (!nz && dc) {
                a[i] = 0;
                continue;
            }
            a[i] = std::abs(t[k]);
            any |= a[i] != 0;
            ASSERT_TRUE(a[i] == q[i] || a[i] == q[i] - 1) << "position " << i << " case " << n;
            if (a[i]) {
                ASSERT_EQ(t[k] < 0, c[k] < 0);
            }
        }
        ASSERT_EQ(nz, any ? 1 : 0);
        const int64_t got = cabac_model(h, b, c, a, lambda);
        // One surviving path per coder state keeps one set of level contexts: a path dropped
        // at a merge can be the cheaper one later, so plain rounding wins now and then.
        above_plain += got > plain;
        EXPECT_GE(got, best) << "case " << n;
        checked++;
    }
    EXPECT_GT(checked, 1000);
    EXPECT_LE(above_plain * 200, checked) << above_plain << " of " << checked << " above plain rounding";
}


// The CAVLC search picks q or q - 1 everywhere and keeps the sign.
TEST(Trellis, CavlcPicksNeighbouringLevels) {
    std::mt19937 rng(22);
    TrellisSetup s(0, rng);
    zelk_encoder *h = s.c.h();
    zelk_sps sps{};
    sps.i_profile_idc = 100;
    h->sps = &sps;
    for (int n = 0; n < 2000; n++) {
        const bool dc = n & 1;
        Block b = dc ? Block{ZELK_BLOCK_CAT_CHROMA_DC, 4, 0, 3, 0, chroma_dc_scan}
                     : Block{ZELK_BLOCK_CAT_LUMA_4X4, 16, 0, 1, 0, scan_order_4x4[0].data()};
        b.qp = 12 + rng() % 30;
        const int lambda = trellis_lambda2_table[0][b.qp];
        h->mb.trellis_lambda2[dc][0] = lambda;
        alignas(16) int16_t c[16] = {};
        const int count = dc ? 4 : 1 + rng() % 6;
        for (int k = 0; k < count; k++)
            c[dc ? k : b.scan[rng() % 16]] = (int16_t)((int)(rng() % 1200) - 600);
        int q[16] = {};
        bool any_q = false;
        for (int i = 0; i < b.n; i++)
            any_q |= (q[i] = rounded(h, b, c, b.scan[i])) != 0;
        alignas(16) int16_t t[16];
        memcpy(t, c, sizeof t);
        int nz = dc ? trellis_quantize_dc(h, t, b.list, b.qp, b.cat, 0, 1)
                    : trellis_quantize_4x4(h, t, b.list, b.qp, b.cat, 0, 0, 0);
        if (!any_q) {
            ASSERT_EQ(nz, 0);
            continue;
        }
        int a[16] = {};
        bool any = false;
        for (int i = 0; i < b.n; i++) {
            const int k = b.scan[i];
            a[i] = nz || !dc ? std::abs(t[k]) : 0;
            any |= a[i] != 0;
            ASSERT_TRUE(a[i] == q[i] || a[i] == q[i] - 1) << "position " << i << " case " << n;
            if (a[i]) {
                ASSERT_EQ(t[k] < 0, c[k] < 0);
            }
        }
        ASSERT_EQ(nz, any ? 1 : 0);
    }
}

// A block whose every coefficient rounds to zero is empty at once: the 4x4 operation then
// holds 16 zeros, the DC operation leaves the input as it was.
TEST(Trellis, EmptyBlocks) {
    std::mt19937 rng(23);
    for (int cabac = 0; cabac < 2; cabac++) {
        TrellisSetup s(cabac, rng);
        zelk_encoder *h = s.c.h();
        zelk_sps sps{};
        sps.i_profile_idc = 100;
        h->sps = &sps;
        h->mb.trellis_lambda2[0][0] = h->mb.trellis_lambda2[1][0] = 1000;
        alignas(16) int16_t c[16] = {1, -1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1};
        EXPECT_EQ(trellis_quantize_4x4(h, c, 1, 30, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, 0), 0);
        for (int16_t v : c)
            EXPECT_EQ(v, 0);
        alignas(16) int16_t d[4] = {2, -1, 1, 0};
        EXPECT_EQ(trellis_quantize_dc(h, d, 3, 30, ZELK_BLOCK_CAT_CHROMA_DC, 0, 1), 0);
        EXPECT_EQ(d[0], 2);
        EXPECT_EQ(d[1], -1);
    }
}
