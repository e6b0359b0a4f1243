// Three- and four-candidate SAD and the cache-line split forms: every block size and every
// table fill against brute-force sums, on random and extreme inputs, at every line offset.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/mem.h"
#include "common/cpu.h"
#include "dsp/pixel.h"
#include "dsp/x86/pixel_sad.h"
#include "tests/common/pixel_oracle.h"

namespace {

using namespace zelk;
using namespace pixel_test;

// A 64-byte aligned reference plane with margins, and a source block with stride 16.
struct Planes {
    // Bytes before and after the plane. As a multiple of 64 it leaves ref at the same position
    // within a cache line as mem.
    static constexpr int kMargin = 128;
    int stride;
    int rows;
    uint8_t *mem;
    uint8_t *ref;                   // origin of the reference plane
    alignas(16) uint8_t enc[16 * 16];

    // stride_ must be positive, because it sizes the allocation and divides the index below. Tests
    // of bottom-up strides build the plane with the absolute value and negate the stride only in
    // the call.
    Planes(int pattern, int stride_, uint32_t seed) : stride(stride_), rows(40) {
        int64_t size = (int64_t)stride * rows + 2 * kMargin;
        mem = static_cast<uint8_t *>(mem_alloc(size));
        ref = mem + kMargin;
        std::mt19937 rng(seed);
        // Covers the margins as well, so a candidate that runs past the last column or row of the
        // plane still reads initialised samples of the chosen pattern.
        for (int64_t i = 0; i < size; i++) {
            // In the front margin the index is negative and division truncates towards zero, so x
            // is negative or 0. The parity test below still works on such values, and no sample of
            // the plane itself is affected.
            int x = (int)((i - kMargin) % stride), y = (int)((i - kMargin) / stride);
            uint8_t v;
            switch (pattern) {
            case kZeros: v = 0; break;
            case kFull: case kZeroVsFull: v = 255; break;
            case kAlternating: v = ((x + y) & 1) ? 0 : 255; break;
            default: v = (uint8_t)rng(); break;
            }
            mem[i] = v;
        }
        // Filled so that source and plane oppose each other. kZeroVsFull has 0 here against 255
        // there, and kAlternating has its checkerboard inverted. A candidate whose row and column
        // add up to an even number then differs by 255 in every sample, as long as it doesn't wrap
        // past the end of a row. With an odd sum it equals the source and scores 0.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                uint8_t v;
                switch (pattern) {
                case kZeros: case kZeroVsFull: v = 0; break;
                case kFull: v = 255; break;
                case kAlternating: v = ((x + y) & 1) ? 255 : 0; break;
                // Continues the generator that filled the plane, so a random source is not a
                // repeat of the plane's first bytes.
                default: v = (uint8_t)rng(); break;
                }
                enc[16 * y + x] = v;
            }
    }
    // mem is owned by this object and released once here. Copying is disabled because two objects
    // would free the same memory.
    ~Planes() { mem_free(mem); }
    Planes(const Planes &) = delete;
    Planes &operator=(const Planes &) = delete;

    // A candidate at the given 64-byte line offset in row band `row` (0..1) and line `line`.
    const uint8_t *at(int line_offset, int line, int row = 4) const {
        // The line offset holds exactly only if row * stride is a multiple of 64. That is true for
        // every row with strides 128 and 192. With stride 80 it is true for the default row, since
        // 4 * 80 = 5 * 64, while row 2 moves the candidate on by 160, which is 32 within a line.
        return ref + (intptr_t)row * stride + 64 * line + line_offset;
    }
};

const int kPatterns[] = {kZeros, kFull, kZeroVsFull, kAlternating, kRandom};
// Line offsets around every split boundary, and some plain ones.
const int kOffsets[] = {0, 1, 8, 15, 24, 40, 47, 48, 49, 55, 56, 57, 63};

// The source stride is fixed at 16, while the candidate stride is signed so that bottom-up blocks
// can be measured too.
int64_t brute(const Planes &p, const uint8_t *cand, intptr_t stride, const BlockSize &b) {
    return oracle_sad(p.enc, 16, cand, stride, b.width, b.height);
}

