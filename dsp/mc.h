// Motion compensation and frame-level pixel functions: the table, its filler and the
// portable functions of every slot.
#pragma once
#include <cstdint>

#include "common/block_size.h"
#include "zelk.h"

namespace zelk {

struct zelk_weight;

// Weighting kernel of a width-indexed table: weights a block of the table entry's width;
// height is even. dst may equal src.
using mc_weight_fn = void (*)(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w,
                              int height);

// Width-indexed kernel tables have 8 entries indexed by width / 4: entry 0 serves width 2,
// entries 1..5 widths 4, 8, 12, 16, 20; entries 6 and 7 are null.
constexpr int MC_WIDTH_TABLE_SIZE = 8;

// Explicit weighted prediction of one reference plane. The first two fields are SIMD
// operands that weight_prepare fills; weight_functions == nullptr means no weighting.
struct alignas(16) zelk_weight {
    int16_t packed_factor[8];
    int16_t packed_offset[8];
    int32_t i_denom;   // log2 of the denominator, 0..7
    int32_t i_scale;   // 0..127
    int32_t i_offset;  // -128..127
    const mc_weight_fn *weight_functions;
};

// Two-source rounded mean (a + b + 1) >> 1, both sources with src_stride; height even.
using mc_avg2_fn = void (*)(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
// Block copy of a fixed width.
using mc_copy_fn = void (*)(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height);
// Bi-prediction average; weight applies to src1, 64 - weight to src2.
using mc_bipred_fn = void (*)(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                              int weight);

constexpr int MC_BIPRED_SIZES = 10;     // ZELK_BLOCK_16X16 .. ZELK_BLOCK_2X2
constexpr int MC_BLOCK_COPY_SIZES = 7;  // ZELK_BLOCK_16X16 .. ZELK_BLOCK_4X4; 16x16, 8x8, 4x4 filled

struct zelk_mc_ops {
    void (*luma_mc)(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                    int height, const zelk_weight *w);
    uint8_t *(*luma_mc_pointer)(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                                int width, int height, const zelk_weight *w);
    void (*chroma_mc)(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                      int width, int height);

    mc_bipred_fn bipred_avg[MC_BIPRED_SIZES];
    mc_copy_fn block_copy[MC_BLOCK_COPY_SIZES];
    mc_copy_fn block_copy_16x16_unaligned;

    void (*chroma_store_interleaved)(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v);
    void (*chroma_load_deinterleaved_enc)(uint8_t *dst, uint8_t *src, int src_stride);
    void (*chroma_load_deinterleaved_dec)(uint8_t *dst, uint8_t *src, int src_stride);

    void (*plane_copy)(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int width, int height);
    void (*plane_interleave_uv)(uint8_t *dst, int dst_stride, uint8_t *src_u, int stride_u, uint8_t *src_v,
                                int stride_v, int width, int height);
    void (*plane_deinterleave_uv)(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                  int src_stride, int width, int height);

    void (*halfpel_interpolate)(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                                int height, int16_t *scratch);

    void (*prefetch_enc_rows)(uint8_t *pix_y, int stride_y, uint8_t *pix_uv, int stride_uv, int mb_x);
    void (*prefetch_ref_rows)(uint8_t *pix, int stride, int parity);

    void (*copy_aligned_bytes)(void *dst, const void *src, int n);
    void (*zero_aligned_bytes)(void *dst, int n);

    void (*integral_row_h4)(uint16_t *sum, uint8_t *pix, int stride);
    void (*integral_row_h8)(uint16_t *sum, uint8_t *pix, int stride);
    void (*integral_sums_v4)(uint16_t *sum8, uint16_t *sum4, int stride);
    void (*integral_sums_v8)(uint16_t *sum8, int stride);

    void (*lowres_downscale)(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                             int src_stride, int dst_stride, int width, int height);

    const mc_weight_fn *weight_by_width;
    const mc_weight_fn *offset_add_by_width;
    const mc_weight_fn *offset_sub_by_width;
    void (*weight_prepare)(zelk_encoder *h, zelk_weight *w);

    void (*mbtree_propagate_amount)(int32_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                    uint16_t *inter_costs, uint16_t *inv_qscales, int count);
};

// Fills every slot with its portable function, then with the kernels the CPU flags allow.
void mc_ops_init(uint32_t cpu, zelk_mc_ops *table);

// Sub-position tables of quarter-pel luma, indexed by 4 * (mvy & 3) + (mvx & 3):
// which of the four planes (full, H, V, centre) feed the prediction.
extern const uint8_t qpel_first_plane[16];
extern const uint8_t qpel_second_plane[16];

// ---- Portable functions (mc.cpp) ----
void luma_mc_portable(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                      int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_portable(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                                  int width, int height, const zelk_weight *w);
void chroma_mc_portable(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                        int mvy, int width, int height);
// Two-source rounded mean of any width.
void pixel_avg2_portable(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int width, int height);

// ---- Averaging and weighting (mc_weight.cpp) ----
// Weighted bi-prediction loop: clip((a * weight + b * (64 - weight) + 32) >> 6).
void bipred_avg_weighted(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int weight, int width, int height);
// The bi-prediction average of the given block size: plain mean for weight 32, else weighted.
mc_bipred_fn bipred_avg_portable(int size);
// Generic explicit weighting of a width x height block; dst may equal src.
void weight_block(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int width,
                  int height);
// The portable width-indexed weighting table (all three weighting slots point to it).
extern const mc_weight_fn weight_table_portable[MC_WIDTH_TABLE_SIZE];
void weight_prepare_portable(zelk_encoder *h, zelk_weight *w);
// 16-bit-lane operands: factor = scale, offset = round | (offset << denom); a pure offset
// (scale = 2^denom) selects the offset tables with |offset| in every byte of packed_factor.
void weight_prepare_mmx2(zelk_encoder *h, zelk_weight *w);
// Rounding-high-multiply operands: factor = scale << (8 - denom), offset = offset; pure
// offsets as above.
void weight_prepare_ssse3(zelk_encoder *h, zelk_weight *w);

// ---- Copies, interleaving, prefetch (mc_copy.cpp) ----
mc_copy_fn block_copy_portable(int size);  // 16x16, 8x8, 4x4; nullptr for the other sizes
void chroma_store_interleaved_portable(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v);
void chroma_load_deinterleaved_enc_portable(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_dec_portable(uint8_t *dst, uint8_t *src, int src_stride);
void plane_copy_portable(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int width, int height);
void plane_interleave_uv_portable(uint8_t *dst, int dst_stride, uint8_t *src_u, int stride_u, uint8_t *src_v,
                                  int stride_v, int width, int height);
void plane_deinterleave_uv_portable(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                    int src_stride, int width, int height);
void prefetch_enc_rows_portable(uint8_t *pix_y, int stride_y, uint8_t *pix_uv, int stride_uv, int mb_x);
void prefetch_ref_rows_portable(uint8_t *pix, int stride, int parity);
void copy_aligned_bytes_portable(void *dst, const void *src, int n);
void zero_aligned_bytes_portable(void *dst, int n);

// ---- Macroblock-tree propagation (mc_propagate.cpp) ----
// Exact for every uint16 input (64-bit arithmetic; inverse quantiser scales of adaptive
// quantisation reach 65535); an intra cost of 0 gives 0.
void mbtree_propagate_amount_portable(int32_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                      uint16_t *inter_costs, uint16_t *inv_qscales, int count);

// ---- Half-pel planes (mc_halfpel.cpp) ----
// The centre plane is the exact 32-bit centre sample for every input, extreme
// alternating columns included; kernels are held to it bit for bit.
void halfpel_interpolate_portable(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                  int width, int height, int16_t *scratch);

// ---- Integral images of the exhaustive search (mc_integral.cpp) ----
void integral_row_h4_portable(uint16_t *sum, uint8_t *pix, int stride);
void integral_row_h8_portable(uint16_t *sum, uint8_t *pix, int stride);
void integral_sums_v4_portable(uint16_t *sum8, uint16_t *sum4, int stride);
void integral_sums_v8_portable(uint16_t *sum8, int stride);

// ---- Half-size downscale (mc_lowres.cpp) ----
void lowres_downscale_portable(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                               int src_stride, int dst_stride, int width, int height);

}  // namespace zelk
