// Deblocking filters and boundary strength against oracles written from the H.264 loop-filter
// equations (edge filtering with bS below 4 and bS equal to 4, and the strength rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <random>
#include <string>

#include "dsp/deblock.h"
#include "common/h264_tables.h"
#include "zelk.h"

using namespace zelk;

namespace {

// Runs every slot of a zelk_deblock_ops table on generated pixels and motion data and checks the
// bytes against plain scalar models. For the filters, LineMaker builds lines near the thresholds,
// sample_offset places them in a buffer, and check_edge sends one copy through run_filter and
// another through oracle_line. LineMaker's alpha and beta must be set for the current indices
// before check_edge is called. Boundary strength follows the same pattern, with random_cache
// feeding both the slot and oracle_strength. Smaller tests pin exact thresholds, segment bounds,
// the padded tables and the choice of functions for given CPU flags.
int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
int clip1(int v) { return clip3(0, 255, v); }

// One line across an edge: s[0..3] = p3, p2, p1, p0; s[4..7] = q0, q1, q2, q3.
void oracle_line(int s[8], int bS, int indexA, int indexB, bool chroma) {
    // Both indices go straight into the unpadded tables, so they must lie in 0..51.
    const int alpha = h264::deblock_alpha[indexA], beta = h264::deblock_beta[indexB];
    const int p3 = s[0], p2 = s[1], p1 = s[2], p0 = s[3], q0 = s[4], q1 = s[5], q2 = s[6], q3 = s[7];
    // The bS test also guards the bS - 1 lookup below, which would read before the row for
    // strength 0.
    bool filter = bS != 0 && abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
    if (!filter)
        return;
    const int ap = abs(p2 - p0), aq = abs(q2 - q0);
    if (bS < 4) {
        const int tc0 = h264::deblock_tc0[indexA][bS - 1];
        // Luma widens the bound by one for each side whose p2 or q2 is close to the edge sample,
        // while chroma adds a fixed 1. With tc0 = 5 and both luma sides flat, tc is 7.
        const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        // For p samples at 100, q samples at 139 and tc = 7, the raw value is (156 - 39 + 4) >> 3
        // = 15. It is clipped to 7, which gives p0 = 107 and q0 = 132.
        const int delta = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3);
        s[3] = clip1(p0 + delta);
        s[4] = clip1(q0 - delta);
        // The correction uses the unfiltered p0 and q0 kept in locals, and is bounded by tc0, not
        // tc. It needs no clip1, because it moves p1 towards an average of pixel values and cannot
        // leave 0..255.
        if (!chroma && ap < beta)
            s[2] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1);
        if (!chroma && aq < beta)
            s[5] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1);
        return;
    }
    // With alpha = 40 the limit is 12, so a step of 11 may take the long filter and a step of 12
    // may not.
    const bool strong = abs(p0 - q0) < ((alpha >> 2) + 2);
    // For p samples at 100 and q samples at 111 with alpha = 40, p0, p1 and p2 become 104, 103 and
    // 101. p3 is read but never changed.
    if (!chroma && ap < beta && strong) {
        s[3] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
        s[2] = (p2 + p1 + p0 + q0 + 2) >> 2;
        s[1] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
        s[3] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    // The q side is decided on its own, so one side can take the long form while the other takes
    // the short one. It reads the original p0 and p1, not the values just stored in s.
    if (!chroma && aq < beta && strong) {
        s[4] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
        s[5] = (p0 + q0 + q1 + q2 + 2) >> 2;
        s[6] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
        s[4] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
}

// The eight filter slots and how their lines lie in memory.
enum Kind { LUMA_V, LUMA_H, CHROMA_V, CHROMA_H, LUMA_INTRA_V, LUMA_INTRA_H, CHROMA_INTRA_V, CHROMA_INTRA_H };
const Kind all_kinds[] = {LUMA_V, LUMA_H, CHROMA_V, CHROMA_H, LUMA_INTRA_V, LUMA_INTRA_H, CHROMA_INTRA_V, CHROMA_INTRA_H};
const char *kind_name(Kind k) {
    // Indexed by the enum value, so the names must stay in the order of the enumerators.
    static const char *n[] = {"luma_vedge", "luma_hedge", "chroma_vedge", "chroma_hedge",
                              "luma_intra_vedge", "luma_intra_hedge", "chroma_intra_vedge", "chroma_intra_hedge"};
    return n[k];
}
bool is_chroma(Kind k) { return k == CHROMA_V || k == CHROMA_H || k == CHROMA_INTRA_V || k == CHROMA_INTRA_H; }
// Relies on the four intra kinds being the last enumerators.
bool is_intra(Kind k) { return k >= LUMA_INTRA_V; }
bool is_vertical(Kind k) { return k == LUMA_V || k == CHROMA_V || k == LUMA_INTRA_V || k == CHROMA_INTRA_V; }

constexpr int STRIDE = 48;
constexpr int ROWS = 32;
// Row 12, column 16. Vertical edges then touch rows 12 to 27 and horizontal ones rows 8 to 15,
// which leaves untouched bytes on all sides. The offset is 592, a multiple of 16, so pix keeps the
// alignment of the buffer.
constexpr int PIX = 12 * STRIDE + 16;  // q0 of the first line

// Offset from pix of sample k (-4..3) of line l (0..15). The 16 lines of a chroma edge are
// the 8 U/V positions, U then V; segment = line / 4 in every case.
int sample_offset(Kind kind, int l, int k) {
    if (is_chroma(kind))
        return is_vertical(kind) ? (l >> 1) * STRIDE + (l & 1) + 2 * k : l + k * STRIDE;
    return is_vertical(kind) ? l * STRIDE + k : l + k * STRIDE;
}

// The intra slots take no tc argument, so tc is ignored for those kinds.
void run_filter(const zelk_deblock_ops &ops, Kind kind, uint8_t *pix, int alpha, int beta, const int8_t tc[4]) {
    switch (kind) {
    case LUMA_V: ops.deblock_luma_vedge(pix, STRIDE, alpha, beta, tc); break;
    case LUMA_H: ops.deblock_luma_hedge(pix, STRIDE, alpha, beta, tc); break;
    case CHROMA_V: ops.deblock_chroma_vedge(pix, STRIDE, alpha, beta, tc); break;
    case CHROMA_H: ops.deblock_chroma_hedge(pix, STRIDE, alpha, beta, tc); break;
    case LUMA_INTRA_V: ops.deblock_luma_intra_vedge(pix, STRIDE, alpha, beta); break;
    case LUMA_INTRA_H: ops.deblock_luma_intra_hedge(pix, STRIDE, alpha, beta); break;
    case CHROMA_INTRA_V: ops.deblock_chroma_intra_vedge(pix, STRIDE, alpha, beta); break;
    case CHROMA_INTRA_H: ops.deblock_chroma_intra_hedge(pix, STRIDE, alpha, beta); break;
    }
}

zelk_deblock_ops portable_ops() {
    zelk_deblock_ops ops;
    deblock_ops_init(0, &ops);
    return ops;
}

// Lines whose steps sit on either side of the alpha, beta and strong-filter thresholds, and
// extreme lines.
struct LineMaker {
    // Also supplies the background bytes in check_edge and the random strengths, so a reproducible
    // run depends on both the seed and the order of calls.
    std::mt19937 rng;
    int alpha, beta;
    // The list must not be empty, since its size is the modulus. Elements that call rng() are
    // evaluated before the choice, so they advance the generator even when they are not picked.
    int pick(std::initializer_list<int> v) { return *(v.begin() + rng() % v.size()); }
    int sign() { return (rng() & 1) ? 1 : -1; }
    void make(int s[8]) {
        switch (rng() % 8) {
        case 0:  // anything
            for (int i = 0; i < 8; i++)
                s[i] = (int)(rng() & 255);
            return;
        case 1: {  // flat or alternating extremes
            // Equal picks give a flat line and different picks give the largest possible step
            // between all neighbours.
            int a = pick({0, 255}), b = pick({0, 255});
            for (int i = 0; i < 8; i++)
                s[i] = (i & 1) ? a : b;
            return;
        }
        default: break;
        }
        // Step between p0 and q0. For alpha = 40 the candidates are 0, 1, 39, 40, 11, 12, 13 and a
        // random value in 0..40, so the comparisons with alpha and with (alpha >> 2) + 2 are hit
        // from both sides.
        int d0 = pick({0, 1, alpha - 1, alpha, (alpha >> 2) + 1, (alpha >> 2) + 2, (alpha >> 2) + 3,
                       (int)(rng() % (alpha + 1))});
        // Each call draws a new distance. For beta = 10 it is 0, 1, 9, 10, 11 or a random value in
        // 0..10.
        auto step = [&] { return pick({0, 1, beta - 1, beta, beta + 1, (int)(rng() % (beta + 1))}); };
        // A third of the lines start close to 0 or 255, where the filtered p0 and q0 may need
        // clipping.
        int base = (rng() % 3 == 0) ? pick({0, 1, 2, 253, 254, 255}) : (int)(rng() & 255);
        s[3] = base;
        s[4] = base + sign() * d0;
        // p1 and p2 are both measured from p0, because the filter compares each of them with p0.
        // p3 takes part in no threshold, so it only gets a small step from p2. The q side is built
        // the same way around q0.
        s[2] = s[3] + sign() * step();
        s[1] = s[3] + sign() * step();
        s[0] = s[1] + sign() * (int)(rng() % 8);
        s[5] = s[4] + sign() * step();
        s[6] = s[4] + sign() * step();
        s[7] = s[6] + sign() * (int)(rng() % 8);
        // Keep the intended steps when the line runs off the range: mirror it instead of clipping.
        int lo = 255, hi = 0;
        for (int i = 0; i < 8; i++) {
            lo = std::min(lo, s[i]);
            hi = std::max(hi, s[i]);
        }
        // One constant is added to the whole line, which preserves every difference: samples from
        // -7 to 30 become 0 to 37. The clip1 below only acts when the line spans more than 255.
        int shift = lo < 0 ? -lo : hi > 255 ? 255 - hi : 0;
        for (int i = 0; i < 8; i++)
            s[i] = clip1(s[i] + shift);
    }
};

// Filters one edge with the slot and with the oracle and compares every byte of the buffer.
// bS[seg] per 4-line segment (4 for the strong filters).
void check_edge(const zelk_deblock_ops &ops, Kind kind, int indexA, int indexB, const int bS[4], LineMaker &lm,
                const std::string &ctx) {
    alignas(16) uint8_t before[STRIDE * ROWS], after[STRIDE * ROWS], expect[STRIDE * ROWS];
    // Random bytes around the edge make a stray write likely to show up, since the comparison
    // covers the whole buffer.
    for (auto &v : before)
        v = (uint8_t)lm.rng();
    for (int l = 0; l < 16; l++) {
        int s[8];
        lm.make(s);
        for (int k = -4; k < 4; k++)
            before[PIX + sample_offset(kind, l, k)] = (uint8_t)s[k + 4];
    }
    memcpy(after, before, sizeof before);
    memcpy(expect, before, sizeof before);
    // The model reads from before and writes to expect. No two lines share a byte, so the order of
    // the lines does not matter.
    for (int l = 0; l < 16; l++) {
        int s[8];
        for (int k = -4; k < 4; k++)
            s[k + 4] = before[PIX + sample_offset(kind, l, k)];
        oracle_line(s, bS[l / 4], indexA, indexB, is_chroma(kind));
        for (int k = -4; k < 4; k++)
            expect[PIX + sample_offset(kind, l, k)] = (uint8_t)s[k + 4];
    }
    // Arguments as the row pass forms them from the padded tables.
    const int alpha = deblock_alpha_table[indexA + DEBLOCK_TABLE_OFFSET];
    const int beta = deblock_beta_table[indexB + DEBLOCK_TABLE_OFFSET];
    int8_t tc[4];
    for (int seg = 0; seg < 4; seg++) {
        // Strength 0 selects the -1 column, so an unfiltered segment gets -1 for luma and 0 for
        // chroma. At indexA 51, strengths 0 to 3 give -1, 13, 17, 25 for luma and 0, 14, 18, 26
        // for chroma. Strong kinds must not do the lookup, because bS 4 is past the end of the
        // four-entry row.
        int t = is_intra(kind) ? 0 : deblock_tc0_table[indexA + DEBLOCK_TABLE_OFFSET][bS[seg]];
        tc[seg] = (int8_t)(is_chroma(kind) ? t + 1 : t);
    }
    run_filter(ops, kind, after + PIX, alpha, beta, tc);
    for (int i = 0; i < STRIDE * ROWS; i++)
        if (after[i] != expect[i]) {
            // Translates the byte position back to a line and sample. The line stays -1 when the
            // changed byte is not part of the edge at all.
            int line = -1, k = 0;
            for (int l = 0; l < 16 && line < 0; l++)
                for (int kk = -4; kk < 4; kk++)
                    if (PIX + sample_offset(kind, l, kk) == i) {
                        line = l;
                        k = kk;
                    }
            // FAIL only returns from this function, so the callers have to test HasFailure to stop
            // their own loops.
            FAIL() << ctx << ": byte " << i - PIX << " (line " << line << ", sample " << k << ") is " << int(after[i])
                   << ", expected " << int(expect[i]) << " (before " << int(before[i]) << ")";
        }
}

TEST(Deblock, NormalFiltersMatchEquationsForEveryIndex) {
    zelk_deblock_ops ops = portable_ops();
    LineMaker lm{std::mt19937(2024), 0, 0};
    // Indices start at 16 because alpha is still 0 at 15, where no line can pass the strict alpha
    // test.
    for (Kind kind : {LUMA_V, LUMA_H, CHROMA_V, CHROMA_H})
        for (int indexA = 16; indexA <= 51; indexA++)
            for (int indexB = 16; indexB <= 51; indexB++) {
                lm.alpha = h264::deblock_alpha[indexA];
                lm.beta = h264::deblock_beta[indexB];
                for (int rep = 0; rep < 3; rep++) {
                    // The first repetition rotates the strengths so that all four occur on one
                    // edge: indexA 16 with indexB 17 gives 1, 2, 3, 0. The other two repetitions
                    // draw them at random.
                    int bS[4];
                    for (int seg = 0; seg < 4; seg++)
                        bS[seg] = rep == 0 ? (seg + indexA + indexB) % 4 : (int)(lm.rng() % 4);
                    std::string ctx = std::string(kind_name(kind)) + " indexA " + std::to_string(indexA) + " indexB " +
                                      std::to_string(indexB) + " bS " + std::to_string(bS[0]) + std::to_string(bS[1]) +
                                      std::to_string(bS[2]) + std::to_string(bS[3]);
                    check_edge(ops, kind, indexA, indexB, bS, lm, ctx);
                    if (HasFailure())
                        return;
                }
            }
}

TEST(Deblock, StrongFiltersMatchEquationsForEveryIndex) {
    zelk_deblock_ops ops = portable_ops();
    LineMaker lm{std::mt19937(77), 0, 0};
    // Strength 4 everywhere sends oracle_line into its strong branch.
    const int bS[4] = {4, 4, 4, 4};
    for (Kind kind : {LUMA_INTRA_V, LUMA_INTRA_H, CHROMA_INTRA_V, CHROMA_INTRA_H})
        for (int indexA = 16; indexA <= 51; indexA++)
            for (int indexB = 16; indexB <= 51; indexB++) {
                lm.alpha = h264::deblock_alpha[indexA];
                lm.beta = h264::deblock_beta[indexB];
                for (int rep = 0; rep < 3; rep++) {
                    std::string ctx = std::string(kind_name(kind)) + " indexA " + std::to_string(indexA) + " indexB " +
                                      std::to_string(indexB);
                    check_edge(ops, kind, indexA, indexB, bS, lm, ctx);
                    if (HasFailure())
                        return;
                }
            }
}

// One luma line across a horizontal edge at column 0, the rest of the 16 columns flat.
struct Line {
    alignas(16) uint8_t buf[16 * 8];
    explicit Line(std::initializer_list<int> v) {
        // Flat columns are unchanged by both filter forms, so any difference in the buffer comes
        // from column 0.
        memset(buf, 100, sizeof buf);
        // One value goes into each row, so the list may hold at most eight.
        int r = 0;
        for (int x : v)
            buf[16 * r++] = (uint8_t)x;
    }
    // Row 4 holds q0, which leaves four rows on each side and makes k in at() run from -4 to 3.
    uint8_t *pix() { return buf + 16 * 4; }
    int at(int k) const { return buf[16 * (4 + k)]; }
};

// Steps exactly at the thresholds: a difference equal to alpha or beta is not filtered.
TEST(Deblock, ThresholdsAreStrict) {
    zelk_deblock_ops ops = portable_ops();
    const int alpha = 40, beta = 10;
    const int8_t tc[4] = {5, 5, 5, 5};
    struct Case {
        std::initializer_list<int> line;  // p3 .. q3
        bool filtered;
    } cases[] = {
        {{100, 100, 100, 100, 139, 139, 139, 139}, true},   // |p0 - q0| = alpha - 1
        {{100, 100, 100, 100, 140, 140, 140, 140}, false},  // |p0 - q0| = alpha
        {{100, 100, 109, 100, 120, 120, 120, 120}, true},   // |p1 - p0| = beta - 1
        {{100, 100, 110, 100, 120, 120, 120, 120}, false},  // |p1 - p0| = beta
        {{100, 100, 100, 100, 120, 130, 120, 120}, false},  // |q1 - q0| = beta
    };
    for (const Case &c : cases) {
        Line l(c.line);
        Line orig = l;
        ops.deblock_luma_hedge(l.pix(), 16, alpha, beta, tc);
        bool changed = memcmp(l.buf, orig.buf, sizeof l.buf) != 0;
        EXPECT_EQ(changed, c.filtered) << "line starting p1 " << orig.at(-2) << " p0 " << orig.at(-1) << " q0 " << orig.at(0);
    }
    // The strong luma filter at |p0 - q0| = (alpha >> 2) + 2 takes the two-sample form.
    Line l({100, 100, 100, 100, 112, 112, 112, 112});
    // Only p0 and q0 move here, to 103 and 109.
    ops.deblock_luma_intra_hedge(l.pix(), 16, alpha, beta);
    EXPECT_EQ(l.at(-3), 100);
    EXPECT_EQ(l.at(-2), 100);
    EXPECT_EQ(l.at(-1), (2 * 100 + 100 + 112 + 2) >> 2);
    EXPECT_EQ(l.at(0), (2 * 112 + 112 + 100 + 2) >> 2);
    EXPECT_EQ(l.at(1), 112);
    Line l2({100, 100, 100, 100, 111, 111, 111, 111});  // one below: the three-sample form
    // A step of 11 passes the strong test, so p2 and q2 change as well, to 101 and 110.
    ops.deblock_luma_intra_hedge(l2.pix(), 16, alpha, beta);
    EXPECT_NE(l2.at(-3), 100);
    EXPECT_NE(l2.at(2), 111);
}

// A luma segment with bound -1 stays even when every threshold passes; with bound 0, p1 and q1
// stay and p0, q0 move by at most the number of sides whose p2/q2 test passes.
TEST(Deblock, LumaSegmentBounds) {
    zelk_deblock_ops ops = portable_ops();
    std::mt19937 rng(5);
    for (int rep = 0; rep < 2000; rep++) {
        alignas(16) uint8_t buf[16 * 8], orig[16 * 8];
        // Samples stay within 18..227, p0 and q0 differ by at most 10, and samples on the same
        // side by at most 4. Every test against 40 and 12 passes and no result needs clipping, so
        // only the bounds limit the change.
        int base = 20 + (int)(rng() % 200);
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 16; c++)
                buf[r * 16 + c] = (uint8_t)(base + (r >= 4 ? 6 : 0) + (int)(rng() % 5) - 2);
        memcpy(orig, buf, sizeof buf);
        const int8_t tc[4] = {-1, 0, -1, 0};
        ops.deblock_luma_hedge(buf + 64, 16, 40, 12, tc);
        for (int c = 0; c < 16; c++) {
            int seg = c / 4;
            auto px = [&](const uint8_t *b, int k) { return int(b[(4 + k) * 16 + c]); };
            if (tc[seg] < 0) {
                for (int k = -4; k < 4; k++)
                    ASSERT_EQ(px(buf, k), px(orig, k)) << "column " << c << " sample " << k;
                continue;
            }
            // With tc0 = 0 the p0/q0 bound is just this count, while the p1 and q1 corrections are
            // clipped to zero.
            int sides = (abs(px(orig, -3) - px(orig, -1)) < 12) + (abs(px(orig, 2) - px(orig, 0)) < 12);
            ASSERT_EQ(px(buf, -2), px(orig, -2));
            ASSERT_EQ(px(buf, 1), px(orig, 1));
            ASSERT_LE(abs(px(buf, -1) - px(orig, -1)), sides);
            ASSERT_LE(abs(px(buf, 0) - px(orig, 0)), sides);
        }
    }
}

