/*
 * Allocates aligned blocks and logs each failure, with a shared atomic countdown that can make
 * allocations fail on purpose. mem_size_mul and mem_alloc work as a pair: an overflowing size
 * becomes -1, which mem_alloc rejects.
 */
#include "common/mem.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>

#include "common/log.h"

namespace zelk {

// Allocations left before injected failures start; negative: none injected.
static std::atomic<int64_t> fail_countdown{-1};

void mem_fail_after(int64_t n) {
    fail_countdown.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

static bool injected_failure() {
    int64_t n = fail_countdown.load(std::memory_order_relaxed);
    // A failed exchange reloads n, while a successful one leaves the old value in it: a countdown
    // of 1 lets this call through and stores 0, where it stays until mem_fail_after sets it again.
    while (n > 0 && !fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 0;
}

void *mem_alloc(int64_t size) {
    void *p = nullptr;
    // A size of 0 is requested as 1 byte, so success gives a non-null pointer.
    if (injected_failure() || size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - MEM_ALIGN ||
        posix_memalign(&p, MEM_ALIGN, size ? static_cast<size_t>(size) : 1) != 0)
        p = nullptr;
    if (!p)
        library_log(nullptr, ZELK_LOG_ERROR, "malloc of size %" PRId64 " failed\n", size);
    return p;
}

void mem_free(void *p) {
    free(p);
}

int64_t mem_size_mul(int64_t count, int64_t elem) {
    int64_t r;
    if (count < 0 || elem < 0 || __builtin_mul_overflow(count, elem, &r))
        return -1;
    return r;
}

}  // namespace zelk
