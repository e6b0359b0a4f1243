// Run slots: at most n frame threads compute at once while more pictures are in flight. A
// thread that must block on a reference's rows gives its slot back for the wait, and each
// free slot goes to the oldest picture (lowest coding order) asking for one, so the pictures
// the others wait on are never held back by later ones.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "zelk.h"

namespace zelk {

struct zelk_run_slots {
    pthread_mutex_t mutex;
    pthread_cond_t cv;
    int32_t i_free;                   // slots not held
    int32_t i_waiting;                // entries of order in use
    int64_t order[ZELK_THREAD_MAX];  // coding orders of the threads asking (one per context)
};

// n >= 1 slots, all free; nullptr on failure.
zelk_run_slots *run_slots_create(int n);
void run_slots_destroy(zelk_run_slots *s);
// Blocks until a slot is free and no thread asking with a lower order is waiting, and takes it.
void run_slots_take(zelk_run_slots *s, int64_t order);
// Gives a taken slot back.
void run_slots_give(zelk_run_slots *s);

}  // namespace zelk
