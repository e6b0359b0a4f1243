// Plain frame lists: arrays of frame pointers ended by a null entry, with no lock of
// their own. Every operation that adds an entry is told how many entries the list can
// hold and stops the program (ZELK_CHECK) rather than write past the array.
#pragma once
#include <cstddef>

#include "common/frame.h"

namespace zelk {

// A cleared list of i_max_size entries plus the terminator, or nullptr (negative size,
// failed allocation).
zelk_frame **frame_list_create(int i_max_size);
// Entries before the terminator.
int frame_list_count(zelk_frame *const *list);
// Stores the frame in the first null slot. The list holds at most i_max_size entries.
void frame_list_push(zelk_frame **list, int i_max_size, zelk_frame *frame);
// Moves every entry one slot down and stores the frame in slot 0.
void frame_list_unshift(zelk_frame **list, int i_max_size, zelk_frame *frame);
// Removes and returns slot 0, moving the rest up; the list must not be empty.
zelk_frame *frame_list_shift(zelk_frame **list);
// Removes and returns the last entry; the list must not be empty.
zelk_frame *frame_list_pop(zelk_frame **list);
// Destroys every entry, then releases the array of frame_list_create. Does nothing for nullptr.
void frame_list_delete(zelk_frame **list);

// Fixed arrays of N slots hold N - 1 entries.
template <size_t N>
void frame_list_push(zelk_frame *(&list)[N], zelk_frame *frame) {
    frame_list_push(list, static_cast<int>(N - 1), frame);
}
template <size_t N>
void frame_list_unshift(zelk_frame *(&list)[N], zelk_frame *frame) {
    frame_list_unshift(list, static_cast<int>(N - 1), frame);
}

}  // namespace zelk
