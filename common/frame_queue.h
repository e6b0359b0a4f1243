// Bounded queue of frame pointers (or other records, stored as frame pointers) that
// several threads share: a push waits while the queue is full, a pop while it is empty.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/frame.h"

namespace zelk {

struct zelk_frame_queue {
    zelk_frame **list;  // i_max_size + 1 slots; the first i_size in use, the others null
    int32_t i_max_size;
    // Written only under mutex; atomic so that a size read without the lock (a count of
    // delayed frames) is a clean snapshot.
    std::atomic<int32_t> i_size;
    pthread_mutex_t mutex;     // guards list and i_size
    pthread_cond_t cv_fill;    // broadcast when an entry is added
    pthread_cond_t cv_empty;   // broadcast when frame_queue_pop removes an entry
};

// 0, or -1 for a negative capacity or a failed allocation or initialisation; a failed
// queue is left with list null, which frame_queue_delete ignores.
int frame_queue_init(zelk_frame_queue *q, int i_max_size);
// Appends the item, waiting while the queue is full. The item must not be null.
void frame_queue_push(zelk_frame_queue *q, zelk_frame *item);
// Removes and returns the most recently pushed item, waiting while the queue is empty.
zelk_frame *frame_queue_pop(zelk_frame_queue *q);
// Destroys the mutex and conditions and the frames still queued, and releases the list.
// Does nothing for a queue that was cleared and never initialised, or whose init failed.
void frame_queue_delete(zelk_frame_queue *q);
// For queues of plain records: releases every entry with mem_free, then deletes the queue.
void frame_queue_free_items(zelk_frame_queue *q);

}  // namespace zelk
