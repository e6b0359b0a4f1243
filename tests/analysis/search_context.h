// An encoder context with what the motion search reads, and a padded reference picture with
// its half-pel planes and integral images.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analysis/cost_tables.h"
#include "analysis/motion_search.h"
#include "analysis/mv_limits.h"
#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"

namespace search_test {

using namespace zelk;

// Picture of 128x128 inside a 256x256 buffer (64 samples all round); every sample is
// texture, so any vector the limits allow reads defined samples.
constexpr int PIC = 128;
constexpr int BORDER = 64;
constexpr int S = PIC + 2 * BORDER;
constexpr int LINES = PIC;

enum class Texture { Smooth, Noise, Flat, Periodic };

struct Picture {
    std::vector<uint8_t> planes[4];  // full-pel, H, V, centre
    std::vector<uint16_t> integral;  // 8x8 sums, then 4x4 sums (S * (LINES + 64) entries on)

    uint8_t *plane(int k) { return planes[k].data() + BORDER * S + BORDER; }
    uint16_t *sums() { return integral.data() + BORDER * S + BORDER; }
};

inline void fill_texture(std::vector<uint8_t> &p, Texture t, uint32_t seed) {
    std::mt19937 rng(seed);
    p.assign(S * S, 0);
    switch (t) {
        case Texture::Noise:
            for (auto &v : p)
                v = static_cast<uint8_t>(rng());
            break;
        case Texture::Flat:
            std::fill(p.begin(), p.end(), 97);
            break;
        case Texture::Periodic:
            for (int y = 0; y < S; y++)
                for (int x = 0; x < S; x++)
                    p[y * S + x] = static_cast<uint8_t>(((x & 3) * 40 + (y & 3) * 13) & 0xff);
            break;
        case Texture::Smooth: {
            // Noise blurred by two passes of a 9-tap box: wide, single-minimum cost valleys.
            std::vector<int> a(S * S), b(S * S);
            for (auto &v : a)
                v = static_cast<int>(rng() & 255);
            for (int pass = 0; pass < 2; pass++) {
                for (int y = 0; y < S; y++)
                    for (int x = 0; x < S; x++) {
                        int s = 0;
                        for (int k = -4; k <= 4; k++)
                            s += a[y * S + std::clamp(x + k, 0, S - 1)];
                        b[y * S + x] = s / 9;
                    }
                for (int y = 0; y < S; y++)
                    for (int x = 0; x < S; x++) {
                        int s = 0;
                        for (int k = -4; k <= 4; k++)
                            s += b[std::clamp(y + k, 0, S - 1) * S + x];
                        a[y * S + x] = s / 9;
                    }
            }
            // Stretch the contrast back to the full range.
            int lo = 255, hi = 0;
            for (int v : a) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            for (int i = 0; i < S * S; i++)
                p[i] = static_cast<uint8_t>((a[i] - lo) * 255 / std::max(1, hi - lo));
            break;
        }
    }
}

inline void build_picture(Picture &pic, const zelk_mc_ops &mc, Texture t, uint32_t seed) {
    fill_texture(pic.planes[0], t, seed);
    for (int k = 1; k < 4; k++)
        pic.planes[k].assign(S * S, 0);
    // Half-pel planes over all but an 8-sample margin, which the 6-tap filter reads.
    std::vector<int16_t> scratch(S * 8);
    const int off = 8 * S + 8;
    mc.halfpel_interpolate(pic.planes[1].data() + off, pic.planes[2].data() + off, pic.planes[3].data() + off,
                           pic.planes[0].data() + off, S, S - 16, S - 16, scratch.data());
    // Block sums at every position where the block fits.
    const size_t plane4 = static_cast<size_t>(S) * (LINES + 64);
    pic.integral.assign(plane4 + static_cast<size_t>(S) * S, 0);
    for (int y = 0; y + 8 <= S; y++)
        for (int x = 0; x + 8 <= S; x++) {
            int s8 = 0, s4 = 0;
            for (int j = 0; j < 8; j++)
                for (int i = 0; i < 8; i++) {
                    s8 += pic.planes[0][(y + j) * S + x + i];
                    if (i < 4 && j < 4)
                        s4 += pic.planes[0][(y + j) * S + x + i];
                }
            pic.integral[y * S + x] = static_cast<uint16_t>(s8);
            pic.integral[plane4 + y * S + x] = static_cast<uint16_t>(s4);
        }
}

struct Context {
    std::unique_ptr<zelk_encoder> h;
    std::unique_ptr<zelk_frame> fenc;
    std::vector<uint8_t> scratch;

    // cpu: the kernels to use; by default every one this processor runs.
    Context(int me_method, int subme, int qp = 12, int me_range = 16, uint32_t cpu = cpu_detect_capabilities())
        : h(std::make_unique<zelk_encoder>()) {
        zelk_params_init_defaults(&h->param);
        pixel_ops_init(cpu, &h->pixel_ops);
        mc_ops_init(cpu, &h->mc_ops);
        h->param.analyse.i_me_method = me_method;
        h->param.analyse.i_subme = subme;
        h->param.analyse.i_me_range = me_range;
        h->param.analyse.i_mv_range = 512;
        h->param.b_intra_refresh = 0;
        pixel_cmp_select(&h->pixel_ops, false, subme, me_method);
        h->mb.i_mb_width = PIC / 16;
        h->mb.i_mb_height = PIC / 16;
        h->mb.i_me_method = me_method;
        h->mb.i_subme = subme;
        h->mb.i_qp = qp;
        h->i_thread_frames = 1;
        fenc = std::make_unique<zelk_frame>();
        fenc->i_lines[0] = LINES;
        fenc->i_stride[0] = S;
        h->fenc = fenc.get();
        const int r = std::min(me_range, 512);
        scratch.assign((2 * r + 24) * 2 + (r + 4) * (r + 1) * 32, 0);
        h->scratch_buffer = scratch.data();
    }
    ~Context() { analysis_cost_tables_free(h.get()); }

    const uint16_t *mv_cost() const { return h->cost_mv[qp_lambda[h->mb.i_qp]]; }

    // Limits of the macroblock at (mb_x, mb_y), set by the analysis step.
    void place(int mb_x, int mb_y) {
        h->mb.i_mb_x = 0;
        h->mb.i_mb_y = mb_y;
        analysis_mv_limits(h.get());
        h->mb.i_mb_x = mb_x;
        analysis_mv_limits(h.get());
    }
};

// A search record for the block at picture position (x, y); the source must be filled.
inline zelk_motion_search make_record(Context &c, Picture &pic, int size, int x, int y, uint8_t *src,
                                      const zelk_weight *w) {
    zelk_motion_search m{};
    m.i_block_size = size;
    m.mv_cost = c.mv_cost();
    m.weight = w;
    for (int k = 0; k < 4; k++)
        m.ref_plane[k] = pic.plane(k) + y * S + x;
    m.ref_search_plane = m.ref_plane[0];
    m.src_plane[0] = src;
    m.integral = pic.sums() + y * S + x;
    m.i_stride[0] = S;
    m.i_stride[1] = S;
    return m;
}

}  // namespace search_test