// From no features to every bit set, so that each run fills the table along a different path. The
// fourth set leaves out ZELK_CPU_CACHE64, which the second and third include, and so covers the
// plain SIMD kernels.
const uint32_t kFlagSets[] = {
    0,
    ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_CACHE64,
    ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSE3 |
        ZELK_CPU_SSSE3 | ZELK_CPU_CACHE64 | ZELK_CPU_SSEMISALIGN,
    ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST | ZELK_CPU_SSSE3,
    0xffffffffu,
};

// Instruction sets a flag set asks for that this processor lacks: such tables are not run.
uint32_t missing_instructions(uint32_t flags) {
    // Only flags that stand for instructions belong in this mask. Tuning flags such as
    // ZELK_CPU_CACHE64 or ZELK_CPU_SSE2FAST are left out, since kernels chosen by them still run
    // on a processor that doesn't report them. The set with every bit needs all ten instruction
    // flags and is skipped if even one is missing.
    const uint32_t isa = ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE | ZELK_CPU_SSE2 | ZELK_CPU_SSE3 |
                         ZELK_CPU_SSSE3 | ZELK_CPU_SSE4 | ZELK_CPU_SSE42 | ZELK_CPU_LZCNT | ZELK_CPU_SSEMISALIGN;
    return flags & isa & ~cpu_detect_capabilities();
}

TEST(MultiRefSad, EveryBlockSizeAndFillEqualsBruteForce) {
    for (uint32_t flags : kFlagSets) {
        if (missing_instructions(flags))
            continue;
        zelk_pixel_ops ops;
        pixel_ops_init(flags, &ops);
        for (int pattern : kPatterns)
            for (int stride : {128, 192, 80}) {
                // Strides 128 and 192 keep a candidate at one line offset in all its rows. Stride
                // 80 moves it on by 16 bytes per row, so rows that cross a line alternate with
                // rows that don't within the same block.
                Planes p(pattern, stride, 1000 + pattern * 7 + stride);
                for (const auto &b : kSizes)
                    for (int o0 : kOffsets) {
                        SCOPED_TRACE(testing::Message() << "flags " << std::hex << flags << std::dec << " "
                                                        << pattern_name(pattern) << " stride " << stride << " "
                                                        << b.name << " offset " << o0);
                        // Four candidates at different offsets and lines, so the calls mix
                        // splitting and plain candidates.
                        const uint8_t *c[4] = {p.at(o0, 0), p.at(63 - o0, 1, 2), p.at((o0 * 5) & 63, 0, 9),
                                               p.at((o0 + 49) & 63, 1, 7)};
                        // Preset to values no SAD can have, so that a missing store is caught. For
                        // o0 = 57 the four nominal line offsets are 57, 6, 29 and 42: one
                        // candidate past a split boundary beside three plain ones.
                        int s3[3] = {-1, -1, -1}, s4[4] = {-1, -1, -1, -1};
                        ops.sad_3ref[b.index](p.enc, c[0], c[1], c[2], stride, s3);
                        ops.sad_4ref[b.index](p.enc, c[0], c[1], c[2], c[3], stride, s4);
                        for (int k = 0; k < 4; k++) {
                            int64_t e = brute(p, c[k], stride, b);
                            if (k < 3) {
                                ASSERT_EQ(s3[k], e) << "3ref candidate " << k;
                            }
                            ASSERT_EQ(s4[k], e) << "4ref candidate " << k;
                            // The single-candidate slot is checked on the same candidates, so all
                            // three slots of a size must agree on one sum.
                            ASSERT_EQ(ops.sad[b.index](p.enc, 16, c[k], stride), e) << "sad candidate " << k;
                        }
                    }
            }
    }
}

