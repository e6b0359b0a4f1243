// Macroblock state: allocation (counts, sizes, every failure point), the per-thread buffers
// used by their real consumers, and the per-slice and per-frame set-up.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/mem.h"
#include "dsp/pixel.h"
#include "mb_context.h"

using namespace zelk;
using namespace mb_test;

namespace {

// Covers the pointers these tests expect the arrays' owner to allocate and clear. The ten named
// arrays are the seven common ones plus the three that CABAC adds.
bool arrays_all_null(const zelk_mb_state &mb) {
    bool none = !mb.qps && !mb.cbps && !mb.direct_skip_masks && !mb.transform_8x8_flags && !mb.slice_ids &&
                !mb.intra_modes && !mb.nonzero_counts && !mb.chroma_modes && !mb.mvds[0] && !mb.mvds[1];
    // List 0 starts at entry 1 because entry 0 points into the current frame, so it may be set
    // even when nothing is allocated here.
    for (int l = 0; l < 2; l++)
        for (int i = l ? 0 : 1; i < MB_REF_LIST_MAX; i++)
            none = none && !mb.mv16x16[l][i];
    for (auto *p : mb.weighted_planes)
        none = none && !p;
    return none;
}

// Counts entry 0 of list 0 too, so the result is the number of owned arrays only while no frame
// has been set up on this context.
int mv16x16_arrays(const zelk_mb_state &mb, int l) {
    int n = 0;
    for (int i = 0; i < MB_REF_LIST_MAX; i++)
        n += mb.mv16x16[l][i] != nullptr;
    return n;
}

struct AllocCase {
    bool cabac, interlaced;
    int weightp, ref, pyramid;
    int l0_arrays, l1_arrays, weighted;  // expected
};

TEST(MbArrays, CountsOfVectorArraysAndWeightedPlanes) {
    // The expected counts fit one rule: references, doubled when interlaced, plus weightp extra
    // entries, capped at 32; list 0 then drops entry 0. List 1 has one reference, or two with a
    // pyramid. For weightp 2, ref 16 this gives 16 + 2 - 1 = 17 and 1 + 2 = 3. In the interlaced
    // row 32 + 2 is capped to 32, leaving 31, and list 1 gets 2 * 2 + 2 = 6.
    const AllocCase cases[] = {
        {true, false, 0, 3, 0, 2, 1, 0},
        {false, false, 1, 4, 2, 4, 3, 1},
        {true, false, 2, 16, 0, 17, 3, 2},
        // Interlaced lists are twice as long: up to 32 arrays, the table's size.
        {true, true, 2, 16, 2, 31, 6, 2},
        {false, true, 0, 5, 0, 9, 2, 0},
    };
    for (const AllocCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "weightp " << c.weightp << " ref " << c.ref << " interlaced " << c.interlaced);
        auto owner = std::make_unique<zelk_encoder>();
        zelk_encoder *h = owner.get();
        Settings s;
        s.cabac = c.cabac;
        s.interlaced = c.interlaced;
        s.weightp = c.weightp;
        s.ref = c.ref;
        apply(h, s);
        h->param.i_b_pyramid = c.pyramid;
        ASSERT_EQ(mb_arrays_alloc(h), 0);
        EXPECT_EQ(mv16x16_arrays(h->mb, 0), c.l0_arrays);  // entry 0 of list 0 is the frame's
        EXPECT_EQ(mv16x16_arrays(h->mb, 1), c.l1_arrays);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < MB_REF_LIST_MAX; i++)
                if (h->mb.mv16x16[l][i]) {
                    // The vector just before macroblock 0 belongs to the allocation and must read
                    // as zero, so the returned pointer is not the start of the block.
                    EXPECT_EQ(h->mb.mv16x16[l][i][-1][0], 0);
                    EXPECT_EQ(h->mb.mv16x16[l][i][-1][1], 0);
                    // The whole array is writable.
                    memset(h->mb.mv16x16[l][i], 1, 4 * h->mb.i_mb_count);
                }
        int weighted = 0;
        for (auto *p : h->mb.weighted_planes)
            weighted += p != nullptr;
        EXPECT_EQ(weighted, c.weighted);
        EXPECT_EQ(h->mb.chroma_modes != nullptr, c.cabac);
        // -1 marks a macroblock that belongs to no slice yet; 0 would be mistaken for a real
        // slice.
        for (int i = 0; i < h->mb.i_mb_count; i++)
            EXPECT_EQ(h->mb.slice_ids[i], -1);
        EXPECT_EQ(h->mb.i_b4_stride, 4 * h->mb.i_mb_width);
        mb_arrays_free(h);
        EXPECT_TRUE(arrays_all_null(h->mb));
        // A second free must find null pointers, so the first one has to clear what it released.
        mb_arrays_free(h);  // again: nothing left
    }
}

