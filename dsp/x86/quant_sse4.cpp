// Quantisation kernels with SSE4.1: the SSSE3 arithmetic with a PTEST for the non-zero result.
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_body.h"

namespace zelk {

ZELK_QUANT_KERNELS(sse4, quant_ops_sse4)

}  // namespace zelk