// A chroma segment with bound 0 is left unchanged.
TEST(Deblock, ChromaZeroBoundLeavesSegment) {
    zelk_deblock_ops ops = portable_ops();
    std::mt19937 rng(6);
    for (Kind kind : {CHROMA_V, CHROMA_H})
        for (int rep = 0; rep < 200; rep++) {
            alignas(16) uint8_t buf[STRIDE * ROWS], orig[STRIDE * ROWS];
            for (int i = 0; i < STRIDE * ROWS; i++)
                buf[i] = (uint8_t)(100 + (int)(rng() % 4));  // every threshold passes
            memcpy(orig, buf, sizeof buf);
            // Segments 1 and 3 are really filtered, so the test also shows that their changes do
            // not spill into the zero-bound segments.
            const int8_t tc[4] = {0, 3, 0, 3};
            run_filter(ops, kind, buf + PIX, 40, 12, tc);
            for (int l = 0; l < 16; l++) {
                if (tc[l / 4] != 0)
                    continue;
                for (int k = -4; k < 4; k++)
                    ASSERT_EQ(buf[PIX + sample_offset(kind, l, k)], orig[PIX + sample_offset(kind, l, k)])
                        << kind_name(kind) << " line " << l;
            }
        }
}

// ---- Threshold tables ----

