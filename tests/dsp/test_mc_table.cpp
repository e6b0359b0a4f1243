// The motion-compensation table: slot layout and the portable fill.
#include <gtest/gtest.h>

#include <cstring>

#include "dsp/mc.h"

using namespace zelk;

// A slot added to or removed from the table changes its size and stops the build here;
// expect_portable lists the slots by hand and has to follow.
static_assert(sizeof(zelk_mc_ops) == 42 * sizeof(void *), "42 slots");
static_assert(alignof(zelk_weight) == 16, "weight operands are SIMD loads");

namespace {

// Compares slot addresses and calls none of the functions, so it says nothing about what they
// compute. The EXPECT form lets one run report every slot that differs.
void expect_portable(const zelk_mc_ops &mc) {
    EXPECT_EQ(mc.luma_mc, luma_mc_portable);
    EXPECT_EQ(mc.luma_mc_pointer, luma_mc_pointer_portable);
    EXPECT_EQ(mc.chroma_mc, chroma_mc_portable);
    for (int i = 0; i < MC_BIPRED_SIZES; i++) {
        EXPECT_EQ(mc.bipred_avg[i], bipred_avg_portable(i)) << i;
        // Needed beside the line above, which would also pass if the table and bipred_avg_portable
        // both gave null.
        EXPECT_NE(mc.bipred_avg[i], nullptr);
    }
    for (int i = 0; i < MC_BLOCK_COPY_SIZES; i++) {
        // Just these three sizes have a copy function; for other sizes both the table and
        // block_copy_portable must give null, so a caller cannot index block_copy with an
        // arbitrary size.
        bool filled = i == ZELK_BLOCK_16X16 || i == ZELK_BLOCK_8X8 || i == ZELK_BLOCK_4X4;
        EXPECT_EQ(mc.block_copy[i], block_copy_portable(i)) << i;
        EXPECT_EQ(mc.block_copy[i] != nullptr, filled) << i;
    }
    EXPECT_EQ(mc.block_copy_16x16_unaligned, block_copy_portable(ZELK_BLOCK_16X16));
    EXPECT_EQ(mc.chroma_store_interleaved, chroma_store_interleaved_portable);
    EXPECT_EQ(mc.chroma_load_deinterleaved_enc, chroma_load_deinterleaved_enc_portable);
    EXPECT_EQ(mc.chroma_load_deinterleaved_dec, chroma_load_deinterleaved_dec_portable);
    EXPECT_EQ(mc.plane_copy, plane_copy_portable);
    EXPECT_EQ(mc.plane_interleave_uv, plane_interleave_uv_portable);
    EXPECT_EQ(mc.plane_deinterleave_uv, plane_deinterleave_uv_portable);
    EXPECT_EQ(mc.halfpel_interpolate, halfpel_interpolate_portable);
    EXPECT_EQ(mc.prefetch_enc_rows, prefetch_enc_rows_portable);
    EXPECT_EQ(mc.prefetch_ref_rows, prefetch_ref_rows_portable);
    EXPECT_EQ(mc.copy_aligned_bytes, copy_aligned_bytes_portable);
    EXPECT_EQ(mc.zero_aligned_bytes, zero_aligned_bytes_portable);
    EXPECT_EQ(mc.integral_row_h4, integral_row_h4_portable);
    EXPECT_EQ(mc.integral_row_h8, integral_row_h8_portable);
    EXPECT_EQ(mc.integral_sums_v4, integral_sums_v4_portable);
    EXPECT_EQ(mc.integral_sums_v8, integral_sums_v8_portable);
    EXPECT_EQ(mc.lowres_downscale, lowres_downscale_portable);
    // These slots hold tables of functions, not functions. Without CPU flags all three share one
    // table, so pure offsets take the general weighting path.
    EXPECT_EQ(mc.weight_by_width, weight_table_portable);
    EXPECT_EQ(mc.offset_add_by_width, weight_table_portable);
    EXPECT_EQ(mc.offset_sub_by_width, weight_table_portable);
    EXPECT_EQ(mc.weight_prepare, weight_prepare_portable);
    EXPECT_EQ(mc.mbtree_propagate_amount, mbtree_propagate_amount_portable);
}

}  // namespace

TEST(McTable, NoCpuFlagsGivePortableFunctionsInEverySlot) {
    zelk_mc_ops mc;
    memset(&mc, 0x5A, sizeof(mc));  // the filler must not rely on a cleared table
    // A slot that the fill skipped would still hold 0x5A bytes and fail its comparison. That
    // includes the null block_copy entries, which must be written too.
    mc_ops_init(0, &mc);
    expect_portable(mc);
}

// The flag is passed in and only pointers are compared, so this needs no MMX on the processor that
// runs it.
TEST(McTable, MmxWithoutMmx2KeepsPredictionAndAveragesPortable) {
    zelk_mc_ops mc;
    mc_ops_init(ZELK_CPU_MMX, &mc);
    EXPECT_EQ(mc.luma_mc, luma_mc_portable);
    EXPECT_EQ(mc.luma_mc_pointer, luma_mc_pointer_portable);
    EXPECT_EQ(mc.chroma_mc, chroma_mc_portable);
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        EXPECT_EQ(mc.bipred_avg[i], bipred_avg_portable(i)) << i;
    EXPECT_EQ(mc.weight_prepare, weight_prepare_portable);
}
