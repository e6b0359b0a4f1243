// Motion-compensation prediction, averaging and weighting kernels against the portable
// functions, for every CPU flag set this processor can run, plus the table fill order.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "dsp/mc.h"
#include "dsp/x86/mc_predict.h"
#include "kernel_flags.h"

using namespace zelk;

namespace {

// 64-byte aligned, zeroed byte buffer with a fill helper.
struct aligned_buf {
    // Start of the allocation, owned by this object and released in the destructor.
    uint8_t *p = nullptr;
    // Usable size after rounding up. Callers pass n to fill(), so the padding at the end gets the
    // pattern too.
    size_t n = 0;
    // Rounds the size up to a multiple of 64, since aligned_alloc expects a size that is a
    // multiple of the alignment. A request for 100 bytes becomes (100 + 63) & ~63 = 128.
    explicit aligned_buf(size_t size) : n((size + 63) & ~size_t(63)) {
        p = (uint8_t *)std::aligned_alloc(64, n);
        memset(p, 0, n);
    }
    ~aligned_buf() { std::free(p); }
    // Copying is disabled because two objects holding the same p would both free it.
    aligned_buf(const aligned_buf &) = delete;
    aligned_buf &operator=(const aligned_buf &) = delete;
};

// Failure traces print these as plain numbers, so the order matters when reading a log: 0 is
// RANDOM, 4 is RANDOM_EXTREME. The patterns built from 0 and 255 alone push rounding and clamping
// to their ends.
enum pattern { RANDOM, ZERO, FULL, ALTERNATE, RANDOM_EXTREME };
const pattern patterns[] = {RANDOM, ZERO, FULL, ALTERNATE, RANDOM_EXTREME};

// ALTERNATE goes by the index from p, not by picture column. In an interleaved chroma buffer
// starting at an even offset it therefore gives all U samples 0 and all V samples 255. Only the
// two random patterns advance the shared generator.
void fill(uint8_t *p, size_t n, pattern pat) {
    auto &g = kernel_test::rng();
    for (size_t i = 0; i < n; i++) {
        switch (pat) {
        case RANDOM: p[i] = (uint8_t)g(); break;
        case ZERO: p[i] = 0; break;
        case FULL: p[i] = 255; break;
        case ALTERNATE: p[i] = (i & 1) ? 255 : 0; break;
        case RANDOM_EXTREME: p[i] = (g() & 1) ? 255 : 0; break;
        }
    }
}

// Four luma planes of one frame: equal strides (a multiple of 64), equal addresses
// modulo 64, a border wide enough for every vector the tests use plus the kernels' reads.
struct luma_planes {
    static constexpr int width = 64, height = 48, border = 48;
    static constexpr int stride = width + 2 * border;  // 160: not a multiple of 64
    // 3 * 64, so every row of a block sits at the same position within a 64-byte cache line. With
    // a stride of 160, neighbouring rows differ by 160 mod 64 = 32 bytes.
    static constexpr int stride64 = 192;
    int s;
    // Held through pointers because aligned_buf has no default constructor and cannot be copied.
    std::unique_ptr<aligned_buf> buf[4];
    uint8_t *plane[4];
    explicit luma_planes(bool cache_stride = true) : s(cache_stride ? stride64 : stride) {
        for (int i = 0; i < 4; i++) {
            buf[i] = std::make_unique<aligned_buf>((size_t)s * (height + 2 * border));
            // Skips 48 rows and then 48 + 16 = 64 columns. Both strides times 48 are multiples of
            // 64 (192 * 48 = 9216, 160 * 48 = 7680), so the origin stays 64-byte aligned either
            // way. Negative coordinates down to the border are valid from here.
            plane[i] = buf[i]->p + (size_t)s * border + border + 16;  // 0 mod 64 + 0
        }
    }
    // Fills the borders along with the picture, because the vectors reach into them. The planes
    // differ from each other only under the random patterns; with the fixed ones all four are
    // identical, so only random data can reveal a read from the wrong plane.
    void fill_all(pattern pat) {
        for (int i = 0; i < 4; i++)
            fill(buf[i]->p, buf[i]->n, pat);
    }
};

// The kept set stands for all later ones with the same table. A failure trace therefore names the
// first such set, and tests that branch on s.cpu see that set's flags only.
std::vector<kernel_test::flag_set> distinct_sets() {
    // Flag sets that give byte-identical tables test the same kernels; keep the first.
    std::vector<kernel_test::flag_set> out;
    // Runs in parallel with out: one table for each flag set kept so far.
    std::vector<zelk_mc_ops> seen;
    for (const auto &s : kernel_test::runnable_flag_sets()) {
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        bool dup = false;
        for (const auto &o : seen)
            dup |= !memcmp(&o, &t, sizeof(t));
        if (dup)
            continue;
        seen.push_back(t);
        out.push_back(s);
    }
    return out;
}

// The list is built on first use and then shared by all tests, so the table comparison runs once
// per process.
const std::vector<kernel_test::flag_set> &sets() {
    static const std::vector<kernel_test::flag_set> s = distinct_sets();
    return s;
}

// Parameters of the weighting ((p * scale + round) >> denom) + offset, clamped to 0..255. denom is
// a shift count, not a divisor: 3 means dividing by 8.
struct weight_case {
    int denom, scale, offset;
};

// Records prepared through a context's table, and the same record for the portable form.
struct prepared {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    // The encoder is value-initialised and only its mc_ops table is filled, for the given flags.
    // Passing 0 gives the portable table.
    explicit prepared(uint32_t cpu) { mc_ops_init(cpu, &h->mc_ops); }
    // The three parameters must be in the record before weight_prepare runs, because it derives
    // the function table from them. The kernels later receive this same record, so it has to come
    // from the level whose kernels will use it.
    zelk_weight make(const weight_case &c) {
        zelk_weight w{};
        w.i_denom = c.denom;
        w.i_scale = c.scale;
        w.i_offset = c.offset;
        h->mc_ops.weight_prepare(h.get(), &w);
        return w;
    }
};

// Yields denom 0..7, scale 0..127 and offset -128..127. When scale equals 1 << denom the
// multiplication cancels out and only the offset remains: for denom 3 and scale 8, (8 * p + 4) >>
// 3 = p.
weight_case random_weight() {
    auto &g = kernel_test::rng();
    int denom = (int)(g() % 8);
    int scale = (g() % 4 == 0) ? (1 << denom) % 128 : (int)(g() % 128);  // pure offsets often
    // For denom 7 the cancelling scale would be 128, which is out of range and wraps to 0 through
    // the modulo. A scale of 0 is then drawn again from the whole range, so denom 7 yields no pure
    // offsets.
    if ((1 << denom) > 127 && scale == 0)
        scale = (int)(g() % 128);
    return {denom, scale, (int)(g() % 256) - 128};
}

const int luma_sizes[][2] = {{4, 4}, {4, 8}, {8, 4}, {8, 8}, {8, 16}, {16, 8}, {16, 16}};
// Widths 12 and 20 appear in the luma tests only through luma_mc_pointer, since luma_sizes stops
// at the 4, 8 and 16 wide blocks.
const int pointer_widths[] = {4, 8, 12, 16, 20};
const int pointer_heights[] = {2, 4, 6, 8, 10, 16};

// Wider than the widest block, 20, so at least 12 guard columns follow each row. The chroma tests
// split a row into two halves of 16.
constexpr int DST_STRIDE = 32;
// The tallest block has 16 rows, which leaves two guard rows below it.
constexpr int DST_ROWS = 18;
// Neither 0 nor 255, so a stray write of an unweighted sample shows up under the patterns made of
// those two values.
constexpr uint8_t GUARD = 0xA5;

// The bytes a kernel may write per row for a block of this width.
int writable(int width) {
    // A width of 12 may be handled by 16-wide stores and a width of 2 by 4-wide ones. Columns in
    // between, such as 12 to 15, are neither compared by expect_block_eq nor required to keep the
    // guard value.
    return width == 12 ? 16 : width == 2 ? 4 : width;
}

// Reports the first differing pixel and stops, giving one failure per block instead of hundreds.
// The failure is non-fatal, so the caller goes on to its next checks. Separate strides let a
// result be compared directly with a source plane.
void expect_block_eq(const uint8_t *got, int got_stride, const uint8_t *want, int want_stride, int width, int height,
                     const char *what) {
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (got[y * got_stride + x] != want[y * want_stride + x]) {
                ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is " << (int)got[y * got_stride + x]
                              << ", expected " << (int)want[y * want_stride + x];
                return;
            }
}

// Expects the buffer to have been filled with GUARD before the kernel ran. Because it scans whole
// strides, a store to the left of row 3 is caught as a changed byte at the end of row 2.
void expect_guard(const uint8_t *dst, int stride, int width, int height, int rows, const char *what) {
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < stride; x++) {
            bool inside = y < height && x < writable(width);
            if (!inside && dst[y * stride + x] != GUARD) {
                ADD_FAILURE() << what << ": wrote outside the block at (" << x << ", " << y << ")";
                return;
            }
        }
}

