// CABAC binarisations of vector differences, references, quantiser changes and residual blocks.
#include "macroblock/cabac_writer.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "macroblock/mvd.h"
#include "macroblock/rectangle.h"
#include "macroblock/syntax.h"

namespace zelk {

// Indexed by b_field, then block category. The steps between bases are n - 1 contexts, because the
// last position of a block has no flag: 105 to 120 for 16 coefficients, 120 to 134 for 15, 149 to
// 152 for 4. The 8x8 category has only 15 contexts (402 to 416), which its offset table shares
// among 63 positions.
const int16_t cabac_significant_base[2][6] = {{105, 120, 134, 149, 152, 402}, {277, 292, 306, 321, 324, 436}};
const int16_t cabac_last_base[2][6] = {{166, 181, 195, 210, 213, 417}, {338, 353, 367, 382, 385, 451}};
// Shared by frame and field macroblocks. Chroma DC has 9 contexts (257 to 265) where the others
// have 10: offset 9 needs four earlier levels above 1, and that block holds only four levels in
// total.
const int16_t cabac_level_base[6] = {227, 237, 247, 257, 266, 426};

namespace {

// Coefficients by block category. The two categories of 15 are AC blocks, whose DC coefficient is
// coded separately.
constexpr int block_coefficients[6] = {16, 15, 16, 4, 15, 64};

// Level context state: 0-3 count the levels equal to 1 while none was larger,
// 4-7 the levels larger than 1.
constexpr uint8_t level_ctx_first[8] = {1, 2, 3, 4, 0, 0, 0, 0};
// Offset for the magnitude bins after the first one, by the same state.
constexpr uint8_t level_ctx_rest[8] = {5, 5, 5, 5, 6, 7, 8, 9};
// A level of 1 advances the count up to state 3, but leaves states 4 to 7 as they are: after one
// larger level the state never returns to the lower half.
constexpr uint8_t level_next_one[8] = {1, 2, 3, 3, 4, 5, 6, 7};
// A larger level moves any of the states 0-3 to 4, then on by one up to 7.
constexpr uint8_t level_next_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// Context increment of mvd prefix bin 1, 2, 3, 4 and later.
constexpr int mvd_prefix_inc(int bin) { return bin < 4 ? bin + 2 : 6; }

}  // namespace

// Codes one vector component and returns the capped magnitude that later blocks use as context. A
// neighbour sum of 0-2, 3-32 or more picks the first context. For mvd -3 the bins are 1, then 1,
// 1, 0 at offsets 3, 4, 5, then a bypass 1 for the sign. Zero is a single 0 bin without a sign.
int cabac_mvd_bins(zelk_cabac *cb, int ctx_base, int neighbour_sum, int mvd) {
    int mag = mvd < 0 ? -mvd : mvd;
    cabac_encode_bin(cb, ctx_base + (neighbour_sum > 2) + (neighbour_sum > 32), mag != 0);
    if (!mag)
        return 0;
    if (mag < 9) {
        for (int bin = 1; bin < mag; bin++)
            cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(bin), 1);
        cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(mag), 0);
    } else {
        // From 9 on the prefix is nine 1 bins, counting the first, with no closing 0. A magnitude
        // of 12 continues with the suffix for 3, the bypass bins 0011.
        for (int bin = 1; bin < 9; bin++)
            cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(bin), 1);
        cabac_bypass_expgolomb(cb, 3, mag - 9);
    }
    cabac_bypass_bin(cb, mvd < 0);
    // The cap lets a component fit the byte it is stored in. It must stay above 32, so that a
    // capped neighbour still selects the highest context.
    return mag < CABAC_MVD_STORE_MAX ? mag : CABAC_MVD_STORE_MAX;
}

// Unary code with a closing 0: ref 2 gives 1 at 54 + ctx_inc, 1 at 58 and 0 at 59.
void cabac_ref_idx_bins(zelk_cabac *cb, int ctx_inc, int ref) {
    ZELK_CHECK(ref >= 0 && ctx_inc >= 0 && ctx_inc <= 3);
    int ctx = 54 + ctx_inc;
    for (int i = 0; i < ref; i++) {
        cabac_encode_bin(cb, ctx, 1);
        ctx = i == 0 ? 58 : 59;
    }
    cabac_encode_bin(cb, ctx, 0);
}

