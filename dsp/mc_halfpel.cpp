// Half-pel luma planes: horizontal, vertical and centre samples of the 6-tap filter.
#include "dsp/mc.h"

namespace zelk {

static inline uint8_t clip_pixel(int v) {
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

static inline int tap6(int m2, int m1, int p0, int p1, int p2, int p3) {
    return m2 + p3 - 5 * (m1 + p2) + 20 * (p0 + p1);
}

// The centre plane filters the unrounded vertical sums in 32-bit arithmetic, so it is the
// exact centre sample of the standard's luma interpolation for every input.
void halfpel_interpolate_portable(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                  int width, int height, int16_t *scratch) {
    intptr_t s = stride;
    int16_t *v = scratch + 2;  // v[x] for x = -2 .. width + 2
    for (int y = 0; y < height; y++) {
        for (int x = -2; x < width + 3; x++) {
            int sum = tap6(src[x - 2 * s], src[x - s], src[x], src[x + s], src[x + 2 * s], src[x + 3 * s]);
            dst_v[x] = clip_pixel((sum + 16) >> 5);
            v[x] = (int16_t)sum;
        }
        for (int x = 0; x < width; x++)
            dst_c[x] = clip_pixel((tap6(v[x - 2], v[x - 1], v[x], v[x + 1], v[x + 2], v[x + 3]) + 512) >> 10);
        for (int x = 0; x < width; x++)
            dst_h[x] = clip_pixel((tap6(src[x - 2], src[x - 1], src[x], src[x + 1], src[x + 2], src[x + 3]) + 16) >> 5);
        src += s;
        dst_h += s;
        dst_v += s;
        dst_c += s;
    }
}

}  // namespace zelk
