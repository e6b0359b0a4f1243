// Decision of a B macroblock: direct prediction and skip, the 16x16 candidates, the 8x8,
// 16x8 and 8x16 partitions, the RD re-ranking, intra against inter and the refinements.
#include <algorithm>
#include <cstring>

#include "analysis/cost_tables.h"
#include "analysis/mv_predict.h"
#include "analysis/partitions.h"
#include "macroblock/mc.h"
#include "macroblock/reconstruct.h"

namespace zelk {

namespace {

// Covers both lists, unlike its namesake in the P flow, since a B macroblock may leave vectors in
// either.
void zero_mv16x16(zelk_encoder *h, int first) {
    zelk_mb_state &mb = h->mb;
    for (int l = 0; l < 2; l++)
        for (int r = first; r < mb.i_ref_count[l]; r++)
            mb.mv16x16[l][r][mb.i_mb_xy][0] = mb.mv16x16[l][r][mb.i_mb_xy][1] = 0;
}

// Distortion of the direct prediction in the reconstruction buffer.
int direct_distortion(zelk_encoder *h) {
    // Expects the direct prediction in p_fdec, so mc_macroblock must have run first. The sum holds
    // distortion alone, without any bit cost.
    zelk_mb_state &mb = h->mb;
    const int chroma = h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[1], 16, mb.p_fdec[1], 32) +
                       h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[2], 16, mb.p_fdec[2], 32);
    int psy = 0;
    if (mb.i_psy_rd) {
        const uint64_t p = h->pixel_ops.hadamard_ac_energy[0](mb.p_fdec[0], 32);
        // The source energy is computed on first use and kept plus one, since rd_source_caches
        // clears the entry to 0 to mean empty.
        if (!mb.fenc_hadamard_cache[0])
            mb.fenc_hadamard_cache[0] = h->pixel_ops.hadamard_ac_energy[0](mb.p_fenc[0], 16) + 1;
        const uint64_t q = mb.fenc_hadamard_cache[0] - 1;
        // Each energy packs two 32-bit sums into one 64-bit value, so the halves are compared
        // separately. Low halves of 500 and 460 and high halves of 300 and 320 give (40 + 20) >> 1
        // = 30.
        const int64_t lo = static_cast<int64_t>(static_cast<uint32_t>(p)) - static_cast<uint32_t>(q);
        const int64_t hi = static_cast<int64_t>(p >> 32) - static_cast<int64_t>(q >> 32);
        psy = static_cast<int>(((lo < 0 ? -lo : lo) + (hi < 0 ? -hi : hi)) >> 1);
        psy = (psy * mb.i_psy_rd * mb.i_psy_rd_lambda + 128) >> 8;
    }
    return h->pixel_ops.ssd[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32) + psy +
           static_cast<int>((static_cast<int64_t>(chroma) * mb.i_chroma_ssd_weight + 128) >> 8);
}

// Judges the kind currently in mb.i_type, so the caller has to store its winner first.
bool allows_8x8_transform(const zelk_mb_state &mb) {
    const int allowed = transform_8x8_allowed[mb.i_type];
    if (allowed == 2) {
        for (int q = 0; q < 4; q++)
            if (mb.i_sub_partition[q] != ZELK_PART_L0_8X8)
                return false;
        return true;
    }
    return allowed == 1;
}

}  // namespace

