// The second pass: the quantiser curve from the first-pass entries and its per-frame steering.
#pragma once
#include "common/common.h"

namespace zelk {

struct zelk_rc_entry;

// The first-pass bits model of an entry at qscale q.
double entry_bits_at_qscale(const zelk_rc_entry *e, double q);
// Builds the curve at open: 0 or -1 (with its message).
int pass2_curve_init(zelk_encoder *h);
// Qscale of the anchor being coded (non-B slice t).
double pass2_frame_qscale(zelk_encoder *h, int t);
// The entry of a display number, or none past the first pass.
zelk_rc_entry *pass2_entry(zelk_encoder *h, int frame);
// Frame type of input frame i_frame in a second pass, from the first pass's statistics.
int ratecontrol_pass2_frame_type(zelk_encoder *h, int i_frame);
// Finds a span of fills[] below 10 % (b_over 0) or above 90 % after it; 1 when found.
int vbv_find_span(zelk_encoder *h, double *fills, int *t0, int *t1, int b_over);

}  // namespace zelk
