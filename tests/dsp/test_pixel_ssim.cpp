// SSIM primitives and whole-plane SSIM against SSIM computed window by window from the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/pixel.h"
#include "tests/common/pixel_oracle.h"

using namespace pixel_test;

namespace {

// Checks structural similarity in three stages: ssim_block_sums reduces 4x4 blocks to four
// integers, ssim_from_sums joins two rows of them into overlapping 8x8 windows, and plane_ssim
// does both over a plane. Expected values come from the samples through oracle_window_ssim, which
// never sees the block sums. Results are sums over windows rather than means. Most comparisons
// allow for single-precision rounding, while dark and identical blocks must match exactly.
zelk::zelk_pixel_ops portable_ops() {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    return ops;
}

// SSIM of the 8x8 window at (x0, y0), with the stabilising constants of 64-sample windows.
double oracle_window_ssim(const uint8_t *a, intptr_t sa, const uint8_t *b, intptr_t sb, int x0, int y0) {
    double s1 = 0, s2 = 0, ss = 0, s12 = 0;
    for (int y = y0; y < y0 + 8; y++)
        for (int x = x0; x < x0 + 8; x++) {
            double p = a[y * sa + x], q = b[y * sb + x];
            s1 += p;
            s2 += q;
            ss += p * p + q * q;
            s12 += p * q;
        }
    const double c1 = 416, c2 = 235963;
    // The formula works on sums instead of means. For equal windows s1 = s2 and ss = 2 * s12, so
    // both products agree and the result is 1. The denominator cannot be zero, because 64 * ss is
    // at least s1 * s1 + s2 * s2 and both constants are positive.
    double num = (2 * s1 * s2 + c1) * (2 * (64 * s12 - s1 * s2) + c2);
    double den = (s1 * s1 + s2 * s2 + c1) * (64 * ss - s1 * s1 - s2 * s2 + c2);
    return num / den;
}

TEST(PixelSsim, BlockSumsOfTwoAdjacent4x4Blocks) {
    auto ops = portable_ops();
    uint32_t seed = 1000;
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (const auto &strides : kStridePairs) {
            auto bp = make_pair(pattern, 8, 4, strides[0], strides[1], seed++, 1, 2);
            // One call covers 8x4 samples: sums[0] is for columns 0 to 3 and sums[1] for columns 4
            // to 7.
            int sums[2][4] = {};
            ops.ssim_block_sums(bp.p1(), bp.stride1, bp.p2(), bp.stride2, sums);
            for (int z = 0; z < 2; z++) {
                int want[4] = {};
                for (int y = 0; y < 4; y++)
                    for (int x = 4 * z; x < 4 * z + 4; x++) {
                        int p = bp.p1()[y * bp.stride1 + x], q = bp.p2()[y * bp.stride2 + x];
                        want[0] += p;
                        want[1] += q;
                        // The squares of both blocks share one sum, since the window formula needs
                        // just their total. The order, two plain sums, squares, products, is what
                        // the callers of the entry must expect.
                        want[2] += p * p + q * q;
                        want[3] += p * q;
                    }
                for (int k = 0; k < 4; k++) EXPECT_EQ(sums[z][k], want[k]) << pattern_name(pattern) << " " << z << k;
            }
        }
}

// Rows of block sums for a 20x8 area (five blocks across, two block rows), then 1..4 windows.
TEST(PixelSsim, WindowsCombineFourBlockSums) {
    auto ops = portable_ops();
    uint32_t seed = 1100;
    for (int pattern = 0; pattern < kPatternCount; pattern++) {
        auto bp = make_pair(pattern, 24, 8, 32, 40, seed++);
        // Four windows need five block columns, but the entry writes two at a time, so the rows
        // hold six and the sample area is 24 wide.
        alignas(16) int rows[2][6][4];
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 6; x += 2)
                ops.ssim_block_sums(bp.p1() + 4 * x + 4 * r * bp.stride1, bp.stride1, bp.p2() + 4 * x + 4 * r * bp.stride2,
                                    bp.stride2, &rows[r][x]);
        for (int count = 1; count <= 4; count++) {
            double want = 0;
            // Window i joins block columns i and i + 1 of both rows, so it starts at sample 4 * i
            // and shares half its width with the next one.
            for (int i = 0; i < count; i++) want += oracle_window_ssim(bp.p1(), bp.stride1, bp.p2(), bp.stride2, 4 * i, 0);
            float got = ops.ssim_from_sums(rows[0], rows[1], count);
            EXPECT_NEAR(got, want, 1e-5 * count) << pattern_name(pattern) << " count " << count;
        }
    }
}