// The extremes: 255 against 0 in every sample gives 255 per sample, for every size.
TEST(MultiRefSad, LargestScores) {
    zelk_pixel_ops ops;
    pixel_ops_init(0, &ops);
    // The whole plane is 255, margins included, so the candidate at offset 63 of the second line
    // may wrap into the next row without changing the result. 16x16 must give 65280.
    Planes p(kZeroVsFull, 128, 1);
    for (const auto &b : kSizes) {
        int s4[4];
        ops.sad_4ref[b.index](p.enc, p.at(57, 0), p.at(49, 0), p.at(0, 1), p.at(63, 1), 128, s4);
        for (int k = 0; k < 4; k++) EXPECT_EQ(s4[k], 255 * b.width * b.height) << b.name;
    }
}

TEST(CacheLineSplit, WhichLineOffsetsSplit) {
    alignas(64) static uint8_t line[128];
    for (int o = 0; o < 64; o++) {
        // Eight bytes from offset 56 end exactly at 64 and stay within the line; from 57 they
        // reach 65 and cross it.
        bool split8 = o >= 57;
        // Sixteen bytes cross from offset 49 on. At 56 the line boundary falls between the two
        // 8-byte halves, so neither half is cut, and the predicate must report no split there.
        bool split16 = (o >= 49 && o <= 55) || o >= 57;
        EXPECT_EQ(sad_splits_line_8(line + o), split8) << o;
        EXPECT_EQ(sad_splits_line_16(line + o), split16) << o;
        // Repeats the check one line further on: the answer may depend only on the position within
        // a 64-byte line, not on the rest of the address.
        EXPECT_EQ(sad_splits_line_8(line + 64 + o), split8) << o;
    }
}

// The split-aware single forms at every line offset, with strides that are and are not
// multiples of the line, and a bottom-up (negative) stride.
TEST(CacheLineSplit, SingleFormsEqualBruteForceAtEveryOffset) {
    struct Form {
        pixel_cmp_fn fn;
        int size;
    };
    const Form forms[] = {{sad_16x16_cache64, ZELK_BLOCK_16X16}, {sad_16x8_cache64, ZELK_BLOCK_16X8},
                          {sad_8x16_cache64, ZELK_BLOCK_8X16},   {sad_8x8_cache64, ZELK_BLOCK_8X8},
                          {sad_8x4_cache64, ZELK_BLOCK_8X4}};
    for (int pattern : kPatterns)
        for (int stride : {128, 80, -128}) {
            // The constructor needs a positive stride, so the sign is removed here and comes back
            // in the call to the kernel.
            Planes p(pattern, stride < 0 ? -stride : stride, 77 + pattern);
            for (const auto &f : forms)
                for (int o = 0; o < 64; o++) {
                    SCOPED_TRACE(testing::Message() << pattern_name(pattern) << " stride " << stride << " "
                                                    << kSizes[f.size].name << " offset " << o);
                    // A bottom-up block starts at row 30 and, when 16 rows high, climbs to row 15,
                    // which stays inside the 40 rows. Starting at row 4 it would leave the plane.
                    // A top-down block covers rows 4 to 19 at most.
                    const uint8_t *c = p.at(o, 1, stride < 0 ? 30 : 4);
                    // form.size indexes kSizes as well as naming the block, so the dimensions used
                    // by brute force follow the kernel under test.
                    ASSERT_EQ(f.fn(p.enc, 16, c, stride), brute(p, c, stride, kSizes[f.size]));
                }
        }
}

