// P partitions below 16x16: the 8x8 search with one reference or a reference per quarter,
// the 8x4, 4x8 and 4x4 splits of each quarter, the 16x8 and 8x16 searches, the sub-pel
// refinement of the chosen partition without RD, the RD choice of each quarter's split and
// the RD refinement of the chosen partition's vectors.
#include <climits>
#include <cstring>

#include "analysis/analyse.h"
#include "analysis/partitions.h"
#include "analysis/mv_predict.h"
#include "analysis/rd_cost.h"
#include "analysis/rd_refine.h"
#include "common/log.h"

namespace zelk {

// Column and row of each 4x4 block in coding order, counted in blocks: block 6 is at column 2, row
// 1, so at pixel (8, 4).
const uint8_t block4x4_x[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
const uint8_t block4x4_y[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// Points m at the block x, y pixels into the macroblock. It leaves i_ref_cost, mvp and mv alone:
// callers set the first two, and some rely on mv surviving the call.
void analysis_fill_search(zelk_encoder *h, zelk_analysis *a, zelk_motion_search *m, int list, int r, int size,
                          int x, int y) {
    zelk_mb_state &mb = h->mb;
    const int ls = mb.i_plane_stride[0], cs = mb.i_plane_stride[1];
    m->i_block_size = size;
    m->mv_cost = a->mv_cost;
    m->i_stride[0] = ls;
    m->i_stride[1] = cs;
    m->src_plane[0] = mb.p_fenc[0] + x + 16 * y;
    m->src_plane[1] = mb.p_fenc[1] + x / 2 + 16 * (y / 2);
    m->src_plane[2] = mb.p_fenc[2] + x / 2 + 16 * (y / 2);
    for (int k = 0; k < 4; k++)  // half-pel planes are null without sub-pel refinement
        m->ref_plane[k] = mb.ref_planes[list][r][k] ? mb.ref_planes[list][r][k] + x + y * ls : nullptr;
    // Interleaved chroma has two bytes per position, so half the columns still make x bytes, while
    // rows are halved: x = 8, y = 8 moves 8 bytes and 4 rows.
    m->ref_plane[4] = mb.ref_planes[list][r][4] + x + (y / 2) * cs;
    m->ref_plane[5] = nullptr;
    uint16_t *integral = mb.ref_integrals[list][r];
    m->integral = integral ? integral + x + y * ls : nullptr;
    // Only list 0 of P slices is weighted. Without a weighted copy the integer search uses the
    // full-pel plane.
    if (list == 0 && h->sh.i_type == ZELK_SLICE_P) {
        m->ref_search_plane = mb.ref_planes_weighted[r] ? mb.ref_planes_weighted[r] + x + y * ls : m->ref_plane[0];
        m->weight = h->sh.weight[r];
    } else {
        // Static, because m keeps the pointer after the function returns.
        static const zelk_weight no_weight[3] = {};
        m->ref_search_plane = m->ref_plane[0];
        m->weight = no_weight;
    }
    m->i_ref = r;
}

void cache_store_ref(zelk_encoder *h, int list, int pos, int w, int hgt, int ref) {
    int8_t *p = &h->mb.cache.refs[list][pos];
    for (int y = 0; y < hgt; y++)
        memset(p + CACHE_ROW * y, ref, w);
}

void cache_store_mv(zelk_encoder *h, int list, int pos, int w, int hgt, const int16_t mv[2]) {
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++)
            memcpy(h->mb.cache.mvs[list][pos + x + CACHE_ROW * y], mv, 4);
}

// Quarter 3 lies two entries to the right and two cache rows down from the first luma entry.
int quarter_pos(int i) {
    return CACHE_POS_LUMA + 2 * (i & 1) + 2 * CACHE_ROW * (i >> 1);
}

int block_pos(int k) {
    return CACHE_POS_LUMA + block4x4_x[k] + CACHE_ROW * block4x4_y[k];
}

static int chroma_partition_cost(zelk_encoder *h, zelk_analysis *a, int r, int quarter, int size) {
    return chroma_me_cost(h, a, h->mb.ref_planes[0][r], quarter, size);
}

namespace {

// Tells whether a quarter pays one lambda for its split type. That charge is dropped only with
// CABAC and sub-8x8 splits disabled.
bool charge_8x8_lambda(const zelk_encoder *h) {
    return !h->param.b_cabac || (h->param.analyse.i_inter_partitions & ZELK_ANALYSE_PSUB8x8);
}

// Searches the four quarters in the reference that 16x16 chose, with reference 0 standing in for
// its duplicate.
void p_8x8_one_ref(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    int r = l0.me16x16.i_ref;
    if (r == mb.i_duplicate_ref)
        r = 0;
    // Without CABAC, reference 0 is free here.
    const int rc = h->param.b_cabac || r ? a->ref_cost[0][r] : 0;
    int16_t (*mvc)[2] = l0.mv_candidates[r];
    memcpy(mvc[0], l0.me16x16.mv, 4);
    int n = 1;
    mb.i_partition = ZELK_PART_8X8;
    l0.i_cost_8x8 = 0;
    for (int i = 0; i < 4; i++) {
        zelk_motion_search &m = l0.me8x8[i];
        analysis_fill_search(h, a, &m, 0, r, ZELK_BLOCK_8X8, 8 * (i & 1), 8 * (i >> 1));
        m.i_ref_cost = rc;
        mv_predictor_median(h, 0, 4 * i, 2, m.mvp);
        motion_search(h, &m, mvc, n, nullptr);
        // The vector has to be in the cache before the next quarter, whose median predictor reads
        // it.
        cache_store_mv(h, 0, quarter_pos(i), 2, 2, m.mv);
        // Each result becomes a candidate for the quarters after it, so quarter i starts with i +
        // 1 candidates. The 16x8 and 8x16 searches later read them from slot i + 1.
        memcpy(mvc[n++], m.mv, 4);
        // Taken before the reference cost and lambda are added, so that it holds the metric alone.
        a->i_distortion8x8[0][i] = m.i_cost - m.i_cost_mv;
        m.i_cost += rc;
        if (charge_8x8_lambda(h))
            m.i_cost += a->i_lambda;
        l0.i_cost_8x8 += m.i_cost;
    }
    // Each quarter has paid rc; with CABAC one of the four charges is taken back, leaving three.
    if (h->param.b_cabac)
        l0.i_cost_8x8 -= rc;
    memset(mb.i_sub_partition, ZELK_PART_L0_8X8, 4);
}

void p_8x8_mixed_refs(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    int maxref = mb.i_ref_count[0] - 1;
    const int d = mb.i_duplicate_ref;
    mb.i_partition = ZELK_PART_8X8;
    // If 16x16 settled on reference 0 or its duplicate and both neighbour types are positive, only
    // references up to the highest one found around the macroblock are tried. The duplicate does
    // not raise that limit.
    if (maxref > 0 && (l0.me16x16.i_ref == 0 || l0.me16x16.i_ref == d) && mb.i_type_top > 0 && mb.i_type_left > 0) {
        static const int positions[6] = {3, 4, 6, 8, 11, 27};
        int m = 0;
        for (int p : positions) {
            const int v = mb.cache.refs[0][p];
            if (v != d && v > m)
                m = v;
        }
        maxref = m;
    }
    // Slot 0 of each reference gets the 16x16 vector; slots 1 to 4 are filled by the quarters
    // below.
    for (int r = 0; r <= maxref; r++)
        memcpy(l0.mv_candidates[r][0], mb.mv16x16[0][r][mb.i_mb_xy], 4);
    bool all_ref0 = true;
    l0.i_cost_8x8 = 0;
    for (int i = 0; i < 4; i++) {
        zelk_motion_search &best = l0.me8x8[i];
        best.i_cost = INT_MAX;
        alignas(16) zelk_motion_search m;
        memset(&m, 0, sizeof(m));
        for (int r = 0; r < mb.i_ref_count[0] && (r <= maxref || r == d);) {
            m.i_ref_cost = a->ref_cost[0][r];
            analysis_fill_search(h, a, &m, 0, r, ZELK_BLOCK_8X8, 8 * (i & 1), 8 * (i >> 1));
            // The median predictor takes the partition's reference from the cache, so it has to be
            // stored for each reference tried.
            cache_store_ref(h, 0, quarter_pos(i), 2, 2, r);
            mv_predictor_median(h, 0, 4 * i, 2, m.mvp);
            if (r == d) {
                // Reference 0 comes first in the loop, so its vector for this quarter is already
                // in slot i + 1 and needs only a short refinement.
                memcpy(m.mv, l0.mv_candidates[0][i + 1], 4);
                subpel_refine_short(h, &m, nullptr);
            } else {
                motion_search(h, &m, l0.mv_candidates[r], i + 1, nullptr);
            }
            m.i_cost += m.i_ref_cost;
            memcpy(l0.mv_candidates[r][i + 1], m.mv, 4);
            if (m.i_cost < best.i_cost)
                h->mc_ops.copy_aligned_bytes(&best, &m, sizeof(m));
            // After maxref the loop jumps to a duplicate beyond it: with maxref 1 and d 3 it
            // visits 0, 1 and 3, then stops at 4.
            r = r == maxref && maxref < d ? d : r + 1;
        }
        // The cache still holds the last reference tried, so the winner is written back before the
        // next quarter predicts from it.
        cache_store_ref(h, 0, quarter_pos(i), 2, 2, best.i_ref);
        cache_store_mv(h, 0, quarter_pos(i), 2, 2, best.mv);
        // best.i_cost already includes the reference cost here, so both costs are removed to leave
        // the metric.
        a->i_distortion8x8[0][i] = best.i_cost - (best.i_cost_mv + best.i_ref_cost);
        if (charge_8x8_lambda(h))
            best.i_cost += a->i_lambda;
        l0.i_cost_8x8 += best.i_cost;
        all_ref0 &= best.i_ref == 0;
    }
    // Without CABAC, four quarters on reference 0 pay nothing for their references, so all four
    // charges are taken back.
    if (!h->param.b_cabac && all_ref0)
        l0.i_cost_8x8 -= 4 * a->ref_cost[0][0];
    memset(mb.i_sub_partition, ZELK_PART_L0_8X8, 4);
}

// One sub-8x8 split of quarter i: count blocks of the given size, each of w x hgt 4x4 blocks,
// first block k0 + step * j; the first takes the candidate, the others none.
int split_search(zelk_encoder *h, zelk_analysis *a, zelk_motion_search *ms, int i, int count, int size, int w,
                 int hgt, int step, const int16_t candidate[2]) {
    zelk_mb_state &mb = h->mb;
    const int r = a->l0.me8x8[i].i_ref;
    int cost = 0;
    for (int j = 0; j < count; j++) {
        // Coding-order index of the block: in quarter 1, 8x4 with step 2 gives blocks 4 and 6, and
        // 4x8 with step 1 gives 4 and 5.
        const int k = 4 * i + step * j;
        zelk_motion_search &m = ms[j];
        analysis_fill_search(h, a, &m, 0, r, size, 4 * block4x4_x[k], 4 * block4x4_y[k]);
        m.i_ref_cost = 0;  // charged once for the quarter
        mv_predictor_median(h, 0, k, w, m.mvp);
        int16_t cand[1][2];
        memcpy(cand[0], candidate, 4);
        motion_search(h, &m, cand, j == 0, nullptr);
        // The next block of the split predicts from this vector.
        cache_store_mv(h, 0, block_pos(k), w, hgt, m.mv);
        cost += m.i_cost;
    }
    (void)mb;
    return cost + a->ref_cost[0][r];
}

// Writes the vectors of the chosen split over those of the split searched last, which split_search
// leaves in the cache. References are not touched.
void store_sub_partition(zelk_encoder *h, zelk_analysis *a, int i) {
    zelk_analysis_list &l0 = a->l0;
    switch (h->mb.i_sub_partition[i]) {
    case ZELK_PART_L0_8X8:
        cache_store_mv(h, 0, quarter_pos(i), 2, 2, l0.me8x8[i].mv);
        break;
    case ZELK_PART_L0_8X4:
        cache_store_mv(h, 0, block_pos(4 * i), 2, 1, l0.me8x4[i][0].mv);
        cache_store_mv(h, 0, block_pos(4 * i + 2), 2, 1, l0.me8x4[i][1].mv);
        break;
    case ZELK_PART_L0_4X8:
        cache_store_mv(h, 0, block_pos(4 * i), 1, 2, l0.me4x8[i][0].mv);
        cache_store_mv(h, 0, block_pos(4 * i + 1), 1, 2, l0.me4x8[i][1].mv);
        break;
    case ZELK_PART_L0_4X4:
        for (int j = 0; j < 4; j++)
            cache_store_mv(h, 0, block_pos(4 * i + j), 1, 1, l0.me4x4[i][j].mv);
        break;
    default:
        library_log(h, ZELK_LOG_ERROR, "internal error\n");
        break;
    }
}

}  // namespace

void analysis_partition_steps_fill(zelk_analysis_steps *steps) {
    steps->p_8x8 = analyse_p_8x8;
    steps->p_sub8x8 = analyse_p_sub8x8;
    steps->p_16x8 = analyse_p_16x8;
    steps->p_8x16 = analyse_p_8x16;
    steps->p_refine_partition = analyse_p_refine_partition;
    steps->p_rd_refine = analyse_p_rd_refine;
    steps->p_rd_8x8 = analyse_p_rd_8x8;
    steps->b_flow = analyse_b_flow;
    steps->b_rd_refine = analyse_b_rd_refine;
}

void analyse_p_8x8(zelk_encoder *h, zelk_analysis *a) {
    if (h->param.analyse.b_mixed_refs)
        p_8x8_mixed_refs(h, a);
    else
        p_8x8_one_ref(h, a);
}

// Tries to split each quarter and corrects the 8x8 total by what the best split saves. The quarter
// keeps the reference of its 8x8 search.
void analyse_p_sub8x8(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    const int lambda = a->i_lambda;
    int cost = l0.i_cost_8x8;
    mb.i_partition = ZELK_PART_8X8;
    for (int i = 0; i < 4; i++) {
        const int r = l0.me8x8[i].i_ref;
        // The 4x4 split pays 5 lambda and the two-way splits 3 lambda on top of their searches, so
        // a split has to win by more than its metric.
        l0.i_cost_4x4[i] = split_search(h, a, l0.me4x4[i], i, 4, ZELK_BLOCK_4X4, 1, 1, 1, l0.me8x8[i].mv) + 5 * lambda;
        if (mb.b_chroma_me)
            l0.i_cost_4x4[i] += chroma_partition_cost(h, a, r, i, ZELK_BLOCK_4X4);
        mb.i_sub_partition[i] = ZELK_PART_L0_8X8;
        // The two-way splits are searched only if 4x4 beats 8x8. Otherwise their costs are not
        // written, yet analyse_p_rd_8x8 reads them, so they need a high value beforehand.
        if (l0.i_cost_4x4[i] < l0.me8x8[i].i_cost) {
            int best = l0.i_cost_4x4[i];
            mb.i_sub_partition[i] = ZELK_PART_L0_4X4;
            l0.i_cost_8x4[i] =
                split_search(h, a, l0.me8x4[i], i, 2, ZELK_BLOCK_8X4, 2, 1, 2, l0.me4x4[i][0].mv) + 3 * lambda;
            if (mb.b_chroma_me)
                l0.i_cost_8x4[i] += chroma_partition_cost(h, a, r, i, ZELK_BLOCK_8X4);
            if (l0.i_cost_8x4[i] < best)
                best = l0.i_cost_8x4[i], mb.i_sub_partition[i] = ZELK_PART_L0_8X4;
            l0.i_cost_4x8[i] =
                split_search(h, a, l0.me4x8[i], i, 2, ZELK_BLOCK_4X8, 1, 2, 1, l0.me4x4[i][0].mv) + 3 * lambda;
            if (mb.b_chroma_me)
                l0.i_cost_4x8[i] += chroma_partition_cost(h, a, r, i, ZELK_BLOCK_4X8);
            if (l0.i_cost_4x8[i] < best)
                best = l0.i_cost_4x8[i], mb.i_sub_partition[i] = ZELK_PART_L0_4X8;
            // Only the difference enters the total: a quarter going from 260 to 230 turns 1000
            // into 970.
            cost += best - l0.me8x8[i].i_cost;
        }
        // Needed before the next quarter, which predicts from the final vectors of this one.
        store_sub_partition(h, a, i);
    }
    l0.i_cost_8x8 = cost;
}

// 16x8 (vertical = false) or 8x16 search of list 0.
static void p_halves(zelk_encoder *h, zelk_analysis *a, int best, bool vertical) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    zelk_motion_search *me = vertical ? l0.me8x16 : l0.me16x8;
    int32_t &total = vertical ? l0.i_cost_8x16 : l0.i_cost_16x8;
    // The quarters of the second half: 2 and 3 for 16x8, 1 and 3 for 8x16.
    const int qa = vertical ? 1 : 2, qb = 3;
    int32_t *estimate = vertical ? a->i_estimate8x16 : a->i_estimate16x8;
    // Estimates the second half from its two quarters: both metrics plus half their vector and
    // reference costs, since a half codes one vector instead of two. Metrics of 200 and 180 with
    // costs of 21 and 20 give 380 + (42 >> 1) = 401.
    estimate[1] = a->i_distortion8x8[0][qa] + a->i_distortion8x8[0][qb] +
                  ((l0.me8x8[qa].i_cost_mv + l0.me8x8[qa].i_ref_cost + l0.me8x8[qb].i_cost_mv +
                    l0.me8x8[qb].i_ref_cost + 1) >>
                   1);
    // Set before the loop because mv_predictor_median picks its directional rule by the partition.
    mb.i_partition = vertical ? ZELK_PART_8X16 : ZELK_PART_16X8;
    alignas(16) zelk_motion_search m;
    memset(&m, 0, sizeof(m));
    for (int i = 0; i < 2; i++) {
        const int q0 = vertical ? i : 2 * i, q1 = vertical ? i + 2 : 2 * i + 1;
        const int ra = l0.me8x8[q0].i_ref, rb = l0.me8x8[q1].i_ref;
        // Only the references of the half's two quarters are tried, the lower first, so that
        // reference 0 comes before its duplicate.
        const int refs[2] = {ra < rb ? ra : rb, ra < rb ? rb : ra};
        const int pos = vertical ? CACHE_POS_LUMA + 2 * i : CACHE_POS_LUMA + 2 * CACHE_ROW * i;
        const int w = vertical ? 2 : 4, hgt = vertical ? 4 : 2;
        me[i].i_cost = INT_MAX;
        for (int c = 0; c < (refs[0] == refs[1] ? 1 : 2); c++) {
            const int r = refs[c];
            m.i_ref_cost = a->ref_cost[0][r];
            // Candidates are the 16x16 vector and those of the two covered quarters. The 8x8
            // search must have run before, since it fills these slots.
            int16_t mvc[3][2];
            memcpy(mvc[0], l0.mv_candidates[r][0], 4);
            memcpy(mvc[1], l0.mv_candidates[r][q0 + 1], 4);
            memcpy(mvc[2], l0.mv_candidates[r][q1 + 1], 4);
            analysis_fill_search(h, a, &m, 0, r, vertical ? ZELK_BLOCK_8X16 : ZELK_BLOCK_16X8, vertical ? 8 * i : 0,
                                 vertical ? 0 : 8 * i);
            cache_store_ref(h, 0, pos, w, hgt, r);
            mv_predictor_median(h, 0, vertical ? 4 * i : 8 * i, w, m.mvp);
            // The duplicate starts from the vector that the reference 0 search has just left in
            // m.mv. This works because m is shared by both passes and analysis_fill_search does
            // not change mv.
            if (r == mb.i_duplicate_ref && refs[0] == 0 && c == 1)
                subpel_refine_short(h, &m, nullptr);
            else
                motion_search(h, &m, mvc, 3, nullptr);
            m.i_cost += m.i_ref_cost;
            if (m.i_cost < me[i].i_cost)
                h->mc_ops.copy_aligned_bytes(&me[i], &m, sizeof(m));
        }
        // Gives up after the first half when it and the estimate exceed best, or 5/4 of best with
        // RD: 1250 for 1000. The total then cannot win, and the second half's record has no
        // result.
        if (i == 0 && me[0].i_cost + estimate[1] > best * (4 + (a->i_rd_level > 0)) / 4) {
            total = ZELK_COST_MAX;
            return;
        }
        // The second half predicts from the first, so the winner replaces the last reference
        // tried.
        cache_store_ref(h, 0, pos, w, hgt, me[i].i_ref);
        cache_store_mv(h, 0, pos, w, hgt, me[i].mv);
    }
    total = me[0].i_cost + me[1].i_cost;
}

void analyse_p_16x8(zelk_encoder *h, zelk_analysis *a, int best) {
    p_halves(h, a, best, false);
}

void analyse_p_8x16(zelk_encoder *h, zelk_analysis *a, int best) {
    p_halves(h, a, best, true);
}

// Refines the vectors of the chosen partition only and returns the sum of their new costs, which
// replaces the cost found during the search.
int analyse_p_refine_partition(zelk_encoder *h, zelk_analysis *a) {
    zelk_analysis_list &l0 = a->l0;
    zelk_mb_state &mb = h->mb;
    switch (mb.i_partition) {
    case ZELK_PART_16X16:
        subpel_refine_by_level(h, &l0.me16x16);
        return l0.me16x16.i_cost;
    case ZELK_PART_16X8:
        subpel_refine_by_level(h, &l0.me16x8[0]);
        subpel_refine_by_level(h, &l0.me16x8[1]);
        return l0.me16x8[0].i_cost + l0.me16x8[1].i_cost;
    case ZELK_PART_8X16:
        subpel_refine_by_level(h, &l0.me8x16[0]);
        subpel_refine_by_level(h, &l0.me8x16[1]);
        return l0.me8x16[0].i_cost + l0.me8x16[1].i_cost;
    default:
        break;
    }
    int cost = 0;
    for (int i = 0; i < 4; i++) {
        zelk_motion_search *list = nullptr;
        int n = 0;
        switch (mb.i_sub_partition[i]) {
        case ZELK_PART_L0_8X8: list = &l0.me8x8[i], n = 1; break;
        case ZELK_PART_L0_8X4: list = l0.me8x4[i], n = 2; break;
        case ZELK_PART_L0_4X8: list = l0.me4x8[i], n = 2; break;
        case ZELK_PART_L0_4X4: list = l0.me4x4[i], n = 4; break;
        // An unexpected split kind is logged and leaves n at 0, so it adds nothing to the cost.
        default: library_log(h, ZELK_LOG_ERROR, "internal error (!8x8 && !4x4)\n"); break;
        }
        for (int j = 0; j < n; j++) {
            subpel_refine_by_level(h, &list[j]);
            cost += list[j].i_cost;
        }
    }
    return cost;
}

void analyse_p_rd_8x8(zelk_encoder *h, zelk_analysis *a) {
    constexpr uint64_t NO_RD_COST = uint64_t{1} << 60;
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    // All four references are stored before any quarter is priced, so no quarter sees one left by
    // an earlier search.
    for (int q = 0; q < 4; q++)
        cache_store_ref(h, 0, quarter_pos(q), 2, 2, l0.me8x8[q].i_ref);
    for (int q = 0; q < 4; q++) {
        // The order matches kinds, with 8x8 last, because the loop needs to know by then whether a
        // smaller split was priced.
        const int32_t costs[4] = {l0.i_cost_4x4[q], l0.i_cost_8x4[q], l0.i_cost_4x8[q], l0.me8x8[q].i_cost};
        static const int kinds[4] = {ZELK_PART_L0_4X4, ZELK_PART_L0_8X4, ZELK_PART_L0_4X8, ZELK_PART_L0_8X8};
        int32_t low = costs[0];
        for (int32_t c : costs)
            low = c < low ? c : low;
        // Splits within 5/4 of the cheapest are priced: a lowest cost of 400 admits up to 500. The
        // 64-bit product cannot overflow.
        const int64_t s = static_cast<int64_t>(low) * 5 / 4;
        uint64_t best = NO_RD_COST;
        int winner = ZELK_PART_L0_8X8;
        for (int k = 0; k < 4; k++) {
            // 8x8 is priced only against a smaller split that was priced; alone it wins as is.
            if (costs[k] > s || (k == 3 && best == NO_RD_COST))
                continue;
            mb.i_sub_partition[q] = kinds[k];
            store_sub_partition(h, a, q);
            const uint64_t r = rd_inter8x8_cost(h, a->i_lambda2, 4 * q);
            if (r < best)
                best = r, winner = kinds[k];
        }
        // Each priced split overwrote the quarter's vectors, so the winner is stored again unless
        // it was the last one written.
        if (mb.i_sub_partition[q] != winner) {
            mb.i_sub_partition[q] = winner;
            store_sub_partition(h, a, q);
        }
    }
}

// The parameter cost is used for 16x16 alone, where it replaces the fast cost as the starting
// point. The other partitions start from what their records hold.
void analyse_p_rd_refine(zelk_encoder *h, zelk_analysis *a, int cost) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    const int lambda2 = a->i_lambda2;
    switch (mb.i_partition) {
    case ZELK_PART_16X16:
        cache_store_ref(h, 0, CACHE_POS_LUMA, 4, 4, l0.me16x16.i_ref);
        l0.me16x16.i_cost = cost;
        subpel_refine_rd(h, &l0.me16x16, lambda2, 0, 0);
        break;
    case ZELK_PART_16X8:
    case ZELK_PART_8X16: {
        const bool vertical = mb.i_partition == ZELK_PART_8X16;
        zelk_motion_search *me = vertical ? l0.me8x16 : l0.me16x8;
        // The sub-8x8 search may have left split kinds here that do not belong to a partition of
        // two halves.
        for (int q = 0; q < 4; q++)
            mb.i_sub_partition[q] = ZELK_PART_L0_8X8;
        for (int i = 0; i < 2; i++)
            cache_store_ref(h, 0, vertical ? CACHE_POS_LUMA + 2 * i : CACHE_POS_LUMA + 2 * CACHE_ROW * i,
                            vertical ? 2 : 4, vertical ? 4 : 2, me[i].i_ref);
        subpel_refine_rd(h, &me[0], lambda2, 0, 0);
        // The index is the first block of the second half: block 4 for 8x16, block 8 for 16x8.
        subpel_refine_rd(h, &me[1], lambda2, vertical ? 4 : 8, 0);
        break;
    }
    case ZELK_PART_8X8:
        analysis_commit(h, a);
        for (int q = 0; q < 4; q++) {
            switch (mb.i_sub_partition[q]) {
            case ZELK_PART_L0_8X8:
                subpel_refine_rd(h, &l0.me8x8[q], lambda2, 4 * q, 0);
                break;
            case ZELK_PART_L0_8X4:
                subpel_refine_rd(h, &l0.me8x4[q][0], lambda2, 4 * q, 0);
                // Block indices follow split_search: the second 8x4 starts two blocks after the
                // first, the second 4x8 one block after.
                subpel_refine_rd(h, &l0.me8x4[q][1], lambda2, 4 * q + 2, 0);
                break;
            case ZELK_PART_L0_4X8:
                subpel_refine_rd(h, &l0.me4x8[q][0], lambda2, 4 * q, 0);
                subpel_refine_rd(h, &l0.me4x8[q][1], lambda2, 4 * q + 1, 0);
                break;
            case ZELK_PART_L0_4X4:
                for (int j = 0; j < 4; j++)
                    subpel_refine_rd(h, &l0.me4x4[q][j], lambda2, 4 * q + j, 0);
                break;
            default:
                break;
            }
        }
        break;
    default:
        break;
    }
}

}  // namespace zelk
