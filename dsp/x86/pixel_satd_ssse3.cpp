// SATD, SA8D, Hadamard AC energy and intra three-mode kernels with SSSE3 (abs instruction).
#include "dsp/x86/pixel_metric.h"
#include "dsp/x86/pixel_metric_simd.h"

namespace zelk {

ZELK_DEFINE_SATD_7(ssse3, false)
ZELK_DEFINE_AC(ssse3, false)
ZELK_DEFINE_SA8D(ssse3)
ZELK_DEFINE_INTRA_SATD(ssse3)
ZELK_DEFINE_INTRA_SA8D(ssse3)

}  // namespace zelk
