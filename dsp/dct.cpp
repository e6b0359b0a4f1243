/*
 * Turns the difference between source and predicted pixels into transform coefficients, and
 * coefficients back into pixels added onto the prediction, for 4x4 and 8x8 blocks and larger areas
 * tiled from them. The portable code builds each two-dimensional transform from two
 * one-dimensional passes and stores coefficients with the horizontal frequency as the major index.
 * Separate DC routines combine or apply the blocks' DC terms alone. dct_ops_init picks a function
 * for each operation from the CPU flags, and dct_weights_init fills the shared scan-order weight
 * tables once.
 */
#include "dsp/dct.h"

#include <mutex>

#include "dsp/x86/dct.h"
#include "dsp/zigzag.h"
#include "zelk.h"

namespace zelk {

namespace {

// Source rows are 16 bytes apart; predictions and reconstructions share a stride of 32, so the
// inverse can add onto a prediction in place.
constexpr int SRC_STRIDE = 16;
constexpr int DST_STRIDE = 32;

uint8_t clip_pixel(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// One-dimensional 4-point forward core transform.
void fdct4_1d(const int in[4], int out[4]) {
    // Exact integers with no shifts, and not normalised: a constant 1 gives 4 in out[0] and 0
    // elsewhere, so a 4x4 block of 1s has DC 16.
    int s03 = in[0] + in[3], s12 = in[1] + in[2];
    int d03 = in[0] - in[3], d12 = in[1] - in[2];
    out[0] = s03 + s12;
    out[1] = 2 * d03 + d12;
    out[2] = s03 - s12;
    out[3] = d03 - 2 * d12;
}

// One-dimensional 4-point inverse transform.
void idct4_1d(const int in[4], int out[4]) {
    int e0 = in[0] + in[2], e1 = in[0] - in[2];
    // Arithmetic shifts round down, so -1 >> 1 is -1; dividing by 2 would give 0 and let the
    // reconstruction drift from a decoder's.
    int e2 = (in[1] >> 1) - in[3], e3 = in[1] + (in[3] >> 1);
    out[0] = e0 + e3;
    out[1] = e1 + e2;
    out[2] = e1 - e2;
    out[3] = e0 - e3;
}

// One-dimensional 8-point forward transform.
void fdct8_1d(const int x[8], int y[8]) {
    // Sums of mirrored inputs feed the even outputs, differences the odd ones. A constant 1 gives
    // y[0] = 8 and zeros, so an 8x8 block of 1s has DC 64. The shifts drop fractions, so the
    // result can depend on which direction is transformed first.
    int s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
    int d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
    int a0 = s07 + s34, a1 = s16 + s25, a2 = s07 - s34, a3 = s16 - s25;
    int a4 = d16 + d25 + d07 + (d07 >> 1);
    int a5 = d07 - d34 - d25 - (d25 >> 1);
    int a6 = d07 + d34 - d16 - (d16 >> 1);
    int a7 = d16 - d25 + d34 + (d34 >> 1);
    y[0] = a0 + a1;
    y[1] = a4 + (a7 >> 2);
    y[2] = a2 + (a3 >> 1);
    y[3] = a5 + (a6 >> 2);
    y[4] = a0 - a1;
    y[5] = a6 - (a5 >> 2);
    y[6] = (a2 >> 1) - a3;
    y[7] = (a4 >> 2) - a7;
}

// One-dimensional 8-point inverse transform.
void idct8_1d(const int d[8], int out[8]) {
    // Even coefficients build the f terms and odd ones the g terms; mirrored outputs are the sum
    // and difference of one pair, as out[0] = f0 + g7 and out[7] = f0 - g7.
    int e0 = d[0] + d[4], e1 = d[0] - d[4];
    int e2 = (d[2] >> 1) - d[6], e3 = d[2] + (d[6] >> 1);
    int f0 = e0 + e3, f2 = e1 + e2, f4 = e1 - e2, f6 = e0 - e3;
    int o1 = d[5] - d[3] - d[7] - (d[7] >> 1);
    int o3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int o5 = d[7] + d[5] + (d[5] >> 1) - d[1];
    int o7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int g1 = o1 + (o7 >> 2), g3 = o3 + (o5 >> 2);
    int g5 = (o3 >> 2) - o5, g7 = o7 - (o1 >> 2);
    out[0] = f0 + g7;
    out[1] = f2 + g5;
    out[2] = f4 + g3;
    out[3] = f6 + g1;
    out[4] = f6 - g1;
    out[5] = f4 - g3;
    out[6] = f2 - g5;
    out[7] = f0 - g7;
}

}  // namespace

void residual_dct4x4_portable(int16_t dct[16], const uint8_t *src, const uint8_t *pred) {
    // One pass grows a value at most sixfold, so residuals within 255 reach 1530 here and 9180
    // after the second pass, inside int16_t.
    int16_t rows[4][4];  // [y][u]: horizontal pass
    for (int y = 0; y < 4; y++) {
        int in[4], out[4];
        for (int x = 0; x < 4; x++)
            in[x] = src[SRC_STRIDE * y + x] - pred[DST_STRIDE * y + x];
        fdct4_1d(in, out);
        for (int u = 0; u < 4; u++)
            rows[y][u] = static_cast<int16_t>(out[u]);
    }
    for (int u = 0; u < 4; u++) {
        int in[4], out[4];
        for (int y = 0; y < 4; y++)
            in[y] = rows[y][u];
        fdct4_1d(in, out);
        // u is the horizontal frequency, so the layout is the transpose of raster order: a
        // residual that changes only from left to right can fill just dct[0], dct[4], dct[8] and
        // dct[12].
        for (int v = 0; v < 4; v++)
            dct[4 * u + v] = static_cast<int16_t>(out[v]);
    }
}

void add_idct4x4_portable(uint8_t *dst, int16_t dct[16]) {
    int16_t cols[4][4];  // [v][x]: each vertical frequency's row turned into columns
    for (int v = 0; v < 4; v++) {
        int in[4], out[4];
        for (int u = 0; u < 4; u++)
            in[u] = dct[4 * u + v];
        idct4_1d(in, out);
        for (int x = 0; x < 4; x++)
            cols[v][x] = static_cast<int16_t>(out[x]);
    }
    for (int x = 0; x < 4; x++) {
        int in[4], out[4];
        for (int v = 0; v < 4; v++)
            in[v] = cols[v][x];
        idct4_1d(in, out);
        for (int y = 0; y < 4; y++) {
            // The result is scaled down by 64 with rounding: 31 adds 0 and 32 adds 1. The sum is
            // an int, so adding 32 can't wrap.
            int value = static_cast<int16_t>(out[y]);
            uint8_t *p = &dst[DST_STRIDE * y + x];
            *p = clip_pixel(*p + ((value + 32) >> 6));
        }
    }
}

void residual_dct4x4_8x8_portable(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred) {
    for (int b = 0; b < 4; b++) {
        int x = 4 * (b & 1), y = 4 * (b >> 1);
        residual_dct4x4_portable(dct[b], src + SRC_STRIDE * y + x, pred + DST_STRIDE * y + x);
    }
}

void add_idct4x4_8x8_portable(uint8_t *dst, int16_t dct[4][16]) {
    for (int b = 0; b < 4; b++)
        add_idct4x4_portable(dst + DST_STRIDE * 4 * (b >> 1) + 4 * (b & 1), dct[b]);
}

void residual_dct4x4_16x16_portable(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred) {
    // Indices go quadrant by quadrant, not in raster order: dct[5] is block 1 of quadrant 1, at x
    // = 12, y = 0. In add_dc_16x16_portable, which is raster, dc[5] lands at x = 4, y = 4.
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct4x4_8x8_portable(&dct[4 * q], src + SRC_STRIDE * y + x, pred + DST_STRIDE * y + x);
    }
}

void add_idct4x4_16x16_portable(uint8_t *dst, int16_t dct[16][16]) {
    for (int q = 0; q < 4; q++)
        add_idct4x4_8x8_portable(dst + DST_STRIDE * 8 * (q >> 1) + 8 * (q & 1), &dct[4 * q]);
}

void residual_dc_8x8_portable(int16_t dc[4], const uint8_t *src, const uint8_t *pred) {
    // A block's DC is the plain sum of its residual, the value residual_dct4x4_portable leaves in
    // dct[0], so no full transform is needed.
    int s[4];
    for (int b = 0; b < 4; b++) {
        int x0 = 4 * (b & 1), y0 = 4 * (b >> 1), sum = 0;
        for (int y = y0; y < y0 + 4; y++)
            for (int x = x0; x < x0 + 4; x++)
                sum += src[SRC_STRIDE * y + x] - pred[DST_STRIDE * y + x];
        s[b] = sum;
    }
    // A 2x2 Hadamard without scaling. dc[1] is top minus bottom and dc[2] left minus right,
    // matching the transposed coefficient layout: a residual of 1 in the top half only gives s =
    // 16, 16, 0, 0 and dc = 32, 32, 0, 0.
    dc[0] = static_cast<int16_t>(s[0] + s[1] + s[2] + s[3]);
    dc[1] = static_cast<int16_t>(s[0] + s[1] - s[2] - s[3]);
    dc[2] = static_cast<int16_t>(s[0] - s[1] + s[2] - s[3]);
    dc[3] = static_cast<int16_t>(s[0] - s[1] - s[2] + s[3]);
}

// Gives what add_idct4x4_portable gives for a block with only a DC, since both passes then just
// copy it to each position.
static void add_dc_4x4(uint8_t *dst, int dc) {
    int r = (dc + 32) >> 6;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            dst[DST_STRIDE * y + x] = clip_pixel(dst[DST_STRIDE * y + x] + r);
}

void add_dc_8x8_portable(uint8_t *dst, const int16_t dc[4]) {
    for (int b = 0; b < 4; b++)
        add_dc_4x4(dst + DST_STRIDE * 4 * (b >> 1) + 4 * (b & 1), dc[b]);
}

void add_dc_16x16_portable(uint8_t *dst, const int16_t dc[16]) {
    for (int i = 0; i < 16; i++)
        add_dc_4x4(dst + DST_STRIDE * 4 * (i >> 2) + 4 * (i & 3), dc[i]);
}

void residual_dct8x8_portable(int16_t dct[64], const uint8_t *src, const uint8_t *pred) {
    // Each pass grows a value at most eightfold, so residuals within 255 stay within 16320 and fit
    // int16_t.
    int16_t t[8][8];  // [v][x]: vertical pass, in place of each column
    for (int x = 0; x < 8; x++) {
        int in[8], out[8];
        for (int y = 0; y < 8; y++)
            in[y] = src[SRC_STRIDE * y + x] - pred[DST_STRIDE * y + x];
        fdct8_1d(in, out);
        for (int v = 0; v < 8; v++)
            t[v][x] = static_cast<int16_t>(out[v]);
    }
    for (int v = 0; v < 8; v++) {
        int in[8], out[8];
        for (int x = 0; x < 8; x++)
            in[x] = t[v][x];
        fdct8_1d(in, out);
        for (int u = 0; u < 8; u++)
            dct[8 * u + v] = static_cast<int16_t>(out[u]);
    }
}

// The rounding term is added after the second pass, not to the DC beforehand: a DC within 32
// of the int16 limit would otherwise wrap, though the decoder's intermediate values fit.
void add_idct8x8_portable(uint8_t *dst, int16_t dct[64]) {
    // The first pass writes back into dct, so the coefficients are gone afterwards. Each v reads
    // and writes the same eight entries, which leaves those of later rounds intact.
    for (int v = 0; v < 8; v++) {
        int in[8], out[8];
        for (int u = 0; u < 8; u++)
            in[u] = dct[8 * u + v];
        idct8_1d(in, out);
        for (int x = 0; x < 8; x++)
            dct[8 * x + v] = static_cast<int16_t>(out[x]);  // column x, vertical frequency v
    }
    for (int x = 0; x < 8; x++) {
        int in[8], out[8];
        for (int v = 0; v < 8; v++)
            in[v] = dct[8 * x + v];
        idct8_1d(in, out);
        for (int y = 0; y < 8; y++) {
            int value = static_cast<int16_t>(out[y]);
            uint8_t *p = &dst[DST_STRIDE * y + x];
            *p = clip_pixel(*p + ((value + 32) >> 6));
        }
    }
}

void residual_dct8x8_16x16_portable(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred) {
    for (int q = 0; q < 4; q++) {
        int x = 8 * (q & 1), y = 8 * (q >> 1);
        residual_dct8x8_portable(dct[q], src + SRC_STRIDE * y + x, pred + DST_STRIDE * y + x);
    }
}

void add_idct8x8_16x16_portable(uint8_t *dst, int16_t dct[4][64]) {
    for (int q = 0; q < 4; q++)
        add_idct8x8_portable(dst + DST_STRIDE * 8 * (q >> 1) + 8 * (q & 1), dct[q]);
}

// Rows first, each row's result written into a column, then the rows of that.
static void hadamard4x4(int16_t dc[16], bool halve) {
    // Holds the transposed first pass, so the result also ends transposed. The matrix is
    // symmetric, so a second call turns raster order back and, without halving, the pair
    // multiplies by 16.
    int16_t t[16];
    for (int r = 0; r < 4; r++) {
        const int16_t *in = &dc[4 * r];
        int s01 = in[0] + in[1], d01 = in[0] - in[1];
        int s23 = in[2] + in[3], d23 = in[2] - in[3];
        t[0 + r] = static_cast<int16_t>(s01 + s23);   // H0
        t[4 + r] = static_cast<int16_t>(s01 - s23);   // H1
        t[8 + r] = static_cast<int16_t>(d01 - d23);   // H2
        t[12 + r] = static_cast<int16_t>(d01 + d23);  // H3
    }
    for (int m = 0; m < 4; m++) {
        const int16_t *in = &t[4 * m];
        int s01 = in[0] + in[1], d01 = in[0] - in[1];
        int s23 = in[2] + in[3], d23 = in[2] - in[3];
        int out[4] = {s01 + s23, s01 - s23, d01 - d23, d01 + d23};
        // Halved while still an int: DCs of 4x4 residual blocks reach 4080 and their sum 65280, of
        // which only the half, 32640, fits int16_t. Sixteen DCs of 10 sum to 160, stored as 80;
        // the inverse spreads that as 80 to each entry, eight times the input.
        for (int k = 0; k < 4; k++)
            dc[4 * m + k] = static_cast<int16_t>(halve ? (out[k] + 1) >> 1 : out[k]);
    }
}

void hadamard_dc4x4_portable(int16_t dc[16]) {
    hadamard4x4(dc, true);
}

void inverse_hadamard_dc4x4_portable(int16_t dc[16]) {
    hadamard4x4(dc, false);
}

void dct_ops_init(uint32_t cpu, zelk_dct_ops *ops) {
    // Portable entries come first, so an operation that gets no kernel for the given flags still
    // has a function.
    ops->residual_dct4x4 = residual_dct4x4_portable;
    ops->add_idct4x4 = add_idct4x4_portable;
    ops->residual_dct4x4_8x8 = residual_dct4x4_8x8_portable;
    ops->residual_dc_8x8 = residual_dc_8x8_portable;
    ops->add_idct4x4_8x8 = add_idct4x4_8x8_portable;
    ops->add_dc_8x8 = add_dc_8x8_portable;
    ops->residual_dct4x4_16x16 = residual_dct4x4_16x16_portable;
    ops->add_idct4x4_16x16 = add_idct4x4_16x16_portable;
    ops->add_dc_16x16 = add_dc_16x16_portable;
    ops->residual_dct8x8 = residual_dct8x8_portable;
    ops->add_idct8x8 = add_idct8x8_portable;
    ops->residual_dct8x8_16x16 = residual_dct8x8_16x16_portable;
    ops->add_idct8x8_16x16 = add_idct8x8_16x16_portable;
    ops->hadamard_dc4x4 = hadamard_dc4x4_portable;
    ops->inverse_hadamard_dc4x4 = inverse_hadamard_dc4x4_portable;

    // Kernels replace the portable functions in increasing instruction-set order; the last
    // store that applies wins. The MMX-class kernels use the low halves of XMM registers, not
    // MMX registers, so nothing needs EMMS after them.
    if (cpu & ZELK_CPU_MMX) {
        ops->residual_dct4x4 = residual_dct4x4_mmx;
        ops->add_idct4x4 = add_idct4x4_mmx;
        ops->residual_dc_8x8 = residual_dc_8x8_mmx2;
        ops->add_dc_8x8 = add_dc_8x8_mmx2;
        ops->add_dc_16x16 = add_dc_16x16_mmx2;
        ops->hadamard_dc4x4 = hadamard_dc4x4_mmx;
        ops->inverse_hadamard_dc4x4 = inverse_hadamard_dc4x4_mmx;
    }
    if (cpu & ZELK_CPU_SSE2) {
        ops->residual_dct4x4_8x8 = residual_dct4x4_8x8_sse2;
        ops->residual_dc_8x8 = residual_dc_8x8_sse2;
        ops->add_idct4x4_8x8 = add_idct4x4_8x8_sse2;
        ops->residual_dct4x4_16x16 = residual_dct4x4_16x16_sse2;
        ops->add_idct4x4_16x16 = add_idct4x4_16x16_sse2;
        ops->add_dc_16x16 = add_dc_16x16_sse2;
        ops->residual_dct8x8 = residual_dct8x8_sse2;
        ops->add_idct8x8 = add_idct8x8_sse2;
        ops->residual_dct8x8_16x16 = residual_dct8x8_16x16_sse2;
        ops->add_idct8x8_16x16 = add_idct8x8_16x16_sse2;
    }
    // With ZELK_CPU_SLOWATOM set, the choices made above stay in place.
    if ((cpu & ZELK_CPU_SSSE3) && !(cpu & ZELK_CPU_SLOWATOM)) {
        ops->residual_dct4x4 = residual_dct4x4_ssse3;
        ops->residual_dct4x4_8x8 = residual_dct4x4_8x8_ssse3;
        ops->add_dc_8x8 = add_dc_8x8_ssse3;
        ops->residual_dct4x4_16x16 = residual_dct4x4_16x16_ssse3;
        ops->add_dc_16x16 = add_dc_16x16_ssse3;
        ops->residual_dct8x8 = residual_dct8x8_ssse3;
        ops->residual_dct8x8_16x16 = residual_dct8x8_16x16_ssse3;
    }
    if (cpu & ZELK_CPU_SSE4) {
        ops->add_idct4x4 = add_idct4x4_sse4;
    }
}

// Zero until dct_weights_init has run. The first index selects the scan, and entry k is the weight
// of the k-th coefficient in that scan, so scanned coefficients and weights can be walked in step.
alignas(16) int32_t dct_weights_scan_4x4[2][16];
alignas(16) int32_t dct_weights_scan_8x8[2][64];

void dct_weights_init() {
    // Several encoders may open at once; the tables are process-wide and written once.
    static std::once_flag once;
    // A caller arriving during the fill waits for it, so the tables are complete on return.
    std::call_once(once, [] {
        for (int s = 0; s < 2; s++) {
            for (int k = 0; k < 16; k++)
                dct_weights_scan_4x4[s][k] = dct_weights_4x4[scan_order_4x4[s][k]];
            for (int k = 0; k < 64; k++)
                dct_weights_scan_8x8[s][k] = dct_weights_8x8[scan_order_8x8[s][k]];
        }
    });
}

}  // namespace zelk
