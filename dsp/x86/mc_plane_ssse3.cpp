// Half-pel planes, integral sums, half-size downscale and chroma deinterleaving: SSSE3
// kernels (byte-pair multiply-adds, byte shuffles, register concatenation).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/mc_plane.h"

namespace zelk {

namespace {

// 6-tap sum of byte rows from the pairs (m2, m1), (p0, p1), (p2, p3): three unsigned-by-
// signed byte-pair multiply-adds; the sums (-2550..10710) never saturate.
static inline __m128i tap6_pairs(__m128i m2m1, __m128i p0p1, __m128i p2p3) {
    const __m128i k0 = _mm_set1_epi16((int16_t)(uint16_t)((-5 << 8) | 1));  // bytes 1, -5
    const __m128i k1 = _mm_set1_epi16((20 << 8) | 20);
    const __m128i k2 = _mm_set1_epi16((int16_t)(uint16_t)((1 << 8) | 0xFB));  // bytes -5, 1
    return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(m2m1, k0), _mm_maddubs_epi16(p0p1, k1)),
                         _mm_maddubs_epi16(p2p3, k2));
}

static inline void vert16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi) {
    __m128i r[6];
    for (int k = 0; k < 6; k++)
        r[k] = _mm_load_si128((const __m128i *)(p + (k - 2) * s));
    *lo = tap6_pairs(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]), _mm_unpacklo_epi8(r[4], r[5]));
    *hi = tap6_pairs(_mm_unpackhi_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[2], r[3]), _mm_unpackhi_epi8(r[4], r[5]));
}

static inline __m128i vert8(const uint8_t *p, intptr_t s) {
    __m128i r[6];
    for (int k = 0; k < 6; k++)
        r[k] = _mm_loadl_epi64((const __m128i *)(p + (k - 2) * s));
    return tap6_pairs(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]), _mm_unpacklo_epi8(r[4], r[5]));
}

static inline __m128i round5(__m128i v) {
    return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
}

// Horizontal half-pel of 16 columns at p: the multiply-adds of loads at p - 2, p, p + 2
// give the even columns, those at p - 1, p + 1, p + 3 the odd ones.
static inline __m128i horiz16(const uint8_t *p) {
    const __m128i k0 = _mm_set1_epi16((int16_t)(uint16_t)((-5 << 8) | 1));
    const __m128i k1 = _mm_set1_epi16((20 << 8) | 20);
    const __m128i k2 = _mm_set1_epi16((int16_t)(uint16_t)((1 << 8) | 0xFB));
    __m128i e = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p - 2)), k0),
                                            _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)p), k1)),
                              _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 2)), k2));
    __m128i o = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p - 1)), k0),
                                            _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 1)), k1)),
                              _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 3)), k2));
    e = _mm_packus_epi16(round5(e), round5(e));
    o = _mm_packus_epi16(round5(o), round5(o));
    return _mm_unpacklo_epi8(e, o);
}

// Centre filter of the 16-bit vertical sums; see the SSE2 form for why the one saturating
// addition keeps the clipped result exact for every input.
static inline __m128i tap6_c(__m128i m2, __m128i m1, __m128i p0, __m128i p1, __m128i p2, __m128i p3) {
    __m128i a = _mm_add_epi16(m2, p3);
    __m128i b = _mm_add_epi16(m1, p2);
    __m128i c = _mm_add_epi16(p0, p1);
    __m128i u = _mm_sub_epi16(_mm_srai_epi16(_mm_sub_epi16(a, b), 2), b);
    u = _mm_adds_epi16(u, c);
    __m128i t = _mm_add_epi16(_mm_srai_epi16(u, 2), c);
    return _mm_srai_epi16(_mm_add_epi16(t, _mm_set1_epi16(32)), 6);
}

// Centre of the 8 columns of cur, with the neighbouring registers' sums as outer taps.
static inline __m128i centre8(__m128i prev, __m128i cur, __m128i next) {
    return tap6_c(_mm_alignr_epi8(cur, prev, 12), _mm_alignr_epi8(cur, prev, 14), cur, _mm_alignr_epi8(next, cur, 2),
                  _mm_alignr_epi8(next, cur, 4), _mm_alignr_epi8(next, cur, 6));
}

}  // namespace

