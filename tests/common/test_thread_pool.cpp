#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/row_progress.h"
#include "common/thread_pool.h"
#include "frame_pool_context.h"

using namespace zelk;

namespace {

// A job's input and what it saw.
struct job_arg {
    int64_t value;
    std::atomic<int> runs{0};
};

void *square(void *p) {
    auto *a = static_cast<job_arg *>(p);
    a->runs++;
    return reinterpret_cast<void *>(static_cast<intptr_t>(a->value * a->value));
}

intptr_t result_of(void *r) {
    return reinterpret_cast<intptr_t>(r);
}

// Owns a pool for the length of a test.
struct pool_holder {
    zelk_thread_pool *pool = nullptr;
    ~pool_holder() { thread_pool_delete(pool); }
};

TEST(ThreadPool, CreateClampsTheWorkerCount) {
    struct {
        int requested;
        int result;
        int workers;
    } cases[] = {{1, 0, 1}, {3, 0, 3}, {128, 0, 128}, {200, 0, 128}, {0, -1, 0}, {-4, -1, 0}};
    for (const auto &c : cases) {
        static int junk;
        zelk_thread_pool *pool = reinterpret_cast<zelk_thread_pool *>(&junk);  // must be overwritten
        EXPECT_EQ(thread_pool_create(&pool, c.requested, nullptr, nullptr), c.result) << c.requested;
        if (c.result < 0) {
            EXPECT_EQ(pool, nullptr) << c.requested;
            continue;
        }
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->i_threads, c.workers) << c.requested;
        EXPECT_EQ(pool->i_threads_started, c.workers) << c.requested;
        thread_pool_delete(pool);
    }
}

// Results are collected by argument, in any order, whatever the order of completion.
TEST(ThreadPool, WaitCollectsEachJobByItsArgument) {
    pool_holder p;
    ASSERT_EQ(thread_pool_create(&p.pool, 4, nullptr, nullptr), 0);
    job_arg args[4];
    for (int i = 0; i < 4; i++) {
        args[i].value = 10 + i;
        thread_pool_run(p.pool, square, &args[i]);
    }
    for (int i : {3, 0, 2, 1})
        EXPECT_EQ(result_of(thread_pool_wait(p.pool, &args[i])), (10 + i) * (10 + i)) << i;
    for (auto &a : args)
        EXPECT_EQ(a.runs, 1);
}

// A gate that threads pass one permit at a time.
struct gate {
    std::mutex mutex;
    std::condition_variable cv;
    int permits = 0;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return permits > 0; });
        permits--;
    }
    void open(int n) {
        std::lock_guard<std::mutex> lock(mutex);
        permits += n;
        cv.notify_all();
    }
};

void *key(int i) {
    return reinterpret_cast<void *>(static_cast<intptr_t>(i));
}

// Jobs queue up while the workers are held in their start hook; one worker let through
// then runs them in submission order, and the wait for the third may come first.
TEST(ThreadPool, QueuedJobsRunInSubmissionOrder) {
    struct context {
        gate start;
        std::mutex order_mutex;
        std::vector<int> order;
    } ctx;
    pool_holder p;
    ASSERT_EQ(thread_pool_create(&p.pool, 3, [](void *c) { static_cast<context *>(c)->start.pass(); }, &ctx), 0);
    static context *current;
    current = &ctx;
    auto record = [](void *a) -> void * {
        int id = static_cast<int>(reinterpret_cast<intptr_t>(a));
        std::lock_guard<std::mutex> lock(current->order_mutex);
        current->order.push_back(id);
        return reinterpret_cast<void *>(static_cast<intptr_t>(id * 100));
    };
    for (int i = 1; i <= 3; i++)
        thread_pool_run(p.pool, record, key(i));
    ctx.start.open(1);
    EXPECT_EQ(result_of(thread_pool_wait(p.pool, key(3))), 300);
    EXPECT_EQ(result_of(thread_pool_wait(p.pool, key(1))), 100);
    EXPECT_EQ(result_of(thread_pool_wait(p.pool, key(2))), 200);
    {
        std::lock_guard<std::mutex> lock(ctx.order_mutex);
        EXPECT_EQ(ctx.order, (std::vector<int>{1, 2, 3}));
    }
    ctx.start.open(2);  // the other workers may start and stop
}