// ---- Luma ----

TEST(McPredictKernels, LumaMcMatchesPortable) {
    luma_planes f;
    alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    auto &g = kernel_test::rng();
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        // Two contexts are needed because a weight record belongs to the level that prepared it:
        // kp for the kernels under test, pp for the portable reference.
        prepared kp(s.cpu), pp(0);
        for (pattern pat : patterns) {
            f.fill_all(pat);
            for (const auto &sz : luma_sizes) {
                int w = sz[0], h = sz[1];
                SCOPED_TRACE(testing::Message() << "luma_mc " << w << "x" << h << " pattern " << pat);
                for (int iter = 0; iter < 48; iter++) {
                    // -36..36 quarter samples, thus up to 9 whole samples in each direction, well
                    // inside the border.
                    int mvx = (int)(g() % 73) - 36, mvy = (int)(g() % 73) - 36;
                    // The low two bits of each component select the sub-position, and these 16
                    // rounds visit every pair once. Round 6 gives mvx = 2 - 4 = -2 and mvy = 1 - 4
                    // = -3, whose low bits are 2 and 1. Both components stay within -4..3.
                    if (iter < 16) {  // every sub-position near zero
                        mvx = (iter & 3) - 4 * (iter & 4 ? 1 : 0);
                        mvy = (iter >> 2) - 4;
                    }
                    weight_case wc = random_weight();
                    zelk_weight kw = kp.make(wc), pw = pp.make(wc);
                    // A null weight_functions switches weighting off. It has to be cleared in both
                    // records, otherwise one side would weight the block and the other would not.
                    if (iter % 3 == 0)
                        kw.weight_functions = pw.weight_functions = nullptr;
                    memset(want, GUARD, sizeof(want));
                    memset(got, GUARD, sizeof(got));
                    luma_mc_portable(want, DST_STRIDE, f.plane, f.s, mvx, mvy, w, h, &pw);
                    kp.h->mc_ops.luma_mc(got, DST_STRIDE, f.plane, f.s, mvx, mvy, w, h, &kw);
                    SCOPED_TRACE(testing::Message() << "mv " << mvx << "," << mvy << " weight " << wc.denom << "/"
                                                    << wc.scale << "/" << wc.offset
                                                    << (kw.weight_functions ? "" : " off"));
                    expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "luma_mc");
                    expect_guard(got, DST_STRIDE, w, h, DST_ROWS, "luma_mc");
                }
            }
        }
    }
}

