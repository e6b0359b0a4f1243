// Half-pel planes, integral images, half-size downscale and the macroblock-tree
// propagation amount: SSE2 kernels, and the MMX-class ones written as SSE2 on 64-bit halves.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/mc_plane.h"
#include "dsp/x86/mc_plane_body.h"

namespace zelk {

namespace {

// ---- Half-pel filter pieces, 16-bit lanes ----

// Vertical 6-tap sum a - 5b + 20c, evaluated as (a - b) - 4(b - c) + 16c: exact in 16 bits
// (the sums lie in -2550..10710).
static inline __m128i tap6_v(__m128i m2, __m128i m1, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    __m128i a = _mm_add_epi16(m2, p3);
    __m128i b = _mm_add_epi16(m1, p2);
    __m128i c = _mm_add_epi16(p0, p1);
    __m128i t = _mm_sub_epi16(a, b);
    t = _mm_sub_epi16(t, _mm_slli_epi16(_mm_sub_epi16(b, c), 2));
    return _mm_add_epi16(t, _mm_slli_epi16(c, 4));
}

// Horizontal filter of pixels: floor((a - 5b + 20c) / 16) by nested shifts, then the
// rounding (t + 1) >> 1, which is (sum + 16) >> 5.
static inline __m128i tap6_h(__m128i m2, __m128i m1, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    __m128i a = _mm_add_epi16(m2, p3);
    __m128i b = _mm_add_epi16(m1, p2);
    __m128i c = _mm_add_epi16(p0, p1);
    __m128i t = _mm_srai_epi16(_mm_sub_epi16(a, b), 2);
    t = _mm_add_epi16(_mm_sub_epi16(t, b), c);
    t = _mm_add_epi16(_mm_srai_epi16(t, 2), c);
    return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(1)), 1);
}

static inline __m128i load8u(const uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i *)p), _mm_setzero_si128());
}

// Vertical sums of 8 columns at p.
static inline __m128i vert8(const uint8_t *p, intptr_t s) {
    return tap6_v(load8u(p - 2 * s), load8u(p - s), load8u(p), load8u(p + s), load8u(p + 2 * s), load8u(p + 3 * s));
}

// Vertical sums of 16 columns at the 16-byte aligned p.
static inline void vert16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi) {
    const __m128i z = _mm_setzero_si128();
    __m128i r[6];
    for (int k = 0; k < 6; k++)
        r[k] = _mm_load_si128((const __m128i *)(p + (k - 2) * s));
    *lo = tap6_v(_mm_unpacklo_epi8(r[0], z), _mm_unpacklo_epi8(r[1], z), _mm_unpacklo_epi8(r[2], z),
                 _mm_unpacklo_epi8(r[3], z), _mm_unpacklo_epi8(r[4], z), _mm_unpacklo_epi8(r[5], z));
    *hi = tap6_v(_mm_unpackhi_epi8(r[0], z), _mm_unpackhi_epi8(r[1], z), _mm_unpackhi_epi8(r[2], z),
                 _mm_unpackhi_epi8(r[3], z), _mm_unpackhi_epi8(r[4], z), _mm_unpackhi_epi8(r[5], z));
}

// Horizontal half-pel of 8 columns at p (unaligned).
static inline __m128i horiz8(const uint8_t *p) {
    return tap6_h(load8u(p - 2), load8u(p - 1), load8u(p), load8u(p + 1), load8u(p + 2), load8u(p + 3));
}

// Horizontal half-pel of 16 columns at p, packed.
static inline __m128i horiz16(const uint8_t *p) {
    const __m128i z = _mm_setzero_si128();
    __m128i r[6];
    for (int k = 0; k < 6; k++)
        r[k] = _mm_loadu_si128((const __m128i *)(p + k - 2));
    __m128i lo = tap6_h(_mm_unpacklo_epi8(r[0], z), _mm_unpacklo_epi8(r[1], z), _mm_unpacklo_epi8(r[2], z),
                        _mm_unpacklo_epi8(r[3], z), _mm_unpacklo_epi8(r[4], z), _mm_unpacklo_epi8(r[5], z));
    __m128i hi = tap6_h(_mm_unpackhi_epi8(r[0], z), _mm_unpackhi_epi8(r[1], z), _mm_unpackhi_epi8(r[2], z),
                        _mm_unpackhi_epi8(r[3], z), _mm_unpackhi_epi8(r[4], z), _mm_unpackhi_epi8(r[5], z));
    return _mm_packus_epi16(lo, hi);
}

