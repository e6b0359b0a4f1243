// The slice header as written, read back with a bit reader that follows the standard's
// slice_header() syntax, and the fields slice_header_fill derives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/slice_type.h"
#include "encoder/slice.h"
#include "encoder/slice_header.h"

using namespace zelk;

namespace {

struct bit_reader {
    const uint8_t *p;
    size_t bit = 0;
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, bit++)
            v = v << 1 | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (!u(1))
            zeros++;
        return (1u << zeros) - 1 + u(zeros);
    }
    int se() {
        const uint32_t k = ue();
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

struct header_fixture {
    zelk_sps sps{};
    zelk_pps pps{};
    zelk_slice_header sh{};
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    zelk_bitstream bs{};

    header_fixture() {
        sps.i_log2_max_frame_num = 4;
        sps.i_pic_order_cnt_type = 0;
        sps.i_log2_max_pic_order_cnt_lsb = 6;
        sps.b_frame_mbs_only = 1;
        sps.i_mb_width = 4;
        pps.i_id = 0;
        pps.i_pic_init_qp = 26;
        pps.b_deblocking_filter_control_present = 1;
        sh.sps = &sps;
        sh.pps = &pps;
        sh.i_idr_pic_id = -1;
        sh.i_num_ref_idx_l0_active = sh.i_num_ref_idx_l1_active = 1;
    }
    bit_reader write(int nal_ref_idc) {
        bits_init(&bs, buf.data(), (int)buf.size());
        slice_header_write(&bs, &sh, nal_ref_idc);
        bits_write_trailing(&bs);
        bits_flush(&bs);
        return bit_reader{buf.data()};
    }
};

TEST(SliceHeader, IdrEndsMarkingWithTwoZeroBits) {
    header_fixture f;
    f.sh.i_type = ZELK_SLICE_I;
    f.sh.i_idr_pic_id = 1;
    f.sh.i_qp = 30;
    f.sh.i_qp_delta = 4;
    f.sh.i_disable_deblocking_filter_idc = 1;
    bit_reader r = f.write(3);
    EXPECT_EQ(r.ue(), 0u);      // first_mb_in_slice
    EXPECT_EQ(r.ue(), 7u);      // slice_type I + 5
    EXPECT_EQ(r.ue(), 0u);      // pps id
    EXPECT_EQ(r.u(4), 0u);      // frame_num
    EXPECT_EQ(r.ue(), 1u);      // idr_pic_id
    EXPECT_EQ(r.u(6), 0u);      // pic_order_cnt_lsb
    EXPECT_EQ(r.u(2), 0u);      // no_output_of_prior_pics, long_term_reference
    EXPECT_EQ(r.se(), 4);       // slice_qp_delta
    EXPECT_EQ(r.ue(), 1u);      // deblocking off: no offsets follow
    EXPECT_EQ(r.u(1), 1u);      // stop bit
}

TEST(SliceHeader, TwoMemoryManagementCommands) {
    header_fixture f;
    f.sh.i_type = ZELK_SLICE_P;
    f.sh.i_frame_num = 5;
    f.sh.i_mmco_command_count = 2;
    f.sh.mmco[0].i_difference_of_pic_nums = 3;
    f.sh.mmco[1].i_difference_of_pic_nums = 1;
    f.sh.i_disable_deblocking_filter_idc = 0;
    f.sh.i_alpha_c0_offset = -4;
    f.sh.i_beta_offset = 2;
    bit_reader r = f.write(2);
    r.ue();
    EXPECT_EQ(r.ue(), 5u);  // P + 5
    r.ue();
    EXPECT_EQ(r.u(4), 5u);
    r.u(6);
    EXPECT_EQ(r.u(1), 0u);  // no override
    EXPECT_EQ(r.u(1), 0u);  // no reordering
    EXPECT_EQ(r.u(1), 1u);  // adaptive marking
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 2u);
    EXPECT_EQ(r.ue(), 1u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 0u);  // end of commands
    EXPECT_EQ(r.se(), 0);   // qp delta
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.se(), -2);
    EXPECT_EQ(r.se(), 1);
}

