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
#include "encoder/statistics.h"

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

TEST(SliceHeader, LargeCodeNumbersKeepTheirFullLength) {
    // Slices far into a big picture, reordering and commands across a 16-bit frame_num
    // wrap: code numbers from 254 up need Exp-Golomb codes of 17 bits and more.
    const struct {
        int first_mb, arg, difference, mbaff;
    } cases[] = {
        {254, 253, 255, 0}, {255, 254, 256, 0}, {264, 300, 1000, 0}, {8159, 65534, 65535, 0},
        {0, 511, 512, 0}, {2 * 4 * 140, 1024, 4096, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first_mb);
        header_fixture f;
        f.sps.i_log2_max_frame_num = 16;
        f.sps.b_frame_mbs_only = !c.mbaff;
        f.sh.b_mbaff = c.mbaff;
        f.sh.i_type = ZELK_SLICE_P;
        f.sh.i_first_mb = c.first_mb;
        f.sh.i_frame_num = 40000;
        f.sh.b_ref_pic_list_reordering[0] = 1;
        f.sh.ref_pic_list_order[0][0].idc = 1;
        f.sh.ref_pic_list_order[0][0].arg = c.arg;
        f.sh.i_mmco_command_count = 1;
        f.sh.mmco[0].i_difference_of_pic_nums = c.difference;
        f.sh.i_qp_delta = -3;
        f.sh.i_disable_deblocking_filter_idc = 1;
        bit_reader r = f.write(2);
        EXPECT_EQ(r.ue(), (uint32_t)(c.mbaff ? c.first_mb / 2 : c.first_mb));
        EXPECT_EQ(r.ue(), 5u);
        EXPECT_EQ(r.ue(), 0u);
        EXPECT_EQ(r.u(16), 40000u);
        if (c.mbaff) {
            EXPECT_EQ(r.u(1), 0u);  // field_pic_flag
        }
        r.u(6);
        EXPECT_EQ(r.u(1), 0u);  // override
        EXPECT_EQ(r.u(1), 1u);  // reordering l0
        EXPECT_EQ(r.ue(), 1u);
        EXPECT_EQ(r.ue(), (uint32_t)c.arg);
        EXPECT_EQ(r.ue(), 3u);
        EXPECT_EQ(r.u(1), 1u);  // adaptive marking
        EXPECT_EQ(r.ue(), 1u);
        EXPECT_EQ(r.ue(), (uint32_t)(c.difference - 1));
        EXPECT_EQ(r.ue(), 0u);
        EXPECT_EQ(r.se(), -3);
        EXPECT_EQ(r.ue(), 1u);
        EXPECT_EQ(r.u(1), 1u);  // stop bit
    }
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

// direct_spatial_mv_pred_flag as written in a B slice header (frame pictures; with MBAFF the
// field_pic_flag and delta_pic_order_cnt_bottom come first).
int written_direct_flag(header_fixture &f, bool mbaff) {
    f.sps.b_frame_mbs_only = !mbaff;
    f.pps.b_pic_order_present = mbaff;
    f.sh.i_delta_poc_bottom = mbaff ? 1 : 0;
    bit_reader r = f.write(0);
    r.ue();
    EXPECT_EQ(r.ue(), 6u);  // B + 5
    r.ue();
    r.u(4);
    if (mbaff) {
        EXPECT_EQ(r.u(1), 0u);  // field_pic_flag
    }
    r.u(6);
    if (mbaff) {
        EXPECT_EQ(r.se(), 1);
    }
    return static_cast<int>(r.u(1));
}

// The direct mode of the next B slice: set by the parameter, or with the automatic mode by the
// running scores (temporal on a tie, so also on the first B picture), spatial whenever the
// colocated picture did not predict from our first list-0 picture; a first-pass decision read
// back leaves the header's flag as rate control set it.
TEST(SliceHeader, DirectModePickFromParameterScoresAndColocatedPicture) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    zelk_params_init_defaults(&h->param);
    h->mb.i_mb_count = 12;
    zelk_frame r0{}, r1{};
    r0.i_poc = 0;
    r1.i_poc = 8;
    h->fref0[0] = &r0;
    h->fref1[0] = &r1;
    struct {
        int direct, bframes, stat_write, stat_read, auto_read;
        bool temporal_possible;
        int votes_t, votes_s, before;
        int want_spatial, want_auto_write;
        bool mbaff;
    } cases[] = {
        {3, 2, 0, 0, 0, true, 0, 0, 1, 0, 1, false},       // first B picture: temporal
        {3, 2, 0, 0, 0, true, 50, 50, 1, 0, 1, true},      // tie: temporal
        {3, 2, 0, 0, 0, true, 10, 11, 0, 1, 1, false},     // spatial ahead
        {3, 2, 0, 0, 0, true, 11, 10, 1, 0, 1, true},      // temporal ahead
        {3, 2, 0, 0, 0, false, 100, 0, 0, 1, 0, false},    // no temporal candidate: spatial, no scores
        {3, 3, 1, 0, 0, false, 0, 100, 0, 1, 0, true},
        {1, 2, 0, 0, 0, true, 100, 0, 0, 1, 0, false},     // spatial asked for
        {2, 2, 0, 0, 0, true, 0, 100, 1, 0, 0, true},      // temporal asked for
        {2, 2, 0, 0, 0, false, 0, 0, 0, 1, 0, false},      // temporal asked for, impossible
        {0, 2, 0, 0, 0, true, 0, 100, 1, 0, 0, false},     // none: flag 0, never used
        {3, 2, 0, 1, 0, true, 0, 100, 1, 0, 0, true},      // second pass without a record
        {3, 2, 1, 1, 0, true, 1, 5, 0, 1, 1, false},       // a pass that reads and writes
        {3, 2, 0, 1, 1, true, 100, 0, 1, 1, 0, true},      // first-pass decision read back
        {3, 2, 0, 1, 1, true, 0, 100, 0, 0, 0, false},
        {3, 0, 0, 0, 0, true, 0, 100, 1, 0, 0, false},     // no B frames configured
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "direct " << c.direct << " bframes " << c.bframes << " write "
                                        << c.stat_write << " read " << c.stat_read << " decision read "
                                        << c.auto_read << (c.temporal_possible ? "" : " no temporal") << " scores "
                                        << c.votes_t << "/" << c.votes_s << " before " << c.before);
        header_fixture f;
        f.sh.i_type = ZELK_SLICE_B;
        h->param.analyse.i_direct = c.direct;
        h->param.i_bframes = c.bframes;
        h->param.rc.b_stat_write = c.stat_write;
        h->param.rc.b_stat_read = c.stat_read;
        h->mb.b_direct_auto_read = c.auto_read;
        r1.i_poc_l0_ref0 = c.temporal_possible ? r0.i_poc : 2;
        h->stat.i_direct_votes[0] = c.votes_t;
        h->stat.i_direct_votes[1] = c.votes_s;
        f.sh.b_direct_spatial_mv_pred = c.before;
        slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 0, 26);
        EXPECT_EQ(f.sh.b_direct_spatial_mv_pred, c.want_spatial);
        EXPECT_EQ(h->mb.b_direct_auto_write, c.want_auto_write);
        EXPECT_EQ(written_direct_flag(f, c.mbaff), c.want_spatial);
    }
    free(h);
}

