// P macroblocks: the 16x16 search over the list-0 references with its early skip, and the
// RD choice between the P candidates whose fast costs came close.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "analysis/analyse.h"
#include "analysis/mv_predict.h"
#include "analysis/partitions.h"
#include "macroblock/reconstruct.h"

namespace zelk {

// Sets the inputs that depend on the reference, i_ref_cost included. The predictor is left to the
// caller, and the vector and costs to the search.
void analysis_fill_search_16x16(zelk_encoder *h, zelk_analysis *a, zelk_motion_search *m, int r) {
    zelk_mb_state &mb = h->mb;
    m->i_block_size = ZELK_BLOCK_16X16;
    m->mv_cost = a->mv_cost;
    m->i_stride[0] = mb.i_plane_stride[0];
    m->i_stride[1] = mb.i_plane_stride[1];
    for (int p = 0; p < 3; p++)
        m->src_plane[p] = mb.p_fenc[p];
    for (int k = 0; k < 5; k++)
        m->ref_plane[k] = mb.ref_planes[0][r][k];
    m->ref_plane[5] = nullptr;
    m->ref_search_plane = mb.ref_planes_weighted[r];
    m->weight = h->sh.weight[r];
    m->integral = mb.ref_integrals[0][r];
    m->i_ref = r;
    m->i_ref_cost = a->ref_cost[0][r];
}

void analyse_p_16x16(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    int halfpel_threshold = INT_MAX;
    // With one reference there is no other half-pel cost to compare with, so the search gets null.
    int *threshold = mb.i_ref_count[0] > 1 ? &halfpel_threshold : nullptr;
    l0.me16x16.i_cost = INT_MAX;
    alignas(16) zelk_motion_search m;
    memset(&m, 0, sizeof(m));
    for (int r = 0; r < mb.i_ref_count[0]; r++) {
        analysis_fill_search_16x16(h, a, &m, r);
        // The search works without the reference cost, so the shared threshold is lowered by it
        // for this reference and raised again afterwards: 1000 with a cost of 30 is passed as 970.
        halfpel_threshold -= m.i_ref_cost;
        mv_predictor_16x16(h, 0, r, m.mvp);
        // A duplicate starts from the vector found for reference 0, which is why reference 0 has
        // to be searched first.
        if (r == mb.i_duplicate_ref) {
            m.mv[0] = l0.mv_candidates[0][0][0];
            m.mv[1] = l0.mv_candidates[0][0][1];
            subpel_refine_short(h, &m, threshold);
        } else {
            int16_t mvc[16][2];
            int count = 0;
            mv_search_candidates(h, 0, r, mvc, &count);
            motion_search(h, &m, mvc, count, threshold);
        }
        // Kept per reference: later macroblocks read it as a spatial candidate, and the
        // mixed-reference 8x8 search as its first one.
        memcpy(mb.mv16x16[0][r][mb.i_mb_xy], m.mv, sizeof(m.mv));
        memcpy(l0.mv_candidates[r][0], m.mv, sizeof(m.mv));

        if (r == 0 && a->b_skip_likely) {
            const int16_t *skip = mb.cache.pskip_mv;
            // The metric without vector cost must be below 300 lambda, so 1200 at lambda 4, and
            // the vector at most one quarter-pel step from the skip vector. The costlier
            // mb_skip_check runs last.
            if (m.i_cost - m.i_cost_mv < 300 * a->i_lambda && abs(m.mv[0] - skip[0]) + abs(m.mv[1] - skip[1]) <= 1 &&
                mb_skip_check(h, false)) {
                ZELK_CHECK(skip[1] <= mb.mv_max_spel[1] || h->i_thread_frames == 1);
                mb.i_type = ZELK_MB_P_SKIP;
                analysis_commit(h, a);
                // On this path l0.me16x16 still has the cost INT_MAX and no result.
                return;
            }
        }
        m.i_cost += m.i_ref_cost;
        halfpel_threshold += m.i_ref_cost;
        // The strict comparison lets the earlier reference win a tie.
        if (m.i_cost < l0.me16x16.i_cost)
            h->mc_ops.copy_aligned_bytes(&l0.me16x16, &m, sizeof(m));
    }
    for (int y = 0; y < 4; y++)
        memset(&mb.cache.refs[0][CACHE_POS_LUMA + CACHE_ROW * y], l0.me16x16.i_ref, 4);
    ZELK_CHECK(l0.me16x16.mv[1] <= mb.mv_max_spel[1] || h->i_thread_frames == 1);
    mb.i_type = ZELK_MB_P_L0;
    if (a->i_rd_level == 0)
        return;

    rd_source_caches(h, a->i_rd_level > 1 || (h->param.analyse.i_inter_partitions & ZELK_ANALYSE_PSUB8x8));
    // A vector equal to the skip vector is priced at once: if no coefficients remain, the
    // macroblock can become a skip. The cost is kept, and analyse_p_rd does not price it again.
    if (l0.me16x16.i_ref == 0 && !memcmp(l0.me16x16.mv, mb.cache.pskip_mv, sizeof(l0.me16x16.mv)) &&
        !a->b_intra_forced) {
        mb.i_partition = ZELK_PART_16X16;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                memcpy(mb.cache.mvs[0][CACHE_POS_LUMA + x + CACHE_ROW * y], l0.me16x16.mv, 4);
        l0.i_rd_16x16 = analysis_steps.rd_macroblock_cost(h, a->i_lambda2);
        if (!mb.i_cbp_luma && !mb.i_cbp_chroma)
            mb.i_type = ZELK_MB_P_SKIP;
    }
}

// Prices the P candidates whose fast cost is close to e. For e = 1000 the partitions may cost up
// to 1250 and 16x16 up to 1500. Afterwards the cost fields hold RD costs, or ZELK_COST_MAX for
// partitions that were too far off.
void analyse_p_rd(zelk_encoder *h, zelk_analysis *a, int e) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    int (*rd)(zelk_encoder *, int) = analysis_steps.rd_macroblock_cost;
    const int t = e * 5 / 4;
    mb.i_type = ZELK_MB_P_L0;
    if (l0.i_rd_16x16 == ZELK_COST_MAX && l0.me16x16.i_cost <= e * 3 / 2) {
        // The partition must be set before analysis_commit and the pricing.
        mb.i_partition = ZELK_PART_16X16;
        analysis_commit(h, a);
        l0.i_rd_16x16 = rd(h, a->i_lambda2);
    }
    if (l0.i_cost_16x8 <= t) {
        mb.i_partition = ZELK_PART_16X8;
        analysis_commit(h, a);
        l0.i_cost_16x8 = rd(h, a->i_lambda2);
    } else {
        l0.i_cost_16x8 = ZELK_COST_MAX;
    }
    if (l0.i_cost_8x16 <= t) {
        mb.i_partition = ZELK_PART_8X16;
        analysis_commit(h, a);
        l0.i_cost_8x16 = rd(h, a->i_lambda2);
    } else {
        l0.i_cost_8x16 = ZELK_COST_MAX;
    }
    if (l0.i_cost_8x8 > t) {
        l0.i_cost_8x8 = ZELK_COST_MAX;
        return;
    }
    mb.i_type = ZELK_MB_P_8X8;
    mb.i_partition = ZELK_PART_8X8;
    // The RD choice per quarter stores its references and vectors in the cache itself, so
    // analysis_commit is needed only without it.
    if ((h->param.analyse.i_inter_partitions & ZELK_ANALYSE_PSUB8x8) && analysis_steps.p_rd_8x8)
        analysis_steps.p_rd_8x8(h, a);
    else
        analysis_commit(h, a);
    l0.i_cost_8x8 = rd(h, a->i_lambda2);
}

}  // namespace zelk
