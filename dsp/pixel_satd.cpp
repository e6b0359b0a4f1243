// Portable Hadamard metrics: SATD (4x4 transform), SA8D (8x8 transform) and the Hadamard
// AC energy of a source block.
#include <cstdlib>

#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"

namespace zelk {

namespace {

// The 4x4 transforms carry two 16-bit lanes in one 32-bit word (low + high << 16). Every
// coefficient stays within +-4080, so the lanes never interfere.
inline uint32_t pack2(int lo, int hi) {
    // A negative lo borrows one from the high lane, so the raw high half can read one too low.
    // Packed additions and subtractions stay correct modulo 2^32, and abs2 removes the borrow at
    // the end.
    return (uint32_t)lo + ((uint32_t)hi << 16);
}

// Absolute value of both signed lanes at once.
inline uint32_t abs2(uint32_t x) {
    // Builds 0xffff in each lane whose sign bit is set, then negates those lanes by adding and
    // inverting. Packing lo = -3, hi = 5 gives 0x0004FFFD; the mask is 0x0000FFFF, the addition
    // gives 0x0005FFFC with its carry repaying the borrow, and the exclusive or leaves 0x00050003.
    uint32_t mask = ((x >> 15) & 0x10001) * 0xffff;
    return (x + mask) ^ mask;
}

// Four-point butterfly on packed words, both lanes at once. Inputs are taken by value, so outputs
// may overwrite the variables they came from. Unsigned wraparound is what keeps negative lanes
// well defined.
inline void hadamard4(uint32_t &d0, uint32_t &d1, uint32_t &d2, uint32_t &d3, uint32_t s0, uint32_t s1, uint32_t s2,
                      uint32_t s3) {
    uint32_t t0 = s0 + s1, t1 = s0 - s1, t2 = s2 + s3, t3 = s2 - s3;
    d0 = t0 + t2;
    d2 = t0 - t2;
    d1 = t1 + t3;
    d3 = t1 - t3;
}

// Adds the two lanes of a sum of abs2 values (each lane total at most 65280).
inline int lane_total(uint32_t sum) {
    // Both lanes must be nonnegative and below 65536 in total, otherwise the low one would carry
    // into the high one before being split off here.
    return (int)((sum & 0xffff) + (sum >> 16));
}

// Transforms the 4x4 difference with two packed words per row instead of four: the lanes hold two
// horizontal coefficients each, so the vertical pass runs over two columns only.
int satd_4x4_block(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    uint32_t t[4][2];
    for (int y = 0; y < 4; y++, pix1 += stride1, pix2 += stride2) {
        int d0 = pix1[0] - pix2[0], d1 = pix1[1] - pix2[1];
        int d2 = pix1[2] - pix2[2], d3 = pix1[3] - pix2[3];
        // First stage: sum of a pair in the low lane, difference in the high lane.
        uint32_t a0 = pack2(d0 + d1, d0 - d1);
        // The second pair is packed the same way, so one addition and one subtraction finish the
        // horizontal transform in both lanes.
        uint32_t a1 = pack2(d2 + d3, d2 - d3);
        // Low lane d0 + d1 + d2 + d3, high lane d0 - d1 + d2 - d3; the next word holds the two
        // remaining sign patterns.
        t[y][0] = a0 + a1;
        t[y][1] = a0 - a1;
    }
    // Eight absolute values gather in each lane, at most 8 * 4080 = 32640.
    uint32_t sum = 0;
    for (int c = 0; c < 2; c++) {
        uint32_t b0, b1, b2, b3;
        hadamard4(b0, b1, b2, b3, t[0][c], t[1][c], t[2][c], t[3][c]);
        sum += abs2(b0) + abs2(b1) + abs2(b2) + abs2(b3);
    }
    // The halving is exact: all 16 coefficients have the parity of the sum of differences, so
    // their absolute sum is even. A difference of 1 everywhere gives a single coefficient of 16
    // and a result of 8.
    return lane_total(sum) >> 1;
}

// Two horizontally adjacent 4x4 blocks: the left one in the low lane, the right one in the high.
int satd_8x4_block(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    uint32_t t[4][4];
    for (int y = 0; y < 4; y++, pix1 += stride1, pix2 += stride2) {
        uint32_t p[4];
        // Column c of both blocks shares a word, so the same butterflies transform the two blocks
        // side by side without mixing them.
        for (int c = 0; c < 4; c++) p[c] = pack2(pix1[c] - pix2[c], pix1[c + 4] - pix2[c + 4]);
        hadamard4(t[y][0], t[y][1], t[y][2], t[y][3], p[0], p[1], p[2], p[3]);
    }
    // Here each lane takes all 16 coefficients of its block, which is where the 65280 limit of
    // lane_total comes from: 16 * 4080.
    uint32_t sum = 0;
    for (int c = 0; c < 4; c++) {
        uint32_t b0, b1, b2, b3;
        hadamard4(b0, b1, b2, b3, t[0][c], t[1][c], t[2][c], t[3][c]);
        sum += abs2(b0) + abs2(b1) + abs2(b2) + abs2(b3);
    }
    // Each block's sum is even, so halving the joint total equals adding two separate
    // satd_4x4_block results.
    return lane_total(sum) >> 1;
}

// Tiles the block with 8x4 pieces, so W must be a multiple of 8 and H a multiple of 4; a width of
// 4 would read past the block and has to use satd_narrow.
template <int W, int H>
int satd(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    int sum = 0;
    for (int y = 0; y < H; y += 4)
        for (int x = 0; x < W; x += 8)
            sum += satd_8x4_block(pix1 + x + y * stride1, stride1, pix2 + x + y * stride2, stride2);
    return sum;
}

// Stacks 4x4 blocks vertically and never steps sideways, so it covers the block only when W is 4.
template <int W, int H>
int satd_narrow(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    int sum = 0;
    for (int y = 0; y < H; y += 4) sum += satd_4x4_block(pix1 + y * stride1, stride1, pix2 + y * stride2, stride2);
    return sum;
}

// In-place 8-point Hadamard of v[0], v[step], ..., v[7 * step].
inline void hadamard8(int *v, int step) {
    // Butterfly distance goes 4, 2, 1. Both operands are read before either is stored, which makes
    // working in place possible. Eight ones become 2,2,2,2,0,0,0,0, then 4,4 and zeros, then 8 and
    // zeros.
    for (int half = 4; half >= 1; half >>= 1)
        for (int i = 0; i < 8; i += 2 * half)
            for (int j = i; j < i + half; j++) {
                int a = v[j * step], b = v[(j + half) * step];
                v[j * step] = a + b;
                v[(j + half) * step] = a - b;
            }
}

// Four-point counterpart of hadamard8, on plain ints, with distances 2 and 1. A step of 1
// transforms a row and a step of 4 a column of a 4x4 array.
inline void hadamard4_int(int *v, int step) {
    for (int half = 2; half >= 1; half >>= 1)
        for (int i = 0; i < 4; i += 2 * half)
            for (int j = i; j < i + half; j++) {
                int a = v[j * step], b = v[(j + half) * step];
                v[j * step] = a + b;
                v[(j + half) * step] = a - b;
            }
}

// Sum of |K| of the 8x8 transform of m (raster order), and its DC coefficient.
uint32_t hadamard8x8_abs_sum(int m[64], int *dc) {
    // Rows first, then columns, both in place: the caller's m holds coefficients afterwards, not
    // samples. With inputs within +-255 a coefficient stays within 64 * 255 = 16320, so the sum
    // fits easily.
    for (int y = 0; y < 8; y++) hadamard8(m + 8 * y, 1);
    for (int x = 0; x < 8; x++) hadamard8(m + x, 8);
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++) sum += std::abs(m[i]);
    *dc = m[0];
    return sum;
}

}  // namespace

