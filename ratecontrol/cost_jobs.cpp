/*
 * Spreads the lookahead's lowres frame costs over worker threads and runs frame preparation on a
 * separate pool. A batch of (p0, p1, b) requests is sorted into levels by the motion vectors each
 * one searches or reads; levels run one after another, while different frames within a level run
 * side by side. Alternatively the macroblock rows of one frame are shared between the caller and
 * helpers. Each worker or preparation slot has its own encoder context for scratch data, but the
 * frames are shared. A submitted job must be waited for before its storage or context is reused.
 */
#include "ratecontrol/cost_jobs.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/common.h"
#include "common/mem.h"
#include "common/thread_pool.h"
#include "macroblock/state.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/lookahead.h"
#include "ratecontrol/lowres_cost.h"

namespace zelk {

namespace {

// First component of a frame's first vector at a given distance while that distance is still
// unsearched.
constexpr int MV_UNSEARCHED = 0x7FFF;
// Bounds the frame indices of a batch, which subscript the level tables directly.
constexpr int FRAME_SLOTS = ZELK_LOOKAHEAD_MAX + 3;

// One frame's requests of one level, run in order by one worker.
struct cost_group {
    int16_t first;  // index into the level's order list
    int16_t count;
};

// Only next changes while the jobs of a level run. The struct and its arrays live on the stack of
// cost_batch_run, which waits for the jobs before moving on.
struct cost_level_run {
    zelk_encoder **contexts;
    zelk_lowres_analysis *a;
    zelk_frame **frames;
    const zelk_cost_request *req;
    const int16_t *order;  // request indices, grouped by frame
    const cost_group *groups;
    int32_t i_groups;
    std::atomic<int32_t> next;
};

struct cost_worker_job {
    cost_level_run *run;
    int32_t i_worker;
};

// One thread serves the frame's requests in listed order, so a later one can use vectors stored by
// an earlier one without a level between them.
void run_group(zelk_encoder *h, const cost_level_run *run, const cost_group &g) {
    for (int k = 0; k < g.count; k++) {
        const zelk_cost_request &r = run->req[run->order[g.first + k]];
        frame_cost(h, run->a, run->frames, r.p0, r.p1, r.b, 0);
    }
}

void *cost_worker(void *arg) {
    auto *job = static_cast<cost_worker_job *>(arg);
    cost_level_run *run = job->run;
    zelk_encoder *h = run->contexts[job->i_worker];
    for (;;) {
        // Hands each group index to exactly one worker. Relaxed order is enough because the
        // counter only divides the work and publishes no results.
        int i = run->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run->i_groups)
            break;
        run_group(h, run, run->groups[i]);
    }
    return nullptr;
}

bool cost_cached(const zelk_encoder *h, const zelk_frame *f, int d0, int d1) {
    const bool vbv = h->param.rc.i_vbv_bufsize != 0;
    // With a VBV the row costs are needed too, so a frame cost whose first row cost is still -1
    // counts as missing.
    return f->i_frame_cost[d0][d1] >= 0 && !(vbv && f->row_cost[d0][d1][0] == -1);
}

void free_context(zelk_encoder *c) {
    if (!c)
        return;
    mb_thread_buffers_free(c, true);
    mb_arrays_free(c);
    mem_free(c);
}

// A byte copy of the lookahead's context with its own macroblock arrays, scratch and
// weighted lowres plane.
zelk_encoder *make_context(zelk_encoder *h) {
    auto *c = static_cast<zelk_encoder *>(mem_alloc(sizeof(zelk_encoder)));
    if (!c)
        return nullptr;
    // Pointers in the copy still lead to the data of h, while fields held by value are a snapshot
    // of this moment.
    memcpy(static_cast<void *>(c), static_cast<const void *>(h), sizeof(zelk_encoder));
    // Sized as the lookahead's own context.
    const int slot = thread_context_count(h);
    zelk_encoder *saved = c->thread[slot];
    // The copy takes this slot only during the allocation; afterwards its thread table matches
    // that of h again.
    c->thread[slot] = c;
    int rc = mb_arrays_alloc(c);
    c->thread[slot] = saved;
    if (rc < 0) {
        mem_free(c);
        return nullptr;
    }
    if (mb_thread_buffers_alloc(c, true) < 0) {
        mb_thread_buffers_free(c, true);
        mb_arrays_free(c);
        mem_free(c);
        return nullptr;
    }
    return c;
}

// Worker contexts carry a copied lookahead pointer but are not the owner, so they get null here. A
// job on the pool therefore cannot queue row jobs on the same pool and wait for them.
zelk_cost_workers *workers_for(zelk_encoder *h) {
    zelk_cost_workers *w = h->lookahead ? h->lookahead->cost_workers : nullptr;
    return w && w->owner == h ? w : nullptr;
}

struct cost_rows_job {
    zelk_encoder *h;
    zelk_lowres_rows *rows;
    zelk_lowres_sums sums;
};

void *cost_rows_worker(void *arg) {
    auto *job = static_cast<cost_rows_job *>(arg);
    lowres_rows_work(job->h, job->rows, &job->sums);
    return nullptr;
}

}  // namespace

