// Macroblock reconstruction: skip kinds, inter residual coding with decimation and noise
// reduction, the skip test, the RD residual coders and the noise-reduction offsets.
#include "macroblock/reconstruct.h"

#include <cstring>

#include "common/common.h"
#include "dsp/dct.h"
#include "macroblock/intra_encode.h"
#include "macroblock/mc.h"
#include "macroblock/residual.h"

namespace zelk {

using namespace residual;

namespace {

// Turns a chosen macroblock kind into levels, coded flags, coded-block patterns and reconstructed
// samples. Prediction is written into p_fdec first; the residual against p_fenc is then
// transformed, quantised, perhaps decimated, and added back onto the same buffer, so prediction
// must be complete before any residual step. mb_skip_check can run earlier and leaves
// b_skip_mc_done set, which tells mb_reconstruct and the 8x8 partition coder not to predict again.
// The noise-reduction sums and counts gathered by the inter luma coders feed
// denoise_offsets_update, whose offsets the next macroblocks use.
inline int clip3(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Weights U and V after motion compensation, with source and destination the same buffer. A plane
// without weight functions keeps its plain prediction.
void weight_chroma_in_place(zelk_encoder *h, int ref) {
    for (int p = 1; p <= 2; p++) {
        const zelk_weight *w = &h->sh.weight[ref][p];
        if (w->weight_functions)
            w->weight_functions[2](h->mb.p_fdec[p], 32, h->mb.p_fdec[p], 32, w, 8);
    }
}

// The 16x16 list-0 prediction from reference 0 with vector mv (clipped here).
void p_skip_predict(zelk_encoder *h, const int16_t mv[2]) {
    // The clipped vector exists in these locals alone; the caller's vector is not changed. The
    // zero-vector test below therefore looks at the clipped values.
    const int mvx = clip3(mv[0], h->mb.mv_min[0], h->mb.mv_max[0]);
    const int mvy = clip3(mv[1], h->mb.mv_min[1], h->mb.mv_max[1]);
    h->mc_ops.luma_mc(h->mb.p_fdec[0], 32, h->mb.ref_planes[0][0], h->mb.i_plane_stride[0], mvx, mvy, 16, 16,
                      &h->sh.weight[0][0]);
    // A zero vector needs no interpolation, so the interleaved chroma is just copied apart. One
    // destination is enough because p_fdec[2] lies 16 samples to the right of p_fdec[1] in the
    // same rows.
    if (mvx == 0 && mvy == 0)
        h->mc_ops.chroma_load_deinterleaved_dec(h->mb.p_fdec[1], h->mb.ref_planes[0][0][4], h->mb.i_plane_stride[1]);
    else
        h->mc_ops.chroma_mc(h->mb.p_fdec[1], h->mb.p_fdec[2], 32, h->mb.ref_planes[0][0][4], h->mb.i_plane_stride[1],
                            mvx, mvy, 8, 8);
    weight_chroma_in_place(h, 0);
}

// The prediction in the reconstruction buffer equals the source exactly.
bool prediction_exact(zelk_encoder *h) {
    // The source rows are 16 bytes apart and the reconstruction rows 32, so the planes have to be
    // compared row by row. The first differing row ends the test.
    for (int y = 0; y < 16; y++)
        if (std::memcmp(h->mb.p_fenc[0] + 16 * y, h->mb.p_fdec[0] + 32 * y, 16))
            return false;
    for (int p = 1; p <= 2; p++)
        for (int y = 0; y < 8; y++)
            if (std::memcmp(h->mb.p_fenc[p] + 16 * y, h->mb.p_fdec[p] + 32 * y, 8))
                return false;
    return true;
}

// Covers 16 luma and 8 chroma 4x4 blocks plus the three separate DC flags, so that nothing from an
// earlier trial of this macroblock survives into a skip.
void clear_residual_flags(zelk_encoder *h) {
    for (int b = 0; b < 24; b++)
        coded_flag(h, b) = 0;
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    nnz[CACHE_POS_LUMA_DC] = nnz[CACHE_POS_U_DC] = nnz[CACHE_POS_V_DC] = 0;
}

// Sets the four 4x4 flags of quarter q to one value. With the 8x8 transform a single result is
// spread this way over blocks 4q to 4q + 3, because the cache has one flag per 4x4 block.
void clear_quarter_flags(zelk_encoder *h, int q, uint8_t value = 0) {
    for (int k = 0; k < 4; k++)
        coded_flag(h, 4 * q + k) = value;
}

// The levels are the spatial difference itself, scanned without transform or quantiser, so neither
// qp nor decimation plays a part.
void encode_inter_luma_lossless(zelk_encoder *h) {
    uint8_t *enc = h->mb.p_fenc[0];
    uint8_t *dec = h->mb.p_fdec[0];
    if (h->mb.b_transform_8x8) {
        for (int q = 0; q < 4; q++) {
            int nz = h->zigzag_ops.scan_diff8x8(h->coefs.luma8x8[q], enc + enc_offset8(q), dec + dec_offset8(q));
            clear_quarter_flags(h, q, static_cast<uint8_t>(nz));
            h->mb.i_cbp_luma |= nz << q;
        }
        return;
    }
    for (int i = 0; i < 16; i++) {
        int nz = h->zigzag_ops.scan_diff4x4(h->coefs.block4x4[i], enc + enc_offset4(i), dec + dec_offset4(i));
        coded_flag(h, i) = static_cast<uint8_t>(nz);
        // The shift relies on nz being 0 or 1. Block 6, for example, lies in quarter 6 >> 2 = 1
        // and sets bit 1.
        h->mb.i_cbp_luma |= nz << (i >> 2);
    }
}

// Quantises every 4x4 block, then drops quarters, or the whole luma residual, whose few small
// levels are not worth their bits. With decimation on, nothing is added to the prediction until
// the macroblock total is known, since an added residual could not be taken back.
void encode_inter_luma_4x4(zelk_encoder *h, int qp) {
    alignas(32) int16_t dct[16][16];
    const bool nr = h->mb.b_noise_reduction;
    const bool decimate = h->mb.b_dct_decimate;
    h->dct_ops.residual_dct4x4_16x16(dct, h->mb.p_fenc[0], h->mb.p_fdec[0]);
    // Sixteen blocks are about to add to the 4x4 sums, and the offset update needs sums and count
    // to stay in step.
    if (nr)
        h->denoise_counts[0] += 16;
    int total = 0;
    for (int q = 0; q < 4; q++) {
        int score = 0;
        bool any = false;
        for (int k = 0; k < 4; k++) {
            const int i = 4 * q + k;
            if (nr)
                h->quant_ops.denoise_coefs(dct[i], h->denoise_sums[0], h->denoise_offsets[0], 16);
            int nz = quant_4x4(h, dct[i], 1, qp, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, i);
            coded_flag(h, i) = static_cast<uint8_t>(nz);
            if (!nz)
                continue;
            any = true;
            // The levels must be copied out before the next line, because dequantisation
            // overwrites dct in place.
            h->zigzag_ops.scan4x4(h->coefs.block4x4[i], dct[i]);
            h->quant_ops.dequant4x4(dct[i], h->dequant_mf[1], qp);
            // Scoring stops at 6: by then the quarter has passed its limit of 4 and the macroblock
            // its limit of 6, so further blocks cannot change either decision.
            if (decimate && score < 6)
                score += h->quant_ops.decimation_score_4x4(h->coefs.block4x4[i]);
        }
        if (!decimate) {
            if (any) {
                h->dct_ops.add_idct4x4_8x8(h->mb.p_fdec[0] + dec_offset8(q), &dct[4 * q]);
                h->mb.i_cbp_luma |= 1 << q;
            }
            continue;
        }
        // A weak quarter loses its flags, yet its score still counts towards the total. Scores of
        // 3, 3, 0, 0 reach a total of 6 but leave no cbp bit set.
        if (score < 4)
            clear_quarter_flags(h, q);
        else
            h->mb.i_cbp_luma |= 1 << q;
        total += score;
    }
    if (!decimate)
        return;
    // The total can overrule a quarter that passed on its own: scores of 4, 1, 0, 0 sum to 5, so
    // quarter 0 is dropped as well and the prediction stands as the reconstruction.
    if (total < 6) {
        h->mb.i_cbp_luma = 0;
        for (int q = 0; q < 4; q++)
            clear_quarter_flags(h, q);
        return;
    }
    for (int q = 0; q < 4; q++)
        if (h->mb.i_cbp_luma & (1 << q))
            h->dct_ops.add_idct4x4_8x8(h->mb.p_fdec[0] + dec_offset8(q), &dct[4 * q]);
}

// Same two-level decision as the 4x4 coder, with one score per quarter. Dequantisation waits for
// the last loop, so dropped quarters cost no inverse work and dct still holds plain levels until
// then.
void encode_inter_luma_8x8(zelk_encoder *h, int qp) {
    alignas(32) int16_t dct[4][64];
    const bool nr = h->mb.b_noise_reduction;
    // Trellis quantisation together with CABAC turns decimation off here; each quarter with a
    // nonzero level is then kept.
    const bool decimate = h->mb.b_dct_decimate && !(h->mb.i_trellis && h->param.b_cabac);
    h->dct_ops.residual_dct8x8_16x16(dct, h->mb.p_fenc[0], h->mb.p_fdec[0]);
    if (nr)
        h->denoise_counts[1] += 4;
    int total = 0;
    for (int q = 0; q < 4; q++) {
        if (nr)
            h->quant_ops.denoise_coefs(dct[q], h->denoise_sums[1], h->denoise_offsets[1], 64);
        // An empty quarter adds nothing to the total and keeps its cbp bit clear, so the last loop
        // clears its flags.
        if (!quant_8x8(h, dct[q], 5, qp, 0, q))
            continue;
        h->zigzag_ops.scan8x8(h->coefs.luma8x8[q], dct[q]);
        if (!decimate) {
            h->mb.i_cbp_luma |= 1 << q;
            continue;
        }
        int score = h->quant_ops.decimation_score_8x8(h->coefs.luma8x8[q]);
        total += score;
        // A score of 3 or less drops the quarter alone. Scores of 3 and 5 give a total of 8, so
        // the second quarter is coded and the first is not.
        if (score > 3)
            h->mb.i_cbp_luma |= 1 << q;
    }
    if (decimate && total < 6) {
        h->mb.i_cbp_luma = 0;
        for (int q = 0; q < 4; q++)
            clear_quarter_flags(h, q);
        return;
    }
    // The flags are written here from the final cbp and not at quantisation, so they cannot
    // disagree with what is reconstructed.
    for (int q = 0; q < 4; q++) {
        if (h->mb.i_cbp_luma & (1 << q)) {
            h->quant_ops.dequant8x8(dct[q], h->dequant_mf[5], qp);
            h->dct_ops.add_idct8x8(h->mb.p_fdec[0] + dec_offset8(q), dct[q]);
            clear_quarter_flags(h, q, 1);
        } else {
            clear_quarter_flags(h, q);
        }
    }
}

// Turns a skip kind whose prediction is not exact into the coded kind with the same
// prediction (lossless coding).
void skip_to_coded(zelk_encoder *h) {
    if (h->mb.i_type == ZELK_MB_P_SKIP) {
        h->mb.i_type = ZELK_MB_P_L0;
        h->mb.i_partition = ZELK_PART_16X16;
    } else {
        h->mb.i_type = ZELK_MB_B_DIRECT;
    }
    // The skip prediction is already in p_fdec; marking it done makes mb_reconstruct code the
    // residual against it without predicting again.
    h->mb.b_skip_mc_done = 1;
}

}  // namespace

void mb_reconstruct(zelk_encoder *h) {
    const int qp = h->mb.i_qp;
    uint8_t *nnz = h->mb.cache.nonzero_counts;
    // Must be cleared first because the luma coders only OR bits into it.
    h->mb.i_cbp_luma = 0;
    nnz[CACHE_POS_LUMA_DC] = 0;

    // PCM leaves here, before the cbp word is composed and before the late change to a skip kind.
    if (h->mb.i_type == ZELK_MB_PCM) {
        mb_encode_intra(h);
        return;
    }

    bool keep_kind = false;
    // This address is the bottom macroblock of the slice's first pair. If the top one was skipped,
    // the bottom one is turned into the coded kind with the same motion, and keep_kind stops the
    // end of the function from making it a skip again.
    if (h->sh.b_mbaff && h->mb.i_mb_xy == h->sh.i_first_mb + h->mb.i_mb_stride) {
        const int top = h->mb.types[h->sh.i_first_mb];
        if (top == ZELK_MB_P_SKIP || top == ZELK_MB_B_SKIP) {
            if (h->mb.i_type == ZELK_MB_B_SKIP)
                h->mb.i_type = ZELK_MB_B_DIRECT;
            else if (h->mb.i_type == ZELK_MB_P_SKIP) {
                h->mb.i_type = ZELK_MB_P_L0;
                h->mb.i_partition = ZELK_PART_16X16;
            }
            keep_kind = true;
        }
    }

    if (h->mb.i_type == ZELK_MB_P_SKIP || h->mb.i_type == ZELK_MB_B_SKIP) {
        if (!h->mb.b_skip_mc_done) {
            if (h->mb.i_type == ZELK_MB_P_SKIP)
                p_skip_predict(h, h->mb.cache.mvs[0][CACHE_POS_LUMA]);
            else
                mc_macroblock(h);
        }
        // A lossless skip that is not exact falls through to the inter path below with its new
        // kind; any other skip finishes here with cleared flags and a zero cbp.
        if (h->mb.b_lossless && !prediction_exact(h)) {
            skip_to_coded(h);
        } else {
            clear_residual_flags(h);
            h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
            h->mb.cbps[h->mb.i_mb_xy] = 0;
            return;
        }
    }

    if (mb_kind_is_intra(h->mb.i_type)) {
        mb_encode_intra(h);
    } else {
        if (!h->mb.b_skip_mc_done)
            mc_macroblock(h);
        if (h->mb.b_lossless)
            encode_inter_luma_lossless(h);
        else if (h->mb.b_transform_8x8)
            encode_inter_luma_8x8(h, qp);
        else
            encode_inter_luma_4x4(h, qp);
        mb_encode_chroma(h, true, h->mb.i_chroma_qp);
    }

    // Luma takes bits 0 to 3 and chroma the bits from 4 up; CABAC adds the DC flags at bits 8 to
    // 10. Luma 15 with chroma 2 gives 47, and a set luma DC flag makes it 303.
    int cbp = h->mb.i_cbp_chroma * 16 + h->mb.i_cbp_luma;
    if (h->param.b_cabac)
        cbp |= (nnz[CACHE_POS_LUMA_DC] << 8) | (nnz[CACHE_POS_U_DC] << 9) | (nnz[CACHE_POS_V_DC] << 10);
    h->mb.cbps[h->mb.i_mb_xy] = static_cast<int16_t>(cbp);

    if (keep_kind || h->mb.i_cbp_luma || h->mb.i_cbp_chroma)
        return;
    // With no residual left, a 16x16 partition whose reference and vector equal the skip's own is
    // the same picture as a skip. The vector must match exactly, since a skip carries none.
    if (h->mb.i_type == ZELK_MB_P_L0 && h->mb.i_partition == ZELK_PART_16X16 &&
        h->mb.cache.refs[0][CACHE_POS_LUMA] == 0 &&
        h->mb.cache.mvs[0][CACHE_POS_LUMA][0] == h->mb.cache.pskip_mv[0] &&
        h->mb.cache.mvs[0][CACHE_POS_LUMA][1] == h->mb.cache.pskip_mv[1])
        h->mb.i_type = ZELK_MB_P_SKIP;
    else if (h->mb.i_type == ZELK_MB_B_DIRECT)
        h->mb.i_type = ZELK_MB_B_SKIP;
}

// Estimates whether the final encode would drop the whole residual, returning 0 at the first sign
// that it would not. On failure b_skip_mc_done is left as it was.
int mb_skip_check(zelk_encoder *h, bool b_bidir) {
    const int qp = h->mb.i_qp;
    const int qc = h->mb.i_chroma_qp;
    if (!b_bidir)
        p_skip_predict(h, h->mb.cache.pskip_mv);
    if (h->mb.b_lossless) {
        if (!prediction_exact(h))
            return 0;
        h->mb.b_skip_mc_done = 1;
        return 1;
    }

    alignas(32) int16_t dct[4][16];
    alignas(32) int16_t level[16];
    int score = 0;
    for (int q = 0; q < 4; q++) {
        h->dct_ops.residual_dct4x4_8x8(dct, h->mb.p_fenc[0] + enc_offset8(q), h->mb.p_fdec[0] + dec_offset8(q));
        for (int k = 0; k < 4; k++) {
            // Calls the dead-zone quantiser directly, so this test never runs the trellis,
            // whatever the macroblock's level.
            if (!h->quant_ops.quant4x4(dct[k], h->quant_mf[1] + 16 * qp, h->quant_bias[1] + 16 * qp))
                continue;
            h->zigzag_ops.scan4x4(level, dct[k]);
            score += h->quant_ops.decimation_score_4x4(level);
            // The score runs on across the quarters without a reset, matching the macroblock limit
            // of 6 in the inter coders. The limit of 4 per quarter is not applied here.
            if (score > 5)
                return 0;
        }
    }

    // Rounded division by 64: a table value of 100 gives t = 2. The distortion tests below sort
    // each chroma plane into three classes. With t = 10, an SSD of 9 passes at once, 25 has its DC
    // checked, and 40 has its AC checked too.
    const int t = (chroma_skip_lambda2[qc] + 32) >> 6;
    for (int p = 1; p <= 2; p++) {
        uint8_t *enc = h->mb.p_fenc[p];
        uint8_t *dec = h->mb.p_fdec[p];
        const int s = h->pixel_ops.ssd[ZELK_BLOCK_8X8](enc, 16, dec, 32);
        if (s < t)
            continue;
        alignas(16) int16_t dc[4];
        h->dct_ops.residual_dc_8x8(dc, enc, dec);
        // A single surviving DC level rules out the skip, without any scoring.
        if (h->quant_ops.quant_dc2x2(dc, h->quant_mf[3][16 * qc] >> 1, h->quant_bias[3][16 * qc] << 1))
            return 0;
        if (s < 4 * t)
            continue;
        h->dct_ops.residual_dct4x4_8x8(dct, enc, dec);
        int plane_score = 0;
        for (int k = 0; k < 4; k++) {
            // The DC was judged above, so it is removed to keep it from counting again in the AC
            // score.
            dct[k][0] = 0;
            if (!h->quant_ops.quant4x4(dct[k], h->quant_mf[3] + 16 * qc, h->quant_bias[3] + 16 * qc))
                continue;
            h->zigzag_ops.scan4x4(level, dct[k]);
            plane_score += h->quant_ops.decimation_score_ac(level);
            if (plane_score > 6)
                return 0;
        }
    }
    // Tells the later encode that p_fdec already holds this prediction; anything that overwrites
    // the buffer in between would make the mark untrue.
    h->mb.b_skip_mc_done = 1;
    return 1;
}

// Works on one block without decimation or noise reduction and does not touch the cbp. When
// nothing survives quantisation, the prediction stays as the reconstruction and the block's old
// levels remain in coefs, so the coded flag decides whether they count.
void mb_encode_block4x4_rd(zelk_encoder *h, int block) {
    const int qp = h->mb.i_qp;
    uint8_t *enc = h->mb.p_fenc[0] + enc_offset4(block);
    uint8_t *dec = h->mb.p_fdec[0] + dec_offset4(block);
    if (h->mb.b_lossless) {
        coded_flag(h, block) = static_cast<uint8_t>(h->zigzag_ops.scan_diff4x4(h->coefs.block4x4[block], enc, dec));
        return;
    }
    alignas(32) int16_t dct[16];
    h->dct_ops.residual_dct4x4(dct, enc, dec);
    int nz = quant_4x4(h, dct, 1, qp, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, block);
    coded_flag(h, block) = static_cast<uint8_t>(nz);
    if (nz) {
        h->zigzag_ops.scan4x4(h->coefs.block4x4[block], dct);
        h->quant_ops.dequant4x4(dct, h->dequant_mf[1], qp);
        h->dct_ops.add_idct4x4(dec, dct);
    }
}

// A trial coder for one quarter: decimation looks at this quarter alone, with no macroblock total
// and no noise reduction. Chroma is coded as one 4x4 AC block per plane.
void mb_encode_partition8x8(zelk_encoder *h, int q) {
    const int qp = h->mb.i_qp;
    const int qc = h->mb.i_chroma_qp;
    const bool decimate = h->mb.b_dct_decimate;
    uint8_t *enc = h->mb.p_fenc[0] + enc_offset8(q);
    uint8_t *dec = h->mb.p_fdec[0] + dec_offset8(q);
    if (!h->mb.b_skip_mc_done)
        mc_8x8_block(h, q);

    int nz = 0;
    if (h->mb.b_lossless) {
        if (h->mb.b_transform_8x8) {
            nz = h->zigzag_ops.scan_diff8x8(h->coefs.luma8x8[q], enc, dec);
            clear_quarter_flags(h, q, static_cast<uint8_t>(nz));
        } else {
            for (int k = 0; k < 4; k++) {
                const int i = 4 * q + k;
                int f = h->zigzag_ops.scan_diff4x4(h->coefs.block4x4[i], h->mb.p_fenc[0] + enc_offset4(i),
                                                   h->mb.p_fdec[0] + dec_offset4(i));
                coded_flag(h, i) = static_cast<uint8_t>(f);
                nz |= f;
            }
        }
        for (int p = 0; p < 2; p++) {
            const int b = 16 + 4 * p + q;
            int16_t dc;
            // The chroma DC difference goes into a local that is not used further; the AC levels
            // and the flag are what is kept.
            coded_flag(h, b) = static_cast<uint8_t>(h->zigzag_ops.scan_diff4x4_ac(
                h->coefs.block4x4[b], h->mb.p_fenc[1 + p] + enc_offset_chroma(q),
                h->mb.p_fdec[1 + p] + dec_offset_chroma(q), &dc));
        }
    } else {
        if (h->mb.b_transform_8x8) {
            alignas(32) int16_t dct[64];
            h->dct_ops.residual_dct8x8(dct, enc, dec);
            nz = quant_8x8(h, dct, 5, qp, 0, q);
            if (nz) {
                h->zigzag_ops.scan8x8(h->coefs.luma8x8[q], dct);
                if (decimate && !h->mb.i_trellis && h->quant_ops.decimation_score_8x8(h->coefs.luma8x8[q]) < 4)
                    nz = 0;
            }
            // Tested again because decimation may just have cleared nz; the prediction must then
            // stay untouched.
            if (nz) {
                h->quant_ops.dequant8x8(dct, h->dequant_mf[5], qp);
                h->dct_ops.add_idct8x8(dec, dct);
            }
            clear_quarter_flags(h, q, static_cast<uint8_t>(nz));
        } else {
            alignas(32) int16_t dct[4][16];
            h->dct_ops.residual_dct4x4_8x8(dct, enc, dec);
            int score = 0;
            bool any = false;
            for (int k = 0; k < 4; k++) {
                const int i = 4 * q + k;
                int f = quant_4x4(h, dct[k], 1, qp, ZELK_BLOCK_CAT_LUMA_4X4, 0, 0, i);
                coded_flag(h, i) = static_cast<uint8_t>(f);
                if (!f)
                    continue;
                any = true;
                h->zigzag_ops.scan4x4(h->coefs.block4x4[i], dct[k]);
                h->quant_ops.dequant4x4(dct[k], h->dequant_mf[1], qp);
                if (decimate)
                    score += h->quant_ops.decimation_score_4x4(h->coefs.block4x4[i]);
            }
            // Without decimation any level keeps the quarter; with it the score must reach 4.
            // Otherwise the flags set in the loop are withdrawn.
            nz = any && (!decimate || score > 3);
            if (nz)
                h->dct_ops.add_idct4x4_8x8(dec, dct);
            else
                clear_quarter_flags(h, q);
        }
        for (int p = 0; p < 2; p++) {
            const int b = 16 + 4 * p + q;
            uint8_t *cdec = h->mb.p_fdec[1 + p] + dec_offset_chroma(q);
            alignas(32) int16_t dct[16];
            h->dct_ops.residual_dct4x4(dct, h->mb.p_fenc[1 + p] + enc_offset_chroma(q), cdec);
            // Chroma DC is left out of this trial, so the reconstruction keeps the prediction's
            // DC.
            dct[0] = 0;
            int f = quant_4x4(h, dct, 3, qc, ZELK_BLOCK_CAT_CHROMA_AC, 0, 1, b);
            coded_flag(h, b) = static_cast<uint8_t>(f);
            if (f) {
                h->zigzag_ops.scan4x4(h->coefs.block4x4[b], dct);
                h->quant_ops.dequant4x4(dct, h->dequant_mf[3], qc);
                h->dct_ops.add_idct4x4(cdec, dct);
            }
        }
    }
    h->mb.i_cbp_chroma = 2;
    // Replaces bit q and keeps the other quarters. With a cbp of 11, q = 1 and no levels, the
    // result is 9. The chroma value above is 2 even if both AC flags are 0.
    h->mb.i_cbp_luma = (h->mb.i_cbp_luma & ~(1 << q)) | (nz ? 1 << q : 0);
}

void denoise_offsets_update(zelk_encoder *h) {
    for (int cat = 0; cat < 2; cat++) {
        const int size = cat ? 64 : 16;
        const uint32_t limit = cat ? 65536 : 262144;
        uint32_t *sums = h->denoise_sums[cat];
        // Sum and count are halved together, which keeps their ratio while older frames lose
        // influence. An 8x8 count of 65540 becomes 32770.
        if (h->denoise_counts[cat] > limit) {
            for (int i = 0; i < size; i++)
                sums[i] >>= 1;
            h->denoise_counts[cat] >>= 1;
        }
        for (int i = 0; i < size; i++) {
            const uint64_t weight = cat ? dct_weights_8x8[i] : dct_weights_4x4[i];
            const uint64_t num = uint64_t{h->denoise_counts[cat]} * static_cast<uint32_t>(h->param.analyse.i_nr) +
                                 sums[i] / 2;
            // The added 1 keeps the divisor nonzero for a sum of 0. With strength 100, count 1000,
            // sum 20000 and weight 256, the offset is 110000 / 20001 = 5. Larger sums give smaller
            // offsets, and 64-bit arithmetic keeps the products from wrapping.
            const uint64_t den = weight * sums[i] / 256 + 1;
            const uint64_t offset = den == 1 ? num : num / den;
            // The table holds 16-bit values, so a position with little or no accumulated sum is
            // capped here instead of wrapping to a small offset.
            h->denoise_offsets[cat][i] = static_cast<uint16_t>(offset > 65535 ? 65535 : offset);
        }
    }
}

}  // namespace zelk
