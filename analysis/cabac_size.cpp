// CABAC size estimation: the runtime tables, the counting binarisations and the counting
// macroblock writer.
#include "analysis/cabac_size.h"

#include <cstring>

#include "common/common.h"
#include "macroblock/cabac_writer.h"
#include "macroblock/mvd.h"
#include "macroblock/rectangle.h"
#include "macroblock/syntax.h"

namespace zelk {

// Adds up the CABAC size of a macroblock without producing a bitstream. cabac_size_macroblock
// walks the syntax in coding order and passes each decision to counting helpers that add
// fractional bits to the coder and move its context states, so the order of calls affects the
// result. The tables here replace loops over long runs in a single context, and
// rd_size_tables_init must fill them before levels or vectors are counted. Vector differences are
// also written back to the macroblock cache, where later blocks take their contexts from them.
uint16_t cabac_level_prefix_cost[15][128];
uint8_t cabac_level_prefix_state[15][128];
uint16_t cabac_five_ones_cost[128];
uint8_t cabac_five_ones_state[128];

namespace {

// Index of the last possible coefficient for each block category. When a block ends there, its
// significance is implied and costs no bins.
constexpr int block_final_position[6] = {15, 14, 15, 3, 14, 63};

// These four tables form a state machine over node g. Nodes 0 to 3 count levels of magnitude 1
// until a larger one appears, and nodes 4 to 7 count the larger ones. The sequence 1, 1, 3 walks
// 0, 1, 2, 4.
constexpr uint8_t level_ctx_first[8] = {1, 2, 3, 4, 0, 0, 0, 0};
constexpr uint8_t level_ctx_rest[8] = {5, 5, 5, 5, 6, 7, 8, 9};
constexpr uint8_t level_next_one[8] = {1, 2, 3, 3, 4, 5, 6, 7};
constexpr uint8_t level_next_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// Bins of an order-k Exp-Golomb suffix of v.
int expgolomb_bins(int k, int v) {
    // With k = 0 and v = 5 the loop takes off 1 and then 2, leaving v = 2, k = 2 and n = 2. The
    // result is two ones, a stop bin and two suffix bits, five in all.
    int n = 0;
    while (v >= (1 << k)) {
        v -= 1 << k;
        k++;
        n++;
    }
    return n + 1 + k;
}

// Counts one nonzero level with its sign and advances the node. Levels have to arrive from the
// last coefficient to the first, as the node depends on those already counted.
void level_bins(zelk_cabac *cb, int ctx_level, int mag, int *g) {
    if (mag == 1) {
        cabac_size_bin(cb, ctx_level + level_ctx_first[*g], 0);
        cabac_size_bypass(cb, 1);
        *g = level_next_one[*g];
        return;
    }
    cabac_size_bin(cb, ctx_level + level_ctx_first[*g], 1);
    // The rest of the prefix comes from the table: magnitude 5 gives v = 4, three ones and a zero.
    // From 15 on, v stays at 14 and the remainder goes into the suffix. The sign is already in the
    // table cost.
    int v = mag - 1 < 14 ? mag - 1 : 14;
    uint8_t &s = cb->state[ctx_level + level_ctx_rest[*g]];
    cb->i_frac_bits += cabac_level_prefix_cost[v][s];
    s = cabac_level_prefix_state[v][s];
    if (mag >= 15)
        cabac_size_bypass(cb, expgolomb_bins(0, mag - 15));
    *g = level_next_more[*g];
}

// Counts the significance map and levels in one backward pass. The block must contain a nonzero
// level, because the last one is read without a test.
void residual_bins(zelk_encoder *h, zelk_cabac *cb, int cat, const int16_t *levels, const uint8_t *sig_inc,
                   const uint8_t *last_inc) {
    const int field = h->mb.b_interlaced;
    const int sig = cabac_significant_base[field][cat];
    const int last_ctx = cabac_last_base[field][cat];
    const int ctx_level = cabac_level_base[cat];
    const int last = h->quant_ops.last_nonzero[cat](levels);
    // Without a map each position has its own context, so walking the positions backwards gives
    // the same states as walking forwards.
    auto sig_at = [&](int i) { return sig + (sig_inc ? sig_inc[i] : i); };
    auto last_at = [&](int i) { return last_ctx + (last_inc ? last_inc[i] : i); };
    if (last != block_final_position[cat]) {
        cabac_size_bin(cb, sig_at(last), 1);
        cabac_size_bin(cb, last_at(last), 1);
    }
    int g = 0;
    level_bins(cb, ctx_level, levels[last] < 0 ? -levels[last] : levels[last], &g);
    for (int i = last - 1; i >= 0; i--) {
        if (!levels[i]) {
            cabac_size_bin(cb, sig_at(i), 0);
            continue;
        }
        cabac_size_bin(cb, sig_at(i), 1);
        // Each earlier nonzero coefficient also has to say that it is not the last.
        cabac_size_bin(cb, last_at(i), 0);
        level_bins(cb, ctx_level, levels[i] < 0 ? -levels[i] : levels[i], &g);
    }
}

bool is_skip(int kind) { return kind == ZELK_MB_P_SKIP || kind == ZELK_MB_B_SKIP; }

struct bin_string {
    // A count of 0 marks a combination that does not exist, such as two different kinds in a 16x16
    // partition. The bins are right-aligned and sent from the highest of the count bits down.
    uint8_t count;
    uint8_t bins;
};
// Rows follow the nine two-list kinds from ZELK_MB_B_L0_L0, columns are 16x16, 16x8 and 8x16. The
// bin that rules out direct is counted separately and is not part of these strings.
constexpr bin_string b_type_bins[9][3] = {
    {{2, 0b00}, {5, 0b10001}, {5, 0b10010}},      {{0, 0}, {5, 0b10101}, {5, 0b10110}},
    {{0, 0}, {6, 0b110000}, {6, 0b110001}},       {{0, 0}, {5, 0b10111}, {5, 0b11110}},
    {{2, 0b01}, {5, 0b10011}, {5, 0b10100}},      {{0, 0}, {6, 0b110010}, {6, 0b110011}},
    {{0, 0}, {6, 0b110100}, {6, 0b110101}},       {{0, 0}, {6, 0b110110}, {6, 0b110111}},
    {{5, 0b10000}, {6, 0b111000}, {6, 0b111001}},
};

void b_type_rest(zelk_cabac *cb, bin_string s) {
    int second = 0;
    for (int i = 0; i < s.count; i++) {
        int bin = s.bins >> (s.count - 1 - i) & 1;
        // The context of the second bin depends on the first. The string {5, 0b10001} sends 1, 0,
        // 0, 0, 1 in contexts 30, 31, 32, 32, 32.
        int ctx = i == 0 ? 30 : i == 1 ? (second ? 31 : 32) : 32;
        if (i == 0)
            second = bin;
        cabac_size_bin(cb, ctx, bin);
    }
}

void qp_delta_bins(zelk_encoder *h, zelk_cabac *cb) {
    const zelk_mb_state &mb = h->mb;
    int d = mb.i_qp - mb.i_last_qp;
    if (mb.i_type == ZELK_MB_I16X16 && !mb.cbps[mb.i_mb_xy])
        d = 0;  // counted as the writer codes it; i_qp stays
    int k = cabac_qp_delta_code(d);
    // The context is raised when the previous macroblock exists, changed its quantiser and had
    // coded coefficients.
    int ctx = 60 + (mb.i_last_dqp && mb.i_prev_xy >= 0 && mb.cbps[mb.i_prev_xy]);
    for (int i = 0; i < k; i++) {
        cabac_size_bin(cb, ctx, 1);
        // The code is a run of ones ended by a zero. A value of 3 uses context 60 or 61, then 62
        // and 63 for the ones, and 63 for the zero.
        ctx = i == 0 ? 62 : 63;
    }
    cabac_size_bin(cb, ctx, 0);
}

// Counts coefficient blocks in coding order: luma, chroma DC of both planes, then chroma AC. It
// relies on nonzero counts and coded block patterns that match the coefficients.
void residuals(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    const uint8_t *nnz = mb.cache.nonzero_counts;
    const bool intra = mb_kind_is_intra(mb.i_type);
    const int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    if (mb.i_type == ZELK_MB_I16X16) {
        int coded = nnz[CACHE_POS_LUMA_DC] != 0;
        // Bit 8 of the neighbours' patterns tells whether their luma DC was coded.
        cabac_size_bin(cb, 85 + (left >> 8 & 1) + 2 * (top >> 8 & 1), coded);
        if (coded)
            cabac_size_residual(h, cb, ZELK_BLOCK_CAT_LUMA_DC, h->coefs.luma_dc);
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++) {
                int p = block_cache_index[i];
                cabac_size_block_flag(h, cb, 89, p);
                if (nnz[p])
                    cabac_size_residual(h, cb, ZELK_BLOCK_CAT_LUMA_AC, h->coefs.block4x4[i] + 1);
            }
    } else {
        for (int q = 0; q < 4; q++) {
            if (!(mb.i_cbp_luma >> q & 1))
                continue;
            // Here the pattern bit of the quarter alone says that the block is coded, so no block
            // flag is counted.
            if (mb.b_transform_8x8) {
                cabac_size_residual_8x8(h, cb, h->coefs.luma8x8[q]);
                continue;
            }
            for (int i = 4 * q; i < 4 * q + 4; i++) {
                int p = block_cache_index[i];
                cabac_size_block_flag(h, cb, 93, p);
                if (nnz[p])
                    cabac_size_residual(h, cb, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[i]);
            }
        }
    }
    if (!mb.i_cbp_chroma)
        return;
    for (int plane = 0; plane < 2; plane++) {
        int bit = 9 + plane;
        // A missing neighbour counts as coded in an intra macroblock and as not coded in an inter
        // one. Bits 9 and 10 belong to the DC blocks of the two planes.
        int a = (mb.i_avail & ZELK_MB_LEFT) ? left >> bit & 1 : intra;
        int b = (mb.i_avail & ZELK_MB_TOP) ? top >> bit & 1 : intra;
        int coded = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC] != 0;
        cabac_size_bin(cb, 97 + a + 2 * b, coded);
        if (coded)
            cabac_size_residual(h, cb, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane]);
    }
    // Pattern 1 means chroma DC only; AC blocks follow only for 2.
    if (mb.i_cbp_chroma != 2)
        return;
    for (int i = 16; i < 24; i++) {
        int p = block_cache_index[i];
        cabac_size_block_flag(h, cb, 101, p);
        if (nnz[p])
            cabac_size_residual(h, cb, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1);
    }
}

