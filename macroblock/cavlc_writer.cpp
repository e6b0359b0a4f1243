// CAVLC residual blocks and level escapes.
#include "macroblock/cavlc.h"

#include "common/common.h"
#include "macroblock/mvd.h"
#include "macroblock/syntax.h"

namespace zelk {

namespace {

// Coefficients of a block by category.
constexpr int block_coefficients[5] = {16, 15, 16, 4, 15};

inline void write_vlc(zelk_bitstream *s, zelk_vlc v) { bits_write(s, v.length, v.code); }

}  // namespace

void cavlc_level_table_build() {}

// The bound of 2063 comes from the negative side: -2063 has levelCode 2 * 2063 - 1 = 4125 = 30 +
// 4095, the last value that fits, while -2064 would give 4127.
int cavlc_level_limit(zelk_encoder *h) {
    return h->sps->i_profile_idc < 100 ? CAVLC_LEVEL_MAX_12BIT : 32767;
}

// Changes the array in place; a level equal to the limit stays and is not counted. With the limit
// 32767 the only value that still changes is -32768, which becomes -32767.
int cavlc_clip_levels(int16_t *levels, int n, int limit) {
    int clipped = 0;
    for (int i = 0; i < n; i++) {
        if (levels[i] > limit) {
            levels[i] = (int16_t)limit;
            clipped++;
        } else if (levels[i] < -limit) {
            levels[i] = (int16_t)-limit;
            clipped++;
        }
    }
    return clipped;
}

// Splits levelCode into a unary prefix and a suffix, as the table builder does, but for magnitudes
// the table does not hold. Larger codes move from the plain form to prefix 15 with 12 bits, then
// to longer prefixes where the profile permits them.
int cavlc_level_escape_write(zelk_encoder *h, int s, int level) {
    zelk_bitstream *bs = &h->out.bs;
    int code = cavlc_level_code(level);
    int prefix = code >> s;
    if (prefix <= 14 || (s == 0 && code < 30)) {
        // Value code + 2 in 19 bits is 14 zeros, the stop bit and code - 14 in 4 bits: code 20
        // gives 22, which is 16 + 6.
        if (s == 0 && code >= 14) {
            // Prefix 14 at suffix length 0 carries a 4-bit suffix.
            bits_write(bs, 19, (uint32_t)(code + 2));
        } else {
            // A value of 1 in prefix + 1 bits is the unary prefix with its stop bit. Level 64 at s
            // = 6 has code 126, so prefix 1 and suffix 62.
            bits_write(bs, prefix + 1, 1);
            bits_write(bs, s, (uint32_t)(code & ((1 << s) - 1)));
        }
    } else {
        // The remainder above the codes that shorter prefixes cover. Suffix length 0 gives up 15
        // more because its prefix 14 already spans codes 14..29, so level 64 at s = 0 leaves 126 -
        // 30 = 96.
        int rest = code - (15 << s) - (s == 0 ? 15 : 0);
        if (rest < 4096) {
            bits_write(bs, 16, 1);
            bits_write(bs, 12, (uint32_t)rest);
        } else if (h->sps->i_profile_idc >= 100) {
            // Each prefix p from 15 on has p - 3 suffix bits and starts where the one before it
            // ended. A remainder of 5000 exceeds the 4096 values of prefix 15, so it becomes 904
            // with prefix 16 and 13 suffix bits.
            int p = 15;
            while (rest >= (1 << (p - 3))) {
                rest -= 1 << (p - 3);
                p++;
            }
            // The zeros and the stop bit go out separately, since p grows with the level.
            bits_write(bs, p, 0);
            bits_write(bs, 1, 1);
            bits_write(bs, p - 3, (uint32_t)rest);
        } else {
            library_log(h, ZELK_LOG_WARNING, "OVERFLOW levelcode=%d is only allowed in High Profile\n", rest);
            // The largest 12-bit remainder of the same sign (the remainder's parity is the sign).
            bits_write(bs, 16, 1);
            // The remainder keeps the parity of levelCode because an even number was subtracted:
            // 4094 therefore stands for a positive level and 4095 for a negative one.
            bits_write(bs, 12, (uint32_t)(4094 + (rest & 1)));
        }
    }
    // Gives the same result as cavlc_next_suffix_length: suffix length 0 first counts as 1, then
    // grows once more if the magnitude passes 3. It judges the level as passed in, so a caller
    // that reduced the level must work from the original value instead.
    int t = s > 0 ? s : 1;
    int mag = level < 0 ? -level : level;
    return t < 6 && mag > (3 << (t - 1)) ? t + 1 : t;
}

// Writes coeff_token, the signs of the trailing ones, the other levels, total_zeros and the runs,
// in that order. The block is walked from its highest-frequency non-zero level down, which is the
// order of runs.levels and runs.runs.
int cavlc_write_residual(zelk_encoder *h, int cat, const int16_t *levels, int nc_class) {
    ZELK_CHECK(cat >= 0 && cat < 5 && nc_class >= 0 && nc_class < 5);
    zelk_bitstream *bs = &h->out.bs;
    zelk_level_runs runs;
    // Entries past TotalCoeff read as 2, so they never count as trailing ones.
    runs.levels[1] = runs.levels[2] = 2;
    int total = h->quant_ops.levels_and_runs[cat](levels, &runs);
    // The tables below are indexed by total - 1, so an all-zero block must not get here; callers
    // write the zero token for it.
    ZELK_CHECK(total >= 1);

    int trailing = 0;
    // One bit per trailing one, the first one read ending up highest: levels -1, 1, -1 give binary
    // 101. With no trailing ones the write below has length 0.
    uint32_t signs = 0;
    while (trailing < 3 && trailing < total && (runs.levels[trailing] == 1 || runs.levels[trailing] == -1)) {
        signs = (signs << 1) | (runs.levels[trailing] < 0);
        trailing++;
    }
    write_vlc(bs, cavlc_coeff_token[nc_class][total - 1][trailing]);
    bits_write(bs, trailing, signs);

    // A block with many levels and few trailing ones starts at suffix length 1, as large levels
    // are likely. The decoder derives the same start from coeff_token, so nothing signals it.
    int s = total > 10 && trailing < 3 ? 1 : 0;
    for (int i = trailing; i < total; i++) {
        int level = runs.levels[i];
        int coded = level;
        if (i == trailing && trailing < 3)
            coded += level > 0 ? -1 : 1;  // the first level after fewer than 3 trailing ones is never +-1
        // The range test is on the reduced value: a first level of 64 is coded as 63 and still
        // uses the table, while a later 64 goes to the escape writer.
        if (coded >= -64 && coded < 64) {
            const zelk_level_code &e = cavlc_level_table[s][coded + 64];
            bits_write(bs, e.length, e.code);
        } else {
            cavlc_level_escape_write(h, s, coded);
        }
        // Adaptation follows the real level, not the reduced one. A first level of 4 at s = 0 is
        // coded as 3, yet must lead to suffix length 2, because the decoder adapts after restoring
        // the level.
        s = cavlc_next_suffix_length(s, level);
    }

    // A full block has no room for zeros, so neither total_zeros nor runs are sent. This also
    // keeps total - 1 within the tables, which have no row for a full block.
    if (total < block_coefficients[cat]) {
        // Zeros below the last non-zero level: with i_last = 5 and 3 levels there are 6 - 3 = 3.
        int zeros = runs.i_last + 1 - total;
        if (cat == ZELK_BLOCK_CAT_CHROMA_DC)
            write_vlc(bs, cavlc_total_zeros_dc[total - 1][zeros]);
        else
            write_vlc(bs, cavlc_total_zeros[total - 1][zeros]);
        // The run of the final level is never sent, since it is whatever zeros remain, and the
        // loop also ends once none are left. With 3 zeros and runs 2 and 1, the rows used are
        // those for 3 and then 1.
        for (int i = 0; i < total - 1 && zeros > 0; i++) {
            int run = runs.runs[i];
            write_vlc(bs, cavlc_run_before[(zeros < 7 ? zeros : 7) - 1][run]);
            zeros -= run;
        }
    }
    return total;
}

// ---- macroblock layer ----

namespace {

// B mb_type numbers by kind 8..16 and shape (16x16, 16x8, 8x16); 0 where the shape has none.
constexpr uint8_t b_type_number[9][3] = {
    {1, 4, 5},  {0, 8, 9},  {0, 12, 13}, {0, 10, 11}, {2, 6, 7},
    {0, 14, 15}, {0, 16, 17}, {0, 18, 19}, {3, 20, 21},
};

// B sub_mb_type numbers of the 8x8 kinds the analysis produces.
int b_sub_number(int sub) {
    // Only whole 8x8 shapes have a number here, which is why the B_8X8 branch writes a single mvd
    // of width 2 per quarter and list.
    switch (sub) {
    case ZELK_PART_DIRECT_8X8: return 0;
    case ZELK_PART_L0_8X8: return 1;
    case ZELK_PART_L1_8X8: return 2;
    case ZELK_PART_BI_8X8: return 3;
    default: ZELK_CHECK(0); return 0;
    }
}

// The range is the highest reference index, so with a single reference there is nothing to code;
// callers test i_ref_count > 1 first.
void write_te_ref(zelk_encoder *h, int list, int idx) {
    bits_write_te(&h->out.bs, h->mb.i_ref_count[list] - 1, (uint32_t)h->mb.cache.refs[list][block_cache_index[idx]]);
}

// A block of category cat at cache position p with its own nC: the block coder when
// its count is non-zero, else the zero token; the count becomes TotalCoeff.
void write_block(zelk_encoder *h, int cat, const int16_t *levels, int p) {
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    // The cache is 8 entries wide, so p - 1 is the left block and p - 8 the top one. Counts 2 and
    // 3 give nC 3, class 1; with an unavailable top, 3 + 0x80 gives 3 after masking.
    int cls = cavlc_nc_class[cavlc_nc(nnz[p - 1], nnz[p - 8])];
    if (nnz[p]) {
        // Later blocks take this entry as their neighbour count, so blocks must be written in
        // coding order and the stored value must be the true TotalCoeff.
        nnz[p] = (uint8_t)cavlc_write_residual(h, cat, levels, cls);
    } else {
        bits_write(&h->out.bs, cavlc_coeff_token_zero[cls].length, cavlc_coeff_token_zero[cls].code);
    }
}

void write_sub_mvds(zelk_encoder *h, int list, int q, int sub) {
    // The low two bits hold the shape whichever list is used. Block 4 * q is the quarter's top
    // left, + 1 lies to its right and + 2 below it.
    switch (sub & 3) {
    case 3: cavlc_write_mvd(h, list, 4 * q, 2); break;  // 8x8
    case 1:                                              // 8x4
        cavlc_write_mvd(h, list, 4 * q, 2);
        cavlc_write_mvd(h, list, 4 * q + 2, 2);
        break;
    case 2:  // 4x8
        cavlc_write_mvd(h, list, 4 * q, 1);
        cavlc_write_mvd(h, list, 4 * q + 1, 1);
        break;
    default:
        for (int i = 0; i < 4; i++)
            cavlc_write_mvd(h, list, 4 * q + i, 1);
        break;
    }
}

}  // namespace

void cavlc_write_mvd(zelk_encoder *h, int list, int idx, int width) {
    int mvd[2];
    mb_mvd(h, list, idx, width, mvd);
    bits_write_se(&h->out.bs, mvd[0]);
    bits_write_se(&h->out.bs, mvd[1]);
}

// Writes the prediction syntax first, then coded_block_pattern, the quantiser delta and the
// residual. Besides the count cache it may change mb.i_qp, so code that needs the final quantiser
// must read it afterwards.
void cavlc_write_macroblock(zelk_encoder *h) {
    zelk_mb_state &mb = h->mb;
    zelk_bitstream *bs = &h->out.bs;
    uint8_t *nnz = mb.cache.nonzero_counts;
    int kind = mb.i_type;
    int slice = h->sh.i_type;
    // Intra types are numbered after the inter types of the slice: 5 of them in P and 23 in B, so
    // PCM is 25, 30 or 48.
    int offset = slice == ZELK_SLICE_I ? 0 : slice == ZELK_SLICE_P ? 5 : 23;
    int start = bits_position(bs);

    // The field flag belongs to the macroblock pair. The top macroblock carries it, and the bottom
    // one does so only when the one above was skipped and sent none.
    if (h->sh.b_mbaff && (!(mb.i_mb_y & 1) || mb.types[mb.i_mb_xy - mb.i_mb_stride] == ZELK_MB_P_SKIP ||
                          mb.types[mb.i_mb_xy - mb.i_mb_stride] == ZELK_MB_B_SKIP))
        bits_write1(bs, mb.b_interlaced);

    if (kind == ZELK_MB_PCM) {
        bits_write_ue(bs, offset + 25);
        // Zero bits up to the next byte boundary, as the PCM samples must start byte aligned.
        bits_write(bs, bs->i_left & 7, 0);
        h->stat.frame.i_bits_mv += bits_position(bs) - start;
        start = bits_position(bs);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                bits_write(bs, 8, mb.p_fenc[0][y * 16 + x]);
        // Both chroma planes are 8x8 but are stored with the same stride of 16 as luma.
        for (int plane = 1; plane < 3; plane++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    bits_write(bs, 8, mb.p_fenc[plane][y * 16 + x]);
        h->stat.frame.i_bits_texture += bits_position(bs) - start;
        // PCM carries no coded_block_pattern, quantiser delta or residual, and its bits are
        // already counted above.
        return;
    }

    if (kind == ZELK_MB_I4X4 || kind == ZELK_MB_I8X8) {
        bits_write_ue(bs, offset);
        // Intra sends the transform flag before the modes because it decides whether 4 or 16 of
        // them follow. Inter macroblocks send it after coded_block_pattern.
        if (h->pps->b_transform_8x8_mode)
            bits_write1(bs, mb.b_transform_8x8);
        int step = mb.b_transform_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += step) {
            int p = block_cache_index[i];
            int pred = intra_mode_coded(mb.cache.intra_modes[p - 1]);
            int top = intra_mode_coded(mb.cache.intra_modes[p - 8]);
            // The prediction is the smaller of the left and top modes; a negative one, from either
            // side, makes it 2 (DC).
            pred = top < pred ? top : pred;
            if (pred < 0)
                pred = 2;
            // A mode equal to the prediction costs one bit. Otherwise 3 bits suffice because the
            // predicted value is skipped: with prediction 2, mode 5 is sent as 4 and mode 1 as 1,
            // under a leading zero bit.
            int mode = intra_mode_coded(mb.cache.intra_modes[p]);
            if (mode == pred)
                bits_write1(bs, 1);
            else
                bits_write(bs, 4, (uint32_t)(mode > pred ? mode - 1 : mode));
        }
        bits_write_ue(bs, chroma_mode_coded(mb.i_chroma_pred_mode));
    } else if (kind == ZELK_MB_I16X16) {
        bits_write_ue(bs, offset + 1 + intra16x16_mode_coded(mb.i_intra16x16_pred_mode) + 4 * mb.i_cbp_chroma +
                              (mb.i_cbp_luma ? 12 : 0));
        bits_write_ue(bs, chroma_mode_coded(mb.i_chroma_pred_mode));
    } else if (kind == ZELK_MB_P_8X8) {
        // When all four quarters use reference 0, type 4 says so and the reference indices are
        // left out.
        bool ref0 = true;
        for (int q = 0; q < 4; q++)
            ref0 &= mb.cache.refs[0][quarter_cache_index[q]] == 0;
        bits_write_ue(bs, ref0 ? 4 : 3);
        for (int q = 0; q < 4; q++) {
            int sub = mb.i_sub_partition[q];
            ZELK_CHECK(sub <= ZELK_PART_L0_8X8);
            // sub_mb_type: 8x8 0, 8x4 1, 4x8 2, 4x4 3.
            bits_write_ue(bs, sub == ZELK_PART_L0_8X8 ? 0 : sub == ZELK_PART_L0_4X4 ? 3 : sub);
        }
        if (!ref0 && mb.i_ref_count[0] > 1)
            for (int q = 0; q < 4; q++)
                write_te_ref(h, 0, 4 * q);
        for (int q = 0; q < 4; q++)
            write_sub_mvds(h, 0, q, mb.i_sub_partition[q]);
    } else if (kind == ZELK_MB_B_8X8) {
        bits_write_ue(bs, 22);
        for (int q = 0; q < 4; q++)
            bits_write_ue(bs, b_sub_number(mb.i_sub_partition[q]));
        // All reference indices precede all vector differences, and within each group list 0 comes
        // before list 1. Quarters that do not use a list send nothing for it.
        for (int list = 0; list < 2; list++)
            if (mb.i_ref_count[list] > 1)
                for (int q = 0; q < 4; q++)
                    if (sub_uses_list(mb.i_sub_partition[q], list))
                        write_te_ref(h, list, 4 * q);
        for (int list = 0; list < 2; list++)
            for (int q = 0; q < 4; q++)
                if (sub_uses_list(mb.i_sub_partition[q], list))
                    cavlc_write_mvd(h, list, 4 * q, 2);
    } else if (kind == ZELK_MB_B_DIRECT) {
        bits_write_ue(bs, 0);
    } else {
        ZELK_CHECK(kind == ZELK_MB_P_L0 || (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_BI_BI));
        int part = mb.i_partition;
        int shape = part == ZELK_PART_16X16 ? 0 : part == ZELK_PART_16X8 ? 1 : 2;
        if (kind == ZELK_MB_P_L0) {
            bits_write_ue(bs, shape);
        } else {
            // A zero entry must not be written, as 0 is the type number of a direct macroblock.
            ZELK_CHECK(b_type_number[kind - ZELK_MB_B_L0_L0][shape]);
            bits_write_ue(bs, b_type_number[kind - ZELK_MB_B_L0_L0][shape]);
        }
        int parts = shape ? 2 : 1;
        // First block of the second partition: 8 is the lower left half for 16x8, 4 the upper
        // right half for 8x16.
        int second = shape == 1 ? 8 : 4;
        int width = shape == 2 ? 2 : 4;
        int lists = slice_list_count(slice);
        for (int list = 0; list < lists; list++)
            if (mb.i_ref_count[list] > 1)
                for (int i = 0; i < parts; i++)
                    if (kind_uses_list(kind, list, i))
                        write_te_ref(h, list, i ? 12 : 0);  // block 12 lies in the second partition of both shapes
        for (int list = 0; list < lists; list++)
            for (int i = 0; i < parts; i++)
                if (kind_uses_list(kind, list, i))
                    cavlc_write_mvd(h, list, i ? second : 0, width);
    }
    // Everything so far counts as motion and header bits; what follows, including
    // coded_block_pattern and the quantiser delta, counts as texture.
    h->stat.frame.i_bits_mv += bits_position(bs) - start;
    start = bits_position(bs);

    if (kind != ZELK_MB_I16X16) {
        int cbp = (mb.i_cbp_chroma << 4) | mb.i_cbp_luma;
        bits_write_ue(bs, mb_kind_is_intra(kind) ? cavlc_cbp_code_intra[cbp] : cavlc_cbp_code_inter[cbp]);
    }
    // The flag is sent only when luma is coded, since without luma coefficients the transform size
    // has no effect.
    if (!mb_kind_is_intra(kind) && h->pps->b_transform_8x8_mode && transform_8x8_allowed(mb) && mb.i_cbp_luma)
        bits_write1(bs, mb.b_transform_8x8);

    if (mb.i_cbp_luma || mb.i_cbp_chroma || kind == ZELK_MB_I16X16) {
        int d = mb.i_qp - mb.i_last_qp;
        // An Intra16x16 macroblock must send a delta even with no coefficients. It sends 0 and
        // takes over the previous quantiser, so that i_qp equals what the decoder will hold.
        if (kind == ZELK_MB_I16X16 && !mb.i_cbp_luma && !mb.i_cbp_chroma && !nnz[CACHE_POS_LUMA_DC]) {
            d = 0;
            mb.i_qp = mb.i_last_qp;
        }
        // Quantisers wrap modulo 52, so the delta is brought into -26..25: going from 10 to 40 is
        // sent as 30 - 52 = -22.
        if (d < -26)
            d += 52;
        else if (d >= 26)
            d -= 52;
        bits_write_se(bs, d);

        if (kind == ZELK_MB_I16X16) {
            // The DC block takes its nC from the neighbours of luma block 0.
            int p0 = block_cache_index[0];
            int cls = cavlc_nc_class[cavlc_nc(nnz[p0 - 1], nnz[p0 - 8])];
            if (nnz[CACHE_POS_LUMA_DC])
                nnz[CACHE_POS_LUMA_DC] = (uint8_t)cavlc_write_residual(h, ZELK_BLOCK_CAT_LUMA_DC, h->coefs.luma_dc, cls);
            else
                bits_write(bs, cavlc_coeff_token_zero[cls].length, cavlc_coeff_token_zero[cls].code);
            // Luma AC is all or nothing here: any luma bit sends all 16 blocks. The + 1 skips the
            // DC level, which was coded above.
            if (mb.i_cbp_luma)
                for (int i = 0; i < 16; i++)
                    write_block(h, ZELK_BLOCK_CAT_LUMA_AC, h->coefs.block4x4[i] + 1, block_cache_index[i]);
        } else {
            // Must precede the loop below, which takes its levels from block4x4 and its counts
            // from nnz even when the 8x8 transform was used.
            if (mb.b_transform_8x8)
                for (int q = 0; q < 4; q++)
                    if (mb.i_cbp_luma >> q & 1)
                        h->zigzag_ops.split8x8_for_cavlc(h->coefs.block4x4 + 4 * q, h->coefs.luma8x8[q],
                                                         &nnz[quarter_cache_index[q]]);
            // A quarter whose bit is clear sends nothing at all; in a set quarter an empty block
            // still sends its zero token.
            for (int q = 0; q < 4; q++)
                if (mb.i_cbp_luma >> q & 1)
                    for (int i = 4 * q; i < 4 * q + 4; i++)
                        write_block(h, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[i], block_cache_index[i]);
        }
        if (mb.i_cbp_chroma) {
            // The DC blocks of both planes come before any chroma AC, and their token class is
            // fixed, so they need no neighbour counts.
            for (int plane = 0; plane < 2; plane++) {
                uint8_t &flag = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC];
                if (flag)
                    flag = (uint8_t)cavlc_write_residual(h, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane],
                                                         CAVLC_CLASS_CHROMA_DC);
                else
                    bits_write(bs, cavlc_coeff_token_zero[CAVLC_CLASS_CHROMA_DC].length,
                               cavlc_coeff_token_zero[CAVLC_CLASS_CHROMA_DC].code);
            }
            // Value 1 means chroma DC only; 2 adds the four AC blocks of each plane, blocks 16 to
            // 23.
            if (mb.i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++)
                    write_block(h, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1, block_cache_index[i]);
        }
    }
    h->stat.frame.i_bits_texture += bits_position(bs) - start;
}

}  // namespace zelk