// Centre of 8 columns from the 16-bit row at q (q 16-byte aligned). The aligned form
// builds the shifted rows from aligned loads; the misaligned form loads them directly.
template <bool MISALIGNED>
static inline __m128i centre8(const int16_t *q) {
    if (MISALIGNED) {
        return tap6_c(_mm_loadu_si128((const __m128i *)(q - 2)), _mm_loadu_si128((const __m128i *)(q - 1)),
                      _mm_load_si128((const __m128i *)q), _mm_loadu_si128((const __m128i *)(q + 1)),
                      _mm_loadu_si128((const __m128i *)(q + 2)), _mm_loadu_si128((const __m128i *)(q + 3)));
    }
    __m128i l = _mm_load_si128((const __m128i *)(q - 8));
    __m128i c = _mm_load_si128((const __m128i *)q);
    __m128i r = _mm_load_si128((const __m128i *)(q + 8));
    __m128i m2 = _mm_or_si128(_mm_srli_si128(l, 12), _mm_slli_si128(c, 4));
    __m128i m1 = _mm_or_si128(_mm_srli_si128(l, 14), _mm_slli_si128(c, 2));
    __m128i p1 = _mm_or_si128(_mm_srli_si128(c, 2), _mm_slli_si128(r, 14));
    __m128i p2 = _mm_or_si128(_mm_srli_si128(c, 4), _mm_slli_si128(r, 12));
    __m128i p3 = _mm_or_si128(_mm_srli_si128(c, 6), _mm_slli_si128(r, 10));
    return tap6_c(m2, m1, c, p1, p2, p3);
}

static inline void store8(uint8_t *p, __m128i v16) {
    _mm_storel_epi64((__m128i *)p, _mm_packus_epi16(v16, v16));
}

// Row driver. VW: width of the vertical and centre steps (8 or 16); HW: of the horizontal
// step. The region is realigned to the larger step; the 16-bit row lives at scratch + 8
// and covers columns -8 .. end + 7 of the realigned row.
template <int VW, int HW, bool MISALIGNED>
static void halfpel_rows(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                         int height, int16_t *scratch) {
    constexpr int A = VW > HW ? VW : HW;
    const intptr_t s = stride;
    const intptr_t realign = (intptr_t)src & (A - 1);
    src -= realign;
    dst_h -= realign;
    dst_v -= realign;
    dst_c -= realign;
    const int w = (int)((width + realign + A - 1) & ~(intptr_t)(A - 1));
    int16_t *buf = scratch + 8;
    for (int y = 0; y < height; y++) {
        // Vertical: the 8 columns on each side feed the centre taps only.
        _mm_store_si128((__m128i *)(buf - 8), vert8(src - 8, s));
        _mm_store_si128((__m128i *)(buf + w), vert8(src + w, s));
        if (VW == 16) {
            for (int x = 0; x < w; x += 16) {
                __m128i lo, hi;
                vert16(src + x, s, &lo, &hi);
                _mm_store_si128((__m128i *)(buf + x), lo);
                _mm_store_si128((__m128i *)(buf + x + 8), hi);
                _mm_stream_si128((__m128i *)(dst_v + x), _mm_packus_epi16(round5(lo), round5(hi)));
            }
            for (int x = 0; x < w; x += 16)
                _mm_stream_si128((__m128i *)(dst_c + x),
                                 _mm_packus_epi16(centre8<MISALIGNED>(buf + x), centre8<MISALIGNED>(buf + x + 8)));
        } else {
            for (int x = 0; x < w; x += 8) {
                __m128i v = vert8(src + x, s);
                _mm_store_si128((__m128i *)(buf + x), v);
                store8(dst_v + x, round5(v));
            }
            for (int x = 0; x < w; x += 8)
                store8(dst_c + x, centre8<MISALIGNED>(buf + x));
        }
        if (HW == 16) {
            for (int x = 0; x < w; x += 16)
                _mm_stream_si128((__m128i *)(dst_h + x), horiz16(src + x));
        } else {
            for (int x = 0; x < w; x += 8)
                store8(dst_h + x, horiz8(src + x));
        }
        src += s;
        dst_h += s;
        dst_v += s;
        dst_c += s;
    }
    _mm_sfence();
}

