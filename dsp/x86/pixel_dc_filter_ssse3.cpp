// Candidate filters of the exhaustive search in SSSE3: 8 positions per step, absolute
// differences with pabsw (exact for sums up to 32767; sub-block sums of 8-bit samples stay
// below 16384). Thresholds and encode sums out of range take the scalar path.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/pixel_dc_filter_body.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

struct abs_ssse3 {
    static __m128i diff(__m128i a, __m128i b) { return _mm_abs_epi16(_mm_sub_epi16(a, b)); }
};

}  // namespace

#define DC_FILTER(name, sums_used, lanes)                                                                           \
    int name(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,        \
             int count, int threshold) {                                                                            \
        return filter<sums_used, lanes, abs_ssse3, 32767>(enc_sums, sums, delta, costs, list, count, threshold);    \
    }

DC_FILTER(dc_sum_filter_4sums_ssse3, 4, 8)
DC_FILTER(dc_sum_filter_2sums_ssse3, 2, 8)
DC_FILTER(dc_sum_filter_1sum_ssse3, 1, 8)
#undef DC_FILTER

}  // namespace zelk
