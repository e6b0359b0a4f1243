// Intra mode search: 16x16, 8x8 and 4x4 luma and chroma by SATD (or SAD) plus mode bits,
// with early exits against the best inter cost, the RD re-ranking of the intra kinds and
// the RD choice of the chosen kind's prediction modes.
#include <algorithm>
#include <cstring>

#include "analysis/analyse.h"
#include "analysis/rd_cost.h"
#include "macroblock/intra_encode.h"
#include "macroblock/residual.h"

namespace zelk {

namespace {

// Picks intra prediction modes in three stages that share the analysis record and the macroblock
// cache. The first scores luma kinds by prediction error plus mode bits, from 16x16 to 8x8 to 4x4,
// and gives up as soon as the cost lies too far above the best inter cost. The second replaces
// those scores by full rate-distortion costs for the kinds still within reach. The last revisits
// single modes of the chosen kind, using the per-mode scores kept by the first stage to limit the
// trials. Blocks are worked through in coding order, because each predicts from the reconstruction
// and modes of earlier ones.
constexpr int AVAIL_ALL = ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT;

// Neighbour class: 0 none, 1 left, 2 top, 3 left and top, 4 also top-left. The full set
// needs all three: a top-left sample without its left or top neighbour is not enough.
int neighbour_class(int avail) {
    if ((avail & AVAIL_ALL) == AVAIL_ALL)
        return 4;
    return avail & (ZELK_MB_LEFT | ZELK_MB_TOP);
}

// Limits on the inter cost by subme level, in halves here and in quarters below: 4 means twice the
// inter cost for 16x16, and 5 means 1.25 times for the smaller blocks.
const uint8_t l16_factor[11] = {2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4};
const uint8_t l4_factor[11] = {4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6};
// Scales a total over k + 1 blocks up to four, in 1/256 units: times 4, times 2, and about 4/3.
const int extrapolate_8x8[3] = {1024, 512, 341};

// ue(v) lengths of the coded 16x16 and chroma modes.
const uint8_t bits_16x16[7] = {1, 3, 3, 5, 3, 3, 3};
const uint8_t bits_chroma[7] = {1, 3, 3, 5, 1, 1, 1};

// The DC variants for missing neighbours are coded as plain DC, so they must be folded before any
// comparison with a predicted mode.
int coded_4x4_mode(int mode) {
    return mode >= ZELK_PRED_4X4_DC_LEFT ? ZELK_PRED_4X4_DC : mode;
}

int subme_index(const zelk_encoder *h) {
    // The clamp keeps the index inside the 11-entry factor tables.
    return std::clamp<int>(h->mb.i_subme, 0, 10);
}

// Shortcut modes after V, H and DC, by candidate list size and whether H scored above V.
int shortcut_modes(int count, bool h_above_v, int8_t out[4]) {
    // Lower scores are better, so h_above_v means the vertical direction fits better and the modes
    // leaning towards vertical are tried. Six candidates mean the top-left sample is missing,
    // which rules out DDR, VR and HD.
    if (count == 6) {
        if (!h_above_v) {
            out[0] = ZELK_PRED_4X4_HU;
            return 1;
        }
        out[0] = ZELK_PRED_4X4_DDL;
        out[1] = ZELK_PRED_4X4_VL;
        return 2;
    }
    if (!h_above_v) {
        out[0] = ZELK_PRED_4X4_DDR;
        out[1] = ZELK_PRED_4X4_HD;
        out[2] = ZELK_PRED_4X4_HU;
        return 3;
    }
    out[0] = ZELK_PRED_4X4_DDL;
    out[1] = ZELK_PRED_4X4_DDR;
    out[2] = ZELK_PRED_4X4_VR;
    out[3] = ZELK_PRED_4X4_VL;
    return 4;
}

// Scores of V, H and DC (three-mode kernels, index = mode) with the bonus on the predicted
// mode; returns whether H scored above V before the bonus.
bool bonus_three(int scores[3], int pred, int lambda) {
    // This is read before the bonus, so that the direction reflects the samples alone and not the
    // cheaper coding of one mode.
    const bool h_above_v = scores[ZELK_PRED_4X4_H] > scores[ZELK_PRED_4X4_V];
    // Only V, H and DC, numbered 0 to 2, have a score here; a predicted mode above them gets its
    // bonus in the callers' loops.
    if (pred <= ZELK_PRED_4X4_DC)
        scores[pred] -= 3 * lambda;
    return h_above_v;
}

// Further modes of a block after the three-mode scoring (or the whole list).
int further_modes(const int8_t *list, int count, bool fast, bool shortcut, bool h_above_v, int8_t out[9]) {
    if (!fast) {
        memcpy(out, list, count);
        return count;
    }
    if (shortcut)
        return shortcut_modes(count, h_above_v, out);
    // Lists of six or nine start with DC, H and V, which the three-mode kernel has already scored.
    memcpy(out, list + 3, count - 3);
    return count - 3;
}

// Scores each available 16x16 mode and keeps both the best and the separate costs; the latter stay
// at ZELK_COST_MAX for modes not tried, which keeps refine_16x16 from trying them. The limit t16
// does not end this search, it only decides whether the plane mode is worth a prediction.
void search_16x16(zelk_encoder *h, zelk_analysis *a, int t16) {
    zelk_mb_state &mb = h->mb;
    const int lambda = a->i_lambda;
    int8_t modes[4];
    const int n = intra_modes_16x16(mb.i_avail_intra, modes);
    for (int i = 0; i < 7; i++)
        a->i_cost_i16x16_mode[i] = ZELK_COST_MAX;
    a->i_cost_i16x16 = ZELK_COST_MAX;
    a->i_mode_i16x16 = modes[0];
    auto take = [&](int mode, int cost) {
        a->i_cost_i16x16_mode[mode] = cost;
        // A tie keeps the mode tried first.
        if (cost < a->i_cost_i16x16) {
            a->i_cost_i16x16 = cost;
            a->i_mode_i16x16 = mode;
        }
    };
    // With all neighbours present one kernel scores V, H and DC together. Lossless coding has its
    // own predictors and therefore always takes the loop below.
    if (!mb.b_lossless && n == 4) {
        int s[3];
        h->pixel_ops.intra_cmp_3modes_16x16(mb.p_fenc[0], mb.p_fdec[0], s);
        for (int m = 0; m < 3; m++)
            take(m, s[m] + lambda * bits_16x16[m]);
        if (a->i_cost_i16x16 <= t16) {
            h->predict_ops.predict_16x16[ZELK_PRED_16X16_PLANE](mb.p_fdec[0]);
            take(ZELK_PRED_16X16_PLANE,
                 h->pixel_ops.mode_cmp[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32) + 5 * lambda);
        }
    } else {
        for (int i = 0; i < n; i++) {
            const int m = modes[i];
            if (mb.b_lossless)
                predict_16x16_lossless(h, m);
            else
                h->predict_ops.predict_16x16[m](mb.p_fdec[0]);
            take(m, h->pixel_ops.mode_cmp[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32) +
                        lambda * bits_16x16[m]);
        }
    }
    // The B slice surcharge is added after the choice, so the per-mode costs do not contain it.
    if (h->sh.i_type == ZELK_SLICE_B)
        a->i_cost_i16x16 += 9 * lambda;
}

// Returns the partial or full 8x8 total (extrapolated when the search stopped early).
int search_8x8(zelk_encoder *h, zelk_analysis *a, int e) {
    zelk_mb_state &mb = h->mb;
    const int lambda = a->i_lambda;
    const bool satd = h->pixel_ops.mode_cmp[ZELK_BLOCK_16X16] == h->pixel_ops.satd[ZELK_BLOCK_16X16];
    // When the mode metric is SATD, 8x8 blocks are compared with the 8x8 transform metric sa8d,
    // which is closer to the transform they will use.
    const pixel_cmp_fn metric = satd ? h->pixel_ops.sa8d[ZELK_BLOCK_8X8] : h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8];
    // With rate-distortion analysis on, the total is needed for the later ranking, so the search
    // is not cut short.
    const int t8 = a->i_rd_level ? ZELK_COST_MAX : std::min(a->i_cost_i16x16, e);
    mb.i_cbp_luma = 0;
    // Fixed costs come first. Each block later adds 7 lambda, or 4 when its mode is the predicted
    // one.
    int total = 4 * lambda + (h->sh.i_type == ZELK_SLICE_B ? 9 * lambda : 0);
    for (int m = 0; m < 12; m++)
        for (int k = 0; k < 4; k++)
            a->i_cost_i8x8_mode[m][k] = ZELK_COST_MAX;
    // Declared outside the loop because its final value tells how many blocks the total covers.
    int k = 0;
    for (;; k++) {
        const uint8_t *fenc = mb.p_fenc[0] + residual::enc_offset8(k);
        uint8_t *fdec = mb.p_fdec[0] + residual::dec_offset8(k);
        const int pos = block_cache_index[4 * k];
        const int pred = intra_predicted_mode(h, pos);
        alignas(16) uint8_t edge[36];
        // 8x8 prediction works from filtered neighbour samples, so the edge is prepared once and
        // shared by all modes of the block.
        h->predict_ops.predict_8x8_edge_filter(fdec, edge, mb.i_avail8[k], 15);
        int8_t list[9], rest[9];
        const int count = intra_modes_4x4(mb.i_avail8[k], list);
        int best = ZELK_COST_MAX, best_mode = list[0];
        auto take = [&](int mode, int cost) {
            a->i_cost_i8x8_mode[mode][k] = cost;
            if (cost < best) {
                best = cost;
                best_mode = mode;
            }
        };
        const bool fast = !mb.b_lossless && count >= 6;
        bool h_above_v = false;
        if (fast) {
            int s[3];
            h->pixel_ops.intra_cmp_3modes_8x8(fenc, edge, s);
            h_above_v = bonus_three(s, pred, lambda);
            // DC goes first, so it wins ties against H and V.
            take(ZELK_PRED_8X8_DC, s[ZELK_PRED_8X8_DC] + 4 * lambda);
            take(ZELK_PRED_8X8_H, s[ZELK_PRED_8X8_H] + 4 * lambda);
            take(ZELK_PRED_8X8_V, s[ZELK_PRED_8X8_V] + 4 * lambda);
        }
        const int n = further_modes(list, count, fast, a->b_quick_intra >= a->i_rd_level, h_above_v, rest);
        for (int i = 0; i < n; i++) {
            if (best < 0 && a->i_rd_level <= 1)
                break;
            const int m = rest[i];
            if (mb.b_lossless)
                predict_8x8_lossless(h, fdec, k, m, edge);
            else
                h->predict_ops.predict_8x8[m](fdec, edge);
            int s = metric(fenc, 16, fdec, 32);
            // The predicted mode is cheaper to code, which is worth 3 lambda here just as in
            // bonus_three.
            if (coded_4x4_mode(m) == pred)
                s -= 3 * lambda;
            take(m, s + 4 * lambda);
        }
        a->i_mode_i8x8[k] = best_mode;
        total += best + 3 * lambda;
        // Block 3 leaves before it is encoded, as no later block depends on it. The copies saved
        // below therefore hold finished results for blocks 0 to 2 only.
        if (total > t8 || k == 3)
            break;
        // The buffer holds whichever mode was tried last, so the winner is predicted again and
        // then encoded, which gives the next blocks real reconstructed neighbours.
        if (mb.b_lossless)
            predict_8x8_lossless(h, fdec, k, best_mode, edge);
        else
            h->predict_ops.predict_8x8[best_mode](fdec, edge);
        mb_encode_block8x8(h, k, a->i_qp);
        const int8_t m8 = static_cast<int8_t>(best_mode);
        // Later blocks derive their predicted mode from these entries.
        mb.cache.intra_modes[pos] = mb.cache.intra_modes[pos + 1] = m8;
        mb.cache.intra_modes[pos + 8] = mb.cache.intra_modes[pos + 9] = m8;
    }
    if (k == 3) {
        a->i_cost_i8x8 = total;
        // Keeps the reconstruction, non-zero counts and cbp of this search, since the 4x4 search
        // reuses the same buffers; level 2 keeps the coefficients as well.
        if (mb.i_intra_saved) {
            for (int y = 0; y < 16; y++)
                memcpy(mb.i8x8_recon_save + 16 * y, mb.p_fdec[0] + 32 * y, 16);
            for (int r = 0; r < 4; r++)
                memcpy(&mb.i8x8_nnz_save[r], &mb.cache.nonzero_counts[12 + 8 * r], 4);
            mb.i8x8_cbp_save = mb.i_cbp_luma;
            if (mb.i_intra_saved == 2)
                memcpy(mb.i8x8_coefs_save, h->coefs.luma8x8, sizeof(mb.i8x8_coefs_save));
        }
        return total;
    }
    // An unfinished search must not be chosen, so its stored cost is the maximum while the caller
    // gets an estimate. A total of 1000 after two blocks returns 1000 * 512 >> 8 = 2000. The
    // product is formed in 64 bits to avoid overflow.
    a->i_cost_i8x8 = ZELK_COST_MAX;
    return static_cast<int>((static_cast<int64_t>(total) * extrapolate_8x8[k]) >> 8);
}

void search_4x4(zelk_encoder *h, zelk_analysis *a, int e) {
    zelk_mb_state &mb = h->mb;
    const int lambda = a->i_lambda;
    mb.i_cbp_luma = 0;
    int total = 40 * lambda + (h->sh.i_type == ZELK_SLICE_B ? 9 * lambda : 0);
    // The limit is the best cost so far of inter, 8x8 and 16x16. With rate-distortion analysis it
    // is loosened to 10/8, or 9/8 with b_quick_intra set to 1: 800 becomes 1000 or 900. It is 64
    // bits wide because a limit near ZELK_COST_MAX is multiplied here.
    int64_t t4 = std::min({e, a->i_cost_i8x8, a->i_cost_i16x16});
    if (a->i_rd_level)
        t4 = t4 * (10 - a->b_quick_intra) / 8;
    for (int k = 0; k < 16; k++) {
        const uint8_t *fenc = mb.p_fenc[0] + residual::enc_offset4(k);
        uint8_t *fdec = mb.p_fdec[0] + residual::dec_offset4(k);
        const int pos = block_cache_index[k];
        const int pred = intra_predicted_mode(h, pos);
        const int avail = mb.i_avail4[k];
        // Some modes read four samples to the upper right. When these are not available the last
        // sample above is repeated there, in the decode buffer itself, so this must come before
        // any scoring or prediction.
        if ((avail & ZELK_MB_TOP) && !(avail & ZELK_MB_TOPRIGHT))
            memset(fdec - 32 + 4, fdec[-32 + 3], 4);
        int8_t list[9], rest[9];
        const int count = intra_modes_4x4(avail, list);
        int best = ZELK_COST_MAX, best_mode = list[0];
        auto take = [&](int mode, int cost) {
            if (cost < best) {
                best = cost;
                best_mode = mode;
            }
        };
        const bool fast = !mb.b_lossless && count >= 6;
        bool h_above_v = false;
        int n = 0;
        if (fast) {
            int s[3];
            h->pixel_ops.intra_cmp_3modes_4x4(fenc, fdec, s);
            h_above_v = bonus_three(s, pred, lambda);
            take(ZELK_PRED_4X4_DC, s[ZELK_PRED_4X4_DC]);
            take(ZELK_PRED_4X4_H, s[ZELK_PRED_4X4_H]);
            take(ZELK_PRED_4X4_V, s[ZELK_PRED_4X4_V]);
        }
        // A best cost of zero or less already comes from the three-mode kernel at no measurable
        // error beyond the bonus, so the other modes are skipped.
        if (!fast || best > 0)
            n = further_modes(list, count, fast, a->b_quick_intra >= a->i_rd_level, h_above_v, rest);
        for (int i = 0; i < n; i++) {
            const int m = rest[i];
            if (mb.b_lossless)
                predict_4x4_lossless(h, fdec, k, m);
            else
                h->predict_ops.predict_4x4[m](fdec);
            int s = h->pixel_ops.mode_cmp[ZELK_BLOCK_4X4](fenc, 16, fdec, 32);
            if (coded_4x4_mode(m) == pred) {
                s -= 3 * lambda;
                // The predicted mode with its bonus covering the whole error ends the search of
                // this block.
                if (s <= 0) {
                    best = s;
                    best_mode = m;
                    break;
                }
            }
            take(m, s);
        }
        a->i_mode_i4x4[k] = best_mode;
        total += best + 3 * lambda;
        // The last block is tested before the limit, so a search that gets this far keeps its true
        // total even when that exceeds t4. As in the 8x8 search, the last block is not encoded.
        if (k == 15)
            break;
        if (total > t4) {
            a->i_cost_i4x4 = ZELK_COST_MAX;
            return;
        }
        // The winner is restored and encoded because the following blocks predict from its
        // samples.
        if (mb.b_lossless)
            predict_4x4_lossless(h, fdec, k, best_mode);
        else
            h->predict_ops.predict_4x4[best_mode](fdec);
        mb_encode_block4x4(h, k, a->i_qp);
        mb.cache.intra_modes[pos] = static_cast<int8_t>(best_mode);
    }
    a->i_cost_i4x4 = total;
    // As for 8x8, the saved state is complete except for the last block, here block 15.
    if (mb.i_intra_saved) {
        for (int y = 0; y < 16; y++)
            memcpy(mb.i4x4_recon_save + 16 * y, mb.p_fdec[0] + 32 * y, 16);
        for (int r = 0; r < 4; r++)
            memcpy(&mb.i4x4_nnz_save[r], &mb.cache.nonzero_counts[12 + 8 * r], 4);
        mb.i4x4_cbp_save = mb.i_cbp_luma;
        if (mb.i_intra_saved == 2)
            memcpy(mb.i4x4_coefs_save, h->coefs.block4x4, sizeof(mb.i4x4_coefs_save));
    }
}

}  // namespace

