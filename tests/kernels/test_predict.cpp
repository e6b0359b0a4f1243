// Intra prediction kernels against the portable predictors and the 8x8 edge filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/x86/predict.h"
#include "kernel_flags.h"
#include "zelk.h"

namespace {

using namespace zelk;
// The predictors take only a block pointer, so they must all assume this one row pitch: for a
// pixel p, the sample above is p[-S] and the one to its left p[-1].
constexpr int S = FDEC_STRIDE;

// Holds every intra prediction entry for one CPU flag mask. ops is not cleared first, so the four
// init calls together have to write each entry that the tests compare or call. A mask of 0 gives
// the portable functions that serve as reference.
struct tables {
    zelk_predict_ops ops;
    explicit tables(uint32_t cpu) {
        predict_16x16_ops_init(cpu, ops.predict_16x16);
        predict_chroma_ops_init(cpu, ops.predict_chroma);
        // This call fills two things, the twelve 8x8 mode entries and the separate edge filter
        // pointer, because the 8x8 predictors take their neighbours from the array that the filter
        // writes.
        predict_8x8_ops_init(cpu, ops.predict_8x8, &ops.predict_8x8_edge_filter);
        predict_4x4_ops_init(cpu, ops.predict_4x4);
    }
};

// One table per distinct fill among the runnable flag sets, named by the first set that gives it.
struct named_tables {
    std::string name;
    tables t;
};
std::vector<named_tables> distinct_tables() {
    std::vector<named_tables> out;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        named_tables n{set.name, tables(set.cpu)};
        bool seen = false;
        // Equal bytes mean the same function in every slot, so a flag set that changes no pointer
        // costs no second run. The name kept is that of the earlier set, which is worth knowing
        // when a failure trace names a weaker set than the processor has.
        for (const auto &o : out)
            seen |= !memcmp(&o.t.ops, &n.t.ops, sizeof n.t.ops);
        if (!seen)
            out.push_back(n);
    }
    return out;
}

enum class pattern { random, zero, full, alternate, ramp, constant };
// Callers index this with iter % 8, so its length has to stay 8. Random data fills three of the
// eight slots; 200 iterations are 25 full rounds, 75 of them random.
const pattern patterns[] = {pattern::random, pattern::random, pattern::random, pattern::zero,
                            pattern::full,   pattern::alternate, pattern::ramp, pattern::constant};

