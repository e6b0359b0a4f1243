// Pixel metrics: the table of block metrics, its filler, the comparison selector and the
// portable function of every slot, plus the whole-plane PSNR and SSIM helpers.
#pragma once
#include <cstdint>

#include "common/block_size.h"
#include "zelk.h"

namespace zelk {

constexpr int PIXEL_SIZES = 7;           // ZELK_BLOCK_16X16 .. ZELK_BLOCK_4X4
constexpr int PIXEL_LARGE_SIZES = 4;     // ZELK_BLOCK_16X16 .. ZELK_BLOCK_8X8

// Block metric of two blocks (symmetric). Results are non-negative.
using pixel_cmp_fn = int (*)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
// Metric of one source block (stride 16) against three or four candidates sharing one stride;
// scores[i] belongs to ref_i.
using pixel_cmp_x3_fn = void (*)(const uint8_t *enc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                                 intptr_t ref_stride, int scores[3]);
using pixel_cmp_x4_fn = void (*)(const uint8_t *enc, const uint8_t *ref0, const uint8_t *ref1, const uint8_t *ref2,
                                 const uint8_t *ref3, intptr_t ref_stride, int scores[4]);
// One block's statistics packed in 64 bits.
using pixel_stat_fn = uint64_t (*)(const uint8_t *pix, intptr_t stride);
// SSD of d = enc - dec written to *ssd; returns SSD - (sum of d)^2 / 64.
using pixel_diff_var_fn = int (*)(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                                  uint32_t *ssd);
// SSD of interleaved U/V data, width in pairs: U sum in the low 32 bits, V sum in the high.
using pixel_ssd_uv_fn = uint64_t (*)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                     int width, int height);
// SSIM sums (sum a, sum b, sum a^2 + b^2, sum ab) of the two 4x4 blocks at columns 0-3 and 4-7.
using pixel_ssim_sums_fn = void (*)(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                    int sums[2][4]);
// Sum of the SSIM of count (1..4) windows of two consecutive rows of block sums.
using pixel_ssim_end_fn = float (*)(const int sum0[][4], const int sum1[][4], int count);
// Exhaustive-search candidate filter: writes the positions whose sum bound plus cost is below
// threshold to list, in increasing order, and returns their number.
using pixel_dc_filter_fn = int (*)(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs,
                                   int16_t *list, int count, int threshold);
// Scores of an intra block's first three modes against the source block (stride 16); the
// 16x16, chroma and 4x4 forms predict into dec (stride 32), whose content is undefined after.
using pixel_intra_3modes_fn = void (*)(const uint8_t *enc, uint8_t *dec, int scores[3]);
// 8x8 form: predicts from the filtered edge array.
using pixel_intra_3modes_8x8_fn = void (*)(const uint8_t *enc, const uint8_t *edge, int scores[3]);

struct zelk_pixel_ops {
    pixel_cmp_fn sad[PIXEL_SIZES];           // 16-wide: pix1 rows 16-byte aligned
    pixel_cmp_fn ssd[PIXEL_SIZES];
    pixel_cmp_fn satd[PIXEL_SIZES];
    pixel_cmp_fn sa8d[PIXEL_LARGE_SIZES];    // 16X16 and 8X8 only

    // Derived by pixel_cmp_select.
    pixel_cmp_fn mode_cmp[PIXEL_SIZES];      // both blocks' rows 16-byte aligned
    pixel_cmp_fn mode_cmp_unaligned[PIXEL_SIZES];
    pixel_cmp_fn fullpel_cmp[PIXEL_SIZES];
    pixel_cmp_x3_fn fullpel_cmp_3ref[PIXEL_SIZES];
    pixel_cmp_x4_fn fullpel_cmp_4ref[PIXEL_SIZES];

    pixel_cmp_fn sad_aligned[PIXEL_SIZES];   // 16-wide: both blocks' rows 16-byte aligned
    pixel_diff_var_fn diff_variance_8x8;
    pixel_stat_fn pixel_variance[PIXEL_LARGE_SIZES];      // 16X16 and 8X8 only
    pixel_stat_fn hadamard_ac_energy[PIXEL_LARGE_SIZES];
    pixel_ssd_uv_fn ssd_interleaved_uv;
    pixel_ssim_sums_fn ssim_block_sums;
    pixel_ssim_end_fn ssim_from_sums;

