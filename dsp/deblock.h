// Deblocking edge filters, boundary strength and the threshold tables.
// pix points at q0 of the first line: the column right of a vertical edge, the row below a
// horizontal one. Chroma planes hold U and V interleaved.
#pragma once
#include <array>
#include <cstdint>

#include "common/h264_tables.h"

namespace zelk {

// Normal filter (bS below 4): one bound per 4-line segment. Luma: tc0 -1 skips the segment.
// Chroma: the bound tC itself, 0 leaves the segment unchanged.
using deblock_edge_fn = void (*)(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
// Strong filter (bS 4).
using deblock_intra_fn = void (*)(uint8_t *pix, int stride, int alpha, int beta);
// Strengths of one macroblock from the cache (rows of 8 entries, the block (x, y) at 12 + x + 8 y):
// bs[0][e][i] for the left edge of block column e, row i; bs[1][e][i] for the top edge of block
// row e, column i. Gives 0, 1 or 2 only.
using deblock_strength_fn = void (*)(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                                     uint8_t bs[2][4][4], int mvy_limit, int bframe);

struct zelk_deblock_ops {
    deblock_edge_fn deblock_luma_vedge;
    deblock_edge_fn deblock_luma_hedge;
    deblock_edge_fn deblock_chroma_vedge;
    deblock_edge_fn deblock_chroma_hedge;
    deblock_intra_fn deblock_luma_intra_vedge;
    deblock_intra_fn deblock_luma_intra_hedge;
    deblock_intra_fn deblock_chroma_intra_vedge;
    deblock_intra_fn deblock_chroma_intra_hedge;
    deblock_strength_fn deblock_strength;
};

// Portable functions: the shared routines take the step across the edge (xstride) and the step
// from one line to the next (ystride).
void deblock_luma_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t tc0[4]);
void deblock_chroma_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t tc[4]);
void deblock_luma_intra_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta);
// horizontal: walk 16 single bytes (horizontal edge) instead of 8 U/V pairs (vertical edge).
void deblock_chroma_intra_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, int horizontal);

void deblock_luma_vedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_luma_hedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]);
void deblock_chroma_vedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void deblock_chroma_hedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]);
void deblock_luma_intra_vedge_c(uint8_t *pix, int stride, int alpha, int beta);
void deblock_luma_intra_hedge_c(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_intra_vedge_c(uint8_t *pix, int stride, int alpha, int beta);
void deblock_chroma_intra_hedge_c(uint8_t *pix, int stride, int alpha, int beta);
void deblock_strength_c(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                        uint8_t bs[2][4][4], int mvy_limit, int bframe);

// Portable functions first, then kernels by CPU flags (later stores win).
void deblock_ops_init(uint32_t cpu, zelk_deblock_ops *ops);

// Threshold tables indexed by indexA / indexB + DEBLOCK_TABLE_OFFSET, valid for indices -24..63:
// alpha', beta' and (-1, tC0 for bS 1..3) of index clip(i, 0, 51), with 0 thresholds and
// {-1, 0, 0, 0} below index 0.
inline constexpr int DEBLOCK_TABLE_OFFSET = 24;
inline constexpr int DEBLOCK_TABLE_SIZE = 88;

namespace detail {
constexpr int deblock_table_index(int i) {
    int idx = i - DEBLOCK_TABLE_OFFSET;
    return idx > 51 ? 51 : idx;
}
constexpr std::array<uint8_t, DEBLOCK_TABLE_SIZE> deblock_pad(const uint8_t (&t)[52]) {
    std::array<uint8_t, DEBLOCK_TABLE_SIZE> out{};
    for (int i = 0; i < DEBLOCK_TABLE_SIZE; i++) {
        int idx = deblock_table_index(i);
        out[i] = idx < 0 ? 0 : t[idx];
    }
    return out;
}
constexpr std::array<std::array<int8_t, 4>, DEBLOCK_TABLE_SIZE> deblock_pad_tc0() {
    std::array<std::array<int8_t, 4>, DEBLOCK_TABLE_SIZE> out{};
    for (int i = 0; i < DEBLOCK_TABLE_SIZE; i++) {
        int idx = deblock_table_index(i);
        out[i][0] = -1;
        for (int bs = 1; bs < 4; bs++)
            out[i][bs] = (int8_t)(idx < 0 ? 0 : h264::deblock_tc0[idx][bs - 1]);
    }
    return out;
}
}  // namespace detail

inline constexpr std::array<uint8_t, DEBLOCK_TABLE_SIZE> deblock_alpha_table = detail::deblock_pad(h264::deblock_alpha);
inline constexpr std::array<uint8_t, DEBLOCK_TABLE_SIZE> deblock_beta_table = detail::deblock_pad(h264::deblock_beta);
inline constexpr std::array<std::array<int8_t, 4>, DEBLOCK_TABLE_SIZE> deblock_tc0_table = detail::deblock_pad_tc0();

}  // namespace zelk
