/*
 * Hides read time by keeping one frame ahead: a single worker fills a spare picture while the
 * caller is busy. Each request first waits for the pending job, then swaps pictures if the guess
 * was right or reads directly if not, and at last queues the next job. Because of that wait, the
 * wrapped read_frame does not run twice at once. next_frame says whether a job is pending, and the
 * job and spare picture belong to the worker until the wait returns.
 */
#include "frontend/input/thread_input.h"

#include <climits>
#include <cstdlib>

#include "frontend/log.h"
#include "zelk.h"

namespace zelk {

fe_input thread_input = {thread_input_open_file, nullptr, thread_input_read_frame,
                         thread_input_release_frame, nullptr, thread_input_close_file};

namespace {

// Gives back what a read-ahead attached to the spare picture when nobody takes it.
void release_spare(thread_input_hnd *h) {
    // Reads the worker's result, so callers must have waited for the job or joined the worker. A
    // failed read is not given back.
    if (h->job->i_result == 0 && h->input.release_frame)
        h->input.release_frame(&h->pic, h->p_handle);
}

}  // namespace

void *thread_input_worker(void *arg) {
    thread_input_job *job = static_cast<thread_input_job *>(arg);
    thread_input_hnd *h = job->h;
    job->i_result = h->input.read_frame(job->pic, h->p_handle, job->i_frame);
    return nullptr;
}

int thread_input_open_file(const char *, void **handle, fe_video_info *info, const fe_input_options *) {
    thread_input_hnd *h = static_cast<thread_input_hnd *>(calloc(1, sizeof(thread_input_hnd)));
    // The spare gets the format and size the input reports, since it will trade places with the
    // caller's picture.
    if (!h || fe_active_input.picture_alloc(&h->pic, info->i_csp, info->i_width, info->i_height)) {
        fe_log("zelk", ZELK_LOG_ERROR, "malloc failed\n");
        if (h) {
            // A failed allocation may leave some planes behind.
            fe_active_input.picture_clean(&h->pic);
            free(h);
        }
        return -1;
    }
    h->input = fe_active_input;
    h->p_handle = *handle;
    h->next_frame = -1;
    h->frame_total = info->i_num_frames;
    h->job = static_cast<thread_input_job *>(calloc(1, sizeof(thread_input_job)));
    // When the job allocation failed no pool exists, and free accepts the null job.
    if (!h->job || thread_pool_create(&h->pool, 1, nullptr, nullptr)) {
        free(h->job);
        h->input.picture_clean(&h->pic);
        free(h);
        return -1;
    }
    h->job->h = h;
    h->job->i_result = 0;
    thread_input.picture_alloc = h->input.picture_alloc;
    thread_input.picture_clean = h->input.picture_clean;
    *handle = h;
    return 0;
}

int thread_input_read_frame(fe_picture *pic, void *handle, int frame) {
    thread_input_hnd *h = static_cast<thread_input_hnd *>(handle);
    int ret = 0;
    const bool pending = h->next_frame >= 0;
    if (pending) {
        thread_pool_wait(h->pool, h->job);
        ret |= h->job->i_result;
    }
    // The swap exchanges plane pointers, not pixels. The caller's old buffers become the target of
    // the next read-ahead.
    if (pending && h->next_frame == frame) {
        fe_picture t = *pic;
        *pic = h->pic;
        h->pic = t;
    } else {
        // Frame 10 was read ahead but, say, 50 is wanted: the spare's content is given back before
        // it is reused.
        if (pending)
            release_spare(h);
        ret |= h->input.read_frame(pic, h->p_handle, frame);
    }
    // No read-ahead past the last known frame, nor past the largest frame number.
    if (frame >= 0 && frame < INT_MAX && (!h->frame_total || frame + 1 < h->frame_total)) {
        // The job must be complete before it is queued. With 100 frames, a request for 98 queues
        // 99, and a request for 99 queues nothing.
        h->job->pic = &h->pic;
        h->job->i_frame = frame + 1;
        h->next_frame = frame + 1;
        thread_pool_run(h->pool, thread_input_worker, h->job);
    } else {
        // Without this mark the next call would wait for a job that was not queued.
        h->next_frame = -1;
    }
    return ret;
}

int thread_input_release_frame(fe_picture *pic, void *handle) {
    thread_input_hnd *h = static_cast<thread_input_hnd *>(handle);
    if (h->input.release_frame)
        return h->input.release_frame(pic, h->p_handle);
    return 0;
}

int thread_input_close_file(void *handle) {
    thread_input_hnd *h = static_cast<thread_input_hnd *>(handle);
    if (!h)
        return 0;
    // Joining the worker finishes the pending read, so its result is ours to read.
    thread_pool_delete(h->pool);
    // The spare is given back while the wrapped input is still open, because release_frame takes
    // its handle.
    if (h->next_frame >= 0)
        release_spare(h);
    if (h->input.close_file)
        h->input.close_file(h->p_handle);
    h->input.picture_clean(&h->pic);
    free(h->job);
    free(h);
    return 0;
}

}  // namespace zelk
