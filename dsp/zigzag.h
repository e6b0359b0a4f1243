// Coefficient scans: transposed coefficients into scan order (frame zig-zag or field scan),
// scanned differences for lossless blocks and the CAVLC split of a scanned 8x8 block, with
// their table, filler and portable functions.
#pragma once
#include <array>
#include <cstdint>

#include "common/h264_tables.h"

namespace zelk {

struct zelk_zigzag_ops {
    // level[k] = dct[scan[k]].
    void (*scan8x8)(int16_t level[64], const int16_t dct[64]);
    void (*scan4x4)(int16_t level[16], const int16_t dct[16]);
    // Scanned src - pred (src stride 16, pred stride 32); src is then copied over pred.
    // 1 when any difference is non-zero, else 0.
    int (*scan_diff8x8)(int16_t level[64], const uint8_t *src, uint8_t *pred);
    int (*scan_diff4x4)(int16_t level[16], const uint8_t *src, uint8_t *pred);
    // The same with the (0, 0) difference stored to *dc and level[0] = 0; the result covers
    // level[1..15].
    int (*scan_diff4x4_ac)(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc);
    // dst[i][j] = level[4j + i]; list i's non-zero flag (0 or 1) goes to
    // nnz[(i >> 1) * 8 + (i & 1)].
    void (*split8x8_for_cavlc)(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz);
};

// Frame scans, or field scans when b_interlaced; then the kernels the CPU flags allow.
void zigzag_ops_init(uint32_t cpu, zelk_zigzag_ops *ops, int b_interlaced);

// Scan orders as indices into the transposed layout: [0] frame zig-zag, [1] field scan.
template <int N>
constexpr std::array<uint8_t, N * N> scan_positions(const uint8_t (&xy)[N * N][2]) {
    std::array<uint8_t, N * N> order{};
    for (int k = 0; k < N * N; k++)
        order[k] = static_cast<uint8_t>(N * xy[k][0] + xy[k][1]);
    return order;
}
inline constexpr std::array<std::array<uint8_t, 16>, 2> scan_order_4x4 = {
    scan_positions<4>(h264::scan_4x4_frame), scan_positions<4>(h264::scan_4x4_field)};
inline constexpr std::array<std::array<uint8_t, 64>, 2> scan_order_8x8 = {
    scan_positions<8>(h264::scan_8x8_frame), scan_positions<8>(h264::scan_8x8_field)};

void scan8x8_frame_portable(int16_t level[64], const int16_t dct[64]);
void scan8x8_field_portable(int16_t level[64], const int16_t dct[64]);
void scan4x4_frame_portable(int16_t level[16], const int16_t dct[16]);
void scan4x4_field_portable(int16_t level[16], const int16_t dct[16]);
int scan_diff8x8_frame_portable(int16_t level[64], const uint8_t *src, uint8_t *pred);
int scan_diff8x8_field_portable(int16_t level[64], const uint8_t *src, uint8_t *pred);
int scan_diff4x4_frame_portable(int16_t level[16], const uint8_t *src, uint8_t *pred);
int scan_diff4x4_field_portable(int16_t level[16], const uint8_t *src, uint8_t *pred);
int scan_diff4x4_ac_frame_portable(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc);
int scan_diff4x4_ac_field_portable(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc);
void split8x8_for_cavlc_portable(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz);

}  // namespace zelk