TEST(McPredictKernels, LumaMcPointerMatchesPortable) {
    // The second round uses the stride of 160, where the rows of one block take two different
    // positions within a cache line. A kernel that derives its line handling from the first row
    // alone would fail there.
    for (bool cache_stride : {true, false}) {
        luma_planes f(cache_stride);
        alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
        alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
        auto &g = kernel_test::rng();
        for (const auto &s : sets()) {
            SCOPED_TRACE(s.name);
            prepared kp(s.cpu), pp(0);
            for (pattern pat : {RANDOM, ALTERNATE, FULL}) {
                f.fill_all(pat);
                for (int w : pointer_widths)
                    for (int h : pointer_heights) {
                        SCOPED_TRACE(testing::Message() << "luma_mc_pointer " << w << "x" << h);
                        for (int iter = 0; iter < 24; iter++) {
                            // Up to 12 whole samples either way. With the widest block that
                            // reaches column 12 + 20 = 32 from the origin, still far from the end
                            // of the row.
                            int mvx = (int)(g() % 97) - 48, mvy = (int)(g() % 97) - 48;
                            weight_case wc = random_weight();
                            zelk_weight kw = kp.make(wc), pw = pp.make(wc);
                            if (iter & 1)
                                kw.weight_functions = pw.weight_functions = nullptr;
                            memset(want, GUARD, sizeof(want));
                            memset(got, GUARD, sizeof(got));
                            // In-out arguments: on entry the stride of the destination, on return
                            // the stride of whatever the returned pointer refers to.
                            int ws = DST_STRIDE, gs = DST_STRIDE;
                            uint8_t *wp = luma_mc_pointer_portable(want, &ws, f.plane, f.s, mvx, mvy, w, h, &pw);
                            uint8_t *gp =
                                kp.h->mc_ops.luma_mc_pointer(got, &gs, f.plane, f.s, mvx, mvy, w, h, &kw);
                            SCOPED_TRACE(testing::Message() << "mv " << mvx << "," << mvy);
                            // A result other than want means the portable function returned a
                            // pointer straight into a plane instead of writing a block. The kernel
                            // must make the same choice, with the same address and the plane's
                            // stride.
                            if (wp != want) {
                                EXPECT_EQ(gp, wp);
                                EXPECT_EQ(gs, ws);
                            } else {
                                // Fatal, because the comparison below reads through gp with gs,
                                // and those only make sense as a pair.
                                ASSERT_EQ(gp, got);
                                EXPECT_EQ(gs, DST_STRIDE);
                            }
                            expect_block_eq(gp, gs, wp, ws, w, h, "luma_mc_pointer");
                            // Also applied when a plane pointer came back. The bytes around the
                            // block must then still hold the guard value, while the block area
                            // itself is not examined.
                            expect_guard(got, DST_STRIDE, w, h, DST_ROWS, "luma_mc_pointer");
                        }
                    }
            }
        }
    }
}

// Quarter positions from the planes, straight from the definition of each position.
TEST(McPredictKernels, LumaQuarterPositionsFromThePlanes) {
    // The expected values here are computed from the planes and not by the portable function, so a
    // mistake shared by the portable function and the kernels would still be noticed.
    luma_planes f;
    f.fill_all(RANDOM);
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    // An odd column makes the source addresses unaligned, and the offset keeps neighbouring reads
    // such as x0 - 1 simple to express.
    const int x0 = 5, y0 = 3;
    // Coordinates are relative to the plane origin. Index 0 is F, 1 is H, 2 is V and 3 the centre
    // plane.
    auto at = [&](int plane, int x, int y) { return (int)f.plane[plane][y * f.s + x]; };
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        // A zeroed record has no weight_functions, which turns weighting off.
        zelk_weight none{};
        uint8_t *src[4];
        for (int i = 0; i < 4; i++)
            src[i] = f.plane[i] + y0 * f.s + x0;
        // mvx = -1: H at column x - 1 averaged with F at column x.
        t.luma_mc(got, DST_STRIDE, src, f.s, -1, 0, 8, 8, &none);
        // The vector -1 splits into -1 >> 2 = -1 whole samples and -1 & 3 = 3 quarters, so the
        // position lies between half sample x - 1 and full sample x. The average rounds up: 10 and
        // 13 give (10 + 13 + 1) >> 1 = 12.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(got[y * DST_STRIDE + x],
                          (at(1, x0 + x - 1, y0 + y) + at(0, x0 + x, y0 + y) + 1) >> 1);
        // q = 15: H one row lower with V one column to the right.
        t.luma_mc(got, DST_STRIDE, src, f.s, 3, 3, 8, 8, &none);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(got[y * DST_STRIDE + x],
                          (at(1, x0 + x, y0 + y + 1) + at(2, x0 + x + 1, y0 + y) + 1) >> 1);
        // q = 10, no weighting: a pointer into the centre plane; luma_mc copies it.
        int stride = DST_STRIDE;
        // Position 2,2 is stored ready-made in the centre plane, so nothing has to be averaged and
        // no copy is needed. stride goes in as the destination's and comes back as the plane's.
        uint8_t *p = t.luma_mc_pointer(got, &stride, src, f.s, 2, 2, 16, 16, &none);
        EXPECT_EQ(p, src[3]);
        EXPECT_EQ(stride, f.s);
        t.luma_mc(got, DST_STRIDE, src, f.s, 2, 2, 16, 16, &none);
        expect_block_eq(got, DST_STRIDE, src[3], f.s, 16, 16, "centre copy");
    }
}

// ---- Chroma ----

TEST(McPredictKernels, ChromaMcMatchesPortable) {
    const int stride = 128, rows = 64;
    aligned_buf plane((size_t)stride * rows);
    // Samples are interleaved U and V, so one chroma sample is two bytes. The vectors below are in
    // eighths, and 64 / 8 = 8 samples move the block by at most 16 bytes and 8 rows.
    uint8_t *origin = plane.p + 24 * stride + 32;  // room for vectors of +-16 chroma samples
    alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    const int widths[] = {2, 4, 8}, heights[] = {2, 4, 8};
    auto &g = kernel_test::rng();
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        for (pattern pat : patterns) {
            fill(plane.p, plane.n, pat);
            for (int w : widths)
                for (int h : heights)
                    for (int iter = 0; iter < 40; iter++) {
                        int mvx = (int)(g() % 129) - 64, mvy = (int)(g() % 129) - 64;
                        // The first eight rounds run mvx through 0..7 with mvy 0, the next eight
                        // repeat it with mvy 4. Round 13, for instance, uses mvx 5 and mvy 4.
                        if (iter < 16) {
                            mvx = iter & 7;  // every dx with dy = 0 and dy = 8
                            mvy = (iter >> 3) * 4;
                        }
                        // Applied as 2 * off bytes, so the block moves by whole UV pairs and the
                        // first byte stays a U sample.
                        int off = (int)(g() % 4);  // any byte alignment of the block
                        memset(want, GUARD, sizeof(want));
                        memset(got, GUARD, sizeof(got));
                        // U at column 0, V at column 16 of one 32-wide buffer.
                        chroma_mc_portable(want, want + 16, DST_STRIDE, origin + 2 * off, stride, mvx, mvy, w, h);
                        t.chroma_mc(got, got + 16, DST_STRIDE, origin + 2 * off, stride, mvx, mvy, w, h);
                        SCOPED_TRACE(testing::Message() << "chroma " << w << "x" << h << " mv " << mvx << ","
                                                        << mvy << " pattern " << pat);
                        expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "chroma U");
                        expect_block_eq(got + 16, DST_STRIDE, want + 16, DST_STRIDE, w, h, "chroma V");
                        for (int y = 0; y < DST_ROWS; y++)
                            for (int x = 0; x < DST_STRIDE; x++) {
                                // Folds both halves of the row onto the same column numbers:
                                // column 18 is column 2 of the V block. One test then covers stray
                                // writes past U, past V and between them.
                                int cx = x & 15;
                                bool inside = y < h && cx < writable(w);
                                if (!inside) {
                                    ASSERT_EQ(got[y * DST_STRIDE + x], GUARD) << "wrote at " << x << "," << y;
                                }
                            }
                    }
        }
    }
}

