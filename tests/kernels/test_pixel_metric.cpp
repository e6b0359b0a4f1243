// Pixel-metric kernels (SSD, variance, SSIM, SATD, SA8D, Hadamard AC, intra three-mode
// scorers) against the portable functions, for every CPU flag set this processor can run.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/x86/pixel_metric.h"
#include "kernel_flags.h"

namespace {

using namespace zelk;

struct size_wh {
    int w, h;
};
// Indexed by the ZELK_BLOCK_* values, so the order must match them: ssd[i] and satd[i] are called
// with blocks of sizes[i]. The first PIXEL_LARGE_SIZES entries double as the sizes of the Hadamard
// AC tests.
const size_wh sizes[PIXEL_SIZES] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// A block in a heap buffer that ends right after its last row, so that reading past the
// block is caught by the address sanitizer. Rows start at offset `off` from a 16-byte
// aligned address (operator new[] of this size is 16-byte aligned on x86-64).
struct block {
    // Owns the bytes. p points into this buffer and stays valid when a block is moved, because the
    // move hands over the heap allocation without relocating it.
    std::unique_ptr<uint8_t[]> mem;
    uint8_t *p;
    intptr_t stride;
};

using fill_fn = std::function<int(int x, int y)>;

// Calls f once per sample, row by row from the top left, so a random f draws from the generator in
// a fixed order. h must be at least 1, since the size formula counts h - 1 full strides.
block make_block(int w, int h, intptr_t stride, int off, const fill_fn &f) {
    block b;
    // The last row gets only w bytes rather than a full stride. An 8x4 block with stride 32 and
    // offset 0 takes 32 * 3 + 8 = 104 bytes, and byte 104 is already out of bounds.
    size_t n = off + stride * (h - 1) + w;
    b.mem.reset(new uint8_t[n]);
    // Gives the offset bytes and the gaps between rows a defined value, so a kernel that wrongly
    // uses them computes from 0x5a rather than from uninitialised memory.
    std::memset(b.mem.get(), 0x5a, n);
    b.p = b.mem.get() + off;
    b.stride = stride;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) b.p[x + y * stride] = (uint8_t)f(x, y);
    return b;
}

// Both bounds are inclusive. The generator is shared by all callers, so adding or reordering calls
// changes the random data of everything that follows.
int rnd(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(kernel_test::rng());
}

// Pairs of sample patterns: the extremes of the sample range and random data.
struct pattern {
    // Only labels the failure output, so it need not be unique; "random" appears twice to get two
    // independent draws.
    const char *name;
    // Generators for the first and second block. Metrics that read a single block use a alone.
    fill_fn a, b;
};

std::vector<pattern> patterns() {
    // The inner lambda copies lo and hi because it outlives this call: it is returned inside the
    // pattern list.
    auto rand_fn = [](int lo, int hi) { return [lo, hi](int, int) { return rnd(lo, hi); }; };
    // Picks 0 or 255 for each sample, so differences of -255, 0 and 255 mix within one block.
    auto extreme = [](int, int) { return rnd(0, 1) * 255; };
    return {
        {"zero/zero", [](int, int) { return 0; }, [](int, int) { return 0; }},
        {"255/0", [](int, int) { return 255; }, [](int, int) { return 0; }},
        {"0/255", [](int, int) { return 0; }, [](int, int) { return 255; }},
        {"alternating", [](int x, int y) { return ((x + y) & 1) * 255; },
         [](int x, int y) { return (1 - ((x + y) & 1)) * 255; }},
        {"columns", [](int x, int) { return (x & 1) * 255; }, [](int, int) { return 0; }},
        {"random extremes", extreme, extreme},
        {"random", rand_fn(0, 255), rand_fn(0, 255)},
        {"random", rand_fn(0, 255), rand_fn(0, 255)},
        {"random near", rand_fn(100, 110), rand_fn(100, 110)},
        {"random 255/0 mix", rand_fn(250, 255), rand_fn(0, 5)},
    };
}

// Row layouts of the two blocks: strides and offsets from 16-byte alignment.
struct layout {
    // s1 and off1 place the first block, s2 and off2 the second.
    intptr_t s1, s2;
    int off1, off2;
};
// Offsets are 0 and strides are multiples of 16, which keeps each row, not just the first, on a
// 16-byte boundary.
const layout aligned_layouts[] = {{FENC_STRIDE, FDEC_STRIDE, 0, 0}, {16, 16, 0, 0}, {64, 48, 0, 0}};
// Strides 33 and 17 are both 1 modulo 16, so the alignment shifts by one byte per row: the first
// block's rows start at 1, 2, 3... and the second's at 7, 8, 9... modulo 16. A 16-row block thus
// meets all 16 alignments.
const layout any_layouts[] = {{FENC_STRIDE, FDEC_STRIDE, 0, 0}, {64, 48, 0, 0}, {33, 17, 1, 7}, {48, 80, 8, 3}};

struct tables {
    zelk_pixel_ops ref, simd;
};

// Fixture that refreshes the list of flag sets before each test. The tests loop over it, build a
// table for each set and compare that with a table built from flag word 0.
class PixelMetricKernels : public ::testing::Test {
  protected:
    void SetUp() override { sets = kernel_test::runnable_flag_sets(); }
    std::vector<kernel_test::flag_set> sets;
};

// The 16-wide SSD kernels need 16-byte aligned rows in both blocks; everything else any.
bool needs_alignment_ssd(int size) {
    // True for 16x16 and 16x8 only. 8x16 is 8 wide and goes through the unaligned layouts.
    return sizes[size].w == 16;
}

