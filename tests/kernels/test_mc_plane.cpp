// Frame-level motion-compensation kernels (half-pel planes, integral images, half-size
// downscale, copies, chroma interleaving, prefetch, propagation amount) against the
// portable functions, for every CPU flag set this processor can run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dsp/mc.h"
#include "dsp/x86/mc_plane.h"
#include "kernel_flags.h"

using namespace zelk;

namespace {

// Heap block of exactly n bytes whose start is at the given offset from a 64-byte
// boundary; the sanitizer build catches any access past its end.
struct Buf {
    // base is the address aligned_alloc returned and the one free must get back. p lies offset
    // bytes after it and is where the tests' data starts; n counts bytes from p.
    uint8_t *base = nullptr;
    uint8_t *p = nullptr;
    size_t n = 0;
    Buf(size_t bytes, size_t offset = 0, uint8_t fill = 0xA5) : n(bytes) {
        base = static_cast<uint8_t *>(aligned_alloc(64, ((bytes + offset + 63) / 64) * 64 + 64));
        p = base + offset;
        // Guard checks rest on this fill: destinations are created with 0xEE, and a byte that
        // still holds it afterwards counts as not written.
        memset(p, fill, n);
    }
    ~Buf() { free(base); }
    // The destructor frees base, so a copied Buf would free the same block twice. Functions
    // therefore hand out the contents through bytes() and not the Buf itself.
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    // Copies all n bytes, so comparing two results with == also covers row gaps and trailing guard
    // bytes, not just the block a kernel was asked to write.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + n); }
};

// One table per flag set; a slot runs once per distinct kernel (sets that install the
// same function add nothing), traced with the first set's name.
template <typename F>
void for_each_kernel(F zelk_mc_ops::*slot, const std::function<void(F kernel, F ref)> &check) {
    // With no CPU flags the table holds the portable functions, which serve as the reference for
    // whichever slot is under test.
    zelk_mc_ops ref;
    mc_ops_init(0, &ref);
    std::set<void *> seen;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        zelk_mc_ops t;
        mc_ops_init(set.cpu, &t);
        F f = t.*slot;
        // insert() reports false in second when the address is already in the set, and that kernel
        // is skipped. The flag sets begin with the portable one, so the first pass compares the
        // reference with itself and the optimised kernels follow.
        if (!seen.insert(reinterpret_cast<void *>(f)).second)
            continue;
        // The trace lasts until the end of this loop iteration, so failures raised inside check
        // carry the set's name.
        SCOPED_TRACE(set.name);
        // A fatal assertion inside check leaves only that callable, not this loop, so the
        // remaining kernels still get their turn after one has failed.
        check(f, ref.*slot);
    }
}

unsigned rnd() {
    // The first call returns the generator and the second draws from it. hp_plane passes the same
    // generator by reference to hp_pixel, so adding or removing a draw shifts the random data that
    // follows.
    return kernel_test::rng()();
}

// ---------------------------------------------------------------- half-pel planes

// Planes laid out as a frame's: 48 bytes of border on each side, 4 rows above and below.
struct HalfpelCase {
    // The region a kernel must fill. offset moves its first column off a 16-byte boundary; callers
    // add it to the width when asking for the stride, so that shifting the region does not eat
    // into the right margin.
    int width, height, offset;  // offset: column of the region modulo 16
};

constexpr int HP_BORDER = 48;
constexpr int HP_ROWS = 4;

int hp_stride(int width) {
    // Rounds up to a multiple of 16 so that all rows share one alignment. Width 33 gives 33 + 96 =
    // 129, rounded up to 144; width 1 gives 97, rounded up to 112.
    return ((width + 2 * HP_BORDER + 15) / 16) * 16;
}

// Pixel patterns, by number: random, 0, 255, 77, alternating columns, and period-3 0/255
// columns and rows that drive the vertical sums to -2550 and 10710 and the centre's
// intermediate sums past 16 bits.
uint8_t hp_pixel(int pattern, int x, int y, std::mt19937 &g) {
    // x and y are relative to the region's first sample and are negative in the margins. Patterns
    // 0 and 7 draw from g for each sample; the others depend on position alone.
    switch (pattern) {
    case 0:
        return (uint8_t)g();
    case 1:
        return 0;
    case 2:
        return 255;
    case 3:
        return 77;
    case 4:
        return (x & 1) ? 255 : 0;
    case 5: {
        // The remainder is taken twice because % keeps the sign in C++: -1 % 3 is -1, and adding 3
        // before the second % gives 2, the same phase as row 2. A single % would break the period
        // at the region's edge.
        bool row_hi = ((y % 3) + 3) % 3 != 1;
        bool col_flip = ((x % 3) + 3) % 3 == 1;
        // Where y % 3 is 2, an unflipped column has 255 in rows y - 2, y, y + 1 and y + 3 and 0 in
        // the other two, so its vertical sum is 2 * 255 + 40 * 255 = 10710. A flipped column is
        // the inverse there: -10 * 255 = -2550.
        return row_hi != col_flip ? 255 : 0;
    }
    case 6: {
        // Same idea as pattern 5 with the phases moved: the extreme sums now fall on rows where y
        // % 3 is 1, with flipped columns where x % 3 is 2. The peaks thus land on different
        // positions within a vector.
        bool row_hi = ((y % 3) + 3) % 3 != 0;
        bool col_flip = ((x % 3) + 3) % 3 == 2;
        return row_hi != col_flip ? 255 : 0;
    }
    default:
        // Pattern 7: each sample is 0 or 255 at random, which mixes full-swing edges without a
        // regular period.
        return (g() & 1) ? 255 : 0;
    }
}

struct HalfpelRun {
    // Whole planes and not just the region, because compare_halfpel also inspects the margins.
    std::vector<uint8_t> h, v, c;  // full planes after the call
};

HalfpelRun run_halfpel(decltype(zelk_mc_ops::halfpel_interpolate) f, const std::vector<uint8_t> &plane,
                       const HalfpelCase &hc) {
    // Must be the same expression as in hp_plane and compare_halfpel; otherwise the rows of plane
    // and the columns being compared no longer line up.
    const int stride = hp_stride(hc.width + hc.offset);
    const size_t size = plane.size();
    // Each run gets fresh destinations filled with 0xEE, so nothing left by the reference run can
    // hide a sample the kernel failed to write.
    Buf src(size), dh(size, 0, 0xEE), dv(size, 0, 0xEE), dc(size, 0, 0xEE);
    memcpy(src.p, plane.data(), size);
    // Skips the 4 rows above and 32 columns plus the offset. The buffer is 64-byte aligned and the
    // stride is a multiple of 16, so the region's address modulo 16 equals hc.offset, which is
    // what the alignment loop relies on.
    const size_t origin = (size_t)HP_ROWS * stride + 32 + hc.offset;
    // Work space the kernel may scribble on, zeroed and sized in int16_t entries: for width 100 it
    // has 164 entries, or 328 bytes. Its contents are not examined afterwards.
    Buf scratch((hc.width + 48 + 16) * sizeof(int16_t), 0, 0);
    f(dh.p + origin, dv.p + origin, dc.p + origin, src.p + origin, stride, hc.width, hc.height,
      reinterpret_cast<int16_t *>(scratch.p));
    // EXPECT and not ASSERT: fatal assertions return without a value, which a function returning
    // HalfpelRun cannot do. The planes are returned even if this check fails.
    EXPECT_EQ(src.bytes(), plane) << "source changed";
    return {dh.bytes(), dv.bytes(), dc.bytes()};
}

