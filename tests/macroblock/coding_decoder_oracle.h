// The standard's decoding of one macroblock from the encoder's decisions and levels: inverse
// scan, scaling, inverse transforms (or transform bypass with its sample-wise prediction of
// vertical and horizontal intra modes), prediction and construction, into a copy of the
// reconstruction buffer. Intra prediction uses the predictor primitives on the oracle's own
// samples; the prediction of inter macroblocks is the one given.
#pragma once
#include <cstring>

#include "../dsp/h264_decoder_oracle.h"
#include "macroblock/state.h"
#include "coding_context.h"

namespace coding_test {

// Rebuilds one macroblock from the encoder's decisions and levels inside a private copy of the
// reconstruction buffer, so that a test can compare it with the encoder's own samples. Levels
// selected by the coded block pattern and the non-zero counts are unscanned, scaled and inverse
// transformed, then added onto the prediction already lying in the buffer. With lossless coding
// the levels are the residual itself, accumulated along the prediction direction where the mode
// asks for it. Intra decoding writes its own prediction first, while inter decoding needs it in
// the buffer beforehand. Blocks go in coding order because later intra blocks predict from earlier
// reconstructed ones.
constexpr int kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
// Both tables give block positions in units of 4 samples, indexed in coding order. Block 6 is at x
// 2, y 1, so its offset in the 32-byte-stride buffer is 4 * 2 + 128 * 1 = 136, which is 4 rows
// down and 8 samples right.
constexpr int kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

struct MbOracle {
    MbContext &t;
    uint8_t buf[864];  // same layout as fdec_buf
    // Two 32-byte rows precede the luma block, so the row above is at dst - 32. Luma fills rows 2
    // to 17 and the two chroma planes sit side by side from row 19, which leaves row 18 for their
    // upper neighbours.
    uint8_t *luma() { return buf + 64; }
    uint8_t *chroma(int p) { return buf + 19 * 32 + 16 * p; }
    // Whole-macroblock residuals are collected here for intra 16x16 and for chroma, because the
    // bypass accumulation runs across 4x4 block borders there.
    int64_t res_luma[16][16];    // [y][x]
    int64_t res_chroma[2][8][8];

    // The start pointer must address the beginning of a buffer laid out like fdec_buf, not its
    // first luma sample, since 864 bytes are copied. Levels and decisions are read from the
    // context during decoding, so it must still hold them then.
    explicit MbOracle(MbContext &ctx, const uint8_t *start) : t(ctx) { std::memcpy(buf, start, sizeof(buf)); }

    zelk_encoder *h() { return t.h(); }
    // Blocks 0 to 15 are luma; chroma uses 16 + 4 * plane + k. A zero count means the block's
    // levels are not read.
    bool flag(int block) { return h()->mb.cache.nonzero_counts[zelk::block_cache_index[block]] != 0; }

    // Levels in scan order into c[y][x] (4x4).
    static void unscan4(const int16_t *level, int64_t c[4][4], int first) {
        // Positions before first are not written below, so clearing keeps the DC place at zero
        // when only AC levels are unscanned.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                c[y][x] = 0;
        // The level array is indexed by scan position even when first is 1, so AC levels sit in
        // slots 1 to 15. A scan entry stores x before y, hence [1] selects the row.
        for (int k = first; k < 16; k++)
            c[zelk::h264::scan_4x4_frame[k][1]][zelk::h264::scan_4x4_frame[k][0]] = level[k];
    }
    static void unscan8(const int16_t *level, int64_t c[8][8]) {
        // No clearing is needed, because the scan visits each of the 64 positions once.
        for (int k = 0; k < 64; k++)
            c[zelk::h264::scan_8x8_frame[k][1]][zelk::h264::scan_8x8_frame[k][0]] = level[k];
    }
    // Only the remainder of qp selects the norm factor; the full qp goes to the scaling step. For
    // qp 28 the remainder is 4.
    int64_t ls4(int list, int qp, int i, int j) { return t.weight(list, i, j) * oracle::norm_adjust_4x4(qp % 6, i, j); }
    int64_t ls8(int list, int qp, int i, int j) { return t.weight(list, i, j) * oracle::norm_adjust_8x8(qp % 6, i, j); }

