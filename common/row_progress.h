// Row progress of a reconstruction: frame threads wait on a reference frame's completed-row
// counter, which the thread reconstructing it advances row by row.
#pragma once
#include <cstdint>

#include "common/frame.h"
#include "common/run_slots.h"

namespace zelk {

// Both act on duplicate_of for a duplicate.
// Blocks until the frame's i_lines_completed is at least rows (returns at once when it is).
// A caller holding a run slot (slots, taken with order) gives it back while it blocks.
void frame_wait_rows(zelk_frame *frame, int32_t rows, zelk_run_slots *slots = nullptr, int64_t order = 0);
// Sets i_lines_completed to rows and wakes every waiter of the frame.
void frame_signal_rows(zelk_frame *frame, int32_t rows);

}  // namespace zelk