// Tests direct prediction for a quick skip, then gathers 16x16, 8x8 and half-split candidates,
// re-ranks them by RD if enabled and finally weighs intra. A return of 0 leaves the commit to the
// caller's final_steps, even for the first skip exit; 1 means the skip needs no further steps.
int analyse_b_flow(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    const zelk_params &p = h->param;
    const int lambda = a->i_lambda;
    if (a->i_rd_level > 0)
        rd_source_caches(h, a->i_rd_level >= 2);
    mb.i_type = ZELK_MB_B_SKIP;

    int skip = 0;
    if (mb.b_direct_auto_write) {
        int ok_first = 0;
        // Tries both direct modes, the other one first. Two flips restore the slice's own mode, so
        // the vectors and prediction left behind belong to it.
        for (int pass = 0; pass < 2; pass++) {
            h->sh.b_direct_spatial_mv_pred ^= 1;
            int changed = 1;
            // The second pass asks whether the vectors changed, but only if the first mode was
            // usable. If nothing changed, the prediction and the skip result of the first pass
            // still hold and are not recomputed.
            a->b_direct_ok = predict_direct(h, pass == 1 && ok_first ? &changed : nullptr);
            if (pass == 0)
                ok_first = a->b_direct_ok;
            if (a->b_direct_ok) {
                if (changed) {
                    mc_macroblock(h);
                    skip = mb_skip_check(h, true);
                }
                // Counts a vote for a mode when it allows a skip, in slot 1 for spatial and slot 0
                // for the other mode.
                h->stat.frame.i_direct_votes[h->sh.b_direct_spatial_mv_pred ? 1 : 0] += skip;
            } else {
                skip = 0;
            }
        }
    } else {
        a->b_direct_ok = predict_direct(h, nullptr);
    }

    a->b_skip_likely = 0;
    int skip_cost = ZELK_COST_MAX;
    if (a->b_direct_ok) {
        // In automatic mode the loop above has already left the prediction in p_fdec.
        if (!mb.b_direct_auto_write)
            mc_macroblock(h);
        if (a->i_rd_level > 0) {
            skip_cost = direct_distortion(h);
            // Skips when the distortion is at most about six lambda2 units: a lambda2 of 2322
            // gives (13932 + 128) >> 8 = 54. This overrides any skip found by the loop.
            skip = mb.b_skip_mc_done = skip_cost <= (6 * a->i_lambda2 + 128) >> 8;
        } else if (!mb.b_direct_auto_write) {
            a->b_skip_likely = mb_skip_check(h, true);
            // Below sub-pel level 3 the check is final. From there on it is only a hint, and the
            // searches still run.
            if (p.analyse.i_subme < 3)
                skip = a->b_skip_likely;
        }
    } else {
        skip = 0;
    }
    if (skip) {
        zero_mv16x16(h, 0);
        mb.i_type = ZELK_MB_B_SKIP;
        return 0;
    }

    // The searches below may replace the direct prediction, so it no longer counts as done.
    mb.b_skip_mc_done = 0;
    mb.i_type = ZELK_MB_B_DIRECT;
    a->mv_cost = h->cost_mv[lambda];
    const int active[2] = {h->sh.i_num_ref_idx_l0_active, h->sh.i_num_ref_idx_l1_active};
    for (int l = 0; l < 2; l++)
        a->ref_cost[l] = ref_cost_table[lambda][std::clamp(active[l] - 1, 0, 2)];
    if (a->b_direct_ok)
        analyse_b_direct_cost(h, a);

    analyse_b_16x16(h, a);
    if (mb.i_type == ZELK_MB_B_SKIP) {
        zero_mv16x16(h, 1);
        return 1;
    }

    int kind = ZELK_MB_B_L0_L0, partition = ZELK_PART_16X16, cost = a->l0.me16x16.i_cost;
    if (a->l1.me16x16.i_cost < cost)
        kind = ZELK_MB_B_L1_L1, cost = a->l1.me16x16.i_cost;
    if (a->i_cost_bi16x16 < cost)
        kind = ZELK_MB_B_BI_BI, cost = a->i_cost_bi16x16;
    if (a->i_cost_direct16x16 < cost)
        kind = ZELK_MB_B_DIRECT, cost = a->i_cost_direct16x16;

    // RD is run early only if direct is within 1/32 of the best: for a best of 3200, up to 3300. A
    // skip that beats the RD costs of the 16x16 candidates then saves the partition searches.
    if (a->i_rd_level > 0 && a->i_cost_direct16x16 <= static_cast<int>(static_cast<int64_t>(cost) * 33 / 32)) {
        analyse_b_rd(h, a, cost);
        if (skip_cost < a->i_rd_direct16x16 && skip_cost < a->i_rd_bi16x16 && skip_cost < a->l0.i_rd_16x16 &&
            skip_cost < a->l1.i_rd_16x16) {
            mb.i_type = ZELK_MB_B_SKIP;
            // Returning 1 bypasses final_steps, so the commit has to happen here.
            analysis_commit(h, a);
            return 1;
        }
    }

    if (p.analyse.i_inter_partitions & ZELK_ANALYSE_BSUB16x16) {
        if (p.analyse.b_mixed_refs)
            analyse_b_8x8_mixed_refs(h, a);
        else
            analyse_b_8x8(h, a);
        if (a->i_cost_bi8x8 < cost)
            kind = ZELK_MB_B_8X8, partition = ZELK_PART_8X8, cost = a->i_cost_bi8x8;
        analyse_b_halves(h, a, &kind, &partition, &cost);
    }
    mb.i_type = kind;
    mb.i_partition = partition;

    if (a->i_rd_level == 0 && mb.i_subme)
        cost = analyse_b_refine_subpel(h, a, cost);
    // Keeps the pre-RD cost as the limit for the intra searches, while cost changes to RD units
    // below.
    int inter = cost;

    if (a->i_rd_level > 0) {
        analyse_b_rd(h, a, inter);
        // Skip opens the ranking and wins ties. If direct was unavailable its cost is
        // ZELK_COST_MAX, so any candidate with a real RD cost replaces it.
        kind = ZELK_MB_B_SKIP, partition = ZELK_PART_16X16, cost = skip_cost;
        const struct {
            int kind, partition;
            int32_t cost;
        } rd[] = {{ZELK_MB_B_L0_L0, ZELK_PART_16X16, a->l0.i_rd_16x16},
                  {ZELK_MB_B_L1_L1, ZELK_PART_16X16, a->l1.i_rd_16x16},
                  {ZELK_MB_B_BI_BI, ZELK_PART_16X16, a->i_rd_bi16x16},
                  {ZELK_MB_B_DIRECT, ZELK_PART_16X16, a->i_rd_direct16x16},
                  {a->i_type16x8, ZELK_PART_16X8, a->i_rd_bi16x8},
                  {a->i_type8x16, ZELK_PART_8X16, a->i_rd_bi8x16},
                  {ZELK_MB_B_8X8, ZELK_PART_8X8, a->i_rd_bi8x8}};
        for (const auto &c : rd)
            if (c.cost < cost)
                kind = c.kind, partition = c.partition, cost = c.cost;
        mb.i_type = kind;
        mb.i_partition = partition;
    }

    analyse_intra_luma(h, a, inter);
    if (a->i_rd_level > 0) {
        // A skip carries no residual, so there is no transform size to choose for it.
        if (h->pps->b_transform_8x8_mode && allows_8x8_transform(mb) && p.analyse.b_8x8dct &&
            mb.i_type != ZELK_MB_B_SKIP) {
            analysis_commit(h, a);
            mb.b_transform_8x8 ^= 1;
            const int rd8 = analysis_steps.rd_macroblock_cost(h, a->i_lambda2);
            if (rd8 <= cost) {
                if (cost > 0)
                    inter = static_cast<int>(static_cast<int64_t>(inter) * rd8 / cost);
                cost = rd8;
            } else {
                mb.b_transform_8x8 ^= 1;
            }
        }
        // Tighter slack than the 5/4 of the P flow: an inter cost of 800 gives a threshold of 850.
        analyse_intra_rd(h, a, inter * 17 / 16);
    }

    kind = mb.i_type;
    if (a->i_cost_i16x16 < cost)
        kind = ZELK_MB_I16X16, cost = a->i_cost_i16x16;
    if (a->i_cost_i8x8 < cost)
        kind = ZELK_MB_I8X8, cost = a->i_cost_i8x8;
    if (a->i_cost_i4x4 < cost)
        kind = ZELK_MB_I4X4, cost = a->i_cost_i4x4;
    if (a->i_cost_pcm < cost)
        kind = ZELK_MB_PCM, cost = a->i_cost_pcm;
    mb.i_type = kind;
    if (mb_kind_is_intra(kind))
        mb.i_partition = ZELK_PART_16X16;

    if (a->i_rd_level >= 2 && mb_kind_is_intra(kind) && kind != ZELK_MB_PCM && analysis_steps.intra_rd_refine)
        analysis_steps.intra_rd_refine(h, a);
    if (mb.i_subme >= 5 && !mb_kind_is_intra(kind))
        analyse_b_bidir(h, a);
    // Relies on the order of the kind enumeration, where the B kinds with vectors of their own lie
    // between direct and skip. The commit comes first because the refinement works on the
    // committed partition.
    if (a->i_rd_level >= 2 && kind > ZELK_MB_B_DIRECT && kind < ZELK_MB_B_SKIP && analysis_steps.b_rd_refine) {
        analysis_commit(h, a);
        analysis_steps.b_rd_refine(h, a, cost);
    }
    return 0;
}

}  // namespace zelk
