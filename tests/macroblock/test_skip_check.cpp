// The skip test on crafted residuals (P and B, weighted, lossless) and the noise-reduction
// offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "dsp/dct.h"
#include "macroblock/reconstruct.h"
#include "coding_context.h"

namespace {

using coding_test::MbContext;

constexpr int S = 64;  // reference stride (luma bytes and interleaved chroma bytes)

struct SkipTest {
    MbContext t;
    std::vector<uint8_t> luma = std::vector<uint8_t>(S * 64, 0), chroma = std::vector<uint8_t>(S * 32, 0);

    SkipTest() {
        auto &mb = t.mb();
        // All four luma planes share one buffer, which is enough because the skip vector is zero
        // and needs no half-pel samples. The block starts 16 rows and 16 columns in, matching the
        // limit of 64 quarter samples.
        for (int i = 0; i < 4; i++)
            mb.ref_planes[0][0][i] = luma.data() + 16 * S + 16;
        // Chroma starts 8 rows down and 16 bytes in, which is 8 interleaved pairs.
        mb.ref_planes[0][0][4] = chroma.data() + 8 * S + 16;
        mb.i_plane_stride[0] = mb.i_plane_stride[1] = S;
        mb.mv_min[0] = mb.mv_min[1] = -64;
        mb.mv_max[0] = mb.mv_max[1] = 64;
        mb.cache.pskip_mv[0] = mb.cache.pskip_mv[1] = 0;
        set_qp(26);
        // Source: a smooth gradient; reference: the same.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                mb.fenc_buf[16 * y + x] = static_cast<uint8_t>(60 + 3 * x + 2 * y);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) {
                mb.p_fenc[1][16 * y + x] = static_cast<uint8_t>(120 + x + y);
                mb.p_fenc[2][16 * y + x] = static_cast<uint8_t>(90 + 2 * x);
            }
        copy_source_to_reference(0);
    }
    // The chroma QP is looked up from the luma QP, so both must be changed together through this
    // method.
    void set_qp(int qp) {
        t.mb().i_qp = qp;
        t.mb().i_chroma_qp = t.h()->chroma_qp_table[qp];
    }
    void copy_source_to_reference(int offset) {
        auto &mb = t.mb();
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                luma[(16 + y) * S + 16 + x] = static_cast<uint8_t>(mb.fenc_buf[16 * y + x] + offset);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                for (int p = 0; p < 2; p++)
                    chroma[(8 + y) * S + 16 + 2 * x + p] = static_cast<uint8_t>(mb.p_fenc[1 + p][16 * y + x] + offset);
    }
    // Coordinates are relative to the macroblock. The accessors return references so that a test
    // can disturb single samples of the prediction without touching the source.
    uint8_t &ref_luma(int x, int y) { return luma[(16 + y) * S + 16 + x]; }
    uint8_t &ref_chroma(int p, int x, int y) { return chroma[(8 + y) * S + 16 + 2 * x + p]; }
    // The flag is cleared first so that a value left by an earlier call on the same context cannot
    // pass for the result of this one.
    int check() {
        t.mb().b_skip_mc_done = 0;
        return zelk::mb_skip_check(t.h(), false);
    }
};

// A constant offset over one 4x4 block that quantises to a lone level of 1.
int lone_level_offset(SkipTest &s, int qp) {
    zelk_encoder *h = s.t.h();
    // A constant difference puts its energy in the DC coefficient alone. Raising d from 1 finds
    // the smallest offset that survives quantisation.
    for (int d = 1; d < 60; d++) {
        alignas(32) int16_t dct[16];
        uint8_t src[16 * 4], pred[32 * 4];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                src[16 * y + x] = 100;
                pred[32 * y + x] = static_cast<uint8_t>(100 + d);
            }
        h->dct_ops.residual_dct4x4(dct, src, pred);
        // The tables hold 16 entries per QP, so 16 * qp selects the row for this quantiser.
        h->quant_ops.quant4x4(dct, h->quant_mf[1] + 16 * qp, h->quant_bias[1] + 16 * qp);
        int sum = 0;
        for (int k = 0; k < 16; k++)
            sum += std::abs(dct[k]);
        if (sum == 1)
            return d;
        // If the level jumps from 0 past 1, no offset gives a lone 1 and the function returns -1,
        // which the caller must check.
        if (sum > 1)
            break;
    }
    return -1;
}

TEST(SkipCheck, ExactPredictionSkips) {
    SkipTest s;
    EXPECT_EQ(s.check(), 1);
    EXPECT_EQ(s.t.mb().b_skip_mc_done, 1);
    // A successful skip leaves the prediction in p_fdec. Rows are 32 bytes apart there and 16 in
    // the source.
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(0, std::memcmp(s.t.mb().p_fdec[0] + 32 * y, s.t.mb().p_fenc[0] + 16 * y, 16));
}

