// The quantisation kernels' bodies, written once over a small trait of vector operations.
// Each kernel file includes this with its own instruction-set flags and gets its own copy
// (anonymous namespace); the traits of the sets its flags allow are defined, each one
// replacing only the operations its set does better than the one below.
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_scalar.h"

namespace zelk {

namespace {

struct quant_ops_sse2 {
    static __m128i abs(__m128i c) {
        __m128i sign = _mm_srai_epi16(c, 15);
        return _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    }
    // a with the sign of c.
    static __m128i apply_sign(__m128i a, __m128i c) {
        __m128i sign = _mm_srai_epi16(c, 15);
        return _mm_sub_epi16(_mm_xor_si128(a, sign), sign);
    }
    // |c| + bias (unsigned saturation), times mf, high 16 bits, with the sign of c back.
    static __m128i quant(__m128i c, __m128i mf, __m128i bias) {
        __m128i sign = _mm_srai_epi16(c, 15);
        __m128i a = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
        a = _mm_mulhi_epu16(_mm_adds_epu16(a, bias), mf);
        return _mm_sub_epi16(_mm_xor_si128(a, sign), sign);
    }
    static int any_nonzero(__m128i v) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xffff;
    }
    // Non-zero mask and whether any level has magnitude above 1, for 16 levels.
    static uint32_t decimate_masks16(const int16_t *p, int *big) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 8));
        __m128i bytes = _mm_packs_epi16(a, b);
        __m128i large =
            _mm_or_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(1)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(-1)));
        *big = _mm_movemask_epi8(large);
        return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffff;
    }
};

#ifdef __SSSE3__
// Absolute values and sign transfer in one instruction each.
struct quant_ops_ssse3 : quant_ops_sse2 {
    static __m128i abs(__m128i c) { return _mm_abs_epi16(c); }
    static __m128i apply_sign(__m128i a, __m128i c) { return _mm_sign_epi16(a, c); }
    static __m128i quant(__m128i c, __m128i mf, __m128i bias) {
        return apply_sign(_mm_mulhi_epu16(_mm_adds_epu16(abs(c), bias), mf), c);
    }
    static uint32_t decimate_masks16(const int16_t *p, int *big) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_load_si128(reinterpret_cast<const __m128i *>(p + 8));
        __m128i bytes = _mm_packs_epi16(a, b);
        // |-128| stays 0x80, which is above 1 as an unsigned byte.
        __m128i large = _mm_subs_epu8(_mm_abs_epi8(bytes), _mm_set1_epi8(1));
        *big = _mm_movemask_epi8(_mm_cmpeq_epi8(large, _mm_setzero_si128())) != 0xffff;
        return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffff;
    }
};
#endif

#ifdef __SSE4_1__
// A PTEST for the non-zero result.
struct quant_ops_sse4 : quant_ops_ssse3 {
    static int any_nonzero(__m128i v) { return !_mm_testz_si128(v, v); }
};
#endif

template <class Ops, int N>
static inline int quant_tables(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    __m128i nz = _mm_setzero_si128();
    for (int i = 0; i < N; i += 8) {
        __m128i *p = reinterpret_cast<__m128i *>(dct + i);
        __m128i q = Ops::quant(_mm_load_si128(p), _mm_load_si128(reinterpret_cast<const __m128i *>(mf + i)),
                               _mm_load_si128(reinterpret_cast<const __m128i *>(bias + i)));
        _mm_store_si128(p, q);
        nz = _mm_or_si128(nz, q);
    }
    return Ops::any_nonzero(nz);
}

template <class Ops>
static inline int quant_dc4x4(int16_t *dct, int mf, int bias) {
    __m128i m = _mm_set1_epi16(static_cast<int16_t>(mf));
    __m128i f = _mm_set1_epi16(static_cast<int16_t>(bias));
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    __m128i a = Ops::quant(_mm_load_si128(p), m, f);
    __m128i b = Ops::quant(_mm_load_si128(p + 1), m, f);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
    return Ops::any_nonzero(_mm_or_si128(a, b));
}

template <class Ops>
static inline int quant_dc2x2(int16_t *dct, int mf, int bias) {
    __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dct));
    __m128i q = Ops::quant(c, _mm_set1_epi16(static_cast<int16_t>(mf)), _mm_set1_epi16(static_cast<int16_t>(bias)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dct), q);
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(q, _mm_setzero_si128())) & 0xff) != 0xff;
}

template <class Ops>
static inline void denoise_coefs(int16_t *dct, uint32_t *sum, const uint16_t *offset, int count) {
    // The sums need not be 16-byte aligned.
    int16_t dc = dct[0];
    for (int i = 0; i < count; i += 8) {
        __m128i *p = reinterpret_cast<__m128i *>(dct + i);
        __m128i *s = reinterpret_cast<__m128i *>(sum + i);
        __m128i c = _mm_load_si128(p);
        __m128i a = Ops::abs(c);
        _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), _mm_unpacklo_epi16(a, _mm_setzero_si128())));
        _mm_storeu_si128(s + 1, _mm_add_epi32(_mm_loadu_si128(s + 1), _mm_unpackhi_epi16(a, _mm_setzero_si128())));
        a = _mm_subs_epu16(a, _mm_load_si128(reinterpret_cast<const __m128i *>(offset + i)));
        _mm_store_si128(p, Ops::apply_sign(a, c));
    }
    dct[0] = dc;
}