// Defines the single, three- and four-candidate SATD of one size from the same impl, so a
// multi-candidate score equals the single result for that candidate. The source is read with
// FENC_STRIDE, the candidates with the shared stride.
#define PIXEL_SATD_SIZE(w, h, impl)                                                                                 \
    int satd_##w##x##h(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {            \
        return impl<w, h>(pix1, stride1, pix2, stride2);                                                            \
    }                                                                                                               \
    void satd_3ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,          \
                             intptr_t stride, int scores[3]) {                                                      \
        scores[0] = impl<w, h>(enc, FENC_STRIDE, r0, stride);                                                       \
        scores[1] = impl<w, h>(enc, FENC_STRIDE, r1, stride);                                                       \
        scores[2] = impl<w, h>(enc, FENC_STRIDE, r2, stride);                                                       \
    }                                                                                                               \
    void satd_4ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,          \
                             const uint8_t *r3, intptr_t stride, int scores[4]) {                                   \
        scores[0] = impl<w, h>(enc, FENC_STRIDE, r0, stride);                                                       \
        scores[1] = impl<w, h>(enc, FENC_STRIDE, r1, stride);                                                       \
        scores[2] = impl<w, h>(enc, FENC_STRIDE, r2, stride);                                                       \
        scores[3] = impl<w, h>(enc, FENC_STRIDE, r3, stride);                                                       \
    }

PIXEL_SATD_SIZE(16, 16, satd)
PIXEL_SATD_SIZE(16, 8, satd)
PIXEL_SATD_SIZE(8, 16, satd)
PIXEL_SATD_SIZE(8, 8, satd)
PIXEL_SATD_SIZE(8, 4, satd)
PIXEL_SATD_SIZE(4, 8, satd_narrow)
PIXEL_SATD_SIZE(4, 4, satd_narrow)

