// SSE2 helpers shared by the transform kernel files (and only by them): one-dimensional
// transforms across vectors (each lane an independent column), transposes, the output
// rounding and the adds into the reconstruction; and the residual and DC-add kernels' bodies,
// written once over a small trait (each file gets its own copy, anonymous namespace).
#pragma once
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace zelk {
namespace {

constexpr int FENC = 16;  // source row stride
constexpr int FDEC = 32;  // prediction / reconstruction row stride

static inline __m128i load4(const uint8_t *p) {
    int v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

static inline void store4(uint8_t *p, __m128i v) {
    int x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

static inline __m128i load8(const uint8_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

static inline __m128i widen(__m128i bytes) {
    return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}

// 4-point forward core transform across r[0..3].
static inline void fdct4(__m128i r[4]) {
    __m128i s03 = _mm_add_epi16(r[0], r[3]), s12 = _mm_add_epi16(r[1], r[2]);
    __m128i d03 = _mm_sub_epi16(r[0], r[3]), d12 = _mm_sub_epi16(r[1], r[2]);
    r[0] = _mm_add_epi16(s03, s12);
    r[1] = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
    r[2] = _mm_sub_epi16(s03, s12);
    r[3] = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// 4-point inverse transform across r[0..3].
static inline void idct4(__m128i r[4]) {
    __m128i e0 = _mm_add_epi16(r[0], r[2]), e1 = _mm_sub_epi16(r[0], r[2]);
    __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(r[1], 1), r[3]);
    __m128i e3 = _mm_add_epi16(r[1], _mm_srai_epi16(r[3], 1));
    r[0] = _mm_add_epi16(e0, e3);
    r[1] = _mm_add_epi16(e1, e2);
    r[2] = _mm_sub_epi16(e1, e2);
    r[3] = _mm_sub_epi16(e0, e3);
}

// 8-point forward transform across r[0..7].
static inline void fdct8(__m128i r[8]) {
    __m128i s07 = _mm_add_epi16(r[0], r[7]), s16 = _mm_add_epi16(r[1], r[6]);
    __m128i s25 = _mm_add_epi16(r[2], r[5]), s34 = _mm_add_epi16(r[3], r[4]);
    __m128i d07 = _mm_sub_epi16(r[0], r[7]), d16 = _mm_sub_epi16(r[1], r[6]);
    __m128i d25 = _mm_sub_epi16(r[2], r[5]), d34 = _mm_sub_epi16(r[3], r[4]);
    __m128i a0 = _mm_add_epi16(s07, s34), a1 = _mm_add_epi16(s16, s25);
    __m128i a2 = _mm_sub_epi16(s07, s34), a3 = _mm_sub_epi16(s16, s25);
    __m128i a4 = _mm_add_epi16(_mm_add_epi16(d16, d25), _mm_add_epi16(d07, _mm_srai_epi16(d07, 1)));
    __m128i a5 = _mm_sub_epi16(_mm_sub_epi16(d07, d34), _mm_add_epi16(d25, _mm_srai_epi16(d25, 1)));
    __m128i a6 = _mm_sub_epi16(_mm_add_epi16(d07, d34), _mm_add_epi16(d16, _mm_srai_epi16(d16, 1)));
    __m128i a7 = _mm_add_epi16(_mm_sub_epi16(d16, d25), _mm_add_epi16(d34, _mm_srai_epi16(d34, 1)));
    r[0] = _mm_add_epi16(a0, a1);
    r[1] = _mm_add_epi16(a4, _mm_srai_epi16(a7, 2));
    r[2] = _mm_add_epi16(a2, _mm_srai_epi16(a3, 1));
    r[3] = _mm_add_epi16(a5, _mm_srai_epi16(a6, 2));
    r[4] = _mm_sub_epi16(a0, a1);
    r[5] = _mm_sub_epi16(a6, _mm_srai_epi16(a5, 2));
    r[6] = _mm_sub_epi16(_mm_srai_epi16(a2, 1), a3);
    r[7] = _mm_sub_epi16(_mm_srai_epi16(a4, 2), a7);
}

// 8-point inverse transform across r[0..7].
static inline void idct8(__m128i r[8]) {
    __m128i e0 = _mm_add_epi16(r[0], r[4]), e1 = _mm_sub_epi16(r[0], r[4]);
    __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(r[2], 1), r[6]);
    __m128i e3 = _mm_add_epi16(r[2], _mm_srai_epi16(r[6], 1));
    __m128i f0 = _mm_add_epi16(e0, e3), f2 = _mm_add_epi16(e1, e2);
    __m128i f4 = _mm_sub_epi16(e1, e2), f6 = _mm_sub_epi16(e0, e3);
    __m128i o1 = _mm_sub_epi16(_mm_sub_epi16(r[5], r[3]), _mm_add_epi16(r[7], _mm_srai_epi16(r[7], 1)));
    __m128i o3 = _mm_sub_epi16(_mm_add_epi16(r[1], r[7]), _mm_add_epi16(r[3], _mm_srai_epi16(r[3], 1)));
    __m128i o5 = _mm_sub_epi16(_mm_add_epi16(r[7], _mm_add_epi16(r[5], _mm_srai_epi16(r[5], 1))), r[1]);
    __m128i o7 = _mm_add_epi16(_mm_add_epi16(r[3], r[5]), _mm_add_epi16(r[1], _mm_srai_epi16(r[1], 1)));
    __m128i g1 = _mm_add_epi16(o1, _mm_srai_epi16(o7, 2)), g3 = _mm_add_epi16(o3, _mm_srai_epi16(o5, 2));
    __m128i g5 = _mm_sub_epi16(_mm_srai_epi16(o3, 2), o5), g7 = _mm_sub_epi16(o7, _mm_srai_epi16(o1, 2));
    r[0] = _mm_add_epi16(f0, g7);
    r[1] = _mm_add_epi16(f2, g5);
    r[2] = _mm_add_epi16(f4, g3);
    r[3] = _mm_add_epi16(f6, g1);
    r[4] = _mm_sub_epi16(f6, g1);
    r[5] = _mm_sub_epi16(f4, g3);
    r[6] = _mm_sub_epi16(f2, g5);
    r[7] = _mm_sub_epi16(f0, g7);
}

// Two 4x4 transposes side by side: lane j of half h of r[i] goes to lane i of half h of r[j].
static inline void transpose4x4_pair(__m128i r[4]) {
    __m128i a = _mm_unpacklo_epi16(r[0], r[1]), b = _mm_unpacklo_epi16(r[2], r[3]);
    __m128i c = _mm_unpackhi_epi16(r[0], r[1]), d = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    __m128i cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    r[0] = _mm_unpacklo_epi64(ab_lo, cd_lo);
    r[1] = _mm_unpackhi_epi64(ab_lo, cd_lo);
    r[2] = _mm_unpacklo_epi64(ab_hi, cd_hi);
    r[3] = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// One 4x4 transpose in the low halves (the high halves are not kept).
static inline void transpose4x4(__m128i r[4]) {
    __m128i a = _mm_unpacklo_epi16(r[0], r[1]), b = _mm_unpacklo_epi16(r[2], r[3]);
    __m128i lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
    r[0] = lo;
    r[1] = _mm_unpackhi_epi64(lo, lo);
    r[2] = hi;
    r[3] = _mm_unpackhi_epi64(hi, hi);
}

static inline void transpose8x8(__m128i r[8]) {
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// (v + 32) >> 6 for every int16 v without overflowing: v >> 6 plus bit 5 of v.
static inline __m128i round6(__m128i v) {
    return _mm_add_epi16(_mm_srai_epi16(v, 6), _mm_and_si128(_mm_srli_epi16(v, 5), _mm_set1_epi16(1)));
}

// dst row of 8 (or, for add4, 4) pixels plus residual r, clipped to 0..255.
static inline void add8(uint8_t *dst, __m128i r) {
    __m128i p = _mm_adds_epi16(widen(load8(dst)), r);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(p, p));
}

static inline void add4(uint8_t *dst, __m128i r) {
    __m128i p = _mm_adds_epi16(widen(load4(dst)), r);
    store4(dst, _mm_packus_epi16(p, p));
}

// Forward 4x4 transforms of two side-by-side blocks from their difference rows d[0..3]
// (lanes 0-3 left block, 4-7 right block).
static inline void fdct4x4_pair(__m128i d[4], int16_t *left, int16_t *right) {
    fdct4(d);  // vertical: d[v] lanes x
    transpose4x4_pair(d);
    fdct4(d);  // horizontal: d[u] lanes v of both blocks
    __m128i *l = reinterpret_cast<__m128i *>(left);
    __m128i *r = reinterpret_cast<__m128i *>(right);
    _mm_store_si128(l, _mm_unpacklo_epi64(d[0], d[1]));
    _mm_store_si128(l + 1, _mm_unpacklo_epi64(d[2], d[3]));
    _mm_store_si128(r, _mm_unpackhi_epi64(d[0], d[1]));
    _mm_store_si128(r + 1, _mm_unpackhi_epi64(d[2], d[3]));
}

// Inverse 4x4 transforms of two side-by-side blocks added to 4 rows of 8 pixels.
static inline void add_idct4x4_pair(uint8_t *dst, const int16_t *left, const int16_t *right) {
    const __m128i *l = reinterpret_cast<const __m128i *>(left);
    const __m128i *r = reinterpret_cast<const __m128i *>(right);
    __m128i l0 = _mm_load_si128(l), l1 = _mm_load_si128(l + 1);
    __m128i r0 = _mm_load_si128(r), r1 = _mm_load_si128(r + 1);
    __m128i v[4] = {_mm_unpacklo_epi64(l0, r0), _mm_unpackhi_epi64(l0, r0), _mm_unpacklo_epi64(l1, r1),
                    _mm_unpackhi_epi64(l1, r1)};
    idct4(v);  // v[x] lanes v
    transpose4x4_pair(v);
    idct4(v);  // v[y] lanes x
    for (int y = 0; y < 4; y++)
        add8(dst + FDEC * y, round6(v[y]));
}

// Forward 8x8 transform of difference rows d[0..7].
static inline void fdct8x8(__m128i d[8], int16_t *dct) {
    fdct8(d);  // vertical
    transpose8x8(d);
    fdct8(d);  // horizontal: d[u] lanes v
    for (int u = 0; u < 8; u++)
        _mm_store_si128(reinterpret_cast<__m128i *>(dct + 8 * u), d[u]);
}

static inline void add_idct8x8_body(uint8_t *dst, const int16_t *dct) {
    __m128i v[8];
    for (int u = 0; u < 8; u++)
        v[u] = _mm_load_si128(reinterpret_cast<const __m128i *>(dct + 8 * u));
    idct8(v);  // v[x] lanes v
    transpose8x8(v);
    idct8(v);  // v[y] lanes x
    for (int y = 0; y < 8; y++)
        add8(dst + FDEC * y, round6(v[y]));
}

// ---- Bodies over a trait of what each instruction set does its own way ----
// diff4(src, pred) and diff8(src, pred): src - pred of a row of 4 or 8 pixels in 16-bit
// lanes; dc_parts4(v, &pos, &neg): the positive and negative parts of (dc + 32) >> 6 for
// the four values of v's low half, as bytes, each value four times.

template <class Ops>
static inline void residual_dct4x4(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
    __m128i d[4];
    for (int y = 0; y < 4; y++)
        d[y] = Ops::diff4(src + FENC * y, pred + FDEC * y);
    fdct4(d);
    transpose4x4(d);
    fdct4(d);
    __m128i *o = reinterpret_cast<__m128i *>(dct);
    _mm_store_si128(o, _mm_unpacklo_epi64(d[0], d[1]));
    _mm_store_si128(o + 1, _mm_unpacklo_epi64(d[2], d[3]));
}

template <class Ops>
static inline void residual_dct4x4_8x8(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
    for (int half = 0; half < 2; half++) {
        const uint8_t *s = src + FENC * 4 * half;
        const uint8_t *p = pred + FDEC * 4 * half;
        __m128i d[4];
        for (int y = 0; y < 4; y++)
            d[y] = Ops::diff8(s + FENC * y, p + FDEC * y);
        fdct4x4_pair(d, dct[2 * half], dct[2 * half + 1]);
    }
}

template <class Ops>
static inline void residual_dct4x4_16x16(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct4x4_8x8<Ops>(&dct[4 * q], src + FENC * y + x, pred + FDEC * y + x);
    }
}

template <class Ops>
static inline void residual_dct8x8(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
    __m128i d[8];
    for (int y = 0; y < 8; y++)
        d[y] = Ops::diff8(src + FENC * y, pred + FDEC * y);
    fdct8x8(d, dct);
}

template <class Ops>
static inline void residual_dct8x8_16x16(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct8x8<Ops>(dct[q], src + FENC * y + x, pred + FDEC * y + x);
    }
}

static inline __m128i add_parts(__m128i px, __m128i pos, __m128i neg) {
    return _mm_subs_epu8(_mm_adds_epu8(px, pos), neg);
}

template <class Ops>
static inline void add_dc_16x16(uint8_t *dst, const int16_t dc[16]) {
    for (int row = 0; row < 4; row++) {
        __m128i pos, neg;
        Ops::dc_parts4(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dc + 4 * row)), &pos, &neg);
        for (int y = 4 * row; y < 4 * row + 4; y++) {
            __m128i *p = reinterpret_cast<__m128i *>(dst + FDEC * y);
            _mm_storeu_si128(p, add_parts(_mm_loadu_si128(p), pos, neg));
        }
    }
}

}  // namespace
}  // namespace zelk

// The kernels of one instruction set: S4 names the 4x4 one, S the others, OPS is its trait.
#define ZELK_RESIDUAL_KERNELS(S4, S, OPS)                                                                         \
    void residual_dct4x4_##S4(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {                         \
        residual_dct4x4<OPS>(dct, src, pred);                                                                     \
    }                                                                                                             \
    void residual_dct4x4_8x8_##S(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {                   \
        residual_dct4x4_8x8<OPS>(dct, src, pred);                                                                 \
    }                                                                                                             \
    void residual_dct4x4_16x16_##S(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {                \
        residual_dct4x4_16x16<OPS>(dct, src, pred);                                                               \
    }                                                                                                             \
    void residual_dct8x8_##S(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {                          \
        residual_dct8x8<OPS>(dct, src, pred);                                                                     \
    }                                                                                                             \
    void residual_dct8x8_16x16_##S(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {                 \
        residual_dct8x8_16x16<OPS>(dct, src, pred);                                                               \
    }                                                                                                             \
    void add_dc_16x16_##S(uint8_t *dst, const int16_t dc[16]) { add_dc_16x16<OPS>(dst, dc); }
