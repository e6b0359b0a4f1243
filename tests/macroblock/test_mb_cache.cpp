// Cache load and store: neighbour availability against the standard's address rules (picture
// edges, slice starts, thread bands, constrained intra, MBAFF pairs), round trips of every
// neighbour field and of the pixels through store and load, and the store's special cases.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "mb_context.h"

using namespace zelk;
using namespace mb_test;

namespace {

// Availability from the standard's neighbour addresses (6.4.9 and, for MBAFF frames, 6.4.10):
// in decoding order, macroblock addresses of pairs; a neighbour is available when it lies in
// the picture and its address is at least the slice's first. Thread bands cut the rows above.
struct expected_avail {
    // frame holds neighbours inside the picture and the thread's band; avail holds those of them
    // that also belong to the current slice, so it is a subset.
    int avail, frame;
};

// Both macroblocks of a pair get the same answer, because y / 2 turns them into one address. With
// w = 4 and first_raster = 11, the slice's first pair is (11 / 4) / 2 = 1 row down in column 3,
// address 7.
expected_avail oracle_avail(int w, int x, int y, int first_raster, bool mbaff, int band_start) {
    expected_avail e{0, 0};
    // Addresses in units that order slices: pairs under MBAFF, macroblocks otherwise.
    const int row = mbaff ? y / 2 : y;
    const int cur = row * w + x;
    const int first_row = mbaff ? (first_raster / w) / 2 : first_raster / w;
    const int first = first_row * w + first_raster % w;
    const int band_row = mbaff ? band_start / 2 : band_start;
    auto check = [&](int bit, int addr, bool in_picture, bool above) {
        if (!in_picture || addr < 0)
            return;
        // In the first row of a band the row above belongs to another thread, so it is dropped
        // even though it lies in the picture. For a band starting at row 0 the picture test has
        // already done this.
        if (above && row == band_row)
            return;
        e.frame |= bit;
        if (addr >= first)
            e.avail |= bit;
    };
    // The horizontal conditions are needed besides the address: in column 0, cur - 1 is a valid
    // address, but of the last macroblock in the row above.
    check(ZELK_MB_LEFT, cur - 1, x > 0, false);
    check(ZELK_MB_TOP, cur - w, row > 0, true);
    check(ZELK_MB_TOPLEFT, cur - w - 1, row > 0 && x > 0, true);
    check(ZELK_MB_TOPRIGHT, cur - w + 1, row > 0 && x < w - 1, true);
    return e;
}

struct SliceLayout {
    bool mbaff;
    int first_mb;    // raster index of the slice's first (top) macroblock
    int band_start;  // first row of the thread's band
};

TEST(MbCacheFill, AvailabilityAtEdgesSliceStartsBandsAndPairs) {
    // The slice starts cover the first macroblock, the start of a row (4, and 8 for pairs), the
    // middle of a row and the last column. The entries with band 2 cut the picture in half
    // instead.
    const SliceLayout layouts[] = {
        {false, 0, 0}, {false, 5, 0}, {false, 4, 0}, {false, 11, 0}, {false, 0, 2},
        {true, 0, 0},  {true, 2, 0},  {true, 8, 0},  {true, 11, 0},  {true, 0, 2},
    };
    for (const SliceLayout &lay : layouts) {
        Settings s;
        s.width = 64;
        s.height = 64;  // 4 x 4 macroblocks (2 pair rows)
        s.interlaced = lay.mbaff;
        s.cabac = false;
        Context ctx(s, false);
        ASSERT_TRUE(ctx.ok);
        zelk_encoder *h = ctx.h;
        std::vector<int8_t> types(16, ZELK_MB_P_L0);
        h->mb.types = types.data();
        h->sh.b_mbaff = lay.mbaff;
        h->i_thread_row_start = lay.band_start;
        // The fields that decide availability are all set before the slice begins and the first
        // fill runs.
        ctx.slice(ZELK_SLICE_I, lay.first_mb);
        const int w = 4;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                // Only macroblocks of the slice are coded: those at or after its first.
                const bool in_slice = lay.mbaff ? (y / 2) * w + x >= (lay.first_mb / w / 2) * w + lay.first_mb % w
                                                : y * w + x >= lay.first_mb;
                // Positions before the slice or the band would not be coded in this state, and the
                // oracle has no meaning for them.
                if (!in_slice || y < lay.band_start)
                    continue;
                SCOPED_TRACE(testing::Message() << "mbaff " << lay.mbaff << " first " << lay.first_mb << " band "
                                                << lay.band_start << " mb " << x << "," << y);
                mb_cache_fill(h, x, y);
                const expected_avail e = oracle_avail(w, x, y, lay.first_mb, lay.mbaff, lay.band_start);
                EXPECT_EQ(h->mb.i_avail, e.avail);
                EXPECT_EQ(h->mb.i_avail_frame, e.frame);
                // The neighbours are all inter, so this equality holds because intra prediction
                // isn't constrained in these settings.
                EXPECT_EQ(h->mb.i_avail_intra, e.avail);
                // The addresses follow frame availability, not slice availability: a left
                // neighbour in the previous slice still has its address, and -1 means outside the
                // picture or band.
                EXPECT_EQ(h->mb.i_left_xy, (e.frame & ZELK_MB_LEFT) ? y * w + x - 1 : -1);
                // With MBAFF the neighbour above has the same parity in the pair above, two rows
                // up: macroblock (x, 3) looks at (x, 1).
                const int top = y - (lay.mbaff ? 2 : 1);
                EXPECT_EQ(h->mb.i_top_xy, (e.frame & ZELK_MB_TOP) ? top * w + x : -1);
                EXPECT_EQ(h->mb.i_topright_xy, (e.frame & ZELK_MB_TOPRIGHT) ? top * w + x + 1 : -1);
                EXPECT_EQ(h->mb.i_topleft_xy, (e.frame & ZELK_MB_TOPLEFT) ? top * w + x - 1 : -1);
                EXPECT_EQ(h->mb.i_type_left, (e.frame & ZELK_MB_LEFT) ? ZELK_MB_P_L0 : -1);
            }
    }
}

TEST(MbCacheFill, MbaffSliceInsideAPairRowRejectsThePreviousSlicesBottomMacroblocks) {
    Settings s;
    s.width = 64;
    s.height = 64;
    s.interlaced = true;
    Context ctx(s, false);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    std::vector<int8_t> types(16, ZELK_MB_P_L0);
    h->mb.types = types.data();
    h->sh.b_mbaff = 1;
    // The slice starts at pair (2, 0): top macroblock raster 2, bottom raster 6.
    ctx.slice(ZELK_SLICE_I, 2);
    // The bottom macroblock of the slice's first pair. Comparing raster indices would accept its
    // left neighbour, so availability has to compare pairs.
    mb_cache_fill(h, 2, 1);
    // Left (1, 1) has raster index 5 > 2, yet belongs to the previous slice.
    EXPECT_EQ(h->mb.i_avail & ZELK_MB_LEFT, 0);
    EXPECT_NE(h->mb.i_avail_frame & ZELK_MB_LEFT, 0);
    // One pair further right the left neighbour is the slice's own first pair.
    mb_cache_fill(h, 3, 1);
    EXPECT_NE(h->mb.i_avail & ZELK_MB_LEFT, 0);

    // Inferred field flag of a skipped pair: from the left pair, else the top one, in the slice.
    h->mb.b_interlaced = 1;
    mb_cache_fill(h, 2, 1);
    // The flag depends on the availability left by the last fill, so each check needs the fill
    // just before it.
    EXPECT_EQ(mb_field_flag_inferred(h), 0);  // first pair of the slice
    mb_cache_fill(h, 3, 1);
    EXPECT_EQ(mb_field_flag_inferred(h), 1);  // left pair in the slice
    mb_cache_fill(h, 0, 3);
    EXPECT_EQ(mb_field_flag_inferred(h), 0);  // column 0, pair above in the previous slice
    mb_cache_fill(h, 2, 3);
    // The left pair (1, 1) has address 5, past the slice's first pair 2, so its field flag is
    // taken.
    EXPECT_EQ(mb_field_flag_inferred(h), 1);
    h->sh.b_mbaff = 0;
    // Without MBAFF the answer is 0, although the field flag and the neighbours of the last fill
    // are unchanged.
    EXPECT_EQ(mb_field_flag_inferred(h), 0);
}

