// Small utilities: clock, fractions, whole-file reading, processor count.
#pragma once
#include <cstdint>

namespace zelk {

// Wall-clock time in microseconds, millisecond resolution.
int64_t clock_microseconds();

// Divide both by their greatest common divisor; nothing changes when either is 0.
void fraction_reduce(uint32_t *num, uint32_t *den);
void fraction_reduce64(uint64_t *num, uint64_t *den);

// The whole file as NUL-terminated text ending in a line feed, released with mem_free;
// nullptr when it cannot be read or is empty.
char *read_whole_file(const char *path);

// Processors available to the process.
int cpu_count();

}  // namespace zelk
