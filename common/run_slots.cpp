/*
 * Hands out a fixed number of run slots, with one mutex guarding the free count and an unordered
 * list of waiting orders. A taker goes straight through when a slot is free and no lower order
 * waits; otherwise it lists its order and sleeps until both hold. Giving a slot back wakes the
 * sleepers, and each rechecks whether it is its turn.
 */
#include "common/run_slots.h"

#include "common/mem.h"

namespace zelk {

zelk_run_slots *run_slots_create(int n) {
    if (n < 1)
        return nullptr;
    auto *s = static_cast<zelk_run_slots *>(mem_alloc(sizeof(zelk_run_slots)));
    if (!s)
        return nullptr;
    if (pthread_mutex_init(&s->mutex, nullptr)) {
        mem_free(s);
        return nullptr;
    }
    if (pthread_cond_init(&s->cv, nullptr)) {
        pthread_mutex_destroy(&s->mutex);
        mem_free(s);
        return nullptr;
    }
    s->i_free = n;
    s->i_waiting = 0;
    return s;
}

void run_slots_destroy(zelk_run_slots *s) {
    if (!s)
        return;
    pthread_cond_destroy(&s->cv);
    pthread_mutex_destroy(&s->mutex);
    mem_free(s);
}

namespace {

bool oldest_waiting(const zelk_run_slots *s, int64_t order) {
    // Strictly lower, so a waiter's own entry doesn't hold it back; an empty list gives true.
    for (int i = 0; i < s->i_waiting; i++)
        if (s->order[i] < order)
            return false;
    return true;
}

}  // namespace

void run_slots_take(zelk_run_slots *s, int64_t order) {
    pthread_mutex_lock(&s->mutex);
    if (s->i_free == 0 || !oldest_waiting(s, order)) {
        const int me = s->i_waiting++;
        s->order[me] = order;
        while (s->i_free == 0 || !oldest_waiting(s, order))
            pthread_cond_wait(&s->cv, &s->mutex);
        // Searched by value because me may be stale: a thread that left earlier may have moved
        // this entry into its own gap.
        for (int i = 0; i < s->i_waiting; i++)
            if (s->order[i] == order) {
                s->order[i] = s->order[--s->i_waiting];
                break;
            }
        // The next oldest may take a slot still free.
        if (s->i_free > 1 && s->i_waiting)
            pthread_cond_broadcast(&s->cv);
    }
    s->i_free--;
    pthread_mutex_unlock(&s->mutex);
}

void run_slots_give(zelk_run_slots *s) {
    pthread_mutex_lock(&s->mutex);
    s->i_free++;
    if (s->i_waiting)
        pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->mutex);
}

}  // namespace zelk
