// Rate control across thread contexts: one record per context at open, the frame-thread
// hand-over, the per-slice copies and their merge; open refusals, close and the report.
#include <gtest/gtest.h>

#include "common/mem.h"
#include "common/slice_type.h"
#include "rc_context.h"

using namespace zelk;
using rc_test::rc_context;

namespace {

// Extra thread contexts as byte copies of the main one, as the encoder makes them.
struct threaded {
    // The extra contexts outlive the main one, whose close clears their records.
    std::vector<std::unique_ptr<zelk_encoder>> extra;
    rc_context ctx{64, 128};  // 8 macroblock rows: room for two slice threads
    explicit threaded(int threads, bool sliced, int method = ZELK_RC_ABR) {
        ctx.p().rc.i_rc_method = method;
        ctx.p().rc.i_bitrate = 500;
        ctx.p().rc.b_mbtree = 0;
        ctx.p().i_threads = threads;
        ctx.p().b_sliced_threads = sliced;
    }
    bool open() {
        if (params_check_and_fix(ctx.h.get()) < 0 || !ctx.open_unchecked(false))
            return false;
        zelk_encoder *h = ctx.h.get();
        for (int k = 1; k < h->param.i_threads; k++) {
            extra.emplace_back(new zelk_encoder());
            memcpy(static_cast<void *>(extra.back().get()), h, sizeof(zelk_encoder));
            extra.back()->param.rc.i_qp = -99;  // init hands the parameters over
            extra.back()->mb.b_variable_qp = -1;
            h->thread[k] = extra.back().get();
        }
        ctx.rc_open = ratecontrol_init(h) == 0;
        return ctx.rc_open;
    }
    zelk_encoder *t(int k) { return ctx.h->thread[k]; }
};

TEST(Threads, OneRecordPerContext) {
    threaded s(3, false);
    ASSERT_TRUE(s.open());
    EXPECT_EQ(s.ctx.p().i_threads, 3);
    for (int k = 0; k < 3; k++) {
        ASSERT_NE(s.t(k)->rc, nullptr);
        for (int j = 0; j < k; j++)
            EXPECT_NE(s.t(k)->rc, s.t(j)->rc);
        EXPECT_EQ(s.t(k)->rc, s.t(0)->rc + k);
        EXPECT_EQ(s.t(k)->param.rc.i_qp, s.ctx.p().rc.i_qp);
        EXPECT_EQ(s.t(k)->mb.b_variable_qp, s.ctx.h->mb.b_variable_qp);
        // Copies of record 0, sharing its predictors, with row predictors of their own.
        EXPECT_EQ(s.t(k)->rc->predictors, s.t(0)->rc->predictors);
        EXPECT_EQ(s.t(k)->rc->complexity_sum, s.t(0)->rc->complexity_sum);
        EXPECT_EQ(s.t(k)->rc->row_predictor, s.t(k)->rc->row_predictors[ZELK_SLICE_P]);
    }
    ratecontrol_close(s.ctx.h.get());
    s.ctx.rc_open = false;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(s.t(k)->rc, nullptr);
}

TEST(Threads, HandOverBetweenFrameThreads) {
    threaded s(3, false);
    ASSERT_TRUE(s.open());
    zelk_ratecontrol *a = s.t(0)->rc, *b = s.t(1)->rc, *c = s.t(2)->rc;
    // Frame-start state of a, frame-end state of b.
    a->p_qp_accum = 11, a->p_qp_accum_weight = 12, a->i_frame_satd = 13, a->last_rate_eq = 14;
    a->last_qscale_by_type[1] = 15, a->i_last_anchor_type = 2, a->recent_complexity_sum = 16;
    a->recent_complexity_count = 17, a->i_bframes = 3, a->i_mbtree_buffer_pos = 4;
    a->vbv_rate_per_frame = 18, a->vbv_size = 19, a->b_single_frame_vbv = 1, a->window_decay = 0.5;
    a->b_vbv_at_max_rate = 1, a->crf_factor = 20, a->bitrate = 21;
    a->complexity_sum = 100;  // not a frame-start value
    b->complexity_sum = 31, b->expected_bits_sum = 32, b->target_bits_window = 33, b->i_bframe_bits = 34;
    b->i_cpb_initial_delay = 35, b->i_cpb_initial_offset = 36, b->first_au_removal_time = 37;
    b->prev_final_arrival_time = 38;
    b->p_qp_accum = 99;
    // b takes up a frame after a; c finishes next.
    ratecontrol_pass_to_next_thread(s.t(1), s.t(0), s.t(2));
    EXPECT_EQ(b->p_qp_accum, 11);
    EXPECT_EQ(b->p_qp_accum_weight, 12);
    EXPECT_EQ(b->i_frame_satd, 13);
    EXPECT_EQ(b->last_rate_eq, 14);
    EXPECT_EQ(b->last_qscale_by_type[1], 15);
    EXPECT_EQ(b->i_last_anchor_type, 2);
    EXPECT_EQ(b->recent_complexity_sum, 16);
    EXPECT_EQ(b->recent_complexity_count, 17);
    EXPECT_EQ(b->i_bframes, 3);
    EXPECT_EQ(b->i_mbtree_buffer_pos, 4);
    EXPECT_EQ(b->vbv_rate_per_frame, 18);
    EXPECT_EQ(b->vbv_size, 19);
    EXPECT_EQ(b->b_single_frame_vbv, 1);
    EXPECT_EQ(b->window_decay, 0.5);
    EXPECT_EQ(b->b_vbv_at_max_rate, 1);
    EXPECT_EQ(b->crf_factor, 20);
    EXPECT_EQ(b->bitrate, 21);
    EXPECT_EQ(b->complexity_sum, 31);  // kept: frame end hands it on, frame start does not
    EXPECT_EQ(c->complexity_sum, 31);
    EXPECT_EQ(c->expected_bits_sum, 32);
    EXPECT_EQ(c->target_bits_window, 33);
    EXPECT_EQ(c->i_bframe_bits, 34);
    EXPECT_EQ(c->i_cpb_initial_delay, 35);
    EXPECT_EQ(c->i_cpb_initial_offset, 36);
    EXPECT_EQ(c->first_au_removal_time, 37);
    EXPECT_EQ(c->prev_final_arrival_time, 38);
    EXPECT_NE(c->p_qp_accum, 11);  // frame-start values go only to cur
    // Same context on both sides changes nothing.
    const zelk_ratecontrol before = *a;
    ratecontrol_pass_to_next_thread(s.t(0), s.t(0), s.t(0));
    EXPECT_EQ(memcmp(&before, a, sizeof(before)), 0);
}

TEST(Threads, SlicesCopyAndMerge) {
    threaded s(2, true, ZELK_RC_CRF);
    ASSERT_TRUE(s.open());
    zelk_encoder *h = s.ctx.h.get();
    ASSERT_EQ(s.ctx.p().i_threads, 2);
    ASSERT_EQ(s.ctx.p().b_sliced_threads, 1);
    s.t(0)->i_thread_row_start = 0, s.t(0)->i_thread_row_end = 4;
    s.t(1)->i_thread_row_start = 4, s.t(1)->i_thread_row_end = 8;
    h->i_frame = 0;
    s.ctx.fenc->i_type = ZELK_FRAME_P;
    s.ctx.set_cost(0);
    ratecontrol_frame_start(h, 0, 0);
    h->rc->row_predictors[ZELK_SLICE_P][0].coefficient = 7.5;
    ratecontrol_slices_start(h);
    zelk_ratecontrol *r1 = s.t(1)->rc;
    EXPECT_EQ(r1->f_qp_current, h->rc->f_qp_current);
    EXPECT_EQ(r1->i_qp, h->rc->i_qp);
    EXPECT_EQ(r1->row_predictor, r1->row_predictors[ZELK_SLICE_P]);
    // The first frame hands the row predictors over too.
    EXPECT_EQ(r1->row_predictors[ZELK_SLICE_P][0].coefficient, 7.5);
    EXPECT_EQ(r1->slice_bits_planned, 0);  // no VBV
    // Each slice sums its own macroblocks' QPs; the merge folds them into the frame's record.
    for (int k = 0; k < 2; k++) {
        zelk_encoder *t = s.t(k);
        for (int i = 0; i < 16; i++) {
            t->mb.i_mb_xy = 16 * k + i;
            t->mb.i_mb_y = 4 * k + i / 4;
            t->mb.i_qp = 20 + k;
            ratecontrol_mb_update(t, 10);
        }
    }
    ratecontrol_slices_merge(h);
    EXPECT_FLOAT_EQ(h->rc->f_qp_sum_aq, 16 * 20 + 16 * 21);
    EXPECT_FLOAT_EQ(h->rc->f_qp_sum_rc, 32 * h->rc->f_qp_current);
    int filler;
    ASSERT_EQ(ratecontrol_end(h, 320, &filler), 0);
    EXPECT_FLOAT_EQ(s.ctx.fdec->f_qp_average_aq, 20.5f);
}

TEST(Open, CrfWithStatsReadingRefused) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CRF;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    ctx.p().rc.b_stat_read = 1;
    EXPECT_FALSE(ctx.open_unchecked());
    ASSERT_FALSE(ctx.log.empty());
    EXPECT_EQ(ctx.log.back(), "E: constant rate-factor is incompatible with 2pass.\n");
    EXPECT_EQ(ctx.h->rc, nullptr);
}