TEST_F(PixelMetricKernels, BlockMetricsEqualPortable) {
    zelk_pixel_ops ref;
    // Flag word 0 selects the portable functions, which PixelMetricFill checks slot by slot. This
    // table is the reference for all flag sets below.
    pixel_ops_init(0, &ref);
    auto pats = patterns();
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        for (int size = 0; size < PIXEL_SIZES; size++) {
            const int w = sizes[size].w, h = sizes[size].h;
            // One kernel to check: k comes from the table under test, r from the portable one, and
            // aligned selects the list of layouts.
            struct slot {
                const char *name;
                pixel_cmp_fn k, r;
                bool aligned;
            };
            std::vector<slot> slots = {{"ssd", ops.ssd[size], ref.ssd[size], needs_alignment_ssd(size)},
                                       {"satd", ops.satd[size], ref.satd[size], false}};
            // SA8D is compared only at the two sizes the tests use it for, 16x16 and 8x8.
            if (size == ZELK_BLOCK_16X16 || size == ZELK_BLOCK_8X8)
                slots.push_back({"sa8d", ops.sa8d[size], ref.sa8d[size], false});
            for (const auto &s : slots) {
                SCOPED_TRACE(std::string(s.name) + " " + std::to_string(w) + "x" + std::to_string(h));
                // ASSERT_EQ returns from the enclosing function, which here is this lambda. A
                // mismatch therefore ends the current layout only, and the remaining layouts,
                // metrics and sizes still run. The lambda must return void for the macro to
                // compile.
                auto run = [&](const layout &l) {
                    for (const auto &pat : pats) {
                        // Fresh blocks for each pattern and layout, and both functions then read
                        // the same pair, so random patterns cannot cause a false mismatch.
                        block a = make_block(w, h, l.s1, l.off1, pat.a);
                        block b = make_block(w, h, l.s2, l.off2, pat.b);
                        ASSERT_EQ(s.k(a.p, a.stride, b.p, b.stride), s.r(a.p, a.stride, b.p, b.stride))
                            << pat.name << " strides " << l.s1 << "/" << l.s2 << " offsets " << l.off1 << "/"
                            << l.off2;
                    }
                };
                if (s.aligned)
                    for (const auto &l : aligned_layouts) run(l);
                else
                    for (const auto &l : any_layouts) run(l);
            }
        }
    }
}

// Scores one source block against three or four references in a single call. The source has no
// stride argument and is laid out at FENC_STRIDE, while the references share one stride.
TEST_F(PixelMetricKernels, MultiReferenceSatdEqualsPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        for (int size = 0; size < PIXEL_SIZES; size++) {
            const int w = sizes[size].w, h = sizes[size].h;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            for (int trial = 0; trial < 6; trial++) {
                const intptr_t stride = trial & 1 ? 64 : 48;
                // Trial 0 sets all references to 255 and the source to 0, the largest uniform
                // difference. Trials 1 to 5 use random samples on both sides.
                auto r = [trial](int, int) { return trial == 0 ? 255 : rnd(0, 255); };
                block enc = make_block(w, h, FENC_STRIDE, 0, trial == 0 ? fill_fn([](int, int) { return 0; }) : r);
                block b[4];
                // Each reference gets its own alignment. Trial 1 uses offsets 3, 4, 5 and 6, and
                // trial 5 uses 15 to 18, which crosses a 16-byte boundary. Both strides are
                // multiples of 16, so a block keeps its alignment in all rows.
                for (int i = 0; i < 4; i++) b[i] = make_block(w, h, stride, trial * 3 % 16 + i, r);
                int k3[3], r3[3], k4[4], r4[4];
                ops.satd_3ref[size](enc.p, b[0].p, b[1].p, b[2].p, stride, k3);
                ref.satd_3ref[size](enc.p, b[0].p, b[1].p, b[2].p, stride, r3);
                ops.satd_4ref[size](enc.p, b[0].p, b[1].p, b[2].p, b[3].p, stride, k4);
                ref.satd_4ref[size](enc.p, b[0].p, b[1].p, b[2].p, b[3].p, stride, r4);
                for (int i = 0; i < 3; i++) EXPECT_EQ(k3[i], r3[i]) << "3ref score " << i;
                for (int i = 0; i < 4; i++) EXPECT_EQ(k4[i], r4[i]) << "4ref score " << i;
            }
            // Four equal references: four equal scores, each the block SATD.
            block enc = make_block(w, h, FENC_STRIDE, 0, [](int, int) { return rnd(0, 255); });
            block c = make_block(w, h, 32, 0, [](int, int) { return rnd(0, 255); });
            int k4[4];
            ops.satd_4ref[size](enc.p, c.p, c.p, c.p, c.p, 32, k4);
            // Ties the multi-reference kernels to the plain portable SATD. Comparing them only
            // with the portable multi-reference versions would miss an error that both share.
            const int expect = ref.satd[size](enc.p, FENC_STRIDE, c.p, 32);
            for (int i = 0; i < 4; i++) EXPECT_EQ(k4[i], expect);
        }
    }
}