TEST(McPredictKernels, ChromaWholeAndHalfSamples) {
    const int stride = 64;
    aligned_buf plane((size_t)stride * 16);
    fill(plane.p, plane.n, RANDOM);
    uint8_t *src = plane.p + 4 * stride + 8;
    alignas(64) uint8_t u[DST_STRIDE * 8], v[DST_STRIDE * 8];
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        // With a zero vector the kernel only separates the interleaved samples, so the source
        // itself is the expected result.
        t.chroma_mc(u, v, DST_STRIDE, src, stride, 0, 0, 8, 8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                ASSERT_EQ(u[y * DST_STRIDE + x], src[y * stride + 2 * x]);
                ASSERT_EQ(v[y * DST_STRIDE + x], src[y * stride + 2 * x + 1]);
            }
        // A vector of 4 eighths lies half way between two samples and weights them equally, which
        // reduces to the rounded average. Neighbours of the same component are two bytes apart,
        // hence p[0] with p[2] and p[1] with p[3].
        t.chroma_mc(u, v, DST_STRIDE, src, stride, 4, 0, 8, 8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                const uint8_t *p = src + y * stride + 2 * x;
                ASSERT_EQ(u[y * DST_STRIDE + x], (p[0] + p[2] + 1) >> 1);
                ASSERT_EQ(v[y * DST_STRIDE + x], (p[1] + p[3] + 1) >> 1);
            }
    }
}

// ---- Bi-prediction averages ----

TEST(McPredictKernels, BipredAvgMatchesPortableForEveryWeight) {
    // Must follow the index order of bipred_avg, as the same index picks both the dimensions and
    // the kernel.
    const int dims[MC_BIPRED_SIZES][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4},
                                          {4, 8},   {4, 4},  {4, 2},  {2, 4}, {2, 2}};
    aligned_buf a(64 * 20), b(64 * 20);
    alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        for (pattern pat : patterns) {
            fill(a.p, a.n, pat);
            // Sources with equal content would average to themselves for any weight. For ALTERNATE
            // and ZERO the second source is therefore changed, which for ZERO sets 0 against 255.
            fill(b.p, b.n, pat == ALTERNATE ? ZERO : pat == ZERO ? FULL : pat);
            for (int size = 0; size < MC_BIPRED_SIZES; size++)
                for (int weight = -63; weight <= 127; weight++)
                    for (int align = 0; align < 3; align++) {
                        int w = dims[size][0], h = dims[size][1];
                        // src2 16-byte aligned with an aligned stride, misaligned, or aligned
                        // with a stride that misaligns the later rows; src1 always off by a
                        // few bytes.
                        uint8_t *s1 = a.p + 3 + 5 * align, *s2 = b.p + (align == 1 ? 7 : 16);
                        // In case 2 the second source starts at offset 16, so row 1 is at 16 + 24
                        // = 40, which is 8 mod 16, and row 2 is aligned again. In case 0 every row
                        // stays 16-byte aligned, at 16, 48, 80 and so on. src1 starts at 3, 8 and
                        // 13.
                        int st1 = align ? 48 : 64, st2 = align == 0 ? 32 : align == 1 ? 40 : 24;
                        memset(want, GUARD, sizeof(want));
                        memset(got, GUARD, sizeof(got));
                        // The portable lookup returns a function for the size, which is then
                        // called with the same arguments as the kernel.
                        bipred_avg_portable(size)(want, DST_STRIDE, s1, st1, s2, st2, weight);
                        t.bipred_avg[size](got, DST_STRIDE, s1, st1, s2, st2, weight);
                        SCOPED_TRACE(testing::Message() << "bipred " << w << "x" << h << " weight " << weight
                                                        << " align " << align << " pattern " << pat);
                        expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "bipred_avg");
                        expect_guard(got, DST_STRIDE, w, h, DST_ROWS, "bipred_avg");
                    }
        }
    }
}

// Fixed points of the weighting, checked for every size with hand-computed results. The second
// source gets 64 - weight.
TEST(McPredictKernels, BipredAvgEnds) {
    alignas(16) uint8_t a[16 * 16], b[16 * 16], d[16 * 16];
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        zelk_mc_ops t;
        mc_ops_init(s.cpu, &t);
        for (int size = 0; size < MC_BIPRED_SIZES; size++) {
            memset(a, 0, sizeof(a));
            memset(b, 1, sizeof(b));
            t.bipred_avg[size](d, 16, a, 16, b, 16, 32);
            // Equal weights on 0 and 1 must round up: (0 * 32 + 1 * 32 + 32) >> 6 = 1.
            EXPECT_EQ(d[0], 1) << size;
            fill(a, sizeof(a), RANDOM);
            fill(b, sizeof(b), RANDOM);
            t.bipred_avg[size](d, 16, a, 16, b, 16, 64);
            // Weight 64 leaves only the first source. Index 17 is row 1, column 1, which lies
            // inside even the 2x2 block and also shows that the strides are applied.
            EXPECT_EQ(d[17], a[17]) << size;
            memset(a, 255, sizeof(a));
            memset(b, 0, sizeof(b));
            t.bipred_avg[size](d, 16, a, 16, b, 16, -63);
            // A negative weight on 255 with 0 in the other source gives a negative sum, which must
            // clamp to 0 and not wrap to a large byte.
            EXPECT_EQ(d[0], 0) << size;
        }
    }
}

// ---- Explicit weighting ----

const int table_widths[] = {2, 4, 8, 12, 16, 20};

