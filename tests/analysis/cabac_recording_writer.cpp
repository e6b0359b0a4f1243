// The CABAC macroblock writer compiled a second time over a coder that does not code: every
// bin adds its cost from the bit-cost table and steps its context state, so a macroblock
// "written" through it yields the sum of the table over the writer's own bins.
#include "common/common.h"
#include "macroblock/mvd.h"
#include "macroblock/rectangle.h"
#include "macroblock/syntax.h"
#include "recording_writer.h"

namespace zelk::recording {

void encode_bin(zelk_cabac *cb, int ctx, int bin) {
    int s = cb->state[ctx];
    cb->i_frac_bits += cabac_bit_cost[s ^ bin];
    cb->state[ctx] = cabac_transitions[s][bin];
}
void bypass_bin(zelk_cabac *cb, int) { cb->i_frac_bits += 256; }
void terminal_bin(zelk_cabac *cb) { cb->i_frac_bits += 7; }
void bypass_expgolomb(zelk_cabac *cb, int k, int v) {
    while (v >= (1 << k)) {
        v -= 1 << k;
        k++;
        cb->i_frac_bits += 256;
    }
    cb->i_frac_bits += 256 * (k + 1);
}
void coder_finish(zelk_encoder *, zelk_cabac *) {}

}  // namespace zelk::recording

#define cabac_encode_bin recording::encode_bin
#define cabac_bypass_bin recording::bypass_bin
#define cabac_terminal_bin recording::terminal_bin
#define cabac_bypass_expgolomb recording::bypass_expgolomb
#define cabac_coder_finish recording::coder_finish
#define cabac_reset_coder(cb) (void)(cb)
#define cabac_mvd_bins recorded_mvd_bins
#define cabac_ref_idx_bins recorded_ref_idx_bins
#define cabac_qp_delta_bins recorded_qp_delta_bins
#define cabac_qp_delta_code recorded_qp_delta_code
#define cabac_residual_bins recorded_residual_bins
#define cabac_significant_base recorded_significant_base
#define cabac_last_base recorded_last_base
#define cabac_level_base recorded_level_base
#define cabac_write_skip_flag recorded_write_skip_flag
#define cabac_write_macroblock recorded_write_macroblock
#define cabac_write_intra_type recorded_write_intra_type
#define cabac_write_ref_idx recorded_write_ref_idx
#define cabac_write_mvd recorded_write_mvd
#define cabac_write_residual recorded_write_residual
#include "macroblock/cabac_writer.cpp"  // NOLINT: compiled again over the recording coder
