// SSD, interleaved chroma SSD, variances and whole-plane SSD against brute force.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/pixel.h"
#include "tests/common/pixel_oracle.h"

using namespace pixel_test;

namespace {

// Checks squared-difference sums and variances from the portable pixel table, and the two
// whole-plane functions, against sums built one sample at a time. A test fills the table for no
// CPU flags, makes a pair of blocks or planes from a fixed seed, and compares the result with an
// oracle. The plane functions receive the table as an argument, so one test swaps a slot for
// recording_slot and sees how the plane is divided. Those calls are logged in slot_calls, which
// must be cleared before use.
zelk::zelk_pixel_ops portable_ops() {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    return ops;
}

TEST(PixelSsd, EveryPatternSizeAndStrideMatchesBruteForce) {
    auto ops = portable_ops();
    // The seed advances once per case, so adding or reordering a size, pattern or stride pair
    // changes the seed handed to the cases after it.
    uint32_t seed = 400;
    for (const auto &size : kSizes)
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (const auto &strides : kStridePairs) {
                auto bp = make_pair(pattern, size.width, size.height, strides[0], strides[1], seed++);
                SCOPED_TRACE(case_name(size, pattern, strides[0], strides[1]));
                EXPECT_EQ(ops.ssd[size.index](bp.p1(), bp.stride1, bp.p2(), bp.stride2),
                          oracle_ssd(bp.p1(), bp.stride1, bp.p2(), bp.stride2, size.width, size.height));
            }
    auto bp = make_pair(kZeroVsFull, 16, 16, 16, 32, 1);
    // The largest sum a 16x16 block can give: 256 samples, each off by 255, make 256 * 65025 =
    // 16646400, which still fits an int.
    EXPECT_EQ(ops.ssd[zelk::ZELK_BLOCK_16X16](bp.p1(), 16, bp.p2(), 32), 256 * 65025);
}

// U at even bytes, V at odd bytes; width in pairs.
void interleaved_oracle(const BlockPair &bp, int width, int height, int64_t *u, int64_t *v) {
    *u = *v = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            // Pair x occupies bytes 2x and 2x + 1, so pair 3 is read from bytes 6 and 7. The
            // 64-bit differences keep products and running sums exact for the larger sizes too.
            int64_t du = diff_at(bp.p1(), bp.stride1, bp.p2(), bp.stride2, 2 * x, y);
            int64_t dv = diff_at(bp.p1(), bp.stride1, bp.p2(), bp.stride2, 2 * x + 1, y);
            *u += du * du;
            *v += dv * dv;
        }
}

// The entry returns two sums packed in one 64-bit value: U in the low 32 bits and V in the high 32
// bits. The widths include 1 and 11, which are not multiples of eight.
TEST(PixelSsd, InterleavedChromaSeparatesUAndV) {
    auto ops = portable_ops();
    uint32_t seed = 500;
    for (int width : {1, 4, 8, 11, 24})
        for (int height : {1, 8, 9})
            for (int pattern = 0; pattern < kPatternCount; pattern++)
                for (int stride : {64, 67}) {
                    // Width counts pairs while make_pair counts bytes, hence the doubling: 24
                    // pairs need 48 bytes, which the smaller stride of 64 still holds.
                    auto bp = make_pair(pattern, 2 * width, height, stride, stride + 32, seed++);
                    int64_t u, v;
                    interleaved_oracle(bp, width, height, &u, &v);
                    uint64_t got = ops.ssd_interleaved_uv(bp.p1(), bp.stride1, bp.p2(), bp.stride2, width, height);
                    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " " + pattern_name(pattern));
                    // The cast to uint32_t drops the V half before widening. No sum wraps at these
                    // sizes, as the largest is 24 * 9 * 65025 = 14045400.
                    EXPECT_EQ((int64_t)(uint32_t)got, u);
                    EXPECT_EQ((int64_t)(got >> 32), v);
                }
}

TEST(PixelSsd, InterleavedChromaSumsWrapModulo32Bits) {
    auto ops = portable_ops();
    const int width = 300, height = 300;  // 90000 pairs of 255^2 exceed 2^32
    std::vector<uint8_t> a(2 * width * height, 0), b(2 * width * height, 255);
    for (int i = 1; i < 2 * width * height; i += 2) a[i] = 254;  // V differences of 1
    uint64_t got = ops.ssd_interleaved_uv(a.data(), 2 * width, b.data(), 2 * width, width, height);
    // The U sum is 90000 * 65025 = 5852250000, which leaves 1557282704 after wrapping at 2^32. The
    // bit lost from U must not be carried into V, so V has to read exactly 90000.
    EXPECT_EQ((uint32_t)got, (uint32_t)(90000ull * 65025ull));
    EXPECT_EQ(got >> 32, 90000u);
}

