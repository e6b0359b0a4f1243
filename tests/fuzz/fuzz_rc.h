// Helpers of the rate-control fuzz targets: an encoder context holding only what a second
// pass needs (validated settings, geometry, VUI timing, the pixel and motion-compensation
// tables, a few input frames and a reconstruction frame), made once per settings and reused
// for every input, and a second pass driven through rate control picture by picture the way
// the encoder drives it, without coding anything.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/slice_type.h"
#include "encoder/validate.h"
#include "ratecontrol/core.h"
#include "ratecontrol/mbtree_file.h"
#include "ratecontrol/second_pass.h"

namespace fuzz {

// Formats every message (so each one's arguments are checked) and drops it, or prints it
// with ZELK_FUZZ_LOG set.
inline void drop_log(void *, int, const char *fmt, va_list args) {
    static const bool print = getenv("ZELK_FUZZ_LOG") != nullptr;
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    if (print)
        fputs(text, stderr);
}

struct rc_context {
    static constexpr int kInputFrames = 4;  // a group of at most three B-frames and its anchor

    zelk_encoder *h = nullptr;
    zelk_params validated;  // the settings after validation, restored before each input
    zelk::zelk_frame *input[kInputFrames] = {};
    zelk::zelk_frame *fdec = nullptr;
    zelk::zelk_frame *past = nullptr;  // the anchor coded last: the first list-0 reference

    // Validates the settings into validated: 0, or -1 when validation refuses them. Settings
    // other than the ones create was given must leave the frames' layout as it was (rate
    // settings do).
    int validate(const zelk_params &p) {
        h->param = p;
        h->param.cpu = 0;
        h->param.i_threads = 1;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        h->param.log_callback = drop_log;
        if (zelk::params_check_and_fix(h) < 0)
            return -1;
        validated = h->param;
        return 0;
    }

    // Validates the settings and builds the context; false when validation refuses them.
    bool create(const zelk_params &p) {
        h = new zelk_encoder();
        memset(static_cast<void *>(h), 0, sizeof(zelk_encoder));
        if (validate(p) < 0)
            return false;
        h->thread[0] = h;
        h->mb.i_mb_width = (h->param.i_width + 15) / 16;
        h->mb.i_mb_height = (h->param.i_height + 15) / 16;
        h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
        h->mb.i_mb_stride = h->mb.i_mb_width;
        h->sps = h->sps_array;
        h->sps->i_mb_width = h->mb.i_mb_width;
        h->sps->i_mb_height = h->mb.i_mb_height;
        h->sps->vui.i_num_units_in_tick = h->param.i_fps_den;
        h->sps->vui.i_time_scale = 2 * h->param.i_fps_num;
        h->i_thread_frames = 1;
        h->i_thread_row_start = 0;
        h->i_thread_row_end = h->mb.i_mb_height;
        const zelk_params &q = h->param;
        // As the encoder's open decides it.
        h->frames.b_have_lowres =
            (!q.rc.b_stat_read && (q.rc.i_rc_method == ZELK_RC_ABR || q.rc.i_rc_method == ZELK_RC_CRF ||
                                   q.i_b_adapt || q.i_scenecut || q.rc.b_mbtree || q.analyse.i_weightp == 2)) ||
            (q.rc.b_stat_read && q.rc.i_vbv_bufsize);
        zelk::pixel_ops_init(0, &h->pixel_ops);
        zelk::mc_ops_init(0, &h->mc_ops);
        fdec = zelk::frame_create(h, 1);
        past = zelk::frame_create(h, 0);
        if (!fdec || !past)
            return false;
        for (int k = 0; k < kInputFrames; k++) {
            input[k] = zelk::frame_create(h, 0);
            if (!input[k])
                return false;
            // Fixed texture: adaptive quantisation reads the pixels.
            zelk::zelk_frame *f = input[k];
            for (int y = 0; y < f->i_lines[0]; y++)
                for (int x = 0; x < f->i_width[0]; x++)
                    f->plane[0][y * f->i_stride[0] + x] = (uint8_t)((x * 7 + y * 3 + k * 5) ^ (x * y));
            for (int y = 0; y < f->i_lines[1]; y++)
                for (int x = 0; x < 2 * f->i_width[1]; x++)
                    f->plane[1][y * f->i_stride[1] + x] = (uint8_t)(x * 5 + y + 60 * k);
        }
        return true;
    }

    // Everything an input may have changed goes back to how create left it.
    void reset() {
        h->param = validated;
        memset(static_cast<void *>(&h->stat), 0, sizeof(h->stat));
        memset(static_cast<void *>(h->sh.weight), 0, sizeof(h->sh.weight));
        h->mb.b_direct_auto_write = 0;
        h->mb.b_direct_auto_read = 0;
        h->i_frame = -1;
        h->i_ref0 = h->i_ref1 = 0;
        h->fenc = nullptr;
        h->fdec = fdec;
        past->i_poc = 0;
    }

    // Rate control's open with the settings as validated: 0 or -1.
    int open_ratecontrol() {
        reset();
        return zelk::ratecontrol_init(h);
    }
    void close_ratecontrol() { zelk::ratecontrol_close(h); }

    // Reads the input offsets of display frame n into f, as the encoder does on input: the
    // macroblock tree's record in a second pass, adaptive quantisation otherwise. 0 or -1.
    int input_frame(zelk::zelk_frame *f, int n) {
        f->i_frame = n;
        f->i_type = ZELK_FRAME_AUTO;
        memset(static_cast<void *>(f->weight), 0, sizeof(f->weight));
        if (!(h->param.rc.b_mbtree && h->param.rc.b_stat_read)) {
            zelk::aq_frame_offsets(h, f, nullptr);
            return 0;
        }
        return zelk::mbtree_read_frame(h, f, nullptr);
    }