    pixel_cmp_x3_fn sad_3ref[PIXEL_SIZES];
    pixel_cmp_x4_fn sad_4ref[PIXEL_SIZES];
    pixel_cmp_x3_fn satd_3ref[PIXEL_SIZES];
    pixel_cmp_x4_fn satd_4ref[PIXEL_SIZES];
    pixel_dc_filter_fn dc_sum_filter[PIXEL_SIZES];

    pixel_intra_3modes_fn intra_cmp_3modes_16x16;    // selected
    pixel_intra_3modes_fn intra_satd_3modes_16x16;
    pixel_intra_3modes_fn intra_sad_3modes_16x16;
    pixel_intra_3modes_fn intra_cmp_3modes_chroma;   // selected
    pixel_intra_3modes_fn intra_satd_3modes_chroma;
    pixel_intra_3modes_fn intra_sad_3modes_chroma;
    pixel_intra_3modes_fn intra_cmp_3modes_4x4;      // selected
    pixel_intra_3modes_fn intra_satd_3modes_4x4;
    pixel_intra_3modes_fn intra_sad_3modes_4x4;
    pixel_intra_3modes_8x8_fn intra_cmp_3modes_8x8;  // selected
    pixel_intra_3modes_8x8_fn intra_sa8d_3modes_8x8;
    pixel_intra_3modes_8x8_fn intra_sad_3modes_8x8;
};

// Stores the portable functions, then the kernels that the CPU flags allow.
void pixel_ops_init(uint32_t cpu, zelk_pixel_ops *ops);

// Fills the comparison slots from the settings: SAD everywhere when lossless or subme < 2,
// else SATD for mode decision and SA8D for 8x8 intra, with SATD for the integer-pel search
// only when me_method is 4 (transformed exhaustive).
void pixel_cmp_select(zelk_pixel_ops *ops, bool b_lossless, int i_subme, int i_me_method);

// The same for an encoder context: h->pixel_ops from h->mb.b_lossless and h->param.analyse.
// Encoder open calls it after every table filler, reconfiguration after new settings.
void pixel_cmp_select(zelk_encoder *h);

// Portable functions.

int sad_16x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_16x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_4x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_4x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);

void sad_3ref_16x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                    int scores[3]);
void sad_3ref_16x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void sad_3ref_8x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void sad_3ref_8x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                  int scores[3]);
void sad_3ref_8x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                  int scores[3]);
void sad_3ref_4x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                  int scores[3]);
void sad_3ref_4x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                  int scores[3]);
void sad_4ref_16x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                    intptr_t stride, int scores[4]);
void sad_4ref_16x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);
void sad_4ref_8x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);
void sad_4ref_8x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                  intptr_t stride, int scores[4]);
void sad_4ref_8x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                  intptr_t stride, int scores[4]);
void sad_4ref_4x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                  intptr_t stride, int scores[4]);
void sad_4ref_4x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                  intptr_t stride, int scores[4]);

// Cache-line split forms (64-byte lines). A candidate whose first row straddles a line is
// read through aligned loads around each row; the score equals the plain SAD. The 8-wide
// forms split for line offsets 57..63 and may read up to 7 bytes either side of a row, the
// 16-wide forms split when (address & 0x37) > 0x30 and may read up to 15 bytes either side.
inline bool sad_splits_line_8(const uint8_t *p) {
    return (reinterpret_cast<uintptr_t>(p) & 63) > 56;
}
inline bool sad_splits_line_16(const uint8_t *p) {
    return (reinterpret_cast<uintptr_t>(p) & 0x37) > 0x30;
}
int sad_16x16_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_16x8_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x16_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x8_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sad_8x4_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
// Multi-candidate split forms: the plain multi-candidate SAD when no candidate splits, else
// the split-aware single SAD per candidate.
void sad_3ref_16x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                            intptr_t stride, int scores[3]);
void sad_3ref_16x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           intptr_t stride, int scores[3]);
void sad_3ref_8x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           intptr_t stride, int scores[3]);
void sad_3ref_8x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                          intptr_t stride, int scores[3]);
void sad_4ref_16x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                            const uint8_t *r3, intptr_t stride, int scores[4]);
void sad_4ref_16x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           const uint8_t *r3, intptr_t stride, int scores[4]);
void sad_4ref_8x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           const uint8_t *r3, intptr_t stride, int scores[4]);
void sad_4ref_8x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                          const uint8_t *r3, intptr_t stride, int scores[4]);