TEST_F(PixelMetricKernels, StatisticsEqualPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    auto pats = patterns();
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        for (const auto &pat : pats) {
            SCOPED_TRACE(pat.name);
            // pixel_variance: 16x16 rows aligned, 8x8 any.
            for (intptr_t stride : {16, 32, 64}) {
                // Offset 0 with a stride of 16, 32 or 64 keeps all 16 rows aligned, as the 16x16
                // kernel requires.
                block a = make_block(16, 16, stride, 0, pat.a);
                EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_16X16](a.p, stride),
                          ref.pixel_variance[ZELK_BLOCK_16X16](a.p, stride));
            }
            for (int off : {0, 3, 8}) {
                // Strides become 24, 27 and 32, so the first two cases also change alignment from
                // row to row.
                block a = make_block(8, 8, 24 + off, off, pat.a);
                EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_8X8](a.p, a.stride),
                          ref.pixel_variance[ZELK_BLOCK_8X8](a.p, a.stride));
            }
            // hadamard_ac_energy: all four sizes, any alignment.
            for (int size = 0; size < PIXEL_LARGE_SIZES; size++) {
                for (int off : {0, 5, 8}) {
                    // 48 is a multiple of 16, so the chosen offset of 0, 5 or 8 is the alignment
                    // of all rows.
                    block a = make_block(sizes[size].w, sizes[size].h, 48, off, pat.a);
                    EXPECT_EQ(ops.hadamard_ac_energy[size](a.p, a.stride), ref.hadamard_ac_energy[size](a.p, a.stride))
                        << "hadamard_ac_energy size " << size << " offset " << off;
                }
            }
            // diff_variance_8x8: encode and decode blocks, and arbitrary strides.
            for (const auto &l : any_layouts) {
                block a = make_block(8, 8, l.s1, l.off1, pat.a);
                block b = make_block(8, 8, l.s2, l.off2, pat.b);
                // The two start values differ, so a kernel that never stores its SSD is not hidden
                // by both variables holding the same leftover.
                uint32_t ks = 1, rs = 2;
                int kv = ops.diff_variance_8x8(a.p, a.stride, b.p, b.stride, &ks);
                int rv = ref.diff_variance_8x8(a.p, a.stride, b.p, b.stride, &rs);
                EXPECT_EQ(kv, rv);
                EXPECT_EQ(ks, rs);
            }
        }
    }
}

TEST_F(PixelMetricKernels, InterleavedChromaSsdEqualsPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    auto pats = patterns();
    // 1024 bytes per row are 512 interleaved pairs. Even bytes differ by +255 and odd bytes by
    // -255, so both channels reach the same maximal sum.
    block wa = make_block(1024, 160, 1024, 0, [](int x, int) { return x & 1 ? 0 : 255; });
    block wb = make_block(1024, 160, 1024, 0, [](int x, int) { return x & 1 ? 255 : 0; });
    const uint64_t wrapped = ref.ssd_interleaved_uv(wa.p, 1024, wb.p, 1024, 512, 160);
    // 512 * 160 * 65025 = 5326848000 exceeds 32 bits, so each half keeps 1031880704.
    EXPECT_EQ((uint32_t)wrapped, (uint32_t)(512ull * 160 * 65025));
    // The high half must show the same wrapped value: a carry leaking out of the low half would
    // make it one larger.
    EXPECT_EQ((uint32_t)(wrapped >> 32), (uint32_t)(512ull * 160 * 65025));
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        // The SSE2 kernel takes multiples of 8 pairs, the MMX2 kernel of 4.
        const int step = ops.ssd_interleaved_uv == ssd_interleaved_uv_sse2 ? 8 : 4;
        // Widths count pairs, so a row holds 2 * width bytes. A step of 8 tests 8, 16 and 24; a
        // step of 4 tests the six widths from 4 to 24.
        for (int width = step; width <= 24; width += step)
            for (int height : {1, 2, 7, 16}) {
                for (const auto &pat : pats) {
                    // Rounds the row size up to 16 and adds 16 more. Width 12 means 24 bytes,
                    // which become 32 + 16 = 48. The result is a multiple of 16, so all rows stay
                    // aligned, and the second block uses a different stride.
                    const intptr_t stride = (2 * width + 15) / 16 * 16 + 16;
                    block a = make_block(2 * width, height, stride, 0, pat.a);
                    block b = make_block(2 * width, height, stride + 32, 0, pat.b);
                    ASSERT_EQ(ops.ssd_interleaved_uv(a.p, a.stride, b.p, b.stride, width, height),
                              ref.ssd_interleaved_uv(a.p, a.stride, b.p, b.stride, width, height))
                        << pat.name << " width " << width << " height " << height;
                }
            }
        // Large enough for both 32-bit halves to wrap: they wrap alike.
        EXPECT_EQ(ops.ssd_interleaved_uv(wa.p, 1024, wb.p, 1024, 512, 160), wrapped);
    }
}

