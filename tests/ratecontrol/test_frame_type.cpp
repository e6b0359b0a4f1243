// Frame types from the lookahead, in display and coded order, for forced types, keyframe
// intervals, open GOP, fixed and adaptive B-frames and the pyramid, on content whose
// answer is known.
#include <gtest/gtest.h>

#include "lookahead_driver.h"
#include "ratecontrol/frame_type.h"

using namespace la_test;

namespace {

zelk_params base_params() {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_keyint = 250;
    p.i_min_keyint = 25;
    p.i_scenecut = 0;
    p.i_bframes = 0;
    p.i_b_adapt = 0;
    p.i_b_pyramid = 0;
    p.i_open_gop = 0;
    p.i_ref = 3;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.rc.i_vbv_bufsize = 0;
    p.rc.i_vbv_maxrate = 0;
    p.analyse.i_weightp = 0;
    return p;
}

struct fixed_case {
    const char *name;
    int frames;
    int bframes, pyramid, keyint, min_keyint, open_gop, ref;
    std::map<int, int> forced;
    const char *display;
    std::vector<int> coded_frames;
    std::vector<std::string> warnings;
};

class FixedPattern : public ::testing::TestWithParam<fixed_case> {};

TEST_P(FixedPattern, TypesOrderAndWarnings) {
    const fixed_case &c = GetParam();
    zelk_params p = base_params();
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.pyramid;
    p.i_keyint = c.keyint;
    p.i_min_keyint = c.min_keyint;
    p.i_open_gop = c.open_gop;
    p.i_ref = c.ref;
    run_result r = run_lookahead(p, c.frames, still_scene(0), c.forced);
    EXPECT_EQ(r.display, c.display);
    EXPECT_EQ(r.coded_frames, c.coded_frames);
    EXPECT_EQ(r.warnings, c.warnings);
    // Every anchor is followed by exactly its B-frames, the last of them marked, and the
    // coded numbers and reordered timestamps follow coded order.
    for (size_t k = 0; k < r.frames.size();) {
        const coded_frame &a = r.frames[k];
        EXPECT_FALSE(zelk::frame_type_is_b(a.type)) << "frame " << a.frame;
        int last_b = -1;
        for (int j = 1; j <= a.bframes_after; j++) {
            ASSERT_LT(k + j, r.frames.size());
            EXPECT_TRUE(zelk::frame_type_is_b(r.frames[k + j].type));
            EXPECT_LT(r.frames[k + j].frame, a.frame);
            if (r.frames[k + j].last_bframe)
                last_b = r.frames[k + j].frame;
        }
        if (a.bframes_after) {
            EXPECT_EQ(last_b, a.frame - 1);
        }
        k += a.bframes_after + 1;
    }
    for (size_t k = 0; k < r.frames.size(); k++) {
        EXPECT_EQ(r.frames[k].coded, static_cast<int>(k));
        EXPECT_EQ(r.frames[k].reordered_pts, static_cast<int64_t>(k));
    }
    // IDR frames are keyframes; P and B frames never; an I frame is one only with open GOP.
    for (const coded_frame &f : r.frames) {
        if (f.type == ZELK_FRAME_IDR) {
            EXPECT_TRUE(f.keyframe) << "frame " << f.frame;
        } else if (f.type != ZELK_FRAME_I || !c.open_gop) {
            EXPECT_FALSE(f.keyframe) << "frame " << f.frame;
        }
    }
}

void PrintTo(const fixed_case &c, std::ostream *os) { *os << c.name; }

const std::string bmax = "specified frame type is not compatible with max B-frames\n";

const fixed_case fixed_cases[] = {
    {"keyint5_noB", 12, 0, 0, 5, 1, 0, 3, {}, "IPPPPIPPPPIP", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}},
    {"two_B", 8, 2, 0, 250, 25, 0, 3, {}, "IbbPbbPP", {0, 3, 1, 2, 6, 4, 5, 7}, {}},
    {"three_B_pyramid", 9, 3, 2, 250, 25, 0, 3, {}, "IbBbPbBbP", {0, 4, 2, 1, 3, 8, 6, 5, 7}, {}},
    {"three_B_strict", 9, 3, 1, 250, 25, 0, 3, {}, "IbBbPbBbP", {0, 4, 2, 1, 3, 8, 6, 5, 7}, {}},
    {"closed_gop_keyint3", 10, 2, 0, 3, 1, 0, 3, {}, "IbPIbPIbPI", {0, 2, 1, 3, 5, 4, 6, 8, 7, 9}, {}},
    {"open_gop_keyint3", 10, 2, 0, 3, 1, 1, 3, {}, "Ibbibbibbi", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8}, {}},
    {"forced_bref_no_pyramid", 5, 3, 0, 250, 25, 0, 3, {{1, ZELK_FRAME_B_REF}}, "IbbbP", {0, 4, 1, 2, 3},
     {"B-ref at frame 1 incompatible with B-pyramid none \n"}},
    {"forced_second_bref_strict", 5, 3, 1, 250, 25, 0, 3, {{1, ZELK_FRAME_B_REF}, {2, ZELK_FRAME_B_REF}}, "IBbbP",
     {0, 4, 1, 2, 3}, {"B-ref at frame 2 incompatible with B-pyramid strict \n"}},
    {"forced_brefs_normal_few_refs", 5, 3, 2, 250, 25, 0, 3, {{1, ZELK_FRAME_B_REF}, {3, ZELK_FRAME_B_REF}},
     "IBbbP", {0, 4, 1, 2, 3}, {"B-ref at frame 3 incompatible with B-pyramid normal and 3 reference frames\n"}},
    {"forced_brefs_normal_enough_refs", 5, 3, 2, 250, 25, 0, 5, {{1, ZELK_FRAME_B_REF}, {3, ZELK_FRAME_B_REF}},
     "IBbBP", {0, 4, 1, 3, 2}, {}},
    {"forced_p_at_keyint", 8, 0, 0, 4, 1, 0, 3, {{4, ZELK_FRAME_P}}, "IPPPPIPP", {0, 1, 2, 3, 4, 5, 6, 7},
     {"specified frame type (3) at 4 is not compatible with keyframe interval\n"}},
    {"forced_b_at_end", 3, 2, 0, 250, 25, 0, 3, {{2, ZELK_FRAME_B}}, "IbP", {0, 2, 1}, {bmax}},
    {"forced_b_past_limit", 4, 1, 0, 250, 25, 0, 3, {{1, ZELK_FRAME_B}, {2, ZELK_FRAME_B}}, "IbPP", {0, 2, 1, 3},
     {bmax}},
    {"forced_idr_in_group", 6, 3, 0, 250, 25, 0, 3, {{3, ZELK_FRAME_IDR}}, "IbPIbP", {0, 2, 1, 3, 5, 4}, {}},
    {"forced_i_below_min_keyint", 10, 0, 0, 10, 4, 0, 3, {{2, ZELK_FRAME_I}, {6, ZELK_FRAME_I}}, "IPiPPPIPPP",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
    {"forced_key_closed", 5, 0, 0, 250, 1, 0, 3, {{2, ZELK_FRAME_KEY}}, "IPIPP", {0, 1, 2, 3, 4}, {}},
    {"forced_key_open", 5, 0, 0, 250, 1, 1, 3, {{2, ZELK_FRAME_KEY}}, "IPiPP", {0, 1, 2, 3, 4}, {}},
    {"forced_p_in_b_run", 7, 3, 0, 250, 25, 0, 3, {{2, ZELK_FRAME_P}}, "IbPbbbP", {0, 2, 1, 6, 3, 4, 5}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FixedPattern, ::testing::ValuesIn(fixed_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
