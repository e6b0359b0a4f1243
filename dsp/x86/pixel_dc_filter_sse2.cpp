// Candidate filters of the exhaustive search in SSE2: 4 positions per step in 64-bit halves
// (the MMX-class forms) or 8 per step. All arithmetic saturates, so the test is exact for
// any 16-bit sums; thresholds and encode sums outside 16 bits take the scalar path.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/pixel_dc_filter_body.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

struct abs_sse2 {
    static __m128i diff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a)); }
};

}  // namespace

#define DC_FILTER(name, sums_used, lanes)                                                                           \
    int name(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,        \
             int count, int threshold) {                                                                            \
        return filter<sums_used, lanes, abs_sse2, 65535>(enc_sums, sums, delta, costs, list, count, threshold);     \
    }

DC_FILTER(dc_sum_filter_4sums_mmx2, 4, 4)
DC_FILTER(dc_sum_filter_2sums_mmx2, 2, 4)
DC_FILTER(dc_sum_filter_1sum_mmx2, 1, 4)
DC_FILTER(dc_sum_filter_4sums_sse2, 4, 8)
DC_FILTER(dc_sum_filter_2sums_sse2, 2, 8)
DC_FILTER(dc_sum_filter_1sum_sse2, 1, 8)
#undef DC_FILTER

}  // namespace zelk