TEST(Open, TinyRateToleranceRaised) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_ABR;
    ctx.p().rc.i_bitrate = 300;
    ctx.p().rc.f_ratetol = 0.001f;
    ASSERT_TRUE(ctx.open());
    EXPECT_DOUBLE_EQ(ctx.rc()->rate_tolerance, 0.01);
    bool warned = false;
    for (const auto &l : ctx.log)
        warned |= l == "W: bitrate tolerance too small, using .01\n";
    EXPECT_TRUE(warned);
}

TEST(Open, CrfMaxBelowCrfWarns) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CRF;
    ctx.p().rc.f_crf = 25;
    ctx.p().rc.f_crf_max = 20;
    ASSERT_TRUE(ctx.open());
    EXPECT_EQ(ctx.rc()->crf_max_increment, 0);
    EXPECT_EQ(ctx.log.back(), "W: CRF max must be greater than CRF\n");
}

// The CRF maximum caps the quantiser at the pre-VBV QP plus the increment.
TEST(Open, CrfMaxCapsQuantiser) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CRF;
    ctx.p().rc.f_crf = 20;
    ctx.p().rc.f_crf_max = 24;
    ASSERT_TRUE(ctx.open());
    EXPECT_FLOAT_EQ(ctx.rc()->crf_max_increment, 4);
    ctx.rc()->f_qp_before_vbv = 30;
    EXPECT_NEAR(qscale_clip(ctx.h.get(), ZELK_SLICE_P, qp_to_qscale(40)), qp_to_qscale(34), 1e-9);
    EXPECT_NEAR(qscale_clip(ctx.h.get(), ZELK_SLICE_P, qp_to_qscale(31)), qp_to_qscale(31), 1e-9);
}

