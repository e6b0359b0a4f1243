// A stand-in for the lookahead in tests of the encoder core: frame types in a fixed pattern
// (keyframes every keyint frames, runs of B-frames, the middle B of a run as reference
// with a pyramid), decided in place. Include it in exactly one source file of a test binary.
#pragma once

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "encoder/services.h"

namespace zelk {

struct zelk_lookahead {
    zelk_frame **input;  // accepted frames in input order, null-terminated
    int capacity;
    int b_stop;
    int i_last_keyframe;  // input number of the last keyframe, or -1
    int i_coded;          // frames decided so far
};

int lookahead_create(zelk_encoder *h, int depth) {
    zelk_lookahead *la = (zelk_lookahead *)mem_alloc(sizeof(zelk_lookahead));
    if (!la)
        return -1;
    memset(la, 0, sizeof(*la));
    la->capacity = h->frames.i_delay + depth + 8;
    la->input = frame_list_create(la->capacity);
    if (!la->input) {
        mem_free(la);
        return -1;
    }
    la->i_last_keyframe = -1;
    h->lookahead = la;
    return 0;
}

void lookahead_destroy(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    if (!la)
        return;
    while (la->input[0])
        frame_release_unused(h, frame_list_shift(la->input));
    mem_free(la->input);
    mem_free(la);
    h->lookahead = nullptr;
}

void lookahead_push_frame(zelk_encoder *h, zelk_frame *frame) {
    frame_list_push(h->lookahead->input, h->lookahead->capacity, frame);
}

void lookahead_stop(zelk_encoder *h) { h->lookahead->b_stop = 1; }

int lookahead_drained(zelk_encoder *h) { return !h->lookahead->input[0]; }

int lookahead_pending_count(zelk_encoder *h) { return frame_list_count(h->lookahead->input); }

static int fixed_keyframe_due(zelk_encoder *h, zelk_frame *f) {
    zelk_lookahead *la = h->lookahead;
    if (la->i_last_keyframe < 0 || f->i_type == ZELK_FRAME_IDR || f->i_type == ZELK_FRAME_KEY)
        return 1;
    return !h->param.b_intra_refresh && f->i_frame - la->i_last_keyframe >= h->param.i_keyint;
}

void lookahead_pull_frames(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    zelk_params &p = h->param;
    const int n = frame_list_count(la->input);
    if (!n || h->frames.current[0])
        return;
    zelk_frame *group[ZELK_REF_MAX + 2];
    int m = 0;  // frames in the group; the last is the anchor
    zelk_frame *f0 = la->input[0];
    if (fixed_keyframe_due(h, f0)) {
        m = 1;
    } else {
        // B-frames up to the limit, then an anchor.
        while (m < p.i_bframes && m + 1 < n) {
            zelk_frame *f = la->input[m];
            if (f->i_type == ZELK_FRAME_P || f->i_type == ZELK_FRAME_I || fixed_keyframe_due(h, f))
                break;
            m++;
        }
        // A keyframe as anchor closes the run unless the GOP is open.
        if (m && fixed_keyframe_due(h, la->input[m]) && !p.i_open_gop)
            ;  // the frame before the keyframe becomes the anchor
        else
            m++;
    }
    for (int i = 0; i < m; i++)
        group[i] = frame_list_shift(la->input);
    zelk_frame *anchor = group[m - 1];
    int64_t pts[ZELK_REF_MAX + 2];
    for (int i = 0; i < m; i++)
        pts[i] = group[i]->i_pts;
    if (fixed_keyframe_due(h, anchor)) {
        const int first = la->i_last_keyframe < 0;
        anchor->i_type = (p.i_open_gop && !first) ? ZELK_FRAME_I : ZELK_FRAME_IDR;
        anchor->b_keyframe = 1;
        la->i_last_keyframe = anchor->i_frame;
    } else if (anchor->i_type != ZELK_FRAME_I) {
        anchor->i_type = ZELK_FRAME_P;
    }
    const int bs = m - 1;
    for (int i = 0; i < bs; i++)
        group[i]->i_type = ZELK_FRAME_B;
    zelk_frame *coded[ZELK_REF_MAX + 2];
    int k = 0;
    coded[k++] = anchor;
    if (p.i_b_pyramid && bs >= 2) {
        const int mid = (bs - 1) / 2;
        group[mid]->i_type = ZELK_FRAME_B_REF;
        coded[k++] = group[mid];
        for (int i = 0; i < bs; i++)
            if (i != mid)
                coded[k++] = group[i];
    } else {
        for (int i = 0; i < bs; i++)
            coded[k++] = group[i];
    }
    const int64_t delay = h->frames.i_bframe_delay;
    for (int i = 0; i < m; i++) {
        coded[i]->i_coded = la->i_coded++;
        coded[i]->i_input_pts = pts[i];
        coded[i]->i_reordered_pts = pts[i];
        (void)delay;
        frame_list_push(h->frames.current, p.i_bframes + 3, coded[i]);
    }
}

}  // namespace zelk