// Fills the whole buffer, neighbour row and left column included, not just the block. x and y are
// therefore buffer coordinates, and a ramp reaches the block with an offset that depends on its
// column.
void fill(std::vector<uint8_t> &buf, pattern pat, std::mt19937 &g) {
    std::uniform_int_distribution<int> byte(0, 255);
    // Both values are drawn once per call, so a constant buffer has one value throughout and a
    // ramp keeps one direction.
    int c = byte(g), dir = byte(g) & 1;
    for (size_t i = 0; i < buf.size(); i++) {
        int x = (int)(i % S), y = (int)(i / S), v = 0;
        switch (pat) {
        case pattern::random: v = byte(g); break;
        case pattern::zero: v = 0; break;
        case pattern::full: v = 255; break;
        case pattern::alternate: v = ((x + y) & 1) ? 255 : 0; break;
        // The slope of 16 per pixel leaves the byte range quickly. With dir set, x = 5 and y = 2
        // give 80 - 32 = 48, while x = 20 and y = 0 give 320, which is stored as 255 by the clamp
        // below; with dir clear the first point gives 255 - 80 + 32 = 207.
        case pattern::ramp: v = dir ? 16 * x - 16 * y : 255 - 16 * x + 16 * y; break;
        case pattern::constant: v = c; break;
        }
        // Only the ramp can leave 0..255; without the clamp the cast would wrap it into a
        // sawtooth.
        buf[i] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

// A block of n rows with the neighbour row above, in a heap buffer just big enough, so that
// reads past the top row's end or the last row are caught by the address sanitizer.
struct block_buf {
    std::vector<uint8_t> buf;
    int col;
    // Row 0 of the buffer is the neighbour row and the n block rows follow it, hence n + 1 rows.
    block_buf(int n, int column) : buf((size_t)(n + 1) * S), col(column) {}
    // The top-left neighbour is dst()[-S - 1], which is buffer index col - 1. A predictor that
    // reads neighbours therefore needs col to be at least 1; column 0 suits only those that read
    // none from the buffer.
    uint8_t *dst() { return buf.data() + S + col; }
};

// Columns of the block: misaligned with the left column at the buffer's edge, and aligned.
const int columns_16[] = {1, 16};
const int columns_8[] = {1, 8, 16, 24 - 8};
// Offsets 4 and 12 are multiples of 4 but not of 8, and 24 is a multiple of 8 but not of 16, so
// 4x4 blocks are tried at several positions within a 16-byte unit.
const int columns_4[] = {1, 4, 12, 24};

// Runs both functions on identical copies of a buffer and compares the buffers whole, so a write
// outside the n x n block fails just as a wrong pixel does. A failed ASSERT leaves only this
// function: the calling test goes on with the next mode.
template <typename Fn>
void compare_simple(const char *what, Fn ref, Fn fn, int n, const int *cols, int ncols) {
    std::mt19937 &g = kernel_test::rng();
    for (int c = 0; c < ncols; c++)
        for (int iter = 0; iter < 200; iter++) {
            block_buf a(n, cols[c]), b(n, cols[c]);
            fill(a.buf, patterns[iter % 8], g);
            // The copy has to come before either call, since both predictors write into their
            // buffer.
            b.buf = a.buf;
            ref(a.dst());
            fn(b.dst());
            ASSERT_EQ(a.buf, b.buf) << what << " column " << cols[c] << " iter " << iter;
        }
}

TEST(PredictKernels, BlockPredictorsMatchPortable) {
    tables ref(0);
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const tables &t = table.t;
        // The 16x16 and chroma tables both have seven entries, four coded modes and three DC
        // variants for absent neighbours, so one loop serves both.
        for (int m = 0; m < 7; m++) {
            SCOPED_TRACE(m);
            // Where the table still holds the portable function there is nothing to compare, since
            // it would be run against itself.
            if (t.ops.predict_16x16[m] != ref.ops.predict_16x16[m])
                compare_simple("16x16", ref.ops.predict_16x16[m], t.ops.predict_16x16[m], 16, columns_16, 2);
            if (t.ops.predict_chroma[m] != ref.ops.predict_chroma[m])
                compare_simple("chroma", ref.ops.predict_chroma[m], t.ops.predict_chroma[m], 8, columns_8, 4);
        }
        for (int m = 0; m < 12; m++) {
            SCOPED_TRACE(m);
            if (t.ops.predict_4x4[m] != ref.ops.predict_4x4[m])
                compare_simple("4x4", ref.ops.predict_4x4[m], t.ops.predict_4x4[m], 4, columns_4, 4);
        }
    }
}

// The 8x8 predictors read the edge array only; it lives in an exact 33-byte heap array.
TEST(PredictKernels, Predict8x8MatchesPortable) {
    tables ref(0);
    std::mt19937 &g = kernel_test::rng();
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const tables &t = table.t;
        for (int m = 0; m < 12; m++) {
            if (t.ops.predict_8x8[m] == ref.ops.predict_8x8[m])
                continue;
            SCOPED_TRACE(m);
            // iter % 6 picks the edge contents and iter % 3 the column, so the two are linked: an
            // all-zero edge is always at column 0, an all-255 one at 8 and an alternating one at
            // 16. Kinds 3, 4 and 5 are random and cover all three columns, 100 iterations each.
            for (int iter = 0; iter < 600; iter++) {
                std::vector<uint8_t> edge(ZELK_EDGE_SIZE);
                int kind = iter % 6;
                for (auto &e : edge)
                    e = (uint8_t)(kind == 0 ? 0 : kind == 1 ? 255 : kind == 2 ? ((&e - edge.data()) & 1) * 255 : byte(g));
                // The last entry is a copy of the one before it, not a sample of its own, so the
                // predictors are compared only on edges of that form.
                edge[32] = edge[31];
                // Column 0 is allowed here because the neighbours come from the edge array, not
                // from the pixels around the block.
                block_buf a(8, 8 * (iter % 3)), b(8, 8 * (iter % 3));
                // With random old pixels, one that a kernel forgets to write keeps its old value
                // and almost surely differs from the prediction.
                fill(a.buf, pattern::random, g);
                b.buf = a.buf;
                ref.ops.predict_8x8[m](a.dst(), edge.data());
                t.ops.predict_8x8[m](b.dst(), edge.data());
                ASSERT_EQ(a.buf, b.buf) << "iter " << iter;
            }
        }
    }
}

