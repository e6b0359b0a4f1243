// Integer-pel motion search: predictor and candidate start, then diamond, hexagon, uneven
// multi-hexagon or exhaustive search; the result goes on to the sub-pel refinement.
#include "analysis/motion_search.h"

#include <algorithm>
#include <cstdlib>

#include "analysis/cost_tables.h"
#include "common/frame.h"

namespace zelk {

// Width and height in pixels, indexed by i_block_size; qpel_cost uses them to size the
// interpolated block.
const int32_t block_size_dims[7][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

namespace {

// Six hexagon corners in order around the centre, with the first two repeated at the end so that
// three corners in a row can be read from any start 0 to 5 without wrapping.
const int8_t hexagon_offsets[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
// Maps dir + code - 1, which runs from 0 to 7, to the next direction: the index minus one, modulo
// six.
const uint8_t hexagon_next[8] = {5, 0, 1, 2, 3, 4, 5, 0};
// Entry 0 means stay; entries 1 to 8 must keep the order of the codes in sq_codes, since the
// winning code is used directly as the index here.
const int8_t square_offsets[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
// Scales the cost thresholds by block area: 16x16 uses 2000 as it is, while 8x8 has a quarter of
// the pixels and uses 2000 >> 2 = 500.
const uint8_t block_size_shift[7] = {0, 1, 1, 2, 3, 3, 4};
// Range factors in quarters; the row is the spread of the candidate vectors, the column the cost
// class. A range of 16 becomes 12 with factor 3 and 24 with factor 6.
const uint8_t range_multipliers[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
// Ring of sixteen points, multiplied by the ring number. No coordinate exceeds 4, which is what
// the edge test 4 * i > dist in umh_search relies on.
const int8_t hexagon_grid[16][2] = {{0, -4}, {0, 4},   {-2, -3}, {2, -3}, {-4, -2}, {4, -2}, {-4, -1}, {4, -1},
                                    {-4, 0}, {4, 0},   {-4, 1},  {4, 1},  {-4, 2},  {4, 2},  {-2, 3},  {2, 3}};

// Floor division by 2^n, defined for negative values.
inline int floor_shift(int v, int n) {
    // For v = -5 and n = 2 this gives -(4 >> 2) - 1 = -2, where division would round towards zero
    // to -1.
    return v >= 0 ? v >> n : -((-v - 1) >> n) - 1;
}

// Candidate of the transformed exhaustive search.
struct tesa_candidate {
    // SAD plus both vector costs, so that candidates from different rows compare directly.
    int32_t value;
    int16_t x;
    int16_t y;
};

// Integer-pel search state of one call.
struct search {
    zelk_encoder *h;
    zelk_motion_search *m;
    const uint16_t *cost;  // mv_cost
    // Predictor in quarter-pel units and not clipped to the range; vector costs are measured from
    // it.
    int mvp_x, mvp_y;
    const uint8_t *fenc;
    const uint8_t *fref;
    intptr_t stride;
    int size;
    // Inclusive limits in whole pixels.
    int min_x, min_y, max_x, max_y;
    // Best whole-pel position and its cost. The packed searches move the position first and write
    // bcost back only when they finish.
    int bmx, bmy, bcost;

    // v is in quarter-pel units, hence the 4 * x in the callers. The difference can be negative,
    // so cost must point inside its table, with entries on both sides.
    int cost_x(int v) const { return cost[v - mvp_x]; }
    int cost_y(int v) const { return cost[v - mvp_y]; }
    const uint8_t *at(int x, int y) const { return fref + x + y * stride; }
    // Source blocks are laid out with a fixed stride of 16; only the reference uses the plane's
    // stride.
    int metric(int x, int y) const { return h->pixel_ops.fullpel_cmp[size](fenc, 16, at(x, y), stride); }
    int full_cost(int x, int y) const { return metric(x, y) + cost_x(4 * x) + cost_y(4 * y); }
    bool within(int x, int y) const { return x >= min_x && x <= max_x && y >= min_y && y <= max_y; }

    // Does not check the range, so callers that may step outside test with within first. A tie
    // keeps the earlier position.
    void try_one(int x, int y) {
        const int c = full_cost(x, y);
        if (c < bcost) {
            bcost = c;
            bmx = x;
            bmy = y;
        }
    }
    // Three or four positions around (cx, cy) in order; each replaces the best only when cheaper.
    void try_batch(int cx, int cy, const int (*d)[2], int n) {
        int s[4];
        if (n == 4)
            h->pixel_ops.fullpel_cmp_4ref[size](fenc, at(cx + d[0][0], cy + d[0][1]), at(cx + d[1][0], cy + d[1][1]),
                                                at(cx + d[2][0], cy + d[2][1]), at(cx + d[3][0], cy + d[3][1]),
                                                stride, s);
        else
            h->pixel_ops.fullpel_cmp_3ref[size](fenc, at(cx + d[0][0], cy + d[0][1]), at(cx + d[1][0], cy + d[1][1]),
                                                at(cx + d[2][0], cy + d[2][1]), stride, s);
        // Positions are built from cx and cy, which are copies, so a win in the middle of the
        // batch does not shift the remaining ones.
        for (int i = 0; i < n; i++) {
            const int x = cx + d[i][0], y = cy + d[i][1];
            const int c = s[i] + cost_x(4 * x) + cost_y(4 * y);
            if (c < bcost) {
                bcost = c;
                bmx = x;
                bmy = y;
            }
        }
    }
    // Four or three positions scored together, costs packed as cost * scale + code; returns
    // the packed minimum with packed_best.
    int packed_batch(int cx, int cy, const int (*d)[2], int n, const int *codes, int scale, int packed_best) {
        int s[4];
        if (n == 4)
            h->pixel_ops.fullpel_cmp_4ref[size](fenc, at(cx + d[0][0], cy + d[0][1]), at(cx + d[1][0], cy + d[1][1]),
                                                at(cx + d[2][0], cy + d[2][1]), at(cx + d[3][0], cy + d[3][1]),
                                                stride, s);
        else
            h->pixel_ops.fullpel_cmp_3ref[size](fenc, at(cx + d[0][0], cy + d[0][1]), at(cx + d[1][0], cy + d[1][1]),
                                                at(cx + d[2][0], cy + d[2][1]), stride, s);
        for (int i = 0; i < n; i++) {
            const int x = cx + d[i][0], y = cy + d[i][1];
            // Each code must be smaller than scale, so cost decides first and the lower code wins
            // a tie. Cost 100 with scale 8 and code 3 packs to 803; 803 >> 3 gives back 100 and
            // 803 & 7 gives 3. An incoming best with code 0 therefore wins ties, which means
            // staying put. The caller has to decode the result and move the position itself.
            const int c = (s[i] + cost_x(4 * x) + cost_y(4 * y)) * scale + codes[i];
            packed_best = std::min(packed_best, c);
        }
        return packed_best;
    }

    void ring(int cx, int cy) {
        static const int d[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        try_batch(cx, cy, d, 4);
    }

    void hexagon(int iterations);
    void cross(int omx, int omy, int start, int x_max, int y_max);
};

// Scores all six corners once, then follows the winner for up to the given number of further
// steps, and ends with a one-pixel square around the last centre. A zero or negative count skips
// the further steps but not the first move or the square.
void search::hexagon(int iterations) {
    static const int first[2][3][2] = {{{-2, 0}, {-1, 2}, {1, 2}}, {{2, 0}, {1, -2}, {-1, -2}}};
    static const int first_codes[2][3] = {{2, 3, 4}, {5, 6, 7}};
    int packed = bcost * 8;
    packed = packed_batch(bmx, bmy, first[0], 3, first_codes[0], 8, packed);
    packed = packed_batch(bmx, bmy, first[1], 3, first_codes[1], 8, packed);
    if (packed & 7) {
        // Codes start at 2, and dir is one less than the corner moved to, so that dir to dir + 2
        // are the corners facing the move. If {2, 0} wins with code 5, dir is 3 and
        // hexagon_offsets[4] is {2, 0}.
        int dir = (packed & 7) - 2;
        bmx += hexagon_offsets[dir + 1][0];
        bmy += hexagon_offsets[dir + 1][1];
        // Only the centre is tested, so from a centre inside the limits the scored corners can lie
        // up to two pixels outside them, and the reference must be readable there.
        for (int i = iterations; i > 0 && within(bmx, bmy); i--) {
            static const int codes[3] = {1, 2, 3};
            int d[3][2];
            for (int k = 0; k < 3; k++) {
                // After a move only three corners are new; the others were scored around the old
                // centre. With dir 3 these are {1, 2}, {2, 0} and {1, -2}.
                d[k][0] = hexagon_offsets[dir + k][0];
                d[k][1] = hexagon_offsets[dir + k][1];
            }
            // Clears the old direction but keeps the cost, so that code 0 now means no corner was
            // cheaper and the loop can stop.
            packed &= ~7;
            packed = packed_batch(bmx, bmy, d, 3, codes, 8, packed);
            const int code = packed & 7;
            if (!code)
                break;
            // Code 2 is straight on and keeps dir; 1 and 3 turn by one corner. From dir 3, code 1
            // gives hexagon_next[3] = 2, and corner 3 is the {1, 2} just chosen.
            dir = hexagon_next[dir + code - 1];
            bmx += hexagon_offsets[dir + 1][0];
            bmy += hexagon_offsets[dir + 1][1];
        }
    }
    bcost = packed >> 3;

    // Square refinement: the eight neighbours, winner index in the low four bits.
    static const int sq[2][4][2] = {{{0, -1}, {0, 1}, {-1, 0}, {1, 0}}, {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}}};
    static const int sq_codes[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    // Eight neighbours plus staying need nine codes, which do not fit in the three bits used
    // above.
    int best = bcost * 16;
    best = packed_batch(bmx, bmy, sq[0], 4, sq_codes[0], 16, best);
    best = packed_batch(bmx, bmy, sq[1], 4, sq_codes[1], 16, best);
    const int idx = best & 15;
    bmx += square_offsets[idx][0];
    bmy += square_offsets[idx][1];
    bcost = best >> 4;
}

// Scores every second position on a horizontal and then a vertical line through (omx, omy). The
// centre stays fixed even when the first line finds a better position; x_max and y_max are
// exclusive offsets.
void search::cross(int omx, int omy, int start, int x_max, int y_max) {
    int i = start;
    // When the whole arm fits inside the limits, it is scored in fours without range tests. With
    // start 1 and x_max 16, the batches begin at 1, 5, 9 and 13 and reach offset 15.
    if (x_max <= std::min(max_x - omx, omx - min_x)) {
        for (; i < x_max - 2; i += 4) {
            const int d[4][2] = {{i, 0}, {-i, 0}, {i + 2, 0}, {-i - 2, 0}};
            try_batch(omx, omy, d, 4);
        }
    }
    // Takes what the batches left over, or the whole arm near an edge, testing each side
    // separately.
    for (; i < x_max; i += 2) {
        if (omx + i <= max_x)
            try_one(omx + i, omy);
        if (omx - i >= min_x)
            try_one(omx - i, omy);
    }
    i = start;
    if (y_max <= std::min(max_y - omy, omy - min_y)) {
        for (; i < y_max - 2; i += 4) {
            const int d[4][2] = {{0, i}, {0, -i}, {0, i + 2}, {0, -i - 2}};
            try_batch(omx, omy, d, 4);
        }
    }
    for (; i < y_max; i += 2) {
        if (omy + i <= max_y)
            try_one(omx, omy + i);
        if (omy - i >= min_y)
            try_one(omx, omy - i);
    }
}

// Steps to the cheapest of four neighbours until none is cheaper, the step count runs out or the
// position leaves the limits.
void diamond_search(search &s, int range) {
    static const int d[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    // Each code holds its own move, negated. For {1, 0} the code is 12: fx is 3, read as -1, and
    // subtracting it moves x by +1.
    static const int codes[4] = {1, 3, 4, 12};
    int packed = s.bcost * 16;
    for (int i = range; i > 0; i--) {
        packed = s.packed_batch(s.bmx, s.bmy, d, 4, codes, 16, packed);
        const int code = packed & 15;
        if (!code)
            break;
        // Two sign-extended 2-bit fields: bits 2-3 the negated x step, bits 0-1 the negated y step.
        const int fx = (code >> 2) & 3, fy = code & 3;
        s.bmx -= fx >= 2 ? fx - 4 : fx;
        s.bmy -= fy >= 2 ? fy - 4 : fy;
        // The low bits must be zero before the next batch, or the old move would be taken as a new
        // win.
        packed &= ~15;
        if (!s.within(s.bmx, s.bmy))
            break;
    }
    s.bcost = packed >> 4;
}

// Works from cheap to costly: small rings, early exits for good matches, then a cross, corners,
// growing rings of sixteen points and a closing hexagon. ucost1 is the cost on entry and ucost2
// the cost after the first rings; comparing with them tells whether a stage gained anything.
void umh_search(search &s, const int16_t (*cand)[2], int n, int pmx, int pmy) {
    const int shift = block_size_shift[s.size];
    int range = s.h->param.analyse.i_me_range;
    const int ucost1 = s.bcost;
    s.ring(pmx, pmy);
    // With a zero predictor this ring would repeat the one just scored.
    if (pmx || pmy)
        s.ring(0, 0);
    if (s.size == ZELK_BLOCK_4X4) {
        s.hexagon((s.h->param.analyse.i_me_range >> 1) - 1);
        return;
    }
    const int ucost2 = s.bcost;
    // The rings around zero and the predictor are done, so only another centre still needs its
    // own.
    if ((s.bmx || s.bmy) && (s.bmx != pmx || s.bmy != pmy))
        s.ring(s.bmx, s.bmy);
    const int omx = s.bmx, omy = s.bmy;
    int cross_start = 1;
    // An unchanged cost means that the direct neighbours of this centre have been scored, so the
    // cross can begin at offset 3. Otherwise the centre has just moved and the cross begins at 1.
    if (s.bcost == ucost2) {
        if (s.bcost >= (2000 >> shift)) {
            cross_start = 3;
        } else {
            // The eight points whose x and y distances add up to two.
            static const int d0[4][2] = {{0, -2}, {-1, -1}, {1, -1}, {-2, 0}};
            static const int d1[4][2] = {{2, 0}, {-1, 1}, {1, 1}, {0, 2}};
            s.try_batch(omx, omy, d0, 4);
            s.try_batch(omx, omy, d1, 4);
            // Nothing has beaten the starting cost and that cost is already low for the block
            // size, so the search ends here.
            if (s.bcost == ucost1 && s.bcost < (500 >> shift))
                return;
            if (s.bcost != ucost2) {
                cross_start = 3;
            } else {
                // Odd, to match the odd offsets of the cross: a range of 16 gives 9, and the short
                // cross scores offsets 3, 5 and 7.
                const int r = (range >> 1) | 1;
                s.cross(omx, omy, 3, r, r);
                static const int k0[4][2] = {{-1, -2}, {1, -2}, {-2, -1}, {2, -1}};
                static const int k1[4][2] = {{-2, 1}, {2, 1}, {-1, 2}, {1, 2}};
                s.try_batch(omx, omy, k0, 4);
                s.try_batch(omx, omy, k1, 4);
                if (s.bcost == ucost2)
                    return;
                cross_start = r + 2;
            }
        }
    }

    if (n > 0) {
        int mvd, denom;
        if (n == 1) {
            // A single candidate has no neighbour to differ from. For 16x16 the fixed 25 with
            // denom 1 falls into the third row of range_multipliers.
            mvd = s.size == ZELK_BLOCK_16X16
                      ? 25
                      : std::abs(s.m->mvp[0] - cand[0][0]) + std::abs(s.m->mvp[1] - cand[0][1]);
            denom = 1;
        } else {
            int lane_x, lane_y;
            if (s.size == ZELK_BLOCK_16X16) {
                lane_x = lane_y = 0;
                denom = n - 1;
            } else {
                lane_x = std::abs(s.m->mvp[0] - cand[0][0]);
                lane_y = std::abs(s.m->mvp[1] - cand[0][1]);
                denom = n;
            }
            // Sums the distances between successive candidates; smaller blocks also count
            // predictor to first candidate. denom is the number of distances summed: n - 1 or n.
            for (int i = 0; i + 1 < n; i++) {
                lane_x = std::min(65535, lane_x + std::abs(cand[i][0] - cand[i + 1][0]));
                lane_y = std::min(65535, lane_y + std::abs(cand[i][1] - cand[i + 1][1]));
            }
            mvd = lane_x + lane_y;
        }
        const int cost_class = s.bcost < (1000 >> shift) ? 0
                               : s.bcost < (2000 >> shift) ? 1
                               : s.bcost < (4000 >> shift) ? 2
                                                            : 3;
        // Compares the mean distance with 10, 20 and 40 quarter-pels, multiplying the limits by
        // denom instead of dividing mvd.
        const int agree = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
        // The product is formed before the shift. Only the local range changes, so the cross, the
        // rings and the last hexagon below follow it.
        range = range * range_multipliers[agree][cost_class] >> 2;
    }

    // The vertical arm is half as long as the horizontal one.
    s.cross(omx, omy, cross_start, range, range >> 1);
    static const int corners[4][2] = {{-2, -2}, {-2, 2}, {2, -2}, {2, 2}};
    s.try_batch(omx, omy, corners, 4);

    const int gx = s.bmx, gy = s.bmy;
    // Distance to the nearest limit. While a ring's reach of 4 * i stays within it, the points go
    // in batches of four; beyond that each is tested alone.
    const int dist = std::min(std::min(s.max_x - gx, gx - s.min_x), std::min(s.max_y - gy, gy - s.min_y));
    // The rings stay centred on (gx, gy) even when the best position moves. The first ring is
    // scored for every range; a range of 16 gives four rings.
    for (int i = 1;; i++) {
        if (4 * i > dist) {
            for (int k = 0; k < 16; k++) {
                const int x = gx + hexagon_grid[k][0] * i, y = gy + hexagon_grid[k][1] * i;
                if (s.within(x, y))
                    s.try_one(x, y);
            }
        } else {
            for (int b = 0; b < 4; b++) {
                int d[4][2];
                for (int k = 0; k < 4; k++) {
                    d[k][0] = hexagon_grid[4 * b + k][0] * i;
                    d[k][1] = hexagon_grid[4 * b + k][1] * i;
                }
                s.try_batch(gx, gy, d, 4);
            }
        }
        if (i + 1 > range >> 2)
            break;
    }
    if (s.within(s.bmx, s.bmy))
        s.hexagon((range >> 1) - 1);
}

// Goes through a window around the start row by row. A filter on precomputed block sums first
// shortens each row to a list of columns, and only those are compared pixel by pixel.
void exhaustive_search(search &s, int method) {
    zelk_encoder *h = s.h;
    zelk_motion_search *m = s.m;
    const int range = h->param.analyse.i_me_range;
    const int min_x = std::max(s.bmx - range, s.min_x), max_x = std::min(s.bmx + range, s.max_x);
    const int min_y = std::max(s.bmy - range, s.min_y), max_y = std::min(s.bmy + range, s.max_y);
    const int width = (max_x - min_x + 3) & ~3;
    const int size = s.size;
    const intptr_t stride = s.stride;

    // Blocks of 8x8 and larger are compared by sums of 8x8 parts, smaller ones by 4x4 parts. This
    // relies on the block constants running from large to small.
    const bool sums8 = size <= ZELK_BLOCK_8X8;
    intptr_t delta = sums8 ? 8 : 4;
    alignas(16) static const uint8_t zero[16 * 16] = {};
    int enc_sums[4];
    const uint8_t *e = s.fenc;
    const int sum_size = sums8 ? ZELK_BLOCK_8X8 : ZELK_BLOCK_4X4;
    // SAD against a block of zeros is simply the sum of the pixels, so one call yields the sums of
    // four neighbouring parts of the source.
    h->pixel_ops.sad_4ref[sum_size](zero, e, e + delta, e + delta * 16, e + delta * 16 + delta, 16, enc_sums);
    const uint16_t *sums = m->integral;
    // The 4x4 sums follow the 8x8 sums in the same buffer.
    if (!sums8)
        sums += static_cast<intptr_t>(m->i_stride[0]) * (h->fenc->i_lines[0] + 64);
    // Sizes that are two parts high need a step down by rows; the others keep the step in columns.
    if (size == ZELK_BLOCK_16X16 || size == ZELK_BLOCK_8X16 || size == ZELK_BLOCK_4X8)
        delta *= stride;
    // The second part of these sizes lies below the first, and its sum was computed as the third
    // of the four.
    if (size == ZELK_BLOCK_8X16 || size == ZELK_BLOCK_4X8)
        enc_sums[1] = enc_sums[2];

    const int lambda = qp_lambda[h->mb.i_qp];
    // Splits -mvp_x into a whole-pel offset and a remainder of 0 to 3, so that xcost can be
    // indexed by whole columns. For mvp_x = 5 the phase is 3 and the offset -2, so xcost[x] stands
    // for the quarter-pel difference 4 * x - 5.
    const int phase = (-s.mvp_x) & 3;
    ZELK_CHECK(h->cost_mv_fpel[lambda][phase]);
    const uint16_t *xcost = h->cost_mv_fpel[lambda][phase] + floor_shift(-s.mvp_x, 2);
    const pixel_dc_filter_fn filter = h->pixel_ops.dc_sum_filter[size];

    // Scratch: the offset list, then the candidate list of the transformed search.
    int r = range;
    if (h->param.analyse.i_mv_range > 0)
        r = std::min(r, h->param.analyse.i_mv_range);
    int16_t *list = static_cast<int16_t *>(h->scratch_buffer);
    // The offset list must end before the candidate list, which begins 2 * r + 24 two-byte entries
    // into the same buffer.
    ZELK_CHECK(width <= 2 * r + 24);
    tesa_candidate *cands = reinterpret_cast<tesa_candidate *>(static_cast<uint8_t *>(h->scratch_buffer) +
                                                               (2 * r + 24) * 2);

    if (method == ZELK_ME_ESA) {
        for (int my = min_y; my <= max_y; my++) {
            const int ycost = s.cost_y(4 * my);
            // The other cost terms cannot be negative, so a row whose vertical cost alone reaches
            // the best cannot win.
            if (s.bcost <= ycost)
                continue;
            // Takes the row's cost out of the best, so that the filter limit and the comparisons
            // below need only the block and x costs.
            s.bcost -= ycost;
            const int n = filter(enc_sums, sums + min_x + my * stride, static_cast<int>(delta), xcost + min_x, list,
                                 width, s.bcost);
            int i = 0;
            for (; i + 2 < n; i += 3) {
                int sc[3];
                // The filter writes columns relative to min_x.
                const int x0 = min_x + list[i], x1 = min_x + list[i + 1], x2 = min_x + list[i + 2];
                h->pixel_ops.fullpel_cmp_3ref[size](s.fenc, s.at(x0, my), s.at(x1, my), s.at(x2, my), stride, sc);
                const int xs[3] = {x0, x1, x2};
                for (int k = 0; k < 3; k++) {
                    const int c = sc[k] + xcost[xs[k]];
                    if (c < s.bcost) {
                        s.bcost = c;
                        s.bmx = xs[k];
                        s.bmy = my;
                    }
                }
            }
            // Must come before the leftover columns, because try_one compares full costs including
            // the y part.
            s.bcost += ycost;
            for (; i < n; i++)
                s.try_one(min_x + list[i], my);
        }
        return;
    }

    // Transformed exhaustive: SAD picks a short list of candidates, SATD decides among them.
    const int factor = range <= 16 ? 10 : range <= 24 ? 11 : 12;
    // bcost comes from fullpel_cmp, which can be another metric, so the start needs its own SAD
    // cost as the first limit.
    int bsad = h->pixel_ops.sad[size](s.fenc, 16, s.at(s.bmx, s.bmy), stride) + s.cost_x(4 * s.bmx) +
               s.cost_y(4 * s.bmy);
    int nc = 0;
    for (int my = min_y; my <= max_y; my++) {
        const int ycost = s.cost_y(4 * my);
        if (bsad <= ycost)
            continue;
        bsad -= ycost;
        const int n = filter(enc_sums, sums + min_x + my * stride, static_cast<int>(delta), xcost + min_x, list,
                             width, (bsad * 17) >> 4);
        // Compares without the row cost, like bsad at this point, but stores the value with it.
        // Each better SAD also tightens the limit for later columns.
        auto keep = [&](int x, int sad) {
            const int value = sad + xcost[x];
            if (value < ((bsad * factor) >> 3)) {
                bsad = std::min(bsad, value);
                cands[nc].value = value + ycost;
                cands[nc].x = static_cast<int16_t>(x);
                cands[nc].y = static_cast<int16_t>(my);
                nc++;
            }
        };
        int i = 0;
        for (; i + 2 < n; i += 3) {
            int sc[3];
            const int x0 = min_x + list[i], x1 = min_x + list[i + 1], x2 = min_x + list[i + 2];
            h->pixel_ops.sad_3ref[size](s.fenc, s.at(x0, my), s.at(x1, my), s.at(x2, my), stride, sc);
            keep(x0, sc[0]);
            keep(x1, sc[1]);
            keep(x2, sc[2]);
        }
        for (; i < n; i++) {
            const int x = min_x + list[i];
            keep(x, h->pixel_ops.sad[size](s.fenc, 16, s.at(x, my), stride));
        }
        bsad += ycost;
    }
    const int limit = range >> 1;
    int t = (bsad * factor) >> 3;
    // Halves the gap between the limit and the best SAD cost until few enough remain: with bsad
    // 800 and factor 10 the limit goes from 1000 to 900, then 850. The list is compacted in place.
    while (nc > 2 * limit && t > bsad) {
        t = (t + bsad) >> 1;
        int k = 0;
        for (int i = 0; i < nc; i++)
            if (cands[i].value <= t)
                cands[k++] = cands[i];
        nc = k;
    }
    // Drops the costliest candidate one at a time by putting the last one in its place, so the
    // list order is not kept.
    while (nc > limit) {
        int worst = 0;
        for (int i = 1; i < nc; i++)
            if (cands[i].value > cands[worst].value)
                worst = i;
        cands[worst] = cands[nc - 1];
        nc--;
    }
    // The start is still held in bcost and wins unless one of these is cheaper under the final
    // metric.
    for (int i = 0; i < nc; i++)
        s.try_one(cands[i].x, cands[i].y);
}

// Quarter-pel candidate scored with the integer metric on the interpolated block.
int qpel_cost(zelk_encoder *h, zelk_motion_search *m, const zelk_weight *w, int mx, int my) {
    alignas(16) uint8_t pix[16 * 16];
    int stride = 16;
    const int size = m->i_block_size;
    // The call may change stride and return a pointer other than pix, so the comparison must use
    // both as they come back.
    uint8_t *src = h->mc_ops.luma_mc_pointer(pix, &stride, m->ref_plane, m->i_stride[0], mx, my,
                                             block_size_dims[size][0], block_size_dims[size][1], w);
    return h->pixel_ops.fullpel_cmp[size](m->src_plane[0], 16, src, stride) + m->mv_cost[mx - m->mvp[0]] +
           m->mv_cost[my - m->mvp[1]];
}

}  // namespace

const zelk_weight *motion_search_weight(const zelk_motion_search *m) {
    // Static, so the returned pointer stays valid; the caller must not free it.
    static const zelk_weight no_weight[3] = {};
    return m->weight ? m->weight : no_weight;
}

// Chooses a start from predictor and candidates, runs the selected whole-pel search and stores the
// vector in quarter-pel units with its cost in m. From subme 2 on, sub-pel refinement continues
// from there.
void motion_search(zelk_encoder *h, zelk_motion_search *m, const int16_t (*candidates)[2], int candidate_count,
                   int *halfpel_threshold) {
    const int subme = std::clamp(h->mb.i_subme, 0, 10);
    ZELK_CHECK(candidate_count >= 0 && candidate_count <= ZELK_ME_CANDIDATES_MAX);
    // Below subme 3 the winner's index is packed into four bits.
    ZELK_CHECK(subme >= 3 || candidate_count <= ZELK_ME_CANDIDATES_MAX_FPEL);

    search s;
    s.h = h;
    s.m = m;
    s.cost = m->mv_cost;
    s.mvp_x = m->mvp[0];
    s.mvp_y = m->mvp[1];
    s.fenc = m->src_plane[0];
    s.fref = m->ref_search_plane;
    s.stride = m->i_stride[0];
    s.size = m->i_block_size;
    s.min_x = h->mb.mv_min_fpel[0];
    s.min_y = h->mb.mv_min_fpel[1];
    s.max_x = h->mb.mv_max_fpel[0];
    s.max_y = h->mb.mv_max_fpel[1];
    const zelk_weight *w = motion_search_weight(m);

    const int bpred_x = clip_vector(m->mvp[0], 4 * s.min_x, 4 * s.max_x);
    const int bpred_y = clip_vector(m->mvp[1], 4 * s.min_y, 4 * s.max_y);
    // Rounds to the nearest whole pixel: 5 becomes 7 >> 2 = 1 and 6 becomes 2.
    const int pmx = floor_shift(bpred_x + 2, 2), pmy = floor_shift(bpred_y + 2, 2);
    // Stays at the maximum unless quarter-pel candidates are scored, so that the final comparison
    // then picks the whole-pel result.
    int bpred_cost = ZELK_COST_MAX;
    int bpred_mx = 0, bpred_my = 0;

    if (subme >= 3) {
        if (candidate_count > 0) {
            bpred_cost = qpel_cost(h, m, w, bpred_x, bpred_y);
            bpred_mx = bpred_x;
            bpred_my = bpred_y;
            for (int i = 0; i < candidate_count; i++) {
                const int cx = candidates[i][0], cy = candidates[i][1];
                // The predictor has just been scored, and the zero vector gets its own try further
                // down.
                if ((!cx && !cy) || (cx == bpred_x && cy == bpred_y))
                    continue;
                const int x = clip_vector(cx, 4 * s.min_x, 4 * s.max_x);
                const int y = clip_vector(cy, 4 * s.min_y, 4 * s.max_y);
                const int c = qpel_cost(h, m, w, x, y);
                if (c < bpred_cost) {
                    bpred_cost = c;
                    bpred_mx = x;
                    bpred_my = y;
                }
            }
        }
        s.bmx = floor_shift(bpred_mx + 2, 2);
        s.bmy = floor_shift(bpred_my + 2, 2);
        s.bcost = s.full_cost(s.bmx, s.bmy);
        if (s.bcost >= ZELK_COST_MAX)
            s.bcost = ZELK_COST_MAX;
    } else {
        s.bmx = pmx;
        s.bmy = pmy;
        // The predictor starts without its vector cost, which favours it over the candidates; the
        // cost is added at the end if the search never leaves it.
        s.bcost = s.metric(pmx, pmy);
        if (candidate_count > 0) {
            int packed = s.bcost * 16;
            int cx[ZELK_ME_CANDIDATES_MAX_FPEL + 1], cy[ZELK_ME_CANDIDATES_MAX_FPEL + 1];
            for (int k = 1; k <= candidate_count; k++) {
                cx[k] = clip_vector(floor_shift(candidates[k - 1][0] + 2, 2), s.min_x, s.max_x);
                cy[k] = clip_vector(floor_shift(candidates[k - 1][1] + 2, 2), s.min_y, s.max_y);
                if ((!cx[k] && !cy[k]) || (cx[k] == pmx && cy[k] == pmy))
                    continue;
                // Code 0 is the predictor, so candidates are numbered from 1. Candidate 3 at cost
                // 250 packs to 4003, which unpacks to index 3 and cost 250; on a tie the predictor
                // or the earlier candidate stays.
                packed = std::min(packed, 16 * s.full_cost(cx[k], cy[k]) + k);
            }
            const int k = packed & 15;
            if (k) {
                s.bmx = cx[k];
                s.bmy = cy[k];
            }
            s.bcost = packed >> 4;
        }
    }

    const bool pred_zero = subme >= 3 ? (!bpred_x && !bpred_y) : (!pmx && !pmy);
    if (!pred_zero)
        s.try_one(0, 0);

    switch (h->mb.i_me_method) {
        case ZELK_ME_DIA:
            diamond_search(s, h->param.analyse.i_me_range);
            break;
        case ZELK_ME_HEX:
            // The first move is made outside the counted loop and each move covers up to two
            // pixels, so a range of 16 gives 1 + 7 moves and a reach of 16.
            s.hexagon((h->param.analyse.i_me_range >> 1) - 1);
            break;
        case ZELK_ME_UMH:
            umh_search(s, candidates, candidate_count, pmx, pmy);
            break;
        default:
            exhaustive_search(s, h->mb.i_me_method);
            break;
    }

    // A quarter-pel candidate can be better than any whole-pel position found; its exact vector is
    // then kept instead of the rounded one.
    if (bpred_cost < s.bcost) {
        m->mv[0] = static_cast<int16_t>(bpred_mx);
        m->mv[1] = static_cast<int16_t>(bpred_my);
        m->i_cost = bpred_cost;
    } else {
        m->mv[0] = static_cast<int16_t>(4 * s.bmx);
        m->mv[1] = static_cast<int16_t>(4 * s.bmy);
        m->i_cost = s.bcost;
    }
    // Measured from the unclipped predictor, as in the search itself.
    m->i_cost_mv = m->mv_cost[m->mv[0] - m->mvp[0]] + m->mv_cost[m->mv[1] - m->mvp[1]];
    // Adds the vector cost left out when the predictor was scored as the start.
    if (s.bmx == pmx && s.bmy == pmy && subme < 3)
        m->i_cost += m->i_cost_mv;
    if (subme >= 2)
        subpel_refine(h, m, subpel_iterations[subme][2], subpel_iterations[subme][3], halfpel_threshold, false);
}

}  // namespace zelk