// Lists the modes whose neighbour samples exist and returns their number, which is at least one.
// The first entry is the callers' default, and the order settles ties. Plane needs the top-left
// sample and so appears only in the full class.
int intra_modes_16x16(int avail, int8_t modes[4]) {
    switch (neighbour_class(avail)) {
    case 0:
        modes[0] = ZELK_PRED_16X16_DC_128;
        return 1;
    case ZELK_MB_LEFT:
        modes[0] = ZELK_PRED_16X16_DC_LEFT;
        modes[1] = ZELK_PRED_16X16_H;
        return 2;
    case ZELK_MB_TOP:
        modes[0] = ZELK_PRED_16X16_DC_TOP;
        modes[1] = ZELK_PRED_16X16_V;
        return 2;
    case ZELK_MB_LEFT | ZELK_MB_TOP:
        modes[0] = ZELK_PRED_16X16_V;
        modes[1] = ZELK_PRED_16X16_H;
        modes[2] = ZELK_PRED_16X16_DC;
        return 3;
    default:
        modes[0] = ZELK_PRED_16X16_V;
        modes[1] = ZELK_PRED_16X16_H;
        modes[2] = ZELK_PRED_16X16_DC;
        modes[3] = ZELK_PRED_16X16_PLANE;
        return 4;
    }
}