// Region rows and columns equal; a kernel writes nothing outside its rows nor more than
// 15 bytes beyond either end of the region.
void compare_halfpel(const HalfpelRun &k, const HalfpelRun &r, const HalfpelCase &hc, bool kernel_bounds) {
    const int stride = hp_stride(hc.width + hc.offset);
    // The region's first column, in step with origin in run_halfpel.
    const int x0 = 32 + hc.offset;
    const std::vector<uint8_t> *kp[3] = {&k.h, &k.v, &k.c}, *rp[3] = {&r.h, &r.v, &r.c};
    const char *name[3] = {"H", "V", "C"};
    for (int p = 0; p < 3; p++) {
        for (int y = 0; y < 2 * HP_ROWS + hc.height; y++) {
            // Rows run over the full plane, margins included; the region occupies rows 4 to 3 +
            // height.
            bool in_rows = y >= HP_ROWS && y < HP_ROWS + hc.height;
            for (int x = 0; x < stride; x++) {
                size_t i = (size_t)y * stride + x;
                // Inside the region the match must be exact. For width 16 at offset 0 these are
                // columns 32 to 47; columns 17 to 31 and 48 to 62 may hold anything, and the rest
                // must still be 0xEE when kernel_bounds is set.
                if (in_rows && x >= x0 && x < x0 + hc.width) {
                    ASSERT_EQ((*kp[p])[i], (*rp[p])[i])
                        << name[p] << " row " << y - HP_ROWS << " column " << x - x0;
                } else if (kernel_bounds && (!in_rows || x < x0 - 15 || x >= x0 + hc.width + 15)) {
                    ASSERT_EQ((*kp[p])[i], 0xEE) << name[p] << " written outside, row " << y - HP_ROWS
                                                 << " column " << x - x0;
                }
            }
        }
    }
}

std::vector<uint8_t> hp_plane(int pattern, const HalfpelCase &hc) {
    const int stride = hp_stride(hc.width + hc.offset);
    std::vector<uint8_t> plane((size_t)stride * (hc.height + 2 * HP_ROWS));
    // Fills the margins as well, since the six-tap filters read up to 2 samples before and 3 after
    // the one they compute. Coordinates start at column -32 - offset and row -4, so a pattern
    // keeps its phase relative to the region at any offset.
    for (int y = 0; y < hc.height + 2 * HP_ROWS; y++)
        for (int x = 0; x < stride; x++)
            plane[(size_t)y * stride + x] = hp_pixel(pattern, x - 32 - hc.offset, y - HP_ROWS, kernel_test::rng());
    return plane;
}

TEST(McPlaneKernels, HalfpelMatchesPortableOnEveryPatternAlignmentAndWidth) {
    // Mixes widths below one 16-byte vector, exact multiples of 16 and widths that leave a partial
    // vector, to reach both main loops and tails.
    const int widths[] = {1, 7, 16, 24, 33, 48, 63, 80, 100};
    for_each_kernel<decltype(zelk_mc_ops::halfpel_interpolate)>(
        &zelk_mc_ops::halfpel_interpolate, [&](auto f, auto ref) {
            for (int w : widths)
                for (int off = 0; off < 16; off++)
                    for (int pattern = 0; pattern < 8; pattern++) {
                        // The height follows the offset and runs from 3 to 6, which varies the row
                        // count without another loop level.
                        HalfpelCase hc{w, 3 + (off & 3), off};
                        SCOPED_TRACE("width " + std::to_string(w) + " offset " + std::to_string(off) +
                                     " pattern " + std::to_string(pattern));
                        // Built once and given to both runs: patterns 0 and 7 are random, so a
                        // second call would produce a different source.
                        auto plane = hp_plane(pattern, hc);
                        auto r = run_halfpel(ref, plane, hc);
                        auto k = run_halfpel(f, plane, hc);
                        compare_halfpel(k, r, hc, true);
                        // The assertions in compare_halfpel return only from that function, so the
                        // loops have to be stopped here. The flag belongs to the whole test: once
                        // one kernel has failed, later kernels stop after their first case.
                        if (HasFatalFailure())
                            return;
                    }
        });
}

// The period-3 patterns really reach the sums where a plain 16-bit centre filter wraps,
// and the kernels still give the exact centre sample there.
TEST(McPlaneKernels, HalfpelCentreExactWhereSixteenBitSumsOverflow) {
    // Offset 0 lets the code below leave the offset out of the stride and column arithmetic. Six
    // rows cover each phase of the period-3 patterns twice.
    HalfpelCase hc{64, 6, 0};
    for (int pattern : {5, 6}) {
        auto plane = hp_plane(pattern, hc);
        const int s = hp_stride(hc.width);
        auto px = [&](int x, int y) { return (int)plane[(size_t)(y + HP_ROWS) * s + 32 + x]; };
        // The unrounded vertical six-tap sum with weights 1, -5, 20, 20, -5, 1 over rows y - 2 to
        // y + 3. It works in int, so it does not wrap.
        auto vsum = [&](int x, int y) {
            return px(x, y - 2) + px(x, y + 3) - 5 * (px(x, y - 1) + px(x, y + 2)) + 20 * (px(x, y) + px(x, y + 1));
        };
        int widest = 0;
        for (int y = 0; y < hc.height; y++)
            for (int x = 2; x < hc.width - 3; x++) {
                // The horizontal six-tap filter applied to vertical sums, folded into its outer,
                // middle and inner pairs a, b and c, which the weights 1, -5 and 20 belong to.
                int a = vsum(x - 2, y) + vsum(x + 3, y), b = vsum(x - 1, y) + vsum(x + 2, y),
                    c = vsum(x, y) + vsum(x + 1, y);
                // The intermediate a 16-bit filter would hold. For pattern 5 at x = 2, y = 2 only
                // the b columns are flipped: a = c = 21420 and b = -5100, so u = (26520 >> 2) +
                // 5100 + 21420 = 33150, just above 32767.
                int u = ((a - b) >> 2) - b + c;
                widest = std::max(widest, std::abs(u));
            }
        // Guards the test itself: if the patterns or the sampled area change so that no sum leaves
        // the 16-bit range, the comparison below would still pass but prove nothing.
        EXPECT_GT(widest, 32767) << "pattern " << pattern << " stays within 16 bits";
        for_each_kernel<decltype(zelk_mc_ops::halfpel_interpolate)>(&zelk_mc_ops::halfpel_interpolate,
                                                                     [&](auto f, auto ref) {
                                                                         auto r = run_halfpel(ref, plane, hc);
                                                                         auto k = run_halfpel(f, plane, hc);
                                                                         // Only the samples matter here, so the check on
                                                                         // writes outside the region is switched off.
                                                                         compare_halfpel(k, r, hc, false);
                                                                     });
    }
}