// The region and downscale bodies' operations (see mc_plane_body.h).
struct mc_plane_ops_sse2 {
    static __m128i vert8(const uint8_t *p, intptr_t s) { return zelk::vert8(p, s); }
    static void vert16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi) { zelk::vert16(p, s, lo, hi); }
    static __m128i horiz16(const uint8_t *p) { return zelk::horiz16(p); }
    template <int B>
    static __m128i concat(__m128i hi, __m128i lo) {
        return _mm_or_si128(_mm_srli_si128(lo, B), _mm_slli_si128(hi, 16 - B));
    }
    static __m128i pair_means(__m128i a, __m128i b) {
        const __m128i m = _mm_set1_epi16(0x00FF);
        return _mm_avg_epu8(_mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m)),
                            _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
    static __m128i pair_means8(__m128i a) { return pair_means(a, a); }
};

}  // namespace

void halfpel_interpolate_mmx2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                              int height, int16_t *scratch) {
    halfpel_rows<8, 8, false>(dst_h, dst_v, dst_c, src, stride, width, height, scratch);
}

void halfpel_interpolate_sse2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                              int height, int16_t *scratch) {
    halfpel_rows<8, 16, false>(dst_h, dst_v, dst_c, src, stride, width, height, scratch);
}

void halfpel_interpolate_sse2_misalign(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                       int width, int height, int16_t *scratch) {
    halfpel_rows<16, 16, true>(dst_h, dst_v, dst_c, src, stride, width, height, scratch);
}

void halfpel_interpolate_region_sse2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                     int width, int height, int16_t *) {
    halfpel_region<mc_plane_ops_sse2>(dst_h, dst_v, dst_c, src, stride, width, height);
}

// ---- Integral images ----

namespace {

static inline __m128i ld(const uint16_t *p) {
    return _mm_loadu_si128((const __m128i *)p);
}
static inline __m128i ld64(const uint16_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}

}  // namespace

// 4 entries per step. sum4 first; then sum8 with increasing x, so that each group reads
// sum8[x + 4..x + 7] before the next group rewrites it.
void integral_sums_v4_mmx(uint16_t *sum8, uint16_t *sum4, int stride) {
    const intptr_t s = stride;
    for (intptr_t x = 0; x < stride - 8; x += 4)
        _mm_storel_epi64((__m128i *)(sum4 + x), _mm_sub_epi16(ld64(sum8 + x + 4 * s), ld64(sum8 + x)));
    for (intptr_t x = 0; x < stride - 8; x += 4) {
        __m128i v = _mm_add_epi16(ld64(sum8 + x + 8 * s), ld64(sum8 + x + 8 * s + 4));
        v = _mm_sub_epi16(v, _mm_add_epi16(ld64(sum8 + x), ld64(sum8 + x + 4)));
        _mm_storel_epi64((__m128i *)(sum8 + x), v);
    }
}

void integral_sums_v8_mmx(uint16_t *sum8, int stride) {
    const intptr_t s = stride;
    for (intptr_t x = 0; x < stride - 8; x += 4)
        _mm_storel_epi64((__m128i *)(sum8 + x), _mm_sub_epi16(ld64(sum8 + x + 8 * s), ld64(sum8 + x)));
}

