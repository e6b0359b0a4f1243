// CAVLC macroblock headers: every coded_block_pattern code of intra and inter
// macroblocks, the quantiser change across the wrap and the intra 16x16 type
// numbers, read back with the standard's Exp-Golomb codes and Table 9-4.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "cavlc_reference.h"
#include "common/common.h"
#include "macroblock/cavlc.h"

using namespace zelk;
using namespace zelk_test;

namespace {

struct fixture {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    zelk_sps sps{};
    zelk_pps pps{};
    std::vector<int8_t> types = std::vector<int8_t>(4, -1);
    fixture(int slice) {
        quant_ops_init(h.get(), 0, &h->quant_ops);
        sps.i_profile_idc = 77;
        h->sps = &sps;
        h->pps = &pps;
        h->sh.i_type = slice;
        zelk_mb_state &mb = h->mb;
        mb.types = types.data();
        mb.i_mb_stride = 2;
        mb.i_mb_xy = 3;
        zelk_mb_cache &c = mb.cache;
        memset(c.nonzero_counts, 0, sizeof c.nonzero_counts);
        memset(c.intra_modes, 2, sizeof c.intra_modes);
        memset(c.refs, 0, sizeof c.refs);
        memset(c.mvs, 0, sizeof c.mvs);
        mb.i_ref_count[0] = mb.i_ref_count[1] = 1;
        mb.i_partition = ZELK_PART_16X16;
        bits_init(&h->out.bs, buf.data(), (int)buf.size());
    }
};

int read_ue(cavlc_bits &in) {
    int zeros = 0;
    while (!in.read())
        zeros++;
    return (1 << zeros) - 1 + in.read_bits(zeros);
}
int read_se(cavlc_bits &in) {
    int k = read_ue(in);
    return k & 1 ? (k + 1) / 2 : -(k / 2);
}

}  // namespace

// Every cbp of an intra 4x4 and of a P 16x16 macroblock goes out as the code
// number whose Table 9-4 entry is that cbp; the quantiser change follows.
TEST(cavlc_macroblock, every_cbp_code_reads_back) {
    std::set<int> intra_codes, inter_codes;
    for (int kind : {ZELK_MB_I4X4, ZELK_MB_P_L0})
        for (int cbp = 0; cbp < 48; cbp++) {
            fixture f(kind == ZELK_MB_I4X4 ? ZELK_SLICE_I : ZELK_SLICE_P);
            zelk_mb_state &mb = f.h->mb;
            mb.i_type = kind;
            mb.i_cbp_luma = cbp & 15;
            mb.i_cbp_chroma = cbp >> 4;
            mb.i_last_qp = 20;
            mb.i_qp = 20 + (cbp % 7) - 3;
            // Every coded block empty: zero tokens only.
            cavlc_write_macroblock(f.h.get());
            size_t n = bits_position(&f.h->out.bs);
            bits_flush(&f.h->out.bs);
            cavlc_bits in{&f.buf, 0, n};
            EXPECT_EQ(read_ue(in), 0);  // I_NxN or P_L0_16x16
            if (kind == ZELK_MB_I4X4) {
                for (int i = 0; i < 16; i++)
                    EXPECT_EQ(in.read(), 1) << "prev_intra4x4_pred_mode_flag " << i;  // all DC = predicted
                EXPECT_EQ(read_ue(in), 0);                                          // chroma DC
            } else {
                EXPECT_EQ(read_se(in), 0);  // mvd x, y
                EXPECT_EQ(read_se(in), 0);
            }
            size_t mv_end = in.pos;
            int code = read_ue(in);
            ASSERT_LT(code, 48);
            int got = kind == ZELK_MB_I4X4 ? h264::cbp_intra_of_code[code] : h264::cbp_inter_of_code[code];
            EXPECT_EQ(got, cbp) << "kind " << kind;
            (kind == ZELK_MB_I4X4 ? intra_codes : inter_codes).insert(code);
            if (cbp) {
                EXPECT_EQ(read_se(in), mb.i_qp - 20);
            }
            // Header and prediction bits, then the rest, counted apart.
            EXPECT_EQ(f.h->stat.frame.i_bits_mv + f.h->stat.frame.i_bits_texture, (int)n);
            EXPECT_EQ(f.h->stat.frame.i_bits_mv, (int)mv_end);
            // The rest: one zero coeff_token ("1" at nC 0) per coded 4x4 luma block,
            // "01" per chroma DC, "1" per chroma AC block.
            int rest = 4 * __builtin_popcount(cbp & 15) + (cbp >> 4 ? 4 : 0) + (cbp >> 4 == 2 ? 8 : 0);
            EXPECT_EQ(n - in.pos, (size_t)rest) << "cbp " << cbp;
        }
    EXPECT_EQ(intra_codes.size(), 48u);
    EXPECT_EQ(inter_codes.size(), 48u);
}

// mb_qp_delta within -26..25: +30 goes as -22, +26 as -26, -27 as +25; an intra 16x16
// macroblock without coefficients sends 0 and keeps the previous quantiser.
TEST(cavlc_macroblock, quantiser_change_wraps_and_16x16_type_numbers) {
    struct qp_case {
        int last, qp, sent;
    } cases[] = {{10, 40, -22}, {10, 36, -26}, {40, 13, 25}, {20, 45, 25}, {30, 5, -25}, {0, 51, -1}, {51, 0, 1}};
    for (const qp_case &c : cases) {
        fixture f(ZELK_SLICE_P);
        zelk_mb_state &mb = f.h->mb;
        mb.i_type = ZELK_MB_P_L0;
        mb.i_cbp_luma = 1;
        mb.i_last_qp = c.last;
        mb.i_qp = c.qp;
        cavlc_write_macroblock(f.h.get());
        size_t n = bits_position(&f.h->out.bs);
        bits_flush(&f.h->out.bs);
        cavlc_bits in{&f.buf, 0, n};
        read_ue(in), read_se(in), read_se(in), read_ue(in);
        EXPECT_EQ(read_se(in), c.sent) << c.last << " -> " << c.qp;
    }
    // 16x16 type numbers: 1 + mode + 4 x chroma + 12 with luma AC, P offset 5.
    for (int mode = 0; mode < 7; mode++)
        for (int chroma = 0; chroma < 3; chroma++)
            for (int luma : {0, 15}) {
                fixture f(ZELK_SLICE_P);
                zelk_mb_state &mb = f.h->mb;
                mb.i_type = ZELK_MB_I16X16;
                mb.i_intra16x16_pred_mode = mode;
                mb.i_chroma_pred_mode = 0;
                mb.i_cbp_luma = luma;
                mb.i_cbp_chroma = chroma;
                mb.i_last_qp = 30;
                mb.i_qp = 33;
                cavlc_write_macroblock(f.h.get());
                size_t n = bits_position(&f.h->out.bs);
                bits_flush(&f.h->out.bs);
                cavlc_bits in{&f.buf, 0, n};
                int folded = mode >= 4 ? 2 : mode;
                EXPECT_EQ(read_ue(in), 5 + 1 + folded + 4 * chroma + (luma ? 12 : 0));
                EXPECT_EQ(read_ue(in), 0);
                // Nothing coded at all: the change is 0 and the quantiser stays.
                EXPECT_EQ(read_se(in), luma || chroma ? 3 : 0);
                EXPECT_EQ(mb.i_qp, luma || chroma ? 33 : 30);
            }
}