// 16 levels from `start` (0, or 1 for AC blocks); TABLE takes the byte lookups in place of
// bit scans.
template <class Ops, int START, bool TABLE>
static inline int decimation_score16(const int16_t *level) {
    int big;
    uint32_t mask = Ops::decimate_masks16(level, &big) & ~((1u << START) - 1);
    return big ? 9 : TABLE ? decimate_table16(mask, START) : decimate_walk16(mask, START);
}

// Set bits of a, b and c together, without a popcount instruction.
static inline int popcount3(uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t m1 = 0x5555555555555555ull, m2 = 0x3333333333333333ull, m4 = 0x0f0f0f0f0f0f0f0full;
    a -= a >> 1 & m1;
    b -= b >> 1 & m1;
    c -= c >> 1 & m1;
    uint64_t t = (a & m2) + (a >> 2 & m2) + (b & m2) + (b >> 2 & m2) + (c & m2) + (c >> 2 & m2);  // nibbles <= 12
    t = (t & m4) + (t >> 4 & m4);                                                                // bytes <= 24
    return static_cast<int>(t * 0x0101010101010101ull >> 56);
}

template <class Ops>
static inline int decimation_score64(const int16_t *level) {
    uint64_t mask = 0;
    int big = 0;
    for (int i = 0; i < 4; i++) {
        int b;
        mask |= static_cast<uint64_t>(Ops::decimate_masks16(level + 16 * i, &b)) << (16 * i);
        big |= b;
    }
    if (big)
        return 9;
    // A level's score is 3, 2, 1 or 0 for a run of zeros below it under 4, 12, 24 or not:
    // the number of those bounds R with a non-zero level (or the start, at -1) within R
    // below. Bit i of near_R is set where one is; p has bit i + 1 set for a level at i.
    uint64_t p = mask << 1 | 1;
    uint64_t near2 = p | p << 1, near4 = near2 | near2 << 2, near8 = near4 | near4 << 4;
    uint64_t near12 = near8 | near4 << 8, near24 = near8 | near8 << 8 | near8 << 16;
    return popcount3(mask & near4, mask & near12, mask & near24);
}

}  // namespace

}  // namespace zelk

// The kernels of one instruction set: SUFFIX names them, OPS is its trait.
#define ZELK_QUANT_KERNELS(SUFFIX, OPS)                                                                           \
    int quant8x8_##SUFFIX(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) {                      \
        return quant_tables<OPS, 64>(dct, mf, bias);                                                              \
    }                                                                                                             \
    int quant4x4_##SUFFIX(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {                      \
        return quant_tables<OPS, 16>(dct, mf, bias);                                                              \
    }                                                                                                             \
    int quant_dc4x4_##SUFFIX(int16_t dct[16], int mf, int bias) { return quant_dc4x4<OPS>(dct, mf, bias); }

// The denoise loop runs about a fifth slower at some code offsets: it starts a cache line.
#define ZELK_DECIMATE_KERNELS(SUFFIX, OPS)                                                                        \
    __attribute__((aligned(64))) void denoise_coefs_##SUFFIX(int16_t dct[], uint32_t sum[], const uint16_t offset[], \
                                                             int count) {                                         \
        denoise_coefs<OPS>(dct, sum, offset, count);                                                              \
    }                                                                                                             \
    int decimation_score_ac_##SUFFIX(const int16_t level[16]) { return decimation_score16<OPS, 1, false>(level); } \
    int decimation_score_4x4_##SUFFIX(const int16_t level[16]) { return decimation_score16<OPS, 0, false>(level); } \
    int decimation_score_ac_slowctz_##SUFFIX(const int16_t level[16]) {                                           \
        return decimation_score16<OPS, 1, true>(level);                                                           \
    }                                                                                                             \
    int decimation_score_4x4_slowctz_##SUFFIX(const int16_t level[16]) {                                          \
        return decimation_score16<OPS, 0, true>(level);                                                           \
    }

// Last non-zero level and level/run extraction of the 15- and 16-level blocks; TOP gives the
// index of a word's highest set bit, SUFFIX names the kernels.
#define ZELK_LEVEL_KERNELS(SUFFIX, TOP)                                                                           \
    int last_nonzero_15_##SUFFIX(const int16_t level[]) { return TOP(nonzero_mask16(level - 1)) - 1; }             \
    int last_nonzero_16_##SUFFIX(const int16_t level[]) { return TOP(nonzero_mask16(level)); }                     \
    int levels_and_runs_15_##SUFFIX(const int16_t level[], zelk_level_runs *out) {                                \
        return levels_runs_reversed<15>(level, out);                                                              \
    }                                                                                                             \
    int levels_and_runs_16_##SUFFIX(const int16_t level[], zelk_level_runs *out) {                                \
        return levels_runs_reversed<16>(level, out);                                                              \
    }
