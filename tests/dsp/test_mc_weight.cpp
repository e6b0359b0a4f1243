// Bi-prediction averages and explicit weighting against the H.264 weighted sample
// prediction equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "common/common.h"
#include "dsp/mc.h"

using namespace zelk;

namespace {

int clip1(int v) {
    return std::clamp(v, 0, 255);
}

// Explicit weighted sample prediction of one list (logWD, w, o).
int weighted_uni(int p, int log_wd, int w, int o) {
    // With log_wd 0 there is nothing to round, and the shift by log_wd - 1 would be undefined.
    // Otherwise the offset is added after the shift: p 100, w 45, log_wd 5, o -7 gives (4500 + 16)
    // >> 5 = 141, then 134.
    if (log_wd >= 1)
        return clip1(((p * w + (1 << (log_wd - 1))) >> log_wd) + o);
    return clip1(p * w + o);
}

// Weighted sample prediction of two lists (logWD, w0, w1, o0, o1).
int weighted_bi(int p0, int p1, int log_wd, int w0, int w1, int o0, int o1) {
    // The weights together carry one more bit than log_wd, hence the shift by log_wd + 1 and half
    // of that divisor as rounding. With pixels 200 and 10, weights 13 and 51 and log_wd 5, the sum
    // 3110 + 32 shifted by 6 gives 49.
    return clip1(((p0 * w0 + p1 * w1 + (1 << log_wd)) >> (log_wd + 1)) + ((o0 + o1 + 1) >> 1));
}

// Default weighted sample prediction of two lists.
int default_bi(int p0, int p1) {
    // Equals weighted_bi with log_wd 5, weights 32 and 32 and no offsets, since 32 * (p0 + p1 + 1)
    // >> 6 is the same value.
    return (p0 + p1 + 1) >> 1;
}

struct Size {
    int w, h;
};
// Entry k must be the block size that slot k of bipred_avg handles; the test below uses one index
// for both.
const Size bipred_sizes[MC_BIPRED_SIZES] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4},
                                            {4, 8},   {4, 4},  {4, 2},  {2, 4}, {2, 2}};

// Sources that cover every pixel value and the extreme pairs.
void fill_sources(std::vector<uint8_t> &a, std::vector<uint8_t> &b, uint32_t seed) {
    // The loop runs to the length of a, so b must be at least as long. A fixed seed makes a
    // failure repeatable.
    std::mt19937 rng(seed);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = (uint8_t)rng();
        b[i] = (uint8_t)rng();
    }
    // Bit 0 of the index drives a and bit 1 drives b, so four neighbours give the pairs (0,0),
    // (255,0), (0,255) and (255,255).
    for (size_t i = 0; i < 64 && i < a.size(); i++) {
        a[i] = i & 1 ? 255 : 0;
        b[i] = i & 2 ? 255 : 0;
    }
}

}  // namespace

TEST(McWeight, BipredAverageMatchesDefaultAndImplicitWeightedPrediction) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    // The second weight is 64 - w0, so the ends -63 and 127 mirror each other and both weights
    // stay within a signed byte.
    const int weights[] = {-63, -32, -1, 0, 1, 13, 20, 31, 32, 33, 44, 63, 64, 100, 127};
    // Three different strides, so a function that used one buffer's stride for another would read
    // or write the wrong rows.
    const int s1 = 24, s2 = 40, sd = 32;
    // The 17th destination row leaves room for the guard byte below a block of full height.
    std::vector<uint8_t> a(s1 * 16), b(s2 * 16), dst(sd * 17);
    for (int seed = 0; seed < 4; seed++) {
        fill_sources(a, b, seed);
        for (int size = 0; size < MC_BIPRED_SIZES; size++) {
            Size sz = bipred_sizes[size];
            for (int w0 : weights) {
                std::fill(dst.begin(), dst.end(), 0xEE);
                mc.bipred_avg[size](dst.data(), sd, a.data(), s1, b.data(), s2, w0);
                for (int y = 0; y < sz.h; y++) {
                    for (int x = 0; x < sz.w; x++) {
                        int p0 = a[y * s1 + x], p1 = b[y * s2 + x];
                        int want = w0 == 32 ? default_bi(p0, p1) : weighted_bi(p0, p1, 5, w0, 64 - w0, 0, 0);
                        ASSERT_EQ(dst[y * sd + x], want) << sz.w << "x" << sz.h << " weight " << w0;
                    }
                    for (int x = sz.w; x < sd; x++)
                        ASSERT_EQ(dst[y * sd + x], 0xEE);
                }
                // First byte under the block: a function that wrote one row too many would change
                // it.
                ASSERT_EQ(dst[sz.h * sd], 0xEE);
            }
        }
    }
}

TEST(McWeight, BipredAverageEdgeCases) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    uint8_t a[4] = {0, 255, 200, 7}, b[4] = {1, 0, 10, 9}, d[4];
    // The pair 0 and 1 has the mean 0.5, which must round up to 1.
    mc.bipred_avg[ZELK_BLOCK_2X2](d, 2, a, 2, b, 2, 32);
    EXPECT_EQ(d[0], 1);
    // Weight 64 leaves 0 for the second source, and (64 * p + 32) >> 6 returns p unchanged.
    mc.bipred_avg[ZELK_BLOCK_2X2](d, 2, a, 2, b, 2, 64);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(d[i], a[i]);
    mc.bipred_avg[ZELK_BLOCK_2X2](d, 2, a, 2, b, 2, -63);
    EXPECT_EQ(d[1], 0);  // 255 * -63 + 0 * 127 clips
}

