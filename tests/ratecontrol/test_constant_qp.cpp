// Constant QP: picture quantisers by frame type, forced quantisers, the qpmin/qpmax clip,
// the macroblock hooks and the frame end of a constant-QP stream.
#include <gtest/gtest.h>

#include "rc_context.h"

using namespace zelk;
using rc_test::rc_context;

namespace {

struct cqp_case {
    const char *name;
    int qp;
    float ipratio, pbratio;
    int qpmin, qpmax;  // applied after validation; -1 keeps the validated value
    // The B-ref average sits between two clips. Qp50BAt51 gives B = 50 + 6 = 56, held at 51 first,
    // so B-ref is (50 + 51) / 2 = 50. Qp26ClipQpmin24Qpmax27 averages the unclipped 26 and 28 to
    // 27; averaging after the qpmax clip would give (26 + 27) / 2 = 26.
    int expect_i, expect_p, expect_bref, expect_b;
};

// I = round(qp - 6 log2 ip), B = round(qp + 6 log2 pb), B-ref = (P + B) / 2 rounded down,
// each clipped to qpmin..qpmax.
const cqp_case cqp_cases[] = {
    {"Qp26", 26, 1.4f, 1.3f, -1, -1, 23, 26, 27, 28},
    {"Qp30Ratios2", 30, 2.0f, 2.0f, -1, -1, 24, 30, 33, 36},
    {"Qp26RatiosOne", 26, 1.0f, 1.0f, -1, -1, 26, 26, 26, 26},
    {"Qp26ClipQpmin24Qpmax27", 26, 1.4f, 1.3f, 24, 27, 24, 26, 27, 27},
    {"Qp26ClipQpmin25Qpmax25", 26, 1.4f, 1.3f, 25, 25, 25, 25, 25, 25},
    {"Qp2IAtZero", 2, 2.0f, 1.3f, -1, -1, 0, 2, 3, 4},
    {"Qp50BAt51", 50, 1.4f, 2.0f, -1, -1, 47, 50, 50, 51},
};

// The parameterised cases register as Cases/ConstantQp, so the plain TESTs below can share the
// suite name without sharing this fixture.
class ConstantQp : public testing::TestWithParam<cqp_case> {};

TEST_P(ConstantQp, PictureQpByFrameType) {
    const cqp_case &c = GetParam();
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ctx.p().rc.i_qp = c.qp;
    ctx.p().rc.f_ipratio = c.ipratio;
    ctx.p().rc.f_pbratio = c.pbratio;
    ctx.p().i_bframes = 3;
    // Validation comes before the limits are written because it settles qpmin and qpmax itself;
    // opening unchecked then keeps the values of the case.
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    if (c.qpmin >= 0)
        ctx.p().rc.i_qpmin = c.qpmin;
    if (c.qpmax >= 0)
        ctx.p().rc.i_qpmax = c.qpmax;
    ASSERT_TRUE(ctx.open_unchecked());
    EXPECT_FALSE(ctx.rc()->b_adaptive);

    // P and the intra quantiser come round again after the B-frames, so a quantiser that drifted
    // with earlier frames would show.
    const struct {
        int type, expect;
    } frames[] = {
        {ZELK_FRAME_IDR, c.expect_i}, {ZELK_FRAME_P, c.expect_p},    {ZELK_FRAME_B_REF, c.expect_bref},
        {ZELK_FRAME_B, c.expect_b},   {ZELK_FRAME_I, c.expect_i},    {ZELK_FRAME_P, c.expect_p},
    };
    for (const auto &f : frames) {
        const int qp = ctx.code_frame(f.type, 1000);
        EXPECT_EQ(qp, f.expect) << "frame type " << f.type;
        EXPECT_EQ(ctx.rc()->i_qp, f.expect);
        EXPECT_EQ(ctx.last_end, 0);
        EXPECT_EQ(ctx.last_filler, 0);
        // Without adaptive quantisation every macroblock takes the picture QP.
        EXPECT_FLOAT_EQ(ctx.fdec->f_qp_average_rc, (float)f.expect);
        EXPECT_FLOAT_EQ(ctx.fdec->f_qp_average_aq, (float)f.expect);
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConstantQp, testing::ValuesIn(cqp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ConstantQp, MacroblockTreeParameterDoesNotChangeConstantQp) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ctx.p().rc.i_qp = 26;
    ctx.p().rc.b_mbtree = 1;  // validation turns it off for constant QP
    ASSERT_TRUE(ctx.open());
    // 28 is what the Qp26 row expects for a B-frame, with the ratios left at their defaults here.
    EXPECT_EQ(ctx.code_frame(ZELK_FRAME_B, 100), 28);
    EXPECT_EQ(ctx.h->mb.i_ip_qp_offset, 3);
}

TEST(ConstantQp, ForcedQpIsClippedToQpminQpmax) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ctx.p().rc.i_qp = 26;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    ctx.p().rc.i_qpmin = 10;
    ctx.p().rc.i_qpmax = 40;
    ASSERT_TRUE(ctx.open_unchecked());
    // The forced argument is one above the quantiser it asks for: 31 gives 30, 51 asks for 50 and
    // is cut to 40, and 1 asks for 0 and is raised to 10. The last call forces nothing and returns
    // to 26, so a forced value does not stick.
    EXPECT_EQ(ctx.code_frame(ZELK_FRAME_P, 100, 31), 30);
    EXPECT_EQ(ctx.code_frame(ZELK_FRAME_I, 100, 51), 40);
    EXPECT_EQ(ctx.code_frame(ZELK_FRAME_B, 100, 1), 10);
    EXPECT_EQ(ctx.code_frame(ZELK_FRAME_P, 100), 26);
}

// frame_qp rounds half up and clips to qpmin..qpmax, not to 0..51.
TEST(ConstantQp, FrameQpRoundsAndClipsToQpRange) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ASSERT_TRUE(ctx.open());
    // The limits change after open, so this also requires frame_qp to read them at each call and
    // not keep a copy from open.
    ctx.p().rc.i_qpmin = 20;
    ctx.p().rc.i_qpmax = 30;
    const struct {
        float current;
        int expect;
    } cases[] = {{24.49f, 24}, {24.5f, 25}, {19.6f, 20}, {12.0f, 20}, {30.4f, 30}, {45.0f, 30}};
    for (const auto &c : cases) {
        ctx.rc()->f_qp_current = c.current;
        EXPECT_EQ(ratecontrol_frame_qp(ctx.h.get()), c.expect) << c.current;
    }
}

