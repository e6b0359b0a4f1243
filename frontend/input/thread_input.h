// Threaded input: wraps an opened input and reads the frame after the one asked for on a
// worker thread, while the caller works on the present one.
#pragma once
#include <cstdint>

#include "common/thread_pool.h"
#include "frontend/input/input.h"

namespace zelk {

struct thread_input_hnd;

// One read on the worker: frame i_frame into pic, its result in i_result.
struct thread_input_job {
    thread_input_hnd *h;
    fe_picture *pic;
    int32_t i_frame;
    int32_t i_result;
};

struct thread_input_hnd {
    fe_input input;          // the wrapped module's record
    void *p_handle;          // and its handle
    fe_picture pic;          // spare picture the worker reads ahead into
    zelk_thread_pool *pool;  // one worker
    int32_t next_frame;      // frame being read ahead, -1 = none
    int32_t frame_total;     // frames of the input, 0 = unknown
    thread_input_job *job;
};

// open_file, read_frame, release_frame and close_file are ours; thread_input_open_file
// stores the wrapped module's picture_alloc and picture_clean here.
extern fe_input thread_input;

// On entry *handle is the wrapped input's handle and fe_active_input its record; on success
// *handle is the wrapper. On failure nothing is left allocated and *handle is unchanged.
// name and opt are not used. Returns 0 or -1.
int thread_input_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// Frame n, from the read-ahead when it is the one asked for; then starts reading n + 1
// unless n is the last frame. Non-zero when this read, or a read-ahead that was waited
// for, failed.
int thread_input_read_frame(fe_picture *pic, void *handle, int frame);
// The wrapped release_frame, without waiting for a read-ahead; 0 when there is none.
int thread_input_release_frame(fe_picture *pic, void *handle);
// Lets a pending read finish, closes the wrapped input and frees everything. Returns 0.
int thread_input_close_file(void *handle);
// Worker job: runs the wrapped read_frame for a thread_input_job.
void *thread_input_worker(void *job);

}  // namespace zelk
