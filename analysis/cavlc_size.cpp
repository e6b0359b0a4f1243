// CAVLC size estimation, element by element as the CAVLC writer codes the macroblock.
#include "analysis/cavlc_size.h"

#include "common/common.h"
#include "macroblock/cavlc.h"
#include "macroblock/mvd.h"
#include "macroblock/syntax.h"

namespace zelk {

namespace {

// Adds up code lengths in h->out.bs.i_bits_counted, the one running total that the element helpers
// share. cavlc_size_mb clears it and prices a whole macroblock: type, prediction data, coded block
// pattern, then residual. cavlc_size_partition_8x8 adds to the total it finds, so its caller
// decides where counting starts. Residual sizing also changes state: a non-zero entry of
// nonzero_counts means "has levels" on entry and is replaced by the real count, which later blocks
// read as neighbour context. Blocks must therefore be sized in coding order.
constexpr int block_coefficients[5] = {16, 15, 16, 4, 15};

// A level the lower profiles cannot code: priced so that no decision picks it.
constexpr int CAVLC_UNCODABLE_PENALTY = 2000;

inline void add(zelk_encoder *h, int bits) { h->out.bs.i_bits_counted += bits; }

inline int ue_length(uint32_t v) { return cavlc_ue_length(v); }
// Signed values map to unsigned codes, positives to odd and the rest to even: 3 becomes 5, -3
// becomes 6, and 0 stays 0 and costs one bit.
inline int se_length(int v) { return ue_length(v > 0 ? 2u * (uint32_t)v - 1 : 2u * (uint32_t)-v); }

// A range of 1 leaves two possible values, so one plain bit is enough. Callers pass the reference
// count minus one and skip the element when the count is 1, so range is at least 1.
int te_length(int range, int v) { return range == 1 ? 1 : ue_length((uint32_t)v); }

// The cache has rows of 8, so p - 1 is the left neighbour and p - 8 the one above. Both counts
// must be final before block p is priced.
int nc_class_at(zelk_encoder *h, int p) {
    const uint8_t *nnz = h->mb.cache.nonzero_counts;
    return cavlc_nc_class[cavlc_nc(nnz[p - 1], nnz[p - 8])];
}

void block_size(zelk_encoder *h, int cat, const int16_t *levels, int p) { cavlc_size_block(h, cat, levels, p); }

// Block indices run in 4x4 units, four per quarter: 4q + 1 lies to the right of 4q, and 4q + 2
// below it. Case 1 is thus two 8x4 halves, case 2 two 4x8 halves and the default four 4x4 blocks;
// the last argument is the width in the same units.
void sub_mvds(zelk_encoder *h, int list, int q, int sub) {
    switch (sub & 3) {
    case 3: cavlc_size_mvd(h, list, 4 * q, 2); break;
    case 1:
        cavlc_size_mvd(h, list, 4 * q, 2);
        cavlc_size_mvd(h, list, 4 * q + 2, 2);
        break;
    case 2:
        cavlc_size_mvd(h, list, 4 * q, 1);
        cavlc_size_mvd(h, list, 4 * q + 1, 1);
        break;
    default:
        for (int i = 0; i < 4; i++)
            cavlc_size_mvd(h, list, 4 * q + i, 1);
        break;
    }
}

// mb_type numbers for B slices. The row is the kind counted from ZELK_MB_B_L0_L0, the column the
// shape: 16x16, 16x8, 8x16. Rows whose halves use different lists have no 16x16 form and hold 0
// there.
constexpr uint8_t b_type_number[9][3] = {
    {1, 4, 5},  {0, 8, 9},  {0, 12, 13}, {0, 10, 11}, {2, 6, 7},
    {0, 14, 15}, {0, 16, 17}, {0, 18, 19}, {3, 20, 21},
};

int b_sub_number(int sub) {
    switch (sub) {
    case ZELK_PART_DIRECT_8X8: return 0;
    case ZELK_PART_L0_8X8: return 1;
    case ZELK_PART_L1_8X8: return 2;
    case ZELK_PART_BI_8X8: return 3;
    default: ZELK_CHECK(0); return 0;
    }
}

// The syntax numbers 8x8 as 0 and 4x4 as 3, so only these two need translating; the two values
// between already equal their syntax numbers.
int p_sub_number(int sub) { return sub == ZELK_PART_L0_8X8 ? 0 : sub == ZELK_PART_L0_4X4 ? 3 : sub; }

// Each plane has four AC blocks, from 16 for the first and from 20 for the second, so quarter 2
// covers blocks 18 and 22. The + 1 steps over the DC coefficient, which is coded separately.
void chroma_ac_quarter(zelk_encoder *h, int q) {
    for (int plane = 0; plane < 2; plane++) {
        int b = 16 + 4 * plane + q;
        block_size(h, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[b] + 1, block_cache_index[b]);
    }
}

}  // namespace

// An empty block still costs its coeff_token, whose length depends on the neighbours. The stored
// count stays non-zero, so sizing the same block again takes the same branch.
void cavlc_size_block(zelk_encoder *h, int cat, const int16_t *levels, int p) {
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    int cls = nc_class_at(h, p);
    if (nnz[p])
        nnz[p] = (uint8_t)cavlc_residual_size(h, cat, levels, cls);
    else
        add(h, cavlc_coeff_token_zero[cls].length);
}

// Takes the level after the first-level adjustment and adds to the counter itself. With s = 4 a
// code of 126 has prefix 7 and costs 4 + 7 + 1 = 12 bits.
int cavlc_level_size(zelk_encoder *h, int s, int level) {
    int code = cavlc_level_code(level);
    if ((code >> s) <= 14) {
        add(h, s + (code >> s) + 1);
    } else {
        // Escape form: prefix 15 takes 16 bits and its suffix 12, which makes 28. With s = 0 a
        // code of 126 leaves 126 - 15 - 15 = 96, well below the 4096 values that 12 bits hold.
        int rest = code - (15 << s) - (s == 0 ? 15 : 0);
        if (rest < 4096) {
            add(h, 28);
        } else if (h->sps->i_profile_idc >= 100) {
            // Each longer prefix p has a suffix of p - 3 bits and starts where the previous range
            // ended. A rest of 5000 drops to 904 at p = 16, which fits in 13 bits, so the cost is
            // 17 + 13 = 30 = 2p - 2.
            int p = 15;
            while (rest >= (1 << (p - 3))) {
                rest -= 1 << (p - 3);
                p++;
            }
            add(h, 2 * p - 2);
        } else {
            add(h, 28 + CAVLC_UNCODABLE_PENALTY);
        }
    }
    return cavlc_next_suffix_length(s, level);
}

// Needs at least one non-zero level, since the token table is indexed by total - 1. Returns the
// number of levels for the caller to store as the block's count.
int cavlc_residual_size(zelk_encoder *h, int cat, const int16_t *levels, int nc_class) {
    zelk_level_runs runs;
    runs.levels[1] = runs.levels[2] = 2;
    int total = h->quant_ops.levels_and_runs[cat](levels, &runs);
    ZELK_CHECK(total >= 1);
    int trailing = 0;
    while (trailing < 3 && trailing < total && (runs.levels[trailing] == 1 || runs.levels[trailing] == -1))
        trailing++;
    // Up to three leading ±1 levels are folded into the token and cost just a sign bit each.
    int bits = cavlc_coeff_token[nc_class][total - 1][trailing].length + trailing;
    int s = total > 10 && trailing < 3 ? 1 : 0;
    for (int i = trailing; i < total; i++) {
        int level = runs.levels[i];
        int coded = level;
        // With fewer than three trailing ones, the next level cannot be ±1, so its magnitude is
        // coded one smaller: 3 as 2, -2 as -1. After three trailing ones it may be ±1 and is coded
        // unchanged.
        if (i == trailing && trailing < 3)
            coded += level > 0 ? -1 : 1;
        if (coded >= -64 && coded < 64) {
            bits += cavlc_level_table[s][coded + 64].length;
        } else {
            // cavlc_level_size adds to the shared counter directly, so the local sum is flushed
            // and cleared here to avoid counting it twice.
            add(h, bits);
            bits = 0;
            cavlc_level_size(h, s, coded);
        }
        // Adapts on the real level, not the reduced one, which is why the value returned by
        // cavlc_level_size is ignored above.
        s = cavlc_next_suffix_length(s, level);
    }
    // A full block has no room for zeros, so total_zeros is left out. With levels at positions 0,
    // 1 and 4, i_last is 4 and zeros is 5 - 3 = 2; the first run uses up both and the loop ends.
    // The run of the final level is implied by what remains, hence total - 1.
    if (total < block_coefficients[cat]) {
        int zeros = runs.i_last + 1 - total;
        bits += cat == ZELK_BLOCK_CAT_CHROMA_DC ? cavlc_total_zeros_dc[total - 1][zeros].length
                                                : cavlc_total_zeros[total - 1][zeros].length;
        for (int i = 0; i < total - 1 && zeros > 0; i++) {
            int run = runs.runs[i];
            bits += cavlc_run_before[(zeros < 7 ? zeros : 7) - 1][run].length;
            zeros -= run;
        }
    }
    add(h, bits);
    return total;
}

void cavlc_size_qp_delta(zelk_encoder *h) {
    const zelk_mb_state &mb = h->mb;
    int d = mb.i_qp - mb.i_last_qp;
    // An I16x16 macroblock codes a delta even without any coefficients; in that case it is priced
    // as no change.
    if (mb.i_type == ZELK_MB_I16X16 && !mb.i_cbp_luma && !mb.i_cbp_chroma &&
        !mb.cache.nonzero_counts[CACHE_POS_LUMA_DC])
        d = 0;
    // QP wraps modulo 52, so the delta is brought into -26..25: 30 becomes -22 and -27 becomes 25.
    if (d < -26)
        d += 52;
    else if (d >= 26)
        d -= 52;
    add(h, se_length(d));
}

void cavlc_size_residual_8x8(zelk_encoder *h, int first, int last) {
    zelk_mb_state &mb = h->mb;
    uint8_t *nnz = mb.cache.nonzero_counts;
    for (int q = first; q <= last; q++) {
        if (!(mb.i_cbp_luma >> q & 1))
            continue;
        // CAVLC has no 8x8 block, so the coefficients are split over four 4x4 blocks. This
        // overwrites block4x4 for the quarter and must come before the loop that reads it.
        if (mb.b_transform_8x8)
            h->zigzag_ops.split8x8_for_cavlc(h->coefs.block4x4 + 4 * q, h->coefs.luma8x8[q],
                                             &nnz[quarter_cache_index[q]]);
        for (int i = 4 * q; i < 4 * q + 4; i++)
            block_size(h, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[i], block_cache_index[i]);
    }
}

// idx is the first 4x4 block of the partition and width its width in 4x4 units. The difference is
// not stored, because CAVLC lengths do not depend on neighbouring differences.
void cavlc_size_mvd(zelk_encoder *h, int list, int idx, int width) {
    int mvd[2];
    mb_mvd(h, list, idx, width, mvd);
    add(h, se_length(mvd[0]) + se_length(mvd[1]));
}

void cavlc_size_sub8x8_mvd(zelk_encoder *h, int q) { sub_mvds(h, 0, q, h->mb.i_sub_partition[q]); }

void cavlc_size_mb(zelk_encoder *h) {
    zelk_mb_state &mb = h->mb;
    uint8_t *nnz = mb.cache.nonzero_counts;
    const int kind = mb.i_type;
    const int slice = h->sh.i_type;
    // Intra types are numbered after the slice's own types, 5 in P and 23 in B slices.
    const int offset = slice == ZELK_SLICE_I ? 0 : slice == ZELK_SLICE_P ? 5 : 23;
    ZELK_CHECK(kind != ZELK_MB_PCM && kind != ZELK_MB_P_SKIP && kind != ZELK_MB_B_SKIP);
    h->out.bs.i_bits_counted = 0;

    // The field decoding flag is sent once per macroblock pair: with the top one, or with the
    // bottom one when the top was skipped.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || mb.types[mb.i_mb_xy - mb.i_mb_stride] == ZELK_MB_P_SKIP ||
                          mb.types[mb.i_mb_xy - mb.i_mb_stride] == ZELK_MB_B_SKIP))
        add(h, 1);

    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        add(h, ue_length(offset) + (h->pps->b_transform_8x8_mode ? 1 : 0));
        int step = mb.b_transform_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            int p = block_cache_index[i];
            int pred = intra_mode_coded(mb.cache.intra_modes[p - 1]);
            int top = intra_mode_coded(mb.cache.intra_modes[p - 8]);
            // The smaller neighbour mode is the prediction. An unavailable neighbour is negative
            // and so wins the minimum, which turns the prediction into 2 (DC). A match costs one
            // flag bit, a miss the flag plus three mode bits.
            pred = top < pred ? top : pred;
            if (pred < 0)
                pred = 2;
            add(h, intra_mode_coded(mb.cache.intra_modes[p]) == pred ? 1 : 4);
        }
        add(h, ue_length(chroma_mode_coded(mb.i_chroma_pred_mode)));
    } else if (kind == ZELK_MB_I16X16) {
        // The type number carries the mode and both coded block patterns. In a P slice, mode 2
        // with chroma 1 and luma set gives 5 + 1 + 2 + 4 + 12 = 24, which is 9 bits.
        add(h, ue_length(offset + 1 + intra16x16_mode_coded(mb.i_intra16x16_pred_mode) + 4 * mb.i_cbp_chroma +
                         (mb.i_cbp_luma ? 12 : 0)));
        add(h, ue_length(chroma_mode_coded(mb.i_chroma_pred_mode)));
    } else if (kind == ZELK_MB_P_8X8) {
        // When all four references are 0 the macroblock can use the type that implies them, so no
        // indices are priced.
        bool ref0 = true;
        for (int q = 0; q < 4; q++)
            ref0 &= mb.cache.refs[0][quarter_cache_index[q]] == 0;
        add(h, 5);  // ue(3) and ue(4) have the same length
        for (int q = 0; q < 4; q++) {
            ZELK_CHECK(mb.i_sub_partition[q] <= ZELK_PART_L0_8X8);
            add(h, ue_length(p_sub_number(mb.i_sub_partition[q])));
        }
        if (!ref0 && mb.i_ref_count[0] > 1)
            for (int q = 0; q < 4; q++)
                add(h, te_length(mb.i_ref_count[0] - 1, mb.cache.refs[0][quarter_cache_index[q]]));
        for (int q = 0; q < 4; q++)
            cavlc_size_sub8x8_mvd(h, q);
    } else if (kind == ZELK_MB_B_8X8) {
        add(h, ue_length(22));
        for (int q = 0; q < 4; q++)
            add(h, ue_length(b_sub_number(mb.i_sub_partition[q])));
        for (int list = 0; list < 2; list++)
            if (mb.i_ref_count[list] > 1)
                for (int q = 0; q < 4; q++)
                    if (sub_uses_list(mb.i_sub_partition[q], list))
                        add(h, te_length(mb.i_ref_count[list] - 1, mb.cache.refs[list][quarter_cache_index[q]]));
        for (int list = 0; list < 2; list++)
            for (int q = 0; q < 4; q++)
                if (sub_uses_list(mb.i_sub_partition[q], list))
                    cavlc_size_mvd(h, list, 4 * q, 2);
    } else if (kind == ZELK_MB_B_DIRECT) {
        add(h, 1);
    } else {
        int part = mb.i_partition;
        int shape = part == ZELK_PART_16X16 ? 0 : part == ZELK_PART_16X8 ? 1 : 2;
        add(h, ue_length(kind == ZELK_MB_P_L0 ? shape : b_type_number[kind - ZELK_MB_B_L0_L0][shape]));
        int parts = shape ? 2 : 1;
        // The second partition starts at block 8, the lower half, for 16x8 and at block 4, the
        // right half, for 8x16. Block 12 lies in both, so the reference lookup below needs no case
        // for the shape.
        int second = shape == 1 ? 8 : 4;
        int width = shape == 2 ? 2 : 4;
        int lists = slice_list_count(slice);
        for (int list = 0; list < lists; list++)
            if (mb.i_ref_count[list] > 1)
                for (int i = 0; i < parts; i++)
                    if (kind_uses_list(kind, list, i))
                        add(h, te_length(mb.i_ref_count[list] - 1, mb.cache.refs[list][block_cache_index[i ? 12 : 0]]));
        for (int list = 0; list < lists; list++)
            for (int i = 0; i < parts; i++)
                if (kind_uses_list(kind, list, i))
                    cavlc_size_mvd(h, list, i ? second : 0, width);
    }

    // I16x16 already has its pattern in the type number. The other kinds use separate code tables
    // for intra and inter.
    if (kind != ZELK_MB_I16X16) {
        int cbp = (mb.i_cbp_chroma << 4) | mb.i_cbp_luma;
        add(h, ue_length(mb_kind_is_intra(kind) ? cavlc_cbp_code_intra[cbp] : cavlc_cbp_code_inter[cbp]));
    }
    // Intra kinds paid for this flag along with their type; inter kinds send it only when there
    // are luma coefficients to transform.
    if (!mb_kind_is_intra(kind) && h->pps->b_transform_8x8_mode && transform_8x8_allowed(mb) && mb.i_cbp_luma)
        add(h, 1);

    if (kind == ZELK_MB_I16X16) {
        cavlc_size_qp_delta(h);
        // The DC block takes its context from the neighbours of block 0, but its count has its own
        // cache position and does not disturb the AC contexts.
        int cls = nc_class_at(h, block_cache_index[0]);
        if (nnz[CACHE_POS_LUMA_DC])
            nnz[CACHE_POS_LUMA_DC] = (uint8_t)cavlc_residual_size(h, ZELK_BLOCK_CAT_LUMA_DC, h->coefs.luma_dc, cls);
        else
            add(h, cavlc_coeff_token_zero[cls].length);
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++)
                block_size(h, ZELK_BLOCK_CAT_LUMA_AC, h->coefs.block4x4[i] + 1, block_cache_index[i]);
    } else if (mb.i_cbp_luma || mb.i_cbp_chroma) {
        cavlc_size_qp_delta(h);
        cavlc_size_residual_8x8(h, 0, 3);
    }
    // Pattern 1 means chroma DC only, 2 DC and AC. DC uses a fixed table class, so neighbours do
    // not matter.
    if (mb.i_cbp_chroma) {
        for (int plane = 0; plane < 2; plane++) {
            uint8_t &flag = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC];
            if (flag)
                flag = (uint8_t)cavlc_residual_size(h, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane],
                                                    CAVLC_CLASS_CHROMA_DC);
            else
                add(h, cavlc_coeff_token_zero[CAVLC_CLASS_CHROMA_DC].length);
        }
        if (mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                block_size(h, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1, block_cache_index[i]);
    }
}

