// SSIM primitives with SSE2: block sums of two 4x4 blocks per call, and four windows at once.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/pixel_metric.h"

namespace zelk {

void ssim_block_sums_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                          int sums[2][4]) {
    const __m128i z = _mm_setzero_si128();
    __m128i sa = z, sb = z, ss = z, sab = z;
    for (int y = 0; y < 4; y++, pix1 += stride1, pix2 += stride2) {
        __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pix1)), z);
        __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pix2)), z);
        sa = _mm_add_epi16(sa, a);
        sb = _mm_add_epi16(sb, b);
        ss = _mm_add_epi32(ss, _mm_add_epi32(_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)));
        sab = _mm_add_epi32(sab, _mm_madd_epi16(a, b));
    }
    const __m128i one = _mm_set1_epi16(1);
    sa = _mm_madd_epi16(sa, one);
    sb = _mm_madd_epi16(sb, one);
    // Each vector holds two partial sums of block 0, then two of block 1.
    __m128i lo_ab = _mm_unpacklo_epi32(sa, sb), lo_sq = _mm_unpacklo_epi32(ss, sab);
    __m128i hi_ab = _mm_unpackhi_epi32(sa, sb), hi_sq = _mm_unpackhi_epi32(ss, sab);
    __m128i r0 = _mm_add_epi32(_mm_unpacklo_epi64(lo_ab, lo_sq), _mm_unpackhi_epi64(lo_ab, lo_sq));
    __m128i r1 = _mm_add_epi32(_mm_unpacklo_epi64(hi_ab, hi_sq), _mm_unpackhi_epi64(hi_ab, hi_sq));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sums[0]), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(sums[1]), r1);
}

float ssim_from_sums_sse2(const int sum0[][4], const int sum1[][4], int count) {
    // Records 0..count of both rows; the rest stay zero.
    __m128i r[5];
    for (int k = 0; k < 5; k++) r[k] = _mm_setzero_si128();
    for (int k = 0; k <= count; k++)
        r[k] = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sum0[k])),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(sum1[k])));
    __m128i w0 = _mm_add_epi32(r[0], r[1]), w1 = _mm_add_epi32(r[1], r[2]);
    __m128i w2 = _mm_add_epi32(r[2], r[3]), w3 = _mm_add_epi32(r[3], r[4]);
    // Transpose: one vector per field, one lane per window.
    __m128i t0 = _mm_unpacklo_epi32(w0, w1), t1 = _mm_unpacklo_epi32(w2, w3);
    __m128i t2 = _mm_unpackhi_epi32(w0, w1), t3 = _mm_unpackhi_epi32(w2, w3);
    __m128i s1 = _mm_unpacklo_epi64(t0, t1), s2 = _mm_unpackhi_epi64(t0, t1);
    __m128i ss = _mm_unpacklo_epi64(t2, t3), s12 = _mm_unpackhi_epi64(t2, t3);
    // s1 and s2 are below 2^15, so a word multiply-add forms their 32-bit products.
    __m128i s1s2 = _mm_madd_epi16(s1, s2);
    __m128i sq = _mm_add_epi32(_mm_madd_epi16(s1, s1), _mm_madd_epi16(s2, s2));
    const __m128i c1 = _mm_set1_epi32(416), c2 = _mm_set1_epi32(235963);
    __m128i p = _mm_add_epi32(_mm_slli_epi32(s1s2, 1), c1);
    __m128i q = _mm_add_epi32(_mm_slli_epi32(_mm_sub_epi32(_mm_slli_epi32(s12, 6), s1s2), 1), c2);
    __m128i rr = _mm_add_epi32(sq, c1);
    __m128i t = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(ss, 6), sq), c2);
    __m128 num = _mm_mul_ps(_mm_cvtepi32_ps(q), _mm_cvtepi32_ps(p));
    __m128 den = _mm_mul_ps(_mm_cvtepi32_ps(t), _mm_cvtepi32_ps(rr));
    alignas(16) float w[4];
    _mm_store_ps(w, _mm_div_ps(num, den));
    // Windows in order, as the portable sum.
    float total = 0.0f;
    for (int i = 0; i < count; i++) total += w[i];
    return total;
}

}  // namespace zelk
