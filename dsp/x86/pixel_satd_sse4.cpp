// SATD, SA8D and Hadamard AC energy kernels with SSE4.1 (byte-to-word widening, abs).
#include "dsp/x86/pixel_metric.h"
#include "dsp/x86/pixel_metric_simd.h"

namespace zelk {

ZELK_DEFINE_SATD_7(sse4, false)
ZELK_DEFINE_AC(sse4, false)
ZELK_DEFINE_SA8D(sse4)

}  // namespace zelk