// References of both lists come before the vectors of either. Each vector difference is stored as
// it is counted, so the following blocks see it as a neighbour.
void inter_prediction(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    const int lists = slice_list_count(h->sh.i_type);
    if (mb.i_type == ZELK_MB_P_8X8 || mb.i_type == ZELK_MB_B_8X8) {
        for (int list = 0; list < lists; list++)
            if (mb.i_ref_count[list] > 1)
                for (int q = 0; q < 4; q++)
                    if (sub_uses_list(mb.i_sub_partition[q], list))
                        cabac_size_ref_idx(h, cb, list, 4 * q);
        for (int list = 0; list < lists; list++)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                if (!sub_uses_list(sub, list))
                    continue;
                // The low two bits give the shape: 3 is one 8x8 block, 1 two 8x4 rows, 2 two 4x8
                // columns and 0 four 4x4 blocks.
                switch (sub & 3) {
                case 3: cabac_size_mvd_stored(h, cb, list, 4 * q, 2, 2); break;
                case 1:
                    cabac_size_mvd_stored(h, cb, list, 4 * q, 2, 1);
                    cabac_size_mvd_stored(h, cb, list, 4 * q + 2, 2, 1);
                    break;
                case 2:
                    cabac_size_mvd_stored(h, cb, list, 4 * q, 1, 2);
                    cabac_size_mvd_stored(h, cb, list, 4 * q + 1, 1, 2);
                    break;
                default:
                    for (int i = 0; i < 4; i++)
                        cabac_size_mvd_stored(h, cb, list, 4 * q + i, 1, 1);
                    break;
                }
            }
        return;
    }
    const int part = mb.i_partition;
    // The second part begins at 4x4 block 8 for 16x8 and at block 4 for 8x16. For 16x16 the value
    // is not used.
    const int second = part == ZELK_PART_16X8 ? 8 : 4;
    const int w = part == ZELK_PART_8X16 ? 2 : 4, hgt = part == ZELK_PART_16X8 ? 2 : 4;
    const int parts = part == ZELK_PART_16X16 ? 1 : 2;
    for (int list = 0; list < lists; list++)
        if (mb.i_ref_count[list] > 1)
            for (int i = 0; i < parts; i++)
                if (kind_uses_list(mb.i_type, list, i))
                    cabac_size_ref_idx(h, cb, list, i ? second : 0);
    for (int list = 0; list < lists; list++)
        for (int i = 0; i < parts; i++)
            if (kind_uses_list(mb.i_type, list, i))
                cabac_size_mvd_stored(h, cb, list, i ? second : 0, w, hgt);
}

}  // namespace

