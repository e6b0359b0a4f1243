// Transform kernels: every flag set this processor runs against the portable table, on random
// and extreme residuals and coefficients, the documented edge cases, and the table fill order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/dct.h"
#include "dsp/x86/dct.h"
#include "kernel_flags.h"

namespace {

using namespace zelk;

// Checks transform kernels in three ways: against the portable table on identical input, against
// literal results worked out from the equations, and by which function each slot holds.
// distinct_tables collects the function tables; the comparison tests fill an Mb or a coefficient
// block, run the same slot from the tested table and the portable one on separate buffers, and
// compare whole buffers byte for byte. Each comparison test seeds its own generator, so its data
// does not depend on which other tests ran. Only the fill-order test never calls a kernel.
constexpr int kSrcStride = 16, kDstStride = 32;

// The values index kPatternNames and run from 0 to kPatternCount - 1 in the test loops, so a new
// pattern needs a name at the same position and must come before kPatternCount.
enum Pattern { kZeros, kFull, kZeroVsFull, kFullVsZero, kAlternating, kRandomExtreme, kRandom, kPatternCount };
const char *const kPatternNames[] = {"zeros", "full", "zero-vs-full", "full-vs-zero",
                                     "alternating", "random-0/255", "random"};

// A macroblock's source (stride 16) and prediction (stride 32) sized to end right after the last
// row's 16 pixels, so reads past the block reach the sanitizer.
struct Mb {
    std::vector<uint8_t> src, pred;
    // With the strides above this gives 256 source bytes and 32 * 15 + 16 = 496 prediction bytes.
    // The last prediction row has no padding after its 16 pixels.
    Mb() : src(kSrcStride * 16), pred(kDstStride * 15 + 16) {}
    // Writes both blocks for one pattern. Only the two random patterns draw from the generator, so
    // repeating any other pattern would give the same pixels again.
    void fill(int pattern, std::mt19937 &rng) {
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                uint8_t s, p;
                switch (pattern) {
                case kZeros: s = p = 0; break;
                case kFull: s = p = 255; break;
                case kZeroVsFull: s = 0, p = 255; break;
                case kFullVsZero: s = 255, p = 0; break;
                // The prediction is the inverse of the source, so the residual alternates between
                // +255 and -255 from pixel to pixel, the largest swing that 8-bit input allows.
                case kAlternating: s = ((x + y) & 1) ? 255 : 0, p = 255 - s; break;
                case kRandomExtreme: s = (rng() & 1) ? 255 : 0, p = (rng() & 1) ? 255 : 0; break;
                default: s = (uint8_t)rng(), p = (uint8_t)rng(); break;
                }
                src[kSrcStride * y + x] = s;
                // Columns 16 to 31 between prediction rows are not written here and keep the
                // constructor's zeros. The inverse test compares them too, so a kernel that stores
                // past the right edge of the macroblock shows up.
                pred[kDstStride * y + x] = p;
            }
    }
};

// Distinct tables of the runnable flag sets (many sets fill the same table), each with the name
// of the first set that gave it.
template <typename Ops, typename Fill>
std::vector<std::pair<Ops, std::string>> distinct_tables(Fill fill) {
    // The portable table is the first entry: runnable_flag_sets begins with level "none" and the
    // empty hint, a set whose flags are 0. The comparison tests therefore also run the portable
    // functions against themselves.
    std::vector<std::pair<Ops, std::string>> out;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        Ops ops;
        // Tables are compared as raw bytes below, so they start from zero. Otherwise padding, or a
        // slot the fill leaves alone, would hold stack garbage and make equal tables look
        // different.
        memset(&ops, 0, sizeof(ops));
        fill(set.cpu, &ops);
        bool seen = false;
        for (const auto &o : out)
            seen |= !memcmp(&o.first, &ops, sizeof(ops));
        if (!seen)
            out.push_back({ops, set.name});
    }
    return out;
}