// The six weights add up to 32, so a constant plane must come back unchanged: 77 * 32 = 2464, and
// (2464 + 16) >> 5 = 77. This uses absolute values, so it would notice a mistake shared by the
// kernel and the portable code.
TEST(McPlaneKernels, HalfpelFlatPlaneStaysFlat) {
    HalfpelCase hc{40, 4, 5};
    auto plane = hp_plane(3, hc);
    const int s = hp_stride(hc.width + hc.offset);
    for_each_kernel<decltype(zelk_mc_ops::halfpel_interpolate)>(
        &zelk_mc_ops::halfpel_interpolate, [&](auto f, auto) {
            auto k = run_halfpel(f, plane, hc);
            for (int y = 0; y < hc.height; y++)
                for (int x = 0; x < hc.width; x++) {
                    size_t i = (size_t)(y + HP_ROWS) * s + 32 + hc.offset + x;
                    // All three planes are checked: H and V divide by 32 after one pass, C by 1024
                    // after two, and neither may drift from 77.
                    ASSERT_EQ(k.h[i], 77);
                    ASSERT_EQ(k.v[i], 77);
                    ASSERT_EQ(k.c[i], 77);
                }
        });
}

// A vertical edge between columns 12 and 13 (0 left, 255 right): the H sample at the
// edge is 128, one column left 0 (-32 before clipping), one column right 255 (287).
TEST(McPlaneKernels, HalfpelHorizontalSamplesAtAnEdge) {
    HalfpelCase hc{32, 2, 3};
    const int s = hp_stride(hc.width + hc.offset);
    std::vector<uint8_t> plane((size_t)s * (hc.height + 2 * HP_ROWS));
    // Columns are counted from the region's start, so the first 255 falls on region column 13 in
    // all rows, margins included.
    for (int y = 0; y < hc.height + 2 * HP_ROWS; y++)
        for (int x = 0; x < s; x++)
            plane[(size_t)y * s + x] = x - 32 - hc.offset >= 13 ? 255 : 0;
    for_each_kernel<decltype(zelk_mc_ops::halfpel_interpolate)>(
        &zelk_mc_ops::halfpel_interpolate, [&](auto f, auto) {
            auto k = run_halfpel(f, plane, hc);
            for (int y = 0; y < hc.height; y++) {
                const size_t row = (size_t)(y + HP_ROWS) * s + 32 + hc.offset;
                // Column 11 sees 255 only under the weights -5 and 1: (-4 * 255 + 16) >> 5 = -32,
                // which must clip to 0 and not wrap to 224.
                EXPECT_EQ(k.h[row + 11], 0);
                // Column 12 sees 255 under 20, -5 and 1: (16 * 255 + 16) >> 5 = 4096 >> 5 = 128.
                EXPECT_EQ(k.h[row + 12], 128);
                // Column 13 sees 255 under 20, 20, -5 and 1: (36 * 255 + 16) >> 5 = 287, which
                // must clip to 255.
                EXPECT_EQ(k.h[row + 13], 255);
            }
        });
}

// ---------------------------------------------------------------- integral images

// Row sums with the row above random; pix is the last row of its buffer, so reading
// past pix[stride - 1] is caught. Only the columns the portable form defines are
// compared; nothing past the row may change.
TEST(McPlaneKernels, IntegralRowSumsMatchPortable) {
    const int strides[] = {32, 48, 64, 96, 208};
    for (int four = 0; four < 2; four++) {
        // Both slots have the same function type, so one body serves the 4-wide and the 8-wide row
        // sums.
        auto slot = four ? &zelk_mc_ops::integral_row_h4 : &zelk_mc_ops::integral_row_h8;
        // The window width, and so the number of columns at the end of the row that have no full
        // window.
        const int n = four ? 4 : 8;
        for_each_kernel<decltype(zelk_mc_ops::integral_row_h4)>(slot, [&](auto f, auto ref) {
            for (int s : strides)
                for (int pattern = 0; pattern < 4; pattern++) {
                    SCOPED_TRACE("stride " + std::to_string(s) + " pattern " + std::to_string(pattern));
                    Buf pix(s);
                    for (int x = 0; x < s; x++)
                        pix.p[x] = pattern == 0 ? (uint8_t)rnd() : pattern == 1 ? 0 : pattern == 2 ? 255
                                                                                               : (x & 1) * 255;
                    // Three rows: the one above, which the kernel reads as the running sum so far,
                    // the one it writes, and one below as a guard.
                    std::vector<uint16_t> rows(3 * s);
                    for (auto &v : rows)
                        v = (uint16_t)rnd();
                    if (pattern == 2)
                        for (int x = 0; x < s; x++)
                            rows[x] = 0xFFFF;  // the sums wrap
                    auto a = rows, b = rows;
                    ref(a.data() + s, pix.p, s);
                    f(b.data() + s, pix.p, s);
                    // For stride 32 and the 8-wide form, columns 0 to 23 are compared; what ends
                    // up in the last 8 is left open.
                    for (int x = 0; x < s - n; x++)
                        ASSERT_EQ(b[s + x], a[s + x]) << "column " << x;
                    for (int x = 0; x < s; x++) {
                        ASSERT_EQ(b[x], rows[x]) << "row above changed";
                        ASSERT_EQ(b[2 * s + x], rows[2 * s + x]) << "row below changed";
                    }
                }
        });
    }
}

TEST(McPlaneKernels, IntegralVerticalSumsMatchPortable) {
    const int strides[] = {32, 48, 64, 96, 208};
    for (int four = 0; four < 2; four++) {
        for (int s : strides) {
            // Ten rows, because the 8-row difference reaches down to row 8; the tenth is a guard.
            // sum4 has 16 entries more than a row, also as a guard.
            std::vector<uint16_t> rows(10 * s), sum4(s + 16);
            for (auto &v : rows)
                v = (uint16_t)rnd();
            // Takes the kernel's rows and sum4 first and the portable ones second. The sum4 pair
            // is looked at only in the v4 case.
            auto check = [&](std::vector<uint16_t> &r8, std::vector<uint16_t> &r4, bool kernel_side,
                             const std::vector<uint16_t> &p8, const std::vector<uint16_t> &p4) {
                // The last 8 columns are left out for v4 as well, since its 8x8 sums also span 8
                // columns.
                for (int x = 0; x < s - 8; x++) {
                    ASSERT_EQ(r8[x], p8[x]) << "sum8 column " << x;
                    if (four) {
                        ASSERT_EQ(r4[x], p4[x]) << "sum4 column " << x;
                    }
                }
                // The call rewrites the first row in place. The later rows are still running sums
                // that the following calls need, so they must equal the input.
                for (size_t i = s; i < r8.size(); i++)
                    ASSERT_EQ(r8[i], rows[i]) << "later row changed at " << i;
                (void)kernel_side;
            };
            SCOPED_TRACE("stride " + std::to_string(s) + (four ? " v4" : " v8"));
            if (four) {
                for_each_kernel<decltype(zelk_mc_ops::integral_sums_v4)>(
                    &zelk_mc_ops::integral_sums_v4, [&](auto f, auto ref) {
                        // Both sides start from the same random rows. The sums need not come from
                        // a real image, as the arithmetic is modulo 65536 in any case.
                        auto a = rows, b = rows;
                        std::vector<uint16_t> a4(sum4.size(), 0x1234), b4(sum4.size(), 0x1234);
                        ref(a.data(), a4.data(), s);
                        f(b.data(), b4.data(), s);
                        check(b, b4, true, a, a4);
                        // 0x1234 marks entries that were not written; those from s onwards lie
                        // past the sum4 row.
                        for (size_t i = s; i < b4.size(); i++)
                            ASSERT_EQ(b4[i], 0x1234) << "sum4 written past its row";
                    });
            } else {
                for_each_kernel<decltype(zelk_mc_ops::integral_sums_v8)>(&zelk_mc_ops::integral_sums_v8,
                                                                          [&](auto f, auto ref) {
                                                                              auto a = rows, b = rows;
                                                                              ref(a.data(), s);
                                                                              f(b.data(), s);
                                                                              // v8 has no sum4 output, so the same vector is
                                                                              // passed twice to fill the parameters.
                                                                              check(b, sum4, true, a, sum4);
                                                                          });
            }
        }
    }
}

