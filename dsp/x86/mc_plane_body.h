// The half-pel region and half-size downscale kernels' bodies, written once over a trait of
// the operations each instruction set does its own way. Each kernel file includes this with
// its own instruction-set flags and gets its own copy (anonymous namespace).
//
// The trait gives: vert8(p, s) and vert16(p, s, &lo, &hi), the 16-bit vertical 6-tap sums of
// 8 or 16 columns at p; horiz16(p), the packed horizontal half-pel of 16 columns;
// concat<B>(hi, lo), bytes B.. of the 32-byte concatenation hi:lo; pair_means(a, b), the mean
// of each even byte with the odd byte after it for the 16 pairs of (a, b), and pair_means8(a)
// the same for the 8 pairs of a, in the low half.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelk {

namespace {

static inline __m128i round5(__m128i v) {
    return _mm_srai_epi16(_mm_add_epi16(v, _mm_set1_epi16(16)), 5);
}

// Centre filter of the 16-bit vertical sums: (a - 5b + 20c + 512) >> 10 with nested shifts.
// a, b and c lie in -5100..21420, so only u = ((a - b) >> 2) - b + c can leave 16 bits. It is
// added with saturation: where it saturates high, c > 21037 and the saturated result still
// clips to 255; where it saturates low, c < -4718 and the result still clips to 0. So the
// clipped value equals the 32-bit one for every input.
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
template <class Ops>
static inline __m128i centre8_regs(__m128i prev, __m128i cur, __m128i next) {
    return tap6_c(Ops::template concat<12>(cur, prev), Ops::template concat<14>(cur, prev), cur,
                  Ops::template concat<2>(next, cur), Ops::template concat<4>(next, cur),
                  Ops::template concat<6>(next, cur));
}

// Whole region in registers: each 16-column step holds the vertical sums of its own
// columns; the previous step's upper half supplies the two left taps and the next step's
// lower half the three right taps.
template <class Ops>
static inline void halfpel_region(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                  int width, int height) {
    const intptr_t s = stride;
    const intptr_t realign = (intptr_t)src & 15;
    src -= realign;
    dst_h -= realign;
    dst_v -= realign;
    dst_c -= realign;
    const int w = (int)((width + realign + 15) & ~(intptr_t)15);
    for (int y = 0; y < height; y++) {
        __m128i prev_hi = Ops::vert8(src - 8, s);
        __m128i lo, hi;
        Ops::vert16(src, s, &lo, &hi);
        for (int x = 0; x < w; x += 16) {
            __m128i next_lo, next_hi;
            if (x + 16 < w)
                Ops::vert16(src + x + 16, s, &next_lo, &next_hi);
            else
                next_lo = next_hi = Ops::vert8(src + x + 16, s);
            _mm_stream_si128((__m128i *)(dst_v + x), _mm_packus_epi16(round5(lo), round5(hi)));
            _mm_stream_si128((__m128i *)(dst_c + x), _mm_packus_epi16(centre8_regs<Ops>(prev_hi, lo, hi),
                                                                      centre8_regs<Ops>(lo, hi, next_lo)));
            _mm_stream_si128((__m128i *)(dst_h + x), Ops::horiz16(src + x));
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

static inline __m128i ldu(const uint8_t *p) {
    return _mm_loadu_si128((const __m128i *)p);
}

// 16 outputs of each plane at x, from the vertical means of the row pairs.
template <class Ops>
static inline void downscale16(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int x, uint8_t *df,
                               uint8_t *dh, uint8_t *dv, uint8_t *dc) {
    const int c = 2 * x;
    __m128i a0 = ldu(r0 + c), a1 = ldu(r0 + c + 16), b0 = ldu(r0 + c + 1), b1 = ldu(r0 + c + 17);
    __m128i e0 = ldu(r1 + c), e1 = ldu(r1 + c + 16), f0 = ldu(r1 + c + 1), f1 = ldu(r1 + c + 17);
    __m128i g0 = ldu(r2 + c), g1 = ldu(r2 + c + 16), h0 = ldu(r2 + c + 1), h1 = ldu(r2 + c + 17);
    _mm_storeu_si128((__m128i *)(df + x), Ops::pair_means(_mm_avg_epu8(a0, e0), _mm_avg_epu8(a1, e1)));
    _mm_storeu_si128((__m128i *)(dh + x), Ops::pair_means(_mm_avg_epu8(b0, f0), _mm_avg_epu8(b1, f1)));
    _mm_storeu_si128((__m128i *)(dv + x), Ops::pair_means(_mm_avg_epu8(e0, g0), _mm_avg_epu8(e1, g1)));
    _mm_storeu_si128((__m128i *)(dc + x), Ops::pair_means(_mm_avg_epu8(f0, h0), _mm_avg_epu8(f1, h1)));
}

// 8 outputs of each plane at x; reads source columns 2x .. 2x + 16 only.
template <class Ops>
static inline void downscale8(const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int x, uint8_t *df,
                              uint8_t *dh, uint8_t *dv, uint8_t *dc) {
    const int c = 2 * x;
    __m128i a = ldu(r0 + c), b = ldu(r0 + c + 1);
    __m128i e = ldu(r1 + c), f = ldu(r1 + c + 1);
    __m128i g = ldu(r2 + c), h = ldu(r2 + c + 1);
    _mm_storel_epi64((__m128i *)(df + x), Ops::pair_means8(_mm_avg_epu8(a, e)));
    _mm_storel_epi64((__m128i *)(dh + x), Ops::pair_means8(_mm_avg_epu8(b, f)));
    _mm_storel_epi64((__m128i *)(dv + x), Ops::pair_means8(_mm_avg_epu8(e, g)));
    _mm_storel_epi64((__m128i *)(dc + x), Ops::pair_means8(_mm_avg_epu8(f, h)));
}

// Widths are multiples of 8; every load stays within source columns 0 .. 2 * width. WIDE
// takes 16 outputs per step after an 8-output step for widths that are odd multiples of 8.
template <class Ops, bool WIDE>
static inline void lowres_rows(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                               int src_stride, int dst_stride, int width, int height) {
    const intptr_t s = src_stride;
    for (int y = 0; y < height; y++) {
        int x = 0;
        if (WIDE) {
            if (width & 8) {
                downscale8<Ops>(src, src + s, src + 2 * s, 0, dst_full, dst_h, dst_v, dst_c);
                x = 8;
            }
            for (; x < width; x += 16)
                downscale16<Ops>(src, src + s, src + 2 * s, x, dst_full, dst_h, dst_v, dst_c);
        } else {
            for (; x < width; x += 8)
                downscale8<Ops>(src, src + s, src + 2 * s, x, dst_full, dst_h, dst_v, dst_c);
        }
        src += 2 * s;
        dst_full += dst_stride;
        dst_h += dst_stride;
        dst_v += dst_stride;
        dst_c += dst_stride;
    }
}

}  // namespace

}  // namespace zelk