void halfpel_interpolate_region_ssse3(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                      int width, int height, int16_t *) {
    const intptr_t s = stride;
    const intptr_t realign = (intptr_t)src & 15;
    src -= realign;
    dst_h -= realign;
    dst_v -= realign;
    dst_c -= realign;
    const int w = (int)((width + realign + 15) & ~(intptr_t)15);
    for (int y = 0; y < height; y++) {
        __m128i prev_hi = vert8(src - 8, s);
        __m128i lo, hi;
        vert16(src, s, &lo, &hi);
        for (int x = 0; x < w; x += 16) {
            __m128i next_lo, next_hi;
            if (x + 16 < w)
                vert16(src + x + 16, s, &next_lo, &next_hi);
            else
                next_lo = next_hi = vert8(src + x + 16, s);
            _mm_stream_si128((__m128i *)(dst_v + x), _mm_packus_epi16(round5(lo), round5(hi)));
            _mm_stream_si128((__m128i *)(dst_c + x),
                             _mm_packus_epi16(centre8(prev_hi, lo, hi), centre8(lo, hi, next_lo)));
            _mm_stream_si128((__m128i *)(dst_h + x), horiz16(src + x));
            prev_hi = hi;
            lo = next_lo;
            hi = next_hi;
        }
        src += s;
        dst_h += s;
        dst_v += s;
        dst_c += s;
    }
    _mm_sfence();
}

// 16 entries per step; sum8[x + 4..x + 19] is loaded before the group's store.
void integral_sums_v4_ssse3(uint16_t *sum8, uint16_t *sum4, int stride) {
    const intptr_t s = stride;
    intptr_t x = 0;
    for (; x + 16 <= stride - 8; x += 16) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(sum8 + x));
        __m128i a1 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8));
        __m128i a2 = _mm_loadu_si128((const __m128i *)(sum8 + x + 16));  // x + 16 .. x + 23 < stride
        __m128i b0 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s));
        __m128i b1 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 8));
        __m128i b2 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 16));
        _mm_storeu_si128((__m128i *)(sum4 + x),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s)), a0));
        _mm_storeu_si128((__m128i *)(sum4 + x + 8),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s + 8)), a1));
        __m128i r0 = _mm_sub_epi16(_mm_add_epi16(b0, _mm_alignr_epi8(b1, b0, 8)),
                                   _mm_add_epi16(a0, _mm_alignr_epi8(a1, a0, 8)));
        __m128i r1 = _mm_sub_epi16(_mm_add_epi16(b1, _mm_alignr_epi8(b2, b1, 8)),
                                   _mm_add_epi16(a1, _mm_alignr_epi8(a2, a1, 8)));
        _mm_storeu_si128((__m128i *)(sum8 + x), r0);
        _mm_storeu_si128((__m128i *)(sum8 + x + 8), r1);
    }
    for (; x < stride - 8; x += 8) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(sum8 + x));
        __m128i a4 = _mm_loadu_si128((const __m128i *)(sum8 + x + 4));
        _mm_storeu_si128((__m128i *)(sum4 + x),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s)), a0));
        __m128i v = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s)),
                                  _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 4)));
        _mm_storeu_si128((__m128i *)(sum8 + x), _mm_sub_epi16(v, _mm_add_epi16(a0, a4)));
    }
}

// ---- Half-size downscale: one shuffle splits even and odd bytes ----

