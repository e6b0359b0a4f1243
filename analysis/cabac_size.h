// CABAC size estimation: counting coders copy the live coder's counter and context states
// (i_frac_bits and state of zelk_cabac), add the cost of each bin in 1/256 bit and step the
// states as coding would; nothing is written and the live coder is never touched.
#pragma once
#include <cstdint>

#include "macroblock/cabac.h"

struct zelk_encoder;

namespace zelk {

// Cost (sign included) and final state of the level prefix bins of value v (0..14) on one
// context, and of five one bins (sign included).
extern uint16_t cabac_level_prefix_cost[15][128];
extern uint8_t cabac_level_prefix_state[15][128];
extern uint16_t cabac_five_ones_cost[128];
extern uint8_t cabac_five_ones_state[128];

// Fills the four tables; every encoder open calls it (same values each time).
void rd_size_tables_init();

// Counting bins.
inline void cabac_size_bin(zelk_cabac *cb, int ctx, int bin) {
    int s = cb->state[ctx];
    cb->i_frac_bits += cabac_bit_cost[s ^ bin];
    cb->state[ctx] = cabac_transitions[s][bin];
}
inline void cabac_size_bypass(zelk_cabac *cb, int bins) { cb->i_frac_bits += 256 * bins; }
inline void cabac_size_terminal(zelk_cabac *cb) { cb->i_frac_bits += 7; }

void cabac_size_intra_mb_type(zelk_encoder *h, zelk_cabac *cb, int kind, int ctx0, int ctx1, int ctx2, int ctx3,
                              int ctx4, int ctx5);
void cabac_size_ref_idx(zelk_encoder *h, zelk_cabac *cb, int list, int idx);
// Returns the stored pair (min(|mvd y|, 33) << 8) + min(|mvd x|, 33).
int cabac_size_mvd(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int width);
// The mvd of a partition, its stored pair written over its w x hgt blocks of the cache.
void cabac_size_mvd_stored(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int w, int hgt);
// One residual block (no coded_block_flag) of category 0..4 with a non-zero level.
void cabac_size_residual(zelk_encoder *h, zelk_cabac *cb, int cat, const int16_t *levels);
void cabac_size_residual_8x8(zelk_encoder *h, zelk_cabac *cb, const int16_t *levels);
// coded_block_flag of a 4x4 block at cache position p (context base + a + 2b).
void cabac_size_block_flag(zelk_encoder *h, zelk_cabac *cb, int base, int p);
// The four luma and the chroma bins of coded_block_pattern.
void cabac_size_cbp_luma(zelk_encoder *h, zelk_cabac *cb);
void cabac_size_cbp_chroma(zelk_encoder *h, zelk_cabac *cb);
// The whole macroblock layer, as the writer codes it, without mb_skip_flag and
// end_of_slice_flag (not for skip kinds or PCM).
void cabac_size_macroblock(zelk_encoder *h, zelk_cabac *cb);

}  // namespace zelk