// The same classes as for 16x16, but with the chroma mode constants, whose numbering differs from
// the luma ones; the two lists must not be swapped.
int intra_modes_chroma(int avail, int8_t modes[4]) {
    switch (neighbour_class(avail)) {
    case 0:
        modes[0] = ZELK_PRED_CHROMA_DC_128;
        return 1;
    case ZELK_MB_LEFT:
        modes[0] = ZELK_PRED_CHROMA_DC_LEFT;
        modes[1] = ZELK_PRED_CHROMA_H;
        return 2;
    case ZELK_MB_TOP:
        modes[0] = ZELK_PRED_CHROMA_DC_TOP;
        modes[1] = ZELK_PRED_CHROMA_V;
        return 2;
    case ZELK_MB_LEFT | ZELK_MB_TOP:
        modes[0] = ZELK_PRED_CHROMA_V;
        modes[1] = ZELK_PRED_CHROMA_H;
        modes[2] = ZELK_PRED_CHROMA_DC;
        return 3;
    default:
        modes[0] = ZELK_PRED_CHROMA_V;
        modes[1] = ZELK_PRED_CHROMA_H;
        modes[2] = ZELK_PRED_CHROMA_DC;
        modes[3] = ZELK_PRED_CHROMA_PLANE;
        return 4;
    }
}