// Whole integral images, built as a frame builds them, for flat planes of 1 (4x4 sums
// 16, 8x8 sums 64) and of 255 (the running sums wrap many times).
TEST(McPlaneKernels, IntegralImageOfFlatPlanes) {
    const int s = 64, rows = 40;
    // Runs for each flag set without skipping repeats, because row and vertical kernels from one
    // table must work together and a set may combine them differently.
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        SCOPED_TRACE(set.name);
        zelk_mc_ops t;
        mc_ops_init(set.cpu, &t);
        for (int value : {1, 255})
            for (int four = 0; four < 2; four++) {
                std::vector<uint8_t> pix((size_t)s * rows, (uint8_t)value);
                // One row more than the image: row 0 stays zero as the sum above the first pixel
                // row, and pixel row i goes into row i + 1.
                std::vector<uint16_t> integral((size_t)s * (rows + 1), 0), sum4((size_t)s * (rows + 1), 0);
                for (int i = 0; i < rows; i++) {
                    uint16_t *row = integral.data() + (i + 1) * s;
                    if (four)
                        t.integral_row_h4(row, pix.data() + i * s, s);
                    else
                        t.integral_row_h8(row, pix.data() + i * s, s);
                    // Vertical sums trail the row sums by 8 rows. The first call comes at i = 7
                    // with top = 0, once row 8 is filled; calling earlier would subtract from a
                    // row still holding zeros.
                    int top = i + 1 - 8;
                    if (top >= 0) {
                        // Overwriting row top in place is fine at this point: the next row sum
                        // reads only row i + 1, and later vertical sums start below top.
                        if (four)
                            t.integral_sums_v4(integral.data() + top * s, sum4.data() + top * s, s);
                        else
                            t.integral_sums_v8(integral.data() + top * s, s);
                    }
                }
                // The last finished row is top = 32, made at i = 39. Rows below it still hold
                // running sums and are not compared.
                for (int top = 0; top + 8 <= rows; top++)
                    for (int x = 0; x < s - 8; x++) {
                        // Wrapping does not disturb the result. With 255 each 8-wide row adds
                        // 2040, so row 33 holds 67320 - 65536 = 1784; subtracting row 25's 51000
                        // modulo 65536 still gives 16320 = 64 * 255.
                        ASSERT_EQ(integral[top * s + x], (uint16_t)(64 * value)) << top << "," << x;
                        if (four) {
                            ASSERT_EQ(sum4[top * s + x], (uint16_t)(16 * value)) << top << "," << x;
                        }
                    }
            }
    }
}

// ---------------------------------------------------------------- half-size downscale

TEST(McPlaneKernels, DownscaleMatchesPortable) {
    const int widths[] = {8, 16, 24, 40, 64, 72};
    for_each_kernel<decltype(zelk_mc_ops::lowres_downscale)>(
        &zelk_mc_ops::lowres_downscale, [&](auto f, auto ref) {
            for (int w : widths)
                for (int h = 1; h <= 4; h++)
                    for (int pattern = 0; pattern < 5; pattern++) {
                        SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h) + " pattern " +
                                     std::to_string(pattern));
                        // Room for 2w + 1 samples rounded up to 16, plus 16 more for odd patterns:
                        // width 8 gives 32 or 48. This runs the kernels with and without a wider
                        // gap between rows.
                        const int ss = ((2 * w + 1 + 15) / 16) * 16 + 16 * (pattern & 1);
                        // Leaves at least 16 guard bytes after each output row: for width 24 the
                        // stride is 48.
                        const int ds = ((w + 15) / 16) * 16 + 16;
                        // The source ends right after column 2w of row 2h.
                        Buf src((size_t)2 * h * ss + 2 * w + 1);
                        // The index parity in the last pattern equals the column parity because
                        // the stride is even, so it gives vertical stripes.
                        for (size_t i = 0; i < src.n; i++)
                            src.p[i] = pattern == 0 ? (uint8_t)rnd() : pattern == 1 ? 0 : pattern == 2 ? 255
                                       : pattern == 3                                    ? 77
                                                                                         : (i & 1) * 255;
                        // Buf can be neither copied nor moved, so these arrays rely on the
                        // elements being built in place, which C++17 guarantees for such
                        // initialisers.
                        Buf r[4] = {Buf((size_t)ds * h, 0, 0xEE), Buf((size_t)ds * h, 0, 0xEE),
                                    Buf((size_t)ds * h, 0, 0xEE), Buf((size_t)ds * h, 0, 0xEE)};
                        Buf k[4] = {Buf((size_t)ds * h, 0, 0xEE), Buf((size_t)ds * h, 0, 0xEE),
                                    Buf((size_t)ds * h, 0, 0xEE), Buf((size_t)ds * h, 0, 0xEE)};
                        ref(src.p, r[0].p, r[1].p, r[2].p, r[3].p, ss, ds, w, h);
                        f(src.p, k[0].p, k[1].p, k[2].p, k[3].p, ss, ds, w, h);
                        for (int p = 0; p < 4; p++)
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < ds; x++) {
                                    size_t i = (size_t)y * ds + x;
                                    // Unlike the plane copies further down, nothing may be written
                                    // between w and the next multiple of 16; widths 8, 24, 40 and
                                    // 72 test that.
                                    if (x < w) {
                                        ASSERT_EQ(k[p].p[i], r[p].p[i]) << "plane " << p << " " << x << "," << y;
                                    } else {
                                        ASSERT_EQ(k[p].p[i], 0xEE) << "written past the width";
                                    }
                                }
                        // Averages of equal samples must return the sample, checked as an absolute
                        // value in all four planes.
                        if (pattern == 3) {
                            for (int p = 0; p < 4; p++)
                                ASSERT_EQ(k[p].p[0], 77);
                        }
                    }
        });
}