TEST(MbCacheFill, ConstrainedIntraKeepsOnlyIntraNeighboursForEveryDirection) {
    // Kinds of the four neighbours: each combination of intra and inter.
    for (int mask = 0; mask < 16; mask++) {
        Settings s;
        s.constrained_intra = true;
        s.cabac = false;
        Context ctx(s, false);
        ASSERT_TRUE(ctx.ok);
        zelk_encoder *h = ctx.h;
        // Nine entries for a picture of 3 x 3 macroblocks, so (1, 1) in the middle has all four
        // neighbours.
        std::vector<int8_t> types(9, ZELK_MB_P_L0);
        // Neighbours of (1, 1): left 3, top 1, top-left 0, top-right 2.
        const int bits[4] = {ZELK_MB_LEFT, ZELK_MB_TOP, ZELK_MB_TOPLEFT, ZELK_MB_TOPRIGHT};
        const int index[4] = {3, 1, 0, 2};
        int intra_bits = 0;
        for (int i = 0; i < 4; i++)
            if (mask & (1 << i)) {
                // Left and top-left become I4X4, top and top-right I16X16, so both kinds have to
                // count as intra.
                types[index[i]] = i & 1 ? ZELK_MB_I16X16 : ZELK_MB_I4X4;
                intra_bits |= bits[i];
            }
        h->mb.types = types.data();
        ctx.slice(ZELK_SLICE_I, 0);
        mb_cache_fill(h, 1, 1);
        // The constraint narrows intra availability only; the general mask keeps all four
        // neighbours for the other uses.
        EXPECT_EQ(h->mb.i_avail, 15);
        EXPECT_EQ(h->mb.i_avail_intra, intra_bits) << mask;
        // Edge masks of the 4x4 blocks.
        const int a = intra_bits;
        // Block 1 lies in the top row. Its left neighbour is block 0 of the same macroblock, and
        // the other three directions all fall into the macroblock above, so they come and go
        // together.
        EXPECT_EQ(h->mb.i_avail4[1], (a & ZELK_MB_TOP) ? 15 : ZELK_MB_LEFT);
        // Block 0 touches the left, top and top-left macroblocks, but its above-right samples
        // still belong to the macroblock above, so that bit follows the top one.
        EXPECT_EQ(h->mb.i_avail4[0],
                  (a & (ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT)) | ((a & ZELK_MB_TOP) ? ZELK_MB_TOPRIGHT : 0));
        // The upper right 8x8 block has its left neighbour inside the macroblock and is the one
        // that reaches the top-right macroblock; its above-left samples belong to the one above.
        EXPECT_EQ(h->mb.i_avail8[1], ZELK_MB_LEFT | (a & ZELK_MB_TOPRIGHT) |
                                         ((a & ZELK_MB_TOP) ? ZELK_MB_TOP | ZELK_MB_TOPLEFT : 0));
        // For the lower left 8x8 block, above and above-right lie inside the macroblock and are
        // fixed (6). Left and above-left both fall into the left macroblock, so they appear
        // together (9).
        EXPECT_EQ(h->mb.i_avail8[2], 6 | ((a & ZELK_MB_LEFT) ? 9 : 0));
    }
}

// ---- round trips ----

// What the store leaves for a macroblock, kept by the test to check the neighbours' loads.
struct stored_mb {
    // Keeps the kind as it was chosen. The encoder's types array stores I8X8 as I4X4, so the
    // difference would be lost if the checks read it from there.
    int kind;
    zelk_mb_cache cache;
    uint8_t pix[3][16][16];  // luma 16x16, U and V 8x8
    // Has the layout of the stored value: luma pattern in bits 0 to 3, chroma in bits 4 and 5, the
    // three DC flags in bits 8 to 10.
    int cbp;
    int direct_mask;  // quarters coded as direct or skip
};

struct RoundTripCase {
    bool cabac;
    bool constrained;
    int slice_type;
};

class MbRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Codes the picture in raster order with random decisions. Each fill is checked against the test's
// own records of the macroblocks above and to the left, then the new macroblock is drawn,
// recorded, committed and checked in the frame arrays. A wrong store therefore shows up directly
// or in a later neighbour's load.
TEST_P(MbRoundTrip, EveryNeighbourFieldAndPixelComesBack) {
    const RoundTripCase rc = GetParam();
    Settings s;
    s.cabac = rc.cabac;
    s.constrained_intra = rc.constrained;
    s.bframes = rc.slice_type == ZELK_SLICE_B ? 1 : 0;
    s.transform_8x8 = true;
    s.width = 80;
    s.height = 64;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    // The slice type has to be known before mb_frame_setup and the slice start.
    h->sh.i_type = rc.slice_type;
    auto col = std::make_unique<zelk_frame>();  // a colocated picture without references
    h->fref1[0] = col.get();
    mb_frame_setup(h);
    ctx.slice(rc.slice_type, 0);
    std::mt19937 rng(5);
    const int w = h->mb.i_mb_width, hh = h->mb.i_mb_height;
    std::vector<stored_mb> st(w * hh);
    const int lists = slice_list_count(rc.slice_type);
    const int kinds_p[] = {ZELK_MB_I4X4, ZELK_MB_I16X16, ZELK_MB_I8X8, ZELK_MB_P_L0, ZELK_MB_P_8X8, ZELK_MB_P_SKIP};
    const int kinds_b[] = {ZELK_MB_I4X4, ZELK_MB_B_L0_BI, ZELK_MB_B_8X8, ZELK_MB_B_DIRECT, ZELK_MB_B_SKIP};
    zelk_mb_state &mb = h->mb;
    // The cache is a grid eight entries wide. The macroblock's own 4x4 blocks start at 12, 20, 28
    // and 36; the row above is at 4 to 7, the left column at 11, 19, 27 and 35, above-left at 3
    // and above-right at 8.
    zelk_mb_cache &c = mb.cache;

    for (int y = 0; y < hh; y++)
        for (int x = 0; x < w; x++) {
            SCOPED_TRACE(testing::Message() << "mb " << x << "," << y);
            mb_cache_fill(h, x, y);
            const int m = y * w + x;
            // Neighbour fields against the neighbours' own stored cache positions.
            auto kept_mode = [&](const stored_mb &n, int pos) {
                // These two kinds keep a mode per block. Any other neighbour predicts DC (2),
                // except an inter one under constrained intra, which counts as unavailable (-1).
                if (n.kind == ZELK_MB_I4X4 || n.kind == ZELK_MB_I8X8)
                    return static_cast<int>(n.cache.intra_modes[pos]);
                return mb_kind_is_intra(n.kind) || !rc.constrained ? 2 : -1;
            };
            if (y > 0) {
                const stored_mb &t = st[m - w];
                EXPECT_EQ(c.i_cbp_top, t.cbp);
                for (int i = 0; i < 4; i++) {
                    // The bottom row of the macroblock above, 36 to 39 in its own cache, becomes
                    // entries 4 to 7 here.
                    EXPECT_EQ(c.nonzero_counts[4 + i], t.cache.nonzero_counts[36 + i]);
                    EXPECT_EQ(c.intra_modes[4 + i], kept_mode(t, 36 + i));
                    for (int l = 0; l < lists; l++) {
                        const bool intra = mb_kind_is_intra(t.kind);
                        // An intra neighbour gives reference -1 and a zero vector. That differs
                        // from -2, which marks a neighbour that isn't there.
                        EXPECT_EQ(c.refs[l][4 + i], intra ? -1 : t.cache.refs[l][36 + i]);
                        EXPECT_EQ(c.mvs[l][4 + i][0], intra ? 0 : t.cache.mvs[l][36 + i][0]);
                        if (rc.cabac) {
                            // Skipped and direct macroblocks carry no vector differences, so zeros
                            // have to come back even though the test put random values in the
                            // cache.
                            const bool mvd = !intra && t.kind != ZELK_MB_P_SKIP && t.kind != ZELK_MB_B_SKIP &&
                                             t.kind != ZELK_MB_B_DIRECT;
                            EXPECT_EQ(c.mvds[l][4 + i][1], mvd ? t.cache.mvds[l][36 + i][1] : 0);
                        }
                    }
                }
                // Chroma counts form a 2 x 2 group per component. The lower row of each group in
                // the macroblock above, 17, 18 and 41, 42, lands 16 entries earlier.
                for (int pos : {1, 2, 25, 26})
                    EXPECT_EQ(c.nonzero_counts[pos], t.cache.nonzero_counts[pos + 16]);
                for (int i = 0; i < 16; i++)
                    EXPECT_EQ(mb.p_fdec[0][i - FDEC_STRIDE], t.pix[0][15][i]);
                for (int i = 0; i < 8; i++) {
                    EXPECT_EQ(mb.p_fdec[1][i - FDEC_STRIDE], t.pix[1][7][i]);
                    EXPECT_EQ(mb.p_fdec[2][i - FDEC_STRIDE], t.pix[2][7][i]);
                }
                // The macroblock above right supplies eight luma samples and the one reference at
                // entry 8, taken from its lower left block 36. In the last column that reference
                // is -2.
                if (x < w - 1) {
                    const stored_mb &tr = st[m - w + 1];
                    for (int i = 0; i < 8; i++)
                        EXPECT_EQ(mb.p_fdec[0][16 + i - FDEC_STRIDE], tr.pix[0][15][i]);
                    for (int l = 0; l < lists; l++)
                        EXPECT_EQ(c.refs[l][8], mb_kind_is_intra(tr.kind) ? -1 : tr.cache.refs[l][36]);
                } else {
                    for (int l = 0; l < lists; l++)
                        EXPECT_EQ(c.refs[l][8], -2);
                }
                if (x > 0) {
                    const stored_mb &tl = st[m - w - 1];
                    // Above-left is the lower right block of its macroblock, entry 39.
                    for (int l = 0; l < lists; l++)
                        EXPECT_EQ(c.mvs[l][3][1], mb_kind_is_intra(tl.kind) ? 0 : tl.cache.mvs[l][39][1]);
                }
            } else {
                EXPECT_EQ(c.i_cbp_top, -1);
                // 0x80 can't be a real count, as a block has at most 16 coefficients, so it marks
                // a missing neighbour.
                for (int i = 0; i < 8; i++)
                    EXPECT_EQ(c.nonzero_counts[i], 0x80);
                for (int l = 0; l < lists; l++)
                    for (int i = 3; i < 9; i++)
                        EXPECT_EQ(c.refs[l][i], -2);
                EXPECT_EQ(c.intra_modes[4], -1);
            }
            if (x > 0) {
                const stored_mb &lf = st[m - 1];
                EXPECT_EQ(c.i_cbp_left, lf.cbp);
                for (int j = 0; j < 4; j++) {
                    // The right column of the left macroblock, 15 to 39 in steps of 8, becomes the
                    // left column here, four entries earlier.
                    EXPECT_EQ(c.nonzero_counts[11 + 8 * j], lf.cache.nonzero_counts[15 + 8 * j]);
                    EXPECT_EQ(c.intra_modes[11 + 8 * j], kept_mode(lf, 15 + 8 * j));
                    for (int l = 0; l < lists; l++) {
                        const bool intra = mb_kind_is_intra(lf.kind);
                        EXPECT_EQ(c.refs[l][11 + 8 * j], intra ? -1 : lf.cache.refs[l][15 + 8 * j]);
                        EXPECT_EQ(c.mvs[l][11 + 8 * j][1], intra ? 0 : lf.cache.mvs[l][15 + 8 * j][1]);
                    }
                }
                for (int pos : {8, 16, 32, 40})
                    EXPECT_EQ(c.nonzero_counts[pos], lf.cache.nonzero_counts[pos + 2]);
                for (int i = 0; i < 16; i++)
                    EXPECT_EQ(mb.p_fdec[0][i * FDEC_STRIDE - 1], lf.pix[0][i][15]);
                for (int i = 0; i < 8; i++)
                    EXPECT_EQ(mb.p_fdec[2][i * FDEC_STRIDE - 1], lf.pix[2][i][7]);
                // Counts the left and top neighbours with an 8x8 transform, 0 to 2. I8X8 is the
                // one kind this test gives that transform, so the kind is enough to tell.
                EXPECT_EQ(c.i_neighbours_8x8dct,
                          (lf.kind == ZELK_MB_I8X8) + (y > 0 && st[m - w].kind == ZELK_MB_I8X8));
                if (rc.cabac && rc.slice_type == ZELK_SLICE_B) {
                    // The flags keep the bit of their quarter instead of becoming 0 or 1: quarters
                    // 1 and 3 of the left macroblock give 2 and 8, quarters 2 and 3 of the one
                    // above give 4 and 8.
                    EXPECT_EQ(c.skip_direct[11], lf.direct_mask & 2);
                    EXPECT_EQ(c.skip_direct[27], lf.direct_mask & 8);
                    if (y > 0) {
                        EXPECT_EQ(c.skip_direct[4], st[m - w].direct_mask & 4);
                        EXPECT_EQ(c.skip_direct[6], st[m - w].direct_mask & 8);
                    }
                }
            } else {
                EXPECT_EQ(c.i_cbp_left, -1);
                EXPECT_EQ(c.nonzero_counts[11], 0x80);
                EXPECT_EQ(c.intra_modes[35], -1);
            }
            // The source block.
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(0, memcmp(mb.p_fenc[0] + i * FENC_STRIDE,
                                    h->fenc->plane[0] + (16 * y + i) * h->fenc->i_stride[0] + 16 * x, 16));

            // A random decision for the current macroblock.
            stored_mb &me = st[m];
            me.kind = rc.slice_type == ZELK_SLICE_B ? kinds_b[rng() % 5] : kinds_p[rng() % 6];
            mb.i_type = me.kind;
            // Inter macroblocks use the 8x8 partition, so the store has to keep a separate
            // reference for each quarter.
            mb.i_partition = mb_kind_is_intra(me.kind) ? ZELK_PART_16X16 : ZELK_PART_8X8;
            for (int q = 0; q < 4; q++)
                mb.i_sub_partition[q] = rng() % 2 ? ZELK_PART_DIRECT_8X8 : ZELK_PART_L0_8X8;
            // I8X8 gets a full luma pattern, so it counts as coded further down.
            mb.i_cbp_luma = me.kind == ZELK_MB_I8X8 ? 15 : static_cast<int>(rng() % 16);
            mb.i_cbp_chroma = static_cast<int>(rng() % 3);
            mb.b_transform_8x8 = me.kind == ZELK_MB_I8X8;
            mb.i_qp = 20 + static_cast<int>(rng() % 10);
            // Goes beyond the four modes of the bitstream to 6, so the store has to fold the DC
            // variants back.
            mb.i_chroma_pred_mode = static_cast<int>(rng() % 7);
            for (int i = 0; i < 16; i++) {
                const int p = block_cache_index[i];
                c.intra_modes[p] = static_cast<int8_t>(rng() % 9);
                c.nonzero_counts[p] = static_cast<uint8_t>(rng() % 17);
            }
            // The chroma and DC entries are 0 or 1. For the DC ones this is required, since the
            // coded block pattern below shifts them into single bits.
            for (int i = 16; i < 27; i++)
                c.nonzero_counts[block_cache_index[i]] = static_cast<uint8_t>(rng() % 2);
            for (int l = 0; l < lists; l++)
                for (int q = 0; q < 4; q++) {
                    // One reference per quarter, as the frame arrays hold references by 8x8 block,
                    // while vectors are drawn for each 4x4 block.
                    const int8_t r = static_cast<int8_t>(rng() % 3);
                    for (int i = 0; i < 4; i++) {
                        const int p = quarter_cache_index[q] + (i & 1) + 8 * (i >> 1);
                        c.refs[l][p] = r;
                        c.mvs[l][p][0] = static_cast<int16_t>(rng() % 200 - 100);
                        c.mvs[l][p][1] = static_cast<int16_t>(rng() % 200 - 100);
                        c.mvds[l][p][0] = static_cast<uint8_t>(rng() % 34);
                        c.mvds[l][p][1] = static_cast<uint8_t>(rng() % 34);
                    }
                }
            for (int i = 0; i < 16; i++)
                for (int j = 0; j < 16; j++)
                    mb.p_fdec[0][i * FDEC_STRIDE + j] = me.pix[0][i][j] = static_cast<uint8_t>(rng());
            for (int p = 1; p < 3; p++)
                for (int i = 0; i < 8; i++)
                    for (int j = 0; j < 8; j++)
                        mb.p_fdec[p][i * FDEC_STRIDE + j] = me.pix[p][i][j] = static_cast<uint8_t>(rng());
            // The copy is taken before the commit, so later loads are compared with what was
            // decided and not with anything the store may change in the cache.
            me.cache = c;
            // With luma 5, chroma 2 and DC flags 1, 0 and 1 this is 5 + 32 + 256 + 1024 = 1317.
            me.cbp = mb.i_cbp_luma | (mb.i_cbp_chroma << 4) | (c.nonzero_counts[44] << 8) |
                     (c.nonzero_counts[46] << 9) | (c.nonzero_counts[47] << 10);
            // Read before the commit, which moves it when the macroblock is coded.
            const int last_qp = mb.i_last_qp;
            mb_cache_commit(h);

            // The frame arrays and the reconstruction.
            EXPECT_EQ(mb.types[m], me.kind == ZELK_MB_I8X8 ? ZELK_MB_I4X4 : me.kind);
            EXPECT_EQ(mb.slice_ids[m], 0);
            // I16X16 transmits a quantiser change even with an empty pattern, so it counts as
            // coded. The others without residual take over the previous macroblock's quantiser.
            const bool coded = me.kind == ZELK_MB_I16X16 || mb.i_cbp_luma || mb.i_cbp_chroma;
            EXPECT_EQ(mb.qps[m], coded ? mb.i_qp : last_qp);
            if (!coded) {
                EXPECT_EQ(mb.i_last_dqp, 0);
            }
            for (int i = 0; i < 16; i++)
                ASSERT_EQ(0, memcmp(h->fdec->plane[0] + (16 * y + i) * h->fdec->i_stride[0] + 16 * x, me.pix[0][i], 16));
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++) {
                    // The two chroma blocks are stored interleaved: sample j of a row goes to
                    // bytes 2j and 2j + 1.
                    ASSERT_EQ(h->fdec->plane[1][(8 * y + i) * h->fdec->i_stride[1] + 16 * x + 2 * j], me.pix[1][i][j]);
                    ASSERT_EQ(h->fdec->plane[1][(8 * y + i) * h->fdec->i_stride[1] + 16 * x + 2 * j + 1], me.pix[2][i][j]);
                }
            me.direct_mask = 0;
            // Whole direct and skipped macroblocks set all four bits. For B_8X8 each direct
            // quarter sets its own, so quarters 0 and 3 give 9.
            if (me.kind == ZELK_MB_B_DIRECT || me.kind == ZELK_MB_B_SKIP)
                me.direct_mask = 15;
            else if (me.kind == ZELK_MB_B_8X8)
                for (int q = 0; q < 4; q++)
                    me.direct_mask |= (mb.i_sub_partition[q] == ZELK_PART_DIRECT_8X8) << q;
            if (rc.cabac && rc.slice_type == ZELK_SLICE_B) {
                EXPECT_EQ(mb.direct_skip_masks[m], me.direct_mask);
            }
            // The comparison relies on the order of the kinds, with the intra ones whose mode is
            // kept numbered up to I16X16.
            if (rc.cabac && me.kind <= ZELK_MB_I16X16) {
                // The three DC variants are kept as DC.
                const int mode = mb.i_chroma_pred_mode;
                EXPECT_EQ(mb.chroma_modes[m], mode >= 4 ? 0 : mode);
            }
        }
}

