// SAD kernels, multi-candidate and cache-line split kernels, intra SAD scorers and the
// exhaustive-search candidate filters: every flag set this processor runs against the
// portable table, plus the table fill order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/x86/pixel_sad.h"
#include "kernel_flags.h"

namespace {

using namespace zelk;

// index is the block's position in the slot arrays of zelk_pixel_ops. Some tests index kSizes
// itself by slot number to get a name, so the entries of kSizes must stay in the order of the
// ZELK_BLOCK_ values.
struct Size {
    int index, w, h;
    const char *name;
};
const Size kSizes[PIXEL_SIZES] = {{ZELK_BLOCK_16X16, 16, 16, "16x16"}, {ZELK_BLOCK_16X8, 16, 8, "16x8"},
                                  {ZELK_BLOCK_8X16, 8, 16, "8x16"},    {ZELK_BLOCK_8X8, 8, 8, "8x8"},
                                  {ZELK_BLOCK_8X4, 8, 4, "8x4"},       {ZELK_BLOCK_4X8, 4, 8, "4x8"},
                                  {ZELK_BLOCK_4X4, 4, 4, "4x4"}};

// kPatternCount is the loop bound, and kPatternNames is indexed by these values, so a new pattern
// goes before the count and needs a name at the same position.
enum Pattern { kZeros, kFull, kZeroVsFull, kAlternating, kRandom, kPatternCount };
const char *const kPatternNames[] = {"zeros", "full", "zero-vs-full", "alternating", "random"};

// Value of a pattern at (x, y); `second` picks the other block of the pair.
uint8_t pattern_value(int pattern, int x, int y, bool second, std::mt19937 &rng) {
    // Only kZeroVsFull and kAlternating look at `second`. With kZeros and kFull both blocks of a
    // pair are identical and score 0. Only the default branch draws from rng, so the fixed
    // patterns give the same block whatever the seed.
    switch (pattern) {
    case kZeros: return 0;
    case kFull: return 255;
    case kZeroVsFull: return second ? 255 : 0;
    // A checkerboard, inverted for the second block: at (0, 0) the first block has 0 and the
    // second 255, at (1, 0) it is 255 and 0. Blocks taken at the same phase therefore differ by
    // 255 in every sample.
    case kAlternating: return (((x + y) & 1) ^ second) ? 255 : 0;
    default: return (uint8_t)rng();
    }
}

// A 64-byte aligned plane with 64 bytes of slack before and after, for split reads.
struct Plane {
    // The vector is over-allocated by 2 * 64 + 64 bytes. Aligning uses up to 63 of them and the
    // front pad 64, so at least 65 bytes remain after the last row.
    static constexpr int kPad = 64;
    int stride, rows;
    std::vector<uint8_t> mem;
    // Points into mem, at the first byte of the aligned plane. A copied Plane would keep pointing
    // into the storage of the one it was copied from, so the tests construct each Plane in place.
    uint8_t *origin;
    Plane(int stride_, int rows_, int pattern, bool second, uint32_t seed)
        : stride(stride_), rows(rows_), mem((size_t)stride_ * rows_ + 2 * kPad + 64) {
        uintptr_t a = reinterpret_cast<uintptr_t>(mem.data());
        // Rounds the vector's address up to the next 64-byte boundary. With a & 63 = 16 the step
        // is 48; the outer & 63 turns the 64 of an already aligned address into 0. The front pad
        // is a whole line, so origin + o lies at line offset o.
        origin = mem.data() + ((64 - (a & 63)) & 63) + kPad;
        std::mt19937 rng(seed);
        const intptr_t org = origin - mem.data();
        for (intptr_t i = 0; i < (intptr_t)mem.size(); i++) {
            // Division and remainder round toward zero in C++, so a negative offset would give a
            // wrong column. The bytes before origin number at most 127, and four rows are at least
            // 256 bytes at the smallest stride used here, 64. The origin thus has pattern
            // coordinates (0, 4), and the even row shift leaves the checkerboard phase alone.
            const intptr_t off = i - org + 4 * (intptr_t)stride;  // non-negative
            mem[i] = pattern_value(pattern, (int)(off % stride), (int)(off / stride), second, rng);
        }
    }
};

// Source block buffer: 16-byte aligned, stride 16.
struct Enc {
    alignas(64) uint8_t pix[16 * 16];
    Enc(int pattern, uint32_t seed) {
        std::mt19937 rng(seed);
        // Filled row by row with the first block of the pair, while the candidate planes and the
        // reconstruction buffers take the second one.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) pix[16 * y + x] = pattern_value(pattern, x, y, false, rng);
    }
};

// The flag sets whose SAD slots differ: sets that fill the same kernels are tested once.
using SadKey = std::vector<const void *>;
// Collects the slots that these tests exercise, always in the same order, so that two keys compare
// slot by slot. The casts let function pointers of different types share one vector. A slot left
// out of the key would let two flag sets that differ only in that slot count as equal, and the
// second would go untested.
SadKey sad_key(const zelk_pixel_ops &o) {
    SadKey k;
    for (int i = 0; i < PIXEL_SIZES; i++) {
        k.push_back((const void *)o.sad[i]);
        k.push_back((const void *)o.sad_aligned[i]);
        k.push_back((const void *)o.sad_3ref[i]);
        k.push_back((const void *)o.sad_4ref[i]);
        k.push_back((const void *)o.dc_sum_filter[i]);
    }
    k.push_back((const void *)o.intra_sad_3modes_16x16);
    k.push_back((const void *)o.intra_sad_3modes_chroma);
    k.push_back((const void *)o.intra_sad_3modes_4x4);
    k.push_back((const void *)o.intra_sad_3modes_8x8);
    return k;
}

struct Table {
    kernel_test::flag_set set;
    zelk_pixel_ops ops;
};

// Builds a table for each runnable flag set and keeps the first one for each key. The trace
// messages therefore name the first flag set that gave a combination of kernels, not every set
// that shares it.
std::vector<Table> distinct_tables() {
    std::vector<Table> out;
    std::set<SadKey> seen;
    for (const auto &s : kernel_test::runnable_flag_sets()) {
        // The empty braces zero the table before it is filled, so a slot that pixel_ops_init did
        // not write would enter the key as null and not as a leftover value.
        Table t{s, {}};
        pixel_ops_init(s.cpu, &t.ops);
        if (seen.insert(sad_key(t.ops)).second) out.push_back(t);
    }
    return out;
}

// The table for flag word 0, which the tests use as the reference. It is built once, on first use,
// and callers may hold the reference for the rest of the run because the object is static.
const zelk_pixel_ops &portable() {
    static zelk_pixel_ops ops = [] {
        zelk_pixel_ops o;
        pixel_ops_init(0, &o);
        return o;
    }();
    return ops;
}

// Brute force, straight from the definition.
int brute_sad(const uint8_t *a, intptr_t sa, const uint8_t *b, intptr_t sb, int w, int h) {
    // The samples are promoted to int before the subtraction, so a negative difference does not
    // wrap, and the signed strides let a block run upwards in memory. The largest sum, 65,280 for
    // 16x16, is far from overflowing an int.
    int s = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) s += std::abs(a[y * sa + x] - b[y * sb + x]);
    return s;
}