TEST(DeblockTables, PaddedForEveryIndex) {
    for (int i = -24; i <= 63; i++) {
        // Negative indices expect zero thresholds and indices above 51 repeat entry 51. The value
        // -1 marks the first case.
        int c = i < 0 ? -1 : std::min(i, 51);
        SCOPED_TRACE("index " + std::to_string(i));
        EXPECT_EQ(deblock_alpha_table[i + 24], c < 0 ? 0 : h264::deblock_alpha[c]);
        EXPECT_EQ(deblock_beta_table[i + 24], c < 0 ? 0 : h264::deblock_beta[c]);
        // Column 0 is -1 at every index, even in the padding, so strength 0 always yields a
        // negative luma bound.
        EXPECT_EQ(deblock_tc0_table[i + 24][0], -1);
        for (int bs = 1; bs < 4; bs++)
            EXPECT_EQ(deblock_tc0_table[i + 24][bs], c < 0 ? 0 : h264::deblock_tc0[c][bs - 1]);
    }
    EXPECT_EQ(deblock_alpha_table[24 + 15], 0);
    EXPECT_EQ(deblock_alpha_table[24 + 16], 4);
    // Entry 87 is index 63, the last one, and holds the values of index 51.
    EXPECT_EQ(deblock_alpha_table[87], 255);
    EXPECT_EQ(deblock_beta_table[24 + 15], 0);
    EXPECT_EQ(deblock_beta_table[87], 18);
    EXPECT_EQ(deblock_tc0_table[87], (std::array<int8_t, 4>{-1, 13, 17, 25}));
    EXPECT_EQ(deblock_tc0_table[0], (std::array<int8_t, 4>{-1, 0, 0, 0}));
}