TEST_F(PixelMetricKernels, SsimEqualsPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    auto pats = patterns();
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        for (const auto &pat : pats) {
            SCOPED_TRACE(pat.name);
            for (const auto &l : any_layouts) {
                // One call covers an 8x4 area, two 4x4 blocks side by side, and writes a record of
                // four ints for each.
                block a = make_block(8, 4, l.s1, l.off1, pat.a);
                block b = make_block(8, 4, l.s2, l.off2, pat.b);
                int ks[2][4], rs[2][4];
                ops.ssim_block_sums(a.p, a.stride, b.p, b.stride, ks);
                ref.ssim_block_sums(a.p, a.stride, b.p, b.stride, rs);
                // Compares all eight ints at once, so a failure does not say which field differs.
                EXPECT_EQ(0, std::memcmp(ks, rs, sizeof(ks)));
            }
            // Two rows of five records from real blocks (a 40x8 area of each plane).
            block a = make_block(40, 8, 40, 0, pat.a);
            block b = make_block(40, 8, 40, 0, pat.b);
            // Aligned to 16 bytes for the SIMD versions of ssim_from_sums. Both rows are filled by
            // the portable function, so an error in ssim_block_sums cannot disturb this
            // comparison.
            alignas(16) int sum0[5][4], sum1[5][4];
            // Each call yields records x and x + 1, hence the step of 2. At x = 4 only the first
            // is copied, because there is no sixth row for the second.
            for (int x = 0; x < 5; x += 2) {
                int tmp[2][4];
                ref.ssim_block_sums(a.p + 4 * x, 40, b.p + 4 * x, 40, tmp);
                std::memcpy(sum0[x], tmp, x < 4 ? sizeof(tmp) : sizeof(tmp[0]));
                // Four sample rows further down, giving the second row of records at the same
                // horizontal positions.
                ref.ssim_block_sums(a.p + 4 * x + 4 * 40, 40, b.p + 4 * x + 4 * 40, 40, tmp);
                std::memcpy(sum1[x], tmp, x < 4 ? sizeof(tmp) : sizeof(tmp[0]));
            }
            for (int count = 1; count <= 4; count++) {
                float k = ops.ssim_from_sums(sum0, sum1, count), r = ref.ssim_from_sums(sum0, sum1, count);
                // Compares the bit patterns, so there is no rounding tolerance: the kernels must
                // reproduce the portable float result exactly.
                EXPECT_EQ(0, std::memcmp(&k, &r, sizeof(float))) << "count " << count << ": " << k << " vs " << r;
            }
        }
        // Identical blocks: every window is exactly 1.
        block a = make_block(40, 8, 40, 0, [](int, int) { return rnd(0, 255); });
        alignas(16) int s[2][5][4];
        for (int row = 0; row < 2; row++)
            for (int x = 0; x < 5; x++) {
                // The call produces two records and only the first is kept. At x = 4 it reads
                // samples 16 to 23, still within the 40-sample row.
                int tmp[2][4];
                ref.ssim_block_sums(a.p + 4 * x + 4 * row * 40, 40, a.p + 4 * x + 4 * row * 40, 40, tmp);
                std::memcpy(s[row][x], tmp[0], sizeof(tmp[0]));
            }
        // The result is the sum over count windows, not their mean, so perfect matches give
        // exactly 1, 2, 3 and 4.
        for (int count = 1; count <= 4; count++) EXPECT_EQ(ops.ssim_from_sums(s[0], s[1], count), (float)count);
    }
}

// The intra scorers read the top row and left column of the decode block (stride 32) or the
// filtered edge array, and must score exactly as the portable ones. The SIMD scorers leave
// the decode block as it was.
TEST_F(PixelMetricKernels, IntraThreeModeScoresEqualPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        struct scorer {
            const char *name;
            // k is the kernel under test and r its portable counterpart. Each writes three scores,
            // one per prediction mode.
            pixel_intra_3modes_fn k, r;
            int n;
        };
        // These three share one signature and read their neighbours from the decode block. The 8x8
        // SA8D scorer takes an edge array instead and is checked separately below.
        const scorer scorers[] = {
            {"satd 16x16", ops.intra_satd_3modes_16x16, ref.intra_satd_3modes_16x16, 16},
            {"satd chroma", ops.intra_satd_3modes_chroma, ref.intra_satd_3modes_chroma, 8},
            {"satd 4x4", ops.intra_satd_3modes_4x4, ref.intra_satd_3modes_4x4, 4},
        };
        for (int trial = 0; trial < 24; trial++) {
            // Trials 0-3: extremes of source and neighbours.
            auto val = [trial](int r) {
                // The argument r is 1 for source samples and 0 for neighbours, and only trial 2
                // uses it: source 255 against neighbours 0. Trials 4 to 23 are random.
                switch (trial) {
                case 0: return 0;
                case 1: return 255;
                case 2: return r ? 255 : 0;
                case 3: return rnd(0, 1) * 255;
                default: return rnd(0, 255);
                }
            };
            alignas(16) uint8_t enc[16 * FENC_STRIDE];
            for (int i = 0; i < 16 * FENC_STRIDE; i++) enc[i] = (uint8_t)val(1);
            // One row above the block plus 16 rows of block.
            alignas(16) uint8_t dec_buf[17 * FDEC_STRIDE];
            for (auto &v : dec_buf) v = (uint8_t)val(0);
            // Skips the row above and 8 bytes of the row, so the top neighbours at dec -
            // FDEC_STRIDE and the left ones at dec[-1] both lie inside the buffer.
            uint8_t *dec = dec_buf + FDEC_STRIDE + 8;
            for (const auto &s : scorers) {
                SCOPED_TRACE(s.name);
                // Each function works on its own copy, so anything one writes into the decode
                // block cannot alter the input of the other or of the next scorer.
                alignas(16) uint8_t kdec[sizeof(dec_buf)], rdec[sizeof(dec_buf)];
                std::memcpy(kdec, dec_buf, sizeof(dec_buf));
                std::memcpy(rdec, dec_buf, sizeof(dec_buf));
                // A score that the kernel leaves unwritten stays at -1 and so cannot pass for a
                // real, non-negative score.
                int ks[3] = {-1, -1, -1}, rs[3];
                s.k(enc, kdec + (dec - dec_buf), ks);
                s.r(enc, rdec + (dec - dec_buf), rs);
                for (int i = 0; i < 3; i++) EXPECT_EQ(ks[i], rs[i]) << "mode " << i << " trial " << trial;
                // Slots that still hold the portable function are exempt, as only the SIMD scorers
                // promise not to write here.
                if (s.k != s.r) {
                    EXPECT_EQ(0, std::memcmp(kdec, dec_buf, sizeof(dec_buf))) << "decode block written";
                }
            }
            // Aligned start and 15 bytes beyond ZELK_EDGE_SIZE, all filled below, so wide loads
            // near the end read initialised memory.
            alignas(16) uint8_t edge[ZELK_EDGE_SIZE + 15];
            for (auto &v : edge) v = (uint8_t)val(0);
            int ks[3], rs[3];
            ops.intra_sa8d_3modes_8x8(enc, edge, ks);
            ref.intra_sa8d_3modes_8x8(enc, edge, rs);
            for (int i = 0; i < 3; i++) EXPECT_EQ(ks[i], rs[i]) << "sa8d 8x8 mode " << i << " trial " << trial;
        }
    }
}