// Candidate line offsets: every split boundary and plain ones.
const int kOffsets[] = {0, 1, 7, 8, 15, 16, 24, 31, 40, 47, 48, 49, 50, 55, 56, 57, 58, 62, 63};

// Single-candidate slots at every offset of both blocks that the slot allows: 16-wide sad
// wants pix1 rows aligned, 16-wide sad_aligned both.
TEST(SadKernelBlock, EverySlotEqualsPortable) {
    const auto tables = distinct_tables();
    const zelk_pixel_ops &ref = portable();
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (int stride : {64, 128, 80, -128}) {
            // The plane is always laid out with a positive stride. A negative one only changes the
            // direction in which the kernels walk through it.
            const int astride = std::abs(stride);
            Plane p2(astride, 40, pattern, true, 100 + pattern);
            Plane p1(astride, 40, pattern, false, 200 + pattern);
            // A 16-row block covers rows 4 to 19 going down, or rows 30 to 15 going up. Both leave
            // room in the 40 rows for the extra column offset of up to 64 + 63 bytes, which at
            // stride 64 reaches into the following rows.
            uint8_t *row2 = p2.origin + (stride < 0 ? 30 * astride : 4 * astride);
            uint8_t *row1 = p1.origin + (stride < 0 ? 30 * astride : 4 * astride);
            for (const auto &t : tables)
                for (const auto &sz : kSizes)
                    for (int o2 : kOffsets)
                        for (int o1 : {0, 16, 3, 9}) {
                            SCOPED_TRACE(testing::Message() << t.set.name << " " << sz.name << " "
                                                            << kPatternNames[pattern] << " stride " << stride
                                                            << " offsets " << o1 << "," << o2);
                            // The start of the row is 64-byte aligned for each stride used, even
                            // 80, since 4 * 80 = 320 = 5 * 64. Adding one full line keeps the
                            // first row of the candidate at line offset o2. At stride 80 each
                            // further row moves on by 16 bytes, so the rows of one block can
                            // differ in whether they cross a line.
                            const uint8_t *a = row1 + o1, *b = row2 + 64 + o2;
                            const int want = ref.sad[sz.index](a, stride, b, stride);
                            // Of the four values of o1, 0 and 16 satisfy the alignment that the
                            // 16-wide slots ask for. The values 3 and 9 reach only the narrower
                            // blocks.
                            if (sz.w < 16 || o1 % 16 == 0) {
                                ASSERT_EQ(t.ops.sad[sz.index](a, stride, b, stride), want) << "sad";
                                // The source-buffer case: pix1 with stride 16.
                                const Enc e(pattern, 7 + o2);
                                ASSERT_EQ(t.ops.sad[sz.index](e.pix, FENC_STRIDE, b, stride),
                                          ref.sad[sz.index](e.pix, FENC_STRIDE, b, stride))
                                    << "sad from the source buffer";
                            }
                            // For 16-wide blocks both offsets must be multiples of 16, which
                            // leaves 0, 16, 24 * 0 aside, and 40 + 8 = 48 from the offset list as
                            // candidates.
                            if (sz.w < 16 || (o1 % 16 == 0 && o2 % 16 == 0)) {
                                ASSERT_EQ(t.ops.sad_aligned[sz.index](a, stride, b, stride), want) << "sad_aligned";
                            }
                        }
        }
}

// 255 against 0 everywhere: 255 per sample, 65,280 for 16x16, no wrap; identical blocks: 0.
TEST(SadKernelBlock, LargestAndZeroScores) {
    Plane zeros(128, 20, kZeros, false, 1), full(128, 20, kFull, false, 1);
    for (const auto &t : distinct_tables())
        for (const auto &sz : kSizes) {
            SCOPED_TRACE(testing::Message() << t.set.name << " " << sz.name);
            // For example 255 * 8 * 4 = 8,160 for 8x4. The 16x16 value, 65,280, still fits an
            // unsigned 16-bit lane but not a signed one, so an accumulator with the wrong
            // signedness would show here.
            const int want = 255 * sz.w * sz.h;
            EXPECT_EQ(t.ops.sad[sz.index](full.origin, 128, zeros.origin + 57, 128), want);
            EXPECT_EQ(t.ops.sad_aligned[sz.index](zeros.origin, 128, full.origin, 128), want);
            // Both blocks come from the same constant plane, so the score is 0 although the second
            // one starts at offset 49, where a 16-wide row crosses into the next line.
            EXPECT_EQ(t.ops.sad[sz.index](full.origin, 128, full.origin + 49, 128), 0);
            int s4[4];
            // The call takes a stride for the candidates only. The source here is a plane with
            // stride 128 and not a source block buffer, which works because the plane holds 255
            // throughout and the step between source rows makes no difference.
            t.ops.sad_4ref[sz.index](full.origin, zeros.origin + 57, zeros.origin + 49, zeros.origin, zeros.origin + 63,
                                     128, s4);
            for (int k = 0; k < 4; k++) EXPECT_EQ(s4[k], want) << k;
        }
}

