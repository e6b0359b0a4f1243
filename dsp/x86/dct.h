// Transform kernels (declarations; see common/dct.h for the slots they fill).
#pragma once
#include <cstdint>

namespace zelk {

// MMX-class kernels, written with SSE2 on 64-bit halves (the Hadamards in 32-bit lanes).
void residual_dct4x4_mmx(int16_t dct[16], const uint8_t *src, const uint8_t *pred);
// dct is not const here, unlike dc in the add_dc forms, so callers should not count on the
// coefficients surviving the call.
void add_idct4x4_mmx(uint8_t *dst, int16_t dct[16]);
// Four values for 64 pixels, one per 4x4 area. No stride is passed, so the row spacing of src and
// pred is fixed inside the kernel.
void residual_dc_8x8_mmx2(int16_t dc[4], const uint8_t *src, const uint8_t *pred);
void add_dc_8x8_mmx2(uint8_t *dst, const int16_t dc[4]);
void add_dc_16x16_mmx2(uint8_t *dst, const int16_t dc[16]);
// Takes a single non-const array, so the 16 DC values are transformed in place.
void hadamard_dc4x4_mmx(int16_t dc[16]);
void inverse_hadamard_dc4x4_mmx(int16_t dc[16]);

// SSE2.
void residual_dct4x4_8x8_sse2(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred);
void residual_dc_8x8_sse2(int16_t dc[4], const uint8_t *src, const uint8_t *pred);
// The inner dimension is part of the parameter type: four blocks of 16 coefficients, and a flat
// array of 64 does not convert to it.
void add_idct4x4_8x8_sse2(uint8_t *dst, int16_t dct[4][16]);
void residual_dct4x4_16x16_sse2(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred);
void add_idct4x4_16x16_sse2(uint8_t *dst, int16_t dct[16][16]);
void add_dc_16x16_sse2(uint8_t *dst, const int16_t dc[16]);
void residual_dct8x8_sse2(int16_t dct[64], const uint8_t *src, const uint8_t *pred);
void add_idct8x8_sse2(uint8_t *dst, int16_t dct[64]);
// Four blocks of 64 coefficients cover the same 256 pixels as the 16 blocks of 16 above.
void residual_dct8x8_16x16_sse2(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred);
void add_idct8x8_16x16_sse2(uint8_t *dst, int16_t dct[4][64]);

// SSSE3.
void residual_dct4x4_ssse3(int16_t dct[16], const uint8_t *src, const uint8_t *pred);
void residual_dct4x4_8x8_ssse3(int16_t dct[4][16], const uint8_t *src, const uint8_t *pred);
void add_dc_8x8_ssse3(uint8_t *dst, const int16_t dc[4]);
void residual_dct4x4_16x16_ssse3(int16_t dct[16][16], const uint8_t *src, const uint8_t *pred);
// Same signature as the MMX2 and SSE2 forms, so one function pointer type fits them all.
void add_dc_16x16_ssse3(uint8_t *dst, const int16_t dc[16]);
void residual_dct8x8_ssse3(int16_t dct[64], const uint8_t *src, const uint8_t *pred);
void residual_dct8x8_16x16_ssse3(int16_t dct[4][64], const uint8_t *src, const uint8_t *pred);

// SSE4.1.
void add_idct4x4_sse4(uint8_t *dst, int16_t dct[16]);

}  // namespace zelk
