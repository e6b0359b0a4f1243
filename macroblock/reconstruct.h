// Final encode of a macroblock, the skip test, the single-partition residual coders of RD and
// the per-frame update of the noise-reduction offsets.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Final encode of the current macroblock at i_qp: prediction, residual, reconstruction, cbp,
// levels and the cache's coded flags; may turn the kind into a skip kind.
void mb_reconstruct(zelk_encoder *h);
// 1 when the macroblock may be coded as skip at the current quantiser (the prediction is then
// left in the reconstruction buffer), else 0. b_bidir 0 builds the P-skip prediction; 1
// expects the direct prediction in place. Lossless coding skips only an exact prediction.
int mb_skip_check(zelk_encoder *h, bool b_bidir);
// Inter luma 4x4 block at i_qp with its prediction in place (RD of sub-8x8 partitions).
void mb_encode_block4x4_rd(zelk_encoder *h, int block);
// Predicts (unless already done) and codes luma and chroma of one 8x8 quarter.
void mb_encode_partition8x8(zelk_encoder *h, int quarter);
// Once after each frame: new noise-reduction offsets from the accumulated sums.
void denoise_offsets_update(zelk_encoder *h);

}  // namespace zelk
