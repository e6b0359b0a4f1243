// The pixel-metric table: portable fill, CPU-flag independence of the filled slots and the
// comparison selection by settings.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/common.h"
#include "dsp/pixel.h"
#include "zelk.h"

namespace {

using namespace zelk;

// Checks which functions the pixel table holds, by comparing pointers and without calling them.
// pixel_ops_init fills the slots from the CPU flags and leaves the derived comparison slots null;
// pixel_cmp_select then points those at the SAD or SATD slots according to the settings. The order
// is fixed, since selection takes its pointers from slots that are already filled.
// expect_selection holds the rule for a correct choice and serves both selection tests.
#define ALL_SIZES(prefix) \
    { prefix##_16x16, prefix##_16x8, prefix##_8x16, prefix##_8x8, prefix##_8x4, prefix##_4x8, prefix##_4x4 }

// These arrays are compared slot by slot with the table, so the order of names in ALL_SIZES must
// be the order of the block constants.
const pixel_cmp_fn kSad[PIXEL_SIZES] = ALL_SIZES(sad);
const pixel_cmp_fn kSsd[PIXEL_SIZES] = ALL_SIZES(ssd);
const pixel_cmp_fn kSatd[PIXEL_SIZES] = ALL_SIZES(satd);
const pixel_cmp_x3_fn kSad3[PIXEL_SIZES] = ALL_SIZES(sad_3ref);
const pixel_cmp_x4_fn kSad4[PIXEL_SIZES] = ALL_SIZES(sad_4ref);
const pixel_cmp_x3_fn kSatd3[PIXEL_SIZES] = ALL_SIZES(satd_3ref);
const pixel_cmp_x4_fn kSatd4[PIXEL_SIZES] = ALL_SIZES(satd_4ref);

TEST(PixelTable, WithoutCpuFlagsEverySlotIsPortable) {
    zelk_pixel_ops ops;
    // Filling with 0xff first makes an untouched slot neither null nor a known function, so the
    // null checks below prove that the slots are really written as null.
    std::memset(&ops, 0xff, sizeof(ops));
    pixel_ops_init(0, &ops);
    for (int i = 0; i < PIXEL_SIZES; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ops.sad[i], kSad[i]);
        // Without CPU flags there is no separate aligned version: both arrays hold the same
        // functions, so comparing pointers cannot tell them apart.
        EXPECT_EQ(ops.sad_aligned[i], kSad[i]);
        EXPECT_EQ(ops.ssd[i], kSsd[i]);
        EXPECT_EQ(ops.satd[i], kSatd[i]);
        EXPECT_EQ(ops.sad_3ref[i], kSad3[i]);
        EXPECT_EQ(ops.sad_4ref[i], kSad4[i]);
        EXPECT_EQ(ops.satd_3ref[i], kSatd3[i]);
        EXPECT_EQ(ops.satd_4ref[i], kSatd4[i]);
        // Derived slots wait for pixel_cmp_select.
        EXPECT_EQ(ops.mode_cmp[i], nullptr);
        EXPECT_EQ(ops.mode_cmp_unaligned[i], nullptr);
        EXPECT_EQ(ops.fullpel_cmp[i], nullptr);
        EXPECT_EQ(ops.fullpel_cmp_3ref[i], nullptr);
        EXPECT_EQ(ops.fullpel_cmp_4ref[i], nullptr);
    }
    EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X16], sa8d_16x16);
    // The size arrays are not all full. sa8d and pixel_variance exist just for 16x16 and 8x8,
    // while hadamard_ac_energy covers the four sizes with both sides at least 8.
    EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X8], nullptr);
    EXPECT_EQ(ops.sa8d[ZELK_BLOCK_8X16], nullptr);
    EXPECT_EQ(ops.sa8d[ZELK_BLOCK_8X8], sa8d_8x8);
    EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_16X16], pixel_variance_16x16);
    EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_16X8], nullptr);
    EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_8X16], nullptr);
    EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_8X8], pixel_variance_8x8);
    EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_16X16], hadamard_ac_energy_16x16);
    EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_16X8], hadamard_ac_energy_16x8);
    EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_8X16], hadamard_ac_energy_8x16);
    EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_8X8], hadamard_ac_energy_8x8);
    EXPECT_EQ(ops.diff_variance_8x8, diff_variance_8x8);
    EXPECT_EQ(ops.ssd_interleaved_uv, ssd_interleaved_uv);
    EXPECT_EQ(ops.ssim_block_sums, ssim_block_sums);
    EXPECT_EQ(ops.ssim_from_sums, ssim_from_sums);
    // The filter depends on how many sums a size needs rather than on its exact shape: four for
    // 16x16, two for the oblong sizes, one for 8x8 and 4x4.
    EXPECT_EQ(ops.dc_sum_filter[ZELK_BLOCK_16X16], dc_sum_filter_4sums);
    for (int i : {ZELK_BLOCK_16X8, ZELK_BLOCK_8X16, ZELK_BLOCK_8X4, ZELK_BLOCK_4X8})
        EXPECT_EQ(ops.dc_sum_filter[i], dc_sum_filter_2sums) << i;
    EXPECT_EQ(ops.dc_sum_filter[ZELK_BLOCK_8X8], dc_sum_filter_1sum);
    EXPECT_EQ(ops.dc_sum_filter[ZELK_BLOCK_4X4], dc_sum_filter_1sum);
    EXPECT_EQ(ops.intra_satd_3modes_16x16, intra_satd_3modes_16x16);
    EXPECT_EQ(ops.intra_sad_3modes_16x16, intra_sad_3modes_16x16);
    EXPECT_EQ(ops.intra_satd_3modes_chroma, intra_satd_3modes_chroma);
    EXPECT_EQ(ops.intra_sad_3modes_chroma, intra_sad_3modes_chroma);
    EXPECT_EQ(ops.intra_satd_3modes_4x4, intra_satd_3modes_4x4);
    EXPECT_EQ(ops.intra_sad_3modes_4x4, intra_sad_3modes_4x4);
    EXPECT_EQ(ops.intra_sa8d_3modes_8x8, intra_sa8d_3modes_8x8);
    EXPECT_EQ(ops.intra_sad_3modes_8x8, intra_sad_3modes_8x8);
    EXPECT_EQ(ops.intra_cmp_3modes_16x16, nullptr);
    EXPECT_EQ(ops.intra_cmp_3modes_chroma, nullptr);
    EXPECT_EQ(ops.intra_cmp_3modes_4x4, nullptr);
    EXPECT_EQ(ops.intra_cmp_3modes_8x8, nullptr);
}