// Known values, at every level.
TEST_F(PixelMetricKernels, KnownValues) {
    for (const auto &set : sets) {
        SCOPED_TRACE(set.name);
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);

        // Identical blocks give 0 for every metric.
        block a = make_block(16, 16, 16, 0, [](int, int) { return rnd(0, 255); });
        for (int size = 0; size < PIXEL_SIZES; size++) {
            EXPECT_EQ(ops.ssd[size](a.p, 16, a.p, 16), 0);
            EXPECT_EQ(ops.satd[size](a.p, 16, a.p, 16), 0);
        }
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X16](a.p, 16, a.p, 16), 0);
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_8X8](a.p, 16, a.p, 16), 0);

        // SSD against a copy offset by 1.
        block b = make_block(16, 16, 16, 0, [&](int x, int y) { return a.p[x + 16 * y] ^ 1; });
        // Flipping the lowest bit changes each sample by +1 or -1 and never leaves 0..255. The 256
        // squared differences of 1 add up to 256.
        EXPECT_EQ(ops.ssd[ZELK_BLOCK_16X16](a.p, 16, b.p, 16), 256);

        block zero = make_block(16, 16, 16, 0, [](int, int) { return 0; });
        block one = make_block(16, 16, 16, 0, [](int x, int y) { return x == 2 && y == 1; });
        block three = make_block(16, 16, 16, 0, [](int, int) { return 3; });
        // A single 1 gives all 16 Hadamard coefficients magnitude 1, and SATD halves their sum: 16
        // / 2 = 8.
        EXPECT_EQ(ops.satd[ZELK_BLOCK_4X4](one.p, 16, zero.p, 16), 8);
        // A constant difference leaves only the DC coefficient: 16 * 3 = 48, halved to 24.
        EXPECT_EQ(ops.satd[ZELK_BLOCK_4X4](three.p, 16, zero.p, 16), 24);
        // The 8x8 transform has 64 coefficients of magnitude 1, and SA8D divides by 4: 64 / 4 =
        // 16.
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_8X8](one.p, 16, zero.p, 16), 16);
        // DC only again: 64 * 3 = 192, divided by 4 is 48.
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_8X8](three.p, 16, zero.p, 16), 48);
        // The single 1 lies in the top left 8x8 quarter and the other three add nothing, so the
        // result equals the 8x8 one.
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X16](one.p, 16, zero.p, 16), 16);

        // Hadamard AC energy: flat blocks have none; a single 1 gives 15 >> 1 and 63 >> 2.
        for (int size = 0; size < PIXEL_LARGE_SIZES; size++) EXPECT_EQ(ops.hadamard_ac_energy[size](three.p, 16), 0u);
        // The high half holds the 8x8 transform energy, 63 >> 2 = 15, and the low half the 4x4
        // energy, 15 >> 1 = 7. The DC coefficient is left out, which is why the counts are 63 and
        // 15 and not 64 and 16.
        EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_8X8](one.p, 16), (15ull << 32) | 7);

        // pixel_variance of all 255; diff_variance of a constant difference.
        block full = make_block(16, 16, 16, 0, [](int, int) { return 255; });
        // The sum of squares, 256 * 65025, sits in the high 32 bits and the plain sum, 256 * 255 =
        // 65280, in the low ones.
        EXPECT_EQ(ops.pixel_variance[ZELK_BLOCK_16X16](full.p, 16), ((256ull * 65025) << 32) + 65280);
        uint32_t ssd = 0;
        // The return value is the variance, 0 for a constant difference of 255 - 3 = 252. The raw
        // SSD comes back through the pointer and is 64 * 252 * 252 = 4064256.
        EXPECT_EQ(ops.diff_variance_8x8(full.p, 16, three.p, 16, &ssd), 0);
        EXPECT_EQ(ssd, 64u * 252 * 252);

        // A 4x4 bent pattern of +-255 differences: every 4x4 coefficient has magnitude 1020,
        // and no SATD kernel saturates.
        auto bent = [](int x, int y) { return ((x & 1) & (x >> 1 & 1)) ^ ((y & 1) & (y >> 1 & 1)); };
        block p1 = make_block(16, 16, 16, 0, [&](int x, int y) { return bent(x & 3, y & 3) ? 255 : 0; });
        block p2 = make_block(16, 16, 16, 0, [&](int x, int y) { return bent(x & 3, y & 3) ? 0 : 255; });
        // Each 4x4 block sums to 16 * 1020 = 16320 and is halved to 8160; sixteen blocks give
        // 130560.
        EXPECT_EQ(ops.satd[ZELK_BLOCK_16X16](p1.p, 16, p2.p, 16), 130560);

        // SA8D 16x16 lane pattern: exact at every level.
        const char *sa8d_rows[8] = {".###.##.", ".###.##.", ".###.##.", ".###.##.",
                                    "#...#..#", "#...#..#", "#...#..#", "#...#..#"};
        block q1 = make_block(16, 16, 16, 0, [&](int x, int y) { return sa8d_rows[y & 7][x & 7] == '#' ? 255 : 0; });
        block q2 = make_block(16, 16, 16, 0, [&](int x, int y) { return sa8d_rows[y & 7][x & 7] == '#' ? 0 : 255; });
        // The lower four rows invert the upper four, so all energy falls into one vertical
        // frequency. Each 8x8 quarter sums to 160 * 255 = 40800, the four to 163200, and a quarter
        // of that is 40800 again.
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X16](q1.p, 16, q2.p, 16), 40800);

        // Hadamard AC 16x16 lane pattern: exact at every level.
        const char *ac_rows[8] = {".#####..", "#.....##", ".#####..", "#.....##",
                                  "#.....##", ".#####..", "#.....##", ".#####.."};
        block h = make_block(16, 16, 16, 0, [&](int x, int y) { return ac_rows[y & 7][x & 7] == '#' ? 255 : 0; });
        // Samples of 0 and 255 swing by 127.5 around their mean, and the mean goes only into the
        // excluded DC. The 8x8 coefficients sum to 81600, and >> 2 gives 20400; the 4x4 ones sum
        // to 48960, and >> 1 gives 24480.
        EXPECT_EQ(ops.hadamard_ac_energy[ZELK_BLOCK_16X16](h.p, 16), (20400ull << 32) | 24480);
    }
}

