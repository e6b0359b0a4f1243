// Sub-pel refinement: a half-pel diamond on the integer metric, then a quarter-pel diamond on
// the mode-decision metric, optionally with the chroma cost of each candidate.
#include <algorithm>

#include "analysis/motion_search.h"

namespace zelk {

// Improves a motion vector by small steps around its current position. subpel_refine runs its
// stages on one refine object that holds the best position and cost: a trial of the predictor,
// half-pel steps, rescoring in the mode-decision metric, an early exit against a caller's
// threshold, then quarter-pel steps. The two wrappers take iteration counts from this table by the
// clamped i_subme and choose whether to rescore. The vector and i_cost of the search are both
// input and output, so i_cost must be valid on entry.
const uint8_t subpel_iterations[11][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1},  {0, 2, 1, 2},
    {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

namespace {

struct refine {
    zelk_encoder *h;
    zelk_motion_search *m;
    const zelk_weight *w;
    int size, bw, bh;
    bool chroma;
    int mvy_offset;
    // bdir is the index of the quarter-pel step that led to the best position, or -1 if there was
    // none.
    int bmx, bmy, bcost, bdir;

    // The difference from the predictor can be negative, so mv_cost has to point inside its table,
    // with entries on both sides.
    int cost_x(int v) const { return m->mv_cost[v - m->mvp[0]]; }
    int cost_y(int v) const { return m->mv_cost[v - m->mvp[1]]; }

    // Mode-metric cost of a quarter-pel position, with chroma when it may still win.
    void try_subpel(int mx, int my, int dir) {
        alignas(16) uint8_t pix[16 * 16];
        int stride = 16;
        uint8_t *src =
            h->mc_ops.luma_mc_pointer(pix, &stride, m->ref_plane, m->i_stride[0], mx, my, bw, bh, &w[0]);
        int cost = h->pixel_ops.mode_cmp_unaligned[size](m->src_plane[0], 16, src, stride) + cost_x(mx) + cost_y(my);
        // Costs are added plane by plane. Chroma can only raise the sum, so a candidate that has
        // reached bcost on luma or after U is dropped early. In the 16-byte rows of uv, U takes
        // the left 8 columns and V the right 8.
        if (chroma && cost < bcost) {
            alignas(16) uint8_t uv[16 * 8];
            const int cw = bw >> 1, ch = bh >> 1;
            h->mc_ops.chroma_mc(uv, uv + 8, 16, m->ref_plane[4], m->i_stride[1], mx, my + mvy_offset, cw, ch);
            if (w[1].weight_functions)
                w[1].weight_functions[cw >> 2](uv, 16, uv, 16, &w[1], ch);
            cost += h->pixel_ops.mode_cmp[size + 3](m->src_plane[1], 16, uv, 16);
            if (cost < bcost) {
                if (w[2].weight_functions)
                    w[2].weight_functions[cw >> 2](uv + 8, 16, uv + 8, 16, &w[2], ch);
                cost += h->pixel_ops.mode_cmp[size + 3](m->src_plane[2], 16, uv + 8, 16);
            }
        }
        if (cost < bcost) {
            bcost = cost;
            bmx = mx;
            bmy = my;
            bdir = dir;
        }
    }
    // For stages that compute their costs outside; bdir stays as it is.
    void take(int mx, int my, int cost) {
        if (cost < bcost) {
            bcost = cost;
            bmx = mx;
            bmy = my;
        }
    }
};

}  // namespace

void subpel_refine(zelk_encoder *h, zelk_motion_search *m, int halfpel_iterations, int quarterpel_iterations,
                   int *halfpel_threshold, bool quarterpel_only) {
    const int subme = std::clamp(h->mb.i_subme, 0, 10);
    refine r;
    r.h = h;
    r.m = m;
    r.w = motion_search_weight(m);
    r.size = m->i_block_size;
    r.bw = block_size_dims[r.size][0];
    r.bh = block_size_dims[r.size][1];
    r.chroma = h->mb.b_chroma_me && r.size <= ZELK_BLOCK_8X8;
    r.mvy_offset = (h->mb.b_interlaced & m->i_ref) ? ((h->mb.i_mb_y & 1) ? 2 : -2) : 0;
    r.bmx = m->mv[0];
    r.bmy = m->mv[1];
    r.bcost = m->i_cost;
    r.bdir = -1;
    const int *min = h->mb.mv_min_spel, *max = h->mb.mv_max_spel;
    const zelk_pixel_ops &px = h->pixel_ops;
    const int stride = m->i_stride[0];
    const uint8_t *fenc = m->src_plane[0];

    // At low levels the predictor also competes as a starting point, clipped to 2 units inside the
    // limits so that a half-pel step from it stays within them.
    if (halfpel_iterations > 0 && subme < 3) {
        const int mx = clip_vector(m->mvp[0], min[0] + 2, max[0] - 2);
        const int my = clip_vector(m->mvp[1], min[1] + 2, max[1] - 2);
        if (mx != r.bmx || my != r.bmy) {
            alignas(16) uint8_t pix[16 * 16];
            int s = 16;
            uint8_t *src = h->mc_ops.luma_mc_pointer(pix, &s, m->ref_plane, stride, mx, my, r.bw, r.bh, &r.w[0]);
            r.take(mx, my, px.fullpel_cmp[r.size](fenc, 16, src, s) + r.cost_x(mx) + r.cost_y(my));
        }
    }

    // Half-pel diamond: a block one row taller above and one four columns wider to the left
    // give the four neighbours.
    for (int i = halfpel_iterations; i > 0; i--) {
        alignas(16) uint8_t buf0[64 * 18];
        alignas(16) uint8_t buf1[64 * 18];
        const int omx = r.bmx, omy = r.bmy;
        int s0 = 64, s1 = 64;
        // Vectors are in quarter pels, so one row down adds 4. With omy 8, the block starts at 6
        // and its second row gives position 10, the neighbours at -2 and +2. The wider block does
        // the same for x.
        uint8_t *v = h->mc_ops.luma_mc_pointer(buf0, &s0, m->ref_plane, stride, omx, omy - 2, r.bw, r.bh + 1, &r.w[0]);
        uint8_t *hz = h->mc_ops.luma_mc_pointer(buf1, &s1, m->ref_plane, stride, omx - 2, omy, r.bw + 4, r.bh, &r.w[0]);
        int sc[4];
        // The four-way comparison takes a single stride. luma_mc_pointer may return the two blocks
        // with different strides, and then they are compared one at a time.
        if (s0 == s1) {
            px.fullpel_cmp_4ref[r.size](fenc, v, v + s0, hz, hz + 1, s0, sc);
        } else {
            sc[0] = px.fullpel_cmp[r.size](fenc, 16, v, s0);
            sc[1] = px.fullpel_cmp[r.size](fenc, 16, v + s0, s0);
            sc[2] = px.fullpel_cmp[r.size](fenc, 16, hz, s1);
            sc[3] = px.fullpel_cmp[r.size](fenc, 16, hz + 1, s1);
        }
        r.take(omx, omy - 2, sc[0] + r.cost_x(omx) + r.cost_y(omy - 2));
        r.take(omx, omy + 2, sc[1] + r.cost_x(omx) + r.cost_y(omy + 2));
        r.take(omx - 2, omy, sc[2] + r.cost_x(omx - 2) + r.cost_y(omy));
        r.take(omx + 2, omy, sc[3] + r.cost_x(omx + 2) + r.cost_y(omy));
        if (r.bmx == omx && r.bmy == omy)
            break;
    }

    // Compare like with like at quarter-pel: rescore the best with the sub-pel cost.
    if (!quarterpel_only && (r.chroma || px.mode_cmp_unaligned[0] != px.fullpel_cmp[0])) {
        // Resetting the cost makes try_subpel accept the current position whatever it costs. With
        // quarterpel_only set this is skipped, and i_cost is compared with the quarter-pel costs
        // as it stands.
        r.bcost = ZELK_COST_MAX;
        r.try_subpel(r.bmx, r.bmy, -1);
    }

    if (halfpel_threshold) {
        // Gives up when even 7/8 of the cost exceeds the threshold. With a threshold of 700, a
        // cost of 800 gives 700 and goes on, while 808 gives 707 and stops. Otherwise a cost below
        // the threshold becomes the new one, which tightens the test for later calls that share
        // it.
        if ((r.bcost * 7) >> 3 > *halfpel_threshold) {
            m->mv[0] = static_cast<int16_t>(r.bmx);
            m->mv[1] = static_cast<int16_t>(r.bmy);
            m->i_cost = r.bcost;
            return;
        }
        if (r.bcost < *halfpel_threshold)
            *halfpel_threshold = r.bcost;
    }

    // The comparisons are strict, so a step of 1 from an inside position still meets the limits.
    auto inside = [&](int x, int y) { return x > min[0] && x < max[0] && y > min[1] && y < max[1]; };
    if (subme == 1) {
        if (inside(r.bmx, r.bmy)) {
            alignas(16) uint8_t buf[64 * 16];
            const int omx = r.bmx, omy = r.bmy;
            static const int d[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
            // Level 1 makes one round in the integer metric. The four predictions lie side by
            // side, 16 bytes apart in rows of 64, to give the four-way comparison its common
            // stride.
            for (int k = 0; k < 4; k++)
                h->mc_ops.luma_mc(buf + 16 * k, 64, m->ref_plane, stride, omx + d[k][0], omy + d[k][1], r.bw, r.bh,
                                  &r.w[0]);
            int sc[4];
            px.fullpel_cmp_4ref[r.size](fenc, buf, buf + 16, buf + 32, buf + 48, 64, sc);
            for (int k = 0; k < 4; k++) {
                const int x = omx + d[k][0], y = omy + d[k][1];
                r.take(x, y, sc[k] + r.cost_x(x) + r.cost_y(y));
            }
        }
    } else {
        static const int d[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (int i = quarterpel_iterations; i > 0; i--) {
            if (!inside(r.bmx, r.bmy))
                break;
            const int odir = r.bdir;
            const int omx = r.bmx, omy = r.bmy;
            for (int k = 0; k < 4; k++) {
                // Steps come in opposite pairs, 0 with 1 and 2 with 3, so k ^ 1 is the reverse of
                // k. After a move by step 0, step 1 would return to the previous centre, which is
                // already scored. A bdir of -1 matches no step.
                if (!quarterpel_only && (k ^ 1) == odir)
                    continue;
                r.try_subpel(omx + d[k][0], omy + d[k][1], k);
            }
            if (r.bmx == omx && r.bmy == omy)
                break;
        }
    }

    m->mv[0] = static_cast<int16_t>(r.bmx);
    m->mv[1] = static_cast<int16_t>(r.bmy);
    m->i_cost = r.bcost;
    m->i_cost_mv = r.cost_x(r.bmx) + r.cost_y(r.bmy);
}

void subpel_refine_by_level(zelk_encoder *h, zelk_motion_search *m) {
    const int subme = std::clamp(h->mb.i_subme, 0, 10);
    // Candidates are priced without a reference cost, so it is taken out of i_cost first to make
    // them comparable. It is not added back here.
    if (m->i_block_size <= ZELK_BLOCK_8X8)
        m->i_cost -= m->i_ref_cost;
    subpel_refine(h, m, subpel_iterations[subme][0], subpel_iterations[subme][1], nullptr, true);
}

void subpel_refine_short(zelk_encoder *h, zelk_motion_search *m, int *halfpel_threshold) {
    const int subme = std::clamp(h->mb.i_subme, 0, 10);
    // Makes no half-pel steps and at most two quarter-pel rounds: a table entry of 10 becomes 2.
    // Passing false for quarterpel_only requests the rescoring.
    subpel_refine(h, m, 0, std::min<int>(2, subpel_iterations[subme][3]), halfpel_threshold, false);
}

}  // namespace zelk
