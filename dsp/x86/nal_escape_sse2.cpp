// NAL payload escaping: block copies while no zero pair is in sight, bytes around zero
// pairs. SSE2 kernels (8-byte blocks for the MMX2 slot, 32-byte blocks for the SSE2 one).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/nal_escape.h"

namespace zelk {

namespace {

// Positions i of the 16 bytes at p where p[i - 2] and p[i - 1] are zero and p[i] <= 3.
static inline uint32_t candidates16(const uint8_t *p, __m128i *x) {
    const __m128i z = _mm_setzero_si128();
    *x = _mm_loadu_si128((const __m128i *)p);
    __m128i small = _mm_cmpeq_epi8(_mm_subs_epu8(*x, _mm_set1_epi8(3)), z);
    __m128i z1 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p - 1)), z);
    __m128i z2 = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)(p - 2)), z);
    return (uint32_t)_mm_movemask_epi8(_mm_and_si128(small, _mm_and_si128(z1, z2)));
}

static inline uint32_t candidates8(const uint8_t *p, __m128i *x) {
    const __m128i z = _mm_setzero_si128();
    *x = _mm_loadl_epi64((const __m128i *)p);
    __m128i small = _mm_cmpeq_epi8(_mm_subs_epu8(*x, _mm_set1_epi8(3)), z);
    __m128i z1 = _mm_cmpeq_epi8(_mm_loadl_epi64((const __m128i *)(p - 1)), z);
    __m128i z2 = _mm_cmpeq_epi8(_mm_loadl_epi64((const __m128i *)(p - 2)), z);
    return (uint32_t)_mm_movemask_epi8(_mm_and_si128(small, _mm_and_si128(z1, z2))) & 0xFF;
}

// Copies the block of B bytes at p to o and returns its candidate positions.
template <int B>
static inline uint32_t copy_block(uint8_t *o, const uint8_t *p) {
    __m128i a, b;
    if (B == 8) {
        uint32_t m = candidates8(p, &a);
        _mm_storel_epi64((__m128i *)o, a);
        return m;
    }
    uint32_t m = candidates16(p, &a) | candidates16(p + 16, &b) << 16;
    _mm_storeu_si128((__m128i *)o, a);
    _mm_storeu_si128((__m128i *)(o + 16), b);
    return m;
}

// The two output bytes before source byte j are either its two source predecessors or
// (0x03, src[j - 1]) right after an insertion, so a byte that needs an 0x03 is always a
// candidate of the source: blocks without candidates go through unchanged, and at a
// candidate (or at the end of the payload inside a block) the byte rule takes over for
// one byte. The last block may read up to B - 2 bytes past the end and write up to
// B - 1 past the result.
template <int B>
static uint8_t *escape(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
    const ptrdiff_t len = end - src;
    if (len <= 0)
        return dst;
    dst[0] = src[0];
    if (len == 1)
        return dst + 1;
    dst[1] = src[1];
    uint8_t *o = dst + 2;
    ptrdiff_t i = 2;
    while (i < len) {
        uint32_t m = copy_block<B>(o, src + i);
        const ptrdiff_t left = len - i;
        if (left < B)
            m |= 1u << left;
        if (!m) {
            i += B;
            o += B;
            continue;
        }
        const int p = __builtin_ctz(m);
        i += p;
        o += p;
        if (i >= len)
            break;
        const uint8_t b = src[i++];
        if (b <= 3 && o[-1] == 0 && o[-2] == 0)
            *o++ = 0x03;
        *o++ = b;
    }
    return o;
}

}  // namespace

uint8_t *nal_escape_payload_mmx2(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
    return escape<8>(dst, src, end);
}

uint8_t *nal_escape_payload_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
    return escape<32>(dst, src, end);
}

}  // namespace zelk