// Both entropy coders run with P and B slices, since vector differences, direct flags and chroma
// modes are checked with CABAC alone.
INSTANTIATE_TEST_SUITE_P(Settings, MbRoundTrip,
                         testing::Values(RoundTripCase{true, false, ZELK_SLICE_P}, RoundTripCase{false, true, ZELK_SLICE_P},
                                         RoundTripCase{true, true, ZELK_SLICE_B}, RoundTripCase{false, false, ZELK_SLICE_B},
                                         RoundTripCase{true, false, ZELK_SLICE_I}));

TEST(MbCacheCommit, PcmSkipAndMacroblockZero) {
    Settings s;
    s.cabac = false;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    h->sh.i_type = ZELK_SLICE_P;
    mb_frame_setup(h);
    ctx.slice(ZELK_SLICE_P, 0);
    zelk_mb_state &mb = h->mb;
    // A known start value, so the test can tell an inherited quantiser (30) from the macroblock's
    // own.
    mb.i_last_qp = 30;

    mb_cache_fill(h, 0, 0);
    // Macroblock 0: nothing available.
    EXPECT_EQ(mb.i_avail, 0);
    EXPECT_EQ(mb.i_type_left, -1);
    EXPECT_EQ(mb.i_type_top, -1);
    EXPECT_EQ(mb.cache.nonzero_counts[0], 0x80);
    EXPECT_EQ(mb.cache.nonzero_counts[40], 0x80);
    // Entries for a missing left neighbour differ by field: 0x80 for counts, -2 for references, -1
    // for intra modes.
    EXPECT_EQ(mb.cache.refs[0][11], -2);
    EXPECT_EQ(mb.cache.intra_modes[11], -1);
    EXPECT_EQ(mb.cache.pskip_mv[0], 0);

    mb.i_type = ZELK_MB_PCM;
    mb.i_qp = 26;
    mb_cache_commit(h);
    EXPECT_EQ(mb.qps[0], 0);
    // A PCM macroblock is stored as fully coded: luma 15, chroma 2 (0x20) and all three DC flags
    // (0x700).
    EXPECT_EQ(mb.cbps[0], 0x72F);
    EXPECT_EQ(mb.i_last_dqp, 0);
    // The stored 0 is for the deblocking filter. The quantiser that the next macroblock's
    // difference refers to stays at 30.
    EXPECT_EQ(mb.i_last_qp, 30);
    // Sixteen luma and eight chroma blocks, each with the largest count, so that neighbours
    // predict from a full macroblock.
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(mb.nonzero_counts[0][i], 16);

    // A skip without residual keeps the previous quantiser.
    mb_cache_fill(h, 1, 0);
    mb.i_type = ZELK_MB_P_SKIP;
    mb.i_partition = ZELK_PART_16X16;
    mb.i_cbp_luma = mb.i_cbp_chroma = 0;
    mb.i_qp = 35;
    mb_cache_commit(h);
    EXPECT_EQ(mb.qps[1], 30);
    // The current quantiser is reset as well, from 35 to 30, because a skipped macroblock can't
    // transmit a change.
    EXPECT_EQ(mb.i_qp, 30);
    EXPECT_EQ(mb.i_last_dqp, 0);
    // A coded macroblock moves it.
    mb_cache_fill(h, 2, 0);
    mb.i_type = ZELK_MB_I16X16;
    mb.i_qp = 33;
    mb_cache_commit(h);
    EXPECT_EQ(mb.qps[2], 33);
    // The difference is taken from the 30 kept through the PCM and the skipped macroblock: 33 - 30
    // = 3.
    EXPECT_EQ(mb.i_last_dqp, 3);
    EXPECT_EQ(mb.i_prev_xy, 2);
}