// ---- Boundary strength ----

struct MbCache {
    uint8_t nnz[48];
    int8_t ref[2][40];
    int16_t mv[2][40][2];
};

// Cache index of 4x4 block (x, y) of the current macroblock; x = -1 is the left neighbour's
// column, y = -1 the top neighbour's row.
int cache_index(int x, int y) { return 12 + x + 8 * y; }

void oracle_strength(const MbCache &c, uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            for (int dir = 0; dir < 2; dir++) {
                int q = cache_index(x, y);
                int p = dir == 0 ? cache_index(x - 1, y) : cache_index(x, y - 1);
                int s;
                // Coefficients on either side decide the strength before motion is looked at.
                // Strengths 3 and 4 never come out of this function.
                if (c.nnz[p] != 0 || c.nnz[q] != 0) {
                    s = 2;
                } else {
                    bool differ = false;
                    // List 1 counts only when bframe is set. The vector differences are computed
                    // as int, so even 32767 against -32768 does not overflow. The horizontal limit
                    // is fixed at 4 and only the vertical one is a parameter.
                    for (int l = 0; l < (bframe ? 2 : 1); l++)
                        differ = differ || c.ref[l][p] != c.ref[l][q] || abs(c.mv[l][p][0] - c.mv[l][q][0]) >= 4 ||
                                 abs(c.mv[l][p][1] - c.mv[l][q][1]) >= mvy_limit;
                    s = differ ? 1 : 0;
                }
                // The second index is the edge number and the third the position along it, so x
                // and y swap places between the two directions.
                if (dir == 0)
                    bs[0][x][y] = (uint8_t)s;  // left edge of column x, row y
                else
                    bs[1][y][x] = (uint8_t)s;  // top edge of row y, column x
            }
}

