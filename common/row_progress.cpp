#include "common/row_progress.h"

namespace zelk {

// A duplicate's rows are those of the frame it stands for; its own mutex is a copy.
static zelk_frame *row_owner(zelk_frame *frame) {
    return frame->b_duplicate ? frame->duplicate_of : frame;
}

void frame_wait_rows(zelk_frame *frame, int32_t rows, zelk_run_slots *slots, int64_t order) {
    frame = row_owner(frame);
    if (frame->i_lines_completed.load(std::memory_order_acquire) >= rows)
        return;
    if (slots)
        run_slots_give(slots);
    pthread_mutex_lock(&frame->mutex);
    while (frame->i_lines_completed.load(std::memory_order_relaxed) < rows)
        pthread_cond_wait(&frame->cv, &frame->mutex);
    pthread_mutex_unlock(&frame->mutex);
    if (slots)
        run_slots_take(slots, order);
}

void frame_signal_rows(zelk_frame *frame, int32_t rows) {
    frame = row_owner(frame);
    pthread_mutex_lock(&frame->mutex);
    frame->i_lines_completed.store(rows, std::memory_order_release);
    pthread_cond_broadcast(&frame->cv);
    pthread_mutex_unlock(&frame->mutex);
}

}  // namespace zelk
