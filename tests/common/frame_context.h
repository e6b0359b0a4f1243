// An encoder context with just what frames need: parameters, macroblock geometry, the
// frame flags and the motion-compensation table; plus clamp-coordinate references.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/frame.h"

namespace frame_test {

struct FrameSettings {
    int width = 64;
    int height = 48;
    uint32_t cpu = ZELK_CPU_CACHE64;
    bool interlaced = false;
    int subme = 7;
    int bframes = 3;
    int me_method = 1;  // hex
    int aq_mode = 1;
    bool lowres = true;
    bool sub8x8_esa = false;
};

inline std::unique_ptr<zelk_encoder> make_context(const FrameSettings &s) {
    auto h = std::make_unique<zelk_encoder>();
    zelk_params_init_defaults(&h->param);
    h->param.cpu = s.cpu;
    h->param.i_width = s.width;
    h->param.i_height = s.height;
    h->param.b_interlaced = s.interlaced;
    h->param.analyse.i_subme = s.subme;
    h->param.i_bframes = s.bframes;
    h->param.analyse.i_me_method = s.me_method;
    h->param.rc.i_aq_mode = s.aq_mode;
    h->mb.i_mb_width = (s.width + 15) / 16;
    // Interlaced pictures are coded in macroblock pairs.
    h->mb.i_mb_height = s.interlaced ? (s.height + 31) / 32 * 2 : (s.height + 15) / 16;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    h->frames.b_have_lowres = s.lowres;
    h->frames.b_have_sub8x8_esa = s.sub8x8_esa;
    zelk::mc_ops_init(0, &h->mc_ops);
    return h;
}

struct FrameDeleter {
    void operator()(zelk::zelk_frame *f) const { zelk::frame_destroy(f); }
};
using FramePtr = std::unique_ptr<zelk::zelk_frame, FrameDeleter>;

inline int clampi(int v, int lo, int hi) {
    return std::min(std::max(v, lo), hi);
}

// Row y of a plane of `lines` rows clamped into the plane; with fields, into the rows of
// y's own field parity.
inline int clamp_row(int y, int lines, bool fields) {
    if (!fields)
        return clampi(y, 0, lines - 1);
    int parity = y & 1;
    int fy = (y - parity) / 2;
    return 2 * clampi(fy, 0, (lines - 1 - parity) / 2) + parity;
}

inline void fill_random(uint8_t *p, intptr_t stride, int width, int rows, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < width; x++)
            p[y * stride + x] = static_cast<uint8_t>(rng());
}

}  // namespace frame_test