namespace {

static inline __m128i ldu(const uint8_t *p) {
    return _mm_loadu_si128((const __m128i *)p);
}

static inline __m128i even_odd_mask() {
    return _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
}

// Mean of each even byte with the odd byte after it, for 16 pairs in (a, b).
static inline __m128i pair_means(__m128i a, __m128i b) {
    const __m128i m = even_odd_mask();
    a = _mm_shuffle_epi8(a, m);
    b = _mm_shuffle_epi8(b, m);
    return _mm_avg_epu8(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
}

static inline void downscale16(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int x, uint8_t *df,
                               uint8_t *dh, uint8_t *dv, uint8_t *dc) {
    const int c = 2 * x;
    __m128i a0 = ldu(r0 + c), a1 = ldu(r0 + c + 16), b0 = ldu(r0 + c + 1), b1 = ldu(r0 + c + 17);
    __m128i e0 = ldu(r1 + c), e1 = ldu(r1 + c + 16), f0 = ldu(r1 + c + 1), f1 = ldu(r1 + c + 17);
    __m128i g0 = ldu(r2 + c), g1 = ldu(r2 + c + 16), h0 = ldu(r2 + c + 1), h1 = ldu(r2 + c + 17);
    _mm_storeu_si128((__m128i *)(df + x), pair_means(_mm_avg_epu8(a0, e0), _mm_avg_epu8(a1, e1)));
    _mm_storeu_si128((__m128i *)(dh + x), pair_means(_mm_avg_epu8(b0, f0), _mm_avg_epu8(b1, f1)));
    _mm_storeu_si128((__m128i *)(dv + x), pair_means(_mm_avg_epu8(e0, g0), _mm_avg_epu8(e1, g1)));
    _mm_storeu_si128((__m128i *)(dc + x), pair_means(_mm_avg_epu8(f0, h0), _mm_avg_epu8(f1, h1)));
}

static inline __m128i pair_means8(__m128i a) {
    a = _mm_shuffle_epi8(a, even_odd_mask());
    return _mm_avg_epu8(a, _mm_unpackhi_epi64(a, a));
}

static inline void downscale8(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int x, uint8_t *df,
                              uint8_t *dh, uint8_t *dv, uint8_t *dc) {
    const int c = 2 * x;
    __m128i a = ldu(r0 + c), b = ldu(r0 + c + 1);
    __m128i e = ldu(r1 + c), f = ldu(r1 + c + 1);
    __m128i g = ldu(r2 + c), h = ldu(r2 + c + 1);
    _mm_storel_epi64((__m128i *)(df + x), pair_means8(_mm_avg_epu8(a, e)));
    _mm_storel_epi64((__m128i *)(dh + x), pair_means8(_mm_avg_epu8(b, f)));
    _mm_storel_epi64((__m128i *)(dv + x), pair_means8(_mm_avg_epu8(e, g)));
    _mm_storel_epi64((__m128i *)(dc + x), pair_means8(_mm_avg_epu8(f, h)));
}

}  // namespace

void lowres_downscale_ssse3(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                            int src_stride, int dst_stride, int width, int height) {
    const intptr_t s = src_stride;
    for (int y = 0; y < height; y++) {
        int x = 0;
        if (width & 8) {
            downscale8(src, src + s, src + 2 * s, 0, dst_full, dst_h, dst_v, dst_c);
            x = 8;
        }
        for (; x < width; x += 16)
            downscale16(src, src + s, src + 2 * s, x, dst_full, dst_h, dst_v, dst_c);
        src += 2 * s;
        dst_full += dst_stride;
        dst_h += dst_stride;
        dst_v += dst_stride;
        dst_c += dst_stride;
    }
}

// ---- Chroma deinterleaving ----

void chroma_load_deinterleaved_enc_ssse3(uint8_t *dst, uint8_t *src, int src_stride) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < 8; y++) {
        _mm_store_si128((__m128i *)(dst + 16 * y), _mm_shuffle_epi8(_mm_load_si128((const __m128i *)src), m));
        src += src_stride;
    }
}

void chroma_load_deinterleaved_dec_ssse3(uint8_t *dst, uint8_t *src, int src_stride) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < 8; y++) {
        __m128i x = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)src), m);
        _mm_storel_epi64((__m128i *)(dst + 32 * y), x);
        _mm_storel_epi64((__m128i *)(dst + 32 * y + 16), _mm_unpackhi_epi64(x, x));
        src += src_stride;
    }
}

void plane_deinterleave_uv_ssse3(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                 int src_stride, int width, int height) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x += 16) {
            __m128i a = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)(src + 2 * x)), m);
            __m128i b = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)(src + 2 * x + 16)), m);
            _mm_storeu_si128((__m128i *)(dst_u + x), _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128((__m128i *)(dst_v + x), _mm_unpackhi_epi64(a, b));
        }
        dst_u += stride_u;
        dst_v += stride_v;
        src += src_stride;
    }
}

}  // namespace zelk
