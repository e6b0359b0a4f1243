// Trellis quantisation against its cost model written out for one choice of levels (on
// chroma DC and small 4x4 blocks: never below the best of every {q, q-1} choice, rarely above
// plain quantisation, only ever q or q - 1), and against a second, plain implementation of
// the trellis and the CAVLC search on random blocks of every kind.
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

// One block as the cost models see it: n scan positions with coding starting at first, list
// choosing the quantiser matrix, and scan mapping a scan position to a coefficient index. Levels
// here are indexed by scan position, coefficients by index.
struct Block {
    int cat, n, first, list, qp;
    const uint8_t *scan;
    // Chroma DC takes entry 0 of the QP row, halved, whatever k is; the direct quant_dc2x2 call in
    // the test passes the same halved value.
    int mf(zelk_encoder *h, int k) const {
        return cat == ZELK_BLOCK_CAT_CHROMA_DC ? h->quant_mf[list][16 * qp] >> 1 : h->quant_mf[list][16 * qp + k];
    }
    // The doubling for chroma DC mirrors the halving in mf, so quantising and then dequantising
    // comes back to the coefficient's own scale.
    int unquant(zelk_encoder *h, int k) const {
        return cat == ZELK_BLOCK_CAT_CHROMA_DC ? 2 * h->unquant_mf[list][16 * qp] : h->unquant_mf[list][16 * qp + k];
    }
    // The argument is a scan position, not a coefficient index, because the weight table is
    // already in scan order.
    int64_t weight(int i) const { return cat == ZELK_BLOCK_CAT_CHROMA_DC ? 256 : dct_weights_scan_4x4[0][i]; }
};

constexpr uint8_t chroma_dc_scan[4] = {0, 2, 1, 3};

// Nearest level, in 16-bit fixed point. With a multiplier of 13107 a coefficient of 3 gives (39321
// + 32768) >> 16 = 1, and one of 2 gives 58982 >> 16 = 0.
int rounded(zelk_encoder *h, const Block &b, const int16_t *c, int k) {
    return (int)(((int64_t)std::abs(c[k]) * b.mf(h, k) + 32768) >> 16);
}

// The CABAC model cost of levels a (by scan position) for coefficients c: distortion of the
// positions whose rounded level is non-zero plus lambda times the bins, the significance and
// last contexts read from the coder, the level contexts stepped.
int64_t cabac_model(zelk_encoder *h, const Block &b, const int16_t *c, const int *a, int lambda) {
    // These are indexed by the coder state s: 0 before a non-zero level, 1 to 3 after levels of
    // one, 4 to 7 once a larger level was seen. Walking down from the last position, levels 1, 1,
    // 3 take s through 0, 1, 2, 4.
    static const uint8_t first_inc[8] = {1, 2, 3, 4, 0, 0, 0, 0}, rest_inc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
    static const uint8_t one_next[8] = {1, 2, 3, 3, 4, 5, 6, 7}, more_next[8] = {4, 4, 4, 4, 5, 6, 7, 7};
    const uint8_t *st = h->cabac.state;
    // The level contexts adapt while the block is costed, so they are stepped in a copy. The
    // coder's own states stay as they were and each choice of levels starts from the same point.
    uint8_t ctx[10];
    memcpy(ctx, st + cabac_level_base[b.cat], 10);
    int L = -1;
    // L depends on the coefficients, not on the levels a, so each choice is scored over the same
    // positions and the costs stay comparable.
    for (int i = b.n - 1; i >= b.first && L < 0; i--)
        if (rounded(h, b, c, b.scan[i]))
            L = i;
    int64_t score = 0;
    int s = 0;
    for (int i = L; i >= b.first; i--) {
        const int k = b.scan[i];
        const int sig = cabac_significant_base[0][b.cat] + i - b.first;
        const int last = cabac_last_base[0][b.cat] + i - b.first;
        // A position that rounds to zero has no alternative level, so its distortion is the same
        // for all choices and is left out. It costs a zero significance bin, and that only below a
        // level already coded. Position n - 1 is visited first, with s still 0, so it never gets
        // here with a bin to pay.
        if (!rounded(h, b, c, k)) {
            if (s)
                score += (cabac_bit_cost[st[sig]] * (int64_t)lambda) >> 4;
            continue;
        }
        const int abs_c = std::abs(c[k]), sign = c[k] < 0 ? -1 : 1;
        const int r = (int)(((int64_t)a[i] * b.unquant(h, k) + 128) >> 8);
        int64_t d = (int64_t)(abs_c - r) * (abs_c - r) * b.weight(i);
        // When the DC is the only level of the block, the error is measured against its
        // dequantised value rounded to a multiple of 16: 23 becomes 16 and 24 becomes 32. The sign
        // is applied before rounding because halves go upwards, so -24 becomes -16.
        if (b.cat == ZELK_BLOCK_CAT_LUMA_4X4 && i == 0 && s == 0) {
            const int64_t e = sign * abs_c - ((r * sign + 8) & ~15);
            d = e * e * b.weight(0);
        }
        int64_t bits = 0;
        // The final scan position has no significance or last flag in the bitstream; reaching it
        // without an earlier last flag implies that it is coded.
        const bool fin = i == b.n - 1;
        // Zeros above the highest non-zero level lie past the last flag and cost nothing, hence
        // the test of s.
        if (a[i] || s)
            bits = fin ? 0 : cabac_bit_cost[st[sig] ^ (a[i] > 0)];
        if (a[i]) {
            // The walk runs backwards, so the first non-zero level met, with s at 0, is the one
            // whose last flag is 1.
            if (!fin)
                bits += cabac_bit_cost[st[last] ^ (s == 0)];
            // The level minus one is sent as a unary prefix capped at 14. Level 4 gives v = 3: a
            // first bin of 1, two more ones and a closing zero. Level 15 gives v = 14: thirteen
            // further ones, no closing zero, then a one-bit suffix.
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
                    // Suffix bins are bypass bins of exactly one bit, 256 in the cost unit. For v
                    // = 16 the clz term is 1, giving 3 bits, the length of ue(2).
                    bits += 256 * (2 * (31 - __builtin_clz(v - 13)) + 1);  // ue(v - 14)
                }
                s = more_next[s];
            } else {
                s = one_next[s];
            }
            // The sign is one bypass bin.
            bits += 256;
        }
        // Bits are in 1/256 units, so a whole bit weighs 256 * lambda >> 4 = 16 lambda, the same
        // scale as in cavlc_model.
        score += ((bits * lambda) >> 4) + d;
    }
    return score;
}

