/*
 * Passes pointers between threads through an array used as a stack: i_size is both the number of
 * entries and the index of the next free slot. Push and pop wait on their condition, change the
 * slot and the size under the mutex, then wake the other side. Initialisation must succeed before
 * either is called, and all threads must be done with the queue before it is deleted.
 */
#include "common/frame_queue.h"

#include "common/common.h"
#include "common/frame_list.h"

namespace zelk {

int frame_queue_init(zelk_frame_queue *q, int i_max_size) {
    q->list = nullptr;
    q->i_max_size = 0;
    q->i_size.store(0, std::memory_order_relaxed);
    if (i_max_size < 0)
        return -1;
    zelk_frame **list = frame_list_create(i_max_size);
    if (!list)
        return -1;
    if (pthread_mutex_init(&q->mutex, nullptr) != 0) {
        mem_free(list);
        return -1;
    }
    if (pthread_cond_init(&q->cv_fill, nullptr) != 0) {
        pthread_mutex_destroy(&q->mutex);
        mem_free(list);
        return -1;
    }
    if (pthread_cond_init(&q->cv_empty, nullptr) != 0) {
        pthread_cond_destroy(&q->cv_fill);
        pthread_mutex_destroy(&q->mutex);
        mem_free(list);
        return -1;
    }
    // The list is stored only after the mutex and both conditions exist, since frame_queue_delete
    // takes a non-null list as proof that they do.
    q->list = list;
    q->i_max_size = i_max_size;
    return 0;
}

// Broadcasts happen with the mutex held, so a waiter that wakes, finishes and deletes the
// queue can never race with a broadcast still in flight.
void frame_queue_push(zelk_frame_queue *q, zelk_frame *item) {
    ZELK_CHECK(item);
    pthread_mutex_lock(&q->mutex);
    // Tested again after each wake-up, because a broadcast wakes all waiters and another one may
    // have taken the free slot already.
    while (q->i_size.load(std::memory_order_relaxed) == q->i_max_size)
        pthread_cond_wait(&q->cv_empty, &q->mutex);
    int32_t n = q->i_size.load(std::memory_order_relaxed);
    q->list[n] = item;
    q->i_size.store(n + 1, std::memory_order_relaxed);
    pthread_cond_broadcast(&q->cv_fill);
    pthread_mutex_unlock(&q->mutex);
}

zelk_frame *frame_queue_pop(zelk_frame_queue *q) {
    pthread_mutex_lock(&q->mutex);
    while (q->i_size.load(std::memory_order_relaxed) == 0)
        pthread_cond_wait(&q->cv_fill, &q->mutex);
    int32_t n = q->i_size.load(std::memory_order_relaxed) - 1;
    zelk_frame *item = q->list[n];
    q->list[n] = nullptr;
    q->i_size.store(n, std::memory_order_relaxed);
    pthread_cond_broadcast(&q->cv_empty);
    pthread_mutex_unlock(&q->mutex);
    return item;
}

static void destroy_sync(zelk_frame_queue *q) {
    pthread_cond_destroy(&q->cv_empty);
    pthread_cond_destroy(&q->cv_fill);
    pthread_mutex_destroy(&q->mutex);
}

void frame_queue_delete(zelk_frame_queue *q) {
    if (!q->list)
        return;
    destroy_sync(q);
    frame_list_delete(q->list);
    q->list = nullptr;
    q->i_size.store(0, std::memory_order_relaxed);
}

void frame_queue_free_items(zelk_frame_queue *q) {
    if (!q->list)
        return;
    // Clearing the slots leaves frame_list_delete an empty list, so frame_destroy is not called on
    // plain records.
    for (int i = 0; q->list[i]; i++) {
        mem_free(q->list[i]);
        q->list[i] = nullptr;
    }
    frame_queue_delete(q);
}

}  // namespace zelk
