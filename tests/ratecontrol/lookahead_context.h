// A minimal encoder context for driving the lookahead directly: parameters, geometry, the
// frame pools and lists, the signal-processing tables the lowres costs use, and a log
// callback that keeps the warnings.
#pragma once
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "ratecontrol/lookahead.h"

namespace la_test {

// Collects formatted messages by level for a whole run; run_lookahead copies both lists into its
// result before the context that owns them goes away.
struct log_sink {
    std::vector<std::string> warnings;
    std::vector<std::string> debug;
};

// Receives the log_sink through priv, which the context sets to its own log member. Levels other
// than warning and debug are dropped, and vsnprintf cuts a message to 511 characters plus the
// terminator.
inline void capture_log(void *priv, int level, const char *fmt, va_list args) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, args);
    auto *sink = static_cast<log_sink *>(priv);
    if (level == ZELK_LOG_WARNING)
        sink->warnings.emplace_back(buf);
    else if (level == ZELK_LOG_DEBUG)
        sink->debug.emplace_back(buf);
}

// The lookahead depth and frame delay as encoder open derives them.
inline int decision_depth(const zelk_params &p) {
    // Mode 2 gives at least 12 frames, even with i_bframes 0, because the count is raised to 3
    // before the multiplication. Other modes, or a pass that reads statistics, start from
    // i_bframes alone.
    int depth = p.i_b_adapt == 2 && !p.rc.b_stat_read ? 4 * std::max(p.i_bframes, 3) : p.i_bframes;
    // The tree and VBV can only deepen the result: 12 with i_rc_lookahead 40 becomes 40, while 12
    // with 10 stays 12.
    if (p.rc.b_mbtree || p.rc.i_vbv_bufsize)
        depth = std::max(depth, p.rc.i_rc_lookahead);
    return depth;
}

struct context {
    std::unique_ptr<zelk_encoder> holder = std::make_unique<zelk_encoder>();
    // Plain alias into holder; it must stay declared after holder, since members are initialised
    // in declaration order.
    zelk_encoder *h = holder.get();
    log_sink log;
    int depth = 0;

    // Parameters with the lowres machinery as open would set it; the caller's record is
    // used as given (already valid).
    explicit context(const zelk_params &p, int mb_width = 4, int mb_height = 4, uint32_t cpu = 0,
                     bool create = true) {
        h->param = p;
        h->param.cpu = cpu;
        h->param.i_width = 16 * mb_width;
        h->param.i_height = 16 * mb_height;
        h->param.i_threads = 1;
        h->param.log_callback = capture_log;
        // The encoder keeps a pointer into this object, so the context must stay at one address;
        // the deleted copy operations, which also suppress moves, ensure that.
        h->param.log_private = &log;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        // A negative value would otherwise be added to i_delay below and shorten it.
        if (h->param.i_sync_lookahead < 0)
            h->param.i_sync_lookahead = 0;
        h->mb.i_mb_width = mb_width;
        h->mb.i_mb_height = mb_height;
        h->mb.i_mb_count = mb_width * mb_height;
        h->i_thread_frames = 1;
        h->thread[0] = h;
        h->sps = h->sps_array;
        h->sps->vui.i_num_units_in_tick = 1;
        h->sps->vui.i_time_scale = 50;
        h->sps->vui.i_num_reorder_frames = p.i_bframes ? (p.i_b_pyramid ? 2 : 1) : 0;
        h->i_disp_fields_last_frame = -1;
        // Read the settings through q from here on: p still holds the caller's values from before
        // the overrides above.
        const zelk_params &q = h->param;
        h->frames.b_have_lowres = !q.rc.b_stat_read && (q.rc.i_rc_method != ZELK_RC_CQP || q.i_b_adapt ||
                                                         q.i_scenecut || q.rc.b_mbtree || q.analyse.i_weightp == 2);
        depth = decision_depth(q);
        // With depth 40, one thread and no sync lookahead this gives 40, so run_lookahead takes
        // its first frame after pushing the 41st.
        h->frames.i_delay = depth + h->i_thread_frames - 1 + q.i_sync_lookahead;
        // Variable-rate durations need the frame after the last one decided.
        if (q.b_vfr_input && (q.rc.i_rc_method == ZELK_RC_ABR || q.rc.b_stat_write || q.rc.i_vbv_bufsize))
            h->frames.i_delay++;
        zelk::pixel_ops_init(cpu, &h->pixel_ops);
        zelk::pixel_cmp_select(&h->pixel_ops, false, q.analyse.i_subme, q.analyse.i_me_method);
        zelk::mc_ops_init(cpu, &h->mc_ops);
        zelk::predict_chroma_ops_init(cpu, h->predict_ops.predict_chroma);
        zelk::predict_8x8_ops_init(cpu, h->predict_ops.predict_8x8, &h->predict_ops.predict_8x8_edge_filter);
        // Sized from the final i_delay, so this has to follow the variable-rate adjustment; a
        // delay of 40 gives a pool of 43.
        h->frames.unused[0] = zelk::frame_pool_create(h->frames.i_delay + 3);
        h->frames.unused[1] = zelk::frame_pool_create(h->i_thread_frames + 20);
        h->frames.current = zelk::frame_list_create(zelk::frames_current_capacity(h));
        // Fatal gtest assertions return from the function, which a constructor does not allow,
        // hence EXPECT.
        EXPECT_TRUE(h->frames.unused[0] && h->frames.unused[1] && h->frames.current);
        if (create) {
            EXPECT_EQ(zelk::lookahead_create(h, depth), 0);
        }
    }
    ~context() {
        // Null when create was false and the test made no lookahead itself. It goes first, while
        // the lists and pools still exist.
        if (h->lookahead)
            zelk::lookahead_destroy(h);
        zelk::frame_list_delete(h->frames.current);
        zelk::frame_pool_delete(h->frames.unused[0]);
        zelk::frame_pool_delete(h->frames.unused[1]);
    }
    context(const context &) = delete;
    context &operator=(const context &) = delete;

