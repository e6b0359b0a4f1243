// The deblocking pass against the standard's filtering process over a small picture with
// known kinds, strengths, quantisers and transform sizes, with and without filter and
// chroma quantiser offsets; and the inner-edge filter of the current macroblock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/frame.h"
#include "common/h264_tables.h"
#include "macroblock/deblock_pass.h"
#include "coding_context.h"

namespace {

using coding_test::MbContext;

// MH has to stay even: run_mbaff steps two rows at a time and reads strengths[y + 1].
constexpr int MW = 3, MH = 4;  // macroblocks (two pair rows)
// Chroma holds its two components interleaved, so a macroblock is 16 bytes wide in both planes and
// both strides come to 64. The last 16 bytes of a row lie to the right of the picture.
constexpr int LS = 16 * MW + 16, CS = 2 * 8 * MW + 16;

// The planes are vectors, so copying a Picture gives independent samples. The tests rely on this
// to filter one copy with the reference and the other with the pass, both in place.
struct Picture {
    std::vector<uint8_t> luma = std::vector<uint8_t>(LS * 16 * MH);
    std::vector<uint8_t> chroma = std::vector<uint8_t>(CS * 8 * MH);
};

// The standard's filtering of one line of samples across an edge: p[i], q[i] point at the
// samples i away from the edge on each side.
void filter_line(uint8_t *p[4], uint8_t *q[4], int bs, bool chroma, int qpav, int off_a, int off_b) {
    // This also guards the table lookup below, where strength 0 would index bs - 1 = -1.
    if (bs == 0)
        return;
    // The two indices are clamped separately after the offsets are added: quantiser 45 with
    // offsets 12 and -4 gives ia = 51 (from 57) and ib = 41.
    const int ia = std::clamp(qpav + off_a, 0, 51), ib = std::clamp(qpav + off_b, 0, 51);
    const int alpha = zelk::h264::deblock_alpha[ia], beta = zelk::h264::deblock_beta[ib];
    // All eight samples are copied before anything is written, because each formula below needs
    // the unfiltered values of both sides.
    const int p0 = *p[0], p1 = *p[1], p2 = *p[2], p3 = *p[3];
    const int q0 = *q[0], q1 = *q[1], q2 = *q[2], q3 = *q[3];
    // The comparisons are strict, so a threshold of 0 turns the filter off even across a flat
    // edge.
    if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta))
        return;
    const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
    auto clip1 = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
    if (bs < 4) {
        const int tc0 = zelk::h264::deblock_tc0[ia][bs - 1];
        // Luma widens the limit by one for each side that is smooth up to its third sample, so tc0
        // = 1 gives 1, 2 or 3. Chroma doesn't look at ap and aq and adds a fixed 1.
        const int tc = chroma ? tc0 + 1 : tc0 + (ap < beta) + (aq < beta);
        // With p1 = p0 = 60, q0 = q1 = 68 and tc = 2, the sum is 32 - 8 + 4 = 28, which shifts to
        // 3 and is clamped to 2. The edge samples become 62 and 66.
        const int delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
        *p[0] = clip1(p0 + delta);
        *q[0] = clip1(q0 - delta);
        // The second sample is limited by tc0, not by the widened tc. It needs no clip to 0..255,
        // since it moves at most as far as the average of p2 and the rounded mean of p0 and q0.
        if (!chroma && ap < beta)
            *p[1] = static_cast<uint8_t>(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1, -tc0, tc0));
        if (!chroma && aq < beta)
            *q[1] = static_cast<uint8_t>(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1, -tc0, tc0));
        return;
    }
    // For strength 4 the long filter also needs a small step at the edge itself: alpha = 40 allows
    // differences below 12. A larger step is probably picture content and gets the short filter.
    const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
    // Each side is decided by itself, so p may take the three-sample filter while q changes only
    // its edge sample. Chroma ends in the short form on both sides.
    if (!chroma && ap < beta && strong) {
        *p[0] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
        *p[1] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
        *p[2] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
        *p[0] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (!chroma && aq < beta && strong) {
        *q[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
        *q[1] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
        *q[2] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
        *q[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

// Holds an encoder context whose pointers lead into this object's own arrays and planes, so an
// instance must stay where it was built and not be copied. The constructor only wires the
// pointers; set_chroma_offset and randomise supply the contents that run and reference read.
struct DeblockTest {
    MbContext t;
    zelk::zelk_frame frame{};
    Picture pic;
    int8_t types[MW * MH], qps[MW * MH];
    uint8_t t8[MW * MH];
    int16_t slice_ids[MW * MH];
    // Indexed by macroblock row, column, direction (0 for vertical edges, 1 for horizontal ones),
    // edge and four-sample segment, which makes 32 bytes per macroblock.
    uint8_t strengths[MH][MW][2][4][4];
    uint8_t chroma_table[52];

    explicit DeblockTest(uint32_t cpu = 0) : t(quant_test::Matrix::flat, cpu) {
        zelk_encoder *h = t.h();
        auto &mb = t.mb();
        frame.plane[0] = pic.luma.data();
        frame.plane[1] = pic.chroma.data();
        frame.i_stride[0] = LS;
        frame.i_stride[1] = CS;
        h->fdec = &frame;
        mb.types = types;
        mb.qps = qps;
        mb.transform_8x8_flags = t8;
        mb.slice_ids = slice_ids;
        mb.i_mb_width = MW;
        mb.i_mb_height = MH;
        // With the stride equal to the width, the raster index m used throughout the test is also
        // the encoder's macroblock index.
        mb.i_mb_stride = MW;
        h->chroma_qp_table = chroma_table;
    }

    // Row by row, each row's strengths in the buffer of its parity, as the slice writer
    // leaves them.
    void run() {
        // Rows go from top to bottom because the top edge of a row changes samples that the row
        // above has already filtered. Alternating the two buffers keeps the strengths of row y - 1
        // in the other slot while row y is filtered.
        for (int y = 0; y < MH; y++) {
            t.h()->deblock_strength_rows[y & 1] = strengths[y];
            zelk::deblock_mb_row(t.h(), y);
        }
    }

    void set_chroma_offset(int off) {
        t.h()->param.analyse.i_chroma_qp_offset = off;
        // The offset is applied before the mapping and clamped, so with offset 12 each luma
        // quantiser from 39 up uses the entry for 51.
        for (int q = 0; q < 52; q++)
            chroma_table[q] = zelk::h264::chroma_qp[std::clamp(q + off, 0, 51)];
    }

    // Kinds, quantisers, transform flags and strengths of every macroblock, and the picture.
    void randomise(std::mt19937 &rng, int iter) {
        for (int m = 0; m < MW * MH; m++) {
            const int r = static_cast<int>(rng() % 10);
            types[m] = static_cast<int8_t>(r < 2 ? zelk::ZELK_MB_I4X4
                                           : r < 3 ? zelk::ZELK_MB_I16X16
                                           : r < 4 ? zelk::ZELK_MB_PCM
                                           : r < 6 ? zelk::ZELK_MB_P_SKIP
                                           : r < 8 ? zelk::ZELK_MB_P_L0
                                                   : zelk::ZELK_MB_B_8X8);
            // PCM counts as quantiser 0. Two of three iterations draw from 10 to 51, where more
            // edges pass the thresholds, and each third one covers the whole range from 0.
            qps[m] = static_cast<int8_t>(types[m] == zelk::ZELK_MB_PCM ? 0 : iter % 3 ? 10 + rng() % 42 : rng() % 52);
            t8[m] = types[m] != zelk::ZELK_MB_P_SKIP && rng() % 3 == 0;
            // The second slice starts at macroblock 4, position (1, 1). Its border therefore
            // crosses one left edge and the top edges of macroblocks 4, 5 and 6, which matters
            // when idc is 2.
            slice_ids[m] = static_cast<int16_t>(m < 4 ? 0 : 4);
            uint8_t(*bs)[4][4] = strengths[m / MW][m % MW];
            for (int d = 0; d < 2; d++)
                for (int e = 0; e < 4; e++)
                    for (int s = 0; s < 4; s++) {
                        // Stored strengths run from 0 to 2 for inter macroblocks and are 3 for
                        // intra ones. The 4 of an intra macroblock edge isn't stored; reference
                        // derives it from the kinds.
                        uint8_t v = static_cast<uint8_t>(rng() % 3);
                        if (zelk::mb_kind_is_intra(types[m]))
                            v = 3;
                        else if (types[m] == zelk::ZELK_MB_P_SKIP && e)
                            v = 0;
                        bs[d][e][s] = v;
                    }
        }
        // The base keeps the sums inside a byte: luma lies between 60 - 15 = 45 and 159 + 16 + 4 +
        // 18 = 197, so no sample wraps round and makes a false step.
        const int base = 60 + static_cast<int>(rng() % 100);
        for (int y = 0; y < 16 * MH; y++)
            for (int x = 0; x < LS; x++)
                pic.luma[y * LS + x] = static_cast<uint8_t>(base + ((x / 4 + y / 4) % 3) * static_cast<int>(rng() % 9) +
                                                            static_cast<int>(rng() % 5) + (x / 16) * 6 - (y / 16) * 5);
        for (int y = 0; y < 8 * MH; y++)
            for (int x = 0; x < CS; x++)
                pic.chroma[y * CS + x] =
                    static_cast<uint8_t>(base + static_cast<int>(rng() % 7) + (x / 16) * 4 + ((y / 4) & 1) * 5);
    }

    // The standard's deblocking of the whole picture in macroblock order.
    // The standard's deblocking of the whole picture in macroblock order; with MBAFF every
    // pair is a field pair, so each field is filtered as a picture of its own macroblocks,
    // horizontal macroblock edges next to intra macroblocks with strength 3.
    void reference(Picture &out, bool mbaff = false) {
        zelk_encoder *h = t.h();
        const int A = h->sh.i_alpha_c0_offset, B = h->sh.i_beta_offset;
        const bool same_slice = h->sh.i_disable_deblocking_filter_idc == 2;
        const int rows = mbaff ? MH / 2 : MH;
        for (int parity = 0; parity <= (mbaff ? 1 : 0); parity++) {
            // With MBAFF, row r of one field is row 2r + parity of the macroblock grid: parity 1,
            // r = 1 and mx = 2 give 3 * 3 + 2 = 11. luma_row does the same for sample rows and
            // serves chroma too.
            auto index = [&](int mx, int r) { return (mbaff ? 2 * r + parity : r) * MW + mx; };
            auto luma_row = [&](int y) { return mbaff ? 2 * y + parity : y; };
            for (int my = 0; my < rows; my++)
                for (int mx = 0; mx < MW; mx++) {
                    const int m = index(mx, my);
                    const bool intra = zelk::mb_kind_is_intra(types[m]);
                    uint8_t(*bs)[4][4] = strengths[m / MW][mx];
                    // All vertical edges of a macroblock come before its horizontal ones, and both
                    // work in place, so the second direction reads the output of the first.
                    // Swapping the loops would change the expected picture.
                    for (int dir = 0; dir < 2; dir++) {
                        for (int e = 0; e < 4; e++) {
                            // A negative n marks an inner edge, which has no neighbour and takes
                            // the macroblock's own quantiser.
                            int n = -1;
                            if (e == 0) {
                                const bool inside = dir == 0 ? mx > 0 : my > 0;
                                if (!inside)
                                    continue;
                                n = dir == 0 ? m - 1 : index(mx, my - 1);
                                if (same_slice && slice_ids[n] != slice_ids[m])
                                    continue;
                            } else if (t8[m] && (e & 1)) {
                                // An 8x8 transform has no block border at edges 1 and 3. Nothing
                                // is lost for chroma, which skips odd edges anyway.
                                continue;
                            }
                            const int qp = n < 0 ? qps[m] : (qps[m] + qps[n] + 1) >> 1;
                            // Chroma maps each quantiser through the table first and then
                            // averages. Mapping the average would give other values where the
                            // table isn't linear.
                            const int qpc = n < 0 ? chroma_table[qps[m]]
                                                  : (chroma_table[qps[m]] + chroma_table[qps[n]] + 1) >> 1;
                            auto strength = [&](int seg) {
                                // The test of e comes first because n is -1 on inner edges and
                                // must not index types. Horizontal macroblock edges of field pairs
                                // get 3 instead of 4.
                                if (e == 0 && (intra || zelk::mb_kind_is_intra(types[n])))
                                    return mbaff && dir == 1 ? 3 : 4;
                                if (intra)
                                    return 3;
                                return static_cast<int>(bs[dir][e][seg]);
                            };
                            for (int k = 0; k < 16; k++) {
                                uint8_t *p[4], *q[4];
                                for (int i = 0; i < 4; i++) {
                                    const int x = 16 * mx + (dir == 0 ? 4 * e : k),
                                              y = 16 * my + (dir == 0 ? k : 4 * e);
                                    // For the left edge of macroblock column 1, p covers x = 15,
                                    // 14, 13, 12 and q covers 16 to 19. In the other direction the
                                    // rows pass through luma_row, so the filter steps over the
                                    // lines of the opposite field.
                                    p[i] = &out.luma[luma_row(y - (dir ? i + 1 : 0)) * LS + x - (dir ? 0 : i + 1)];
                                    q[i] = &out.luma[luma_row(y + (dir ? i : 0)) * LS + x + (dir ? 0 : i)];
                                }
                                filter_line(p, q, strength(k / 4), false, qp, A, B);
                            }
                            // Chroma is half as wide and high, so it has edges at samples 0 and 4,
                            // which are luma edges 0 and 2.
                            if (e & 1)
                                continue;
                            for (int c = 0; c < 2; c++)
                                for (int k = 0; k < 8; k++) {
                                    uint8_t *p[4], *q[4];
                                    for (int i = 0; i < 4; i++) {
                                        const int x = 8 * mx + (dir == 0 ? 2 * e : k),
                                                  y = 8 * my + (dir == 0 ? k : 2 * e);
                                        p[i] = &out.chroma[luma_row(y - (dir ? i + 1 : 0)) * CS +
                                                           2 * (x - (dir ? 0 : i + 1)) + c];
                                        q[i] = &out.chroma[luma_row(y + (dir ? i : 0)) * CS + 2 * (x + (dir ? 0 : i)) + c];
                                    }
                                    // The strengths are the luma ones: each segment covers four
                                    // luma samples and so two chroma samples, hence k / 2.
                                    filter_line(p, q, strength(k / 2), true, qpc, A, B);
                                }
                        }
                    }
                }
        }
    }

    // Pair rows: both macroblocks' strengths in the buffers of their rows' parities.
    void run_mbaff() {
        // One call with the even row filters both macroblock rows of the pair, so both buffers
        // have to be set before it.
        for (int y = 0; y < MH; y += 2) {
            t.h()->deblock_strength_rows[0] = strengths[y];
            t.h()->deblock_strength_rows[1] = strengths[y + 1];
            zelk::deblock_mb_row(t.h(), y);
        }
    }
};

struct Offsets {
    int a, b, chroma, idc;
};
const Offsets kOffsets[] = {{0, 0, 0, 0}, {6, -4, 0, 0}, {-12, 12, 3, 0}, {12, 12, -5, 2},
                            {-6, -6, 12, 2}, {4, 10, -12, 0}};

TEST(DeblockPass, MatchesStandardFiltering) {
    std::mt19937 rng(31);
    // The first pass uses no processor extensions and the second those found on the machine. The
    // generator runs on between them, so the two see different pictures.
    for (uint32_t cpu : {0u, zelk::cpu_detect_capabilities()})
    for (const Offsets &o : kOffsets)
        for (int iter = 0; iter < 60; iter++) {
            DeblockTest d(cpu);
            zelk_encoder *h = d.t.h();
            h->sh.i_alpha_c0_offset = o.a;
            h->sh.i_beta_offset = o.b;
            h->sh.i_disable_deblocking_filter_idc = o.idc;
            d.set_chroma_offset(o.chroma);
            d.randomise(rng, iter);
            // The copy has to be taken before run, which overwrites the samples of d.pic.
            Picture expect = d.pic;
            d.reference(expect);
            d.run();
            SCOPED_TRACE(testing::Message() << "offsets " << o.a << " " << o.b << " " << o.chroma << " idc " << o.idc
                                            << " iter " << iter);
            for (int y = 0; y < 16 * MH; y++)
                for (int x = 0; x < 16 * MW; x++)
                    ASSERT_EQ(d.pic.luma[y * LS + x], expect.luma[y * LS + x])
                        << "luma " << x << "," << y << " kind " << int(d.types[(y / 16) * MW + x / 16]) << " qp "
                        << int(d.qps[(y / 16) * MW + x / 16]) << " t8 " << int(d.t8[(y / 16) * MW + x / 16]);
            for (int y = 0; y < 8 * MH; y++)
                for (int x = 0; x < 16 * MW; x++)
                    ASSERT_EQ(d.pic.chroma[y * CS + x], expect.chroma[y * CS + x]) << "chroma " << x << "," << y;
        }
}

// A PCM macroblock next to one at quantiser 40 filters that edge at quantiser 20.
TEST(DeblockPass, EdgeQuantiserIsTheMean) {
    DeblockTest d;
    d.set_chroma_offset(0);
    std::mt19937 rng(1);
    d.randomise(rng, 1);
    // With everything skipped and strength 0, the only edges left to filter are those of the PCM
    // macroblock set below. Its left edge gets quantiser (0 + 40 + 1) >> 1 = 20.
    for (int m = 0; m < MW * MH; m++) {
        d.types[m] = zelk::ZELK_MB_P_SKIP;
        d.qps[m] = 40;
        std::memset(d.strengths[m / MW][m % MW], 0, 32);
    }
    d.types[1] = zelk::ZELK_MB_PCM;
    d.qps[1] = 0;
    Picture expect = d.pic;
    d.reference(expect);
    d.run();
    // The whole planes are compared here, so a write into the bytes to the right of the picture
    // fails as well.
    EXPECT_TRUE(d.pic.luma == expect.luma);
    EXPECT_TRUE(d.pic.chroma == expect.chroma);
}

// The inner edges of the current macroblock in its reconstruction buffer: nothing at or
// below the threshold quantiser, the standard's filtering above it; 8x8 transforms filter
// the middle edges only.
TEST(DeblockPass, InnerEdgesOfTheCurrentMacroblock) {
    std::mt19937 rng(8);
    for (int iter = 0; iter < 200; iter++) {
        DeblockTest d;
        zelk_encoder *h = d.t.h();
        auto &mb = d.t.mb();
        d.set_chroma_offset(0);
        h->sh.i_alpha_c0_offset = h->sh.i_beta_offset = 0;
        mb.i_mb_x = 1;
        mb.i_mb_y = 1;
        // The macroblock is in row 1, so its strengths belong in the buffer for odd rows.
        h->deblock_strength_rows[1] = d.strengths[1];
        // The first 20 iterations alternate between 15 and 16, the two sides of the threshold; the
        // others draw from the whole range.
        mb.i_qp = iter < 20 ? 15 + (iter & 1) : static_cast<int>(rng() % 52);
        mb.i_type = iter % 3 == 0 ? zelk::ZELK_MB_I4X4 : zelk::ZELK_MB_P_L0;
        mb.b_transform_8x8 = iter % 4 == 1;
        for (int i = 0; i < 48; i++)
            mb.cache.nonzero_counts[i] = static_cast<uint8_t>(rng() % 2);
        for (int l = 0; l < 2; l++)
            for (int i = 0; i < 40; i++) {
                // List 1 is unused. Vector differences reach 8, on both sides of the limit of 4
                // quarter samples from which the standard filters an edge.
                mb.cache.refs[l][i] = static_cast<int8_t>(l ? -1 : rng() % 2);
                mb.cache.mvs[l][i][0] = static_cast<int16_t>(rng() % 9);
                mb.cache.mvs[l][i][1] = static_cast<int16_t>(rng() % 9);
            }
        const int base = 80;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                mb.p_fdec[0][32 * y + x] = static_cast<uint8_t>(base + ((x / 4 + y / 4) & 1) * 6 + rng() % 3);
        uint8_t expect[16][16];
        for (int y = 0; y < 16; y++)
            std::memcpy(expect[y], mb.p_fdec[0] + 32 * y, 16);
        uint8_t bs[2][4][4];
        // Inter strengths come from the encoder's own function, so for them this test checks how
        // strengths are applied and not how they are derived. Edge 0 of the result isn't used.
        if (zelk::mb_kind_is_intra(mb.i_type))
            std::memset(bs, 3, sizeof(bs));
        else
            h->deblock_ops.deblock_strength(mb.cache.nonzero_counts, mb.cache.refs, mb.cache.mvs, bs, 4, 0);
        for (int dir = 0; dir < 2; dir++)
            for (int e = 1; e < 4; e++) {
                if (mb.b_transform_8x8 && (e & 1))
                    continue;
                for (int k = 0; k < 16; k++) {
                    uint8_t *p[4], *q[4];
                    for (int i = 0; i < 4; i++) {
                        // Edges start at 1, so p reaches back to 4 - 4 = 0 and q forward to 12 + 3
                        // = 15; no access leaves the 16x16 copy.
                        const int x = dir == 0 ? 4 * e : k, y = dir == 0 ? k : 4 * e;
                        p[i] = &expect[y - (dir ? i + 1 : 0)][x - (dir ? 0 : i + 1)];
                        q[i] = &expect[y + (dir ? i : 0)][x + (dir ? 0 : i)];
                    }
                    filter_line(p, q, bs[dir][e][k / 4], false, mb.i_qp, 0, 0);
                }
            }
        zelk::deblock_mb_inner(h);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(mb.p_fdec[0][32 * y + x], expect[y][x]) << "iter " << iter << " x " << x << " y " << y;
        if (mb.i_qp <= 15) {
            // At or below the threshold nothing changes at all.
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    ASSERT_EQ(mb.p_fdec[0][32 * y + x], expect[y][x]);
        }
    }
}

// MBAFF with field pairs: each field filtered as a picture of its own, strength 3 on
// horizontal macroblock edges next to intra macroblocks.
TEST(DeblockPass, FieldPairsMatchStandardFiltering) {
    std::mt19937 rng(41);
    for (const Offsets &o : kOffsets) {
        // The reference would need slice borders inside field pairs for idc 2; the remaining four
        // sets give 240 pictures.
        if (o.idc == 2)
            continue;
        for (int iter = 0; iter < 60; iter++) {
            DeblockTest d;
            zelk_encoder *h = d.t.h();
            // Both the slice flag and the macroblock's field flag have to be set for the pass to
            // treat the rows as field pairs.
            h->sh.b_mbaff = 1;
            d.t.mb().b_interlaced = 1;
            h->sh.i_alpha_c0_offset = o.a;
            h->sh.i_beta_offset = o.b;
            d.set_chroma_offset(o.chroma);
            d.randomise(rng, iter);
            // With MBAFF the top edge of an inter macroblock below an intra one reads its
            // stored strengths, set to 3 there by the pass; the other edges keep theirs.
            Picture expect = d.pic;
            d.reference(expect, true);
            d.run_mbaff();
            SCOPED_TRACE(testing::Message() << "offsets " << o.a << " " << o.b << " " << o.chroma << " iter " << iter);
            for (int y = 0; y < 16 * MH; y++)
                for (int x = 0; x < 16 * MW; x++)
                    ASSERT_EQ(d.pic.luma[y * LS + x], expect.luma[y * LS + x]) << "luma " << x << "," << y;
            for (int y = 0; y < 8 * MH; y++)
                for (int x = 0; x < 16 * MW; x++)
                    ASSERT_EQ(d.pic.chroma[y * CS + x], expect.chroma[y * CS + x]) << "chroma " << x << "," << y;
        }
    }
}

}  // namespace
