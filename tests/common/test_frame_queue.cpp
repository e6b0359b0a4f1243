#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/frame_queue.h"
#include "frame_pool_context.h"

using namespace zelk;

namespace {

// Queue items stand for records that the consumer reads after the producer wrote them.
struct item_record {
    int64_t id;
    int64_t check;  // written by the producer before the push
};

zelk_frame *as_item(item_record *r) {
    return reinterpret_cast<zelk_frame *>(r);
}
item_record *as_record(zelk_frame *f) {
    return reinterpret_cast<item_record *>(f);
}

// Lets another thread run for a while; a thread that is rightly blocked stays blocked.
void give_other_threads_time() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST(FrameQueue, InitSetsUpAnEmptyQueue) {
    for (int capacity : {0, 1, 7}) {
        zelk_frame_queue q{};
        ASSERT_EQ(frame_queue_init(&q, capacity), 0) << capacity;
        EXPECT_EQ(q.i_max_size, capacity);
        EXPECT_EQ(q.i_size, 0);
        for (int i = 0; i <= capacity; i++)
            EXPECT_EQ(q.list[i], nullptr);
        frame_queue_delete(&q);
        EXPECT_EQ(q.list, nullptr);
    }
}

// A refused or failed init leaves nothing to release, and deleting it does nothing;
// deleting a cleared queue that was never set up does nothing either.
TEST(FrameQueue, FailedInitLeavesNothingBehind) {
    zelk_frame_queue q{};
    EXPECT_EQ(frame_queue_init(&q, -1), -1);
    EXPECT_EQ(q.list, nullptr);
    frame_queue_delete(&q);
    mem_fail_after(0);
    testing::internal::CaptureStderr();
    int r = frame_queue_init(&q, 4);
    testing::internal::GetCapturedStderr();
    mem_fail_after(-1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(q.list, nullptr);
    frame_queue_delete(&q);
    zelk_frame_queue never{};
    frame_queue_delete(&never);
    frame_queue_free_items(&never);
}

TEST(FrameQueue, PopReturnsTheMostRecentPush) {
    zelk_frame_queue q{};
    ASSERT_EQ(frame_queue_init(&q, 4), 0);
    item_record r[4] = {};
    for (int i = 0; i < 3; i++) {
        frame_queue_push(&q, as_item(&r[i]));
        EXPECT_EQ(q.i_size, i + 1);
    }
    EXPECT_EQ(q.list[0], as_item(&r[0]));
    EXPECT_EQ(q.list[2], as_item(&r[2]));
    EXPECT_EQ(q.list[3], nullptr);
    EXPECT_EQ(frame_queue_pop(&q), as_item(&r[2]));
    EXPECT_EQ(q.list[2], nullptr);
    frame_queue_push(&q, as_item(&r[3]));
    EXPECT_EQ(frame_queue_pop(&q), as_item(&r[3]));
    EXPECT_EQ(frame_queue_pop(&q), as_item(&r[1]));
    EXPECT_EQ(frame_queue_pop(&q), as_item(&r[0]));
    EXPECT_EQ(q.i_size, 0);
    frame_queue_delete(&q);
}

// Capacity 2 holding 2: a third push waits until a pop makes room.
TEST(FrameQueue, PushWaitsWhileFull) {
    zelk_frame_queue q{};
    ASSERT_EQ(frame_queue_init(&q, 2), 0);
    item_record r[3] = {};
    frame_queue_push(&q, as_item(&r[0]));
    frame_queue_push(&q, as_item(&r[1]));
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        frame_queue_push(&q, as_item(&r[2]));
        pushed = true;
    });
    give_other_threads_time();
    EXPECT_FALSE(pushed) << "a push into a full queue returned";
    EXPECT_EQ(q.i_size, 2);
    EXPECT_EQ(frame_queue_pop(&q), as_item(&r[1]));
    pusher.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q.i_size, 2);
    EXPECT_EQ(q.list[1], as_item(&r[2]));
    EXPECT_EQ(q.list[2], nullptr);
    for (int i = 0; i < 2; i++)
        q.list[i] = nullptr;  // not frames: nothing for delete to destroy
    frame_queue_delete(&q);
}

TEST(FrameQueue, PopWaitsWhileEmpty) {
    zelk_frame_queue q{};
    ASSERT_EQ(frame_queue_init(&q, 1), 0);
    item_record r{7, 49};
    std::atomic<zelk_frame *> got{nullptr};
    std::thread popper([&] { got = frame_queue_pop(&q); });
    give_other_threads_time();
    EXPECT_EQ(got, nullptr) << "a pop from an empty queue returned";
    frame_queue_push(&q, as_item(&r));
    popper.join();
    EXPECT_EQ(got, as_item(&r));
    EXPECT_EQ(q.i_size, 0);
    frame_queue_delete(&q);
}

// Frames still queued are destroyed with the queue; records are released by free_items.
// The sanitizer build reports a leak or a double release.
TEST(FrameQueue, DeleteReleasesWhatIsLeft) {
    zelk_test::pool_context ctx;
    zelk_frame_queue frames{};
    ASSERT_EQ(frame_queue_init(&frames, 3), 0);
    for (int i = 0; i < 2; i++) {
        zelk_frame *f = frame_create(ctx.get(), i);
        ASSERT_NE(f, nullptr);
        frame_queue_push(&frames, f);
    }
    frame_queue_delete(&frames);

    zelk_frame_queue records{};
    ASSERT_EQ(frame_queue_init(&records, 3), 0);
    for (int i = 0; i < 3; i++) {
        void *p = mem_alloc(sizeof(item_record));
        ASSERT_NE(p, nullptr);
        frame_queue_push(&records, static_cast<zelk_frame *>(p));
    }
    frame_queue_free_items(&records);
    EXPECT_EQ(records.list, nullptr);
}

// Producers and consumers over a small queue: every item arrives exactly once, intact.
TEST(FrameQueue, ProducersAndConsumersConserveItems) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 1500;
    constexpr int kItems = kProducers * kPerProducer;
    zelk_frame_queue q{};
    ASSERT_EQ(frame_queue_init(&q, 3), 0);
    std::vector<item_record> records(kItems);
    std::vector<std::atomic<int>> seen(kItems);
    std::atomic<int64_t> sum{0};
    std::atomic<int> bad{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                item_record *r = &records[p * kPerProducer + i];
                r->id = p * kPerProducer + i;
                r->check = r->id * 3 + 1;
                frame_queue_push(&q, as_item(r));
            }
        });
    // Consumers share the items out by count; the queue is never overfilled.
    std::atomic<int> remaining{kItems};
    for (int c = 0; c < kConsumers; c++)
        threads.emplace_back([&] {
            while (remaining.fetch_sub(1) > 0) {
                item_record *r = as_record(frame_queue_pop(&q));
                if (r->check != r->id * 3 + 1)
                    bad++;
                seen[r->id]++;
                sum += r->id;
                if (q.i_size < 0 || q.i_size > q.i_max_size)
                    bad++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(sum, int64_t{kItems} * (kItems - 1) / 2);
    for (int i = 0; i < kItems; i++)
        ASSERT_EQ(seen[i], 1) << "item " << i;
    EXPECT_EQ(q.i_size, 0);
    frame_queue_delete(&q);
}

TEST(FrameQueueDeathTest, PushOfNoItemStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zelk_frame_queue q{};
            frame_queue_init(&q, 2);
            frame_queue_push(&q, nullptr);
        },
        "internal check failed: item");
}

}  // namespace
