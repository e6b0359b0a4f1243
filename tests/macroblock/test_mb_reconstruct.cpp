// Intra and inter macroblock encoding against the standard's decoding of the same decisions
// and levels, transform bypass (the reconstruction is the source), the skip test, decimation,
// chroma DC trimming and the noise-reduction offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "macroblock/intra_encode.h"
#include "macroblock/reconstruct.h"
#include "coding_context.h"
#include "coding_decoder_oracle.h"

namespace {

using coding_test::MbContext;
using coding_test::MbOracle;
using quant_test::Matrix;

// Content generators for source and neighbour samples.
enum class Content { random, black, white, checker, stripes_v, stripes_h, gradient, small_noise };
// The order matters only in that tests index this table with iter % 8 and iter / 8 % 8. The
// literal 8 is repeated in those tests, so a ninth entry would never be picked unless they change
// too.
constexpr Content kContents[] = {Content::random,    Content::black,     Content::white,    Content::checker,
                                 Content::stripes_v, Content::stripes_h, Content::gradient, Content::small_noise};

// Gives one sample at column x, row y. Only random and small_noise draw from rng, so the content
// chosen also shifts later random values. The gradient wraps modulo 256: base 199 at x 15, y 15
// gives 199 + 105 + 45 = 349, stored as 93.
uint8_t sample(Content c, std::mt19937 &rng, int x, int y, int base) {
    switch (c) {
    case Content::random: return static_cast<uint8_t>(rng());
    case Content::black: return 0;
    case Content::white: return 255;
    case Content::checker: return ((x ^ y) & 1) ? 255 : 0;
    case Content::stripes_v: return (x & 1) ? 250 : 5;
    case Content::stripes_h: return (y & 1) ? 250 : 5;
    case Content::gradient: return static_cast<uint8_t>(base + 7 * x + 3 * y);
    case Content::small_noise: return static_cast<uint8_t>(base + static_cast<int>(rng() % 7) - 3);
    }
    // Reached only for a value outside the enumerators, since each case returns.
    return 0;
}

// Fills the source block and the whole reconstruction buffer (neighbours included).
void fill(MbContext &t, std::mt19937 &rng, Content src, Content nb) {
    // Source and neighbours share one base, so gradient or small_noise on both sides gives samples
    // of similar level, while mixed contents give large residuals.
    auto &mb = t.mb();
    // The base lies in 40 to 199, so small_noise, which adds -3 to 3, stays within 37 to 202 and
    // never wraps.
    const int base = 40 + static_cast<int>(rng() % 160);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            mb.fenc_buf[16 * y + x] = sample(src, rng, x, y, base);
    // Both chroma blocks lie side by side in rows of 16 samples after the 256 luma samples, so 8
    // rows of 16 fill the two of them.
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            mb.fenc_buf[256 + 16 * y + x] = sample(src, rng, x, y, base);
    // The buffer is 27 rows of 32 samples, 27 * 32 = 864. Pattern coordinates count from the start
    // of the buffer, not from the macroblock's own corner.
    for (int i = 0; i < 864; i++)
        mb.fdec_buf[i] = sample(nb, rng, i % 32, i / 32, base);
}

// Availability of an inner macroblock with every neighbour present.
void all_available(MbContext &t) {
    auto &mb = t.mb();
    // Starts with every neighbour bit set; the loops that follow take one bit away where the
    // standard's block order requires it.
    for (int i = 0; i < 16; i++)
        mb.i_avail4[i] = 15;
    // 11 is 15 without the bit of value 4. These five blocks have above-right samples that are
    // decoded later than the block itself, even when all surrounding macroblocks exist, so
    // prediction must not read them.
    for (int i : {3, 7, 11, 13, 15})
        mb.i_avail4[i] = 11;
    for (int q = 0; q < 3; q++)
        mb.i_avail8[q] = 15;
    // The last quarter is in the same position: what lies above and to the right of it belongs to
    // the next macroblock.
    mb.i_avail8[3] = 11;
}

// Sets both quantisers together. The chroma value comes from the encoder's own table, so setting
// i_qp alone would leave chroma coded with the quantiser of an earlier iteration.
void set_qp(MbContext &t, int qp) {
    t.mb().i_qp = qp;
    t.mb().i_chroma_qp = t.h()->chroma_qp_table[qp];
}

// Compares the encoder's reconstruction with the oracle's, sample by sample, both in rows of 32.
// ASSERT_EQ returns from this helper alone, so a caller that should stop at the first mismatch has
// to test HasFatalFailure itself.
void expect_same(MbContext &t, MbOracle &o, const char *what) {
    auto &mb = t.mb();
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(mb.p_fdec[0][32 * y + x], o.luma()[32 * y + x]) << what << " luma x " << x << " y " << y;
    for (int p = 0; p < 2; p++)
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(mb.p_fdec[1 + p][32 * y + x], o.chroma(p)[32 * y + x])
                    << what << " chroma " << p << " x " << x << " y " << y;
}

// Compares the reconstruction with the source row by row. The two have different strides, 32 and
// 16, which is why a plane cannot be compared with a single memcmp.
void expect_source(MbContext &t, const char *what) {
    auto &mb = t.mb();
    for (int y = 0; y < 16; y++)
        ASSERT_EQ(0, std::memcmp(mb.p_fdec[0] + 32 * y, mb.p_fenc[0] + 16 * y, 16)) << what << " luma row " << y;
    for (int p = 0; p < 2; p++)
        for (int y = 0; y < 8; y++)
            ASSERT_EQ(0, std::memcmp(mb.p_fdec[1 + p] + 32 * y, mb.p_fenc[1 + p] + 16 * y, 8))
                << what << " chroma " << p << " row " << y;
}

// One configuration of the intra test: macroblock type, scaling matrix, transform bypass and
// coefficient decimation.
struct IntraCase {
    int kind;
    Matrix matrix;
    bool lossless;
    bool decimate;
};

// Every intra kind, lossless and not, under each matrix kind (pairwise over the axes).
const IntraCase kIntraCases[] = {
    {zelk::ZELK_MB_I4X4, Matrix::flat, false, false},   {zelk::ZELK_MB_I4X4, Matrix::custom, false, true},
    {zelk::ZELK_MB_I4X4, Matrix::jvt, true, false},     {zelk::ZELK_MB_I8X8, Matrix::flat, true, true},
    {zelk::ZELK_MB_I8X8, Matrix::custom, false, false}, {zelk::ZELK_MB_I8X8, Matrix::jvt, false, true},
    {zelk::ZELK_MB_I16X16, Matrix::flat, false, true},  {zelk::ZELK_MB_I16X16, Matrix::custom, true, false},
    {zelk::ZELK_MB_I16X16, Matrix::jvt, false, false},  {zelk::ZELK_MB_PCM, Matrix::custom, false, false},
    {zelk::ZELK_MB_I16X16, Matrix::flat, true, true},   {zelk::ZELK_MB_I4X4, Matrix::flat, true, true},
};

// Codes a macroblock with forced modes, then lets the oracle decode the modes and levels the
// encoder left in the context, starting from the same neighbours. Any difference means that a
// decoder would drift from the encoder.
TEST(MbReconstruct, IntraMatchesStandardDecoding) {
    std::mt19937 rng(7);
    // Runs once with no CPU flags and once with those detected, so both sets of routines are held
    // to the same oracle. rng continues across the passes, so the second pass sees different data.
    for (uint32_t cpu : {0u, zelk::cpu_detect_capabilities()})
    for (const IntraCase &c : kIntraCases) {
        MbContext t(c.matrix, cpu);
        auto &mb = t.mb();
        all_available(t);
        mb.b_lossless = c.lossless;
        mb.b_dct_decimate = c.decimate;
        // The axes advance at different rates: 64 iterations pass through all pairs of source and
        // neighbour content, 12 through the luma modes and 49 through all pairs of 16x16 and
        // chroma modes.
        for (int iter = 0; iter < 160; iter++) {
            SCOPED_TRACE(testing::Message() << "cpu " << cpu << " kind " << c.kind << " matrix " << static_cast<int>(c.matrix)
                                            << " lossless " << c.lossless << " iter " << iter);
            const Content src = kContents[iter % 8], nb = kContents[(iter / 8) % 8];
            fill(t, rng, src, nb);
            // Lossless always uses 0. Otherwise the range is 0 to 50, or 1 to 51 for the jvt
            // matrix, whose lowest value here is 1.
            set_qp(t, c.lossless ? 0 : (c.matrix == Matrix::jvt ? 1 : 0) + static_cast<int>(rng() % 51));
            // Every fifth iteration forces an end of the range, which random draws could miss:
            // iteration 5 gets 51, iteration 10 gets the minimum.
            if (iter % 5 == 0 && !c.lossless)
                set_qp(t, iter % 2 ? 51 : (c.matrix == Matrix::jvt ? 1 : 0));
            mb.i_type = c.kind;
            mb.b_transform_8x8 = c.kind == zelk::ZELK_MB_I8X8;
            // With 0 the encoder takes nothing from saved analysis results and codes all blocks
            // itself.
            mb.i_intra_saved = 0;
            // Every mode in turn, the DC variants included.
            const int m4 = iter % 12;
            for (int i = 0; i < 16; i++) {
                // For 8x8 the mode depends on i >> 2, so the four cells of a quarter agree. At
                // iteration 10 the quarters get modes 10, 11, 0 and 1, while 4x4 blocks 0 to 3 get
                // those same values one by one.
                int mode = c.kind == zelk::ZELK_MB_I8X8 ? (m4 + (i >> 2)) % 12 : (m4 + i) % 12;
                mb.cache.intra_modes[zelk::block_cache_index[i]] = static_cast<int8_t>(mode);
            }
            mb.i_intra16x16_pred_mode = iter % 7;
            mb.i_chroma_pred_mode = (iter / 7) % 7;
            // The snapshot must be taken before the call, because the encoder overwrites the
            // buffer with its reconstruction and the oracle has to predict from the original
            // neighbours.
            uint8_t start[864];
            std::memcpy(start, mb.fdec_buf, sizeof(start));
            zelk::mb_reconstruct(t.h());
            // Built after the call, since it needs the levels and flags that the encoder has just
            // produced.
            MbOracle o(t, start);
            o.decode_intra();
            expect_same(t, o, "intra");
            // PCM carries the samples themselves, so it must equal the source even though the case
            // is not marked lossless.
            if (c.lossless || c.kind == zelk::ZELK_MB_PCM)
                expect_source(t, "lossless intra");
            // The helpers' assertions end just the helper. Leaving here avoids repeating one
            // mismatch through the remaining iterations.
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

// Vertical and horizontal stripes under transform bypass: the sample-wise prediction of
// every vertical and horizontal mode decodes to exactly the source, with neighbours that
// differ from the source (the decoder predicts from the reconstruction and, for 8x8, from
// the filtered edge).
TEST(MbReconstruct, LosslessStripesDecodeToSource) {
    std::mt19937 rng(3);
    MbContext t;
    auto &mb = t.mb();
    all_available(t);
    mb.b_lossless = 1;
    set_qp(t, 0);
    for (int kind : {zelk::ZELK_MB_I4X4, zelk::ZELK_MB_I8X8, zelk::ZELK_MB_I16X16})
        for (int mode : {0, 1})
            for (Content src : {Content::stripes_v, Content::stripes_h, Content::checker})
                for (Content nb : {Content::random, Content::gradient}) {
                    SCOPED_TRACE(testing::Message() << "kind " << kind << " mode " << mode);
                    fill(t, rng, src, nb);
                    mb.i_type = kind;
                    mb.b_transform_8x8 = kind == zelk::ZELK_MB_I8X8;
                    for (int i = 0; i < 16; i++)
                        mb.cache.intra_modes[zelk::block_cache_index[i]] = static_cast<int8_t>(mode);
                    mb.i_intra16x16_pred_mode = mode;
                    // The standard numbers vertical and horizontal chroma modes differently from
                    // luma, so the luma mode number cannot be reused and the match is made by
                    // name.
                    mb.i_chroma_pred_mode = mode == 0 ? zelk::ZELK_PRED_CHROMA_V : zelk::ZELK_PRED_CHROMA_H;
                    uint8_t start[864];
                    std::memcpy(start, mb.fdec_buf, sizeof(start));
                    zelk::mb_reconstruct(t.h());
                    // Equality with the source alone could come from a plain copy. The oracle
                    // comparison that follows shows that the stored levels also decode to it.
                    expect_source(t, "stripes");
                    MbOracle o(t, start);
                    o.decode_intra();
                    expect_same(t, o, "stripes");
                    if (testing::Test::HasFatalFailure())
                        return;
                }
}

// One configuration of the inter test. The last flag turns on trellis quantisation and CABAC
// together.
struct InterCase {
    Matrix matrix;
    bool t8x8;
    bool decimate;
    bool nr;
    bool lossless;
    bool cabac_trellis;
};

// The two lossless rows leave decimation, noise reduction and trellis off, so bypass is tested
// without them.
const InterCase kInterCases[] = {
    {Matrix::flat, false, false, false, false, false}, {Matrix::flat, true, true, true, false, false},
    {Matrix::custom, false, true, true, false, true},  {Matrix::custom, true, false, false, false, true},
    {Matrix::jvt, false, true, false, false, false},   {Matrix::jvt, true, true, false, false, true},
    {Matrix::flat, false, false, false, true, false},  {Matrix::custom, true, false, false, true, false},
    {Matrix::flat, true, false, true, false, false},   {Matrix::custom, false, false, true, false, false},
};

// The prediction is placed directly in the reconstruction buffer, and the oracle adds the decoded
// residual to the same prediction. Decimation, trellis and noise reduction may change which levels
// are chosen, but not the agreement between the two results.
TEST(MbReconstruct, InterMatchesStandardDecoding) {
    std::mt19937 rng(11);
    for (uint32_t cpu : {0u, zelk::cpu_detect_capabilities()})
    for (const InterCase &c : kInterCases) {
        MbContext t(c.matrix, cpu);
        auto &mb = t.mb();
        zelk_encoder *h = t.h();
        mb.b_lossless = c.lossless;
        mb.b_dct_decimate = c.decimate;
        mb.b_noise_reduction = c.nr;
        mb.i_trellis = c.cabac_trellis;
        h->param.b_cabac = c.cabac_trellis;
        // The 4x4 set has 16 offsets and the 8x8 set 64, so i % 16 writes each 4x4 entry four
        // times and the last draw stays. All values are 0 to 39.
        for (int i = 0; i < 64; i++) {
            h->denoise_offsets[0][i % 16] = static_cast<uint16_t>(rng() % 40);
            h->denoise_offsets[1][i] = static_cast<uint16_t>(rng() % 40);
        }
        for (int iter = 0; iter < 160; iter++) {
            SCOPED_TRACE(testing::Message() << "cpu " << cpu << " matrix " << static_cast<int>(c.matrix) << " 8x8 " << c.t8x8
                                            << " decimate " << c.decimate << " iter " << iter);
            // When iter % 3 is 0 the prediction is unrelated content and the residual tends to be
            // large. In the other iterations the loops below replace the block's samples with ones
            // close to the source.
            fill(t, rng, kContents[iter % 8], iter % 3 ? Content::small_noise : kContents[(iter / 8) % 8]);
            if (iter % 3) {
                // A prediction near the source: small residuals that decimation may drop.
                for (int y = 0; y < 16; y++)
                    for (int x = 0; x < 16; x++) {
                        // The clamp matters at the ends of the range: 255 + 2 = 257 would be
                        // stored as 1 and turn a tiny residual into a huge one.
                        int v = mb.fenc_buf[16 * y + x] + static_cast<int>(rng() % 5) - 2;
                        mb.p_fdec[0][32 * y + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                    }
                for (int p = 0; p < 2; p++)
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++) {
                            int v = mb.p_fenc[1 + p][16 * y + x] + static_cast<int>(rng() % 3) - 1;
                            mb.p_fdec[1 + p][32 * y + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                        }
            }
            const int qpmin = c.matrix == Matrix::jvt ? 1 : 0;
            // Covers 0 to 51, or 1 to 51 for jvt, where 52 - 1 leaves 51 possible draws.
            set_qp(t, c.lossless ? 0 : qpmin + static_cast<int>(rng() % (52 - qpmin)));
            mb.i_type = zelk::ZELK_MB_P_L0;
            mb.i_partition = zelk::ZELK_PART_16X16;
            mb.b_transform_8x8 = c.t8x8;
            // Goes with a prediction that is already in the buffer; running motion compensation
            // would replace the samples prepared above.
            mb.b_skip_mc_done = 1;
            mb.cache.refs[0][12] = 0;
            mb.cache.mvs[0][12][0] = 4;
            // The macroblock's vector is always 4 horizontally. The P-skip vector equals it in odd
            // iterations and is 0 in even ones, so both outcomes of the skip test occur.
            mb.cache.pskip_mv[0] = static_cast<int16_t>(iter & 1 ? 4 : 0);
            mb.cache.mvs[0][12][1] = mb.cache.pskip_mv[1] = 0;
            uint8_t start[864];
            std::memcpy(start, mb.fdec_buf, sizeof(start));
            zelk::mb_reconstruct(h);
            MbOracle o(t, start);
            o.decode_inter();
            expect_same(t, o, "inter");
            if (c.lossless)
                expect_source(t, "lossless inter");
            const int cbp = mb.i_cbp_luma | mb.i_cbp_chroma;
            // A skip needs both an empty coded block pattern and a matching vector. An even
            // iteration without residual must therefore keep the coded type.
            EXPECT_EQ(mb.i_type, (!cbp && (iter & 1)) ? zelk::ZELK_MB_P_SKIP : zelk::ZELK_MB_P_L0);
            // The stored value packs chroma above the four luma bits: luma 15 and chroma 2 give 2
            // * 16 + 15 = 47. Higher bits are masked off and not checked here.
            EXPECT_EQ(mb.cbps[mb.i_mb_xy] & 0xFF, mb.i_cbp_chroma * 16 + mb.i_cbp_luma);
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}

// The 8x8 RD coder and the 4x4 RD coder decode as the standard does, quarter by quarter.
TEST(MbReconstruct, PartitionCodersMatchStandardDecoding) {
    std::mt19937 rng(5);
    for (bool t8 : {false, true})
        for (bool lossless : {false, true}) {
            MbContext t(Matrix::custom);
            auto &mb = t.mb();
            mb.b_lossless = lossless;
            mb.b_dct_decimate = !lossless;
            mb.b_transform_8x8 = t8;
            for (int iter = 0; iter < 40; iter++) {
                fill(t, rng, kContents[iter % 8], Content::random);
                set_qp(t, lossless ? 0 : static_cast<int>(rng() % 52));
                mb.b_skip_mc_done = 1;
                // The context is reused between iterations, so clearing this keeps luma bits of
                // the previous macroblock from counting as coded.
                mb.i_cbp_luma = 0;
                uint8_t start[864];
                std::memcpy(start, mb.fdec_buf, sizeof(start));
                for (int q = 0; q < 4; q++)
                    zelk::mb_encode_partition8x8(t.h(), q);
                // After the four calls the chroma pattern is expected to be 2, the standard's
                // value for coded AC, whatever the content was.
                EXPECT_EQ(mb.i_cbp_chroma, 2);
                // The partition coder leaves the chroma DC uncoded.
                mb.cache.nonzero_counts[zelk::CACHE_POS_U_DC] = mb.cache.nonzero_counts[zelk::CACHE_POS_V_DC] = 0;
                MbOracle o(t, start);
                if (lossless) {
                    // Bypass chroma AC without DC: the oracle takes the DC as zero, the
                    // encoder's reconstruction is the source; compare luma only.
                    expect_source(t, "lossless partitions");
                    continue;
                }
                o.decode_inter();
                expect_same(t, o, "partitions");
                if (testing::Test::HasFatalFailure())
                    return;
            }
        }
    // The 4x4 coder is tested with a fresh context per iteration, so no levels or counts carry
    // over.
    for (int iter = 0; iter < 40; iter++) {
        MbContext t(Matrix::custom);
        auto &mb = t.mb();
        fill(t, rng, kContents[iter % 8], Content::random);
        set_qp(t, static_cast<int>(rng() % 52));
        // Marks all four quarters as coded by hand, so that the oracle takes the levels of each of
        // the 16 blocks into account.
        mb.i_cbp_luma = 15;
        mb.i_cbp_chroma = 0;
        uint8_t start[864];
        std::memcpy(start, mb.fdec_buf, sizeof(start));
        for (int i = 0; i < 16; i++)
            zelk::mb_encode_block4x4_rd(t.h(), i);
        // Blocks 16 to 23 are chroma, which this coder is not asked to code. Their counts are
        // cleared, and the comparison below is limited to luma.
        for (int b = 16; b < 24; b++)
            mb.cache.nonzero_counts[zelk::block_cache_index[b]] = 0;
        MbOracle o(t, start);
        o.decode_inter();
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(mb.p_fdec[0][32 * y + x], o.luma()[32 * y + x]) << "x " << x << " y " << y;
    }
}

// Prediction = source except for a constant offset d over 4x4 luma block 0.
int single_level_offset(MbContext &t, int qp) {
    auto &mb = t.mb();
    for (int d = 1; d < 60; d++) {
        alignas(32) int16_t dct[16];
        uint8_t src[16 * 4], pred[32 * 4];
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++) {
                src[16 * y + x] = 100;
                pred[32 * y + x] = static_cast<uint8_t>(100 - d);
            }
        t.h()->dct_ops.residual_dct4x4(dct, src, pred);
        t.h()->quant_ops.quant4x4(dct, t.h()->quant_mf[1] + 16 * qp, t.h()->quant_bias[1] + 16 * qp);
        int sum = 0;
        for (int k = 0; k < 16; k++)
            sum += dct[k] < 0 ? -dct[k] : dct[k];
        if (sum == 1)
            return d;
        // The level does not shrink as d grows, so once it passes 1 no larger d can help.
        if (sum > 1)
            break;
    }
    (void)mb;
    // Reached when the level jumps past 1 or stays 0 for each d up to 59. The caller must check
    // for it.
    return -1;
}

// Makes source and prediction equal to 100 everywhere except in luma block 0, where the prediction
// is d lower. The whole macroblock then has residual in that block alone.
void flat_with_offset(MbContext &t, int d) {
    auto &mb = t.mb();
    std::memset(mb.fenc_buf, 100, sizeof(mb.fenc_buf));
    for (int y = 0; y < 16; y++)
        std::memset(mb.p_fdec[0] + 32 * y, 100, 16);
    for (int p = 1; p <= 2; p++)
        for (int y = 0; y < 8; y++)
            std::memset(mb.p_fdec[p] + 32 * y, 100, 8);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            mb.p_fdec[0][32 * y + x] = static_cast<uint8_t>(100 - d);
}

// Codes the same lone level with and without decimation. The vectors match the P-skip vector, so
// the type afterwards shows whether any residual was kept.
TEST(MbReconstruct, DecimationDropsALoneLevelOne) {
    for (bool t8 : {false, true}) {
        MbContext t;
        auto &mb = t.mb();
        const int qp = 26;
        set_qp(t, qp);
        const int d = single_level_offset(t, qp);
        // Without this check a result of -1 would give a prediction of 101 and a test of something
        // else.
        ASSERT_GT(d, 0);
        for (bool decimate : {false, true}) {
            SCOPED_TRACE(testing::Message() << "8x8 " << t8 << " decimate " << decimate);
            // Rebuilt for each pass, because the previous call may have added its residual to the
            // prediction.
            flat_with_offset(t, d);
            mb.b_dct_decimate = decimate;
            mb.b_transform_8x8 = t8;
            mb.i_type = zelk::ZELK_MB_P_L0;
            mb.i_partition = zelk::ZELK_PART_16X16;
            mb.b_skip_mc_done = 1;
            mb.cache.refs[0][12] = 0;
            mb.cache.mvs[0][12][0] = mb.cache.pskip_mv[0] = 2;
            mb.cache.mvs[0][12][1] = mb.cache.pskip_mv[1] = 0;
            zelk::mb_reconstruct(t.h());
            if (decimate) {
                EXPECT_EQ(mb.i_cbp_luma, 0);
                EXPECT_EQ(mb.i_type, zelk::ZELK_MB_P_SKIP);
                // The dropped residual must not be added to the samples either: the prediction
                // stays as it was, as a decoder would show for a skip.
                EXPECT_EQ(mb.p_fdec[0][0], 100 - d);
            } else if (!t8) {
                // Bit 0 stands for the first quarter. This is checked for 4x4 only, because d was
                // found with the 4x4 transform and the offset fills just a quarter of an 8x8
                // block.
                EXPECT_EQ(mb.i_cbp_luma, 1);
                EXPECT_EQ(mb.i_type, zelk::ZELK_MB_P_L0);
            }
        }
    }
}

// Intra 16x16 in an I slice is never decimated: the AC of a lone level survives.
TEST(MbReconstruct, Intra16x16KeepsDcWhenAcDecimated) {
    MbContext t;
    auto &mb = t.mb();
    all_available(t);
    set_qp(t, 30);
    std::mt19937 rng(9);
    for (int iter = 0; iter < 200; iter++) {
        // Both sides share a base, so DC prediction lands near it and the 20 added below becomes
        // an almost even residual. The brightest sample is 199 + 3 + 20 = 222, so nothing wraps.
        fill(t, rng, Content::small_noise, Content::small_noise);
        mb.i_type = zelk::ZELK_MB_I16X16;
        mb.i_intra16x16_pred_mode = zelk::ZELK_PRED_16X16_DC;
        mb.i_chroma_pred_mode = zelk::ZELK_PRED_CHROMA_DC;
        mb.b_dct_decimate = 1;
        // A DC offset over the whole block: the DC survives, the AC stays small.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                mb.fenc_buf[16 * y + x] = static_cast<uint8_t>(mb.fenc_buf[16 * y + x] + 20);
        uint8_t start[864];
        std::memcpy(start, mb.fdec_buf, sizeof(start));
        zelk::mb_reconstruct(t.h());
        MbOracle o(t, start);
        o.decode_intra();
        expect_same(t, o, "i16 decimation");
        if (mb.i_cbp_luma == 0) {
            // For Intra 16x16 the luma pattern describes the AC levels only, so it can be 0 while
            // the DC is still coded and flagged separately.
            EXPECT_EQ(mb.cache.nonzero_counts[zelk::CACHE_POS_LUMA_DC], 1);
        }
    }
}

// A chroma DC whose reconstruction adds nothing to any block is not coded: sparse residuals
// whose DC levels are non-zero but whose dequantised block offsets are all zero.
TEST(MbReconstruct, ChromaDcWithNoEffectIsDropped) {
    MbContext t;
    auto &mb = t.mb();
    zelk_encoder *h = t.h();
    std::mt19937 rng(4);
    int found = 0;
    for (int iter = 0; iter < 4000; iter++) {
        const int qc = 6 + static_cast<int>(rng() % 16);
        std::memset(mb.fenc_buf, 100, sizeof(mb.fenc_buf));
        for (int p = 1; p <= 2; p++)
            for (int y = 0; y < 8; y++)
                std::memset(mb.p_fdec[p] + 32 * y, 100, 8);
        // The bound is drawn again at each test of the condition, so the loop writes between 1 and
        // 12 samples, and positions may repeat. Values lie in 97 to 103 around the source's 100.
        for (int n = 0; n < 1 + static_cast<int>(rng() % 12); n++)
            mb.p_fdec[1][32 * (rng() % 8) + rng() % 8] = static_cast<uint8_t>(100 + static_cast<int>(rng() % 7) - 3);
        alignas(16) int16_t dc[4];
        h->dct_ops.residual_dc_8x8(dc, mb.p_fenc[1], mb.p_fdec[1]);
        // A DC that already quantises to zero says nothing about dropping, so such trials are
        // passed over.
        if (!h->quant_ops.quant_dc2x2(dc, h->quant_mf[2][16 * qc] >> 1, h->quant_bias[2][16 * qc] << 1))
            continue;
        // The table holds six base rows and the scale doubles every six steps: for 21 it is row 3
        // times 8.
        const int32_t m = h->dequant_mf[2][16 * (qc % 6)] * (1 << (qc / 6));
        int32_t dq[4];
        zelk::chroma_dc_dequant(dc, m, dq);
        // Records whether any block's DC offset survives rounding. Values from -32 to 31 round to
        // 0, while 32 gives 1 and -33 gives -1.
        bool any = false;
        for (int k = 0; k < 4; k++)
            any |= ((dq[k] + 32) >> 6) != 0;
        uint8_t before[8 * 32];
        std::memcpy(before, mb.p_fdec[1], sizeof(before));
        zelk::mb_encode_chroma(h, false, qc);
        bool ac = false;
        for (int k = 16; k < 20; k++)
            ac |= mb.cache.nonzero_counts[zelk::block_cache_index[k]] != 0;
        // Keeps trials where neither DC nor AC changes a sample. The scale limit of 2048 is also
        // the largest that ChromaDcTrimKeepsOffsets draws.
        if (any || ac || m > 2048)
            continue;
        found++;
        EXPECT_EQ(mb.cache.nonzero_counts[zelk::CACHE_POS_U_DC], 0);
        // The second chroma plane equals the source, so with the first plane's DC dropped nothing
        // is left to code.
        EXPECT_EQ(mb.i_cbp_chroma, 0);
        EXPECT_EQ(0, std::memcmp(before, mb.p_fdec[1], sizeof(before)));
    }
    // Guards against an empty pass: if no trial met the conditions, none of the checks above would
    // have run.
    EXPECT_GT(found, 0);
}

// Checks the trimming by its properties on random levels from -4 to 4: the rounded offsets stay
// the same, no level grows in magnitude, and the result tells whether any offset is non-zero.
TEST(MbReconstruct, ChromaDcTrimKeepsOffsets) {
    std::mt19937 rng(2);
    for (int iter = 0; iter < 20000; iter++) {
        int16_t level[4];
        for (auto &l : level)
            l = static_cast<int16_t>(static_cast<int>(rng() % 9) - 4);
        const int32_t m = 16 + static_cast<int32_t>(rng() % 2033);
        int32_t before[4], after[4];
        zelk::chroma_dc_dequant(level, m, before);
        // Trimming works in place, so it gets a copy and the original levels remain for
        // comparison.
        int16_t trimmed[4] = {level[0], level[1], level[2], level[3]};
        bool kept = zelk::chroma_dc_trim(trimmed, m);
        zelk::chroma_dc_dequant(trimmed, m, after);
        bool any_offset = false;
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ((before[k] + 32) >> 6, (after[k] + 32) >> 6);
            any_offset |= ((before[k] + 32) >> 6) != 0;
            EXPECT_LE(std::abs(trimmed[k]), std::abs(level[k]));
        }
        EXPECT_EQ(kept, any_offset);
    }
}

}  // namespace

namespace {

// What intra analysis saved (reconstruction, flags, cbp and levels of all but the last
// block) is restored, and only the last block or quarter is coded again.
TEST(MbReconstruct, IntraSavedResultsAreRestored) {
    std::mt19937 rng(12);
    for (int kind : {zelk::ZELK_MB_I4X4, zelk::ZELK_MB_I8X8})
        for (int iter = 0; iter < 30; iter++) {
            MbContext t(Matrix::custom);
            auto &mb = t.mb();
            all_available(t);
            fill(t, rng, kContents[iter % 8], Content::random);
            set_qp(t, static_cast<int>(rng() % 52));
            mb.i_type = kind;
            mb.b_transform_8x8 = kind == zelk::ZELK_MB_I8X8;
            for (int i = 0; i < 16; i++)
                mb.cache.intra_modes[zelk::block_cache_index[i]] =
                    static_cast<int8_t>(kind == zelk::ZELK_MB_I8X8 ? (iter + (i >> 2)) % 9 : (iter + i) % 9);
            uint8_t start[864];
            std::memcpy(start, mb.fdec_buf, sizeof(start));
            zelk::mb_reconstruct(t.h());
            uint8_t recon[864];
            std::memcpy(recon, mb.fdec_buf, sizeof(recon));
            const int cbp = mb.i_cbp_luma;
            // A full copy, because the encoder's own levels are zeroed before the second call.
            zelk::zelk_mb_coefs coefs = t.h()->coefs;
            uint8_t nnz[48];
            std::memcpy(nnz, mb.cache.nonzero_counts, sizeof(nnz));

            const bool b8 = kind == zelk::ZELK_MB_I8X8;
            uint8_t *save = b8 ? mb.i8x8_recon_save : mb.i4x4_recon_save;
            for (int y = 0; y < 16; y++)
                std::memcpy(save + 16 * y, recon + 64 + 32 * y, 16);
            uint32_t *nnz_save = b8 ? mb.i8x8_nnz_save : mb.i4x4_nnz_save;
            // The counts sit in a grid with 8 cells per row, so the rows start at 12, 20, 28 and
            // 36. Four one-byte counts are packed into each saved word.
            for (int r = 0; r < 4; r++)
                std::memcpy(&nnz_save[r], &nnz[12 + 8 * r], 4);
            (b8 ? mb.i8x8_cbp_save : mb.i4x4_cbp_save) = cbp;
            // The size of the save field bounds the copy. Levels beyond it have to come from
            // coding again.
            if (b8)
                std::memcpy(mb.i8x8_coefs_save, coefs.luma8x8, sizeof(mb.i8x8_coefs_save));
            else
                std::memcpy(mb.i4x4_coefs_save, coefs.block4x4, sizeof(mb.i4x4_coefs_save));

            // Brings back the original neighbours for the blocks coded again, and removes the
            // first result so that it cannot satisfy the comparison by itself.
            std::memcpy(mb.fdec_buf, start, sizeof(start));
            std::memset(&t.h()->coefs, 0, sizeof(t.h()->coefs));
            // 28 bytes from 12 reach index 39, the last cell of the fourth row.
            std::memset(mb.cache.nonzero_counts + 12, 0, 28);
            mb.i_intra_saved = 2;
            zelk::mb_reconstruct(t.h());
            for (int y = 0; y < 16; y++)
                EXPECT_EQ(0, std::memcmp(recon + 64 + 32 * y, mb.p_fdec[0] + 32 * y, 16)) << kind << " " << iter;
            // Chroma starts at buffer row 19, and 24 bytes span both 8-sample blocks with the
            // 8-sample gap between them. It is not among the saved results, so this compares a
            // second coding.
            for (int y = 0; y < 8; y++)
                EXPECT_EQ(0, std::memcmp(recon + 19 * 32 + 32 * y, mb.p_fdec[1] + 32 * y, 24)) << kind << " " << iter;
            EXPECT_EQ(mb.i_cbp_luma, cbp);
            EXPECT_EQ(0, std::memcmp(nnz + 12, mb.cache.nonzero_counts + 12, 28));
            if (b8) {
                for (int q = 0; q < 4; q++) {
                    // Quarters without a coded bit are left out, since their stored levels have no
                    // meaning to a decoder and may differ after the wipe.
                    if (cbp >> q & 1) {
                        EXPECT_EQ(0, std::memcmp(coefs.luma8x8[q], t.h()->coefs.luma8x8[q], 128)) << q;
                    }
                }
            } else {
                for (int i = 0; i < 16; i++) {
                    // As with the quarters, levels are compared only where the first pass counted
                    // some.
                    if (nnz[zelk::block_cache_index[i]]) {
                        EXPECT_EQ(0, std::memcmp(coefs.block4x4[i], t.h()->coefs.block4x4[i], 32)) << i;
                    }
                }
            }
        }
}

}  // namespace

namespace {

// Prediction equal to the source: no residual.
void exact_prediction(MbContext &t) {
    auto &mb = t.mb();
    for (int i = 0; i < 384; i++)
        mb.fenc_buf[i] = static_cast<uint8_t>(30 + (i * 7) % 200);
    for (int y = 0; y < 16; y++)
        std::memcpy(mb.p_fdec[0] + 32 * y, mb.p_fenc[0] + 16 * y, 16);
    for (int p = 1; p <= 2; p++)
        for (int y = 0; y < 8; y++)
            std::memcpy(mb.p_fdec[p] + 32 * y, mb.p_fenc[p] + 16 * y, 8);
}

// Coded kinds without residual become skips: direct as B-skip, 16x16 list 0 with reference 0
// and the P-skip vector as P-skip; another vector or reference keeps the coded kind.
TEST(MbReconstruct, SkipConversion) {
    struct Case {
        int kind, ref, mvx;
        int expect;
    };
    // The last row shows that a B type other than direct stays coded even with reference 0, a zero
    // vector and no residual.
    const Case cases[] = {
        {zelk::ZELK_MB_B_DIRECT, 0, 0, zelk::ZELK_MB_B_SKIP}, {zelk::ZELK_MB_P_L0, 0, 0, zelk::ZELK_MB_P_SKIP},
        {zelk::ZELK_MB_P_L0, 0, 4, zelk::ZELK_MB_P_L0},       {zelk::ZELK_MB_P_L0, 1, 0, zelk::ZELK_MB_P_L0},
        {zelk::ZELK_MB_B_L0_L0, 0, 0, zelk::ZELK_MB_B_L0_L0},
    };
    for (const Case &c : cases) {
        MbContext t;
        auto &mb = t.mb();
        exact_prediction(t);
        set_qp(t, 20);
        mb.i_type = c.kind;
        mb.i_partition = zelk::ZELK_PART_16X16;
        mb.b_skip_mc_done = 1;
        mb.cache.refs[0][12] = static_cast<int8_t>(c.ref);
        mb.cache.mvs[0][12][0] = static_cast<int16_t>(c.mvx);
        mb.cache.mvs[0][12][1] = 0;
        mb.cache.pskip_mv[0] = mb.cache.pskip_mv[1] = 0;
        zelk::mb_reconstruct(t.h());
        EXPECT_EQ(mb.i_type, c.expect) << c.kind << " " << c.ref << " " << c.mvx;
        // The pattern must be stored as 0 in all cases, including those that keep their coded
        // type.
        EXPECT_EQ(mb.cbps[mb.i_mb_xy], 0);
    }
}

// MBAFF: below a skipped top macroblock of the slice's first pair, a skip is coded (so the
// pair's field decoding flag is written) and not turned back into a skip.
TEST(MbReconstruct, FirstPairBottomSkipIsCoded) {
    for (int top : {zelk::ZELK_MB_P_SKIP, zelk::ZELK_MB_B_SKIP, zelk::ZELK_MB_I16X16})
        for (int kind : {zelk::ZELK_MB_P_SKIP, zelk::ZELK_MB_B_SKIP}) {
            MbContext t;
            auto &mb = t.mb();
            zelk_encoder *h = t.h();
            exact_prediction(t);
            set_qp(t, 20);
            h->sh.b_mbaff = 1;
            h->sh.i_first_mb = 0;
            // With 4 macroblocks per row, address 4 is the first of the second row, so the one
            // above it is 4 - 4 = 0, whose type is set below.
            mb.i_mb_stride = 4;
            mb.i_mb_xy = 4;
            mb.types[0] = static_cast<int8_t>(top);
            mb.i_type = kind;
            mb.b_skip_mc_done = 1;
            mb.cache.refs[0][12] = 0;
            // The vector equals the P-skip vector and there is no residual, so the ordinary skip
            // test would turn the coded type back into a skip.
            mb.cache.mvs[0][12][0] = mb.cache.mvs[0][12][1] = 0;
            mb.cache.pskip_mv[0] = mb.cache.pskip_mv[1] = 0;
            zelk::mb_reconstruct(h);
            const bool coded = top != zelk::ZELK_MB_I16X16;
            // A P skip becomes a 16x16 list 0 macroblock and a B skip becomes direct, the coded
            // types with the same prediction.
            const int expect = !coded ? kind : kind == zelk::ZELK_MB_P_SKIP ? zelk::ZELK_MB_P_L0 : zelk::ZELK_MB_B_DIRECT;
            EXPECT_EQ(mb.i_type, expect) << top << " " << kind;
        }
}

}  // namespace