void random_cache(MbCache &c, std::mt19937 &rng) {
    auto pick = [&](std::initializer_list<int> v) { return *(v.begin() + rng() % v.size()); };
    // About three quarters of the entries are zero, so over half of the block pairs get as far as
    // the motion rules. 0x80 is nonzero but negative as a signed byte, which exposes a signed
    // greater-than-zero test.
    for (auto &n : c.nnz)
        n = (uint8_t)(rng() % 4 == 0 ? pick({1, 2, 16, 0x80}) : 0);
    int base_ref = pick({0, 1});
    int base_mv[2][2];
    for (auto &l : base_mv)
        for (auto &v : l)
            v = rng() % 8 == 0 ? pick({-32768, 32767, -2048, 2047}) : (int)(rng() % 129) - 64;
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 40; i++) {
            // Most blocks share one reference, otherwise differing references would hide the
            // effect of the vectors.
            c.ref[l][i] = (int8_t)(rng() % 6 == 0 ? pick({-2, -1, 0, 1, 2}) : base_ref);
            for (int k = 0; k < 2; k++) {
                // Offsets are relative to a common vector, so two blocks can differ by exactly a
                // limit: 4 against 0 gives 4, and 63 against -64 gives 127.
                int d = rng() % 3 == 0 ? 0 : pick({-5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 63, 64, -64});
                // The clip keeps bases near the int16_t limits from wrapping when the offset is
                // added.
                c.mv[l][i][k] = (int16_t)clip3(-32768, 32767, base_mv[l][k] + d);
            }
        }
}

