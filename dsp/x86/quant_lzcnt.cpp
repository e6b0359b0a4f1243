// Last non-zero level of the 15- and 16-level blocks with the LZCNT instruction in place of a
// bit scan (SSE2 for the masks), and their level/run extraction.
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

ZELK_LEVEL_KERNELS(sse2_lzcnt, top_bit)

}  // namespace zelk