// sa8d at 16X16 rounds the total of the four quarter sums once.
TEST_F(PixelMetricKernels, Sa8dRoundsOnce) {
    // Quarters whose sums are 2 modulo 4 make the single rounding visible.
    block a, b;
    // Draws new blocks until all four quarter sums are 2 modulo 4. The bound makes the test fail
    // rather than loop forever if no such pair turns up.
    for (int tries = 0;; tries++) {
        ASSERT_LT(tries, 10000);
        a = make_block(16, 16, 16, 0, [](int, int) { return rnd(0, 3); });
        b = make_block(16, 16, 16, 0, [](int, int) { return rnd(0, 3); });
        bool all = true;
        // Quarter q starts 8 columns right for odd q and 128 bytes, 8 rows of 16, down for q of 2
        // and 3.
        for (int q = 0; q < 4; q++)
            all &= sa8d_8x8_sum(a.p + (q & 1) * 8 + (q >> 1) * 128, 16, b.p + (q & 1) * 8 + (q >> 1) * 128, 16) % 4 == 2;
        if (all)
            break;
    }
    // The result of rounding each quarter separately. With four sums of 10, (10 + 2) >> 2 = 3 each
    // gives 12, whereas rounding the total once gives (40 + 2) >> 2 = 10.
    int quarters = 0;
    for (int q = 0; q < 4; q++)
        quarters += sa8d_8x8(a.p + (q & 1) * 8 + (q >> 1) * 128, 16, b.p + (q & 1) * 8 + (q >> 1) * 128, 16);
    const int once = sa8d_16x16(a.p, 16, b.p, 16);
    // Confirms that the chosen blocks tell the two roundings apart; otherwise the loop below would
    // prove nothing.
    ASSERT_NE(once, quarters);
    for (const auto &set : sets) {
        zelk_pixel_ops ops;
        pixel_ops_init(set.cpu, &ops);
        EXPECT_EQ(ops.sa8d[ZELK_BLOCK_16X16](a.p, 16, b.p, 16), once) << set.name;
    }
}

// The whole-plane statistics come out the same through the kernels as through the portable
// table (the SSIM windows are added in the portable order, so even the float total matches).
TEST_F(PixelMetricKernels, PlaneStatisticsEqualPortable) {
    zelk_pixel_ops ref;
    pixel_ops_init(0, &ref);
    // Mixes widths that are not multiples of 8 or 16, an unaligned start, the smallest plane with
    // an SSIM window (8x8), and planes too narrow or too low for one.
    const struct {
        int w, h, off;
        intptr_t stride;
    } planes[] = {{64, 48, 0, 96}, {67, 35, 0, 80}, {67, 35, 3, 83}, {18, 18, 0, 32}, {8, 8, 0, 16}, {7, 9, 0, 16},
                  {11, 5, 0, 32}, {9, 7, 0, 32}};
    for (const auto &pl : planes) {
        SCOPED_TRACE(std::to_string(pl.w) + "x" + std::to_string(pl.h) + " offset " + std::to_string(pl.off));
        // Planes with 4 bytes of slack after each row for the SSIM block pairs.
        const int bytes = 2 * pl.w + 4;
        // The listed stride is only a minimum. A 67-wide plane needs 2 * 67 + 4 = 138 bytes per
        // row, which rounds up to 144 and replaces both 80 and 83.
        const intptr_t stride = std::max<intptr_t>(pl.stride, (bytes + 15) / 16 * 16);
        block a = make_block(bytes, pl.h, stride, pl.off, [](int, int) { return rnd(0, 255); });
        // Odd rows are unrelated to a, even rows stay within 3 of it, so the SSIM windows see both
        // similar and dissimilar content. The clamp keeps the noise from wrapping around at 0 or
        // 255.
        block b = make_block(bytes, pl.h, stride, pl.off, [&](int x, int y) {
            return y & 1 ? rnd(0, 255) : std::clamp(a.p[x + y * stride] + rnd(-3, 3), 0, 255);
        });
        // Room for eight ints per 4-sample column plus three spare columns. The extra 4 ints are
        // the 16 bytes that the alignment step below may use up.
        std::vector<int> scratch_mem(8 * (pl.w / 4 + 3) + 4);
        // Rounds the address up to a multiple of 16, moving it by at most 15 bytes.
        void *scratch = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(scratch_mem.data()) + 15) & ~uintptr_t(15));
        const uint64_t r_ssd = plane_ssd(&ref, a.p, stride, b.p, stride, pl.w, pl.h);
        uint64_t r_u, r_v;
        // Takes the width in pairs, so it reads 2 * pl.w bytes per row, which is why the planes
        // are allocated twice as wide as pl.w.
        plane_ssd_interleaved_uv(&ref, a.p, stride, b.p, stride, pl.w, pl.h, &r_u, &r_v);
        const float r_ssim = plane_ssim(&ref, a.p, stride, b.p, stride, pl.w, pl.h, scratch);
        if (pl.w < 8 || pl.h < 8) {
            EXPECT_EQ(r_ssim, 0.0f);  // no window
        }
        for (const auto &set : sets) {
            SCOPED_TRACE(set.name);
            zelk_pixel_ops ops;
            pixel_ops_init(set.cpu, &ops);
            EXPECT_EQ(plane_ssd(&ops, a.p, stride, b.p, stride, pl.w, pl.h), r_ssd);
            uint64_t u = 0, v = 0;
            plane_ssd_interleaved_uv(&ops, a.p, stride, b.p, stride, pl.w, pl.h, &u, &v);
            EXPECT_EQ(u, r_u);
            EXPECT_EQ(v, r_v);
            // Uses the same scratch memory as the reference call and the earlier flag sets, so the
            // result must not depend on what it held before.
            const float k_ssim = plane_ssim(&ops, a.p, stride, b.p, stride, pl.w, pl.h, scratch);
            EXPECT_EQ(0, std::memcmp(&k_ssim, &r_ssim, sizeof(float))) << k_ssim << " vs " << r_ssim;
        }
    }
}

