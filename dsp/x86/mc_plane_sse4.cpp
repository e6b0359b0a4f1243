// Integral-image row sums: SSE4.1 kernels (multiple sums of absolute differences against
// zero give eight 4-pixel sums per instruction).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/mc_plane.h"

namespace zelk {

namespace {

// sum[x] = above[x] + (the N pixels from pix[x]) for x = 0 .. stride - N - 1; 8 columns
// per step while the 16-byte load stays within the row, the few last columns one by one.
// Nothing past pix[stride - 1] is read and nothing past sum[stride - N - 1] written.
template <int N>
static void integral_row(uint16_t *sum, const uint8_t *pix, int stride) {
    const uint16_t *above = sum - stride;
    const __m128i z = _mm_setzero_si128();
    const int end = stride - N;
    int x = 0;
    for (; x + 16 <= stride && x + 8 <= end; x += 8) {
        __m128i p = _mm_loadu_si128((const __m128i *)(pix + x));
        __m128i r = _mm_mpsadbw_epu8(p, z, 0);  // pixels x + k .. x + k + 3, k = 0..7
        if (N == 8)
            r = _mm_add_epi16(r, _mm_mpsadbw_epu8(p, z, 4));  // and x + k + 4 .. x + k + 7
        r = _mm_add_epi16(r, _mm_loadu_si128((const __m128i *)(above + x)));
        _mm_storeu_si128((__m128i *)(sum + x), r);
    }
    for (; x < end; x++) {
        int r = 0;
        for (int i = 0; i < N; i++)
            r += pix[x + i];
        sum[x] = (uint16_t)(r + above[x]);
    }
}

}  // namespace

void integral_row_h4_sse4(uint16_t *sum, uint8_t *pix, int stride) {
    integral_row<4>(sum, pix, stride);
}

void integral_row_h8_sse4(uint16_t *sum, uint8_t *pix, int stride) {
    integral_row<8>(sum, pix, stride);
}

}  // namespace zelk