// Every table entry of every level against the generic weighting, for records prepared by
// the level's weight_prepare (so offset tables see only pure offsets), in place and not.
TEST(McPredictKernels, WeightTablesMatchPortable) {
    aligned_buf src(64 * 20);
    alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        prepared kp(s.cpu);
        for (pattern pat : patterns) {
            fill(src.p, src.n, pat);
            for (int iter = 0; iter < 200; iter++) {
                weight_case wc = random_weight();
                if (iter < 4) {
                    // Corner cases placed ahead of the random ones: the lowest pure offset, the
                    // largest scale with the largest offset, a plain halving, and the highest pure
                    // offset (64 equals 1 << 6).
                    const weight_case ends[] = {{0, 1, -128}, {0, 127, 127}, {7, 64, 0}, {6, 64, 127}};
                    wc = ends[iter];
                }
                zelk_weight kw = kp.make(wc);
                for (int w : table_widths)
                    for (int h : {2, 4, 8, 16}) {
                        SCOPED_TRACE(testing::Message() << "weight " << w << "x" << h << " " << wc.denom << "/"
                                                        << wc.scale << "/" << wc.offset << " pattern " << pat);
                        // Start offsets 0..6 vary the alignment of the source while the
                        // destination stays aligned.
                        uint8_t *sp = src.p + 64 + (iter % 7);
                        memset(want, GUARD, sizeof(want));
                        memset(got, GUARD, sizeof(got));
                        // The reference reads the same record as the kernel, so both work from
                        // identical parameters.
                        weight_block(want, DST_STRIDE, sp, 64, &kw, w, h);
                        // Tables are indexed by width / 4, rounded down: 2 goes to entry 0, 4 to
                        // 1, 12 to 3 and 20 to 5.
                        kw.weight_functions[w >> 2](got, DST_STRIDE, sp, 64, &kw, h);
                        expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "weight");
                        expect_guard(got, DST_STRIDE, w, h, DST_ROWS, "weight");
                        // In place.
                        for (int y = 0; y < h; y++)
                            memcpy(got + y * DST_STRIDE, sp + y * 64, 20);
                        // Source and destination are the same rows, so a kernel must load each
                        // sample before storing over it. The copy above brought in 20 bytes per
                        // row, enough for kernels that read past a narrow block. It also overwrote
                        // guard bytes, which is why no guard check follows.
                        kw.weight_functions[w >> 2](got, DST_STRIDE, got, DST_STRIDE, &kw, h);
                        expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "weight in place");
                    }
            }
        }
    }
}

// All 256 pixel values through every denominator, scale and a spread of offsets.
TEST(McPredictKernels, WeightExhaustiveSixteenWide) {
    // 16 x 16 pixels hold each byte value exactly once, so a single kernel call tests all of them
    // for one parameter set.
    alignas(64) uint8_t src[16 * 16];
    alignas(64) uint8_t got[16 * 16];
    for (int i = 0; i < 256; i++)
        src[i] = (uint8_t)i;
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        // The portable set is skipped, leaving this loop to the flag sets that select other
        // kernels.
        if (!s.cpu)
            continue;
        prepared kp(s.cpu);
        for (int denom = 0; denom < 8; denom++)
            for (int scale = 0; scale < 128; scale++)
                for (int offset : {-128, -77, -1, 0, 1, 64, 127}) {
                    zelk_weight kw = kp.make({denom, scale, offset});
                    kw.weight_functions[4](got, 16, src, 16, &kw, 16);
                    // Half of the divisor, for rounding to nearest. With denom 0 nothing is
                    // shifted out, and the shift count denom - 1 would be negative.
                    int round = denom ? 1 << (denom - 1) : 0;
                    for (int p = 0; p < 256; p++) {
                        // The offset is added after the shift and so is not scaled. For p 200,
                        // denom 2, scale 5 and offset -1: (1000 + 2) >> 2 = 250, then 249. The
                        // largest value before clamping, 255 * 127 + 127 = 32512, still fits a
                        // signed 16-bit lane.
                        int v = ((p * scale + round) >> denom) + offset;
                        v = v < 0 ? 0 : v > 255 ? 255 : v;
                        if (got[p] != v) {
                            ADD_FAILURE() << "p " << p << " denom " << denom << " scale " << scale << " offset "
                                          << offset << ": " << (int)got[p] << " != " << v;
                            // Ends the whole test at the first mismatch, because a broken kernel
                            // would otherwise report thousands of values.
                            return;
                        }
                    }
                }
    }
}

TEST(McPredictKernels, PrepareSelectsOffsetTablesForPureOffsets) {
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        prepared kp(s.cpu);
        const zelk_mc_ops &t = kp.h->mc_ops;
        // Scale 1 equals 1 << 0, so this is a pure offset, and at the most negative value.
        zelk_weight w = kp.make({0, 1, -128});
        if (s.cpu & ZELK_CPU_MMX2) {
            EXPECT_EQ(w.weight_functions, t.offset_sub_by_width);
            // The subtracting tables take the magnitude of the offset, repeated over 16 bytes. 128
            // is 0x80, which fits an unsigned byte but not a signed one.
            const uint8_t *bytes = (const uint8_t *)w.packed_factor;
            for (int i = 0; i < 16; i++)
                EXPECT_EQ(bytes[i], 0x80);
            // 8 equals 1 << 3, so the multiplication cancels and the positive offset selects the
            // adding table. On the next line a scale of 9 is enough to require the full weighting.
            EXPECT_EQ(kp.make({3, 8, 5}).weight_functions, t.offset_add_by_width);
            EXPECT_EQ(kp.make({3, 9, 5}).weight_functions, t.weight_by_width);
        } else {
            // The portable prepare keeps the one weighting table even for a pure offset.
            EXPECT_EQ(w.weight_functions, t.weight_by_width);
        }
        alignas(16) uint8_t p[4 * 2], d[4 * 2];
        memset(p, 100, sizeof(p));
        w.weight_functions[1](d, 4, p, 4, &w, 2);
        // 100 - 128 = -28 clamps to 0.
        EXPECT_EQ(d[0], 0);
        zelk_weight top = kp.make({0, 127, 127});
        memset(p, 255, sizeof(p));
        top.weight_functions[1](d, 4, p, 4, &top, 2);
        // 255 * 127 + 127 is far above the range and clamps to 255. Index 5 is row 1, column 1, so
        // the second row is covered.
        EXPECT_EQ(d[5], 255);
        zelk_weight half = kp.make({7, 64, 0});
        half.weight_functions[1](d, 4, p, 4, &half, 2);
        // p still holds 255 here: (255 * 64 + 64) >> 7 = 16384 >> 7 = 128, which shows the
        // rounding, as truncation would give 127.
        EXPECT_EQ(d[3], 128);
    }
}

