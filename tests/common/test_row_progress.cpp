#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/row_progress.h"
#include "frame_pool_context.h"

using namespace zelk;

namespace {

using zelk_test::pool_context;

// Spins until pred holds; false after a generous bound (a waiter that never wakes).
template <typename Pred>
bool eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RowProgress, WaitReturnsAtOnceWhenTheRowsAreDone) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->i_lines_completed, -1);
    frame_wait_rows(f.get(), -1);
    frame_signal_rows(f.get(), 40);
    EXPECT_EQ(f->i_lines_completed, 40);
    for (int rows : {-1, 0, 16, 40})
        frame_wait_rows(f.get(), rows);
}

// On a fresh frame (-1) even a wait for 0 rows blocks until the first signal.
TEST(RowProgress, WaitForRowZeroBlocksUntilTheFirstSignal) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        frame_wait_rows(f.get(), 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned) << "a wait for row 0 returned before any signal";
    frame_signal_rows(f.get(), 0);
    waiter.join();
    EXPECT_TRUE(returned);
}

// Waiters for different rows wake as the rows are reached and not before; each then sees
// the rows written before the signal.
TEST(RowProgress, WaitersWakeAsTheirRowsAreReached) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    zelk_frame *frame = f.get();
    const int lines = frame->i_lines[0];
    const int stride = frame->i_stride[0];
    const std::vector<int> targets = {0, 3, 3, 8, 15, 16, 24, 31, lines - 1, lines};
    std::vector<std::atomic<int>> returned(targets.size());
    std::atomic<int> bad{0};
    std::vector<std::thread> waiters;
    for (size_t w = 0; w < targets.size(); w++)
        waiters.emplace_back([&, w] {
            frame_wait_rows(frame, targets[w]);
            int done = frame->i_lines_completed;
            if (done < targets[w])
                bad++;
            // Rows below the counter are final: they hold the value of their row.
            for (int y = 0; y < done && y < lines; y++)
                if (frame->plane[0][y * stride] != static_cast<uint8_t>(y + 1))
                    bad++;
            returned[w] = 1;
        });
    for (int done = 0; done <= lines; done++) {
        if (done > 0)
            frame->plane[0][(done - 1) * stride] = static_cast<uint8_t>(done);
        frame_signal_rows(frame, done);
        for (size_t w = 0; w < targets.size(); w++) {
            if (targets[w] <= done) {
                ASSERT_TRUE(eventually([&] { return returned[w] == 1; })) << "waiter for " << targets[w];
            } else {
                EXPECT_EQ(returned[w], 0) << "waiter for " << targets[w] << " woke at " << done;
            }
        }
    }
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(bad, 0);
}

// Many waiters on one row all wake on one signal.
TEST(RowProgress, OneSignalWakesEveryWaiter) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    constexpr int kWaiters = 8;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++)
        waiters.emplace_back([&] {
            frame_wait_rows(f.get(), 10000);
            woke++;
        });
    frame_signal_rows(f.get(), 16);
    frame_signal_rows(f.get(), 10000);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woke, kWaiters);
}

}  // namespace

// A weighted duplicate is made while the source is still being reconstructed; waits on the
// duplicate follow the source's rows, and the copy does not race the source's signals.
TEST(RowProgress, DuplicateWaitsOnTheFrameItStandsFor) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    frame_signal_rows(f.get(), 0);
    std::thread reconstruct([&] {
        for (int row = 1; row <= 64; row++)
            frame_signal_rows(f.get(), row);
    });
    zelk_frame *dup = frame_get_blank(ctx.get());
    ASSERT_NE(dup, nullptr);
    frame_copy_as_duplicate(dup, f.get());
    EXPECT_EQ(dup->duplicate_of, f.get());
    frame_wait_rows(dup, 64);
    EXPECT_EQ(f->i_lines_completed.load(), 64);
    reconstruct.join();
    frame_release_blank(ctx.get(), dup);
}

namespace {

// Run slots: no more holders than slots at once, however many threads ask.
TEST(RunSlots, NoMoreHoldersThanSlots) {
    for (int slots : {1, 3}) {
        SCOPED_TRACE("slots " + std::to_string(slots));
        zelk_run_slots *s = run_slots_create(slots);
        ASSERT_NE(s, nullptr);
        std::atomic<int> holders{0}, most{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; i++) {
                    run_slots_take(s, int64_t{i} * 8 + t);
                    const int now = ++holders;
                    int m = most.load();
                    while (now > m && !most.compare_exchange_weak(m, now)) {
                    }
                    std::this_thread::yield();
                    --holders;
                    run_slots_give(s);
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_LE(most.load(), slots);
        EXPECT_GE(most.load(), 1);
        run_slots_destroy(s);
    }
    EXPECT_EQ(run_slots_create(0), nullptr);
}

// A free slot goes to the oldest picture asking, whatever order they asked in.
TEST(RunSlots, TheOldestAskingTakesTheFreeSlot) {
    zelk_run_slots *s = run_slots_create(1);
    ASSERT_NE(s, nullptr);
    run_slots_take(s, 0);
    std::mutex m;
    std::vector<int64_t> taken;
    std::vector<std::thread> threads;
    const int64_t orders[] = {7, 3, 9, 5};
    for (int64_t order : orders) {
        threads.emplace_back([&, order] {
            run_slots_take(s, order);
            {
                std::lock_guard<std::mutex> lock(m);
                taken.push_back(order);
            }
            run_slots_give(s);
        });
        // Each asks only after the one before it is waiting.
        const int want = static_cast<int>(threads.size());
        ASSERT_TRUE(eventually([&] {
            pthread_mutex_lock(&s->mutex);
            const int waiting = s->i_waiting;
            pthread_mutex_unlock(&s->mutex);
            return waiting == want;
        }));
    }
    run_slots_give(s);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(taken, (std::vector<int64_t>{3, 5, 7, 9}));
    EXPECT_EQ(s->i_free, 1);
    run_slots_destroy(s);
}

// A picture blocked on a reference's rows gives its slot back: with one slot, the picture
// reconstructing the reference still gets to run; the waiter takes the slot again after.
TEST(RunSlots, RowWaitGivesTheSlotBack) {
    pool_context ctx;
    auto f = ctx.make_frame();
    ASSERT_NE(f, nullptr);
    zelk_run_slots *s = run_slots_create(1);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> waiter_holds{false};
    std::thread waiter([&] {
        run_slots_take(s, 5);
        frame_wait_rows(f.get(), 32, s, 5);
        waiter_holds = true;
        run_slots_give(s);
    });
    std::thread reference([&] {
        run_slots_take(s, 4);
        EXPECT_FALSE(waiter_holds.load());
        frame_signal_rows(f.get(), 32);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The waiter is awake but cannot run before this gives the slot back.
        EXPECT_FALSE(waiter_holds.load());
        run_slots_give(s);
    });
    ASSERT_TRUE(eventually([&] { return waiter_holds.load(); }));
    reference.join();
    waiter.join();
    EXPECT_EQ(s->i_free, 1);
    run_slots_destroy(s);
}

}  // namespace