// Every neighbour set and every request, from the 8x8 block's buffer position.
TEST(PredictKernels, EdgeFilterMatchesPortable) {
    tables ref(0);
    std::mt19937 &g = kernel_test::rng();
    std::uniform_int_distribution<int> byte(0, 255);
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const tables &t = table.t;
        if (t.ops.predict_8x8_edge_filter == ref.ops.predict_8x8_edge_filter)
            continue;
        // nb runs through all 16 combinations of the four neighbour flags and needed through all 8
        // values of a three-bit request. The 48 iterations make six rounds of the fill patterns
        // for each of these 128 pairs.
        for (int iter = 0; iter < 48; iter++)
            for (int nb = 0; nb < 16; nb++)
                for (int needed = 0; needed < 8; needed++) {
                    // The top-right row exists in the buffer only when it is available.
                    int col = (nb & ZELK_MB_TOPRIGHT) ? 1 + 15 * (iter & 1) : 24;
                    // With a top-right neighbour, even iterations use column 1 and odd ones column
                    // 16. Since the pattern also follows iter, full and ramp fills then occur at
                    // column 1, and zero, alternating and constant fills at column 16; random
                    // fills occur at both.
                    block_buf src(8, col);
                    fill(src.buf, patterns[iter % 8], g);
                    std::vector<uint8_t> ea(ZELK_EDGE_SIZE), eb;
                    for (auto &e : ea)
                        e = (uint8_t)byte(g);
                    // Both arrays start with the same random bytes, so entries that the portable
                    // filter leaves alone are checked too: a kernel that writes more than the
                    // request calls for fails.
                    eb = ea;
                    ref.ops.predict_8x8_edge_filter(src.dst(), ea.data(), nb, needed);
                    t.ops.predict_8x8_edge_filter(src.dst(), eb.data(), nb, needed);
                    ASSERT_EQ(ea, eb) << "neighbours " << nb << " needed " << needed << " iter " << iter;
                }
    }
}

