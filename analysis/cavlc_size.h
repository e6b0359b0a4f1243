// CAVLC size estimation: the lengths the CAVLC writer would produce, added to the bit
// writer's counter (h->out.bs.i_bits_counted) instead of being written.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// One level outside -64..63 at suffix length s; returns the next suffix length.
int cavlc_level_size(zelk_encoder *h, int s, int level);
// One block with at least one non-zero level, coeff_token from class nc_class; returns
// TotalCoeff.
int cavlc_residual_size(zelk_encoder *h, int cat, const int16_t *levels, int nc_class);
// The block at cache position p: the block coder when its cache count is non-zero (the
// count becomes TotalCoeff), else the zero coeff_token of its neighbours' class.
void cavlc_size_block(zelk_encoder *h, int cat, const int16_t *levels, int p);
// Length of ue(v).
inline int cavlc_ue_length(uint32_t v) { return 2 * (31 - __builtin_clz(v + 1)) + 1; }
// mb_qp_delta of the current macroblock (i_qp is left alone).
void cavlc_size_qp_delta(zelk_encoder *h);
// Luma residual of the 8x8 quarters first..last whose cbp bit is set.
void cavlc_size_residual_8x8(zelk_encoder *h, int first, int last);
// se(mvd x) and se(mvd y) of the partition at luma block idx, width in 4x4 blocks.
void cavlc_size_mvd(zelk_encoder *h, int list, int idx, int width);
// The list-0 mvds of one P 8x8 quarter by its sub-partition.
void cavlc_size_sub8x8_mvd(zelk_encoder *h, int quarter);
// The whole macroblock layer (not skip kinds, not PCM); the counter holds the result.
void cavlc_size_mb(zelk_encoder *h);
// One inter partition (block size 16x8, 8x16 or 8x8) starting at quarter; returns the counter.
int cavlc_size_partition_8x8(zelk_encoder *h, int quarter, int size);

}  // namespace zelk