TEST(McWeight, ExplicitWeightingMatchesUniPredictionAtEveryTableWidth) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    // Entry e of a weight table serves width widths[e], which is the width divided by 4, with
    // width 2 falling to entry 0. The two entries after width 20 must be null.
    const int widths[6] = {2, 4, 8, 12, 16, 20};
    EXPECT_EQ(mc.weight_by_width[6], nullptr);
    EXPECT_EQ(mc.weight_by_width[7], nullptr);
    std::vector<uint8_t> src(24 * 16), dst(32 * 17);
    for (int i = 0; i < 24 * 16; i++)
        src[i] = (uint8_t)(i * 7 + (i >> 5));  // every value 0..255
    std::mt19937 rng(5);
    const mc_weight_fn *tables[3] = {mc.weight_by_width, mc.offset_add_by_width, mc.offset_sub_by_width};
    for (int denom = 0; denom <= 7; denom++)
        for (int scale = 0; scale <= 127; scale++) {
            // Both ends of the offset range, zero, and one random value for each scale.
            int offsets[] = {-128, 127, 0, (int)(rng() % 256) - 128};
            for (int offset : offsets) {
                zelk_weight w{};
                w.i_denom = denom;
                w.i_scale = scale;
                w.i_offset = offset;
                // Any of the three tables can take any weight here, because the fill without CPU
                // flags puts the same table in all of them.
                w.weight_functions = tables[(scale + denom) % 3];
                // For one denominator this meets only two entries, as scale * 3 modulo 6 is 0 or
                // 3; the run over denominators brings in the rest. Denominator 2 with scale 5
                // gives 17 % 6 = 5, so width 20, and height 16.
                int e = (scale * 3 + denom) % 6;  // walk the entries
                int bw = widths[e], bh = 2 + 2 * ((scale + denom) % 8);
                std::fill(dst.begin(), dst.end(), 0xEE);
                w.weight_functions[e](dst.data(), 32, src.data(), 24, &w, bh);
                for (int y = 0; y < bh; y++) {
                    for (int x = 0; x < bw; x++)
                        ASSERT_EQ(dst[y * 32 + x], weighted_uni(src[y * 24 + x], denom, scale, offset))
                            << "denom " << denom << " scale " << scale << " offset " << offset << " width " << bw;
                    for (int x = bw; x < 32; x++)
                        ASSERT_EQ(dst[y * 32 + x], 0xEE);
                }
            }
        }
}

// The 256 pixel values form one 16x16 block, so a single call covers them all. The function table
// in w stays null, since weight_block is called directly.
TEST(McWeight, EveryPixelValueAtEveryDenominatorScaleAndOffsetInPlace) {
    std::vector<uint8_t> src(256), buf(256);
    for (int i = 0; i < 256; i++)
        src[i] = (uint8_t)i;
    for (int denom = 0; denom <= 7; denom++)
        for (int scale = 0; scale <= 127; scale++)
            for (int k = 0; k <= 51; k++) {
                zelk_weight w{};
                w.i_denom = denom;
                w.i_scale = scale;
                w.i_offset = -128 + 5 * k;  // -128 .. 127
                // Source and destination are the same buffer, so each call destroys its input and
                // the pixels must be restored first.
                buf = src;
                weight_block(buf.data(), 16, buf.data(), 16, &w, 16, 16);  // in place
                for (int p = 0; p < 256; p++)
                    ASSERT_EQ(buf[p], weighted_uni(p, denom, scale, w.i_offset))
                        << "p " << p << " denom " << denom << " scale " << scale << " offset " << w.i_offset;
            }
}

TEST(McWeight, PartEdgeCases) {
    // Weights a 2x2 block of equal pixels through entry 0, the width 2 function, and returns the
    // first result.
    auto one = [](int p, int denom, int scale, int offset) {
        zelk_weight w{};
        w.i_denom = denom;
        w.i_scale = scale;
        w.i_offset = offset;
        uint8_t s[4] = {(uint8_t)p, (uint8_t)p, (uint8_t)p, (uint8_t)p}, d[4];
        weight_table_portable[0](d, 2, s, 2, &w, 2);
        return (int)d[0];
    };
    EXPECT_EQ(one(100, 0, 1, -128), 0);
    EXPECT_EQ(one(255, 0, 127, 127), 255);
    // 255 * 64 + 64 is 16384, and shifting by 7 gives exactly 128: the half in 127.5 rounds up.
    EXPECT_EQ(one(255, 7, 64, 0), 128);
}

TEST(McWeight, PortablePrepareSelectsTheContextsWeightTable) {
    zelk_encoder h{};
    // Must come before weight_prepare, which takes the table from the encoder's own mc_ops.
    mc_ops_init(0, &h.mc_ops);
    zelk_weight w{};
    w.i_denom = 4;
    w.i_scale = 16;  // a pure offset
    w.i_offset = -3;
    h.mc_ops.weight_prepare(&h, &w);
    EXPECT_EQ(w.weight_functions, h.mc_ops.weight_by_width);
    EXPECT_EQ(w.weight_functions, weight_table_portable);
    uint8_t s[4 * 2] = {0, 1, 2, 3, 250, 251, 252, 253}, d[4 * 2];
    // Entry 1 is the width 4 function, so the eight pixels are two rows. Scale 16 over 2^4 leaves
    // a pixel as it is; then -3 turns 250 into 247 and clips 0, 1 and 2 to 0.
    w.weight_functions[1](d, 4, s, 4, &w, 2);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(d[i], weighted_uni(s[i], 4, 16, -3));
}
