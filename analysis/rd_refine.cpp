// Rate-distortion sub-pel refinement of one partition: predictor, quarter-pel hexagon and
// square by RD cost, each candidate pre-tested by its SATD cost.
#include "analysis/rd_refine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/mv_predict.h"
#include "analysis/rd_cost.h"
#include "macroblock/rectangle.h"
#include "macroblock/residual.h"

namespace zelk {

namespace {

// Refines motion vectors by pricing nearby quarter-pel positions with real encoding costs. Both
// entry points work as a funnel: a candidate is predicted into the reconstruction buffer, compared
// by SATD plus vector cost, and passed to rd_partition_cost if it lies within about 1/16 of the
// best SATD so far. subpel_refine_rd walks one vector through rd_refine::check, while
// bidir_refine_rd moves two vectors together over stored predictions. Both hold b_skip_mc_done at
// 1 while candidate predictions occupy the buffer, clear it on each way out, and use the vector
// cache as scratch until the winner is filled in.
constexpr uint64_t NO_RD_COST = uint64_t{1} << 60;
// Six distinct points; the first two are repeated at the end so that three consecutive entries can
// be read from any start of 0 to 5 without wrapping.
constexpr int8_t hexagon[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
// Indexed by dir + 1, where dir stands for the step hexagon[dir + 1]. The result is the entry just
// before that step, so three entries from there cover the step and its two neighbours. For dir 5
// the step was entry 6, the same point as entry 0, and the table gives 5: entries 5, 6 and 7.
constexpr uint8_t hexagon_turn[8] = {5, 0, 1, 2, 3, 4, 5, 0};
// Entry 0 is the centre: the single-vector search starts at entry 1, the joint search predicts all
// nine.
constexpr int8_t square[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// Search state of one partition. pix, pu and pv point into the reconstruction buffer (stride 32),
// so a prediction made for the comparison is already in place for the RD cost.
struct rd_refine {
    zelk_encoder *h;
    zelk_motion_search *m;
    int lambda2, i4, list, size, bw, bh, mvy_offset;
    uint8_t *pix, *pu, *pv;
    int pmx, pmy;            // the position not to score again
    uint64_t bsatd;          // smallest SATD cost seen
    uint64_t bcost;          // best RD cost
    int bmx, bmy;

    // Leaves the luma prediction of (mx, my) in pix, which rd_cost relies on. The difference from
    // the predictor can be negative, so mv_cost has to point inside its table. With avoid set, the
    // excluded position gets the largest cost and nothing is predicted.
    int satd_cost(int mx, int my, bool avoid) {
        if (avoid && mx == pmx && my == pmy)
            return ZELK_COST_MAX;
        h->mc_ops.luma_mc(pix, 32, m->ref_plane, m->i_stride[0], mx, my, bw, bh, &motion_search_weight(m)[0]);
        return h->pixel_ops.mode_cmp[size](m->src_plane[0], 16, pix, 32) + m->mv_cost[mx - m->mvp[0]] +
               m->mv_cost[my - m->mvp[1]];
    }
    // Must follow satd_cost for the same vector, since luma is not predicted again here. The
    // candidate goes into the cache entry of the partition's first 4x4 block; the other entries
    // are filled when the search ends.
    uint64_t rd_cost(int mx, int my) {
        int16_t *mv = h->mb.cache.mvs[list][block_cache_index[i4]];
        mv[0] = (int16_t)mx;
        mv[1] = (int16_t)my;
        if (size <= ZELK_BLOCK_8X8)
            h->mc_ops.chroma_mc(pu, pv, 32, m->ref_plane[4], m->i_stride[1], mx, my + mvy_offset, bw >> 1, bh >> 1);
        return rd_partition_cost(h, lambda2, i4, size);
    }
    // The SATD pre-test, then the RD cost; returns whether the position became the best.
    // Positions outside the vector limits are never taken: the walk tests only the vertical
    // limit between its steps and could otherwise leave a binding horizontal one (the
    // intra-refresh band's).
    bool check(int mx, int my, bool avoid) {
        const int *lo = h->mb.mv_min_spel, *hi = h->mb.mv_max_spel;
        if (mx < lo[0] || mx > hi[0] || my < lo[1] || my > hi[1])
            return false;
        const uint64_t satd = (uint32_t)satd_cost(mx, my, avoid);
        // The minimum takes in the candidate before the test, so a new smallest SATD passes by
        // itself. With bsatd 1600 the limit is 1600 * 17 / 16 = 1700: a cost of 1700 goes on to
        // the RD cost, 1701 does not.
        bsatd = std::min(bsatd, satd);
        if (satd > (bsatd * 17) >> 4)
            return false;
        const uint64_t cost = rd_cost(mx, my);
        // A tie keeps the earlier position, so the walk cannot wander between equal costs.
        if (cost >= bcost)
            return false;
        bcost = cost;
        bmx = mx;
        bmy = my;
        return true;
    }
    // The margin of 2 is the longest reach of a hexagon step along either axis.
    bool near_limit_y() const { return bmy <= h->mb.mv_min_spel[1] + 2 || bmy >= h->mb.mv_max_spel[1] - 2; }
    bool near_limit() const {
        return near_limit_y() || bmx <= h->mb.mv_min_spel[0] + 2 || bmx >= h->mb.mv_max_spel[0] - 2;
    }
};

}  // namespace

void subpel_refine_rd(zelk_encoder *h, zelk_motion_search *m, int lambda2, int i4, int list) {
    zelk_mb_state &mb = h->mb;
    mb.b_skip_mc_done = 1;
    rd_refine r{};
    r.h = h;
    r.m = m;
    r.lambda2 = lambda2;
    r.i4 = i4;
    r.list = list;
    r.size = m->i_block_size;
    r.bw = block_size_dims[r.size][0];
    r.bh = block_size_dims[r.size][1];
    // Nonzero only for an odd reference index in an interlaced macroblock: the chroma vector then
    // moves by +2 in odd macroblock rows and by -2 in even ones.
    r.mvy_offset = (mb.b_interlaced & m->i_ref) ? ((mb.i_mb_y & 1) ? 2 : -2) : 0;
    const int q = i4 >> 2;
    r.pix = mb.p_fdec[0] + residual::dec_offset4(i4);
    r.pu = mb.p_fdec[1] + residual::dec_offset_chroma(q);
    r.pv = mb.p_fdec[2] + residual::dec_offset_chroma(q);
    // A later partition's predictor depends on neighbours inside the macroblock, whose cached
    // vectors may have been refined since mvp was set. Block 0 has no such neighbours.
    if (i4 && r.size != ZELK_BLOCK_16X16)
        mv_predictor_median(h, list, i4, r.bw >> 2, m->mvp);
    r.pmx = m->mvp[0];
    r.pmy = m->mvp[1];
    r.bmx = m->mv[0];
    r.bmy = m->mv[1];

    // The order matters: satd_cost predicts the starting position into pix, then rd_cost prices
    // that buffer. For 16x16 the incoming i_cost is taken as the RD cost, so the caller must
    // supply it in the units of rd_macroblock_cost.
    r.bsatd = (uint32_t)r.satd_cost(r.bmx, r.bmy, false);
    r.bcost = r.size == ZELK_BLOCK_16X16 ? (uint64_t)(uint32_t)m->i_cost : std::min(r.rd_cost(r.bmx, r.bmy), NO_RD_COST);

    const int *lo = mb.mv_min_spel, *hi = mb.mv_max_spel;
    // Whichever of the predictor and the input vector loses stays in pmx and pmy, so the walk does
    // not price it a second time.
    if ((r.pmx != r.bmx || r.pmy != r.bmy) && r.pmx >= lo[0] && r.pmx <= hi[0] && r.pmy >= lo[1] && r.pmy <= hi[1]) {
        if (r.check(r.pmx, r.pmy, false)) {
            // The input vector is now the position already scored.
            r.pmx = m->mv[0];
            r.pmy = m->mv[1];
        }
    }
    // On this path m->mv and m->i_cost are not written, so the caller keeps its input vector.
    if (r.near_limit()) {
        mb.b_skip_mc_done = 0;
        return;
    }

    // -2 means that no point improved; -1 is a real direction, reached when hexagon entry 0 wins.
    // cx and cy keep the centre fixed while check moves bmx and bmy.
    int dir = -2;
    const int cx = r.bmx, cy = r.bmy;
    for (int j = 0; j < 6; j++)
        if (r.check(cx + hexagon[j + 1][0], cy + hexagon[j + 1][1], true))
            dir = j;
    // At most nine more moves. After a move, three of the new hexagon's points are the old centre
    // and two old points, so testing the three ahead is enough.
    for (int it = 0; dir != -2 && it < 9; it++) {
        if (r.near_limit_y())
            break;
        const int odir = hexagon_turn[dir + 1];
        const int ox = r.bmx, oy = r.bmy;
        dir = -2;
        for (int k = 0; k < 3; k++)
            if (r.check(ox + hexagon[odir + k][0], oy + hexagon[odir + k][1], true))
                dir = odir - 1 + k;
    }
    // The hexagon steps over the eight adjacent positions, so a last round tests them around a
    // fixed centre.
    const int sx = r.bmx, sy = r.bmy;
    for (int k = 1; k <= 8; k++)
        r.check(sx + square[k][0], sy + square[k][1], true);

    // Keeps the low 32 bits of the 64-bit cost.
    m->i_cost = (int32_t)(uint32_t)r.bcost;
    m->mv[0] = (int16_t)r.bmx;
    m->mv[1] = (int16_t)r.bmy;
    const int p = block_cache_index[i4];
    // The trials overwrote the first entry, possibly with a losing candidate, so the whole
    // partition is filled again from the winner.
    cache_fill_rect(mb.cache.mvs[list][p], r.bw >> 2, r.bh >> 2, 4, mv_pack(m->mv[0], m->mv[1]));
    // Differences are stored as magnitudes capped at 33: x 50 against predictor 10 gives 40,
    // stored as 33. The two bytes are copied into one 16-bit value so that the fill writes both
    // together.
    const uint8_t mvd[2] = {(uint8_t)std::min(std::abs(r.bmx - m->mvp[0]), 33),
                            (uint8_t)std::min(std::abs(r.bmy - m->mvp[1]), 33)};
    uint16_t packed;
    memcpy(&packed, mvd, 2);
    cache_fill_rect(mb.cache.mvds[list][p], r.bw >> 2, r.bh >> 2, 2, packed);
    mb.b_skip_mc_done = 0;
}

namespace {

// Steps as {list 0 x, list 0 y, list 1 x, list 1 y}: the centre, the 8 moves of one component by
// 1, and the 24 moves of two components by 1 (6 pairs with 4 sign choices). Entry 0 must stay the
// centre, because index 0 also means that nothing improved.
constexpr int8_t bidir_offsets[33][4] = {
    {0, 0, 0, 0},   {0, 0, 0, 1},   {0, 0, 0, -1},  {0, 0, 1, 0},   {0, 0, -1, 0},  {0, 1, 0, 0},   {0, -1, 0, 0},
    {1, 0, 0, 0},   {-1, 0, 0, 0},  {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 1, 1, 0},   {0, -1, -1, 0}, {1, 1, 0, 0},
    {-1, -1, 0, 0}, {1, 0, 0, 1},   {-1, 0, 0, -1}, {0, 1, 0, 1},   {0, -1, 0, -1}, {1, 0, 1, 0},   {-1, 0, -1, 0},
    {0, 0, -1, 1},  {0, 0, 1, -1},  {0, -1, 1, 0},  {0, 1, -1, 0},  {-1, 1, 0, 0},  {1, -1, 0, 0},  {1, 0, 0, -1},
    {-1, 0, 0, 1},  {0, -1, 0, 1},  {0, 1, 0, -1},  {-1, 0, 1, 0},  {1, 0, -1, 0},
};

// Stores the final vector and its capped difference over a w4 by h4 area of 4x4 blocks. m->mvp
// must already be this partition's predictor.
void fill_vector_and_mvd(zelk_mb_state &mb, int list, int p, int w4, int h4, const zelk_motion_search *m) {
    cache_fill_rect(mb.cache.mvs[list][p], w4, h4, 4, mv_pack(m->mv[0], m->mv[1]));
    const uint8_t mvd[2] = {(uint8_t)std::min(std::abs(m->mv[0] - m->mvp[0]), 33),
                            (uint8_t)std::min(std::abs(m->mv[1] - m->mvp[1]), 33)};
    uint16_t packed;
    memcpy(&packed, mvd, 2);
    cache_fill_rect(mb.cache.mvds[list][p], w4, h4, 2, packed);
}

}  // namespace

void bidir_refine_rd(zelk_encoder *h, zelk_motion_search *m0, zelk_motion_search *m1, int bipred_weight, int q,
                     int lambda2) {
    zelk_mb_state &mb = h->mb;
    mb.b_skip_mc_done = 1;
    zelk_motion_search *m[2] = {m0, m1};
    const int size = m0->i_block_size;
    const int bw = block_size_dims[size][0], bh = block_size_dims[size][1];
    const int pos = quarter_cache_index[q];
    uint8_t *pix = mb.p_fdec[0] + residual::dec_offset8(q);
    uint8_t *pu = mb.p_fdec[1] + residual::dec_offset_chroma(q);
    uint8_t *pv = mb.p_fdec[2] + residual::dec_offset_chroma(q);
    int mvy_offset[2];
    for (int l = 0; l < 2; l++)
        mvy_offset[l] = (mb.b_interlaced & mb.cache.refs[l][pos]) ? ((mb.i_mb_y & 1) ? 2 : -2) : 0;

    const int *lo = mb.mv_min_spel, *hi = mb.mv_max_spel;
    // Both vectors must start at least 8 inside the limits, or the pair is left as it came.
    for (int l = 0; l < 2; l++)
        if (m[l]->mv[1] <= lo[1] + 7 || m[l]->mv[1] >= hi[1] - 7 || m[l]->mv[0] <= lo[0] + 7 ||
            m[l]->mv[0] >= hi[0] - 7) {
            mb.b_skip_mc_done = 0;
            return;
        }
    if (q && size != ZELK_BLOCK_16X16)
        for (int l = 0; l < 2; l++)
            mv_predictor_median(h, l, 4 * q, bw >> 2, m[l]->mvp);

    alignas(16) uint8_t luma[2][9][16 * 16];
    alignas(16) uint8_t chroma[2][9][2][8 * 8];
    uint8_t *slot[2][9];
    int slot_stride[2][9];
    // One bit per pair, addressed by the low three bits of the four components: three pick the
    // byte, y1 picks the bit. Pairs whose components are all equal modulo 8 share a bit.
    alignas(16) uint8_t visited[8][8][8];
    h->mc_ops.zero_aligned_bytes(visited, sizeof visited);
    const zelk_weight no_weight{};
    int o[2][2] = {{m0->mv[0], m0->mv[1]}, {m1->mv[0], m1->mv[1]}};
    // Marks the lists whose nine predictions are stale. A step that moves one vector leaves the
    // other list's predictions usable.
    bool predict[2] = {true, true};
    // The SATD threshold in 64 bits: the first comparison is against 17/16 of the largest cost.
    int64_t bcost = ZELK_COST_MAX;
    uint64_t brd = NO_RD_COST;
    for (int pass = 0; pass < 8; pass++) {
        for (int l = 0; l < 2; l++) {
            if (!predict[l])
                continue;
            for (int k = 0; k < 9; k++) {
                const int dx = square[k][0], dy = square[k][1];
                // Maps dx and dy in -1..1 to slots 0..8: (-1, -1) gives 0, the centre 4, (1, 1)
                // gives 8. The candidate loop must use the same formula.
                const int s = 4 + 3 * dx + dy;
                // The stride is passed by address and may come back changed along with the
                // returned pointer, so both are kept per slot.
                slot_stride[l][s] = bw;
                slot[l][s] = h->mc_ops.luma_mc_pointer(luma[l][s], &slot_stride[l][s], m[l]->ref_plane, m[l]->i_stride[0],
                                                       o[l][0] + dx, o[l][1] + dy, bw, bh, &no_weight);
                h->mc_ops.chroma_mc(chroma[l][s][0], chroma[l][s][1], 8, m[l]->ref_plane[4], m[l]->i_stride[1],
                                    o[l][0] + dx, o[l][1] + dy + mvy_offset[l], bw >> 1, bh >> 1);
            }
        }
        int bestj = 0;
        for (int j = pass ? 1 : 0; j < 33; j++) {
            const int8_t *d = bidir_offsets[j];
            const int x0 = o[0][0] + d[0], y0 = o[0][1] + d[1], x1 = o[1][0] + d[2], y1 = o[1][1] + d[3];
            // Eight passes could walk a vector one step past the limits it started 8 inside.
            if (x0 < lo[0] || x0 > hi[0] || y0 < lo[1] || y0 > hi[1] || x1 < lo[0] || x1 > hi[0] || y1 < lo[1] ||
                y1 > hi[1])
                continue;
            uint8_t &v = visited[x0 & 7][y0 & 7][x1 & 7];
            const uint8_t bit = (uint8_t)(1 << (y1 & 7));
            // bcost and brd only go down, so a pair refused earlier would be refused again. The
            // first pass needs no test, as its 33 pairs are distinct.
            if (pass && (v & bit))
                continue;
            v |= bit;
            const int s0 = 4 + 3 * d[0] + d[1], s1 = 4 + 3 * d[2] + d[3];
            h->mc_ops.bipred_avg[size](pix, 32, slot[0][s0], slot_stride[0][s0], slot[1][s1], slot_stride[1][s1],
                                       bipred_weight);
            const int64_t cost = h->pixel_ops.mode_cmp[size](m0->src_plane[0], 16, pix, 32) +
                                 m0->mv_cost[x0 - m0->mvp[0]] + m0->mv_cost[y0 - m0->mvp[1]] +
                                 m1->mv_cost[x1 - m1->mvp[0]] + m1->mv_cost[y1 - m1->mvp[1]];
            // Compared with the threshold of the best so far, then taken into it.
            if (cost >= bcost * 17 / 16)
                continue;
            bcost = std::min(bcost, cost);
            int16_t *mv0 = mb.cache.mvs[0][pos], *mv1 = mb.cache.mvs[1][pos];
            mv0[0] = (int16_t)x0, mv0[1] = (int16_t)y0, mv1[0] = (int16_t)x1, mv1[1] = (int16_t)y1;
            h->mc_ops.bipred_avg[size + 3](pu, 32, chroma[0][s0][0], 8, chroma[1][s1][0], 8, bipred_weight);
            h->mc_ops.bipred_avg[size + 3](pv, 32, chroma[0][s0][1], 8, chroma[1][s1][1], 8, bipred_weight);
            const uint64_t rd = rd_partition_cost(h, lambda2, 4 * q, size);
            if (rd < brd) {
                brd = rd;
                bestj = j;
            }
        }
        // Index 0 remains when the centre wins the first pass or when a later pass finds nothing
        // below brd, which carries over between passes.
        if (!bestj)
            break;
        const int8_t *d = bidir_offsets[bestj];
        o[0][0] += d[0], o[0][1] += d[1], o[1][0] += d[2], o[1][1] += d[3];
        predict[0] = d[0] || d[1];
        predict[1] = d[2] || d[3];
    }
    // Needed even if the centre did not move, because the trials left their own vectors in the
    // cache entries at pos. Neither i_cost is updated.
    for (int l = 0; l < 2; l++) {
        m[l]->mv[0] = (int16_t)o[l][0];
        m[l]->mv[1] = (int16_t)o[l][1];
        fill_vector_and_mvd(mb, l, pos, bw >> 2, bh >> 2, m[l]);
    }
    mb.b_skip_mc_done = 0;
}

}  // namespace zelk