TEST(Report, FinalRateFactorOnlyForAbr) {
    for (int method : {ZELK_RC_ABR, ZELK_RC_CRF, ZELK_RC_CQP}) {
        rc_context ctx;
        ctx.p().rc.i_rc_method = method;
        ctx.p().rc.i_bitrate = 300;
        ctx.p().rc.b_mbtree = 0;
        ctx.p().i_bframes = 0;
        ASSERT_TRUE(ctx.open());
        ctx.log.clear();
        ratecontrol_report(ctx.h.get());
        if (method != ZELK_RC_ABR) {
            EXPECT_TRUE(ctx.log.empty());
            continue;
        }
        ASSERT_EQ(ctx.log.size(), 1u);
        const zelk_ratecontrol &rc = *ctx.rc();
        const double f = qscale_to_qp(std::pow(rc.i_mb_count * 80.0, 1 - rc.qcompress) * rc.complexity_sum /
                                      rc.target_bits_window);
        char expect[64];
        snprintf(expect, sizeof(expect), "I: final ratefactor: %.2f\n", f);
        EXPECT_EQ(ctx.log[0], expect);
    }
}

}  // namespace

namespace {

// A new rate factor reaches the running encoder through reconfiguration.
TEST(Reconfigure, CrfChangeRecomputesRateFactor) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CRF;
    ctx.p().rc.f_crf = 23;
    ctx.p().rc.b_mbtree = 0;
    ASSERT_TRUE(ctx.open());
    const double before = ctx.rc()->crf_factor;
    ctx.p().rc.f_crf = 29;
    ratecontrol_reconfigure(ctx.h.get(), 0);
    // 6 QP up halves the factor.
    EXPECT_NEAR(ctx.rc()->crf_factor / before, 0.5, 1e-6);
    ctx.p().rc.f_crf_max = 33;
    ratecontrol_reconfigure(ctx.h.get(), 0);
    EXPECT_FLOAT_EQ(ctx.rc()->crf_max_increment, 4);
}

}  // namespace

namespace {

// Every allocation of open failing in turn: open fails cleanly and leaves no record.
TEST(Open, AllocationFailureAtEveryStep) {
    int failures = 0;
    for (int n = 0; n < 16; n++) {
        rc_context ctx;
        ctx.p().rc.i_rc_method = ZELK_RC_ABR;
        ctx.p().rc.i_bitrate = 300;
        ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
        ASSERT_TRUE(ctx.open_unchecked(false));
        mem_fail_after(n);
        const int r = ratecontrol_init(ctx.h.get());
        mem_fail_after(-1);
        if (r == 0) {
            ratecontrol_close(ctx.h.get());
            break;
        }
        failures++;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(ctx.h->rc, nullptr);
    }
    EXPECT_EQ(failures, 3);  // the records, the frame predictors, the B-from-P predictor
}

}  // namespace
