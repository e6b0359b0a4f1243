// Steps of the B decision that the driver runs itself: the direct cost, the 8x8 quarters with
// a reference per list and quarter, the 16x8/8x16 estimates and searches, the sub-pel and
// bi-directional refinements of the chosen partition, and its RD refinement.
#include <climits>
#include <cstring>

#include "analysis/mv_predict.h"
#include "analysis/partitions.h"
#include "analysis/rd_refine.h"

namespace zelk {

// Scores several ways to code a B macroblock and then sharpens the vectors of the one chosen.
// Results travel through the analysis structure and the macroblock state: direct costs must be
// ready before the quarters are chosen, the quarters' distortions and vectors feed the estimates
// of the halves, and those estimates decide which half searches run. The refinement steps read the
// type and partition already set in the macroblock state, so they come after the decision. The
// direct cost compares the source with whatever p_fdec holds, so the direct prediction has to be
// there first.
void analyse_b_direct_cost(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    a->i_cost_direct16x16 = a->i_lambda;
    if (h->param.analyse.i_inter_partitions & ZELK_ANALYSE_BSUB16x16) {
        for (int i = 0; i < 4; i++) {
            const int x = 8 * (i & 1), y = 8 * (i >> 1);
            const int d = h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](mb.p_fenc[0] + x + 16 * y, 16,
                                                                mb.p_fdec[0] + x + 32 * y, 32);
            a->i_cost_direct16x16 += d;
            // A quarter carries its own lambda because it competes alone in b_quarter_choose,
            // while the 16x16 total carries one. With lambda 4, distortions 100, 120, 90 and 110
            // give a total of 424 and 104 for the first quarter.
            a->i_cost_direct8x8[i] = d + a->i_lambda;
        }
    } else {
        a->i_cost_direct16x16 += h->pixel_ops.mode_cmp[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32);
    }
}

void analyse_b_8x8_mixed_refs(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    int maxref[2];
    for (int l = 0; l < 2; l++) {
        const zelk_analysis_list &g = l ? a->l1 : a->l0;
        maxref[l] = mb.i_ref_count[l] - 1;
        // The reference range is narrowed only when the 16x16 search settled on reference 0 and
        // both neighbour types are above zero; otherwise every reference of the list is tried.
        if (maxref[l] > 0 && g.me16x16.i_ref == 0 && mb.i_type_top > 0 && mb.i_type_left > 0) {
            static const int positions[6] = {3, 4, 6, 8, 11, 27};
            int m = 0;
            for (int p : positions)
                if (mb.cache.refs[l][p] > m)
                    m = mb.cache.refs[l][p];
            // With four references and a highest neighbouring reference of 1, maxref drops from 3
            // to 1 and the loop tries references 0 and 1. Since m starts at 0, negative neighbour
            // entries have no effect.
            maxref[l] = m < maxref[l] ? m : maxref[l];
        }
    }
    mb.i_partition = ZELK_PART_8X8;
    a->i_cost_bi8x8 = 0;
    for (int i = 0; i < 4; i++) {
        alignas(16) zelk_motion_search m;
        memset(&m, 0, sizeof(m));
        for (int l = 0; l < 2; l++) {
            zelk_analysis_list &g = l ? a->l1 : a->l0;
            zelk_motion_search &best = g.me8x8[i];
            best.i_cost = INT_MAX;
            for (int r = 0; r <= maxref[l]; r++) {
                m.i_ref_cost = a->ref_cost[l][r];
                analysis_fill_search(h, a, &m, l, r, ZELK_BLOCK_8X8, 8 * (i & 1), 8 * (i >> 1));
                // The predictor call takes no reference argument, so the candidate reference must
                // be in the cache before it runs.
                cache_store_ref(h, l, quarter_pos(i), 2, 2, r);
                mv_predictor_median(h, l, 4 * i, 2, m.mvp);
                // Slot 0 holds the 16x16 vector for this reference and slots 1 to i those of the
                // earlier quarters, hence i + 1 candidates: quarter 2 gets three.
                motion_search(h, &m, g.mv_candidates[r], i + 1, nullptr);
                m.i_cost += m.i_ref_cost;
                if (m.i_cost < best.i_cost) {
                    h->mc_ops.copy_aligned_bytes(&best, &m, sizeof(m));
                    // The pure distortion is what remains without vector and reference costs: 900
                    // with 40 and 12 leaves 848. half_estimate adds it up under a different vector
                    // cost.
                    a->i_distortion8x8[l][i] = m.i_cost - (m.i_cost_mv + m.i_ref_cost);
                }
                // Stored even when this reference loses, because later quarters and the half
                // searches look up candidates by reference.
                memcpy(g.mv_candidates[r][i + 1], m.mv, 4);
            }
            // Later quarters predict from this quarter's best reference.
            cache_store_ref(h, l, quarter_pos(i), 2, 2, best.i_ref);
            cache_store_mv(h, l, quarter_pos(i), 2, 2, best.mv);
        }
        const zelk_motion_search &m0 = a->l0.me8x8[i], &m1 = a->l1.me8x8[i];
        const int d = bi_metric(h, &m0, &m1);
        a->i_distortion8x8[2][i] = d;
        // The 3 and 5 lambdas for one and two lists equal the number of bins cabac_size_macroblock
        // spends on these quarter types; direct takes one.
        const int bi = d + m0.i_cost_mv + m1.i_cost_mv + m0.i_ref_cost + m1.i_ref_cost + 5 * a->i_lambda;
        a->l0.me8x8[i].i_cost += 3 * a->i_lambda;
        a->l1.me8x8[i].i_cost += 3 * a->i_lambda;
        // Runs after the lambda charges, since it compares the stored one-list costs with bi and
        // direct. It also replaces the cached motion with the chosen kind, which the next quarter
        // then predicts from.
        b_quarter_choose(h, a, i, bi);
    }
    a->i_cost_bi8x8 += 9 * a->i_lambda;
}