    // One picture of the given type through rate control: the first pass's weights and
    // reference order, frame start, every macroblock and frame end.
    void code_frame(zelk::zelk_frame *f, int type, int bframes_after, zelk::zelk_frame *anchor) {
        h->i_frame++;
        h->fenc = f;
        f->i_type = type;
        f->i_poc = 2 * f->i_frame;
        f->i_duration = f->i_cpb_duration = 2;
        f->i_pts = f->i_reordered_pts = f->i_frame;
        fdec->i_type = type;
        fdec->b_kept_as_ref = type != ZELK_FRAME_B;
        const int t = zelk::slice_type_of_frame(type);
        h->sh.i_type = t;
        const zelk::zelk_rc_entry *e = zelk::pass2_entry(h, f->i_frame);
        f->i_bframes_after = bframes_after;
        h->i_ref0 = h->i_ref1 = 0;
        if (t != zelk::ZELK_SLICE_I) {
            // As many references as the first pass counted (at least one): the anchor before,
            // then frames at hand.
            h->i_ref0 = e && e->i_ref_use_count > 1 ? e->i_ref_use_count : 1;
            for (int i = 0; i < h->i_ref0; i++) {
                h->fref0[i] = i ? input[i % kInputFrames] : past;
                for (int c = 0; c < 3; c++)
                    h->sh.weight[i][c] = {};
            }
            if (t == zelk::ZELK_SLICE_P && h->param.analyse.i_weightp == 2 && h->param.rc.b_stat_read)
                zelk::ratecontrol_apply_pass1_weights(h, f);
            if (t == zelk::ZELK_SLICE_B) {
                h->i_ref1 = 1;
                h->fref1[0] = anchor;
            }
        }
        zelk::ratecontrol_frame_start(h, 0, 0);
        const int qp = zelk::ratecontrol_frame_qp(h);
        if (h->param.rc.b_stat_read && t != zelk::ZELK_SLICE_I)
            zelk::ratecontrol_reorder_refs(h);
        // Bits that vary with the type and the picture, and with the macroblock's QP.
        const int base = t == zelk::ZELK_SLICE_I ? 24000 : t == zelk::ZELK_SLICE_P ? 6000 : 2000;
        int bits = 0;
        for (int i = 0; i < h->mb.i_mb_count; i++) {
            h->mb.i_mb_x = i % h->mb.i_mb_width;
            h->mb.i_mb_y = i / h->mb.i_mb_width;
            h->mb.i_mb_xy = i;
            h->mb.i_qp = zelk::ratecontrol_get_mb_qp(h);
            const int mb_bits = (base >> (h->mb.i_qp / 8)) + 8 * ((f->i_frame * 13 + i) % 17);
            zelk::ratecontrol_mb_update(h, mb_bits);
            bits += mb_bits;
        }
        int filler = 0;
        zelk::ratecontrol_end(h, bits, &filler);
        h->stat.i_size_sum[t] += bits / 8;
        h->stat.i_picture_count[t]++;
        h->stat.f_qp_sum[t] += qp;
        if (t != zelk::ZELK_SLICE_B)
            past->i_poc = f->i_poc;
    }

    // A second pass over frames input pictures: types decided a group at a time (the
    // B-frames and the anchor after them) from the first pass, the anchor coded first, then
    // the referenced B-frames, then the others. Stops where the encoder's input would fail.
    void second_pass(int frames) {
        for (int next = 0; next < frames;) {
            zelk::zelk_frame *group[kInputFrames];
            int types[kInputFrames];
            int n = 0;
            const int max_b = std::min(h->param.i_bframes, kInputFrames - 1);
            for (;;) {
                zelk::zelk_frame *f = input[n];
                if (input_frame(f, next) < 0)
                    return;
                int type = zelk::ratecontrol_pass2_frame_type(h, next);
                if (type == ZELK_FRAME_AUTO || type == ZELK_FRAME_KEY)
                    type = ZELK_FRAME_P;
                // The first picture has nothing to predict from.
                if (next == 0 && type != ZELK_FRAME_I && type != ZELK_FRAME_IDR)
                    type = ZELK_FRAME_IDR;
                if (type == ZELK_FRAME_B_REF && !h->param.i_b_pyramid)
                    type = ZELK_FRAME_B;
                const bool b = type == ZELK_FRAME_B || type == ZELK_FRAME_B_REF;
                // A run of B-frames ends with an anchor: at the limit, at the end, or after the last.
                if (b && (n == max_b || next + 1 == frames))
                    type = ZELK_FRAME_P;
                group[n] = f;
                types[n++] = type;
                next++;
                if (type != ZELK_FRAME_B && type != ZELK_FRAME_B_REF)
                    break;
            }
            zelk::zelk_frame *anchor = group[n - 1];
            const int before = past->i_poc;
            code_frame(anchor, types[n - 1], n - 1, nullptr);
            past->i_poc = before;  // the B-frames lie between the two anchors
            for (int pass = 0; pass < 2; pass++)
                for (int i = 0; i < n - 1; i++)
                    if ((types[i] == ZELK_FRAME_B_REF) == (pass == 0))
                        code_frame(group[i], types[i], 0, anchor);
            past->i_poc = anchor->i_poc;
        }
        h->i_frame++;  // close counts the frames coded
    }

    void destroy() {
        if (!h)
            return;
        if (h->rc)
            zelk::ratecontrol_close(h);
        for (auto *&f : input) {
            zelk::frame_destroy(f);
            f = nullptr;
        }
        zelk::frame_destroy(fdec);
        zelk::frame_destroy(past);
        delete h;
        h = nullptr;
    }
};

}  // namespace fuzz
