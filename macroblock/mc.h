// Motion-compensated prediction of a macroblock's partitions into its reconstruction buffer,
// and the per-frame implicit bi-prediction weights and temporal-direct scale factors.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Block size of a w x h partition (4x4-block units 1, 2 or 4), indexed by 5 h + w.
extern const uint8_t block_size_by_dims[25];

// Partition at 4x4 block (x, y) of the macroblock, w x h blocks, from the cache's references
// and vectors at its first position: list 0 (explicitly weighted when the slice carries
// weights), list 1, or both averaged with the implicit weight.
void mc_partition_list0(zelk_encoder *h, int x, int y, int w, int hgt);
void mc_partition_list1(zelk_encoder *h, int x, int y, int w, int hgt);
void mc_partition_bipred(zelk_encoder *h, int x, int y, int w, int hgt);
// 8x8 quarter q (0-3): one 8x8 partition in B slices, the sub-partitions in P slices.
void mc_8x8_block(zelk_encoder *h, int quarter);
// The whole macroblock by its partition kind.
void mc_macroblock(zelk_encoder *h);

// Temporal-direct scale factors and implicit weights of every reference pair of a B frame.
void bipred_weights_compute(zelk_encoder *h);

}  // namespace zelk
