// CRF and one-pass ABR: the rate factor, the quantiser estimate on synthetic frame costs,
// the ABR overflow correction, the I/B-frame rules, the bits predictors and a closed loop
// that meets its bitrate.
#include <gtest/gtest.h>

#include <cmath>

#include "common/slice_type.h"
#include "rc_context.h"

using namespace zelk;
using rc_test::rc_context;

namespace {

double qscale(double qp) {
    return 0.85 * std::pow(2.0, (qp - 12) / 6);
}
double qp_of(double qs) {
    return 12 + 6 * std::log2(qs / 0.85);
}

TEST(QscaleConversion, RoundTripAndReferencePoints) {
    EXPECT_DOUBLE_EQ(qp_to_qscale(12), 0.85);
    EXPECT_NEAR(qp_to_qscale(18), 1.7, 1e-12);
    for (double qp = 0; qp <= 51; qp += 0.25)
        EXPECT_NEAR(qscale_to_qp(qp_to_qscale(qp)), qp, 1e-9);
}

struct predictor_case {
    const char *name;
    zelk_bits_predictor start;
    double q, c, bits;
    zelk_bits_predictor expect;
};

// new = bits q / c clipped to [2/3, 3/2] of coefficient / weight_sum; a negative remainder
// takes the unclipped value with no constant.
const predictor_case predictor_cases[] = {
    // old 2, new 1.5 within bounds: rest 0.
    {"WithinBounds", {2.0, 1.0, 0.5, 0}, 1.0, 100, 150, {1.0 + 1.5, 1.5, 0.5, 0}},
    // new 10 above 3: clipped to 3, rest = 1000 - 300.
    {"AboveUpperBound", {2.0, 1.0, 0.5, 0}, 1.0, 100, 1000, {1.0 + 3.0, 1.5, 0.5, 700}},
    // new 0.5 below 4/3: clipped value would leave a negative rest, so new and 0.
    {"BelowLowerBound", {2.0, 1.0, 0.5, 0}, 1.0, 100, 50, {1.0 + 0.5, 1.5, 0.5, 0}},
    // decay applies to the constant too.
    {"ConstantDecays", {4.0, 2.0, 0.5, 80}, 2.0, 50, 500, {2.0 + 3.0, 2.0, 0.5, 40 + 1000 - 150}},
    // complexity below 10 is ignored.
    {"TinyComplexityIgnored", {2.0, 1.0, 0.5, 7}, 1.0, 9.5, 1e6, {2.0, 1.0, 0.5, 7}},
};

class Predictor : public testing::TestWithParam<predictor_case> {};

TEST_P(Predictor, UpdateFollowsTheModel) {
    const predictor_case &c = GetParam();
    zelk_bits_predictor p = c.start;
    size_predictor_update(&p, c.q, c.c, c.bits);
    EXPECT_DOUBLE_EQ(p.coefficient, c.expect.coefficient);
    EXPECT_DOUBLE_EQ(p.weight_sum, c.expect.weight_sum);
    EXPECT_DOUBLE_EQ(p.decay, c.expect.decay);
    EXPECT_DOUBLE_EQ(p.constant, c.expect.constant);
    EXPECT_DOUBLE_EQ(size_predict(&p, 2.0, 300),
                     (c.expect.coefficient * 300 + c.expect.constant) / (2.0 * c.expect.weight_sum));
}

INSTANTIATE_TEST_SUITE_P(Cases, Predictor, testing::ValuesIn(predictor_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Predictor, LearnsAConstantModel) {
    zelk_bits_predictor p = {2.0, 1.0, 0.5, 0};
    for (int i = 0; i < 40; i++)
        size_predictor_update(&p, 3.0, 1000, 12.0 * 1000 / 3.0);
    EXPECT_NEAR(size_predict(&p, 3.0, 1000), 4000, 1);
    EXPECT_NEAR(size_predict(&p, 6.0, 2000), 4000, 1);
}

// crf_factor = (mbs x (120 with B-frames, else 80))^(1 - qcompress) / qscale(crf + offset),
// offset 13.5 (1 - qcomp) and qcompress 1 with the macroblock tree.
struct crf_factor_case {
    float crf;
    int bframes;
    bool mbtree;
    float qcomp;
};

TEST(Crf, RateFactorFromCrf) {
    const crf_factor_case cases[] = {{18, 0, false, 0.6f}, {23, 3, false, 0.6f}, {28, 0, true, 0.6f},
                                     {23, 3, true, 0.8f},  {35, 1, false, 0.3f}, {23, 0, false, 1.0f}};
    for (const auto &c : cases) {
        rc_context ctx(160, 96);
        ctx.p().rc.i_rc_method = ZELK_RC_CRF;
        ctx.p().rc.f_crf = c.crf;
        ctx.p().rc.f_qcomp = c.qcomp;
        ctx.p().rc.b_mbtree = c.mbtree;
        ctx.p().rc.i_rc_lookahead = 20;
        ctx.p().i_bframes = c.bframes;
        ASSERT_TRUE(ctx.open());
        ASSERT_EQ(ctx.p().rc.b_mbtree, c.mbtree);
        const double mbs = 10 * 6;
        const double qcompress = c.mbtree ? 1.0 : c.qcomp;
        const double offset = c.mbtree ? 13.5 * (1 - c.qcomp) : 0;
        const double expect = std::pow(mbs * (c.bframes ? 120 : 80), 1 - qcompress) / qscale(c.crf + offset);
        EXPECT_NEAR(ctx.rc()->crf_factor / expect, 1.0, 1e-6) << c.crf << " " << c.bframes << " " << c.mbtree;
        EXPECT_DOUBLE_EQ(ctx.rc()->qcompress, qcompress);
        if (c.mbtree) {
            EXPECT_EQ(ctx.p().rc.f_pbratio, 1.0f);
        }
    }
}

struct crf_stream {
    rc_context ctx{160, 96};
    explicit crf_stream(float crf) {
        ctx.p().rc.i_rc_method = ZELK_RC_CRF;
        ctx.p().rc.f_crf = crf;
        ctx.p().rc.b_mbtree = 0;
        ctx.p().rc.i_aq_mode = 0;
        ctx.p().i_bframes = 0;
    }
};

// The first frame takes qscale(crf) / ipratio whatever its cost; steady P frames of cost
// mbs x 80 x 2^k settle at crf + 6 x 0.4 x k, reached in steps of at most qpstep.
TEST(Crf, FirstFrameAndSteadyPFrames) {
    const double mbs = 60;
    for (float crf : {18.0f, 23.0f, 28.0f}) {
        for (double k : {-2.5, 0.0, 2.5}) {
            crf_stream s(crf);
            ASSERT_TRUE(s.ctx.open());
            EXPECT_TRUE(s.ctx.rc()->b_adaptive);
            s.ctx.set_cost((int)(mbs * 80 * std::pow(2.0, k) * 7));  // the I frame's cost does not matter
            s.ctx.code_frame(ZELK_FRAME_IDR, 20000);
            const double expect_i = qp_of(qscale(crf) / 1.4);
            EXPECT_NEAR(s.ctx.rc()->f_qp_current, expect_i, 1e-4);
            s.ctx.set_cost((int)std::lround(mbs * 80 * std::pow(2.0, k)));
            double prev = crf;
            // The I frame's cost fades from the blurred complexity by half per frame.
            for (int i = 0; i < 14; i++) {
                s.ctx.code_frame(ZELK_FRAME_P, 8000);
                const double qp = s.ctx.rc()->f_qp_current;
                EXPECT_LE(std::fabs(qp - prev), 4 + 1e-6) << i;
                prev = qp;
            }
            EXPECT_NEAR(prev, crf + 2.4 * k, 0.01) << crf << " " << k;
        }
    }
}

// Higher rate factors give higher quantisers for the same content.
TEST(Crf, QuantiserRisesWithCrf) {
    double last = -1;
    for (float crf : {18.0f, 23.0f, 28.0f}) {
        crf_stream s(crf);
        ASSERT_TRUE(s.ctx.open());
        s.ctx.set_cost(9000);
        s.ctx.code_frame(ZELK_FRAME_IDR, 20000);
        double sum = 0;
        for (int i = 0; i < 6; i++) {
            s.ctx.set_cost(3000 + 500 * (i % 3));
            s.ctx.code_frame(ZELK_FRAME_P, 8000);
            sum += s.ctx.rc()->f_qp_current;
        }
        EXPECT_GT(sum, last);
        last = sum;
    }
}

// Frames without a cost keep the last quantiser of their type.
TEST(Crf, ZeroCostKeepsLastQuantiserOfType) {
    crf_stream s(23);
    ASSERT_TRUE(s.ctx.open());
    s.ctx.set_cost(0);
    s.ctx.code_frame(ZELK_FRAME_IDR, 20000);
    s.ctx.code_frame(ZELK_FRAME_P, 8000);
    EXPECT_NEAR(s.ctx.rc()->f_qp_current, 23.0, 1e-4);
    EXPECT_TRUE(std::isfinite(s.ctx.rc()->complexity_sum));
}

// An I frame after P anchors takes qscale(p_qp_accum / p_qp_accum_weight) / ipratio.
TEST(Crf, LaterIFrameFromAnchorAccumulator) {
    crf_stream s(23);
    ASSERT_TRUE(s.ctx.open());
    s.ctx.set_cost(9000);
    s.ctx.code_frame(ZELK_FRAME_IDR, 20000);
    s.ctx.set_cost(2000);
    for (int i = 0; i < 3; i++)
        s.ctx.code_frame(ZELK_FRAME_P, 8000);
    const double accum = s.ctx.rc()->p_qp_accum, weight = s.ctx.rc()->p_qp_accum_weight;
    s.ctx.set_cost(9000);
    s.ctx.code_frame(ZELK_FRAME_I, 20000);
    const double expect_qp = qp_of(qscale(accum / weight) / 1.4);
    EXPECT_NEAR(s.ctx.rc()->f_qp_current, std::clamp(expect_qp, 0.0, 51.0), 1e-4);
    // The I frame adds its QP plus the I offset to the accumulator.
    EXPECT_NEAR(s.ctx.rc()->p_qp_accum, accum * 0.95 + s.ctx.rc()->f_qp_current + 6 * std::log2(1.4), 1e-3);
    EXPECT_NEAR(s.ctx.rc()->p_qp_accum_weight, weight * 0.95 + 1, 1e-12);
}

// B frames: reference QPs interpolated by POC distance, plus the B offset (half of it for a
// reference B frame); two I references give their mean plus the I offset.
TEST(Crf, BFrameQuantiserFromReferences) {
    struct bcase {
        int type0, type1;
        float qp0, qp1;
        int poc0, poc, poc1;
        int btype;
        double expect;
    };
    const double ip = 6 * std::log2(1.4), pb = 6 * std::log2(1.3);
    const bcase cases[] = {
        {ZELK_FRAME_I, ZELK_FRAME_IDR, 22, 26, 0, 2, 4, ZELK_FRAME_B, 24 + ip + pb},
        {ZELK_FRAME_I, ZELK_FRAME_P, 22, 26, 0, 2, 4, ZELK_FRAME_B, 26 + pb},
        {ZELK_FRAME_P, ZELK_FRAME_I, 22, 26, 0, 2, 4, ZELK_FRAME_B, 22 + pb},
        {ZELK_FRAME_P, ZELK_FRAME_P, 20, 30, 0, 2, 8, ZELK_FRAME_B, (20.0 * 6 + 30 * 2) / 8 + pb},
        {ZELK_FRAME_P, ZELK_FRAME_P, 20, 30, 0, 4, 8, ZELK_FRAME_B_REF, 25 + pb / 2},
        {ZELK_FRAME_B_REF, ZELK_FRAME_P, 28, 30, 4, 6, 8, ZELK_FRAME_B, (28 - pb / 2 + 30) / 2 + pb},
    };
    for (const auto &c : cases) {
        crf_stream s(23);
        s.ctx.p().i_bframes = 3;
        ASSERT_TRUE(s.ctx.open());
        auto *h = s.ctx.h.get();
        rc_test::FramePtr r0(frame_create(h, 1)), r1(frame_create(h, 1));
        r0->i_type = c.type0, r0->f_qp_average_rc = c.qp0, r0->i_poc = c.poc0, r0->i_rc_satd = 500;
        r1->i_type = c.type1, r1->f_qp_average_rc = c.qp1, r1->i_poc = c.poc1, r1->i_rc_satd = 500;
        h->fref0[0] = r0.get(), h->fref1[0] = r1.get();
        h->i_ref0 = h->i_ref1 = 1;
        s.ctx.fenc->i_poc = c.poc;
        s.ctx.code_frame(c.btype, 3000);
        EXPECT_NEAR(s.ctx.rc()->f_qp_current, std::clamp(c.expect, 0.0, 51.0), 1e-4) << c.type0 << c.type1;
        h->i_ref0 = h->i_ref1 = 0;
    }
}

// ABR: the quantiser estimate of a P frame by the formulas, from the state before the call.
double abr_oracle(const zelk_ratecontrol &rc, const zelk_params &p, int satd, int i_frame, double time_done,
                  double total_bits, double *overflow_out) {
    const double recent_sum = rc.recent_complexity_sum * 0.5 + satd;
    const double recent_count = rc.recent_complexity_count * 0.5 + 1;
    const float blurred = (float)(recent_sum / recent_count);
    double q = std::pow((double)blurred, 1 - rc.qcompress) / (rc.target_bits_window / rc.complexity_sum);
    double overflow = 1;
    const double wanted = time_done * rc.bitrate;
    if (wanted > 0 && satd) {
        const double buffer = 2 * rc.rate_tolerance * rc.bitrate * std::max(1.0, std::sqrt(time_done));
        overflow = std::clamp(1 + (total_bits - wanted) / buffer, 0.5, 2.0);
        q *= overflow;
    }
    double lmin = rc.last_qscale_by_type[ZELK_SLICE_P] / rc.qscale_step;
    double lmax = rc.last_qscale_by_type[ZELK_SLICE_P] * rc.qscale_step;
    if (overflow > 1.1 && i_frame >= 4)
        lmax *= rc.qscale_step;
    else if (overflow < 0.9)
        lmin /= rc.qscale_step;
    q = std::clamp(q, lmin, lmax);
    q = std::clamp(q, qscale(p.rc.i_qpmin), qscale(p.rc.i_qpmax));
    *overflow_out = overflow;
    return q;
}

struct abr_stream {
    rc_context ctx{160, 96};
    explicit abr_stream(int kbit, float ratetol = 1.0f) {
        ctx.p().rc.i_rc_method = ZELK_RC_ABR;
        ctx.p().rc.i_bitrate = kbit;
        ctx.p().rc.f_ratetol = ratetol;
        ctx.p().rc.b_mbtree = 0;
        ctx.p().rc.i_aq_mode = 0;
        ctx.p().i_bframes = 0;
    }
};

// Total bits spent against the bits wanted move the P quantiser by the overflow factor,
// clipped to 0.5..2; the bound on the change from the last P quantiser widens with it.
TEST(Abr, OverflowCorrectionByFormula) {
    // Spent bits relative to the wanted ones (4 frames done).
    const double spent[] = {0.0, 0.5, 0.9, 1.0, 1.2, 2.0, 4.0, 40.0};
    // Constant frame rate counts frames; variable frame rate reads the pts (here 3 ticks of
    // 1/25 s per frame).
    for (int vfr = 0; vfr < 2; vfr++) {
        for (float ratetol : {1.0f, 0.25f}) {
            for (double ratio : spent) {
                abr_stream s(300, ratetol);
                s.ctx.p().b_vfr_input = vfr;
                s.ctx.pts_step = vfr ? 3 : 1;
                ASSERT_TRUE(s.ctx.open());
                s.ctx.set_cost(6000);
                s.ctx.code_frame(ZELK_FRAME_IDR, 24000);
                for (int i = 0; i < 3; i++) {
                    s.ctx.set_cost(2000);
                    s.ctx.code_frame(ZELK_FRAME_P, 12000);
                }
                auto *h = s.ctx.h.get();
                const double time_done = 4 / 25.0 * (vfr ? 3 : 1);
                const double wanted = time_done * 300000;
                const int64_t bytes = (int64_t)(ratio * wanted / 8);
                for (auto &v : h->stat.i_size_sum)
                    v = 0;
                h->stat.i_size_sum[ZELK_SLICE_P] = bytes;
                const zelk_ratecontrol before = *s.ctx.rc();
                double overflow;
                const double expect = abr_oracle(before, s.ctx.p(), 2000, 4, time_done, 8.0 * bytes, &overflow);
                s.ctx.set_cost(2000);
                h->i_frame++;
                s.ctx.fenc->i_type = ZELK_FRAME_P;
                s.ctx.fenc->i_frame = h->i_frame;
                s.ctx.fenc->i_reordered_pts = s.ctx.pts_step * h->i_frame;
                const double q = frame_qscale_estimate(h);
                EXPECT_NEAR(q / expect, 1.0, 1e-6) << ratio << " " << ratetol << " " << vfr;
                EXPECT_GE(overflow, 0.5);
                EXPECT_LE(overflow, 2.0);
                const double raw = 1 + (8.0 * bytes - wanted) / (2 * ratetol * 300000 * std::max(1.0, std::sqrt(time_done)));
                EXPECT_DOUBLE_EQ(overflow, std::clamp(raw, 0.5, 2.0));
            }
        }
    }
}

// More bits spent than wanted raises the quantiser, fewer lowers it.
TEST(Abr, OverflowMovesQuantiserTheRightWay) {
    double qps[3];
    const double ratios[3] = {0.6, 1.0, 1.4};
    for (int r = 0; r < 3; r++) {
        abr_stream s(300);
        s.ctx.p().rc.i_qpmin = 0;
        ASSERT_TRUE(s.ctx.open());
        s.ctx.set_cost(6000);
        s.ctx.code_frame(ZELK_FRAME_IDR, 24000);
        for (int i = 0; i < 5; i++) {
            s.ctx.set_cost(2000);
            s.ctx.code_frame(ZELK_FRAME_P, 12000);
        }
        auto *h = s.ctx.h.get();
        for (auto &v : h->stat.i_size_sum)
            v = 0;
        h->stat.i_size_sum[ZELK_SLICE_P] = (int64_t)(ratios[r] * 6 / 25.0 * 300000 / 8);
        s.ctx.set_cost(2000);
        s.ctx.code_frame(ZELK_FRAME_P, 12000);
        qps[r] = s.ctx.rc()->f_qp_current;
    }
    EXPECT_LT(qps[0], qps[1]);
    EXPECT_LT(qps[1], qps[2]);
}

// The first frame of an ABR stream is not bounded by an earlier quantiser.
TEST(Abr, FirstFrameUnbounded) {
    for (int kbit : {50, 5000}) {
        abr_stream s(kbit);
        ASSERT_TRUE(s.ctx.open());
        const zelk_ratecontrol before = *s.ctx.rc();
        s.ctx.set_cost(6000);
        s.ctx.code_frame(ZELK_FRAME_IDR, 24000);
        const float blurred = 6000;
        const double rate_factor = before.target_bits_window / before.complexity_sum;
        double q = std::pow((double)blurred, 1 - 0.6) / rate_factor;
        q = std::clamp(q, qscale(s.ctx.p().rc.i_qpmin), qscale(s.ctx.p().rc.i_qpmax));
        EXPECT_NEAR(s.ctx.rc()->f_qp_current, std::clamp(qp_of(q), 0.0, 51.0), 1e-3) << kbit;
        // The P type's last quantiser starts from the I frame's times ipratio.
        EXPECT_NEAR(s.ctx.rc()->last_qscale_by_type[ZELK_SLICE_P] / (q * 1.4), 1.0, 1e-6);
    }
}

// A closed loop with frames whose size follows size = k x cost / qscale lands near its target.
TEST(Abr, ClosedLoopMeetsBitrate) {
    for (int kbit : {150, 400, 1200}) {
        abr_stream s(kbit);
        ASSERT_TRUE(s.ctx.open());
        double total = 0;
        const int frames = 250;
        for (int i = 0; i < frames; i++) {
            const bool key = i % 50 == 0;
            const int cost = key ? 9000 : 2500 + 700 * ((i * 7) % 5);
            s.ctx.set_cost(cost);
            s.ctx.h->i_frame++;
            s.ctx.fenc->i_type = key ? ZELK_FRAME_IDR : ZELK_FRAME_P;
            s.ctx.fenc->i_frame = s.ctx.h->i_frame;
            s.ctx.fenc->i_duration = 2;
            s.ctx.fenc->i_reordered_pts = i;
            ratecontrol_frame_start(s.ctx.h.get(), 0, 0);
            const double qs = qscale(s.ctx.rc()->f_qp_current);
            const int bits = (int)(40.0 * cost / qs * (key ? 1.2 : 1.0));
            for (int m = 0; m < s.ctx.h->mb.i_mb_count; m++) {
                s.ctx.h->mb.i_mb_xy = m;
                s.ctx.h->mb.i_mb_y = m / s.ctx.h->mb.i_mb_width;
                s.ctx.h->mb.i_qp = ratecontrol_get_mb_qp(s.ctx.h.get());
                ratecontrol_mb_update(s.ctx.h.get(), 0);
            }
            int filler;
            ASSERT_EQ(ratecontrol_end(s.ctx.h.get(), bits, &filler), 0);
            s.ctx.h->stat.i_size_sum[slice_type_of_frame(s.ctx.fenc->i_type)] += bits / 8;
            total += bits;
        }
        const double rate = total / (frames / 25.0) / 1000;
        EXPECT_NEAR(rate / kbit, 1.0, 0.1) << kbit;
    }
}

}  // namespace

namespace {

// At the VBV maximum rate the buffer steers ABR: bits spent do not move the estimate.
TEST(Abr, NoOverflowCorrectionAtMaxRate) {
    double q[2];
    for (int spent = 0; spent < 2; spent++) {
        abr_stream s(300);
        ASSERT_TRUE(s.ctx.open());
        s.ctx.set_cost(6000);
        s.ctx.code_frame(ZELK_FRAME_IDR, 24000);
        s.ctx.set_cost(2000);
        for (int i = 0; i < 5; i++)
            s.ctx.code_frame(ZELK_FRAME_P, 12000);
        s.ctx.rc()->b_vbv_at_max_rate = 1;
        for (auto &v : s.ctx.h->stat.i_size_sum)
            v = 0;
        s.ctx.h->stat.i_size_sum[ZELK_SLICE_P] = spent ? 10000000 : 0;
        s.ctx.code_frame(ZELK_FRAME_P, 12000);
        q[spent] = s.ctx.rc()->f_qp_current;
    }
    EXPECT_EQ(q[0], q[1]);
}

// A forced quantiser overrides CRF and ABR estimates, and still feeds the anchor accumulator.
TEST(Crf, ForcedQuantiserOverridesEstimate) {
    for (int method : {ZELK_RC_CRF, ZELK_RC_ABR}) {
        abr_stream s(300);
        s.ctx.p().rc.i_rc_method = method;
        ASSERT_TRUE(s.ctx.open());
        s.ctx.set_cost(6000);
        EXPECT_EQ(s.ctx.code_frame(ZELK_FRAME_IDR, 24000, 41), 40);
        const double accum = s.ctx.rc()->p_qp_accum;
        s.ctx.set_cost(2000);
        EXPECT_EQ(s.ctx.code_frame(ZELK_FRAME_P, 12000, 18), 17);
        EXPECT_NEAR(s.ctx.rc()->p_qp_accum, accum * 0.95 + 17, 1e-9);
    }
}

}  // namespace