// Three and four candidates at mixed offsets, so a call mixes splitting and plain candidates.
TEST(SadKernelMulti, EverySlotEqualsPortable) {
    const auto tables = distinct_tables();
    const zelk_pixel_ops &ref = portable();
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (int stride : {64, 192, 80, -64}) {
            const int astride = std::abs(stride);
            Plane p(astride, 48, pattern, true, 300 + pattern);
            // The negative stride starts at row 40, because the candidates begin up to two rows
            // after this point and then run 16 rows upwards. The positive ones start at row 4 and
            // run down.
            uint8_t *row = p.origin + (stride < 0 ? 40 * astride : 4 * astride);
            const Enc e(pattern, 11 + pattern);
            for (const auto &t : tables)
                for (const auto &sz : kSizes)
                    for (int o : kOffsets) {
                        SCOPED_TRACE(testing::Message() << t.set.name << " " << sz.name << " "
                                                        << kPatternNames[pattern] << " stride " << stride
                                                        << " offset " << o);
                        // Four different line offsets come from one value. At strides that are
                        // multiples of 64, o = 8 gives 8, 55, 40 and 57: for 16-wide blocks the
                        // second and fourth cross a line, since 55 + 16 and 57 + 16 exceed 64,
                        // while for 8-wide blocks only the fourth does.
                        const uint8_t *c[4] = {row + o, row + astride + 64 + (63 - o), row + 2 * astride + ((o * 5) & 63),
                                               row + 128 + ((o + 49) & 63)};
                        // A SAD is never negative, so a score that the kernel failed to write
                        // stays at -1 and fails the comparison.
                        int w3[3], w4[4], s3[3] = {-1, -1, -1}, s4[4] = {-1, -1, -1, -1};
                        ref.sad_3ref[sz.index](e.pix, c[0], c[1], c[2], stride, w3);
                        ref.sad_4ref[sz.index](e.pix, c[0], c[1], c[2], c[3], stride, w4);
                        t.ops.sad_3ref[sz.index](e.pix, c[0], c[1], c[2], stride, s3);
                        t.ops.sad_4ref[sz.index](e.pix, c[0], c[1], c[2], c[3], stride, s4);
                        for (int k = 0; k < 3; k++) ASSERT_EQ(s3[k], w3[k]) << "3ref " << k;
                        for (int k = 0; k < 4; k++) ASSERT_EQ(s4[k], w4[k]) << "4ref " << k;
                    }
        }
}

// The split kernels, called directly: every line offset, candidates of a call split or not.
TEST(SadKernelSplit, SingleKernelsAtEveryLineOffset) {
    // Gives the kernels a common signature so that one loop can run them. The lambdas capture
    // nothing, which is what lets them convert to plain function pointers.
    struct Form {
        pixel_cmp_fn fn;
        int w, h;
    };
    // The 8-wide split SADs serve only the multi-candidate forms: all three candidates the same.
    const Form forms[] = {{sad_16x16_cache64_ssse3, 16, 16},
                          {sad_16x8_cache64_ssse3, 16, 8},
                          {[](const uint8_t *enc, intptr_t, const uint8_t *c, intptr_t stride) {
                               int s[3];
                               // The adapter drops its source stride, because the three-candidate
                               // form takes none. Only the first of the three equal scores is
                               // returned; the next test checks each position of the result
                               // separately.
                               sad_3ref_8x16_cache64_mmx2(enc, c, c, c, stride, s);
                               return s[0];
                           },
                           8, 16},
                          {[](const uint8_t *enc, intptr_t, const uint8_t *c, intptr_t stride) {
                               int s[3];
                               sad_3ref_8x8_cache64_mmx2(enc, c, c, c, stride, s);
                               return s[0];
                           },
                           8, 8}};
    // The bit must be present both in what the processor reports and in the test's own cap.
    // Without this check the 16-wide kernels could execute instructions that the processor lacks,
    // or that the cap rules out.
    const bool ssse3 = (cpu_detect_capabilities() & kernel_test::isa_cap() & ZELK_CPU_SSSE3) != 0;
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (int stride : {64, 128, 80, -128}) {
            const int astride = std::abs(stride);
            Plane p(astride, 40, pattern, true, 400 + pattern);
            uint8_t *row = p.origin + (stride < 0 ? 30 * astride : 4 * astride);
            const Enc e(pattern, 500 + pattern);
            for (const auto &f : forms) {
                if (f.w == 16 && !ssse3) continue;
                // Two full lines of offsets. At strides that are multiples of 64 a 16-wide row
                // crosses a line from offset 49 on and an 8-wide row from 57 on. At stride 80 the
                // offset changes per row: starting at 40 the rows lie at 40, 56, 8, 24, so a
                // 16-wide block is split in the second row but not in the first.
                for (int o = 0; o < 128; o++) {
                    const uint8_t *c = row + o;
                    // The expected value comes from the plain loop and not from the portable
                    // table, so these kernels are checked without relying on another kernel.
                    ASSERT_EQ(f.fn(e.pix, FENC_STRIDE, c, stride), brute_sad(e.pix, FENC_STRIDE, c, stride, f.w, f.h))
                        << kPatternNames[pattern] << " " << f.w << "x" << f.h << " stride " << stride << " offset "
                        << o;
                }
            }
        }
}

// Only ref1 splits; all below offset 49; every candidate splits: each score is the SAD of its
// own candidate.
TEST(SadKernelSplit, MultiKernelsWithEveryMixOfSplittingCandidates) {
    struct Form {
        pixel_cmp_x3_fn x3;
        pixel_cmp_x4_fn x4;
        int w, h;
        // Set for the kernels that need the SSSE3 check. It is a separate field because the 8-wide
        // block sizes are served here by both MMX2 and SSE2 kernels, which run without that check.
        bool ssse3;
    };
    const Form forms[] = {
        {sad_3ref_16x16_cache64_ssse3, sad_4ref_16x16_cache64_ssse3, 16, 16, true},
        {sad_3ref_16x8_cache64_ssse3, sad_4ref_16x8_cache64_ssse3, 16, 8, true},
        {sad_3ref_8x16_cache64_mmx2, sad_4ref_8x16_cache64_mmx2, 8, 16, false},
        {sad_3ref_8x8_cache64_mmx2, sad_4ref_8x8_cache64_mmx2, 8, 8, false},
        {sad_3ref_8x16_cache64_sse2, sad_4ref_8x16_cache64_sse2, 8, 16, false},
    };
    const bool ssse3 = (cpu_detect_capabilities() & kernel_test::isa_cap() & ZELK_CPU_SSSE3) != 0;
    // The pairs 48/49 and 56/57 are the last unsplit and first split offsets for 16-wide and
    // 8-wide rows. At 63 only the first byte lies in the first line. Ten values in three positions
    // make 1,000 calls per kernel pair and pattern.
    const int mix[] = {0, 8, 24, 40, 48, 49, 55, 56, 57, 63};
    // The all-zero and all-255 patterns are left out because source and candidates would be equal
    // and every score 0. Random data is what tells the candidates apart: zero against 255 gives
    // each of them the same maximum, so swapped results would not show.
    for (int pattern : {kRandom, kAlternating, kZeroVsFull}) {
        Plane p(128, 48, pattern, true, 600 + pattern);
        const Enc e(pattern, 700 + pattern);
        uint8_t *row = p.origin + 4 * 128;
        for (const auto &f : forms) {
            if (f.ssse3 && !ssse3) continue;
            for (int a : mix)
                for (int b : mix)
                    for (int c : mix) {
                        // The candidates start on different rows, so equal offsets still give
                        // different blocks. The fourth offset follows from the other three instead
                        // of adding a loop: 57, 56 and 63 sum to 176, and 176 & 63 = 48. The added
                        // 64 moves a candidate to the next line without changing its line offset.
                        const uint8_t *r[4] = {row + a, row + 3 * 128 + 64 + b, row + 9 * 128 + c,
                                               row + 6 * 128 + 64 + ((a + b + c) & 63)};
                        int s3[3], s4[4];
                        f.x3(e.pix, r[0], r[1], r[2], 128, s3);
                        f.x4(e.pix, r[0], r[1], r[2], r[3], 128, s4);
                        for (int k = 0; k < 4; k++) {
                            const int want = brute_sad(e.pix, FENC_STRIDE, r[k], 128, f.w, f.h);
                            if (k < 3) {
                                ASSERT_EQ(s3[k], want) << f.w << "x" << f.h << " " << a << "," << b << "," << c;
                            }
                            ASSERT_EQ(s4[k], want) << f.w << "x" << f.h << " " << a << "," << b << "," << c;
                        }
                    }
        }
    }
}

