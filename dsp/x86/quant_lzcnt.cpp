// Last non-zero level and level/run extraction with the LZCNT instruction in place of bit
// scans (SSE2 for the masks; the 4-level forms are the MMX2-class ones).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_scalar.h"

namespace zelk {

namespace {

static inline int top_bit(uint32_t v) {
    return 31 - static_cast<int>(_lzcnt_u32(v));
}

}  // namespace

int last_nonzero_4_mmx2_lzcnt(const int16_t level[]) {
    return top_bit(nonzero_mask4(level));
}

int last_nonzero_15_sse2_lzcnt(const int16_t level[]) {
    return top_bit(nonzero_mask16(level - 1)) - 1;
}

int last_nonzero_16_sse2_lzcnt(const int16_t level[]) {
    return top_bit(nonzero_mask16(level));
}

int last_nonzero_64_sse2_lzcnt(const int16_t level[]) {
    uint64_t mask = nonzero_mask16(level) | nonzero_mask16(level + 16) << 16;
    mask |= static_cast<uint64_t>(nonzero_mask16(level + 32) | nonzero_mask16(level + 48) << 16) << 32;
    return 63 - static_cast<int>(_lzcnt_u64(mask));
}

int levels_and_runs_4_mmx2_lzcnt(const int16_t level[], zelk_level_runs *out) {
    return levels_runs(level, nonzero_mask4(level), out, top_bit);
}

int levels_and_runs_15_sse2_lzcnt(const int16_t level[], zelk_level_runs *out) {
    return levels_runs(level, nonzero_mask16(level - 1) >> 1, out, top_bit);
}

int levels_and_runs_16_sse2_lzcnt(const int16_t level[], zelk_level_runs *out) {
    return levels_runs(level, nonzero_mask16(level), out, top_bit);
}

}  // namespace zelk
