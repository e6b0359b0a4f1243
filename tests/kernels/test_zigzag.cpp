// Coefficient-scan kernels: every flag set this processor runs, frame and field sets, against
// the portable table; the documented edge cases; the table fill order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/x86/zigzag.h"
#include "dsp/zigzag.h"
#include "kernel_flags.h"

namespace {

using namespace zelk;

// Checks each scan kernel by running it and the table built for CPU flags 0 on identical input,
// then comparing outputs byte for byte. tables() supplies the distinct tables per scan kind, so
// the comparing tests loop over tables rather than flag sets. Output buffers start from the same
// fill pattern, which makes a missing or stray write show up as a difference. The edge-case test
// uses fixed expected values instead, and the last test compares only function pointers. Random
// inputs come from fixed seeds, so a failure repeats on the next run.
constexpr int kSrcStride = 16, kDstStride = 32;

// Pairs a filled table with the name of the first flag set that produced it, which SCOPED_TRACE
// prints when a comparison fails.
struct Table {
    zelk_zigzag_ops ops;
    std::string name;
};

// Distinct tables of the runnable flag sets for one scan kind.
std::vector<Table> tables(int interlaced) {
    std::vector<Table> out;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        zelk_zigzag_ops ops;
        // The tables are compared with memcmp below, so bytes that zigzag_ops_init might leave
        // alone must have a known value. Without the clearing, two equal tables could look
        // different.
        memset(&ops, 0, sizeof(ops));
        zigzag_ops_init(set.cpu, &ops, interlaced);
        bool seen = false;
        for (const auto &t : out)
            seen |= !memcmp(&t.ops, &ops, sizeof(ops));
        // A flag set whose table equals an earlier one is dropped, so its kernels are not run
        // again under another name. The comparison stays within one scan kind, because out is
        // built anew on each call.
        if (!seen)
            out.push_back({ops, set.name + (interlaced ? " field" : " frame")});
    }
    return out;
}

// Kind 0 gives random values, kind 1 gives 1 to n, kind 2 the int16_t maximum and any other kind
// the minimum. In kind 1 the coefficients all differ, so a swapped pair cannot go unnoticed. Only
// kind 0 draws from rng, which is why callers repeat only that kind.
void fill_coefs(int16_t *c, int n, int kind, std::mt19937 &rng) {
    for (int i = 0; i < n; i++)
        c[i] = kind == 0 ? (int16_t)rng() : kind == 1 ? (int16_t)(i + 1) : kind == 2 ? 32767 : -32768;
}

TEST(ZigzagKernels, ScansMatchPortable) {
    std::mt19937 rng(11);
    for (int interlaced : {0, 1}) {
        zelk_zigzag_ops ref;
        zigzag_ops_init(0, &ref, interlaced);
        for (const auto &t : tables(interlaced)) {
            SCOPED_TRACE(t.name);
            for (int kind = 0; kind < 4; kind++)
                for (int rep = 0; rep < (kind == 0 ? 20 : 1); rep++) {
                    alignas(16) int16_t dct[64], a[64], b[64];
                    fill_coefs(dct, 64, kind, rng);
                    // Both outputs begin with the same bytes and all 64 entries are compared, so
                    // an entry that one side writes and the other skips is caught, unless the
                    // written value happens to be 0x5555.
                    memset(a, 0x55, sizeof(a));
                    memset(b, 0x55, sizeof(b));
                    t.ops.scan8x8(a, dct);
                    ref.scan8x8(b, dct);
                    ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "scan8x8";
                    // The fill is renewed because the 8x8 scan has just overwritten both buffers.
                    // The 4x4 scan takes its input from the start of the same dct array.
                    memset(a, 0x55, sizeof(a));
                    memset(b, 0x55, sizeof(b));
                    t.ops.scan4x4(a, dct);
                    ref.scan4x4(b, dct);
                    ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "scan4x4";  // also nothing past 16
                }
        }
    }
}