// The same unary scheme as for references. cabac_qp_delta_code turns the signed difference into
// the number of 1 bins; ctx_inc must be 0 or 1, because 62 already belongs to the second bin.
void cabac_qp_delta_bins(zelk_cabac *cb, int ctx_inc, int d) {
    int k = cabac_qp_delta_code(d);
    int ctx = 60 + ctx_inc;
    for (int i = 0; i < k; i++) {
        cabac_encode_bin(cb, ctx, 1);
        ctx = i == 0 ? 62 : 63;
    }
    cabac_encode_bin(cb, ctx, 0);
}

// Codes the positions of the nonzero levels forwards, then their values backwards. The chroma DC
// levels 5, 0, -1, 0 with last = 2 give the position bins 1 0, 0, 1 1. Then comes -1 as 0 and sign
// 1, and 5 as 1, 1, 1, 1, 0 and sign 0.
void cabac_residual_bins(zelk_cabac *cb, int cat, const int16_t *levels, int last, int b_field,
                         const uint8_t *sig_offsets, const uint8_t *last_offsets) {
    ZELK_CHECK(cat >= 0 && cat <= ZELK_BLOCK_CAT_LUMA_8X8);
    ZELK_CHECK(cat == ZELK_BLOCK_CAT_LUMA_8X8 || (!sig_offsets && !last_offsets));
    if (cat == ZELK_BLOCK_CAT_LUMA_8X8) {
        if (!sig_offsets)
            sig_offsets = cabac_significant_8x8_offsets(b_field);
        if (!last_offsets)
            last_offsets = cabac_last_8x8_offsets();
    }
    int n = block_coefficients[cat];
    // A block without levels has no valid last. Callers must signal it by its coded_block_flag or
    // cbp bit and not call this.
    ZELK_CHECK(last >= 0 && last < n && levels[last] != 0);
    int sig = cabac_significant_base[b_field][cat];
    int last_ctx = cabac_last_base[b_field][cat];
    int16_t coded[64];
    int count = 0;
    // Stops before position n - 1: if no earlier level was marked as the last, the decoder infers
    // that the final one is nonzero.
    for (int i = 0; i < n - 1; i++) {
        int nonzero = levels[i] != 0;
        cabac_encode_bin(cb, sig + (sig_offsets ? sig_offsets[i] : i), nonzero);
        if (nonzero) {
            coded[count++] = levels[i];
            cabac_encode_bin(cb, last_ctx + (last_offsets ? last_offsets[i] : i), i == last);
            if (i == last)
                break;
        }
    }
    if (last == n - 1)
        coded[count++] = levels[last];

    int ctx_level = cabac_level_base[cat];
    int g = 0;
    // The context state g depends on the levels already coded, so the backward order is part of
    // the format.
    for (int i = count - 1; i >= 0; i--) {
        int level = coded[i];
        int v = (level < 0 ? -level : level) - 1;
        cabac_encode_bin(cb, ctx_level + level_ctx_first[g], v > 0);
        if (v > 0) {
            int rest = ctx_level + level_ctx_rest[g];
            // The first bin plus these make at most 14 ones. v = 4 gives four ones and a 0; v = 20
            // gives fourteen ones, no 0, and an order-0 Exp-Golomb suffix for 6.
            int ones = (v < 14 ? v : 14) - 1;
            for (int j = 0; j < ones; j++)
                cabac_encode_bin(cb, rest, 1);
            if (v < 14)
                cabac_encode_bin(cb, rest, 0);
            else
                cabac_bypass_expgolomb(cb, 0, v - 14);
            g = level_next_more[g];
        } else {
            g = level_next_one[g];
        }
        cabac_bypass_bin(cb, level < 0);
    }
}


// ---- macroblock layer ----