// Estimate of one half from its two quarters; returns the cost, kind in *kind.
static int half_estimate(const zelk_analysis *a, int q, int q2, int *kind) {
    int dist[3], mvref[2];
    for (int l = 0; l < 3; l++)
        dist[l] = a->i_distortion8x8[l][q] + a->i_distortion8x8[l][q2];
    for (int l = 0; l < 2; l++) {
        const zelk_analysis_list &g = l ? a->l1 : a->l0;
        // A half sends one vector and reference per list where its two quarters sent two, so their
        // costs are averaged with rounding: 20 + 4 + 30 + 5 = 59 becomes 30.
        mvref[l] = (g.me8x8[q].i_cost_mv + g.me8x8[q].i_ref_cost + g.me8x8[q2].i_cost_mv + g.me8x8[q2].i_ref_cost + 1) >> 1;
    }
    int best = ZELK_COST_MAX;
    *kind = ZELK_PART_L0_8X8;
    // Bi-prediction pays the vector and reference costs of both lists. On equal costs the earlier
    // entry stays, so list 0 wins over list 1 and list 1 over bi.
    const int costs[3] = {dist[0] + mvref[0], dist[1] + mvref[1], dist[2] + mvref[0] + mvref[1]};
    static const int kinds[3] = {ZELK_PART_L0_8X8, ZELK_PART_L1_8X8, ZELK_PART_BI_8X8};
    for (int c = 0; c < 3; c++)
        if (costs[c] < best)
            best = costs[c], *kind = kinds[c];
    return best;
}

int b_estimate_total(zelk_analysis *a, bool vertical) {
    int32_t *est = vertical ? a->i_estimate8x16 : a->i_estimate16x8;
    int kind[2];
    for (int i = 0; i < 2; i++)
        est[i] = vertical ? half_estimate(a, i, i + 2, &kind[i]) : half_estimate(a, 2 * i, 2 * i + 1, &kind[i]);
    // The kinds are 3, 7 and 11 for list 0, list 1 and bi, so shifting by 2 gives 0, 1 and 2. List
    // 1 followed by bi is therefore offset 3 * 1 + 2 = 5.
    const int type = ZELK_MB_B_L0_L0 + 3 * (kind[0] >> 2) + (kind[1] >> 2);
    // The type bits go into the second half's estimate because b_halves adds exactly that entry to
    // the real cost of the first half when it decides whether to go on.
    est[1] += a->i_lambda * b16x8_type_bits[type];
    return est[0] + est[1];
}

