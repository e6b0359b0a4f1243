// The loop filter over reconstructed macroblock rows, and the inner-edge filter of the
// current macroblock used by RD with deblocking.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Filters macroblock row mb_y of the reconstructed frame in place (with MBAFF the pair row
// starting at even mb_y), from the stored strengths, kinds, quantisers and transform flags.
void deblock_mb_row(zelk_encoder *h, int mb_y);
// Filters the inner luma edges of the current macroblock in its reconstruction buffer.
void deblock_mb_inner(zelk_encoder *h);

}  // namespace zelk