// The values index kPatternNames, so both lists must keep the same order. kPatternCount stays last
// as the loop bound and has no name.
enum Pattern { kEqual, kZeroVsFull, kFullVsZero, kAlternating, kDcOnly, kRandom, kPatternCount };
const char *const kPatternNames[] = {"equal", "zero-vs-full", "full-vs-zero", "alternating", "dc-only", "random"};

TEST(ZigzagKernels, ScannedDifferencesMatchPortable) {
    std::mt19937 rng(22);
    for (int interlaced : {0, 1}) {
        zelk_zigzag_ops ref;
        zigzag_ops_init(0, &ref, interlaced);
        for (const auto &t : tables(interlaced)) {
            SCOPED_TRACE(t.name);
            for (int pattern = 0; pattern < kPatternCount; pattern++) {
                SCOPED_TRACE(kPatternNames[pattern]);
                for (int rep = 0; rep < (pattern == kRandom ? 30 : 1); rep++) {
                    // One macroblock, blocks at every 4x4 (and 8x8) position; the buffers end
                    // right after the last row's 16 pixels.
                    std::vector<uint8_t> src(kSrcStride * 16), pred(kDstStride * 15 + 16);
                    // Both buffers are filled for the whole macroblock before any kernel runs. The
                    // bytes between the 16-pixel rows of pred stay 0 from the vector's
                    // construction.
                    for (int y = 0; y < 16; y++)
                        for (int x = 0; x < 16; x++) {
                            // Prediction starts equal to source, which is all kEqual needs; the
                            // other patterns overwrite one or both. kAlternating gives differences
                            // of -255 at (0, 0) and +255 at (1, 0). kDcOnly flips the lowest bit
                            // of the top left pixel in each 4x4 block, so a source of 6 meets a
                            // prediction of 7 and differs by -1.
                            uint8_t s = (uint8_t)rng(), p = s;
                            if (pattern == kZeroVsFull)
                                s = 0, p = 255;
                            else if (pattern == kFullVsZero)
                                s = 255, p = 0;
                            else if (pattern == kAlternating)
                                s = ((x + y) & 1) ? 255 : 0, p = 255 - s;
                            else if (pattern == kDcOnly)
                                p = (x % 4 || y % 4) ? s : (uint8_t)(s ^ 1);
                            else if (pattern == kRandom)
                                p = (rng() % 4) ? s : (uint8_t)rng();  // sparse differences too
                            src[kSrcStride * y + x] = s;
                            pred[kDstStride * y + x] = p;
                        }
                    // This visits sixteen 4x4 positions and then four 8x8 positions. The blocks at
                    // the right and bottom edges matter most, as they touch the last bytes of the
                    // vectors.
                    for (int size : {4, 8})
                        for (int y = 0; y + size <= 16; y += size)
                            for (int x = 0; x + size <= 16; x += size) {
                                SCOPED_TRACE(::testing::Message() << size << "x" << size << " at " << x << "," << y);
                                const uint8_t *s = src.data() + kSrcStride * y + x;
                                // The kernels write the source pixels back into the prediction, so
                                // each side needs its own copy. pred itself is never changed, and
                                // each block therefore starts from the original differences.
                                std::vector<uint8_t> pa = pred, pb = pred;
                                uint8_t *a_pred = pa.data() + kDstStride * y + x;
                                uint8_t *b_pred = pb.data() + kDstStride * y + x;
                                alignas(16) int16_t a[64], b[64];
                                memset(a, 0x55, sizeof(a));
                                memset(b, 0x55, sizeof(b));
                                if (size == 8) {
                                    ASSERT_EQ(t.ops.scan_diff8x8(a, s, a_pred), ref.scan_diff8x8(b, s, b_pred));
                                    ASSERT_EQ(memcmp(a, b, sizeof(a)), 0);
                                    // Comparing the entire vectors, not just the block, also
                                    // reveals writes to neighbouring blocks or to the gap between
                                    // rows.
                                    ASSERT_EQ(pa, pb);
                                    continue;
                                }
                                ASSERT_EQ(t.ops.scan_diff4x4(a, s, a_pred), ref.scan_diff4x4(b, s, b_pred));
                                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "scan_diff4x4";
                                ASSERT_EQ(pa, pb) << "scan_diff4x4";
                                // The previous call has replaced the predicted pixels, and a
                                // second run on them would see no differences. The copies are
                                // restored and the pointers taken again from the vectors.
                                pa = pred, pb = pred;
                                a_pred = pa.data() + kDstStride * y + x;
                                b_pred = pb.data() + kDstStride * y + x;
                                // The two dc values start at the same marker as the level buffers,
                                // so a kernel that fails to store dc differs from the reference
                                // unless the true value is 0x5555.
                                int16_t dc_a = 0x5555, dc_b = 0x5555;
                                memset(a, 0x55, sizeof(a));
                                memset(b, 0x55, sizeof(b));
                                ASSERT_EQ(t.ops.scan_diff4x4_ac(a, s, a_pred, &dc_a),
                                          ref.scan_diff4x4_ac(b, s, b_pred, &dc_b));
                                ASSERT_EQ(dc_a, dc_b);
                                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "scan_diff4x4_ac";
                                ASSERT_EQ(pa, pb) << "scan_diff4x4_ac";
                            }
                }
            }
        }
    }
}