// With every job record taken, a further run blocks until a wait hands one back.
TEST(ThreadPool, RunBlocksWhileEveryJobIsOutstanding) {
    static gate jobs;
    jobs.permits = 0;
    pool_holder p;
    ASSERT_EQ(thread_pool_create(&p.pool, 2, nullptr, nullptr), 0);
    auto held = [](void *a) -> void * {
        jobs.pass();
        return a;
    };
    thread_pool_run(p.pool, held, key(1));
    thread_pool_run(p.pool, held, key(2));
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
        thread_pool_run(p.pool, held, key(3));
        submitted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(submitted) << "a run found a job record although all were taken";
    jobs.open(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(submitted) << "finished jobs hand their records back only through a wait";
    EXPECT_EQ(thread_pool_wait(p.pool, key(2)), key(2));
    submitter.join();
    EXPECT_TRUE(submitted);
    EXPECT_EQ(thread_pool_wait(p.pool, key(1)), key(1));
    EXPECT_EQ(thread_pool_wait(p.pool, key(3)), key(3));
}

// The start hook runs once on every worker, before that worker's first job.
TEST(ThreadPool, StartHookRunsOncePerWorker) {
    struct context {
        std::mutex mutex;
        std::multiset<std::thread::id> hooked;
    } ctx;
    static thread_local bool hook_ran = false;
    constexpr int kWorkers = 5, kJobs = 40;
    zelk_thread_pool *pool = nullptr;
    ASSERT_EQ(thread_pool_create(
                  &pool, kWorkers,
                  [](void *c) {
                      auto *x = static_cast<context *>(c);
                      hook_ran = true;
                      std::lock_guard<std::mutex> lock(x->mutex);
                      x->hooked.insert(std::this_thread::get_id());
                  },
                  &ctx),
              0);
    auto job = [](void *) -> void * { return reinterpret_cast<void *>(static_cast<intptr_t>(hook_ran ? 1 : 0)); };
    for (int i = 0; i < kJobs; i += kWorkers) {
        for (int k = 0; k < kWorkers; k++)
            thread_pool_run(pool, job, key(i + k));
        for (int k = 0; k < kWorkers; k++)
            EXPECT_EQ(result_of(thread_pool_wait(pool, key(i + k))), 1) << "job " << i + k << " ran before the hook";
    }
    thread_pool_delete(pool);
    EXPECT_EQ(ctx.hooked.size(), static_cast<size_t>(kWorkers));
    std::set<std::thread::id> distinct(ctx.hooked.begin(), ctx.hooked.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kWorkers));
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

// More jobs than workers, with runs and waits interleaved: one submitter keeping every
// record in use, and several submitters each running and waiting their own jobs.
TEST(ThreadPool, InterleavedRunsAndWaitsLoseNothing) {
    constexpr int kWorkers = 3;
    pool_holder p;
    ASSERT_EQ(thread_pool_create(&p.pool, kWorkers, nullptr, nullptr), 0);

    constexpr int kJobs = 600;
    std::vector<job_arg> args(kJobs);
    for (int i = 0; i < kJobs; i++)
        args[i].value = i;
    for (int i = 0; i < kJobs; i++) {
        if (i >= kWorkers) {
            ASSERT_EQ(result_of(thread_pool_wait(p.pool, &args[i - kWorkers])), (i - kWorkers) * (i - kWorkers));
        }
        thread_pool_run(p.pool, square, &args[i]);
    }
    for (int i = kJobs - kWorkers; i < kJobs; i++)
        ASSERT_EQ(result_of(thread_pool_wait(p.pool, &args[i])), i * i);
    for (auto &a : args)
        EXPECT_EQ(a.runs, 1);

    constexpr int kSubmitters = 7, kEach = 150;
    std::vector<job_arg> more(kSubmitters * kEach);
    std::atomic<int> wrong{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; s++)
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kEach; i++) {
                job_arg *a = &more[s * kEach + i];
                a->value = s * 1000 + i;
                thread_pool_run(p.pool, square, a);
                if (result_of(thread_pool_wait(p.pool, a)) != a->value * a->value)
                    wrong++;
            }
        });
    for (auto &t : submitters)
        t.join();
    EXPECT_EQ(wrong, 0);
    for (auto &a : more)
        EXPECT_EQ(a.runs, 1);
}