// Which kernel each slot holds for a few flag words (no hardware needed: nothing is called).
TEST(PixelMetricFill, SlotsHoldTheExpectedKernels) {
    // The flag words build on each other, each level including the ones below it, as on real
    // processors.
    const uint32_t mmx = ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE;
    const uint32_t sse2 = mmx | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    const uint32_t sse4 = ssse3 | ZELK_CPU_SSE4 | ZELK_CPU_FASTSHUFFLE;
    // Refilled by each pixel_ops_init call below, so every group of checks refers to the most
    // recent call.
    zelk_pixel_ops o;

    // Portable everywhere with no flags.
    pixel_ops_init(0, &o);
    // Listed in the order of the sizes table, so index i names the same block size in the array
    // and in the operation table.
    const pixel_cmp_fn p_ssd[] = {ssd_16x16, ssd_16x8, ssd_8x16, ssd_8x8, ssd_8x4, ssd_4x8, ssd_4x4};
    const pixel_cmp_fn p_satd[] = {satd_16x16, satd_16x8, satd_8x16, satd_8x8, satd_8x4, satd_4x8, satd_4x4};
    for (int i = 0; i < PIXEL_SIZES; i++) {
        EXPECT_EQ(o.ssd[i], p_ssd[i]);
        EXPECT_EQ(o.satd[i], p_satd[i]);
    }
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_16X16], sa8d_16x16);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_8X8], sa8d_8x8);
    EXPECT_EQ(o.satd_3ref[ZELK_BLOCK_8X8], satd_3ref_8x8);
    EXPECT_EQ(o.satd_4ref[ZELK_BLOCK_4X4], satd_4ref_4x4);
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_16X16], hadamard_ac_energy_16x16);
    EXPECT_EQ(o.pixel_variance[ZELK_BLOCK_16X16], pixel_variance_16x16);
    EXPECT_EQ(o.pixel_variance[ZELK_BLOCK_8X8], pixel_variance_8x8);
    EXPECT_EQ(o.diff_variance_8x8, diff_variance_8x8);
    EXPECT_EQ(o.ssd_interleaved_uv, ssd_interleaved_uv);
    EXPECT_EQ(o.ssim_block_sums, ssim_block_sums);
    EXPECT_EQ(o.ssim_from_sums, ssim_from_sums);
    EXPECT_EQ(o.intra_satd_3modes_16x16, intra_satd_3modes_16x16);
    EXPECT_EQ(o.intra_sa8d_3modes_8x8, intra_sa8d_3modes_8x8);

    // MMX alone: SSD only.
    pixel_ops_init(ZELK_CPU_MMX, &o);
    // 16-wide SSD stays portable at every level.
    EXPECT_EQ(o.ssd[ZELK_BLOCK_16X16], ssd_16x16);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_16X8], ssd_16x8);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X8], ssd_8x8_mmx);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X4], ssd_4x4_mmx);
    // SATD has no plain MMX version in the table, so it is still portable here.
    EXPECT_EQ(o.satd[ZELK_BLOCK_16X16], satd_16x16);

    // SSE2 with SSE2Slow: SATD stays MMX2; SSD (5 sizes), SA8D, variance 16x16, SSIM, diff variance SSE2.
    pixel_ops_init(sse2 | ZELK_CPU_SSE2SLOW, &o);
    EXPECT_EQ(o.satd[ZELK_BLOCK_16X16], satd_16x16_mmx2);
    EXPECT_EQ(o.satd[ZELK_BLOCK_4X8], satd_4x8_mmx2);
    EXPECT_EQ(o.satd_4ref[ZELK_BLOCK_8X8], satd_4ref_8x8_mmx2);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X16], ssd_8x16_sse2);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X4], ssd_8x4_sse2);
    // The 4-wide SSD keeps its MMX kernel at this level, since SSE2 takes over only the 8-wide
    // sizes.
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X8], ssd_4x8_mmx);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_16X16], sa8d_16x16_sse2);
    EXPECT_EQ(o.pixel_variance[ZELK_BLOCK_16X16], pixel_variance_16x16_sse2);
    // Stays at MMX2 because of the slow flag; the SSE2 group without that flag below gets the SSE2
    // kernel in this slot.
    EXPECT_EQ(o.pixel_variance[ZELK_BLOCK_8X8], pixel_variance_8x8_mmx2);
    EXPECT_EQ(o.ssim_block_sums, ssim_block_sums_sse2);
    EXPECT_EQ(o.ssim_from_sums, ssim_from_sums_sse2);
    EXPECT_EQ(o.diff_variance_8x8, diff_variance_8x8_sse2);
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_8X8], hadamard_ac_energy_8x8_mmx2);
    EXPECT_EQ(o.intra_satd_3modes_chroma, intra_satd_3modes_chroma_mmx2);
    EXPECT_EQ(o.intra_sa8d_3modes_8x8, intra_sa8d_3modes_8x8_sse2);
    EXPECT_EQ(o.ssd_interleaved_uv, ssd_interleaved_uv_sse2);

    // SSE2 with Cache64: (byte-split SSD only at 16X16 and 16X8, which stay portable); SATD
    // SSE2 but 4X4 MMX2.
    pixel_ops_init(sse2 | ZELK_CPU_CACHE64, &o);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_16X16], ssd_16x16);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_16X8], ssd_16x8);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X16], ssd_8x16_sse2);
    EXPECT_EQ(o.satd[ZELK_BLOCK_16X16], satd_16x16_sse2);
    EXPECT_EQ(o.satd_3ref[ZELK_BLOCK_4X8], satd_3ref_4x8_sse2);
    EXPECT_EQ(o.satd[ZELK_BLOCK_4X4], satd_4x4_mmx2);
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_16X8], hadamard_ac_energy_16x8_sse2);
    EXPECT_EQ(o.pixel_variance[ZELK_BLOCK_8X8], pixel_variance_8x8_sse2);

    // SSSE3 on an Atom: SATD keeps SSE2 (4X4 MMX2), SSD ends byte-split, narrow SSD stays MMX.
    pixel_ops_init(ssse3 | ZELK_CPU_SLOWATOM, &o);
    const pixel_cmp_fn satd_sse2[] = {satd_16x16_sse2, satd_16x8_sse2, satd_8x16_sse2,
                                      satd_8x8_sse2,   satd_8x4_sse2,  satd_4x8_sse2};
    // Stops before the 4x4 slot, which has no entry in the array and is checked on the next line.
    // This relies on ZELK_BLOCK_4X4 being the last size.
    for (int i = 0; i < ZELK_BLOCK_4X4; i++) EXPECT_EQ(o.satd[i], satd_sse2[i]);
    EXPECT_EQ(o.satd[ZELK_BLOCK_4X4], satd_4x4_mmx2);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X16], ssd_8x16_sse2_bytesplit);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X4], ssd_8x4_sse2_bytesplit);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X8], ssd_4x8_mmx);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X4], ssd_4x4_mmx);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_8X8], sa8d_8x8_sse2);
    // The Atom flag holds back SATD, SA8D and SSD only; the Hadamard AC, intra and diff variance
    // slots still move up to SSSE3.
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_16X16], hadamard_ac_energy_16x16_ssse3);
    EXPECT_EQ(o.intra_satd_3modes_4x4, intra_satd_3modes_4x4_ssse3);
    EXPECT_EQ(o.intra_sa8d_3modes_8x8, intra_sa8d_3modes_8x8_ssse3);
    EXPECT_EQ(o.diff_variance_8x8, diff_variance_8x8_ssse3);

    // SSSE3 with fast shuffles: SSSE3 SSD everywhere.
    pixel_ops_init(ssse3 | ZELK_CPU_FASTSHUFFLE, &o);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X8], ssd_8x8_ssse3);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X4], ssd_4x4_ssse3);
    EXPECT_EQ(o.satd[ZELK_BLOCK_4X4], satd_4x4_ssse3);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_16X16], sa8d_16x16_ssse3);
    // ...and without them the byte-split SSD comes last.
    pixel_ops_init(ssse3, &o);
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X8], ssd_8x8_sse2_bytesplit);
    // The byte-split kernels cover only the 8-wide sizes, so the 4-wide SSD keeps SSSE3 even
    // without fast shuffles. On the Atom above it stayed at MMX.
    EXPECT_EQ(o.ssd[ZELK_BLOCK_4X8], ssd_4x8_ssse3);

    // SSE4.1.
    pixel_ops_init(sse4, &o);
    EXPECT_EQ(o.satd[ZELK_BLOCK_16X16], satd_16x16_sse4);
    EXPECT_EQ(o.satd_3ref[ZELK_BLOCK_4X4], satd_3ref_4x4_sse4);
    EXPECT_EQ(o.satd_4ref[ZELK_BLOCK_8X16], satd_4ref_8x16_sse4);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_16X16], sa8d_16x16_sse4);
    EXPECT_EQ(o.sa8d[ZELK_BLOCK_8X8], sa8d_8x8_sse4);
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_8X16], hadamard_ac_energy_8x16_sse4);
    // SSD and the intra scorers go no higher than SSSE3. The SSD result here also needs the fast
    // shuffle flag that is part of sse4.
    EXPECT_EQ(o.ssd[ZELK_BLOCK_8X16], ssd_8x16_ssse3);
    EXPECT_EQ(o.intra_satd_3modes_16x16, intra_satd_3modes_16x16_ssse3);

    // A 4-byte aligned stack keeps the Hadamard AC kernels at MMX2.
    pixel_ops_init(sse4 | ZELK_CPU_SLOW_MOD4_STACK, &o);
    EXPECT_EQ(o.hadamard_ac_energy[ZELK_BLOCK_16X16], hadamard_ac_energy_16x16_mmx2);
    // The stack flag does not touch SATD, which keeps its SSE4 kernel.
    EXPECT_EQ(o.satd[ZELK_BLOCK_16X16], satd_16x16_sse4);
}

}  // namespace