// Prices motion, luma and chroma AC of one partition, plus the sub type for P_8X8; references,
// pattern, QP delta and chroma DC are not included. q is the partition's first quarter: 0 or 2 for
// 16x8, 0 or 1 for 8x16. The result is the running total, not just this partition's share.
int cavlc_size_partition_8x8(zelk_encoder *h, int q, int size) {
    zelk_mb_state &mb = h->mb;
    const int kind = mb.i_type;
    const int width = size == ZELK_BLOCK_16X8 ? 4 : 2;
    if (kind == ZELK_MB_P_8X8) {
        cavlc_size_sub8x8_mvd(h, q);
        add(h, ue_length(p_sub_number(mb.i_sub_partition[q])));
    } else if (kind == ZELK_MB_P_L0) {
        cavlc_size_mvd(h, 0, 4 * q, width);
    } else if (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_BI_BI) {
        for (int list = 0; list < 2; list++)
            if (kind_uses_list(kind, list, q != 0))
                cavlc_size_mvd(h, list, 4 * q, width);
    } else {
        for (int list = 0; list < 2; list++)
            if (sub_uses_list(mb.i_sub_partition[q], list))
                cavlc_size_mvd(h, list, 4 * q, 2);
    }
    cavlc_size_residual_8x8(h, q, q);
    chroma_ac_quarter(h, q);
    if (size != ZELK_BLOCK_8X8) {
        // The other quarter of a two-quarter partition is the right neighbour for 16x8 and the one
        // below for 8x16. Its motion is already counted, so only coefficients are added.
        int q2 = q + (size == ZELK_BLOCK_16X8 ? 1 : 2);
        cavlc_size_residual_8x8(h, q2, q2);
        chroma_ac_quarter(h, q2);
    }
    return h->out.bs.i_bits_counted;
}

}  // namespace zelk
