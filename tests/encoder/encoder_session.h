// An encoder opened through the public entry points with the PCM coder installed, fed with
// a generated moving pattern, with every log line captured.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/pcm_coder.h"
#include "zelk.h"

namespace zelk::test {

// Drives an encoder for a test and keeps what it logs and returns. session_params ties
// session_capture and a session_log to the parameters; the caller opens the encoder with them, and
// session_encode feeds it pictures from session_frame and drains it. The log must outlive the
// encoder, because closing still writes to it. The pattern depends only on size and picture
// number, so a test can call session_frame again to get a source picture back.
struct session_log {
    std::vector<std::string> lines;  // "E: ...", "W: ...", "I: ...", "D: ..."
    // Joins the messages of one level without a separator; substr(3) drops the tag, colon and
    // space.
    std::string text(char level) const {
        std::string s;
        for (const auto &l : lines)
            if (l[0] == level)
                s += l.substr(3);
        return s;
    }
};

// priv must point to a session_log. Messages longer than 2047 characters are cut by vsnprintf, and
// a level outside 0..3 gets the tag "?".
inline void session_capture(void *priv, int level, const char *fmt, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof(text), fmt, args);
    static const char tags[] = "EWID";
    std::string line = level >= 0 && level <= 3 ? std::string(1, tags[level]) + ": " : "?: ";
    static_cast<session_log *>(priv)->lines.push_back(line + text);
}

// Small, constant-QP, fixed-pattern defaults for w x h.
inline zelk_params session_params(session_log *log, int w = 48, int h = 32) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = h;
    p.i_threads = 1;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.i_bframes = 0;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.b_mbtree = 0;
    p.rc.i_rc_lookahead = 0;
    p.analyse.i_weightp = 0;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_log_level = ZELK_LOG_DEBUG;
    p.log_callback = session_capture;
    p.log_private = log;
    return p;
}

// One frame of a moving pattern, I420.
inline std::vector<uint8_t> session_frame(int w, int h, int n) {
    std::vector<uint8_t> f((size_t)w * h * 3 / 2);
    // Values wrap modulo 256. The last term adds 72 in alternate 8x8 squares, which gives the
    // picture hard edges.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f[(size_t)y * w + x] = (uint8_t)(x * 7 + y * 3 + n * 5 + ((x ^ y) & 8) * 9);
    for (size_t i = (size_t)w * h; i < f.size(); i++)
        f[i] = (uint8_t)(i * 13 + n * 11);
    return f;
}

struct session_result {
    int pictures = 0;   // pictures returned
    int64_t bytes = 0;  // bytes returned
    bool failed = false;
    std::vector<int> types;  // output picture types, in coded order
    std::vector<int> sizes;  // their sizes
    std::vector<int> qps;    // their quantisers
    std::vector<int64_t> pts, dts;  // their timestamps
};

// Encodes frames pictures and flushes; the encoder stays open.
inline session_result session_encode(zelk_encoder *h, int w, int hgt, int frames) {
    session_result r;
    // A size of 0 means that the call returned no picture, so nothing is recorded; a negative size
    // ends the session.
    auto take = [&](int size, const zelk_picture &out) {
        if (size < 0)
            r.failed = true;
        if (size > 0) {
            r.pictures++;
            r.bytes += size;
            r.types.push_back(out.i_type);
            r.sizes.push_back(size);
            r.qps.push_back(out.i_qp_plus1 - 1);
            r.pts.push_back(out.i_pts);
            r.dts.push_back(out.i_dts);
        }
    };
    for (int i = 0; i < frames && !r.failed; i++) {
        // The planes point into this vector, which is destroyed at the end of the iteration.
        std::vector<uint8_t> f = session_frame(w, hgt, i);
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        pic.image.i_csp = ZELK_CSP_I420;
        pic.image.i_plane_count = 3;
        pic.image.plane[0] = f.data();
        // For 48x32, U starts at 1536 and V at 1920. The halved stride needs an even width.
        pic.image.plane[1] = f.data() + w * hgt;
        pic.image.plane[2] = f.data() + w * hgt * 5 / 4;
        pic.image.i_stride[0] = w;
        pic.image.i_stride[1] = pic.image.i_stride[2] = w / 2;
        pic.i_pts = i;
        zelk_nal *nal;
        int n;
        take(zelk_encoder_encode(h, &nal, &n, &pic, &out), out);
    }
    // A null picture asks for delayed output. The break on size 0 prevents an endless loop if
    // frames stay pending without output.
    while (!r.failed && zelk_encoder_pending_frames(h) > 0) {
        zelk_picture out;
        zelk_picture_reset(&out);
        zelk_nal *nal;
        int n;
        const int size = zelk_encoder_encode(h, &nal, &n, nullptr, &out);
        take(size, out);
        if (size == 0)
            break;
    }
    return r;
}

}  // namespace zelk::test