// Returns false with nothing computed when the rows are too few or h has no workers; the caller
// must then do them itself. The row table, mutex and condition belong to the worker set, so only
// one call may use them at a time.
bool cost_rows_parallel(zelk_encoder *h, zelk_lowres_rows *rows, zelk_lowres_sums *sums) {
    const int n_rows = rows->y_first - rows->y_last + 1;
    if (n_rows < 4)
        return false;
    zelk_cost_workers *w = workers_for(h);
    if (!w)
        return false;
    // A worker's share must outweigh waking it.
    const int max_jobs = n_rows * (rows->x_first - rows->x_last + 1) / std::max(w->i_rows_grain, 1);
    // With a grain of 1000, 68 rows of 120 macroblocks allow 8160 / 1000 = 8 helpers, while 4 such
    // rows give 480 / 1000 = 0 and stay with the caller.
    if (max_jobs < 1)
        return false;
    for (int y = rows->y_last; y <= rows->y_first; y++)
        w->row_done[y].store(0, std::memory_order_relaxed);
    // All shared row state is set before the first job is queued, since a helper may start at
    // once.
    rows->done = w->row_done;
    rows->next_row.store(0, std::memory_order_relaxed);
    rows->waiters.store(0, std::memory_order_relaxed);
    rows->mutex = &w->row_mutex;
    rows->cv = &w->row_cv;
    // Rows that wait on the row below leave little for more threads than half the rows.
    const int n_jobs = std::min({cost_workers_available(w), n_rows / 2, max_jobs});
    cost_rows_job jobs[COST_WORKERS_MAX];
    for (int j = 0; j < n_jobs; j++) {
        jobs[j].h = w->contexts[j];
        jobs[j].rows = rows;
        jobs[j].sums = {};
        thread_pool_run(w->pool, cost_rows_worker, &jobs[j]);
    }
    // The calling thread takes rows as well, so n_jobs counts helpers only.
    lowres_rows_work(h, rows, sums);
    for (int j = 0; j < n_jobs; j++) {
        // Helpers sum into their own records, which are added only once the job has finished; the
        // waits also keep jobs and rows alive long enough.
        thread_pool_wait(w->pool, &jobs[j]);
        sums->inter += jobs[j].sums.inter;
        sums->inter_aq += jobs[j].sums.inter_aq;
        sums->intra += jobs[j].sums.intra;
        sums->intra_aq += jobs[j].sums.intra_aq;
        sums->intra_mbs += jobs[j].sums.intra_mbs;
    }
    return true;
}

// A request beyond the capacity is dropped and flagged, which makes cost_batch_run ignore the
// whole batch.
void cost_batch_add(zelk_cost_batch *batch, int p0, int p1, int b) {
    if (batch->i_count >= COST_BATCH_MAX) {
        batch->b_overflow = 1;
        return;
    }
    batch->req[batch->i_count++] = {static_cast<int16_t>(p0), static_cast<int16_t>(p1), static_cast<int16_t>(b)};
}

