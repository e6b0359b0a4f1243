// A fake encoder, output and filter chain for driving the encode loop: the encoder holds
// a few pictures back like a real one with B-frames and returns NAL bytes the test makes.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frontend/encode_loop.h"
#include "frontend/input/csp.h"
#include "frontend/log.h"

namespace fake_encoder {

using namespace zelk;

// What the encoder saw of one input picture.
struct Seen {
    // Stored as the encoder received it, before dts_factor scales anything.
    int64_t pts;
    int type;
    int qp_plus1;
    int pic_struct;
    // First byte of plane 0, or 0 if the plane pointer is null; src_get writes the frame number
    // there, so it identifies the source frame even if the timestamp was changed on the way.
    uint8_t first_luma;
};

struct Encoder {
    zelk_params opened{};      // the parameters open received
    int delay = 2;             // pictures held back before the first comes out
    int dts_factor = 1;        // timebase multiplier the encoder applies (DTS compression)
    int fail_encode_at = -1;   // encode call that fails
    bool fail_open = false;
    int raise_at_flush = -1;   // flush call that raises SIGINT
    int header_bytes = 30;
    int picture_bytes = 100;
    std::vector<Seen> seen;
    // Timestamps of pictures accepted but not yet returned, oldest first.
    std::deque<int64_t> held;
    // Backs the NAL payloads, so a payload pointer holds only until the next call that refills it.
    std::vector<uint8_t> buffer;
    zelk_nal nal[3]{};
    int calls = 0, returned = 0, flush_calls = 0;
    bool closed = false;
    std::vector<std::string> order;  // open, headers, close
};

struct Output {
    std::vector<std::string> calls;
    std::vector<int64_t> pts, dts;
    // -99 stays in place until out_close stores the real values.
    int64_t largest = -99, second = -99;
    bool fail_set_param = false, fail_write = false, fail_close = false;
    zelk_params param{};
};

struct Source {
    int frames = 5;
    std::vector<int64_t> pts;  // per frame; empty: 0, 1, 2, ...
    std::vector<int> gets;
    int fail_release_at = -1;
    std::function<void(int)> on_get;
    bool freed = false;
    uint8_t planes[3][64]{};
};

// The fakes reach their state through these three pointers and ignore the handles passed in, so
// SetUp must aim them at the current test's records before any fake runs.
inline Encoder *enc;
inline Output *out;
inline Source *src;

inline zelk_encoder *fake_open(zelk_params *p) {
    enc->order.push_back("open");
    // Copied before the failure check, so the parameters can be inspected even when open fails.
    enc->opened = *p;
    return enc->fail_open ? nullptr : reinterpret_cast<zelk_encoder *>(enc);
}
inline int fake_headers(zelk_encoder *, zelk_nal **nal, int *count) {
    enc->order.push_back("headers");
    enc->buffer.assign(static_cast<size_t>(enc->header_bytes), 'H');
    // Three slices at offsets 0, 10 and 20 cover the default 30 bytes; the slicing is fixed and
    // does not follow header_bytes.
    for (int i = 0; i < 3; i++) {
        enc->nal[i].payload = enc->buffer.data() + i * 10;
        enc->nal[i].i_payload_size = 10;
    }
    *nal = enc->nal;
    *count = 3;
    return enc->header_bytes;
}
inline int fake_encode(zelk_encoder *, zelk_nal **nal, int *count, zelk_picture *in, zelk_picture *o) {
    // Zero-based and counts flush calls too. A failing call returns before its picture enters seen
    // or held.
    int call = enc->calls++;
    if (call == enc->fail_encode_at)
        return -1;
    if (in) {
        enc->seen.push_back({in->i_pts, in->i_type, in->i_qp_plus1, in->i_pic_struct,
                             in->image.plane[0] ? in->image.plane[0][0] : uint8_t(0)});
        enc->held.push_back(in->i_pts);
    } else {
        // Zero-based, so 0 raises on the first flush. An installed handler runs before raise
        // returns, and the call then still hands out its held picture.
        if (enc->flush_calls++ == enc->raise_at_flush)
            raise(SIGINT);
    }
    // With delay 2, the first two pictures leave held at 1 and 2 and yield nothing; the third
    // makes it 3 and releases the first. A null input skips the delay test, so each flush drains
    // one picture until held is empty.
    if (enc->held.empty() || (in && static_cast<int>(enc->held.size()) <= enc->delay)) {
        *count = 0;
        return 0;
    }
    int64_t pts = enc->held.front();
    enc->held.pop_front();
    o->i_pts = pts * enc->dts_factor;
    // Counts returned pictures rather than using their timestamps: delay 2 gives -2, -1, 0 with
    // factor 1, and -4, -2, 0 with factor 2.
    o->i_dts = (enc->returned - enc->delay) * static_cast<int64_t>(enc->dts_factor);
    enc->returned++;
    // Each byte is the low 8 bits of the unscaled timestamp, which ties the payload to its
    // picture.
    enc->buffer.assign(static_cast<size_t>(enc->picture_bytes), static_cast<uint8_t>(pts));
    enc->nal[0].payload = enc->buffer.data();
    enc->nal[0].i_payload_size = enc->picture_bytes;
    *nal = enc->nal;
    *count = 1;
    return enc->picture_bytes;
}
inline void fake_close(zelk_encoder *) {
    enc->order.push_back("close");
    enc->closed = true;
}
inline int fake_pending(zelk_encoder *) { return static_cast<int>(enc->held.size()); }
inline void fake_get_parameters(zelk_encoder *, zelk_params *p) {
    *p = enc->opened;
    // Matches the scaling in fake_encode: with factor 2, 1/25 becomes 1/50 and timestamp 3 becomes
    // 6, the same instant.
    p->i_timebase_den *= static_cast<uint32_t>(enc->dts_factor);
}

// Initialised by position, so the order must follow the members of fe_encoder_api.
inline const fe_encoder_api api = {fake_open, fake_headers, fake_encode, fake_close, fake_pending,
                                   fake_get_parameters};

inline int out_open(const char *, void **h) {
    *h = out;
    return 0;
}
inline int out_set_param(void *, const zelk_params *p) {
    out->calls.push_back("set_param");
    out->param = *p;
    return out->fail_set_param ? -1 : 0;
}
inline int out_headers(void *, const zelk_nal *nal) {
    out->calls.push_back("headers");
    return nal[0].payload ? 30 : -1;
}
inline int out_frame(void *, const uint8_t *, int32_t size, const zelk_picture *pic) {
    // Recorded before the result is chosen, so a failed write still shows up in calls, pts and
    // dts.
    out->calls.push_back("frame");
    out->pts.push_back(pic->i_pts);
    out->dts.push_back(pic->i_dts);
    return out->fail_write ? -1 : size;
}
inline int out_close(void *, int64_t largest, int64_t second) {
    out->calls.push_back("close");
    out->largest = largest;
    out->second = second;
    return out->fail_close ? -1 : 0;
}

inline int src_get(void *, fe_picture *pic, int frame) {
    // A read past the end fails without being added to gets.
    if (frame >= src->frames)
        return -1;
    src->gets.push_back(frame);
    // Runs after the read is recorded but before the picture is filled, so a callback can still
    // change the timestamp this frame gets.
    if (src->on_get)
        src->on_get(frame);
    *pic = {};
    pic->i_csp = FE_CSP_I420;
    pic->i_width = 8;
    pic->i_height = 8;
    pic->i_planes = 3;
    for (int i = 0; i < 3; i++) {
        // Only the first byte of each plane changes, and the planes are shared by all frames, so
        // the next read overwrites it.
        src->planes[i][0] = static_cast<uint8_t>(frame);
        pic->plane[i] = src->planes[i];
        pic->i_stride[i] = i ? 4 : 8;
    }
    // A non-empty pts needs an entry for every frame read, as the index is not checked.
    pic->i_pts = src->pts.empty() ? frame : src->pts[static_cast<size_t>(frame)];
    return 0;
}
inline int src_release(void *, fe_picture *, int frame) { return frame == src->fail_release_at ? -1 : 0; }
inline void src_free(void *) { src->freed = true; }

// Sets up the records the loop reads and cfr parameters at 25 fps.
struct Fixture : testing::Test {
    Encoder e;
    Output o;
    Source s;
    zelk_params param{};
    fe_options opt{};

