/*
 * Puts transformed coefficients into scan order, takes source-minus-prediction differences in that
 * order, and splits 64 scanned levels into four interleaved lists, all with plain loops. Two
 * templates and an AC helper do the scanning, and the exported portable functions bind them to a
 * block size and a frame or field order. zigzag_ops_init first stores these functions in the
 * caller's table, then overwrites slots with x86 kernels according to the CPU flags. It has to run
 * before anything is called through the table. The difference functions also replace pred with
 * src, so a repeated call on the same block yields zeros.
 */
#include "dsp/zigzag.h"

#include <cstring>

#include "dsp/x86/zigzag.h"
#include "zelk.h"

namespace zelk {

namespace {

// Row strides in bytes. They have to match FENC and FDEC of the SSSE3 kernels, since either
// version can fill the same slot.
constexpr int SRC_STRIDE = 16;
constexpr int DST_STRIDE = 32;

// The reads jump around dct while level is written in sequence, so the two arrays must not
// overlap.
template <int N>
void scan(int16_t *level, const int16_t *dct, const std::array<uint8_t, N * N> &order) {
    for (int k = 0; k < N * N; k++)
        level[k] = dct[order[k]];
}

// Differences in scan order: entry k's coefficient index p is position (p / N, p % N).
template <int N>
int scan_diff(int16_t *level, const uint8_t *src, uint8_t *pred, const std::array<uint8_t, N * N> &order) {
    // Collects the differences with OR, not a sum, because values such as 3 and -3 would cancel
    // out in a sum.
    int nonzero = 0;
    for (int k = 0; k < N * N; k++) {
        // The order indexes the transposed layout, so the quotient is the column and the remainder
        // the row. For N = 4, index 6 is x = 1, y = 2, which reads src[33] and pred[65].
        int x = order[k] / N, y = order[k] % N;
        level[k] = static_cast<int16_t>(src[SRC_STRIDE * y + x] - pred[DST_STRIDE * y + x]);
        nonzero |= level[k];
    }
    // Copied only after the whole scan: the scan visits rows out of order, and a row copied early
    // would give zero differences for its remaining pixels.
    for (int y = 0; y < N; y++)
        memcpy(pred + DST_STRIDE * y, src + SRC_STRIDE * y, N);
    return nonzero != 0;
}

int scan_diff_ac(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc,
                 const std::array<uint8_t, 16> &order) {
    // The returned flag is dropped because it includes the DC difference; the loop below
    // recomputes it from levels 1..15.
    scan_diff<4>(level, src, pred, order);
    *dc = level[0];
    level[0] = 0;
    int nonzero = 0;
    for (int k = 1; k < 16; k++)
        nonzero |= level[k];
    return nonzero != 0;
}

}  // namespace

void scan8x8_frame_portable(int16_t level[64], const int16_t dct[64]) {
    scan<8>(level, dct, scan_order_8x8[0]);
}
void scan8x8_field_portable(int16_t level[64], const int16_t dct[64]) {
    scan<8>(level, dct, scan_order_8x8[1]);
}
void scan4x4_frame_portable(int16_t level[16], const int16_t dct[16]) {
    scan<4>(level, dct, scan_order_4x4[0]);
}
void scan4x4_field_portable(int16_t level[16], const int16_t dct[16]) {
    scan<4>(level, dct, scan_order_4x4[1]);
}

int scan_diff8x8_frame_portable(int16_t level[64], const uint8_t *src, uint8_t *pred) {
    return scan_diff<8>(level, src, pred, scan_order_8x8[0]);
}
int scan_diff8x8_field_portable(int16_t level[64], const uint8_t *src, uint8_t *pred) {
    return scan_diff<8>(level, src, pred, scan_order_8x8[1]);
}
int scan_diff4x4_frame_portable(int16_t level[16], const uint8_t *src, uint8_t *pred) {
    return scan_diff<4>(level, src, pred, scan_order_4x4[0]);
}
int scan_diff4x4_field_portable(int16_t level[16], const uint8_t *src, uint8_t *pred) {
    return scan_diff<4>(level, src, pred, scan_order_4x4[1]);
}
int scan_diff4x4_ac_frame_portable(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc) {
    return scan_diff_ac(level, src, pred, dc, scan_order_4x4[0]);
}
int scan_diff4x4_ac_field_portable(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc) {
    return scan_diff_ac(level, src, pred, dc, scan_order_4x4[1]);
}

// Deals the levels out in turn: list 1 receives levels 1, 5, 9 and so on up to 61.
void split8x8_for_cavlc_portable(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz) {
    for (int i = 0; i < 4; i++) {
        int nonzero = 0;
        for (int j = 0; j < 16; j++) {
            dst[i][j] = level[4 * j + i];
            nonzero |= dst[i][j];
        }
        // The four flags land at offsets 0, 1, 8 and 9, a 2x2 square in a grid with rows of 8
        // bytes; the other bytes of nnz are left alone.
        nnz[(i >> 1) * 8 + (i & 1)] = nonzero != 0;
    }
}

void zigzag_ops_init(uint32_t cpu, zelk_zigzag_ops *ops, int b_interlaced) {
    // Kernels replace the portable functions in increasing instruction-set order; the last
    // store that applies wins. The MMX-class kernels use the low halves of XMM registers, not
    // MMX registers, so nothing needs EMMS after them.
    if (b_interlaced) {
        // Every slot gets a portable function first, so one without a matching kernel is still
        // callable. scan_diff8x8 keeps its portable version in both modes.
        ops->scan8x8 = scan8x8_field_portable;
        ops->scan4x4 = scan4x4_field_portable;
        ops->scan_diff8x8 = scan_diff8x8_field_portable;
        ops->scan_diff4x4 = scan_diff4x4_field_portable;
        ops->scan_diff4x4_ac = scan_diff4x4_ac_field_portable;
        if (cpu & ZELK_CPU_MMX2) {
            ops->scan8x8 = scan8x8_field_mmx2;
            ops->scan4x4 = scan4x4_field_mmx2;
        }
        // Only the 4x4 differences change here; the two field scans stay as the MMX2 test left
        // them.
        if (cpu & ZELK_CPU_SSSE3) {
            ops->scan_diff4x4 = scan_diff4x4_field_ssse3;
            ops->scan_diff4x4_ac = scan_diff4x4_ac_field_ssse3;
        }
    } else {
        ops->scan8x8 = scan8x8_frame_portable;
        ops->scan4x4 = scan4x4_frame_portable;
        ops->scan_diff8x8 = scan_diff8x8_frame_portable;
        ops->scan_diff4x4 = scan_diff4x4_frame_portable;
        ops->scan_diff4x4_ac = scan_diff4x4_ac_frame_portable;
        if (cpu & ZELK_CPU_MMX)
            ops->scan4x4 = scan4x4_frame_mmx;
        // The 8x8 frame scan has a kernel from SSSE3 only: the MMX2 and SSE2 ones measured
        // 1.1-1.5x the portable copy (bench/README.md).
        if (cpu & ZELK_CPU_SSSE3) {
            ops->scan8x8 = scan8x8_frame_ssse3;
            ops->scan_diff4x4 = scan_diff4x4_frame_ssse3;
            ops->scan_diff4x4_ac = scan_diff4x4_ac_frame_ssse3;
            // The SSSE3 4x4 scan needs both flags, hence the nesting; with SSSE3 alone the slot
            // keeps the MMX-class kernel or the portable function chosen above.
            if (cpu & ZELK_CPU_FASTSHUFFLE)
                ops->scan4x4 = scan4x4_frame_ssse3;
        }
    }

    // One kernel at most: the FastShuffle one if that flag is set, else the MMX one.
    ops->split8x8_for_cavlc = split8x8_for_cavlc_portable;
    // Chosen outside the interlace branches because the split works on levels already in scan
    // order and is the same for frame and field.
    if (cpu & ZELK_CPU_FASTSHUFFLE)
        ops->split8x8_for_cavlc = split8x8_for_cavlc_sse2;
    else if (cpu & ZELK_CPU_MMX)
        ops->split8x8_for_cavlc = split8x8_for_cavlc_mmx;
}

}  // namespace zelk
