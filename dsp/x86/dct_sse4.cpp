// Transform kernels with SSE4.1: the inverse 4x4 with two rows of the block per register.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/dct.h"
#include "dsp/x86/dct_common.h"

namespace zelk {

void add_idct4x4_sse4(uint8_t *dst, int16_t dct[16]) {
    const __m128i *c = reinterpret_cast<const __m128i *>(dct);
    __m128i c01 = _mm_load_si128(c), c23 = _mm_load_si128(c + 1);
    __m128i v[4] = {c01, _mm_unpackhi_epi64(c01, c01), c23, _mm_unpackhi_epi64(c23, c23)};
    idct4(v);  // v[x] lanes v
    transpose4x4(v);
    idct4(v);  // v[y] lanes x
    __m128i r01 = round6(_mm_unpacklo_epi64(v[0], v[1]));
    __m128i r23 = round6(_mm_unpacklo_epi64(v[2], v[3]));
    __m128i p01 = _mm_cvtepu8_epi16(_mm_unpacklo_epi32(load4(dst), load4(dst + FDEC)));
    __m128i p23 = _mm_cvtepu8_epi16(_mm_unpacklo_epi32(load4(dst + 2 * FDEC), load4(dst + 3 * FDEC)));
    __m128i out = _mm_packus_epi16(_mm_adds_epi16(p01, r01), _mm_adds_epi16(p23, r23));
    store4(dst, out);
    store4(dst + FDEC, _mm_srli_si128(out, 4));
    store4(dst + 2 * FDEC, _mm_srli_si128(out, 8));
    store4(dst + 3 * FDEC, _mm_srli_si128(out, 12));
}

}  // namespace zelk