// Precomputes cost and final state for runs in one context, for each starting state. It reads
// cabac_bit_cost and cabac_transitions, so those must be filled first.
void rd_size_tables_init() {
    for (int s = 0; s < 128; s++) {
        for (int v = 0; v < 15; v++) {
            int cost = 0, st = s;
            // Entry v stands for v - 1 ones and then a zero. The cost of a bin is looked up at the
            // state xor the bin, hence st ^ 1 for a one.
            for (int i = 1; i < v; i++) {
                cost += cabac_bit_cost[st ^ 1];
                st = cabac_transitions[st][1];
            }
            // v = 14 is the capped prefix: thirteen ones with no closing zero, because a suffix
            // follows.
            if (v >= 1 && v <= 13) {
                cost += cabac_bit_cost[st];
                st = cabac_transitions[st][0];
            }
            // The added 256 is one whole bit for the sign, which lets callers skip a separate
            // bypass bin.
            cabac_level_prefix_cost[v][s] = (uint16_t)(cost + 256);
            cabac_level_prefix_state[v][s] = (uint8_t)st;
        }
        // Covers vector differences from 9 up, whose last five prefix bins are ones in the same
        // context; the sign is included here too.
        int cost = 0, st = s;
        for (int i = 0; i < 5; i++) {
            cost += cabac_bit_cost[st ^ 1];
            st = cabac_transitions[st][1];
        }
        cabac_five_ones_cost[s] = (uint16_t)(cost + 256);
        cabac_five_ones_state[s] = (uint8_t)st;
    }
}