// Lone levels score 3 each: one block still skips, two blocks do not.
TEST(SkipCheck, LumaDecimationScore) {
    SkipTest s;
    const int d = lone_level_offset(s, 26);
    ASSERT_GT(d, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            s.ref_luma(x, y) = static_cast<uint8_t>(s.ref_luma(x, y) + d);
    EXPECT_EQ(s.check(), 1);
    // The first block keeps its offset, so this check sees a lone level in the top-left block and
    // another in the bottom-right one, which lie in different 8x8 quarters.
    for (int y = 0; y < 4; y++)
        for (int x = 12; x < 16; x++)
            s.ref_luma(x, 12 + y) = static_cast<uint8_t>(s.ref_luma(x, 12 + y) + d);
    EXPECT_EQ(s.check(), 0);
    // A refused skip leaves the flag at 0, so later code does not take the prediction as done.
    EXPECT_EQ(s.t.mb().b_skip_mc_done, 0);
}

// Flat luma, but a chroma DC that quantises to a non-zero level: no skip.
TEST(SkipCheck, ChromaDcPreventsSkip) {
    for (int p = 0; p < 2; p++) {
        SkipTest s;
        // Adding 4 to the whole plane gives the 4x4 blocks a DC difference and no AC, so the DC
        // levels alone decide the outcome.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                s.ref_chroma(p, x, y) = static_cast<uint8_t>(s.ref_chroma(p, x, y) + 4);
        EXPECT_EQ(s.check(), 0) << "plane " << p;
        // The same difference at a coarse quantiser is below the threshold.
        s.set_qp(51);
        EXPECT_EQ(s.check(), 1) << "plane " << p;
    }
}

// The reference's explicit weights take part in the prediction.
TEST(SkipCheck, WeightedReference) {
    SkipTest s;
    zelk_encoder *h = s.t.h();
    // The reference is 20 too dark in all three planes, far more than the quantiser at QP 26
    // removes.
    s.copy_source_to_reference(-20);
    EXPECT_EQ(s.check(), 0);
    for (int p = 0; p < 3; p++) {
        zelk::zelk_weight &w = h->sh.weight[0][p];
        // Scale 8 over 2^3 is a gain of one, so the weight just adds 20: 40 becomes (320 + 4) >> 3
        // = 40, then 60, the source value again.
        w.i_denom = 3;
        w.i_scale = 8;
        w.i_offset = 20;
        h->mc_ops.weight_prepare(h, &w);
    }
    EXPECT_EQ(s.check(), 1);
    // Without its weight the second chroma plane is 20 too low again, and that one plane is enough
    // to refuse the skip.
    h->sh.weight[0][2] = {};
    EXPECT_EQ(s.check(), 0);
}

// Lossless coding skips only a prediction that equals the source.
TEST(SkipCheck, LosslessSkipsOnlyExactPredictions) {
    SkipTest s;
    auto &mb = s.t.mb();
    mb.b_lossless = 1;
    s.set_qp(0);
    EXPECT_EQ(s.check(), 1);
    // Round 0 changes one luma sample by one, and rounds 1 and 2 do the same in one chroma plane
    // each.
    for (int which = 0; which < 3; which++) {
        SkipTest u;
        u.t.mb().b_lossless = 1;
        u.set_qp(0);
        if (which == 0)
            u.ref_luma(7, 9) ^= 1;
        else
            u.ref_chroma(which - 1, 3, 5) ^= 1;
        EXPECT_EQ(u.check(), 0) << which;
        // A skip decided elsewhere is coded with its residual instead.
        u.t.mb().i_type = zelk::ZELK_MB_P_SKIP;
        // Index 12 is the macroblock's first 4x4 block in the cache. It gets reference 0 and a
        // zero vector, the same prediction that the check above judged.
        u.t.mb().cache.refs[0][12] = 0;
        u.t.mb().cache.mvs[0][12][0] = u.t.mb().cache.mvs[0][12][1] = 0;
        u.t.mb().b_skip_mc_done = 0;
        zelk::mb_reconstruct(u.t.h());
        // A skipped macroblock carries no residual, so the type must change before the difference
        // can be coded. The comparisons below then require all three planes to equal the source.
        EXPECT_EQ(u.t.mb().i_type, zelk::ZELK_MB_P_L0) << which;
        for (int y = 0; y < 16; y++)
            EXPECT_EQ(0, std::memcmp(u.t.mb().p_fdec[0] + 32 * y, u.t.mb().p_fenc[0] + 16 * y, 16));
        for (int p = 1; p <= 2; p++)
            for (int y = 0; y < 8; y++)
                EXPECT_EQ(0, std::memcmp(u.t.mb().p_fdec[p] + 32 * y, u.t.mb().p_fenc[p] + 16 * y, 8));
    }
    // Without transform bypass the one-sample difference is skipped.
    SkipTest v;
    // The same change passes here because at QP 26 a difference of one in a single sample
    // quantises to zero.
    v.ref_luma(7, 9) ^= 1;
    EXPECT_EQ(v.check(), 1);
}

// The B test judges the prediction already in the reconstruction buffer.
TEST(SkipCheck, BidirUsesPredictionInPlace) {
    SkipTest s;
    auto &mb = s.t.mb();
    for (int y = 0; y < 16; y++)
        std::memcpy(mb.p_fdec[0] + 32 * y, mb.p_fenc[0] + 16 * y, 16);
    for (int p = 1; p <= 2; p++)
        for (int y = 0; y < 8; y++)
            std::memcpy(mb.p_fdec[p] + 32 * y, mb.p_fenc[p] + 16 * y, 8);
    // The reference is made 50 too bright, so a check that predicted from it again would fail.
    s.copy_source_to_reference(50);  // never read
    EXPECT_EQ(zelk::mb_skip_check(s.t.h(), true), 1);
    // Offset 33 is row 1, column 1. Two isolated errors of 90 spread over many coefficients and
    // leave levels too large to drop.
    mb.p_fdec[0][0] = static_cast<uint8_t>(mb.p_fdec[0][0] + 90);
    mb.p_fdec[0][33] = static_cast<uint8_t>(mb.p_fdec[0][33] + 90);
    mb.b_skip_mc_done = 0;
    EXPECT_EQ(zelk::mb_skip_check(s.t.h(), true), 0);
}

// ---- Noise-reduction offsets ----

TEST(DenoiseOffsets, FormulaAndSaturation) {
    MbContext t;
    zelk_encoder *h = t.h();
    std::mt19937 rng(6);
    for (int iter = 0; iter < 200; iter++) {
        h->param.analyse.i_nr = static_cast<int>(rng() % 1001);
        // The ranges reach past the halving limits of 262144 and 65536, so rounds occur both with
        // and without halving.
        uint32_t counts[2] = {static_cast<uint32_t>(rng() % 300000), static_cast<uint32_t>(rng() % 70000)};
        uint32_t sums[2][64];
        for (int c = 0; c < 2; c++) {
            h->denoise_counts[c] = counts[c];
            // Every fourth round uses zero sums, and the others reach nearly the full 32-bit
            // range. The expected value is therefore computed in 64 bits.
            for (int i = 0; i < 64; i++)
                h->denoise_sums[c][i] = sums[c][i] = iter % 4 == 0 ? 0 : static_cast<uint32_t>(rng() % 4000000000u);
        }
        zelk::denoise_offsets_update(h);
        for (int c = 0; c < 2; c++) {
            // Category 0 has 16 coefficients and category 1 has 64, so the unused tail of the
            // first row is not compared.
            const int n = c ? 64 : 16;
            uint64_t count = counts[c];
            // Count and sums are halved together, which keeps their ratio and makes older blocks
            // count for less. A count exactly at the limit is left alone.
            const bool halve = count > (c ? 65536u : 262144u);
            if (halve)
                count >>= 1;
            EXPECT_EQ(h->denoise_counts[c], count);
            for (int i = 0; i < n; i++) {
                const uint64_t sum = halve ? sums[c][i] >> 1 : sums[c][i];
                const uint64_t w = c ? zelk::dct_weights_8x8[i] : zelk::dct_weights_4x4[i];
                // The + 1 keeps the divisor above zero for an empty sum, and sum / 2 is the
                // rounding term. Both use the halved values.
                const uint64_t off = (count * h->param.analyse.i_nr + sum / 2) / (w * sum / 256 + 1);
                EXPECT_EQ(h->denoise_offsets[c][i], off > 65535 ? 65535 : off) << iter << " " << c << " " << i;
                EXPECT_EQ(h->denoise_sums[c][i], sum);
            }
        }
    }
    // A zero sum gives count x strength, saturated at 16 bits rather than wrapped.
    h->param.analyse.i_nr = 1000;
    // 200000 is below the halving limit, so the product is 200000000. Cut to 16 bits it would read
    // 49664 instead of 65535.
    h->denoise_counts[0] = 200000;
    std::memset(h->denoise_sums, 0, sizeof(h->denoise_sums));
    zelk::denoise_offsets_update(h);
    EXPECT_EQ(h->denoise_offsets[0][0], 65535);
    // The sums are still zero, so 60 * 1000 = 60000 fits in 16 bits and comes through unchanged.
    h->denoise_counts[0] = 60;
    zelk::denoise_offsets_update(h);
    EXPECT_EQ(h->denoise_offsets[0][5], 60000);
}

}  // namespace