    void SetUp() override {
        enc = &e;
        out = &o;
        src = &s;
        // Cleared here and in TearDown so an interrupt raised in one test does not carry over into
        // another.
        ctrl_c_flag = 0;
        zelk_params_init_defaults(&param);
        param.i_fps_num = 25;
        param.i_fps_den = 1;
        param.i_timebase_num = 1;
        // One tick lasts one frame at 25 fps, so the default timestamps 0, 1, 2 match the frame
        // numbers.
        param.i_timebase_den = 25;
        param.b_repeat_headers = 0;
        param.b_vfr_input = 0;
        param.i_log_level = ZELK_LOG_INFO;
        fe_log_level = ZELK_LOG_INFO;
        fe_active_output = {out_open, out_set_param, out_headers, out_frame, out_close};
        // Reset first so that members not assigned below hold no leftovers from an earlier test.
        fe_active_filter = {};
        fe_active_filter.name = "fake";
        fe_active_filter.get_frame = src_get;
        fe_active_filter.release_frame = src_release;
        fe_active_filter.free = src_free;
        opt.input_handle = &s;
        opt.output_handle = &o;
        opt.b_show_progress = 0;
    }
    void TearDown() override { ctrl_c_flag = 0; }

    // Runs the loop with standard error captured.
    int run(std::string *log) {
        // Must be paired with GetCapturedStderr, since googletest allows one stderr capture at a
        // time.
        testing::internal::CaptureStderr();
        int r = encode_loop(&api, &param, &opt);
        *log = testing::internal::GetCapturedStderr();
        return r;
    }
    std::vector<int64_t> seen_pts() const {
        std::vector<int64_t> v;
        for (const Seen &x : e.seen)
            v.push_back(x.pts);
        return v;
    }
};

}  // namespace fake_encoder