TEST(DeblockCachePrepare, LoadsNeighboursOfThePreviousSlice) {
    // 0 filters across slice borders and 2 stops at them, so the same neighbours must be loaded in
    // one case and left out in the other.
    for (int idc : {0, 2}) {
        Settings s;
        s.cabac = false;
        Context ctx(s);
        ASSERT_TRUE(ctx.ok);
        zelk_encoder *h = ctx.h;
        h->sh.i_type = ZELK_SLICE_P;
        h->sh.i_disable_deblocking_filter_idc = idc;
        mb_frame_setup(h);
        zelk_mb_state &mb = h->mb;
        // Slice 0: macroblocks 0..3; (0, 1) is inter with counts 1..16 and reference 1.
        ctx.slice(ZELK_SLICE_P, 0);
        // The picture is three macroblocks wide, so macroblock 3 is (0, 1), the left neighbour of
        // the one tested.
        for (int m = 0; m < 4; m++) {
            mb_cache_fill(h, m % 3, m / 3);
            mb.i_type = ZELK_MB_P_L0;
            mb.i_partition = ZELK_PART_16X16;
            for (int i = 0; i < 16; i++)
                mb.cache.nonzero_counts[block_cache_index[i]] = static_cast<uint8_t>(i + 1);
            for (int i = 0; i < 16; i++)
                mb.cache.refs[0][block_cache_index[i]] = 1;
            mb_cache_commit(h);
        }
        // Slice 1 starts at (1, 1).
        ctx.slice(ZELK_SLICE_P, 4);
        mb_cache_fill(h, 1, 1);
        EXPECT_EQ(mb.i_avail & ZELK_MB_LEFT, 0);
        EXPECT_NE(mb.i_avail_frame & ZELK_MB_LEFT, 0);
        // For coding, a neighbour in another slice doesn't exist, so the fill leaves the missing
        // marker here until the filter's own load below.
        EXPECT_EQ(mb.cache.nonzero_counts[11], 0x80);
        mb.i_type = ZELK_MB_P_L0;
        for (int i = 0; i < 16; i++)
            mb.cache.refs[0][block_cache_index[i]] = 0;
        mb_cache_commit(h);
        deblock_cache_prepare(h);
        if (idc == 0) {
            // The filter's load replaces the availability used for coding, so it has to come after
            // the commit.
            EXPECT_NE(mb.i_avail & ZELK_MB_LEFT, 0);
            EXPECT_NE(mb.i_avail & ZELK_MB_TOP, 0);
            // The left's right column: raster counts 3, 7, 11, 15 -> blocks 5, 7, 13, 15 + 1.
            EXPECT_EQ(mb.cache.nonzero_counts[11], 6);
            EXPECT_EQ(mb.cache.nonzero_counts[35], 16);
            // The left macroblock used reference 1 and the current one 0, so a 1 here must have
            // come from the neighbour.
            EXPECT_EQ(mb.cache.refs[0][11], 1);
        } else {
            EXPECT_EQ(mb.i_avail & ZELK_MB_LEFT, 0);
            EXPECT_EQ(mb.cache.nonzero_counts[11], 0x80);
        }
        deblock_neighbour_flags(h, 1, 1);
        // Macroblocks 3 and 1, left of and above (1, 1), both belong to the first slice, so idc 2
        // leaves no flag at all.
        EXPECT_EQ(mb.i_avail, idc == 2 ? 0 : ZELK_MB_LEFT | ZELK_MB_TOP);
    }
}

TEST(MbCacheFill, FieldMacroblocksReadTheirFieldsRows) {
    Settings s;
    s.interlaced = true;
    s.width = 32;
    s.height = 64;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    h->sh.b_mbaff = 1;
    h->sh.i_type = ZELK_SLICE_I;
    mb_frame_setup(h);
    ctx.slice(ZELK_SLICE_I, 0);
    const int stride = h->fenc->i_stride[0];
    // Neighbouring rows differ by 3, so a block read from the wrong field or with the frame stride
    // doesn't match.
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 32; x++)
            h->fenc->plane[0][y * stride + x] = static_cast<uint8_t>(y * 3 + x);
    // Bottom field macroblock of pair (1, 1): rows 33, 35, ... 63.
    mb_cache_fill(h, 1, 3);
    // A field macroblock steps over the other field's lines, so its stride is twice the plane's.
    EXPECT_EQ(h->mb.i_plane_stride[0], 2 * stride);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(h->mb.p_fenc[0][i * FENC_STRIDE], static_cast<uint8_t>((33 + 2 * i) * 3 + 16));
}

}  // namespace

