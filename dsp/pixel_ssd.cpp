// Portable SSD, interleaved chroma SSD, pixel variance and difference variance.
#include "dsp/pixel.h"

namespace zelk {

namespace {

// Accumulates squared differences, raw pixel sums and mean-corrected differences over small
// blocks, with no state kept between calls. Functions that yield two totals pack them into one
// 64-bit value, second-order or V total in the high half, except the difference variance, which
// returns one and stores the other through a pointer. Block totals cannot overflow: 16x16 reaches
// at most 256 * 65025 = 16646400.
template <int W, int H>
int ssd(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++) {
            int d = pix1[x] - pix2[x];
            sum += d * d;
        }
    return sum;
}

template <int N>
uint64_t pixel_variance(const uint8_t *pix, intptr_t stride) {
    // The result is the pair of raw sums, squares high and plain sum low, not a finished variance.
    uint32_t sum = 0, sqr = 0;
    for (int y = 0; y < N; y++, pix += stride)
        for (int x = 0; x < N; x++) {
            sum += pix[x];
            sqr += pix[x] * pix[x];
        }
    return (uint64_t)sqr << 32 | sum;
}

}  // namespace

#define PIXEL_SSD_SIZE(w, h)                                                                                        \
    int ssd_##w##x##h(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {             \
        return ssd<w, h>(pix1, stride1, pix2, stride2);                                                             \
    }

PIXEL_SSD_SIZE(16, 16)
PIXEL_SSD_SIZE(16, 8)
PIXEL_SSD_SIZE(8, 16)
PIXEL_SSD_SIZE(8, 8)
PIXEL_SSD_SIZE(8, 4)
PIXEL_SSD_SIZE(4, 8)
PIXEL_SSD_SIZE(4, 4)

#undef PIXEL_SSD_SIZE

uint64_t ssd_interleaved_uv(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int width,
                            int height) {
    uint32_t ssd_u = 0, ssd_v = 0;  // each wraps modulo 2^32
    for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < width; x++) {
            // Width counts U/V pairs, so a row spans 2 * width bytes with U at even and V at odd
            // offsets. A width or height of zero gives 0.
            int du = pix1[2 * x] - pix2[2 * x];
            int dv = pix1[2 * x + 1] - pix2[2 * x + 1];
            ssd_u += (uint32_t)(du * du);
            ssd_v += (uint32_t)(dv * dv);
        }
    return (uint64_t)ssd_v << 32 | ssd_u;
}

uint64_t pixel_variance_16x16(const uint8_t *pix, intptr_t stride) {
    return pixel_variance<16>(pix, stride);
}

uint64_t pixel_variance_8x8(const uint8_t *pix, intptr_t stride) {
    return pixel_variance<8>(pix, stride);
}

int diff_variance_8x8(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                      uint32_t *ssd_out) {
    // The sum keeps its sign so that opposite differences cancel; its magnitude is at most 64 *
    // 255 = 16320, whose square still fits in an int.
    int sum = 0;
    uint32_t sqr = 0;
    for (int y = 0; y < 8; y++, enc += enc_stride, dec += dec_stride)
        for (int x = 0; x < 8; x++) {
            int d = enc[x] - dec[x];
            sum += d;
            sqr += d * d;
        }
    *ssd_out = sqr;
    // Subtracts the part of the energy explained by the mean. If all differences are 3, sqr is 576
    // and 192 * 192 / 64 is 576, so the result is 0 while ssd_out still receives 576.
    return (int)(sqr - ((uint32_t)(sum * sum) >> 6));
}

}  // namespace zelk
