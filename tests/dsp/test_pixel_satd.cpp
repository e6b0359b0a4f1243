// SATD, SA8D and Hadamard AC energy against transforms computed by matrix products.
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

TEST(PixelSatd, EveryPatternSizeAndStrideMatchesBruteForce) {
    auto ops = portable_ops();
    uint32_t seed = 100;
    for (const auto &size : kSizes)
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (const auto &strides : kStridePairs) {
                // The second block is shifted by 3 samples, so the kernels have to cope with
                // unaligned candidates.
                auto bp = make_pair(pattern, size.width, size.height, strides[0], strides[1], seed++, 0, 3);
                SCOPED_TRACE(case_name(size, pattern, strides[0], strides[1]));
                EXPECT_EQ(ops.satd[size.index](bp.p1(), bp.stride1, bp.p2(), bp.stride2),
                          oracle_satd(bp.p1(), bp.stride1, bp.p2(), bp.stride2, size.width, size.height));
            }
}

TEST(PixelSatd, Sa8dMatchesBruteForceWithOneRoundingPerBlock) {
    auto ops = portable_ops();
    uint32_t seed = 200;
    // Only these two sizes have an SA8D kernel, so the loop can't run over all of kSizes.
    for (const auto &size : {kSizes[zelk::ZELK_BLOCK_16X16], kSizes[zelk::ZELK_BLOCK_8X8]})
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (const auto &strides : kStridePairs) {
                auto bp = make_pair(pattern, size.width, size.height, strides[0], strides[1], seed++, 0, 5);
                SCOPED_TRACE(case_name(size, pattern, strides[0], strides[1]));
                EXPECT_EQ(ops.sa8d[size.index](bp.p1(), bp.stride1, bp.p2(), bp.stride2),
                          oracle_sa8d(bp.p1(), bp.stride1, bp.p2(), bp.stride2, size.width, size.height));
            }
    // Unsupported sizes hold a null pointer instead of a fallback, so a caller has to choose the
    // size before calling through the table.
    EXPECT_EQ(ops.sa8d[zelk::ZELK_BLOCK_16X8], nullptr);
    EXPECT_EQ(ops.sa8d[zelk::ZELK_BLOCK_8X16], nullptr);
}

TEST(PixelSatd, HadamardAcEnergyMatchesBruteForce) {
    auto ops = portable_ops();
    uint32_t seed = 300;
    // Limited to the first PIXEL_LARGE_SIZES entries, the range that the AC energy table is read
    // over in these tests. The kernel takes a single block and stride because it measures the
    // samples themselves rather than a difference.
    for (int i = 0; i < zelk::PIXEL_LARGE_SIZES; i++) {
        const auto &size = kSizes[i];
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (int stride : {16, 32, 37, 64}) {
                auto bp = make_pair(pattern, size.width, size.height, stride, stride, seed++);
                SCOPED_TRACE(case_name(size, pattern, stride, stride));
                EXPECT_EQ(ops.hadamard_ac_energy[i](bp.p1(), stride),
                          oracle_hadamard_ac(bp.p1(), stride, size.width, size.height));
            }
    }
}

// The expected scores for one simple difference block. An sa8d of -1 marks a size without that
// transform and skips the check.
struct SingleCase {
    int size;
    int value;      // difference value
    bool constant;  // over the whole block, else at one sample
    int satd, sa8d;
};