// Multi-candidate split forms with every mix of splitting and plain candidates.
TEST(CacheLineSplit, MultiFormsEqualSeparateSadsForEveryMix) {
    struct Form {
        pixel_cmp_x3_fn x3;
        pixel_cmp_x4_fn x4;
        int size;
    };
    const Form forms[] = {{sad_3ref_16x16_cache64, sad_4ref_16x16_cache64, ZELK_BLOCK_16X16},
                          {sad_3ref_16x8_cache64, sad_4ref_16x8_cache64, ZELK_BLOCK_16X8},
                          {sad_3ref_8x16_cache64, sad_4ref_8x16_cache64, ZELK_BLOCK_8X16},
                          {sad_3ref_8x8_cache64, sad_4ref_8x8_cache64, ZELK_BLOCK_8X8}};
    // Offsets 57 and 63 split both widths, 50 splits only 16-wide blocks, and 0, 48 and 56 split
    // neither. Three nested loops over these six values place splitting candidates in every
    // combination of the first three positions.
    const int mix[] = {0, 48, 56, 57, 63, 50};
    for (int pattern : {kRandom, kAlternating, kZeroVsFull}) {
        Planes p(pattern, 128, 5 + pattern);
        for (const auto &f : forms)
            for (int a : mix)
                for (int b : mix)
                    for (int c : mix) {
                        SCOPED_TRACE(testing::Message() << pattern_name(pattern) << " " << kSizes[f.size].name
                                                        << " offsets " << a << "," << b << "," << c);
                        // The fourth offset follows from the first two: 57 and 56 give 113 & 63 =
                        // 49, which splits a 16-wide block although 56 alone does not. Stride 128
                        // keeps each offset the same in all rows.
                        const uint8_t *r[4] = {p.at(a, 0), p.at(b, 1, 3), p.at(c, 0, 9), p.at((a + b) & 63, 1, 6)};
                        int s3[3], s4[4];
                        f.x3(p.enc, r[0], r[1], r[2], 128, s3);
                        f.x4(p.enc, r[0], r[1], r[2], r[3], 128, s4);
                        // The first three candidates are shared by both forms, so one expected sum
                        // checks the x3 and x4 results. The fourth exists only for x4.
                        for (int k = 0; k < 4; k++) {
                            int64_t e = brute(p, r[k], 128, kSizes[f.size]);
                            if (k < 3) {
                                ASSERT_EQ(s3[k], e) << k;
                            }
                            ASSERT_EQ(s4[k], e) << k;
                        }
                    }
    }
}