// Fails the k-th allocation for k = 0, 1, ...: each fails cleanly until all succeed.
template <typename Alloc, typename Check>
int count_failure_points(Alloc alloc, Check released) {
    // With n allocations, k = n is the first value that no allocation reaches, so the returned k
    // is also the number of allocations. The successful last run leaves its buffers live for the
    // caller to free. The limit of 200 stops a routine that keeps failing; the -1 then fails the
    // caller's count check.
    for (int k = 0; k < 200; k++) {
        mem_fail_after(k);
        const int r = alloc();
        // Injection is switched off before the result is examined, so it is also off on the return
        // path and cannot hit later tests.
        mem_fail_after(-1);
        if (r == 0)
            return k;
        EXPECT_EQ(r, -1) << "failure " << k;
        // The next round allocates into the same context, so a pointer left over here would be
        // overwritten and leaked.
        EXPECT_TRUE(released()) << "failure " << k;
    }
    return -1;
}

TEST(MbArrays, EveryAllocationFailureReturnsMinusOneAndReleasesAll) {
    for (bool cabac : {false, true}) {
        auto owner = std::make_unique<zelk_encoder>();
        zelk_encoder *h = owner.get();
        Settings s;
        s.cabac = cabac;
        s.interlaced = true;
        s.weightp = 2;
        s.ref = 4;
        apply(h, s);
        h->param.i_b_pyramid = 0;
        // Interlaced with ref 4 and weightp 2 gives 4 * 2 + 2 - 1 = 9 arrays for list 0 and 1 * 2
        // + 2 = 4 for list 1.
        const int n = count_failure_points([&] { return mb_arrays_alloc(h); }, [&] { return arrays_all_null(h->mb); });
        // 7 arrays, 3 CABAC arrays, 9 + 4 vector arrays, 2 weighted planes.
        EXPECT_EQ(n, 7 + (cabac ? 3 : 0) + 13 + 2);
        mb_arrays_free(h);
    }
}

// Checks both entries of the row pointers even when they share one buffer: an alias that is not
// cleared would dangle after the free.
bool thread_buffers_null(const zelk_encoder *h) {
    return !h->scratch_buffer && !h->intra_border_rows[0][0] && !h->intra_border_rows[0][1] &&
           !h->intra_border_rows[1][0] && !h->intra_border_rows[1][1] && !h->deblock_strength_rows[0] &&
           !h->deblock_strength_rows[1];
}

TEST(MbThreadBuffers, EveryAllocationFailureReturnsMinusOneAndReleasesAll) {
    for (bool interlaced : {false, true}) {
        auto owner = std::make_unique<zelk_encoder>();
        zelk_encoder *h = owner.get();
        Settings s;
        s.interlaced = interlaced;
        apply(h, s);
        const int n = count_failure_points([&] { return mb_thread_buffers_alloc(h, false); },
                                           [&] { return thread_buffers_null(h); });
        // One set of rows is two border rows and one strength row. Interlacing needs two sets, 6
        // allocations, otherwise one set of 3 is shared; the last allocation is the scratch
        // buffer.
        EXPECT_EQ(n, (interlaced ? 6 : 3) + 1);
        mb_thread_buffers_free(h, false);
        EXPECT_TRUE(thread_buffers_null(h));
    }
}