// Whatever the flags, the same slots are filled and the filter sizes share their kind's entry.
TEST(PixelTable, EveryFlagSetFillsTheSameSlots) {
    zelk_pixel_ops base;
    pixel_ops_init(0, &base);
    // The sets mix old, slow and fast feature flags, and the last one turns on every bit. Nothing
    // is called through the table, so the machine running the test need not support them.
    const uint32_t flag_sets[] = {
        ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 |
            ZELK_CPU_SLOWATOM,
        ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2SLOW,
        ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSE3 |
            ZELK_CPU_SSSE3 | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_SSE4 | ZELK_CPU_SSE42 | ZELK_CPU_CACHE64,
        0xffffffffu,
    };
    for (uint32_t flags : flag_sets) {
        SCOPED_TRACE(flags);
        zelk_pixel_ops ops;
        std::memset(&ops, 0xff, sizeof(ops));
        pixel_ops_init(flags, &ops);
        // Reads the table as a plain array of pointers. This holds only while zelk_pixel_ops
        // consists of function pointers as large as a data pointer, with no other members or
        // padding.
        const void *const *a = reinterpret_cast<const void *const *>(&base);
        const void *const *b = reinterpret_cast<const void *const *>(&ops);
        // Just being null or not is compared, because the functions themselves may differ between
        // flag sets.
        for (size_t i = 0; i < sizeof(ops) / sizeof(void *); i++) EXPECT_EQ(a[i] == nullptr, b[i] == nullptr) << i;
        for (int i : {ZELK_BLOCK_8X16, ZELK_BLOCK_8X4, ZELK_BLOCK_4X8})
            EXPECT_EQ(ops.dc_sum_filter[i], ops.dc_sum_filter[ZELK_BLOCK_16X8]);
        EXPECT_EQ(ops.dc_sum_filter[ZELK_BLOCK_4X4], ops.dc_sum_filter[ZELK_BLOCK_8X8]);
    }
}

// The SATD family stands for the transform-based choice in general; for 8x8 intra blocks its
// member is sa8d.
enum Family { kSadFamily, kSatdFamily };