// Intra scorers: a reconstruction buffer (stride 32) whose neighbour row and column are set,
// the block 16-byte aligned at column 16.
struct Dec {
    // One row for the neighbours above, 16 rows for the block and one row below it. The write
    // check in the scorer test compares the whole buffer, so stray writes into any of these rows
    // are noticed.
    alignas(64) uint8_t buf[FDEC_STRIDE * 18];
    // Row 1, column 16: 32 + 16 = 48 bytes into a 64-byte aligned buffer, hence 16-byte aligned.
    // The left neighbours are in column 15, and the block's 16 columns end exactly at the stride.
    uint8_t *block() { return buf + FDEC_STRIDE + 16; }
};

void fill_dec(Dec &d, int pattern, std::mt19937 &rng) {
    // Fills the block itself as well as its neighbours. That matters for the sub-blocks at an
    // offset, whose row above or left column lies inside the 16x16 area.
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < FDEC_STRIDE; x++) d.buf[y * FDEC_STRIDE + x] = pattern_value(pattern, x, y, true, rng);
}

TEST(SadKernelIntra, ScorersEqualPortableAndLeaveTheirInputs) {
    const auto tables = distinct_tables();
    const zelk_pixel_ops &ref = portable();
    std::mt19937 rng(77);
    for (int pattern = 0; pattern < kPatternCount; pattern++)
        for (int round = 0; round < (pattern == kRandom ? 40 : 1); round++) {
            Dec d;
            fill_dec(d, pattern, rng);
            const Enc e(pattern, rng());
            alignas(16) uint8_t edge[ZELK_EDGE_SIZE + 15];
            // The edge is treated as a single row of the pattern, with the byte's index as its x.
            for (auto &v : edge) v = pattern_value(pattern, (int)(&v - edge), 0, true, rng);
            struct Case {
                const char *name;
                // A pointer to member names the slot without choosing a table, so the same entry
                // selects the reference kernel from `ref` and the tested one from `t.ops`.
                pixel_intra_3modes_fn zelk_pixel_ops::*slot;
                int dx, ex;  // block position in dec and enc
            };
            // dx and ex are byte offsets that must describe the same position under two strides:
            // row 8, column 12 is 12 + 8 * 32 in the reconstruction buffer and 12 + 8 * 16 in the
            // source.
            const Case cases[] = {
                {"16x16", &zelk_pixel_ops::intra_sad_3modes_16x16, 0, 0},
                {"chroma", &zelk_pixel_ops::intra_sad_3modes_chroma, 0, 0},
                {"chroma right", &zelk_pixel_ops::intra_sad_3modes_chroma, 8, 8},
                {"4x4", &zelk_pixel_ops::intra_sad_3modes_4x4, 0, 0},
                {"4x4 at x=4", &zelk_pixel_ops::intra_sad_3modes_4x4, 4, 4},
                {"4x4 at x=12, row 8", &zelk_pixel_ops::intra_sad_3modes_4x4, 12 + 8 * FDEC_STRIDE, 12 + 8 * 16},
            };
            for (const auto &t : tables) {
                SCOPED_TRACE(testing::Message() << t.set.name << " " << kPatternNames[pattern] << " round " << round);
                for (const auto &c : cases) {
                    // Each call gets its own copy of the buffer, so anything the reference writes
                    // cannot reach the tested kernel, and the untouched `d` remains to compare
                    // against.
                    Dec want_dec = d, got_dec = d;
                    int want[3], got[3] = {-1, -1, -1};
                    (ref.*c.slot)(e.pix + c.ex, want_dec.block() + c.dx, want);
                    (t.ops.*c.slot)(e.pix + c.ex, got_dec.block() + c.dx, got);
                    for (int k = 0; k < 3; k++) ASSERT_EQ(got[k], want[k]) << c.name << " score " << k;
                    // The no-write rule is checked only where the slot differs from the portable
                    // one. The portable scorers are thus free to change the buffer they are given.
                    if (t.ops.*c.slot != ref.*c.slot) {
                        ASSERT_EQ(std::memcmp(got_dec.buf, d.buf, sizeof d.buf), 0) << c.name << " wrote dec";
                    }
                }
                // The top-left corners of the four 8x8 quadrants of the source: 8 * 16 = 128 is
                // row 8, and 136 is row 8, column 8.
                for (int off : {0, 8, 8 * 16, 8 * 16 + 8}) {
                    int want[3], got[3] = {-1, -1, -1};
                    uint8_t edge_copy[sizeof edge];
                    std::memcpy(edge_copy, edge, sizeof edge);
                    ref.intra_sad_3modes_8x8(e.pix + off, edge, want);
                    // The tested kernel works on a copy of the edge, so a write to it shows up in
                    // the comparison with the original.
                    t.ops.intra_sad_3modes_8x8(e.pix + off, edge_copy, got);
                    for (int k = 0; k < 3; k++) ASSERT_EQ(got[k], want[k]) << "8x8 at " << off << " score " << k;
                    ASSERT_EQ(std::memcmp(edge_copy, edge, sizeof edge), 0) << "8x8 wrote the edge";
                }
            }
        }
}

