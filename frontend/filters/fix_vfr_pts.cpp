// Variable-frame-rate input only: gives every picture a duration (from the next picture's
// pts when it carries none) and renumbers pts as running sums from 0.
#include <cstdlib>

#include "frontend/filters/filter.h"

namespace zelk {

namespace {

struct fix_vfr_pts_hnd {
    fe_filter_link prev;
    fe_picture lookahead;  // filled by the predecessor
    int lookahead_frame;   // -1 = none
    int lookahead_result;  // result of the last look-ahead read
    fe_picture holder;     // own planes: a picture whose duration came from the next one
    int holder_allocated;
    int64_t pts;
    int64_t last_duration;
};

int fix_vfr_pts_get_frame(void *handle, fe_picture *pic, int frame) {
    fix_vfr_pts_hnd *h = static_cast<fix_vfr_pts_hnd *>(handle);
    if (frame < 0)  // never a look-ahead: -1 marks none
        return -1;
    if (h->lookahead_frame == frame) {
        if (h->lookahead_result)
            return h->lookahead_result;
    } else {
        if (h->lookahead_frame >= 0 && h->lookahead_frame < frame &&
            h->prev.filter.release_frame(h->prev.handle, &h->lookahead, h->lookahead_frame))
            return -1;
        h->lookahead_frame = -1;
        if (h->prev.filter.get_frame(h->prev.handle, &h->lookahead, frame))
            return -1;
    }
    fe_picture out;
    if (h->lookahead.i_duration) {
        out = h->lookahead;
        h->lookahead_frame = -1;
    } else {
        if (!h->holder_allocated) {
            if (fe_picture_alloc(&h->holder, h->lookahead.i_csp, h->lookahead.i_width, h->lookahead.i_height)) {
                fe_picture_clean(&h->holder);
                return -1;
            }
            h->holder_allocated = 1;
        }
        h->lookahead_frame = frame + 1;
        if (fe_picture_copy(&h->holder, &h->lookahead) ||
            h->prev.filter.release_frame(h->prev.handle, &h->lookahead, frame)) {
            h->lookahead_frame = -1;
            return -1;
        }
        h->lookahead_result = h->prev.filter.get_frame(h->prev.handle, &h->lookahead, frame + 1);
        if (!h->lookahead_result) {
            int64_t d = h->lookahead.i_pts - h->holder.i_pts;
            h->last_duration = d > 1 ? d : 1;
        }
        h->holder.i_duration = h->last_duration;
        out = h->holder;
    }
    out.i_pts = h->pts;
    h->pts += out.i_duration;
    *pic = out;
    return 0;
}

int fix_vfr_pts_release_frame(void *handle, fe_picture *pic, int frame) {
    fix_vfr_pts_hnd *h = static_cast<fix_vfr_pts_hnd *>(handle);
    // Frame n lives in the holder and went back to the predecessor already.
    if (h->lookahead_frame == frame + 1)
        return 0;
    return h->prev.filter.release_frame(h->prev.handle, pic, frame);
}

void fix_vfr_pts_free(void *handle) {
    fix_vfr_pts_hnd *h = static_cast<fix_vfr_pts_hnd *>(handle);
    h->prev.filter.free(h->prev.handle);
    if (h->holder_allocated)
        fe_picture_clean(&h->holder);
    free(h);
}

int fix_vfr_pts_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *, fe_filter_arg) {
    if (!info->b_vfr)
        return 0;
    fix_vfr_pts_hnd *h = static_cast<fix_vfr_pts_hnd *>(calloc(1, sizeof(fix_vfr_pts_hnd)));
    if (!h)
        return -1;
    h->lookahead_frame = -1;
    filter_push(h, &h->prev, handle, filter, &fix_vfr_pts_filter);
    return 0;
}

}  // namespace

fe_filter fix_vfr_pts_filter = {"fix_vfr_pts", nullptr, fix_vfr_pts_init, fix_vfr_pts_get_frame,
                                fix_vfr_pts_release_frame, fix_vfr_pts_free, nullptr};

}  // namespace zelk
