// Reference-counted recycling of frames. A frame is taken from its pool with a reference
// count of 1; each holder releases it, and at zero it goes back to the pool of its kind
// to be handed out again without being re-created.
//
// Pools are shared by every thread that holds the encoder context or a byte copy of it
// (frame threads, the lookahead thread): the record lives apart from the context, and
// every access to its list happens under its mutex. i_reference_count is atomic; other
// code may increment it directly.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "common/frame.h"

namespace zelk {

struct zelk_frame_pool {
    pthread_mutex_t mutex;  // guards list
    int32_t i_max_size;     // frames the pool can hold
    zelk_frame **list;      // i_max_size + 1 slots, null-terminated
};

// A pool for up to i_max_size frames, or nullptr.
zelk_frame_pool *frame_pool_create(int i_max_size);
// Destroys the frames in the pool and the pool. Does nothing for nullptr.
void frame_pool_delete(zelk_frame_pool *pool);
// Frames in the pool now.
int frame_pool_count(zelk_frame_pool *pool);
// Adds a frame (stops the program when the pool is full) / takes the last one added, or nullptr.
void frame_pool_put(zelk_frame_pool *pool, zelk_frame *frame);
zelk_frame *frame_pool_take(zelk_frame_pool *pool);

// A frame of the kind b_fdec from h->frames.unused[b_fdec], or a new one, with its per-use
// state reset and a reference count of 1; nullptr when creation fails.
zelk_frame *frame_get_unused(zelk_encoder *h, int b_fdec);
// Drops one reference; at zero the frame returns to h->frames.unused[its b_fdec].
void frame_release_unused(zelk_encoder *h, zelk_frame *frame);
// A record for a weighted duplicate from h->frames.blank_unused, or a new one (cleared),
// with b_duplicate 1 and a reference count of 1; the caller fills it. nullptr on failure.
zelk_frame *frame_get_blank(zelk_encoder *h);
// Drops one reference; at zero the record returns to h->frames.blank_unused.
void frame_release_blank(zelk_encoder *h, zelk_frame *frame);

}  // namespace zelk