TEST(DeblockStrength, MatchesRulesOnRandomCaches) {
    zelk_deblock_ops ops = portable_ops();
    std::mt19937 rng(31);
    for (int rep = 0; rep < 20000; rep++) {
        MbCache c;
        random_cache(c, rng);
        // Limits cycle every six repetitions and bframe flips after each cycle, so all twelve
        // combinations recur every 12 repetitions.
        int mvy_limit = std::initializer_list<int>{4, 2, 1, 3, 64, 127}.begin()[rep % 6];
        int bframe = (rep / 6) & 1;
        uint8_t got[2][4][4], want[2][4][4];
        // The model only yields 0 to 2, so an entry the slot fails to write is caught as a
        // mismatch.
        memset(got, 0xee, sizeof got);
        ops.deblock_strength(c.nnz, c.ref, c.mv, got, mvy_limit, bframe);
        oracle_strength(c, want, mvy_limit, bframe);
        ASSERT_EQ(memcmp(got, want, sizeof got), 0) << "repetition " << rep << " mvy_limit " << mvy_limit << " bframe " << bframe;
    }
}

TEST(DeblockStrength, WorkedValues) {
    zelk_deblock_ops ops = portable_ops();
    MbCache c;
    memset(&c, 0, sizeof c);
    uint8_t bs[2][4][4];
    // Each call rewrites bs from the current cache. The steps below restore a field before
    // changing the next one, so a single difference explains each result.
    auto strength_of = [&](int mvy_limit, int bframe) {
        ops.deblock_strength(c.nnz, c.ref, c.mv, bs, mvy_limit, bframe);
        return int(bs[0][2][1]);  // left edge of block (2, 1): between cache entries 21 and 22
    };
    const int q = cache_index(2, 1), p = cache_index(1, 1);
    c.mv[0][q][0] = 3;
    EXPECT_EQ(strength_of(4, 0), 0) << "x difference 3";
    c.mv[0][q][0] = 4;
    EXPECT_EQ(strength_of(4, 0), 1) << "x difference 4";
    c.mv[0][q][0] = -4;
    EXPECT_EQ(strength_of(4, 0), 1) << "x difference -4";
    c.mv[0][q][0] = 0;
    c.mv[0][q][1] = 2;
    EXPECT_EQ(strength_of(4, 0), 0) << "y difference 2, limit 4";
    EXPECT_EQ(strength_of(2, 0), 1) << "y difference equal to the limit";
    c.mv[0][q][1] = 0;
    c.ref[1][p] = 1;
    EXPECT_EQ(strength_of(4, 0), 0) << "list 1 ignored outside B slices";
    EXPECT_EQ(strength_of(4, 1), 1) << "list-1 references differ in a B slice";
    c.ref[1][p] = 0;
    c.mv[1][p][0] = 4;
    EXPECT_EQ(strength_of(4, 1), 1) << "list-1 vector differs in a B slice";
    c.mv[1][p][0] = 0;
    c.nnz[p] = 1;
    EXPECT_EQ(strength_of(4, 0), 2) << "coefficients on the p side";
    for (int dir = 0; dir < 2; dir++)
        for (int e = 0; e < 4; e++)
            for (int i = 0; i < 4; i++)
                EXPECT_LE(bs[dir][e][i], 2);
    // Macroblock edges read the neighbours: left column 11 + 8 y, top row 4 + x.
    memset(&c, 0, sizeof c);
    // Entry 35 borders block (0, 3) on the left and entry 5 borders block (1, 0) from above. Only
    // those two edges should react, with strengths 1 and 2.
    c.ref[0][cache_index(-1, 3)] = 2;
    c.nnz[cache_index(1, -1)] = 5;
    ops.deblock_strength(c.nnz, c.ref, c.mv, bs, 4, 0);
    EXPECT_EQ(bs[0][0][3], 1);
    EXPECT_EQ(bs[1][0][1], 2);
    EXPECT_EQ(bs[0][0][2], 0);
    EXPECT_EQ(bs[1][0][2], 0);
}