// The contexts are passed in because the same binarisation appears in I, P and B slices with
// different ones.
void cabac_size_intra_mb_type(zelk_encoder *h, zelk_cabac *cb, int kind, int ctx0, int ctx1, int ctx2, int ctx3,
                              int ctx4, int ctx5) {
    const zelk_mb_state &mb = h->mb;
    // Both kinds share a single zero bin; the transform size flag counted later separates them.
    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        cabac_size_bin(cb, ctx0, 0);
        return;
    }
    int m = intra16x16_mode_coded(mb.i_intra16x16_pred_mode);
    cabac_size_bin(cb, ctx0, 1);
    // The terminating bin separates 16x16 prediction from PCM, which this counter does not accept.
    cabac_size_terminal(cb);
    cabac_size_bin(cb, ctx1, mb.i_cbp_luma != 0);
    if (!mb.i_cbp_chroma) {
        cabac_size_bin(cb, ctx2, 0);
    } else {
        cabac_size_bin(cb, ctx2, 1);
        // Chroma pattern 1 gives 0 here and pattern 2 gives 1. Patterns are part of the 16x16
        // type, so they are not counted again later.
        cabac_size_bin(cb, ctx3, mb.i_cbp_chroma >> 1);
    }
    cabac_size_bin(cb, ctx4, m >> 1);
    cabac_size_bin(cb, ctx5, m & 1);
}

