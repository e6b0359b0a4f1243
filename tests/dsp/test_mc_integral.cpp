// Integral images of the exhaustive search against brute-force block sums.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

// Checks the integral rows and the block sums derived from them against direct pixel sums. build()
// feeds a picture through row by row: a horizontal call extends the running 16-bit sums by one
// pixel row, and once eight rows are present a vertical call turns the row eight above into block
// sums in place. The tests compare these sums, and the running sums themselves, with block_sum()
// or plain loops.
struct Pixels {
    int stride, rows;
    std::vector<uint8_t> pix;
    int block_sum(int x0, int y0, int n) const {
        int s = 0;
        for (int y = y0; y < y0 + n; y++)
            for (int x = x0; x < x0 + n; x++)
                s += pix[y * stride + x];
        return s;
    }
};

Pixels bright_pixels(int stride, int rows, uint32_t seed) {
    std::mt19937 rng(seed);
    Pixels p{stride, rows, std::vector<uint8_t>((size_t)stride * rows)};
    // Mostly near 255, so that the running sums wrap around 2^16 many times.
    for (auto &v : p.pix)
        v = (uint8_t)(rng() % 8 ? 255 - (rng() & 15) : rng() & 255);
    return p;
}

// Builds the integral rows one pixel row at a time, as a frame does, and runs the
// vertical sums for the integral row 8 rows above each new one.
template <bool FOUR>
void build(const Pixels &p, std::vector<uint16_t> &integral, std::vector<uint16_t> &sum4) {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    int s = p.stride;
    // One row more than the picture has, because integral row i + 1 covers pixel rows 0 to i and
    // row 0 stands for no pixels at all.
    integral.assign((size_t)s * (p.rows + 1), 0xBEEF);
    sum4.assign((size_t)s * (p.rows + 1), 0xBEEF);
    std::fill(integral.begin(), integral.begin() + s, 0);
    for (int i = 0; i < p.rows; i++) {
        uint8_t *pix = const_cast<uint8_t *>(p.pix.data()) + i * s;
        uint16_t *row = integral.data() + (i + 1) * s;
        if (FOUR)
            mc.integral_row_h4(row, pix, s);
        else
            mc.integral_row_h8(row, pix, s);
        // The first vertical call comes at i = 7, for rows 0 to 8. Row top is overwritten only
        // now, when no later step needs its running sum; the rows below it must still hold theirs.
        int top = i + 1 - 8;
        if (top >= 0) {
            if (FOUR)
                mc.integral_sums_v4(integral.data() + top * s, sum4.data() + top * s, s);
            else
                mc.integral_sums_v8(integral.data() + top * s, s);
        }
    }
}

}  // namespace

TEST(McIntegral, FourWideRowsGiveFourAndEightBlockSums) {
    Pixels p = bright_pixels(48, 90, 21);
    std::vector<uint16_t> integral, sum4;
    build<true>(p, integral, sum4);
    for (int t = 0; t + 8 <= p.rows; t++)
        for (int x = 0; x < p.stride - 8; x++) {
            ASSERT_EQ(sum4[t * p.stride + x], p.block_sum(x, t, 4)) << x << "," << t;
            // Exact although the running sums wrap: an 8x8 sum is at most 64 * 255 = 16320, so a
            // difference taken modulo 65536 recovers it.
            ASSERT_EQ(integral[t * p.stride + x], p.block_sum(x, t, 8)) << x << "," << t;
        }
}

TEST(McIntegral, EightWideRowsGiveEightBlockSums) {
    Pixels p = bright_pixels(40, 60, 22);
    std::vector<uint16_t> integral, sum4;
    build<false>(p, integral, sum4);
    for (int t = 0; t + 8 <= p.rows; t++)
        for (int x = 0; x < p.stride - 8; x++)
            ASSERT_EQ(integral[t * p.stride + x], p.block_sum(x, t, 8)) << x << "," << t;
}

TEST(McIntegral, RowSumsAccumulateDownTheRows) {
    // Eight-wide sums grow by at most 2040 per row, so they can pass 65535 from row 33 on; 40 rows
    // leave room for that.
    Pixels p = bright_pixels(32, 40, 23);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    for (int n : {4, 8}) {
        std::vector<uint16_t> rows((size_t)p.stride * (p.rows + 1), 0);
        for (int i = 0; i < p.rows; i++)
            (n == 4 ? mc.integral_row_h4 : mc.integral_row_h8)(rows.data() + (i + 1) * p.stride,
                                                               p.pix.data() + i * p.stride, p.stride);
        for (int r = 1; r <= p.rows; r++)
            for (int x = 0; x < p.stride - n; x++) {
                // Summed in 32 bits and cut to 16 only in the comparison, which gives the wrapped
                // value the row must hold.
                uint32_t want = 0;
                for (int y = 0; y < r; y++)
                    for (int k = 0; k < n; k++)
                        want += p.pix[y * p.stride + x + k];
                ASSERT_EQ(rows[r * p.stride + x], (uint16_t)want) << n << " wide, row " << r << ", x " << x;
            }
    }
}

TEST(McIntegral, FlatPlaneOfOnes) {
    Pixels p{32, 16, std::vector<uint8_t>(32 * 16, 1)};
    std::vector<uint16_t> integral, sum4;
    build<true>(p, integral, sum4);
    EXPECT_EQ(sum4[0], 16);
    // Each four-wide running sum grows by 4 per row and reaches 32 after eight rows; the sums at
    // columns 0 and 4 together make 64.
    EXPECT_EQ(integral[0], 64);
}
