// Intra luma coding (4x4, 8x8, 16x16, PCM), the transform-bypass predictors and the chroma
// residual coding that intra and inter macroblocks share.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Entry of the 4x4 luma DC matrix (raster order) that luma block i's DC takes.
extern const uint8_t luma_dc_index[16];
// Neighbour edges the 8x8 edge filter must prepare, by 8x8 mode.
extern const uint8_t intra8x8_needed_edges[12];
// floor(0.9 x 2^((qp - 12) / 3) x 256) by quantiser: the chroma early-skip threshold base.
extern const int32_t chroma_skip_lambda2[64];

// Codes intra luma 4x4 block `block` (prediction already in place) or 8x8 quarter `quarter`.
void mb_encode_block4x4(zelk_encoder *h, int block, int qp);
void mb_encode_block8x8(zelk_encoder *h, int quarter, int qp);
// Codes both chroma planes whose prediction is in place; qp is the chroma quantiser.
void mb_encode_chroma(zelk_encoder *h, bool b_inter, int qp);

// Transform-bypass intra prediction: the decoder's ordinary prediction from the
// reconstruction (the filtered edge for 8x8), then, for vertical and horizontal modes, every
// further row or column predicted by the sample before it (the source, which a lossless
// reconstruction equals).
void predict_4x4_lossless(zelk_encoder *h, uint8_t *dst, int block, int mode);
void predict_8x8_lossless(zelk_encoder *h, uint8_t *dst, int quarter, int mode, const uint8_t edge[]);
void predict_16x16_lossless(zelk_encoder *h, int mode);
void predict_chroma_lossless(zelk_encoder *h, int mode);

// Final encode of an intra macroblock (kinds I4x4, I8x8, I16x16, PCM) at i_qp.
void mb_encode_intra(zelk_encoder *h);

// Chroma DC of one plane, levels in the order D0, D1, D2, D3 (DC, vertical, horizontal, both
// frequencies), m the dequantisation scale shifted left by qp / 6: the dequantised DC of each
// 4x4 block in raster order.
void chroma_dc_dequant(const int16_t level[4], int32_t m, int32_t dc[4]);
// Moves the levels toward zero while the four blocks' DC-only sample offsets stay the same;
// all of them become zero when the offsets are all zero. Only for m <= 2048. Returns whether
// any level remains.
bool chroma_dc_trim(int16_t level[4], int32_t m);

}  // namespace zelk