// Shared by 4x4 and 8x8 blocks. Lists of six and nine must begin with DC, H and V in some order,
// because further_modes drops exactly the first three entries after the kernel has scored them.
int intra_modes_4x4(int avail, int8_t modes[9]) {
    static const int8_t none[] = {ZELK_PRED_4X4_DC_128};
    static const int8_t left[] = {ZELK_PRED_4X4_DC_LEFT, ZELK_PRED_4X4_H, ZELK_PRED_4X4_HU};
    static const int8_t top[] = {ZELK_PRED_4X4_DC_TOP, ZELK_PRED_4X4_V, ZELK_PRED_4X4_DDL, ZELK_PRED_4X4_VL};
    static const int8_t both[] = {ZELK_PRED_4X4_DC,  ZELK_PRED_4X4_H,  ZELK_PRED_4X4_V,
                                  ZELK_PRED_4X4_DDL, ZELK_PRED_4X4_VL, ZELK_PRED_4X4_HU};
    static const int8_t all[] = {ZELK_PRED_4X4_DC, ZELK_PRED_4X4_H,  ZELK_PRED_4X4_V,  ZELK_PRED_4X4_DDL, ZELK_PRED_4X4_DDR,
                                 ZELK_PRED_4X4_VR, ZELK_PRED_4X4_HD, ZELK_PRED_4X4_VL, ZELK_PRED_4X4_HU};
    const int8_t *src;
    int n;
    switch (neighbour_class(avail)) {
    case 0: src = none, n = 1; break;
    case ZELK_MB_LEFT: src = left, n = 3; break;
    case ZELK_MB_TOP: src = top, n = 4; break;
    case ZELK_MB_LEFT | ZELK_MB_TOP: src = both, n = 6; break;
    default: src = all, n = 9; break;
    }
    memcpy(modes, src, n);
    return n;
}

