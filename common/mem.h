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

// Test hook: after n more successful allocations every mem_alloc fails, as when memory
// runs out; a negative n (the default) turns failures off.
void mem_fail_after(int64_t n);

// Size of count elements of elem bytes each, or -1 when it overflows.
int64_t mem_size_mul(int64_t count, int64_t elem);

}  // namespace zelk
