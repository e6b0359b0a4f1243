// SIMD kernels of the pixel-metric table: SSD, variance, SSIM, SATD, SA8D, Hadamard AC energy
// and the intra three-mode SATD/SA8D scorers. Declarations only.
//
// MMX-class kernels (suffixes _mmx, _mmx2) are written with SSE2 instructions on 64-bit or
// narrower loads and never touch the MMX registers, so no EMMS is needed after them.
#pragma once
#include <cstdint>

namespace zelk {

#define ZELK_METRIC_CMP(name) int name(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
#define ZELK_METRIC_X3(name)                                                                                     \
    void name(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride, \
              int scores[3]);
#define ZELK_METRIC_X4(name)                                                                                     \
    void name(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3, \
              intptr_t stride, int scores[4]);
#define ZELK_METRIC_STAT(name) uint64_t name(const uint8_t *pix, intptr_t stride);
#define ZELK_METRIC_5(M, prefix, suffix)                                                                         \
    M(prefix##_16x16_##suffix) M(prefix##_16x8_##suffix) M(prefix##_8x16_##suffix) M(prefix##_8x8_##suffix)     \
    M(prefix##_8x4_##suffix)
#define ZELK_METRIC_6(M, prefix, suffix) ZELK_METRIC_5(M, prefix, suffix) M(prefix##_4x8_##suffix)
#define ZELK_METRIC_7(M, prefix, suffix) ZELK_METRIC_6(M, prefix, suffix) M(prefix##_4x4_##suffix)
#define ZELK_METRIC_AC(suffix)                                                                                   \
    ZELK_METRIC_STAT(hadamard_ac_energy_16x16_##suffix) ZELK_METRIC_STAT(hadamard_ac_energy_16x8_##suffix)      \
    ZELK_METRIC_STAT(hadamard_ac_energy_8x16_##suffix) ZELK_METRIC_STAT(hadamard_ac_energy_8x8_##suffix)
#define ZELK_METRIC_SATD(N, suffix) \
    ZELK_METRIC_##N(ZELK_METRIC_CMP, satd, suffix) ZELK_METRIC_##N(ZELK_METRIC_X3, satd_3ref, suffix) \
    ZELK_METRIC_##N(ZELK_METRIC_X4, satd_4ref, suffix)

// SSD, 8X16 down (16-wide SSD stays portable).
#define ZELK_METRIC_8WIDE(M, prefix, suffix) M(prefix##_8x16_##suffix) M(prefix##_8x8_##suffix) M(prefix##_8x4_##suffix)
#define ZELK_METRIC_8WIDE_4WIDE(M, prefix, suffix) \
    ZELK_METRIC_8WIDE(M, prefix, suffix) M(prefix##_4x8_##suffix) M(prefix##_4x4_##suffix)
ZELK_METRIC_8WIDE_4WIDE(ZELK_METRIC_CMP, ssd, mmx)
ZELK_METRIC_8WIDE(ZELK_METRIC_CMP, ssd, sse2)
ZELK_METRIC_8WIDE(ZELK_METRIC_CMP, ssd, sse2_bytesplit)
ZELK_METRIC_8WIDE_4WIDE(ZELK_METRIC_CMP, ssd, ssse3)

// Interleaved U/V SSD: width a multiple of 4 pairs (MMX2) or 8 pairs (SSE2).
uint64_t ssd_interleaved_uv_mmx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                 int width, int height);
uint64_t ssd_interleaved_uv_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                 int width, int height);

ZELK_METRIC_STAT(pixel_variance_16x16_mmx2)
ZELK_METRIC_STAT(pixel_variance_8x8_mmx2)
ZELK_METRIC_STAT(pixel_variance_16x16_sse2)
ZELK_METRIC_STAT(pixel_variance_8x8_sse2)

int diff_variance_8x8_sse2(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                           uint32_t *ssd);
int diff_variance_8x8_ssse3(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                            uint32_t *ssd);

void ssim_block_sums_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                          int sums[2][4]);
// Reads records 0..count of each row; the windows are added in order, as the portable function.
float ssim_from_sums_sse2(const int sum0[][4], const int sum1[][4], int count);

// SATD and its three- and four-reference forms.
ZELK_METRIC_SATD(7, mmx2)
ZELK_METRIC_SATD(6, sse2)
ZELK_METRIC_SATD(7, ssse3)
ZELK_METRIC_SATD(7, sse4)

// SA8D: exact at every level (no lane saturation).
ZELK_METRIC_CMP(sa8d_16x16_sse2)
ZELK_METRIC_CMP(sa8d_8x8_sse2)
ZELK_METRIC_CMP(sa8d_16x16_ssse3)
ZELK_METRIC_CMP(sa8d_8x8_ssse3)
ZELK_METRIC_CMP(sa8d_16x16_sse4)
ZELK_METRIC_CMP(sa8d_8x8_sse4)

// Hadamard AC energy: exact at every level (no lane saturation).
ZELK_METRIC_AC(mmx2)
ZELK_METRIC_AC(sse2)
ZELK_METRIC_AC(ssse3)
ZELK_METRIC_AC(sse4)

// Intra three-mode scorers: only the scores are written; dec is read, never written.
void intra_satd_3modes_16x16_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_chroma_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_4x4_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_16x16_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_chroma_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_4x4_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sa8d_3modes_8x8_sse2(const uint8_t *enc, const uint8_t *edge, int scores[3]);
void intra_sa8d_3modes_8x8_ssse3(const uint8_t *enc, const uint8_t *edge, int scores[3]);

#undef ZELK_METRIC_SATD
#undef ZELK_METRIC_AC
#undef ZELK_METRIC_8WIDE_4WIDE
#undef ZELK_METRIC_8WIDE
#undef ZELK_METRIC_7
#undef ZELK_METRIC_6
#undef ZELK_METRIC_5
#undef ZELK_METRIC_STAT
#undef ZELK_METRIC_X4
#undef ZELK_METRIC_X3
#undef ZELK_METRIC_CMP

}  // namespace zelk