// Only frame tables are walked here, with the frame table for flags 0 as reference. Kinds 0 and 1
// are random and repeat 40 times; the others are constant and run once.
TEST(ZigzagKernels, SplitForCavlcMatchesPortable) {
    std::mt19937 rng(33);
    zelk_zigzag_ops ref;
    zigzag_ops_init(0, &ref, 0);
    for (const auto &t : tables(0)) {
        SCOPED_TRACE(t.name);
        for (int kind = 0; kind < 6; kind++)
            for (int rep = 0; rep < (kind < 2 ? 40 : 1); rep++) {
                alignas(16) int16_t level[64];
                for (int i = 0; i < 64; i++) {
                    switch (kind) {
                    case 0: level[i] = (int16_t)rng(); break;
                    // A coefficient is nonzero about once in 12, so a list of 16 comes out empty
                    // roughly a quarter of the time. That exercises both flag values within the
                    // same call.
                    case 1: level[i] = (rng() % 12) ? 0 : (int16_t)rng(); break;  // some lists empty
                    case 2: level[i] = 0; break;
                    case 3: level[i] = 32767; break;
                    case 4: level[i] = -32768; break;
                    // 256 is 0x0100, so a nonzero test that looked only at the low byte of each
                    // coefficient would wrongly report this list as empty.
                    default: level[i] = (i % 4 == 2) ? 256 : 0; break;  // one list, low bytes zero
                    }
                }
                alignas(16) int16_t a[4][16], b[4][16];
                uint8_t nnz_a[16], nnz_b[16];
                // The split sets only some of these bytes, as the edge-case test shows with
                // nnz[2]. Comparing all 16 after an equal fill checks that the remaining ones are
                // left alone.
                memset(nnz_a, 0x77, sizeof(nnz_a));
                memset(nnz_b, 0x77, sizeof(nnz_b));
                t.ops.split8x8_for_cavlc(a, level, nnz_a);
                ref.split8x8_for_cavlc(b, level, nnz_b);
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0);
                ASSERT_EQ(memcmp(nnz_a, nnz_b, sizeof(nnz_a)), 0);
            }
    }
}