int ssd_16x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_16x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_8x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_8x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_8x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_4x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int ssd_4x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
uint64_t ssd_interleaved_uv(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int width,
                            int height);
uint64_t pixel_variance_16x16(const uint8_t *pix, intptr_t stride);
uint64_t pixel_variance_8x8(const uint8_t *pix, intptr_t stride);
int diff_variance_8x8(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                      uint32_t *ssd);

int satd_16x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_16x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_8x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_8x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_8x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_4x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int satd_4x4(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
void satd_3ref_16x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                     int scores[3]);
void satd_3ref_16x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                    int scores[3]);
void satd_3ref_8x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                    int scores[3]);
void satd_3ref_8x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void satd_3ref_8x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void satd_3ref_4x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void satd_3ref_4x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                   int scores[3]);
void satd_4ref_16x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                     intptr_t stride, int scores[4]);
void satd_4ref_16x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                    intptr_t stride, int scores[4]);
void satd_4ref_8x16(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                    intptr_t stride, int scores[4]);
void satd_4ref_8x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);
void satd_4ref_8x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);
void satd_4ref_4x8(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);
void satd_4ref_4x4(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                   intptr_t stride, int scores[4]);

// Unrounded sum of the absolute 8x8 Hadamard coefficients of the difference.
uint32_t sa8d_8x8_sum(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sa8d_16x16(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
int sa8d_8x8(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);

// One 8x8 source block: low 32 bits the 4x4 AC sum, high 32 bits the 8x8 AC sum, unshifted.
uint64_t hadamard_ac_8x8(const uint8_t *pix, intptr_t stride);
uint64_t hadamard_ac_energy_16x16(const uint8_t *pix, intptr_t stride);
uint64_t hadamard_ac_energy_16x8(const uint8_t *pix, intptr_t stride);
uint64_t hadamard_ac_energy_8x16(const uint8_t *pix, intptr_t stride);
uint64_t hadamard_ac_energy_8x8(const uint8_t *pix, intptr_t stride);

void ssim_block_sums(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int sums[2][4]);
float ssim_from_sums(const int sum0[][4], const int sum1[][4], int count);

int dc_sum_filter_4sums(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                        int count, int threshold);
int dc_sum_filter_2sums(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                        int count, int threshold);
int dc_sum_filter_1sum(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                       int count, int threshold);

void intra_satd_3modes_16x16(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_16x16(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_chroma(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_chroma(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_satd_3modes_4x4(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_4x4(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sa8d_3modes_8x8(const uint8_t *enc, const uint8_t *edge, int scores[3]);
void intra_sad_3modes_8x8(const uint8_t *enc, const uint8_t *edge, int scores[3]);

// Whole planes, through the table's slots.

// SSD of a plane; the 16x16 slot is used only when both planes and strides are 16-byte aligned.
uint64_t plane_ssd(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                   intptr_t stride2, int width, int height);
// SSD of an interleaved U/V plane, width in pairs: the slot takes the first width / 8 * 8 pairs
// of each row, the portable function the rest. The sums are 64-bit: the slot is called on
// chunks small enough that its 32-bit halves never wrap.
void plane_ssd_interleaved_uv(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                              intptr_t stride2, int width, int height, uint64_t *ssd_u, uint64_t *ssd_v);
// Sum of the SSIM of the plane's (width / 4 - 1) x (height / 4 - 1) windows. scratch holds
// 2 * (width / 4 + 3) records of four ints, 16-byte aligned. With width / 4 odd the last
// block pair of a row reads 4 samples past width / 4 * 4.
float plane_ssim(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                 intptr_t stride2, int width, int height, void *scratch);

}  // namespace zelk