TEST(PixelSatd, SmallDifferencesGiveTheKnownValues) {
    auto ops = portable_ops();
    // A constant 3 over 4x4 leaves only the DC coefficient, 16 * 3 = 48, which SATD halves to 24.
    // Over 8x8 that makes 4 * 24 = 96, while SA8D has 64 * 3 = 192 and a quarter of it, 48. A
    // single difference of 1 spreads as +-1 over all coefficients: 16 / 2 = 8 for SATD and 64 / 4
    // = 16 for SA8D.
    const SingleCase cases[] = {
        {zelk::ZELK_BLOCK_4X4, 1, false, 8, -1},   {zelk::ZELK_BLOCK_4X4, 3, true, 24, -1},
        {zelk::ZELK_BLOCK_8X8, 1, false, 8, 16},   {zelk::ZELK_BLOCK_8X8, 3, true, 96, 48},
        {zelk::ZELK_BLOCK_16X16, 1, false, 8, 16},
    };
    for (const auto &c : cases) {
        alignas(16) uint8_t a[16 * 16], b[16 * 32];
        for (int i = 0; i < 16 * 16; i++) a[i] = 100;
        for (int i = 0; i < 16 * 32; i++) b[i] = 100;
        const auto &size = kSizes[c.size];
        // The single sample sits in row 2 at column 5 % width: column 1 for 4x4 and column 5 for
        // wider blocks. Its position changes only the signs of the coefficients, not their
        // absolute sum.
        for (int y = 0; y < size.height; y++)
            for (int x = 0; x < size.width; x++)
                if (c.constant || (x == 5 % size.width && y == 2)) a[y * 16 + x] = (uint8_t)(100 + c.value);
        SCOPED_TRACE(size.name);
        EXPECT_EQ(ops.satd[c.size](a, 16, b, 32), c.satd);
        if (c.sa8d >= 0) {
            EXPECT_EQ(ops.sa8d[c.size](a, 16, b, 32), c.sa8d);
        }
        // A block compared with itself has no difference to transform and must score 0, whatever
        // its content.
        EXPECT_EQ(ops.satd[c.size](a, 16, a, 16), 0);
    }
}

// Differences of +-255 in the sign pattern of a bent function: every 4x4 coefficient is 1020.
TEST(PixelSatd, BentFunctionReachesTheLargest16x16Value) {
    auto ops = portable_ops();
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // The pattern repeats every four samples in both directions, so all sixteen 4x4 blocks
            // are alike. Each has 16 coefficients of 1020, which sum to 16320 and halve to 8160;
            // 16 * 8160 = 130560. The total does not fit in 16 bits.
            bool plus = hadamard_entry(y & 3, x & 3) > 0;
            a[y * 16 + x] = plus ? 255 : 0;
            b[y * 16 + x] = plus ? 0 : 255;
        }
    EXPECT_EQ(ops.satd[zelk::ZELK_BLOCK_16X16](a, 16, b, 16), 130560);
    // Swapping the blocks flips the sign of every coefficient but not its size, so the score must
    // stay the same.
    EXPECT_EQ(ops.satd[zelk::ZELK_BLOCK_16X16](b, 16, a, 16), 130560);
}

TEST(PixelSatd, PatternsThatSaturateSimdLanesGiveTheExactSums) {
    auto ops = portable_ops();
    static const char *const sa8d_rows[8] = {".###.##.", ".###.##.", ".###.##.", ".###.##.",
                                             "#...#..#", "#...#..#", "#...#..#", "#...#..#"};
    alignas(16) uint8_t a[16 * 16], b[16 * 16];
    // The eight pattern rows are drawn over a 16x16 area into both blocks, since SA8D works on
    // their difference.
    draw_pattern(sa8d_rows, 16, 16, a, 16, b, 16);
    // Above 32767, so a total kept in signed 16-bit lanes would be clipped or wrap.
    EXPECT_EQ(ops.sa8d[zelk::ZELK_BLOCK_16X16](a, 16, b, 16), 40800);

    static const char *const ac_rows[8] = {".#####..", "#.....##", ".#####..", "#.....##",
                                           "#.....##", ".#####..", "#.....##", ".#####.."};
    // AC energy takes one block, so no second plane is drawn.
    draw_pattern(ac_rows, 16, 16, a, 16, nullptr, 0);
    // Two results share the 64-bit value: the 4x4 sum in the low 32 bits and the 8x8 sum in the
    // high 32 bits. They must be separated before comparing.
    uint64_t ac = ops.hadamard_ac_energy[zelk::ZELK_BLOCK_16X16](a, 16);
    EXPECT_EQ((uint32_t)ac, 24480u);
    EXPECT_EQ(ac >> 32, 20400u);
}

