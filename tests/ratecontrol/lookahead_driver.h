// Drives the lookahead as the encoder does: one input frame per call, a pull whenever the
// list of decided frames is empty once the delay is filled, one frame taken per call, then
// a flush. Records the types in display and coded order.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lookahead_context.h"

namespace la_test {

inline char type_letter(int type) {
    switch (type) {
    case ZELK_FRAME_IDR: return 'I';
    case ZELK_FRAME_I: return 'i';
    case ZELK_FRAME_P: return 'P';
    case ZELK_FRAME_B_REF: return 'B';
    case ZELK_FRAME_B: return 'b';
    default: return '?';
    }
}

struct coded_frame {
    int frame;
    int type;
    int keyframe;
    int bframes_after;
    int last_bframe;
    int coded;
    int64_t reordered_pts;
    int duration, field_count, cpb_delay, dpb_output_delay, cpb_duration;
    std::string plan;  // planned types of the VBV plan the frame received, as letters
    std::vector<int> plan_costs;
    std::vector<double> plan_durations;
    std::vector<float> qp_offsets;  // the frame's quantiser offsets (the tree's, with it)
};

struct run_result {
    std::string display;            // type letters by input number
    std::string coded;              // type letters in coded order
    std::vector<int> coded_frames;  // input numbers in coded order
    std::vector<coded_frame> frames;
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
};

// content(i, plane, stride, width, height) writes frame i's luma.
using content_fn = std::function<void(int, uint8_t *, int, int, int)>;

inline run_result run_lookahead(const zelk_params &p, int count, const content_fn &content,
                                const std::map<int, int> &forced = {}, int mb_width = 4, int mb_height = 4,
                                uint32_t cpu = 0, const std::function<void(zelk_encoder *)> &after_open = {},
                                const std::function<int64_t(int)> &pts_of = {},
                                const std::function<void(zelk_encoder *)> &after_push = {}) {
    context ctx(p, mb_width, mb_height, cpu);
    zelk_encoder *h = ctx.h;
    if (after_open)
        after_open(h);
    run_result r;
    r.display.assign(count, '?');
    auto take_one = [&]() {
        if (!h->frames.current[0])
            zelk::lookahead_pull_frames(h);
        if (!h->frames.current[0])
            return false;
        zelk::zelk_frame *f = zelk::frame_list_shift(h->frames.current);
        coded_frame c{f->i_frame, f->i_type, f->b_keyframe, f->i_bframes_after, f->b_last_bframe_of_group,
                      f->i_coded, f->i_reordered_pts, f->i_duration, f->i_field_count, f->i_cpb_delay,
                      f->i_dpb_output_delay, f->i_cpb_duration, {}, {}, {}, {}};
        if (f->qp_offset)
            c.qp_offsets.assign(f->qp_offset, f->qp_offset + h->mb.i_mb_count);
        for (int k = 0; k < zelk::FRAME_PLANNED_MAX && f->planned_type[k] != ZELK_FRAME_AUTO; k++) {
            c.plan += type_letter(f->planned_type[k]);
            c.plan_costs.push_back(f->planned_cost[k]);
            c.plan_durations.push_back(f->planned_duration[k]);
        }
        r.frames.push_back(c);
        r.coded_frames.push_back(f->i_frame);
        r.coded += type_letter(f->i_type);
        if (f->i_frame >= 0 && f->i_frame < count)
            r.display[f->i_frame] = type_letter(f->i_type);
        zelk::frame_release_unused(h, f);
        return true;
    };
    for (int i = 0; i < count; i++) {
        auto it = forced.find(i);
        int type = it == forced.end() ? ZELK_FRAME_AUTO : it->second;
        zelk::zelk_frame *f = ctx.make_frame(i, type, [&](uint8_t *pix, int stride, int w, int hgt) {
            content(i, pix, stride, w, hgt);
        });
        if (pts_of)
            f->i_pts = pts_of(i);
        zelk::lookahead_push_frame(h, f);
        if (after_push)
            after_push(h);
        if (i + 1 > h->frames.i_delay)
            take_one();
    }
    zelk::lookahead_stop(h);
    while (take_one() || !zelk::lookahead_drained(h)) {
    }
    r.warnings = ctx.log.warnings;
    r.debug = ctx.log.debug;
    return r;
}

inline content_fn still_scene(int noise = 1) {
    return [noise](int i, uint8_t *p, int stride, int w, int hgt) { fill_texture(p, stride, w, hgt, 1, i, noise); };
}
// Scene 1 before frame cut, scene 2 from it on.
inline content_fn hard_cut(int cut, int noise = 1) {
    return [cut, noise](int i, uint8_t *p, int stride, int w, int hgt) {
        fill_texture(p, stride, w, hgt, i < cut ? 1 : 2, i, noise);
    };
}
// Scene 1 except frame flash, which shows scene 2.
inline content_fn flash(int at, int noise = 1) {
    return [at, noise](int i, uint8_t *p, int stride, int w, int hgt) {
        fill_texture(p, stride, w, hgt, i == at ? 2 : 1, i, noise);
    };
}

}  // namespace la_test