// The entry does not return a variance: it packs the sum of squares above bit 32 and the plain sum
// below, and leaves the final step to its caller.
TEST(PixelSsd, PixelVarianceIsSumOfSquaresAndSum) {
    auto ops = portable_ops();
    uint32_t seed = 600;
    for (int index : {zelk::ZELK_BLOCK_16X16, zelk::ZELK_BLOCK_8X8}) {
        // The same index picks the size here and the slot in the table, so kSizes must be ordered
        // like the block constants.
        int n = kSizes[index].width;
        for (int pattern = 0; pattern < kPatternCount; pattern++)
            for (int stride : {16, 32, 37}) {
                auto bp = make_pair(pattern, n, n, stride, stride, seed++);
                uint64_t sum = 0, sqr = 0;
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++) {
                        uint64_t p = bp.p1()[y * stride + x];
                        sum += p;
                        sqr += p * p;
                    }
                // Joining with | equals adding because the halves cannot overlap: the sum is at
                // most 256 * 255 = 65280, and the squares, at most 16646400, survive the shift
                // whole.
                EXPECT_EQ(ops.pixel_variance[index](bp.p1(), stride), sqr << 32 | sum)
                    << n << " " << pattern_name(pattern) << " stride " << stride;
            }
    }
    std::vector<uint8_t> full(16 * 16, 255);
    EXPECT_EQ(ops.pixel_variance[zelk::ZELK_BLOCK_16X16](full.data(), 16), (256ull * 65025 << 32) + 65280);
    // The slot for 16x8 is null, so a caller has to know which sizes exist before calling through
    // this array.
    EXPECT_EQ(ops.pixel_variance[zelk::ZELK_BLOCK_16X8], nullptr);
}

TEST(PixelSsd, DiffVarianceRemovesTheMeanDifference) {
    auto ops = portable_ops();
    uint32_t seed = 700;
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (const auto &strides : kStridePairs) {
            auto bp = make_pair(pattern, 8, 8, strides[0], strides[1], seed++);
            int64_t ssd = oracle_ssd(bp.p1(), bp.stride1, bp.p2(), bp.stride2, 8, 8);
            int64_t sum = 0;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++) sum += diff_at(bp.p1(), bp.stride1, bp.p2(), bp.stride2, x, y);
            uint32_t got_ssd = 0;
            int got = ops.diff_variance_8x8(bp.p1(), bp.stride1, bp.p2(), bp.stride2, &got_ssd);
            EXPECT_EQ(got_ssd, ssd) << pattern_name(pattern);
            // With 64 samples, dividing the squared sum by the count is a shift by 6. If each
            // difference is 3, the sum is 192 and 192 * 192 >> 6 = 576, equal to the SSD of 64 *
            // 9, so the result is 0.
            EXPECT_EQ(got, ssd - (sum * sum >> 6)) << pattern_name(pattern);
        }
    for (int k : {1, -3, 255, -255}) {
        uint8_t a[8 * 16], b[8 * 32];
        // Samples are unsigned, so the sign of k decides which block carries it: for k = -3, a
        // holds 0 and b holds 3. A constant offset must give variance 0 while the SSD remains 64 *
        // k * k.
        for (auto &v : a) v = k > 0 ? (uint8_t)k : 0;
        for (auto &v : b) v = k > 0 ? 0 : (uint8_t)-k;
        uint32_t ssd = 0;
        EXPECT_EQ(ops.diff_variance_8x8(a, 16, b, 32, &ssd), 0) << k;
        EXPECT_EQ(ssd, (uint32_t)(64 * k * k)) << k;
    }
}

// data points into storage, so a copied Plane would still refer to the samples of the original.
// Returning one from make_plane is fine because moving a vector keeps its heap buffer.
struct Plane {
    int stride;
    std::vector<uint8_t> storage;
    uint8_t *data;
};

// A plane at a chosen misalignment from a 64-byte boundary.
Plane make_plane(int width, int height, int stride, int misalign, std::mt19937 &rng) {
    Plane p;
    p.stride = stride;
    // The 128 spare bytes cover up to 63 lost to rounding plus the misalignment, which is at most
    // 8 in these tests, so stride * height bytes from data stay inside the storage.
    p.storage.resize((size_t)stride * height + 128);
    for (auto &v : p.storage) v = (uint8_t)rng();
    // Rounds up to a multiple of 64 by adding 63 and clearing the low six bits: 0x1041 becomes
    // 0x1080.
    uintptr_t base = ((uintptr_t)p.storage.data() + 63) & ~(uintptr_t)63;
    p.data = (uint8_t *)base + misalign;
    (void)width;
    return p;
}