namespace {

bool is_skip(int kind) { return kind == ZELK_MB_P_SKIP || kind == ZELK_MB_B_SKIP; }

// B mb_type bin strings after the first bin, by kind 8..16 and shape (16x16, 16x8, 8x16).
struct bin_string {
    // Needed because leading zeros are part of a string: {2, 0b00} is two bins. A count of 0 marks
    // a combination that has no code.
    uint8_t count;
    uint8_t bins;  // most significant of count bits first
};
// The rows must follow the order of the kinds from ZELK_MB_B_L0_L0 on, which is subtracted to get
// the row.
constexpr bin_string b_type_bins[9][3] = {
    {{2, 0b00}, {5, 0b10001}, {5, 0b10010}},        // L0_L0
    {{0, 0}, {5, 0b10101}, {5, 0b10110}},           // L0_L1
    {{0, 0}, {6, 0b110000}, {6, 0b110001}},         // L0_BI
    {{0, 0}, {5, 0b10111}, {5, 0b11110}},           // L1_L0
    {{2, 0b01}, {5, 0b10011}, {5, 0b10100}},        // L1_L1
    {{0, 0}, {6, 0b110010}, {6, 0b110011}},         // L1_BI
    {{0, 0}, {6, 0b110100}, {6, 0b110101}},         // BI_L0
    {{0, 0}, {6, 0b110110}, {6, 0b110111}},         // BI_L1
    {{5, 0b10000}, {6, 0b111000}, {6, 0b111001}},   // BI_BI
};

// B mb_type bins after the first: the second at 30, the third at 31 after a
// second bin of 1 and at 32 after a 0, later ones at 32.
void b_type_rest(zelk_cabac *cb, bin_string s) {
    // Remembers the bin coded at 30. The string 10001 uses contexts 30, 31, 32, 32, 32, while 00
    // uses 30 and 32.
    int second = 0;
    for (int i = 0; i < s.count; i++) {
        int bin = s.bins >> (s.count - 1 - i) & 1;
        int ctx = i == 0 ? 30 : i == 1 ? (second ? 31 : 32) : 32;
        if (i == 0)
            second = bin;
        cabac_encode_bin(cb, ctx, bin);
    }
}

// Moving a byte out takes 8 from the pending bits and adds 8 here, so the sum does not depend on
// when bytes are written. It starts at -9, so only differences between two calls mean anything.
int bits_so_far(const zelk_cabac *cb) {
    return (int)(cb->p - cb->p_start + cb->i_outstanding_bytes) * 8 + cb->i_pending_bits;
}

void write_cbp(zelk_encoder *h, zelk_cabac *cb) {
    const zelk_mb_state &mb = h->mb;
    int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top, own = mb.i_cbp_luma;
    // Context 73 + a + 2b, a (b) set when the left (top) quarter has no coefficients.
    int q0 = own & 1, q1 = own >> 1 & 1, q2 = own >> 2 & 1, q3 = own >> 3 & 1;
    // Quarters run left to right, then down. The outer neighbours are the right column of the left
    // macroblock (bits 1 and 3) and the bottom row of the top one (bits 2 and 3). There is no
    // availability test here: the cached values must already have these bits set for a missing
    // neighbour, which H.264 counts as 0 in the context.
    cabac_encode_bin(cb, 73 + !(left >> 1 & 1) + 2 * !(top >> 2 & 1), q0);
    cabac_encode_bin(cb, 73 + !q0 + 2 * !(top >> 3 & 1), q1);
    cabac_encode_bin(cb, 73 + !(left >> 3 & 1) + 2 * !q0, q2);
    cabac_encode_bin(cb, 73 + !q2 + 2 * !q1, q3);
    // Bits 4-5 hold the neighbour's chroma value 0..2; a missing neighbour counts as 0.
    int la = (mb.i_avail & ZELK_MB_LEFT) ? left >> 4 & 3 : 0;
    int ta = (mb.i_avail & ZELK_MB_TOP) ? top >> 4 & 3 : 0;
    cabac_encode_bin(cb, 77 + (la != 0) + 2 * (ta != 0), mb.i_cbp_chroma != 0);
    if (mb.i_cbp_chroma)
        cabac_encode_bin(cb, 81 + (la == 2) + 2 * (ta == 2), mb.i_cbp_chroma >> 1);
}

void write_qp_delta(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    int d = mb.i_qp - mb.i_last_qp;
    // An Intra16x16 macroblock sends a difference even with nothing coded. Resetting i_qp here
    // keeps the encoder's quantiser equal to the one the decoder derives from a difference of 0.
    // cbps must be filled in for this macroblock beforehand.
    if (mb.i_type == ZELK_MB_I16X16 && !mb.cbps[mb.i_mb_xy]) {
        // Nothing coded at all: keep the previous quantiser.
        d = 0;
        mb.i_qp = mb.i_last_qp;
    }
    // Looks at the previous macroblock in coding order, not at a spatial neighbour; a negative
    // i_prev_xy means there is none.
    int inc = mb.i_last_dqp && mb.i_prev_xy >= 0 && mb.cbps[mb.i_prev_xy];
    cabac_qp_delta_bins(cb, inc, d);
}

// coded_block_flag of a 4x4 block at cache position p: context base + a + 2b.
void block_flag(zelk_cabac *cb, const uint8_t *nnz, int base, int p, int mask) {
    // The cache rows are 8 wide, so p - 8 is the block above. The mask decides about bit 7: a
    // neighbour value of 0x80 counts as coded with 0xff, and as empty with 0x7f.
    int a = (nnz[p - 1] & mask) != 0, b = (nnz[p - 8] & mask) != 0;
    cabac_encode_bin(cb, base + a + 2 * b, nnz[p] != 0);
}

void write_residuals(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    const uint8_t *nnz = mb.cache.nonzero_counts;
    bool intra = mb_kind_is_intra(mb.i_type);
    int mask = intra ? 0xff : 0x7f;
    int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
    if (mb.i_type == ZELK_MB_I16X16) {
        int coded = nnz[CACHE_POS_LUMA_DC] != 0;
        // The luma DC flag is sent whatever the luma cbp says. Bit 8 of the cached cbp values is
        // the neighbours' DC flag, read without an availability test.
        cabac_encode_bin(cb, 85 + (left >> 8 & 1) + 2 * (top >> 8 & 1), coded);
        if (coded)
            cabac_write_residual(h, cb, ZELK_BLOCK_CAT_LUMA_DC, h->coefs.luma_dc);
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++) {
                int p = block_cache_index[i];
                block_flag(cb, nnz, 89, p, 0xff);
                // The + 1 steps over the DC coefficient, which has gone out with the DC block, and
                // leaves the 15 of this category.
                if (nnz[p])
                    cabac_write_residual(h, cb, ZELK_BLOCK_CAT_LUMA_AC, h->coefs.block4x4[i] + 1);
            }
    } else {
        // 8x8 blocks have no coded_block_flag: their cbp bit says they have a level.
        for (int q = 0; q < 4; q++) {
            // Without its cbp bit a quarter writes nothing, not even block flags.
            if (!(mb.i_cbp_luma >> q & 1))
                continue;
            if (mb.b_transform_8x8) {
                cabac_write_residual(h, cb, ZELK_BLOCK_CAT_LUMA_8X8, h->coefs.luma8x8[q]);
                continue;
            }
            for (int i = 4 * q; i < 4 * q + 4; i++) {
                int p = block_cache_index[i];
                block_flag(cb, nnz, 93, p, mask);
                if (nnz[p])
                    cabac_write_residual(h, cb, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[i]);
            }
        }
    }
    if (!mb.i_cbp_chroma)
        return;
    for (int plane = 0; plane < 2; plane++) {
        // Bits 9 and 10 of the cached cbp are the U and V DC flags. A missing neighbour counts as
        // coded for an intra macroblock and as empty for an inter one.
        int bit = 9 + plane;
        int a = (mb.i_avail & ZELK_MB_LEFT) ? left >> bit & 1 : intra;
        int b = (mb.i_avail & ZELK_MB_TOP) ? top >> bit & 1 : intra;
        int coded = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC] != 0;
        cabac_encode_bin(cb, 97 + a + 2 * b, coded);
        if (coded)
            cabac_write_residual(h, cb, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane]);
    }
    // A chroma value of 1 means DC only, 2 means DC and AC. The DC blocks of both planes precede
    // the AC blocks.
    if (mb.i_cbp_chroma != 2)
        return;
    for (int i = 16; i < 24; i++) {
        int p = block_cache_index[i];
        block_flag(cb, nnz, 101, p, mask);
        if (nnz[p])
            cabac_write_residual(h, cb, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1);
    }
}