// Dark blocks keep every factor exact in single precision: the result is the window formula
// evaluated on the samples' sums, bit for bit.
TEST(PixelSsim, DarkWindowsFollowTheFormulaExactly) {
    auto ops = portable_ops();
    std::mt19937 rng(1150);
    for (int round = 0; round < 50; round++) {
        uint8_t a[8 * 24], b[8 * 24];
        // Samples of 0 to 5 keep a window's sum at 320 or less and its squares, ss, at 3200 or
        // less. The largest factor is then 64 * 3200 + 235963 = 440763, below 2^24, so converting
        // it to float loses nothing.
        for (auto &v : a) v = (uint8_t)(rng() % 6);
        for (auto &v : b) v = (uint8_t)(rng() % 6);
        alignas(16) int rows[2][6][4];
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 6; x += 2)
                ops.ssim_block_sums(a + 4 * x + 4 * r * 24, 24, b + 4 * x + 4 * r * 24, 24, &rows[r][x]);
        float want = 0.0f;
        for (int i = 0; i < 4; i++) {
            int s1 = 0, s2 = 0, ss = 0, s12 = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 4 * i; x < 4 * i + 8; x++) {
                    int p = a[y * 24 + x], q = b[y * 24 + x];
                    s1 += p;
                    s2 += q;
                    ss += p * p + q * q;
                    s12 += p * q;
                }
            float num = (float)(2 * (64 * s12 - s1 * s2) + 235963) * (float)(2 * s1 * s2 + 416);
            float den = (float)(64 * ss - s1 * s1 - s2 * s2 + 235963) * (float)(s1 * s1 + s2 * s2 + 416);
            // The products, quotients and running total do round, so they must be grouped as in
            // the tested function and added from window 0 upwards to match bit for bit.
            want += num / den;
        }
        EXPECT_EQ(ops.ssim_from_sums(rows[0], rows[1], 4), want);
    }
}

TEST(PixelSsim, IdenticalBlocksGiveExactlyOnePerWindow) {
    auto ops = portable_ops();
    for (int pattern : {kZeros, kFull, kAlternating, kRandom}) {
        auto bp = make_pair(pattern, 24, 8, 32, 32, 7);
        alignas(16) int rows[2][6][4];
        // The same block is passed as both inputs, so numerator and denominator are built from
        // equal integers and their quotient is exactly 1 whatever the rounding.
        for (int r = 0; r < 2; r++)
            for (int x = 0; x < 6; x += 2)
                ops.ssim_block_sums(bp.p1() + 4 * x + 4 * r * 32, 32, bp.p1() + 4 * x + 4 * r * 32, 32, &rows[r][x]);
        for (int count = 1; count <= 4; count++)
            EXPECT_EQ(ops.ssim_from_sums(rows[0], rows[1], count), (float)count) << pattern_name(pattern);
    }
}

TEST(PixelSsim, PlaneSsimSumsEveryWindow) {
    auto ops = portable_ops();
    std::mt19937 rng(1200);
    for (int width : {8, 12, 16, 20, 36, 64, 70})
        for (int height : {8, 9, 16, 28}) {
            int stride = width + 32;  // slack for the block pair past an odd block count
            std::vector<uint8_t> a((size_t)stride * height), b((size_t)stride * height);
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = (uint8_t)rng();
                // The second plane is the first shifted by -20 to 20 and clipped to a byte, so the
                // windows stay related instead of being independent noise.
                int v = a[i] + (int)(rng() % 41) - 20;
                b[i] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            double want = 0;
            int windows = 0;
            // Only whole 4x4 blocks count: a width of 70 is cut to 68, giving 17 blocks and 16
            // windows across, and a height of 9 is cut to 8, giving one row of windows.
            for (int y = 0; y + 8 <= (height & ~3); y += 4)
                for (int x = 0; x + 8 <= (width & ~3); x += 4, windows++)
                    want += oracle_window_ssim(a.data(), stride, b.data(), stride, x, y);
            EXPECT_EQ(windows, (width / 4 - 1) * (height / 4 - 1));
            // Room for two rows of block sums at four ints per block. For a width of 70 this is 2
            // * 20 * 4 + 4 = 164 ints.
            std::vector<int> scratch(2 * (width / 4 + 3) * 4 + 4);
            float got = zelk::plane_ssim(&ops, a.data(), stride, b.data(), stride, width, height, scratch.data());
            EXPECT_NEAR(got, want, 1e-5 * windows + 1e-6) << width << "x" << height;
        }
}

TEST(PixelSsim, PlaneNarrowerOrLowerThanAWindowHasNoWindows) {
    auto ops = portable_ops();
    std::vector<uint8_t> a(64 * 64, 10), b(64 * 64, 200);
    std::vector<int> scratch(2 * 20 * 4);
    // One dimension below 8 is enough to leave no window. For 0x0 the count formula of the
    // previous test would give (-1) * (-1) = 1, so empty planes need a check of their own.
    for (auto [w, h] : {std::pair{7, 64}, {64, 7}, {4, 4}, {0, 0}})
        EXPECT_EQ(zelk::plane_ssim(&ops, a.data(), 64, b.data(), 64, w, h, scratch.data()), 0.0f) << w << "x" << h;
}

}  // namespace