// Widths and heights on both sides of 8 and 16 leave strips at the right and bottom edges. The
// padding is random too, so a skipped, repeated or outside sample would very likely change the
// sum.
TEST(PixelSsd, PlaneSsdCoversEverySampleOnce) {
    auto ops = portable_ops();
    std::mt19937 rng(800);
    for (int width : {1, 7, 8, 15, 16, 33, 64, 71})
        for (int height : {1, 7, 8, 15, 16, 24, 33})
            for (auto [stride, misalign] : {std::pair{80, 0}, {96, 0}, {85, 3}, {96, 8}}) {
                auto a = make_plane(width, height, stride, misalign, rng);
                auto b = make_plane(width, height, stride + 16, 0, rng);
                int64_t want = oracle_ssd(a.data, a.stride, b.data, b.stride, width, height);
                EXPECT_EQ((int64_t)zelk::plane_ssd(&ops, a.data, a.stride, b.data, b.stride, width, height), want)
                    << width << "x" << height << " stride " << stride << " misalign " << misalign;
            }
}

TEST(PixelSsd, PlaneSsdOfInterleavedChromaSplitsTheWidth) {
    auto ops = portable_ops();
    std::mt19937 rng(900);
    for (int width : {1, 8, 11, 16, 27})
        for (int height : {1, 5, 8}) {
            auto a = make_plane(2 * width, height, 64, 0, rng);
            auto b = make_plane(2 * width, height, 80, 0, rng);
            BlockPair bp;
            bp.stride1 = a.stride;
            bp.stride2 = b.stride;
            // Whole rows are copied, padding included, so the oracle can index the copies with the
            // strides of the planes.
            bp.buf1.assign(a.data, a.data + (size_t)a.stride * height);
            bp.buf2.assign(b.data, b.data + (size_t)b.stride * height);
            int64_t u, v;
            interleaved_oracle(bp, width, height, &u, &v);
            uint64_t got_u = 0, got_v = 0;
            zelk::plane_ssd_interleaved_uv(&ops, a.data, a.stride, b.data, b.stride, width, height, &got_u, &got_v);
            EXPECT_EQ((int64_t)got_u, u) << width << "x" << height;
            EXPECT_EQ((int64_t)got_v, v) << width << "x" << height;
        }
}

// The slot is asked for whole groups of 8 pairs only; the rest goes to the portable function.
std::vector<std::pair<int, int>> slot_calls;
uint64_t recording_slot(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2, int width,
                        int height) {
    // Logs the size asked for, then the portable function does the work, so the totals can still
    // be checked.
    slot_calls.push_back({width, height});
    return zelk::ssd_interleaved_uv(pix1, stride1, pix2, stride2, width, height);
}

TEST(PixelSsd, PlaneSsdOfInterleavedChromaGivesTheSlotGroupsOfEightPairs) {
    auto ops = portable_ops();
    ops.ssd_interleaved_uv = recording_slot;
    std::vector<uint8_t> a(64 * 4, 1), b(64 * 4, 3);
    uint64_t u = 0, v = 0;
    slot_calls.clear();
    zelk::plane_ssd_interleaved_uv(&ops, a.data(), 64, b.data(), 64, 11, 4, &u, &v);
    // This has to be an ASSERT: with an empty log the test must stop before slot_calls[0] is read.
    ASSERT_EQ(slot_calls.size(), 1u);
    EXPECT_EQ(slot_calls[0], std::make_pair(8, 4));
    // Samples 1 and 3 differ by 2, so a pair adds 4 to each sum: 11 * 4 * 4 = 176. That includes
    // the three pairs per row that bypass the slot, so both partial results must be added.
    EXPECT_EQ(u, 11u * 4 * 4);
    EXPECT_EQ(v, 11u * 4 * 4);
}

// 1200 x 400 pairs of 0 against 255: each sum is far beyond 32 bits and stays exact and apart.
TEST(PixelSsd, PlaneSsdOfInterleavedChromaDoesNotWrap) {
    auto ops = portable_ops();
    const int width = 1203, height = 400, stride = 2 * 1216;
    std::vector<uint8_t> a((size_t)stride * height, 0), b((size_t)stride * height, 255);
    for (size_t i = 1; i < b.size(); i += 2) b[i] = 1;  // V differences of 1
    uint64_t u = 0, v = 0;
    zelk::plane_ssd_interleaved_uv(&ops, a.data(), stride, b.data(), stride, width, height, &u, &v);
    // The total is 1203 * 400 * 65025 = 31290030000, while a 32-bit half holds at most 66051 pairs
    // of this size. The plane therefore cannot be summed by one call of the packed entry. The cast
    // comes first so that the product is formed in 64 bits.
    EXPECT_EQ(u, (uint64_t)width * height * 65025);
    EXPECT_EQ(v, (uint64_t)width * height);
}

}  // namespace
