// Weighted-prediction analysis: the explicit luma weight of a P frame against its list-0
// reference, estimated from the two frames' luma means and spreads and confirmed by lowres
// prediction costs.
#pragma once
#include <cstdint>

#include "common/frame.h"

namespace zelk {

// Sets frame->weight[0][0] (the empty weight when weighting does not pay). With b_lookahead
// it also builds the weighted lowres reference and points frame->weighted_planes[0] at it.
void weightp_analyse_frame(zelk_encoder *h, zelk_frame *frame, zelk_frame *ref, int b_lookahead);
// The reference's lowres luma moved by the frame's list-0 lowres vectors into buffer (row
// stride i_lowres_stride); the reference's own plane when those vectors were not searched.
uint8_t *weightp_reference_mc(zelk_encoder *h, zelk_frame *frame, zelk_frame *ref, uint8_t *buffer);
// Lowres cost of frame predicted from plane (row stride i_lowres_stride), weighted by w when
// given, with the bits of signalling the weight.
unsigned weightp_cost(zelk_encoder *h, zelk_frame *frame, const uint8_t *plane, const zelk_weight *w);

}  // namespace zelk
