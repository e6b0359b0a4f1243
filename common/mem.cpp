#include "common/mem.h"

#include <cinttypes>
#include <cstdlib>

#include "common/log.h"

namespace zelk {

void *mem_alloc(int64_t size) {
    void *p = nullptr;
    if (size < 0 || static_cast<uint64_t>(size) > SIZE_MAX - MEM_ALIGN ||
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
