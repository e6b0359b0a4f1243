// Intra prediction kernels (declarations only).
#pragma once
#include <cstdint>

namespace zelk {

// MMX-class kernels, written with SSE2 intrinsics (mostly on 64-bit halves).
void predict_chroma_dc_left_mmx(uint8_t *dst);
void predict_chroma_dc_top_mmx2(uint8_t *dst);
// Neighbours are read from the row above and the column left of dst, at a fixed stride of
// FDEC_STRIDE, so they must be in place before the call.
void predict_chroma_dc_mmx2(uint8_t *dst);
void predict_8x8_hd_mmx2(uint8_t *dst, const uint8_t edge[33]);
// Fills the edge array for the 8x8 predictors: left samples bottom to top in edge[7..14], corner
// in edge[15], top and top-right from edge[16]. Only parts selected by needed are written, so
// request what the chosen mode reads.
void predict_8x8_edge_filter_mmx2(const uint8_t *src, uint8_t edge[33], int neighbours, int needed);
void predict_4x4_dc_mmx2(uint8_t *dst);
// Loads 8 bytes above the block, so the 4 top-right samples must hold valid values.
void predict_4x4_ddl_mmx2(uint8_t *dst);
void predict_4x4_ddr_mmx2(uint8_t *dst);
void predict_4x4_vr_mmx2(uint8_t *dst);
void predict_4x4_hd_mmx2(uint8_t *dst);
void predict_4x4_vl_mmx2(uint8_t *dst);
// Uses the left column alone and repeats its last sample past the end.
void predict_4x4_hu_mmx2(uint8_t *dst);

// SSE2
void predict_16x16_plane_sse2(uint8_t *dst);
void predict_chroma_plane_sse2(uint8_t *dst);
void predict_8x8_ddl_sse2(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_ddr_sse2(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_vr_sse2(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_vl_sse2(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_hd_sse2(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_hu_sse2(uint8_t *dst, const uint8_t edge[33]);

// SSSE3
void predict_16x16_plane_ssse3(uint8_t *dst);
void predict_chroma_plane_ssse3(uint8_t *dst);
void predict_8x8_hd_ssse3(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_hu_ssse3(uint8_t *dst, const uint8_t edge[33]);
void predict_8x8_edge_filter_ssse3(const uint8_t *src, uint8_t edge[33], int neighbours, int needed);
void predict_4x4_ddr_ssse3(uint8_t *dst);
void predict_4x4_vr_ssse3(uint8_t *dst);
void predict_4x4_hd_ssse3(uint8_t *dst);

}  // namespace zelk
