// Coefficient scans against the standard's scan tables, scanned differences, the CAVLC split
// of 8x8 blocks, and the table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/h264_tables.h"
#include "dsp/zigzag.h"

namespace {

// Runs the scan functions of zelk_zigzag_ops on seeded random blocks and compares each result with
// a plain loop over the standard's (x, y) tables. The first two tests walk the scans array, where
// one row supplies block size, coordinate table and field mode together, and table() builds the
// matching set of functions. The later tests check how an 8x8 block is dealt into four lists and
// which functions the table holds. Source blocks have a stride of 16 and predictions a stride of
// 32, so a call that confuses the two strides fails.
constexpr int SRC = 16;
constexpr int DST = 32;

// A scan of the standard: scan position -> (x, y).
struct Scan {
    const char *name;
    // Side of the block. It also selects between the 4x4 and 8x8 functions, and the loops read n *
    // n rows of xy.
    int n;
    const uint8_t (*xy)[2];
    int field;
};
const Scan scans[] = {
    {"4x4 zig-zag", 4, zelk::h264::scan_4x4_frame, 0},
    {"4x4 field", 4, zelk::h264::scan_4x4_field, 1},
    {"8x8 zig-zag", 8, zelk::h264::scan_8x8_frame, 0},
    {"8x8 field", 8, zelk::h264::scan_8x8_field, 1},
};

// Passes 0 as cpu flags, so the tests that call this run the portable functions.
zelk::zelk_zigzag_ops table(int field) {
    zelk::zelk_zigzag_ops ops;
    zelk::zigzag_ops_init(0, &ops, field);
    return ops;
}

TEST(Zigzag, ScansFollowTheStandardTablesInTheTransposedLayout) {
    std::mt19937 rng(1);
    for (const auto &s : scans) {
        SCOPED_TRACE(s.name);
        auto ops = table(s.field);
        for (int rep = 0; rep < 20; rep++) {
            alignas(16) int16_t dct[64], level[64];
            // Casting the raw generator output covers the whole int16_t range, negative values
            // included. All 64 entries are filled even for a 4x4 scan, which is checked on the
            // first 16.
            for (auto &v : dct)
                v = static_cast<int16_t>(rng());
            if (s.n == 4)
                ops.scan4x4(level, dct);
            else
                ops.scan8x8(level, dct);
            for (int k = 0; k < s.n * s.n; k++) {
                int x = s.xy[k][0], y = s.xy[k][1];
                // Coefficients are stored column by column, so x is multiplied by the side. In the
                // 4x4 zig-zag, position 1 is (1, 0) and must come from dct[4 * 1 + 0] = dct[4],
                // which is the second entry of the order listed below.
                ASSERT_EQ(level[k], dct[s.n * x + y]) << "scan position " << k;
            }
        }
    }
    // The orders as stated: the frame scans run along anti-diagonals.
    auto is_prefix = [](const auto &order, std::vector<int> head, std::vector<int> tail) {
        for (size_t i = 0; i < head.size(); i++)
            if (order[i] != head[i])
                return false;
        // The tail is matched against the end of the order: 6 values in an order of 64 start at
        // index 58. An empty tail passes without a comparison.
        for (size_t i = 0; i < tail.size(); i++)
            if (order[order.size() - tail.size() + i] != tail[i])
                return false;
        return true;
    };
    EXPECT_TRUE(is_prefix(zelk::scan_order_4x4[0], {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15}, {}));
    EXPECT_TRUE(is_prefix(zelk::scan_order_4x4[1], {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}));
    EXPECT_TRUE(is_prefix(zelk::scan_order_8x8[0], {0, 8, 1, 2, 9, 16, 24, 17, 10, 3}, {47, 54, 61, 62, 55, 63}));
    EXPECT_TRUE(is_prefix(zelk::scan_order_8x8[1], {0, 1, 2, 8, 9, 3, 4, 10, 16, 11}, {55, 58, 59, 60, 61, 62, 63}));
    // Row plus column numbers the anti-diagonal and must not fall from one position to the next.
    // Equal sums are allowed within a diagonal: 47, 54 and 61 all give 12, then 62 gives 13.
    for (int k = 1; k < 64; k++) {
        int a = zelk::scan_order_8x8[0][k - 1], b = zelk::scan_order_8x8[0][k];
        EXPECT_LE((a >> 3) + (a & 7), (b >> 3) + (b & 7));
    }
}

TEST(Zigzag, ScannedDifferencesCopyTheSourceAndReportNonZero) {
    std::mt19937 rng(2);
    for (const auto &s : scans) {
        SCOPED_TRACE(s.name);
        auto ops = table(s.field);
        for (int rep = 0; rep < 60; rep++) {
            // Both prediction buffers span 8 full rows of 32 even for a 4x4 block, so a write to
            // the right of the block or below it can be seen.
            alignas(16) uint8_t src[SRC * 8], pred[DST * 8], before[DST * 8];
            for (int i = 0; i < DST * 8; i++)
                pred[i] = static_cast<uint8_t>(rng());
            for (int i = 0; i < SRC * 8; i++)
                src[i] = static_cast<uint8_t>(rng());
            int kind = rep % 3;  // 0 random, 1 equal, 2 one difference
            // Kinds 1 and 2 both start from a source block equal to the prediction; kind 2 then
            // changes one sample.
            for (int y = 0; y < s.n; y++)
                for (int x = 0; x < s.n; x++)
                    if (kind)
                        src[SRC * y + x] = pred[DST * y + x];
            int dx = static_cast<int>(rng() % s.n), dy = static_cast<int>(rng() % s.n);
            // Flipping the lowest bit changes the sample by exactly 1 and cannot wrap, so a single
            // level becomes 1 or -1.
            if (kind == 2)
                src[SRC * dy + dx] ^= 1;
            // The call overwrites pred with the source, so the expected differences need this copy
            // of the old prediction.
            memcpy(before, pred, sizeof(pred));

            alignas(16) int16_t level[64];
            int nonzero = s.n == 4 ? ops.scan_diff4x4(level, src, pred) : ops.scan_diff8x8(level, src, pred);
            bool any = false;
            for (int k = 0; k < s.n * s.n; k++) {
                int x = s.xy[k][0], y = s.xy[k][1];
                // Samples are addressed as row times stride plus column here, unlike the
                // transposed coefficients of the first test.
                ASSERT_EQ(level[k], src[SRC * y + x] - before[DST * y + x]);
                any |= level[k] != 0;
            }
            EXPECT_EQ(nonzero, any ? 1 : 0);
            // Random blocks are expected to differ somewhere; the fixed seed makes that outcome
            // repeatable.
            EXPECT_EQ(nonzero, kind == 1 ? 0 : 1);
            // The block of the prediction now holds the source; nothing else changed.
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < DST; x++)
                    ASSERT_EQ(pred[DST * y + x], x < s.n && y < s.n ? src[SRC * y + x] : before[DST * y + x]);

            if (s.n != 4)
                continue;
            // The AC form: (0, 0) goes to dc, level[0] is 0, the result covers 1..15.
            memcpy(pred, before, sizeof(pred));
            alignas(16) int16_t ac[16];
            // An 8-bit difference lies in -255..255, so this start value exposes a call that never
            // writes dc.
            int16_t dc = 12345;
            int ac_nonzero = ops.scan_diff4x4_ac(ac, src, pred, &dc);
            EXPECT_EQ(dc, src[0] - before[0]);
            EXPECT_EQ(ac[0], 0);
            bool any_ac = false;
            // Starts at 1 because level[0] holds the DC difference in the full scan, while ac[0]
            // is 0.
            for (int k = 1; k < 16; k++) {
                EXPECT_EQ(ac[k], level[k]);
                any_ac |= ac[k] != 0;
            }
            EXPECT_EQ(ac_nonzero, any_ac ? 1 : 0);
            // With the change at (0, 0) the full scan returned 1, but the AC form has to return 0
            // although dc is 1 or -1.
            if (kind == 2 && dx == 0 && dy == 0) {
                EXPECT_EQ(ac_nonzero, 0);  // only the DC differs
                EXPECT_NE(dc, 0);
            }
            // The DC sample is copied into the prediction too, even though its difference is
            // reported separately.
            for (int y = 0; y < 4; y++)
                EXPECT_EQ(0, memcmp(pred + DST * y, src + SRC * y, 4));
        }
    }
}