// The predicted mode is the smaller of the left and upper modes, after folding the DC variants. If
// either is missing (negative) the result is DC. With H (1) on the left and DC_TOP above, which
// counts as DC (2), the prediction is H.
int intra_predicted_mode(const zelk_encoder *h, int pos) {
    auto coded = [](int m) { return m < 0 ? -1 : coded_4x4_mode(m); };
    const int p = std::min(coded(h->mb.cache.intra_modes[pos - 1]), coded(h->mb.cache.intra_modes[pos - 8]));
    return p < 0 ? ZELK_PRED_4X4_DC : p;
}

void analyse_intra_chroma(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    // A cost below the maximum means chroma was already searched for this macroblock, so repeated
    // commits do no work and leave the mode as it is. The cost has to be reset to ZELK_COST_MAX
    // before a new macroblock.
    if (a->i_cost_chroma < ZELK_COST_MAX)
        return;
    int8_t modes[4];
    const int n = intra_modes_chroma(mb.i_avail_intra, modes);
    int score[7] = {};
    const pixel_cmp_fn cmp = h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8];
    auto score_planes = [&](int m) {
        // One mode serves both planes, so their errors are added before the choice.
        score[m] = cmp(mb.p_fenc[1], 16, mb.p_fdec[1], 32) + cmp(mb.p_fenc[2], 16, mb.p_fdec[2], 32);
    };
    if (!mb.b_lossless && n == 4) {
        int su[3], sv[3];
        h->pixel_ops.intra_cmp_3modes_chroma(mb.p_fenc[1], mb.p_fdec[1], su);
        h->pixel_ops.intra_cmp_3modes_chroma(mb.p_fenc[2], mb.p_fdec[2], sv);
        for (int m = 0; m < 3; m++)
            score[m] = su[m] + sv[m];
        h->predict_ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](mb.p_fdec[1]);
        h->predict_ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](mb.p_fdec[2]);
        score_planes(ZELK_PRED_CHROMA_PLANE);
    } else {
        for (int i = 0; i < n; i++) {
            const int m = modes[i];
            if (mb.b_lossless) {
                predict_chroma_lossless(h, m);
            } else {
                h->predict_ops.predict_chroma[m](mb.p_fdec[1]);
                h->predict_ops.predict_chroma[m](mb.p_fdec[2]);
            }
            score_planes(m);
        }
    }
    // Modes that are not available keep the maximum cost, so a later threshold test rejects them.
    for (int m = 0; m < 7; m++)
        a->i_cost_chroma_mode[m] = ZELK_COST_MAX;
    a->i_mode_chroma = modes[0];
    for (int i = 0; i < n; i++) {
        const int m = modes[i];
        const int cost = score[m] + a->i_lambda * bits_chroma[m];
        a->i_cost_chroma_mode[m] = cost;
        if (cost < a->i_cost_chroma) {
            a->i_cost_chroma = cost;
            a->i_mode_chroma = m;
        }
    }
    mb.i_chroma_pred_mode = a->i_mode_chroma;
}