// Every stage rounds up: F(0, 0, 0, 1) = 1.
TEST(McPlaneKernels, DownscaleRoundsUpAtEveryStage) {
    const int w = 16, h = 1, ss = 48, ds = 16;
    std::vector<uint8_t> src((size_t)ss * 3, 0);
    for (int x = 0; x < w; x++)
        src[ss + 2 * x + 1] = 1;  // r1[2x + 1]: the fourth sample of dst_full
    for_each_kernel<decltype(zelk_mc_ops::lowres_downscale)>(&zelk_mc_ops::lowres_downscale, [&](auto f, auto) {
        std::vector<uint8_t> d[4];
        for (auto &v : d)
            v.assign(ds, 0xEE);
        f(src.data(), d[0].data(), d[1].data(), d[2].data(), d[3].data(), ss, ds, w, h);
        for (int x = 0; x < w; x++)
            ASSERT_EQ(d[0][x], 1) << x;
    });
}

// ---------------------------------------------------------------- block copies, chroma

TEST(McPlaneKernels, BlockCopiesMatchPortable) {
    // size is the index into block_copy. The heights are those tried with that width.
    struct {
        int size, width;
        std::vector<int> heights;
    } sizes[] = {{ZELK_BLOCK_16X16, 16, {4, 8, 16}}, {ZELK_BLOCK_8X8, 8, {4, 8, 16}}, {ZELK_BLOCK_4X4, 4, {4, 8}}};
    const int strides[] = {16, 32, 48, 64};
    for (int unaligned = 0; unaligned < 2; unaligned++)
        for (const auto &sz : sizes) {
            // There is just one unaligned slot, for 16x16, so the second pass skips the smaller
            // sizes.
            if (unaligned && sz.size != ZELK_BLOCK_16X16)
                continue;
            // for_each_kernel takes a pointer to a plain member and cannot address one element of
            // the block_copy array, so its loop is repeated here. seen starts empty for each size,
            // as sizes are tested separately.
            zelk_mc_ops ref;
            mc_ops_init(0, &ref);
            std::set<void *> seen;
            for (const auto &set : kernel_test::runnable_flag_sets()) {
                zelk_mc_ops t;
                mc_ops_init(set.cpu, &t);
                mc_copy_fn f = unaligned ? t.block_copy_16x16_unaligned : t.block_copy[sz.size];
                if (!seen.insert(reinterpret_cast<void *>(f)).second)
                    continue;
                SCOPED_TRACE(set.name + (unaligned ? " unaligned" : "") + " width " + std::to_string(sz.width));
                for (int ds : strides)
                    for (int ss : strides)
                        for (int h : sz.heights) {
                            // The aligned slots get buffers on a 64-byte boundary with strides
                            // that are multiples of 16; the unaligned slot gets independent random
                            // offsets from 0 to 15 for source and destination.
                            const int doff = unaligned ? (int)(rnd() % 16) : 0;
                            const int soff = unaligned ? (int)(rnd() % 16) : 0;
                            // Both destinations share doff, so their bytes correspond one to one.
                            // The 16 extra bytes are guards at the end.
                            Buf src((size_t)ss * h + 16, soff), a((size_t)ds * h + 16, doff, 0xEE),
                                b((size_t)ds * h + 16, doff, 0xEE);
                            for (size_t i = 0; i < src.n; i++)
                                src.p[i] = (uint8_t)rnd();
                            (unaligned ? ref.block_copy_16x16_unaligned : ref.block_copy[sz.size])(a.p, ds, src.p, ss,
                                                                                                 h);
                            f(b.p, ds, src.p, ss, h);
                            // Compares the whole buffers, so writing between the rows or past the
                            // last one fails as well.
                            ASSERT_EQ(b.bytes(), a.bytes()) << "strides " << ds << "/" << ss << " height " << h;
                        }
            }
        }
}

TEST(McPlaneKernels, ChromaStoreAndLoadsMatchPortable) {
    // Reconstruction-like source: U at column 0 and V at column 16, row stride 32.
    Buf fdec(32 * 8 + 32);
    for (size_t i = 0; i < fdec.n; i++)
        fdec.p[i] = (uint8_t)rnd();
    for (int ds : {16, 32, 64}) {
        SCOPED_TRACE("stride " + std::to_string(ds));
        for_each_kernel<decltype(zelk_mc_ops::chroma_store_interleaved)>(
            &zelk_mc_ops::chroma_store_interleaved, [&](auto f, auto ref) {
                // At stride 16 the interleaved rows touch; at 32 and 64 there are gaps that must
                // keep the 0xEE the portable function leaves.
                Buf a((size_t)ds * 8, 0, 0xEE), b((size_t)ds * 8, 0, 0xEE);
                ref(a.p, ds, fdec.p, fdec.p + 16);
                f(b.p, ds, fdec.p, fdec.p + 16);
                ASSERT_EQ(b.bytes(), a.bytes());
            });
        Buf src((size_t)ds * 8);
        for (size_t i = 0; i < src.n; i++)
            src.p[i] = (uint8_t)rnd();
        for_each_kernel<decltype(zelk_mc_ops::chroma_load_deinterleaved_enc)>(
            &zelk_mc_ops::chroma_load_deinterleaved_enc, [&](auto f, auto ref) {
                // The encoder-side block has 16 bytes per row, so U and V share each row.
                // Comparing it in full also fixes where V starts.
                Buf a(16 * 8, 0, 0xEE), b(16 * 8, 0, 0xEE);
                ref(a.p, src.p, ds);
                f(b.p, src.p, ds);
                ASSERT_EQ(b.bytes(), a.bytes());
            });
        for_each_kernel<decltype(zelk_mc_ops::chroma_load_deinterleaved_dec)>(
            &zelk_mc_ops::chroma_load_deinterleaved_dec, [&](auto f, auto ref) {
                // Same samples as above, but into the 32-byte rows of the reconstruction layout;
                // bytes between and after the U and V blocks must stay untouched.
                Buf a(32 * 8, 0, 0xEE), b(32 * 8, 0, 0xEE);
                ref(a.p, src.p, ds);
                f(b.p, src.p, ds);
                ASSERT_EQ(b.bytes(), a.bytes());
            });
    }
}

// ---------------------------------------------------------------- plane copies

// Source planes sized so that the row last in memory ends at its last sample: a copy
// that reads past it fails under the sanitizer. Positive and negative source strides.
struct SrcPlane {
    // buf has to be declared before first, since members are initialised in declaration order and
    // first points into it.
    Buf buf;
    uint8_t *first;  // row 0
    SrcPlane(int width, int height, int stride)
        : buf((size_t)(height - 1) * std::abs(stride) + width, 0, 0) {
        for (size_t i = 0; i < buf.n; i++)
            buf.p[i] = (uint8_t)rnd();
        // With a negative stride row 0 is the highest in memory. For height 5 and stride -32 it
        // starts at byte 128, and row 4 is reached at 128 - 4 * 32 = 0.
        first = stride > 0 ? buf.p : buf.p + (size_t)(height - 1) * -stride;
    }
};