// Values straight from the prediction equations.
TEST(SadKernelIntra, PredictionValuesAndScoreOrder) {
    for (const auto &t : distinct_tables()) {
        SCOPED_TRACE(t.set.name);
        // 16x16: source 255, neighbours 0: V, H and DC (0) all score 65,280.
        {
            Dec d;
            std::memset(d.buf, 0, sizeof d.buf);
            Enc e(kFull, 0);
            int s[3];
            t.ops.intra_sad_3modes_16x16(e.pix, d.block(), s);
            for (int k = 0; k < 3; k++) EXPECT_EQ(s[k], 65280) << k;
        }
        // 4x4 DC: neighbours summing to 12 predict 2, to 11 predict 1; the source is 0, so the
        // DC score is 16 times the prediction. V and H score the neighbours themselves.
        for (int total : {12, 11}) {
            Dec d;
            std::memset(d.buf, 0, sizeof d.buf);
            uint8_t *b = d.block();
            // The top row sums to 6 and the left column to 5 or 6. With rounding, (12 + 4) >> 3 =
            // 2 and (11 + 4) >> 3 = 1, so the two totals sit on either side of a rounding step and
            // a DC without the + 4 would fail for 12.
            const uint8_t top[4] = {3, 0, 2, 1}, left[4] = {0, 4, 1, (uint8_t)(total - 11)};
            for (int i = 0; i < 4; i++) {
                b[i - FDEC_STRIDE] = top[i];
                b[i * FDEC_STRIDE - 1] = left[i];
            }
            Enc e(kZeros, 0);
            int s[3];
            t.ops.intra_sad_3modes_4x4(e.pix, b, s);
            // Each top neighbour is repeated down its column of four, so a source of 0 gives 4 * 6
            // = 24. The horizontal score is 4 times the left sum, 24 or 20. The luma scorers
            // return V, H, DC in this order, unlike the chroma one.
            EXPECT_EQ(s[0], 4 * 6) << "vertical";
            EXPECT_EQ(s[1], 4 * (total - 6)) << "horizontal";
            EXPECT_EQ(s[2], 16 * (total == 12 ? 2 : 1)) << "dc";
        }
        // Chroma: DC, H, V. The top-right quadrant's DC is (6 + 2) >> 2 = 2 from the right
        // half of the row above alone; the source holds the other quadrants' DC values and 0
        // in the top-right quadrant, so the DC score is 16 x 2.
        {
            // Seeded anew for each table, so all of them are tested with the same left columns.
            std::mt19937 rng(5);
            for (int round = 0; round < 8; round++) {
                Dec d;
                std::memset(d.buf, 0, sizeof d.buf);
                uint8_t *b = d.block();
                // The left half sums to 256 and the right half to 6. Because they differ so much,
                // a DC taken from the wrong half is easy to notice.
                const uint8_t top[8] = {9, 40, 7, 200, 1, 2, 3, 0};
                int l[8];
                for (int i = 0; i < 8; i++) {
                    l[i] = (int)(rng() & 255);
                    b[i - FDEC_STRIDE] = top[i];
                    b[i * FDEC_STRIDE - 1] = (uint8_t)l[i];
                }
                const int t0 = 9 + 40 + 7 + 200, t1 = 6, l0 = l[0] + l[1] + l[2] + l[3], l1 = l[4] + l[5] + l[6] + l[7];
                // The quadrants in the order top-left, top-right, bottom-left, bottom-right.
                // Top-left and bottom-right average eight neighbours, the other two only four. The
                // second entry is 0 on purpose, not the DC value. If a kernel mixed the left
                // column into that quadrant it would predict (6 + l0 + 4) >> 3, which is 2 only
                // when l0 is between 6 and 13. The largest possible entry, (1020 + 2) >> 2 = 255,
                // still fits a byte.
                const int q[4] = {(t0 + l0 + 4) >> 3, 0, (l1 + 2) >> 2, (t1 + l1 + 4) >> 3};
                Enc e(kZeros, 0);
                int h_want = 0, v_want = 0;
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++) {
                        // Maps a sample to its quadrant: y = 5, x = 2 gives 1 * 2 + 0 = 2, the
                        // bottom-left one.
                        const int v = q[(y >> 2) * 2 + (x >> 2)];
                        e.pix[y * 16 + x] = (uint8_t)v;
                        // The source is not zero here, so the H and V expectations are summed as
                        // real differences, in the same pass that writes the source samples.
                        h_want += std::abs(v - l[y]);
                        v_want += std::abs(v - top[x]);
                    }
                int s[3];
                t.ops.intra_sad_3modes_chroma(e.pix, b, s);
                EXPECT_EQ(s[0], 16 * 2) << "dc";
                EXPECT_EQ(s[1], h_want) << "horizontal";
                EXPECT_EQ(s[2], v_want) << "vertical";
            }
        }
        // 8x8 from the edge: V from bytes 16..23, H row r from byte 14 - r, DC over both.
        {
            alignas(16) uint8_t edge[ZELK_EDGE_SIZE] = {};
            // Starts at 8 as the rounding term for the division by 16. The neighbours add 280 from
            // above and 1,628 from the left, so dc becomes 1,916 >> 4 = 119 and the DC score 64 *
            // 119 = 7,616. Counting the corner as well would give 2,015 >> 4 = 125.
            int dc = 8;
            for (int i = 0; i < 8; i++) {
                edge[16 + i] = (uint8_t)(10 * i);
                edge[14 - i] = (uint8_t)(200 + i);
                dc += 10 * i + 200 + i;
            }
            edge[15] = 99;  // the corner is not used
            dc >>= 4;
            Enc e(kZeros, 0);
            int s[3];
            t.ops.intra_sad_3modes_8x8(e.pix, edge, s);
            EXPECT_EQ(s[0], 8 * (0 + 10 + 20 + 30 + 40 + 50 + 60 + 70)) << "vertical";
            EXPECT_EQ(s[1], 8 * (200 + 201 + 202 + 203 + 204 + 205 + 206 + 207)) << "horizontal";
            EXPECT_EQ(s[2], 64 * dc) << "dc";
        }
    }
}

// Candidate filters.

struct FilterInput {
    // enc holds the source's block sums, of which a filter uses one, two or four. sums is indexed
    // by candidate position plus the offsets to the other blocks, and costs by candidate position
    // alone.
    alignas(16) int enc[4];
    std::vector<uint16_t> sums, costs;
};

// Kind 0 is random. Kinds 1 and 2 set one side to max_sum and the other to 0, so each difference
// is the largest possible, once with either sign. With four sums and max_sum 16,383 the bound
// starts at 65,532, and a cost above 3 takes it past the 16-bit range.
FilterInput filter_input(std::mt19937 &rng, int count, int delta, int max_sum, int max_cost, int kind) {
    FilterInput in;
    std::uniform_int_distribution<int> s(0, max_sum), c(0, max_cost);
    for (auto &e : in.enc) e = kind == 1 ? max_sum : kind == 2 ? 0 : s(rng);
    // The last candidate, count - 1, reads its fourth sum at count - 1 + delta + 8, which is
    // exactly the last entry.
    in.sums.resize(count + delta + 8);
    in.costs.resize(count);
    for (auto &v : in.sums) v = (uint16_t)(kind == 1 ? 0 : kind == 2 ? max_sum : s(rng));
    for (auto &v : in.costs) v = (uint16_t)c(rng);
    return in;
}