// The frame-thread pattern: each job reconstructs its frame row by row and waits on the
// rows of the previous job's frame before each of its own.
TEST(ThreadPool, JobsWaitingOnEachOthersRowsFinish) {
    constexpr int kFrames = 4;
    zelk_test::pool_context ctx;
    std::vector<std::unique_ptr<zelk_frame, void (*)(zelk_frame *)>> frames;
    static zelk_frame *chain[kFrames];
    for (int i = 0; i < kFrames; i++) {
        frames.push_back(ctx.make_frame());
        ASSERT_NE(frames.back(), nullptr);
        chain[i] = frames.back().get();
    }
    pool_holder p;
    ASSERT_EQ(thread_pool_create(&p.pool, kFrames, nullptr, nullptr), 0);
    auto reconstruct = [](void *a) -> void * {
        int i = static_cast<int>(reinterpret_cast<intptr_t>(a));
        zelk_frame *f = chain[i];
        intptr_t bad = 0;
        for (int y = 0; y < f->i_lines[0]; y++) {
            if (i > 0) {
                frame_wait_rows(chain[i - 1], y + 1);
                bad += chain[i - 1]->plane[0][y * f->i_stride[0]] != static_cast<uint8_t>(i - 1);
            }
            f->plane[0][y * f->i_stride[0]] = static_cast<uint8_t>(i);
            frame_signal_rows(f, y + 1);
        }
        return reinterpret_cast<void *>(bad);
    };
    // Submitted last to first, so that the early jobs wait for rows not yet begun.
    for (int i = kFrames - 1; i >= 0; i--)
        thread_pool_run(p.pool, reconstruct, key(i));
    for (int i = 0; i < kFrames; i++)
        EXPECT_EQ(thread_pool_wait(p.pool, key(i)), nullptr) << "frame " << i;
}

// Delete lets the workers finish what was submitted, also on an idle pool.
TEST(ThreadPool, DeleteRunsSubmittedJobsAndStopsEveryWorker) {
    zelk_thread_pool *pool = nullptr;
    ASSERT_EQ(thread_pool_create(&pool, 4, nullptr, nullptr), 0);
    thread_pool_delete(pool);

    static std::atomic<int> ran;
    ran = 0;
    ASSERT_EQ(thread_pool_create(&pool, 2, nullptr, nullptr), 0);
    auto count = [](void *) -> void * {
        ran++;
        return nullptr;
    };
    thread_pool_run(pool, count, key(1));
    thread_pool_run(pool, count, key(2));
    thread_pool_delete(pool);
    EXPECT_EQ(ran, 2);
    thread_pool_delete(nullptr);
}

// Every allocation failure during creation gives -1 with nothing left over (the sanitizer
// build reports leaks and threads left running would not be joined).
TEST(ThreadPool, CreateFailsCleanlyAtEveryAllocation) {
    testing::internal::CaptureStderr();
    int failures = 0;
    for (int n = 0;; n++) {
        zelk_thread_pool *pool = nullptr;
        mem_fail_after(n);
        int r = thread_pool_create(&pool, 3, nullptr, nullptr);
        mem_fail_after(-1);
        if (r == 0) {
            ASSERT_NE(pool, nullptr);
            thread_pool_delete(pool);
            break;
        }
        EXPECT_EQ(pool, nullptr) << n;
        failures++;
        ASSERT_LT(n, 100) << "creation never succeeds";
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GE(failures, 5);  // record, handles, three queues, job records
}

// The encoder's start hook lowers only the worker's own priority, and only with a
// threaded lookahead.
TEST(ThreadPool, EncoderStartHookLowersOnlyTheWorkersPriority) {
    auto own_nice = []() -> int {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    };
    const int before = own_nice();
    for (int sync_lookahead : {0, 4}) {
        zelk_test::pool_context ctx;
        ctx.get()->param.i_sync_lookahead = sync_lookahead;
        ctx.get()->param.cpu = 0;
        pool_holder p;
        ASSERT_EQ(thread_pool_create(&p.pool, 2, encoder_thread_init, ctx.get()), 0);
        auto nice_of_worker = [](void *) -> void * {
            errno = 0;
            int n = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
            return reinterpret_cast<void *>(static_cast<intptr_t>(n));
        };
        thread_pool_run(p.pool, nice_of_worker, key(1));
        int worker = static_cast<int>(result_of(thread_pool_wait(p.pool, key(1))));
        int want = sync_lookahead ? std::min(before + 10, 19) : before;
        EXPECT_EQ(worker, want) << "sync lookahead " << sync_lookahead;
        EXPECT_EQ(own_nice(), before) << "the caller's priority changed";
    }
}

}  // namespace