TEST(PixelSatd, HadamardAcOfFlatAndSingleSampleBlocks) {
    auto ops = portable_ops();
    alignas(16) uint8_t a[16 * 16];
    for (auto &v : a) v = 77;
    // A flat block has only DC coefficients, which the AC energy leaves out, so both halves are 0
    // at any brightness.
    for (int i = 0; i < zelk::PIXEL_LARGE_SIZES; i++) EXPECT_EQ(ops.hadamard_ac_energy[i](a, 16), 0u);
    for (auto &v : a) v = 0;
    // One sample of 1 gives coefficients of +-1. In its 4x4 block 16 - 1 = 15 remain without DC,
    // halved to 7; in the 8x8 transform 64 - 1 = 63 remain, divided by four to 15. Both divisions
    // round down.
    a[3 * 16 + 6] = 1;
    uint64_t ac = ops.hadamard_ac_energy[zelk::ZELK_BLOCK_8X8](a, 16);
    EXPECT_EQ((uint32_t)ac, 7u);
    EXPECT_EQ(ac >> 32, 15u);
}

TEST(PixelSatd, BuildingBlocksAreTheUnshiftedSums) {
    auto bp = make_pair(kRandom, 8, 8, 16, 32, 77);
    EXPECT_EQ((int64_t)zelk::sa8d_8x8_sum(bp.p1(), 16, bp.p2(), 32), hadamard_abs_sum(bp.p1(), 16, bp.p2(), 32, 0, 0, 8));
    uint64_t ac = zelk::hadamard_ac_8x8(bp.p1(), 16);
    // Adds the four 4x4 transforms of the 8x8 block, which together form the low word. The high
    // word comes from one 8x8 transform of the same samples. Neither is halved or quartered yet,
    // unlike the results of the table function.
    int64_t sum4 = 0;
    for (int y = 0; y < 8; y += 4)
        for (int x = 0; x < 8; x += 4) sum4 += hadamard_abs_sum(bp.p1(), 16, nullptr, 0, x, y, 4, true);
    EXPECT_EQ((int64_t)(uint32_t)ac, sum4);
    EXPECT_EQ((int64_t)(ac >> 32), hadamard_abs_sum(bp.p1(), 16, nullptr, 0, 0, 0, 8, true));
}

TEST(PixelSatd, MultiReferenceScoresEqualSingleScores) {
    auto ops = portable_ops();
    std::mt19937 rng(21);
    for (int ref_stride : {64, 67}) {
        // Forty rows hold the lowest candidate, which starts at row 22 and ends by row 37. Its
        // columns 45 to 60 fit in the smaller stride of 64.
        std::vector<uint8_t> plane((size_t)ref_stride * 40);
        for (auto &v : plane) v = (uint8_t)rng();
        alignas(16) uint8_t enc[16 * 16];
        for (auto &v : enc) v = (uint8_t)rng();
        const uint8_t *refs[4] = {plane.data() + 1, plane.data() + ref_stride + 30, plane.data() + 11 * ref_stride + 7,
                                  plane.data() + 22 * ref_stride + 45};
        for (const auto &size : kSizes) {
            SCOPED_TRACE(std::string(size.name) + " stride " + std::to_string(ref_stride));
            int s3[3], s4[4];
            ops.satd_3ref[size.index](enc, refs[0], refs[1], refs[2], ref_stride, s3);
            ops.satd_4ref[size.index](enc, refs[0], refs[1], refs[2], refs[3], ref_stride, s4);
            for (int i = 0; i < 4; i++) {
                // The single score is first confirmed by brute force and then serves as the
                // reference for the multi-candidate scores. A mismatch therefore shows whether the
                // kernel itself or its multi-candidate form disagrees.
                int want = ops.satd[size.index](enc, 16, refs[i], ref_stride);
                EXPECT_EQ(want, oracle_satd(enc, 16, refs[i], ref_stride, size.width, size.height));
                if (i < 3) {
                    EXPECT_EQ(s3[i], want);
                }
                EXPECT_EQ(s4[i], want);
            }
            // Four equal references: four equal scores.
            ops.satd_4ref[size.index](enc, refs[2], refs[2], refs[2], refs[2], ref_stride, s4);
            // Equal inputs reveal state carried from one candidate to the next, which would make
            // the later scores drift away from the single score.
            for (int i = 0; i < 4; i++) EXPECT_EQ(s4[i], ops.satd[size.index](enc, 16, refs[2], ref_stride));
        }
    }
}

}  // namespace
