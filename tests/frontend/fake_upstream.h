// A stand-in predecessor filter for the filter tests: serves frames 0..count-1 of a
// generated clip from one buffer it overwrites on every read, and records each call.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/filters/filter.h"
#include "frontend/log.h"
#include "frontend/input/csp.h"
#include "frontend/input/picture.h"

namespace fake {

using namespace zelk;

// Pixel (x, y) of plane p of frame n.
inline uint8_t pixel(int frame, int plane, int x, int y) {
    return static_cast<uint8_t>(frame * 11 + plane * 50 + x + 3 * y);
}

struct Upstream {
    int count = 10;          // frames 0..count-1 exist
    int fail_result = -1;    // what get_frame returns past the end
    std::vector<int64_t> pts;       // per frame; default n x 10
    std::vector<int64_t> duration;  // per frame; default 0
    fe_picture pic = {};
    std::vector<std::string> calls;
    std::vector<int> gets;  // frame numbers asked for, in order
    bool freed = false;

    Upstream(int csp, int width, int height, int frames) : count(frames) {
        EXPECT_EQ(fe_picture_alloc(&pic, csp, width, height), 0);
    }
    ~Upstream() { fe_picture_clean(&pic); }
};

inline int up_get(void *handle, fe_picture *out, int frame) {
    Upstream *u = static_cast<Upstream *>(handle);
    u->calls.push_back("get " + std::to_string(frame));
    u->gets.push_back(frame);
    if (frame < 0 || frame >= u->count)
        return u->fail_result;
    const fe_csp_entry *row = fe_csp_lookup(u->pic.i_csp);
    for (int p = 0; row && p < u->pic.i_planes; p++) {
        int64_t w = fe_csp_plane_width(u->pic.i_csp, u->pic.i_width, p);
        int64_t h = fe_csp_plane_height(u->pic.i_csp, u->pic.i_height, p);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                u->pic.plane[p][y * u->pic.i_stride[p] + x] = pixel(frame, p, x, y);
    }
    u->pic.i_pts = frame < static_cast<int>(u->pts.size()) ? u->pts[frame] : frame * 10;
    u->pic.i_duration = frame < static_cast<int>(u->duration.size()) ? u->duration[frame] : 0;
    *out = u->pic;
    return 0;
}

inline int up_release(void *handle, fe_picture *, int frame) {
    Upstream *u = static_cast<Upstream *>(handle);
    u->calls.push_back("release " + std::to_string(frame));
    return 0;
}

inline void up_free(void *handle) {
    Upstream *u = static_cast<Upstream *>(handle);
    u->calls.push_back("free");
    u->freed = true;
}

inline fe_filter upstream_filter = {"upstream", nullptr, nullptr, up_get, up_release, up_free, nullptr};

// The video info of the stand-in clip.
inline fe_video_info clip_info(int csp, int width, int height, int frames) {
    fe_video_info info{};
    info.i_csp = csp;
    info.i_width = width;
    info.i_height = height;
    info.i_num_frames = frames;
    info.i_fps_num = 30;
    info.i_fps_den = 1;
    info.i_timebase_num = 1;
    info.i_timebase_den = 30;
    return info;
}

// A chain whose head is the stand-in.
struct Chain {
    void *handle;
    fe_filter head = upstream_filter;
    explicit Chain(Upstream *u) : handle(u) {}
    int get(fe_picture *pic, int frame) { return head.get_frame(handle, pic, frame); }
    int release(fe_picture *pic, int frame) { return head.release_frame(handle, pic, frame); }
};

// Frame number of a picture made by the stand-in (all of whose planes match frame n), or -1.
inline int frame_of(const fe_picture &pic) {
    for (int n = 0; n < 256; n++) {
        bool all = true;
        for (int p = 0; p < pic.i_planes && all; p++) {
            int64_t w = fe_csp_plane_width(pic.i_csp, pic.i_width, p);
            int64_t h = fe_csp_plane_height(pic.i_csp, pic.i_height, p);
            for (int y = 0; y < h && all; y++)
                for (int x = 0; x < w && all; x++)
                    all = pic.plane[p][y * pic.i_stride[p] + x] == pixel(n, p, x, y);
        }
        if (all)
            return n;
    }
    return -1;
}

// Sets the front-end log level for one test and restores it.
class LogLevel : public testing::Test {
protected:
    void SetUp() override {
        saved = fe_log_level;
        fe_log_level = 2;
        filter_registry_init();
    }
    void TearDown() override { fe_log_level = saved; }
    int32_t saved = 0;
};

}  // namespace fake
