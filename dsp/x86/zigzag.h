// Coefficient-scan kernels (declarations; see common/zigzag.h for the slots they fill).
#pragma once
#include <array>
#include <cstdint>

#include "dsp/zigzag.h"

namespace zelk {

// The scan order the kernels gather by: N of 4 or 8, frame or field.
template <int N, bool FIELD>
constexpr const std::array<uint8_t, N * N> &scan_order() {
    if constexpr (N == 8)
        return scan_order_8x8[FIELD];
    else
        return scan_order_4x4[FIELD];
}

// MMX-class kernels, written with SSE2 on 64-bit halves; SSE2.
void scan4x4_frame_mmx(int16_t level[16], const int16_t dct[16]);
void scan4x4_field_mmx2(int16_t level[16], const int16_t dct[16]);
void scan8x8_field_mmx2(int16_t level[64], const int16_t dct[64]);
void split8x8_for_cavlc_mmx(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz);
// The fast-shuffle kernel: full-width SSE2 word shuffles.
void split8x8_for_cavlc_sse2(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz);

// SSSE3.
void scan8x8_frame_ssse3(int16_t level[64], const int16_t dct[64]);
void scan4x4_frame_ssse3(int16_t level[16], const int16_t dct[16]);
int scan_diff4x4_frame_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred);
int scan_diff4x4_field_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred);
int scan_diff4x4_ac_frame_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc);
int scan_diff4x4_ac_field_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc);

}  // namespace zelk
