// Half-size downscale against direct computation of the four half-size planes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

// Checks lowres_downscale against means computed sample by sample. downscale() allocates four
// output planes filled with 0xEE and runs the table entry once; the tests then recompute each
// output from a 2x2 group of source samples, shifted by one sample across, down or both according
// to the plane.
int mean2(int a, int b) {
    return (a + b + 1) >> 1;
}

struct Downscaled {
    int stride;
    std::vector<uint8_t> planes[4];
};

Downscaled downscale(std::vector<uint8_t> &src, int src_stride, int w, int h) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    // Eight columns more than the output width, to reveal writes past the end of a row.
    Downscaled d{w + 8, {}};
    for (auto &p : d.planes)
        p.assign((size_t)d.stride * h, 0xEE);
    mc.lowres_downscale(src.data(), d.planes[0].data(), d.planes[1].data(), d.planes[2].data(), d.planes[3].data(),
                        src_stride, d.stride, w, h);
    return d;
}

}  // namespace

TEST(McDownscale, FourPlanesAreVerticalThenHorizontalMeansAtTheirPhase) {
    const int w = 13, h = 7, src_stride = 2 * w + 5;
    // The planes shifted down read one row beyond 2 * h: for y = 6 and dy = 1 the lower row is 14,
    // the last of 15.
    std::vector<uint8_t> src((size_t)src_stride * (2 * h + 1));
    std::mt19937 rng(31);
    for (auto &v : src)
        v = (uint8_t)rng();
    for (int x = 0; x < src_stride; x++)
        src[x] = x % 3 ? 255 : 0;
    Downscaled d = downscale(src, src_stride, w, h);
    auto s = [&](int x, int y) { return (int)src[y * src_stride + x]; };
    for (int k = 0; k < 4; k++) {
        int dx = k & 1, dy = k >> 1;  // full, H, V, centre
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                int sx = 2 * x + dx, sy = 2 * y + dy;
                // The order matters because each mean rounds up. With 0, 2 above 1, 1 the vertical
                // means are 1 and 2, giving 2, while horizontal means first would give 1.
                int left = mean2(s(sx, sy), s(sx, sy + 1));
                int right = mean2(s(sx + 1, sy), s(sx + 1, sy + 1));
                ASSERT_EQ(d.planes[k][y * d.stride + x], mean2(left, right)) << "plane " << k << " " << x << "," << y;
            }
            for (int x = w; x < d.stride; x++)
                ASSERT_EQ(d.planes[k][y * d.stride + x], 0xEE);
        }
    }
}

TEST(McDownscale, EveryStageRoundsUpAndFlatStaysFlat) {
    std::vector<uint8_t> src(4 * 3, 0);
    // The right-hand mean is (0 + 1 + 1) >> 1 = 1 and the final one is again 1, whereas a single
    // rounding, (1 + 2) >> 2, would give 0.
    src[4 + 1] = 1;  // r1[1]: F(0, 0, 0, 1) in the full plane
    Downscaled d = downscale(src, 4, 1, 1);
    EXPECT_EQ(d.planes[0][0], 1);

    std::vector<uint8_t> flat(20 * 9, 77);
    Downscaled f = downscale(flat, 20, 8, 4);
    for (int k = 0; k < 4; k++)
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(f.planes[k][y * f.stride + x], 77);
}
