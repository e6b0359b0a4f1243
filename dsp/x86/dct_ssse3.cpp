// Transform kernels with SSSE3: differences from interleaved source and prediction bytes in
// one multiply-add, DC broadcasts with byte shuffles.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dct.h"
#include "dsp/x86/dct_common.h"

namespace zelk {

namespace {

// Positive and negative parts of (dc + 32) >> 6 for the four values of v's low half, as
// bytes spread by the shuffle.
static inline void dc_parts(__m128i v, __m128i spread, __m128i *pos, __m128i *neg) {
    __m128i r = round6(v);
    *pos = _mm_shuffle_epi8(_mm_packus_epi16(r, r), spread);
    *neg = _mm_shuffle_epi8(_mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), r), r), spread);
}

// Two rows of 8 pixels at once.
static inline void add_dc_rows2(uint8_t *dst, __m128i pos, __m128i neg) {
    __m128i px = _mm_unpacklo_epi64(load8(dst), load8(dst + FDEC));
    px = add_parts(px, pos, neg);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), px);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + FDEC), _mm_unpackhi_epi64(px, px));
}

// src - pred for 8 (or 4) pixels: bytes (s, p) times (1, -1).
struct dct_ops_ssse3 {
    static __m128i diff4(const uint8_t *src, const uint8_t *pred) {
        return _mm_maddubs_epi16(_mm_unpacklo_epi8(load4(src), load4(pred)),
                                 _mm_set1_epi16(static_cast<int16_t>(0xff01)));
    }
    static __m128i diff8(const uint8_t *src, const uint8_t *pred) {
        return _mm_maddubs_epi16(_mm_unpacklo_epi8(load8(src), load8(pred)),
                                 _mm_set1_epi16(static_cast<int16_t>(0xff01)));
    }
    static void dc_parts4(__m128i v, __m128i *pos, __m128i *neg) {
        dc_parts(v, _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), pos, neg);
    }
};

}  // namespace

ZELK_RESIDUAL_KERNELS(ssse3, ssse3, dct_ops_ssse3)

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

}  // namespace zelk
