// Macroblock-tree propagation amount of one row of macroblocks.
#include <cstdint>

#include "dsp/mc.h"

namespace zelk {

// All arithmetic in 64 bits: intra cost times inverse quantiser scale reaches 65535^2,
// which a 32-bit signed product cannot hold, and amount times the cost difference
// needs up to 41 bits. An intra cost of 0 (no division possible) gives 0.
void mbtree_propagate_amount_portable(int32_t *dst, uint16_t *propagate_in, uint16_t *intra_costs,
                                      uint16_t *inter_costs, uint16_t *inv_qscales, int count) {
    for (int i = 0; i < count; i++) {
        int64_t intra = intra_costs[i];
        if (!intra) {
            dst[i] = 0;
            continue;
        }
        int64_t amount = propagate_in[i] + ((intra * inv_qscales[i] + 128) >> 8);
        int64_t num = intra - (inter_costs[i] & 0x3FFF);
        // Truncates toward zero. |result| <= amount when num >= 0, and below 1.1e9 for the
        // most negative num (intra 1, inter 16383), so every uint16 input fits in int32.
        dst[i] = (int32_t)(amount * num / intra);
    }
}

}  // namespace zelk
