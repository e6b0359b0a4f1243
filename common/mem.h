// Library allocation: every library record and buffer goes through these.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zelk {

// Alignment of every block: enough for any SIMD load and a cache line.
constexpr size_t MEM_ALIGN = 64;

// Returns an aligned, uncleared block, or nullptr (logging "malloc of size %d failed")
// when the size is negative or the allocation fails.
void *mem_alloc(int64_t size);
// Releases a block of mem_alloc; does nothing for nullptr.
void mem_free(void *p);

// Size of count elements of elem bytes each, or -1 when it overflows.
int64_t mem_size_mul(int64_t count, int64_t elem);

}  // namespace zelk