TEST(Zigzag, Split8x8DealsLevelsAsCavlcCodesThem) {
    // CAVLC codes an 8x8 block as four 4x4 lists: level4x4[i4x4][i] = level8x8[4 * i + i4x4].
    auto ops = table(0);
    std::mt19937 rng(3);
    for (int rep = 0; rep < 200; rep++) {
        alignas(16) int16_t level[64], dst[4][16];
        // A level is kept only when the draw is divisible by 3, so about two thirds are zero.
        for (auto &v : level)
            v = static_cast<int16_t>(rng() % 3 ? 0 : static_cast<int16_t>(rng()));
        // A list of 16 such levels would be all zero by chance only about 0.15% of the time, so
        // clearing one on purpose makes a count of 0 occur regularly.
        int empty = static_cast<int>(rng() % 5);  // clear one list (4: none)
        for (int i = 0; i < 16 && empty < 4; i++)
            level[4 * i + empty] = 0;
        uint8_t nnz[24];
        // 0xaa is neither 0 nor 1, so an entry that was not written can be told from a result.
        memset(nnz, 0xaa, sizeof(nnz));
        // The offset of 3 leaves guard bytes before, between and after the entries written, which
        // are 3, 4, 11 and 12.
        ops.split8x8_for_cavlc(dst, level, nnz + 3);
        for (int i4x4 = 0; i4x4 < 4; i4x4++) {
            bool any = false;
            for (int i = 0; i < 16; i++) {
                ASSERT_EQ(dst[i4x4][i], level[4 * i + i4x4]);
                any |= level[4 * i + i4x4] != 0;
            }
            // Block i4x4 of the 8x8 in raster order, cache rows of 8 entries.
            EXPECT_EQ(nnz[3 + 8 * (i4x4 >> 1) + (i4x4 & 1)], any ? 1 : 0);
        }
        for (int i = 0; i < 24; i++) {
            if (i != 3 && i != 4 && i != 11 && i != 12) {
                EXPECT_EQ(nnz[i], 0xaa);
            }
        }
    }
    // The only non-zero level at 5 lands in list 1, position 1.
    alignas(16) int16_t level[64] = {}, dst[4][16];
    level[5] = -7;
    uint8_t nnz[16] = {};
    ops.split8x8_for_cavlc(dst, level, nnz);
    EXPECT_EQ(dst[1][1], -7);
    EXPECT_EQ(nnz[0], 0);
    EXPECT_EQ(nnz[1], 1);
    EXPECT_EQ(nnz[8], 0);
    EXPECT_EQ(nnz[9], 0);
}

