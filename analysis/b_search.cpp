// B macroblocks: the 16x16 searches of both lists with the skip probe and bi-prediction, the
// 8x8 quarters with one reference per list, the 16x8 and 8x16 halves and the RD choice.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "analysis/mv_predict.h"
#include "analysis/partitions.h"

namespace zelk {

// Searches a B macroblock from whole to parts, picks a prediction kind for each part, and measures
// the survivors by rate and distortion. The 16x16 vectors seed the quarters, and the quarters'
// references, vectors and distortions seed the halves. The motion cache is shared working state:
// searches write trial references and chosen motion there so that later blocks predict from them,
// and the commit step writes it again from the stored results. The table below tells for each list
// which partition kinds use it: four list 0 kinds, four list 1 kinds, four using both, then kinds
// using neither.
const uint8_t partition_uses_list[2][17] = {
    {1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};
// Indexed by macroblock kind, with nonzero entries only for the nine two-part combinations. List 0
// twice costs 5 bits, list 0 then list 1 costs 7, and any combination starting with bi costs 9.
const uint8_t b16x8_type_bits[ZELK_MB_KIND_COUNT] = {
    0, 0, 0, 0, 0, 0, 0, 0, 5, 7, 7, 7, 5, 7, 9, 9, 9, 0, 0,
};

// Builds the bi-prediction of the two vectors and returns only its distortion; callers add vector,
// reference and type costs. Block size and source come from m0, so both searches must describe the
// same block.
int bi_metric(zelk_encoder *h, const zelk_motion_search *m0, const zelk_motion_search *m1) {
    static const zelk_weight no_weight = {};
    const int size = m0->i_block_size;
    const int w = block_size_dims[size][0], hgt = block_size_dims[size][1];
    alignas(16) uint8_t pix0[16 * 16], pix1[16 * 16];
    // The strides go in by address and may come back changed, because the returned pointer need
    // not be the buffer passed in. Later code uses p0 with s0 and p1 with s1.
    int s0 = 16, s1 = 16;
    uint8_t *const *r0 = m0->ref_plane, *const *r1 = m1->ref_plane;
    uint8_t *p0 = h->mc_ops.luma_mc_pointer(pix0, &s0, const_cast<uint8_t **>(r0), m0->i_stride[0], m0->mv[0], m0->mv[1],
                                            w, hgt, &no_weight);
    uint8_t *p1 = h->mc_ops.luma_mc_pointer(pix1, &s1, const_cast<uint8_t **>(r1), m1->i_stride[0], m1->mv[0], m1->mv[1],
                                            w, hgt, &no_weight);
    // The average is written over pix0, which may also be its first input. The weight table
    // accounts for the reference pair, so the fetches above use no weight of their own.
    h->mc_ops.bipred_avg[size](pix0, 16, p0, s0, p1, s1, h->mb.bipred_weight_parity[m0->i_ref][m1->i_ref]);
    return h->pixel_ops.mode_cmp[size](m0->src_plane[0], 16, pix0, 16);
}

namespace {

// Searches one reference and keeps it if it beats the best so far. The caller must first set the
// list's best cost to INT_MAX, and successive references of a list share one threshold.
void search_16x16_ref(zelk_encoder *h, zelk_analysis *a, int l, int r, int *threshold) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &g = l ? a->l1 : a->l0;
    alignas(16) zelk_motion_search m;
    memset(&m, 0, sizeof(m));
    analysis_fill_search(h, a, &m, l, r, ZELK_BLOCK_16X16, 0, 0);
    m.i_ref_cost = a->ref_cost[l][r];
    mv_predictor_16x16(h, l, r, m.mvp);
    int16_t mvc[16][2];
    int count = 0;
    mv_search_candidates(h, l, r, mvc, &count);
    motion_search(h, &m, mvc, count, threshold);
    // The reference cost joins after the search so that references compare fairly. Equal totals
    // keep the earlier reference.
    m.i_cost += m.i_ref_cost;
    if (m.i_cost < g.me16x16.i_cost)
        h->mc_ops.copy_aligned_bytes(&g.me16x16, &m, sizeof(m));
    // Kept for each searched reference, winner or not, because the quarter and half searches use
    // slot 0 of their own reference as a starting candidate.
    memcpy(g.mv_candidates[r][0], m.mv, 4);
    memcpy(mb.mv16x16[l][r][mb.i_mb_xy], m.mv, 4);
}

// The probe after reference 0 of list l: 1 when the macroblock may be skipped.
bool skip_probe(zelk_encoder *h, zelk_analysis *a, int l) {
    if (!a->b_skip_likely)
        return false;
    const zelk_analysis_list &g = l ? a->l1 : a->l0;
    const int16_t *d = h->mb.cache.direct_mvs[l][0];
    // The two component differences may sum to at most 1: against direct (5, -2), a found (5, -1)
    // passes and (6, -1) fails. A failure clears the flag, so the probe of the other list then
    // fails without comparing.
    if (abs(g.me16x16.mv[0] - d[0]) + abs(g.me16x16.mv[1] - d[1]) > 1) {
        a->b_skip_likely = 0;
        return false;
    }
    return true;
}

}  // namespace

void analyse_b_16x16(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    int threshold[2] = {INT_MAX, INT_MAX};
    // With a single reference there is nothing to carry over between searches, so no threshold is
    // passed.
    int *th[2] = {mb.i_ref_count[0] > 1 ? &threshold[0] : nullptr, mb.i_ref_count[1] > 1 ? &threshold[1] : nullptr};
    a->l0.me16x16.i_cost = a->l1.me16x16.i_cost = INT_MAX;

    // List 1 first; when its first vector agrees with direct, list 0 runs before the rest of list 1.
    int next1 = 0;
    if (mb.i_ref_count[1] > 0) {
        search_16x16_ref(h, a, 1, 0, th[1]);
        next1 = 1;
        if (!skip_probe(h, a, 1)) {
            // A failed probe finishes list 1 at once. next1 then equals the reference count and
            // the later catch-up loop does nothing.
            for (; next1 < mb.i_ref_count[1]; next1++)
                search_16x16_ref(h, a, 1, next1, th[1]);
        }
    }
    for (int r = 0; r < mb.i_ref_count[0]; r++) {
        search_16x16_ref(h, a, 0, r, th[0]);
        // Getting here with the flag still set means the first vectors searched agree with direct.
        // The skip is committed and the function leaves before any bi cost is computed, so a
        // caller has to look at the type before reading those costs.
        if (r == 0 && skip_probe(h, a, 0)) {
            mb.i_type = ZELK_MB_B_SKIP;
            analysis_commit(h, a);
            return;
        }
    }
    // Has work only when list 1 agreed with direct but list 0 did not.
    for (; next1 < mb.i_ref_count[1]; next1++)
        search_16x16_ref(h, a, 1, next1, th[1]);

    // The bi pair lives in copies so it can move without disturbing the one-list results. They are
    // taken before the type charges below are added.
    h->mc_ops.copy_aligned_bytes(&a->l0.me16x16_bi, &a->l0.me16x16, sizeof(zelk_motion_search));
    h->mc_ops.copy_aligned_bytes(&a->l1.me16x16_bi, &a->l1.me16x16, sizeof(zelk_motion_search));
    zelk_motion_search &b0 = a->l0.me16x16_bi, &b1 = a->l1.me16x16_bi;
    const int ref_costs = a->ref_cost[0][b0.i_ref] + a->ref_cost[1][b1.i_ref];
    a->i_cost_bi16x16 = bi_metric(h, &b0, &b1) + ref_costs + b0.i_cost_mv + b1.i_cost_mv;
    if (b0.mv[0] || b0.mv[1] || b1.mv[0] || b1.mv[1]) {
        // The table is indexed by vector minus predictor and accepts negative indexes. A zero
        // vector with predictor (12, -4) costs mv_cost[-12] + mv_cost[4].
        const int z0 = b0.mv_cost[-b0.mvp[0]] + b0.mv_cost[-b0.mvp[1]];
        const int z1 = b1.mv_cost[-b1.mvp[0]] + b1.mv_cost[-b1.mvp[1]];
        alignas(16) uint8_t pix[16 * 16];
        // Zero vectors need no interpolation, so the first plane of each reference is averaged
        // directly.
        h->mc_ops.bipred_avg[ZELK_BLOCK_16X16](pix, 16, b0.ref_plane[0], b0.i_stride[0], b1.ref_plane[0], b1.i_stride[0],
                                                mb.bipred_weight_parity[b0.i_ref][b1.i_ref]);
        const int c0 = h->pixel_ops.mode_cmp[ZELK_BLOCK_16X16](b0.src_plane[0], 16, pix, 16) + ref_costs + z0 + z1;
        if (c0 < a->i_cost_bi16x16) {
            b0.mv[0] = b0.mv[1] = b1.mv[0] = b1.mv[1] = 0;
            // The vector costs follow the replaced vectors. The i_cost of the copies is left
            // alone, and the cost of the pair is i_cost_bi16x16.
            b0.i_cost_mv = z0;
            b1.i_cost_mv = z1;
            a->i_cost_bi16x16 = c0;
        }
    }
    // Type charges of 3 lambdas for one list and 5 for both. analyse_b_refine_subpel takes the 3
    // off again before refining.
    a->l0.me16x16.i_cost += 3 * a->i_lambda;
    a->l1.me16x16.i_cost += 3 * a->i_lambda;
    a->i_cost_bi16x16 += 5 * a->i_lambda;
}

// Picks the cheapest kind for one quarter, adds its cost to the running total and leaves its
// motion in the cache. The caller must have zeroed the total, charged the one-list costs and
// filled the direct cost of this quarter.
void b_quarter_choose(zelk_encoder *h, zelk_analysis *a, int q, int bi_cost) {
    zelk_mb_state &mb = h->mb;
    int kind = ZELK_PART_L0_8X8, cost = a->l0.me8x8[q].i_cost;
    if (a->l1.me8x8[q].i_cost < cost)
        kind = ZELK_PART_L1_8X8, cost = a->l1.me8x8[q].i_cost;
    if (bi_cost < cost)
        kind = ZELK_PART_BI_8X8, cost = bi_cost;
    // Comparisons are strict in the order list 0, list 1, bi, direct, so direct has to be truly
    // cheaper to win.
    if (a->i_cost_direct8x8[q] < cost)
        kind = ZELK_PART_DIRECT_8X8, cost = a->i_cost_direct8x8[q];
    mb.i_sub_partition[q] = static_cast<uint8_t>(kind);
    a->i_cost_bi8x8 += cost;
    const int pos = quarter_pos(q);
    static const int16_t zero[2] = {0, 0};
    for (int l = 0; l < 2; l++) {
        const zelk_motion_search &m = (l ? a->l1 : a->l0).me8x8[q];
        if (kind == ZELK_PART_DIRECT_8X8) {
            cache_store_ref(h, l, pos, 2, 2, mb.cache.direct_refs[l][q]);
            cache_store_mv(h, l, pos, 2, 2, mb.cache.direct_mvs[l][q]);
        } else if (partition_uses_list[l][kind]) {
            cache_store_ref(h, l, pos, 2, 2, m.i_ref);
            cache_store_mv(h, l, pos, 2, 2, m.mv);
        } else {
            // An unused list gets reference -1 and a zero vector. Otherwise the last trial of the
            // search would stay there and mislead the prediction of later quarters.
            cache_store_ref(h, l, pos, 2, 2, -1);
            cache_store_mv(h, l, pos, 2, 2, zero);
        }
    }
}

void analyse_b_8x8(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    mb.i_partition = ZELK_PART_8X8;
    a->i_cost_bi8x8 = 0;
    for (int q = 0; q < 4; q++) {
        for (int l = 0; l < 2; l++) {
            zelk_analysis_list &g = l ? a->l1 : a->l0;
            zelk_motion_search &m = g.me8x8[q];
            // Each quarter inherits the reference that won the 16x16 search of its list, so one
            // search per list is enough here.
            const int r = g.me16x16.i_ref;
            analysis_fill_search(h, a, &m, l, r, ZELK_BLOCK_8X8, 8 * (q & 1), 8 * (q >> 1));
            m.i_ref_cost = a->ref_cost[l][r];
            cache_store_ref(h, l, quarter_pos(q), 2, 2, r);
            mv_predictor_median(h, l, 4 * q, 2, m.mvp);
            int16_t cand[1][2];
            memcpy(cand[0], g.me16x16.mv, 4);
            motion_search(h, &m, cand, 1, nullptr);
            // Taken before the reference cost is added, so only the vector cost has to come off.
            a->i_distortion8x8[l][q] = m.i_cost - m.i_cost_mv;
            m.i_cost += m.i_ref_cost;
            cache_store_mv(h, l, quarter_pos(q), 2, 2, m.mv);
            // b_halves reads this slot as a starting vector for the half that contains the
            // quarter.
            memcpy(g.mv_candidates[r][q + 1], m.mv, 4);
        }
        const zelk_motion_search &m0 = a->l0.me8x8[q], &m1 = a->l1.me8x8[q];
        const int d = bi_metric(h, &m0, &m1);
        a->i_distortion8x8[2][q] = d;
        const int bi = d + m0.i_cost_mv + m1.i_cost_mv + m0.i_ref_cost + m1.i_ref_cost + 5 * a->i_lambda;
        a->l0.me8x8[q].i_cost += 3 * a->i_lambda;
        a->l1.me8x8[q].i_cost += 3 * a->i_lambda;
        b_quarter_choose(h, a, q, bi);
    }
    a->i_cost_bi8x8 += 9 * a->i_lambda;
}

// Writes the chosen motion of one half into the cache. During the search clear_mvd is 0; when the
// choice is committed it is 1, so that lists without a coded vector leave zero differences for
// context selection.
static void cache_store_b_half(zelk_encoder *h, zelk_analysis *a, bool vertical, int i, int clear_mvd) {
    zelk_mb_cache &c = h->mb.cache;
    const int kind = vertical ? a->i_part8x16[i] : a->i_part16x8[i];
    // The second half starts two columns to the right for 8x16 and two cache rows down for 16x8.
    const int pos = vertical ? CACHE_POS_LUMA + 2 * i : CACHE_POS_LUMA + 2 * CACHE_ROW * i;
    const int w = vertical ? 2 : 4, hgt = vertical ? 4 : 2;
    static const int16_t zero[2] = {0, 0};
    for (int l = 0; l < 2; l++) {
        const zelk_analysis_list &g = l ? a->l1 : a->l0;
        const zelk_motion_search &m = vertical ? g.me8x16[i] : g.me16x8[i];
        if (partition_uses_list[l][kind]) {
            cache_store_ref(h, l, pos, w, hgt, m.i_ref);
            cache_store_mv(h, l, pos, w, hgt, m.mv);
        } else {
            cache_store_ref(h, l, pos, w, hgt, -1);
            cache_store_mv(h, l, pos, w, hgt, zero);
            // A vector difference takes two bytes, so 2 * w bytes cover one row of the half.
            if (clear_mvd)
                for (int y = 0; y < hgt; y++)
                    memset(c.mvds[l][pos + CACHE_ROW * y], 0, 2 * w);
        }
    }
}

void cache_store_16x8_partition(zelk_encoder *h, zelk_analysis *a, int i, int clear_mvd) {
    cache_store_b_half(h, a, false, i, clear_mvd);
}

void cache_store_8x16_partition(zelk_encoder *h, zelk_analysis *a, int i, int clear_mvd) {
    cache_store_b_half(h, a, true, i, clear_mvd);
}

// Searches both halves of one shape and leaves the total cost and type in the analysis structure.
// best is the cost to beat. The quarters and b_estimate_total must have run first, since their
// references, vectors and estimates are used here.
static void b_halves(zelk_encoder *h, zelk_analysis *a, int best, bool vertical) {
    zelk_mb_state &mb = h->mb;
    mb.i_partition = vertical ? ZELK_PART_8X16 : ZELK_PART_16X8;
    int32_t &total = vertical ? a->i_cost_bi8x16 : a->i_cost_bi16x8;
    int32_t *part = vertical ? a->i_part8x16 : a->i_part16x8;
    const int32_t estimate = vertical ? a->i_estimate8x16[1] : a->i_estimate16x8[1];
    total = 0;
    alignas(16) zelk_motion_search m;
    memset(&m, 0, sizeof(m));
    for (int i = 0; i < 2; i++) {
        const int q0 = vertical ? i : 2 * i, q1 = vertical ? i + 2 : 2 * i + 1;
        const int pos = vertical ? CACHE_POS_LUMA + 2 * i : CACHE_POS_LUMA + 2 * CACHE_ROW * i;
        const int w = vertical ? 2 : 4, hgt = vertical ? 4 : 2;
        for (int l = 0; l < 2; l++) {
            zelk_analysis_list &g = l ? a->l1 : a->l0;
            zelk_motion_search &dst = vertical ? g.me8x16[i] : g.me16x8[i];
            dst.i_cost = INT_MAX;
            const int refs[2] = {g.me8x8[q0].i_ref, g.me8x8[q1].i_ref};
            // The half tries the references its two quarters chose, and only one search runs when
            // they agree.
            for (int c = 0; c < (refs[0] == refs[1] ? 1 : 2); c++) {
                const int r = refs[c];
                analysis_fill_search(h, a, &m, l, r, vertical ? ZELK_BLOCK_8X16 : ZELK_BLOCK_16X8, vertical ? 8 * i : 0,
                                     vertical ? 0 : 8 * i);
                m.i_ref_cost = a->ref_cost[l][r];
                // Three starting vectors for this reference: the one of the whole macroblock and
                // those of the two quarters under this half.
                int16_t mvc[3][2];
                memcpy(mvc[0], g.mv_candidates[r][0], 4);
                memcpy(mvc[1], g.mv_candidates[r][q0 + 1], 4);
                memcpy(mvc[2], g.mv_candidates[r][q1 + 1], 4);
                cache_store_ref(h, l, pos, w, hgt, r);
                // The second half is 4x4 block 4 for 8x16 and block 8 for 16x8. As in the quarter
                // search, the reference was cached just before for this prediction.
                mv_predictor_median(h, l, vertical ? 4 * i : 8 * i, w, m.mvp);
                motion_search(h, &m, mvc, 3, nullptr);
                m.i_cost += m.i_ref_cost;
                if (m.i_cost < dst.i_cost)
                    h->mc_ops.copy_aligned_bytes(&dst, &m, sizeof(m));
            }
        }
        const zelk_motion_search &m0 = vertical ? a->l0.me8x16[i] : a->l0.me16x8[i];
        const zelk_motion_search &m1 = vertical ? a->l1.me8x16[i] : a->l1.me16x8[i];
        const int bi = bi_metric(h, &m0, &m1) + m0.i_cost_mv + m1.i_cost_mv + m0.i_ref_cost + m1.i_ref_cost;
        int kind = ZELK_PART_L0_8X8, cost = m0.i_cost;
        if (m1.i_cost < cost)
            kind = ZELK_PART_L1_8X8, cost = m1.i_cost;
        // Bi must win by more than one lambda, but the margin is not part of the recorded cost.
        // With 500 for one list and lambda 4, a bi cost of 497 loses and 495 wins as 495.
        if (bi + a->i_lambda < cost)
            kind = ZELK_PART_BI_8X8, cost = bi;
        part[i] = kind;
        total += cost;
        if (i == 0) {
            // The limit grows by a sixteenth for RD analysis and another for psy-RD: 1600 allows
            // 1600, 1700 or 1800. The product is 64 bits wide because best can be very large.
            const int limit = static_cast<int>(static_cast<int64_t>(best) *
                                               (16 + (a->i_rd_level != 0) + (mb.i_psy_rd != 0)) / 16);
            if (cost + estimate > limit) {
                // The first half plus the estimated second is already too expensive. The maximal
                // cost keeps analyse_b_halves from choosing this shape, and the type is not set.
                total = ZELK_COST_MAX;
                return;
            }
        }
        // The second half predicts from the first, so the final motion of the first must replace
        // the trial entries now.
        cache_store_b_half(h, a, vertical, i, 0);
    }
    const int type = ZELK_MB_B_L0_L0 + 3 * (part[0] >> 2) + (part[1] >> 2);
    (vertical ? a->i_type8x16 : a->i_type16x8) = type;
    total += a->i_lambda * b16x8_type_bits[type];
}

void analyse_b_16x8(zelk_encoder *h, zelk_analysis *a, int best) {
    b_halves(h, a, best, false);
}

void analyse_b_8x16(zelk_encoder *h, zelk_analysis *a, int best) {
    b_halves(h, a, best, true);
}

// Measures real RD costs for candidates whose search cost is close to s. A stored value of
// ZELK_COST_MAX means not measured yet, so a repeated call skips finished ones. The type and
// partition are left at the last candidate measured, and the caller has to set its final choice.
void analyse_b_rd(zelk_encoder *h, zelk_analysis *a, int s) {
    zelk_mb_state &mb = h->mb;
    int (*rd)(zelk_encoder *, int) = analysis_steps.rd_macroblock_cost;
    if (!rd)
        return;
    // The margin is one sixteenth, or two with psy-RD: s = 1600 admits costs up to 1700 or 1800.
    const int t = static_cast<int>(static_cast<int64_t>(s) * (mb.i_psy_rd ? 18 : 17) / 16);
    auto eval = [&](int kind, int partition, int32_t &out) {
        mb.i_type = kind;
        mb.i_partition = partition;
        // The commit has to come first because it puts the candidate's motion where the RD
        // measurement reads it.
        analysis_commit(h, a);
        out = rd(h, a->i_lambda2);
    };
    if (a->b_direct_ok && a->i_rd_direct16x16 == ZELK_COST_MAX) {
        mb.i_type = ZELK_MB_B_DIRECT;
        // Raised for this one measurement and lowered right after, so it does not carry over to
        // the kinds measured next. Direct is not held to the threshold.
        mb.b_skip_mc_done = 1;
        analysis_commit(h, a);
        a->i_rd_direct16x16 = rd(h, a->i_lambda2);
        mb.b_skip_mc_done = 0;
    }
    if (a->l0.i_rd_16x16 == ZELK_COST_MAX && a->l0.me16x16.i_cost <= t)
        eval(ZELK_MB_B_L0_L0, ZELK_PART_16X16, a->l0.i_rd_16x16);
    if (a->l1.i_rd_16x16 == ZELK_COST_MAX && a->l1.me16x16.i_cost <= t)
        eval(ZELK_MB_B_L1_L1, ZELK_PART_16X16, a->l1.i_rd_16x16);
    if (a->i_rd_bi16x16 == ZELK_COST_MAX && a->i_cost_bi16x16 <= t)
        eval(ZELK_MB_B_BI_BI, ZELK_PART_16X16, a->i_rd_bi16x16);
    if (a->i_rd_bi8x8 == ZELK_COST_MAX && a->i_cost_bi8x8 <= t) {
        eval(ZELK_MB_B_8X8, ZELK_PART_8X8, a->i_rd_bi8x8);
        // Committing the split marks its direct quarters in skip_direct. cabac_size_ref_idx reads
        // those marks, so they are cleared before other partitions are measured.
        for (int y = 0; y < 4; y++)
            memset(&mb.cache.skip_direct[CACHE_POS_LUMA + CACHE_ROW * y], 0, 4);
    }
    if (a->i_rd_bi16x8 == ZELK_COST_MAX && a->i_cost_bi16x8 <= t)
        eval(a->i_type16x8, ZELK_PART_16X8, a->i_rd_bi16x8);
    if (a->i_rd_bi8x16 == ZELK_COST_MAX && a->i_cost_bi8x16 <= t)
        eval(a->i_type8x16, ZELK_PART_8X16, a->i_rd_bi8x16);
}

}  // namespace zelk

