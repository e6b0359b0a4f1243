// Half-resolution frame costs: intra, P and B estimates of each frame on its half-size luma
// planes, cached in the frames, and the weighted sums that rate control and the VBV plan use.
#pragma once
#include <cstdint>

#include "analysis/motion_search.h"
#include "common/frame.h"

namespace zelk {

// The lowres search settings (lambda 1, QP 12).
struct zelk_lowres_analysis {
    int32_t i_lambda;
    int32_t i_qp;
    int32_t i_me_method;
    int32_t i_subme;
    int32_t i_me_range;
    const uint16_t *mv_cost;  // cost of a vector component, indexed -range .. range (centred)
};

inline constexpr int LOWRES_COST_MASK = 0x3FFF;
inline constexpr int LOWRES_COST_SHIFT = 14;

// Macroblocks that frame costs count: the inner ones, or all on pictures of 1 or 2
// macroblocks in either direction.
int lowres_inner_mb_count(const zelk_encoder *h);

void lowres_search_setup(zelk_encoder *h, zelk_lowres_analysis *a);
// Cost of frames[b] predicted from frames[p0] and frames[p1] (p0 <= b <= p1; all equal:
// intra only; b == p1: P). With b_intra_penalty the cost grows with the intra share.
int frame_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b,
               int b_intra_penalty);
// Macroblock (x, y) of frame_cost.
void lowres_mb_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b, int x,
                    int y, int dist_scale_factor, const int do_search[2], const zelk_weight *w);
// The cost map of (p0, p1, b) re-weighted by each macroblock's QP offset; rewrites its row costs.
int frame_cost_with_qp_offsets(zelk_encoder *h, zelk_frame **frames, int p0, int p1, int b);
int frame_cost_for_vbv(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b);
// The cost of h->fenc (its costs computed by the lookahead) for rate control: sets
// h->fdec's i_rc_satd and both frames' row costs.
int frame_cost_for_ratecontrol(zelk_encoder *h);

// 256 x 2^(-offset / 6) in fixed point, 0 .. 0xFFFF.
int qp_offset_to_weight(float offset);

}  // namespace zelk
