// Candidate filters of the exhaustive search against brute force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/pixel.h"
#include "tests/common/pixel_oracle.h"

namespace {

// Sub-block sums used by each block size, as the exhaustive search lays them out.
int sums_used(int size) {
    switch (size) {
    case zelk::ZELK_BLOCK_16X16: return 4;
    case zelk::ZELK_BLOCK_8X8:
    case zelk::ZELK_BLOCK_4X4: return 1;
    default: return 2;
    }
}

// Recomputes the bound the slow way: kind is the number of sums that enter it (1, 2 or 4). The
// second sum of two lies delta entries on; with four, the others lie at 8, delta and delta + 8.
// Indices are returned in ascending order, and the comparison is strict, so a bound equal to the
// threshold is dropped.
std::vector<int16_t> brute_force(int kind, const int enc[4], const std::vector<uint16_t> &sums, int delta,
                                 const std::vector<uint16_t> &costs, int count, int threshold) {
    std::vector<int16_t> out;
    for (int i = 0; i < count; i++) {
        int b = std::abs(enc[0] - sums[i]) + costs[i];
        if (kind == 2) b += std::abs(enc[1] - sums[i + delta]);
        if (kind == 4)
            b += std::abs(enc[1] - sums[i + 8]) + std::abs(enc[2] - sums[i + delta]) +
                 std::abs(enc[3] - sums[i + delta + 8]);
        if (b < threshold) out.push_back((int16_t)i);
    }
    return out;
}

struct Input {
    alignas(16) int enc[4];
    std::vector<uint16_t> sums, costs;
};

// The last index the four-sum bound touches is count - 1 + delta + 8, so sums has 16 entries
// beyond it and costs has 16 beyond count. The spare entries are random like the rest, so a filter
// that let them influence a result would disagree with brute force.
Input random_input(std::mt19937 &rng, int count, int delta, int max_sum) {
    Input in;
    for (auto &e : in.enc) e = (int)(rng() % (max_sum + 1));
    in.sums.resize(count + delta + 8 + 16);
    in.costs.resize(count + 16);
    for (auto &s : in.sums) s = (uint16_t)(rng() % (max_sum + 1));
    for (auto &c : in.costs) c = (uint16_t)(rng() % 200);
    return in;
}

TEST(PixelDcFilter, EverySizeMatchesBruteForce) {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    std::mt19937 rng(31);
    for (int size = 0; size < zelk::PIXEL_SIZES; size++)
        for (int count : {1, 4, 16, 37, 64})
            for (int delta : {8, 16, 64})
                for (int max_sum : {255, 4080, 16320})
                    for (int round = 0; round < 3; round++) {
                        // 4080 is 16 * 255 and 16320 is 64 * 255, the largest sums of 16 and 64
                        // eight-bit samples. With two sums and max_sum 4080 the threshold drawn
                        // below lies in 0..4379.
                        Input in = random_input(rng, count, delta, max_sum);
                        // Thresholds around the median bound so that some but not all pass.
                        int threshold = (int)(rng() % (sums_used(size) * max_sum / 2 + 300));
                        // -1 is no valid position, so a slot that the filter counts but does not
                        // write cannot match an expected index.
                        std::vector<int16_t> list(2 * count + 32, -1);
                        int n = ops.dc_sum_filter[size](in.enc, in.sums.data(), delta, in.costs.data(), list.data(),
                                                        count, threshold);
                        auto want = brute_force(sums_used(size), in.enc, in.sums, delta, in.costs, count, threshold);
                        // Has to be an assertion that ends the test: the loop below indexes want
                        // up to n, which would run past its end if the counts differed.
                        ASSERT_EQ(n, (int)want.size()) << pixel_test::kSizes[size].name << " count " << count;
                        for (int i = 0; i < n; i++) EXPECT_EQ(list[i], want[i]);
                    }
}

TEST(PixelDcFilter, ThresholdLimits) {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    std::mt19937 rng(32);
    for (int size = 0; size < zelk::PIXEL_SIZES; size++) {
        Input in = random_input(rng, 32, 16, 16320);
        std::vector<int16_t> list(96);
        // A bound is a sum of absolute differences and an unsigned cost, so it is at least 0 and
        // can't be below a threshold of 0.
        EXPECT_EQ(ops.dc_sum_filter[size](in.enc, in.sums.data(), 16, in.costs.data(), list.data(), 32, 0), 0);
        // The largest possible bound here is 4 * 16320 + 199 = 65479, far below 1 << 20, so all 32
        // positions must come back, in order.
        ASSERT_EQ(ops.dc_sum_filter[size](in.enc, in.sums.data(), 16, in.costs.data(), list.data(), 32, 1 << 20), 32);
        for (int i = 0; i < 32; i++) EXPECT_EQ(list[i], i);
    }
}

// One-sum filter: enc 100, sums 100 everywhere but costs 0 at positions 3 and 12 and 50 elsewhere.
TEST(PixelDcFilter, OnlyBoundsBelowTheThresholdSurvive) {
    // At the ordinary positions the bound is |100 - 100| + 50 = 50, equal to the threshold passed
    // below. A filter comparing with <= would therefore return all 16 positions instead of two.
    alignas(16) int enc[4] = {100, 0, 0, 0};
    std::vector<uint16_t> sums(64, 100), costs(32, 50);
    costs[3] = costs[12] = 0;
    costs[7] = 49;  // bound equal to the threshold: rejected
    // Adds a difference of 1 to the cost of 49, so position 7 reaches 50 through both terms rather
    // than through the cost alone.
    sums[7] = 101;
    std::vector<int16_t> list(64);
    int n = zelk::dc_sum_filter_1sum(enc, sums.data(), 0, costs.data(), list.data(), 16, 50);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[0], 3);
    EXPECT_EQ(list[1], 12);
}

// The second sub-block of the two-sum filter lies delta entries on, wherever the caller puts it.
TEST(PixelDcFilter, TwoSumFilterUsesTheCallersDelta) {
    alignas(16) int enc[4] = {10, 20, 0, 0};
    // With costs of 0 and a threshold of 1, only an exact match of both sums passes. At delta 40
    // the bound is |10 - 10| + |20 - 20| = 0. At delta 8 the second sum is still 10, which gives
    // 10 and rejects every position.
    std::vector<uint16_t> sums(80, 10), costs(16, 0);
    for (int i = 0; i < 16; i++) sums[40 + i] = 20;  // matches only at delta 40
    std::vector<int16_t> list(64);
    EXPECT_EQ(zelk::dc_sum_filter_2sums(enc, sums.data(), 40, costs.data(), list.data(), 16, 1), 16);
    EXPECT_EQ(zelk::dc_sum_filter_2sums(enc, sums.data(), 8, costs.data(), list.data(), 16, 1), 0);
}

}  // namespace
