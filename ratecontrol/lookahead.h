// The lookahead: input frames wait here, in display order, until enough are buffered to
// decide their types; each decided group leaves in coded order for the encoder's list of
// frames to code. It runs on a thread of its own (sync-lookahead) or in place.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/frame_queue.h"

namespace zelk {

struct zelk_cost_workers;
struct zelk_prep_pool;

constexpr int ZELK_LOOKAHEAD_MAX = 250;
constexpr int ZELK_BFRAME_MAX = 16;

struct zelk_lookahead {
    // Stop request: written under input_list's mutex, read by the thread between steps.
    std::atomic<uint8_t> b_stop;
    // The thread is running; cleared under output_list's mutex once it has drained.
    std::atomic<uint8_t> b_running;
    // Destroy request: written under output_list's mutex; the thread then leaves what is
    // undecided (a close without a complete flush).
    std::atomic<uint8_t> b_exit;
    uint8_t b_keyframe_reanalyse;  // re-run the analysis after an I or IDR anchor
    int32_t i_prev_keyframe;       // display number of the last keyframe
    int32_t i_decision_depth;      // pending frames needed before the thread decides
    zelk_frame *prev_anchor;       // last decided non-B frame; holds one reference
    pthread_t thread_handle;
    zelk_frame_queue input_list;    // new frames (threaded only)
    zelk_frame_queue pending_list;  // frames waiting for their type, display order
    zelk_frame_queue output_list;   // decided frames, coded order
    // Threaded: the thread starts at the first push, when its context copy is made from
    // the fully opened encoder (rate control included).
    uint8_t b_threaded;
    uint8_t b_thread_started;
    zelk_encoder *thread_context;  // h->thread[thread_context_count(h)]
    // Workers for the thread's lowres costs with frame threads; made with the thread.
    zelk_cost_workers *cost_workers;
    // Preparation of new frames as they arrive (threaded); made with the thread.
    zelk_prep_pool *prep_pool;
};

// 0, or -1 after releasing everything when an allocation or initialisation fails.
int lookahead_create(zelk_encoder *h, int i_decision_depth);
// Stops and joins the thread, releases the queues, the frames in them and the record.
void lookahead_destroy(zelk_encoder *h);
// Hands a new input frame (in display order) to the lookahead. Its quantiser offsets, when
// left to the lookahead, and its half-size planes are made here, or on the lookahead's
// preparation pool when it has a thread.
void lookahead_push_frame(zelk_encoder *h, zelk_frame *frame);
// When h->frames.current is empty, moves the next decided group into it, in coded order.
void lookahead_pull_frames(zelk_encoder *h);
// 1 when the pending and output lists are both empty.
int lookahead_drained(zelk_encoder *h);
// Flush: sets the stop flag under the input list's mutex and wakes the thread.
void lookahead_stop(zelk_encoder *h);
// Frames in the three lists, read under their mutexes (output, input, pending).
int lookahead_pending_count(zelk_encoder *h);

// A new frame of the lookahead thread is prepared in three steps, on any context copy: its
// quantiser offsets when left to it (b_aq_pending), its half-size planes, then its intra
// cost, which every later cost of the frame shares and which is the same whichever cost
// computes it (done frames are left alone).
void lookahead_prepare_offsets(zelk_encoder *h, zelk_frame *f);
void lookahead_prepare_planes(zelk_encoder *h, zelk_frame *f);
void lookahead_prepare_intra(zelk_encoder *h, zelk_frame *f);
// The three in turn.
void lookahead_prepare_frame(zelk_encoder *h, zelk_frame *f);
// Moves the first n frames of src to the tail of dst; callers hold both mutexes.
void lookahead_move_frames(zelk_frame_queue *dst, zelk_frame_queue *src, int n);
// Moves the first decided group of output_list to h->frames.current; no locking.
void lookahead_take_decided(zelk_encoder *h);
// One decision step of the lookahead thread.
void lookahead_decide_and_output(zelk_encoder *h);
// Body of the lookahead thread, on its own copy of the encoder context.
void lookahead_thread_main(zelk_encoder *h);

// Capacity of h->frames.current.
int frames_current_capacity(const zelk_encoder *h);

}  // namespace zelk
