// Transform kernels with SSSE3: differences from interleaved source and prediction bytes in
// one multiply-add, DC broadcasts with byte shuffles.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dct.h"
#include "dsp/x86/dct_common.h"

namespace zelk {

namespace {

// src - pred for 8 (or 4) pixels: bytes (s, p) times (1, -1).
static inline __m128i diff8(const uint8_t *src, const uint8_t *pred) {
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(load8(src), load8(pred)), _mm_set1_epi16(static_cast<int16_t>(0xff01)));
}

static inline __m128i diff4(const uint8_t *src, const uint8_t *pred) {
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(load4(src), load4(pred)), _mm_set1_epi16(static_cast<int16_t>(0xff01)));
}

static inline void residual_dct4x4_8x8_body(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
    for (int half = 0; half < 2; half++) {
        const uint8_t *s = src + FENC * 4 * half;
        const uint8_t *p = pred + FDEC * 4 * half;
        __m128i d[4];
        for (int y = 0; y < 4; y++)
            d[y] = diff8(s + FENC * y, p + FDEC * y);
        fdct4x4_pair(d, dct[2 * half], dct[2 * half + 1]);
    }
}

static inline void residual_dct8x8_body(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
    __m128i d[8];
    for (int y = 0; y < 8; y++)
        d[y] = diff8(src + FENC * y, pred + FDEC * y);
    fdct8x8(d, dct);
}

// Positive and negative parts of (dc + 32) >> 6 for the four values of v's low half, as
// bytes spread by the shuffle.
static inline void dc_parts(__m128i v, __m128i spread, __m128i *pos, __m128i *neg) {
    __m128i r = round6(v);
    *pos = _mm_shuffle_epi8(_mm_packus_epi16(r, r), spread);
    *neg = _mm_shuffle_epi8(_mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), r), r), spread);
}

static inline __m128i add_parts(__m128i px, __m128i pos, __m128i neg) {
    return _mm_subs_epu8(_mm_adds_epu8(px, pos), neg);
}

// Two rows of 8 pixels at once.
static inline void add_dc_rows2(uint8_t *dst, __m128i pos, __m128i neg) {
    __m128i px = _mm_unpacklo_epi64(load8(dst), load8(dst + FDEC));
    px = add_parts(px, pos, neg);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), px);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + FDEC), _mm_unpackhi_epi64(px, px));
}

}  // namespace

void residual_dct4x4_ssse3(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
    __m128i d[4];
    for (int y = 0; y < 4; y++)
        d[y] = diff4(src + FENC * y, pred + FDEC * y);
    fdct4(d);
    transpose4x4(d);
    fdct4(d);
    __m128i *o = reinterpret_cast<__m128i *>(dct);
    _mm_store_si128(o, _mm_unpacklo_epi64(d[0], d[1]));
    _mm_store_si128(o + 1, _mm_unpacklo_epi64(d[2], d[3]));
}

void residual_dct4x4_8x8_ssse3(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
    residual_dct4x4_8x8_body(dct, src, pred);
}

void add_dc_8x8_ssse3(uint8_t *dst, const int16_t dc[4]) {
    __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dc));
    __m128i pos, neg;
    // Rows of the top blocks (0, 1) and of the bottom blocks (2, 3), two rows per register.
    dc_parts(v, _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1), &pos, &neg);
    add_dc_rows2(dst, pos, neg);
    add_dc_rows2(dst + 2 * FDEC, pos, neg);
    dc_parts(v, _mm_setr_epi8(2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 3, 3), &pos, &neg);
    add_dc_rows2(dst + 4 * FDEC, pos, neg);
    add_dc_rows2(dst + 6 * FDEC, pos, neg);
}

void residual_dct4x4_16x16_ssse3(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct4x4_8x8_body(&dct[4 * q], src + FENC * y + x, pred + FDEC * y + x);
    }
}

void add_dc_16x16_ssse3(uint8_t *dst, const int16_t dc[16]) {
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (int row = 0; row < 4; row++) {
        __m128i pos, neg;
        dc_parts(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dc + 4 * row)), spread, &pos, &neg);
        for (int y = 4 * row; y < 4 * row + 4; y++) {
            __m128i *p = reinterpret_cast<__m128i *>(dst + FDEC * y);
            _mm_storeu_si128(p, add_parts(_mm_loadu_si128(p), pos, neg));
        }
    }
}

void residual_dct8x8_ssse3(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
    residual_dct8x8_body(dct, src, pred);
}

void residual_dct8x8_16x16_ssse3(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct8x8_body(dct[q], src + FENC * y + x, pred + FDEC * y + x);
    }
}

}  // namespace zelk