// SIMD tables serve width 2 with their 4-wide kernel: 4 bytes per row, the last two the
// weighted source bytes after the block, nothing beyond.
TEST(McPredictKernels, WidthTwoWeightingWritesFourBytesPerRow) {
    alignas(16) uint8_t src[8 * 2];
    alignas(16) uint8_t dst[8 * 2];
    for (int i = 0; i < 16; i++)
        src[i] = (uint8_t)(10 * i + 3);
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        if (!(s.cpu & ZELK_CPU_MMX2))
            continue;
        prepared kp(s.cpu);
        // One case for each kind of table: a full weighting, then a pure positive and a pure
        // negative offset, as scale 4 equals 1 << 2.
        for (const weight_case &wc : {weight_case{3, 11, -7}, weight_case{2, 4, 20}, weight_case{2, 4, -20}}) {
            zelk_weight w = kp.make(wc);
            memset(dst, GUARD, sizeof(dst));
            w.weight_functions[0](dst, 8, src, 8, &w, 2);
            alignas(16) uint8_t want[8 * 2];
            // Only the first four columns of want are set. The comparison below reads no others,
            // since it expects GUARD from column 4 on.
            weight_block(want, 8, src, 8, &w, 4, 2);
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 8; x++)
                    EXPECT_EQ(dst[y * 8 + x], x < 4 ? want[y * 8 + x] : GUARD) << x << "," << y;
        }
    }
}

// ---- Two-source averages: every src1 position within a cache line, planes in phase
// (src2 = src1 or src1 + 1 mod 16) and, for the forms that allow it, any src2. ----

TEST(McPredictKernels, SourceAveragesAtEveryLinePosition) {
    struct table {
        const mc_avg2_fn *fn;
        const char *name;
        // any_src2 is false where the kernel needs both sources in phase, meaning src2 equal to
        // src1 or one byte further, modulo 16.
        bool needs_ssse3, any_src2;
    } tables[] = {
        {source_avg_by_width_mmx2, "mmx2", false, true},
        {source_avg_by_width_sse2, "sse2", false, true},
        {source_avg_by_width_misalign_sse2, "misalign", false, true},
        {source_avg_by_width_cache64_sse2, "cache64 sse2", false, true},
        {source_avg_by_width_cache64_ssse3, "cache64 ssse3", true, false},
    };
    // These tables are called directly and not through mc_ops_init, so the flag sets do not
    // protect them. The instructions must be both present on the processor and allowed by the
    // test's cap, or the process would stop on an illegal instruction.
    const bool ssse3 = (zelk::cpu_detect_capabilities() & ZELK_CPU_SSSE3) && (kernel_test::isa_cap() & ZELK_CPU_SSSE3);
    const int stride = 128;
    aligned_buf a(stride * 20), b(stride * 20);
    const int odd_stride = 72;  // keeps no alignment from row to row
    fill(a.p, a.n, RANDOM);
    fill(b.p, b.n, RANDOM);
    alignas(64) uint8_t want[DST_STRIDE * DST_ROWS];
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    auto &g = kernel_test::rng();
    for (const auto &tb : tables) {
        if (tb.needs_ssse3 && !ssse3)
            continue;
        for (int wi = 1; wi <= 5; wi++)
            for (int pos = 0; pos < 64; pos++)
                for (int d = 0; d < 4; d++) {
                    // Heights are even, from 2 to 16.
                    int w = 4 * wi, h = 2 + 2 * (int)(g() % 8);
                    if (d >= 2 && !tb.any_src2)
                        continue;
                    // Position 63 with d = 1 wraps to 0, which puts the two sources on opposite
                    // sides of a line boundary yet keeps them in phase modulo 16. For d of 2 and 3
                    // the second source is placed at random.
                    int pos2 = d < 2 ? (pos + d) % 64 : (int)(g() % 64);
                    // One line is left free ahead of both blocks for kernels that load from an
                    // aligned address below the source.
                    uint8_t *s1 = a.p + 64 + pos, *s2 = b.p + 64 + pos2;
                    memset(want, GUARD, sizeof(want));
                    memset(got, GUARD, sizeof(got));
                    // Both sources share this stride, so a pair that starts in phase stays in
                    // phase on every row, even with 72.
                    int st = (pos & 1) ? odd_stride : stride;
                    pixel_avg2_portable(want, DST_STRIDE, s1, st, s2, st, w, h);
                    tb.fn[wi](got, DST_STRIDE, s1, st, s2, h);
                    SCOPED_TRACE(testing::Message() << tb.name << " width " << w << " src1 mod 64 " << pos
                                                    << " src2 mod 64 " << pos2);
                    expect_block_eq(got, DST_STRIDE, want, DST_STRIDE, w, h, "average");
                    expect_guard(got, DST_STRIDE, w, h, DST_ROWS, "average");
                }
    }
}

// The internal copies (4-wide copies take 4 or 8 rows).
TEST(McPredictKernels, SourceCopies) {
    aligned_buf a(64 * 20);
    fill(a.p, a.n, RANDOM);
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    // The expected result is simply the source. Entries 1, 2 and 4 are the copies 4, 8 and 16
    // wide.
    for (const mc_copy_fn *tb : {source_copy_by_width_mmx, source_copy_by_width_sse2})
        for (int wi : {1, 2, 4})
            for (int h : {4, 8, 16})
                for (int off : {0, 1, 7, 13}) {
                    if (wi == 1 && h == 16)
                        continue;
                    memset(got, GUARD, sizeof(got));
                    tb[wi](got, DST_STRIDE, a.p + off, 64, h);
                    expect_block_eq(got, DST_STRIDE, a.p + off, 64, 4 * wi, h, "copy");
                    expect_guard(got, DST_STRIDE, 4 * wi, h, DST_ROWS, "copy");
                }
}

// ---- Read bounds: sources at the very end (and start) of exact-size heap blocks, so the
// address sanitizer sees any read past what a kernel may touch. ----

