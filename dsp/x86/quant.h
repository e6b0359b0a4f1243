// Quantisation kernels (declarations; see common/quant.h for the slots they fill).
#pragma once
#include <cstdint>

namespace zelk {

// Declares the x86 kernels that quantise, dequantise and denoise coefficient blocks in place, and
// those that score or scan the resulting levels. The suffix names the instruction set, so variants
// of one operation share a signature and can be swapped for each other.
struct zelk_level_runs;

// SSE2 (the MMX2-class ones on 64-bit halves).
int quant_dc2x2_mmx2(int16_t dct[4], int mf, int bias);
// Each coefficient becomes (|c| + bias) * mf >> 16 with its sign restored: -30 with bias 4 and mf
// 8192 gives -4. The result is non-zero if any level is.
int quant8x8_sse2(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
int quant4x4_sse2(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int quant_dc4x4_sse2(int16_t dct[16], int mf, int bias);
void dequant8x8_sse2(int16_t dct[64], const int32_t *dequant_mf, int qp);
void dequant4x4_sse2(int16_t dct[16], const int32_t *dequant_mf, int qp);
void dequant_dc4x4_sse2(int16_t dct[16], const int32_t *dequant_mf, int qp);
void dequant8x8_flat16_sse2(int16_t dct[64], const int32_t *dequant_mf, int qp);
void dequant4x4_flat16_sse2(int16_t dct[16], const int32_t *dequant_mf, int qp);
// Adds each magnitude to sum, then shrinks it by offset, stopping at zero: -5 with offset 3
// becomes -2. The DC value is counted but left unchanged. Work proceeds in groups of eight, so
// count should be a multiple of 8.
void denoise_coefs_sse2(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count);
int decimation_score_ac_sse2(const int16_t level[16]);
int decimation_score_4x4_sse2(const int16_t level[16]);
int decimation_score_ac_slowctz_sse2(const int16_t level[16]);
int decimation_score_4x4_slowctz_sse2(const int16_t level[16]);
int decimation_score_8x8_sse2(const int16_t level[64]);
// Here level points one past the start of a 16-level block, because level[-1] is read too.
int last_nonzero_15_sse2(const int16_t level[]);
int last_nonzero_16_sse2(const int16_t level[]);
int last_nonzero_64_sse2(const int16_t level[]);
int levels_and_runs_15_sse2(const int16_t level[], zelk_level_runs *out);
int levels_and_runs_16_sse2(const int16_t level[], zelk_level_runs *out);

// SSSE3.
int quant8x8_ssse3(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
int quant4x4_ssse3(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int quant_dc4x4_ssse3(int16_t dct[16], int mf, int bias);
int quant_dc2x2_ssse3(int16_t dct[4], int mf, int bias);
void denoise_coefs_ssse3(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count);
int decimation_score_ac_ssse3(const int16_t level[16]);
int decimation_score_4x4_ssse3(const int16_t level[16]);
int decimation_score_ac_slowctz_ssse3(const int16_t level[16]);
int decimation_score_4x4_slowctz_ssse3(const int16_t level[16]);

// SSE4.1.
int quant8x8_sse4(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
int quant4x4_sse4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int quant_dc4x4_sse4(int16_t dct[16], int mf, int bias);

// Leading-zero-count variants.
int last_nonzero_15_sse2_lzcnt(const int16_t level[]);
int last_nonzero_16_sse2_lzcnt(const int16_t level[]);
int levels_and_runs_15_sse2_lzcnt(const int16_t level[], zelk_level_runs *out);
int levels_and_runs_16_sse2_lzcnt(const int16_t level[], zelk_level_runs *out);

}  // namespace zelk
