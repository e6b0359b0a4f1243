// Portable candidate filters of the exhaustive motion search: a lower bound of each
// position's cost from sub-block sums, tested against the best cost so far.
#include <cstdlib>

#include "dsp/pixel.h"

namespace zelk {

namespace {

// Rejects search positions cheaply before a full comparison. For each position it adds the
// absolute differences between the source sums and the candidate sums to the position's cost. An
// absolute sum difference cannot exceed the SAD of the same pixels, so a rejected position could
// not have beaten the threshold by SAD. The three exported functions only fix how many sums are
// compared.
template <int SUMS>
int dc_sum_filter(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                  int count, int threshold) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        int bound = std::abs(enc_sums[0] - sums[i]) + costs[i];
        if (SUMS == 2) bound += std::abs(enc_sums[1] - sums[i + delta]);
        if (SUMS == 4)
            bound += std::abs(enc_sums[1] - sums[i + 8]) + std::abs(enc_sums[2] - sums[i + delta]) +
                     std::abs(enc_sums[3] - sums[i + delta + 8]);
        // The test is strict: source sum 1000, candidate sum 900 and cost 20 give 120, which a
        // threshold of 120 rejects. list needs room for count entries.
        if (bound < threshold) list[n++] = (int16_t)i;
    }
    return n;
}

}  // namespace

int dc_sum_filter_4sums(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                        int count, int threshold) {
    return dc_sum_filter<4>(enc_sums, sums, delta, costs, list, count, threshold);
}

int dc_sum_filter_2sums(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                        int count, int threshold) {
    return dc_sum_filter<2>(enc_sums, sums, delta, costs, list, count, threshold);
}

int dc_sum_filter_1sum(const int enc_sums[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                       int count, int threshold) {
    return dc_sum_filter<1>(enc_sums, sums, delta, costs, list, count, threshold);
}

}  // namespace zelk
