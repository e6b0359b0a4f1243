// Last non-zero level and level/run extraction with the LZCNT instruction in place of bit
// scans (SSE2 for the masks; the 4-level forms are the MMX2-class ones).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_body.h"

namespace zelk {

namespace {

static inline int top_bit(uint32_t v) {
    return 31 - static_cast<int>(_lzcnt_u32(v));
}

}  // namespace

ZELK_LEVEL_KERNELS(mmx2_lzcnt, sse2_lzcnt, top_bit)

int last_nonzero_64_sse2_lzcnt(const int16_t level[]) {
    uint64_t mask = nonzero_mask16(level) | nonzero_mask16(level + 16) << 16;
    mask |= static_cast<uint64_t>(nonzero_mask16(level + 32) | nonzero_mask16(level + 48) << 16) << 32;
    return 63 - static_cast<int>(_lzcnt_u64(mask));
}

}  // namespace zelk