namespace {

TEST(MbCacheCommit, FieldPairsStoreTheirFieldRowsAndKeepEachParitysEdges) {
    Settings s;
    s.interlaced = true;
    s.width = 32;
    s.height = 64;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    h->sh.b_mbaff = 1;
    h->sh.i_type = ZELK_SLICE_I;
    mb_frame_setup(h);
    ctx.slice(ZELK_SLICE_I, 0);
    zelk_mb_state &mb = h->mb;
    uint8_t pix[4][2][16][16];  // [y][x]: luma of each macroblock
    uint8_t chroma[4][2][2][8][8];
    std::mt19937 rng(3);
    const int stride0 = h->fdec->i_stride[0], stride1 = h->fdec->i_stride[1];
    // Pairs are coded from left to right, top macroblock before bottom one. Neighbours are checked
    // against blocks stored earlier in this order.
    for (int py = 0; py < 2; py++)
        for (int x = 0; x < 2; x++)
            for (int y = 2 * py; y < 2 * py + 2; y++) {
                SCOPED_TRACE(testing::Message() << "mb " << x << "," << y);
                mb_cache_fill(h, x, y);
                if (y >= 2) {
                    // The row above comes from the same parity in the pair above, y - 2. For a
                    // bottom macroblock that isn't the top one of its own pair.
                    for (int i = 0; i < 16; i++)
                        EXPECT_EQ(mb.p_fdec[0][i - FDEC_STRIDE], pix[y - 2][x][15][i]);
                    for (int i = 0; i < 8; i++)
                        EXPECT_EQ(mb.p_fdec[2][i - FDEC_STRIDE], chroma[y - 2][x][1][7][i]);
                    // There are two columns, so column 1 has an above-left neighbour and column 0
                    // an above-right one.
                    if (x == 1) {
                        EXPECT_EQ(mb.p_fdec[0][-1 - FDEC_STRIDE], pix[y - 2][0][15][15]);
                        EXPECT_EQ(mb.p_fdec[1][-1 - FDEC_STRIDE], chroma[y - 2][0][0][7][7]);
                    } else {
                        for (int i = 0; i < 8; i++)
                            EXPECT_EQ(mb.p_fdec[0][16 + i - FDEC_STRIDE], pix[y - 2][1][15][i]);
                    }
                }
                if (x == 1) {
                    // The left column also stays within the parity: macroblock y of the left pair,
                    // the same row i.
                    for (int i = 0; i < 16; i++)
                        EXPECT_EQ(mb.p_fdec[0][i * FDEC_STRIDE - 1], pix[y][0][i][15]);
                    for (int i = 0; i < 8; i++) {
                        EXPECT_EQ(mb.p_fdec[1][i * FDEC_STRIDE - 1], chroma[y][0][0][i][7]);
                        EXPECT_EQ(mb.p_fdec[2][i * FDEC_STRIDE - 1], chroma[y][0][1][i][7]);
                    }
                }
                mb.i_type = ZELK_MB_I16X16;
                mb.i_qp = 26;
                for (int i = 0; i < 16; i++)
                    for (int j = 0; j < 16; j++)
                        mb.p_fdec[0][i * FDEC_STRIDE + j] = pix[y][x][i][j] = static_cast<uint8_t>(rng());
                for (int p = 0; p < 2; p++)
                    for (int i = 0; i < 8; i++)
                        for (int j = 0; j < 8; j++)
                            mb.p_fdec[1 + p][i * FDEC_STRIDE + j] = chroma[y][x][p][i][j] = static_cast<uint8_t>(rng());
                mb_cache_commit(h);
                // Rows of the macroblock's own field.
                const int top = (y & ~1) * 16 + (y & 1);
                for (int i = 0; i < 16; i++)
                    ASSERT_EQ(0, memcmp(h->fdec->plane[0] + (top + 2 * i) * stride0 + 16 * x, pix[y][x][i], 16));
                const int ctop = (y & ~1) * 8 + (y & 1);
                for (int i = 0; i < 8; i++)
                    for (int j = 0; j < 8; j++)
                        ASSERT_EQ(h->fdec->plane[1][(ctop + 2 * i) * stride1 + 16 * x + 2 * j + 1], chroma[y][x][1][i][j]);
            }
}

}  // namespace

namespace {

TEST(DeblockCachePrepare, PerQuarterCountsForCavlc8x8AndFilterReferenceIdentities) {
    Settings s;
    // CAVLC stores counts per 4x4 block even for an 8x8 transform, while the filter has to know
    // whether the whole 8x8 block has coefficients.
    s.cabac = false;
    s.transform_8x8 = true;
    s.weightp = 1;
    Context ctx(s);
    ASSERT_TRUE(ctx.ok);
    zelk_encoder *h = ctx.h;
    std::vector<std::unique_ptr<zelk_frame>> refs;
    for (int i = 0; i < 2; i++) {
        refs.push_back(std::make_unique<zelk_frame>());
        // Equal frame numbers make the two list entries the same picture for the filter, although
        // their reference indices differ.
        refs.back()->i_frame_num = 7;  // a reference and its weighted duplicate
        h->fref0[i] = refs.back().get();
    }
    h->i_ref0 = 2;
    h->sh.i_type = ZELK_SLICE_P;
    mb_frame_setup(h);
    ctx.slice(ZELK_SLICE_P, 0);
    zelk_mb_state &mb = h->mb;
    // (0, 0): 8x8 transform, a single coefficient in raster block 9 (quarter 2) only.
    mb_cache_fill(h, 0, 0);
    mb.i_type = ZELK_MB_P_L0;
    mb.i_partition = ZELK_PART_16X16;
    mb.i_cbp_luma = 15;
    mb.b_transform_8x8 = 1;
    for (int i = 0; i < 16; i++) {
        mb.cache.nonzero_counts[block_cache_index[i]] = 0;
        mb.cache.refs[0][block_cache_index[i]] = 0;
    }
    // Entry 29 is row 2, column 1 of the grid. The block lies inside quarter 2 and not on the
    // macroblock's bottom row, so a plain copy of that row would miss it.
    mb.cache.nonzero_counts[12 + 1 + 16] = 3;  // raster (1, 2)
    mb_cache_commit(h);
    deblock_cache_prepare(h);
    // The current macroblock per quarter: quarter 2 all 1, the others 0.
    for (int q = 0; q < 4; q++) {
        // The four entries of a quarter are its first one plus 0, 1, 8 and 9. One coefficient
        // anywhere in the quarter has to mark all four.
        const int p = quarter_cache_index[q];
        for (int d : {0, 1, 8, 9})
            EXPECT_EQ(mb.cache.nonzero_counts[p + d], q == 2 ? 1 : 0) << q;
    }
    // Identities: references 0 and 1 (the duplicate) compare equal.
    EXPECT_EQ(mb.cache.refs[0][12], 7);

    // (0, 1) below it: the top's bottom row per quarter from raster counts 8, 9, 12, 13.
    mb_cache_fill(h, 0, 1);
    mb.i_type = ZELK_MB_P_L0;
    mb.b_transform_8x8 = 0;
    mb.i_cbp_luma = 0;
    // Blocks alternate between references 0 and 1, so entries 12 and 13 differ as indices and
    // become equal only when both turn into the frame number.
    for (int i = 0; i < 16; i++)
        mb.cache.refs[0][block_cache_index[i]] = static_cast<int8_t>(i & 1);
    mb_cache_commit(h);
    deblock_cache_prepare(h);
    // Quarter 2 of the macroblock above gives 1 for both its columns, though its bottom row has no
    // coefficients itself; quarter 3 gives 0.
    EXPECT_EQ(mb.cache.nonzero_counts[4], 1);
    EXPECT_EQ(mb.cache.nonzero_counts[5], 1);
    EXPECT_EQ(mb.cache.nonzero_counts[6], 0);
    EXPECT_EQ(mb.cache.nonzero_counts[7], 0);
    EXPECT_EQ(mb.cache.refs[0][4], 7);
    EXPECT_EQ(mb.cache.refs[0][12], mb.cache.refs[0][13]);
    EXPECT_EQ(mb.cache.refs[0][11], -2);  // no left neighbour
}

}  // namespace

