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
// Half-size macroblocks of one cost per worker sharing its rows (about a millisecond of
// searches): smaller pictures run their costs on one thread.
inline constexpr int COST_ROWS_GRAIN = 1024;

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
    int32_t i_workers;       // made: the most that run
    int32_t i_workers_busy;  // what runs while every frame thread codes
    int32_t i_rows_grain;    // macroblocks per worker sharing a cost's rows (COST_ROWS_GRAIN)
    std::atomic<int32_t> *row_done;  // per macroblock row, for the rows of one cost
    pthread_mutex_t row_mutex;
    pthread_cond_t row_cv;
    uint8_t b_sync_init;
    zelk_encoder *contexts[COST_WORKERS_MAX];
};

inline constexpr int PREP_SLOTS_MAX = 64;

struct zelk_prep_pool;

// One preparation: the frame, and the context copy it runs on.
struct zelk_prep_slot {
    zelk_prep_pool *owner;
    zelk_encoder *context;
    zelk_frame *frame;  // nullptr: free
};

// New frames prepared (lookahead_prepare_frame) as they arrive: the encoding thread submits
// each frame before it enters the lookahead's input list, and the lookahead thread waits
// for it as it takes the frame. A slot per job in flight, each with its own context copy.
struct zelk_prep_pool {
    zelk_thread_pool *pool;
    int32_t i_slots;
    pthread_mutex_t mutex;
    uint8_t b_mutex_init;
    zelk_prep_slot slots[PREP_SLOTS_MAX];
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
// Up to n_max (1 .. COST_WORKERS_MAX) workers for the costs of context h, each with a copy
// of h; a cost runs on n_busy of them, and on one more for each idle frame thread up to
// n_max (the costs are the same on any number). nullptr when anything fails. The caller
// puts them in h->lookahead->cost_workers.
zelk_cost_workers *cost_workers_create(zelk_encoder *h, int n_busy, int n_max);
// The workers a cost may run on now.
int cost_workers_available(const zelk_cost_workers *w);
// n (1 .. PREP_SLOTS_MAX) slots and threads for preparations, with copies of context h;
// nullptr when anything fails.
zelk_prep_pool *prep_pool_create(zelk_encoder *h, int n);
// Starts the preparation of frame; false (nothing started) when every slot is taken.
bool prep_pool_submit(zelk_prep_pool *pp, zelk_frame *frame);
// Waits for the preparation of frame; false when none was started.
bool prep_pool_wait(zelk_prep_pool *pp, zelk_frame *frame);
// Finishes what was submitted, stops the threads and frees the contexts.
void prep_pool_destroy(zelk_prep_pool *pp);
// Stops the workers and frees their contexts.
void cost_workers_destroy(zelk_cost_workers *w);

}  // namespace zelk