// The definition the filters are compared with. It works in int, so bounds above 65,535 do not
// wrap. The comparison is strict, and positions are appended in ascending order, an order the
// kernels must reproduce.
int brute_filter(int nsums, const FilterInput &in, int delta, int count, int threshold, std::vector<int16_t> &out) {
    out.clear();
    for (int i = 0; i < count; i++) {
        int b = std::abs(in.enc[0] - in.sums[i]) + in.costs[i];
        if (nsums == 2) b += std::abs(in.enc[1] - in.sums[i + delta]);
        if (nsums == 4)
            b += std::abs(in.enc[1] - in.sums[i + 8]) + std::abs(in.enc[2] - in.sums[i + delta]) +
                 std::abs(in.enc[3] - in.sums[i + delta + 8]);
        if (b < threshold) out.push_back((int16_t)i);
    }
    return (int)out.size();
}

// Number of sums per block size, matching how the fill test groups the filter slots.
int sums_of(int size) {
    return size == ZELK_BLOCK_16X16 ? 4 : (size == ZELK_BLOCK_8X8 || size == ZELK_BLOCK_4X4) ? 1 : 2;
}

// Every size, counts that are and are not multiples of 4, thresholds across and beyond the
// 16-bit range, sums up to the largest 8x8 block sum; the buffers hold exactly what the
// filter may read (sums and costs up to count, the list count entries).
TEST(SadKernelDcFilter, EveryFilterEqualsPortable) {
    const auto tables = distinct_tables();
    std::mt19937 rng(91);
    for (int count : {0, 1, 3, 4, 8, 12, 16, 20, 36, 64, 101})
        for (int delta : {8, 16, 24, 64})
            for (int max_sum : {255, 4080, 16320, 16383})
                for (int kind : {0, 0, 0, 1, 2}) {
                    // Costs up to 65,535 are chosen for about half of the random inputs, so that
                    // the cost alone can push a bound past 16 bits. For kinds 1 and 2 the
                    // short-circuit skips the draw.
                    const int max_cost = (kind == 0 && (rng() & 1)) ? 65535 : 300;
                    const FilterInput in = filter_input(rng, count, delta, max_sum, max_cost, kind);
                    // Bounds are never negative, so 0 and -5 must reject everything. The largest
                    // bound possible here is 4 * 16,383 + 65,535 = 131,067, so 1 << 20 must accept
                    // everything. 65,535 and 65,536 sit on the two sides of the 16-bit limit.
                    const int thresholds[] = {0, 1, (int)(rng() % 2000), (int)(rng() % 65536), 65535, 65536,
                                              1 << 20, -5};
                    for (int threshold : thresholds)
                        for (int size = 0; size < PIXEL_SIZES; size++) {
                            std::vector<int16_t> want;
                            const int n_want = brute_filter(sums_of(size), in, delta, count, threshold, want);
                            for (const auto &t : tables) {
                                SCOPED_TRACE(testing::Message()
                                             << t.set.name << " " << kSizes[size].name << " count " << count
                                             << " delta " << delta << " max_sum " << max_sum << " threshold "
                                             << threshold);
                                // With count 0 the list still gets one entry, so data() points at
                                // real storage.
                                std::vector<int16_t> list(std::max(count, 1), -1);
                                const int n = t.ops.dc_sum_filter[size](in.enc, in.sums.data(), delta,
                                                                       in.costs.data(), list.data(), count, threshold);
                                // The count is compared first, and fatally, so the loop below
                                // never reads past the end of `want`.
                                ASSERT_EQ(n, n_want);
                                for (int i = 0; i < n; i++) ASSERT_EQ(list[i], want[i]) << i;
                            }
                        }
                }
}

TEST(SadKernelDcFilter, EdgeCases) {
    for (const auto &t : distinct_tables()) {
        SCOPED_TRACE(t.set.name);
        for (int size = 0; size < PIXEL_SIZES; size++) {
            // Threshold 0 passes nothing; a huge one passes 0 .. count - 1.
            std::mt19937 rng(size);
            // The bound is at most 4 * 4,080 + 500 = 16,820, so the threshold 65,535 used below is
            // sure to admit all 32 positions.
            FilterInput in = filter_input(rng, 32, 16, 4080, 500, 0);
            std::vector<int16_t> list(32);
            EXPECT_EQ(t.ops.dc_sum_filter[size](in.enc, in.sums.data(), 16, in.costs.data(), list.data(), 32, 0), 0);
            ASSERT_EQ(t.ops.dc_sum_filter[size](in.enc, in.sums.data(), 16, in.costs.data(), list.data(), 32, 65535),
                      32);
            for (int i = 0; i < 32; i++) EXPECT_EQ(list[i], i);
            // Sums equal to the encode sums: the bound is the cost. A bound equal to the
            // threshold is rejected; only positions 3 and 12 are below it.
            FilterInput eq;
            for (auto &e : eq.enc) e = 1000;
            // 16 candidates, a delta of 16 and the 8 for the fourth sum. With all entries equal,
            // the same expectation holds for the one-, two- and four-sum filters.
            eq.sums.assign(16 + 16 + 8, 1000);
            eq.costs.assign(16, 50);
            eq.costs[3] = 49;
            eq.costs[12] = 0;
            ASSERT_EQ(t.ops.dc_sum_filter[size](eq.enc, eq.sums.data(), 16, eq.costs.data(), list.data(), 16, 50), 2);
            EXPECT_EQ(list[0], 3);
            EXPECT_EQ(list[1], 12);
        }
        // The two-sum filter reads its second sum delta entries on, wherever that lies.
        FilterInput two;
        two.enc[0] = 100;
        two.enc[1] = 300;
        two.enc[2] = two.enc[3] = 0;
        two.sums.assign(8 + 200 + 8, 100);
        two.costs.assign(8, 0);
        // The first sums equal enc[0], so only the second difference counts: 0 at even positions
        // and 10 at odd ones, and threshold 5 keeps 0, 2, 4 and 6. A second sum read from
        // elsewhere in the buffer would be 100, a difference of 200, and would be rejected.
        for (int i = 0; i < 8; i++) two.sums[200 + i] = (uint16_t)(300 + (i & 1) * 10);
        std::vector<int16_t> list(8);
        ASSERT_EQ(t.ops.dc_sum_filter[ZELK_BLOCK_8X16](two.enc, two.sums.data(), 200, two.costs.data(), list.data(),
                                                       8, 5),
                  4);
        for (int i = 0; i < 4; i++) EXPECT_EQ(list[i], 2 * i);
    }
}

