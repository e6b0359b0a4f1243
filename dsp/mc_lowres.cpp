// Half-size downscale: the four half-resolution planes the lookahead works on.
#include "dsp/mc.h"

namespace zelk {

// Each pair is averaged vertically first, then the two means horizontally; every stage
// rounds up, and that order is part of the result.
static inline uint8_t avg4(int a, int b, int c, int d) {
    return (uint8_t)((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

void lowres_downscale_portable(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                               int src_stride, int dst_stride, int width, int height) {
    intptr_t s = src_stride;
    for (int y = 0; y < height; y++) {
        const uint8_t *r0 = src;
        const uint8_t *r1 = src + s;
        const uint8_t *r2 = src + 2 * s;
        for (int x = 0; x < width; x++) {
            dst_full[x] = avg4(r0[2 * x], r1[2 * x], r0[2 * x + 1], r1[2 * x + 1]);
            dst_h[x] = avg4(r0[2 * x + 1], r1[2 * x + 1], r0[2 * x + 2], r1[2 * x + 2]);
            dst_v[x] = avg4(r1[2 * x], r2[2 * x], r1[2 * x + 1], r2[2 * x + 1]);
            dst_c[x] = avg4(r1[2 * x + 1], r2[2 * x + 1], r1[2 * x + 2], r2[2 * x + 2]);
        }
        src += 2 * s;
        dst_full += dst_stride;
        dst_h += dst_stride;
        dst_v += dst_stride;
        dst_c += dst_stride;
    }
}

}  // namespace zelk