// 8 entries per step; the group's inputs, sum8[x + 4..x + 11] included, are loaded
// before its store, and the next group starts at x + 8.
void integral_sums_v4_sse2(uint16_t *sum8, uint16_t *sum4, int stride) {
    const intptr_t s = stride;
    for (intptr_t x = 0; x < stride - 8; x += 8) {
        __m128i a = ld(sum8 + x);
        __m128i a4 = ld(sum8 + x + 4);
        _mm_storeu_si128((__m128i *)(sum4 + x), _mm_sub_epi16(ld(sum8 + x + 4 * s), a));
        __m128i v = _mm_add_epi16(ld(sum8 + x + 8 * s), ld(sum8 + x + 8 * s + 4));
        _mm_storeu_si128((__m128i *)(sum8 + x), _mm_sub_epi16(v, _mm_add_epi16(a, a4)));
    }
}

void integral_sums_v8_sse2(uint16_t *sum8, int stride) {
    const intptr_t s = stride;
    for (intptr_t x = 0; x < stride - 8; x += 8)
        _mm_storeu_si128((__m128i *)(sum8 + x), _mm_sub_epi16(ld(sum8 + x + 8 * s), ld(sum8 + x)));
}

// ---- Half-size downscale ----

void lowres_downscale_mmx2(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                           int src_stride, int dst_stride, int width, int height) {
    lowres_rows<mc_plane_ops_sse2, false>(src, dst_full, dst_h, dst_v, dst_c, src_stride, dst_stride, width, height);
}

void lowres_downscale_sse2(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                           int src_stride, int dst_stride, int width, int height) {
    lowres_rows<mc_plane_ops_sse2, true>(src, dst_full, dst_h, dst_v, dst_c, src_stride, dst_stride, width, height);
}

// ---- Macroblock-tree propagation ----

void mbtree_propagate_amount_sse2(int32_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                  uint16_t *inter_costs, uint16_t *inv_qscales, int count) {
    const __m128i z = _mm_setzero_si128();
    const __m128i mask14 = _mm_set1_epi16(0x3FFF);
    const __m128i r128 = _mm_set1_epi32(128);
    for (int i = 0; i < count; i += 4) {
        __m128i intra = _mm_loadl_epi64((const __m128i *)(intra_costs + i));
        __m128i invq = _mm_loadl_epi64((const __m128i *)(inv_qscales + i));
        __m128i prop = _mm_loadl_epi64((const __m128i *)(propagate_in + i));
        __m128i inter = _mm_and_si128(_mm_loadl_epi64((const __m128i *)(inter_costs + i)), mask14);
        // Unsigned 32-bit product intra * invq (at most 65535^2; + 128 still fits).
        __m128i prod = _mm_unpacklo_epi16(_mm_mullo_epi16(intra, invq), _mm_mulhi_epu16(intra, invq));
        __m128i amount = _mm_add_epi32(_mm_unpacklo_epi16(prop, z), _mm_srli_epi32(_mm_add_epi32(prod, r128), 8));
        __m128i intra32 = _mm_unpacklo_epi16(intra, z);
        __m128i num = _mm_sub_epi32(intra32, _mm_unpacklo_epi16(inter, z));
        // amount < 2^25 and |num| < 2^16: the product is exact in double, and the
        // quotient's rounding error stays far below its distance to the next integer
        // (at least 1 / intra), so truncation gives the integer quotient.
        __m128d q0 = _mm_div_pd(_mm_mul_pd(_mm_cvtepi32_pd(amount), _mm_cvtepi32_pd(num)), _mm_cvtepi32_pd(intra32));
        __m128d q1 = _mm_div_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(amount, 8)),
                                           _mm_cvtepi32_pd(_mm_srli_si128(num, 8))),
                                _mm_cvtepi32_pd(_mm_srli_si128(intra32, 8)));
        __m128i res = _mm_unpacklo_epi64(_mm_cvttpd_epi32(q0), _mm_cvttpd_epi32(q1));
        // An intra cost of 0 gives 0, as in the portable function.
        res = _mm_andnot_si128(_mm_cmpeq_epi32(intra32, z), res);
        _mm_store_si128((__m128i *)(dst + i), res);
    }
}

}  // namespace zelk
