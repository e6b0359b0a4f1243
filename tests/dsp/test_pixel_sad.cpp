// SAD of one block and of three or four candidates against brute force.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/pixel.h"
#include "tests/common/pixel_oracle.h"

using namespace pixel_test;

namespace {

zelk::zelk_pixel_ops portable_ops() {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    return ops;
}

TEST(PixelSad, EveryPatternSizeAndStrideMatchesBruteForce) {
    auto ops = portable_ops();
    // Advanced once per case, so each combination has its own samples, and seed % 7 also varies
    // the offset of the second block between 0 and 6.
    uint32_t seed = 1;
    for (const auto &size : kSizes)
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (const auto &strides : kStridePairs) {
                // Unaligned second block, as motion search candidates are.
                int offset2 = (int)(seed % 7);
                auto bp = make_pair(pattern, size.width, size.height, strides[0], strides[1], seed++, 0, offset2);
                int64_t want = oracle_sad(bp.p1(), bp.stride1, bp.p2(), bp.stride2, size.width, size.height);
                SCOPED_TRACE(case_name(size, pattern, strides[0], strides[1]));
                EXPECT_EQ(ops.sad[size.index](bp.p1(), bp.stride1, bp.p2(), bp.stride2), want);
                // The aligned slot may differ in how it loads the first block but not in its
                // result, so one expected sum serves both calls.
                EXPECT_EQ(ops.sad_aligned[size.index](bp.p1(), bp.stride1, bp.p2(), bp.stride2), want);
            }
}

TEST(PixelSad, ExtremesGiveTheFullRange) {
    auto ops = portable_ops();
    for (const auto &size : kSizes) {
        // Every sample differs by 255, which gives 4080 for 4x4 and 65280 for 16x16.
        auto bp = make_pair(kZeroVsFull, size.width, size.height, 16, 32, 7);
        EXPECT_EQ(ops.sad[size.index](bp.p1(), 16, bp.p2(), 32), 255 * size.width * size.height) << size.name;
        auto same = make_pair(kRandom, size.width, size.height, 16, 16, 8);
        // Passes the same block on both sides, so each difference is 0 whatever the samples are.
        EXPECT_EQ(ops.sad[size.index](same.p1(), 16, same.p1(), 16), 0) << size.name;
    }
}

// With a stride of 0 the second pointer stays on the same 16 zero bytes for every row, and |p - 0|
// = p makes the SAD the plain sum of the block. A kernel has to use the stride it is given for
// this to work, including when it handles several rows at once.
TEST(PixelSad, ZeroRowWithStrideZeroGivesThePixelSum) {
    auto ops = portable_ops();
    alignas(16) static const uint8_t zero[16] = {};
    for (const auto &size : kSizes) {
        auto bp = make_pair(kRandom, size.width, size.height, 24, 24, 11);
        int64_t sum = 0;
        for (int y = 0; y < size.height; y++)
            for (int x = 0; x < size.width; x++) sum += bp.p1()[y * 24 + x];
        EXPECT_EQ(ops.sad[size.index](bp.p1(), 24, zero, 0), sum) << size.name;
    }
}

// Candidates taken at several offsets of one reference plane, with plane strides and an odd one.
TEST(PixelSad, MultiReferenceScoresEqualSingleScores) {
    auto ops = portable_ops();
    std::mt19937 rng(5);
    for (int ref_stride : {64, 71, 128}) {
        // Forty rows are enough for the lowest candidate, which starts at row 20 and is at most 16
        // rows high. The rightmost starts at column 40 and ends by column 55, inside the smallest
        // stride of 64.
        std::vector<uint8_t> plane((size_t)ref_stride * 40);
        for (auto &v : plane) v = (uint8_t)rng();
        alignas(16) uint8_t enc[16 * 16];
        for (auto &v : enc) v = (uint8_t)rng();
        const uint8_t *refs[4] = {plane.data() + 3, plane.data() + 2 * ref_stride + 17,
                                  plane.data() + 9 * ref_stride + 40, plane.data() + 20 * ref_stride + 1};
        for (const auto &size : kSizes) {
            SCOPED_TRACE(std::string(size.name) + " stride " + std::to_string(ref_stride));
            int want[4];
            for (int i = 0; i < 4; i++)
                want[i] = (int)oracle_sad(enc, 16, refs[i], ref_stride, size.width, size.height);
            // Negative start values can't be mistaken for a SAD, so a score that is never stored
            // shows up.
            int s3[3] = {-1, -1, -1}, s4[4] = {-1, -1, -1, -1};
            // The multi-candidate calls take no source stride: the source is read with a stride of
            // 16, as in the expected sums above. One reference stride applies to all candidates.
            ops.sad_3ref[size.index](enc, refs[0], refs[1], refs[2], ref_stride, s3);
            ops.sad_4ref[size.index](enc, refs[0], refs[1], refs[2], refs[3], ref_stride, s4);
            for (int i = 0; i < 3; i++) EXPECT_EQ(s3[i], want[i]) << "3ref score " << i;
            for (int i = 0; i < 4; i++) EXPECT_EQ(s4[i], want[i]) << "4ref score " << i;
        }
    }
}

TEST(PixelSad, MultiReferenceWithZeroSourceGivesSampleSums) {
    auto ops = portable_ops();
    alignas(16) uint8_t zero[16 * 16] = {};
    std::vector<uint8_t> plane(48 * 32);
    std::mt19937 rng(9);
    for (auto &v : plane) v = (uint8_t)rng();
    // The candidates start at different alignments and overlap in places. The last begins at row
    // 10, column 31, so its 8x8 samples stay within the 48x32 plane.
    const uint8_t *r[4] = {plane.data(), plane.data() + 5, plane.data() + 48 * 3 + 2, plane.data() + 48 * 10 + 31};
    int s4[4];
    // Against a zero source each score is the sum of that candidate's own samples, so scores
    // stored in the wrong order would be noticed.
    ops.sad_4ref[zelk::ZELK_BLOCK_8X8](zero, r[0], r[1], r[2], r[3], 48, s4);
    for (int i = 0; i < 4; i++) {
        int64_t sum = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) sum += r[i][y * 48 + x];
        EXPECT_EQ(s4[i], sum);
    }
}

}  // namespace
