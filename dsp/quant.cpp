/*
 * Scales transform coefficients down to levels and back up, reduces noise, and measures scanned
 * levels: scores, last non-zero index, lists of levels and runs. The arithmetic sits in templates
 * over the block length, which thin exported functions instantiate for each size. quant_ops_init
 * stores those functions in the caller's table and then overwrites slots with the kernels the CPU
 * flags permit, so it has to run before anything is called through the table. No state is kept
 * between calls; results go into the caller's arrays.
 */
#include "dsp/quant.h"

#include <cstdlib>

#include "common/common.h"
#include "dsp/x86/quant.h"

namespace zelk {

namespace {

// Scales the magnitude and restores the sign after the shift, so c and -c give mirrored levels;
// shifting a negative product would round away from zero. With mf = 8192 and bias = 2, c = 30
// gives 32 * 8192 >> 16 = 4 and c = -29 gives -(31 * 8192 >> 16) = -3.
int16_t quant_one(int c, int mf, int bias) {
    // 64-bit products: no overflow for any 16-bit input, same result as 32 bits in range.
    if (c > 0)
        return static_cast<int16_t>((static_cast<int64_t>(bias + c) * mf) >> 16);
    // Zero takes this path too, and stays zero only while bias * mf is below 65536.
    return static_cast<int16_t>(-((static_cast<int64_t>(bias - c) * mf) >> 16));
}

template <int N>
int quant_tables(int16_t *dct, const uint16_t *mf, const uint16_t *bias) {
    int nonzero = 0;
    for (int i = 0; i < N; i++) {
        dct[i] = quant_one(dct[i], mf[i], bias[i]);
        // OR cannot cancel the way a sum of 3 and -3 would, so this ends at zero only if every
        // level is zero.
        nonzero |= dct[i];
    }
    return nonzero != 0;
}

// Same loop as quant_tables, but one mf and bias pair serves every position, as the DC blocks
// need.
template <int N>
int quant_single(int16_t *dct, int mf, int bias) {
    int nonzero = 0;
    for (int i = 0; i < N; i++) {
        dct[i] = quant_one(dct[i], mf, bias);
        nonzero |= dct[i];
    }
    return nonzero != 0;
}

// level * scale, shifted left by qp / 6 - base or right with rounding; low 16 bits kept.
template <int N>
void dequant(int16_t *dct, const int32_t *dequant_mf, int qp, int base) {
    // qp % 6 picks the row and qp / 6 the power of two, so the result doubles for every 6 steps of
    // qp.
    const int32_t *scale = dequant_mf + N * (qp % 6);
    // With base 4, qp = 20 uses row 2 and shift 3 - 4 = -1; a level of 3 with scale 13 becomes (39
    // + 1) >> 1 = 20.
    int shift = qp / 6 - base;
    if (shift >= 0) {
        for (int i = 0; i < N; i++)
            dct[i] = static_cast<int16_t>(static_cast<int64_t>(dct[i]) * scale[i] << shift);
    } else {
        // Half of the divisor. The shift is negative in this branch, so the count -shift - 1 is at
        // least 0; exact halves round upwards, so -39 / 2 becomes -19.
        int round = 1 << (-shift - 1);
        for (int i = 0; i < N; i++)
            dct[i] = static_cast<int16_t>((static_cast<int64_t>(dct[i]) * scale[i] + round) >> -shift);
    }
}

// Scores of the non-zero levels in level[start..N-1] by their runs of zeros below.
template <int N, int START>
int decimation_score(const int16_t *level, const uint8_t *run_score) {
    // Zeros above the last non-zero level are skipped and add nothing; an all-zero block therefore
    // scores 0.
    int i = N - 1;
    while (i >= START && !level[i])
        i--;
    int score = 0;
    while (i >= START) {
        // One larger level settles the result, whatever was summed so far. 9 is not a cap: a block
        // full of ones scores 3 per level.
        if (abs(level[i]) > 1)
            return 9;
        int run = 0;
        // Steps off the current level, then counts zeros until the next non-zero level or the
        // START boundary. Levels of 1 at indices 0 and 3 have runs 0 and 2, so the 4x4 score is 3
        // + 2 = 5.
        for (i--; i >= START && !level[i]; i--)
            run++;
        score += run_score[run];
    }
    return score;
}

// Scans down from the end and falls through to -1 when no level is set; levels_and_runs relies on
// that to skip its loop.
template <int N>
int last_nonzero(const int16_t *level) {
    int i = N - 1;
    while (i >= 0 && !level[i])
        i--;
    return i;
}

// For {5, 0, 0, -1} this stores i_last = 3, levels {-1, 5}, runs {2, 0} and returns 2. An all-zero
// block gives i_last = -1 and count 0, with levels and runs untouched. N must not exceed 16, the
// capacity of both arrays.
template <int N>
int levels_and_runs(const int16_t *level, zelk_level_runs *out) {
    int i = last_nonzero<N>(level);
    out->i_last = i;
    int count = 0;
    while (i >= 0) {
        out->levels[count] = level[i];
        int run = 0;
        for (i--; i >= 0 && !level[i]; i--)
            run++;
        out->runs[count] = static_cast<uint8_t>(run);
        count++;
    }
    return count;
}

}  // namespace

int quant8x8_portable(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) {
    return quant_tables<64>(dct, mf, bias);
}
int quant4x4_portable(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {
    return quant_tables<16>(dct, mf, bias);
}
int quant_dc4x4_portable(int16_t dct[16], int mf, int bias) {
    return quant_single<16>(dct, mf, bias);
}
int quant_dc2x2_portable(int16_t dct[4], int mf, int bias) {
    return quant_single<4>(dct, mf, bias);
}

// Base 6 makes the net factor scale / 64 at qp 0 to 5, against scale / 16 for the 4x4 form.
void dequant8x8_portable(int16_t dct[64], const int32_t *dequant_mf, int qp) {
    dequant<64>(dct, dequant_mf, qp, 6);
}
void dequant4x4_portable(int16_t dct[16], const int32_t *dequant_mf, int qp) {
    dequant<16>(dct, dequant_mf, qp, 4);
}

// Reads the 16-entry rows of the 4x4 form but shifts with base 6, so for the same scale the result
// is a quarter of what dequant4x4_portable gives, apart from rounding. At qp = 24 the shift is -2
// and the rounding term 2.
void dequant_dc4x4_portable(int16_t dct[16], const int32_t *dequant_mf, int qp) {
    int scale = dequant_mf[16 * (qp % 6)];
    int shift = qp / 6 - 6;
    if (shift >= 0) {
        // The scale is widened before shifting so that neither the factor nor the product is
        // limited to 32 bits.
        int64_t factor = static_cast<int64_t>(scale) << shift;
        for (int i = 0; i < 16; i++)
            dct[i] = static_cast<int16_t>(dct[i] * factor);
    } else {
        int round = 1 << (-shift - 1);
        for (int i = 0; i < 16; i++)
            dct[i] = static_cast<int16_t>((static_cast<int64_t>(dct[i]) * scale + round) >> -shift);
    }
}

// Starts at 1, leaving the first coefficient and its sum alone. The sum takes the magnitude before
// reduction: with offset 3, c = -7 adds 7 and becomes -4, while c = 2 adds 2 and becomes 0.
void denoise_coefs_portable(int16_t dct[], uint32_t sum[], const uint16_t offset[], int count) {
    for (int i = 1; i < count; i++) {
        int c = dct[i];
        int a = abs(c);
        sum[i] += static_cast<uint32_t>(a);
        a -= offset[i];
        dct[i] = static_cast<int16_t>(a < 0 ? 0 : c < 0 ? -a : a);
    }
}

// Stops at index 1, so a run never counts level[0].
int decimation_score_ac_portable(const int16_t level[16]) {
    return decimation_score<16, 1>(level, decimate_run_score_4x4.data());
}
int decimation_score_4x4_portable(const int16_t level[16]) {
    return decimation_score<16, 0>(level, decimate_run_score_4x4.data());
}
// Runs can reach 63, hence the separate 64-entry table; a lone 1 at index 10 scores 2, at index 30
// it scores 0.
int decimation_score_8x8_portable(const int16_t level[64]) {
    return decimation_score<64, 0>(level, decimate_run_score_8x8.data());
}

int last_nonzero_4_portable(const int16_t level[]) {
    return last_nonzero<4>(level);
}
int last_nonzero_15_portable(const int16_t level[]) {
    return last_nonzero<15>(level);
}
int last_nonzero_16_portable(const int16_t level[]) {
    return last_nonzero<16>(level);
}
int last_nonzero_64_portable(const int16_t level[]) {
    return last_nonzero<64>(level);
}

int levels_and_runs_4_portable(const int16_t level[], zelk_level_runs *out) {
    return levels_and_runs<4>(level, out);
}
int levels_and_runs_15_portable(const int16_t level[], zelk_level_runs *out) {
    return levels_and_runs<15>(level, out);
}
int levels_and_runs_16_portable(const int16_t level[], zelk_level_runs *out) {
    return levels_and_runs<16>(level, out);
}

void quant_ops_init(zelk_encoder *h, uint32_t cpu, zelk_quant_ops *ops) {
    ops->quant8x8 = quant8x8_portable;
    ops->quant4x4 = quant4x4_portable;
    ops->quant_dc4x4 = quant_dc4x4_portable;
    ops->quant_dc2x2 = quant_dc2x2_portable;
    ops->dequant8x8 = dequant8x8_portable;
    ops->dequant4x4 = dequant4x4_portable;
    ops->dequant_dc4x4 = dequant_dc4x4_portable;
    ops->denoise_coefs = denoise_coefs_portable;
    ops->decimation_score_ac = decimation_score_ac_portable;
    ops->decimation_score_4x4 = decimation_score_4x4_portable;
    ops->decimation_score_8x8 = decimation_score_8x8_portable;
    ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_AC] = last_nonzero_15_portable;
    ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_4X4] = last_nonzero_16_portable;
    ops->last_nonzero[ZELK_BLOCK_CAT_CHROMA_DC] = last_nonzero_4_portable;
    // levels_and_runs has five entries and so no slot for this category.
    ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_8X8] = last_nonzero_64_portable;
    ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_AC] = levels_and_runs_15_portable;
    ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_4X4] = levels_and_runs_16_portable;
    ops->levels_and_runs[ZELK_BLOCK_CAT_CHROMA_DC] = levels_and_runs_4_portable;

    // Kernels replace the portable functions in increasing instruction-set order; the last
    // store that applies wins. last_nonzero and levels_and_runs of the 4-level chroma DC stay
    // portable (the call is the cost; no kernel gained 2x, bench/README.md). last_nonzero of
    // 8x8 blocks takes the SSE2 form that tests the upper half first: the four-mask LZCNT
    // form was slower than the portable loop where the last level is near the end.
    // decimation_score_8x8 has the SSE2 form only (an SSSE3 one was no faster). The MMX2-class
    // kernels use the low halves of XMM registers, not MMX registers, so nothing needs EMMS
    // after them.
    const bool lzcnt = cpu & ZELK_CPU_LZCNT;
    const bool slowctz = cpu & ZELK_CPU_SLOWCTZ;
    if (cpu & ZELK_CPU_MMX2) {
        ops->quant_dc2x2 = quant_dc2x2_mmx2;
    }
    if (cpu & ZELK_CPU_SSE2) {
        ops->quant8x8 = quant8x8_sse2;
        ops->quant4x4 = quant4x4_sse2;
        ops->quant_dc4x4 = quant_dc4x4_sse2;
        ops->dequant8x8 = dequant8x8_sse2;
        ops->dequant4x4 = dequant4x4_sse2;
        ops->dequant_dc4x4 = dequant_dc4x4_sse2;
        // The matrix type is read once, here, so h->param must be final before this call. No later
        // block stores to the dequantisation slots, so the flat kernels stay.
        if (h->param.i_cqm == ZELK_CQM_FLAT) {
            ops->dequant8x8 = dequant8x8_flat16_sse2;
            ops->dequant4x4 = dequant4x4_flat16_sse2;
        }
        ops->denoise_coefs = denoise_coefs_sse2;
        ops->decimation_score_ac = slowctz ? decimation_score_ac_slowctz_sse2 : decimation_score_ac_sse2;
        ops->decimation_score_4x4 = slowctz ? decimation_score_4x4_slowctz_sse2 : decimation_score_4x4_sse2;
        ops->decimation_score_8x8 = decimation_score_8x8_sse2;
        ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_AC] = lzcnt ? last_nonzero_15_sse2_lzcnt : last_nonzero_15_sse2;
        ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_4X4] = lzcnt ? last_nonzero_16_sse2_lzcnt : last_nonzero_16_sse2;
        ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_8X8] = last_nonzero_64_sse2;  // upper half first, with or without LZCNT
        ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_AC] = lzcnt ? levels_and_runs_15_sse2_lzcnt : levels_and_runs_15_sse2;
        ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_4X4] = lzcnt ? levels_and_runs_16_sse2_lzcnt : levels_and_runs_16_sse2;
    }
    // Slots not named here keep their SSE2 kernel, or the portable function if that flag is unset,
    // since each block tests only its own flag.
    if (cpu & ZELK_CPU_SSSE3) {
        ops->quant8x8 = quant8x8_ssse3;
        ops->quant4x4 = quant4x4_ssse3;
        ops->quant_dc4x4 = quant_dc4x4_ssse3;
        ops->quant_dc2x2 = quant_dc2x2_ssse3;
        ops->denoise_coefs = denoise_coefs_ssse3;
        ops->decimation_score_ac = slowctz ? decimation_score_ac_slowctz_ssse3 : decimation_score_ac_ssse3;
        ops->decimation_score_4x4 = slowctz ? decimation_score_4x4_slowctz_ssse3 : decimation_score_4x4_ssse3;
    }
    if (cpu & ZELK_CPU_SSE4) {
        ops->quant8x8 = quant8x8_sse4;
        ops->quant4x4 = quant4x4_sse4;
        ops->quant_dc4x4 = quant_dc4x4_sse4;
    }

    // These copies must follow every kernel store; made earlier, they would keep a function that
    // was later replaced in the source slot.
    ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_DC] = ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_4X4];
    ops->last_nonzero[ZELK_BLOCK_CAT_CHROMA_AC] = ops->last_nonzero[ZELK_BLOCK_CAT_LUMA_AC];
    ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_DC] = ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_4X4];
    ops->levels_and_runs[ZELK_BLOCK_CAT_CHROMA_AC] = ops->levels_and_runs[ZELK_BLOCK_CAT_LUMA_AC];
}

}  // namespace zelk
