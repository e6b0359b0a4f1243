// Worker pool: jobs (a function and its argument) run on a fixed set of threads; the
// submitter later waits for the job it submitted with a given argument and gets its result.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/frame_queue.h"

namespace zelk {

struct zelk_thread_job {
    void *(*func)(void *);
    void *arg;  // identifies the job to thread_pool_wait
    void *ret;
};

// The job lists are frame queues holding zelk_thread_job records; exactly i_threads
// records exist and circulate uninit -> run -> done -> uninit.
struct zelk_thread_pool {
    std::atomic<int32_t> b_exit;  // written under run.mutex, read by workers between jobs
    int32_t i_threads;            // 1 .. ZELK_THREAD_MAX
    pthread_t *threads;
    int32_t i_threads_started;    // workers actually running (joined by thread_pool_delete)
    std::atomic<int32_t> i_running;  // jobs being run now
    void (*init_func)(void *);    // run once by every worker before its first job, or none
    void *init_arg;
    zelk_frame_queue uninit;      // free job records
    zelk_frame_queue run;         // submitted jobs, oldest first
    zelk_frame_queue done;        // finished jobs with their results
};

// Starts min(i_threads, ZELK_THREAD_MAX) workers; 0, or -1 for a count below 1 or any
// failure, after which nothing is left running and *out is nullptr.
int thread_pool_create(zelk_thread_pool **out, int i_threads, void (*init_func)(void *), void *init_arg);
// Submits a job; blocks while every job record is taken (submitted and not yet waited for).
void thread_pool_run(zelk_thread_pool *pool, void *(*func)(void *), void *arg);
// Waits for the job submitted with arg and returns its result. Each submitted job is
// waited for exactly once; an argument never submitted blocks for ever.
void *thread_pool_wait(zelk_thread_pool *pool, void *arg);
// Lets the workers run what has been submitted, stops and joins them and releases the
// pool. Does nothing for nullptr.
void thread_pool_delete(zelk_thread_pool *pool);

// Start hook of the encoder's workers, with the encoder context as argument: with a
// threaded lookahead the worker runs at a lower priority; with SSEMisalign it sets the
// thread's misaligned-SSE mode.
void encoder_thread_init(void *h);

}  // namespace zelk