// Lists requests from the end of the window backwards, each anchor before the B-frames that refer
// to it. cost_batch_run derives its dependencies from this order. b_keyframe must be 0 or 1, as it
// also sets the first usable index.
void cost_batch_for_mbtree(zelk_cost_batch *batch, zelk_frame **frames, int num_frames, int b_keyframe,
                           int b_rc_lookahead, int b_pyramid) {
    batch->i_count = 0;
    batch->b_overflow = 0;
    if (b_keyframe)
        cost_batch_add(batch, 0, 0, 0);
    // Without a lookahead a keyframe window asks for its own intra cost only.
    if (b_keyframe && !b_rc_lookahead)
        return;
    const int first = 1 - b_keyframe;
    // Trailing B-frames have no later anchor in the window, so they are left out.
    int last = num_frames;
    while (last > 0 && frames[last]->i_type == ZELK_FRAME_B)
        last--;
    if (last < first)
        return;
    for (int i = last - 1; i >= first;) {
        int cur = i;
        while (cur > 0 && frames[cur]->i_type == ZELK_FRAME_B)
            cur--;
        if (cur < first)
            break;
        cost_batch_add(batch, cur, last, last);
        const int bframes = last - cur - 1;
        if (b_pyramid && bframes > 1) {
            // For cur 0 and last 4 there are 3 B-frames and middle is 0 + 4 / 2 = 2. The requests
            // are then (0,4,4), (0,4,2), (2,4,3) and (0,2,1), written as p0, p1, b.
            const int middle = cur + (bframes + 1) / 2;
            cost_batch_add(batch, cur, last, middle);
            for (int b = last - 1; b > cur; b--) {
                if (b == middle)
                    continue;
                cost_batch_add(batch, b > middle ? middle : cur, b < middle ? middle : last, b);
            }
        } else {
            for (int b = last - 1; b > cur; b--)
                cost_batch_add(batch, cur, last, b);
        }
        last = cur;
        i = cur - 1;
    }
}

// Computes the missing costs of a batch, or returns without computing any if it overflowed, holds
// an invalid request, or has fewer than two costs to compute. Levels are settled for the whole
// batch before any job starts. If nothing is cached or searched, (0,4,4), (0,4,2), (2,4,3),
// (0,2,1) get levels 0, 1, 0, 2: frame 2 needs the vectors of frame 4, and frame 1 those of frame
// 2.
void cost_batch_run(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, const zelk_cost_batch *batch) {
    if (batch->b_overflow || batch->i_count < 2)
        return;
    zelk_cost_workers *w = workers_for(h);
    if (!w)
        return;

    // Level of each request: after the frame's earlier requests, after the search of the
    // co-located vectors it reads, and after every earlier request that read those vectors
    // unsearched when it searches them itself.
    static_assert(FRAME_DIST_MAX < 128);
    int16_t frame_level[FRAME_SLOTS];
    int16_t written[FRAME_SLOTS][FRAME_DIST_MAX];
    int16_t read[FRAME_SLOTS][FRAME_DIST_MAX];
    int16_t level[COST_BATCH_MAX];
    std::fill_n(frame_level, FRAME_SLOTS, int16_t{0});
    std::fill_n(&written[0][0], FRAME_SLOTS * FRAME_DIST_MAX, int16_t{-1});
    std::fill_n(&read[0][0], FRAME_SLOTS * FRAME_DIST_MAX, int16_t{-1});
    int levels = 0, pending = 0;
    for (int i = 0; i < batch->i_count; i++) {
        const zelk_cost_request &r = batch->req[i];
        level[i] = -1;
        if (r.p0 < 0 || r.p0 > r.b || r.b > r.p1 || r.p1 >= FRAME_SLOTS || !frames[r.b] || !frames[r.p0] ||
            !frames[r.p1])
            return;
        const int d0 = r.b - r.p0, d1 = r.p1 - r.b;
        if (d0 >= FRAME_DIST_MAX || d1 >= FRAME_DIST_MAX || r.p1 - r.p0 >= FRAME_DIST_MAX)
            return;
        zelk_frame *f = frames[r.b];
        // Keeps level -1, which no pass below picks up.
        if (cost_cached(h, f, d0, d1))
            continue;
        // The same level as the frame's previous request is enough, because one group keeps their
        // order.
        int l = frame_level[r.b];
        if (r.b < r.p1) {
            const int d = r.p1 - r.p0;
            if (written[r.p1][d] >= 0)
                l = std::max(l, written[r.p1][d] + 1);
        }
        // Only the first request at this distance searches; later ones in the batch find the
        // vectors written.
        const bool searches = d0 && written[r.b][d0] < 0 && f->lowres_mv[0][d0 - 1][0][0] == MV_UNSEARCHED;
        if (searches)
            l = std::max(l, read[r.b][d0] + 1);
        if (r.b < r.p1) {
            // Keeps the highest level that reads these vectors, so that a later search of them is
            // placed after all those readers.
            int16_t &rd = read[r.p1][r.p1 - r.p0];
            rd = static_cast<int16_t>(std::max<int>(rd, l));
        }
        if (searches)
            written[r.b][d0] = static_cast<int16_t>(l);
        frame_level[r.b] = static_cast<int16_t>(l);
        level[i] = static_cast<int16_t>(l);
        levels = std::max(levels, l + 1);
        pending++;
    }
    if (pending < 2)
        return;

    int16_t order[COST_BATCH_MAX];
    cost_group groups[COST_BATCH_MAX];
    int16_t group_of[FRAME_SLOTS];
    cost_worker_job jobs[COST_WORKERS_MAX];
    for (int l = 0; l < levels; l++) {
        // Groups by frame in first-request order, each frame's requests in listed order.
        int n_groups = 0, n = 0;
        std::fill_n(group_of, FRAME_SLOTS, int16_t{-1});
        int16_t count[COST_BATCH_MAX] = {};
        for (int i = 0; i < batch->i_count; i++)
            if (level[i] == l) {
                const int b = batch->req[i].b;
                if (group_of[b] < 0)
                    group_of[b] = static_cast<int16_t>(n_groups++);
                count[group_of[b]]++;
            }
        // Turns the counts into start offsets: counts 2, 1, 3 give 0, 2, 3. The count in each
        // group restarts at 0 because the next loop uses it as its write position.
        for (int g = 0; g < n_groups; g++) {
            groups[g].first = static_cast<int16_t>(n);
            groups[g].count = 0;
            n += count[g];
        }
        for (int i = 0; i < batch->i_count; i++)
            if (level[i] == l) {
                cost_group &g = groups[group_of[batch->req[i].b]];
                order[g.first + g.count++] = static_cast<int16_t>(i);
            }

        cost_level_run run;
        run.contexts = w->contexts;
        run.a = a;
        run.frames = frames;
        run.req = batch->req;
        run.order = order;
        run.groups = groups;
        run.i_groups = n_groups;
        run.next.store(0, std::memory_order_relaxed);
        // A lone group runs on the owner's context, for which cost_rows_parallel can still find
        // the workers.
        if (n_groups == 1) {
            run_group(h, &run, groups[0]);
            continue;
        }
        // At least 1, since the busy minimum is never below 1. The calling thread takes no groups
        // here and only waits.
        const int n_jobs = std::min(cost_workers_available(w), n_groups);
        for (int j = 0; j < n_jobs; j++) {
            jobs[j].run = &run;
            jobs[j].i_worker = j;
            thread_pool_run(w->pool, cost_worker, &jobs[j]);
        }
        // This barrier makes one level's vectors complete before the next reads them, and frees
        // the contexts and arrays for reuse.
        for (int j = 0; j < n_jobs; j++)
            thread_pool_wait(w->pool, &jobs[j]);
    }
}