// Expected values are written out here, so a mistake shared by the portable code and a kernel is
// still found. The portable table is tested as well if a runnable flag set selects it.
TEST(ZigzagKernels, EdgeCasesInEveryTable) {
    // Entry n is the dct index expected at scan position n. Because dct[i] is set to i, the
    // scanned levels must reproduce the array itself: level[1] is 4 for frame and 1 for field.
    const uint8_t frame4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    const uint8_t field4[16] = {0, 1, 4, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int interlaced : {0, 1})
        for (const auto &t : tables(interlaced)) {
            SCOPED_TRACE(t.name);
            alignas(16) int16_t dct[16], level[16];
            for (int i = 0; i < 16; i++)
                dct[i] = (int16_t)i;
            t.ops.scan4x4(level, dct);
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(level[i], (interlaced ? field4 : frame4)[i]);

            // Equal source and prediction: 0, all levels 0, prediction equals source.
            std::vector<uint8_t> src(kSrcStride * 4), pred(kDstStride * 3 + 4);
            // Pixels run from 0 to 123 (40 * 3 + 3), so they fit a byte and are all different, and
            // a misplaced pixel is visible.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    src[kSrcStride * y + x] = pred[kDstStride * y + x] = (uint8_t)(40 * y + x);
            // The nonzero fill ensures that the zeros checked below were written by the kernel.
            memset(level, 0x55, sizeof(level));
            EXPECT_EQ(t.ops.scan_diff4x4(level, src.data(), pred.data()), 0);
            for (int16_t l : level)
                EXPECT_EQ(l, 0);
            // Only the (0, 0) difference: the AC form returns 0 and stores it to dc.
            pred[0] = (uint8_t)(src[0] + 7);
            // The previous call left prediction equal to source, so changing pred[0] makes the
            // only difference. src[0] is 0 and pred[0] is 7; source minus prediction gives -7,
            // which is expected in dc with its sign.
            int16_t dc = 0;
            EXPECT_EQ(t.ops.scan_diff4x4_ac(level, src.data(), pred.data(), &dc), 0);
            EXPECT_EQ(dc, -7);
            EXPECT_EQ(level[0], 0);
            // The source must be copied into the prediction even when the return value is 0,
            // including the pixel whose difference went to dc.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    EXPECT_EQ(pred[kDstStride * y + x], src[kSrcStride * y + x]);

            // split8x8_for_cavlc with only level[5]: dst[1][1], flags 0, 1, 0, 0.
            alignas(16) int16_t l64[64] = {}, dst[4][16];
            // Coefficients are dealt out in turn to four lists: 5 % 4 = 1 selects the list and 5 /
            // 4 = 1 the place in it.
            l64[5] = -3;
            uint8_t nnz[16];
            memset(nnz, 9, sizeof(nnz));
            t.ops.split8x8_for_cavlc(dst, l64, nnz);
            EXPECT_EQ(dst[1][1], -3);
            // The four flags form a 2x2 square in rows of 8 bytes: 0 and 1 above, 8 and 9 below.
            // Byte 2 lies outside it and must keep its fill of 9.
            EXPECT_EQ(nnz[0], 0);
            EXPECT_EQ(nnz[1], 1);
            EXPECT_EQ(nnz[8], 0);
            EXPECT_EQ(nnz[9], 0);
            EXPECT_EQ(nnz[2], 9);
        }
}