// Encoder context in the state that the two cost models assume. They have no psychovisual term and
// read the frame tables, so psy trellis and interlacing are switched off here.
struct TrellisSetup {
    coding_test::MbContext c;
    TrellisSetup(int cabac, std::mt19937 &rng) {
        // Both table sets must be filled before a weight or a bit cost is read.
        dct_weights_init();
        rd_size_tables_init();
        zelk_encoder *h = c.h();
        h->param.b_cabac = cabac;
        h->mb.b_interlaced = 0;
        h->mb.i_psy_trellis = 0;
        // States have seven bits; they index the bit cost and transition tables directly.
        for (auto &s : h->cabac.state)
            s = (uint8_t)(rng() % 128);
        // With all neighbour counts at zero the CAVLC table class comes out as 0, which the CAVLC
        // test relies on when it calls its model.
        memset(h->mb.cache.nonzero_counts, 0, sizeof h->mb.cache.nonzero_counts);
    }
};

}  // namespace

// Under the cost model the trellis is never below the best of every {q, q-1} choice, and
// with a single position to choose it is that best. One surviving path per coder state
// keeps one set of level contexts, so a path dropped at a merge can be the cheaper one
// later: the trellis may then end above plain quantisation (rounding to nearest, or the
// dead-zone quantiser it replaces), which stays rare.
TEST(Trellis, CabacBetweenBruteForceAndPlainQuantisation) {
    for (int intra = 0; intra < 2; intra++) {
        std::mt19937 rng(21 + intra);
        TrellisSetup s(1, rng);
        zelk_encoder *h = s.c.h();
        int checked[2] = {}, single[2] = {}, above_rounding[2] = {}, above_deadzone[2] = {};
        for (int n = 0; n < 8000; n++) {
            const bool dc = n & 1;
            // Lists 0 and 1 are intra and inter luma, 2 and 3 intra and inter chroma, so
            // subtracting intra picks the right one of each pair. The QP is filled in just below.
            Block b = dc ? Block{ZELK_BLOCK_CAT_CHROMA_DC, 4, 0, 3 - intra, 0, chroma_dc_scan}
                         : Block{ZELK_BLOCK_CAT_LUMA_4X4, 16, 0, 1 - intra, 0, scan_order_4x4[0].data()};
            b.qp = 12 + rng() % 30;
            const int lambda = trellis_lambda2_table[intra][b.qp];
            // The first index of the lambda table is the chroma flag. The DC blocks of this test
            // are the chroma ones, so dc serves as that flag.
            h->mb.trellis_lambda2[dc][intra] = lambda;
            for (auto &st : h->cabac.state)
                st = (uint8_t)(rng() % 128);
            alignas(16) int16_t c[16] = {};
            // Draws may hit the same position twice or give zero, so count is an upper limit. At
            // most 6 positions in a 4x4 block keeps the enumeration at 64 choices or fewer.
            const int count = dc ? 1 + rng() % 4 : 1 + rng() % 6;
            for (int k = 0; k < count; k++)
                c[dc ? rng() % 4 : b.scan[rng() % 16]] = (int16_t)((int)(rng() % 1200) - 600);
            std::vector<int> free_pos;
            int q[16] = {};
            for (int i = 0; i < b.n; i++) {
                // Levels by scan position. Those that round to zero are fixed; the others go into
                // free_pos and have two candidates.
                q[i] = rounded(h, b, c, b.scan[i]);
                if (q[i])
                    free_pos.push_back(i);
            }
            if (free_pos.empty() || free_pos.size() > 10)
                continue;
            int64_t best = INT64_MAX;
            // Bit j of m lowers the j-th free position by one, so three free positions give eight
            // choices. A free level is at least 1 and cannot go negative.
            for (uint32_t m = 0; m < (1u << free_pos.size()); m++) {
                int a[16];
                memcpy(a, q, sizeof a);
                for (size_t j = 0; j < free_pos.size(); j++)
                    if (m >> j & 1)
                        a[free_pos[j]]--;
                best = std::min(best, cabac_model(h, b, c, a, lambda));
            }
            const int64_t rounding = cabac_model(h, b, c, q, lambda);
            // The ordinary quantiser works on a copy, so that c remains the reference for the
            // distortion and for the trellis run below.
            alignas(16) int16_t d[16];
            memcpy(d, c, sizeof d);
            if (dc)
                h->quant_ops.quant_dc2x2(d, h->quant_mf[b.list][16 * b.qp] >> 1, h->quant_bias[b.list][16 * b.qp] << 1);
            else
                h->quant_ops.quant4x4(d, h->quant_mf[b.list] + 16 * b.qp, h->quant_bias[b.list] + 16 * b.qp);
            int dz[16];
            for (int i = 0; i < b.n; i++) {
                dz[i] = std::abs(d[b.scan[i]]);
                // The dead-zone result must itself be one of the enumerated choices; otherwise its
                // cost could not be compared with theirs.
                ASSERT_TRUE(dz[i] == q[i] || dz[i] == q[i] - 1 || (!q[i] && !dz[i]));
            }
            const int64_t deadzone = cabac_model(h, b, c, dz, lambda);
            alignas(16) int16_t t[16];
            memcpy(t, c, sizeof t);
            int nz = dc ? trellis_quantize_dc(h, t, b.list, b.qp, b.cat, intra, 1)
                        : trellis_quantize_4x4(h, t, b.list, b.qp, b.cat, intra, 0, 0);
            int a[16] = {};
            bool any = false;
            for (int i = 0; i < b.n; i++) {
                const int k = b.scan[i];
                // An empty DC result leaves the input coefficients in t, so they must not be read
                // as levels. The 4x4 operation clears its block and can be read directly.
                if (!nz && dc) {
                    a[i] = 0;
                    continue;
                }
                a[i] = std::abs(t[k]);
                any |= a[i] != 0;
                // For q[i] = 0 this also forces a[i] to be 0, since an absolute value cannot be
                // -1.
                ASSERT_TRUE(a[i] == q[i] || a[i] == q[i] - 1) << "position " << i << " case " << n;
                // A zero level has no sign, so signs are compared for non-zero levels alone.
                if (a[i]) {
                    ASSERT_EQ(t[k] < 0, c[k] < 0);
                }
            }
            // The return value must say whether a level survived, even when the trellis itself
            // lowered all of them to zero.
            ASSERT_EQ(nz, any ? 1 : 0);
            const int64_t got = cabac_model(h, b, c, a, lambda);
            EXPECT_GE(got, best) << "case " << n;
            if (free_pos.size() == 1) {
                EXPECT_EQ(got, best) << "case " << n;
                single[dc]++;
            }
            above_rounding[dc] += got > rounding;
            above_deadzone[dc] += got > deadzone;
            checked[dc]++;
        }
        // Each kind gets 4000 of the 8000 cases, and the lower bounds make sure that few are
        // skipped as empty. The factor 1000 allows one case in a thousand above plain
        // quantisation: with 3900 checked, 3 pass and 4 fail.
        for (int dc = 0; dc < 2; dc++) {
            SCOPED_TRACE(std::string(dc ? "chroma DC" : "4x4") + (intra ? " intra" : " inter"));
            EXPECT_GT(checked[dc], 3500);
            EXPECT_GT(single[dc], 200);
            EXPECT_LE(above_rounding[dc] * 1000, checked[dc]) << above_rounding[dc] << " of " << checked[dc];
            EXPECT_LE(above_deadzone[dc] * 1000, checked[dc]) << above_deadzone[dc] << " of " << checked[dc];
        }
    }
}

