// Transform kernels with SSE2. The MMX-class ones use the low halves of XMM registers (no
// MMX registers, so no EMMS is needed after them).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dct.h"
#include "dsp/x86/dct_common.h"

namespace zelk {

namespace {

// Sign-extended int16 lanes 0-3 / 4-7 as int32.
static inline __m128i lo32(__m128i v) {
    return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
static inline __m128i hi32(__m128i v) {
    return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
}

// Hadamard across r[0..3] in 32 bits, rows H0..H3.
static inline void hadamard4_32(__m128i r[4]) {
    __m128i s01 = _mm_add_epi32(r[0], r[1]), d01 = _mm_sub_epi32(r[0], r[1]);
    __m128i s23 = _mm_add_epi32(r[2], r[3]), d23 = _mm_sub_epi32(r[2], r[3]);
    r[0] = _mm_add_epi32(s01, s23);
    r[1] = _mm_sub_epi32(s01, s23);
    r[2] = _mm_sub_epi32(d01, d23);
    r[3] = _mm_add_epi32(d01, d23);
}

// Hadamard down the rows of the 4x4 block held as [row 0 | row 1] and [row 2 | row 3],
// results in the same layout, in 16-bit lanes (wrapping).
static inline void hadamard4_rows16(__m128i *a, __m128i *b) {
    __m128i u = _mm_add_epi16(*a, *b), v = _mm_sub_epi16(*a, *b);            // [0+2 | 1+3], [0-2 | 1-3]
    __m128i p = _mm_unpacklo_epi64(u, v), q = _mm_unpackhi_epi64(u, v);      // [0+2 | 0-2], [1+3 | 1-3]
    *a = _mm_add_epi16(p, q);                                                // [H0 | H1]
    *b = _mm_shuffle_epi32(_mm_sub_epi16(p, q), _MM_SHUFFLE(1, 0, 3, 2));  // [H2 | H3]
}

// Transpose of the 4x4 block held as [row 0 | row 1] and [row 2 | row 3].
static inline void transpose4x4_16(__m128i *a, __m128i *b) {
    __m128i t0 = _mm_unpacklo_epi16(*a, *b), t1 = _mm_unpackhi_epi16(*a, *b);
    *a = _mm_unpacklo_epi16(t0, t1);
    *b = _mm_unpackhi_epi16(t0, t1);
}

// Positive and negative parts of (dc + 32) >> 6 as bytes, for the four dc values of v's low half.
static inline void dc_parts(__m128i v, __m128i *pos, __m128i *neg) {
    __m128i r = round6(v);
    __m128i p = _mm_packus_epi16(r, r);
    __m128i n = _mm_packus_epi16(_mm_sub_epi16(_mm_setzero_si128(), r), r);
    p = _mm_unpacklo_epi8(p, p);
    n = _mm_unpacklo_epi8(n, n);
    *pos = _mm_unpacklo_epi16(p, p);  // each value four times
    *neg = _mm_unpacklo_epi16(n, n);
}

static inline void add_dc_row8(uint8_t *dst, __m128i pos, __m128i neg) {
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), add_parts(load8(dst), pos, neg));
}

// Sum of a 4x4 block's pixels (stride s) from two 8-byte halves.
static inline int sum4x4(const uint8_t *p, int s) {
    __m128i a = _mm_unpacklo_epi32(load4(p), load4(p + s));
    __m128i b = _mm_unpacklo_epi32(load4(p + 2 * s), load4(p + 3 * s));
    __m128i z = _mm_setzero_si128();
    return _mm_cvtsi128_si32(_mm_add_epi64(_mm_sad_epu8(a, z), _mm_sad_epu8(b, z)));
}

static inline void dc2x2(int16_t dc[4], int s0, int s1, int s2, int s3) {
    dc[0] = static_cast<int16_t>(s0 + s1 + s2 + s3);
    dc[1] = static_cast<int16_t>(s0 + s1 - s2 - s3);
    dc[2] = static_cast<int16_t>(s0 - s1 + s2 - s3);
    dc[3] = static_cast<int16_t>(s0 - s1 - s2 + s3);
}

struct dct_ops_sse2 {
    static __m128i diff4(const uint8_t *src, const uint8_t *pred) {
        return _mm_sub_epi16(widen(load4(src)), widen(load4(pred)));
    }
    static __m128i diff8(const uint8_t *src, const uint8_t *pred) {
        return _mm_sub_epi16(widen(load8(src)), widen(load8(pred)));
    }
    static void dc_parts4(__m128i v, __m128i *pos, __m128i *neg) { dc_parts(v, pos, neg); }
};

}  // namespace

ZELK_RESIDUAL_KERNELS(mmx, sse2, dct_ops_sse2)

void add_idct4x4_mmx(uint8_t *dst, int16_t dct[16]) {
    __m128i v[4];
    for (int u = 0; u < 4; u++)
        v[u] = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(dct + 4 * u));
    idct4(v);
    transpose4x4(v);
    idct4(v);
    for (int y = 0; y < 4; y++)
        add4(dst + FDEC * y, round6(v[y]));
}

void residual_dc_8x8_mmx2(int16_t dc[4], const uint8_t *src, const uint8_t *pred) {
    int s[4];
    for (int b = 0; b < 4; b++) {
        int x = 4 * (b & 1), y = 4 * (b >> 1);
        s[b] = sum4x4(src + FENC * y + x, FENC) - sum4x4(pred + FDEC * y + x, FDEC);
    }
    dc2x2(dc, s[0], s[1], s[2], s[3]);
}

