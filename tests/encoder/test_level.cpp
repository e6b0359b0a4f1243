/*
 * Tests the level limits from two sides: the warnings for a level that is too low, and the level
 * that validation picks by itself. Each side has a table of cases whose setup function edits a
 * fresh params_context. The warning test builds the SPS from those parameters and calls
 * level_limits_check directly, first quietly and then with logging. The automatic test runs
 * params_check_and_fix, then walks the limit table to show that no earlier row would have done.
 * Setup has to come before the SPS is built, because the SPS is derived from the parameters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "encoder/level.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "params_context.h"

using namespace zelk;
using zelk::test::log_lines;
using zelk::test::params_context;

namespace {

struct level_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    log_lines warnings;  // in check order; none: the level fits
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const level_case &c, std::ostream *os) { *os << c.name; }

// Progressive, no B-frames, one reference unless a case says otherwise.
void base(zelk_params &p, int width, int height, int level) {
    p.i_width = width;
    p.i_height = height;
    p.i_level_idc = level;
    p.i_bframes = 0;
    p.i_b_pyramid = 0;
    p.i_ref = 1;
    p.i_dpb_size = 1;
    // Equal to the limit of level 1, so the vector range stays quiet unless a case raises it.
    p.analyse.i_mv_range = 64;
}

const level_case level_cases[] = {
    {"1080p_level4_fits",
     [](zelk_params &p) {
         // 120x68 macroblocks x 384 bytes = 3133440 per frame. Four frames take 12533760 bytes,
         // just under the 12582912 allowed.
         base(p, 1920, 1088, 40);
         p.i_ref = 4;
     },
     {}},
    {"dpb_of_five_frames",
     [](zelk_params &p) {
         base(p, 1920, 1088, 40);
         // The fifth frame brings the total to 15667200 bytes. The limit in frames is the byte
         // limit divided by the frame size and rounded down: 4.
         p.i_ref = 5;
     },
     {"W: DPB size (5 frames, 15667200 bytes) > level limit (4 frames, 12582912 bytes)\n"}},
    {"frame_size_total",
     [](zelk_params &p) { base(p, 1920, 1088, 32); },
     {"W: frame MB size (120x68) > level limit (5120)\n"}},
    {"frame_size_one_row_too_wide",
     [](zelk_params &p) { base(p, 8192 * 16, 16, 51); },
     {"W: frame MB size (8192x1) > level limit (36864)\n"}},
    {"high_profile_vbv_bitrate_at_limit",
     [](zelk_params &p) {
         base(p, 640, 480, 31);
         // High profile raises the 14000 of Main by a quarter to 17500. A value equal to the limit
         // passes.
         p.rc.i_vbv_maxrate = 17500;
         p.rc.i_vbv_bufsize = 17500;
     },
     {}},
    {"high_profile_vbv_over_limit",
     [](zelk_params &p) {
         base(p, 640, 480, 31);
         p.rc.i_vbv_maxrate = 17501;
         p.rc.i_vbv_bufsize = 17501;
     },
     {"W: VBV bitrate (17501) > level limit (17500)\n", "W: VBV buffer (17501) > level limit (17500)\n"}},
    {"main_profile_vbv_over_limit",
     [](zelk_params &p) {
         base(p, 640, 480, 31);
         // Without the 8x8 transform the stream is no longer High, so the plain 14000 applies. The
         // buffer sits exactly on it and only the bitrate warns.
         p.analyse.b_8x8dct = 0;
         p.rc.i_vbv_maxrate = 14001;
         p.rc.i_vbv_bufsize = 14000;
     },
     {"W: VBV bitrate (14001) > level limit (14000)\n"}},
    {"mv_range",
     [](zelk_params &p) {
         base(p, 176, 144, 10);
         p.analyse.i_mv_range = 65;
         // 99 macroblocks x 15 = 1485 per second, exactly the limit of level 1. At 25 frames per
         // second the rate would add a second warning.
         p.i_fps_num = 15;
     },
     {"W: MV range (65) > level limit (64)\n"}},
    {"interlaced_level_4_2",
     [](zelk_params &p) {
         base(p, 1280, 720, 42);
         p.b_interlaced = 1;
     },
     {"W: interlaced (1) > level limit (0)\n"}},
    {"interlaced_level_2",
     [](zelk_params &p) {
         base(p, 352, 288, 20);
         p.b_interlaced = 1;
     },
     {"W: interlaced (1) > level limit (0)\n"}},
    {"interlaced_level_3_fits",
     [](zelk_params &p) {
         base(p, 720, 576, 30);
         p.b_interlaced = 1;
     },
     {}},
    // Validation searches the level before it makes flags 0 or 1.
    {"interlaced_flag_not_normalised",
     [](zelk_params &p) {
         base(p, 720, 576, 42);
         // The expected text shows 1, so the check reduces the flags to 0 or 1 before it compares
         // and prints them.
         p.b_interlaced = 2;
         p.b_fake_interlaced = 5;
     },
     {"W: interlaced (1) > level limit (0)\n", "W: fake interlaced (1) > level limit (0)\n"}},
    {"interlaced_flag_not_normalised_fits",
     [](zelk_params &p) {
         base(p, 720, 576, 30);
         // Level 3 allows interlacing, a limit of 1. Comparing the raw 2 with it would give a
         // false warning.
         p.b_interlaced = 2;
     },
     {}},
    {"fake_interlaced_level_5_1",
     [](zelk_params &p) {
         base(p, 1920, 1088, 51);
         p.b_fake_interlaced = 1;
     },
     {"W: fake interlaced (1) > level limit (0)\n"}},
    {"mb_rate",
     [](zelk_params &p) {
         base(p, 1920, 1088, 40);
         p.i_fps_num = 60;
     },
     {"W: MB rate (489600) > level limit (245760)\n"}},
    {"mb_rate_fraction",
     [](zelk_params &p) {
         base(p, 1920, 1088, 40);
         // 8160 x 60000 / 1001 = 489110.9, and the fraction is cut off.
         p.i_fps_num = 60000;
         p.i_fps_den = 1001;
     },
     {"W: MB rate (489110) > level limit (245760)\n"}},
    {"every_limit_in_check_order",
     [](zelk_params &p) {
         // Breaks all eight limits at once to pin the order of the messages. A single frame is
         // larger than the 152064 bytes allowed, so the limit in frames comes out as 0.
         base(p, 1920, 1088, 10);
         p.i_ref = 4;
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
         p.analyse.i_mv_range = 128;
         p.b_interlaced = 1;
         p.b_fake_interlaced = 1;
     },
     {"W: frame MB size (120x68) > level limit (99)\n",
      "W: DPB size (4 frames, 12533760 bytes) > level limit (0 frames, 152064 bytes)\n",
      "W: VBV bitrate (1000) > level limit (80)\n", "W: VBV buffer (1000) > level limit (218)\n",
      "W: MV range (128) > level limit (64)\n", "W: interlaced (1) > level limit (0)\n",
      "W: fake interlaced (1) > level limit (0)\n", "W: MB rate (204000) > level limit (1485)\n"}},
    {"mb_rate_not_checked_without_denominator",
     [](zelk_params &p) {
         base(p, 1920, 1088, 40);
         // Would be 8160000 macroblocks per second and far over the limit, but with a zero
         // denominator there is no rate to compute, so the check is skipped.
         p.i_fps_num = 1000;
         p.i_fps_den = 0;
     },
     {}},
};

class LevelCheck : public testing::TestWithParam<level_case> {};

TEST_P(LevelCheck, WarnsOncePerExceededLimit) {
    const level_case &c = GetParam();
    params_context ctx;
    c.setup(ctx.p());
    ctx.h->sps = ctx.h->sps_array;
    sps_build(ctx.h->sps, 0, &ctx.p());

    // The quiet call returns the same verdict but must log nothing. The log is then still empty
    // for the second call, whose lines can be compared as a whole.
    EXPECT_EQ(level_limits_check(ctx.h.get(), 0), c.warnings.empty() ? 0 : 1);
    EXPECT_TRUE(ctx.log.empty()) << "quiet check logged " << ctx.log[0];

    EXPECT_EQ(level_limits_check(ctx.h.get(), 1), c.warnings.empty() ? 0 : 1);
    EXPECT_EQ(ctx.log, c.warnings);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LevelCheck, testing::ValuesIn(level_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LevelTable, OrderAndColumns) {
    // Level 1b is written as 9 and follows level 1, so the rows are not in numeric order. The 0
    // ends the table.
    const int order[] = {10, 9, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 0};
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(level_limit_table[i].level_idc, order[i]) << "row " << i;
    // The DPB column is MaxDpbMbs x 384, the frame-only column marks 1..2 and 4.2..5.1.
    EXPECT_EQ(level_limit_find(31)->dpb, 18000 * 384);
    EXPECT_EQ(level_limit_find(9)->bitrate, 128);
    EXPECT_EQ(level_limit_find(41)->mincr, 2);
    EXPECT_EQ(level_limit_find(30)->mv_range, 256);
    // An unknown level yields the closing row, not a null pointer.
    EXPECT_EQ(level_limit_find(99), &level_limit_table[16]);
}

struct auto_level_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    // 9 means level 1b. 51 is also the answer when nothing fits.
    int level_idc;
};

void PrintTo(const auto_level_case &c, std::ostream *os) { *os << c.name; }

const auto_level_case auto_level_cases[] = {
    // 48 macroblocks, 1200 per second, DPB 4 x 18432 bytes: level 1 before 1b.
    {"qcif_like_defaults",
     [](zelk_params &p) {
         p.i_width = 128;
         p.i_height = 96;
     },
     10},
    {"bitrate_needs_1b",
     [](zelk_params &p) {
         p.i_width = 128;
         p.i_height = 96;
         p.rc.i_rc_method = ZELK_RC_ABR;
         // Under High, level 1 allows a bitrate of 80 and level 1b 128 x 1.25 = 160, so 100 lands
         // on 1b.
         p.rc.i_bitrate = 100;
         p.rc.i_vbv_maxrate = 100;
         p.rc.i_vbv_bufsize = 300;
     },
     9},
    // Average bitrate without VBV counts as a peak of twice the bitrate:
    // 120 fits level 1b (160 under High), 200 needs 1.1 (240).
    {"abr_without_vbv_doubles",
     [](zelk_params &p) {
         p.i_width = 128;
         p.i_height = 96;
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 60;
     },
     9},
    {"abr_without_vbv_doubles_more",
     [](zelk_params &p) {
         p.i_width = 128;
         p.i_height = 96;
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 100;
     },
     11},
    {"1080p25",
     [](zelk_params &p) {
         // 1080 lines round up to 68 macroblock rows. The 8160 macroblocks exceed level 3.2's
         // 5120, and at 25 frames per second their rate of 204000 fits level 4.
         p.i_width = 1920;
         p.i_height = 1080;
     },
     40},
    {"1080p50",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         // Doubles the rate to 408000, above the 245760 of level 4.
         p.i_fps_num = 50;
     },
     42},
    {"interlaced_skips_frame_only_levels",
     [](zelk_params &p) {
         p.i_width = 176;
         p.i_height = 144;
         // The picture is small, but levels 1 to 2 are frame-only, so 2.1 is the first row that
         // can be chosen.
         p.b_interlaced = 1;
     },
     21},
    {"interlaced_flag_not_normalised",
     [](zelk_params &p) {
         p.i_width = 176;
         p.i_height = 144;
         p.b_interlaced = 3;
     },
     21},
    {"too_large_for_any_level",
     [](zelk_params &p) {
         // The total of 8192 macroblocks is within level 5.1, but a single row that wide is not.
         // The search ends on the last row.
         p.i_width = 8192 * 16;
         p.i_height = 16;
     },
     51},
};

class AutoLevel : public testing::TestWithParam<auto_level_case> {};

TEST_P(AutoLevel, PicksLowestRowThatFits) {
    const auto_level_case &c = GetParam();
    params_context ctx;
    c.setup(ctx.p());
    const int maxrate = ctx.p().rc.i_vbv_maxrate;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    EXPECT_EQ(ctx.p().i_level_idc, c.level_idc);
    EXPECT_EQ(ctx.p().rc.i_vbv_maxrate, maxrate) << "the search must restore the VBV maximum rate";
    EXPECT_EQ(ctx.h->sps, ctx.h->sps_array);

    // Every earlier row fails the check and the chosen one passes (or is the last).
    zelk_params saved = ctx.p();
    // Repeats the doubled peak of the search. For a bitrate of 60 it gives 120. Without it level 1
    // would pass in the loop below, and the case that expects 1b would fail.
    if (ctx.p().rc.i_rc_method == ZELK_RC_ABR && !ctx.p().rc.i_vbv_bufsize)
        ctx.p().rc.i_vbv_maxrate = 2 * ctx.p().rc.i_bitrate;
    // Validation has meanwhile filled in the range of the chosen level. Left in place, it could
    // make lower rows fail for a reason that played no part in the search.
    ctx.p().analyse.i_mv_range = -1;  // as during the search
    sps_build(ctx.h->sps, 0, &ctx.p());
    for (const zelk_level_limit *l = level_limit_table; l->level_idc; l++) {
        ctx.p().i_level_idc = l->level_idc;
        const int fails = level_limits_check(ctx.h.get(), 0);
        if (l->level_idc == c.level_idc) {
            // Level 5.1 may fail its own check, since it is also the fallback.
            EXPECT_TRUE(!fails || l->level_idc == 51);
            break;
        }
        EXPECT_TRUE(fails) << "level " << l->level_idc << " fits but was passed over";
    }
    ctx.p() = saved;
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoLevel, testing::ValuesIn(auto_level_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AutoLevel, ChosenLevelSetsVectorRange) {
    params_context ctx;
    ctx.p().i_width = 1920;
    ctx.p().i_height = 1080;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    EXPECT_EQ(ctx.p().i_level_idc, 40);
    // The range was left automatic, so it is taken from the level that was just chosen.
    EXPECT_EQ(ctx.p().analyse.i_mv_range, 512);

    params_context small;
    small.p().i_width = 128;
    small.p().i_height = 96;
    small.p().b_interlaced = 1;
    ASSERT_EQ(params_check_and_fix(small.h.get()), 0);
    EXPECT_EQ(small.p().i_level_idc, 21);
    EXPECT_EQ(small.p().analyse.i_mv_range, 128);  // level 2.1's 256, halved for fields
}

}  // namespace