TEST(ConstantQp, RowBitsRestartEachFrame) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ASSERT_TRUE(ctx.open());
    const int rows = ctx.h->mb.i_mb_height;
    ctx.code_frame(ZELK_FRAME_I, 8 * 1200);
    ctx.code_frame(ZELK_FRAME_P, 8 * 1200);
    int64_t sum = 0;
    for (int y = 0; y < rows; y++)
        sum += ctx.fdec->row_bits[y];
    EXPECT_EQ(sum, 8 * 1200);
}

TEST(ConstantQp, MacroblockKindCountsAtFrameEnd) {
    rc_context ctx;
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ASSERT_TRUE(ctx.open());
    auto &f = ctx.h->stat.frame;
    // Kinds 0..18: intra 0-2 (3 = PCM in none), inter 4, 5, 7-16 (17 = B_8X8 in none), skip 6, 18.
    for (int k = 0; k < 19; k++)
        f.i_mb_kind_count[k] = 1 << (k % 8);
    ctx.fenc->i_type = ZELK_FRAME_P;
    ratecontrol_frame_start(ctx.h.get(), 0, 0);
    // Starts at a value the call must overwrite, so the 0 below proves that the filler was
    // written.
    int filler = -1;
    ASSERT_EQ(ratecontrol_end(ctx.h.get(), 800, &filler), 0);
    EXPECT_EQ(filler, 0);
    // The weights are powers of two that repeat every eight kinds, so leaving out or adding a
    // single kind changes a total: intra is 7, inter 432 and skip 68. Kinds 3 and 17 weigh 8 and 2
    // and must appear in none.
    int intra = 0, inter = 0, skip = 0;
    for (int k : {0, 1, 2})
        intra += 1 << (k % 8);
    for (int k : {4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
        inter += 1 << (k % 8);
    for (int k : {6, 18})
        skip += 1 << (k % 8);
    EXPECT_EQ(f.i_mb_intra, intra);
    EXPECT_EQ(f.i_mb_inter, inter);
    EXPECT_EQ(f.i_mb_skipped, skip);
}

// Ratios of 0 or below would reach the logarithm: open refuses them.
TEST(ConstantQp, NonPositiveRatiosAreRefused) {
    // NaN fails every ordered comparison, so a test for ratio <= 0 would let it through; the check
    // has to require ratio > 0.
    const float bad[] = {0.0f, -1.4f, std::nanf("")};
    for (float r : bad) {
        for (int which = 0; which < 2; which++) {
            rc_context ctx;
            ctx.p().rc.i_rc_method = ZELK_RC_CQP;
            // The bad ratio is written after validation, so the refusal has to come from open
            // itself.
            ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
            (which ? ctx.p().rc.f_pbratio : ctx.p().rc.f_ipratio) = r;
            EXPECT_FALSE(ctx.open_unchecked()) << r << " " << which;
            EXPECT_EQ(ctx.h->rc, nullptr);
            // Must stop the test here, since back() on an empty log is undefined.
            ASSERT_FALSE(ctx.log.empty());
            EXPECT_EQ(ctx.log.back(), "E: ipratio and pbratio must be positive\n");
        }
    }
}

}  // namespace
