// Quantisation kernels with SSSE3 (absolute values and sign transfer in one instruction each).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_scalar.h"

namespace zelk {

namespace {

static inline __m128i quant_vec(__m128i c, __m128i mf, __m128i bias) {
    __m128i a = _mm_mulhi_epu16(_mm_adds_epu16(_mm_abs_epi16(c), bias), mf);
    return _mm_sign_epi16(a, c);
}

static inline int any_nonzero(__m128i v) {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff;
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
    return any_nonzero(nz);
}

// Non-zero mask and whether any level has magnitude above 1, for 16 levels.
static inline uint32_t decimate_masks16(const int16_t *p, int *big) {
    __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 8));
    __m128i bytes = _mm_packs_epi16(a, b);
    // |-128| stays 0x80, which is above 1 as an unsigned byte.
    __m128i large = _mm_subs_epu8(_mm_abs_epi8(bytes), _mm_set1_epi8(1));
    *big = _mm_movemask_epi8(_mm_cmpeq_epi8(large, _mm_setzero_si128())) != 0xffff;
    return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffff;
}

}  // namespace

int quant8x8_ssse3(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) {
    return quant_tables<64>(dct, mf, bias);
}

int quant4x4_ssse3(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {
    return quant_tables<16>(dct, mf, bias);
}

int quant_dc4x4_ssse3(int16_t dct[16], int mf, int bias) {
    __m128i m = _mm_set1_epi16(static_cast<int16_t>(mf));
    __m128i f = _mm_set1_epi16(static_cast<int16_t>(bias));
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    __m128i a = quant_vec(_mm_load_si128(p), m, f);
    __m128i b = quant_vec(_mm_load_si128(p + 1), m, f);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
    return any_nonzero(_mm_or_si128(a, b));
}

int quant_dc2x2_ssse3(int16_t dct[4], int mf, int bias) {
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dct));
    __m128i q = quant_vec(c, _mm_set1_epi16(static_cast<int16_t>(mf)), _mm_set1_epi16(static_cast<int16_t>(bias)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dct), q);
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(q, _mm_setzero_si128())) & 0xff) != 0xff;
}

void denoise_coefs_ssse3(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count) {
    // The sums need not be 16-byte aligned.
    int16_t dc = dct[0];
    for (int i = 0; i < count; i += 8) {
        __m128i *p = reinterpret_cast<__m128i *>(dct + i);
        __m128i *s = reinterpret_cast<__m128i *>(sum + i);
        __m128i c = _mm_load_si128(p);
        __m128i a = _mm_abs_epi16(c);
        _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), _mm_unpacklo_epi16(a, _mm_setzero_si128())));
        _mm_storeu_si128(s + 1, _mm_add_epi32(_mm_loadu_si128(s + 1), _mm_unpackhi_epi16(a, _mm_setzero_si128())));
        a = _mm_subs_epu16(a, _mm_load_si128(reinterpret_cast<const __m128i *>(offset + i)));
        _mm_store_si128(p, _mm_sign_epi16(a, c));
    }
    dct[0] = dc;
}

int decimation_score_ac_ssse3(const int16_t level[16]) {
    int big;
    uint32_t mask = decimate_masks16(level, &big);
    return big ? 9 : decimate_walk16(mask & ~1u, 1);
}

int decimation_score_4x4_ssse3(const int16_t level[16]) {
    int big;
    uint32_t mask = decimate_masks16(level, &big);
    return big ? 9 : decimate_walk16(mask, 0);
}

int decimation_score_ac_slowctz_ssse3(const int16_t level[16]) {
    int big;
    uint32_t mask = decimate_masks16(level, &big);
    return big ? 9 : decimate_table16(mask & ~1u, 1);
}

int decimation_score_4x4_slowctz_ssse3(const int16_t level[16]) {
    int big;
    uint32_t mask = decimate_masks16(level, &big);
    return big ? 9 : decimate_table16(mask, 0);
}

int decimation_score_8x8_ssse3(const int16_t level[64]) {
    uint64_t mask = 0;
    int big = 0;
    for (int i = 0; i < 4; i++) {
        int b;
        mask |= static_cast<uint64_t>(decimate_masks16(level + 16 * i, &b)) << (16 * i);
        big |= b;
    }
    if (big)
        return 9;
    int score = 0, prev = -1;
    while (mask) {
        int i = __builtin_ctzll(mask);
        score += run_score8(i - prev - 1);
        prev = i;
        mask &= mask - 1;
    }
    return score;
}

}  // namespace zelk
