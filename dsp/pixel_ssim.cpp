// Portable SSIM primitives: 4x4 block sums and the SSIM of 8x8 windows built from them.
#include "dsp/pixel.h"

namespace zelk {

namespace {

// (0.01 * 255)^2 and (0.03 * 255)^2 scaled for windows of 64 samples.
constexpr int SSIM_C1 = 416;
// 58.5225 * 64 * 63 rounds to this value.
constexpr int SSIM_C2 = 235963;

// Takes the pixel sums s1 and s2, the sum of both images' squares and the sum of cross products
// over 64 samples. The integer terms fit in 32 bits, but their products would not, hence the
// floats. Positive constants keep the divisor above zero for black or flat windows, and identical
// windows give exactly 1.
float ssim_window(int s1, int s2, int ss, int s12) {
    int p = 2 * s1 * s2 + SSIM_C1;
    int q = 2 * (64 * s12 - s1 * s2) + SSIM_C2;
    int r = s1 * s1 + s2 * s2 + SSIM_C1;
    int t = 64 * ss - s1 * s1 - s2 * s2 + SSIM_C2;
    return ((float)q * (float)p) / ((float)t * (float)r);
}

}  // namespace

// Covers two 4x4 blocks side by side, so 8 pixels of 4 rows are read from each image.
void ssim_block_sums(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int sums[2][4]) {
    for (int z = 0; z < 2; z++) {
        int s1 = 0, s2 = 0, ss = 0, s12 = 0;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                int a = pix1[y * stride1 + 4 * z + x];
                int b = pix2[y * stride2 + 4 * z + x];
                s1 += a;
                s2 += b;
                ss += a * a + b * b;
                s12 += a * b;
            }
        // This order is the argument order of ssim_window.
        sums[z][0] = s1;
        sums[z][1] = s2;
        sums[z][2] = ss;
        sums[z][3] = s12;
    }
}

// Window i joins blocks i and i + 1 of two block rows, so both arrays need count + 1 entries and
// neighbouring windows overlap by half. The result is the sum over windows, not their mean.
float ssim_from_sums(const int sum0[][4], const int sum1[][4], int count) {
    float total = 0.0f;
    for (int i = 0; i < count; i++) {
        int f[4];
        for (int k = 0; k < 4; k++) f[k] = sum0[i][k] + sum0[i + 1][k] + sum1[i][k] + sum1[i + 1][k];
        total += ssim_window(f[0], f[1], f[2], f[3]);
    }
    return total;
}

}  // namespace zelk
