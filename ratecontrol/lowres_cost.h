// Half-resolution frame costs: intra, P and B estimates of each frame on its half-size luma
// planes, cached in the frames, and the weighted sums that rate control and the VBV plan use.
#pragma once
#include <pthread.h>

#include <atomic>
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
// What a frame cost's macroblocks add to the frame's totals.
struct zelk_lowres_sums {
    int32_t inter, inter_aq, intra, intra_aq, intra_mbs;
};
// Macroblock (x, y) of frame_cost; adds its share to *sums.
void lowres_mb_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b, int x,
                    int y, int dist_scale_factor, const int do_search[2], const zelk_weight *w,
                    zelk_lowres_sums *sums);

// The macroblock loop of one frame cost, its rows shared by several threads: rows run from
// y_first up to y_last, each right to left, and a row waits for the row below it to pass
// the column left of the one it is at (the searches take vectors from there as candidates).
struct zelk_lowres_rows {
    zelk_lowres_analysis *a;
    zelk_frame **frames;
    int32_t p0, p1, b, dist_scale_factor;
    int32_t do_search[2];
    const zelk_weight *w;
    int32_t x_first, x_last, y_first, y_last;
    std::atomic<int32_t> next_row;  // rows taken, from y_first
    std::atomic<int32_t> *done;     // per row (by y): columns finished
    // A row far behind is waited for here; progress wakes the waiters when there are any.
    std::atomic<int32_t> waiters;
    pthread_mutex_t *mutex;
    pthread_cond_t *cv;
};
// Takes rows of job until none is left, on context h (its macroblock state is restored after).
void lowres_rows_work(zelk_encoder *h, zelk_lowres_rows *job, zelk_lowres_sums *sums);
// The cost map of (p0, p1, b) re-weighted by each macroblock's QP offset; rewrites its row costs.
int frame_cost_with_qp_offsets(zelk_encoder *h, zelk_frame **frames, int p0, int p1, int b);
int frame_cost_for_vbv(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b);
// The cost of h->fenc (its costs computed by the lookahead) for rate control: sets
// h->fdec's i_rc_satd and both frames' row costs.
int frame_cost_for_ratecontrol(zelk_encoder *h);

// 256 x 2^(-offset / 6) in fixed point, 0 .. 0xFFFF.
int qp_offset_to_weight(float offset);

}  // namespace zelk