// The CAVLC model cost of levels a (by scan position): the block's CAVLC bits times 16
// lambda plus the weighted error of the positions whose rounded level is non-zero.
int64_t cavlc_model(zelk_encoder *h, const Block &b, const int16_t *c, const int *a, int lambda, int cls) {
    // Signed levels in scan order, the form handed to cavlc_residual_size. The sign comes from the
    // coefficient, as a holds magnitudes.
    int16_t v[16] = {};
    bool any = false;
    int64_t dist = 0;
    for (int i = 0; i < b.n; i++) {
        const int k = b.scan[i];
        v[i] = (int16_t)(c[k] < 0 ? -a[i] : a[i]);
        any |= a[i] != 0;
        // Positions that round to zero have the same error in all choices, so leaving them out
        // shifts the costs equally.
        if (rounded(h, b, c, k)) {
            const int64_t d = std::abs(c[k]) - (((int64_t)a[i] * b.unquant(h, k) + 128) >> 8);
            dist += d * d * b.weight(i);
        }
    }
    // The counter is cleared first so that the value read back below belongs to this block alone.
    h->out.bs.i_bits_counted = 0;
    if (any)
        cavlc_residual_size(h, b.cat, v, cls);
    // A block without levels is not passed to the size function; its cost is the length of the
    // empty coeff_token of its class.
    const int64_t bits = any ? h->out.bs.i_bits_counted : cavlc_coeff_token_zero[cls].length;
    return bits * lambda * 16 + dist;
}