namespace {

TEST(MbCacheFill, ReferencePlanePositionsForFramesAndFields) {
    for (bool interlaced : {false, true}) {
        Settings s;
        s.interlaced = interlaced;
        s.width = 32;
        s.height = 64;
        Context ctx(s);
        ASSERT_TRUE(ctx.ok);
        zelk_encoder *h = ctx.h;
        FramePtr ref(frame_create(h, 1));
        ASSERT_TRUE(ref);
        // The reference has to be in the list before mb_frame_setup and the slice start.
        h->fref0[0] = ref.get();
        h->i_ref0 = 1;
        h->mb.i_ref_count[0] = 1;
        h->sh.b_mbaff = interlaced;
        h->sh.i_type = ZELK_SLICE_P;
        mb_frame_setup(h);
        ctx.slice(ZELK_SLICE_P, 0);
        const intptr_t s0 = ref->i_stride[0], s1 = ref->i_stride[1];
        // The two macroblocks of the second pair row. As frame macroblocks they start at rows 32
        // and 48, as fields at rows 32 and 33.
        for (int y : {2, 3}) {
            mb_cache_fill(h, 1, y);
            const zelk_mb_state &mb = h->mb;
            // Each frame in the list counts as two references for a field macroblock, one per
            // parity.
            ASSERT_EQ(mb.i_ref_count[0], interlaced ? 2 : 1);
            const intptr_t off0 = interlaced ? (32 + (y & 1)) * s0 + 16 : 16 * y * s0 + 16;
            // Chroma has half the rows, and macroblock column 1 still starts at byte 16 because
            // the two components are interleaved.
            const intptr_t off1 = interlaced ? (16 + (y & 1)) * s1 + 16 : 8 * y * s1 + 16;
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(mb.ref_planes[0][0][k], ref->filtered[k] + off0);
            EXPECT_EQ(mb.ref_planes[0][0][4], ref->plane[1] + off1);
            // Without weighting, the weighted pointer has to be the plain luma plane itself.
            EXPECT_EQ(mb.ref_planes_weighted[0], mb.ref_planes[0][0][0]);
            EXPECT_EQ(mb.p_fenc_plane[0], h->fenc->plane[0] + off0);
            if (interlaced) {
                // Index 1: the opposite field of the same frame.
                const intptr_t step0 = (y & 1) ? -s0 : s0, step1 = (y & 1) ? -s1 : s1;
                EXPECT_EQ(mb.ref_planes[0][1][0], ref->filtered[0] + off0 + step0);
                EXPECT_EQ(mb.ref_planes[0][1][4], ref->plane[1] + off1 + step1);
            }
        }
    }
}

}  // namespace