void analyse_b_halves(zelk_encoder *h, zelk_analysis *a, int *kind, int *partition, int *cost) {
    zelk_mb_state &mb = h->mb;
    const int total16x8 = b_estimate_total(a, false);
    const int total8x16 = b_estimate_total(a, true);
    // The shape with the lower estimate is searched first so that its result can rule out the
    // other. With a cost of 1000 and estimates of 900 and 950, a first search ending at 920 means
    // the second never runs. A tie starts with 8x16.
    const bool first16x8 = total16x8 < total8x16;
    auto try16x8 = [&] {
        if (total16x8 < *cost) {
            analyse_b_16x8(h, a, *cost);
            if (a->i_cost_bi16x8 < *cost)
                *kind = a->i_type16x8, *partition = ZELK_PART_16X8, *cost = a->i_cost_bi16x8;
        }
    };
    if (first16x8)
        try16x8();
    if (total8x16 < *cost) {
        analyse_b_8x16(h, a, *cost);
        if (a->i_cost_bi8x16 < *cost)
            *kind = a->i_type8x16, *partition = ZELK_PART_8X16, *cost = a->i_cost_bi8x16;
    }
    if (!first16x8)
        try16x8();
    (void)mb;
}

int analyse_b_refine_subpel(zelk_encoder *h, zelk_analysis *a, int cost) {
    zelk_mb_state &mb = h->mb;
    const int lambda3 = 3 * a->i_lambda;
    switch (mb.i_partition) {
    case ZELK_PART_16X16:
        // The type charge is taken off so the refinement works on the search cost alone, and is
        // put back only in the returned value. The bi copies were made before that charge was
        // added, so they need no such step.
        a->l0.me16x16.i_cost -= lambda3;
        a->l1.me16x16.i_cost -= lambda3;
        if (mb.i_type == ZELK_MB_B_L0_L0) {
            subpel_refine_by_level(h, &a->l0.me16x16);
            cost = a->l0.me16x16.i_cost + lambda3;
        } else if (mb.i_type == ZELK_MB_B_L1_L1) {
            subpel_refine_by_level(h, &a->l1.me16x16);
            cost = a->l1.me16x16.i_cost + lambda3;
        } else if (mb.i_type == ZELK_MB_B_BI_BI) {
            subpel_refine_by_level(h, &a->l0.me16x16_bi);
            subpel_refine_by_level(h, &a->l1.me16x16_bi);
        }
        break;
    case ZELK_PART_16X8:
    case ZELK_PART_8X16: {
        const bool v = mb.i_partition == ZELK_PART_8X16;
        for (int i = 0; i < 2; i++) {
            // A bi half passes both tests and has both vectors refined. Half costs carry no
            // per-list type charge, so nothing is subtracted.
            const int part = v ? a->i_part8x16[i] : a->i_part16x8[i];
            if (part != ZELK_PART_L1_8X8)
                subpel_refine_by_level(h, v ? &a->l0.me8x16[i] : &a->l0.me16x8[i]);
            if (part != ZELK_PART_L0_8X8)
                subpel_refine_by_level(h, v ? &a->l1.me8x16[i] : &a->l1.me16x8[i]);
        }
        break;
    }
    case ZELK_PART_8X8:
        for (int i = 0; i < 4; i++) {
            const int part = mb.i_sub_partition[i];
            if (part == ZELK_PART_DIRECT_8X8)
                continue;
            for (int l = 0; l < 2; l++)
                if (partition_uses_list[l][part]) {
                    zelk_motion_search &m = (l ? a->l1 : a->l0).me8x8[i];
                    m.i_cost -= lambda3;
                    subpel_refine_by_level(h, &m);
                }
        }
        break;
    default:
        break;
    }
    // For bi, split and direct choices the incoming cost is returned unchanged, even though
    // vectors may have moved.
    return cost;
}

