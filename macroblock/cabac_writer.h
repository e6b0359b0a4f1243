// Binarisations of the CABAC macroblock layer that need no neighbour record:
// motion vector differences, reference indices, quantiser changes and
// residual blocks. The context increments come from the caller.
#pragma once
#include <cstdint>

#include "common/h264_tables.h"
#include "macroblock/cabac.h"

struct zelk_encoder;

namespace zelk {

// Context bases of the two mvd components.
constexpr int CABAC_CTX_MVD_X = 40;
constexpr int CABAC_CTX_MVD_Y = 47;

// Stored mvd magnitudes are capped here: above it the context no longer changes.
constexpr int CABAC_MVD_STORE_MAX = 33;

// One mvd component: the unary prefix (capped at 9) at ctx_base, with the
// first bin's increment from neighbour_sum (the left and top stored
// magnitudes added), the order-3 Exp-Golomb suffix and the sign. Returns
// min(|mvd|, 33), the magnitude to store.
int cabac_mvd_bins(zelk_cabac *cb, int ctx_base, int neighbour_sum, int mvd);

// ref_idx in unary: first bin at 54 + ctx_inc (0..3), the second at 58, later ones at 59.
void cabac_ref_idx_bins(zelk_cabac *cb, int ctx_inc, int ref);

// Unary code number of a quantiser change d (-51..51), sent modulo 52 within -26..25.
constexpr int cabac_qp_delta_code(int d) {
    int k = d > 0 ? 2 * d - 1 : -2 * d;
    return k != 52 && k > 50 ? 103 - k : k;
}

// mb_qp_delta: first bin at 60 + ctx_inc (0 or 1), the second at 62, later ones at 63.
void cabac_qp_delta_bins(zelk_cabac *cb, int ctx_inc, int d);

// Context bases by residual category 0..5.
extern const int16_t cabac_significant_base[2][6];  // [field][cat]
extern const int16_t cabac_last_base[2][6];
extern const int16_t cabac_level_base[6];

// Context increments of the significance and last flags of 8x8 blocks by scan
// position 0..62; b_field picks the field-coded significance column.
inline const uint8_t *cabac_significant_8x8_offsets(int b_field) {
    return h264::cabac_significant_8x8_inc[b_field ? 1 : 0];
}
inline const uint8_t *cabac_last_8x8_offsets() { return h264::cabac_last_8x8_inc; }

// Significance map, last flags and levels of one block of category cat
// (levels in scan order, AC categories from their first AC level), last the
// index of its last non-zero level; b_field picks the field contexts. The
// coded_block_flag is the caller's. 8x8 blocks (category 5) share contexts
// through per-position offsets, the standard's ones (frame or field column, as
// b_field picks) unless others are given; the other categories take none.
void cabac_residual_bins(zelk_cabac *cb, int cat, const int16_t *levels, int last, int b_field,
                         const uint8_t *sig_offsets = nullptr, const uint8_t *last_offsets = nullptr);

// ---- the macroblock layer ----

// mb_skip_flag of the current macroblock on the context's coder.
void cabac_write_skip_flag(zelk_encoder *h, int flag);

// One macroblock layer (not for skipped macroblocks).
void cabac_write_macroblock(zelk_encoder *h, zelk_cabac *cb);

// The intra part of mb_type with its six contexts.
void cabac_write_intra_type(zelk_encoder *h, zelk_cabac *cb, int kind, int ctx0, int ctx1, int ctx2, int ctx3,
                            int ctx4, int ctx5);

// ref_idx of the partition at luma block idx.
void cabac_write_ref_idx(zelk_encoder *h, zelk_cabac *cb, int list, int idx);

// mvd of the partition at luma block idx, width in 4x4 blocks; returns the
// stored pair (min(|y|, 33) << 8) + min(|x|, 33).
int cabac_write_mvd(zelk_encoder *h, zelk_cabac *cb, int list, int idx, int width);

// One residual block of category cat (0..5) with a non-zero level.
void cabac_write_residual(zelk_encoder *h, zelk_cabac *cb, int cat, const int16_t *levels);

}  // namespace zelk
