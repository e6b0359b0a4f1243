// Joint quarter-pel refinement of a bi-predicted vector pair.
#include <cstring>

#include "analysis/partitions.h"

namespace zelk {

namespace {

// Moves the two vectors of a bi-predicted block together, since the best pair need not consist of
// the two best single vectors. Each pass fetches the predictions around both vectors, tries the
// joint steps of the first table and moves to the best, until the centre wins or eight passes are
// done. The table holds the centre and the 32 ways to change one or two of the four components by
// one, ordered x0, y0, x1, y1. Trial predictions are written over p_fdec, so its contents do not
// survive a call.
const int8_t bidir_offsets[33][4] = {
    {0, 0, 0, 0},   {0, 0, 0, 1},   {0, 0, 0, -1},  {0, 0, 1, 0},  {0, 0, -1, 0},  {0, 1, 0, 0},   {0, -1, 0, 0},
    {1, 0, 0, 0},   {-1, 0, 0, 0},  {0, 0, 1, 1},   {0, 0, -1, -1}, {0, 1, 1, 0},  {0, -1, -1, 0}, {1, 1, 0, 0},
    {-1, -1, 0, 0}, {1, 0, 0, 1},   {-1, 0, 0, -1}, {0, 1, 0, 1},  {0, -1, 0, -1}, {1, 0, 1, 0},   {-1, 0, -1, 0},
    {0, 0, -1, 1},  {0, 0, 1, -1},  {0, -1, 1, 0},  {0, 1, -1, 0}, {-1, 1, 0, 0},  {1, -1, 0, 0},   {1, 0, 0, -1},
    {-1, 0, 0, 1},  {0, -1, 0, 1},  {0, 1, 0, -1},  {-1, 0, 1, 0}, {1, 0, -1, 0},
};
const int8_t square_offsets[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// True when a vector has less than eight steps to a limit. A pass moves a component by at most
// one, so from min + 8 the eighth pass is centred no lower than min + 1 and fetches no lower than
// min.
bool near_limit(const zelk_mb_state &mb, const int16_t mv[2]) {
    return mv[1] <= mb.mv_min_spel[1] + 7 || mv[1] >= mb.mv_max_spel[1] - 7 || mv[0] <= mb.mv_min_spel[0] + 7 ||
           mv[0] >= mb.mv_max_spel[0] - 7;
}

}  // namespace

void bidir_refine(zelk_encoder *h, zelk_motion_search *m0, zelk_motion_search *m1, int weight) {
    zelk_mb_state &mb = h->mb;
    if (near_limit(mb, m0->mv) || near_limit(mb, m1->mv))
        return;
    static const zelk_weight no_weight = {};
    const int size = m0->i_block_size;
    const int bw = block_size_dims[size][0], bh = block_size_dims[size][1];
    zelk_motion_search *m[2] = {m0, m1};
    alignas(16) uint8_t pix[2][9][16 * 16];
    uint8_t *src[2][9];
    int stride[2][9];
    // One bit per position modulo eight: three coordinates pick the byte and y1 picks the bit.
    // Masking also works for negative coordinates, -1 giving 7.
    alignas(16) uint8_t visited[8][8][8];
    h->mc_ops.zero_aligned_bytes(visited, sizeof(visited));
    int o[2][2] = {{m0->mv[0], m0->mv[1]}, {m1->mv[0], m1->mv[1]}};
    bool predict[2] = {true, true};
    uint8_t *dst = mb.p_fdec[0];
    int bcost = ZELK_COST_MAX;
    for (int pass = 0; pass < 8; pass++) {
        for (int l = 0; l < 2; l++) {
            if (!predict[l])
                continue;
            for (int k = 0; k < 9; k++) {
                // Maps the steps (-1, -1) to (1, 1) onto slots 0 to 8 with the centre at 4, the
                // same formula that finds s0 and s1 below.
                const int slot = 4 + 3 * square_offsets[k][0] + square_offsets[k][1];
                stride[l][slot] = bw;
                src[l][slot] = h->mc_ops.luma_mc_pointer(pix[l][slot], &stride[l][slot], m[l]->ref_plane, m[l]->i_stride[0],
                                                      o[l][0] + square_offsets[k][0], o[l][1] + square_offsets[k][1],
                                                      bw, bh, &no_weight);
            }
        }
        int bestj = 0;
        // Only the first pass scores the centre. Later its cost is already in bcost, because the
        // previous winner became the centre.
        for (int j = pass ? 1 : 0; j < 33; j++) {
            const int8_t *d = bidir_offsets[j];
            const int x0 = o[0][0] + d[0], y0 = o[0][1] + d[1], x1 = o[1][0] + d[2], y1 = o[1][1] + d[3];
            uint8_t &bits = visited[x0 & 7][y0 & 7][x1 & 7];
            const uint8_t bit = static_cast<uint8_t>(1 << (y1 & 7));
            if (pass && (bits & bit))
                continue;
            bits |= bit;
            const int s0 = 4 + 3 * d[0] + d[1], s1 = 4 + 3 * d[2] + d[3];
            h->mc_ops.bipred_avg[size](dst, 32, src[0][s0], stride[0][s0], src[1][s1], stride[1][s1], weight);
            // Reference costs are left out because the references stay fixed and would add the
            // same amount to each candidate.
            const int cost = h->pixel_ops.mode_cmp[size](m0->src_plane[0], 16, dst, 32) + m0->mv_cost[x0 - m0->mvp[0]] +
                             m0->mv_cost[y0 - m0->mvp[1]] + m1->mv_cost[x1 - m1->mvp[0]] + m1->mv_cost[y1 - m1->mvp[1]];
            if (cost < bcost) {
                bcost = cost;
                bestj = j;
            }
        }
        // Index 0 means no step was cheaper, so a further pass would change nothing.
        if (!bestj)
            break;
        const int8_t *d = bidir_offsets[bestj];
        o[0][0] += d[0], o[0][1] += d[1], o[1][0] += d[2], o[1][1] += d[3];
        // Only a list whose vector moved needs new predictions. The step {0, 0, 1, 0} leaves the
        // nine blocks of list 0 valid.
        predict[0] = d[0] || d[1];
        predict[1] = d[2] || d[3];
    }
    // Only the vectors are handed back; the costs stored in both searches keep their earlier
    // values.
    m0->mv[0] = static_cast<int16_t>(o[0][0]);
    m0->mv[1] = static_cast<int16_t>(o[0][1]);
    m1->mv[0] = static_cast<int16_t>(o[1][0]);
    m1->mv[1] = static_cast<int16_t>(o[1][1]);
}

}  // namespace zelk