// The running scores across pictures: each B picture adds its scores when the automatic mode
// keeps them, after both totals are cut to 9/10 once they exceed the macroblock count; the
// next picture's pick follows the totals.
TEST(SliceHeader, DirectScoresRunAcrossPicturesAndDecideTheNext) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    zelk_params_init_defaults(&h->param);
    h->param.analyse.i_direct = 3;
    h->param.i_bframes = 2;
    h->param.analyse.b_psnr = h->param.analyse.b_ssim = 0;
    h->mb.i_mb_count = 12;
    zelk_frame r0{}, r1{}, enc{}, dec{};
    r0.i_poc = 0;
    r1.i_poc = 8;
    h->fref0[0] = &r0;
    h->fref1[0] = &r1;
    h->fenc = &enc;
    h->fdec = &dec;
    struct {
        bool temporal_possible;
        int want_spatial;       // the pick for this picture
        int votes_t, votes_s;   // this picture's scores
        int total_t, total_s;   // running totals afterwards
    } pictures[] = {
        {true, 0, 3, 5, 3, 5},    // first: temporal; 0 + 0 is no more than 12, no cut
        {true, 1, 4, 1, 7, 6},    // 8: no cut
        {true, 0, 2, 2, 8, 7},    // 13 > 12: 7 -> 6, 6 -> 5, then added
        {true, 0, 0, 3, 7, 9},    // 15: 8 -> 7, 7 -> 6
        {true, 1, 1, 0, 7, 8},    // 16: 7 -> 6, 9 -> 8
        {true, 1, 1, 0, 7, 7},    // 15: 7 -> 6, 8 -> 7
        {false, 1, 0, 9, 7, 7},   // spatial forced: the picture's scores are not kept
        {true, 0, 0, 0, 6, 6},    // tie picks temporal; 14 > 12 cuts with nothing to add
    };
    int n = 0;
    for (const auto &p : pictures) {
        SCOPED_TRACE(testing::Message() << "B picture " << n++);
        header_fixture f;
        f.sh.i_type = ZELK_SLICE_B;
        r1.i_poc_l0_ref0 = p.temporal_possible ? r0.i_poc : 2;
        slice_header_fill(h, &f.sh, &f.sps, &f.pps, -1, 0, 26);
        h->sh = f.sh;
        EXPECT_EQ(h->sh.b_direct_spatial_mv_pred, p.want_spatial);
        EXPECT_EQ(written_direct_flag(f, false), p.want_spatial);
        h->stat.frame.i_direct_votes[0] = p.votes_t;
        h->stat.frame.i_direct_votes[1] = p.votes_s;
        stats_frame_end(h, ZELK_SLICE_B, 100);
        EXPECT_EQ(h->stat.i_direct_votes[0], p.total_t);
        EXPECT_EQ(h->stat.i_direct_votes[1], p.total_s);
    }
    EXPECT_EQ(h->stat.i_direct_pictures[1], 4);
    EXPECT_EQ(h->stat.i_direct_pictures[0], 4);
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