// A source of `rows` rows of `stride` bytes whose last row ends `after` bytes past its
// samples, with `before` readable bytes ahead of the first sample.
struct tight_source {
    uint8_t *block;
    uint8_t *src;
    tight_source(int rows, int stride, int width, int before, int after) {
        // The last row carries no stride padding, so its allowance is followed directly by the end
        // of the allocation. For 16 rows of 16 samples with stride 24 and no slack this is 15 * 24
        // + 16 = 376 bytes.
        size_t n = (size_t)before + (size_t)(rows - 1) * stride + width + after;
        // Allocated at the exact size. aligned_buf would round it up to 64 and so hide a short
        // overrun from the sanitizer.
        block = (uint8_t *)std::malloc(n);
        fill(block, n, RANDOM);
        src = block + before;
    }
    ~tight_source() { std::free(block); }
    tight_source(const tight_source &) = delete;
    tight_source &operator=(const tight_source &) = delete;
};

// Results are not compared here; got is merely a place to write to. The test shows something only
// when built with a tool that traps out-of-bounds reads.
TEST(McPredictKernels, ReadsStayWithinTheBlockAndItsSlack) {
    alignas(64) uint8_t got[DST_STRIDE * DST_ROWS];
    for (const auto &s : sets()) {
        SCOPED_TRACE(s.name);
        prepared kp(s.cpu);
        const zelk_mc_ops &t = kp.h->mc_ops;
        // Chroma: height + 1 rows of 2 * width + 2 bytes, up to 6 more after them.
        for (int w : {2, 4, 8})
            for (int h : {2, 4, 8})
                for (int mv : {0, 3, 8 + 5}) {
                    // The vector 13 is one whole sample and 5 eighths, which shifts the read by
                    // one UV pair and one row. That accounts for the second + 2 bytes and for h +
                    // 2 rows instead of h + 1.
                    tight_source c(h + 2, 40, 2 * w + 2 + 2, 0, 6);
                    t.chroma_mc(got, got + 16, DST_STRIDE, c.src, 40, mv, mv, w, h);
                }
        // Bi-prediction averages read exactly their blocks.
        const int dims[MC_BIPRED_SIZES][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4},
                                              {4, 8},   {4, 4},  {4, 2},  {2, 4}, {2, 2}};
        // Weight 32 gives both sources equal parts, and 20 gives them 20 and 44, so plain
        // averaging and true weighting are both run.
        for (int size = 0; size < MC_BIPRED_SIZES; size++)
            for (int weight : {32, 20}) {
                int w = dims[size][0], h = dims[size][1];
                tight_source a(h, 24, w, 0, 0), b(h, 24, w, 0, 0);
                t.bipred_avg[size](got, DST_STRIDE, a.src, 24, b.src, 24, weight);
            }
        // Weighting: width 2 may read 4 bytes, width 12 sixteen.
        for (int w : table_widths)
            for (const weight_case &wc : {weight_case{5, 40, -3}, weight_case{2, 4, 9}, weight_case{1, 2, -9}}) {
                zelk_weight kw = kp.make(wc);
                // The read allowance equals the write allowance: 4 bytes for width 2, 16 for width
                // 12, and the plain width otherwise.
                tight_source a(8, 24, writable(w), 0, 0);
                kw.weight_functions[w >> 2](got, DST_STRIDE, a.src, 24, &kw, 8);
            }
    }
    // Two-source averages: the plain forms read their width (width 12 sixteen bytes in
    // the 16-wide kernels); the cache-line forms up to 15 bytes before and after.
    const bool ssse3 = (zelk::cpu_detect_capabilities() & ZELK_CPU_SSSE3) && (kernel_test::isa_cap() & ZELK_CPU_SSSE3);
    for (const mc_avg2_fn *tb : {source_avg_by_width_mmx2, source_avg_by_width_sse2,
                                 source_avg_by_width_misalign_sse2, source_avg_by_width_cache64_sse2,
                                 source_avg_by_width_cache64_ssse3}) {
        if (tb == source_avg_by_width_cache64_ssse3 && !ssse3)
            continue;
        bool cache = tb == source_avg_by_width_cache64_sse2 || tb == source_avg_by_width_cache64_ssse3;
        for (int wi = 1; wi <= 5; wi++)
            for (int pos = 0; pos < 64; pos++) {
                int w = 4 * wi;
                // Blocks at line position pos, ending `slack` bytes before their buffers end.
                const int stride = 128, rows = 4;
                // In the plain forms a 12-wide block is read as 16, hence 4 extra bytes. The line
                // ahead of the block covers reads before it.
                const int slack = cache ? 15 : (w == 12 ? 4 : 0);
                size_t n = 64 + (size_t)(rows - 1) * stride + pos + w + slack;
                void *va = nullptr, *vb = nullptr;
                // posix_memalign keeps the size exact while still aligning the start to a line, so
                // that pos really is the position within the line.
                ASSERT_EQ(posix_memalign(&va, 64, n), 0);
                ASSERT_EQ(posix_memalign(&vb, 64, n), 0);
                uint8_t *a = (uint8_t *)va, *b = (uint8_t *)vb;
                fill(a, n, RANDOM);
                fill(b, n, RANDOM);
                // Both sources use the same position, which keeps them in phase as the SSSE3 form
                // requires.
                tb[wi](got, DST_STRIDE, a + 64 + pos, stride, b + 64 + pos, rows);
                std::free(a);
                std::free(b);
            }
    }
}

// ---- Fill order ----

