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

}  // namespace zelk