TEST(SliceHeader, ReorderingAcrossFrameNumWrap) {
    // log2_max_frame_num 4: frame_num 15 predicted from 1 is 14 ahead, written as idc 1, arg 13.
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    zelk_params_init_defaults(&h->param);
    h->mb.i_mb_count = 12;
    header_fixture f;
    zelk_frame ref{};
    ref.i_frame_num = 15;
    h->fref0[0] = &ref;
    h->i_ref0 = 1;
    h->b_ref_reorder[0] = 1;
    f.sh.i_type = ZELK_SLICE_P;
    slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 1, 26);
    EXPECT_EQ(f.sh.ref_pic_list_order[0][0].idc, 1);
    EXPECT_EQ(f.sh.ref_pic_list_order[0][0].arg, 13);
    ref.i_frame_num = 0;  // one behind: idc 0, arg 0
    slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 1, 26);
    EXPECT_EQ(f.sh.ref_pic_list_order[0][0].idc, 0);
    EXPECT_EQ(f.sh.ref_pic_list_order[0][0].arg, 0);
    bit_reader r = f.write(2);
    r.ue(), r.ue(), r.ue(), r.u(4), r.u(6);
    EXPECT_EQ(r.u(1), 0u);  // override
    EXPECT_EQ(r.u(1), 1u);  // reordering l0
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 3u);  // end
    free(h);
}

TEST(SliceHeader, DeblockingIdcFromQpAndOffsets) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    zelk_params_init_defaults(&h->param);
    h->param.i_deblock_alpha = h->param.i_deblock_beta = 0;
    h->mb.i_mb_count = 12;
    header_fixture f;
    f.sh.i_type = ZELK_SLICE_I;
    struct {
        int qp, alpha, beta, variable, sliced, idc;
    } cases[] = {
        {10, 0, 0, 0, 0, 1}, {16, 0, 0, 0, 0, 0}, {16, 0, 0, 0, 1, 2}, {10, 0, 0, 1, 0, 0},
        {14, 1, 2, 0, 0, 0}, {16, -1, 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        h->param.i_deblock_alpha = c.alpha;
        h->param.i_deblock_beta = c.beta;
        h->param.b_sliced_threads = c.sliced;
        h->mb.b_variable_qp = c.variable;
        slice_header_fill(h, &f.sh, &f.sps, &f.pps, 0, 0, c.qp);
        EXPECT_EQ(f.sh.i_disable_deblocking_filter_idc, c.idc) << c.qp << " " << c.alpha << " " << c.beta;
        EXPECT_EQ(f.sh.i_alpha_c0_offset, 2 * c.alpha);
        EXPECT_EQ(f.sh.i_qp_delta, c.qp - 26);
    }
    free(h);
}

TEST(SliceHeader, BSliceWithoutTemporalCandidateUsesSpatialDirect) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    zelk_params_init_defaults(&h->param);
    h->param.analyse.i_direct = 2;  // temporal asked for
    h->mb.i_mb_count = 12;
    header_fixture f;
    zelk_frame r0{}, r1{};
    r0.i_poc = 0;
    r1.i_poc = 8;
    r1.i_poc_l0_ref0 = 2;  // not fref0[0]
    h->fref0[0] = &r0;
    h->fref1[0] = &r1;
    f.sh.i_type = ZELK_SLICE_B;
    slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 0, 26);
    EXPECT_EQ(f.sh.b_direct_spatial_mv_pred, 1);
    r1.i_poc_l0_ref0 = 0;
    slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 0, 26);
    EXPECT_EQ(f.sh.b_direct_spatial_mv_pred, 0);
    free(h);
}

// Slices by count share out macroblock rows evenly, rounded to the nearest row.
TEST(SliceLoop, SliceEnds) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    h->mb.i_mb_width = 3;
    h->mb.i_mb_height = 17;
    h->param.i_slices = 4;
    const int rows[4] = {4, 9, 13, 17};
    for (int n = 1; n <= 4; n++)
        EXPECT_EQ(slice_last_mb(h, 0, n, 50), rows[n - 1] * 3 - 1);
    h->param.i_slice_max_mbs = 10;
    h->mb.i_mb_height = 4;
    h->mb.i_mb_width = 10;
    EXPECT_EQ(slice_last_mb(h, 0, 0, 39), 9);
    EXPECT_EQ(slice_last_mb(h, 30, 0, 39), 39);
    EXPECT_EQ(slice_last_mb(h, 35, 0, 39), 39);
    free(h);
}

}  // namespace