void add_dc_8x8_mmx2(uint8_t *dst, const int16_t dc[4]) {
    __m128i pos, neg;
    dc_parts(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dc)), &pos, &neg);
    __m128i pos_b = _mm_srli_si128(pos, 8), neg_b = _mm_srli_si128(neg, 8);
    for (int y = 0; y < 4; y++)
        add_dc_row8(dst + FDEC * y, pos, neg);
    for (int y = 4; y < 8; y++)
        add_dc_row8(dst + FDEC * y, pos_b, neg_b);
}

void add_dc_16x16_mmx2(uint8_t *dst, const int16_t dc[16]) {
    for (int row = 0; row < 4; row++) {
        __m128i pos, neg;
        dc_parts(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dc + 4 * row)), &pos, &neg);
        __m128i pos_r = _mm_srli_si128(pos, 8), neg_r = _mm_srli_si128(neg, 8);
        for (int y = 4 * row; y < 4 * row + 4; y++) {
            add_dc_row8(dst + FDEC * y, pos, neg);
            add_dc_row8(dst + FDEC * y + 8, pos_r, neg_r);
        }
    }
}

// (v + 1) >> 1 stored as int16: bits 1-16 of v + 1, sign-extended.
static inline __m128i halve16(__m128i v) {
    return _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(v, _mm_set1_epi32(1)), 15), 16);
}

// The first pass wraps to 16 bits as the portable function stores it, so it runs in 16-bit
// lanes; the second needs 18 bits before the halving and runs in 32.
void hadamard_dc4x4_mmx(int16_t dc[16]) {
    __m128i *p = reinterpret_cast<__m128i *>(dc);
    __m128i a = _mm_load_si128(p), b = _mm_load_si128(p + 1);
    transpose4x4_16(&a, &b);   // rows j, lanes r
    hadamard4_rows16(&a, &b);  // rows k, lanes r: t[4k + r]
    transpose4x4_16(&a, &b);   // rows r, lanes m
    __m128i r[4] = {lo32(a), hi32(a), lo32(b), hi32(b)};
    hadamard4_32(r);  // rows k, lanes m: out[4m + k]
    a = _mm_packs_epi32(halve16(r[0]), halve16(r[1]));  // written out: GCC kept a loop's r[] on the stack
    b = _mm_packs_epi32(halve16(r[2]), halve16(r[3]));
    transpose4x4_16(&a, &b);  // rows m, lanes k
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
}

// Without the halving every step is linear modulo 2^16, so the portable function's int16
// stores change nothing and 16-bit lanes give its result: out = H (H X)^T, one transpose.
void inverse_hadamard_dc4x4_mmx(int16_t dc[16]) {
    __m128i *p = reinterpret_cast<__m128i *>(dc);
    __m128i a = _mm_load_si128(p), b = _mm_load_si128(p + 1);
    hadamard4_rows16(&a, &b);
    transpose4x4_16(&a, &b);
    hadamard4_rows16(&a, &b);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
}

void residual_dc_8x8_sse2(int16_t dc[4], const uint8_t *src, const uint8_t *pred) {
    // Rows y and y + 1 interleaved by 4 pixels: the sums of the halves are the two blocks'.
    __m128i z = _mm_setzero_si128();
    __m128i ss[2], ps[2];
    for (int half = 0; half < 2; half++) {
        const uint8_t *s = src + FENC * 4 * half;
        const uint8_t *p = pred + FDEC * 4 * half;
        __m128i s01 = _mm_unpacklo_epi32(load8(s), load8(s + FENC));
        __m128i s23 = _mm_unpacklo_epi32(load8(s + 2 * FENC), load8(s + 3 * FENC));
        __m128i p01 = _mm_unpacklo_epi32(load8(p), load8(p + FDEC));
        __m128i p23 = _mm_unpacklo_epi32(load8(p + 2 * FDEC), load8(p + 3 * FDEC));
        ss[half] = _mm_add_epi64(_mm_sad_epu8(s01, z), _mm_sad_epu8(s23, z));
        ps[half] = _mm_add_epi64(_mm_sad_epu8(p01, z), _mm_sad_epu8(p23, z));
    }
    __m128i top = _mm_sub_epi32(ss[0], ps[0]), bottom = _mm_sub_epi32(ss[1], ps[1]);
    dc2x2(dc, _mm_cvtsi128_si32(top), _mm_cvtsi128_si32(_mm_srli_si128(top, 8)), _mm_cvtsi128_si32(bottom),
          _mm_cvtsi128_si32(_mm_srli_si128(bottom, 8)));
}

void add_idct4x4_8x8_sse2(uint8_t *dst, int16_t dct[4][16]) {
    add_idct4x4_pair(dst, dct[0], dct[1]);
    add_idct4x4_pair(dst + FDEC * 4, dct[2], dct[3]);
}

void add_idct4x4_16x16_sse2(uint8_t *dst, int16_t dct[16][16]) {
    for (int q = 0; q < 4; q++) {
        uint8_t *d = dst + FDEC * 8 * (q >> 1) + 8 * (q & 1);
        add_idct4x4_pair(d, dct[4 * q], dct[4 * q + 1]);
        add_idct4x4_pair(d + FDEC * 4, dct[4 * q + 2], dct[4 * q + 3]);
    }
}

void add_idct8x8_sse2(uint8_t *dst, int16_t dct[64]) {
    add_idct8x8_body(dst, dct);
}

void add_idct8x8_16x16_sse2(uint8_t *dst, int16_t dct[4][64]) {
    for (int q = 0; q < 4; q++)
        add_idct8x8_body(dst + FDEC * 8 * (q >> 1) + 8 * (q & 1), dct[q]);
}

}  // namespace zelk