// The fill installs the split forms exactly under the flag combinations of its steps.
TEST(CacheLineSplit, TableFillFollowsTheFlagSteps) {
    enum Slot { kSad, k3ref, k4ref };
    // One table entry that must hold a split form; size is the index into the slot's array.
    // Entries a case doesn't list must not hold one.
    struct Expect {
        Slot slot;
        int size;
    };
    struct Case {
        const char *name;
        uint32_t flags;
        std::vector<Expect> split;
    };
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2, c64 = ZELK_CPU_CACHE64;
    const uint32_t sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    // The single-candidate SADs of 16x16 to 8x4 are portable at every level: no split forms.
    const std::vector<Expect> mmx2_split = {{k3ref, 2}, {k3ref, 3}, {k4ref, 2}, {k4ref, 3}};
    // SSSE3 adds the two 16-wide sizes, indices 0 and 1, to the 8-wide ones at 2 and 3 that MMX2
    // already covers.
    std::vector<Expect> ssse3_split = mmx2_split;
    for (Slot s : {k3ref, k4ref})
        for (int i : {0, 1}) ssse3_split.push_back({s, i});
    // The cases separate the conditions. MMX2 with 64-byte lines brings indices 2 and 3. Without
    // MMX2, SSE2FAST brings only index 2, and SSE2SLOW cancels that. SSSE3 brings indices 0 and 1
    // whether or not MMX2 is present. Without ZELK_CPU_CACHE64 nothing splits, not even with the
    // 32-byte flag. In the last case SSE2SLOW is set too, but MMX2 still supplies index 2.
    const Case cases[] = {
        {"none", 0, {}},
        {"cache64 alone", c64, {}},
        {"cache32 with mmx2", mmx2 | ZELK_CPU_CACHE32, {}},
        {"mmx2 without cache64", mmx2, {}},
        {"mmx2 cache64", mmx2 | c64, mmx2_split},
        {"sse2fast cache64 without mmx2", ZELK_CPU_SSE2 | ZELK_CPU_SSE2FAST | c64, {{k3ref, 2}, {k4ref, 2}}},
        {"slow sse2fast cache64 without mmx2", ZELK_CPU_SSE2 | ZELK_CPU_SSE2SLOW | ZELK_CPU_SSE2FAST | c64, {}},
        {"sse2 cache64", sse2 | c64, mmx2_split},
        {"ssse3 without cache64", sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3, {}},
        {"ssse3 cache64", sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3 | c64, ssse3_split},
        {"ssse3 cache64 without mmx2", ZELK_CPU_SSSE3 | c64, {{k3ref, 0}, {k3ref, 1}, {k4ref, 0}, {k4ref, 1}}},
        {"every flag", 0xffffffffu, ssse3_split},
    };
    // The split slots hold the SIMD split kernels; every other slot holds a kernel that is
    // not a split form (the plain SAD of the flag set).
    const std::vector<const void *> split_sad[PIXEL_SIZES] = {
        {(const void *)sad_16x16_cache64_ssse3}, {(const void *)sad_16x8_cache64_ssse3}, {}, {}, {}, {}, {}};
    // Index 2 accepts either of two kernels, as the MMX2 and SSE2 steps each have their own. Empty
    // lists belong to sizes that have no split form.
    const std::vector<const void *> split3[PIXEL_SIZES] = {
        {(const void *)sad_3ref_16x16_cache64_ssse3},
        {(const void *)sad_3ref_16x8_cache64_ssse3},
        {(const void *)sad_3ref_8x16_cache64_mmx2, (const void *)sad_3ref_8x16_cache64_sse2},
        {(const void *)sad_3ref_8x8_cache64_mmx2}, {}, {}, {}};
    const std::vector<const void *> split4[PIXEL_SIZES] = {
        {(const void *)sad_4ref_16x16_cache64_ssse3},
        {(const void *)sad_4ref_16x8_cache64_ssse3},
        {(const void *)sad_4ref_8x16_cache64_mmx2, (const void *)sad_4ref_8x16_cache64_sse2},
        {(const void *)sad_4ref_8x8_cache64_mmx2}, {}, {}, {}};
    // Searches the forms of every size, not just the slot's own, so a split kernel installed under
    // the wrong size is also found.
    auto is_split = [](const void *f, const std::vector<const void *> forms[PIXEL_SIZES]) {
        for (int i = 0; i < PIXEL_SIZES; i++)
            for (const void *g : forms[i])
                if (f == g) return true;
        return false;
    };
    // Stricter counterpart of is_split: the kernel must be one of those listed for this particular
    // size.
    auto in = [](const void *f, const std::vector<const void *> &forms) {
        for (const void *g : forms)
            if (f == g) return true;
        return false;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_pixel_ops ops;
        // The table is filled and its pointers compared, but no kernel is called. That is why flag
        // sets the processor lacks need no skipping here, unlike in the brute-force test.
        pixel_ops_init(c.flags, &ops);
        for (int i = 0; i < PIXEL_SIZES; i++) {
            auto has = [&](Slot s) {
                for (const auto &e : c.split)
                    if (e.slot == s && e.size == i) return true;
                return false;
            };
            const void *sad = (const void *)ops.sad[i], *x3 = (const void *)ops.sad_3ref[i],
                       *x4 = (const void *)ops.sad_4ref[i];
            // Each slot is tested in one of two ways: a listed slot must hold a split kernel of
            // its own size, any other slot must hold no split kernel of any size. No case lists
            // kSad, so the single-candidate slots always take the second way.
            EXPECT_EQ(has(kSad) ? in(sad, split_sad[i]) : !is_split(sad, split_sad), true) << "sad " << i;
            EXPECT_EQ(has(k3ref) ? in(x3, split3[i]) : !is_split(x3, split3), true) << "sad_3ref " << i;
            EXPECT_EQ(has(k4ref) ? in(x4, split4[i]) : !is_split(x4, split4), true) << "sad_4ref " << i;
            // Checked without consulting the case, since sad_aligned must stay free of split forms
            // under every flag set.
            EXPECT_FALSE(is_split((const void *)ops.sad_aligned[i], split_sad)) << "sad_aligned " << i;
        }
    }
}

}  // namespace
