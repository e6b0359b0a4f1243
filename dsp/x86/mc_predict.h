// SIMD kernels of motion compensation: quarter-pel luma and eighth-pel chroma
// prediction, two-source averages, block copies, bi-prediction averages and explicit
// weighting with their width-indexed tables. Declarations only.
//
// "mmx"/"mmx2" kernels work on 64-bit halves of SSE2 registers (no MMX registers, so
// no EMMS is ever needed).
#pragma once
#include <cstdint>

#include "dsp/mc.h"

namespace zelk {

// ---- Quarter-pel luma prediction (drivers over the tables below) ----
void luma_mc_mmx2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                  int height, const zelk_weight *w);
void luma_mc_sse2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                  int height, const zelk_weight *w);
void luma_mc_cache64_sse2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                          int width, int height, const zelk_weight *w);
void luma_mc_cache64_ssse3(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                           int width, int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_mmx2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                              int width, int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                              int width, int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_misalign_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                       int mvy, int width, int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_cache64_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                      int mvy, int width, int height, const zelk_weight *w);
uint8_t *luma_mc_pointer_cache64_ssse3(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                       int mvy, int width, int height, const zelk_weight *w);

// ---- Eighth-pel chroma prediction ----
// mmx2 and ssse3 write 4 bytes per row and plane for width 2; sse2 hands width 2 to mmx2.
void chroma_mc_mmx2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                    int width, int height);
void chroma_mc_sse2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                    int width, int height);
void chroma_mc_misalign_sse2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                             int mvy, int width, int height);
void chroma_mc_ssse3(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                     int width, int height);
void chroma_mc_cache64_ssse3(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                             int mvy, int width, int height);

// ---- Two-source averages (a + b + 1) >> 1, both sources with src_stride ----
void avg2_w4_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w8_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w12_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w16_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w20_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w20_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w20_misalign_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
// Cache-line split forms: aligned loads when a src1 row would cross a 64-byte line.
void avg2_w8_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w16_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
void avg2_w20_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);
// The split path needs src2 = src1 or src1 + 1 modulo 16 (planes in phase) and a stride
// that is a multiple of 16; otherwise it falls back to unaligned loads.
void avg2_w16_cache64_ssse3(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height);

// ---- Block copies used by luma_mc ----
void copy_w4_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height);
void copy_w8_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height);
void copy_w16_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height);
void copy_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height);

// Width-indexed tables (entry = width / 4) of the luma drivers.
extern const mc_avg2_fn source_avg_by_width_mmx2[MC_WIDTH_TABLE_SIZE];
extern const mc_avg2_fn source_avg_by_width_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_avg2_fn source_avg_by_width_misalign_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_avg2_fn source_avg_by_width_cache64_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_avg2_fn source_avg_by_width_cache64_ssse3[MC_WIDTH_TABLE_SIZE];
extern const mc_copy_fn source_copy_by_width_mmx[MC_WIDTH_TABLE_SIZE];
extern const mc_copy_fn source_copy_by_width_sse2[MC_WIDTH_TABLE_SIZE];

// ---- Bi-prediction averages, indexed by block size (null where the level has none) ----
extern const mc_bipred_fn bipred_avg_mmx2[MC_BIPRED_SIZES];   // 16x16 .. 4x2
extern const mc_bipred_fn bipred_avg_sse2[MC_BIPRED_SIZES];   // 16x16 .. 8x4
extern const mc_bipred_fn bipred_avg_ssse3[MC_BIPRED_SIZES];  // 16x16 .. 4x2

// ---- Explicit weighting ----
void weight_w4_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w8_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w12_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w16_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w20_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w8_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w20_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w4_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w8_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w16_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);
void weight_w20_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height);

// Weighting tables (entry = width / 4; entry 0 serves width 2).
extern const mc_weight_fn weight_table_mmx2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn offset_add_table_mmx2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn offset_sub_table_mmx2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn weight_table_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn offset_add_table_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn offset_sub_table_sse2[MC_WIDTH_TABLE_SIZE];
extern const mc_weight_fn weight_table_ssse3[MC_WIDTH_TABLE_SIZE];

}  // namespace zelk
