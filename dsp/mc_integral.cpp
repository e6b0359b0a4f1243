// Integral images of the exhaustive motion search: running 4- or 8-pixel row sums
// accumulated down the rows, then 4x4 and 8x8 block sums. Arithmetic wraps modulo 2^16.
#include "dsp/mc.h"

namespace zelk {

template <int N>
static void integral_row_h(uint16_t *sum, const uint8_t *pix, int stride) {
    const uint16_t *above = sum - stride;
    int r = 0;
    for (int i = 0; i < N; i++)
        r += pix[i];
    for (int x = 0; x < stride - N; x++) {
        sum[x] = (uint16_t)(r + above[x]);
        r += pix[x + N] - pix[x];
    }
}

void integral_row_h4_portable(uint16_t *sum, uint8_t *pix, int stride) {
    integral_row_h<4>(sum, pix, stride);
}

void integral_row_h8_portable(uint16_t *sum, uint8_t *pix, int stride) {
    integral_row_h<8>(sum, pix, stride);
}

void integral_sums_v4_portable(uint16_t *sum8, uint16_t *sum4, int stride) {
    intptr_t s = stride;
    for (int x = 0; x < stride - 8; x++)
        sum4[x] = (uint16_t)(sum8[x + 4 * s] - sum8[x]);
    // Increasing x reads sum8[x + 4] before it is rewritten.
    for (int x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * s] + sum8[x + 8 * s + 4] - sum8[x] - sum8[x + 4]);
}

void integral_sums_v8_portable(uint16_t *sum8, int stride) {
    intptr_t s = stride;
    for (int x = 0; x < stride - 8; x++)
        sum8[x] = (uint16_t)(sum8[x + 8 * s] - sum8[x]);
}

}  // namespace zelk