TEST(Zigzag, TableChoosesFrameOrFieldAndHoldsPortableFunctions) {
    // With no flags each slot is portable (which kernels the flags install is tested with
    // the kernels).
    for (uint32_t cpu : {0u}) {
        zelk::zelk_zigzag_ops frame, field;
        zelk::zigzag_ops_init(cpu, &frame, 0);
        zelk::zigzag_ops_init(cpu, &field, 1);
        // Comparing addresses catches a frame function in a field slot directly. The split is the
        // same function in both tables, since it deals levels by index whatever the scan was.
        EXPECT_EQ(frame.scan8x8, &zelk::scan8x8_frame_portable);
        EXPECT_EQ(frame.scan4x4, &zelk::scan4x4_frame_portable);
        EXPECT_EQ(frame.scan_diff8x8, &zelk::scan_diff8x8_frame_portable);
        EXPECT_EQ(frame.scan_diff4x4, &zelk::scan_diff4x4_frame_portable);
        EXPECT_EQ(frame.scan_diff4x4_ac, &zelk::scan_diff4x4_ac_frame_portable);
        EXPECT_EQ(frame.split8x8_for_cavlc, &zelk::split8x8_for_cavlc_portable);
        EXPECT_EQ(field.scan8x8, &zelk::scan8x8_field_portable);
        EXPECT_EQ(field.scan4x4, &zelk::scan4x4_field_portable);
        EXPECT_EQ(field.scan_diff8x8, &zelk::scan_diff8x8_field_portable);
        EXPECT_EQ(field.scan_diff4x4, &zelk::scan_diff4x4_field_portable);
        EXPECT_EQ(field.scan_diff4x4_ac, &zelk::scan_diff4x4_ac_field_portable);
        EXPECT_EQ(field.split8x8_for_cavlc, &zelk::split8x8_for_cavlc_portable);
    }
    // scan4x4 of dct[i] = i.
    alignas(16) int16_t dct[16], level[16];
    // Each coefficient holds its own index, so the scanned output is the scan order itself and can
    // be compared with a literal list.
    for (int i = 0; i < 16; i++)
        dct[i] = static_cast<int16_t>(i);
    table(0).scan4x4(level, dct);
    const int frame[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(level[k], frame[k]);
    table(1).scan4x4(level, dct);
    const int field[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(level[k], field[k]);
}

}  // namespace
