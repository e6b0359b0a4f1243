// RD costs and the psychovisual distortion: the distortion against a direct Hadamard
// computation (with the 64-bit product saturating), the whole-macroblock cost against plain
// SSD plus lambda2 times the writer's own bits, and an evaluation that leaves the live coder
// and the output alone.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#include "analysis/cabac_size.h"
#include "analysis/rd_cost.h"
#include "macroblock/cavlc.h"
#include "macroblock/reconstruct.h"
#include "recording_writer.h"
#include "tests/macroblock/coding_context.h"

using namespace zelk;

namespace {

int hadamard_sign(int i, int j) { return __builtin_popcount(i & j) & 1 ? -1 : 1; }

// Sum of the absolute coefficients of the n x n Hadamard transform of a block (row stride s),
// and its DC coefficient.
int64_t hadamard_abs(const uint8_t *p, int s, int n, int64_t *dc) {
    int64_t sum = 0;
    for (int u = 0; u < n; u++)
        for (int v = 0; v < n; v++) {
            int64_t c = 0;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    c += hadamard_sign(u, y) * hadamard_sign(v, x) * p[y * s + x];
            if (!u && !v)
                *dc = c;
            sum += std::llabs(c);
        }
    return sum;
}

// The source's or reconstruction's AC energy of a w x h block, as the psy term measures it.
void energies(const uint8_t *p, int s, int w, int h, int64_t *e4, int64_t *e8) {
    int64_t s4 = 0, s8 = 0, dc = 0;
    for (int y = 0; y < h; y += 4)
        for (int x = 0; x < w; x += 4)
            s4 += hadamard_abs(p + y * s + x, s, 4, &dc) - std::llabs(dc);
    *e4 = s4;
    if (w >= 8 && h >= 8) {
        for (int y = 0; y < h; y += 8)
            for (int x = 0; x < w; x += 8)
                s8 += hadamard_abs(p + y * s + x, s, 8, &dc) - std::llabs(dc);
    }
    *e8 = s8;
}

int64_t expected_distortion(zelk_encoder *h, int size, int x, int y) {
    static const int W[7] = {16, 16, 8, 8, 8, 4, 4}, H[7] = {16, 8, 16, 8, 4, 8, 4};
    const uint8_t *enc = h->mb.p_fenc[0] + x + 16 * y, *dec = h->mb.p_fdec[0] + x + 32 * y;
    int64_t ssd = 0;
    for (int j = 0; j < H[size]; j++)
        for (int i = 0; i < W[size]; i++)
            ssd += (enc[16 * j + i] - dec[32 * j + i]) * (enc[16 * j + i] - dec[32 * j + i]);
    if (!h->mb.i_psy_rd)
        return ssd;
    int64_t e4, e8, d4, d8, v;
    energies(enc, 16, W[size], H[size], &e4, &e8);
    energies(dec, 32, W[size], H[size], &d4, &d8);
    if (size <= ZELK_BLOCK_8X8) {
        v = (std::llabs((d4 >> 1) - (e4 >> 1)) + std::llabs((d8 >> 2) - (e8 >> 2))) >> 1;
    } else {
        // 4x4 Hadamard sum halved, less half the pixel sum (its DC part).
        auto ac = [&](const uint8_t *p, int s) {
            int64_t sum = 0, pix = 0, dc = 0;
            for (int j = 0; j < H[size]; j += 4)
                for (int i = 0; i < W[size]; i += 4)
                    sum += hadamard_abs(p + j * s + i, s, 4, &dc);
            for (int j = 0; j < H[size]; j++)
                for (int i = 0; i < W[size]; i++)
                    pix += p[j * s + i];
            return (sum >> 1) - (pix >> 1);
        };
        v = std::llabs(ac(dec, 32) - ac(enc, 16));
    }
    const int64_t psy = ((int64_t)h->mb.i_psy_rd_lambda * h->mb.i_psy_rd * v + 128) >> 8;
    return std::min<int64_t>(INT_MAX, ssd + psy);
}

void random_pixels(std::mt19937 &rng, zelk_mb_state &mb, bool flat_recon) {
    for (auto &p : mb.fenc_buf)
        p = (uint8_t)(rng() % 256);
    for (auto &p : mb.fdec_buf)
        p = flat_recon ? 128 : (uint8_t)(rng() % 256);
}

}  // namespace

