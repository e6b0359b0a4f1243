/*
 * Builds null-terminated frame lists and edits them in place, finding the end by scanning, so an
 * add or a count takes time in proportion to the length. The functions that add bound their scan
 * by the capacity; the others rely on the terminator. Unused slots must stay null, because adding
 * an entry writes no new terminator.
 */
#include "common/frame_list.h"

#include <cstring>

#include "common/common.h"

namespace zelk {

zelk_frame **frame_list_create(int i_max_size) {
    if (i_max_size < 0)
        return nullptr;
    // The extra slot is for the terminator, and the 64-bit sum keeps INT_MAX + 1 from overflowing;
    // a size of -1 makes mem_alloc fail.
    int64_t size = mem_size_mul(int64_t{i_max_size} + 1, sizeof(zelk_frame *));
    auto **list = static_cast<zelk_frame **>(mem_alloc(size));
    if (list)
        memset(list, 0, static_cast<size_t>(size));
    return list;
}

int frame_list_count(zelk_frame *const *list) {
    int n = 0;
    while (list[n])
        n++;
    return n;
}

// Entries of a list that holds at most i_max_size; stops when the terminator is missing.
static int count_bounded(zelk_frame *const *list, int i_max_size) {
    int n = 0;
    while (n < i_max_size && list[n])
        n++;
    const bool list_terminated = !list[n];
    ZELK_CHECK(list_terminated);
    return n;
}

void frame_list_push(zelk_frame **list, int i_max_size, zelk_frame *frame) {
    ZELK_CHECK(frame);
    int n = count_bounded(list, i_max_size);
    const bool list_has_room = n < i_max_size;
    ZELK_CHECK(list_has_room);
    list[n] = frame;
}

void frame_list_unshift(zelk_frame **list, int i_max_size, zelk_frame *frame) {
    ZELK_CHECK(frame);
    int n = count_bounded(list, i_max_size);
    const bool list_has_room = n < i_max_size;
    ZELK_CHECK(list_has_room);
    // Runs from the end down so that no entry is overwritten before it has been copied.
    for (int i = n; i > 0; i--)
        list[i] = list[i - 1];
    list[0] = frame;
}

zelk_frame *frame_list_shift(zelk_frame **list) {
    zelk_frame *frame = list[0];
    ZELK_CHECK(frame);
    int i = 0;
    for (; list[i + 1]; i++)
        list[i] = list[i + 1];
    list[i] = nullptr;
    return frame;
}

zelk_frame *frame_list_pop(zelk_frame **list) {
    ZELK_CHECK(list[0]);
    int n = frame_list_count(list);
    zelk_frame *frame = list[n - 1];
    list[n - 1] = nullptr;
    return frame;
}

void frame_list_delete(zelk_frame **list) {
    if (!list)
        return;
    for (int i = 0; list[i]; i++)
        frame_destroy(list[i]);
    mem_free(list);
}

}  // namespace zelk