TEST(MbThreadBuffers, RowsAreSharedWithoutInterlacingAndServeTheirUsers) {
    for (bool interlaced : {false, true}) {
        auto owner = std::make_unique<zelk_encoder>();
        zelk_encoder *h = owner.get();
        Settings s;
        s.interlaced = interlaced;
        s.width = 200;  // not a whole number of macroblocks
        s.height = 64;
        apply(h, s);
        // Both switches are set before the allocation, which can only size the scratch buffer from
        // the parameters it sees then.
        h->param.analyse.b_ssim = 1;
        h->param.rc.b_mbtree = 1;
        ASSERT_EQ(mb_thread_buffers_alloc(h, false), 0);
        EXPECT_EQ(h->intra_border_rows[1][0] == h->intra_border_rows[0][0], !interlaced);
        EXPECT_EQ(h->deblock_strength_rows[1] == h->deblock_strength_rows[0], !interlaced);
        // Saved rows: zeroed, with a one-macroblock margin on the left.
        const int row = (h->mb.i_mb_width + 2) * 16;
        // A width of 200 rounds up to 13 macroblocks, so row is 240 and the valid indices run from
        // -16 to 223.
        for (int p = 0; p < 2; p++)
            for (int plane = 0; plane < 2; plane++)
                for (int i = -16; i < row - 16; i++)
                    ASSERT_EQ(h->intra_border_rows[p][plane][i], 0);
        // Written through index 1, which is either the second buffer or an alias of the first, so
        // both layouts must hold 32 bytes per macroblock.
        memset(h->deblock_strength_rows[1], 0, 32 * h->mb.i_mb_width);
        // The half-pel filter's row for the reconstructed width, and SSIM of the picture width.
        const int width = 16 * h->mb.i_mb_width;
        const int stride = width + 64;
        // The 8 filtered rows have 8 rows above and below and 8 columns to the left, because the
        // half-pel filter reads past the block it produces.
        std::vector<uint8_t> src(stride * 24, 100), dh(stride * 24), dv(stride * 24), dc(stride * 24);
        halfpel_interpolate_portable(dh.data() + 8 * stride + 8, dv.data() + 8 * stride + 8, dc.data() + 8 * stride + 8,
                                     src.data() + 8 * stride + 8, stride, width + 16, 8,
                                     static_cast<int16_t *>(h->scratch_buffer));
        zelk_pixel_ops pixel;
        pixel_ops_init(0, &pixel);
        std::vector<uint8_t> a(stride * 16, 7);
        // The picture is compared with itself, so the score must be positive; the call mainly
        // exercises the scratch buffer at the size SSIM needs.
        EXPECT_GT(plane_ssim(&pixel, a.data(), stride, a.data(), stride, s.width, 16, h->scratch_buffer), 0.0f);
        mb_thread_buffers_free(h, false);
        EXPECT_TRUE(thread_buffers_null(h));
    }
    // The lookahead's context: only the macroblock-tree row.
    auto owner = std::make_unique<zelk_encoder>();
    zelk_encoder *h = owner.get();
    Settings s;
    apply(h, s);
    h->param.rc.b_mbtree = 1;
    ASSERT_EQ(mb_thread_buffers_alloc(h, true), 0);
    EXPECT_EQ(h->intra_border_rows[0][0], nullptr);
    ASSERT_NE(h->scratch_buffer, nullptr);
    // The row holds 4 bytes per macroblock with the width rounded up to a multiple of 4: 13
    // macroblocks would take 16 * 4 = 64 bytes.
    memset(h->scratch_buffer, 0, ((h->mb.i_mb_width + 3) & ~3) * 4);
    mb_thread_buffers_free(h, true);
}

TEST(MbSliceSetup, LevelsAndSwitchesPerSliceType) {
    struct Case {
        int type, subme, chroma_me, decimate;
        int want_subme, want_chroma_me, want_decimate;
    };
    const Case cases[] = {
        {ZELK_SLICE_B, 6, 1, 0, 5, 0, 1}, {ZELK_SLICE_B, 8, 1, 1, 7, 0, 1}, {ZELK_SLICE_B, 7, 1, 0, 7, 0, 1},
        {ZELK_SLICE_B, 9, 1, 0, 9, 0, 1}, {ZELK_SLICE_P, 6, 1, 1, 6, 1, 1}, {ZELK_SLICE_P, 4, 1, 0, 4, 0, 0},
        {ZELK_SLICE_P, 5, 0, 1, 5, 0, 1}, {ZELK_SLICE_I, 7, 1, 1, 7, 0, 0},
    };
    for (const Case &c : cases) {
        auto owner = std::make_unique<zelk_encoder>();
        zelk_encoder *h = owner.get();
        apply(h, Settings{});
        h->param.analyse.i_subme = c.subme;
        h->param.analyse.b_chroma_me = c.chroma_me;
        h->param.analyse.b_dct_decimate = c.decimate;
        h->param.analyse.i_me_method = 2;
        h->sh.i_type = c.type;
        mb_slice_setup(h);
        EXPECT_EQ(h->mb.i_subme, c.want_subme);
        EXPECT_EQ(h->mb.b_chroma_me, c.want_chroma_me);
        EXPECT_EQ(h->mb.b_dct_decimate, c.want_decimate);
        EXPECT_EQ(h->mb.i_me_method, 2);
        // The plane pointers must lead into the context's own pixel buffers at fixed offsets.
        EXPECT_EQ(h->mb.p_fdec[1] - h->mb.fdec_buf, 608);
        EXPECT_EQ(h->mb.p_fenc[2] - h->mb.fenc_buf, 264);
    }
}