std::vector<std::pair<zelk_dct_ops, std::string>> dct_tables() {
    // The lambda fixes the argument types and lets the template pass any flag set to dct_ops_init.
    // Ops cannot be deduced from the fill, so it is named explicitly.
    return distinct_tables<zelk_dct_ops>([](uint32_t cpu, zelk_dct_ops *ops) { dct_ops_init(cpu, ops); });
}

zelk_dct_ops portable_table() {
    zelk_dct_ops ops;
    dct_ops_init(0, &ops);
    return ops;
}

// Block origins of a slot's area within the macroblock: 4x4 blocks everywhere, 8x8 areas at
// the quadrants, 16x16 at the corner.
std::vector<std::pair<int, int>> origins(int size) {
    // Goes row by row without overlap: size 4 gives 16 origins, size 8 gives (0,0), (8,0), (0,8),
    // (8,8), and size 16 gives just (0,0). The loop bounds keep each area inside the macroblock.
    std::vector<std::pair<int, int>> o;
    for (int y = 0; y + size <= 16; y += size)
        for (int x = 0; x + size <= 16; x += size)
            o.push_back({x, y});
    return o;
}

TEST(DctKernels, ForwardSlotsMatchPortable) {
    const zelk_dct_ops ref = portable_table();
    std::mt19937 rng(101);
    Mb mb;
    for (const auto &table : dct_tables()) {
        const zelk_dct_ops &ops = table.first;
        const std::string &name = table.second;
        SCOPED_TRACE(name);
        for (int pattern = 0; pattern < kPatternCount; pattern++) {
            SCOPED_TRACE(kPatternNames[pattern]);
            // Fixed patterns give the same pixels each time, so one pass is enough; the random
            // ones get 20 different macroblocks per table.
            const int reps = pattern == kRandom || pattern == kRandomExtreme ? 20 : 1;
            for (int rep = 0; rep < reps; rep++) {
                mb.fill(pattern, rng);
                const uint8_t *src = mb.src.data(), *pred = mb.pred.data();
                alignas(16) int16_t a[16 * 16], b[16 * 16];
                // Runs one slot at each origin of its size. The slots differ in parameter type, so
                // each call site wraps them in lambdas with one common signature. n is only
                // printed on failure. A failed ASSERT leaves this lambda alone, so the remaining
                // slots are still tried.
                auto check = [&](const char *slot, auto fn_ops, auto fn_ref, int size, int n) {
                    SCOPED_TRACE(slot);
                    for (auto [x, y] : origins(size)) {
                        // Both outputs start with the same filler and all 256 coefficients are
                        // compared, not just the n the slot produces. A kernel that writes beyond
                        // its own block then differs from the portable one, which leaves 0x55
                        // there.
                        memset(a, 0x55, sizeof(a));
                        memset(b, 0x55, sizeof(b));
                        fn_ops(a, src + kSrcStride * y + x, pred + kDstStride * y + x);
                        fn_ref(b, src + kSrcStride * y + x, pred + kDstStride * y + x);
                        ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "at " << x << "," << y << " n " << n;
                    }
                };
                check("residual_dct4x4", [&](int16_t *d, auto s, auto p) { ops.residual_dct4x4(d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dct4x4(d, s, p); }, 4, 16);
                // Slots covering several blocks take an array of blocks, hence the cast of the
                // flat buffer: four blocks of 16 coefficients here, sixteen for the 16x16 area,
                // and four blocks of 64 for the 8x8 transform over 16x16.
                check("residual_dct4x4_8x8",
                      [&](int16_t *d, auto s, auto p) { ops.residual_dct4x4_8x8((int16_t(*)[16])d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dct4x4_8x8((int16_t(*)[16])d, s, p); }, 8, 64);
                check("residual_dc_8x8", [&](int16_t *d, auto s, auto p) { ops.residual_dc_8x8(d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dc_8x8(d, s, p); }, 8, 4);
                check("residual_dct4x4_16x16",
                      [&](int16_t *d, auto s, auto p) { ops.residual_dct4x4_16x16((int16_t(*)[16])d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dct4x4_16x16((int16_t(*)[16])d, s, p); }, 16,
                      256);
                check("residual_dct8x8", [&](int16_t *d, auto s, auto p) { ops.residual_dct8x8(d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dct8x8(d, s, p); }, 8, 64);
                check("residual_dct8x8_16x16",
                      [&](int16_t *d, auto s, auto p) { ops.residual_dct8x8_16x16((int16_t(*)[64])d, s, p); },
                      [&](int16_t *d, auto s, auto p) { ref.residual_dct8x8_16x16((int16_t(*)[64])d, s, p); }, 16,
                      256);
            }
        }
    }
}

// Coefficient ranges for the inverse slots. The 4x4 inverse, the DC-only forms and the
// Hadamards are exact for every int16; the 8x8 inverse works in 16-bit lanes, so it is held
// to dense coefficients up to 100 and single coefficients up to 3000, whose intermediate
// values stay in int16 as those of dequantised levels do.
enum CoefRange { kFull16, kDense100, kSingle3000, kCoefZero, kCoefMax, kCoefMin, kRangeCount };
const char *const kRangeNames[] = {"full-int16", "dense-100", "single-3000", "zero", "max", "min"};

// Fills n coefficients from one range. kSingle3000 first falls to the default case, which clears
// the block, and its nonzero values are placed afterwards.
void fill_coefs(int16_t *c, int n, int range, std::mt19937 &rng) {
    for (int i = 0; i < n; i++) {
        switch (range) {
        case kFull16: c[i] = (int16_t)rng(); break;
        // The generator returns an unsigned value, so the remainder 0..200 is made an int before
        // 100 is taken off; the result is -100..100.
        case kDense100: c[i] = (int16_t)((int)(rng() % 201) - 100); break;
        case kCoefZero: c[i] = 0; break;
        case kCoefMax: c[i] = 32767; break;
        case kCoefMin: c[i] = -32768; break;
        default: c[i] = 0; break;
        }
    }
    // One value in -3000..3000 goes to a random place in each run of 64, the size of an 8x8 block.
    // For n = 256 that is one in each of 0..63, 64..127, 128..191 and 192..255; min keeps the
    // index inside a block shorter than 64.
    if (range == kSingle3000)
        for (int b = 0; b < n; b += 64)
            c[b + rng() % std::min(n, 64)] = (int16_t)((int)(rng() % 6001) - 3000);
}

// The inverse slots: area size, coefficient count, whether exact for every int16, a call.
using InverseRun = void (*)(const zelk_dct_ops &, uint8_t *, int16_t *);
// Lambdas without captures convert to plain function pointers, so one entry can be run on both the
// tested and the portable table. The DC-only slots take one coefficient per 4x4 block: 4 for an
// 8x8 area, 16 for a 16x16 one.
const struct {
    const char *name;
    int size, n;
    bool any_int16;
    InverseRun run;
} kInverseSlots[] = {
    {"add_idct4x4", 4, 16, true, [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_idct4x4(d, c); }},
    {"add_idct4x4_8x8", 8, 64, true,
     [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_idct4x4_8x8(d, (int16_t(*)[16])c); }},
    {"add_idct4x4_16x16", 16, 256, true,
     [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_idct4x4_16x16(d, (int16_t(*)[16])c); }},
    {"add_dc_8x8", 8, 4, true, [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_dc_8x8(d, c); }},
    {"add_dc_16x16", 16, 16, true, [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_dc_16x16(d, c); }},
    {"add_idct8x8", 8, 64, false, [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_idct8x8(d, c); }},
    {"add_idct8x8_16x16", 16, 256, false,
     [](const zelk_dct_ops &o, uint8_t *d, int16_t *c) { o.add_idct8x8_16x16(d, (int16_t(*)[64])c); }},
};

TEST(DctKernels, InverseSlotsMatchPortable) {
    const zelk_dct_ops ref = portable_table();
    std::mt19937 rng(202);
    Mb mb;
    for (const auto &table : dct_tables()) {
        const zelk_dct_ops &ops = table.first;
        const std::string &name = table.second;
        SCOPED_TRACE(name);
        for (int pattern = 0; pattern < kPatternCount; pattern++) {
            SCOPED_TRACE(kPatternNames[pattern]);
            for (int range = 0; range < kRangeCount; range++) {
                SCOPED_TRACE(kRangeNames[range]);
                const bool random = range == kFull16 || range == kDense100 || range == kSingle3000;
                // The count depends on the coefficient range only, so the constant ranges run once
                // even when the pixels are random.
                const int reps = random ? 6 : 1;
                for (int rep = 0; rep < reps; rep++) {
                    mb.fill(pattern, rng);
                    alignas(16) int16_t coefs[256];
                    fill_coefs(coefs, 256, range, rng);
                    auto check = [&](const char *slot, int size, int n, bool any_int16, InverseRun run) {
                        // The 8x8 inverse slots skip the three ranges that reach the int16 limits,
                        // where 16-bit intermediates could overflow and kernels need not agree.
                        // Dense, single and zero coefficients still reach them.
                        if (!any_int16 && (range == kFull16 || range == kCoefMax || range == kCoefMin))
                            return;
                        SCOPED_TRACE(slot);
                        for (auto [x, y] : origins(size)) {
                            // Each run starts from the same prediction in a buffer of its own,
                            // since the kernels add to the pixels in place. Comparing the whole
                            // vectors also catches changes outside the addressed block.
                            std::vector<uint8_t> a = mb.pred, b = mb.pred;
                            alignas(16) int16_t ca[256], cb[256];
                            // The slots take coefficients through a non-const pointer, so each
                            // call gets a fresh copy; a kernel that changes its input cannot
                            // affect the other run or the next origin. The copies themselves are
                            // not compared.
                            memcpy(ca, coefs, sizeof(ca));
                            memcpy(cb, coefs, sizeof(cb));
                            run(ops, a.data() + kDstStride * y + x, ca);
                            run(ref, b.data() + kDstStride * y + x, cb);
                            ASSERT_EQ(a, b) << "at " << x << "," << y << " n " << n;
                        }
                    };
                    for (const auto &slot : kInverseSlots)
                        check(slot.name, slot.size, slot.n, slot.any_int16, slot.run);
                }
            }
        }
    }
}

TEST(DctKernels, HadamardsMatchPortable) {
    const zelk_dct_ops ref = portable_table();
    std::mt19937 rng(303);
    for (const auto &table : dct_tables()) {
        const zelk_dct_ops &ops = table.first;
        const std::string &name = table.second;
        SCOPED_TRACE(name);
        // The single-coefficient range is left out; the two random ranges run 200 times each and
        // the constant ones once.
        for (int range : {kFull16, kDense100, kCoefMax, kCoefMin, kCoefZero})
            for (int rep = 0; rep < (range == kFull16 || range == kDense100 ? 200 : 1); rep++) {
                SCOPED_TRACE(kRangeNames[range]);
                alignas(16) int16_t in[16], a[16], b[16];
                fill_coefs(in, 16, range, rng);
                // Alternating extremes as well: the largest first-pass sums of either sign.
                if (range == kCoefMax && rep == 0)
                    for (int i = 0; i < 16; i += 2)
                        in[i] = -32768;
                memcpy(a, in, sizeof(a));
                memcpy(b, in, sizeof(b));
                ops.hadamard_dc4x4(a);
                ref.hadamard_dc4x4(b);
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "forward";
                // The Hadamards overwrite their argument, so the input is copied again. The
                // inverse is tested on the original values, not on the forward result, and a fault
                // in one cannot hide in the other.
                memcpy(a, in, sizeof(a));
                memcpy(b, in, sizeof(b));
                ops.inverse_hadamard_dc4x4(a);
                ref.inverse_hadamard_dc4x4(b);
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "inverse";
            }
    }
}

// The edge cases, straight from the transform equations, in every table.
TEST(DctKernels, EdgeCasesInEveryTable) {
    // No reference table is used here: the expected numbers are literals, so an error shared by
    // the portable code and the kernels would still be found.
    for (const auto &table : dct_tables()) {
        const zelk_dct_ops &ops = table.first;
        const std::string &name = table.second;
        SCOPED_TRACE(name);
        Mb mb;
        alignas(16) int16_t c[256];
        // Equal source and prediction: zero coefficients in every forward slot and DC form.
        for (int i = 0; i < 256; i++) {
            // The pixels follow i * 7 modulo 256, a varied picture, written with each buffer's own
            // stride so that both hold the same image.
            mb.src[kSrcStride * (i / 16) + i % 16] = (uint8_t)(i * 7);
            mb.pred[kDstStride * (i / 16) + i % 16] = (uint8_t)(i * 7);
        }
        auto all_zero = [&](int n) {
            for (int i = 0; i < n; i++)
                if (c[i])
                    return false;
            return true;
        };
        // These pointers stay valid for the whole pass, because later steps change the pixels in
        // place and never resize the vectors.
        const uint8_t *s = mb.src.data(), *p = mb.pred.data();
        // Setting each byte to 1 makes every coefficient 257, so a slot that fails to write one of
        // its outputs cannot pass as zero.
        memset(c, 1, sizeof(c));
        ops.residual_dct4x4(c, s, p);
        EXPECT_TRUE(all_zero(16));
        memset(c, 1, sizeof(c));
        ops.residual_dct4x4_8x8((int16_t(*)[16])c, s, p);
        EXPECT_TRUE(all_zero(64));
        memset(c, 1, sizeof(c));
        ops.residual_dct4x4_16x16((int16_t(*)[16])c, s, p);
        EXPECT_TRUE(all_zero(256));
        memset(c, 1, sizeof(c));
        ops.residual_dct8x8(c, s, p);
        EXPECT_TRUE(all_zero(64));
        memset(c, 1, sizeof(c));
        ops.residual_dct8x8_16x16((int16_t(*)[64])c, s, p);
        EXPECT_TRUE(all_zero(256));
        memset(c, 1, sizeof(c));
        ops.residual_dc_8x8(c, s, p);
        EXPECT_TRUE(all_zero(4));
        // A flat difference of 1: DC 16 (4x4) or 64 (8x8), nothing else.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                mb.src[kSrcStride * y + x] = (uint8_t)(mb.pred[kDstStride * y + x] + 1);
        // The +1 wraps where the prediction is 255, which happens only at i = 73, row 4, column 9.
        // Both slots checked here read the top-left block, at most columns 0 to 7, so they see a
        // difference of exactly 1. The DC is then the sum over the block: 16 or 64 pixels of 1.
        ops.residual_dct4x4(c, s, p);
        EXPECT_EQ(c[0], 16);
        // Clearing the DC after checking it lets all_zero test the remaining coefficients.
        c[0] = 0;
        EXPECT_TRUE(all_zero(16));
        ops.residual_dct8x8(c, s, p);
        EXPECT_EQ(c[0], 64);
        c[0] = 0;
        EXPECT_TRUE(all_zero(64));
        // add_idct4x4 of a lone DC of 32 adds 1 to every pixel, of 31 nothing.
        for (int dc : {32, 31}) {
            // 32 * 3 + 4 = 100 bytes, ending at the last pixel of the fourth row. The two DC
            // values sit on either side of the rounding step: (32 + 32) >> 6 = 1, while (31 + 32)
            // >> 6 = 0.
            std::vector<uint8_t> d(kDstStride * 3 + 4, 100);
            memset(c, 0, 32);
            c[0] = (int16_t)dc;
            ops.add_idct4x4(d.data(), c);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    EXPECT_EQ(d[kDstStride * y + x], dc == 32 ? 101 : 100) << dc;
        }
        // add_dc_8x8 of -64 * 300 on 200 clips to 0, of +64 * 300 to 255.
        for (int sign : {-1, 1}) {
            std::vector<uint8_t> d(kDstStride * 7 + 8, 200);
            // 64 * 300 = 19200 still fits in int16. After the division by 64 it moves each pixel
            // by 300, so 200 would become -100 or 500, and both must saturate instead of wrapping.
            alignas(16) int16_t dc[4] = {(int16_t)(sign * 64 * 300), (int16_t)(sign * 64 * 300),
                                         (int16_t)(sign * 64 * 300), (int16_t)(sign * 64 * 300)};
            ops.add_dc_8x8(d.data(), dc);
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    EXPECT_EQ(d[kDstStride * y + x], sign < 0 ? 0 : 255);
        }
        // Hadamard of sixteen equal values c: (16c + 1) >> 1 first, zeros elsewhere; the inverse
        // of a lone a: sixteen values a.
        for (int v : {3, -5, 1000}) {
            alignas(16) int16_t h[16];
            for (auto &x : h)
                x = (int16_t)v;
            ops.hadamard_dc4x4(h);
            // For v = 3 this is 49 >> 1 = 24, and for v = -5 it is -79 >> 1 = -40. The sum 16v is
            // even, so the rounding 1 never changes the result here.
            EXPECT_EQ(h[0], (16 * v + 1) >> 1);
            for (int i = 1; i < 16; i++)
                EXPECT_EQ(h[i], 0);
            memset(h, 0, sizeof(h));
            // The inverse does no scaling: a lone first value is spread unchanged to all sixteen
            // places.
            h[0] = (int16_t)v;
            ops.inverse_hadamard_dc4x4(h);
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(h[i], v);
        }
    }
}

// Compares function pointers only and runs no kernel, so the flag sets need not be ones this
// processor supports. Each set includes the lower levels, and one table is refilled throughout
// without being cleared.
TEST(DctKernels, FillOrder) {
    const uint32_t mmx = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    const uint32_t sse2 = mmx | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    const uint32_t sse4 = ssse3 | ZELK_CPU_SSE4;
    zelk_dct_ops o;

    dct_ops_init(0, &o);
    EXPECT_EQ(o.residual_dct4x4, residual_dct4x4_portable);
    EXPECT_EQ(o.add_idct4x4, add_idct4x4_portable);
    EXPECT_EQ(o.residual_dct4x4_8x8, residual_dct4x4_8x8_portable);
    EXPECT_EQ(o.residual_dc_8x8, residual_dc_8x8_portable);
    EXPECT_EQ(o.add_idct4x4_8x8, add_idct4x4_8x8_portable);
    EXPECT_EQ(o.add_dc_8x8, add_dc_8x8_portable);
    EXPECT_EQ(o.residual_dct4x4_16x16, residual_dct4x4_16x16_portable);
    EXPECT_EQ(o.add_idct4x4_16x16, add_idct4x4_16x16_portable);
    EXPECT_EQ(o.add_dc_16x16, add_dc_16x16_portable);
    EXPECT_EQ(o.residual_dct8x8, residual_dct8x8_portable);
    EXPECT_EQ(o.add_idct8x8, add_idct8x8_portable);
    EXPECT_EQ(o.residual_dct8x8_16x16, residual_dct8x8_16x16_portable);
    EXPECT_EQ(o.add_idct8x8_16x16, add_idct8x8_16x16_portable);
    EXPECT_EQ(o.hadamard_dc4x4, hadamard_dc4x4_portable);
    EXPECT_EQ(o.inverse_hadamard_dc4x4, inverse_hadamard_dc4x4_portable);

    dct_ops_init(mmx, &o);
    EXPECT_EQ(o.residual_dct4x4, residual_dct4x4_mmx);
    EXPECT_EQ(o.add_idct4x4, add_idct4x4_mmx);
    EXPECT_EQ(o.residual_dc_8x8, residual_dc_8x8_mmx2);
    EXPECT_EQ(o.add_dc_8x8, add_dc_8x8_mmx2);
    EXPECT_EQ(o.add_dc_16x16, add_dc_16x16_mmx2);
    EXPECT_EQ(o.hadamard_dc4x4, hadamard_dc4x4_mmx);
    EXPECT_EQ(o.inverse_hadamard_dc4x4, inverse_hadamard_dc4x4_mmx);
    // Slots with no kernel at this level must still hold the portable function, so a partly
    // accelerated table stays complete.
    EXPECT_EQ(o.residual_dct8x8, residual_dct8x8_portable);
    EXPECT_EQ(o.add_idct4x4_8x8, add_idct4x4_8x8_portable);

    dct_ops_init(sse2, &o);
    // A higher level does not replace everything: the single 4x4 transform and add_dc_8x8 keep
    // their MMX-level kernels, while the larger areas move to SSE2.
    EXPECT_EQ(o.residual_dct4x4, residual_dct4x4_mmx);
    EXPECT_EQ(o.residual_dct4x4_8x8, residual_dct4x4_8x8_sse2);
    EXPECT_EQ(o.residual_dc_8x8, residual_dc_8x8_sse2);
    EXPECT_EQ(o.add_idct4x4_8x8, add_idct4x4_8x8_sse2);
    EXPECT_EQ(o.add_dc_8x8, add_dc_8x8_mmx2);
    EXPECT_EQ(o.residual_dct4x4_16x16, residual_dct4x4_16x16_sse2);
    EXPECT_EQ(o.add_idct4x4_16x16, add_idct4x4_16x16_sse2);
    EXPECT_EQ(o.add_dc_16x16, add_dc_16x16_sse2);
    EXPECT_EQ(o.residual_dct8x8, residual_dct8x8_sse2);
    EXPECT_EQ(o.add_idct8x8, add_idct8x8_sse2);
    EXPECT_EQ(o.residual_dct8x8_16x16, residual_dct8x8_16x16_sse2);
    EXPECT_EQ(o.add_idct8x8_16x16, add_idct8x8_16x16_sse2);

    // Plain SSSE3 is filled first, so the SlowAtom pass also shows that a refill puts the MMX and
    // SSE2 kernels back into slots that held SSSE3 ones.
    for (uint32_t atom : {0u, (uint32_t)ZELK_CPU_SLOWATOM}) {
        SCOPED_TRACE(atom ? "SSSE3+SlowAtom" : "SSSE3");
        dct_ops_init(ssse3 | atom, &o);
        EXPECT_EQ(o.residual_dct4x4, atom ? residual_dct4x4_mmx : residual_dct4x4_ssse3);
        EXPECT_EQ(o.residual_dct4x4_8x8, atom ? residual_dct4x4_8x8_sse2 : residual_dct4x4_8x8_ssse3);
        EXPECT_EQ(o.add_dc_8x8, atom ? add_dc_8x8_mmx2 : add_dc_8x8_ssse3);
        EXPECT_EQ(o.residual_dct4x4_16x16, atom ? residual_dct4x4_16x16_sse2 : residual_dct4x4_16x16_ssse3);
        EXPECT_EQ(o.add_dc_16x16, atom ? add_dc_16x16_sse2 : add_dc_16x16_ssse3);
        EXPECT_EQ(o.residual_dct8x8, atom ? residual_dct8x8_sse2 : residual_dct8x8_ssse3);
        EXPECT_EQ(o.residual_dct8x8_16x16, atom ? residual_dct8x8_16x16_sse2 : residual_dct8x8_16x16_ssse3);
        // These two inverse slots are the same with and without the Atom flag, as SSSE3 brings no
        // replacement for them.
        EXPECT_EQ(o.add_idct4x4, add_idct4x4_mmx);
        EXPECT_EQ(o.add_idct8x8, add_idct8x8_sse2);
    }

    dct_ops_init(sse4, &o);
    // SSE4 changes the single 4x4 inverse; the two checks after it confirm that slots filled by
    // lower levels carry over.
    EXPECT_EQ(o.add_idct4x4, add_idct4x4_sse4);
    EXPECT_EQ(o.residual_dct4x4, residual_dct4x4_ssse3);
    EXPECT_EQ(o.hadamard_dc4x4, hadamard_dc4x4_mmx);
}

}  // namespace