// ---- Table ----

TEST(DeblockOps, NoFlagsGivesPortableFunctions) {
    zelk_deblock_ops ops;
    // A slot that the init call leaves unset keeps this pattern and cannot compare equal to a
    // portable function.
    memset(&ops, 0xcd, sizeof ops);
    deblock_ops_init(0, &ops);
    EXPECT_EQ(ops.deblock_luma_vedge, deblock_luma_vedge_c);
    EXPECT_EQ(ops.deblock_luma_hedge, deblock_luma_hedge_c);
    EXPECT_EQ(ops.deblock_chroma_vedge, deblock_chroma_vedge_c);
    EXPECT_EQ(ops.deblock_chroma_hedge, deblock_chroma_hedge_c);
    EXPECT_EQ(ops.deblock_luma_intra_vedge, deblock_luma_intra_vedge_c);
    EXPECT_EQ(ops.deblock_luma_intra_hedge, deblock_luma_intra_hedge_c);
    EXPECT_EQ(ops.deblock_chroma_intra_vedge, deblock_chroma_intra_vedge_c);
    EXPECT_EQ(ops.deblock_chroma_intra_hedge, deblock_chroma_intra_hedge_c);
    EXPECT_EQ(ops.deblock_strength, deblock_strength_c);
}

// Without MMX2 nothing is replaced; the filters need SSE2 and a 16-byte aligned stack.
TEST(DeblockOps, PortableWhereNoKernelApplies) {
    const uint32_t all = 0xffffffffu;
    // The strength slot is not included, and is compared separately in the case without MMX2.
    auto filters_portable = [](const zelk_deblock_ops &o) {
        return o.deblock_luma_vedge == deblock_luma_vedge_c && o.deblock_luma_hedge == deblock_luma_hedge_c &&
               o.deblock_chroma_vedge == deblock_chroma_vedge_c && o.deblock_chroma_hedge == deblock_chroma_hedge_c &&
               o.deblock_luma_intra_vedge == deblock_luma_intra_vedge_c &&
               o.deblock_luma_intra_hedge == deblock_luma_intra_hedge_c &&
               o.deblock_chroma_intra_vedge == deblock_chroma_intra_vedge_c &&
               o.deblock_chroma_intra_hedge == deblock_chroma_intra_hedge_c;
    };
    zelk_deblock_ops ops;
    deblock_ops_init(all & ~ZELK_CPU_MMX2, &ops);
    EXPECT_TRUE(filters_portable(ops));
    EXPECT_EQ(ops.deblock_strength, deblock_strength_c);
    deblock_ops_init(all, &ops);  // Slow_mod4_stack is among all flags
    EXPECT_TRUE(filters_portable(ops));
    // MMX2 stays set and the stack flag is cleared, so the missing SSE2 flag alone has to keep the
    // filters portable.
    deblock_ops_init(all & ~ZELK_CPU_SSE2 & ~ZELK_CPU_SLOW_MOD4_STACK, &ops);
    EXPECT_TRUE(filters_portable(ops));
}

}  // namespace
