// Psychovisual distortion: SSD plus a term that grows with the difference between the AC
// energies of the reconstruction and the source, the source's energies cached per macroblock.
#include <climits>
#include <cstdlib>

#include "analysis/rd_cost.h"
#include "common/common.h"

namespace zelk {

namespace {

// Cache position of a block by size: base, x shift, y shift.
constexpr uint8_t cache_base[7] = {0, 1, 3, 5, 0, 8, 16};
constexpr uint8_t cache_sx[7] = {4, 4, 3, 3, 3, 2, 2};
constexpr uint8_t cache_sy[7] = {4, 3, 3, 2, 1, 1, 0};

alignas(16) const uint8_t zero_row[16] = {};

// AC part of the 4x4 Hadamard sum of a small block.
int small_ac(const zelk_encoder *h, int size, const uint8_t *pix, int stride) {
    return h->pixel_ops.satd[size](pix, stride, zero_row, 0) - (h->pixel_ops.sad[size](pix, stride, zero_row, 0) >> 1);
}

}  // namespace

int rd_block_distortion(zelk_encoder *h, int size, int plane, int x, int y) {
    zelk_mb_state &mb = h->mb;
    const uint8_t *enc = mb.p_fenc[plane] + x + 16 * y;
    const uint8_t *dec = mb.p_fdec[plane] + x + 32 * y;
    const int ssd = h->pixel_ops.ssd[size](enc, 16, dec, 32);
    if (plane || !mb.i_psy_rd)
        return ssd;
    const int idx = cache_base[size] + (x >> cache_sx[size]) + (y >> cache_sy[size]);
    int64_t v;
    if (size <= ZELK_BLOCK_8X8) {
        const uint64_t d = h->pixel_ops.hadamard_ac_energy[size](dec, 32);
        uint64_t &entry = mb.fenc_hadamard_cache[idx];
        if (!entry)
            entry = h->pixel_ops.hadamard_ac_energy[size](enc, 16) + 1;
        const uint64_t e = entry - 1;
        const int32_t low = (int32_t)(uint32_t)d - (int32_t)(uint32_t)e;
        const int32_t high = (int32_t)(uint32_t)(d >> 32) - (int32_t)(uint32_t)(e >> 32);
        v = ((int64_t)std::abs(low) + std::abs(high)) >> 1;
    } else {
        const int d = small_ac(h, size, dec, 32);
        uint32_t &entry = mb.fenc_satd_cache[idx];
        if (!entry)
            entry = (uint32_t)small_ac(h, size, enc, 16) + 1;
        v = std::abs(d - (int)(entry - 1));
    }
    // The product of lambda, strength and energy outgrows 32 bits at high strength and QP.
    const int64_t psy = ((int64_t)mb.i_psy_rd_lambda * mb.i_psy_rd * v + 128) >> 8;
    return psy > INT_MAX - ssd ? INT_MAX : ssd + (int)psy;
}

}  // namespace zelk
