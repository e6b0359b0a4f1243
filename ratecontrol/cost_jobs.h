// Lowres frame costs computed ahead, in parallel, on the lookahead's worker pool: a caller
// lists the (p0, p1, b) costs its serial pass will ask for, in that pass's order, and the
// batch computes them so that the serial pass then finds each one cached. Jobs that touch
// the same frame run in the listed order, and a B cost that reads the co-located vectors of
// its later reference runs after (or, when the serial order reads them unsearched, before)
// the cost that searches them, so every cost equals the serial one.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/frame.h"

namespace zelk {

struct zelk_lowres_analysis;
struct zelk_lowres_rows;
struct zelk_lowres_sums;
struct zelk_thread_pool;

inline constexpr int COST_BATCH_MAX = 1024;
inline constexpr int COST_WORKERS_MAX = 16;

struct zelk_cost_request {
    int16_t p0, p1, b;
};

struct zelk_cost_batch {
    int32_t i_count;
    uint8_t b_overflow;  // more requests than fit: the batch runs none of them
    zelk_cost_request req[COST_BATCH_MAX];
};

// The lookahead's cost workers: a pool and one context copy per worker.
struct zelk_cost_workers {
    zelk_encoder *owner;  // the one context whose costs use them
    zelk_thread_pool *pool;
    int32_t i_workers;
    std::atomic<int32_t> *row_done;  // per macroblock row, for the rows of one cost
    pthread_mutex_t row_mutex;
    pthread_cond_t row_cv;
    uint8_t b_sync_init;
    zelk_encoder *contexts[COST_WORKERS_MAX];
};

void cost_batch_add(zelk_cost_batch *batch, int p0, int p1, int b);
// Computes the batch's missing costs on h's cost workers when it has them; otherwise does
// nothing and the serial pass computes them.
void cost_batch_run(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, const zelk_cost_batch *batch);
// Lists the costs mbtree_run asks for with the same arguments, in its order.
void cost_batch_for_mbtree(zelk_cost_batch *batch, zelk_frame **frames, int num_frames, int b_keyframe,
                           int b_rc_lookahead, int b_pyramid);
// Runs the rows of one frame cost on the lookahead thread and its workers, adding to *sums;
// false (nothing done) where h has no workers.
bool cost_rows_parallel(zelk_encoder *h, zelk_lowres_rows *rows, zelk_lowres_sums *sums);
// n (1 .. COST_WORKERS_MAX) workers for the costs of context h, each with a copy of h;
// nullptr when anything fails. The caller puts them in h->lookahead->cost_workers.
zelk_cost_workers *cost_workers_create(zelk_encoder *h, int n);
// Stops the workers and frees their contexts.
void cost_workers_destroy(zelk_cost_workers *w);

}  // namespace zelk
