/*
 * Provides unrelated helpers that share no state: a clock, fraction reduction, reading a text file
 * whole and counting usable processors.
 */
#include "common/util.h"

#include <sched.h>
#include <sys/time.h>

#include <cstdio>

#include "common/mem.h"

namespace zelk {

int64_t clock_microseconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Cut to whole milliseconds: 2 s and 345678 us give 2345000.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + (tv.tv_usec / 1000) * 1000;
}

template <typename T>
static void reduce(T *num, T *den) {
    T a = *num, b = *den;
    if (!a || !b)
        return;
    // Euclid's algorithm: 12 and 18 end with a = 6, giving 2/3; when num is the smaller, the first
    // round just swaps them.
    while (b) {
        T t = a % b;
        a = b;
        b = t;
    }
    *num /= a;
    *den /= a;
}

void fraction_reduce(uint32_t *num, uint32_t *den) { reduce(num, den); }
void fraction_reduce64(uint64_t *num, uint64_t *den) { reduce(num, den); }

char *read_whole_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    char *buf = nullptr;
    int64_t size = -1;
    if (!fseeko(f, 0, SEEK_END)) {
        size = ftello(f);
        if (fseeko(f, 0, SEEK_SET))
            size = -1;
    }
    if (size > 0 && size < INT64_MAX - 2) {
        // Two spare bytes: one for a line feed the file may lack, one for the NUL.
        buf = static_cast<char *>(mem_alloc(size + 2));
        if (buf) {
            size_t got = fread(buf, 1, static_cast<size_t>(size), f);
            if (static_cast<int64_t>(got) < size) {
                mem_free(buf);
                buf = nullptr;
            } else {
                int64_t n = size;
                if (buf[n - 1] != '\n')
                    buf[n++] = '\n';
                buf[n] = '\0';
            }
        }
    }
    fclose(f);
    return buf;
}

int cpu_count() {
    cpu_set_t set;
    // Counts the affinity mask, so pinning the process to fewer processors lowers the result.
    if (!sched_getaffinity(0, sizeof(set), &set))
        return CPU_COUNT(&set);
    return 1;
}

}  // namespace zelk
