// Trellis quantisation: for every coefficient the nearest level or the one below it, chosen
// for the least weighted squared error plus lambda times the block's bits (a trellis over
// the CABAC level states, or a greedy search over CAVLC block sizes). Levels are written back
// in place; the result is 1 when any level is non-zero.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Psychovisual weights by coefficient index.
extern const uint16_t dct_psy_weights_4x4[16];
extern const uint16_t dct_psy_weights_8x8[64];

// category ZELK_BLOCK_CAT_LUMA_AC, _LUMA_4X4 or _CHROMA_AC; block: luma 0-15 (coding order)
// or chroma 16-23.
int trellis_quantize_4x4(zelk_encoder *h, int16_t dct[16], int list, int qp, int category, int intra, int chroma,
                         int block);
// category ZELK_BLOCK_CAT_LUMA_DC (16 coefficients) or _CHROMA_DC (4, in D0..D3 order).
int trellis_quantize_dc(zelk_encoder *h, int16_t dct[], int list, int qp, int category, int intra, int chroma);
// list is the 8x8 scaling list (4 intra, 5 inter); block the quarter 0-3.
int trellis_quantize_8x8(zelk_encoder *h, int16_t dct[64], int list, int qp, int intra, int block);

}  // namespace zelk
