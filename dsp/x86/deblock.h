// Deblocking kernels (declarations only).
#pragma once
#include <cstdint>

namespace zelk {

// MMX-class kernel, written with SSE2 intrinsics; bs may be unaligned.
void deblock_strength_mmx2(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe);
// bs is 16-byte aligned.
void deblock_strength_sse2(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe);
void deblock_strength_ssse3(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                            uint8_t bs[2][4][4], int mvy_limit, int bframe);

// Edge filters on whole 16-byte rows (horizontal edges) or transposed rows (vertical edges).
void deblock_luma_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_luma_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_chroma_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void deblock_chroma_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void deblock_luma_intra_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_luma_intra_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_intra_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_intra_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta);

}  // namespace zelk
