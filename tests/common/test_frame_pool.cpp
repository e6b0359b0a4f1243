/*
 * Checks how frames and blank duplicate records are taken from pools, counted by reference and put
 * back. A get hands out a pooled item or creates one, with a count of 1; a release lowers the
 * count, and at zero the item joins the pool of its kind: unused[0], unused[1] or blank_unused.
 * Some tests follow items round this loop on one thread, two others share a pool between threads.
 * Taken items are released before the context ends, since the pools and what they hold are deleted
 * with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/frame_pool.h"
#include "common/frame_queue.h"
#include "frame_pool_context.h"

using namespace zelk;

namespace {

using zelk_test::pool_context;

// Per-use state as a previous use may have left it.
void dirty(zelk_frame *f) {
    // The values are chosen to differ from those expect_fresh demands, so a field that the next
    // get fails to reset is caught. That is why b_scene_cut_candidate is 0 here: its fresh value
    // is 1.
    f->b_last_bframe_of_group = 1;
    f->b_intra_cost_done = 1;
    f->b_scene_cut_candidate = 0;
    f->b_keyframe = 1;
    f->b_corrupt = 1;
    memset(f->weight, 0x5a, sizeof(f->weight));
    for (float &r : f->weight_cost_ratio)
        r = 0.75f;
    f->planned_type[0] = ZELK_FRAME_P;
    f->planned_type[1] = ZELK_FRAME_B;
    f->i_lookahead_field_count = 14;
    f->i_lookahead_cpb_delay = 6;
    f->i_bframes_after = 2;
}

void expect_fresh(const zelk_frame *f, int b_fdec) {
    EXPECT_EQ(f->b_fdec, b_fdec);
    EXPECT_EQ(f->i_reference_count, 1);
    EXPECT_EQ(f->b_last_bframe_of_group, 0);
    EXPECT_EQ(f->b_intra_cost_done, 0);
    EXPECT_EQ(f->b_scene_cut_candidate, 1);
    EXPECT_EQ(f->b_keyframe, 0);
    EXPECT_EQ(f->b_corrupt, 0);
    // The comparison is by bytes, so the whole weight array has to be cleared, including any
    // padding inside zelk_weight.
    zelk_weight zero[ZELK_REF_MAX][3];
    memset(zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(f->weight, zero, sizeof(zero)), 0);
    for (float r : f->weight_cost_ratio)
        EXPECT_EQ(r, 0.0f);
    // No VBV plan and no lookahead timing of a previous use.
    EXPECT_EQ(f->planned_type[0], ZELK_FRAME_AUTO);
    EXPECT_EQ(f->i_lookahead_field_count, -1);
    EXPECT_EQ(f->i_lookahead_cpb_delay, -1);
    EXPECT_EQ(f->i_bframes_after, 0);
}

TEST(FramePool, GetCreatesAFreshFrameOfEachKind) {
    pool_context ctx;
    for (int b_fdec : {0, 1}) {
        zelk_frame *f = frame_get_unused(ctx.get(), b_fdec);
        ASSERT_NE(f, nullptr);
        expect_fresh(f, b_fdec);
        EXPECT_EQ(f->b_duplicate, 0);
        frame_release_unused(ctx.get(), f);
    }
}

// Count 2 only decrements; count 1 returns the frame to the pool of its own kind, and the
// next get of that kind hands the same frame out again with its per-use state reset.
TEST(FramePool, ReleaseAtZeroRecyclesIntoThePoolOfItsKind) {
    pool_context ctx;
    zelk_encoder *h = ctx.get();
    for (int b_fdec : {0, 1}) {
        zelk_frame *f = frame_get_unused(h, b_fdec);
        ASSERT_NE(f, nullptr);
        // Saved rather than assumed to be 0: on the second pass the frame of kind 0 is already in
        // its pool, so this is 1.
        const int other_kind = frame_pool_count(h->frames.unused[!b_fdec]);
        f->i_reference_count++;
        frame_release_unused(h, f);
        EXPECT_EQ(f->i_reference_count, 1);
        EXPECT_EQ(frame_pool_count(h->frames.unused[b_fdec]), 0);
        // The frame is dirtied while still held, since after the last release it belongs to the
        // pool.
        dirty(f);
        frame_release_unused(h, f);
        EXPECT_EQ(f->i_reference_count, 0);
        EXPECT_EQ(frame_pool_count(h->frames.unused[b_fdec]), 1);
        EXPECT_EQ(frame_pool_count(h->frames.unused[!b_fdec]), other_kind);
        zelk_frame *again = frame_get_unused(h, b_fdec);
        EXPECT_EQ(again, f) << "a released frame is handed out again";
        expect_fresh(again, b_fdec);
        EXPECT_EQ(frame_pool_count(h->frames.unused[b_fdec]), 0);
        frame_release_unused(h, again);
    }
}

// The last frame released is the first handed out again.
TEST(FramePool, ReuseOrderIsLastInFirstOut) {
    pool_context ctx;
    zelk_encoder *h = ctx.get();
    zelk_frame *f[3];
    for (auto &p : f)
        ASSERT_NE(p = frame_get_unused(h, 1), nullptr);
    EXPECT_TRUE(f[0] != f[1] && f[1] != f[2] && f[0] != f[2]);
    for (auto *p : f)
        frame_release_unused(h, p);
    EXPECT_EQ(frame_pool_count(h->frames.unused[1]), 3);
    // The pool acts as a stack: f[0], f[1], f[2] were released in that order and come back as
    // f[2], f[1], f[0]. All three are then held again, which the releases below rely on.
    for (int i = 2; i >= 0; i--)
        EXPECT_EQ(frame_get_unused(h, 1), f[i]);
    for (auto *p : f)
        frame_release_unused(h, p);
}

TEST(FramePool, BlankRecordsCycleThroughTheirOwnPool) {
    pool_context ctx;
    zelk_encoder *h = ctx.get();
    zelk_frame *source = frame_get_unused(h, 1);
    ASSERT_NE(source, nullptr);
    zelk_frame *d = frame_get_blank(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->b_duplicate, 1);
    EXPECT_EQ(d->i_reference_count, 1);
    // The duplicate shares the source's planes, so the source stays held until the record has been
    // released for the last time.
    frame_copy_as_duplicate(d, source);
    EXPECT_EQ(d->duplicate_of, source);
    d->i_reference_count++;
    frame_release_blank(h, d);
    EXPECT_EQ(frame_pool_count(h->frames.blank_unused), 0);
    frame_release_blank(h, d);
    EXPECT_EQ(frame_pool_count(h->frames.blank_unused), 1);
    EXPECT_EQ(frame_pool_count(h->frames.unused[1]), 0) << "a duplicate must not join the frame pool";
    zelk_frame *again = frame_get_blank(h);
    EXPECT_EQ(again, d);
    EXPECT_EQ(again->b_duplicate, 1);
    EXPECT_EQ(again->i_reference_count, 1);
    frame_release_blank(h, again);
    frame_release_unused(h, source);
    // The pools are deleted with the context: the record goes without the planes it shared.
}

TEST(FramePool, FailedCreationGivesNoFrame) {
    pool_context ctx;
    zelk_encoder *h = ctx.get();
    for (int b_fdec : {0, 1}) {
        // With 0 the next allocation fails, and -1 turns the failure off again. Both pools are
        // still empty, so each get has to create a frame.
        mem_fail_after(0);
        EXPECT_EQ(frame_get_unused(h, b_fdec), nullptr);
        mem_fail_after(-1);
    }
    mem_fail_after(0);
    EXPECT_EQ(frame_get_blank(h), nullptr);
    mem_fail_after(-1);
    // A pooled frame is still handed out when creation would fail.
    zelk_frame *f = frame_get_unused(h, 0);
    ASSERT_NE(f, nullptr);
    frame_release_unused(h, f);
    mem_fail_after(0);
    EXPECT_EQ(frame_get_unused(h, 0), f);
    mem_fail_after(-1);
    frame_release_unused(h, f);
    EXPECT_EQ(frame_pool_create(-1), nullptr);
    frame_pool_delete(nullptr);
}

// Several threads take, hold and release frames of one pool: no frame is ever held by
// two threads at once, and at the end every frame created is back in the pool.
TEST(FramePool, ThreadsShareOnePool) {
    constexpr int kThreads = 6, kRounds = 400, kHeld = 2;
    // At most 6 * 2 = 12 frames are out at once, so pools of 12 per kind could take them all back
    // even if they were of one kind.
    pool_context ctx(kThreads * kHeld, kThreads * kHeld, 1);
    zelk_encoder *h = ctx.get();
    std::mutex seen_mutex;
    std::set<zelk_frame *> seen;
    std::atomic<int> bad{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                zelk_frame *held[kHeld];
                for (int k = 0; k < kHeld; k++) {
                    held[k] = frame_get_unused(h, (round + k) & 1);
                    if (!held[k]) {
                        failed++;
                        return;
                    }
                    // Mark the frame as ours; no other thread may touch it while we hold it.
                    held[k]->i_frame = t * 1000000 + round * kHeld + k;
                    held[k]->plane[0][0] = static_cast<uint8_t>(t);
                }
                for (int k = 0; k < kHeld; k++) {
                    // The marks are unique: round * kHeld + k reaches at most 799, far below the
                    // 1000000 that separates threads. If two threads held one frame, the later
                    // mark would replace the earlier one and be counted here.
                    if (held[k]->i_frame != t * 1000000 + round * kHeld + k || held[k]->plane[0][0] != t)
                        bad++;
                    if (held[k]->b_fdec != ((round + k) & 1))
                        bad++;
                }
                {
                    std::lock_guard<std::mutex> lock(seen_mutex);
                    seen.insert(held, held + kHeld);
                }
                for (auto *f : held)
                    frame_release_unused(h, f);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(bad, 0);
    // A recycled frame is in seen once, so the set size is the number of distinct frames handed
    // out; a lost or doubly pooled frame would make the totals differ.
    int pooled = frame_pool_count(h->frames.unused[0]) + frame_pool_count(h->frames.unused[1]);
    EXPECT_EQ(pooled, static_cast<int>(seen.size())) << "frames created and frames pooled differ";
    EXPECT_LE(pooled, 2 * kThreads * kHeld);
    for (auto *f : seen)
        EXPECT_EQ(f->i_reference_count, 0);
}

// The lookahead pattern: a producer takes frames, adds a reference for a consumer thread
// and hands them over through a queue; both release, in either order.
TEST(FramePool, ReferencesHandedBetweenThreads) {
    constexpr int kFrames = 3000;
    // At most 6 frames are in use: 4 queued, one with the producer and one with the consumer. The
    // 16 places for kind 0 are therefore enough.
    pool_context ctx(16, 1, 1);
    zelk_encoder *h = ctx.get();
    zelk_frame_queue q{};
    ASSERT_EQ(frame_queue_init(&q, 4), 0);
    std::atomic<int> bad{0};
    std::mutex seen_mutex;
    std::set<zelk_frame *> seen;
    std::thread consumer([&] {
        for (int i = 0; i < kFrames; i++) {
            zelk_frame *f = frame_queue_pop(&q);
            // The consumer owns one reference, so the count stays at 1 or more even if the
            // producer has already released its own. i_pts is set before the push and starts at 0.
            if (f->i_reference_count < 1 || f->i_pts < 0)
                bad++;
            frame_release_unused(h, f);
        }
    });
    for (int i = 0; i < kFrames; i++) {
        zelk_frame *f = frame_get_unused(h, 0);
        ASSERT_NE(f, nullptr);
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(f);
        }
        // The pts and the extra reference must be in place before the push. Afterwards the
        // consumer may release at once, and without the second reference the frame could return to
        // the pool while the producer still holds it.
        f->i_pts = i;
        f->i_reference_count++;
        frame_queue_push(&q, f);
        frame_release_unused(h, f);
    }
    consumer.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(frame_pool_count(h->frames.unused[0]), static_cast<int>(seen.size()));
    for (auto *f : seen)
        EXPECT_EQ(f->i_reference_count, 0);
    // The join has to come first: the consumer has then popped all 3000 frames, so the queue is
    // empty and its deletion destroys no frame that the pool also holds.
    frame_queue_delete(&q);
}

TEST(FramePoolDeathTest, ReferenceAndCapacityChecksStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in a child process with its own context, so the parent's state is
    // untouched. Here the first release takes the count to 0 and pools the frame; the second finds
    // no reference left to drop.
    EXPECT_DEATH(
        {
            pool_context ctx;
            zelk_frame *f = frame_get_unused(ctx.get(), 1);
            frame_release_unused(ctx.get(), f);
            frame_release_unused(ctx.get(), f);
        },
        "internal check failed: frame->i_reference_count > 0");
    EXPECT_DEATH(
        {
            pool_context ctx;
            zelk_frame *d = frame_get_blank(ctx.get());
            frame_release_blank(ctx.get(), d);
            frame_release_blank(ctx.get(), d);
        },
        "internal check failed: frame->i_reference_count > 0");
    EXPECT_DEATH(
        {
            pool_context ctx;
            frame_release_unused(ctx.get(), frame_get_blank(ctx.get()));
        },
        "internal check failed: !frame->b_duplicate");
    EXPECT_DEATH(
        {
            pool_context ctx;
            frame_release_blank(ctx.get(), frame_get_unused(ctx.get(), 0));
        },
        "internal check failed: frame->b_duplicate");
    // A pool sized for one frame cannot take back two.
    EXPECT_DEATH(
        {
            pool_context ctx(1, 1, 1);
            zelk_frame *a = frame_get_unused(ctx.get(), 0);
            zelk_frame *b = frame_get_unused(ctx.get(), 0);
            frame_release_unused(ctx.get(), a);
            frame_release_unused(ctx.get(), b);
        },
        "internal check failed: list_has_room");
}

}  // namespace
