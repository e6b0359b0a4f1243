// VBV and HRD: the buffer model and its set-up, the per-frame and per-row quantiser limits,
// the fill update with filler data and the HRD times.
#pragma once
#include "common/common.h"

namespace zelk {

// Encoder open, before rate control is set up: 0, or -1 for VBV values the HRD
// arithmetic cannot hold (with its message).
int vbv_params_check(zelk_encoder *h);
// The VBV/HRD half of ratecontrol_reconfigure.
void vbv_reconfigure(zelk_encoder *h, int b_init);
// Divisor of the HRD times at open: 0 or -1 (with its message).
int hrd_time_divisor_init(zelk_encoder *h);
// Picture start: per-frame rate, fill plan, level limit on the frame size.
void vbv_frame_start(zelk_encoder *h, int overhead);
// The VBV part of qscale_clip (q as it comes in, before the quantiser limits).
double vbv_qscale_limit(zelk_encoder *h, int slice_type, double q);
// Bits of the slice's rows up to y plus the predicted bits of its later rows at qp.
double rows_bits_estimate(zelk_encoder *h, int y, double qp);
// After the last macroblock of a row.
void vbv_row_replan(zelk_encoder *h);
// Picture end: fill, filler bytes, HRD times.
void vbv_frame_end(zelk_encoder *h, int bits, int *filler);

}  // namespace zelk
