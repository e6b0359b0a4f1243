// Random decided macroblocks of every coded kind over random neighbours, for comparing the
// size estimators with the writers on one state.
#pragma once
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "macroblock/syntax.h"

namespace rd_test {

using namespace zelk;

// Owns an encoder and the per-macroblock arrays it points into. h->sps and h->pps hold the
// addresses of members, so a fixture has to stay where it was constructed.
struct MbFixture {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    std::vector<int8_t> types = std::vector<int8_t>(16, -1), chroma_modes = std::vector<int8_t>(16, 0);
    std::vector<int16_t> cbps = std::vector<int16_t>(16, 0);
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    zelk_sps sps{};
    zelk_pps pps{};
    MbFixture() {
        quant_ops_init(h.get(), 0, &h->quant_ops);
        zigzag_ops_init(0, &h->zigzag_ops, 0);
        mc_ops_init(0, &h->mc_ops);
        h->sps = &sps;
        h->pps = &pps;
        zelk_mb_state &mb = h->mb;
        mb.types = types.data();
        mb.chroma_modes = chroma_modes.data();
        mb.cbps = cbps.data();
        // The 16-entry arrays form a 4x4 grid of macroblocks.
        mb.i_mb_stride = 4;
        mb.p_fenc[0] = mb.fenc_buf;
        // Luma takes the first 256 samples; the second chroma plane starts 8 samples after the
        // first, so the two share rows.
        mb.p_fenc[1] = mb.fenc_buf + 256;
        mb.p_fenc[2] = mb.fenc_buf + 264;
    }
};

// Fills n levels with a random sparse pattern that is never all zero. Positions may repeat, so the
// number of non-zero levels can be below count.
inline void random_levels(std::mt19937 &rng, int16_t *lv, int n, int big) {
    for (int i = 0; i < n; i++)
        lv[i] = 0;
    int count = 1 + rng() % n;
    for (int k = 0; k < count; k++) {
        // Three in four magnitudes are 1 to 3; of the others seven in eight reach up to 80 and the
        // last eighth up to big, so escape codes are exercised without dominating.
        int mag = rng() % 4 ? 1 + rng() % 3 : rng() % 8 ? 1 + rng() % 80 : 1 + rng() % big;
        lv[rng() % n] = (int16_t)(rng() & 1 ? -mag : mag);
    }
    // A final small level, 1 or -1 to -3, guarantees a non-zero entry whatever the earlier draws
    // gave.
    lv[rng() % n] = (int16_t)(rng() & 1 ? 1 : -1 - (int)(rng() % 3));
}

// Fills a decided macroblock of a random coded kind (no skip, no PCM). b_cabac_limits keeps
// the 8x8 transform away from coded luma, whose CABAC size is an estimate (positions that
// share a context are counted from the last one backwards).
inline void random_macroblock(MbFixture &f, std::mt19937 &rng, int slice, bool b_cabac_limits, int big_level) {
    zelk_encoder *h = f.h.get();
    zelk_mb_state &mb = h->mb;
    zelk_mb_cache &c = mb.cache;
    h->sh.i_type = slice;
    h->sh.b_mbaff = rng() % 4 == 0;
    mb.b_interlaced = h->sh.b_mbaff && (rng() & 1);
    // Column 1 and row 1 or 2 give index 5 or 9, so the left and top neighbours always lie inside
    // the grid, even when marked unavailable.
    mb.i_mb_x = 1, mb.i_mb_y = 1 + rng() % 2, mb.i_mb_xy = 5 + 4 * (mb.i_mb_y - 1);
    mb.i_left_xy = mb.i_mb_xy - 1, mb.i_top_xy = mb.i_mb_xy - 4;
    // One time in four there is no previous macroblock.
    mb.i_prev_xy = rng() % 4 ? mb.i_left_xy : -1;
    mb.i_avail = (rng() & 1 ? ZELK_MB_LEFT : 0) | (rng() & 1 ? ZELK_MB_TOP : 0);
    for (auto &t : f.types)
        t = (int8_t)(rng() % 19);
    for (auto &m : f.chroma_modes)
        m = (int8_t)(rng() % 4);
    for (auto &v : f.cbps)
        v = (int16_t)(rng() % 3 ? rng() % 0x800 : 0);
    // An unavailable neighbour has type -1, whatever the grid holds at its index.
    mb.i_type_left = mb.i_avail & ZELK_MB_LEFT ? f.types[mb.i_left_xy] : -1;
    mb.i_type_top = mb.i_avail & ZELK_MB_TOP ? f.types[mb.i_top_xy] : -1;
    mb.i_last_dqp = rng() & 1;
    mb.i_qp = rng() % 52;
    mb.i_last_qp = rng() % 52;
    f.pps.b_transform_8x8_mode = rng() & 1;
    mb.i_ref_count[0] = 1 + rng() % 4;
    mb.i_ref_count[1] = 1 + rng() % 3;

    memset(&c, 0, sizeof c);
    for (auto &n : c.nonzero_counts)
        n = (uint8_t)(rng() % 17);
    for (auto &m : c.intra_modes)
        m = (int8_t)((int)(rng() % 13) - 1);
    for (int l = 0; l < 2; l++)
        for (int p = 0; p < 40; p++) {
            // Reference indices run from -2 to the count minus 1: with 4 references, -2 to 3.
            c.refs[l][p] = (int8_t)((int)(rng() % (mb.i_ref_count[l] + 2)) - 2);
            c.mvs[l][p][0] = (int16_t)((int)(rng() % 200) - 100);
            c.mvs[l][p][1] = (int16_t)((int)(rng() % 200) - 100);
            c.mvds[l][p][0] = (uint8_t)(rng() % 34);
            c.mvds[l][p][1] = (uint8_t)(rng() % 34);
        }
    for (auto &s : c.skip_direct)
        s = (int8_t)(rng() & 1);
    // The caches are 8 entries wide with the left neighbours in column 3, indices 3, 11, 19, 27
    // and 35, the first being the corner above. The marks have to follow the random fill, which
    // would otherwise overwrite them; 0x80 lies outside the random counts of 0 to 16.
    if (!(mb.i_avail & ZELK_MB_LEFT))
        for (int y = 0; y < 5; y++)
            c.nonzero_counts[3 + 8 * y] = 0x80, c.intra_modes[3 + 8 * y] = -1, c.refs[0][3 + 8 * y] = -2,
            c.refs[1][3 + 8 * y] = -2;
    // Five entries, because the one after the four top neighbours belongs to the block above and
    // to the right.
    if (!(mb.i_avail & ZELK_MB_TOP))
        for (int x = 0; x < 5; x++)
            c.nonzero_counts[4 + x] = 0x80, c.intra_modes[4 + x] = -1, c.refs[0][4 + x] = -2, c.refs[1][4 + x] = -2;
    c.i_neighbours_8x8dct = rng() % 3;
    c.i_neighbours_interlaced = rng() % 3;
    // Drawn separately from f.cbps, so the cached and stored neighbour patterns need not agree.
    c.i_cbp_left = mb.i_avail & ZELK_MB_LEFT ? (int)(rng() % 0x800) : -1;
    c.i_cbp_top = mb.i_avail & ZELK_MB_TOP ? (int)(rng() % 0x800) : -1;

    // Kind and partitions.
    static const int b_kinds[] = {ZELK_MB_B_DIRECT, 8, 9, 10, 11, 12, 13, 14, 15, 16, ZELK_MB_B_8X8};
    int kind;
    int r = rng() % 10;
    // Intra slices take only kinds 0 to 2; other slices take them three times in ten.
    if (slice == ZELK_SLICE_I || r < 3)
        kind = (int)(rng() % 3);
    else if (slice == ZELK_SLICE_P)
        kind = rng() % 3 ? ZELK_MB_P_L0 : ZELK_MB_P_8X8;
    else
        kind = b_kinds[rng() % 11];
    mb.i_type = kind;
    mb.i_partition = ZELK_PART_16X16;
    if (kind == ZELK_MB_P_L0 || (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_BI_BI)) {
        static const int parts[] = {ZELK_PART_16X16, ZELK_PART_16X8, ZELK_PART_8X16};
        mb.i_partition = parts[rng() % 3];
        // A single 16x16 partition has one prediction direction, so kinds that mix directions need
        // two partitions.
        if (mb.i_partition == ZELK_PART_16X16 && kind != ZELK_MB_P_L0 && kind != ZELK_MB_B_L0_L0 &&
            kind != ZELK_MB_B_L1_L1 && kind != ZELK_MB_B_BI_BI)
            mb.i_partition = ZELK_PART_16X8;
    } else if (kind == ZELK_MB_P_8X8 || kind == ZELK_MB_B_8X8) {
        mb.i_partition = ZELK_PART_8X8;
        static const int b_subs[] = {ZELK_PART_DIRECT_8X8, ZELK_PART_L0_8X8, ZELK_PART_L1_8X8, ZELK_PART_BI_8X8};
        for (int q = 0; q < 4; q++)
            mb.i_sub_partition[q] = (uint8_t)(kind == ZELK_MB_P_8X8 ? rng() % 4 : b_subs[rng() % 4]);
    }
    // The current macroblock's references and vectors: uniform per 8x8 quarter.
    for (int l = 0; l < 2; l++)
        for (int q = 0; q < 4; q++) {
            // Quarters of one partition share a reference, which later quarters copy from the
            // cache: in 16x8 quarter 1 copies 0 and 3 copies 2, in 8x16 quarter 2 copies 0 and 3
            // copies 1. This relies on q rising, so that the source is already written.
            int ref = mb_kind_is_intra(kind) ? -1 : (int)(rng() % mb.i_ref_count[l]);
            if (mb.i_partition == ZELK_PART_16X16 && q)
                ref = c.refs[l][quarter_cache_index[0]];
            if (mb.i_partition == ZELK_PART_16X8 && (q & 1))
                ref = c.refs[l][quarter_cache_index[q - 1]];
            if (mb.i_partition == ZELK_PART_8X16 && q >= 2)
                ref = c.refs[l][quarter_cache_index[q - 2]];
            for (int k = 0; k < 4; k++) {
                int p = quarter_cache_index[q] + (k & 1) + 8 * (k >> 1);
                c.refs[l][p] = (int8_t)ref;
                // Vectors are drawn for each 4x4 block. One horizontal component in four may reach
                // 2979, which gives large vector differences; the rest stay within -20 to 19.
                c.mvs[l][p][0] = (int16_t)((int)(rng() % 4 ? rng() % 40 : rng() % 3000) - 20);
                c.mvs[l][p][1] = (int16_t)((int)(rng() % 40) - 20);
            }
        }
    // The current macroblock's intra modes.
    for (int i = 0; i < 16; i++)
        c.intra_modes[block_cache_index[i]] = (int8_t)(rng() % 12);
    mb.i_intra16x16_pred_mode = rng() % 7;
    mb.i_chroma_pred_mode = rng() % 7;

    // Transform, cbp, levels and coded flags.
    mb.b_transform_8x8 = 0;
    // Intra 16x16 can signal only all luma quarters coded or none.
    mb.i_cbp_luma = kind == ZELK_MB_I16X16 ? (rng() & 1 ? 15 : 0) : (int)(rng() % 16);
    mb.i_cbp_chroma = rng() % 3;
    // transform_8x8_allowed takes the macroblock state, so the kind and partitions must be settled
    // before this point.
    bool t8_possible = kind == ZELK_MB_I8X8 || (kind != ZELK_MB_I4X4 && kind != ZELK_MB_I16X16 &&
                                                f.pps.b_transform_8x8_mode && transform_8x8_allowed(mb));
    // The 8x8 intra kind exists only with the 8x8 transform enabled, so it overrides the flag
    // drawn earlier.
    if (kind == ZELK_MB_I8X8)
        f.pps.b_transform_8x8_mode = 1;
    if (t8_possible && (kind == ZELK_MB_I8X8 || (rng() & 1)))
        mb.b_transform_8x8 = 1;
    // Clearing the pattern before the levels are drawn also makes every luma coded flag below come
    // out 0, while the transform flag itself stays set.
    if (b_cabac_limits && mb.b_transform_8x8)
        mb.i_cbp_luma = 0;
    // One mode covers a whole 8x8 block, so the first 4x4 entry is copied to the other three.
    if (kind == ZELK_MB_I8X8)
        for (int q = 0; q < 4; q++)
            for (int k = 1; k < 4; k++)
                c.intra_modes[block_cache_index[4 * q + k]] = c.intra_modes[block_cache_index[4 * q]];
    for (int i = 0; i < 16; i++) {
        int p = block_cache_index[i];
        // Block i belongs to quarter i >> 2, so block 5 looks at bit 1. A set bit still leaves
        // each block's flag to chance, and levels are filled in even for blocks flagged as not
        // coded.
        bool coded = (mb.i_cbp_luma >> (i >> 2) & 1) && (rng() & 1);
        c.nonzero_counts[p] = coded;
        // The DC levels of this kind are coded apart, in luma_dc, so the block keeps 15 levels
        // from index 1 and a zero at index 0. Chroma blocks below follow the same layout.
        if (kind == ZELK_MB_I16X16) {
            random_levels(rng, h->coefs.block4x4[i] + 1, 15, big_level);
            h->coefs.block4x4[i][0] = 0;
        } else {
            random_levels(rng, h->coefs.block4x4[i], 16, big_level);
        }
    }
    for (int q = 0; q < 4; q++)
        random_levels(rng, h->coefs.luma8x8[q], 64, big_level);
    for (int i = 16; i < 24; i++) {
        // Chroma AC needs pattern 2, while the chroma DC flags further down accept 1 or 2.
        c.nonzero_counts[block_cache_index[i]] = mb.i_cbp_chroma == 2 && (rng() & 1);
        random_levels(rng, h->coefs.block4x4[i] + 1, 15, big_level);
        h->coefs.block4x4[i][0] = 0;
    }
    random_levels(rng, h->coefs.luma_dc, 16, big_level);
    for (int p = 0; p < 2; p++)
        random_levels(rng, h->coefs.chroma_dc[p], 4, big_level);
    c.nonzero_counts[CACHE_POS_LUMA_DC] = kind == ZELK_MB_I16X16 && (rng() & 1);
    c.nonzero_counts[CACHE_POS_U_DC] = mb.i_cbp_chroma && (rng() & 1);
    c.nonzero_counts[CACHE_POS_V_DC] = mb.i_cbp_chroma && (rng() & 1);
    // Replaces the random entry drawn for this macroblock once its flags are final: luma 15,
    // chroma 2 and a coded luma DC give 15 + 32 + 256 = 303.
    f.cbps[mb.i_mb_xy] = (int16_t)(mb.i_cbp_luma | mb.i_cbp_chroma << 4 | c.nonzero_counts[CACHE_POS_LUMA_DC] << 8);
}

}  // namespace rd_test
