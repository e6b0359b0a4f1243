// CABAC binarisations of vector differences, references, quantiser changes and residual blocks.
#include "macroblock/cabac_writer.h"

#include "common/check.h"
#include "dsp/quant.h"

namespace zelk {

const int16_t cabac_significant_base[2][6] = {{105, 120, 134, 149, 152, 402}, {277, 292, 306, 321, 324, 436}};
const int16_t cabac_last_base[2][6] = {{166, 181, 195, 210, 213, 417}, {338, 353, 367, 382, 385, 451}};
const int16_t cabac_level_base[6] = {227, 237, 247, 257, 266, 426};

namespace {

constexpr int block_coefficients[6] = {16, 15, 16, 4, 15, 64};

// Level context state: 0-3 count the levels equal to 1 while none was larger,
// 4-7 the levels larger than 1.
constexpr uint8_t level_ctx_first[8] = {1, 2, 3, 4, 0, 0, 0, 0};
constexpr uint8_t level_ctx_rest[8] = {5, 5, 5, 5, 6, 7, 8, 9};
constexpr uint8_t level_next_one[8] = {1, 2, 3, 3, 4, 5, 6, 7};
constexpr uint8_t level_next_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};

// Context increment of mvd prefix bin 1, 2, 3, 4 and later.
constexpr int mvd_prefix_inc(int bin) { return bin < 4 ? bin + 2 : 6; }

}  // namespace

int cabac_mvd_bins(zelk_cabac *cb, int ctx_base, int neighbour_sum, int mvd) {
    int mag = mvd < 0 ? -mvd : mvd;
    cabac_encode_bin(cb, ctx_base + (neighbour_sum > 2) + (neighbour_sum > 32), mag != 0);
    if (!mag)
        return 0;
    if (mag < 9) {
        for (int bin = 1; bin < mag; bin++)
            cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(bin), 1);
        cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(mag), 0);
    } else {
        for (int bin = 1; bin < 9; bin++)
            cabac_encode_bin(cb, ctx_base + mvd_prefix_inc(bin), 1);
        cabac_bypass_expgolomb(cb, 3, mag - 9);
    }
    cabac_bypass_bin(cb, mvd < 0);
    return mag < CABAC_MVD_STORE_MAX ? mag : CABAC_MVD_STORE_MAX;
}

void cabac_ref_idx_bins(zelk_cabac *cb, int ctx_inc, int ref) {
    ZELK_CHECK(ref >= 0 && ctx_inc >= 0 && ctx_inc <= 3);
    int ctx = 54 + ctx_inc;
    for (int i = 0; i < ref; i++) {
        cabac_encode_bin(cb, ctx, 1);
        ctx = i == 0 ? 58 : 59;
    }
    cabac_encode_bin(cb, ctx, 0);
}

void cabac_qp_delta_bins(zelk_cabac *cb, int ctx_inc, int d) {
    int k = cabac_qp_delta_code(d);
    int ctx = 60 + ctx_inc;
    for (int i = 0; i < k; i++) {
        cabac_encode_bin(cb, ctx, 1);
        ctx = i == 0 ? 62 : 63;
    }
    cabac_encode_bin(cb, ctx, 0);
}

void cabac_residual_bins(zelk_cabac *cb, int cat, const int16_t *levels, int last, int b_field) {
    // 8x8 blocks need the shared significance contexts of their own table.
    ZELK_CHECK(cat >= 0 && cat < ZELK_BLOCK_CAT_LUMA_8X8);
    int n = block_coefficients[cat];
    ZELK_CHECK(last >= 0 && last < n && levels[last] != 0);
    int sig = cabac_significant_base[b_field][cat];
    int last_ctx = cabac_last_base[b_field][cat];
    int16_t coded[64];
    int count = 0;
    for (int i = 0; i < n - 1; i++) {
        int nonzero = levels[i] != 0;
        cabac_encode_bin(cb, sig + i, nonzero);
        if (nonzero) {
            coded[count++] = levels[i];
            cabac_encode_bin(cb, last_ctx + i, i == last);
            if (i == last)
                break;
        }
    }
    if (last == n - 1)
        coded[count++] = levels[last];

    int ctx_level = cabac_level_base[cat];
    int g = 0;
    for (int i = count - 1; i >= 0; i--) {
        int level = coded[i];
        int v = (level < 0 ? -level : level) - 1;
        cabac_encode_bin(cb, ctx_level + level_ctx_first[g], v > 0);
        if (v > 0) {
            int rest = ctx_level + level_ctx_rest[g];
            int ones = (v < 14 ? v : 14) - 1;
            for (int j = 0; j < ones; j++)
                cabac_encode_bin(cb, rest, 1);
            if (v < 14)
                cabac_encode_bin(cb, rest, 0);
            else
                cabac_bypass_expgolomb(cb, 0, v - 14);
            g = level_next_more[g];
        } else {
            g = level_next_one[g];
        }
        cabac_bypass_bin(cb, level < 0);
    }
}

}  // namespace zelk
