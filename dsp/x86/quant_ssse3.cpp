// Quantisation kernels with SSSE3 (absolute values and sign transfer in one instruction each).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_body.h"

namespace zelk {

ZELK_QUANT_KERNELS(ssse3, quant_ops_ssse3)
ZELK_DECIMATE_KERNELS(ssse3, quant_ops_ssse3)

int quant_dc2x2_ssse3(int16_t dct[4], int mf, int bias) {
    return quant_dc2x2<quant_ops_ssse3>(dct, mf, bias);
}

}  // namespace zelk
