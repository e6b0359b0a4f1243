// Quantisation kernels with SSE4.1: the SSSE3 arithmetic with a PTEST for the non-zero result.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"

namespace zelk {

namespace {

static inline __m128i quant_vec(__m128i c, __m128i mf, __m128i bias) {
    __m128i a = _mm_mulhi_epu16(_mm_adds_epu16(_mm_abs_epi16(c), bias), mf);
    return _mm_sign_epi16(a, c);
}

template <int N>
static inline int quant_tables(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    __m128i nz = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8) {
        __m128i *p = reinterpret_cast<__m128i *>(dct + i);
        __m128i q = quant_vec(_mm_load_si128(p), _mm_load_si128(reinterpret_cast<const __m128i *>(mf + i)),
                              _mm_load_si128(reinterpret_cast<const __m128i *>(bias + i)));
        _mm_store_si128(p, q);
        nz = _mm_or_si128(nz, q);
    }
    return !_mm_testz_si128(nz, nz);
}

}  // namespace

int quant8x8_sse4(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) {
    return quant_tables<64>(dct, mf, bias);
}

int quant4x4_sse4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {
    return quant_tables<16>(dct, mf, bias);
}

int quant_dc4x4_sse4(int16_t dct[16], int mf, int bias) {
    __m128i m = _mm_set1_epi16(static_cast<int16_t>(mf));
    __m128i f = _mm_set1_epi16(static_cast<int16_t>(bias));
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    __m128i a = quant_vec(_mm_load_si128(p), m, f);
    __m128i b = quant_vec(_mm_load_si128(p + 1), m, f);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
    __m128i nz = _mm_or_si128(a, b);
    return !_mm_testz_si128(nz, nz);
}

}  // namespace zelk
