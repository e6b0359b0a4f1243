// Rate-control zones: parsing, refusals, quantiser and bitrate-factor overrides, and the
// switch to a zone's own parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/slice_type.h"
#include "pass_files.h"
#include "ratecontrol/zones.h"

using namespace rc_test;

namespace {

// Sets the base values that the tests expect outside the zones: QP 26 for constant quantisers and
// CRF 23 otherwise. MB-tree and adaptive quantisation are off, so they do not add to the
// differences a zone makes. The zone string is passed as a pointer and must outlive the open call.
bool open_with_zones(rc_context &c, const char *zones, int method = ZELK_RC_CQP) {
    c.p().rc.i_rc_method = method;
    c.p().rc.i_qp = 26;
    c.p().rc.f_crf = 23;
    c.p().rc.b_mbtree = 0;
    c.p().rc.i_aq_mode = 0;
    c.p().i_bframes = 0;
    c.p().rc.psz_zones = zones;
    return c.open();
}

TEST(Zones, ParsedWithTheirOwnParameters) {
    rc_context c;
    ASSERT_TRUE(open_with_zones(c, "0,10,q=20/5,15,b=0.5/30,40,crf=18,ref=2,no-deblock"));
    zelk::zelk_ratecontrol *rc = c.rc();
    // Three zones are written in the string; the fourth is zone 0, put in front to cover the whole
    // clip with the base parameters.
    ASSERT_EQ(rc->i_zone_count, 4);
    const zelk_zone *z = rc->zone_list;
    EXPECT_EQ(z[0].i_start, 0);
    EXPECT_EQ(z[0].i_end, 2147483647);
    EXPECT_FLOAT_EQ(z[0].f_bitrate_factor, 1.0f);
    EXPECT_EQ(z[1].b_force_qp, 1);
    EXPECT_EQ(z[1].i_qp, 20);
    EXPECT_EQ(z[1].i_end, 10);
    EXPECT_EQ(z[2].b_force_qp, 0);
    EXPECT_FLOAT_EQ(z[2].f_bitrate_factor, 0.5f);
    // A zone that sets just q or b shares the base parameter set. One that names other options, as
    // the third does, gets a set of its own.
    EXPECT_EQ(z[1].param, z[0].param);
    EXPECT_EQ(z[2].param, z[0].param);
    ASSERT_NE(z[3].param, z[0].param);
    EXPECT_FLOAT_EQ(z[3].param->rc.f_crf, 18.0f);
    EXPECT_EQ(z[3].param->i_ref, 2);
    EXPECT_EQ(z[3].param->b_deblock, 0);
    EXPECT_EQ(z[3].i_start, 30);
    // Lookup: the later zone wins, zone 0 outside every user zone.
    EXPECT_EQ(zelk::zone_of_frame(rc, 7), &z[2]);
    // Zone ends are inclusive, so frames 5 to 10 lie in both of the first two zones. Frame 3 is in
    // the first alone, and frame 40 still belongs to the last.
    EXPECT_EQ(zelk::zone_of_frame(rc, 3), &z[1]);
    EXPECT_EQ(zelk::zone_of_frame(rc, 20), &z[0]);
    EXPECT_EQ(zelk::zone_of_frame(rc, 40), &z[3]);
}

struct bad_zone {
    const char *text;
    const char *message;
};

class BadZones : public ::testing::TestWithParam<bad_zone> {};

// A refusal has to fail the open and log two messages, one naming the faulty part and a general
// one.
TEST_P(BadZones, AreRefused) {
    rc_context c;
    EXPECT_FALSE(open_with_zones(c, GetParam().text));
    EXPECT_TRUE(log_has(c.log, GetParam().message)) << GetParam().text;
    EXPECT_TRUE(log_has(c.log, "E: failed to parse zones"));
}

// One bad zone refuses the whole string, as in "0,10/x", whose first zone is valid. A bitrate
// factor has to be above 0, and a known key with an unreadable value is refused like an unknown
// key.
INSTANTIATE_TEST_SUITE_P(Table, BadZones,
                         ::testing::Values(bad_zone{"abc", "E: invalid zone: \"abc\""},
                                           bad_zone{"0,10/x", "E: invalid zone: \"x\""},
                                           bad_zone{"10,5", "E: invalid zone: start=10 end=5"},
                                           bad_zone{"0,10,b=0", "E: invalid zone: bitrate_factor=0.000000"},
                                           bad_zone{"0,10,b=-2", "E: invalid zone: bitrate_factor=-2.000000"},
                                           bad_zone{"0,10,nosuchkey=1", "E: invalid zone param: nosuchkey = 1"},
                                           bad_zone{"0,10,ref=abc", "E: invalid zone param: ref = abc"}));

// A bitrate factor b moves the constant QP by -6 * log2(b), so 0.5 turns 26 into 32 and 2 turns it
// into 20.
TEST(Zones, OverrideConstantQuantisers) {
    rc_context c;
    ASSERT_TRUE(open_with_zones(c, "0,3,q=20/2,5,b=0.5/8,9,b=2"));
    // Validation narrows the range to the constant quantisers; widen it for the zones.
    c.p().rc.i_qpmin = 0;
    c.p().rc.i_qpmax = 51;
    std::vector<int> qps;
    for (int n = 0; n < 11; n++)
        qps.push_back(c.code_frame(ZELK_FRAME_P, 1000));
    // Frames 0-1: the forced QP; 2-5 (later zone wins): +6 for half the bits; 6-7: zone 0;
    // 8-9: -6 for twice the bits; 10: zone 0.
    const std::vector<int> expected = {20, 20, 32, 32, 32, 32, 26, 26, 20, 20, 26};
    EXPECT_EQ(qps, expected);
}

TEST(Zones, OverrideRateControlQuantisers) {
    rc_context c;
    ASSERT_TRUE(open_with_zones(c, "0,0,q=30/1,1,b=4", ZELK_RC_CRF));
    zelk::zelk_rc_entry e = {};
    e.i_slice_type = zelk::ZELK_SLICE_P;
    e.i_tex_bits = 1000;
    e.f_blurred_complexity = 5000;
    // Frame 5 lies outside both zones and gives the reference value. The entry and rate factor
    // stay the same in the three calls, so any difference comes from the frame number alone: the
    // forced QP replaces the result, while four times the bits divides the qscale by 4.
    const double plain = zelk::entry_qscale(c.h.get(), &e, 2.0, 5);
    EXPECT_NEAR(zelk::entry_qscale(c.h.get(), &e, 2.0, 0), zelk::qp_to_qscale(30), 1e-9);
    EXPECT_NEAR(zelk::entry_qscale(c.h.get(), &e, 2.0, 1), plain / 4, 1e-9);
}

TEST(Zones, SwitchToTheZoneParameters) {
    rc_context c;
    ASSERT_TRUE(open_with_zones(c, "2,3,crf=15", ZELK_RC_CRF));
    // Read before any frame is coded, while the base parameters are in force. A lower CRF must
    // raise the factor in frames 2 and 3, and frame 4 shows that leaving the zone restores both
    // values.
    const double base_factor = c.rc()->crf_factor;
    for (int n = 0; n < 6; n++) {
        c.set_cost(5000);
        c.code_frame(n == 0 ? ZELK_FRAME_IDR : ZELK_FRAME_P, 4000);
        const bool inside = n >= 2 && n <= 3;
        EXPECT_FLOAT_EQ(c.p().rc.f_crf, inside ? 15.0f : 23.0f) << n;
        if (inside) {
            EXPECT_GT(c.rc()->crf_factor, base_factor);
        } else {
            EXPECT_DOUBLE_EQ(c.rc()->crf_factor, base_factor);
        }
    }
}

}  // namespace