// mvd of a partition, stored over its w x hgt blocks.
void mvd_stored(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int w, int hgt) {
    // The stored magnitudes are context for the partitions that follow, so each partition has to
    // be stored before the next one is written.
    int pair = cabac_write_mvd(h, cb, list, idx, w);
    // {x, y} bytes in memory.
    uint8_t bytes[2] = {(uint8_t)(pair & 0xff), (uint8_t)(pair >> 8)};
    // Copied through memory so that x is the first byte on either byte order.
    uint16_t v;
    memcpy(&v, bytes, 2);
    cache_fill_rect(h->mb.cache.mvds[list][block_cache_index[idx]], w, hgt, 2, v);
}

// The syntax puts the reference indices of both lists before the first vector difference, hence
// separate loops over the same partitions. An index is left out when its list has a single
// reference.
void write_inter_prediction(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    int lists = slice_list_count(h->sh.i_type);
    if (mb.i_type == ZELK_MB_P_8X8 || mb.i_type == ZELK_MB_B_8X8) {
        for (int list = 0; list < lists; list++)
            if (mb.i_ref_count[list] > 1)
                for (int q = 0; q < 4; q++)
                    if (sub_uses_list(mb.i_sub_partition[q], list))
                        cabac_write_ref_idx(h, cb, list, 4 * q);
        for (int list = 0; list < lists; list++)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                if (!sub_uses_list(sub, list))
                    continue;
                // The low two bits give the shape for whichever list is used, so the sub-partition
                // values must keep that layout. Widths and heights are in 4x4 blocks; within a
                // quarter, + 1 is the block to the right and + 2 the one below.
                switch (sub & 3) {
                case 3: mvd_stored(h, cb, list, 4 * q, 2, 2); break;  // 8x8
                case 1:                                                // 8x4
                    mvd_stored(h, cb, list, 4 * q, 2, 1);
                    mvd_stored(h, cb, list, 4 * q + 2, 2, 1);
                    break;
                case 2:  // 4x8
                    mvd_stored(h, cb, list, 4 * q, 1, 2);
                    mvd_stored(h, cb, list, 4 * q + 1, 1, 2);
                    break;
                default:  // 4x4
                    for (int i = 0; i < 4; i++)
                        mvd_stored(h, cb, list, 4 * q + i, 1, 1);
                    break;
                }
            }
        return;
    }
    int part = mb.i_partition;
    // First block of the second partition in block order: 8 starts the lower half, 4 the upper
    // right quarter.
    int second = part == ZELK_PART_16X8 ? 8 : 4;
    int w = part == ZELK_PART_8X16 ? 2 : 4, hgt = part == ZELK_PART_16X8 ? 2 : 4;
    int parts = part == ZELK_PART_16X16 ? 1 : 2;
    for (int list = 0; list < lists; list++)
        if (mb.i_ref_count[list] > 1)
            for (int i = 0; i < parts; i++)
                if (kind_uses_list(mb.i_type, list, i))
                    cabac_write_ref_idx(h, cb, list, i ? second : 0);
    for (int list = 0; list < lists; list++)
        for (int i = 0; i < parts; i++)
            if (kind_uses_list(mb.i_type, list, i))
                mvd_stored(h, cb, list, i ? second : 0, w, hgt);
}

}  // namespace