TEST(McPlaneKernels, PlaneCopyMatchesPortableWithoutOverReading) {
    // Widths lie around multiples of 16 and around 256 and 512, where block loops hand over to
    // their tails.
    const int widths[] = {1, 15, 16, 100, 255, 256, 257, 300, 512, 513};
    for_each_kernel<decltype(zelk_mc_ops::plane_copy)>(&zelk_mc_ops::plane_copy, [&](auto f, auto ref) {
        for (int w : widths)
            for (int h : {1, 2, 5})
                for (int sign : {1, -1})
                    for (int dalign : {0, 1}) {
                        SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h) + " sign " +
                                     std::to_string(sign) + " dst misaligned " + std::to_string(dalign));
                        // Rounds up to a multiple of 16: 100 becomes 112 and 257 becomes 272.
                        // Strides are built on it so that rows never overlap, even when a copy
                        // writes whole vectors.
                        const int w16 = (w + 15) & ~15;
                        // The sign is applied last, so the magnitude stays at least w16. In the
                        // misaligned case 3 more bytes make the source rows change alignment from
                        // row to row.
                        const int ss = sign * (w16 + 16 * (int)(rnd() % 3) + (dalign ? 3 : 0));
                        // Leaves at least 32 bytes after the rounded width for the guard check; in
                        // the misaligned case the stride is also no multiple of 16.
                        const int ds = w16 + 32 + dalign * 8;
                        SrcPlane src(w, h, ss);
                        Buf a((size_t)ds * h, dalign, 0xEE), b((size_t)ds * h, dalign, 0xEE);
                        ref(a.p, ds, src.first, ss, w, h);
                        f(b.p, ds, src.first, ss, w, h);
                        for (int y = 0; y < h; y++)
                            for (int x = 0; x < ds; x++) {
                                size_t i = (size_t)y * ds + x;
                                // For width 100, columns 0 to 99 must match, 100 to 111 are free
                                // because a kernel may finish its last vector, and from 112 on
                                // nothing may change.
                                if (x < w) {
                                    ASSERT_EQ(b.p[i], a.p[i]) << x << "," << y;
                                } else if (x >= w16) {
                                    ASSERT_EQ(b.p[i], 0xEE) << "written past the rounded width";
                                }
                            }
                    }
    });
}

TEST(McPlaneKernels, PlaneInterleaveMatchesPortable) {
    const int widths[] = {1, 8, 15, 16, 17, 31, 32, 100};
    for_each_kernel<decltype(zelk_mc_ops::plane_interleave_uv)>(
        &zelk_mc_ops::plane_interleave_uv, [&](auto f, auto ref) {
            for (int w : widths)
                for (int h : {1, 2, 3})
                    for (int sign : {1, -1})
                        for (int same : {1, 0}) {
                            SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h) + " sign " +
                                         std::to_string(sign) + " equal strides " + std::to_string(same));
                            const int w16 = (w + 15) & ~15;
                            // Equal and unequal strides are both needed, as kernels may treat them
                            // differently: width 17 gives 48 for U, and 48 or 80 for V.
                            const int su = sign * (w16 + 16), sv = same ? su : sign * (w16 + 48);
                            // An output row holds 2w bytes, or 2 * w16 if the last vector is
                            // completed, and 64 bytes of room follow.
                            const int ds = 2 * w16 + 64;
                            SrcPlane u(w, h, su), v(w, h, sv);
                            const int doff = (w & 1) * 8;  // odd widths: misaligned destination rows
                            Buf a((size_t)ds * h, doff, 0xEE), b((size_t)ds * h, doff, 0xEE);
                            ref(a.p, ds, u.first, su, v.first, sv, w, h);
                            f(b.p, ds, u.first, su, v.first, sv, w, h);
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < 2 * w; x++)
                                    ASSERT_EQ(b.p[(size_t)y * ds + x], a.p[(size_t)y * ds + x]) << x << "," << y;
                            if (!same) {  // the portable path: nothing beyond the row's bytes
                                for (int y = 0; y < h; y++)
                                    for (int x = 2 * w; x < ds; x++)
                                        ASSERT_EQ(b.p[(size_t)y * ds + x], 0xEE);
                            }
                        }
        });
}

TEST(McPlaneKernels, PlaneDeinterleaveMatchesPortable) {
    for_each_kernel<decltype(zelk_mc_ops::plane_deinterleave_uv)>(
        &zelk_mc_ops::plane_deinterleave_uv, [&](auto f, auto ref) {
            // Includes widths with a remainder modulo 8 and 16, so the ends of rows are exercised
            // as well as whole vectors.
            for (int w : {1, 7, 8, 16, 17, 40, 64, 70})
                for (int h : {1, 3}) {
                    SCOPED_TRACE("width " + std::to_string(w) + " height " + std::to_string(h));
                    const int w16 = (w + 15) & ~15;
                    // Source rows have room for w16 sample pairs and destination rows for w16
                    // samples, so a kernel that rounds the width up stays inside each row.
                    const int ss = 2 * w16 + 32, ds = w16 + 16;
                    Buf src((size_t)ss * h);
                    for (size_t i = 0; i < src.n; i++)
                        src.p[i] = (uint8_t)rnd();
                    Buf au((size_t)ds * h, 0, 0xEE), av((size_t)ds * h, 0, 0xEE), bu((size_t)ds * h, 0, 0xEE),
                        bv((size_t)ds * h, 0, 0xEE);
                    ref(au.p, ds, av.p, ds, src.p, ss, w, h);
                    f(bu.p, ds, bv.p, ds, src.p, ss, w, h);
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++) {
                            // U and V are checked separately, so swapped outputs or a shifted pair
                            // show up as a mismatch. Columns from w on are not compared.
                            ASSERT_EQ(bu.p[(size_t)y * ds + x], au.p[(size_t)y * ds + x]) << x << "," << y;
                            ASSERT_EQ(bv.p[(size_t)y * ds + x], av.p[(size_t)y * ds + x]) << x << "," << y;
                        }
                }
        });
}

// ---------------------------------------------------------------- aligned copy and clear

TEST(McPlaneKernels, AlignedCopyAndClearCoverExactlyTheirBytes) {
    for_each_kernel<decltype(zelk_mc_ops::copy_aligned_bytes)>(&zelk_mc_ops::copy_aligned_bytes, [&](auto f, auto) {
        // The copy is called with multiples of 16 and 64-byte aligned pointers only; new callers
        // should not assume that other sizes work.
        for (int n = 16; n <= 512; n += 16) {
            Buf src(n), dst(n + 64, 0, 0xEE);
            for (int i = 0; i < n; i++)
                src.p[i] = (uint8_t)rnd();
            f(dst.p, src.p, n);
            ASSERT_EQ(memcmp(dst.p, src.p, n), 0) << n;
            for (int i = n; i < n + 64; i++)
                ASSERT_EQ(dst.p[i], 0xEE) << "n " << n << " wrote byte " << i;
        }
    });
    for_each_kernel<decltype(zelk_mc_ops::zero_aligned_bytes)>(&zelk_mc_ops::zero_aligned_bytes, [&](auto f, auto) {
        // The clear is tested in steps of 128 bytes, followed by 128 guard bytes, so a loop
        // running one block too far is noticed.
        for (int n = 128; n <= 1024; n += 128) {
            Buf dst(n + 128, 0, 0xEE);
            f(dst.p, n);
            for (int i = 0; i < n + 128; i++)
                ASSERT_EQ(dst.p[i], i < n ? 0 : 0xEE) << "n " << n << " byte " << i;
        }
    });
}

