/*
 * Keeps idle frames on mutex-guarded lists and hands them out again, last in first out. The get
 * functions try the pool first, create a frame when it is empty and set the reference count to 1;
 * the release functions lower the count and put the frame back when it reaches zero. Creation and
 * the per-use reset run outside the lock, since the taker is then the sole holder. Deleting a pool
 * needs every user to be finished with it.
 */
#include "common/frame_pool.h"

#include <cstring>
#include <new>

#include "common/common.h"
#include "common/frame_list.h"

namespace zelk {

zelk_frame_pool *frame_pool_create(int i_max_size) {
    auto *pool = static_cast<zelk_frame_pool *>(mem_alloc(sizeof(zelk_frame_pool)));
    if (!pool)
        return nullptr;
    pool->i_max_size = i_max_size;
    pool->list = frame_list_create(i_max_size);
    // The mutex is initialised only once the list exists, so this path frees plain memory and has
    // no mutex to destroy.
    if (!pool->list || pthread_mutex_init(&pool->mutex, nullptr) != 0) {
        mem_free(pool->list);
        mem_free(pool);
        return nullptr;
    }
    return pool;
}

void frame_pool_delete(zelk_frame_pool *pool) {
    if (!pool)
        return;
    pthread_mutex_destroy(&pool->mutex);
    frame_list_delete(pool->list);
    mem_free(pool);
}

int frame_pool_count(zelk_frame_pool *pool) {
    pthread_mutex_lock(&pool->mutex);
    int n = frame_list_count(pool->list);
    pthread_mutex_unlock(&pool->mutex);
    return n;
}

void frame_pool_put(zelk_frame_pool *pool, zelk_frame *frame) {
    pthread_mutex_lock(&pool->mutex);
    frame_list_push(pool->list, pool->i_max_size, frame);
    pthread_mutex_unlock(&pool->mutex);
}

zelk_frame *frame_pool_take(zelk_frame_pool *pool) {
    pthread_mutex_lock(&pool->mutex);
    // Emptiness is tested here because frame_list_pop stops the program on an empty list.
    zelk_frame *frame = pool->list[0] ? frame_list_pop(pool->list) : nullptr;
    pthread_mutex_unlock(&pool->mutex);
    return frame;
}

// Drops one reference; true when it was the last. The acquire-release decrement orders
// every holder's use of the frame before the frame is recycled.
static bool drop_reference(zelk_frame *frame) {
    // fetch_sub returns the count before the decrement: from 2 the frame stays with the other
    // holder, from 1 it is recycled, and 0 or less means one release too many.
    int32_t before = frame->i_reference_count.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0)
        check_failed("frame->i_reference_count > 0", __FILE__, __LINE__);
    return before == 1;
}

zelk_frame *frame_get_unused(zelk_encoder *h, int b_fdec) {
    zelk_frame_pool *pool = h->frames.unused[b_fdec ? 1 : 0];
    ZELK_CHECK(pool);
    zelk_frame *frame = frame_pool_take(pool);
    if (!frame)
        frame = frame_create(h, b_fdec);
    if (!frame)
        return nullptr;
    frame->b_last_bframe_of_group = 0;
    frame->i_reference_count.store(1, std::memory_order_relaxed);
    frame->b_intra_cost_done = 0;
    frame->b_scene_cut_candidate = 1;
    memset(frame->weight, 0, sizeof(frame->weight));
    frame->b_keyframe = 0;
    frame->b_corrupt = 0;
    memset(frame->weight_cost_ratio, 0, sizeof(frame->weight_cost_ratio));
    // Nothing of the previous use's VBV plan or lookahead timing survives.
    frame->planned_type[0] = ZELK_FRAME_AUTO;
    frame->i_lookahead_field_count = -1;
    frame->i_lookahead_cpb_delay = -1;
    frame->i_bframes_after = 0;
    return frame;
}

void frame_release_unused(zelk_encoder *h, zelk_frame *frame) {
    // A duplicate shares its planes; recycled as a frame it would hand them out twice.
    ZELK_CHECK(!frame->b_duplicate);
    if (drop_reference(frame))
        frame_pool_put(h->frames.unused[frame->b_fdec ? 1 : 0], frame);
}

zelk_frame *frame_get_blank(zelk_encoder *h) {
    zelk_frame_pool *pool = h->frames.blank_unused;
    ZELK_CHECK(pool);
    zelk_frame *frame = frame_pool_take(pool);
    if (!frame) {
        void *mem = mem_alloc(sizeof(zelk_frame));
        if (!mem)
            return nullptr;
        frame = new (mem) zelk_frame{};
        // A new record refers to itself until the caller fills it; a recycled one still carries
        // the values of its last use.
        frame->duplicate_of = frame;
    }
    frame->b_duplicate = 1;
    frame->i_reference_count.store(1, std::memory_order_relaxed);
    return frame;
}

void frame_release_blank(zelk_encoder *h, zelk_frame *frame) {
    ZELK_CHECK(frame->b_duplicate);
    if (drop_reference(frame))
        frame_pool_put(h->frames.blank_unused, frame);
}

}  // namespace zelk
