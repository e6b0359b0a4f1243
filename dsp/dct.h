// Transforms: the forward and inverse H.264 integer transforms of residual blocks, the
// DC-only shortcuts and the luma DC Hadamard, with their table, filler and portable
// functions; and the per-coefficient distortion weights.
//
// Sources have row stride 16 (encode buffer), predictions and reconstructions 32 (decode
// buffer). Coefficients are transposed: (x, y) of a 4x4 block at 4x + y, of an 8x8 block at
// 8x + y (x horizontal, y vertical frequency). Several 4x4 blocks of an 8x8 area are in raster
// order; the sixteen of a 16x16 area are four 8x8 quadrants in raster order, each with its four
// blocks in raster order. Coefficient arrays are 16-byte aligned.
#pragma once
#include <array>
#include <cstdint>

namespace zelk {

struct zelk_dct_ops {
    void (*residual_dct4x4)(int16_t dct[16], const uint8_t *src, const uint8_t *pred);
    void (*add_idct4x4)(uint8_t *dst, int16_t dct[16]);
    void (*residual_dct4x4_8x8)(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred);
    // Sums of the four 4x4 differences, then a 2x2 Hadamard; dc in 2x2 transposed layout.
    void (*residual_dc_8x8)(int16_t dc[4], const uint8_t *src, const uint8_t *pred);
    void (*add_idct4x4_8x8)(uint8_t *dst, int16_t dct[4][16]);
    // Adds (dc[k] + 32) >> 6 to 4x4 block k (raster order) of an 8x8 area.
    void (*add_dc_8x8)(uint8_t *dst, const int16_t dc[4]);
    void (*residual_dct4x4_16x16)(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred);
    void (*add_idct4x4_16x16)(uint8_t *dst, int16_t dct[16][16]);
    // Adds (dc[4 * row + column] + 32) >> 6 to each 4x4 block of a 16x16 area.
    void (*add_dc_16x16)(uint8_t *dst, const int16_t dc[16]);
    void (*residual_dct8x8)(int16_t dct[64], const uint8_t *src, const uint8_t *pred);
    // The coefficient array is scratch: its content afterwards is unspecified.
    void (*add_idct8x8)(uint8_t *dst, int16_t dct[64]);
    void (*residual_dct8x8_16x16)(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred);
    void (*add_idct8x8_16x16)(uint8_t *dst, int16_t dct[4][64]);
    // In place, (sum + 1) >> 1; raster order in gives the transposed layout out.
    void (*hadamard_dc4x4)(int16_t dc[16]);
    // In place, unscaled; transposed layout in gives raster order out.
    void (*inverse_hadamard_dc4x4)(int16_t dc[16]);
};

// Portable function in every slot, then the kernels the CPU flags allow.
void dct_ops_init(uint32_t cpu, zelk_dct_ops *ops);

void residual_dct4x4_portable(int16_t dct[16], const uint8_t *src, const uint8_t *pred);
void add_idct4x4_portable(uint8_t *dst, int16_t dct[16]);
void residual_dct4x4_8x8_portable(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred);
void residual_dc_8x8_portable(int16_t dc[4], const uint8_t *src, const uint8_t *pred);
void add_idct4x4_8x8_portable(uint8_t *dst, int16_t dct[4][16]);
void add_dc_8x8_portable(uint8_t *dst, const int16_t dc[4]);
void residual_dct4x4_16x16_portable(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred);
void add_idct4x4_16x16_portable(uint8_t *dst, int16_t dct[16][16]);
void add_dc_16x16_portable(uint8_t *dst, const int16_t dc[16]);
void residual_dct8x8_portable(int16_t dct[64], const uint8_t *src, const uint8_t *pred);
void add_idct8x8_portable(uint8_t *dst, int16_t dct[64]);
void residual_dct8x8_16x16_portable(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred);
void add_idct8x8_16x16_portable(uint8_t *dst, int16_t dct[4][64]);
void hadamard_dc4x4_portable(int16_t dc[16]);
void inverse_hadamard_dc4x4_portable(int16_t dc[16]);

// Distortion weights (256 = 1.0) in coefficient order. 4x4: 800 where x and y are both
// even, 128 where both are odd, else 320.
inline constexpr std::array<uint16_t, 16> dct_weights_4x4 = [] {
    std::array<uint16_t, 16> w{};
    for (int k = 0; k < 16; k++) {
        int odd = ((k >> 2) & 1) + (k & 1);
        w[k] = odd == 0 ? 800 : odd == 2 ? 128 : 320;
    }
    return w;
}();
// 8x8: by the classes of x and y (0 multiple of 4, 1 odd, 2 two modulo 4), in either order.
inline constexpr std::array<uint16_t, 64> dct_weights_8x8 = [] {
    constexpr uint16_t by_class[3][3] = {{256, 227, 410}, {227, 201, 363}, {410, 363, 656}};
    auto cls = [](int i) { return (i & 1) ? 1 : (i & 3) ? 2 : 0; };
    std::array<uint16_t, 64> w{};
    for (int k = 0; k < 64; k++)
        w[k] = by_class[cls(k >> 3)][cls(k & 7)];
    return w;
}();
// The same by scan position: [0] frame zig-zag, [1] field scan. Filled by dct_weights_init.
extern int32_t dct_weights_scan_4x4[2][16];
extern int32_t dct_weights_scan_8x8[2][64];
// Fills the scan-order weights; safe to call from every encoder open, on any thread.
void dct_weights_init();

}  // namespace zelk