    // Residual of a 4x4 block from c; dc, when given, replaces the (0, 0) coefficient after
    // scaling (16x16 luma and chroma).
    void residual4(const int64_t c[4][4], int list, int qp, const int64_t *dc, int64_t r[4][4]) {
        if (h()->mb.b_lossless) {
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    r[i][j] = c[i][j];
            // The block was unscanned without its DC, so the separately decoded one has to be put
            // back here as well.
            if (dc)
                r[0][0] = *dc;
            return;
        }
        int64_t d[4][4];
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                d[i][j] = oracle::scale_4x4(c[i][j], ls4(list, qp, i, j), qp);
        // This DC has already been scaled by its own transform. Inserting it before the loop above
        // would scale it twice.
        if (dc)
            d[0][0] = *dc;
        EXPECT_TRUE(oracle::inverse_transform_4x4(d, r));
    }
    void residual8(const int64_t c[8][8], int list, int qp, int64_t r[8][8]) {
        if (h()->mb.b_lossless) {
            for (int i = 0; i < 8; i++)
                for (int j = 0; j < 8; j++)
                    r[i][j] = c[i][j];
            return;
        }
        int64_t d[8][8];
        for (int i = 0; i < 8; i++)
            for (int j = 0; j < 8; j++)
                d[i][j] = oracle::scale_8x8(c[i][j], ls8(list, qp, i, j), qp);
        EXPECT_TRUE(oracle::inverse_transform_8x8(d, r));
    }

    // Transform-bypass accumulation of vertical (mode 'v') or horizontal ('h') prediction
    // over an n x n area of residual rows with the given stride.
    static void dpcm(int64_t *r, int n, int stride, char mode) {
        // Rising order matters, because each sum uses a neighbour that is already accumulated. A
        // column of 3, 1, -2 becomes 3, 4, 2.
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                if (mode == 'v' && i > 0)
                    r[i * stride + j] += r[(i - 1) * stride + j];
                if (mode == 'h' && j > 0)
                    r[i * stride + j] += r[i * stride + j - 1];
            }
    }

