// Half-pel planes against the half samples b, h and j of the H.264 luma interpolation,
// computed directly on the plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

int clip1(int v) {
    return std::clamp(v, 0, 255);
}

int tap6(int e, int f, int g, int h, int i, int j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

struct Plane {
    static constexpr int PAD = 8;
    int w, h, stride;
    std::vector<uint8_t> buf;
    Plane(int w_, int h_, uint8_t fill) : w(w_), h(h_), stride(w_ + 2 * PAD), buf((size_t)stride * (h_ + 2 * PAD), fill) {}
    uint8_t *at(int x, int y) { return buf.data() + (y + PAD) * stride + x + PAD; }
    int px(int x, int y) { return *at(x, y); }
    int b1(int x, int y) { return tap6(px(x - 2, y), px(x - 1, y), px(x, y), px(x + 1, y), px(x + 2, y), px(x + 3, y)); }
    int h1(int x, int y) { return tap6(px(x, y - 2), px(x, y - 1), px(x, y), px(x, y + 1), px(x, y + 2), px(x, y + 3)); }
    int j1(int x, int y) {
        return tap6(h1(x - 2, y), h1(x - 1, y), h1(x, y), h1(x + 1, y), h1(x + 2, y), h1(x + 3, y));
    }
};

struct HalfpelOut {
    Plane H, V, C;
};

// Runs the filter over the region (0, 0) .. (w, h) of src.
HalfpelOut run(Plane &src) {
    HalfpelOut o{Plane(src.w, src.h, 0xEE), Plane(src.w, src.h, 0xEE), Plane(src.w, src.h, 0xEE)};
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    std::vector<int16_t> scratch(src.w + 48);
    mc.halfpel_interpolate(o.H.at(0, 0), o.V.at(0, 0), o.C.at(0, 0), src.at(0, 0), src.stride, src.w, src.h,
                           scratch.data());
    return o;
}

void expect_standard(Plane &src, HalfpelOut &o) {
    for (int y = 0; y < src.h; y++) {
        for (int x = 0; x < src.w; x++) {
            ASSERT_EQ(o.H.px(x, y), clip1((src.b1(x, y) + 16) >> 5)) << "b at " << x << "," << y;
            ASSERT_EQ(o.V.px(x, y), clip1((src.h1(x, y) + 16) >> 5)) << "h at " << x << "," << y;
            ASSERT_EQ(o.C.px(x, y), clip1((src.j1(x, y) + 512) >> 10)) << "j at " << x << "," << y;
        }
        // Outside the region: H and C untouched, V only two columns before and three after.
        for (int x = -Plane::PAD; x < src.w + Plane::PAD; x++) {
            if (x >= 0 && x < src.w)
                continue;
            ASSERT_EQ(o.H.px(x, y), 0xEE);
            ASSERT_EQ(o.C.px(x, y), 0xEE);
            if (x >= -2 && x < src.w + 3)
                ASSERT_EQ(o.V.px(x, y), clip1((src.h1(x, y) + 16) >> 5));
            else
                ASSERT_EQ(o.V.px(x, y), 0xEE);
        }
    }
    for (int x = -Plane::PAD; x < src.w + Plane::PAD; x++) {
        ASSERT_EQ(o.V.px(x, -1), 0xEE);
        ASSERT_EQ(o.V.px(x, src.h), 0xEE);
    }
}

void fill(Plane &p, const std::function<int(int, int)> &f) {
    for (int y = -Plane::PAD; y < p.h + Plane::PAD; y++)
        for (int x = -Plane::PAD; x < p.w + Plane::PAD; x++)
            *p.at(x, y) = (uint8_t)f(x, y);
}

}  // namespace

TEST(McHalfpel, RandomPlaneMatchesStandardHalfSamples) {
    Plane src(37, 11, 0);
    std::mt19937 rng(11);
    fill(src, [&](int, int) { return (int)(rng() & 255); });
    HalfpelOut o = run(src);
    expect_standard(src, o);
}

TEST(McHalfpel, ExtremeAlternatingColumnsKeepTheExactCentreSample) {
    // Period-3 patterns drive the vertical sums to their limits (10710 and -2550) with the
    // signs that push the centre filter's factorised 16-bit form ((a - b) >> 2) - b + c
    // beyond 32767; the centre sample must still be the standard's 32-bit value.
    int worst = 0;
    for (int phase = 0; phase < 9; phase++) {
        Plane src(32, 12, 0);
        fill(src, [&](int x, int y) {
            bool col = (x + 30 + phase) % 3 == 0;
            bool row = (y + 30 + phase / 3) % 3 == 0;
            return col != row ? 0 : 255;
        });
        for (int y = 0; y < src.h; y++)
            for (int x = 0; x < src.w; x++) {
                int a = src.h1(x - 2, y) + src.h1(x + 3, y);
                int b = src.h1(x - 1, y) + src.h1(x + 2, y);
                int c = src.h1(x, y) + src.h1(x + 1, y);
                worst = std::max(worst, std::abs(((a - b) >> 2) - b + c));
            }
        HalfpelOut o = run(src);
        expect_standard(src, o);
    }
    // The patterns do reach beyond the 16-bit range.
    EXPECT_GT(worst, 32767);
}

TEST(McHalfpel, FlatPlaneAndStepEdge) {
    Plane flat(16, 4, 77);
    HalfpelOut o = run(flat);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) {
            EXPECT_EQ(o.H.px(x, y), 77);
            EXPECT_EQ(o.V.px(x, y), 77);
            EXPECT_EQ(o.C.px(x, y), 77);
        }
    Plane step(16, 2, 0);
    fill(step, [](int x, int) { return x >= 8 ? 255 : 0; });
    HalfpelOut s = run(step);
    EXPECT_EQ(s.H.px(7, 0), 128);  // between the last 0 and the first 255
    EXPECT_EQ(s.H.px(6, 0), 0);    // -32 before clipping
    EXPECT_EQ(s.H.px(8, 0), 255);  // 287 before clipping
}