// Hints only: memory is unchanged, whatever the parity or macroblock column.
TEST(McPlaneKernels, PrefetchChangesNothing) {
    const int stride = 128;
    Buf plane((size_t)stride * 40);
    for (size_t i = 0; i < plane.n; i++)
        plane.p[i] = (uint8_t)i;
    // A snapshot taken before the loop, so a single comparison at the end covers the calls of all
    // flag sets.
    auto before = plane.bytes();
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        zelk_mc_ops t;
        mc_ops_init(set.cpu, &t);
        // Columns 0 to 7 let the hinted row vary with mb_x. The second pointer stands for a chroma
        // plane 20 rows further down in the same buffer.
        for (int mb_x = 0; mb_x < 8; mb_x++)
            t.prefetch_enc_rows(plane.p, stride, plane.p + 20 * stride, stride, mb_x);
        t.prefetch_ref_rows(plane.p, stride, 0);
        t.prefetch_ref_rows(plane.p, stride, 1);
    }
    EXPECT_EQ(plane.bytes(), before);
}

// ---------------------------------------------------------------- propagation amount

struct PropagateInput {
    std::vector<uint16_t> prop, intra, inter, invq;
    // Four spare entries per input, so a kernel that works on four values at a time may read a
    // full group when n is not a multiple of 4.
    explicit PropagateInput(int n) : prop(n + 4), intra(n + 4), inter(n + 4), invq(n + 4) {}
};

std::vector<int32_t> run_propagate(decltype(zelk_mc_ops::mbtree_propagate_amount) f, PropagateInput &in, int n) {
    // The output has the same four spare entries. Only the first n are returned, so what a kernel
    // writes into the rest of its last group does not affect the comparison.
    Buf out((n + 4) * sizeof(int32_t), 0, 0);
    f(reinterpret_cast<int32_t *>(out.p), in.prop.data(), in.intra.data(), in.inter.data(), in.invq.data(), n);
    std::vector<int32_t> r(n);
    memcpy(r.data(), out.p, n * sizeof(int32_t));
    return r;
}

// Random inputs over the whole uint16 range (intra costs and inverse scales up to 65535),
// the largest products and negative differences, and intra costs of 0.
TEST(McPlaneKernels, PropagateAmountIsExactOverTheWholeRange) {
    const int n = 4096;
    PropagateInput in(n);
    for (int i = 0; i < n; i++) {
        in.prop[i] = (uint16_t)rnd();
        // One entry in five is below 64, so that zero and very small intra costs, which act as the
        // divisor, turn up often enough.
        in.intra[i] = (uint16_t)(i % 5 == 0 ? rnd() % 64 : rnd());
        in.inter[i] = (uint16_t)rnd();
        // One entry in three has the largest scale, which pushes the products towards the top of
        // their range.
        in.invq[i] = (uint16_t)(i % 3 ? rnd() : 65535);
    }
    const uint16_t extremes[][4] = {
        {65535, 1, 16383, 65535}, {65535, 65535, 0, 65535}, {65535, 65535, 65535, 65535}, {0, 1, 0x3FFF, 0},
        {65535, 2, 0xFFFF, 65535}, {0, 0, 5, 256},          {65535, 3, 0x3FFF, 32767},    {1, 65535, 65534, 1},
    };
    // The extremes take the first eight entries, so even the short counts below reach some of
    // them: count 1 already tests intra 1 against inter 16383, a difference of -16382.
    for (int e = 0; e < 8; e++) {
        in.prop[e] = extremes[e][0];
        in.intra[e] = extremes[e][1];
        in.inter[e] = extremes[e][2];
        in.invq[e] = extremes[e][3];
    }
    for_each_kernel<decltype(zelk_mc_ops::mbtree_propagate_amount)>(
        &zelk_mc_ops::mbtree_propagate_amount, [&](auto f, auto ref) {
            // Counts 1 to 3, 5 and 7 end in a partial group of four, 4 and 8 in a full one, and n
            // covers all the random data.
            for (int count : {1, 2, 3, 4, 5, 7, 8, n}) {
                auto a = run_propagate(ref, in, count), b = run_propagate(f, in, count);
                for (int i = 0; i < count; i++)
                    ASSERT_EQ(b[i], a[i]) << "count " << count << " entry " << i << ": prop " << in.prop[i]
                                          << " intra " << in.intra[i] << " inter " << in.inter[i] << " invq "
                                          << in.invq[i];
            }
        });
}

// Fixed expected values and no reference, so a mistake shared by the kernel and the portable
// function is still found.
TEST(McPlaneKernels, PropagateAmountEdgeCases) {
    PropagateInput in(4);
    // {propagate_in, intra, inter, inv_qscale}: inter = intra gives 0, inter = 0 the amount,
    // (0, 100, 50, 256) gives 50; the top two inter bits are ignored.
    const uint16_t rows[4][4] = {
        {300, 500, 500, 256}, {300, 500, 0, 256}, {0, 100, 50, 256}, {7, 1000, 0xC000 | 1000, 300}};
    for (int i = 0; i < 4; i++) {
        in.prop[i] = rows[i][0];
        in.intra[i] = rows[i][1];
        in.inter[i] = rows[i][2];
        in.invq[i] = rows[i][3];
    }
    for_each_kernel<decltype(zelk_mc_ops::mbtree_propagate_amount)>(&zelk_mc_ops::mbtree_propagate_amount,
                                                                     [&](auto f, auto) {
                                                                         auto r = run_propagate(f, in, 4);
                                                                         EXPECT_EQ(r[0], 0);
                                                                         // A scale of 256 stands for 1, so the amount is 300
                                                                         // + 500 * 256 / 256 = 800, and with inter 0 all of
                                                                         // it is passed on.
                                                                         EXPECT_EQ(r[1], 300 + 500);
                                                                         // The amount is 0 + 100, and the share passed on is
                                                                         // (100 - 50) / 100, which gives 50.
                                                                         EXPECT_EQ(r[2], 50);
                                                                         // 0xC000 | 1000 is 50152; without its top two bits
                                                                         // it is 1000, equal to intra, so nothing is passed
                                                                         // on.
                                                                         EXPECT_EQ(r[3], 0);
                                                                     });
}

// ---------------------------------------------------------------- fill order