void cabac_size_ref_idx(zelk_encoder *h, zelk_cabac *cb, int list, int idx) {
    const zelk_mb_cache &c = h->mb.cache;
    int p = block_cache_index[idx];
    // A neighbour raises the context only with a reference above 0 that was actually coded;
    // skipped and direct blocks do not count.
    int a = c.refs[list][p - 1] > 0 && !c.skip_direct[p - 1];
    int b = c.refs[list][p - 8] > 0 && !c.skip_direct[p - 8];
    int ctx = 54 + a + 2 * b;
    // Reference 2 sends 1, 1, 0 in the neighbour context, then 58, then 59.
    for (int i = 0; i < c.refs[list][p]; i++) {
        cabac_size_bin(cb, ctx, 1);
        ctx = i == 0 ? 58 : 59;
    }
    cabac_size_bin(cb, ctx, 0);
}

namespace {

int mvd_component(zelk_cabac *cb, int base, int neighbour_sum, int mvd) {
    int mag = mvd < 0 ? -mvd : mvd;
    // The neighbour sum selects one of three contexts: up to 2, from 3 to 32, and above 32.
    cabac_size_bin(cb, base + (neighbour_sum > 2) + (neighbour_sum > 32), mag != 0);
    if (!mag)
        return 0;
    if (mag < 4) {
        // Magnitude 3 sends ones in base + 3 and base + 4 and a zero in base + 5, followed by the
        // sign.
        for (int bin = 1; bin < mag; bin++)
            cabac_size_bin(cb, base + 2 + bin, 1);
        cabac_size_bin(cb, base + 2 + mag, 0);
        cabac_size_bypass(cb, 1);
    } else {
        for (int bin = 1; bin < 4; bin++)
            cabac_size_bin(cb, base + 2 + bin, 1);
        uint8_t &s = cb->state[base + 6];
        if (mag < 9) {
            // The remaining prefix bins share one context. Magnitude 4 leaves just the zero, entry
            // 1, and magnitude 8 leaves four ones and a zero, entry 5.
            cb->i_frac_bits += cabac_level_prefix_cost[mag - 3][s];
            s = cabac_level_prefix_state[mag - 3][s];
        } else {
            cb->i_frac_bits += cabac_five_ones_cost[s];
            s = cabac_five_ones_state[s];
            // After nine ones the rest is an order-3 suffix; magnitude 9 leaves 0, which takes
            // four bins.
            cabac_size_bypass(cb, expgolomb_bins(3, mag - 9));
        }
    }
    // The magnitude is capped so that it fits the byte kept for neighbour sums.
    return mag < CABAC_MVD_STORE_MAX ? mag : CABAC_MVD_STORE_MAX;
}

}  // namespace

// Counts both components and returns their capped magnitudes with y in the high byte. It does not
// update the cache itself.
int cabac_size_mvd(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int width) {
    const zelk_mb_cache &c = h->mb.cache;
    int p = block_cache_index[idx];
    int mvd[2];
    mb_mvd(h, list, idx, width, mvd);
    int x = mvd_component(cb, CABAC_CTX_MVD_X, c.mvds[list][p - 1][0] + c.mvds[list][p - 8][0], mvd[0]);
    int y = mvd_component(cb, CABAC_CTX_MVD_Y, c.mvds[list][p - 1][1] + c.mvds[list][p - 8][1], mvd[1]);
    return (y << 8) + x;
}