    // An input frame with its luma written by fill(plane, stride, width, height) and
    // neutral chroma, lowres planes built.
    template <typename Fill>
    zelk::zelk_frame *make_frame(int number, int type, Fill &&fill) {
        // The frame comes from the input pool; run_lookahead pushes it to the lookahead and
        // releases it once its results are copied.
        zelk::zelk_frame *f = zelk::frame_get_unused(h, 0);
        EXPECT_NE(f, nullptr);
        f->i_frame = number;
        f->i_pts = number;
        f->i_type = type;
        f->i_pic_struct = 1;
        f->i_qp_plus1 = 0;
        // Luma has to be complete before the lowres planes are built from it below.
        fill(f->plane[0], f->i_stride[0], f->i_width[0], f->i_lines[0]);
        // U and V are interleaved in plane 1, so a row holds twice i_width[1] bytes.
        for (int y = 0; y < f->i_lines[1]; y++)
            memset(f->plane[1] + y * f->i_stride[1], 128, 2 * f->i_width[1]);
        if (h->frames.b_have_lowres)
            zelk::frame_build_lowres(h, f);
        return f;
    }
};

// Picture content.
inline void fill_texture(uint8_t *p, int stride, int w, int hgt, uint32_t scene, uint32_t noise_seed, int noise) {
    // Seeded by scene alone, so frames of one scene and size share the same base picture; the
    // second generator varies only the noise.
    std::mt19937 rng(scene * 7919u + 1);
    std::mt19937 nrng(noise_seed * 104729u + 17);
    // A smooth random texture: sums of a few sinusoid-like ramps per scene.
    int ax = 1 + rng() % 7, ay = 1 + rng() % 5, bx = 1 + rng() % 3, ph = rng() % 64;
    std::vector<uint8_t> base(static_cast<size_t>(w) * hgt);
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            // The largest sum is 159 + 63 + 23 = 245, so the cast to a byte never wraps.
            int v = ((x * ax + y * ay + ph) * 5) % 160 + ((x * bx * y / 8 + ph) % 64) + static_cast<int>(rng() % 24);
            base[y * w + x] = static_cast<uint8_t>(v);
        }
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            int v = base[y * w + x];
            // Noise 1 adds -1, 0 or 1. The remainder is cast to int before the subtraction, which
            // would wrap in unsigned arithmetic.
            if (noise)
                v += static_cast<int>(nrng() % (2 * noise + 1)) - noise;
            p[y * stride + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
}

}  // namespace la_test
