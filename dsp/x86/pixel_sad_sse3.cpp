// 16-wide multi-candidate SAD kernels whose candidate rows are loaded with lddqu, the
// unaligned load meant for data that crosses cache lines.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/pixel_layout.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

static inline __m128i load_aligned(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
static inline __m128i load_lddqu(const uint8_t *p) { return _mm_lddqu_si128(reinterpret_cast<const __m128i *>(p)); }
// Sum of the two halves of psadbw sums, each below 65536 for a block: the high half's low word.
static inline int hsum(__m128i s) { return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4); }

template <int H, int N>
static inline void sad_multi_16xh(const uint8_t *enc, const uint8_t *const *ref, intptr_t stride, int *scores) {
    __m128i acc[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) acc[k] = _mm_setzero_si128();
// Rows four at a time: a full unroll lets the scheduler hoist every load and spill.
#pragma GCC unroll 4
    for (int y = 0; y < H; y++) {
        __m128i e = load_aligned(enc + y * FENC_STRIDE);
#pragma GCC unroll 4
        for (int k = 0; k < N; k++)
            acc[k] = _mm_add_epi32(acc[k], _mm_sad_epu8(load_lddqu(ref[k] + y * stride), e));
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) scores[k] = hsum(acc[k]);
}

}  // namespace

#define SAD_MULTI_SSE3(h)                                                                                           \
    void sad_3ref_16x##h##_sse3(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,        \
                                intptr_t stride, int scores[3]) {                                                   \
        const uint8_t *ref[3] = {r0, r1, r2};                                                                       \
        sad_multi_16xh<h, 3>(enc, ref, stride, scores);                                                             \
    }                                                                                                               \
    void sad_4ref_16x##h##_sse3(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,        \
                                const uint8_t *r3, intptr_t stride, int scores[4]) {                                \
        const uint8_t *ref[4] = {r0, r1, r2, r3};                                                                   \
        sad_multi_16xh<h, 4>(enc, ref, stride, scores);                                                             \
    }

SAD_MULTI_SSE3(16)
SAD_MULTI_SSE3(8)
#undef SAD_MULTI_SSE3

}  // namespace zelk