TEST(McPlaneKernels, FillInstallsThePlaneKernelsByStep) {
    // Each level includes the flags of the levels before it. The test only fills tables and
    // compares addresses without running a kernel, so it can ask for levels this processor lacks.
    const uint32_t mmx = ZELK_CPU_MMX, mmx2 = mmx | ZELK_CPU_MMX2 | ZELK_CPU_SSE, sse2 = mmx2 | ZELK_CPU_SSE2,
                   ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3, sse4 = ssse3 | ZELK_CPU_SSE4;
    // One table is reused for all calls, and later calls expect lower-level kernels again, so
    // mc_ops_init has to rewrite the slots each time and not just add to what is there.
    zelk_mc_ops t;

    mc_ops_init(0, &t);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_portable);
    EXPECT_EQ(t.block_copy[ZELK_BLOCK_16X16], block_copy_portable(ZELK_BLOCK_16X16));
    EXPECT_EQ(t.integral_row_h4, integral_row_h4_portable);
    EXPECT_EQ(t.mbtree_propagate_amount, mbtree_propagate_amount_portable);
    EXPECT_EQ(t.copy_aligned_bytes, copy_aligned_bytes_portable);

    mc_ops_init(mmx, &t);
    // Copies and the clear stay portable at every level.
    EXPECT_EQ(t.copy_aligned_bytes, copy_aligned_bytes_portable);
    EXPECT_EQ(t.zero_aligned_bytes, zero_aligned_bytes_portable);
    EXPECT_EQ(t.block_copy[ZELK_BLOCK_16X16], block_copy_portable(ZELK_BLOCK_16X16));
    EXPECT_EQ(t.block_copy[ZELK_BLOCK_4X4], block_copy_portable(ZELK_BLOCK_4X4));
    EXPECT_EQ(t.integral_sums_v4, integral_sums_v4_mmx);
    EXPECT_EQ(t.integral_sums_v8, integral_sums_v8_mmx);
    // The MMX step brings the vertical integral sums; the half-pel filter and the prefetch hints
    // wait for MMX2.
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_portable);
    EXPECT_EQ(t.plane_copy, plane_copy_portable);
    EXPECT_EQ(t.prefetch_ref_rows, prefetch_ref_rows_portable);

    mc_ops_init(mmx2, &t);
    EXPECT_EQ(t.chroma_store_interleaved, chroma_store_interleaved_mmx2);
    EXPECT_EQ(t.chroma_load_deinterleaved_enc, chroma_load_deinterleaved_enc_mmx2);
    EXPECT_EQ(t.chroma_load_deinterleaved_dec, chroma_load_deinterleaved_dec_mmx2);
    EXPECT_EQ(t.plane_copy, plane_copy_portable);
    EXPECT_EQ(t.plane_interleave_uv, plane_interleave_uv_mmx2);
    EXPECT_EQ(t.plane_deinterleave_uv, plane_deinterleave_uv_mmx2);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_mmx2);
    EXPECT_EQ(t.lowres_downscale, lowres_downscale_mmx2);
    EXPECT_EQ(t.prefetch_enc_rows, prefetch_enc_rows_mmx2);
    EXPECT_EQ(t.prefetch_ref_rows, prefetch_ref_rows_mmx2);
    EXPECT_EQ(t.mbtree_propagate_amount, mbtree_propagate_amount_portable);

    // SSE2 on a slow-SSE2 processor: the SSE2 step, then stop.
    mc_ops_init(sse2 | ZELK_CPU_SSE2SLOW, &t);
    EXPECT_EQ(t.integral_sums_v4, integral_sums_v4_sse2);
    EXPECT_EQ(t.integral_sums_v8, integral_sums_v8_sse2);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_sse2);
    EXPECT_EQ(t.mbtree_propagate_amount, mbtree_propagate_amount_sse2);
    // The slow flag ends the fill before the later SSE2 kernels, so the downscale keeps its MMX2
    // version.
    EXPECT_EQ(t.lowres_downscale, lowres_downscale_mmx2);

    mc_ops_init(sse2, &t);
    // Without the slow flag the fill goes on and replaces the half-pel kernel a second time. The
    // chroma slots stay at MMX2, since they also need the SSE2FAST flag.
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_region_sse2);
    EXPECT_EQ(t.lowres_downscale, lowres_downscale_sse2);
    EXPECT_EQ(t.chroma_store_interleaved, chroma_store_interleaved_mmx2);
    EXPECT_EQ(t.plane_interleave_uv, plane_interleave_uv_mmx2);

    mc_ops_init(sse2 | ZELK_CPU_SSEMISALIGN, &t);
    // The misaligned-access flag is applied after the region kernel and wins over it, so the order
    // of these steps matters.
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_sse2_misalign);

    mc_ops_init(sse2 | ZELK_CPU_SSE2FAST, &t);
    EXPECT_EQ(t.chroma_store_interleaved, chroma_store_interleaved_sse2);
    EXPECT_EQ(t.chroma_load_deinterleaved_enc, chroma_load_deinterleaved_enc_sse2);
    EXPECT_EQ(t.chroma_load_deinterleaved_dec, chroma_load_deinterleaved_dec_sse2);
    EXPECT_EQ(t.plane_interleave_uv, plane_interleave_uv_mmx2);  // faster than the non-temporal SSE2 one
    EXPECT_EQ(t.plane_deinterleave_uv, plane_deinterleave_uv_sse2);

    mc_ops_init(ssse3 | ZELK_CPU_SSE2FAST, &t);
    // SSSE3 replaces the loads but not the store, which stays at the SSE2 kernel that SSE2FAST
    // brought in.
    EXPECT_EQ(t.chroma_store_interleaved, chroma_store_interleaved_sse2);
    EXPECT_EQ(t.chroma_load_deinterleaved_enc, chroma_load_deinterleaved_enc_ssse3);
    EXPECT_EQ(t.chroma_load_deinterleaved_dec, chroma_load_deinterleaved_dec_ssse3);
    EXPECT_EQ(t.plane_deinterleave_uv, plane_deinterleave_uv_ssse3);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_region_ssse3);
    EXPECT_EQ(t.lowres_downscale, lowres_downscale_ssse3);
    // SSSE3 alone is not enough for the SSSE3 version of this slot; it also takes FASTSHUFFLE, as
    // checked below.
    EXPECT_EQ(t.integral_sums_v4, integral_sums_v4_sse2);
    EXPECT_EQ(t.integral_row_h4, integral_row_h4_portable);

    // SSSE3 even on a slow-SSE2 processor stops at the SSE2SLOW step.
    mc_ops_init(ssse3 | ZELK_CPU_SSE2SLOW, &t);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_sse2);

    mc_ops_init(ssse3 | ZELK_CPU_FASTSHUFFLE, &t);
    EXPECT_EQ(t.integral_sums_v4, integral_sums_v4_ssse3);
    EXPECT_EQ(t.integral_sums_v8, integral_sums_v8_sse2);
    // SLOWATOM cancels the choice made for FASTSHUFFLE, so the 4-row sums go back to SSE2 although
    // both flags are set.
    mc_ops_init(ssse3 | ZELK_CPU_FASTSHUFFLE | ZELK_CPU_SLOWATOM, &t);
    EXPECT_EQ(t.integral_sums_v4, integral_sums_v4_sse2);

    // SSE4 adds the two row-sum kernels. The slots checked after them keep what the earlier steps
    // installed.
    mc_ops_init(sse4, &t);
    EXPECT_EQ(t.integral_row_h4, integral_row_h4_sse4);
    EXPECT_EQ(t.integral_row_h8, integral_row_h8_sse4);
    EXPECT_EQ(t.halfpel_interpolate, halfpel_interpolate_region_ssse3);
    EXPECT_EQ(t.mbtree_propagate_amount, mbtree_propagate_amount_sse2);
    EXPECT_EQ(t.copy_aligned_bytes, copy_aligned_bytes_portable);
    EXPECT_EQ(t.plane_copy, plane_copy_portable);
}

}  // namespace