void cabac_size_mvd_stored(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int w, int hgt) {
    int pair = cabac_size_mvd(h, cb, list, idx, w);
    // Going through bytes keeps x first in memory whatever the byte order of the machine, so the
    // filled entries match the [0] and [1] reads above.
    uint8_t bytes[2] = {(uint8_t)(pair & 0xff), (uint8_t)(pair >> 8)};
    uint16_t v;
    memcpy(&v, bytes, 2);
    cache_fill_rect(h->mb.cache.mvds[list][block_cache_index[idx]], w, hgt, 2, v);
}

void cabac_size_residual(zelk_encoder *h, zelk_cabac *cb, int cat, const int16_t *levels) {
    // 8x8 blocks are refused because their positions share contexts and need the offset maps.
    ZELK_CHECK(cat >= 0 && cat < ZELK_BLOCK_CAT_LUMA_8X8);
    residual_bins(h, cb, cat, levels, nullptr, nullptr);
}

void cabac_size_residual_8x8(zelk_encoder *h, zelk_cabac *cb, const int16_t *levels) {
    // Positions sharing a context are counted from the last one backwards: an estimate of the
    // writer's forward order (the levels are exact).
    residual_bins(h, cb, ZELK_BLOCK_CAT_LUMA_8X8, levels, cabac_significant_8x8_offsets(h->mb.b_interlaced),
                  cabac_last_8x8_offsets());
}

void cabac_size_block_flag(zelk_encoder *h, zelk_cabac *cb, int base, int p) {
    const uint8_t *nnz = h->mb.cache.nonzero_counts;
    // The top bit of a neighbour's count matters only for intra: 0x80 reads as coded there and as
    // empty for inter, the same rule as for chroma DC.
    const int mask = mb_kind_is_intra(h->mb.i_type) ? 0xff : 0x7f;
    int a = (nnz[p - 1] & mask) != 0, b = (nnz[p - 8] & mask) != 0;
    cabac_size_bin(cb, base + a + 2 * b, nnz[p] != 0);
}

void cabac_size_cbp_luma(zelk_encoder *h, zelk_cabac *cb) {
    const zelk_mb_state &mb = h->mb;
    int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top, own = mb.i_cbp_luma;
    int q0 = own & 1, q1 = own >> 1 & 1, q2 = own >> 2 & 1, q3 = own >> 3 & 1;
    // An empty neighbouring quarter raises the context, the left one by 1 and the upper one by 2.
    // Quarter 0 looks at quarter 1 of the left macroblock and quarter 2 of the one above.
    cabac_size_bin(cb, 73 + !(left >> 1 & 1) + 2 * !(top >> 2 & 1), q0);
    cabac_size_bin(cb, 73 + !q0 + 2 * !(top >> 3 & 1), q1);
    cabac_size_bin(cb, 73 + !(left >> 3 & 1) + 2 * !q0, q2);
    // The last quarter depends only on this macroblock: with q2 coded and q1 empty its context is
    // 73 + 0 + 2 = 75.
    cabac_size_bin(cb, 73 + !q2 + 2 * !q1, q3);
}

void cabac_size_cbp_chroma(zelk_encoder *h, zelk_cabac *cb) {
    const zelk_mb_state &mb = h->mb;
    int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    int la = (mb.i_avail & ZELK_MB_LEFT) ? left >> 4 & 3 : 0;
    int ta = (mb.i_avail & ZELK_MB_TOP) ? top >> 4 & 3 : 0;
    cabac_size_bin(cb, 77 + (la != 0) + 2 * (ta != 0), mb.i_cbp_chroma != 0);
    // The second bin tells pattern 2 from 1, with a context that asks whether the neighbours also
    // had AC coefficients.
    if (mb.i_cbp_chroma)
        cabac_size_bin(cb, 81 + (la == 2) + 2 * (ta == 2), mb.i_cbp_chroma >> 1);
}