TEST(PsyDistortion, EqualsDirectHadamard) {
    coding_test::MbContext c;
    zelk_encoder *h = c.h();
    std::mt19937 rng(3);
    static const int W[7] = {16, 16, 8, 8, 8, 4, 4}, H[7] = {16, 8, 16, 8, 4, 8, 4};
    struct Strength {
        int psy_rd, lambda;
    } strengths[] = {{0, 8}, {256, 4}, {51, 91}, {2560, 91}};
    for (const Strength &s : strengths)
        for (int n = 0; n < 6; n++) {
            random_pixels(rng, h->mb, n & 1);
            h->mb.i_psy_rd = s.psy_rd;
            h->mb.i_psy_rd_lambda = s.lambda;
            memset(h->mb.fenc_hadamard_cache, 0, sizeof h->mb.fenc_hadamard_cache);
            memset(h->mb.fenc_satd_cache, 0, sizeof h->mb.fenc_satd_cache);
            for (int size = 0; size < 7; size++)
                for (int y = 0; y < 16; y += H[size])
                    for (int x = 0; x < 16; x += W[size]) {
                        // Twice: the second reads the cached source energy.
                        for (int k = 0; k < 2; k++)
                            ASSERT_EQ(rd_block_distortion(h, size, 0, x, y), expected_distortion(h, size, x, y))
                                << "size " << size << " at " << x << "," << y << " psy " << s.psy_rd;
                    }
            if (!s.psy_rd) {
                for (uint64_t e : h->mb.fenc_hadamard_cache)
                    EXPECT_EQ(e, 0u);  // psy off: the caches stay untouched
            }
            // Chroma is plain SSD whatever the strength.
            int ssd = h->pixel_ops.ssd[ZELK_BLOCK_8X8](h->mb.p_fenc[1], 16, h->mb.p_fdec[1], 32);
            EXPECT_EQ(rd_block_distortion(h, ZELK_BLOCK_8X8, 1, 0, 0), ssd);
        }
}

// A reconstruction equal to the source has psy 0.
TEST(PsyDistortion, ExactReconstructionHasNoTerm) {
    coding_test::MbContext c;
    zelk_encoder *h = c.h();
    std::mt19937 rng(4);
    random_pixels(rng, h->mb, false);
    for (int y = 0; y < 16; y++)
        memcpy(h->mb.p_fdec[0] + 32 * y, h->mb.p_fenc[0] + 16 * y, 16);
    h->mb.i_psy_rd = 2560;
    h->mb.i_psy_rd_lambda = 91;
    memset(h->mb.fenc_hadamard_cache, 0, sizeof h->mb.fenc_hadamard_cache);
    EXPECT_EQ(rd_block_distortion(h, ZELK_BLOCK_16X16, 0, 0, 0), 0);
    EXPECT_EQ(rd_block_distortion(h, ZELK_BLOCK_4X4, 0, 4, 8), 0);
}

