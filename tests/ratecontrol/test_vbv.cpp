// VBV and HRD: the SPS HRD fields, the buffer model against an independent CPB model written
// from Annex C, filler data, the set-up warnings and the range checks of the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ratecontrol/vbv.h"
#include "vbv_sim.h"

using namespace rc_test;

namespace {

bool has_line(const log_lines &log, const std::string &text) {
    for (const auto &l : log)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

struct hrd_case {
    vbv_settings s;
    int rate_scale, rate_value, cpb_scale, cpb_value, initial_len, removal_len, output_len;
    int rate_unscaled, cpb_unscaled;
    int cbr;
};

class HrdFields : public ::testing::TestWithParam<hrd_case> {};

TEST_P(HrdFields, MatchTheBufferSettings) {
    const hrd_case &k = GetParam();
    rc_context c(64, 48);
    ASSERT_TRUE(vbv_open(c, k.s));
    const zelk::zelk_hrd &hrd = c.h->sps->vui.hrd;
    EXPECT_EQ(hrd.i_cpb_cnt, 1);
    EXPECT_EQ(hrd.i_time_offset_length, 0);
    EXPECT_EQ(hrd.b_cbr, k.cbr);
    EXPECT_EQ(hrd.i_bit_rate_scale, k.rate_scale);
    EXPECT_EQ(hrd.i_bit_rate_value, k.rate_value);
    EXPECT_EQ(hrd.i_cpb_size_scale, k.cpb_scale);
    EXPECT_EQ(hrd.i_cpb_size_value, k.cpb_value);
    // The standard's BitRate and CpbSize from value and scale.
    EXPECT_EQ((int64_t)hrd.i_bit_rate_value << (6 + hrd.i_bit_rate_scale), hrd.i_bit_rate_unscaled);
    EXPECT_EQ((int64_t)hrd.i_cpb_size_value << (4 + hrd.i_cpb_size_scale), hrd.i_cpb_size_unscaled);
    EXPECT_EQ(hrd.i_bit_rate_unscaled, k.rate_unscaled);
    EXPECT_EQ(hrd.i_cpb_size_unscaled, k.cpb_unscaled);
    EXPECT_EQ(hrd.i_initial_cpb_removal_delay_length, k.initial_len);
    EXPECT_EQ(hrd.i_cpb_removal_delay_length, k.removal_len);
    EXPECT_EQ(hrd.i_dpb_output_delay_length, k.output_len);
    // The model runs on the signalled values.
    EXPECT_EQ(c.rc()->vbv_max_rate, hrd.i_bit_rate_unscaled);
    EXPECT_EQ(c.rc()->vbv_size, hrd.i_cpb_size_unscaled);

    // The buffering-period values: delay from the initial fill, offset the rest of the buffer.
    zelk::hrd_cpb_initial_delay(c.h.get());
    const double fill = (double)c.rc()->i_vbv_fill_exact / c.h->sps->vui.i_time_scale;
    EXPECT_NEAR(c.h->i_initial_cpb_removal_delay, 90000.0 * fill / hrd.i_bit_rate_unscaled, 1.0);
    EXPECT_NEAR(c.h->i_initial_cpb_removal_delay + c.h->i_initial_cpb_removal_delay_offset,
                90000.0 * hrd.i_cpb_size_unscaled / hrd.i_bit_rate_unscaled, 1.0);
    EXPECT_LT(c.h->i_initial_cpb_removal_delay, 1 << hrd.i_initial_cpb_removal_delay_length);
}

// keyint 50 at 25 fps (time scale 50): removal delays up to 1250 (11 bits); one frame of
// decoded-picture buffering: 25 (5 bits).
INSTANTIATE_TEST_SUITE_P(
    Table, HrdFields,
    ::testing::Values(
        hrd_case{{ZELK_RC_CRF, 0, 1000, 2000, 0.9f, ZELK_NAL_HRD_VBR, 0}, 0, 15625, 3, 15625, 20, 11, 5, 1000000,
                 2000000, 0},
        hrd_case{{ZELK_RC_ABR, 4096, 4096, 4096, 0.5f, ZELK_NAL_HRD_CBR, 0}, 9, 125, 11, 125, 19, 11, 5, 4096000,
                 4096000, 1},
        // 1000 bits/s is no multiple of 64: the signalled rate rounds down to 960.
        hrd_case{{ZELK_RC_CRF, 0, 1, 1, 0.9f, ZELK_NAL_HRD_VBR, 0}, 0, 15, 0, 62, 19, 11, 5, 960, 992, 0},
        hrd_case{{ZELK_RC_ABR, 800, 1600, 400, 300.f, ZELK_NAL_HRD_VBR, 0}, 3, 3125, 3, 3125, 17, 11, 5, 1600000,
                 400000, 0},
        hrd_case{{ZELK_RC_ABR, 2000, 2000, 8000, 0.0f, ZELK_NAL_HRD_CBR, 10}, 1, 15625, 5, 15625, 21, 11, 5,
                 2000000, 8000000, 1}));

// Annex C: arrival at the signalled rate, removal at the initial delay plus the removal
// delays; no picture arrives late, and a CBR buffer never holds more than its size.
struct cpb_case {
    vbv_settings s;
    double base;  // bits at qscale 1 of an average frame: about ten frames' worth of the rate
};

class CpbModel : public ::testing::TestWithParam<cpb_case> {};

TEST_P(CpbModel, NeverUnderflowsAndCbrNeverOverflows) {
    const cpb_case &k = GetParam();
    rc_context c(160, 96);
    ASSERT_TRUE(vbv_open(c, k.s));
    const vbv_run r = vbv_simulate(c, 120, k.base);
    EXPECT_FALSE(has_line(c.log, "VBV underflow"));
    ASSERT_GT(r.rate, 0);
    const double tc = 1.0 / 50;
    const double t_r0 = r.initial_delay / 90000.0;
    double t_af = 0, arrived_total = 0;
    double fullness_max = 0;
    for (size_t n = 0; n < r.au_bits.size(); n++) {
        const double t_r = t_r0 + tc * 2 * n;
        double t_ai;
        if (n == 0)
            t_ai = 0;
        else if (r.cbr)
            t_ai = t_af;
        else
            t_ai = std::max(t_af, t_r - (r.initial_delay + r.initial_offset) / 90000.0);
        t_af = t_ai + r.au_bits[n] / r.rate;
        EXPECT_LE(t_af, t_r + 1e-9) << "picture " << n << " arrives after its removal";
        if (r.cbr) {
            // Bits in the buffer just before removal of picture n: arrived since time 0
            // (back to back at the rate) minus the pictures removed before.
            double total = 0;
            for (double b : r.au_bits)
                total += b;
            const double in = std::min(r.rate * t_r, total) - arrived_total;
            fullness_max = std::max(fullness_max, in);
            EXPECT_LE(in, r.size + 1.0) << "CPB overflow before picture " << n;
        }
        arrived_total += r.au_bits[n];
        // The picture timing rate control reports is this model's.
        if (c.h->sps->vui.b_nal_hrd_parameters_present) {
            EXPECT_NEAR(r.timing[n].cpb_removal_time, t_r, 1e-6) << n;
            EXPECT_NEAR(r.timing[n].cpb_final_arrival_time, t_af, 1e-6) << n;
            EXPECT_NEAR(r.timing[n].cpb_initial_arrival_time, t_ai, 1e-6) << n;
        }
    }
    if (r.cbr) {
        int fillers = 0;
        for (int f : r.filler)
            fillers += f > 0;
        EXPECT_GT(fullness_max, 0.5 * r.size);
        (void)fillers;
    }
}

// Pairwise over method, HRD kind, buffer length, initial fill and planned frames.
INSTANTIATE_TEST_SUITE_P(
    Table, CpbModel,
    ::testing::Values(cpb_case{{ZELK_RC_CRF, 0, 800, 1600, 0.9f, ZELK_NAL_HRD_VBR, 0}, 320000},
                      cpb_case{{ZELK_RC_CRF, 0, 500, 500, 0.5f, ZELK_NAL_HRD_VBR, 20}, 200000},
                      cpb_case{{ZELK_RC_ABR, 600, 600, 1200, 0.9f, ZELK_NAL_HRD_CBR, 0}, 240000},
                      cpb_case{{ZELK_RC_ABR, 400, 400, 400, 0.3f, ZELK_NAL_HRD_CBR, 20}, 160000},
                      cpb_case{{ZELK_RC_ABR, 300, 900, 2000, 0.7f, ZELK_NAL_HRD_VBR, 10}, 120000},
                      cpb_case{{ZELK_RC_ABR, 1000, 1000, 80, 0.9f, ZELK_NAL_HRD_CBR, 0}, 200000},
                      cpb_case{{ZELK_RC_CRF, 0, 300, 100, 1.0f, ZELK_NAL_HRD_NONE, 10}, 120000}));

struct vbv_fixture {
    rc_context c{64, 48};
    explicit vbv_fixture(int nal_hrd = ZELK_NAL_HRD_CBR, int annexb = 1) {
        c.p().b_annexb = annexb;
        vbv_open(c, {ZELK_RC_ABR, 1000, 1000, 1000, 0.9f, nal_hrd, 0});
    }
};

TEST(VbvFill, CbrFillerIsTheOvershootRoundedUp) {
    for (int annexb = 0; annexb < 2; annexb++) {
        vbv_fixture v(ZELK_NAL_HRD_CBR, annexb);
        ASSERT_TRUE(v.c.rc_open);
        zelk_encoder *e = v.c.h.get();
        zelk::zelk_ratecontrol *rc = v.c.rc();
        const int64_t ts = e->sps->vui.i_time_scale;
        const auto &hrd = e->sps->vui.hrd;
        const int64_t buffer = ts * hrd.i_cpb_size_unscaled;
        const int64_t refill = (int64_t)e->sps->vui.i_num_units_in_tick * hrd.i_bit_rate_unscaled * 2;
        v.c.fenc->i_cpb_duration = 2;
        int filler = -1;
        // One bit over: one byte of filler, the fill drops by a whole empty filler unit.
        rc->i_vbv_fill_exact = buffer + 1 - refill;
        zelk::vbv_frame_end(e, 0, &filler);
        EXPECT_EQ(filler, 1);
        EXPECT_EQ(rc->i_vbv_fill_exact, buffer + 1 - (6 - annexb) * 8 * ts);
        // Exactly full: no filler.
        rc->i_vbv_fill_exact = buffer - refill;
        zelk::vbv_frame_end(e, 0, &filler);
        EXPECT_EQ(filler, 0);
        EXPECT_EQ(rc->i_vbv_fill_exact, buffer);
        // 100 bytes over.
        rc->i_vbv_fill_exact = buffer + 800 * ts - refill;
        zelk::vbv_frame_end(e, 0, &filler);
        EXPECT_EQ(filler, 100);
        EXPECT_EQ(rc->i_vbv_fill_exact, buffer);
    }
}

TEST(VbvFill, VbrClipsAtTheBufferAndUnderflowRestartsFromEmpty) {
    vbv_fixture v(ZELK_NAL_HRD_VBR);
    ASSERT_TRUE(v.c.rc_open);
    zelk_encoder *e = v.c.h.get();
    zelk::zelk_ratecontrol *rc = v.c.rc();
    const int64_t ts = e->sps->vui.i_time_scale;
    const auto &hrd = e->sps->vui.hrd;
    const int64_t refill = (int64_t)e->sps->vui.i_num_units_in_tick * hrd.i_bit_rate_unscaled * 2;
    v.c.fenc->i_cpb_duration = 2;
    int filler = -1;
    rc->i_vbv_fill_exact = ts * hrd.i_cpb_size_unscaled;
    zelk::vbv_frame_end(e, 10, &filler);
    EXPECT_EQ(filler, 0);
    EXPECT_EQ(rc->i_vbv_fill_exact, ts * hrd.i_cpb_size_unscaled);
    rc->i_vbv_fill_exact = 1000 * ts;
    e->i_frame = 7;
    zelk::vbv_frame_end(e, 3000, &filler);
    EXPECT_TRUE(has_line(v.c.log, "W: VBV underflow (frame 7, -2000 bits)"));
    EXPECT_EQ(rc->i_vbv_fill_exact, refill);
}

TEST(VbvSetup, SmallBufferGrowsToOneFrame) {
    rc_context c(64, 48);
    ASSERT_TRUE(vbv_open(c, {ZELK_RC_CRF, 0, 2500, 50, 0.9f, ZELK_NAL_HRD_NONE, 0}));
    EXPECT_TRUE(has_line(c.log, "W: VBV buffer size cannot be smaller than one frame, using 100 kbit"));
    EXPECT_EQ(c.p().rc.i_vbv_bufsize, 100);
    EXPECT_EQ(c.rc()->vbv_size, 100000);
    EXPECT_TRUE(c.rc()->b_single_frame_vbv);
}

TEST(VbvSetup, InitialFillInKbitAndClipped) {
    rc_context c(64, 48);
    ASSERT_TRUE(vbv_open(c, {ZELK_RC_CRF, 0, 1000, 2000, 500.f, ZELK_NAL_HRD_NONE, 0}));
    EXPECT_FLOAT_EQ(c.p().rc.f_vbv_init, 0.25f);
    EXPECT_EQ(c.rc()->i_vbv_fill_exact, (int64_t)50 * 2000000 / 4);
    rc_context d(64, 48);
    // Below one frame's worth the initial fill becomes one frame.
    ASSERT_TRUE(vbv_open(d, {ZELK_RC_CRF, 0, 1000, 2000, 0.0f, ZELK_NAL_HRD_NONE, 0}));
    EXPECT_FLOAT_EQ(d.p().rc.f_vbv_init, 0.02f);
}

TEST(VbvSetup, ReconfigurationWithHrdIsRefused) {
    vbv_fixture v(ZELK_NAL_HRD_VBR);
    ASSERT_TRUE(v.c.rc_open);
    const double size = v.c.rc()->vbv_size;
    v.c.p().rc.i_vbv_bufsize = 3000;
    zelk::ratecontrol_reconfigure(v.c.h.get(), 0);
    EXPECT_TRUE(has_line(v.c.log, "W: VBV parameters cannot be changed when NAL HRD is in use"));
    EXPECT_EQ(v.c.rc()->vbv_size, size);
    // Without HRD the buffer follows.
    rc_context c(64, 48);
    ASSERT_TRUE(vbv_open(c, {ZELK_RC_CRF, 0, 1000, 1000, 0.9f, ZELK_NAL_HRD_NONE, 0}));
    c.p().rc.i_vbv_bufsize = 3000;
    zelk::ratecontrol_reconfigure(c.h.get(), 0);
    EXPECT_EQ(c.rc()->vbv_size, 3000000);
}

TEST(VbvSetup, RatesBeyondThirtyTwoBitsAreRefused) {
    struct {
        int maxrate, bufsize, hrd;
        const char *message;
    } cases[] = {
        {3000000, 3000000, ZELK_NAL_HRD_NONE, "VBV maxrate and bufsize must be at most 2147483 kbit/s and 2147483 kbit"},
        {1000, 2200000, ZELK_NAL_HRD_NONE, "VBV maxrate and bufsize must be at most"},
        // 2,000,000 kbit at 1 kbit/s: far more delay than the buffering period can carry.
        {1, 2000000, ZELK_NAL_HRD_VBR, "is longer than HRD can signal"},
    };
    for (const auto &k : cases) {
        rc_context c(64, 48);
        EXPECT_FALSE(vbv_open(c, {ZELK_RC_CRF, 0, k.maxrate, k.bufsize, 0.9f, k.hrd, 0})) << k.message;
        EXPECT_TRUE(has_line(c.log, k.message)) << k.message;
    }
    // The largest accepted values keep exact 64-bit arithmetic.
    rc_context c(64, 48);
    ASSERT_TRUE(vbv_open(c, {ZELK_RC_CRF, 0, 2147483, 2147483, 0.9f, ZELK_NAL_HRD_VBR, 0}));
    EXPECT_EQ(c.rc()->vbv_size, c.h->sps->vui.hrd.i_cpb_size_unscaled);
    EXPECT_GT(c.rc()->i_vbv_fill_exact, 0);
}

TEST(VbvRows, ReplanningStaysWithinTheMaximum) {
    rc_context c(160, 160);
    c.p().rc.i_qpmax = 40;
    c.p().rc.i_qpstep = 2;
    ASSERT_TRUE(vbv_open(c, {ZELK_RC_CRF, 0, 200, 200, 0.5f, ZELK_NAL_HRD_NONE, 0}));
    vbv_simulate(c, 30, 2000000);  // far too much for the buffer: rows push up
    zelk::zelk_frame *fdec = c.fdec.get();
    for (int y = 0; y < c.h->mb.i_mb_height; y++)
        EXPECT_LE(fdec->row_qp[y], 40.0f);
}

}  // namespace