// Contexts 11-13 in P slices and 24-26 otherwise, one step up for each available neighbour that
// was not skipped. It writes to h->cabac, not to a coder of the caller's choice.
void cabac_write_skip_flag(zelk_encoder *h, int flag) {
    const zelk_mb_state &mb = h->mb;
    int a = (mb.i_avail & ZELK_MB_LEFT) && !is_skip(mb.i_type_left);
    int b = (mb.i_avail & ZELK_MB_TOP) && !is_skip(mb.i_type_top);
    cabac_encode_bin(&h->cabac, (h->sh.i_type == ZELK_SLICE_P ? 11 : 24) + a + b, flag);
}

// The bins are the same in the slice types but the contexts differ, so the caller supplies them. P
// and B slices pass one context for both ctx2 and ctx3, and another for ctx4 and ctx5.
void cabac_write_intra_type(zelk_encoder *h, zelk_cabac *cb, int kind, int ctx0, int ctx1, int ctx2, int ctx3,
                            int ctx4, int ctx5) {
    const zelk_mb_state &mb = h->mb;
    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        // Intra 4x4 and 8x8 share this bin; the transform flag written later tells them apart.
        cabac_encode_bin(cb, ctx0, 0);
    } else if (kind == ZELK_MB_PCM) {
        cabac_encode_bin(cb, ctx0, 1);
        // This codes the terminate bin as 1 and flushes. The caller must then append the samples
        // and reset the coder.
        cabac_coder_finish(h, cb);
    } else {
        int m = intra16x16_mode_coded(mb.i_intra16x16_pred_mode);
        cabac_encode_bin(cb, ctx0, 1);
        // The terminate bin 0 separates Intra16x16 from PCM.
        cabac_terminal_bin(cb);
        cabac_encode_bin(cb, ctx1, mb.i_cbp_luma != 0);
        if (!mb.i_cbp_chroma) {
            cabac_encode_bin(cb, ctx2, 0);
        } else {
            cabac_encode_bin(cb, ctx2, 1);
            cabac_encode_bin(cb, ctx3, mb.i_cbp_chroma >> 1);
        }
        cabac_encode_bin(cb, ctx4, m >> 1);
        cabac_encode_bin(cb, ctx5, m & 1);
    }
}

