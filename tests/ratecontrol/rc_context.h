// An encoder context with what rate control and adaptive quantisation need: validated
// parameters, macroblock geometry, VUI timing, the pixel and motion-compensation tables,
// an input and a reconstruction frame, and every library log line captured.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "encoder/validate.h"
#include "ratecontrol/core.h"

namespace rc_test {

using log_lines = std::vector<std::string>;

inline void capture_log(void *priv, int level, const char *fmt, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    static const char tags[] = "EWID";
    std::string line = level >= 0 && level <= 3 ? std::string(1, tags[level]) + ": " : "?: ";
    static_cast<log_lines *>(priv)->push_back(line + text);
}

struct FrameDeleter {
    void operator()(zelk::zelk_frame *f) const { zelk::frame_destroy(f); }
};
using FramePtr = std::unique_ptr<zelk::zelk_frame, FrameDeleter>;

struct rc_context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};
    log_lines log;
    FramePtr fenc, fdec;
    bool rc_open = false;

    // Defaults for a width x height picture at 25 fps, one thread, everything logged.
    explicit rc_context(int width = 64, int height = 48) {
        memset(static_cast<void *>(h.get()), 0, sizeof(zelk_encoder));
        zelk_params_init_defaults(&h->param);
        h->param.cpu = 0;
        h->param.i_width = width;
        h->param.i_height = height;
        h->param.i_threads = 1;
        h->param.i_fps_num = 25;
        h->param.i_fps_den = 1;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        h->param.log_callback = capture_log;
        h->param.log_private = &log;
    }
    ~rc_context() {
        if (rc_open)
            zelk::ratecontrol_close(h.get());
    }
    zelk_params &p() { return h->param; }
    zelk::zelk_ratecontrol *rc() { return h->rc; }

    // Validation, geometry, tables and frames; then ratecontrol_init unless b_init is false.
    bool open(bool b_init = true) {
        if (zelk::params_check_and_fix(h.get()) < 0)
            return false;
        return open_unchecked(b_init);
    }
    bool open_unchecked(bool b_init = true) {
        zelk_encoder *e = h.get();
        e->thread[0] = e;
        e->mb.i_mb_width = (e->param.i_width + 15) / 16;
        e->mb.i_mb_height = (e->param.i_height + 15) / 16;
        e->mb.i_mb_count = e->mb.i_mb_width * e->mb.i_mb_height;
        e->mb.i_mb_stride = e->mb.i_mb_width;
        e->mb.b_interlaced = e->param.b_interlaced;
        e->sps = e->sps_array;
        e->sps->i_mb_width = e->mb.i_mb_width;
        e->sps->i_mb_height = e->mb.i_mb_height;
        e->sps->vui.i_num_units_in_tick = e->param.i_fps_den;
        e->sps->vui.i_time_scale = 2 * e->param.i_fps_num;
        e->i_thread_frames = 1;
        e->i_frame = -1;
        e->i_thread_row_start = 0;
        e->i_thread_row_end = e->mb.i_mb_height;
        zelk::pixel_ops_init(e->param.cpu, &e->pixel_ops);
        zelk::mc_ops_init(e->param.cpu, &e->mc_ops);
        fenc.reset(zelk::frame_create(e, 0));
        fdec.reset(zelk::frame_create(e, 1));
        if (!fenc || !fdec)
            return false;
        e->fenc = fenc.get();
        e->fdec = fdec.get();
        if (!b_init)
            return true;
        rc_open = zelk::ratecontrol_init(e) == 0;
        return rc_open;
    }

    // One picture of the given type through frame start, every macroblock and frame end;
    // returns the picture QP.
    int code_frame(int type, int bits, int forced_qp_plus1 = 0) {
        zelk_encoder *e = h.get();
        e->i_frame++;
        fenc->i_type = type;
        fenc->i_frame = e->i_frame;
        fenc->i_duration = 2;
        fenc->i_pts = fenc->i_reordered_pts = pts_step * e->i_frame;
        fdec->i_type = type;
        fdec->b_kept_as_ref = type != ZELK_FRAME_B;
        zelk::ratecontrol_frame_start(e, forced_qp_plus1, 0);
        const int qp = zelk::ratecontrol_frame_qp(e);
        const int mbs = e->mb.i_mb_count;
        for (int i = 0; i < mbs; i++) {
            e->mb.i_mb_x = i % e->mb.i_mb_width;
            e->mb.i_mb_y = i / e->mb.i_mb_width;
            e->mb.i_mb_xy = i;
            e->mb.i_qp = zelk::ratecontrol_get_mb_qp(e);
            zelk::ratecontrol_mb_update(e, bits / mbs + (i < bits % mbs));
        }
        int filler = -1;
        last_end = zelk::ratecontrol_end(e, bits, &filler);
        last_filler = filler;
        e->stat.i_size_sum[zelk::slice_type_of_frame(type)] += bits / 8;
        return qp;
    }
    // Lowres cost that the frame's type reads (no B-frames after it).
    void set_cost(int cost) {
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) {
                fenc->i_frame_cost[i][j] = cost;
                fenc->i_frame_cost_aq[i][j] = cost;
            }
        fenc->i_bframes_after = 0;
    }
    int64_t pts_step = 1;  // pts per frame, in the validated timebase (1/fps by default)
    int last_end = 0;
    int last_filler = 0;
};

}  // namespace rc_test
