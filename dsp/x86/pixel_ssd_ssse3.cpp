// SSD and difference variance with SSSE3: the bytes of both blocks are interleaved and their
// differences formed by a byte multiply-add with +1, -1.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/pixel_metric.h"

namespace zelk {
namespace {

static inline __m128i ld4(const uint8_t *p) {
    int v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}
static inline __m128i ld8(const uint8_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}
static inline int hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// a - b of the low 8 bytes as words.
static inline __m128i diff_lo(__m128i a, __m128i b) {
    // Each word 0xff01 holds +1 in its low byte and -1 in its high byte, matching the a, b order
    // of the interleave. For a = 10 and b = 250 the word is 10 - 250 = -240. The order of operands
    // matters: maddubs reads the first as unsigned and the second as signed. Results stay within
    // 255 in magnitude, so its saturation never applies.
    return _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), _mm_set1_epi16(0xff01));
}
static inline __m128i diff_hi(__m128i a, __m128i b) {
    return _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), _mm_set1_epi16(0xff01));
}
static inline __m128i sq(__m128i d) {
    return _mm_madd_epi16(d, d);
}

static inline __m128i ld8x2(const uint8_t *p, intptr_t stride) {
    return _mm_unpacklo_epi64(ld8(p), ld8(p + stride));
}
// Puts both 4-byte rows into the low 8 bytes, so a single diff_lo covers them and the upper half
// is not needed.
static inline __m128i ld4x2(const uint8_t *p, intptr_t stride) {
    return _mm_unpacklo_epi32(ld4(p), ld4(p + stride));
}

// 8- and 4-wide blocks (16-wide SSD stays portable).
template <int W, int H>
static inline int ssd_block(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    __m128i acc = _mm_setzero_si128();
    // Both widths take two rows per step, so H must be even. Width 8 fills the register and needs
    // both difference halves.
    if constexpr (W == 8) {
        for (int y = 0; y < H; y += 2, p1 += 2 * s1, p2 += 2 * s2) {
            __m128i a = ld8x2(p1, s1), b = ld8x2(p2, s2);
            acc = _mm_add_epi32(acc, _mm_add_epi32(sq(diff_lo(a, b)), sq(diff_hi(a, b))));
        }
    } else {
        for (int y = 0; y < H; y += 2, p1 += 2 * s1, p2 += 2 * s2)
            acc = _mm_add_epi32(acc, sq(diff_lo(ld4x2(p1, s1), ld4x2(p2, s2))));
    }
    return hsum32(acc);
}

}  // namespace

#define ZELK_SSD(w, h)                                                                                          \
    int ssd_##w##x##h##_ssse3(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {    \
        return ssd_block<w, h>(pix1, stride1, pix2, stride2);                                                   \
    }
ZELK_SSD(8, 16)
ZELK_SSD(8, 8)
ZELK_SSD(8, 4)
ZELK_SSD(4, 8)
ZELK_SSD(4, 4)
#undef ZELK_SSD

int diff_variance_8x8_ssse3(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                            uint32_t *ssd_out) {
    __m128i sum = _mm_setzero_si128(), sqr = sum;
    for (int y = 0; y < 8; y += 2, enc += 2 * enc_stride, dec += 2 * dec_stride) {
        __m128i a = ld8x2(enc, enc_stride), b = ld8x2(dec, dec_stride);
        __m128i dl = diff_lo(a, b), dh = diff_hi(a, b);
        // Signed word lanes gather 8 differences each, at most 2040 in magnitude, so they cannot
        // overflow before the widening below.
        sum = _mm_add_epi16(sum, _mm_add_epi16(dl, dh));
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(sq(dl), sq(dh)));
    }
    int s = hsum32(_mm_madd_epi16(sum, _mm_set1_epi16(1)));
    uint32_t q = (uint32_t)hsum32(sqr);
    *ssd_out = q;
    // Removes the squared mean, s * s / 64, from the squared sum. Differences of 2 everywhere give
    // s = 128 and q = 256, and 16384 >> 6 = 256 leaves 0.
    return (int)(q - ((uint32_t)(s * s) >> 6));
}

}  // namespace zelk