// Checks which function lands in each slot as flags are added. No kernel is called, so flags that
// the running processor lacks can be tested too. Here f holds the frame table and i the field
// table.
TEST(ZigzagKernels, FillOrder) {
    // Each set includes the one before it, as real processors report them, so a newer kernel has
    // to win over an older one that also qualifies.
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    const uint32_t sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    zelk_zigzag_ops f, i;

    zigzag_ops_init(0, &f, 0);
    zigzag_ops_init(0, &i, 1);
    EXPECT_EQ(f.scan8x8, scan8x8_frame_portable);
    EXPECT_EQ(f.scan4x4, scan4x4_frame_portable);
    EXPECT_EQ(f.scan_diff8x8, scan_diff8x8_frame_portable);
    EXPECT_EQ(f.scan_diff4x4, scan_diff4x4_frame_portable);
    EXPECT_EQ(f.scan_diff4x4_ac, scan_diff4x4_ac_frame_portable);
    EXPECT_EQ(f.split8x8_for_cavlc, split8x8_for_cavlc_portable);
    EXPECT_EQ(i.scan8x8, scan8x8_field_portable);
    EXPECT_EQ(i.scan4x4, scan4x4_field_portable);
    EXPECT_EQ(i.scan_diff4x4, scan_diff4x4_field_portable);
    EXPECT_EQ(i.scan_diff4x4_ac, scan_diff4x4_ac_field_portable);

    // MMX alone replaces the 4x4 frame scan and the split, while the 8x8 frame scan stays
    // portable.
    zigzag_ops_init(ZELK_CPU_MMX, &f, 0);
    EXPECT_EQ(f.scan4x4, scan4x4_frame_mmx);
    EXPECT_EQ(f.scan8x8, scan8x8_frame_portable);
    EXPECT_EQ(f.split8x8_for_cavlc, split8x8_for_cavlc_mmx);

    zigzag_ops_init(sse2, &f, 0);
    zigzag_ops_init(sse2, &i, 1);
    EXPECT_EQ(f.scan8x8, scan8x8_frame_portable);  // the frame 8x8 kernel starts at SSSE3
    EXPECT_EQ(i.scan8x8, scan8x8_field_mmx2);
    EXPECT_EQ(i.scan4x4, scan4x4_field_mmx2);
    // The fast-SSE2 flag must not bring the 8x8 frame kernel in early.
    zigzag_ops_init(sse2 | ZELK_CPU_SSE2FAST, &f, 0);
    EXPECT_EQ(f.scan8x8, scan8x8_frame_portable);

    zigzag_ops_init(ssse3, &f, 0);
    zigzag_ops_init(ssse3, &i, 1);
    EXPECT_EQ(f.scan8x8, scan8x8_frame_ssse3);
    EXPECT_EQ(f.scan4x4, scan4x4_frame_mmx);  // needs FastShuffle too
    EXPECT_EQ(f.scan_diff4x4, scan_diff4x4_frame_ssse3);
    EXPECT_EQ(f.scan_diff4x4_ac, scan_diff4x4_ac_frame_ssse3);
    // The 8x8 difference scan stays portable for both scan kinds even at this level, unlike the
    // 4x4 forms.
    EXPECT_EQ(f.scan_diff8x8, scan_diff8x8_frame_portable);
    EXPECT_EQ(i.scan8x8, scan8x8_field_mmx2);
    EXPECT_EQ(i.scan_diff4x4, scan_diff4x4_field_ssse3);
    EXPECT_EQ(i.scan_diff4x4_ac, scan_diff4x4_ac_field_ssse3);
    EXPECT_EQ(i.scan_diff8x8, scan_diff8x8_field_portable);

    // Adding FastShuffle moves the 4x4 frame scan from MMX to SSSE3, but the field scan keeps its
    // MMX2 kernel.
    zigzag_ops_init(ssse3 | ZELK_CPU_FASTSHUFFLE, &f, 0);
    zigzag_ops_init(ssse3 | ZELK_CPU_FASTSHUFFLE, &i, 1);
    EXPECT_EQ(f.scan4x4, scan4x4_frame_ssse3);
    EXPECT_EQ(i.scan4x4, scan4x4_field_mmx2);
    EXPECT_EQ(f.split8x8_for_cavlc, split8x8_for_cavlc_sse2);
    EXPECT_EQ(i.split8x8_for_cavlc, split8x8_for_cavlc_sse2);
    // FastShuffle alone picks the fast-shuffle split, which needs only SSE2.
    zigzag_ops_init(mmx2 | ZELK_CPU_FASTSHUFFLE, &f, 0);
    // The flags passed here do not include SSE2, so this pins the choice to the FastShuffle bit
    // alone.
    EXPECT_EQ(f.split8x8_for_cavlc, split8x8_for_cavlc_sse2);
}

}  // namespace