namespace {

// 6.4.12.2 (Table 6-4): which macroblock holds luma location (xN, yN) next to a macroblock of
// an MBAFF frame, and at which row. pair: 'A', 'B', 'C', 'D' (left, above, above right, above
// left pairs) or 'X' (the current pair); mb: 0 top, 1 bottom of that pair; y_m before the
// final wrap (yM + 16) % 16.
struct mbaff_nb {
    char pair;
    int mb;
    // May be negative: -1 means row 15 and -2 row 14 of the named macroblock after the wrap.
    int y_m;
};

// The cases split first by the current macroblock (frame or field, top or bottom), then by
// location and the neighbour pair's coding. It covers locations to the left and above; cases where
// side stays unused return 'A' directly, as only the left column remains.
mbaff_nb table_6_4(bool cur_frame, bool cur_top, bool n_frame, int xn, int yn) {
    const char side = xn < 0 ? (yn < 0 ? 'D' : 'A') : xn > 15 ? 'C' : 'B';
    if (cur_frame && cur_top) {
        // The line directly above a top frame macroblock is in the bottom macroblock of the pair
        // above, for frame and field pairs alike.
        if (yn < 0)
            return {side, 1, yn};
        if (n_frame)
            return {'A', 0, yn};
        return {'A', yn % 2, yn >> 1};
    }
    if (cur_frame) {  // bottom frame macroblock
        if (xn < 0 && yn < 0)
            return n_frame ? mbaff_nb{'A', 0, yn} : mbaff_nb{'A', 0, (yn + 16) >> 1};
        if (xn < 0)
            return n_frame ? mbaff_nb{'A', 1, yn} : mbaff_nb{'A', yn % 2, (yn + 16) >> 1};
        if (xn <= 15)
            return {'X', 0, yn};
        // The pair above right of the top macroblock is no neighbour here: the location lies in
        // the pair to the right, which is coded later.
        return {0, 0, 0};  // above right of a bottom frame macroblock: not available
    }
    if (cur_top) {  // top field macroblock
        // Above a frame pair, a top field needs the last line of its own parity, pair row 30,
        // which is row 14 of the bottom macroblock. Hence 2 * -1 = -2.
        if (yn < 0)
            return n_frame ? mbaff_nb{side, 1, 2 * yn} : mbaff_nb{side, 0, yn};
        // Field row 13 is pair row 26, so it falls into the bottom macroblock at row 26 - 16 = 10.
        if (n_frame)
            return yn < 8 ? mbaff_nb{'A', 0, yn << 1} : mbaff_nb{'A', 1, (yn << 1) - 16};
        return {'A', 0, yn};
    }
    // bottom field macroblock
    if (yn < 0)
        return {side, 1, yn};
    // The bottom field has the odd lines: row 13 is pair row 27, row 11 of the bottom macroblock.
    if (n_frame)
        return yn < 8 ? mbaff_nb{'A', 0, (yn << 1) + 1} : mbaff_nb{'A', 1, (yn << 1) + 1 - 16};
    return {'A', 1, yn};
}

TEST(MbaffNeighbours, TableOfTheStandardForFrameAndFieldPairs) {
    // Every combination of current macroblock and neighbour pair, for the left column
    // (yN 0, 5, 8, 13), the row above (yN -1) and the corners, by hand from the luma rows the
    // pairs cover: a frame pair's rows in order, a field pair's top field on even rows.
    struct row {
        bool cur_frame, cur_top, n_frame;
        int xn, yn;
        mbaff_nb want;
    };
    const row rows[] = {
        // current frame, neighbour frame: plain frame neighbours
        {true, true, true, -1, 5, {'A', 0, 5}},
        {true, false, true, -1, 5, {'A', 1, 5}},
        {true, true, true, 3, -1, {'B', 1, -1}},
        {true, false, true, 3, -1, {'X', 0, -1}},
        {true, false, true, -1, -1, {'A', 0, -1}},
        {true, false, true, 16, -1, {0, 0, 0}},
        // current frame, left pair field: the parity of the row, half the row number
        {true, true, false, -1, 5, {'A', 1, 2}},
        {true, true, false, -1, 8, {'A', 0, 4}},
        {true, false, false, -1, 5, {'A', 1, 10}},
        {true, false, false, -1, 8, {'A', 0, 12}},
        {true, false, false, -1, -1, {'A', 0, 7}},
        {true, true, false, -1, -1, {'D', 1, -1}},
        {true, true, false, 3, -1, {'B', 1, -1}},
        // current field, neighbour frame: the frame rows of the macroblock's field
        {false, true, true, -1, 5, {'A', 0, 10}},
        {false, true, true, -1, 13, {'A', 1, 10}},
        {false, false, true, -1, 5, {'A', 0, 11}},
        {false, false, true, -1, 13, {'A', 1, 11}},
        {false, true, true, 3, -1, {'B', 1, -2}},
        {false, true, true, -1, -1, {'D', 1, -2}},
        {false, true, true, 16, -1, {'C', 1, -2}},
        {false, false, true, 3, -1, {'B', 1, -1}},
        // current field, neighbour field: the macroblock of the same parity, the same row
        {false, true, false, -1, 5, {'A', 0, 5}},
        {false, false, false, -1, 13, {'A', 1, 13}},
        {false, true, false, 3, -1, {'B', 0, -1}},
        {false, false, false, 3, -1, {'B', 1, -1}},
        {false, true, false, -1, -1, {'D', 0, -1}},
        {false, false, false, -1, -1, {'D', 1, -1}},
        {false, true, false, 16, -1, {'C', 0, -1}},
        {false, false, false, 16, -1, {'C', 1, -1}},
    };
    // This checks the table function itself against values worked out by hand, since the cache
    // test below uses it as its oracle.
    for (const row &r : rows) {
        const mbaff_nb got = table_6_4(r.cur_frame, r.cur_top, r.n_frame, r.xn, r.yn);
        SCOPED_TRACE(testing::Message() << (r.cur_frame ? "frame" : "field") << (r.cur_top ? " top" : " bottom")
                                        << " next to a " << (r.n_frame ? "frame" : "field") << " pair at " << r.xn
                                        << "," << r.yn);
        EXPECT_EQ(got.pair, r.want.pair);
        EXPECT_EQ(got.mb, r.want.mb);
        EXPECT_EQ(got.y_m, r.want.y_m);
    }
}

// The cache of a macroblock of an MBAFF frame against Table 6-4. Coding here makes every pair a
// field pair (and so the rows with a field current macroblock and field neighbours are the ones
// the cache must follow); each neighbour entry must come from the macroblock and the 4x4 block
// of the row the table names, for the top and the bottom macroblock, in P and B slices, with
// the pair at the left edge and inside the picture.
TEST(MbaffNeighbours, FieldPairCacheReadsTheBlocksTheStandardNames) {
    for (int type : {ZELK_SLICE_P, ZELK_SLICE_B}) {
        Settings s;
        s.interlaced = true;
        s.width = 48;
        s.height = 64;  // 3 x 4 macroblocks: two pair rows
        s.bframes = type == ZELK_SLICE_B;
        Context ctx(s);
        ASSERT_TRUE(ctx.ok);
        zelk_encoder *h = ctx.h;
        zelk_mb_state &mb = h->mb;
        h->sh.b_mbaff = 1;
        h->i_ref0 = 2;
        h->i_ref1 = type == ZELK_SLICE_B;
        h->fref0[0] = h->fref0[1] = h->fref1[0] = ctx.fenc.get();  // records only
        h->sh.i_type = type;
        mb_frame_setup(h);
        ctx.slice(type, 0);
        h->fenc = nullptr;  // no pixels: no reference frames behind the lists
        // All neighbours are inter, so their references and vectors are loaded instead of being
        // replaced as for intra ones.
        std::vector<int8_t> types(mb.i_mb_count, ZELK_MB_P_L0);
        int8_t *saved_types = mb.types;
        mb.types = types.data();
        // Signatures: a vector names its macroblock and 4x4 block, a count and an intra mode
        // name the macroblock and block too, a reference the macroblock and 8x8 block.
        auto sig = [](int xy, int blk) { return static_cast<int16_t>(100 * xy + blk); };
        for (int xy = 0; xy < mb.i_mb_count; xy++) {
            const int mx = xy % mb.i_mb_stride, my = xy / mb.i_mb_stride;
            for (int b = 0; b < 16; b++) {
                // Vectors are stored by 4x4 block over the whole picture, so block b of a
                // macroblock isn't next to its other rows in memory.
                const int b4 = 4 * mx + (b & 3) + (4 * my + (b >> 2)) * mb.i_b4_stride;
                for (int l = 0; l < 2; l++) {
                    // A list that isn't in use has no array.
                    if (!mb.mvs[l])
                        continue;
                    mb.mvs[l][b4][0] = sig(xy, b);
                    mb.mvs[l][b4][1] = static_cast<int16_t>(l);
                }
                // With twelve macroblocks the largest signature is 16 * 11 + 15 = 191, which still
                // fits a byte. The reference signatures end at 47.
                mb.nonzero_counts[xy][b] = static_cast<uint8_t>(16 * xy + b);
            }
            for (int q = 0; q < 4; q++)
                for (int l = 0; l < 2; l++)
                    if (mb.refs[l])
                        mb.refs[l][2 * mx + (q & 1) + (2 * my + (q >> 1)) * mb.i_b8_stride] =
                        static_cast<int8_t>(4 * xy + q);
        }
        for (int x : {0, 1})
            for (int bottom : {0, 1}) {
                const int y = 2 + bottom;  // second pair row
                mb_cache_fill(h, x, y);
                const zelk_mb_cache &c = mb.cache;
                // Left and current pairs lie in the second pair row, starting at macroblock row 2,
                // and the others in the first. For x = 0, 'C' with the bottom macroblock is 1 * 3
                // + 1 = 4.
                auto pair_addr = [&](char pair, int m) {
                    const int px = pair == 'A' || pair == 'D' ? x - 1 : pair == 'C' ? x + 1 : x;
                    const int py = pair == 'X' || pair == 'A' ? 2 : 0;
                    return (py + m) * mb.i_mb_stride + px;
                };
                auto check = [&](int pos, int xn, int yn) {
                    // Current and neighbour pairs are both field pairs, so only the parity and the
                    // location vary.
                    const mbaff_nb n = table_6_4(false, !bottom, false, xn, yn);
                    ASSERT_NE(n.pair, 0);
                    const int xy = pair_addr(n.pair, n.mb);
                    const int xw = (xn + 16) % 16, yw = (n.y_m + 16) % 16;
                    // After the wrap, the location at (-1, 8) is column 15, row 8: 4x4 block 3 + 4
                    // * 2 = 11 and 8x8 block 1 + 2 * 1 = 3.
                    const int blk = xw / 4 + 4 * (yw / 4), q = xw / 8 + 2 * (yw / 8);
                    SCOPED_TRACE(testing::Message() << (type == ZELK_SLICE_B ? "B" : "P") << " pair column " << x
                                                    << (bottom ? " bottom" : " top") << " neighbour at " << xn << ","
                                                    << yn);
                    for (int l = 0; l < (type == ZELK_SLICE_B ? 2 : 1); l++) {
                        EXPECT_EQ(c.mvs[l][pos][0], sig(xy, blk));
                        EXPECT_EQ(c.refs[l][pos], 4 * xy + q);
                    }
                };
                for (int i = 0; i < 4; i++) {
                    check(4 + i, 4 * i, -1);  // above
                    if (x > 0)
                        check(11 + 8 * i, -1, 4 * i);  // left
                }
                if (x > 0)
                    check(3, -1, -1);
                // Checked for both macroblocks: unlike a bottom frame macroblock, a bottom field
                // one has the pair above right. The picture is three pairs wide, so that pair
                // exists for columns 0 and 1.
                check(8, 16, -1);
                if (x > 0) {
                    // Blocks 3, 7, 11 and 15 are the right column of the left pair's macroblock
                    // with the same parity.
                    for (int i = 0; i < 4; i++)
                        EXPECT_EQ(c.nonzero_counts[11 + 8 * i], 16 * pair_addr('A', bottom) + 3 + 4 * i);
                }
                for (int i = 0; i < 4; i++)
                    EXPECT_EQ(c.nonzero_counts[4 + i], 16 * pair_addr('B', bottom) + 12 + i);
            }
        // The local vector is destroyed before ctx, so the encoder gets its own array and picture
        // back first, and the lists no longer point to the source picture.
        mb.types = saved_types;
        h->fenc = ctx.fenc.get();
        h->fref0[0] = h->fref0[1] = h->fref1[0] = nullptr;
    }
}

}  // namespace
