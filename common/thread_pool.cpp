/*
 * Runs submitted functions on worker threads by moving a fixed set of job records between three
 * queues. Submitting takes a free record from uninit, fills it and pushes it on run; a worker
 * shifts it off, calls the function outside the lock and pushes it on done, where the waiter finds
 * it by its argument and returns it to uninit. Deleting sets b_exit, which workers obey only once
 * run is empty. The start hook at the end prepares encoder worker threads.
 */
#include "common/thread_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame_list.h"

namespace zelk {

namespace {

// The job queues carry job records in their frame-pointer slots.
zelk_frame *as_item(zelk_thread_job *job) {
    return reinterpret_cast<zelk_frame *>(job);
}
zelk_thread_job *as_job(zelk_frame *item) {
    return reinterpret_cast<zelk_thread_job *>(item);
}

// init_func is called on the new thread itself, so per-thread state it sets, such as priority or
// MXCSR, belongs to the worker.
void *thread_pool_worker(void *p) {
    auto *pool = static_cast<zelk_thread_pool *>(p);
    if (pool->init_func)
        pool->init_func(pool->init_arg);
    zelk_frame_queue *run = &pool->run;
    for (;;) {
        pthread_mutex_lock(&run->mutex);
        // Either condition ends the wait, but a queued job is taken even when b_exit is set, so
        // jobs left at exit still run.
        while (!pool->b_exit.load(std::memory_order_relaxed) && run->i_size.load(std::memory_order_relaxed) == 0)
            pthread_cond_wait(&run->cv_fill, &run->mutex);
        zelk_thread_job *job = nullptr;
        if (run->i_size.load(std::memory_order_relaxed) > 0) {
            job = as_job(frame_list_shift(run->list));
            run->i_size.fetch_sub(1, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&run->mutex);
        // Stops only once every submitted job has been taken.
        if (!job)
            break;
        pool->i_running.fetch_add(1, std::memory_order_relaxed);
        job->ret = job->func(job->arg);
        pool->i_running.fetch_sub(1, std::memory_order_relaxed);
        frame_queue_push(&pool->done, as_item(job));
    }
    return nullptr;
}

}  // namespace

int thread_pool_create(zelk_thread_pool **out, int i_threads, void (*init_func)(void *), void *init_arg) {
    *out = nullptr;
    if (i_threads <= 0)
        return -1;
    void *mem = mem_alloc(sizeof(zelk_thread_pool));
    if (!mem)
        return -1;
    // Cleared, so that delete knows what has been built: queues with a null list were never set up.
    memset(mem, 0, sizeof(zelk_thread_pool));
    auto *pool = new (mem) zelk_thread_pool{};
    pool->init_func = init_func;
    pool->init_arg = init_arg;
    pool->i_threads = i_threads < ZELK_THREAD_MAX ? i_threads : ZELK_THREAD_MAX;

    bool ok = (pool->threads = static_cast<pthread_t *>(mem_alloc(sizeof(pthread_t) * pool->i_threads))) &&
              frame_queue_init(&pool->uninit, pool->i_threads) == 0 &&
              frame_queue_init(&pool->run, pool->i_threads) == 0 &&
              frame_queue_init(&pool->done, pool->i_threads) == 0;
    for (int i = 0; ok && i < pool->i_threads; i++) {
        auto *job = static_cast<zelk_thread_job *>(mem_alloc(sizeof(zelk_thread_job)));
        ok = job != nullptr;
        if (ok) {
            memset(job, 0, sizeof(*job));
            frame_queue_push(&pool->uninit, as_item(job));
        }
    }
    // Threads start last, because a worker uses the run queue at once.
    for (int i = 0; ok && i < pool->i_threads; i++) {
        ok = pthread_create(&pool->threads[i], nullptr, thread_pool_worker, pool) == 0;
        // Counted only after success, so delete joins just the handles that pthread_create filled
        // in.
        if (ok)
            pool->i_threads_started = i + 1;
    }
    if (!ok) {
        thread_pool_delete(pool);
        return -1;
    }
    *out = pool;
    return 0;
}

void thread_pool_run(zelk_thread_pool *pool, void *(*func)(void *), void *arg) {
    // With i_threads of 4, a fifth submission blocks here until a wait returns a record, so a
    // thread that does the waiting itself can't submit five first.
    zelk_thread_job *job = as_job(frame_queue_pop(&pool->uninit));
    job->func = func;
    job->arg = arg;
    job->ret = nullptr;
    frame_queue_push(&pool->run, as_item(job));
}

void *thread_pool_wait(zelk_thread_pool *pool, void *arg) {
    zelk_frame_queue *done = &pool->done;
    zelk_thread_job *job = nullptr;
    pthread_mutex_lock(&done->mutex);
    while (!job) {
        int32_t n = done->i_size.load(std::memory_order_relaxed);
        // Jobs may finish out of order, so the list is searched; of two finished jobs with the
        // same arg, the one nearer the front is taken.
        for (int32_t i = 0; i < n; i++)
            if (as_job(done->list[i])->arg == arg) {
                job = as_job(frame_list_shift(done->list + i));
                done->i_size.store(n - 1, std::memory_order_relaxed);
                break;
            }
        if (!job)
            pthread_cond_wait(&done->cv_fill, &done->mutex);
    }
    pthread_mutex_unlock(&done->mutex);
    // Read before the push: once the record is in uninit, another submitter may take it and clear
    // ret.
    void *ret = job->ret;
    frame_queue_push(&pool->uninit, as_item(job));
    return ret;
}

void thread_pool_delete(zelk_thread_pool *pool) {
    if (!pool)
        return;
    // With no thread started, run.mutex may never have been initialised, so it is left alone.
    if (pool->i_threads_started > 0) {
        pthread_mutex_lock(&pool->run.mutex);
        // Set under the lock so that it can't fall between a worker's test and its wait, which
        // would lose the wake-up.
        pool->b_exit.store(1, std::memory_order_relaxed);
        pthread_cond_broadcast(&pool->run.cv_fill);
        pthread_mutex_unlock(&pool->run.mutex);
        for (int i = 0; i < pool->i_threads_started; i++)
            pthread_join(pool->threads[i], nullptr);
    }
    frame_queue_free_items(&pool->uninit);
    frame_queue_free_items(&pool->run);
    frame_queue_free_items(&pool->done);
    mem_free(pool->threads);
    pool->~zelk_thread_pool();
    mem_free(pool);
}

void encoder_thread_init(void *arg) {
    auto *h = static_cast<zelk_encoder *>(arg);
    if (h->param.i_sync_lookahead) {
        // Nice values are per thread on Linux: address this worker by its thread id.
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        // -1 is also a valid nice value, so only errno tells a failure apart.
        errno = 0;
        int nice = getpriority(PRIO_PROCESS, tid);
        if (nice == -1 && errno != 0)
            library_log(h, ZELK_LOG_DEBUG, "cannot read the worker's priority (error %d)\n", errno);
        else if (setpriority(PRIO_PROCESS, tid, nice + 10) != 0)
            library_log(h, ZELK_LOG_DEBUG, "cannot lower the worker's priority (error %d)\n", errno);
    }
    if (h->param.cpu & ZELK_CPU_SSEMISALIGN)
        mxcsr_enable_misaligned_sse();
    // Open waits for this before the driver may rewrite the parameters read above.
    __atomic_fetch_add(&h->i_workers_ready, 1, __ATOMIC_RELEASE);
}

}  // namespace zelk