// A neighbour raises the context only with an index above 0, so negative entries count as 0.
// Skipped and direct neighbours are excluded, because their index was not transmitted.
void cabac_write_ref_idx(zelk_encoder *h, zelk_cabac *cb, int list, int idx) {
    const zelk_mb_cache &c = h->mb.cache;
    int p = block_cache_index[idx];
    int a = c.refs[list][p - 1] > 0 && !c.skip_direct[p - 1];
    int b = c.refs[list][p - 8] > 0 && !c.skip_direct[p - 8];
    cabac_ref_idx_bins(cb, a + 2 * b, c.refs[list][p]);
}

// The context sums come from the stored magnitudes to the left and above, so the cache around the
// block must be current. Returns y in the high byte and x in the low byte, which works because
// both are capped.
int cabac_write_mvd(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int width) {
    const zelk_mb_cache &c = h->mb.cache;
    int p = block_cache_index[idx];
    int mvd[2];
    mb_mvd(h, list, idx, width, mvd);
    int x = cabac_mvd_bins(cb, CABAC_CTX_MVD_X, c.mvds[list][p - 1][0] + c.mvds[list][p - 8][0], mvd[0]);
    int y = cabac_mvd_bins(cb, CABAC_CTX_MVD_Y, c.mvds[list][p - 1][1] + c.mvds[list][p - 8][1], mvd[1]);
    return (y << 8) + x;
}

// The block must hold a nonzero level, since the position of the last one drives the coding.
void cabac_write_residual(zelk_encoder *h, zelk_cabac *cb, int cat, const int16_t *levels) {
    int last = h->quant_ops.last_nonzero[cat](levels);
    cabac_residual_bins(cb, cat, levels, last, h->mb.b_interlaced);
}

