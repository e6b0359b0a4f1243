// Intra macroblock encoding, transform-bypass prediction and chroma residual coding.
#include "macroblock/intra_encode.h"

#include <cstring>

#include "common/common.h"
#include "macroblock/residual.h"

namespace zelk {

using namespace residual;

// Codes the luma of intra macroblocks and the chroma of intra and inter ones, rebuilding the
// samples in p_fdec as it goes. mb_encode_intra picks a luma routine by macroblock type; apart
// from PCM, which is copied, the prediction is written to p_fdec, the difference from p_fenc is
// transformed and quantised, the levels are scanned into h->coefs, and the dequantised inverse
// transform is added back. Blocks must run in order, because later ones predict from earlier
// reconstruction. Nonzero flags and cbp fields in h->mb tell which levels count. Lossless
// macroblocks branch off before the transform and quantiser.
const uint8_t luma_dc_index[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// encode_i8x8 passes the mode's mask to the edge filter beside the quarter's availability. Its
// edge array starts uninitialised, so a mask that lacks a bit its mode needs would let the
// predictor read garbage.
const uint8_t intra8x8_needed_edges[12] = {2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0};

// Values double every three quantisers, for example 230 at 12 and 460 at 15. mb_encode_chroma
// drops only 6 of the 8 fractional bits, so its threshold is about four times the unscaled value.
const int32_t chroma_skip_lambda2[64] = {
    14,       18,       22,       28,       36,       45,       57,       72,       91,       115,     145,
    182,      230,      290,      365,      460,      580,      731,      921,      1161,     1462,    1843,
    2322,     2925,     3686,     4644,     5851,     7372,     9289,     11703,    14745,    18578,   23407,
    29491,    37156,    46814,    58982,    74313,    93628,    117964,   148626,   187257,   235929,  297252,
    374514,   471859,   594505,   749029,   943718,   1189010,  1498059,  1887436,  2378021,  2996119, 3774873,
    4756042,  5992238,  7549747,  9512085,  11984476, 15099494, 19024170, 23968953, 30198988};

// ---- Transform-bypass prediction ----

namespace {

// Rows 1..n-1 of the prediction from source rows 0..n-2 (src stride 16, dst stride 32).
void lossless_rows(uint8_t *dst, const uint8_t *src, int n) {
    // Row 0 keeps the ordinary prediction from the neighbours above, so the loop starts at 1.
    for (int y = 1; y < n; y++)
        std::memcpy(dst + 32 * y, src + 16 * (y - 1), n);
}
// Columns 1..w-1 from source columns 0..w-2, over n rows.
void lossless_columns(uint8_t *dst, const uint8_t *src, int w, int n) {
    // Column 0 keeps its ordinary prediction; copying w - 1 samples stops the shifted row from
    // spilling past the block.
    for (int y = 0; y < n; y++)
        std::memmove(dst + 32 * y + 1, src + 16 * y, w - 1);
}

}  // namespace

// The ordinary predictor has to run first: it supplies the first row or column, and for modes
// other than V and H it is the whole prediction.
void predict_4x4_lossless(zelk_encoder *h, uint8_t *dst, int block, int mode) {
    h->predict_ops.predict_4x4[mode](dst);
    const uint8_t *src = h->mb.p_fenc[0] + enc_offset4(block);
    if (mode == ZELK_PRED_4X4_V)
        lossless_rows(dst, src, 4);
    else if (mode == ZELK_PRED_4X4_H)
        lossless_columns(dst, src, 4, 4);
}

// The caller must have filtered edge for this mode. In V and H modes only the first row or column
// comes from that filtered edge; the rest are unfiltered source samples.
void predict_8x8_lossless(zelk_encoder *h, uint8_t *dst, int quarter, int mode, const uint8_t edge[]) {
    h->predict_ops.predict_8x8[mode](dst, edge);
    const uint8_t *src = h->mb.p_fenc[0] + enc_offset8(quarter);
    if (mode == ZELK_PRED_8X8_V)
        lossless_rows(dst, src, 8);
    else if (mode == ZELK_PRED_8X8_H)
        lossless_columns(dst, src, 8, 8);
}

void predict_16x16_lossless(zelk_encoder *h, int mode) {
    uint8_t *dst = h->mb.p_fdec[0];
    h->predict_ops.predict_16x16[mode](dst);
    if (mode == ZELK_PRED_16X16_V)
        lossless_rows(dst, h->mb.p_fenc[0], 16);
    else if (mode == ZELK_PRED_16X16_H)
        lossless_columns(dst, h->mb.p_fenc[0], 16, 16);
}

void predict_chroma_lossless(zelk_encoder *h, int mode) {
    for (int p = 1; p <= 2; p++) {
        uint8_t *dst = h->mb.p_fdec[p];
        h->predict_ops.predict_chroma[mode](dst);
        if (mode == ZELK_PRED_CHROMA_V)
            lossless_rows(dst, h->mb.p_fenc[p], 8);
        else if (mode == ZELK_PRED_CHROMA_H)
            lossless_columns(dst, h->mb.p_fenc[p], 8, 8);
    }
}

// ---- Single blocks ----

void mb_encode_block4x4(zelk_encoder *h, int block, int qp) {
    uint8_t *enc = h->mb.p_fenc[0] + enc_offset4(block);
    uint8_t *dec = h->mb.p_fdec[0] + dec_offset4(block);
    if (h->mb.b_lossless) {
        int nz = h->zigzag_ops.scan_diff4x4(h->coefs.block4x4[block], enc, dec);
        coded_flag(h, block) = static_cast<uint8_t>(nz);
        // Block 6 lies in quarter 1, so it sets bit 1. The shift relies on nz being 0 or 1, and
        // bits are only added here, so the starting cbp must come from the caller.
        h->mb.i_cbp_luma |= nz << (block >> 2);
        return;
    }
    alignas(32) int16_t dct[16];
    h->dct_ops.residual_dct4x4(dct, enc, dec);
    // Quantises dct in place. When nothing survives, the prediction stands as the reconstruction
    // and the stale levels in h->coefs are disowned by the zero flag.
    int nz = quant_4x4(h, dct, 0, qp, ZELK_BLOCK_CAT_LUMA_4X4, 1, 0, block);
    coded_flag(h, block) = static_cast<uint8_t>(nz);
    if (nz) {
        h->mb.i_cbp_luma |= 1 << (block >> 2);
        // The scan must precede dequantisation, which overwrites the levels in dct.
        h->zigzag_ops.scan4x4(h->coefs.block4x4[block], dct);
        h->quant_ops.dequant4x4(dct, h->dequant_mf[0], qp);
        h->dct_ops.add_idct4x4(dec, dct);
    }
}

void mb_encode_block8x8(zelk_encoder *h, int quarter, int qp) {
    uint8_t *enc = h->mb.p_fenc[0] + enc_offset8(quarter);
    uint8_t *dec = h->mb.p_fdec[0] + dec_offset8(quarter);
    int nz;
    if (h->mb.b_lossless) {
        nz = h->zigzag_ops.scan_diff8x8(h->coefs.luma8x8[quarter], enc, dec);
    } else {
        alignas(32) int16_t dct[64];
        h->dct_ops.residual_dct8x8(dct, enc, dec);
        nz = quant_8x8(h, dct, 4, qp, 1, quarter);
        if (nz) {
            h->zigzag_ops.scan8x8(h->coefs.luma8x8[quarter], dct);
            h->quant_ops.dequant8x8(dct, h->dequant_mf[4], qp);
            h->dct_ops.add_idct8x8(dec, dct);
        }
    }
    h->mb.i_cbp_luma |= nz << quarter;
    // One 8x8 transform covers four 4x4 blocks, so its result is copied to each of their flags;
    // quarter 2 marks blocks 8 to 11.
    for (int k = 0; k < 4; k++)
        coded_flag(h, 4 * quarter + k) = static_cast<uint8_t>(nz);
}

// ---- Chroma ----

void chroma_dc_dequant(const int16_t level[4], int32_t m, int32_t dc[4]) {
    // Widened to 64 bits because a sum of four levels times a large scale can exceed 32 bits.
    // Example: levels {1, 1, 0, 0} with m = 640 give f = {2, 2, 0, 0} and dc = {40, 40, 0, 0},
    // which changes the top two blocks only.
    const int64_t d0 = level[0], d1 = level[1], d2 = level[2], d3 = level[3];
    const int64_t f[4] = {d0 + d1 + d2 + d3, d0 + d1 - d2 - d3, d0 - d1 + d2 - d3, d0 - d1 - d2 + d3};
    for (int k = 0; k < 4; k++)
        dc[k] = static_cast<int32_t>((f[k] * m) >> 5);
}

namespace {

// Compares rounded sample offsets rather than DC values, since (dc + 32) >> 6 is what a DC-only
// block adds to each sample; different levels can therefore count as equal.
bool same_offsets(const int16_t level[4], int32_t m, const int32_t want[4]) {
    int32_t dc[4];
    chroma_dc_dequant(level, m, dc);
    for (int k = 0; k < 4; k++)
        if (((dc[k] + 32) >> 6) != want[k])
            return false;
    return true;
}

}  // namespace

// Cheaper levels with an identical picture. With m = 640, levels {3, 0, 0, 0} give dc 60 and
// offset 1; 2 gives 40 and still 1; 1 gives 20 and offset 0, so the result is {2, 0, 0, 0}.
bool chroma_dc_trim(int16_t level[4], int32_t m) {
    int32_t dc[4], offsets[4];
    chroma_dc_dequant(level, m, dc);
    bool any = false;
    for (int k = 0; k < 4; k++) {
        offsets[k] = (dc[k] + 32) >> 6;
        any |= offsets[k] != 0;
    }
    // No sample would change, so the levels are cleared and the caller is told to treat the plane
    // as uncoded.
    if (!any) {
        std::memset(level, 0, 4 * sizeof(int16_t));
        return false;
    }
    int last = 3;
    while (last > 0 && level[last] == 0)
        last--;
    // Works from the last nonzero level down to the DC, so the highest positions are the first to
    // vanish. Each accepted step shrinks one level by 1 and is checked against the original
    // offsets, so errors cannot build up and the loop ends.
    for (int i = last; i >= 0; i--) {
        while (level[i] != 0) {
            int16_t trial[4] = {level[0], level[1], level[2], level[3]};
            trial[i] = static_cast<int16_t>(trial[i] - (trial[i] > 0 ? 1 : -1));
            if (!same_offsets(trial, m, offsets))
                break;
            level[i] = trial[i];
        }
    }
    return level[0] || level[1] || level[2] || level[3];
}

namespace {

// Scale of the chroma DC of list L at qp.
int32_t chroma_dc_scale(zelk_encoder *h, int list, int qp) {
    // At qp 28 this takes entry 64 (28 % 6 = 4) and multiplies it by 16 (28 / 6 = 4).
    return h->dequant_mf[list][16 * (qp % 6)] * (1 << (qp / 6));
}

// Swaps the middle two levels: d holds the vertical frequency at 1 and the horizontal at 2, while
// the coded order is horizontal first.
void store_chroma_dc(zelk_encoder *h, int p, const int16_t d[4]) {
    int16_t *out = h->coefs.chroma_dc[p];
    out[0] = d[0];
    out[1] = d[2];
    out[2] = d[1];
    out[3] = d[3];
}

// A plane coded with its DC alone: trimmed, stored and added. Returns whether it is kept.
bool chroma_dc_only(zelk_encoder *h, int p, int16_t d[4], int32_t m) {
    // Above 2048 one level step moves a block's dc by at least 64, a whole sample offset, so
    // trimming could remove nothing. On false, neither coefficients nor reconstruction have been
    // touched, and the caller must leave the plane's DC flag at 0.
    if (m <= 2048 && !chroma_dc_trim(d, m))
        return false;
    // Stored after trimming, so that the coded levels match the DC added below.
    store_chroma_dc(h, p, d);
    int32_t dc[4];
    chroma_dc_dequant(d, m, dc);
    alignas(16) int16_t dc16[4];
    for (int k = 0; k < 4; k++)
        dc16[k] = static_cast<int16_t>(dc[k]);
    h->dct_ops.add_dc_8x8(h->mb.p_fdec[1 + p], dc16);
    return true;
}

// Chroma blocks follow the 16 luma blocks: 16 to 19 for the first plane, 20 to 23 for the second.
void clear_chroma_ac_flags(zelk_encoder *h, int p) {
    for (int k = 0; k < 4; k++)
        coded_flag(h, 16 + 4 * p + k) = 0;
}

}  // namespace

// Tries a DC-only shortcut for weak inter residuals, then falls back to the full transform of each
// plane. Entries 46 and 47 of the counts are the DC flags of the two planes; i_cbp_chroma is
// rebuilt from zero, so no earlier value matters.
void mb_encode_chroma(zelk_encoder *h, bool b_inter, int qp) {
    const int list = 2 + (b_inter ? 1 : 0);
    const bool decimate = b_inter && h->mb.b_dct_decimate;
    const int32_t m = chroma_dc_scale(h, list, qp);
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    h->mb.i_cbp_chroma = 0;
    bool any_ac = false;

    if (!h->mb.b_lossless && decimate && qp > (h->mb.i_trellis ? 11 : 17)) {
        // At qp 28 the table gives 9289, so t = 145 and the variance limit 4 * t is 580.
        const int t = (chroma_skip_lambda2[qp] + 32) >> 6;
        uint32_t ssd[2];
        int var[2];
        for (int p = 0; p < 2; p++)
            var[p] = h->pixel_ops.diff_variance_8x8(h->mb.p_fenc[1 + p], 16, h->mb.p_fdec[1 + p], 32, &ssd[p]);
        // Low variance means there is little AC to code, but a plane may still be off by a
        // constant. Flags of both planes are cleared first, and only a plane whose squared error
        // exceeds t gets a DC attempt.
        if (var[0] < 4 * t && var[0] + var[1] < 4 * t) {
            for (int p = 0; p < 2; p++) {
                clear_chroma_ac_flags(h, p);
                nnz[46 + p] = 0;
            }
            for (int p = 0; p < 2; p++) {
                if (ssd[p] <= static_cast<uint32_t>(t))
                    continue;
                alignas(16) int16_t d[4];
                h->dct_ops.residual_dc_8x8(d, h->mb.p_fenc[1 + p], h->mb.p_fdec[1 + p]);
                // The DC counts only if it survives both quantisation and trimming.
                if (quant_dc_2x2(h, d, list, qp, 0) && chroma_dc_only(h, p, d, m)) {
                    nnz[46 + p] = 1;
                    h->mb.i_cbp_chroma = 1;
                }
            }
            return;
        }
    }

    for (int p = 0; p < 2; p++) {
        uint8_t *enc = h->mb.p_fenc[1 + p];
        uint8_t *dec = h->mb.p_fdec[1 + p];
        if (h->mb.b_lossless) {
            bool dc_nz = false;
            for (int k = 0; k < 4; k++) {
                const int b = 16 + 4 * p + k;
                // Splits the block's difference into AC levels and a DC that goes straight to
                // chroma_dc, with no 2x2 transform.
                int nz = h->zigzag_ops.scan_diff4x4_ac(h->coefs.block4x4[b], enc + enc_offset_chroma(k),
                                                       dec + dec_offset_chroma(k), &h->coefs.chroma_dc[p][k]);
                coded_flag(h, b) = static_cast<uint8_t>(nz);
                any_ac |= nz != 0;
                dc_nz |= h->coefs.chroma_dc[p][k] != 0;
            }
            nnz[46 + p] = dc_nz;
            continue;
        }

        alignas(32) int16_t dct[4][16];
        h->dct_ops.residual_dct4x4_8x8(dct, enc, dec);
        // The block DCs must be read before the loop below zeroes them. The four sums are the
        // forward 2x2 transform, in the order chroma_dc_dequant expects.
        const int d0 = dct[0][0], d1 = dct[1][0], d2 = dct[2][0], d3 = dct[3][0];
        alignas(16) int16_t d[4] = {static_cast<int16_t>(d0 + d1 + d2 + d3), static_cast<int16_t>(d0 + d1 - d2 - d3),
                                    static_cast<int16_t>(d0 - d1 + d2 - d3), static_cast<int16_t>(d0 - d1 - d2 + d3)};
        int score = 0;
        bool plane_ac = false;
        for (int k = 0; k < 4; k++) {
            const int b = 16 + 4 * p + k;
            // The DC is coded separately, so it is removed before AC quantisation.
            dct[k][0] = 0;
            int nz = quant_4x4(h, dct[k], list, qp, ZELK_BLOCK_CAT_CHROMA_AC, !b_inter, 1, b);
            coded_flag(h, b) = static_cast<uint8_t>(nz);
            if (nz) {
                h->zigzag_ops.scan4x4(h->coefs.block4x4[b], dct[k]);
                h->quant_ops.dequant4x4(dct[k], h->dequant_mf[list], qp);
                if (decimate)
                    score += h->quant_ops.decimation_score_ac(h->coefs.block4x4[b]);
                plane_ac = true;
            }
        }
        int dc_nz = quant_dc_2x2(h, d, list, qp, !b_inter);
        nnz[46 + p] = static_cast<uint8_t>(dc_nz);
        // For inter, a plane whose AC scores below 7 in total loses all of it, even though levels
        // were already scanned; clearing the flags disowns them. The DC is then coded alone.
        if (!plane_ac || (decimate && score < 7)) {
            clear_chroma_ac_flags(h, p);
            // Trimming can erase a DC that quantisation kept, so the flag has to be withdrawn.
            if (dc_nz && !chroma_dc_only(h, p, d, m))
                nnz[46 + p] = 0;
            continue;
        }
        if (dc_nz) {
            store_chroma_dc(h, p, d);
            int32_t dc[4];
            chroma_dc_dequant(d, m, dc);
            // Filled in after the AC was dequantised, so that the DC is not scaled twice.
            for (int k = 0; k < 4; k++)
                dct[k][0] = static_cast<int16_t>(dc[k]);
        }
        h->dct_ops.add_idct4x4_8x8(dec, dct);
        any_ac = true;
    }
    // 2 means AC is present in at least one plane, 1 means DC only, 0 means nothing coded.
    h->mb.i_cbp_chroma = any_ac ? 2 : (nnz[46] || nnz[47]) ? 1 : 0;
}

// ---- Intra macroblocks ----

namespace {

// Codes the 16 block DCs as a separate 4x4 matrix, flagged in entry 44. The lossy path with
// decimation off never resets i_cbp_luma, so it must be 0 on entry.
void encode_i16x16(zelk_encoder *h, int qp) {
    const int mode = h->mb.i_intra16x16_pred_mode;
    uint8_t *enc = h->mb.p_fenc[0];
    uint8_t *dec = h->mb.p_fdec[0];
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    if (h->mb.b_lossless)
        predict_16x16_lossless(h, mode);
    else
        h->predict_ops.predict_16x16[mode](dec);

    alignas(32) int16_t dc[16];
    if (h->mb.b_lossless) {
        bool any_ac = false, any_dc = false;
        for (int i = 0; i < 16; i++) {
            // DCs land at 4 * column + row, the transpose of the luma_dc_index layout, and go to
            // the scan without a Hadamard transform.
            int nz = h->zigzag_ops.scan_diff4x4_ac(h->coefs.block4x4[i], enc + enc_offset4(i), dec + dec_offset4(i),
                                                   &dc[4 * block_x[i] + block_y[i]]);
            coded_flag(h, i) = static_cast<uint8_t>(nz);
            any_ac |= nz != 0;
        }
        for (int k = 0; k < 16; k++)
            any_dc |= dc[k] != 0;
        h->mb.i_cbp_luma = any_ac ? 15 : 0;
        nnz[44] = any_dc;
        h->zigzag_ops.scan4x4(h->coefs.luma_dc, dc);
        return;
    }

    alignas(32) int16_t dct[16][16];
    h->dct_ops.residual_dct4x4_16x16(dct, enc, dec);
    for (int i = 0; i < 16; i++) {
        dc[luma_dc_index[i]] = dct[i][0];
        dct[i][0] = 0;
    }
    // Starting at 9 disables dropping, since only totals below 6 are dropped; scoring also stops
    // once 6 is reached.
    int score = h->mb.b_dct_decimate ? 0 : 9;
    for (int i = 0; i < 16; i++) {
        int nz = quant_4x4(h, dct[i], 0, qp, ZELK_BLOCK_CAT_LUMA_AC, 1, 0, i);
        coded_flag(h, i) = static_cast<uint8_t>(nz);
        if (nz) {
            h->zigzag_ops.scan4x4(h->coefs.block4x4[i], dct[i]);
            h->quant_ops.dequant4x4(dct[i], h->dequant_mf[0], qp);
            if (score < 6)
                score += h->quant_ops.decimation_score_ac(h->coefs.block4x4[i]);
            h->mb.i_cbp_luma = 15;
        }
    }
    // Too little AC to be worth its bits. The values left in dct are harmless because the DC-only
    // path below ignores them.
    if (score < 6) {
        h->mb.i_cbp_luma = 0;
        for (int i = 0; i < 16; i++)
            coded_flag(h, i) = 0;
    }

    h->dct_ops.hadamard_dc4x4(dc);
    int dc_nz = quant_dc_4x4(h, dc, 0, qp);
    nnz[44] = static_cast<uint8_t>(dc_nz);
    if (dc_nz) {
        // Levels are saved before the inverse transform and dequantisation overwrite dc.
        h->zigzag_ops.scan4x4(h->coefs.luma_dc, dc);
        h->dct_ops.inverse_hadamard_dc4x4(dc);
        h->quant_ops.dequant_dc4x4(dc, h->dequant_mf[0], qp);
        if (h->mb.i_cbp_luma) {
            // Each DC returns to its block after AC dequantisation, through the same index that
            // gathered it.
            for (int i = 0; i < 16; i++)
                dct[i][0] = dc[luma_dc_index[i]];
            h->dct_ops.add_idct4x4_16x16(dec, dct);
        } else {
            h->dct_ops.add_dc_16x16(dec, dc);
        }
    } else if (h->mb.i_cbp_luma) {
        // The DC entries are still 0 from the split above, so only AC is added.
        h->dct_ops.add_idct4x4_16x16(dec, dct);
    }
}

// Restores what intra analysis saved (16 rows of 16 luma samples, the four rows of luma
// flags, the cbp). Returns the first block or quarter still to code.
template <int N>
int restore_saved(zelk_encoder *h, const uint8_t *recon, const uint32_t *nnz_rows, int cbp, const int16_t *coefs,
                  int16_t *dst_coefs, int count, int coef_size) {
    if (!h->mb.i_intra_saved)
        return 0;
    for (int y = 0; y < 16; y++)
        std::memcpy(h->mb.p_fdec[0] + 32 * y, recon + 16 * y, 16);
    // Each cache row is 8 entries wide and the macroblock's flags start at 12, so four flags are
    // copied per row.
    for (int r = 0; r < 4; r++)
        std::memcpy(&h->mb.cache.nonzero_counts[12 + 8 * r], &nnz_rows[r], 4);
    h->mb.i_cbp_luma = cbp;
    // Only state 2 restores coefficients; otherwise h->coefs is left as it is.
    if (h->mb.i_intra_saved == 2)
        std::memcpy(dst_coefs, coefs, sizeof(int16_t) * coef_size * count);
    // N equals count at both calls, so coding resumes at the one block not restored. Its cbp bit
    // is then added: saved 5 with quarter 3 nonzero becomes 13.
    return N;
}

void encode_i8x8(zelk_encoder *h, int qp) {
    int start = restore_saved<3>(h, h->mb.i8x8_recon_save, h->mb.i8x8_nnz_save, h->mb.i8x8_cbp_save,
                                 &h->mb.i8x8_coefs_save[0][0], &h->coefs.luma8x8[0][0], 3, 64);
    for (int q = start; q < 4; q++) {
        uint8_t *dec = h->mb.p_fdec[0] + dec_offset8(q);
        const int mode = h->mb.cache.intra_modes[block_cache_index[4 * q]];
        alignas(16) uint8_t edge[36];
        // Must run inside the loop, since the edges of later quarters come from earlier
        // reconstructed ones.
        h->predict_ops.predict_8x8_edge_filter(dec, edge, h->mb.i_avail8[q], intra8x8_needed_edges[mode]);
        if (h->mb.b_lossless)
            predict_8x8_lossless(h, dec, q, mode, edge);
        else
            h->predict_ops.predict_8x8[mode](dec, edge);
        mb_encode_block8x8(h, q, qp);
    }
}

void encode_i4x4(zelk_encoder *h, int qp) {
    int start = restore_saved<15>(h, h->mb.i4x4_recon_save, h->mb.i4x4_nnz_save, h->mb.i4x4_cbp_save,
                                  &h->mb.i4x4_coefs_save[0][0], &h->coefs.block4x4[0][0], 15, 16);
    for (int i = start; i < 16; i++) {
        uint8_t *dec = h->mb.p_fdec[0] + dec_offset4(i);
        const int mode = h->mb.cache.intra_modes[block_cache_index[i]];
        // With a top edge but no top-right, the last top sample is repeated four times, as H.264
        // prescribes. This writes into the buffer itself: for block 3 the samples belong to block
        // 4, which is coded later and overwrites them.
        if ((h->mb.i_avail4[i] & ZELK_MB_TOP) && !(h->mb.i_avail4[i] & ZELK_MB_TOPRIGHT))
            std::memset(dec - 32 + 4, dec[-32 + 3], 4);
        if (h->mb.b_lossless)
            predict_4x4_lossless(h, dec, i, mode);
        else
            h->predict_ops.predict_4x4[mode](dec);
        mb_encode_block4x4(h, i, qp);
    }
}

}  // namespace

void mb_encode_intra(zelk_encoder *h) {
    const int qp = h->mb.i_qp;
    // PCM carries raw samples, so source is copied for all three planes and no prediction or
    // residual step runs.
    if (h->mb.i_type == ZELK_MB_PCM) {
        h->mc_ops.block_copy[ZELK_BLOCK_16X16](h->mb.p_fdec[0], 32, h->mb.p_fenc[0], 16, 16);
        h->mc_ops.block_copy[ZELK_BLOCK_8X8](h->mb.p_fdec[1], 32, h->mb.p_fenc[1], 16, 8);
        h->mc_ops.block_copy[ZELK_BLOCK_8X8](h->mb.p_fdec[2], 32, h->mb.p_fenc[2], 16, 8);
        return;
    }
    if (h->mb.i_type == ZELK_MB_I16X16)
        encode_i16x16(h, qp);
    else if (h->mb.i_type == ZELK_MB_I8X8)
        encode_i8x8(h, qp);
    else
        encode_i4x4(h, qp);

    if (h->mb.b_lossless)
        predict_chroma_lossless(h, h->mb.i_chroma_pred_mode);
    else
        for (int p = 1; p <= 2; p++)
            h->predict_ops.predict_chroma[h->mb.i_chroma_pred_mode](h->mb.p_fdec[p]);
    // Chroma prediction must already be in p_fdec, and chroma uses its own quantiser.
    mb_encode_chroma(h, false, h->mb.i_chroma_qp);
}

}  // namespace zelk