// Counts one whole macroblock in syntax order: type, prediction, coded pattern, quantiser change
// and coefficients. Skipped and PCM macroblocks are rejected because nothing here counts them.
void cabac_size_macroblock(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    const int kind = mb.i_type;
    const int slice = h->sh.i_type;
    ZELK_CHECK(kind != ZELK_MB_PCM && !is_skip(kind));

    // A macroblock pair shares one field flag. It is sent with the upper macroblock, or with the
    // lower one when the upper was skipped.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || is_skip(mb.types[mb.i_mb_xy - mb.i_mb_stride])))
        cabac_size_bin(cb, 70 + mb.cache.i_neighbours_interlaced, mb.b_interlaced);

    if (slice == ZELK_SLICE_I) {
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.i_type_left != ZELK_MB_I4X4;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.i_type_top != ZELK_MB_I4X4;
        cabac_size_intra_mb_type(h, cb, kind, 3 + a + b, 6, 7, 8, 9, 10);
    } else if (slice == ZELK_SLICE_P) {
        if (kind == ZELK_MB_P_L0) {
            cabac_size_bin(cb, 14, 0);
            if (mb.i_partition == ZELK_PART_16X16) {
                cabac_size_bin(cb, 15, 0);
                cabac_size_bin(cb, 16, 0);
            } else {
                cabac_size_bin(cb, 15, 1);
                // One bin separates the two shapes, 1 for 16x8 and 0 for 8x16.
                cabac_size_bin(cb, 17, mb.i_partition == ZELK_PART_16X8);
            }
        } else if (kind == ZELK_MB_P_8X8) {
            cabac_size_bin(cb, 14, 0);
            cabac_size_bin(cb, 15, 0);
            cabac_size_bin(cb, 16, 1);
        } else {
            cabac_size_bin(cb, 14, 1);
            // The leading 1 announced an intra type inside a P slice, so the intra bins use
            // contexts of their own.
            cabac_size_intra_mb_type(h, cb, kind, 17, 18, 19, 19, 20, 20);
        }
    } else {
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.i_type_left != ZELK_MB_B_SKIP && mb.i_type_left != ZELK_MB_B_DIRECT;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.i_type_top != ZELK_MB_B_SKIP && mb.i_type_top != ZELK_MB_B_DIRECT;
        // For direct this zero is the whole type, and none of the branches below adds to it.
        cabac_size_bin(cb, 27 + a + b, kind != ZELK_MB_B_DIRECT);
        if (kind == ZELK_MB_B_8X8) {
            b_type_rest(cb, {5, 0b11111});
        } else if (mb_kind_is_intra(kind)) {
            b_type_rest(cb, {5, 0b11101});
            cabac_size_intra_mb_type(h, cb, kind, 32, 33, 34, 34, 35, 35);
        } else if (kind != ZELK_MB_B_DIRECT) {
            int shape = mb.i_partition == ZELK_PART_16X16 ? 0 : mb.i_partition == ZELK_PART_16X8 ? 1 : 2;
            bin_string s = b_type_bins[kind - ZELK_MB_B_L0_L0][shape];
            // Stops on a kind that cannot occur with this partition, which would otherwise be
            // counted as having no type bins.
            ZELK_CHECK(s.count);
            b_type_rest(cb, s);
        }
    }

    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        if (h->pps->b_transform_8x8_mode)
            cabac_size_bin(cb, 399 + mb.cache.i_neighbours_8x8dct, mb.b_transform_8x8);
        // With the 8x8 transform one mode is sent per quarter, and blocks 0, 4, 8 and 12 are the
        // first of each.
        int step = mb.b_transform_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            int p = block_cache_index[i];
            int pred = intra_mode_coded(mb.cache.intra_modes[p - 1]);
            int top = intra_mode_coded(mb.cache.intra_modes[p - 8]);
            // The predicted mode is the smaller of left and top. A negative value on either side
            // becomes mode 2, which is DC.
            pred = top < pred ? top : pred;
            if (pred < 0)
                pred = 2;
            int mode = intra_mode_coded(mb.cache.intra_modes[p]);
            if (mode == pred) {
                cabac_size_bin(cb, 68, 1);
            } else {
                cabac_size_bin(cb, 68, 0);
                // The predicted mode was already ruled out, so higher modes move down by one and
                // fit three bits: with prediction 2, mode 8 is sent as 7 and mode 1 as 1, lowest
                // bit first.
                int r = mode > pred ? mode - 1 : mode;
                cabac_size_bin(cb, 69, r & 1);
                cabac_size_bin(cb, 69, r >> 1 & 1);
                cabac_size_bin(cb, 69, r >> 2 & 1);
            }
        }
    }
    if (mb_kind_is_intra(kind)) {
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.chroma_modes[mb.i_left_xy] != 0;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.chroma_modes[mb.i_top_xy] != 0;
        int cm = chroma_mode_coded(mb.i_chroma_pred_mode);
        cabac_size_bin(cb, 64 + a + b, cm > 0);
        if (cm > 0) {
            // The chroma mode is a run of ones cut off at three: 1 sends 1, 0, while 3 sends 1, 1,
            // 1 without a stop bin.
            cabac_size_bin(cb, 67, cm > 1);
            if (cm > 1)
                cabac_size_bin(cb, 67, cm > 2);
        }
    } else if (kind != ZELK_MB_B_DIRECT) {
        if (kind == ZELK_MB_P_8X8)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                ZELK_CHECK(sub <= ZELK_PART_L0_8X8);
                cabac_size_bin(cb, 21, sub == ZELK_PART_L0_8X8);
                if (sub == ZELK_PART_L0_8X8)
                    continue;
                // After the first zero, 8x4 sends 0, 4x8 sends 1, 1 and 4x4 sends 1, 0.
                cabac_size_bin(cb, 22, sub != ZELK_PART_L0_8X4);
                if (sub != ZELK_PART_L0_8X4)
                    cabac_size_bin(cb, 23, sub == ZELK_PART_L0_4X8);
            }
        else if (kind == ZELK_MB_B_8X8)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                cabac_size_bin(cb, 36, sub != ZELK_PART_DIRECT_8X8);
                if (sub == ZELK_PART_DIRECT_8X8)
                    continue;
                ZELK_CHECK(sub == ZELK_PART_L0_8X8 || sub == ZELK_PART_L1_8X8 || sub == ZELK_PART_BI_8X8);
                // Bi takes five bins, 1, 1, 0, 0, 0. List 0 is 1, 0, 0 and list 1 is 1, 0, 1.
                cabac_size_bin(cb, 37, sub == ZELK_PART_BI_8X8);
                if (sub == ZELK_PART_BI_8X8) {
                    cabac_size_bin(cb, 38, 0);
                    cabac_size_bin(cb, 39, 0);
                    cabac_size_bin(cb, 39, 0);
                } else {
                    cabac_size_bin(cb, 39, sub == ZELK_PART_L1_8X8);
                }
            }
        inter_prediction(h, cb);
    }

    if (kind != ZELK_MB_I16X16) {
        cabac_size_cbp_luma(h, cb);
        cabac_size_cbp_chroma(h, cb);
    }
    // Inter macroblocks send the transform flag after the pattern, because it is present only when
    // luma has coefficients. Intra ones sent it before their modes.
    if (!mb_kind_is_intra(kind) && h->pps->b_transform_8x8_mode && transform_8x8_allowed(mb) && mb.i_cbp_luma)
        cabac_size_bin(cb, 399 + mb.cache.i_neighbours_8x8dct, mb.b_transform_8x8);
    // Without coded coefficients the quantiser change is left out too. The 16x16 intra kind always
    // gets here, since its DC block is signalled outside the pattern.
    if (mb.i_cbp_luma || mb.i_cbp_chroma || kind == ZELK_MB_I16X16) {
        qp_delta_bins(h, cb);
        residuals(h, cb);
    }
}

}  // namespace zelk