namespace {

// An intra 16x16 macroblock (DC_128 prediction, no neighbours) over random source pixels,
// ready for the final encode.
void intra_macroblock(coding_test::MbContext &c, std::mt19937 &rng, int cabac) {
    zelk_encoder *h = c.h();
    zelk_mb_state &mb = h->mb;
    h->param.b_cabac = cabac;
    h->sh.i_type = ZELK_SLICE_I;
    for (auto &p : mb.fenc_buf)
        p = (uint8_t)(rng() % 40 + 100 + (rng() % 8 == 0 ? 100 : 0));
    mb.i_type = ZELK_MB_I16X16;
    mb.i_partition = ZELK_PART_16X16;
    mb.i_intra16x16_pred_mode = ZELK_PRED_16X16_DC_128;
    mb.i_chroma_pred_mode = ZELK_PRED_CHROMA_DC_128;
    mb.i_qp = mb.i_last_qp = 20 + rng() % 10;
    mb.i_chroma_qp = mb.i_qp;
    mb.i_avail = 0;
    mb.i_psy_rd = 0;
    mb.i_chroma_ssd_weight = 256;
    mb.i_intra_saved = 0;
    mb.b_deblock_rd = 0;
    memset(mb.cache.nonzero_counts, 0x80, sizeof mb.cache.nonzero_counts);
    for (int i = 0; i < 16; i++)
        mb.cache.nonzero_counts[block_cache_index[i]] = 0;
    for (int i = 16; i < 24; i++)
        mb.cache.nonzero_counts[block_cache_index[i]] = 0;
    mb.cache.i_cbp_left = mb.cache.i_cbp_top = -1;
}

}  // namespace

// With psy off and chroma weight 256 the macroblock cost is the plain SSD plus lambda2 times
// the bits the writer emits; the live coder and the output stay as they were.
TEST(RdCost, MacroblockIsSsdPlusLambdaBits) {
    rd_size_tables_init();
    for (int cabac = 0; cabac < 2; cabac++) {
        coding_test::MbContext c;
        zelk_encoder *h = c.h();
        zelk_sps sps{};
        zelk_pps pps{};
        sps.i_profile_idc = 100;
        h->sps = &sps;
        h->pps = &pps;
        std::vector<uint8_t> buf(1 << 16);
        std::vector<int8_t> chroma_modes(16, 0);
        h->mb.chroma_modes = chroma_modes.data();
        std::mt19937 rng(9 + cabac);
        for (int n = 0; n < 20; n++) {
            intra_macroblock(c, rng, cabac);
            cabac_init_contexts(&h->cabac, ZELK_SLICE_I, 26, 0);
            cabac_coder_start(&h->cabac, buf.data(), buf.data() + buf.size());
            bits_init(&h->out.bs, buf.data(), (int)buf.size());
            const zelk_cabac live = h->cabac;
            const zelk_bitstream bs = h->out.bs;
            const int lambda2 = n ? (int)(rng() % 200000) : 0;
            const int cost = rd_macroblock_cost(h, lambda2);
            EXPECT_EQ(0, memcmp(&live, &h->cabac, sizeof live)) << "the live coder changed";
            EXPECT_EQ(bs.p, h->out.bs.p);
            EXPECT_EQ(bs.i_left, h->out.bs.i_left);
            EXPECT_EQ(h->mb.i_type, ZELK_MB_I16X16);

            const zelk_mb_state &mb = h->mb;
            int64_t ssd = h->pixel_ops.ssd[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32) +
                          h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[1], 16, mb.p_fdec[1], 32) +
                          h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[2], 16, mb.p_fdec[2], 32);
            int64_t bits;
            if (cabac) {
                alignas(16) zelk_cabac cb = h->cabac;
                cb.i_frac_bits = 0;
                recorded_write_macroblock(h, &cb);
                bits = ((int64_t)cb.i_frac_bits * lambda2 + 32768) >> 16;
            } else {
                // The writer after the cost: the cost left the counts it measured.
                zelk_mb_cache saved = h->mb.cache;
                bits_init(&h->out.bs, buf.data(), (int)buf.size());
                for (int i = 0; i < 24; i++)
                    h->mb.cache.nonzero_counts[block_cache_index[i]] = h->mb.cache.nonzero_counts[block_cache_index[i]] != 0;
                cavlc_write_macroblock(h);
                bits = ((int64_t)bits_position(&h->out.bs) * lambda2 + 128) >> 8;
                h->mb.cache = saved;
            }
            EXPECT_EQ(cost, ssd + bits) << (cabac ? "CABAC" : "CAVLC") << " case " << n;
        }
    }
}