TEST(MbFrameSetup, ListsMapsDistancesAndMasks) {
    Settings s;
    s.bframes = 2;
    s.weightp = 1;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    std::vector<std::unique_ptr<zelk_frame>> refs;
    // The vector owns the frames through pointers, so the raw pointers handed out stay valid when
    // it grows.
    auto frame = [&](int poc, int frame_num) {
        refs.push_back(std::make_unique<zelk_frame>());
        refs.back()->i_poc = poc;
        refs.back()->i_frame_num = frame_num;
        return refs.back().get();
    };
    h->fdec->i_poc = 10;
    // List 0: POC 8, a weighted duplicate of it, POC 4; list 1: POC 14, coded with POCs 4, 12, 8.
    h->fref0[0] = frame(8, 70);
    h->fref0[1] = frame(8, 70);
    h->fref0[2] = frame(4, 2);
    h->i_ref0 = 3;
    zelk_frame *col = frame(14, 5);
    // These are the fields that mb_frame_setup fills in for the current frame, written by hand
    // here as if col had been coded earlier.
    col->i_list_refs[0] = 3;
    col->ref_pocs[0][0] = 4;
    col->ref_pocs[0][1] = 12;
    col->ref_pocs[0][2] = 8;
    h->fref1[0] = col;
    h->i_ref1 = 1;

    h->sh.i_type = ZELK_SLICE_B;
    mb_frame_setup(h);
    // A reference, not a copy, so the checks after the later set-up calls see the new state.
    const zelk_mb_state &mb = h->mb;
    EXPECT_EQ(mb.types, h->fdec->mb_type);
    EXPECT_EQ(mb.mvs[1], h->fdec->mv[1]);
    // This is the entry of list 0 that the array allocation leaves out: it borrows the current
    // frame's own array.
    EXPECT_EQ(mb.mv16x16[0][0], h->fdec->mv16x16);
    EXPECT_EQ(h->fdec->i_list_refs[0], 3);
    EXPECT_EQ(h->fdec->i_list_refs[1], 1);
    EXPECT_EQ(h->fdec->ref_pocs[0][2], 4);
    EXPECT_EQ(h->fdec->ref_pocs[1][0], 14);
    // The map is offset by 2 so that the negative references -2 and -1 can index it and map to
    // themselves. From entry 2 on, col's POC 4 is found at index 2, POC 12 is not in list 0 and
    // gives -2, and POC 8 gives 0, the original rather than its duplicate at 1. The last entry
    // lies beyond col's three references.
    const int8_t want_map[6] = {-2, -1, 2, -2, 0, -2};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(mb.col_ref_to_list0[i], want_map[i]) << i;
    // The distance is 10 - 8 = 2, and 256 divided by it with rounding is (256 + 1) / 2 = 128.
    EXPECT_EQ(h->fdec->inv_ref0_distance[0], (256 + 1) / 2);
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 40; i++)
            EXPECT_EQ(mb.cache.refs[l][i], -2);
    for (int b : {6, 9, 12, 14})
        EXPECT_EQ(mb.i_avail4[b], 15);
    // 11 is 15 without the bit of value 4, the upper-right neighbour: for these blocks it is coded
    // later or lies in the macroblock to the right.
    for (int b : {3, 7, 11, 13, 15})
        EXPECT_EQ(mb.i_avail4[b], 11);
    EXPECT_EQ(mb.i_avail8[3], 11);

    // P: filter identities, a duplicate equal to its original.
    h->sh.i_type = ZELK_SLICE_P;
    h->sh.i_disable_deblocking_filter_idc = 0;
    // Filled with ones first, so that the zero checked below proves the set-up cleared it.
    memset(h->mb.cache.skip_direct, 1, sizeof(h->mb.cache.skip_direct));
    mb_frame_setup(h);
    // This table is offset by 2 as well, so entry 2 is reference 0. Frame number 70 is reduced to
    // 70 & 63 = 6, and the weighted duplicate must get the same 6, or the filter would treat one
    // picture as two.
    EXPECT_EQ(mb.deblock_ref_ids[0], -2);
    EXPECT_EQ(mb.deblock_ref_ids[1], -1);
    EXPECT_EQ(mb.deblock_ref_ids[2], 70 & 63);
    EXPECT_EQ(mb.deblock_ref_ids[3], mb.deblock_ref_ids[2]);
    EXPECT_EQ(mb.deblock_ref_ids[4], 2);
    EXPECT_EQ(mb.cache.skip_direct[20], 0);
    // Field macroblocks: frame identity times 2 plus the parity of the index.
    h->mb.b_interlaced = 1;
    mb_frame_setup(h);
    // Two entries now stand for one frame, so 6 becomes 12 and 13, and the third frame moves from
    // entry 4 to entry 6 with 2 * 2 = 4.
    EXPECT_EQ(mb.deblock_ref_ids[2], (70 & 63) * 2);
    EXPECT_EQ(mb.deblock_ref_ids[3], (70 & 63) * 2 + 1);
    EXPECT_EQ(mb.deblock_ref_ids[6], 2 * 2);
    // Restored so that the context is torn down with the setting it was created with.
    h->mb.b_interlaced = 0;
}

}  // namespace
