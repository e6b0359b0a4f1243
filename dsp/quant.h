// Quantisation, dequantisation, noise reduction, decimation scores, last non-zero level and
// level/run extraction: the table, its filler and the portable functions of every slot.
// Coefficient arrays are int16 in the transposed layout or in scan order; arrays and tables
// are 16-byte aligned.
#pragma once
#include <array>
#include <cstdint>

#include "zelk.h"

namespace zelk {

// Residual block categories: index of last_nonzero and levels_and_runs.
enum zelk_block_cat {
    ZELK_BLOCK_CAT_LUMA_DC = 0,    // 16 levels: scanned luma DC of an intra 16x16 macroblock
    ZELK_BLOCK_CAT_LUMA_AC = 1,    // 15 levels: element 1 of a scanned 16-level luma block
    ZELK_BLOCK_CAT_LUMA_4X4 = 2,   // 16 levels
    ZELK_BLOCK_CAT_CHROMA_DC = 3,  // 4 levels of one plane
    ZELK_BLOCK_CAT_CHROMA_AC = 4,  // 15 levels: element 1 of a scanned 16-level chroma block
    ZELK_BLOCK_CAT_LUMA_8X8 = 5,   // 64 levels (last_nonzero only)
};

// Levels and runs of one block, for the CAVLC writer and its size estimator.
struct zelk_level_runs {
    int32_t i_last;      // index of the last non-zero level
    int16_t levels[16];  // non-zero levels from the last one backwards
    // runs[k]: zero levels directly below levels[k]. runs[count - 1] is not defined for
    // kernels; readers take it from i_last and the count.
    uint8_t runs[16];
};

struct zelk_quant_ops {
    // c -> (bias + c) * mf >> 16 for c > 0, else -((bias - c) * mf >> 16), in place; 1 when any
    // result is non-zero, else 0.
    int (*quant8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
    int (*quant4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
    int (*quant_dc4x4)(int16_t dct[16], int mf, int bias);
    int (*quant_dc2x2)(int16_t dct[4], int mf, int bias);
    // dequant_mf is a [6][64] or [6][16] table by qp % 6 (rows of 64 or 16 entries).
    void (*dequant8x8)(int16_t dct[64], const int32_t *dequant_mf, int qp);
    void (*dequant4x4)(int16_t dct[16], const int32_t *dequant_mf, int qp);
    // One scale for all 16: element 0 of the qp % 6 row of a [6][16] table.
    void (*dequant_dc4x4)(int16_t dct[16], const int32_t *dequant_mf, int qp);
    // For every coefficient but the first: sum[i] += |c|, |c| reduced by offset[i], not below 0.
    void (*denoise_coefs)(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count);
    // 9 when any |level| > 1, else the run scores of the non-zero levels. The AC form reads
    // level[1..15] and needs level[0] == 0.
    int (*decimation_score_ac)(const int16_t level[16]);
    int (*decimation_score_4x4)(const int16_t level[16]);
    int (*decimation_score_8x8)(const int16_t level[64]);
    // Index of the last non-zero level (the block has one), by category.
    int (*last_nonzero[6])(const int16_t level[]);
    // Number of non-zero levels (the block has one); fills exactly that many levels and runs.
    int (*levels_and_runs[5])(const int16_t level[], zelk_level_runs *out);
};

// Portable function in every slot, then the kernels the CPU flags allow (with a flat matrix,
// h->param.i_cqm, the flat dequantisation kernels); entry 0 of last_nonzero and
// levels_and_runs is entry 2, entry 4 is entry 1.
void quant_ops_init(zelk_encoder *h, uint32_t cpu, zelk_quant_ops *ops);

// Score of one level of magnitude 1 by the number of zero levels directly below it.
inline constexpr std::array<uint8_t, 16> decimate_run_score_4x4 = {3, 2, 2, 1, 1, 1};
inline constexpr std::array<uint8_t, 64> decimate_run_score_8x8 = [] {
    std::array<uint8_t, 64> t{};
    for (int run = 0; run < 64; run++)
        t[run] = run < 4 ? 3 : run < 12 ? 2 : run < 24 ? 1 : 0;
    return t;
}();

int quant8x8_portable(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
int quant4x4_portable(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int quant_dc4x4_portable(int16_t dct[16], int mf, int bias);
int quant_dc2x2_portable(int16_t dct[4], int mf, int bias);
void dequant8x8_portable(int16_t dct[64], const int32_t *dequant_mf, int qp);
void dequant4x4_portable(int16_t dct[16], const int32_t *dequant_mf, int qp);
void dequant_dc4x4_portable(int16_t dct[16], const int32_t *dequant_mf, int qp);
void denoise_coefs_portable(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count);
int decimation_score_ac_portable(const int16_t level[16]);
int decimation_score_4x4_portable(const int16_t level[16]);
int decimation_score_8x8_portable(const int16_t level[64]);
// -1 for an all-zero block.
int last_nonzero_4_portable(const int16_t level[]);
int last_nonzero_15_portable(const int16_t level[]);
int last_nonzero_16_portable(const int16_t level[]);
int last_nonzero_64_portable(const int16_t level[]);
int levels_and_runs_4_portable(const int16_t level[], zelk_level_runs *out);
int levels_and_runs_15_portable(const int16_t level[], zelk_level_runs *out);
int levels_and_runs_16_portable(const int16_t level[], zelk_level_runs *out);

}  // namespace zelk