// The argument e is the best inter cost, which sets the limits for stopping. The kinds run from
// cheap to expensive, and each is reached only if the earlier results leave intra a chance. All
// three costs start at the maximum, so a kind that was not searched cannot win.
void analyse_intra_luma(zelk_encoder *h, zelk_analysis *a, int e) {
    a->i_cost_i16x16 = a->i_cost_i8x8 = a->i_cost_i4x4 = ZELK_COST_MAX;
    const int partitions =
        h->sh.i_type == ZELK_SLICE_I ? h->param.analyse.i_intra_partitions : h->param.analyse.i_inter_partitions;
    const int lvl = subme_index(h);
    // At subme 5 the factor is 4, so 16x16 may cost up to 4 * e / 2 = 2e before the smaller blocks
    // are dropped. Without b_quick_intra there is no such limit.
    const int t16 = a->b_quick_intra ? static_cast<int>((static_cast<int64_t>(l16_factor[lvl]) * e) >> 1)
                                     : ZELK_COST_MAX;
    search_16x16(h, a, t16);
    if (a->i_cost_i16x16 > t16)
        return;

    // The 8x8 modes exist only where the picture parameters allow the 8x8 transform.
    if ((partitions & ZELK_ANALYSE_I8x8) && h->pps->b_transform_8x8_mode) {
        const int total = search_8x8(h, a, e);
        // The better of the 8x8 estimate and 16x16 decides whether 4x4 is tried. At subme 5 an
        // inter cost of 800 gives a limit of 5 * 800 / 4 = 1000.
        if (std::min(total, a->i_cost_i16x16) > static_cast<int>((static_cast<int64_t>(l4_factor[lvl]) * e) >> 2))
            return;
    }
    if (partitions & ZELK_ANALYSE_I4x4)
        search_4x4(h, a, e);
}

// Replaces the search costs of the kinds not above t by rate-distortion costs and marks the rest
// as unusable. Each pricing commits its kind first, so on return mb describes the last kind
// priced, not the best one; the caller has to set the type and commit again.
void analyse_intra_rd(zelk_encoder *h, zelk_analysis *a, int t) {
    zelk_mb_state &mb = h->mb;
    int (*rd)(zelk_encoder *, int) = analysis_steps.rd_macroblock_cost;
    auto cost_of = [&](int kind) {
        mb.i_type = kind;
        analysis_commit(h, a);
        return rd(h, a->i_lambda2);
    };
    a->i_cost_i16x16 = a->i_cost_i16x16 <= t ? cost_of(ZELK_MB_I16X16) : ZELK_COST_MAX;
    // The extra test against the maximum is needed because t itself may be that large, and a kind
    // whose search was abandoned has no valid modes to commit.
    a->i_cost_i4x4 =
        a->i_cost_i4x4 <= t && a->i_cost_i4x4 < ZELK_COST_MAX ? cost_of(ZELK_MB_I4X4) : ZELK_COST_MAX;
    if (a->i_cost_i8x8 <= t && a->i_cost_i8x8 < ZELK_COST_MAX) {
        a->i_cost_i8x8 = cost_of(ZELK_MB_I8X8);
        // Taken right after pricing, while mb still belongs to the 8x8 kind; refine_8x8 starts
        // from this value.
        a->i_cbp_i8x8 = mb.i_cbp_luma;
    } else {
        a->i_cost_i8x8 = ZELK_COST_MAX;
    }
}

