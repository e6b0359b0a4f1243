// Boundary strength with SSSE3 (byte shuffles and word absolute values).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/deblock.h"

namespace zelk {

namespace {

// Gathers the current macroblock's blocks (bytes 4..7 of each 8-byte cache row) of x and y.
static inline __m128i cur_blocks(__m128i x, __m128i y) {
    const __m128i pick = _mm_setr_epi8(4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    return _mm_unpacklo_epi64(_mm_shuffle_epi8(x, pick), _mm_shuffle_epi8(y, pick));
}

// Unsigned |q - p| (saturated) >= limit per word.
static inline __m128i mv_far(__m128i q, __m128i p, __m128i limit) {
    // A difference of -32768 stays 0x8000 after the absolute value, so the comparison must be
    // unsigned. The saturating subtraction reaches 0 exactly when ad >= limit: with limit 4, ad 3
    // leaves 1 (near) and ad 4 leaves 0 (far).
    __m128i ad = _mm_abs_epi16(_mm_subs_epi16(q, p));
    return _mm_cmpeq_epi16(_mm_subs_epu16(limit, ad), _mm_setzero_si128());
}

// A negative limit becomes 0, which every difference reaches; 65535 is never reached, since the
// absolute difference peaks at 32768.
static inline int limit_word(int v) { return v < 0 ? 0 : v > 65535 ? 65535 : v; }

}  // namespace

// Gives 2 where either block at an edge has a non-zero nnz, else 1 where a reference or vector
// differs too much, else 0. Both 16-byte halves of bs are written with aligned stores, so bs must
// be 16-byte aligned.
void deblock_strength_ssse3(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                            uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    const __m128i zero = _mm_setzero_si128();
    auto rows = [](const void *base, int off) { return _mm_loadu_si128((const __m128i *)((const uint8_t *)base + off)); };
    // Cache rows 0-1, 1-2, 2-3, 3-4.
    __m128i c = rows(nnz, 0), a = rows(nnz, 8), d = rows(nnz, 16), b = rows(nnz, 24);
    __m128i q = cur_blocks(a, b);
    __m128i zero_top = _mm_cmpeq_epi8(_mm_or_si128(q, cur_blocks(c, d)), zero);
    // Shifting each cache row up one byte moves column 3, the left neighbour, to byte 4, so the
    // same pick returns columns 3..6.
    __m128i zero_left = _mm_cmpeq_epi8(_mm_or_si128(q, cur_blocks(_mm_slli_epi64(a, 8), _mm_slli_epi64(b, 8))), zero);

    // Vectors are (x, y) word pairs: the low word limits x to 4, the high word limits y to
    // mvy_limit.
    const __m128i limit = _mm_set1_epi32((int)(((uint32_t)limit_word(mvy_limit) << 16) | 4u));
    __m128i same_top = _mm_set1_epi8(-1), same_left = _mm_set1_epi8(-1);
    const int lists = bframe ? 2 : 1;
    for (int l = 0; l < lists; l++) {
        c = rows(ref[l], 0), a = rows(ref[l], 8), d = rows(ref[l], 16), b = rows(ref[l], 24);
        q = cur_blocks(a, b);
        __m128i eq_top = _mm_cmpeq_epi8(q, cur_blocks(c, d));
        __m128i eq_left = _mm_cmpeq_epi8(q, cur_blocks(_mm_slli_epi64(a, 8), _mm_slli_epi64(b, 8)));
        __m128i ft[4], fl[4];
#pragma GCC unroll 4
        for (int y = 0; y < 4; y++) {
            __m128i mq = _mm_loadu_si128((const __m128i *)mv[l][12 + 8 * y]);
            ft[y] = mv_far(mq, _mm_loadu_si128((const __m128i *)mv[l][4 + 8 * y]), limit);
            fl[y] = mv_far(mq, _mm_loadu_si128((const __m128i *)mv[l][11 + 8 * y]), limit);
        }
        // If only x is far, the pair reads 0x0000FFFF, which saturates to 32767 and then 127; if
        // only y is far, it ends as -128.
        __m128i far_top = _mm_packs_epi16(_mm_packs_epi32(ft[0], ft[1]), _mm_packs_epi32(ft[2], ft[3]));
        __m128i far_left = _mm_packs_epi16(_mm_packs_epi32(fl[0], fl[1]), _mm_packs_epi32(fl[2], fl[3]));
        // Packing keeps a block's mask non-zero but not all ones.
        same_top = _mm_and_si128(_mm_cmpeq_epi8(far_top, zero), _mm_and_si128(same_top, eq_top));
        same_left = _mm_and_si128(_mm_cmpeq_epi8(far_left, zero), _mm_and_si128(same_left, eq_left));
    }
    const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    __m128i bs_top = _mm_max_epu8(_mm_andnot_si128(zero_top, two), _mm_andnot_si128(same_top, one));
    __m128i bs_left = _mm_max_epu8(_mm_andnot_si128(zero_left, two), _mm_andnot_si128(same_left, one));
    const __m128i transpose = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // Left strengths are computed row by row but stored by edge: bs[0][x][y], against bs[1][y][x]
    // for the top ones.
    _mm_store_si128((__m128i *)bs[0], _mm_shuffle_epi8(bs_left, transpose));
    _mm_store_si128((__m128i *)bs[1], bs_top);
}

}  // namespace zelk