// Known values from the prediction equations, for every table.
TEST(PredictKernels, EdgeCases) {
    std::mt19937 &g = kernel_test::rng();
    for (const auto &table : distinct_tables()) {
        SCOPED_TRACE(table.name);
        const tables &t = table.t;
        // Looks at the n x n block only; the neighbours around it may hold other values.
        auto all_equal = [](block_buf &b, int n, int v) {
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    if (b.dst()[y * S + x] != v)
                        return false;
            return true;
        };
        // DC_128 of every size.
        {
            block_buf b16(16, 16), b8(8, 8), b4(4, 4), b88(8, 8);
            fill(b16.buf, pattern::random, g);
            fill(b8.buf, pattern::random, g);
            fill(b4.buf, pattern::random, g);
            fill(b88.buf, pattern::random, g);
            // Neither the zero edge nor the random neighbours average to 128 except by chance, so
            // the result has to come from the constant itself.
            uint8_t edge[ZELK_EDGE_SIZE] = {};
            t.ops.predict_16x16[ZELK_PRED_16X16_DC_128](b16.dst());
            t.ops.predict_chroma[ZELK_PRED_CHROMA_DC_128](b8.dst());
            t.ops.predict_4x4[ZELK_PRED_4X4_DC_128](b4.dst());
            t.ops.predict_8x8[ZELK_PRED_8X8_DC_128](b88.dst(), edge);
            EXPECT_TRUE(all_equal(b16, 16, 128));
            EXPECT_TRUE(all_equal(b8, 8, 128));
            EXPECT_TRUE(all_equal(b4, 4, 128));
            EXPECT_TRUE(all_equal(b88, 8, 128));
        }
        // 16x16 DC of all 255; DC_LEFT of the left column 0..15.
        {
            // The largest possible sum: 32 samples of 255 make 8160, and (8160 + 16) >> 5 is 255.
            // An intermediate kept in too few bits would show here.
            block_buf b(16, 16);
            fill(b.buf, pattern::full, g);
            t.ops.predict_16x16[ZELK_PRED_16X16_DC](b.dst());
            EXPECT_TRUE(all_equal(b, 16, 255));
            for (int y = 0; y < 16; y++)
                b.dst()[y * S - 1] = (uint8_t)y;
            // The left column sums to 120, and (120 + 8) >> 4 = 8. The exact mean is 7.5, so a
            // kernel that truncates would give 7. The row above still holds 255 and must not
            // count.
            t.ops.predict_16x16[ZELK_PRED_16X16_DC_LEFT](b.dst());
            EXPECT_TRUE(all_equal(b, 16, 8));
        }
        // Chroma DC quadrants.
        {
            block_buf b(8, 8);
            for (int x = 0; x < 8; x++)
                b.dst()[x - S] = (uint8_t)(x < 4 ? 10 : 50);
            for (int y = 0; y < 8; y++)
                b.dst()[y * S - 1] = (uint8_t)(y < 4 ? 30 : 70);
            t.ops.predict_chroma[ZELK_PRED_CHROMA_DC](b.dst());
            // The corner quadrants on the diagonal average both sides: (4 * 10 + 4 * 30 + 4) >> 3
            // = 20 and (4 * 50 + 4 * 70 + 4) >> 3 = 60. The top-right one uses only the row above
            // it, 50, and the bottom-left one only the left column, 70.
            const int want[2][2] = {{20, 50}, {70, 60}};
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    EXPECT_EQ(b.dst()[y * S + x], want[y / 4][x / 4]) << x << "," << y;
        }
        // Plane prediction: constant neighbours give the constant; a steep ramp clips at both ends.
        for (int v : {0, 77, 255}) {
            block_buf b16(16, 16), b8(8, 8);
            std::fill(b16.buf.begin(), b16.buf.end(), (uint8_t)v);
            std::fill(b8.buf.begin(), b8.buf.end(), (uint8_t)v);
            // The blocks already hold v everywhere, so one pixel is changed, 77 to 76 for
            // instance, to make sure that the predictor really writes.
            b16.dst()[0] = b8.dst()[0] = (uint8_t)(v ^ 1);
            t.ops.predict_16x16[ZELK_PRED_16X16_PLANE](b16.dst());
            t.ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](b8.dst());
            EXPECT_TRUE(all_equal(b16, 16, v));
            EXPECT_TRUE(all_equal(b8, 8, v));
        }
        {
            block_buf b16(16, 16), b8(8, 8);
            // A step from 0 to 255 in the middle of the top row and the left column (chroma: the
            // last sample 128, so that the corner term does not lift the top-left pixel).
            for (int i = -1; i < 16; i++) {
                // At i = -1 both targets are the same corner sample, which gets 0. The horizontal
                // gradient sum is then 255 * 36 = 9180 and the slope (5 * 9180 + 32) >> 6 = 717,
                // the same vertically. Pixel (0, 0) becomes (8160 - 14 * 717 + 16) >> 5, which is
                // negative and clips to 0; pixel (15, 15) becomes 614 and clips to 255.
                b16.dst()[i - S] = b16.dst()[i * S - 1] = (uint8_t)(i < 8 ? 0 : 255);
                if (i < 8)
                    b8.dst()[i - S] = b8.dst()[i * S - 1] = (uint8_t)(i < 4 ? 0 : i < 7 ? 255 : 128);
            }
            t.ops.predict_16x16[ZELK_PRED_16X16_PLANE](b16.dst());
            t.ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](b8.dst());
            EXPECT_EQ(b16.dst()[0], 0);
            EXPECT_EQ(b16.dst()[15 * S + 15], 255);
            // With 128 as last sample the gradient sum is 2042, the slope 1085 and the pixel (4096
            // - 6 * 1085 + 16) >> 5, below 0. With 255 there it would be (8160 - 6 * 1355 + 16) >>
            // 5 = 1, and this check would fail.
            EXPECT_EQ(b8.dst()[0], 0);
            EXPECT_EQ(b8.dst()[7 * S + 7], 255);
        }
        // Edge filter without the top-right neighbour, and without the top-left one.
        {
            // As the checks below show, edge[16] onwards holds the top row from left to right,
            // edge[24] onwards its continuation to the top right, and edge[14] the first sample of
            // the left column.
            block_buf b(8, 16);
            fill(b.buf, pattern::random, g);
            const uint8_t *top = b.dst() - S;
            uint8_t edge[ZELK_EDGE_SIZE];
            memset(edge, 0, sizeof edge);
            t.ops.predict_8x8_edge_filter(b.dst(), edge, ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT, 7);
            for (int i = 24; i <= 32; i++)
                EXPECT_EQ(edge[i], top[7]) << i;
            // The sample to the right of top[7] is missing, so top[7] stands in for it and its
            // weight grows from 2 to 3. With top[6] = 10 and top[7] = 20 the result is (10 + 60 +
            // 2) >> 2 = 18.
            EXPECT_EQ(edge[23], (top[6] + 3 * top[7] + 2) >> 2);
            t.ops.predict_8x8_edge_filter(b.dst(), edge, ZELK_MB_LEFT | ZELK_MB_TOP, 3);
            const uint8_t *d = b.dst();
            // Without the corner sample, the first left sample and the first top sample each
            // replace it by themselves, again giving a weight of 3.
            EXPECT_EQ(edge[14], (3 * d[-1] + d[S - 1] + 2) >> 2);
            EXPECT_EQ(edge[16], (3 * top[0] + top[1] + 2) >> 2);
        }
        // 4x4 DDL of a zero top row with a 255 top-right.
        {
            block_buf b(4, 8);
            fill(b.buf, pattern::random, g);
            for (int x = 0; x < 8; x++)
                b.dst()[x - S] = (uint8_t)(x < 4 ? 0 : 255);
            t.ops.predict_4x4[ZELK_PRED_4X4_DDL](b.dst());
            // The last pixel depends only on top[6] and top[7], (255 + 3 * 255 + 2) >> 2 = 255, so
            // it shows that the top-right samples are read. The first one depends on top[0] to
            // top[2] and stays 0.
            EXPECT_EQ(b.dst()[3 * S + 3], 255);
            EXPECT_EQ(b.dst()[0], 0);
        }
    }
}