namespace {

// Start value for a minimum search, and in refine_8x8 the mark that no mode was tried.
constexpr uint64_t NO_RD_COST = uint64_t{1} << 60;

// Tries the other 16x16 modes whose search cost is within 9/8 of the current one, so 800 admits
// modes up to 900. The starting best is i_cost_i16x16, which must by now be a rate-distortion cost
// from analyse_intra_rd, since it is compared with such costs.
void refine_16x16(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    analysis_commit(h, a);
    const int64_t t = static_cast<int64_t>(a->i_cost_i16x16_mode[a->i_mode_i16x16]) * 9 / 8;
    uint64_t best = static_cast<uint64_t>(a->i_cost_i16x16);
    int8_t modes[4];
    const int n = intra_modes_16x16(mb.i_avail_intra, modes);
    const int current = a->i_mode_i16x16;
    for (int i = 0; i < n; i++) {
        const int m = modes[i];
        // The current mode is skipped because its cost is already the starting best.
        if (m == current || a->i_cost_i16x16_mode[m] > t)
            continue;
        mb.i_intra16x16_pred_mode = m;
        const uint64_t r = static_cast<uint64_t>(analysis_steps.rd_macroblock_cost(h, a->i_lambda2));
        if (r < best) {
            best = r;
            a->i_mode_i16x16 = m;
        }
    }
    // The trials overwrote the mode in mb, so the winner is written back.
    mb.i_intra16x16_pred_mode = a->i_mode_i16x16;
}

void refine_chroma(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    int8_t modes[4];
    const int n = intra_modes_chroma(mb.i_avail_intra, modes);
    if (n < 2)
        return;
    // Only modes below 5/4 of the best search cost are tried: with 400 the limit is 500.
    const int64_t t = static_cast<int64_t>(a->i_cost_chroma) * 5 / 4;
    int8_t candidates[4];
    int count = 0;
    for (int i = 0; i < n; i++)
        if (modes[i] != a->i_mode_chroma && a->i_cost_chroma_mode[modes[i]] < t)
            candidates[count++] = modes[i];
    if (!count)
        return;
    const int lambda_c = qp_lambda2[mb.i_chroma_qp];
    int cbp = mb.i_cbp_chroma;
    // The current mode is priced by the same function as its rivals, so the costs compare like
    // with like.
    uint64_t best = rd_chroma_intra_cost(h, lambda_c, a->i_mode_chroma, 0);
    for (int i = 0; i < count; i++) {
        const int m = candidates[i];
        if (mb.b_lossless) {
            predict_chroma_lossless(h, m);
        } else {
            h->predict_ops.predict_chroma[m](mb.p_fdec[1]);
            h->predict_ops.predict_chroma[m](mb.p_fdec[2]);
        }
        // Once a mode left no chroma residual, the others are priced from their prediction.
        const uint64_t r = rd_chroma_intra_cost(h, lambda_c, m, mb.i_cbp_chroma != 0);
        if (r < best) {
            best = r;
            a->i_mode_chroma = m;
            cbp = mb.i_cbp_chroma;
        }
    }
    // Both fields still hold the last trial's values, and the cbp must match the mode that won.
    mb.i_chroma_pred_mode = a->i_mode_chroma;
    mb.i_cbp_chroma = cbp;
}

// Prices every available mode of every 4x4 block, without a limit from the search, since no
// per-mode 4x4 costs are kept. For each block the winner's samples and non-zero count are held
// aside during the trials, as each trial overwrites them.
void refine_4x4(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    analysis_commit(h, a);
    for (int k = 0; k < 16; k++) {
        uint8_t *fdec = mb.p_fdec[0] + residual::dec_offset4(k);
        const int pos = block_cache_index[k];
        const int avail = mb.i_avail4[k];
        if ((avail & ZELK_MB_TOP) && !(avail & ZELK_MB_TOPRIGHT))
            memset(fdec - 32 + 4, fdec[-32 + 3], 4);
        int8_t list[9];
        const int count = intra_modes_4x4(avail, list);
        uint64_t best = NO_RD_COST;
        uint8_t rows[4][4];
        uint8_t nnz = mb.cache.nonzero_counts[pos];
        for (int i = 0; i < count; i++) {
            const int m = list[i];
            if (mb.b_lossless)
                predict_4x4_lossless(h, fdec, k, m);
            else
                h->predict_ops.predict_4x4[m](fdec);
            const uint64_t r = rd_intra4x4_cost(h, a->i_lambda2, k, m);
            if (r < best) {
                best = r;
                a->i_mode_i4x4[k] = m;
                for (int y = 0; y < 4; y++)
                    memcpy(rows[y], fdec + 32 * y, 4);
                nnz = mb.cache.nonzero_counts[pos];
            }
        }
        // The winner's samples, count and mode must be back in place before the next block, which
        // predicts from them.
        for (int y = 0; y < 4; y++)
            memcpy(fdec + 32 * y, rows[y], 4);
        mb.cache.nonzero_counts[pos] = nnz;
        mb.cache.intra_modes[pos] = static_cast<int8_t>(a->i_mode_i4x4[k]);
    }
}

// Like refine_4x4, but only modes within 11/8 of the chosen mode's search cost are tried: 800
// admits up to 1100. It also carries the luma cbp from block to block.
void refine_8x8(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    analysis_commit(h, a);
    for (int k = 0; k < 4; k++) {
        uint8_t *fdec = mb.p_fdec[0] + residual::dec_offset8(k);
        const int pos = block_cache_index[4 * k];
        const int64_t t = static_cast<int64_t>(a->i_cost_i8x8_mode[a->i_mode_i8x8[k]][k]) * 11 / 8;
        alignas(16) uint8_t edge[36];
        h->predict_ops.predict_8x8_edge_filter(fdec, edge, mb.i_avail8[k], 15);
        int8_t list[9];
        const int count = intra_modes_4x4(mb.i_avail8[k], list);
        uint64_t best = NO_RD_COST;
        int cbp = a->i_cbp_i8x8;
        uint8_t bottom[8], right[7], nnz[2][2];
        for (int i = 0; i < count; i++) {
            const int m = list[i];
            if (a->i_cost_i8x8_mode[m][k] > t)
                continue;
            if (mb.b_lossless)
                predict_8x8_lossless(h, fdec, k, m, edge);
            else
                h->predict_ops.predict_8x8[m](fdec, edge);
            // Each trial starts from the cbp of the blocks decided so far, so that a rejected mode
            // leaves no trace in the next trial.
            mb.i_cbp_luma = a->i_cbp_i8x8;
            const uint64_t r = rd_intra8x8_cost(h, a->i_lambda2, k, m);
            if (r < best) {
                best = r;
                a->i_mode_i8x8[k] = m;
                cbp = mb.i_cbp_luma;
                // Later blocks predict only from the bottom row and right column, so these 15
                // samples are kept instead of all 64. The rest of the block in the buffer is left
                // from the last trial.
                memcpy(bottom, fdec + 32 * 7, 8);
                for (int y = 0; y < 7; y++)
                    right[y] = fdec[32 * y + 7];
                for (int y = 0; y < 2; y++)
                    memcpy(nnz[y], &mb.cache.nonzero_counts[pos + CACHE_ROW * y], 2);
            }
        }
        if (best == NO_RD_COST)
            continue;  // no mode within reach: the block keeps its mode and state
        a->i_cbp_i8x8 = cbp;
        memcpy(fdec + 32 * 7, bottom, 8);
        // Only blocks 0 and 2 have a right-hand neighbour inside the macroblock. The corner sample
        // is already restored with the bottom row.
        if (!(k & 1))
            for (int y = 0; y < 7; y++)
                fdec[32 * y + 7] = right[y];
        for (int y = 0; y < 2; y++)
            memcpy(&mb.cache.nonzero_counts[pos + CACHE_ROW * y], nnz[y], 2);
        // The mode goes to all four entries of the quarter, even if unchanged, for the mode
        // prediction of the next blocks.
        const int8_t m8 = static_cast<int8_t>(a->i_mode_i8x8[k]);
        mb.cache.intra_modes[pos] = mb.cache.intra_modes[pos + 1] = m8;
        mb.cache.intra_modes[pos + 8] = mb.cache.intra_modes[pos + 9] = m8;
    }
}

}  // namespace

// Refines the kind in mb.i_type after analyse_intra_rd has priced it. The 16x16 luma mode goes
// before chroma because its trials price the whole macroblock, while 4x4 and 8x8 price single
// blocks and come after. Their commit leaves the refined chroma mode alone, since
// analyse_intra_chroma returns at once when a chroma cost is known.
void analyse_intra_rd_refine(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    // The saved searches no longer match what the refinement leaves.
    mb.i_intra_saved = 0;
    if (mb.i_type == ZELK_MB_I16X16)
        refine_16x16(h, a);
    refine_chroma(h, a);
    if (mb.i_type == ZELK_MB_I4X4)
        refine_4x4(h, a);
    else if (mb.i_type == ZELK_MB_I8X8)
        refine_8x8(h, a);
}

}  // namespace zelk