TEST(McPredictFill, SlotsHoldTheKernelsOfEachStep) {
    // The flag combinations are made up and only pointers are compared. No kernel is called, so
    // every step can be checked on any processor.
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    const uint32_t sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    zelk_mc_ops t;

    // t is not cleared between the calls below, so a slot that mc_ops_init failed to set would
    // still hold the previous step's kernel.
    mc_ops_init(0, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_portable);
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_portable);
    EXPECT_EQ(t.chroma_mc, chroma_mc_portable);
    EXPECT_EQ(t.weight_by_width, weight_table_portable);
    EXPECT_EQ(t.offset_add_by_width, weight_table_portable);
    EXPECT_EQ(t.offset_sub_by_width, weight_table_portable);
    EXPECT_EQ(t.weight_prepare, weight_prepare_portable);
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        EXPECT_EQ(t.bipred_avg[i], bipred_avg_portable(i)) << i;

    // MMX alone leaves the slots checked here at their portable functions.
    mc_ops_init(ZELK_CPU_MMX, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_portable);
    EXPECT_EQ(t.chroma_mc, chroma_mc_portable);
    EXPECT_EQ(t.bipred_avg[ZELK_BLOCK_16X16], bipred_avg_portable(ZELK_BLOCK_16X16));

    mc_ops_init(mmx2, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_mmx2);
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_mmx2);
    EXPECT_EQ(t.chroma_mc, chroma_mc_mmx2);
    EXPECT_EQ(t.weight_by_width, weight_table_mmx2);
    EXPECT_EQ(t.offset_add_by_width, offset_add_table_mmx2);
    EXPECT_EQ(t.offset_sub_by_width, offset_sub_table_mmx2);
    EXPECT_EQ(t.weight_prepare, weight_prepare_mmx2);
    // The two sizes after 4x2 are two samples wide and keep the portable function.
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        EXPECT_EQ(t.bipred_avg[i], i <= ZELK_BLOCK_4X2 ? bipred_avg_mmx2[i] : bipred_avg_portable(i)) << i;

    // SSE2Slow stops after the SSE2 step, which holds none of these slots.
    mc_ops_init(sse2 | ZELK_CPU_SSE2SLOW | ZELK_CPU_SSSE3 | ZELK_CPU_CACHE64, &t);
    // The SSSE3 and CACHE64 flags in this set have no effect on these slots, since filling has
    // already stopped.
    EXPECT_EQ(t.luma_mc, luma_mc_mmx2);
    EXPECT_EQ(t.chroma_mc, chroma_mc_mmx2);
    EXPECT_EQ(t.weight_by_width, weight_table_mmx2);
    EXPECT_EQ(t.bipred_avg[0], bipred_avg_mmx2[0]);

    mc_ops_init(sse2, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_mmx2);  // SSE2 luma tables need SSE2Fast
    EXPECT_EQ(t.chroma_mc, chroma_mc_sse2);
    EXPECT_EQ(t.weight_by_width, weight_table_sse2);
    EXPECT_EQ(t.offset_add_by_width, offset_add_table_sse2);
    EXPECT_EQ(t.offset_sub_by_width, offset_sub_table_sse2);
    EXPECT_EQ(t.weight_prepare, weight_prepare_mmx2);
    // Three tiers in one table: SSE2 down to 8x4, MMX2 for the sizes four samples wide, portable
    // for those two wide.
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        EXPECT_EQ(t.bipred_avg[i], i <= ZELK_BLOCK_8X4   ? bipred_avg_sse2[i]
                                   : i <= ZELK_BLOCK_4X2 ? bipred_avg_mmx2[i]
                                                         : bipred_avg_portable(i))
            << i;

    mc_ops_init(sse2 | ZELK_CPU_SLOWATOM | ZELK_CPU_SLOW_MOD4_STACK, &t);
    // With these two flags together, the offset tables and chroma stay on MMX2 while the full
    // weighting still moves to SSE2.
    EXPECT_EQ(t.offset_add_by_width, offset_add_table_mmx2);
    EXPECT_EQ(t.offset_sub_by_width, offset_sub_table_mmx2);
    EXPECT_EQ(t.weight_by_width, weight_table_sse2);
    EXPECT_EQ(t.chroma_mc, chroma_mc_mmx2);

    mc_ops_init(sse2 | ZELK_CPU_SSE2FAST, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_sse2);
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_sse2);
    mc_ops_init(sse2 | ZELK_CPU_SSE2FAST | ZELK_CPU_CACHE64, &t);
    EXPECT_EQ(t.luma_mc, luma_mc_cache64_sse2);
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_cache64_sse2);
    // The misaligned-operand chroma store ignores Slow_mod4_stack.
    mc_ops_init(sse2 | ZELK_CPU_SSE2FAST | ZELK_CPU_CACHE64 | ZELK_CPU_SSEMISALIGN | ZELK_CPU_SLOW_MOD4_STACK, &t);
    // The two luma slots part here: luma_mc keeps the cache-line form, while luma_mc_pointer takes
    // the misaligned-operand one.
    EXPECT_EQ(t.luma_mc, luma_mc_cache64_sse2);
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_misalign_sse2);
    EXPECT_EQ(t.chroma_mc, chroma_mc_misalign_sse2);

    mc_ops_init(ssse3, &t);
    // SSSE3 without SSE2FAST or CACHE64 does not change the luma slots, although chroma and the
    // averages move up.
    EXPECT_EQ(t.luma_mc, luma_mc_mmx2);
    EXPECT_EQ(t.chroma_mc, chroma_mc_ssse3);
    EXPECT_EQ(t.weight_by_width, weight_table_sse2);
    EXPECT_EQ(t.weight_prepare, weight_prepare_mmx2);
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        EXPECT_EQ(t.bipred_avg[i], i <= ZELK_BLOCK_4X2 ? bipred_avg_ssse3[i] : bipred_avg_portable(i)) << i;

    mc_ops_init(ssse3 | ZELK_CPU_SLOW_MOD4_STACK, &t);
    EXPECT_EQ(t.chroma_mc, chroma_mc_mmx2);

    mc_ops_init(ssse3 | ZELK_CPU_SSE2FAST | ZELK_CPU_CACHE64 | ZELK_CPU_SSEMISALIGN, &t);
    EXPECT_EQ(t.chroma_mc, chroma_mc_cache64_ssse3);
    EXPECT_EQ(t.luma_mc, luma_mc_cache64_ssse3);
    // The SSSE3 cache-line form replaces the misaligned-operand choice seen above for SSE2.
    EXPECT_EQ(t.luma_mc_pointer, luma_mc_pointer_cache64_ssse3);
    // The prepare function and the weighting table change together, because the kernels read the
    // record that prepare has filled. The offset tables remain the SSE2 ones.
    EXPECT_EQ(t.weight_prepare, weight_prepare_ssse3);
    EXPECT_EQ(t.weight_by_width, weight_table_ssse3);
    EXPECT_EQ(t.offset_add_by_width, offset_add_table_sse2);

    mc_ops_init(ssse3 | ZELK_CPU_CACHE64 | ZELK_CPU_SLOW_MOD4_STACK, &t);
    EXPECT_EQ(t.chroma_mc, chroma_mc_mmx2);
    // The SSSE3 cache-line luma form is chosen here without SSE2FAST, unlike the SSE2 luma tables.
    EXPECT_EQ(t.luma_mc, luma_mc_cache64_ssse3);
}

}  // namespace