void analyse_b_bidir(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    auto refine = [&](zelk_motion_search &m0, zelk_motion_search &m1) {
        // The weight depends on the pair of references, so it is looked up for each pair.
        // Single-list parts never get here.
        bidir_refine(h, &m0, &m1, mb.bipred_weight_parity[m0.i_ref][m1.i_ref]);
    };
    switch (mb.i_partition) {
    case ZELK_PART_16X16:
        if (mb.i_type == ZELK_MB_B_BI_BI)
            refine(a->l0.me16x16_bi, a->l1.me16x16_bi);
        break;
    case ZELK_PART_16X8:
        for (int i = 0; i < 2; i++)
            if (a->i_part16x8[i] == ZELK_PART_BI_8X8)
                refine(a->l0.me16x8[i], a->l1.me16x8[i]);
        break;
    case ZELK_PART_8X16:
        for (int i = 0; i < 2; i++)
            if (a->i_part8x16[i] == ZELK_PART_BI_8X8)
                refine(a->l0.me8x16[i], a->l1.me8x16[i]);
        break;
    case ZELK_PART_8X8:
        for (int i = 0; i < 4; i++)
            if (mb.i_sub_partition[i] == ZELK_PART_BI_8X8)
                refine(a->l0.me8x8[i], a->l1.me8x8[i]);
        break;
    default:
        break;
    }
}

void analyse_b_rd_refine(zelk_encoder *h, zelk_analysis *a, int cost) {
    zelk_mb_state &mb = h->mb;
    const int lambda2 = a->i_lambda2;
    // One part of the partition: list 0, list 1 or both, first 4x4 block i4, quarter q.
    auto refine = [&](int part, zelk_motion_search &m0, zelk_motion_search &m1, int i4, int q) {
        if (part == ZELK_PART_L0_8X8)
            subpel_refine_rd(h, &m0, lambda2, i4, 0);
        else if (part == ZELK_PART_L1_8X8)
            subpel_refine_rd(h, &m1, lambda2, i4, 1);
        else if (part == ZELK_PART_BI_8X8)
            bidir_refine_rd(h, &m0, &m1, mb.bipred_weight_parity[m0.i_ref][m1.i_ref], q, lambda2);
    };
    switch (mb.i_partition) {
    case ZELK_PART_16X16:
        if (mb.i_type == ZELK_MB_B_L0_L0) {
            // The refinement starts from the RD cost of the current choice rather than from the
            // search cost stored in this field.
            a->l0.me16x16.i_cost = cost;
            subpel_refine_rd(h, &a->l0.me16x16, lambda2, 0, 0);
        } else if (mb.i_type == ZELK_MB_B_L1_L1) {
            a->l1.me16x16.i_cost = cost;
            subpel_refine_rd(h, &a->l1.me16x16, lambda2, 0, 1);
        } else if (mb.i_type == ZELK_MB_B_BI_BI) {
            refine(ZELK_PART_BI_8X8, a->l0.me16x16_bi, a->l1.me16x16_bi, 0, 0);
        }
        break;
    case ZELK_PART_16X8:
        for (int i = 0; i < 2; i++) {
            // Both quarters covered by the half take its kind before refinement: the lower half
            // sets quarters 2 and 3 and is addressed by 4x4 block 8 and quarter 2.
            mb.i_sub_partition[2 * i] = mb.i_sub_partition[2 * i + 1] = a->i_part16x8[i];
            refine(a->i_part16x8[i], a->l0.me16x8[i], a->l1.me16x8[i], 8 * i, 2 * i);
        }
        break;
    case ZELK_PART_8X16:
        for (int i = 0; i < 2; i++) {
            mb.i_sub_partition[i] = mb.i_sub_partition[i + 2] = a->i_part8x16[i];
            // The right half begins at 4x4 block 4, quarter 1. A direct quarter in the 8x8 case
            // below matches no branch of refine and keeps its motion.
            refine(a->i_part8x16[i], a->l0.me8x16[i], a->l1.me8x16[i], 4 * i, i);
        }
        break;
    case ZELK_PART_8X8:
        for (int q = 0; q < 4; q++)
            refine(mb.i_sub_partition[q], a->l0.me8x8[q], a->l1.me8x8[q], 4 * q, q);
        break;
    default:
        break;
    }
}

}  // namespace zelk
