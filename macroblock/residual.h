// Helpers shared by the residual coders of the macroblock layer: block geometry, the
// quantiser calls (with the trellis hook) and the cache's coded flags.
#pragma once
#include <cstdint>

#include "common/common.h"
#include "analysis/trellis.h"
#include "macroblock/cavlc.h"

namespace zelk::residual {

// Top-left of luma 4x4 block i (coding order) in 4-sample units.
inline constexpr uint8_t block_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
inline constexpr uint8_t block_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

inline int enc_offset4(int i) {
    return 4 * block_x[i] + 64 * block_y[i];
}
inline int dec_offset4(int i) {
    return 4 * block_x[i] + 128 * block_y[i];
}
inline int enc_offset8(int q) {
    return 8 * (q & 1) + 128 * (q >> 1);
}
inline int dec_offset8(int q) {
    return 8 * (q & 1) + 256 * (q >> 1);
}
// 4x4 block k (raster order) of an 8x8 chroma plane.
inline int enc_offset_chroma(int k) {
    return 4 * (k & 1) + 64 * (k >> 1);
}
inline int dec_offset_chroma(int k) {
    return 4 * (k & 1) + 128 * (k >> 1);
}

inline uint8_t &coded_flag(zelk_encoder *h, int block) {
    return h->mb.cache.nonzero_counts[block_cache_index[block]];
}

// Below High profile CAVLC codes no level beyond CAVLC_LEVEL_MAX_12BIT: the quantised
// levels are clipped before anything reconstructs from them, so that the reconstruction
// is what the stream carries.
inline int cavlc_limit_levels(zelk_encoder *h, int16_t *dct, int n, int nonzero) {
    if (nonzero && !h->param.b_cabac && h->sps && h->sps->i_profile_idc < 100)
        cavlc_clip_levels(dct, n, CAVLC_LEVEL_MAX_12BIT);
    return nonzero;
}

// Quantisation of a 4x4 or 8x8 block with scaling list `list` at qp: trellis quantisation
// when the macroblock's trellis level is on, else the dead-zone quantiser.
inline int quant_4x4(zelk_encoder *h, int16_t dct[16], int list, int qp, int cat, int intra, int chroma, int block) {
    if (h->mb.i_trellis)
        return cavlc_limit_levels(h, dct, 16, trellis_quantize_4x4(h, dct, list, qp, cat, intra, chroma, block));
    return cavlc_limit_levels(h, dct, 16,
                              h->quant_ops.quant4x4(dct, h->quant_mf[list] + 16 * qp, h->quant_bias[list] + 16 * qp));
}
inline int quant_8x8(zelk_encoder *h, int16_t dct[64], int list, int qp, int intra, int block) {
    if (h->mb.i_trellis)
        return cavlc_limit_levels(h, dct, 64, trellis_quantize_8x8(h, dct, list, qp, intra, block));
    return cavlc_limit_levels(h, dct, 64,
                              h->quant_ops.quant8x8(dct, h->quant_mf[list] + 64 * qp, h->quant_bias[list] + 64 * qp));
}
// DC blocks: the list's (0, 0) multiplier halved and its rounding doubled.
inline int quant_dc_4x4(zelk_encoder *h, int16_t dc[16], int list, int qp) {
    if (h->mb.i_trellis)
        return cavlc_limit_levels(h, dc, 16, trellis_quantize_dc(h, dc, list, qp, ZELK_BLOCK_CAT_LUMA_DC, 1, 0));
    return cavlc_limit_levels(
        h, dc, 16, h->quant_ops.quant_dc4x4(dc, h->quant_mf[list][16 * qp] >> 1, h->quant_bias[list][16 * qp] << 1));
}
inline int quant_dc_2x2(zelk_encoder *h, int16_t dc[4], int list, int qp, int intra) {
    if (h->mb.i_trellis)
        return cavlc_limit_levels(h, dc, 4, trellis_quantize_dc(h, dc, list, qp, ZELK_BLOCK_CAT_CHROMA_DC, intra, 1));
    return cavlc_limit_levels(
        h, dc, 4, h->quant_ops.quant_dc2x2(dc, h->quant_mf[list][16 * qp] >> 1, h->quant_bias[list][16 * qp] << 1));
}

}  // namespace zelk::residual
