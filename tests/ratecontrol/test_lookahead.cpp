// The lookahead's queues, in place and on its thread: what a push, a pull and a flush do,
// the anchor's extra reference, and agreement of the two ways of running it.
#include <gtest/gtest.h>

#include "lookahead_driver.h"

using namespace la_test;

namespace {

zelk_params fixed_params(int bframes, int pyramid, int sync) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = sync;
    p.i_scenecut = 0;
    p.i_bframes = bframes;
    p.i_b_adapt = 0;
    p.i_b_pyramid = pyramid;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.analyse.i_weightp = 0;
    return p;
}

void flush(zelk_encoder *h) { zelk::lookahead_stop(h); }

zelk::zelk_frame *push_still(context &ctx, int i) {
    zelk::zelk_frame *f = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *p, int s, int w, int hgt) {
        fill_texture(p, s, w, hgt, 1, i, 0);
    });
    zelk::lookahead_push_frame(ctx.h, f);
    return f;
}

TEST(Lookahead, InPlaceDecidesOnPullOnly) {
    context ctx(fixed_params(2, 0, 0));
    zelk_encoder *h = ctx.h;
    zelk::zelk_lookahead *la = h->lookahead;
    EXPECT_EQ(la->thread_context, nullptr);
    EXPECT_EQ(la->i_prev_keyframe, -h->param.i_keyint);
    for (int i = 0; i < 4; i++)
        push_still(ctx, i);
    EXPECT_EQ(la->pending_list.i_size, 4);
    EXPECT_EQ(la->input_list.i_size, 0);
    EXPECT_EQ(zelk::lookahead_pending_count(h), 4);
    EXPECT_FALSE(zelk::lookahead_drained(h));

    zelk::lookahead_pull_frames(h);  // the IDR alone
    ASSERT_NE(h->frames.current[0], nullptr);
    zelk::zelk_frame *idr = h->frames.current[0];
    EXPECT_EQ(idr->i_type, ZELK_FRAME_IDR);
    EXPECT_EQ(h->frames.current[1], nullptr);
    EXPECT_EQ(la->prev_anchor, idr);
    EXPECT_EQ(idr->i_reference_count, 2);

    zelk::lookahead_pull_frames(h);  // current is not empty: nothing happens
    EXPECT_EQ(la->pending_list.i_size, 3);
    EXPECT_EQ(h->frames.current[1], nullptr);

    zelk::frame_list_shift(h->frames.current);
    zelk::frame_release_unused(h, idr);
    EXPECT_EQ(idr->i_reference_count, 1);  // the lookahead's reference keeps it

    zelk::lookahead_pull_frames(h);  // P 3, then B 1 and 2
    ASSERT_EQ(zelk::frame_list_count(h->frames.current), 3);
    EXPECT_EQ(h->frames.current[0]->i_frame, 3);
    EXPECT_EQ(h->frames.current[1]->i_frame, 1);
    EXPECT_EQ(h->frames.current[2]->i_frame, 2);
    EXPECT_EQ(idr->i_reference_count, 0);  // released to the pool when P 3 took over
    EXPECT_EQ(la->prev_anchor, h->frames.current[0]);
    EXPECT_TRUE(zelk::lookahead_drained(h));
    while (h->frames.current[0])
        zelk::frame_release_unused(h, zelk::frame_list_shift(h->frames.current));
}

TEST(Lookahead, ThreadedFlushBelowDepthDecidesEverything) {
    zelk_params p = fixed_params(3, 2, 2);
    p.i_b_adapt = 2;  // depth 12: far more than the frames given
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    context ctx(p);
    zelk_encoder *h = ctx.h;
    EXPECT_GT(ctx.depth, 5);
    for (int i = 0; i < 5; i++)
        push_still(ctx, i);
    EXPECT_EQ(zelk::lookahead_pending_count(h), 5);
    // Nothing is decided before the flush: the thread waits for more frames.
    flush(h);
    std::vector<int> order;
    for (;;) {
        zelk::lookahead_pull_frames(h);
        if (!h->frames.current[0])
            break;
        while (h->frames.current[0]) {
            zelk::zelk_frame *f = zelk::frame_list_shift(h->frames.current);
            order.push_back(f->i_frame);
            zelk::frame_release_unused(h, f);
        }
    }
    EXPECT_EQ(order.size(), 5u);
    EXPECT_TRUE(zelk::lookahead_drained(h));
    EXPECT_FALSE(h->lookahead->b_running);
    // A pull after the thread has ended leaves the list empty.
    zelk::lookahead_pull_frames(h);
    EXPECT_EQ(h->frames.current[0], nullptr);
}

TEST(Lookahead, DestroyWithFramesStillQueued) {
    for (int sync : {0, 3}) {
        context ctx(fixed_params(2, 0, sync));
        for (int i = 0; i < 5; i++)
            push_still(ctx, i);
        zelk::lookahead_pull_frames(ctx.h);
        while (ctx.h->frames.current[0])
            zelk::frame_release_unused(ctx.h, zelk::frame_list_shift(ctx.h->frames.current));
        // The destructor stops the thread and releases the queued frames (checked by the
        // sanitizer build).
    }
}

