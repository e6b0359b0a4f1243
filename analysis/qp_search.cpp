// Macroblock quantiser RD search: other quantisers for the decided macroblock, walking away
// from rate control's in steps of one until the cost stops improving.
#include "analysis/qp_search.h"

#include <algorithm>

#include "analysis/rd_cost.h"
#include "common/common.h"

namespace zelk {

namespace {

int cost_at(zelk_encoder *h, zelk_analysis *a, int qp) {
    h->mb.i_qp = qp;
    h->mb.i_chroma_qp = h->chroma_qp_table[qp];
    return rd_macroblock_cost(h, a->i_lambda2);
}

int coded_pattern(const zelk_encoder *h) { return h->mb.cbps[h->mb.i_mb_xy]; }

bool allows_8x8_transform(const zelk_mb_state &mb) {
    const int allowed = transform_8x8_allowed[mb.i_type];
    if (allowed != 2)
        return allowed == 1;
    for (int q = 0; q < 4; q++)
        if (mb.i_sub_partition[q] != ZELK_PART_L0_8X8)
            return false;
    return true;
}

}  // namespace

void analyse_qp_rd(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    const int qpmin = h->param.rc.i_qpmin, qpmax = h->param.rc.i_qpmax;
    // What intra analysis saved was coded at the starting quantiser: every quantiser tried
    // here, and the final encode at the chosen one, must code the blocks again.
    mb.i_intra_saved = 0;
    const int orig = mb.i_qp;
    int best = orig;
    const int origcost = cost_at(h, a, orig);
    int bestcost = origcost;
    const int origcbp = coded_pattern(h);
    bool last_tried = false;
    const int dirs[2] = {origcbp ? 1 : -1, -1};
    const int ndirs = origcbp ? 2 : 1;
    for (int di = 0; di < ndirs; di++) {
        const int d = dirs[di];
        const int threshold = (mb.i_psy_rd != 0) + ((mb.i_last_qp < orig && d < 0) || (mb.i_last_qp > orig && d > 0));
        int failures = 0, prevcost = origcost, known_qp = -1, known_cost = ZELK_COST_MAX;
        mb.i_qp = orig;
        if (d < 0 && !origcbp) {
            const int q = std::max(orig - threshold - 1, qpmin);
            known_cost = cost_at(h, a, q);
            if (!coded_pattern(h)) {
                // Still nothing coded: no lower quantiser is worth a step.
                last_tried = last_tried || mb.i_last_qp > q;
                break;
            }
            known_qp = q;
            mb.i_qp = orig;
        }
        for (int q = orig + d; q >= qpmin && q <= qpmax; q += d) {
            mb.i_qp = q;
            if (q == mb.i_last_qp)
                last_tried = true;
            int cost;
            if (q == known_qp) {
                cost = known_cost;
            } else {
                cost = cost_at(h, a, q);
                if (cost < bestcost) {
                    bestcost = cost;
                    best = q;
                }
            }
            failures = cost < prevcost ? 0 : failures + 1;
            prevcost = cost;
            if (failures > threshold || (d > 0 && !coded_pattern(h)))
                break;
        }
    }
    if (!last_tried) {
        const int cost = cost_at(h, a, mb.i_last_qp);
        if (cost < bestcost) {
            bestcost = cost;
            best = mb.i_last_qp;
        }
    }
    mb.i_qp = best;
    mb.i_chroma_qp = h->chroma_qp_table[best];
    if (best != orig && h->param.analyse.b_8x8dct && h->pps->b_transform_8x8_mode && allows_8x8_transform(mb)) {
        mb.b_transform_8x8 ^= 1;
        if (cost_at(h, a, best) > bestcost)
            mb.b_transform_8x8 ^= 1;
    }
}

}  // namespace zelk