int cost_workers_available(const zelk_cost_workers *w) {
    // The threads' processors that pictures in flight leave (those waiting count as coding).
    const zelk_thread_pool *frames = w->owner->threadpool;
    const int coding = frames ? frames->i_running.load(std::memory_order_relaxed) : 0;
    // With 12 threads, limits 2 and 8: 9 pictures coding leave 3 workers, 12 coding still give 2,
    // and none coding gives 8.
    return std::clamp(w->owner->param.i_threads - coding, w->i_workers_busy, w->i_workers);
}

zelk_cost_workers *cost_workers_create(zelk_encoder *h, int n_busy, int n_max) {
    const int n = std::clamp(n_max, 1, COST_WORKERS_MAX);
    auto *w = static_cast<zelk_cost_workers *>(mem_alloc(sizeof(zelk_cost_workers)));
    if (!w)
        return nullptr;
    // Zeroed fields let cost_workers_destroy tell what was set up when creation stops halfway.
    memset(static_cast<void *>(w), 0, sizeof(*w));
    w->owner = h;
    w->i_workers = n;
    w->i_workers_busy = std::clamp(n_busy, 1, n);
    w->i_rows_grain = COST_ROWS_GRAIN;
    bool ok = true;
    if (pthread_mutex_init(&w->row_mutex, nullptr) == 0) {
        if (pthread_cond_init(&w->row_cv, nullptr) == 0)
            w->b_sync_init = 1;
        else
            pthread_mutex_destroy(&w->row_mutex);
    }
    ok = w->b_sync_init;
    for (int i = 0; ok && i < n; i++)
        ok = (w->contexts[i] = make_context(h)) != nullptr;
    if (ok) {
        // One progress entry per macroblock row; cost_rows_parallel resets the rows it uses before
        // each run.
        w->row_done = static_cast<std::atomic<int32_t> *>(
            mem_alloc(sizeof(std::atomic<int32_t>) * static_cast<size_t>(h->mb.i_mb_height)));
        ok = w->row_done && thread_pool_create(&w->pool, n, nullptr, nullptr) == 0;
    }
    if (!ok) {
        cost_workers_destroy(w);
        return nullptr;
    }
    return w;
}