    // The destination must already hold the prediction, which is read and replaced by the
    // constructed sample; a second call would add the residual twice.
    static void add(uint8_t *dst, const int64_t *r, int w, int hgt, int rstride) {
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++)
                dst[32 * y + x] = oracle::construct(dst[32 * y + x], r[y * rstride + x]);
    }

    // ---- Luma ----
    void luma_block4(int i, int list, int qp, int mode_dpcm) {
        int64_t c[4][4] = {}, r[4][4];
        // The pattern has one bit per 8x8 quadrant, so block 13 tests bit 3. If either test fails,
        // the zero block still runs through the residual path.
        if (flag(i) && (h()->mb.i_cbp_luma >> (i >> 2) & 1))
            unscan4(h()->coefs.block4x4[i], c, 0);
        residual4(c, list, qp, nullptr, r);
        if (h()->mb.b_lossless && mode_dpcm)
            dpcm(&r[0][0], 4, 4, static_cast<char>(mode_dpcm));
        add(luma() + 4 * kBlockX[i] + 128 * kBlockY[i], &r[0][0], 4, 4, 4);
    }
    void luma_block8(int q, int list, int qp, int mode_dpcm) {
        int64_t c[8][8] = {}, r[8][8];
        // The count of the quadrant's first 4x4 block stands for the whole 8x8 block.
        if (flag(4 * q) && (h()->mb.i_cbp_luma >> q & 1))
            unscan8(h()->coefs.luma8x8[q], c);
        residual8(c, list, qp, r);
        if (h()->mb.b_lossless && mode_dpcm)
            dpcm(&r[0][0], 8, 8, static_cast<char>(mode_dpcm));
        add(luma() + 8 * (q & 1) + 256 * (q >> 1), &r[0][0], 8, 8, 8);
    }

    // Modes 0 and 1 are vertical and horizontal; other modes return 0, which skips the
    // accumulation.
    static int dpcm_mode_nxn(int mode) { return mode == 0 ? 'v' : mode == 1 ? 'h' : 0; }

    void intra4x4() {
        auto &mb = h()->mb;
        for (int i = 0; i < 16; i++) {
            uint8_t *dst = luma() + 4 * kBlockX[i] + 128 * kBlockY[i];
            const int mode = mb.cache.intra_modes[zelk::block_cache_index[i]];
            // Without top-right samples the last sample above is repeated four times. For block 3
            // this overwrites the bottom row of block 4, which is decoded later and rewritten in
            // full.
            if ((mb.i_avail4[i] & zelk::ZELK_MB_TOP) && !(mb.i_avail4[i] & zelk::ZELK_MB_TOPRIGHT))
                std::memset(dst - 32 + 4, dst[-32 + 3], 4);
            h()->predict_ops.predict_4x4[mode](dst);
            luma_block4(i, 0, mb.i_qp, dpcm_mode_nxn(mode));
        }
    }
    void intra8x8() {
        auto &mb = h()->mb;
        for (int q = 0; q < 4; q++) {
            uint8_t *dst = luma() + 8 * (q & 1) + 256 * (q >> 1);
            const int mode = mb.cache.intra_modes[zelk::block_cache_index[4 * q]];
            alignas(16) uint8_t edge[36];
            // The filtered edge is taken from the oracle's current samples, so this must follow
            // the reconstruction of the preceding quadrants.
            h()->predict_ops.predict_8x8_edge_filter(dst, edge, mb.i_avail8[q], 15);
            h()->predict_ops.predict_8x8[mode](dst, edge);
            luma_block8(q, 4, mb.i_qp, dpcm_mode_nxn(mode));
        }
    }
    void intra16x16() {
        auto &mb = h()->mb;
        const int qp = mb.i_qp;
        // Prediction covers the whole macroblock at once, since it depends on outside neighbours
        // alone; the residual is added in one go at the end.
        h()->predict_ops.predict_16x16[mb.i_intra16x16_pred_mode](luma());
        int64_t c[4][4] = {}, dcy[4][4] = {};
        if (h()->mb.cache.nonzero_counts[zelk::CACHE_POS_LUMA_DC])
            unscan4(h()->coefs.luma_dc, c, 0);
        if (mb.b_lossless) {
            std::memcpy(dcy, c, sizeof(c));
        } else {
            EXPECT_TRUE(oracle::luma_dc(c, ls4(0, qp, 0, 0), qp, dcy));
        }
        for (int i = 0; i < 16; i++) {
            int64_t ac[4][4] = {}, r[4][4];
            // Luma AC is coded for all four quadrants or for none, hence the test against 15. The
            // DC still applies without it, indexed by block position, so block 6 takes dcy[1][2].
            if (mb.i_cbp_luma == 15 && flag(i))
                unscan4(h()->coefs.block4x4[i], ac, 1);
            residual4(ac, 0, qp, &dcy[kBlockY[i]][kBlockX[i]], r);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    res_luma[4 * kBlockY[i] + y][4 * kBlockX[i] + x] = r[y][x];
        }
        // Accumulation must wait until the 16 blocks are gathered, because it continues through
        // the full 16 rows or columns.
        if (mb.b_lossless && mb.i_intra16x16_pred_mode < 2)
            dpcm(&res_luma[0][0], 16, 16, mb.i_intra16x16_pred_mode == 0 ? 'v' : 'h');
        add(luma(), &res_luma[0][0], 16, 16, 16);
    }

    // ---- Chroma ----
    void chroma_residual(bool inter, int dpcm_mode) {
        auto &mb = h()->mb;
        const int qp = mb.i_chroma_qp;
        // Scaling lists 0 and 1 serve intra and inter luma here, lists 2 and 3 intra and inter
        // chroma, with both planes sharing one list.
        const int list = inter ? 3 : 2;
        for (int p = 0; p < 2; p++) {
            int64_t c[2][2] = {}, dcc[2][2] = {};
            // Pattern value 1 carries DC levels alone and 2 carries DC and AC, so DC is read from
            // 1 upwards.
            if (mb.i_cbp_chroma >= 1 && mb.cache.nonzero_counts[zelk::CACHE_POS_U_DC + p]) {
                const int16_t *dc = h()->coefs.chroma_dc[p];
                c[0][0] = dc[0];
                c[0][1] = dc[1];
                c[1][0] = dc[2];
                c[1][1] = dc[3];
            }
            if (mb.b_lossless) {
                std::memcpy(dcc, c, sizeof(c));
            } else {
                EXPECT_TRUE(oracle::chroma_dc(c, ls4(list, qp, 0, 0), qp, dcc));
            }
            for (int k = 0; k < 4; k++) {
                int64_t ac[4][4] = {}, r[4][4];
                if (mb.i_cbp_chroma == 2 && flag(16 + 4 * p + k))
                    unscan4(h()->coefs.block4x4[16 + 4 * p + k], ac, 1);
                residual4(ac, list, qp, &dcc[k >> 1][k & 1], r);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        res_chroma[p][4 * (k >> 1) + y][4 * (k & 1) + x] = r[y][x];
            }
            if (mb.b_lossless && dpcm_mode)
                dpcm(&res_chroma[p][0][0], 8, 8, static_cast<char>(dpcm_mode));
            add(chroma(p), &res_chroma[p][0][0], 8, 8, 8);
        }
    }

    // Decodes an intra macroblock of the context's decision.
    void decode_intra() {
        auto &mb = h()->mb;
        // PCM has no prediction or residual, so the source samples are copied, from rows 16 bytes
        // apart to rows 32 apart.
        if (mb.i_type == zelk::ZELK_MB_PCM) {
            for (int y = 0; y < 16; y++)
                std::memcpy(luma() + 32 * y, mb.p_fenc[0] + 16 * y, 16);
            for (int p = 0; p < 2; p++)
                for (int y = 0; y < 8; y++)
                    std::memcpy(chroma(p) + 32 * y, mb.p_fenc[1 + p] + 16 * y, 8);
            return;
        }
        if (mb.i_type == zelk::ZELK_MB_I4X4)
            intra4x4();
        else if (mb.i_type == zelk::ZELK_MB_I8X8)
            intra8x8();
        else
            intra16x16();
        const int cm = mb.i_chroma_pred_mode;
        for (int p = 0; p < 2; p++)
            h()->predict_ops.predict_chroma[cm](chroma(p));
        // Chroma numbers its modes differently from luma, with 1 horizontal and 2 vertical.
        chroma_residual(false, cm == 1 ? 'h' : cm == 2 ? 'v' : 0);
    }

    // Decodes an inter macroblock whose prediction this buffer holds.
    void decode_inter() {
        auto &mb = h()->mb;
        // A skipped macroblock has no residual, so the prediction in the buffer is already the
        // result.
        if (mb.i_type == zelk::ZELK_MB_P_SKIP || mb.i_type == zelk::ZELK_MB_B_SKIP)
            return;
        for (int q = 0; q < 4; q++) {
            if (mb.b_transform_8x8)
                luma_block8(q, 5, mb.i_qp, 0);
            else
                for (int k = 0; k < 4; k++)
                    luma_block4(4 * q + k, 1, mb.i_qp, 0);
        }
        chroma_residual(true, 0);
    }
};

}  // namespace coding_test
