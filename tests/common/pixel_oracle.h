// Brute-force references for the pixel-metric tests, and block-pair inputs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsp/pixel.h"

namespace pixel_test {

struct BlockSize {
    int index;
    int width;
    int height;
    const char *name;
};

inline constexpr BlockSize kSizes[zelk::PIXEL_SIZES] = {
    {zelk::ZELK_BLOCK_16X16, 16, 16, "16x16"}, {zelk::ZELK_BLOCK_16X8, 16, 8, "16x8"},
    {zelk::ZELK_BLOCK_8X16, 8, 16, "8x16"},    {zelk::ZELK_BLOCK_8X8, 8, 8, "8x8"},
    {zelk::ZELK_BLOCK_8X4, 8, 4, "8x4"},       {zelk::ZELK_BLOCK_4X8, 4, 8, "4x8"},
    {zelk::ZELK_BLOCK_4X4, 4, 4, "4x4"},
};

// Input patterns of a block pair: both 0, both 255, 0 against 255, a checkerboard against its
// inverse, random against random, and random against a small perturbation of itself.
enum Pattern { kZeros, kFull, kZeroVsFull, kAlternating, kRandom, kNearby, kPatternCount };

inline const char *pattern_name(int p) {
    static const char *names[] = {"zeros", "full", "zero_vs_full", "alternating", "random", "nearby"};
    return names[p];
}

// A block pair stored in two buffers with their own strides; each buffer holds rows x stride
// bytes plus slack so that unaligned offsets stay in bounds.
struct BlockPair {
    int stride1, stride2;
    std::vector<uint8_t> buf1, buf2;
    int offset1 = 0, offset2 = 0;

    const uint8_t *p1() const { return buf1.data() + offset1; }
    const uint8_t *p2() const { return buf2.data() + offset2; }
};

inline BlockPair make_pair(int pattern, int width, int height, int stride1, int stride2, uint32_t seed,
                           int offset1 = 0, int offset2 = 0) {
    BlockPair bp;
    bp.stride1 = stride1;
    bp.stride2 = stride2;
    bp.offset1 = offset1;
    bp.offset2 = offset2;
    std::mt19937 rng(seed);
    auto fill = [&](std::vector<uint8_t> &buf, int stride, int offset, int which) {
        buf.assign((size_t)stride * height + offset + 64, 0);
        for (auto &v : buf) v = (uint8_t)rng();  // junk outside the block
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                uint8_t v = 0;
                switch (pattern) {
                case kZeros: v = 0; break;
                case kFull: v = 255; break;
                case kZeroVsFull: v = which ? 255 : 0; break;
                case kAlternating: v = ((x + y + which) & 1) ? 255 : 0; break;
                default: v = (uint8_t)rng(); break;
                }
                buf[offset + (size_t)y * stride + x] = v;
            }
    };
    fill(bp.buf1, stride1, offset1, 0);
    fill(bp.buf2, stride2, offset2, 1);
    if (pattern == kNearby)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                int v = bp.buf1[offset1 + (size_t)y * stride1 + x] + (int)(rng() % 9) - 4;
                bp.buf2[offset2 + (size_t)y * stride2 + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return bp;
}

inline int diff_at(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int x, int y) {
    return p1[y * s1 + x] - p2[y * s2 + x];
}

inline int64_t oracle_sad(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int w, int h) {
    int64_t sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) sum += std::abs(diff_at(p1, s1, p2, s2, x, y));
    return sum;
}

inline int64_t oracle_ssd(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int w, int h) {
    int64_t sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            int64_t d = diff_at(p1, s1, p2, s2, x, y);
            sum += d * d;
        }
    return sum;
}

// Sylvester-Hadamard matrix entry of order n: (-1)^popcount(u & v).
inline int hadamard_entry(int u, int v) {
    return (__builtin_popcount(u & v) & 1) ? -1 : 1;
}

// K = H x M x H^T of an n x n matrix m (raster order), by matrix products.
inline std::vector<int64_t> hadamard_2d(const std::vector<int64_t> &m, int n) {
    std::vector<int64_t> k(n * n, 0);
    for (int u = 0; u < n; u++)
        for (int v = 0; v < n; v++) {
            int64_t s = 0;
            for (int r = 0; r < n; r++)
                for (int c = 0; c < n; c++) s += hadamard_entry(u, r) * m[r * n + c] * hadamard_entry(v, c);
            k[u * n + v] = s;
        }
    return k;
}

// Sum of |K| of the n x n transform of the difference (or of p1 alone when p2 is null) at (x0, y0).
inline int64_t hadamard_abs_sum(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int x0, int y0, int n,
                                bool skip_dc = false) {
    std::vector<int64_t> m(n * n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            m[y * n + x] = p1[(y0 + y) * s1 + x0 + x] - (p2 ? p2[(y0 + y) * s2 + x0 + x] : 0);
    auto k = hadamard_2d(m, n);
    int64_t sum = 0;
    for (int i = skip_dc ? 1 : 0; i < n * n; i++) sum += std::llabs(k[i]);
    return sum;
}

inline int64_t oracle_satd(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int w, int h) {
    int64_t sum = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4) sum += hadamard_abs_sum(p1, s1, p2, s2, x, y, 4);
    return sum / 2;
}

inline int64_t oracle_sa8d(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, int w, int h) {
    int64_t sum = 0;
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) sum += hadamard_abs_sum(p1, s1, p2, s2, x, y, 8);
    return (sum + 2) >> 2;
}

// Low 32 bits: (sum of 4x4 AC magnitudes) >> 1; high: (sum of 8x8 AC magnitudes) >> 2.
inline uint64_t oracle_hadamard_ac(const uint8_t *p, intptr_t s, int w, int h) {
    int64_t sum4 = 0, sum8 = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4) sum4 += hadamard_abs_sum(p, s, nullptr, 0, x, y, 4, true);
    for (int y = 0; y < h; y += 8)
        for (int x = 0; x < w; x += 8) sum8 += hadamard_abs_sum(p, s, nullptr, 0, x, y, 8, true);
    return (uint64_t)(sum8 >> 2) << 32 | (uint64_t)(sum4 >> 1);
}

// A block pair from an 8-column text pattern repeated over the block: '#' is 255 in the first
// block and 0 in the second, '.' the reverse (second == nullptr: the first block only).
inline void draw_pattern(const char *const rows[8], int w, int h, uint8_t *p1, int s1, uint8_t *p2, int s2) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            bool set = rows[y % 8][x % 8] == '#';
            p1[y * s1 + x] = set ? 255 : 0;
            if (p2) p2[y * s2 + x] = set ? 0 : 255;
        }
}

inline std::string case_name(const BlockSize &size, int pattern, int stride1, int stride2) {
    return std::string(size.name) + " " + pattern_name(pattern) + " strides " + std::to_string(stride1) + "/" +
           std::to_string(stride2);
}

// Stride pairs the callers use: source block (16) against reconstruction (32) or a plane,
// plane against plane, and odd strides.
inline constexpr int kStridePairs[][2] = {{16, 16}, {16, 32}, {32, 16}, {16, 64}, {16, 37}, {37, 53}, {64, 64}};

}  // namespace pixel_test