namespace zelk {

// Puts the stored motion of a split B macroblock into the cache. The result is 1 when the choice
// was an 8x8, 16x8 or 8x16 split and 0 when nothing was written.
int b_commit_split(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_mb_cache &c = mb.cache;
    static const int16_t zero[2] = {0, 0};
    if (mb.i_type == ZELK_MB_B_8X8) {
        for (int q = 0; q < 4; q++) {
            const int pos = quarter_pos(q);
            const int kind = mb.i_sub_partition[q];
            for (int l = 0; l < 2; l++) {
                const zelk_motion_search &m = (l ? a->l1 : a->l0).me8x8[q];
                const bool direct = kind == ZELK_PART_DIRECT_8X8;
                if (direct) {
                    cache_store_ref(h, l, pos, 2, 2, c.direct_refs[l][q]);
                    cache_store_mv(h, l, pos, 2, 2, c.direct_mvs[l][q]);
                } else if (partition_uses_list[l][kind]) {
                    cache_store_ref(h, l, pos, 2, 2, m.i_ref);
                    cache_store_mv(h, l, pos, 2, 2, m.mv);
                } else {
                    cache_store_ref(h, l, pos, 2, 2, -1);
                    cache_store_mv(h, l, pos, 2, 2, zero);
                }
                // No vector difference is coded for a direct quarter or an unused list, so zeros
                // are stored. Stale values would shift the contexts of neighbouring vectors. Each
                // row holds two entries of two bytes.
                if (direct || !partition_uses_list[l][kind])
                    for (int y = 0; y < 2; y++)
                        memset(c.mvds[l][pos + CACHE_ROW * y], 0, 4);
            }
            // The mark makes cabac_size_ref_idx treat the quarter like reference 0 when it picks
            // the context of a neighbour.
            if (kind == ZELK_PART_DIRECT_8X8)
                for (int y = 0; y < 2; y++)
                    memset(&c.skip_direct[pos + CACHE_ROW * y], 1, 2);
        }
        return 1;
    }
    if (mb.i_partition == ZELK_PART_16X8 || mb.i_partition == ZELK_PART_8X16) {
        for (int i = 0; i < 2; i++)
            cache_store_b_half(h, a, mb.i_partition == ZELK_PART_8X16, i, 1);
        return 1;
    }
    return 0;
}

}  // namespace zelk