#undef PIXEL_SATD_SIZE

uint32_t sa8d_8x8_sum(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    int m[64];
    for (int y = 0; y < 8; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < 8; x++) m[8 * y + x] = pix1[x] - pix2[x];
    int dc;
    return hadamard8x8_abs_sum(m, &dc);
}

// Adding 2 before the shift rounds the quarter to nearest. A difference of 1 everywhere gives a
// sum of 64 and a result of 16.
int sa8d_8x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return (int)((sa8d_8x8_sum(pix1, stride1, pix2, stride2) + 2) >> 2);
}

// One rounding for the whole block.
int sa8d_16x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    // The four quadrants start at 0, 8, 8 rows down, and 8 rows down plus 8; each plane uses its
    // own stride for the row offset.
    uint32_t sum = sa8d_8x8_sum(pix1, stride1, pix2, stride2) + sa8d_8x8_sum(pix1 + 8, stride1, pix2 + 8, stride2) +
                   sa8d_8x8_sum(pix1 + 8 * stride1, stride1, pix2 + 8 * stride2, stride2) +
                   sa8d_8x8_sum(pix1 + 8 * stride1 + 8, stride1, pix2 + 8 * stride2 + 8, stride2);
    return (int)((sum + 2) >> 2);
}

// Works on the pixels themselves, not on a difference, and returns two unscaled sums: 8x8
// transform in the high 32 bits, 4x4 transforms in the low 32. A flat block gives 0 in both.
uint64_t hadamard_ac_8x8(const uint8_t *pix, intptr_t stride) {
    int m[64];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) m[8 * y + x] = pix[y * stride + x];

    // The 4x4 pass has to come before hadamard8x8_abs_sum, which overwrites m with coefficients.
    uint32_t sum4 = 0;
    for (int by = 0; by < 8; by += 4)
        for (int bx = 0; bx < 8; bx += 4) {
            // A copy of the 4x4 quadrant, so transforming it leaves m intact for the 8x8 pass.
            int b[16];
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) b[4 * y + x] = m[8 * (by + y) + bx + x];
            for (int y = 0; y < 4; y++) hadamard4_int(b + 4 * y, 1);
            for (int x = 0; x < 4; x++) hadamard4_int(b + x, 4);
            // Starts at 1 to leave out b[0], the DC coefficient, which carries only the mean
            // level.
            for (int i = 1; i < 16; i++) sum4 += std::abs(b[i]);
        }

    int dc;
    // The helper's sum includes the DC term, so its magnitude is taken off again to leave the AC
    // part.
    uint32_t sum8 = hadamard8x8_abs_sum(m, &dc) - std::abs(dc);
    return (uint64_t)sum8 << 32 | sum4;
}

namespace {

// Totals the AC sums of the 8x8 blocks at the given offsets, then shifts the totals.
uint64_t hadamard_ac_blocks(const uint8_t *pix, intptr_t stride, int blocks_x, int blocks_y) {
    // The halves are unpacked and totalled apart. Shifting after the loop truncates once per
    // region instead of once per 8x8 block.
    uint64_t sum4 = 0, sum8 = 0;
    for (int by = 0; by < blocks_y; by++)
        for (int bx = 0; bx < blocks_x; bx++) {
            uint64_t r = hadamard_ac_8x8(pix + 8 * bx + 8 * by * stride, stride);
            sum4 += (uint32_t)r;
            sum8 += r >> 32;
        }
    // The 4x4 total is halved and the 8x8 total quartered, the same scales as SATD and SA8D,
    // though without the rounding term of SA8D. For the sizes used here the low total stays far
    // below 2^32, so the halves cannot overlap.
    return (sum8 >> 2) << 32 | (sum4 >> 1);
}

}  // namespace

// The last two arguments count 8x8 blocks across and down, not pixels.
uint64_t hadamard_ac_energy_16x16(const uint8_t *pix, intptr_t stride) {
    return hadamard_ac_blocks(pix, stride, 2, 2);
}

uint64_t hadamard_ac_energy_16x8(const uint8_t *pix, intptr_t stride) {
    return hadamard_ac_blocks(pix, stride, 2, 1);
}

uint64_t hadamard_ac_energy_8x16(const uint8_t *pix, intptr_t stride) {
    return hadamard_ac_blocks(pix, stride, 1, 2);
}

uint64_t hadamard_ac_energy_8x8(const uint8_t *pix, intptr_t stride) {
    return hadamard_ac_blocks(pix, stride, 1, 1);
}

}  // namespace zelk