// The CAVLC search picks q or q - 1 everywhere and keeps the sign; under its model it is
// never below the best of every {q, q-1} choice and never above its start (the nearest
// level when the remainder is below 1/2 or from 3/4, else the level below), with a single
// position to choose it is that best.
TEST(Trellis, CavlcBetweenBruteForceAndItsStart) {
    for (int intra = 0; intra < 2; intra++) {
        std::mt19937 rng(22 + intra);
        TrellisSetup s(0, rng);
        zelk_encoder *h = s.c.h();
        // The encoder keeps a pointer to this local, so it has to live as long as the trellis
        // calls of the loop. Profile 100 is High.
        zelk_sps sps{};
        sps.i_profile_idc = 100;
        h->sps = &sps;
        int checked = 0, single = 0;
        for (int n = 0; n < 4000; n++) {
            const bool dc = n & 1;
            Block b = dc ? Block{ZELK_BLOCK_CAT_CHROMA_DC, 4, 0, 3 - intra, 0, chroma_dc_scan}
                         : Block{ZELK_BLOCK_CAT_LUMA_4X4, 16, 0, 1 - intra, 0, scan_order_4x4[0].data()};
            b.qp = 12 + rng() % 30;
            const int lambda = trellis_lambda2_table[intra][b.qp];
            h->mb.trellis_lambda2[dc][intra] = lambda;
            alignas(16) int16_t c[16] = {};
            const int count = dc ? 1 + rng() % 4 : 1 + rng() % 6;
            for (int k = 0; k < count; k++)
                c[dc ? rng() % 4 : b.scan[rng() % 16]] = (int16_t)((int)(rng() % 1200) - 600);
            int q[16] = {}, start[16] = {};
            std::vector<int> free_pos;
            for (int i = 0; i < b.n; i++) {
                const int k = b.scan[i];
                q[i] = rounded(h, b, c, k);
                // Adding a quarter instead of a half keeps the nearest level unless it was rounded
                // up from a remainder below 3/4. A scaled value of 2.6 has q = 3 but 2.85
                // truncates to 2, so it starts at 2; 2.8 gives 3.05 and starts at 3; 2.3 stays at
                // 2.
                start[i] = q[i] && ((int64_t)std::abs(c[k]) * b.mf(h, k) + 16384) >> 16 != q[i] ? q[i] - 1 : q[i];
                if (q[i])
                    free_pos.push_back(i);
            }
            alignas(16) int16_t t[16];
            memcpy(t, c, sizeof t);
            int nz = dc ? trellis_quantize_dc(h, t, b.list, b.qp, b.cat, intra, 1)
                        : trellis_quantize_4x4(h, t, b.list, b.qp, b.cat, intra, 0, 0);
            // With nothing to choose the search must report an empty block. These cases are not
            // counted in checked.
            if (free_pos.empty()) {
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
            // Luma class 0 follows from the neighbour counts cleared in TrellisSetup; chroma DC
            // has a class of its own, independent of neighbours.
            const int cls = dc ? CAVLC_CLASS_CHROMA_DC : 0;  // no coded neighbours
            int64_t best = INT64_MAX;
            for (uint32_t m = 0; m < (1u << free_pos.size()); m++) {
                int v[16];
                memcpy(v, q, sizeof v);
                for (size_t j = 0; j < free_pos.size(); j++)
                    if (m >> j & 1)
                        v[free_pos[j]]--;
                best = std::min(best, cavlc_model(h, b, c, v, lambda, cls));
            }
            const int64_t got = cavlc_model(h, b, c, a, lambda, cls);
            EXPECT_GE(got, best) << "case " << n;
            // The search accepts a change only if it lowers the cost, so it can end at its start
            // but not above it.
            EXPECT_LE(got, cavlc_model(h, b, c, start, lambda, cls)) << "case " << n;
            if (free_pos.size() == 1) {
                EXPECT_EQ(got, best) << "case " << n;
                single++;
            }
            checked++;
        }
        EXPECT_GT(checked, 3000);
        EXPECT_GT(single, 300);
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
        // Both calls below pass intra as 0, so the two entries set here, luma and chroma, cover
        // them.
        h->mb.trellis_lambda2[0][0] = h->mb.trellis_lambda2[1][0] = 1000;
        // At QP 30 coefficients of this size are far below half a quantiser step. They are
        // non-zero on purpose, to show that the block is cleared and not just left alone.
        alignas(16) int16_t c[16] = {1, -1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1};
        EXPECT_EQ(trellis_quantize_4x4(h, c, 1, 30, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, 0), 0);
        for (int16_t v : c)
            EXPECT_EQ(v, 0);
        alignas(16) int16_t d[4] = {2, -1, 1, 0};
        EXPECT_EQ(trellis_quantize_dc(h, d, 3, 30, ZELK_BLOCK_CAT_CHROMA_DC, 0, 1), 0);
        // The caller has to go by the return value for DC blocks, as the old coefficients are
        // still there.
        EXPECT_EQ(d[0], 2);
        EXPECT_EQ(d[1], -1);
    }
}

// A second, plain reading of the trellis: each surviving CABAC path carries its whole level
// vector and context copy; the CAVLC search works on its own copy of the block. Compared
// with the encoder's trellis on random blocks of every kind.
namespace plain {

// Context index bases (frame, field) by block category.
constexpr int sig_base[2][6] = {{105, 120, 134, 149, 152, 402}, {277, 292, 306, 321, 324, 436}};
// Column 5 is luma 8x8 in all three tables; sig_ctx and last_ctx add its position offsets from
// separate tables.
constexpr int last_base[2][6] = {{166, 181, 195, 210, 213, 417}, {338, 353, 367, 382, 385, 451}};
// Chroma DC has nine contexts before the next base, although ten are copied for each category. The
// tenth is used in state 7, which takes four levels above one to reach, and a chroma DC block has
// just four positions, so it never codes with it.
constexpr int level_base[6] = {227, 237, 247, 257, 266, 426};
constexpr int first_inc[8] = {1, 2, 3, 4, 0, 0, 0, 0}, rest_inc[8] = {5, 5, 5, 5, 6, 7, 8, 9};
constexpr int after_one[8] = {1, 2, 3, 3, 4, 5, 6, 7}, after_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// Weight by coefficient index: both coordinates even gives 453, one even 286, none 181. So index 0
// has 453, index 1 has 286 and index 5 has 181. The rule is symmetric, so rows and columns may be
// exchanged.
int psy_weight_4x4(int k) {
    const int x = k >> 2, y = k & 3;
    return (x % 2 == 0 && y % 2 == 0) ? 453 : (x % 2 == 0 || y % 2 == 0) ? 286 : 181;
}
// Product of two one-dimensional weights with period 4, rounded back to a scale of 256. Index 9 is
// (1, 1): (241 * 241 + 128) / 256 = 227.
int psy_weight_8x8(int k) {
    static const int b[4] = {256, 241, 324, 241};
    return (b[(k >> 3) % 4] * b[(k & 7) % 4] + 128) / 256;
}

// The variant selects the row length of the quantiser tables and the distortion rule, cat the
// contexts, chroma and intra the lambda, and index the source transform and the neighbour counts.
struct Block {
    enum Variant { V4X4, DC, V8X8 } variant;
    int cat, list, qp, intra, chroma, index;
};

// Everything about a block that the CABAC and CAVLC routines share. It holds b by reference, so
// the Block must outlive it.
struct Setup {
    const Block &b;
    zelk_encoder *h;
    int n, first, field, lambda, psy;
    const uint8_t *scan;
    // An 8x8 list has 64 entries per QP, the others 16. DC blocks use entry 0 at half scale for
    // all positions, and unquant doubles it back.
    int mf(int k) const {
        const uint16_t *row = h->quant_mf[b.list] + (b.variant == Block::V8X8 ? 64 : 16) * b.qp;
        return b.variant == Block::DC ? row[0] / 2 : row[k];
    }
    int unquant(int k) const {
        const int32_t *row = h->unquant_mf[b.list] + (b.variant == Block::V8X8 ? 64 : 16) * b.qp;
        return b.variant == Block::DC ? 2 * row[0] : row[k];
    }
    int64_t weight(int i) const {
        return b.variant == Block::DC ? 256 : b.variant == Block::V8X8 ? dct_weights_scan_8x8[field][i]
                                                                          : dct_weights_scan_4x4[field][i];
    }
    // The psychovisual term is left out for the DC coefficient, for whole DC blocks and for chroma
    // AC.
    bool psy_at(int i) const { return psy && i > 0 && b.variant != Block::DC && b.cat != ZELK_BLOCK_CAT_CHROMA_AC; }
    int psy_weight(int k) const { return b.variant == Block::V8X8 ? psy_weight_8x8(k) : psy_weight_4x4(k); }
    int source(int k) const {
        return b.variant == Block::V8X8 ? h->mb.fenc_dct8x8[b.index][k] : h->mb.fenc_dct4x4[b.index][k];
    }
    // The 8x8 positions share contexts through an offset table that differs between frame and
    // field. For the other categories the offset counts from first, so an AC block starts at
    // offset 0 with position 1.
    int sig_ctx(int i) const {
        if (b.cat == ZELK_BLOCK_CAT_LUMA_8X8)
            return sig_base[field][5] + cabac_significant_8x8_offsets(field)[i];
        return sig_base[field][b.cat] + i - first;
    }
    int last_ctx(int i) const {
        if (b.cat == ZELK_BLOCK_CAT_LUMA_8X8)
            return last_base[field][5] + cabac_last_8x8_offsets()[i];
        return last_base[field][b.cat] + i - first;
    }
};

Setup setup(zelk_encoder *h, const Block &b) {
    Setup s{b, h, 0, 0, h->mb.b_interlaced, 0, h->mb.i_psy_trellis, nullptr};
    static const uint8_t chroma_dc[4] = {0, 2, 1, 3};
    if (b.variant == Block::V8X8) {
        s.n = 64;
        s.scan = scan_order_8x8[s.field].data();
        s.lambda = h->mb.trellis_lambda2[0][b.intra];
    } else {
        s.n = b.cat == ZELK_BLOCK_CAT_CHROMA_DC ? 4 : 16;
        s.scan = b.cat == ZELK_BLOCK_CAT_CHROMA_DC ? chroma_dc : scan_order_4x4[s.field].data();
        s.lambda = h->mb.trellis_lambda2[b.chroma][b.intra];
    }
    // AC blocks leave position 0 alone, since the DC is coded in a separate block; neither search
    // reads or writes it.
    s.first = b.cat == ZELK_BLOCK_CAT_LUMA_AC || b.cat == ZELK_BLOCK_CAT_CHROMA_AC ? 1 : 0;
    return s;
}

// Whether position i counts for the last coded position.
bool counts(const Setup &s, const int16_t *c, int i) {
    const int64_t x = (int64_t)c[s.scan[i]] * s.mf(s.scan[i]);
    // The limits are not symmetric: a product of exactly -32768 counts, +32768 does not, while the
    // rounding in the searches turns both into a level of 1. Such a positive half above the last
    // counted position is therefore written as zero.
    return x > 32768 || x < -32767;
}

// The state's low bit is flipped for a one bin, so a single table gives the cost of either bin
// value.
int64_t cost_of(int state, int bin) { return cabac_bit_cost[state ^ bin]; }

// A partial choice of levels with the context states it led to. Both arrays travel with the path
// when it is copied, which makes tracing back unnecessary.
struct Path {
    bool live = false;
    int64_t score = 0;
    int level[64] = {};
    uint8_t ctx[10] = {};
};

// Returns 1 when a level is non-zero; out holds the block afterwards.
int cabac(const Setup &s, int16_t *out) {
    const uint8_t *st = s.h->cabac.state;
    int L = -1;
    for (int i = s.n - 1; i >= s.first && L < 0; i--)
        if (counts(s, out, i))
            L = i;
    if (L < 0)
        return 0;
    // One slot per coder state. Just state 0 is live at the start, meaning that no level is coded
    // yet.
    std::vector<Path> cur(8);
    cur[0].live = true;
    memcpy(cur[0].ctx, st + level_base[s.b.cat == ZELK_BLOCK_CAT_LUMA_8X8 ? 5 : s.b.cat], 10);
    const uint64_t lambda = (uint64_t)s.lambda;
    for (int i = L; i >= s.first; i--) {
        const int k = s.scan[i];
        const int abs_c = std::abs(out[k]), sign = out[k] < 0 ? -1 : 1;
        const int q = (int)(((int64_t)abs_c * s.mf(k) + 32768) >> 16);
        const bool coded_here = i < s.n - 1;
        const int sig = coded_here ? st[s.sig_ctx(i)] : 0, last = coded_here ? st[s.last_ctx(i)] : 0;
        // The level stays 0 and the state does not change, so live paths are charged in place. The
        // path in state 0 pays nothing, as it has no coded level above this position.
        if (q == 0) {
            for (int j = 1; j < 8; j++)
                if (cur[j].live)
                    cur[j].score += (int64_t)((uint64_t)cost_of(sig, 0) * lambda >> 4);
            continue;
        }
        std::vector<Path> next(8);
        // The higher level is tried first and a path is replaced only by a strictly cheaper one,
        // so on equal scores the higher level stays.
        for (int a = q; a >= q - 1; a--) {
            const int r = (int)(((int64_t)a * s.unquant(k) + 128) >> 8);
            int64_t d = (int64_t)(abs_c - r) * (abs_c - r) * s.weight(i);
            // Source minus coefficient is the prediction in the transform domain; adding the
            // dequantised level gives the reconstruction. Its magnitude is rewarded, so d can
            // become negative and scores have to be signed.
            if (s.psy_at(i))
                d -= (int64_t)s.psy_weight(k) * s.psy * std::abs(s.source(k) - sign * abs_c + sign * r);
            int64_t d_alone = d;
            // Used for a path still in state 0, where the DC would be the only level. DC variants
            // are excluded, and AC blocks never reach position 0.
            if (s.b.variant != Block::DC && i == 0) {
                const int64_t e = sign * abs_c - ((r * sign + 8) & ~15);
                d_alone = e * e * s.weight(0);
            }
            for (int j = 0; j < 8; j++) {
                if (!cur[j].live)
                    continue;
                // The copy lets the same path be extended by both levels; its contexts are stepped
                // without touching the original.
                Path t = cur[j];
                int64_t bits = 0;
                int ns = j;
                if ((a > 0 || j > 0) && coded_here)
                    bits += cost_of(sig, a > 0);
                if (a > 0) {
                    if (coded_here)
                        bits += cost_of(last, j == 0);
                    const int v = a - 1;
                    uint8_t &f = t.ctx[first_inc[j]];
                    bits += cost_of(f, v > 0);
                    f = cabac_transitions[f][v > 0];
                    if (v > 0) {
                        uint8_t &g = t.ctx[rest_inc[j]];
                        const int ones = std::min(v, 14) - 1;
                        for (int o = 0; o < ones; o++) {
                            bits += cost_of(g, 1);
                            g = cabac_transitions[g][1];
                        }
                        if (v < 14) {
                            bits += cost_of(g, 0);
                            g = cabac_transitions[g][0];
                        } else {
                            // Length of ue(v - 14), counted by halving: v = 16 starts with x = 3,
                            // one halving brings it to 1, so the length is 3.
                            int len = 1;
                            for (int x = v - 13; x > 1; x >>= 1)
                                len += 2;
                            bits += 256 * len;
                        }
                        ns = after_more[j];
                    } else {
                        ns = after_one[j];
                    }
                    bits += 256;
                }
                t.score += (int64_t)((uint64_t)bits * lambda >> 4) + (j == 0 ? d_alone : d);
                t.level[i] = a;
                // Paths that arrive in the same state compete here and the cheapest goes on.
                // States 2 and 3 both lead to 3 after a level of one, and states 0 to 3 all lead
                // to 4 after a larger one.
                if (!next[ns].live || t.score < next[ns].score)
                    next[ns] = t;
            }
        }
        cur = next;
    }
    int best = -1;
    for (int j = 0; j < 8; j++)
        if (cur[j].live && (best < 0 || cur[j].score < cur[best].score))
            best = j;
    // A path is in state 0 only if all its levels are zero, so this is the empty result. The block
    // is left as it was and quantize decides whether to clear it.
    if (best <= 0)
        return 0;
    // The sign must be read from out[k] before it is overwritten. Positions above L, and those
    // that rounded to zero, are cleared.
    for (int i = s.first; i < s.n; i++) {
        const int k = s.scan[i];
        out[k] = (int16_t)(i <= L ? (out[k] < 0 ? -1 : 1) * cur[best].level[i] : 0);
    }
    return 1;
}

int nc_class(zelk_encoder *h, int block) {
    const uint8_t *nnz = h->mb.cache.nonzero_counts;
    const int p = block_cache_index[block];
    int s = nnz[p - 1] + nnz[p - 8];
    // A count of 0x80 marks an unavailable neighbour. Two real counts are averaged, rounding up: 3
    // and 4 give 4, class 2. With one neighbour missing the mask leaves the other, so 0x80 + 5
    // gives 5; with both missing 256 is masked to 0.
    if (s < 128)
        s = (s + 1) >> 1;
    s &= 127;
    return s < 2 ? 0 : s < 4 ? 1 : s < 8 ? 2 : 3;
}

// The greedy CAVLC search over the positions pos[0..count) of out (scan positions); returns
// -1 when nothing counts for the last position, 0 for an empty result, else 1.
int cavlc(const Setup &s, int16_t *out, const int *pos, int count, int first, int cat, int cls) {
    // Length of the coeff_token of an empty block for the four luma classes and, last, chroma DC.
    static const int empty_bits[5] = {1, 2, 4, 6, 2};
    int L = -1;
    for (int i = count - 1; i >= first && L < 0; i--)
        if (counts(s, out, pos[i]))
            L = i;
    if (L < 0)
        return -1;
    // Indexed by place in pos, not by scan position: value is the current choice, up the nearest
    // level and down the one below it, all signed.
    int16_t value[16] = {}, up[16] = {}, down[16] = {};
    // Weighted error of down minus that of up. Zero marks a position the search will not touch:
    // one that rounds to zero, one already changed, or one whose two levels are equally good.
    int64_t delta[16] = {};
    for (int i = first; i <= L; i++) {
        const int k = s.scan[pos[i]];
        const int c = out[k], abs_c = std::abs(c), sign = c < 0 ? -1 : 1;
        const int64_t x = (int64_t)abs_c * s.mf(k);
        const int n = (int)((x + 32768) >> 16);
        value[i] = up[i] = down[i] = (int16_t)(sign * n);
        if (n == 0)
            continue;
        const int r1 = (int)(((int64_t)n * s.unquant(k) + 128) >> 8);
        const int r0 = (int)(((int64_t)(n - 1) * s.unquant(k) + 128) >> 8);
        delta[i] = ((int64_t)(abs_c - r0) * (abs_c - r0) - (int64_t)(abs_c - r1) * (abs_c - r1)) * s.weight(pos[i]);
        if (s.psy_at(pos[i])) {
            const int p = s.source(k) - c;
            delta[i] += (int64_t)(std::abs(p + sign * r0) - std::abs(p + sign * r1)) * s.psy * s.psy_weight(k);
        }
        down[i] = (int16_t)(sign * (n - 1));
        value[i] = ((x + 16384) >> 16) == n ? up[i] : down[i];
    }
    // Returns the bits of the block for trial levels v, using the encoder's bit counter as
    // scratch. The levels are passed from first on, so an AC block is measured without its DC
    // place.
    auto bits = [&](const int16_t *v) -> int64_t {
        bool any = false;
        for (int i = first; i < count; i++)
            any |= v[i] != 0;
        if (!any)
            return empty_bits[cls];
        s.h->out.bs.i_bits_counted = 0;
        cavlc_residual_size(s.h, cat, v + first, cls);
        return s.h->out.bs.i_bits_counted;
    };
    const int64_t scale = (int64_t)s.lambda * 16;
    // The score holds rate alone. Distortion enters as the difference a single change makes, so
    // the common part is never needed.
    int64_t score = bits(value) * scale;
    // Each round applies the one change that lowers the cost most. A changed position has its
    // delta cleared and cannot change back, so the loop ends after at most one round per position,
    // plus the round that finds nothing.
    for (;;) {
        int best = -1;
        int64_t best_score = score;
        for (int i = first; i <= L; i++) {
            if (!delta[i])
                continue;
            int16_t trial[16];
            memcpy(trial, value, sizeof trial);
            // Going up removes the extra error of the lower level, so delta is subtracted; going
            // down adds it.
            const bool raise = value[i] == down[i];
            trial[i] = raise ? up[i] : down[i];
            const int64_t t = bits(trial) * scale + (raise ? -delta[i] : delta[i]);
            if (t < best_score)
                best_score = t, best = i;
        }
        if (best < 0)
            break;
        value[best] = value[best] == down[best] ? up[best] : down[best];
        // The rate is taken afresh and the accepted distortion change is dropped, because later
        // trials are again measured relative to the current levels.
        score = bits(value) * scale;
        delta[best] = 0;
    }
    bool any = false;
    for (int i = first; i <= L; i++)
        any |= value[i] != 0;
    // An all-zero result returns before anything is written, so clearing the block is left to
    // quantize.
    if (!any)
        return 0;
    for (int i = first; i < count; i++)
        out[s.scan[pos[i]]] = i <= L ? value[i] : 0;
    return 1;
}

// The whole operation on a copy of c: result and block.
int quantize(zelk_encoder *h, const Block &b, int16_t *out) {
    const Setup s = setup(h, b);
    if (h->param.b_cabac) {
        const int nz = cabac(s, out);
        // Of the CABAC results just the empty 4x4 block is cleared; empty DC and 8x8 blocks keep
        // their input. The test compares coefficients after empty results too, so this has to
        // match the encoder.
        if (!nz && b.variant == Block::V4X4)
            memset(out, 0, 16 * sizeof(int16_t));
        return nz;
    }
    if (b.variant == Block::V8X8) {
        int any = 0;
        // With CAVLC an 8x8 block is coded as four interleaved 4x4 blocks: part 1 takes scan
        // positions 1, 5, 9 up to 61. Each part is searched on its own and an empty part is
        // cleared at once.
        for (int k = 0; k < 4; k++) {
            int pos[16];
            for (int i = 0; i < 16; i++)
                pos[i] = k + 4 * i;
            int nz = cavlc(s, out, pos, 16, 0, ZELK_BLOCK_CAT_LUMA_4X4, nc_class(h, 4 * b.index + k));
            if (nz <= 0) {
                for (int i = 0; i < 16; i++)
                    out[s.scan[pos[i]]] = 0;
                nz = 0;
            }
            // Stored before the next part is searched, since that part may have this one as a
            // neighbour in nc_class. The entry is a 0 or 1 flag, not a number of coefficients.
            h->mb.cache.nonzero_counts[block_cache_index[4 * b.index + k]] = (uint8_t)nz;
            any |= nz;
        }
        return any;
    }
    int pos[16];
    for (int i = 0; i < 16; i++)
        pos[i] = i;
    // Luma DC takes its class from the neighbours of block 0; chroma DC has the fixed class 4.
    const int cls = b.cat == ZELK_BLOCK_CAT_CHROMA_DC ? 4 : nc_class(h, b.cat == ZELK_BLOCK_CAT_LUMA_DC ? 0 : b.index);
    const int nz = std::max(cavlc(s, out, pos, s.n, s.first, b.cat, cls), 0);
    if (!nz && b.variant == Block::V4X4)
        memset(out, 0, 16 * sizeof(int16_t));
    return nz;
}

}  // namespace plain

namespace {

// Random coefficients around chosen levels: mostly small, some near a rounding boundary,
// some large enough for the Exp-Golomb suffix (and beyond 270).
void random_block(std::mt19937 &rng, zelk_encoder *h, const plain::Block &b, int16_t *c) {
    // Uses the same multipliers and scan as the searches, so QP, list and interlacing must be set
    // before the block is drawn.
    const plain::Setup s = plain::setup(h, b);
    const int size = b.variant == plain::Block::V8X8 ? 64 : s.n;
    // Gives between a quarter of the coefficients and all of them a chance to be non-zero.
    const int density = 1 + rng() % 4;
    for (int k = 0; k < size; k++) {
        c[k] = 0;
        if (rng() % 8 >= (unsigned)density * 2)
            continue;
        int level = rng() % 4;
        const int big = rng() % 64;
        if (big == 0)
            level = 10 + rng() % 300;
        else if (big < 6)
            level = rng() % 20;
        // A third of the fractions lie between 0.46 and 0.54, where rounding up or down is
        // decided; the rest are spread over the whole step.
        const double frac = rng() % 3 == 0 ? 0.5 + ((int)(rng() % 9) - 4) * 0.01 : (rng() % 1000) / 1000.0;
        // Turns the wanted level into a coefficient by inverting the quantiser: with a multiplier
        // of 8192, 2.5 becomes 20. The lower limit of 1 avoids a division by zero.
        const double v = (level + frac) * 65536.0 / std::max(1, s.mf(k));
        c[k] = (int16_t)std::clamp((rng() & 1 ? -1 : 1) * (int)v, -32767, 32767);
    }
    // Aims at the rule for a DC that is the only level. The extra coefficient is 0.4 to 0.7 of a
    // step, so it rounds to 0 or 1 and the DC may or may not end up alone.
    if (rng() % 6 == 0 && !s.first) {
        // The DC alone, with at most one small coefficient that may round away.
        for (int k = 1; k < size; k++)
            c[k] = 0;
        if (rng() & 1) {
            const int k = s.scan[1 + rng() % (s.n - 1)];
            c[k] = (int16_t)((rng() & 1 ? -1 : 1) * (int)((0.4 + (rng() % 300) / 1000.0) * 65536.0 / std::max(1, s.mf(k))));
        }
    }
}

}  // namespace

TEST(Trellis, EqualsPlainImplementation) {
    using plain::Block;
    std::mt19937 rng(24);
    zelk_sps sps{};
    sps.i_profile_idc = 100;
    // The QP here is a placeholder, replaced for each case, as is the index for the kinds that use
    // one.
    const Block kinds[] = {
        {Block::V4X4, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, 1, 0, 0},    {Block::V4X4, ZELK_BLOCK_CAT_LUMA_4X4, 1, 0, 0, 0, 0},
        {Block::V4X4, ZELK_BLOCK_CAT_LUMA_AC, 0, 0, 1, 0, 0},     {Block::V4X4, ZELK_BLOCK_CAT_CHROMA_AC, 2, 0, 1, 1, 16},
        {Block::V4X4, ZELK_BLOCK_CAT_CHROMA_AC, 3, 0, 0, 1, 16},  {Block::DC, ZELK_BLOCK_CAT_LUMA_DC, 0, 0, 1, 0, 0},
        {Block::DC, ZELK_BLOCK_CAT_CHROMA_DC, 2, 0, 1, 1, 0},     {Block::DC, ZELK_BLOCK_CAT_CHROMA_DC, 3, 0, 0, 1, 0},
        {Block::V8X8, ZELK_BLOCK_CAT_LUMA_8X8, 4, 0, 1, 0, 0},    {Block::V8X8, ZELK_BLOCK_CAT_LUMA_8X8, 5, 0, 0, 0, 0},
    };
    static const char *names[] = {"intra 4x4", "inter 4x4", "luma AC", "intra chroma AC", "inter chroma AC",
                                  "luma DC", "intra chroma DC", "inter chroma DC", "intra 8x8", "inter 8x8"};
    for (quant_test::Matrix matrix : {quant_test::Matrix::flat, quant_test::Matrix::jvt}) {
        coding_test::MbContext ctx(matrix);
        dct_weights_init();
        rd_size_tables_init();
        zelk_encoder *h = ctx.h();
        h->sps = &sps;
        int blocks = 0, coded = 0;
        for (int n = 0; n < 24000; n++) {
            const int kind = n % 10;
            Block b = kinds[kind];
            b.qp = (int)(rng() % 52);
            if (b.variant == Block::V4X4 && b.cat != ZELK_BLOCK_CAT_CHROMA_AC)
                b.index = (int)(rng() % 16);
            else if (b.cat == ZELK_BLOCK_CAT_CHROMA_AC)
                b.index = 16 + (int)(rng() % 8);
            else if (b.variant == Block::V8X8)
                b.index = (int)(rng() % 4);
            // The coder changes every 10 cases, once per round of kinds, and 20 of each 60 cases
            // are field coded, so each kind meets both coders in frame and field mode.
            h->param.b_cabac = (n / 10) & 1;
            h->mb.b_interlaced = (n / 20) % 3 == 2;
            h->mb.i_psy_trellis = rng() % 3 == 0 ? 0 : 1 + (int)(rng() % 128);
            // The lambdas of the trellis by QP, scaled now and then to move the balance.
            const int scale[] = {1, 1, 1, 4, 0};
            // The lambda may come from a QP up to 3 away from the block's own. One draw in five
            // multiplies it by 4, and one replaces it with a tiny value that makes bits almost
            // free.
            const int lqp = std::clamp(b.qp + ((int)(rng() % 7) - 3), 0, 51);
            const int f = scale[rng() % 5];
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 2; i++)
                    h->mb.trellis_lambda2[c][i] = f ? trellis_lambda2_table[i][lqp] * f : 1 + (int)(rng() % 16);
            for (auto &st : h->cabac.state)
                st = (uint8_t)(rng() % 128);
            // Mixes unavailable neighbours, marked 0x80, with real counts from 0 to 16, so that
            // all branches of nc_class are taken.
            for (auto &v : h->mb.cache.nonzero_counts)
                v = rng() % 6 == 0 ? 0x80 : (uint8_t)(rng() % 17);
            // The source transforms are drawn independently of the coefficients; they matter just
            // for the psychovisual term.
            for (auto &blk : h->mb.fenc_dct4x4)
                for (auto &v : blk)
                    v = (int16_t)((int)(rng() % 2001) - 1000);
            for (auto &blk : h->mb.fenc_dct8x8)
                for (auto &v : blk)
                    v = (int16_t)((int)(rng() % 4001) - 2000);
            alignas(64) int16_t c[64];
            random_block(rng, h, b, c);
            alignas(64) int16_t got[64], want[64];
            memcpy(got, c, sizeof c);
            memcpy(want, c, sizeof c);
            uint8_t nnz_before[sizeof h->mb.cache.nonzero_counts];
            // The plain CAVLC 8x8 path writes into the cache. It is restored after that run, so
            // the encoder's trellis starts from the same neighbours and leaves its own entries to
            // compare.
            memcpy(nnz_before, h->mb.cache.nonzero_counts, sizeof nnz_before);
            const int r_want = plain::quantize(h, b, want);
            uint8_t nnz_want[sizeof nnz_before];
            memcpy(nnz_want, h->mb.cache.nonzero_counts, sizeof nnz_want);
            memcpy(h->mb.cache.nonzero_counts, nnz_before, sizeof nnz_before);
            int r_got;
            if (b.variant == Block::V8X8)
                r_got = trellis_quantize_8x8(h, got, b.list, b.qp, b.intra, b.index);
            else if (b.variant == Block::DC)
                r_got = trellis_quantize_dc(h, got, b.list, b.qp, b.cat, b.intra, b.chroma);
            else
                r_got = trellis_quantize_4x4(h, got, b.list, b.qp, b.cat, b.intra, b.chroma, b.index);
            // Only the entries belonging to the block are compared; a chroma DC block fills 4 of
            // the 64.
            const int size = b.variant == Block::V8X8 ? 64 : b.cat == ZELK_BLOCK_CAT_CHROMA_DC ? 4 : 16;
            SCOPED_TRACE(std::string(names[kind]) + (h->param.b_cabac ? " CABAC" : " CAVLC") + " qp " +
                         std::to_string(b.qp) + (h->mb.b_interlaced ? " field" : "") + " psy " +
                         std::to_string(h->mb.i_psy_trellis) + " case " + std::to_string(n));
            ASSERT_EQ(r_got, r_want);
            // Also done when the result is empty, which checks whether the block was cleared or
            // left alone.
            for (int k = 0; k < size; k++)
                ASSERT_EQ(got[k], want[k]) << "coefficient " << k;
            // Comparing the whole cache also catches a write to an entry of another block.
            ASSERT_EQ(memcmp(h->mb.cache.nonzero_counts, nnz_want, sizeof nnz_want), 0);
            blocks++;
            coded += r_want;
        }
        // Guards the random input: more than a third of the blocks must keep a level and at least
        // one must end empty, or one of the two outcomes would go untested.
        EXPECT_GT(coded, blocks / 3);
        EXPECT_LT(coded, blocks);
    }
}
