/*
 * Works out how much later frames rely on each macroblock and lowers the QP offset where that
 * reliance is high. The run goes backwards from the last non-B frame: frame costs supply intra
 * costs, list choices and vectors, and each frame then passes its amounts on to the propagate_cost
 * of its references. A frame may pass its amounts on only after the frames that predict from it
 * have added theirs, and a reference's totals must be cleared before the first addition. Finished
 * totals become qp_offset values on top of qp_offset_aq.
 */
#include "ratecontrol/mbtree.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/common.h"
#include "ratecontrol/cost_jobs.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/core.h"

namespace zelk {

namespace {

constexpr int LIST_SHIFT = LOWRES_COST_SHIFT;

// Totals are 16 bits wide, so they stop at the top rather than wrap: 65000 + 1000 stores 65535.
// Wrapping would make a heavily used macroblock look unused.
inline void add_saturated(uint16_t *dst, int64_t v) {
    dst[0] = static_cast<uint16_t>(std::min<int64_t>(dst[0] + v, 0xFFFF));
}

// Adds amount to the (up to) four macroblocks a lowres vector from (x, y) points at.
void propagate_list(zelk_frame *ref, int mb_w, int mb_h, int x, int y, const int16_t mv[2], int64_t amount) {
    uint16_t *dst = ref->propagate_cost;
    if (!mv[0] && !mv[1]) {
        add_saturated(dst + x + y * mb_w, amount);
        return;
    }
    // A macroblock spans 32 vector units. The shift rounds down and the mask stays non-negative,
    // so negative vectors split correctly: -5 gives macroblock -1 and fraction 27, hence weights
    // 160 and 864 of 1024 when the vertical part is 0.
    const int mbx = x + (mv[0] >> 5), mby = y + (mv[1] >> 5);
    const int fx = mv[0] & 31, fy = mv[1] & 31;
    // Bilinear split in 64 bits: the amount can exceed 2^24 with large qscale weights.
    const int64_t w[4] = {(32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy};
    for (int k = 0; k < 4; k++) {
        const int cx = mbx + (k & 1), cy = mby + (k >> 1);
        // Shares that land outside the picture are dropped, not moved to the macroblocks inside.
        if (cx < 0 || cx >= mb_w || cy < 0 || cy >= mb_h)
            continue;
        add_saturated(dst + cx + cy * mb_w, (amount * w[k] + 512) >> 10);
    }
}

}  // namespace

// Needs p0 < p1, since their distance is a divisor, and a cost map already computed for this (p0,
// p1, b).
void mbtree_propagate_frame(zelk_encoder *h, zelk_frame **frames, int p0, int p1, int b, int b_referenced) {
    zelk_frame *fb = frames[b];
    const int mb_w = h->mb.i_mb_width, mb_h = h->mb.i_mb_height;
    const int d0 = b - p0, d1 = p1 - b;
    const int dist_scale_factor = ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
    // The nearer reference gets the larger share: with p0 = 0, p1 = 4, b = 1 the factor is 64, so
    // w0 = 48 and w1 = 16.
    const int w0 = h->param.analyse.b_weightb ? 64 - (dist_scale_factor >> 2) : 32;
    const int w1 = 64 - w0;
    int32_t *amounts = static_cast<int32_t *>(h->scratch_buffer);
    ZELK_CHECK(amounts);
    const uint16_t *map = fb->lowres_cost_map[d0][d1];
    int16_t(*mvs[2])[2] = {d0 ? fb->lowres_mv[0][d0 - 1] : nullptr, d1 ? fb->lowres_mv[1][d1 - 1] : nullptr};
    // Unit weights when the frame has no qscale weights.
    uint16_t *unit = nullptr;
    if (!fb->qscale_weight) {
        unit = static_cast<uint16_t *>(mem_alloc(static_cast<int>(sizeof(uint16_t)) * (mb_w + 3)));
        if (!unit)
            return;
        for (int i = 0; i < mb_w + 3; i++)
            unit[i] = 256;
    }
    // An unreferenced frame has no totals of its own, so one zeroed row serves as input for every
    // row; the rest of its buffer keeps old values.
    if (!b_referenced)
        memset(fb->propagate_cost, 0, mb_w * sizeof(uint16_t));

    for (int y = 0; y < mb_h; y++) {
        const int row = y * mb_w;
        uint16_t *in = b_referenced ? fb->propagate_cost + row : fb->propagate_cost;
        h->mc_ops.mbtree_propagate_amount(amounts, in, fb->intra_cost + row, const_cast<uint16_t *>(map) + row,
                                          unit ? unit : fb->qscale_weight + row, mb_w);
        for (int x = 0; x < mb_w; x++) {
            const int64_t amount = amounts[x];
            if (amount <= 0)
                continue;
            // The map's top two bits tell which lists were used: bit 0 for p0, bit 1 for p1, both
            // for bi-prediction.
            const int lists = map[row + x] >> LIST_SHIFT;
            for (int l = 0; l < 2; l++) {
                if (!(lists & (1 << l)))
                    continue;
                const int64_t list_amount = lists == 3 ? (amount * (l ? w1 : w0) + 32) >> 6 : amount;
                propagate_list(frames[l ? p1 : p0], mb_w, mb_h, x, y, mvs[l][row + x], list_amount);
            }
        }
    }
    mem_free(unit);

    // The totals of a referenced frame are complete by now. Only a P frame passes a distance; 0
    // turns the weight correction off.
    if (h->param.rc.i_vbv_bufsize && h->param.rc.i_rc_lookahead && b_referenced)
        mbtree_offsets_from_propagation(h, fb, b == p1 ? b - p0 : 0);
}

// Lowers the offset by strength x log2(total / intra). With intra 100, propagated 300 and f_qcomp
// 0.6, the ratio is 4 and strength 2, so the offset ends 4 below qp_offset_aq.
void mbtree_offsets_from_propagation(zelk_encoder *h, zelk_frame *frame, int ref0_distance) {
    if (!frame->qp_offset || !frame->qp_offset_aq)
        return;
    const float strength = 5.0f * (1.0f - h->param.rc.f_qcomp);
    float weight_delta = 0.0f;
    if (ref0_distance > 0 && ref0_distance <= FRAME_DIST_MAX && frame->weight_cost_ratio[ref0_distance - 1] > 0)
        weight_delta = 1.0f - frame->weight_cost_ratio[ref0_distance - 1];
    const int count = h->mb.i_mb_width * h->mb.i_mb_height;
    for (int i = 0; i < count; i++) {
        const uint32_t qw = frame->qscale_weight ? frame->qscale_weight[i] : 256;
        // At most 65535 x 65535 + 128: fits in 32 unsigned bits.
        const uint32_t intra = (uint32_t{frame->intra_cost[i]} * qw + 128) >> 8;
        // Zero has no logarithm and __builtin_clz(0) is undefined; such a macroblock keeps its
        // present offset.
        if (!intra)
            continue;
        const uint32_t total = frame->propagate_cost[i] + intra;
        const int zt = __builtin_clz(total), zi = __builtin_clz(intra);
        float v = static_cast<float>(31 - zt) + weight_delta;
        v -= static_cast<float>(31 - zi);
        v += aq_log2_fraction(total);
        v -= aq_log2_fraction(intra);
        frame->qp_offset[i] = frame->qp_offset_aq[i] - v * strength;
    }
}

void mbtree_run(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int num_frames, int b_keyframe) {
    const zelk_params &p = h->param;
    const int count = h->mb.i_mb_width * h->mb.i_mb_height;
    const size_t bytes = count * sizeof(uint16_t);
    const bool rc_lookahead = p.rc.i_rc_lookahead != 0;
    // Frame 0 takes part only when it is the keyframe; otherwise the walk stops at frame 1.
    const int first = 1 - b_keyframe;
    int bframes = 0;

    {
        // The costs the pass below asks for, computed ahead on the lookahead's workers.
        zelk_cost_batch batch;
        cost_batch_for_mbtree(&batch, frames, num_frames, b_keyframe, rc_lookahead, p.i_b_pyramid);
        cost_batch_run(h, a, frames, &batch);
    }

    if (b_keyframe)
        frame_cost(h, a, frames, 0, 0, 0, 0);

    int last = num_frames;
    // Trailing B frames have no later anchor to predict from, so they are left out.
    while (last > 0 && frames[last]->i_type == ZELK_FRAME_B)
        last--;

    if (!rc_lookahead) {
        // No frame after the anchor: nothing to propagate (the anchor is not its own reference).
        if (!b_keyframe && last < first)
            return;
        if (b_keyframe) {
            memset(frames[0]->propagate_cost, 0, bytes);
            if (frames[0]->qp_offset && frames[0]->qp_offset_aq)
                memcpy(frames[0]->qp_offset, frames[0]->qp_offset_aq, count * sizeof(float));
            return;
        }
        // Without lookahead, the totals held by frames[0] become the starting totals of
        // frames[last], and frames[0] is cleared to collect new ones.
        std::swap(frames[last]->propagate_cost, frames[0]->propagate_cost);
        memset(frames[0]->propagate_cost, 0, bytes);
    } else {
        if (last < first)
            return;
        memset(frames[last]->propagate_cost, 0, bytes);
    }

    for (int i = last - 1; i >= first;) {
        int cur = i;
        while (cur > 0 && frames[cur]->i_type == ZELK_FRAME_B)
            cur--;
        if (cur < first)
            break;
        frame_cost(h, a, frames, cur, last, last, 0);
        memset(frames[cur]->propagate_cost, 0, bytes);
        bframes = last - cur - 1;
        if (p.i_b_pyramid && bframes > 1) {
            // With cur = 0 and last = 4 the middle is 2: frame 3 predicts from 2 and 4, frame 1
            // from 0 and 2. The middle passes its amounts on after both.
            const int middle = cur + (bframes + 1) / 2;
            frame_cost(h, a, frames, cur, last, middle, 0);
            memset(frames[middle]->propagate_cost, 0, bytes);
            for (int b = last - 1; b > cur; b--) {
                if (b == middle)
                    continue;
                const int p0 = b > middle ? middle : cur;
                const int p1 = b < middle ? middle : last;
                frame_cost(h, a, frames, p0, p1, b, 0);
                mbtree_propagate_frame(h, frames, p0, p1, b, 0);
            }
            mbtree_propagate_frame(h, frames, cur, last, middle, 1);
        } else {
            for (int b = last - 1; b > cur; b--) {
                frame_cost(h, a, frames, cur, last, b, 0);
                mbtree_propagate_frame(h, frames, cur, last, b, 0);
            }
        }
        // The anchor goes after its B frames because they add to its totals.
        mbtree_propagate_frame(h, frames, cur, last, last, 1);
        last = cur;
        i = cur - 1;
    }

    if (!rc_lookahead) {
        mbtree_propagate_frame(h, frames, 0, last, last, 1);
        // Moves the totals just gathered in frames[0] to frames[last], where the offsets below
        // read them.
        std::swap(frames[last]->propagate_cost, frames[0]->propagate_cost);
    }

    mbtree_offsets_from_propagation(h, frames[last], last);
    // Both last and bframes come from the final completed pass, so this is the middle B frame of
    // the earliest group handled.
    if (p.i_b_pyramid && bframes > 1 && !p.rc.i_vbv_bufsize)
        mbtree_offsets_from_propagation(h, frames[last + (bframes + 1) / 2], 0);
}

}  // namespace zelk
