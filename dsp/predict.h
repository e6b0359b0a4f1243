// Intra predictors (16x16, chroma 8x8, 8x8 and 4x4 luma) and the 8x8 reference-sample filter.
// Predictors write into the reconstruction buffer (row stride FDEC_STRIDE) from the neighbour
// pixels already there: top row dst[x - 32], left column dst[32 y - 1], top-left dst[-33].
// They never test availability; the caller picks a mode whose samples exist.
#pragma once
#include <cstdint>

#include "dsp/pixel_layout.h"

namespace zelk {

enum {
    ZELK_PRED_16X16_V = 0,
    ZELK_PRED_16X16_H = 1,
    ZELK_PRED_16X16_DC = 2,
    ZELK_PRED_16X16_PLANE = 3,
    ZELK_PRED_16X16_DC_LEFT = 4,
    ZELK_PRED_16X16_DC_TOP = 5,
    ZELK_PRED_16X16_DC_128 = 6,
};

enum {
    ZELK_PRED_CHROMA_DC = 0,
    ZELK_PRED_CHROMA_H = 1,
    ZELK_PRED_CHROMA_V = 2,
    ZELK_PRED_CHROMA_PLANE = 3,
    ZELK_PRED_CHROMA_DC_LEFT = 4,
    ZELK_PRED_CHROMA_DC_TOP = 5,
    ZELK_PRED_CHROMA_DC_128 = 6,
};

enum {
    ZELK_PRED_8X8_V = 0,
    ZELK_PRED_8X8_H = 1,
    ZELK_PRED_8X8_DC = 2,
    ZELK_PRED_8X8_DDL = 3,
    ZELK_PRED_8X8_DDR = 4,
    ZELK_PRED_8X8_VR = 5,
    ZELK_PRED_8X8_HD = 6,
    ZELK_PRED_8X8_VL = 7,
    ZELK_PRED_8X8_HU = 8,
    ZELK_PRED_8X8_DC_LEFT = 9,
    ZELK_PRED_8X8_DC_TOP = 10,
    ZELK_PRED_8X8_DC_128 = 11,
};

enum {
    ZELK_PRED_4X4_V = 0,
    ZELK_PRED_4X4_H = 1,
    ZELK_PRED_4X4_DC = 2,
    ZELK_PRED_4X4_DDL = 3,
    ZELK_PRED_4X4_DDR = 4,
    ZELK_PRED_4X4_VR = 5,
    ZELK_PRED_4X4_HD = 6,
    ZELK_PRED_4X4_VL = 7,
    ZELK_PRED_4X4_HU = 8,
    ZELK_PRED_4X4_DC_LEFT = 9,
    ZELK_PRED_4X4_DC_TOP = 10,
    ZELK_PRED_4X4_DC_128 = 11,
};

// Bits of the `needed` argument of the 8x8 edge filter.
inline constexpr int ZELK_EDGE_LEFT = 1;      // left column and top-left corner
inline constexpr int ZELK_EDGE_TOP = 2;       // top row
inline constexpr int ZELK_EDGE_TOPRIGHT = 4;  // top-right row

// Filtered 8x8 reference samples: edge[14 - y] = left y (y = 0..7), edge[15] = top-left,
// edge[16 + x] = top x (x = 0..15), edge[32] = edge[31]; edge[0..6] unused.
inline constexpr int ZELK_EDGE_SIZE = 33;

using predict_fn = void (*)(uint8_t *dst);
using predict_8x8_fn = void (*)(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
using predict_8x8_filter_fn = void (*)(const uint8_t *src, uint8_t edge[ZELK_EDGE_SIZE], int neighbours,
                                       int needed);

struct zelk_predict_ops {
    predict_fn predict_16x16[7];
    predict_fn predict_chroma[7];
    predict_8x8_fn predict_8x8[12];
    predict_fn predict_4x4[12];
    predict_8x8_filter_fn predict_8x8_edge_filter;
};

// Table fillers: portable predictors first, then kernels by CPU flags (later stores win).
// Encoder open calls them in the order 16x16, chroma, 8x8, 4x4.
void predict_16x16_ops_init(uint32_t cpu, predict_fn table[7]);
void predict_chroma_ops_init(uint32_t cpu, predict_fn table[7]);
void predict_8x8_ops_init(uint32_t cpu, predict_8x8_fn table[12], predict_8x8_filter_fn *edge_filter);
void predict_4x4_ops_init(uint32_t cpu, predict_fn table[12]);

// Portable predictors.
void predict_16x16_v_c(uint8_t *dst);
void predict_16x16_h_c(uint8_t *dst);
void predict_16x16_dc_c(uint8_t *dst);
void predict_16x16_plane_c(uint8_t *dst);
void predict_16x16_dc_left_c(uint8_t *dst);
void predict_16x16_dc_top_c(uint8_t *dst);
void predict_16x16_dc_128_c(uint8_t *dst);

void predict_chroma_dc_c(uint8_t *dst);
void predict_chroma_h_c(uint8_t *dst);
void predict_chroma_v_c(uint8_t *dst);
void predict_chroma_plane_c(uint8_t *dst);
void predict_chroma_dc_left_c(uint8_t *dst);
void predict_chroma_dc_top_c(uint8_t *dst);
void predict_chroma_dc_128_c(uint8_t *dst);

void predict_8x8_v_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_h_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_dc_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_ddl_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_ddr_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_vr_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_hd_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_vl_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_hu_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_dc_left_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_dc_top_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_dc_128_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]);
void predict_8x8_edge_filter_c(const uint8_t *src, uint8_t edge[ZELK_EDGE_SIZE], int neighbours, int needed);

void predict_4x4_v_c(uint8_t *dst);
void predict_4x4_h_c(uint8_t *dst);
void predict_4x4_dc_c(uint8_t *dst);
void predict_4x4_ddl_c(uint8_t *dst);
void predict_4x4_ddr_c(uint8_t *dst);
void predict_4x4_vr_c(uint8_t *dst);
void predict_4x4_hd_c(uint8_t *dst);
void predict_4x4_vl_c(uint8_t *dst);
void predict_4x4_hu_c(uint8_t *dst);
void predict_4x4_dc_left_c(uint8_t *dst);
void predict_4x4_dc_top_c(uint8_t *dst);
void predict_4x4_dc_128_c(uint8_t *dst);

}  // namespace zelk