// Settings that encoder open changes after the lookahead is created (rate control set-up
// writes some of them) reach the lookahead thread: its context is copied from the opened
// encoder, at the first frame.
TEST(Lookahead, ThreadSeesSettingsMadeAfterCreate) {
    zelk_params p = fixed_params(0, 0, 0);
    p.rc.i_rc_method = ZELK_RC_CRF;  // half-size planes
    p.i_scenecut = 0;
    p.i_min_keyint = 1;
    auto enable_scenecut = [](zelk_encoder *h) { h->param.i_scenecut = 40; };
    run_result in_place = run_lookahead(p, 14, hard_cut(9), {}, 8, 6, 0, enable_scenecut);
    p.i_sync_lookahead = 2;
    run_result threaded = run_lookahead(p, 14, hard_cut(9), {}, 8, 6, 0, enable_scenecut);
    EXPECT_EQ(in_place.display, "IPPPPPPPPIPPPP");
    EXPECT_EQ(threaded.display, in_place.display);
}

// Every allocation of create failing in turn: -1, and nothing left behind (the sanitizer
// build checks for leaks).
TEST(Lookahead, CreateFailsCleanly) {
    for (int sync : {0, 2}) {
        context ctx(fixed_params(2, 0, sync), 4, 4, 0, false);
        int n = 0;
        for (;; n++) {
            zelk::mem_fail_after(n);
            int rc = zelk::lookahead_create(ctx.h, ctx.depth);
            zelk::mem_fail_after(-1);
            if (rc == 0)
                break;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(ctx.h->lookahead, nullptr);
            EXPECT_EQ(ctx.h->thread[1], nullptr);
        }
        EXPECT_GE(n, sync ? 5 : 4);
        // The created lookahead works.
        for (int i = 0; i < 3; i++)
            push_still(ctx, i);
        zelk::lookahead_stop(ctx.h);
        zelk::lookahead_pull_frames(ctx.h);
        EXPECT_NE(ctx.h->frames.current[0], nullptr);
        while (ctx.h->frames.current[0])
            zelk::frame_release_unused(ctx.h, zelk::frame_list_shift(ctx.h->frames.current));
    }
}

// When the thread cannot start at the first frame, the lookahead decides in place.
TEST(Lookahead, ThreadStartFailureFallsBackInPlace) {
    context ctx(fixed_params(2, 0, 2));
    zelk_encoder *h = ctx.h;
    zelk::zelk_frame *first = ctx.make_frame(0, ZELK_FRAME_AUTO, [](uint8_t *p, int s, int w, int hgt) {
        fill_texture(p, s, w, hgt, 1, 0, 0);
    });
    zelk::mem_fail_after(0);
    zelk::lookahead_push_frame(h, first);
    zelk::mem_fail_after(-1);
    EXPECT_FALSE(h->lookahead->b_threaded);
    EXPECT_FALSE(h->lookahead->b_thread_started);
    ASSERT_FALSE(ctx.log.warnings.empty());
    EXPECT_EQ(ctx.log.warnings.back(), "lookahead thread could not start; deciding in place\n");
    for (int i = 1; i < 4; i++)
        push_still(ctx, i);
    std::string types;
    for (;;) {
        zelk::lookahead_pull_frames(h);
        if (!h->frames.current[0])
            break;
        while (h->frames.current[0]) {
            zelk::zelk_frame *f = zelk::frame_list_shift(h->frames.current);
            types += type_letter(f->i_type);
            zelk::frame_release_unused(h, f);
        }
    }
    EXPECT_EQ(types, "IPbb");
}

struct agree_case {
    int bframes, pyramid, keyint, open_gop, sync;
};

class ThreadedAgrees : public ::testing::TestWithParam<agree_case> {};

TEST_P(ThreadedAgrees, SameTypesAndOrder) {
    const agree_case &c = GetParam();
    zelk_params p = fixed_params(c.bframes, c.pyramid, 0);
    p.i_keyint = c.keyint;
    p.i_min_keyint = 1;
    p.i_open_gop = c.open_gop;
    run_result in_place = run_lookahead(p, 23, still_scene(0));
    p.i_sync_lookahead = c.sync;
    run_result threaded = run_lookahead(p, 23, still_scene(0));
    EXPECT_EQ(threaded.display, in_place.display);
    EXPECT_EQ(threaded.coded_frames, in_place.coded_frames);
    EXPECT_EQ(in_place.coded_frames.size(), 23u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadedAgrees,
                         ::testing::Values(agree_case{0, 0, 5, 0, 1}, agree_case{2, 0, 7, 1, 2},
                                           agree_case{3, 2, 250, 0, 4}, agree_case{3, 1, 6, 0, 1}));

}  // namespace