void cost_workers_destroy(zelk_cost_workers *w) {
    if (!w)
        return;
    // The pool goes first because its threads work with the row table, the mutex and the contexts
    // released below.
    thread_pool_delete(w->pool);
    mem_free(w->row_done);
    if (w->b_sync_init) {
        pthread_cond_destroy(&w->row_cv);
        pthread_mutex_destroy(&w->row_mutex);
    }
    for (zelk_encoder *&c : w->contexts) {
        free_context(c);
        c = nullptr;
    }
    mem_free(w);
}

namespace {

void *prep_job(void *arg) {
    auto *slot = static_cast<zelk_prep_slot *>(arg);
    lookahead_prepare_frame(slot->context, slot->frame);
    return nullptr;
}

}  // namespace

// Creates as many slots as threads, each slot with its own context. A failure at any step releases
// what exists and returns null.
zelk_prep_pool *prep_pool_create(zelk_encoder *h, int n) {
    n = std::clamp(n, 1, PREP_SLOTS_MAX);
    auto *pp = static_cast<zelk_prep_pool *>(mem_alloc(sizeof(zelk_prep_pool)));
    if (!pp)
        return nullptr;
    memset(static_cast<void *>(pp), 0, sizeof(*pp));
    pp->i_slots = n;
    bool ok = (pp->b_mutex_init = pthread_mutex_init(&pp->mutex, nullptr) == 0);
    for (int i = 0; ok && i < n; i++) {
        pp->slots[i].owner = pp;
        ok = (pp->slots[i].context = make_context(h)) != nullptr;
    }
    ok = ok && thread_pool_create(&pp->pool, n, nullptr, nullptr) == 0;
    if (!ok) {
        prep_pool_destroy(pp);
        return nullptr;
    }
    return pp;
}

// Returns false without taking the frame when every slot is occupied. The frame must not be null,
// since null marks a free slot.
bool prep_pool_submit(zelk_prep_pool *pp, zelk_frame *frame) {
    zelk_prep_slot *slot = nullptr;
    pthread_mutex_lock(&pp->mutex);
    for (int i = 0; i < pp->i_slots && !slot; i++)
        if (!pp->slots[i].frame)
            slot = &pp->slots[i];
    // Claiming the slot under the mutex keeps two submitters from sharing one context; the job is
    // queued after the lock is released.
    if (slot)
        slot->frame = frame;
    pthread_mutex_unlock(&pp->mutex);
    if (!slot)
        return false;
    thread_pool_run(pp->pool, prep_job, slot);
    return true;
}

// Returns false if no slot holds the frame. A finished job keeps its slot until this call, so each
// accepted frame needs a wait or the pool runs out of slots.
bool prep_pool_wait(zelk_prep_pool *pp, zelk_frame *frame) {
    zelk_prep_slot *slot = nullptr;
    pthread_mutex_lock(&pp->mutex);
    for (int i = 0; i < pp->i_slots && !slot; i++)
        if (pp->slots[i].frame == frame)
            slot = &pp->slots[i];
    pthread_mutex_unlock(&pp->mutex);
    if (!slot)
        return false;
    // Waits without the mutex, so other frames can be submitted meanwhile. The slot is cleared
    // only afterwards, because its context is in use until the job ends.
    thread_pool_wait(pp->pool, slot);
    pthread_mutex_lock(&pp->mutex);
    slot->frame = nullptr;
    pthread_mutex_unlock(&pp->mutex);
    return true;
}

void prep_pool_destroy(zelk_prep_pool *pp) {
    if (!pp)
        return;
    // Stops the pool before its contexts are freed; slots that creation never reached hold null,
    // which free_context accepts.
    thread_pool_delete(pp->pool);
    for (int i = 0; i < pp->i_slots; i++)
        free_context(pp->slots[i].context);
    if (pp->b_mutex_init)
        pthread_mutex_destroy(&pp->mutex);
    mem_free(pp);
}

}  // namespace zelk