// Fill order: the slots hold the kernels of the steps that apply, for flag sets across the
// step table (whatever this processor runs: nothing is called).
TEST(SadKernelFill, SlotsFollowTheSteps) {
    // Each flag word includes the levels below it, as a real processor would report them.
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2, sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t sse3 = sse2 | ZELK_CPU_SSE3, ssse3 = sse3 | ZELK_CPU_SSSE3, sse4 = ssse3 | ZELK_CPU_SSE4;
    const uint32_t c64 = ZELK_CPU_CACHE64, fast = ZELK_CPU_SSE2FAST;
    const pixel_cmp_x3_fn x3_mmx2[PIXEL_SIZES] = {sad_3ref_16x16_mmx2, sad_3ref_16x8_mmx2, sad_3ref_8x16_mmx2,
                                                  sad_3ref_8x8_mmx2,   sad_3ref_8x4_mmx2,  sad_3ref_4x8_mmx2,
                                                  sad_3ref_4x4_mmx2};
    const pixel_cmp_x4_fn x4_mmx2[PIXEL_SIZES] = {sad_4ref_16x16_mmx2, sad_4ref_16x8_mmx2, sad_4ref_8x16_mmx2,
                                                  sad_4ref_8x8_mmx2,   sad_4ref_8x4_mmx2,  sad_4ref_4x8_mmx2,
                                                  sad_4ref_4x4_mmx2};
    const pixel_cmp_fn sad_c[PIXEL_SIZES] = {sad_16x16, sad_16x8, sad_8x16, sad_8x8, sad_8x4, sad_4x8, sad_4x4};
    const pixel_cmp_x3_fn x3_c[PIXEL_SIZES] = {sad_3ref_16x16, sad_3ref_16x8, sad_3ref_8x16, sad_3ref_8x8,
                                               sad_3ref_8x4,   sad_3ref_4x8,  sad_3ref_4x4};
    const pixel_cmp_x4_fn x4_c[PIXEL_SIZES] = {sad_4ref_16x16, sad_4ref_16x8, sad_4ref_8x16, sad_4ref_8x8,
                                               sad_4ref_8x4,   sad_4ref_4x8,  sad_4ref_4x4};
    // The expected contents of the table. The filter slots are reduced to three fields, since
    // sizes with the same number of sums share a kernel.
    struct Want {
        pixel_cmp_fn sad[PIXEL_SIZES], aligned[PIXEL_SIZES];
        pixel_cmp_x3_fn x3[PIXEL_SIZES];
        pixel_cmp_x4_fn x4[PIXEL_SIZES];
        pixel_dc_filter_fn dc4, dc2, dc1;
        pixel_intra_3modes_fn i16, ic, i4;
        pixel_intra_3modes_8x8_fn i8;
    };
    // The helpers below overwrite parts of this starting point. Where two of them set the same
    // slot the last call wins, so their order in each case stands for the order of the fill steps.
    auto base_c = [&] {
        Want w;
        std::copy(sad_c, sad_c + PIXEL_SIZES, w.sad);
        std::copy(sad_c, sad_c + PIXEL_SIZES, w.aligned);
        std::copy(x3_c, x3_c + PIXEL_SIZES, w.x3);
        std::copy(x4_c, x4_c + PIXEL_SIZES, w.x4);
        w.dc4 = dc_sum_filter_4sums;
        w.dc2 = dc_sum_filter_2sums;
        w.dc1 = dc_sum_filter_1sum;
        w.i16 = intra_sad_3modes_16x16;
        w.ic = intra_sad_3modes_chroma;
        w.i4 = intra_sad_3modes_4x4;
        w.i8 = intra_sad_3modes_8x8;
        return w;
    };
    auto base_mmx2 = [&] {
        Want w = base_c();
        // Only the two 4-wide sizes change. No later helper touches sad or aligned, so every case
        // expects the portable kernels in the 16-wide and 8-wide single-candidate slots, whatever
        // its flags.
        w.sad[ZELK_BLOCK_4X8] = w.aligned[ZELK_BLOCK_4X8] = sad_4x8_mmx2;
        w.sad[ZELK_BLOCK_4X4] = w.aligned[ZELK_BLOCK_4X4] = sad_4x4_mmx2;
        std::copy(x3_mmx2, x3_mmx2 + PIXEL_SIZES, w.x3);
        std::copy(x4_mmx2, x4_mmx2 + PIXEL_SIZES, w.x4);
        w.dc4 = dc_sum_filter_4sums_mmx2;
        w.dc2 = dc_sum_filter_2sums_mmx2;
        w.dc1 = dc_sum_filter_1sum_mmx2;
        w.i16 = intra_sad_3modes_16x16_mmx2;
        w.ic = intra_sad_3modes_chroma_mmx2;
        w.i4 = intra_sad_3modes_4x4_mmx2;
        w.i8 = intra_sad_3modes_8x8_mmx2;
        return w;
    };
    // Slots 2 and 3 are 8x16 and 8x8. The 8x4 slot has no split kernel here and keeps what it had.
    auto split8 = [&](Want &w) {
        w.x3[2] = sad_3ref_8x16_cache64_mmx2;
        w.x3[3] = sad_3ref_8x8_cache64_mmx2;
        w.x4[2] = sad_4ref_8x16_cache64_mmx2;
        w.x4[3] = sad_4ref_8x8_cache64_mmx2;
    };
    auto fast_sse2 = [&](Want &w) {  // not SSE2Slow
        w.x3[0] = sad_3ref_16x16_sse2;
        w.x3[1] = sad_3ref_16x8_sse2;
        w.x4[0] = sad_4ref_16x16_sse2;
        w.x4[1] = sad_4ref_16x8_sse2;
        w.dc4 = dc_sum_filter_4sums_sse2;
        w.dc2 = dc_sum_filter_2sums_sse2;
        w.dc1 = dc_sum_filter_1sum_sse2;
        w.i16 = intra_sad_3modes_16x16_sse2;
    };
    auto sse2fast_no_c64 = [&](Want &w) {
        w.x3[2] = sad_3ref_8x16_sse2;
        w.x3[3] = sad_3ref_8x8_sse2;
        w.x3[4] = sad_3ref_8x4_sse2;
        w.x4[2] = sad_4ref_8x16_sse2;
        w.x4[3] = sad_4ref_8x8_sse2;
        w.x4[4] = sad_4ref_8x4_sse2;
    };
    // The 4x4 and 8x8 intra scorers are not part of this step; they stay on MMX2 until SSE4.
    auto ssse3_common = [&](Want &w) {
        w.dc4 = dc_sum_filter_4sums_ssse3;
        w.dc2 = dc_sum_filter_2sums_ssse3;
        w.dc1 = dc_sum_filter_1sum_ssse3;
        w.i16 = intra_sad_3modes_16x16_ssse3;
        w.ic = intra_sad_3modes_chroma_ssse3;
    };
    auto split16 = [&](Want &w) {
        w.x3[0] = sad_3ref_16x16_cache64_ssse3;
        w.x3[1] = sad_3ref_16x8_cache64_ssse3;
        w.x4[0] = sad_4ref_16x16_cache64_ssse3;
        w.x4[1] = sad_4ref_16x8_cache64_ssse3;
    };

    struct Case {
        const char *name;
        uint32_t cpu;
        Want want;
    };
    std::vector<Case> cases;
    cases.push_back({"none", 0, base_c()});
    cases.push_back({"MMX2", mmx2, base_mmx2()});
    {
        Want w = base_mmx2();
        split8(w);
        cases.push_back({"MMX2+Cache64", mmx2 | c64, w});
    }
    {
        Want w = base_mmx2();
        fast_sse2(w);
        cases.push_back({"SSE2", sse2, w});
    }
    {
        // With the slow flag set, SSE2 changes nothing: the expectation is the plain MMX2 table.
        Want w = base_mmx2();
        cases.push_back({"SSE2+SSE2Slow", sse2 | ZELK_CPU_SSE2SLOW, w});
    }
    {
        Want w = base_mmx2();
        fast_sse2(w);
        sse2fast_no_c64(w);
        cases.push_back({"SSE2Fast", sse2 | fast, w});
    }
    {
        Want w = base_mmx2();
        split8(w);
        fast_sse2(w);
        // Replaces only the 8x16 kernels that split8 has just set. The 8x8 slot keeps its MMX2
        // split kernel, so these lines must follow split8.
        w.x3[2] = sad_3ref_8x16_cache64_sse2;
        w.x4[2] = sad_4ref_8x16_cache64_sse2;
        cases.push_back({"SSE2Fast+Cache64", sse2 | fast | c64, w});
    }
    {
        Want w = base_mmx2();
        fast_sse2(w);
        w.x3[0] = sad_3ref_16x16_sse2_misalign;
        w.x3[1] = sad_3ref_16x8_sse2_misalign;
        w.x4[0] = sad_4ref_16x16_sse2_misalign;
        w.x4[1] = sad_4ref_16x8_sse2_misalign;
        cases.push_back({"SSE2+SSEMisalign", sse2 | ZELK_CPU_SSEMISALIGN, w});
    }
    {
        Want w = base_mmx2();
        fast_sse2(w);
        // The case stores a copy of w, so the changes made afterwards affect only the next case.
        // SSE3 without the cache-line flag expects the same kernels as SSE2.
        cases.push_back({"SSE3", sse3, w});
        split8(w);
        w.x3[0] = sad_3ref_16x16_sse3;
        w.x3[1] = sad_3ref_16x8_sse3;
        w.x4[0] = sad_4ref_16x16_sse3;
        w.x4[1] = sad_4ref_16x8_sse3;
        cases.push_back({"SSE3+Cache64", sse3 | c64, w});
    }
    {
        Want w = base_mmx2();
        fast_sse2(w);
        sse2fast_no_c64(w);
        ssse3_common(w);
        cases.push_back({"SSSE3+SSE2Fast", ssse3 | fast, w});
        // The same expectation as the case before it: the SlowAtom flag must not change any of
        // these slots.
        cases.push_back({"SSSE3+SSE2Fast+SlowAtom", ssse3 | fast | ZELK_CPU_SLOWATOM, w});
        w.i4 = intra_sad_3modes_4x4_sse4;
        w.i8 = intra_sad_3modes_8x8_sse4;
        cases.push_back({"SSE4.1+SSE2Fast", sse4 | fast, w});
    }
    {
        Want w = base_mmx2();
        split8(w);
        fast_sse2(w);
        w.x3[2] = sad_3ref_8x16_cache64_sse2;
        w.x4[2] = sad_4ref_8x16_cache64_sse2;
        ssse3_common(w);
        // Must come after fast_sse2, which fills the same 16-wide slots. The flags of this case
        // also include SSEMisalign, and the expectation is that the split kernels win over the
        // misaligned ones.
        split16(w);
        cases.push_back({"SSSE3+SSE2Fast+Cache64+SSEMisalign", ssse3 | fast | c64 | ZELK_CPU_SSEMISALIGN, w});
    }
    // Compares addresses only, so flag sets beyond this processor's abilities can be checked as
    // well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_pixel_ops ops;
        pixel_ops_init(c.cpu, &ops);
        for (int i = 0; i < PIXEL_SIZES; i++) {
            EXPECT_EQ(ops.sad[i], c.want.sad[i]) << "sad " << kSizes[i].name;
            EXPECT_EQ(ops.sad_aligned[i], c.want.aligned[i]) << "sad_aligned " << kSizes[i].name;
            EXPECT_EQ(ops.sad_3ref[i], c.want.x3[i]) << "sad_3ref " << kSizes[i].name;
            EXPECT_EQ(ops.sad_4ref[i], c.want.x4[i]) << "sad_4ref " << kSizes[i].name;
        }
        EXPECT_EQ(ops.dc_sum_filter[ZELK_BLOCK_16X16], c.want.dc4);
        for (int i : {ZELK_BLOCK_16X8, ZELK_BLOCK_8X16, ZELK_BLOCK_8X4, ZELK_BLOCK_4X8})
            EXPECT_EQ(ops.dc_sum_filter[i], c.want.dc2) << kSizes[i].name;
        for (int i : {ZELK_BLOCK_8X8, ZELK_BLOCK_4X4}) EXPECT_EQ(ops.dc_sum_filter[i], c.want.dc1) << kSizes[i].name;
        EXPECT_EQ(ops.intra_sad_3modes_16x16, c.want.i16);
        EXPECT_EQ(ops.intra_sad_3modes_chroma, c.want.ic);
        EXPECT_EQ(ops.intra_sad_3modes_4x4, c.want.i4);
        EXPECT_EQ(ops.intra_sad_3modes_8x8, c.want.i8);
    }
}

}  // namespace
