// SIMD kernels of the SAD slots: single and multi-candidate SAD, the cache-line split forms,
// the intra three-mode SAD scorers and the exhaustive-search candidate filters.
//
// None of them uses the MMX registers: the kernels named _mmx2 are SSE2 code on 64-bit
// halves, so no EMMS is needed after any of them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zelk {

#define ZELK_SAD_DECL(name) int name(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2);
#define ZELK_SAD3_DECL(name)                                                                                        \
    void name(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,         \
              int scores[3]);
#define ZELK_SAD4_DECL(name)                                                                                        \
    void name(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,       \
              intptr_t stride, int scores[4]);
#define ZELK_SAD_ALL_SIZES(decl, prefix, suffix)                                                                    \
    decl(prefix##_16x16_##suffix) decl(prefix##_16x8_##suffix) decl(prefix##_8x16_##suffix)                         \
        decl(prefix##_8x8_##suffix) decl(prefix##_8x4_##suffix) decl(prefix##_4x8_##suffix)                         \
            decl(prefix##_4x4_##suffix)

// No alignment demanded.
ZELK_SAD_DECL(sad_4x8_mmx2)
ZELK_SAD_DECL(sad_4x4_mmx2)
ZELK_SAD_ALL_SIZES(ZELK_SAD3_DECL, sad_3ref, mmx2)
ZELK_SAD_ALL_SIZES(ZELK_SAD4_DECL, sad_4ref, mmx2)

// pix1 rows 16-byte aligned; the unsplit path of the SSSE3 split forms.
ZELK_SAD_DECL(sad_16x16_sse2)
ZELK_SAD_DECL(sad_16x8_sse2)

// Multi-candidate: enc rows 16-byte aligned (stride 16), candidates anywhere (the _sse3 forms
// load them with lddqu).
ZELK_SAD3_DECL(sad_3ref_16x16_sse2)
ZELK_SAD3_DECL(sad_3ref_16x8_sse2)
ZELK_SAD4_DECL(sad_4ref_16x16_sse2)
ZELK_SAD4_DECL(sad_4ref_16x8_sse2)
ZELK_SAD3_DECL(sad_3ref_8x16_sse2)
ZELK_SAD3_DECL(sad_3ref_8x8_sse2)
ZELK_SAD3_DECL(sad_3ref_8x4_sse2)
ZELK_SAD4_DECL(sad_4ref_8x16_sse2)
ZELK_SAD4_DECL(sad_4ref_8x8_sse2)
ZELK_SAD4_DECL(sad_4ref_8x4_sse2)
// For processors with misaligned SSE operands. Written with explicit unaligned loads, so they
// are correct whether or not the misaligned mode is on.
ZELK_SAD3_DECL(sad_3ref_16x16_sse2_misalign)
ZELK_SAD3_DECL(sad_3ref_16x8_sse2_misalign)
ZELK_SAD4_DECL(sad_4ref_16x16_sse2_misalign)
ZELK_SAD4_DECL(sad_4ref_16x8_sse2_misalign)
ZELK_SAD3_DECL(sad_3ref_16x16_sse3)
ZELK_SAD3_DECL(sad_3ref_16x8_sse3)
ZELK_SAD4_DECL(sad_4ref_16x16_sse3)
ZELK_SAD4_DECL(sad_4ref_16x8_sse3)

// Cache-line split forms (64-byte lines). The test looks at the candidate's first row only;
// the rebuilt rows assume the candidate stride is a multiple of 8 (8-wide) or 16 (16-wide),
// and read up to 7 (8-wide) or 15 (16-wide) bytes either side of a row.
ZELK_SAD3_DECL(sad_3ref_8x16_cache64_mmx2)
ZELK_SAD3_DECL(sad_3ref_8x8_cache64_mmx2)
ZELK_SAD4_DECL(sad_4ref_8x16_cache64_mmx2)
ZELK_SAD4_DECL(sad_4ref_8x8_cache64_mmx2)
ZELK_SAD3_DECL(sad_3ref_8x16_cache64_sse2)
ZELK_SAD4_DECL(sad_4ref_8x16_cache64_sse2)
// pix1 / enc rows 16-byte aligned.
ZELK_SAD_DECL(sad_16x16_cache64_ssse3)
ZELK_SAD_DECL(sad_16x8_cache64_ssse3)
ZELK_SAD3_DECL(sad_3ref_16x16_cache64_ssse3)
ZELK_SAD3_DECL(sad_3ref_16x8_cache64_ssse3)
ZELK_SAD4_DECL(sad_4ref_16x16_cache64_ssse3)
ZELK_SAD4_DECL(sad_4ref_16x8_cache64_ssse3)

// Intra three-mode SAD: the predictions stay in registers, dec (stride 32) and edge are only
// read (the row above, the byte left of each row; edge bytes 7..14 and 16..23). The 16x16
// _sse2/_ssse3 forms need enc rows and the row above dec 16-byte aligned; the others none.
void intra_sad_3modes_16x16_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_16x16_sse2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_16x16_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_chroma_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_chroma_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_4x4_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_4x4_sse4(const uint8_t *enc, uint8_t *dec, int scores[3]);
void intra_sad_3modes_8x8_mmx2(const uint8_t *enc, const uint8_t *edge, int scores[3]);
void intra_sad_3modes_8x8_sse4(const uint8_t *enc, const uint8_t *edge, int scores[3]);

// Exhaustive-search candidate filters. Exact for every input (out-of-range thresholds and
// sums take a scalar path); they read sums and costs only for the positions below count.
#define ZELK_DC_FILTER_DECL(name)                                                                                   \
    int name(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,        \
             int count, int threshold);
ZELK_DC_FILTER_DECL(dc_sum_filter_4sums_mmx2)
ZELK_DC_FILTER_DECL(dc_sum_filter_2sums_mmx2)
ZELK_DC_FILTER_DECL(dc_sum_filter_1sum_mmx2)
ZELK_DC_FILTER_DECL(dc_sum_filter_4sums_sse2)
ZELK_DC_FILTER_DECL(dc_sum_filter_2sums_sse2)
ZELK_DC_FILTER_DECL(dc_sum_filter_1sum_sse2)
ZELK_DC_FILTER_DECL(dc_sum_filter_4sums_ssse3)
ZELK_DC_FILTER_DECL(dc_sum_filter_2sums_ssse3)
ZELK_DC_FILTER_DECL(dc_sum_filter_1sum_ssse3)

#undef ZELK_SAD_DECL
#undef ZELK_SAD3_DECL
#undef ZELK_SAD4_DECL
#undef ZELK_SAD_ALL_SIZES
#undef ZELK_DC_FILTER_DECL

}  // namespace zelk
