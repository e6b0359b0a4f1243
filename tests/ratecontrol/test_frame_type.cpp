// Frame types from the lookahead, in display and coded order, for forced types, keyframe
// intervals, open GOP, fixed and adaptive B-frames and the pyramid, on content whose
// answer is known.
#include <gtest/gtest.h>

#include "lookahead_driver.h"
#include "ratecontrol/core.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/lookahead.h"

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
    {"keyint_infinite", 10, 2, 0, ZELK_KEYINT_MAX_INFINITE, 1, 1, 3, {}, "IbbPbbPbbP", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8},
     {}},
    {"forced_p_in_b_run", 7, 3, 0, 250, 25, 0, 3, {{2, ZELK_FRAME_P}}, "IbPbbbP", {0, 2, 1, 6, 3, 4, 5}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, FixedPattern, ::testing::ValuesIn(fixed_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

zelk_params adaptive_params(int b_adapt, int bframes, int sync = 0) {
    zelk_params p = base_params();
    p.i_sync_lookahead = sync;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.i_scenecut = 40;
    p.i_keyint = 250;
    p.i_min_keyint = 25;
    p.i_bframes = bframes;
    p.i_b_adapt = b_adapt;
    p.i_b_pyramid = 0;
    return p;
}

struct adaptive_case {
    const char *name;
    int b_adapt, bframes, frames;
    int content;  // 0 still, 1 hard cut at 9, 2 flash at 9
};

void PrintTo(const adaptive_case &c, std::ostream *os) { *os << c.name; }

content_fn content_of(const adaptive_case &c) {
    return c.content == 0 ? still_scene() : c.content == 1 ? hard_cut(9) : flash(9);
}

class Adaptive : public ::testing::TestWithParam<adaptive_case> {};

TEST_P(Adaptive, KnownAnswers) {
    const adaptive_case &c = GetParam();
    zelk_params p = adaptive_params(c.b_adapt, c.bframes);
    run_result r = run_lookahead(p, c.frames, content_of(c), {}, 8, 6);
    SCOPED_TRACE(r.display);
    ASSERT_EQ(static_cast<int>(r.coded_frames.size()), c.frames);
    EXPECT_EQ(r.display[0], 'I');
    // Only the first frame and, with a cut, the first frame of the new scene are I frames.
    for (int i = 1; i < c.frames; i++) {
        bool intra = r.display[i] == 'I' || r.display[i] == 'i';
        EXPECT_EQ(intra, c.content == 1 && i == 9) << "frame " << i;
    }
    if (c.content == 0 && c.bframes) {
        // A still scene fills the B-frame limit: runs of exactly bframes B-frames between
        // P frames (checked over the first half, where every decision sees a full window).
        std::string pattern = "I";
        while (static_cast<int>(pattern.size()) < c.frames)
            pattern += std::string(c.bframes, 'b') + "P";
        EXPECT_EQ(r.display.substr(0, c.frames / 2), pattern.substr(0, c.frames / 2));
    }
    if (c.content == 1 && c.bframes) {
        EXPECT_FALSE(zelk::frame_type_is_b(r.frames[0].type));
        EXPECT_EQ(r.display[8], 'P');  // the group before the cut closes with a P frame
    }
    bool cut_logged = false;
    for (const std::string &line : r.debug)
        cut_logged |= line.rfind("scene cut at 9 Icost:", 0) == 0;
    EXPECT_EQ(cut_logged, c.content == 1);
    EXPECT_TRUE(r.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Adaptive,
                         ::testing::Values(adaptive_case{"still_fixed_3b", 0, 3, 26, 0},
                                           adaptive_case{"still_fast_2b", 1, 2, 26, 0},
                                           adaptive_case{"still_fast_3b", 1, 3, 26, 0},
                                           adaptive_case{"still_trellis_2b", 2, 2, 26, 0},
                                           adaptive_case{"still_trellis_3b", 2, 3, 26, 0},
                                           adaptive_case{"cut_noB", 0, 0, 16, 1},
                                           adaptive_case{"cut_fixed_2b", 0, 2, 16, 1},
                                           adaptive_case{"cut_fast_3b", 1, 3, 16, 1},
                                           adaptive_case{"cut_trellis_3b", 2, 3, 16, 1},
                                           adaptive_case{"flash_fast_3b", 1, 3, 16, 2},
                                           adaptive_case{"flash_trellis_3b", 2, 3, 16, 2},
                                           adaptive_case{"flash_fixed_2b", 0, 2, 16, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Without B-frames a one-frame flash is a cut (and so is the return to the scene).
TEST(AdaptiveFlash, WithoutBframesIsACut) {
    zelk_params p = adaptive_params(0, 0);
    p.i_min_keyint = 1;
    run_result r = run_lookahead(p, 14, flash(9), {}, 8, 6);
    EXPECT_EQ(r.display, "IPPPPPPPPIIPPP");
}

// The scene-cut bias with min-keyint equal to keyint uses the full threshold; neither the
// equal intervals nor a frame past the interval divide by zero.
TEST(AdaptiveCut, BiasWithEqualIntervals) {
    zelk_params p = adaptive_params(0, 0);
    p.i_keyint = 12;
    p.i_min_keyint = 12;
    run_result r = run_lookahead(p, 20, hard_cut(9), {{12, ZELK_FRAME_P}}, 8, 6);
    EXPECT_EQ(r.display[9], 'i');  // a cut below min-keyint is an I frame but no keyframe
    EXPECT_EQ(r.display[12], 'P');
    EXPECT_EQ(r.display[13], 'I');
    ASSERT_EQ(r.warnings.size(), 1u);
}

class AdaptiveThreaded : public ::testing::TestWithParam<adaptive_case> {};

TEST_P(AdaptiveThreaded, AgreesWithInPlace) {
    const adaptive_case &c = GetParam();
    zelk_params p = adaptive_params(c.b_adapt, c.bframes);
    p.i_b_pyramid = 2;
    run_result in_place = run_lookahead(p, c.frames, content_of(c), {}, 8, 6);
    for (int sync : {1, 3}) {
        p.i_sync_lookahead = sync;
        run_result threaded = run_lookahead(p, c.frames, content_of(c), {}, 8, 6);
        EXPECT_EQ(threaded.display, in_place.display) << "sync " << sync;
        EXPECT_EQ(threaded.coded_frames, in_place.coded_frames) << "sync " << sync;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdaptiveThreaded,
                         ::testing::Values(adaptive_case{"fast_cut", 1, 3, 20, 1},
                                           adaptive_case{"trellis_flash", 2, 3, 20, 2},
                                           adaptive_case{"trellis_still", 2, 4, 20, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The costs computed ahead while the first window fills change nothing the lookahead
// decides: types, coded order, the tree's quantiser offsets, VBV plans and logs equal a run
// without them, over a cut and a fade inside the first window, a keyframe interval shorter
// than the window, the tree without psy, and the VBV plan. Each call leaves the pending
// frames' types as they were, and the costs it computes are there for the analysis.
TEST(FrameTypesWarmStart, CostsAheadChangeNoDecision) {
    struct warm_case {
        const char *name;
        int content;  // 0 still, 1 hard cut at 9, 2 flash at 9, 3 fade
        int keyint, psy, vbv, weightp, pyramid;
    };
    const warm_case cases[] = {
        {"cut_tree", 1, 250, 1, 0, 2, 2}, {"flash_short_keyint_no_psy", 2, 10, 0, 0, 0, 0},
        {"still_vbv", 0, 250, 1, 1, 2, 1}, {"fade_weights_vbv_no_psy", 3, 250, 0, 1, 2, 2},
    };
    for (const warm_case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_params p = adaptive_params(1, 3);
        p.rc.b_mbtree = 1;
        p.rc.i_rc_lookahead = 16;
        p.rc.i_aq_mode = 1;
        p.rc.f_aq_strength = 1.0f;
        p.i_keyint = c.keyint;
        p.i_min_keyint = std::min(c.keyint, 25);
        p.analyse.b_psy = c.psy;
        p.analyse.i_weightp = c.weightp;
        p.i_b_pyramid = c.pyramid;
        if (c.vbv) {
            p.rc.i_vbv_bufsize = 400;
            p.rc.i_vbv_maxrate = 300;
        }
        const content_fn content = c.content == 0   ? still_scene()
                                   : c.content == 1 ? hard_cut(9)
                                   : c.content == 2 ? flash(9)
                                                    : content_fn([](int i, uint8_t *pix, int stride, int w, int hgt) {
                                                          still_scene()(i, pix, stride, w, hgt);
                                                          for (int y = 0; y < hgt; y++)
                                                              for (int x = 0; x < w; x++)
                                                                  pix[y * stride + x] = static_cast<uint8_t>(
                                                                      pix[y * stride + x] * (40 - i) / 40);
                                                      });
        int calls = 0, computed = 0;
        // The pushed frame's quantiser offsets, as the encoder measures them.
        const auto offsets = [](zelk_encoder *h) {
            zelk::zelk_frame_queue *q = &h->lookahead->pending_list;
            zelk::aq_frame_offsets(h, q->list[q->i_size - 1], nullptr);
        };
        const auto warm = [&](zelk_encoder *h) {
            offsets(h);
            zelk::zelk_lookahead *la = h->lookahead;
            std::vector<int> types;
            for (int i = 0; i < la->pending_list.i_size; i++)
                types.push_back(la->pending_list.list[i]->i_type);
            zelk::frame_types_warm_start(h);
            calls++;
            for (int i = 0; i < la->pending_list.i_size; i++)
                EXPECT_EQ(la->pending_list.list[i]->i_type, types[i]) << "frame " << i;
            if (!la->prev_anchor && la->pending_list.i_size > 6)
                computed += la->pending_list.list[2]->i_frame_cost[2][0] >= 0;
        };
        const run_result plain = run_lookahead(p, 40, content, {}, 8, 6, 0, {}, {}, offsets);
        const run_result ahead = run_lookahead(p, 40, content, {}, 8, 6, 0, {}, {}, warm);
        EXPECT_GT(calls, 0);
        if (c.content != 3) {
            EXPECT_GT(computed, 0);
        }
        EXPECT_EQ(ahead.display, plain.display);
        EXPECT_EQ(ahead.coded_frames, plain.coded_frames);
        EXPECT_EQ(ahead.debug, plain.debug);
        ASSERT_EQ(ahead.frames.size(), plain.frames.size());
        for (size_t k = 0; k < plain.frames.size(); k++) {
            EXPECT_EQ(ahead.frames[k].qp_offsets, plain.frames[k].qp_offsets) << "coded frame " << k;
            EXPECT_EQ(ahead.frames[k].plan, plain.frames[k].plan) << "coded frame " << k;
            EXPECT_EQ(ahead.frames[k].plan_costs, plain.frames[k].plan_costs) << "coded frame " << k;
        }
    }
}

}  // namespace

namespace {

// Timing of each decided frame: durations in field units, displayed-field counts, CPB
// removal and DPB output delays, at constant and at variable frame rate.
TEST(FrameTiming, ConstantRate) {
    zelk_params p = base_params();
    p.b_vfr_input = 0;
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = 500;
    p.i_bframes = 2;
    run_result r = run_lookahead(p, 12, still_scene(0));
    ASSERT_EQ(r.frames.size(), 12u);
    for (size_t k = 0; k < r.frames.size(); k++) {
        const coded_frame &f = r.frames[k];
        SCOPED_TRACE(f.frame);
        EXPECT_EQ(f.duration, 2);
        EXPECT_EQ(f.cpb_duration, 2);
        EXPECT_EQ(f.field_count, 2 * f.frame);
        EXPECT_EQ(f.cpb_delay, 2 * static_cast<int>(k));
        EXPECT_EQ(f.dpb_output_delay, std::max(0, 2 * 1 + 2 * f.frame - 2 * static_cast<int>(k)));
    }
}

TEST(FrameTiming, VariableRate) {
    zelk_params p = base_params();
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = 500;
    p.b_vfr_input = 1;
    p.i_bframes = 1;
    auto pts = [](int i) { return static_cast<int64_t>(i) * (i + 1) / 2; };
    run_result r = run_lookahead(p, 9, still_scene(0), {}, 4, 4, 0, {}, pts);
    ASSERT_EQ(r.frames.size(), 9u);
    for (const coded_frame &f : r.frames) {
        SCOPED_TRACE(f.frame);
        // Two fields per time unit up to the next frame; the last frame repeats the one before.
        EXPECT_EQ(f.duration, f.frame < 8 ? 2 * (f.frame + 1) : 2 * 8);
        EXPECT_EQ(f.field_count, 2 * pts(f.frame));
    }
}

// The VBV plan lists the frames after the receiving anchor in coded order, with their
// costs and durations.
TEST(VbvPlan, FollowsCodedOrder) {
    zelk_params p = base_params();
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.i_vbv_bufsize = 2000;
    p.rc.i_vbv_maxrate = 1000;
    p.rc.i_rc_lookahead = 8;
    p.i_bframes = 2;
    const int n = 30;
    run_result r = run_lookahead(p, n, still_scene(1), {}, 4, 4);
    ASSERT_EQ(static_cast<int>(r.frames.size()), n);
    EXPECT_EQ(r.display.substr(0, 22), "IbbPbbPbbPbbPbbPbbPbbP");
    int plans = 0;
    for (size_t k = 0; k < r.frames.size(); k++) {
        const coded_frame &f = r.frames[k];
        if (f.plan.empty())
            continue;
        plans++;
        EXPECT_FALSE(zelk::frame_type_is_b(f.type));
        EXPECT_LE(f.plan.size(), 8u);
        for (size_t j = 0; j < f.plan.size() && k + 1 + j < r.frames.size(); j++) {
            char actual = r.coded[k + 1 + j] == 'B' ? 'b' : r.coded[k + 1 + j];
            if (static_cast<int>(k + 1 + j) < 22) {
                EXPECT_EQ(f.plan[j], actual) << "plan of frame " << f.frame << " entry " << j;
            }
            EXPECT_GT(f.plan_costs[j], 0);
            EXPECT_DOUBLE_EQ(f.plan_durations[j], 2.0 / 50);
        }
    }
    EXPECT_GE(plans, 6);
    // The IDR gets its plan only from the analysis re-run after it was output.
    ASSERT_FALSE(r.frames.empty());
    EXPECT_EQ(r.frames[0].type, ZELK_FRAME_IDR);
    EXPECT_FALSE(r.frames[0].plan.empty());
}

// A two-frame flash with the trellis B-frame decision and enough B-frames is no cut.
TEST(AdaptiveFlash, TwoFramesWithTrellis) {
    zelk_params p = adaptive_params(2, 3);
    content_fn two_frame_flash = [](int i, uint8_t *pix, int stride, int w, int hgt) {
        fill_texture(pix, stride, w, hgt, i == 9 || i == 10 ? 2 : 1, i, 1);
    };
    run_result r = run_lookahead(p, 20, two_frame_flash, {}, 8, 6);
    EXPECT_EQ(r.display.find_first_of("Ii", 1), std::string::npos) << r.display;
}

}  // namespace
