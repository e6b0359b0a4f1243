#include "ratecontrol/lookahead.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "macroblock/state.h"
#include "ratecontrol/core.h"
#include "ratecontrol/cost_jobs.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/lowres_cost.h"

namespace zelk {

namespace {

bool is_threaded(const zelk_encoder *h) { return h->lookahead->b_threaded; }

void queue_broadcast(pthread_cond_t *cv) { pthread_cond_broadcast(cv); }

void *thread_entry(void *arg) {
    lookahead_thread_main(static_cast<zelk_encoder *>(arg));
    return nullptr;
}

// Frames first..first+n-1 of the pending list are new: each was given to the preparation
// pool as it arrived (waited for here), or is prepared here.
void take_prepared(zelk_encoder *h, int first, int n) {
    zelk_lookahead *la = h->lookahead;
    for (int i = first; i < first + n; i++) {
        zelk_frame *f = la->pending_list.list[i];
        if (!la->prep_pool || !prep_pool_wait(la->prep_pool, f))
            lookahead_prepare_frame(h, f);
    }
}

// Steps 1 and 2 of a decision: decide the head group, make its anchor the new prev_anchor.
void decide_head_group(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    frame_types_decide(h);
    if (la->prev_anchor)
        frame_release_unused(h, la->prev_anchor);
    la->prev_anchor = la->pending_list.list[0];
    la->prev_anchor->i_reference_count.fetch_add(1, std::memory_order_relaxed);
}

// Step 4: the frames after a new keyframe are analysed again.
void reanalyse_after_keyframe(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    int type = la->prev_anchor->i_type;
    if (la->b_keyframe_reanalyse && (type == ZELK_FRAME_IDR || type == ZELK_FRAME_I))
        frame_types_analyse(h, 1);
}

void destroy_record(zelk_lookahead *la) {
    frame_queue_delete(&la->input_list);
    frame_queue_delete(&la->pending_list);
    frame_queue_delete(&la->output_list);
    la->~zelk_lookahead();
    mem_free(la);
}

// The thread's context: a byte copy of the opened encoder. It reads the copy only after it
// has taken frames, which the caller pushes after making the copy.
int start_thread(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    zelk_encoder *copy = la->thread_context;
    memcpy(static_cast<void *>(copy), static_cast<const void *>(h), sizeof(zelk_encoder));
    // Its own macroblock arrays and scratch buffer: the analysis never touches the
    // encoding contexts' scratch state.
    if (mb_arrays_alloc(copy) < 0) {
        mb_arrays_free(copy);
        return -1;
    }
    if (mb_thread_buffers_alloc(copy, true) < 0) {
        mb_thread_buffers_free(copy, true);
        mb_arrays_free(copy);
        return -1;
    }
    // With frame threads the lowres costs share their rows and frames with a few workers
    // (the frame threads keep the processors busy; at 8 threads 3 workers do best), and
    // with more while frame threads are idle, as before the first picture.
    if (h->i_thread_frames > 1 && !la->cost_workers) {
        const int busy = std::clamp(h->param.i_threads * 3 / 8, 1, 3);
        la->cost_workers = cost_workers_create(copy, busy, std::max(busy, h->param.i_threads));
        if (!la->cost_workers)
            library_log(h, ZELK_LOG_WARNING, "lookahead cost workers unavailable, costs computed serially\n");
    }
    // New frames are prepared off the encoding thread as they arrive; without the pool the
    // lookahead thread prepares them. Both are made before the thread that reads them.
    la->prep_pool = prep_pool_create(copy, std::min(h->param.i_sync_lookahead + 4, COST_WORKERS_MAX));
    la->b_running.store(1, std::memory_order_relaxed);
    if (pthread_create(&la->thread_handle, nullptr, thread_entry, copy) != 0) {
        prep_pool_destroy(la->prep_pool);
        la->prep_pool = nullptr;
        la->b_running.store(0, std::memory_order_relaxed);
        mb_arrays_free(copy);
        mb_thread_buffers_free(copy, true);
        return -1;
    }
    la->b_thread_started = 1;
    return 0;
}

}  // namespace

void lookahead_prepare_offsets(zelk_encoder *h, zelk_frame *f) {
    if (f->b_aq_pending) {
        aq_frame_offsets(h, f, nullptr);
        f->b_aq_pending = 0;
    }
}

void lookahead_prepare_planes(zelk_encoder *h, zelk_frame *f) {
    if (h->frames.b_have_lowres)
        frame_build_lowres(h, f);
}

void lookahead_prepare_intra(zelk_encoder *h, zelk_frame *f) {
    if (!h->frames.b_have_lowres || !f->lowres_planes[0] || f->b_intra_cost_done)
        return;
    zelk_lowres_analysis a;
    lowres_search_setup(h, &a);
    zelk_frame *frames[1] = {f};
    frame_cost(h, &a, frames, 0, 0, 0, 0);
}

void lookahead_prepare_frame(zelk_encoder *h, zelk_frame *f) {
    lookahead_prepare_offsets(h, f);
    lookahead_prepare_planes(h, f);
    lookahead_prepare_intra(h, f);
}

int frames_current_capacity(const zelk_encoder *h) {
    return h->param.i_sync_lookahead + h->param.i_bframes + h->i_thread_frames + 3;
}

int lookahead_create(zelk_encoder *h, int i_decision_depth) {
    void *mem = mem_alloc(sizeof(zelk_lookahead));
    if (!mem)
        return -1;
    memset(mem, 0, sizeof(zelk_lookahead));
    auto *la = new (mem) zelk_lookahead{};
    const zelk_params &p = h->param;
    la->i_prev_keyframe = -p.i_keyint;
    la->b_keyframe_reanalyse =
        (p.rc.b_mbtree || (p.rc.i_vbv_bufsize && p.rc.i_rc_lookahead)) && !p.rc.b_stat_read;
    la->i_decision_depth = i_decision_depth;
    if (frame_queue_init(&la->input_list, p.i_sync_lookahead + 3) < 0 ||
        frame_queue_init(&la->pending_list, h->frames.i_delay + 3) < 0 ||
        frame_queue_init(&la->output_list, h->frames.i_delay + 3) < 0) {
        destroy_record(la);
        return -1;
    }
    const int threads = thread_context_count(h);
    if (p.i_sync_lookahead) {
        void *ctx = threads <= ZELK_THREAD_MAX ? mem_alloc(sizeof(zelk_encoder)) : nullptr;
        if (!ctx) {
            destroy_record(la);
            return -1;
        }
        memset(ctx, 0, sizeof(zelk_encoder));
        la->thread_context = static_cast<zelk_encoder *>(ctx);
        la->b_threaded = 1;
        h->thread[threads] = la->thread_context;
    }
    for (int i = 0; i < threads; i++)
        if (h->thread[i])
            h->thread[i]->lookahead = la;
    h->lookahead = la;
    return 0;
}

void lookahead_destroy(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    if (!la)
        return;
    if (la->b_thread_started) {
        lookahead_stop(h);
        // A thread waiting for room in the output list would wait for ever.
        pthread_mutex_lock(&la->output_list.mutex);
        la->b_exit.store(1, std::memory_order_release);
        queue_broadcast(&la->output_list.cv_empty);
        pthread_mutex_unlock(&la->output_list.mutex);
        pthread_join(la->thread_handle, nullptr);
        prep_pool_destroy(la->prep_pool);
        la->prep_pool = nullptr;
        mb_arrays_free(la->thread_context);
        mb_thread_buffers_free(la->thread_context, true);
    }
    cost_workers_destroy(la->cost_workers);
    la->cost_workers = nullptr;
    if (la->thread_context) {
        for (zelk_encoder *&t : h->thread)
            if (t == la->thread_context)
                t = nullptr;
        mem_free(la->thread_context);
        la->thread_context = nullptr;
    }
    frame_queue_delete(&la->input_list);
    frame_queue_delete(&la->pending_list);
    if (la->prev_anchor)
        frame_release_unused(h, la->prev_anchor);
    la->prev_anchor = nullptr;
    destroy_record(la);
    for (zelk_encoder *t : h->thread)
        if (t && t->lookahead == la)
            t->lookahead = nullptr;
    h->lookahead = nullptr;
}

void lookahead_push_frame(zelk_encoder *h, zelk_frame *frame) {
    zelk_lookahead *la = h->lookahead;
    if (is_threaded(h) && !la->b_thread_started && !la->b_stop.load(std::memory_order_acquire) &&
        start_thread(h) < 0) {
        // Without its thread the lookahead still decides, in place, the same types.
        library_log(h, ZELK_LOG_WARNING, "lookahead thread could not start; deciding in place\n");
        la->b_threaded = 0;
    }
    if (!is_threaded(h)) {
        lookahead_prepare_offsets(h, frame);
        lookahead_prepare_planes(h, frame);
        frame_queue_push(&la->pending_list, frame);
        return;
    }
    // Before the push: once in the list the frame is the lookahead thread's.
    if (la->prep_pool)
        prep_pool_submit(la->prep_pool, frame);
    frame_queue_push(&la->input_list, frame);
}

void lookahead_move_frames(zelk_frame_queue *dst, zelk_frame_queue *src, int n) {
    for (int i = 0; i < n; i++) {
        ZELK_CHECK(dst->i_size < dst->i_max_size);
        ZELK_CHECK(src->i_size);
        zelk_frame *f = frame_list_shift(src->list);
        src->i_size.fetch_sub(1, std::memory_order_relaxed);
        frame_list_push(dst->list, dst->i_max_size, f);
        dst->i_size.fetch_add(1, std::memory_order_relaxed);
    }
    if (n) {
        queue_broadcast(&dst->cv_fill);
        queue_broadcast(&src->cv_empty);
    }
}

void lookahead_take_decided(zelk_encoder *h) {
    zelk_frame_queue *out = &h->lookahead->output_list;
    if (!out->i_size)
        return;
    int n = out->list[0]->i_bframes_after + 1;
    int cap = frames_current_capacity(h);
    for (int i = 0; i < n; i++) {
        ZELK_CHECK(out->i_size);
        zelk_frame *f = frame_list_shift(out->list);
        out->i_size.fetch_sub(1, std::memory_order_relaxed);
        frame_list_push(h->frames.current, cap, f);
    }
    queue_broadcast(&out->cv_empty);
}

void lookahead_decide_and_output(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    if (la->b_exit.load(std::memory_order_acquire))
        return;
    decide_head_group(h);
    int n = la->pending_list.list[0]->i_bframes_after + 1;
    pthread_mutex_lock(&la->output_list.mutex);
    while (la->output_list.i_size + n > la->output_list.i_max_size && !la->b_exit.load(std::memory_order_relaxed))
        pthread_cond_wait(&la->output_list.cv_empty, &la->output_list.mutex);
    if (la->b_exit.load(std::memory_order_relaxed)) {
        // The group stays pending; the pending list's deletion takes the anchor too.
        frame_release_unused(h, la->prev_anchor);
        la->prev_anchor = nullptr;
        pthread_mutex_unlock(&la->output_list.mutex);
        return;
    }
    pthread_mutex_lock(&la->pending_list.mutex);
    lookahead_move_frames(&la->output_list, &la->pending_list, n);
    pthread_mutex_unlock(&la->pending_list.mutex);
    reanalyse_after_keyframe(h);
    pthread_mutex_unlock(&la->output_list.mutex);
}

void lookahead_thread_main(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    if (h->param.cpu & ZELK_CPU_SSEMISALIGN)
        mxcsr_enable_misaligned_sse();
    // Moves what fits of the input list to the pending list and prepares it; the frames
    // left in the input list.
    auto take_input = [h, la]() {
        pthread_mutex_lock(&la->input_list.mutex);
        pthread_mutex_lock(&la->pending_list.mutex);
        const int first = la->pending_list.i_size;
        const int room = la->pending_list.i_max_size - first;
        const int n = std::min<int>(la->input_list.i_size, room);
        lookahead_move_frames(&la->pending_list, &la->input_list, n);
        const int rest = la->input_list.i_size;
        pthread_mutex_unlock(&la->pending_list.mutex);
        pthread_mutex_unlock(&la->input_list.mutex);
        take_prepared(h, first, n);
        return rest;
    };
    while (!la->b_stop.load(std::memory_order_acquire)) {
        take_input();
        if (la->pending_list.i_size > la->i_decision_depth) {
            lookahead_decide_and_output(h);
            continue;
        }
        // Until the first decision, the costs its analysis will ask for first.
        if (!la->prev_anchor)
            frame_types_warm_start(h);
        pthread_mutex_lock(&la->input_list.mutex);
        while (!la->input_list.i_size && !la->b_stop.load(std::memory_order_relaxed))
            pthread_cond_wait(&la->input_list.cv_fill, &la->input_list.mutex);
        pthread_mutex_unlock(&la->input_list.mutex);
    }
    // The pending list has room for everything once the tail is decided.
    while (take_input() > 0 && !la->b_exit.load(std::memory_order_acquire)) {
        lookahead_decide_and_output(h);
        if (la->b_exit.load(std::memory_order_acquire))
            break;
    }
    while (la->pending_list.i_size && !la->b_exit.load(std::memory_order_acquire))
        lookahead_decide_and_output(h);
    pthread_mutex_lock(&la->output_list.mutex);
    la->b_running.store(0, std::memory_order_release);
    queue_broadcast(&la->output_list.cv_fill);
    pthread_mutex_unlock(&la->output_list.mutex);
}

void lookahead_pull_frames(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    if (h->frames.current[0])
        return;
    if (is_threaded(h)) {
        pthread_mutex_lock(&la->output_list.mutex);
        while (!la->output_list.i_size && la->b_running.load(std::memory_order_acquire))
            pthread_cond_wait(&la->output_list.cv_fill, &la->output_list.mutex);
        lookahead_take_decided(h);
        pthread_mutex_unlock(&la->output_list.mutex);
        return;
    }
    if (!la->pending_list.i_size)
        return;
    decide_head_group(h);
    lookahead_move_frames(&la->output_list, &la->pending_list, la->pending_list.list[0]->i_bframes_after + 1);
    reanalyse_after_keyframe(h);
    lookahead_take_decided(h);
}

void lookahead_stop(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    pthread_mutex_lock(&la->input_list.mutex);
    la->b_stop.store(1, std::memory_order_release);
    queue_broadcast(&la->input_list.cv_fill);
    pthread_mutex_unlock(&la->input_list.mutex);
}

int lookahead_pending_count(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    pthread_mutex_lock(&la->output_list.mutex);
    pthread_mutex_lock(&la->input_list.mutex);
    pthread_mutex_lock(&la->pending_list.mutex);
    int n = la->output_list.i_size + la->input_list.i_size + la->pending_list.i_size;
    pthread_mutex_unlock(&la->pending_list.mutex);
    pthread_mutex_unlock(&la->input_list.mutex);
    pthread_mutex_unlock(&la->output_list.mutex);
    return n;
}

int lookahead_drained(zelk_encoder *h) {
    zelk_lookahead *la = h->lookahead;
    pthread_mutex_lock(&la->output_list.mutex);
    pthread_mutex_lock(&la->pending_list.mutex);
    int drained = !la->pending_list.i_size && !la->output_list.i_size;
    pthread_mutex_unlock(&la->pending_list.mutex);
    pthread_mutex_unlock(&la->output_list.mutex);
    return drained;
}

}  // namespace zelk