// Compares slots of one table with each other, so it holds for whichever functions the CPU flags
// put there. Mode and fullpel are separate because the settings can choose a different family for
// each.
void expect_selection(const zelk_pixel_ops &ops, Family mode, Family fullpel) {
    for (int i = 0; i < PIXEL_SIZES; i++) {
        SCOPED_TRACE(i);
        if (mode == kSadFamily) {
            EXPECT_EQ(ops.mode_cmp[i], ops.sad_aligned[i]);
            EXPECT_EQ(ops.mode_cmp_unaligned[i], ops.sad[i]);
        } else {
            // SATD has no aligned variant, so both mode slots share one function, whereas SAD
            // gives the aligned one to mode_cmp and the plain one to mode_cmp_unaligned.
            EXPECT_EQ(ops.mode_cmp[i], ops.satd[i]);
            EXPECT_EQ(ops.mode_cmp_unaligned[i], ops.satd[i]);
        }
        if (fullpel == kSadFamily) {
            EXPECT_EQ(ops.fullpel_cmp[i], ops.sad[i]);
            EXPECT_EQ(ops.fullpel_cmp_3ref[i], ops.sad_3ref[i]);
            EXPECT_EQ(ops.fullpel_cmp_4ref[i], ops.sad_4ref[i]);
        } else {
            EXPECT_EQ(ops.fullpel_cmp[i], ops.satd[i]);
            EXPECT_EQ(ops.fullpel_cmp_3ref[i], ops.satd_3ref[i]);
            EXPECT_EQ(ops.fullpel_cmp_4ref[i], ops.satd_4ref[i]);
        }
    }
    // The intra slots follow the mode family and not the fullpel one, so a SATD mode with SAD
    // fullpel still expects transform-based intra comparison.
    if (mode == kSadFamily) {
        EXPECT_EQ(ops.intra_cmp_3modes_16x16, ops.intra_sad_3modes_16x16);
        EXPECT_EQ(ops.intra_cmp_3modes_chroma, ops.intra_sad_3modes_chroma);
        EXPECT_EQ(ops.intra_cmp_3modes_4x4, ops.intra_sad_3modes_4x4);
        EXPECT_EQ(ops.intra_cmp_3modes_8x8, ops.intra_sad_3modes_8x8);
    } else {
        EXPECT_EQ(ops.intra_cmp_3modes_16x16, ops.intra_satd_3modes_16x16);
        EXPECT_EQ(ops.intra_cmp_3modes_chroma, ops.intra_satd_3modes_chroma);
        EXPECT_EQ(ops.intra_cmp_3modes_4x4, ops.intra_satd_3modes_4x4);
        EXPECT_EQ(ops.intra_cmp_3modes_8x8, ops.intra_sa8d_3modes_8x8);
    }
}

TEST(PixelTable, ComparisonSelectionFollowsTheSettings) {
    struct Case {
        bool lossless;
        int subme, me_method;
        Family mode, fullpel;
    };
    // The rows follow one rule: mode is SAD when lossless or when subme is below 2, otherwise
    // SATD; fullpel is SATD only when mode is SATD and me_method is 4. So lossless with subme 7
    // and method 4 gives SAD twice, and subme 2 changes fullpel between methods 3 and 4.
    const Case cases[] = {
        {false, 0, 1, kSadFamily, kSadFamily},   {false, 1, 4, kSadFamily, kSadFamily},
        {true, 7, 4, kSadFamily, kSadFamily},    {true, 2, 1, kSadFamily, kSadFamily},
        {false, 2, 3, kSatdFamily, kSadFamily},  {false, 2, 4, kSatdFamily, kSatdFamily},
        {false, 7, 0, kSatdFamily, kSadFamily},  {false, 9, 4, kSatdFamily, kSatdFamily},
        {false, 11, 2, kSatdFamily, kSadFamily},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "lossless " << c.lossless << " subme " << c.subme << " me " << c.me_method);
        auto h = std::make_unique<zelk_encoder>();
        h->param.analyse.i_subme = c.subme;
        h->param.analyse.i_me_method = c.me_method;
        h->mb.b_lossless = c.lossless;
        pixel_ops_init(0, &h->pixel_ops);
        // Portable sad and sad_aligned are one function; mark the aligned slots to tell them apart.
        for (int i = 0; i < PIXEL_SIZES; i++) h->pixel_ops.sad_aligned[i] = kSsd[i];
        // The table must be filled and the aligned slots marked before this call, or the derived
        // slots would not carry the marks. The SSD functions serve purely as distinct pointers
        // here.
        pixel_cmp_select(h.get());
        expect_selection(h->pixel_ops, c.mode, c.fullpel);
    }
}

// Reconfiguring reselects from scratch.
TEST(PixelTable, SelectionCanBeRepeated) {
    zelk_pixel_ops ops;
    pixel_ops_init(0, &ops);
    // This overload takes the table and the settings directly. The three calls go from SATD to SAD
    // and back without refilling the table, so selection must leave its source slots intact and
    // overwrite every derived slot it set before.
    pixel_cmp_select(&ops, false, 7, 4);
    expect_selection(ops, kSatdFamily, kSatdFamily);
    pixel_cmp_select(&ops, false, 1, 4);
    expect_selection(ops, kSadFamily, kSadFamily);
    pixel_cmp_select(&ops, false, 5, 1);
    expect_selection(ops, kSatdFamily, kSadFamily);
}

}  // namespace
