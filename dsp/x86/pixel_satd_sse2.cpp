// SATD, SA8D, Hadamard AC energy and intra three-mode kernels with SSE2. The MMX2-class set
// works on 4-wide columns with loads of at most 8 bytes.
#include "dsp/x86/pixel_metric.h"
#include "dsp/x86/pixel_metric_simd.h"

namespace zelk {

ZELK_DEFINE_SATD_7(mmx2, true)
ZELK_DEFINE_AC(mmx2, true)
ZELK_DEFINE_INTRA_SATD(mmx2)

ZELK_DEFINE_SATD_6(sse2, false)
ZELK_DEFINE_AC(sse2, false)
ZELK_DEFINE_SA8D(sse2)
ZELK_DEFINE_INTRA_SA8D(sse2)

}  // namespace zelk