// Pins which function each flag level selects. No kernel is called here, only the init functions,
// so the masks may name instruction sets that the processor lacks.
TEST(PredictKernels, FillOrder) {
    const uint32_t mmx = ZELK_CPU_MMX, mmx2 = mmx | ZELK_CPU_MMX2, sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    {
        tables t(0);
        const predict_fn p16[7] = {predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c, predict_16x16_plane_c,
                                   predict_16x16_dc_left_c, predict_16x16_dc_top_c, predict_16x16_dc_128_c};
        // The mode order differs between the tables: chroma begins with DC and has vertical third,
        // whereas 16x16 begins with vertical and has DC third. The arrays follow the mode numbers
        // and must not be aligned with each other.
        const predict_fn pc[7] = {predict_chroma_dc_c, predict_chroma_h_c, predict_chroma_v_c, predict_chroma_plane_c,
                                  predict_chroma_dc_left_c, predict_chroma_dc_top_c, predict_chroma_dc_128_c};
        // The 8x8 and 4x4 tables share one order: nine coded modes, then the DC variants for left
        // only, top only and no neighbours.
        const predict_8x8_fn p8[12] = {predict_8x8_v_c,  predict_8x8_h_c,  predict_8x8_dc_c,      predict_8x8_ddl_c,
                                       predict_8x8_ddr_c, predict_8x8_vr_c, predict_8x8_hd_c,      predict_8x8_vl_c,
                                       predict_8x8_hu_c, predict_8x8_dc_left_c, predict_8x8_dc_top_c, predict_8x8_dc_128_c};
        const predict_fn p4[12] = {predict_4x4_v_c,  predict_4x4_h_c,  predict_4x4_dc_c,      predict_4x4_ddl_c,
                                   predict_4x4_ddr_c, predict_4x4_vr_c, predict_4x4_hd_c,      predict_4x4_vl_c,
                                   predict_4x4_hu_c, predict_4x4_dc_left_c, predict_4x4_dc_top_c, predict_4x4_dc_128_c};
        for (int i = 0; i < 7; i++) {
            EXPECT_EQ(t.ops.predict_16x16[i], p16[i]) << i;
            EXPECT_EQ(t.ops.predict_chroma[i], pc[i]) << i;
        }
        for (int i = 0; i < 12; i++) {
            EXPECT_EQ(t.ops.predict_8x8[i], p8[i]) << i;
            EXPECT_EQ(t.ops.predict_4x4[i], p4[i]) << i;
        }
        EXPECT_EQ(t.ops.predict_8x8_edge_filter, predict_8x8_edge_filter_c);
    }
    {
        tables t(mmx);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_V], predict_16x16_v_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_H], predict_16x16_h_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_V], predict_chroma_v_c);
        // Of the entries checked at this level, this is the only one that plain MMX replaces.
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_DC_LEFT], predict_chroma_dc_left_mmx);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_DC], predict_chroma_dc_c);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_V], predict_8x8_v_c);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_DC], predict_4x4_dc_c);
    }
    {
        // A level is reached only with every lower one: SSE2 and SSSE3 without MMX give nothing.
        tables t(ZELK_CPU_SSE2 | ZELK_CPU_SSSE3);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_V], predict_16x16_v_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_PLANE], predict_chroma_plane_c);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_DDL], predict_8x8_ddl_c);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_DDR], predict_4x4_ddr_c);
    }
    {
        tables t(mmx2);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_DC], predict_16x16_dc_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_DC_TOP], predict_16x16_dc_top_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_H], predict_chroma_h_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_DC_TOP], predict_chroma_dc_top_mmx2);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_DC], predict_chroma_dc_mmx2);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_V], predict_chroma_v_c);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_HD], predict_8x8_hd_mmx2);
        // The 8x8 modes do not all move at the same level: HD has an MMX2 kernel, while DDL waits
        // for SSE2.
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_DDL], predict_8x8_ddl_c);
        EXPECT_EQ(t.ops.predict_8x8_edge_filter, predict_8x8_edge_filter_mmx2);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_HU], predict_4x4_hu_mmx2);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_V], predict_4x4_v_c);
    }
    {
        tables t(sse2);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_V], predict_16x16_v_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_H], predict_16x16_h_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_PLANE], predict_16x16_plane_sse2);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_DC_TOP], predict_16x16_dc_top_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_PLANE], predict_chroma_plane_sse2);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_HD], predict_8x8_hd_sse2);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_HU], predict_8x8_hu_sse2);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_VR], predict_8x8_vr_sse2);
        // A higher level replaces only the entries it has a kernel for; the edge filter and the
        // 4x4 DDR entry keep their MMX2 functions until SSSE3.
        EXPECT_EQ(t.ops.predict_8x8_edge_filter, predict_8x8_edge_filter_mmx2);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_DDR], predict_4x4_ddr_mmx2);
    }
    {
        // SSE2Slow leaves the 16x16 filler portable; the others ignore it.
        tables t(ssse3 | ZELK_CPU_SSE2SLOW);
        // Without the slow flag this entry would be the SSSE3 kernel, as the next block checks.
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_PLANE], predict_16x16_plane_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_DC_TOP], predict_16x16_dc_top_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_H], predict_16x16_h_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_PLANE], predict_chroma_plane_ssse3);
    }
    {
        tables t(ssse3);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_H], predict_16x16_h_c);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_PLANE], predict_16x16_plane_ssse3);
        EXPECT_EQ(t.ops.predict_16x16[ZELK_PRED_16X16_DC_128], predict_16x16_dc_128_c);
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_H], predict_chroma_h_c);
        // Even with SSSE3 the table is a mixture: this entry stays at MMX2, 8x8 DDL at SSE2, and
        // 16x16 horizontal is still portable.
        EXPECT_EQ(t.ops.predict_chroma[ZELK_PRED_CHROMA_DC_TOP], predict_chroma_dc_top_mmx2);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_HD], predict_8x8_hd_ssse3);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_HU], predict_8x8_hu_ssse3);
        EXPECT_EQ(t.ops.predict_8x8[ZELK_PRED_8X8_DDL], predict_8x8_ddl_sse2);
        EXPECT_EQ(t.ops.predict_8x8_edge_filter, predict_8x8_edge_filter_ssse3);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_DDR], predict_4x4_ddr_ssse3);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_VR], predict_4x4_vr_ssse3);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_HD], predict_4x4_hd_ssse3);
        EXPECT_EQ(t.ops.predict_4x4[ZELK_PRED_4X4_DDL], predict_4x4_ddl_mmx2);
    }
}

}  // namespace
