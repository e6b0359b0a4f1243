// SIMD kernels of the frame-level motion-compensation slots: half-pel planes, integral
// images, half-size downscale, plane and chroma interleaving, prefetch and
// the macroblock-tree propagation amount. Declarations only.
//
// The MMX- and MMX2-named kernels are SSE2 code on 64-bit halves: they use no MMX
// registers and leave no MMX state behind.
#pragma once
#include <cstdint>

namespace zelk {

// ---- Half-pel planes ----
// Row drivers: vertical row with a 16-bit row in scratch, centre row from it, horizontal row.
void halfpel_interpolate_mmx2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                              int height, int16_t *scratch);
void halfpel_interpolate_sse2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride, int width,
                              int height, int16_t *scratch);
void halfpel_interpolate_sse2_misalign(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                       int width, int height, int16_t *scratch);
// Whole-region kernels: all intermediate values in registers, scratch unused.
void halfpel_interpolate_region_sse2(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                     int width, int height, int16_t *scratch);
void halfpel_interpolate_region_ssse3(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                      int width, int height, int16_t *scratch);

// ---- Integral images ----
void integral_sums_v4_mmx(uint16_t *sum8, uint16_t *sum4, int stride);
void integral_sums_v8_mmx(uint16_t *sum8, int stride);
void integral_sums_v4_sse2(uint16_t *sum8, uint16_t *sum4, int stride);
void integral_sums_v8_sse2(uint16_t *sum8, int stride);
void integral_sums_v4_ssse3(uint16_t *sum8, uint16_t *sum4, int stride);
void integral_row_h4_sse4(uint16_t *sum, uint8_t *pix, int stride);
void integral_row_h8_sse4(uint16_t *sum, uint8_t *pix, int stride);

// ---- Half-size downscale ----
void lowres_downscale_mmx2(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                           int src_stride, int dst_stride, int width, int height);
void lowres_downscale_sse2(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                           int src_stride, int dst_stride, int width, int height);
void lowres_downscale_ssse3(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                            int src_stride, int dst_stride, int width, int height);

// ---- Chroma between the interleaved and the separate layouts ----
void chroma_store_interleaved_mmx2(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v);
void chroma_store_interleaved_sse2(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v);
void chroma_load_deinterleaved_enc_mmx2(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_enc_sse2(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_enc_ssse3(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_dec_mmx2(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_dec_sse2(uint8_t *dst, uint8_t *src, int src_stride);
void chroma_load_deinterleaved_dec_ssse3(uint8_t *dst, uint8_t *src, int src_stride);

// ---- Plane interleave and deinterleave ----
void plane_interleave_uv_mmx2(uint8_t *dst, int dst_stride, uint8_t *src_u, int stride_u, uint8_t *src_v,
                              int stride_v, int width, int height);
void plane_deinterleave_uv_mmx2(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                int src_stride, int width, int height);
void plane_deinterleave_uv_sse2(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                int src_stride, int width, int height);
void plane_deinterleave_uv_ssse3(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                 int src_stride, int width, int height);

// ---- Prefetch hints ----
void prefetch_enc_rows_mmx2(uint8_t *pix_y, int stride_y, uint8_t *pix_uv, int stride_uv, int mb_x);
void prefetch_ref_rows_mmx2(uint8_t *pix, int stride, int parity);

// ---- Macroblock-tree propagation ----
// Exact for every uint16 input: the quotient is taken in double precision, where the
// product (below 2^41) is exact and the rounding never crosses an integer.
void mbtree_propagate_amount_sse2(int32_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                  uint16_t *inter_costs, uint16_t *inv_qscales, int count);

}  // namespace zelk
