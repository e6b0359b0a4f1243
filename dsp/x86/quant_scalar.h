// Scalar and SSE2 helpers shared by the quantisation kernel files (and only by them): the
// non-zero masks, the walks of the decimation score and the level/run extraction.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "dsp/quant.h"

namespace zelk {
namespace {

static inline int bsr32(uint32_t v) {
    return 31 - __builtin_clz(v);
}

// Byte mask (bit i for level i) of the non-zero levels of 16 aligned levels.
static inline uint32_t nonzero_mask16(const int16_t *p) {
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 8));
    __m128i z = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), _mm_setzero_si128());
    return ~static_cast<uint32_t>(_mm_movemask_epi8(z)) & 0xffff;
}

constexpr uint8_t run_score4[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Scores of the set bits of mask, each by the zeros below it; the first bit's run starts at
// bit `start`.
static inline int decimate_walk16(uint32_t mask, int start) {
    int score = 0;
    int prev = start - 1;
    while (mask) {
        int i = __builtin_ctz(mask);
        score += run_score4[i - prev - 1];
        prev = i;
        mask &= mask - 1;
    }
    return score;
}

// Per byte of a mask: trailing zeros (8 if none), zeros above the highest bit (8 if none),
// and the scores of every set bit but the lowest by the zeros between it and the one below.
struct byte_score {
    uint8_t low_zeros, high_zeros, inner;
};

struct byte_score_table {
    byte_score b[256];
};

constexpr byte_score_table make_byte_scores() {
    byte_score_table t{};
    for (int b = 0; b < 256; b++) {
        int low = 8, high = 8, inner = 0, prev = -1;
        for (int i = 0; i < 8; i++) {
            if (!(b >> i & 1))
                continue;
            if (prev < 0)
                low = i;
            else
                inner += run_score4[i - prev - 1];
            prev = i;
        }
        if (prev >= 0)
            high = 7 - prev;
        t.b[b] = {static_cast<uint8_t>(low), static_cast<uint8_t>(high), static_cast<uint8_t>(inner)};
    }
    return t;
}

constexpr byte_score_table byte_scores = make_byte_scores();

// The same score as decimate_walk16 from two byte lookups, without bit scans.
static inline int decimate_table16(uint32_t mask, int start) {
    const byte_score &lo = byte_scores.b[mask & 0xff];
    const byte_score &hi = byte_scores.b[mask >> 8];
    int score = 0;
    int below = -start;  // zeros pending below the next set bit
    if (mask & 0xff) {
        score += run_score4[below + lo.low_zeros] + lo.inner;
        below = lo.high_zeros;
    } else {
        below += 8;
    }
    if (mask >> 8)
        score += run_score4[below + hi.low_zeros] + hi.inner;
    return score;
}

// Byte mask of the non-zero levels of 16 aligned levels in reverse order: bit k for level 15 - k.
static inline uint32_t nonzero_mask16_reversed(const int16_t *p) {
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 8));
    a = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0x1b), 0x1b), 0x4e);
    b = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(b, 0x1b), 0x1b), 0x4e);
    __m128i z = _mm_cmpeq_epi8(_mm_packs_epi16(b, a), _mm_setzero_si128());
    return ~static_cast<uint32_t>(_mm_movemask_epi8(z)) & 0xffff;
}

// Levels of a block of N (15 or 16) from the last non-zero one down, walking the reversed
// mask upwards (lowest set bit and clearing it: a short dependency chain a level). For 15
// the block starts one level before `level` (the DC, dropped).
template <int N>
static inline int levels_runs_reversed(const int16_t *level, zelk_level_runs *out) {
    uint32_t mask = nonzero_mask16_reversed(level - (16 - N)) & ((1u << N) - 1);
    int k = __builtin_ctz(mask);
    out->i_last = N - 1 - k;
    int count = 0;
    for (;;) {
        out->levels[count] = level[N - 1 - k];
        mask &= mask - 1;
        if (!mask)
            return count + 1;
        int next = __builtin_ctz(mask);
        out->runs[count++] = static_cast<uint8_t>(next - k - 1);
        k = next;
    }
}

}  // namespace
}  // namespace zelk