// Writes one macroblock in syntax order: field flag, type, prediction data, cbp, transform flag,
// quantiser change, residual. Skipped kinds must not come here, as the type code below has no bins
// for them. Bits up to the cbp are counted as i_bits_mv, the rest as i_bits_texture.
void cabac_write_macroblock(zelk_encoder *h, zelk_cabac *cb) {
    zelk_mb_state &mb = h->mb;
    int kind = mb.i_type;
    int slice = h->sh.i_type;
    int start = bits_so_far(cb);

    // A macroblock pair sends its field flag once: with the top one (even row), or with the bottom
    // one if the top was skipped.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || is_skip(mb.types[mb.i_mb_xy - mb.i_mb_stride])))
        cabac_encode_bin(cb, 70 + mb.cache.i_neighbours_interlaced, mb.b_interlaced);

    if (slice == ZELK_SLICE_I) {
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.i_type_left != ZELK_MB_I4X4;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.i_type_top != ZELK_MB_I4X4;
        cabac_write_intra_type(h, cb, kind, 3 + a + b, 6, 7, 8, 9, 10);
    } else if (slice == ZELK_SLICE_P) {
        // The bins are 000 for 16x16, 001 for 8x8, 010 for 8x16 and 011 for 16x8; a leading 1
        // announces an intra type.
        if (kind == ZELK_MB_P_L0) {
            cabac_encode_bin(cb, 14, 0);
            if (mb.i_partition == ZELK_PART_16X16) {
                cabac_encode_bin(cb, 15, 0);
                cabac_encode_bin(cb, 16, 0);
            } else {
                cabac_encode_bin(cb, 15, 1);
                cabac_encode_bin(cb, 17, mb.i_partition == ZELK_PART_16X8);
            }
        } else if (kind == ZELK_MB_P_8X8) {
            cabac_encode_bin(cb, 14, 0);
            cabac_encode_bin(cb, 15, 0);
            cabac_encode_bin(cb, 16, 1);
        } else {
            cabac_encode_bin(cb, 14, 1);
            cabac_write_intra_type(h, cb, kind, 17, 18, 19, 19, 20, 20);
        }
    } else {
        // A missing, skipped or direct neighbour adds nothing to the context.
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.i_type_left != ZELK_MB_B_SKIP && mb.i_type_left != ZELK_MB_B_DIRECT;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.i_type_top != ZELK_MB_B_SKIP && mb.i_type_top != ZELK_MB_B_DIRECT;
        cabac_encode_bin(cb, 27 + a + b, kind != ZELK_MB_B_DIRECT);
        if (kind == ZELK_MB_B_8X8) {
            b_type_rest(cb, {5, 0b11111});
        } else if (mb_kind_is_intra(kind)) {
            // An escape string: the intra type follows with its own contexts.
            b_type_rest(cb, {5, 0b11101});
            cabac_write_intra_type(h, cb, kind, 32, 33, 34, 34, 35, 35);
        } else if (kind != ZELK_MB_B_DIRECT) {
            int shape = mb.i_partition == ZELK_PART_16X16 ? 0 : mb.i_partition == ZELK_PART_16X8 ? 1 : 2;
            bin_string s = b_type_bins[kind - ZELK_MB_B_L0_L0][shape];
            ZELK_CHECK(s.count);  // only the uniform kinds have a 16x16 shape
            b_type_rest(cb, s);
        }
    }

    if (kind == ZELK_MB_PCM) {
        // The engine is flushed: the samples follow on a byte boundary.
        for (int y = 0; y < 16; y++, cb->p += 16)
            memcpy(cb->p, mb.p_fenc[0] + y * 16, 16);
        // The source rows are 16 bytes apart for chroma too. Luma and both planes add up to 256 +
        // 2 * 64 = 384 bytes.
        for (int plane = 1; plane < 3; plane++)
            for (int y = 0; y < 8; y++, cb->p += 8)
                memcpy(cb->p, mb.p_fenc[plane] + y * 16, 8);
        cabac_reset_coder(cb);
        // Leaves before the statistics, so PCM bits are counted in neither total.
        return;
    }

    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        if (h->pps->b_transform_8x8_mode)
            cabac_encode_bin(cb, 399 + mb.cache.i_neighbours_8x8dct, mb.b_transform_8x8);
        // With the 8x8 transform there is one mode per quarter. The flag therefore has to precede
        // the modes.
        int step = mb.b_transform_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            int p = block_cache_index[i];
            // The smaller of the left and upper modes is the prediction. A negative one, when a
            // neighbour has no usable mode, turns it into 2, the DC mode.
            int pred = std::min(intra_mode_coded(mb.cache.intra_modes[p - 1]), intra_mode_coded(mb.cache.intra_modes[p - 8]));
            if (pred < 0)
                pred = 2;
            int mode = intra_mode_coded(mb.cache.intra_modes[p]);
            if (mode == pred) {
                cabac_encode_bin(cb, 68, 1);
            } else {
                cabac_encode_bin(cb, 68, 0);
                // A mode equal to the prediction is already ruled out, so higher ones move down by
                // one and nine modes fit in 3 bits. With prediction 2, mode 5 becomes 4 and goes
                // out low bit first as 0, 0, 1.
                int r = mode > pred ? mode - 1 : mode;
                cabac_encode_bin(cb, 69, r & 1);
                cabac_encode_bin(cb, 69, r >> 1 & 1);
                cabac_encode_bin(cb, 69, r >> 2 & 1);
            }
        }
    }
    if (mb_kind_is_intra(kind)) {
        // Only the stored mode is tested and not the neighbour's type, so chroma_modes must be 0
        // for inter macroblocks.
        int a = (mb.i_avail & ZELK_MB_LEFT) && mb.chroma_modes[mb.i_left_xy] != 0;
        int b = (mb.i_avail & ZELK_MB_TOP) && mb.chroma_modes[mb.i_top_xy] != 0;
        int cm = chroma_mode_coded(mb.i_chroma_pred_mode);
        // Truncated unary: 0, 10, 110 and 111 for modes 0 to 3.
        cabac_encode_bin(cb, 64 + a + b, cm > 0);
        if (cm > 0) {
            cabac_encode_bin(cb, 67, cm > 1);
            if (cm > 1)
                cabac_encode_bin(cb, 67, cm > 2);
        }
    } else if (kind != ZELK_MB_B_DIRECT) {
        if (kind == ZELK_MB_P_8X8)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                ZELK_CHECK(sub <= ZELK_PART_L0_8X8);
                // 8x8 is 1, 8x4 is 00, 4x8 is 011 and 4x4 is 010.
                cabac_encode_bin(cb, 21, sub == ZELK_PART_L0_8X8);
                if (sub == ZELK_PART_L0_8X8)
                    continue;
                cabac_encode_bin(cb, 22, sub != ZELK_PART_L0_8X4);
                if (sub != ZELK_PART_L0_8X4)
                    cabac_encode_bin(cb, 23, sub == ZELK_PART_L0_4X8);
            }
        else if (kind == ZELK_MB_B_8X8)
            for (int q = 0; q < 4; q++) {
                int sub = mb.i_sub_partition[q];
                // Direct is 0, L0 is 100, L1 is 101 and BI is 11000. A direct quarter has no index
                // or vector either.
                cabac_encode_bin(cb, 36, sub != ZELK_PART_DIRECT_8X8);
                if (sub == ZELK_PART_DIRECT_8X8)
                    continue;
                ZELK_CHECK(sub == ZELK_PART_L0_8X8 || sub == ZELK_PART_L1_8X8 || sub == ZELK_PART_BI_8X8);
                cabac_encode_bin(cb, 37, sub == ZELK_PART_BI_8X8);
                if (sub == ZELK_PART_BI_8X8) {
                    cabac_encode_bin(cb, 38, 0);
                    cabac_encode_bin(cb, 39, 0);
                    cabac_encode_bin(cb, 39, 0);
                } else {
                    cabac_encode_bin(cb, 39, sub == ZELK_PART_L1_8X8);
                }
            }
        write_inter_prediction(h, cb);
    }
    h->stat.frame.i_bits_mv += bits_so_far(cb) - start;
    start = bits_so_far(cb);

    // Intra16x16 carries its cbp inside the macroblock type.
    if (kind != ZELK_MB_I16X16)
        write_cbp(h, cb);
    // Inter macroblocks send the flag after the cbp, because it is present only when luma is
    // coded; intra ones sent it before their modes.
    if (!mb_kind_is_intra(kind) && h->pps->b_transform_8x8_mode && transform_8x8_allowed(mb) && mb.i_cbp_luma)
        cabac_encode_bin(cb, 399 + mb.cache.i_neighbours_8x8dct, mb.b_transform_8x8);
    if (mb.i_cbp_luma || mb.i_cbp_chroma || kind == ZELK_MB_I16X16) {
        // Must precede the residual in the stream, and may put mb.i_qp back to the previous
        // quantiser.
        write_qp_delta(h, cb);
        write_residuals(h, cb);
    }
    h->stat.frame.i_bits_texture += bits_so_far(cb) - start;
}

}  // namespace zelk
