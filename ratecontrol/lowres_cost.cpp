/*
 * Estimates what coding a frame would cost, working on 8x8 blocks of its half-size luma, one per
 * macroblock. frame_cost is the entry for a triple p0 <= b <= p1: it returns a stored score when
 * there is one, otherwise it walks the macroblocks from bottom right to top left through
 * lowres_mb_cost, serially or as rows shared between threads in lowres_rows_work. Vectors, intra
 * costs, row costs, cost maps and totals stay in the frame, indexed by the distances b - p0 and p1
 * - b, so later calls reuse them. The remaining functions reweight those stored costs with
 * quantiser offsets for VBV and rate control, so the frame's cost must have been computed before
 * they read it.
 */
#include "ratecontrol/lowres_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "analysis/cost_tables.h"
#include "analysis/motion_search.h"
#include "common/common.h"
#include "ratecontrol/cost_jobs.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/weightp.h"

namespace zelk {

namespace {

// Stands in the x component of a vector list's first entry while that list has not been searched;
// frame_cost replaces it with 0 before the search.
constexpr int MV_UNSEARCHED = 0x7FFF;

// Vector-component costs at lambda 1, for contexts whose cost tables are not built.
constexpr int MV_COST_RANGE = COST_MV_RANGE;

// Costs grow with the logarithm of the component's size and are symmetric around the middle entry:
// component 0 costs 1, +1 and -1 cost 4, +3 and -3 cost 6.
struct mv_cost_table {
    uint16_t cost[2 * MV_COST_RANGE + 1];
    mv_cost_table() {
        for (int i = 0; i <= MV_COST_RANGE; i++) {
            float v = 2.0f * std::log2(static_cast<float>(i + 1)) + 0.718f + (i ? 1.0f : 0.0f);
            auto c = static_cast<uint16_t>(v * 1.0f + 0.5f);
            cost[MV_COST_RANGE + i] = cost[MV_COST_RANGE - i] = c;
        }
    }
};

// Returns a pointer to the middle entry, so negative components index it directly, down to
// -MV_COST_RANGE. The function-local static is built once, even when several threads make the
// first call.
const uint16_t *lambda1_mv_cost() {
    static const mv_cost_table table;
    return table.cost + MV_COST_RANGE;
}

// 2^(k / 64) - 1 in 1/256, k = 0..63.
struct exp2_fraction_table {
    // The largest entry, k = 63, rounds to 250, so the values fit in a byte; the implied 256 is
    // added where the table is read.
    uint8_t v[64];
    exp2_fraction_table() {
        for (int k = 0; k < 64; k++)
            v[k] = static_cast<uint8_t>(std::lround(256.0 * (std::exp2(k / 64.0) - 1.0)));
    }
};

// Tells whether a macroblock counts in the frame totals. The outer ring is left out unless a
// dimension is 2 or less, where nothing would remain; this must agree with lowres_inner_mb_count,
// which divides those totals.
bool scored_mb(const zelk_encoder *h, int x, int y) {
    const int w = h->mb.i_mb_width, hgt = h->mb.i_mb_height;
    if (w <= 2 || hgt <= 2)
        return true;
    return x > 0 && x < w - 1 && y > 0 && y < hgt - 1;
}

// Scales a cost by the macroblock's 8-bit fixed-point weight, 256 being unity, with rounding: cost
// 100 at weight 384 gives (38400 + 128) >> 8 = 150. Without adaptive quantisation or weights the
// cost passes unchanged.
int aq_weighted(const zelk_encoder *h, const zelk_frame *f, int cost, int mb_xy) {
    if (!h->param.rc.i_aq_mode || !f->qscale_weight)
        return cost;
    return (cost * f->qscale_weight[mb_xy] + 128) >> 8;
}

// The macroblock-state fields that lowres searches set, restored when a frame cost is done.
struct mb_search_state {
    // Saves in the constructor and restores in the destructor, so a scope that declares one before
    // mb_state_for_lowres leaves the context as it found it on every exit.
    zelk_encoder *h;
    int32_t mb_x, mb_y, me_method, subme, chroma_me, interlaced, qp;
    int32_t limits[6][2];
    explicit mb_search_state(zelk_encoder *ctx) : h(ctx) {
        const zelk_mb_state &mb = h->mb;
        mb_x = mb.i_mb_x;
        mb_y = mb.i_mb_y;
        me_method = mb.i_me_method;
        subme = mb.i_subme;
        chroma_me = mb.b_chroma_me;
        interlaced = mb.b_interlaced;
        qp = mb.i_qp;
        const int32_t *src[6] = {mb.mv_min, mb.mv_max, mb.mv_min_spel, mb.mv_max_spel, mb.mv_min_fpel,
                                 mb.mv_max_fpel};
        for (int i = 0; i < 6; i++)
            memcpy(limits[i], src[i], sizeof(limits[i]));
    }
    ~mb_search_state() {
        zelk_mb_state &mb = h->mb;
        mb.i_mb_x = mb_x;
        mb.i_mb_y = mb_y;
        mb.i_me_method = me_method;
        mb.i_subme = subme;
        mb.b_chroma_me = chroma_me;
        mb.b_interlaced = interlaced;
        mb.i_qp = qp;
        int32_t *dst[6] = {mb.mv_min, mb.mv_max, mb.mv_min_spel, mb.mv_max_spel, mb.mv_min_fpel, mb.mv_max_fpel};
        for (int i = 0; i < 6; i++)
            memcpy(dst[i], limits[i], sizeof(limits[i]));
    }
    // Not copyable, because a second object would write the saved fields back a second time, at
    // the end of its own scope.
    mb_search_state(const mb_search_state &) = delete;
    mb_search_state &operator=(const mb_search_state &) = delete;
};

// Overwrites fields that the saved state covers, so call it after constructing an mb_search_state.
// The lowres search works on luma alone, hence chroma and interlacing are switched off.
void mb_state_for_lowres(zelk_encoder *h, const zelk_lowres_analysis *a) {
    h->mb.i_me_method = a->i_me_method;
    h->mb.i_subme = a->i_subme;
    h->mb.b_chroma_me = 0;
    h->mb.b_interlaced = 0;
    h->mb.i_qp = a->i_qp;
}

struct lowres_ref {
    uint8_t *planes[4];  // the macroblock's position in each half-pel plane
    int stride;
};

// The four planes of a reference at the macroblock's position.
lowres_ref ref_at(const zelk_frame *f, int pel_offset) {
    lowres_ref r;
    for (int i = 0; i < 4; i++)
        r.planes[i] = f->lowres_planes[i] + pel_offset;
    r.stride = f->i_lowres_stride;
    return r;
}

// Prediction of an 8x8 block at quarter-pel vector (mvx, mvy).
uint8_t *predict_block(zelk_encoder *h, const zelk_lowres_analysis *a, uint8_t *buf, int *stride,
                       const lowres_ref &ref, int mvx, int mvy) {
    if (a->i_subme <= 1) {
        // Bit 1 of each component selects the half-pel plane: horizontal gives index bit 0,
        // vertical index bit 1. Vector (6, 4) takes plane 1 at one pixel right and one row down,
        // that is 1.5 pixels across. The result points into the reference itself, so callers must
        // use the returned pointer and stride, not buf.
        int plane = ((mvx & 2) >> 1) | (mvy & 2);
        *stride = ref.stride;
        return ref.planes[plane] + (mvx >> 2) + (mvy >> 2) * ref.stride;
    }
    static const zelk_weight no_weight{};
    *stride = 8;
    uint8_t *planes[4] = {ref.planes[0], ref.planes[1], ref.planes[2], ref.planes[3]};
    return h->mc_ops.luma_mc_pointer(buf, stride, planes, ref.stride, mvx, mvy, 8, 8, &no_weight);
}

int16_t median3(int a, int b, int c) {
    // For 5, -2, 3 this is max(-2, min(5, 3)) = 3.
    return static_cast<int16_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
}

}  // namespace

// Turns a quantiser offset into a multiplier of 256 * 2^(-offset / 6): offset 0 gives 256, +6
// gives 128 and -6 gives 512.
int qp_offset_to_weight(float offset) {
    static const exp2_fraction_table table;
    // Steps of 1/64 octave, with 512 standing for offset 0. The upper bits of i are the shift and
    // the low 6 bits the table index: offset 6 gives i = 448, shift 7, index 0, so (256 << 7) >> 8
    // = 128. Offsets beyond about 48 either way leave the range 0..1023 and saturate below.
    int i = static_cast<int>(offset * (-64.0f / 6.0f) + 512.5f);
    if (i < 0)
        return 0;
    if (i > 1023)
        return 0xFFFF;
    return ((table.v[i & 63] + 256) << (i >> 6)) >> 8;
}

// Number of macroblocks that scored_mb accepts: 5x4 gives 3 * 2 = 6, while 2x4 gives all 8.
int lowres_inner_mb_count(const zelk_encoder *h) {
    const int w = h->mb.i_mb_width, hgt = h->mb.i_mb_height;
    if (w >= 3 && hgt >= 3)
        return (w - 2) * (hgt - 2);
    return w * hgt;
}

// Chooses a cheap search whatever the encoder's own settings: hexagon at most, or diamond when
// subme is 1 or less. The built cost table is preferred, with the local lambda 1 table as
// fallback.
void lowres_search_setup(zelk_encoder *h, zelk_lowres_analysis *a) {
    a->i_lambda = 1;
    a->i_qp = 12;
    if (h->param.analyse.i_subme > 1) {
        a->i_me_method = std::min<int>(ZELK_ME_HEX, h->param.analyse.i_me_method);
        a->i_subme = 4;
    } else {
        a->i_me_method = ZELK_ME_DIA;
        a->i_subme = 2;
    }
    a->i_me_range = h->param.analyse.i_me_range;
    a->mv_cost = h->cost_mv[1] ? h->cost_mv[1] : lambda1_mv_cost();
}

// Costs one macroblock of frames[b] and adds it to the sums, its row cost and the cost map. p0 ==
// p1 means intra only, b == p1 one reference, and p0 < b < p1 two. It writes h->mb and adds to
// sums without locking, so concurrent callers need their own context and sums. The right and lower
// neighbours must be done first, because their vectors predict this one.
void lowres_mb_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b, int x,
                    int y, int dist_scale_factor, const int do_search[2], const zelk_weight *w,
                    zelk_lowres_sums *sums) {
    zelk_frame *fenc = frames[b];
    const int mb_w = h->mb.i_mb_width, mb_h = h->mb.i_mb_height;
    const int mb_xy = x + y * mb_w;
    const int stride = fenc->i_lowres_stride;
    const int pel_offset = 8 * (x + y * stride);
    const int lambda = a->i_lambda;
    const bool b_bidir = b < p1;
    const int d0 = b - p0, d1 = p1 - b;

    alignas(16) uint8_t enc[8 * FENC_STRIDE];
    h->mc_ops.block_copy[ZELK_BLOCK_8X8](enc, FENC_STRIDE, fenc->lowres_planes[0] + pel_offset, stride, 8);

    int best = ZELK_COST_MAX;
    // 0 for intra, 1 for list 0, 2 for list 1, 3 for both; it ends up in the cost map's bits above
    // LOWRES_COST_SHIFT.
    int list_used = 0;
    if (p0 != p1) {
        zelk_mb_state &mb = h->mb;
        mb.i_mb_x = x;
        mb.i_mb_y = y;
        // Full-pel vectors may carry the block 4 pixels past the picture edge, and the quarter-pel
        // limits allow 8 pixels more. With x = 2 and 10 macroblocks across, the horizontal range
        // is -20..60 pixels, or -112..272 in quarter-pels.
        mb.mv_min_fpel[0] = -8 * x - 4;
        mb.mv_max_fpel[0] = 8 * (mb_w - x - 1) + 4;
        mb.mv_min_fpel[1] = -8 * y - 4;
        mb.mv_max_fpel[1] = 8 * (mb_h - y - 1) + 4;
        for (int i = 0; i < 2; i++) {
            mb.mv_min_spel[i] = mb.mv_min[i] = 4 * (mb.mv_min_fpel[i] - 8);
            mb.mv_max_spel[i] = mb.mv_max[i] = 4 * (mb.mv_max_fpel[i] + 8);
        }
        const int32_t *min_qpel = mb.mv_min_spel, *max_qpel = mb.mv_max_spel;
        // A frame midway (scale 128) gets the even weight 32; one third of the way (scale 85) gets
        // 64 - 21 = 43.
        const int bipred_weight = h->param.analyse.b_weightb ? 64 - (dist_scale_factor >> 2) : 32;
        const lowres_ref ref0 = ref_at(frames[p0], pel_offset);
        const lowres_ref ref1 = ref_at(frames[p1], pel_offset);
        alignas(16) uint8_t buf0[8 * 8], buf1[8 * 8], avg[8 * FENC_STRIDE];
        // Averages one prediction from each reference and keeps it only if strictly cheaper, so on
        // a tie the earlier candidate stays.
        auto try_bidir = [&](const int16_t m0[2], const int16_t m1[2], int penalty) {
            int s0, s1;
            uint8_t *src0 = predict_block(h, a, buf0, &s0, ref0, m0[0], m0[1]);
            uint8_t *src1 = predict_block(h, a, buf1, &s1, ref1, m1[0], m1[1]);
            h->mc_ops.bipred_avg[ZELK_BLOCK_8X8](avg, FENC_STRIDE, src0, s0, src1, s1, bipred_weight);
            int cost = penalty + h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](enc, FENC_STRIDE, avg, FENC_STRIDE);
            if (cost < best) {
                best = cost;
                list_used = 3;
            }
        };

        if (b_bidir) {
            // The co-located vector of the later reference, scaled by distance.
            int16_t(*mvr_list)[2] = frames[p1]->lowres_mv[0][p1 - p0 - 1];
            int mvr[2] = {0, 0};
            // The later reference's own list 0 search may not have run; the zero vector then
            // stands in, so the result depends on which costs were computed before.
            if (mvr_list && mvr_list[0][0] != MV_UNSEARCHED) {
                mvr[0] = mvr_list[mb_xy][0];
                mvr[1] = mvr_list[mb_xy][1];
            }
            int16_t dmv[2][2];
            for (int i = 0; i < 2; i++) {
                // Splits the later reference's vector at this frame's position: 12 with scale 85
                // gives v0 = (1020 + 128) >> 8 = 4 towards p0 and v1 = 4 - 12 = -8 towards p1.
                // Both are clamped, since the split can point outside the limits.
                int v0 = (mvr[i] * dist_scale_factor + 128) >> 8;
                int v1 = v0 - mvr[i];
                v0 = std::clamp(v0, min_qpel[i], max_qpel[i]);
                v1 = std::clamp(v1, min_qpel[i], max_qpel[i]);
                if (a->i_subme <= 1) {
                    // Drops the quarter-pel bit, as predict_block reads only half-pel positions at
                    // this level.
                    v0 &= ~1;
                    v1 &= ~1;
                }
                dmv[0][i] = static_cast<int16_t>(v0);
                dmv[1][i] = static_cast<int16_t>(v1);
            }
            try_bidir(dmv[0], dmv[1], 0);
            // A zero pair has just been tried, so it is tried again only when the scaled pair
            // differed.
            if (dmv[0][0] || dmv[0][1] || dmv[1][0] || dmv[1][1]) {
                const int16_t zero[2] = {0, 0};
                try_bidir(zero, zero, 0);
            }
        }

        int16_t found[2][2] = {{0, 0}, {0, 0}};
        for (int l = 0; l < 1 + b_bidir; l++) {
            const int dist = l ? d1 : d0;
            int16_t(*mvs)[2] = fenc->lowres_mv[l][dist - 1];
            int32_t *costs = fenc->lowres_mv_cost[l][dist - 1];
            const lowres_ref &ref = l ? ref1 : ref0;
            // A list's vectors depend on the frame, the list and the distance, not on the other
            // reference, so a list searched for an earlier p0, p1 pair is reused as stored.
            if (do_search[l]) {
                int16_t cands[4][2];
                int n = 0;
                auto add = [&](int idx) {
                    cands[n][0] = mvs[idx][0];
                    cands[n][1] = mvs[idx][1];
                    n++;
                };
                // Neighbours come from the right and from below because the walk runs bottom to
                // top and right to left; those on the left and above hold no result of this pass
                // yet.
                if (x < mb_w - 1)
                    add(mb_xy + 1);
                if (y < mb_h - 1) {
                    add(mb_xy + mb_w);
                    if (x > 0)
                        add(mb_xy + mb_w - 1);
                    if (x < mb_w - 1)
                        add(mb_xy + mb_w + 1);
                }
                // The bottom right corner has no neighbour and predicts zero.
                int16_t pred[2] = {0, 0};
                if (n == 1) {
                    pred[0] = cands[0][0];
                    pred[1] = cands[0][1];
                } else if (n > 1) {
                    // The median takes the first three candidates: right, below and below left, or
                    // below right in column 0. The last column has two, and zero fills the third
                    // place. A fourth candidate goes only to the search as a starting point.
                    int c2x = n > 2 ? cands[2][0] : 0, c2y = n > 2 ? cands[2][1] : 0;
                    pred[0] = median3(cands[0][0], cands[1][0], c2x);
                    pred[1] = median3(cands[0][1], cands[1][1], c2y);
                }
                int16_t mv[2] = {0, 0};
                int cost = -1;
                if (!pred[0] && !pred[1]) {
                    int zero_cost =
                        h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](enc, FENC_STRIDE, ref.planes[0], ref.stride);
                    // With a zero predictor, a zero vector this cheap is accepted without a search
                    // and pays no vector cost. Otherwise cost stays -1 and the search runs.
                    if (zero_cost < 64)
                        cost = zero_cost;
                }
                if (cost < 0) {
                    zelk_motion_search m{};
                    m.i_block_size = ZELK_BLOCK_8X8;
                    m.mv_cost = a->mv_cost;
                    for (int k = 0; k < 4; k++)
                        m.ref_plane[k] = ref.planes[k];
                    m.ref_search_plane = ref.planes[0];
                    if (l == 0 && w) {
                        // The search runs on the weighted copy of the reference.
                        m.weight = w;
                        // Only list 0 can be weighted, and only when frame_cost passed w, which it
                        // does just for b == p1.
                        if (fenc->weighted_planes[0])
                            m.ref_search_plane = fenc->weighted_planes[0] + pel_offset;
                    }
                    m.src_plane[0] = enc;
                    m.i_stride[0] = ref.stride;
                    m.mvp[0] = pred[0];
                    m.mvp[1] = pred[1];
                    motion_search(h, &m, cands, n, nullptr);
                    mv[0] = m.mv[0];
                    mv[1] = m.mv[1];
                    // Removes 2 * lambda, which is what the lambda 1 table charges for two zero
                    // components, then charges a flat 5 * lambda for a nonzero vector.
                    cost = m.i_cost - 2 * lambda;
                    if (mv[0] || mv[1])
                        cost += 5 * lambda;
                }
                // Stored before the next macroblock, whose candidates include this entry, and kept
                // for later calls at the same distance.
                mvs[mb_xy][0] = mv[0];
                mvs[mb_xy][1] = mv[1];
                costs[mb_xy] = cost;
            }
            found[l][0] = mvs[mb_xy][0];
            found[l][1] = mvs[mb_xy][1];
            int cost = costs[mb_xy];
            if (cost < best) {
                best = cost;
                list_used = l + 1;
            }
        }
        // If both vectors are zero, the same average was already costed above without the penalty.
        if (b_bidir && (found[0][0] || found[0][1] || found[1][0] || found[1][1]))
            try_bidir(found[0], found[1], 5 * lambda);
    }

    if (!fenc->b_intra_cost_done) {
        // Neighbours from the lowres plane: 17 pixels above from the top-left one, 8 to the left.
        alignas(16) uint8_t dec_buf[FDEC_STRIDE * 10];
        uint8_t *pix = dec_buf + FDEC_STRIDE + 8;
        const uint8_t *src = fenc->lowres_planes[0] + pel_offset;
        // The neighbours are source pixels, not reconstructed ones. Blocks on the top, left and
        // right edges read outside the picture, so the plane's border must be filled beforehand.
        memcpy(pix - FDEC_STRIDE - 1, src - stride - 1, 17);
        for (int i = 0; i < 8; i++)
            pix[i * FDEC_STRIDE - 1] = src[i * stride - 1];
        int scores[3];
        h->pixel_ops.intra_cmp_3modes_chroma(enc, pix, scores);
        int icost = std::min({scores[0], scores[1], scores[2]});
        if (h->param.analyse.i_subme > 1) {
            h->predict_ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](pix);
            icost = std::min(icost, h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](pix, FDEC_STRIDE, enc, FENC_STRIDE));
            alignas(16) uint8_t edge[ZELK_EDGE_SIZE + 3];
            h->predict_ops.predict_8x8_edge_filter(pix, edge, ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT |
                                                                   ZELK_MB_TOPRIGHT, 15);
            for (int mode = ZELK_PRED_8X8_DDL; mode <= ZELK_PRED_8X8_HU; mode++) {
                h->predict_ops.predict_8x8[mode](pix, edge);
                icost = std::min(icost, h->pixel_ops.mode_cmp[ZELK_BLOCK_8X8](pix, FDEC_STRIDE, enc, FENC_STRIDE));
            }
        }
        icost += 5 * lambda;
        // The intra costs are the cost map of (0, 0): held to its cost bits whichever cost
        // computes them, so that its list bits stay 0.
        fenc->intra_cost[mb_xy] = static_cast<uint16_t>(std::min(icost, LOWRES_COST_MASK));
        // Weights the uncapped cost, as do the sums; the cap applies to the stored 16-bit value.
        int icost_aq = aq_weighted(h, fenc, icost, mb_xy);
        if (scored_mb(h, x, y)) {
            sums->intra += icost;
            sums->intra_aq += icost_aq;
        }
        // Row costs include the outer ring, unlike the sums. Each row is handled by a single
        // thread, so a plain addition is enough.
        fenc->row_cost[0][0][y] += icost_aq;
    }

    // Intra competes only when b == p1; a frame between two references keeps its inter choice. A
    // tie goes to inter. With p0 == p1 no inter cost was tried, so intra wins and is not counted
    // in intra_mbs.
    if (!b_bidir) {
        int icost = fenc->intra_cost[mb_xy];
        bool intra_won = icost < best;
        if (intra_won) {
            best = icost;
            list_used = 0;
        }
        if (p0 != p1 && intra_won && scored_mb(h, x, y))
            sums->intra_mbs++;
    }

    if (p0 != p1) {
        int best_aq = aq_weighted(h, fenc, best, mb_xy);
        fenc->row_cost[d0][d1][y] += best_aq;
        if (scored_mb(h, x, y)) {
            sums->inter += best;
            sums->inter_aq += best_aq;
        }
    }
    fenc->lowres_cost_map[d0][d1][mb_xy] =
        static_cast<uint16_t>(std::min(best, LOWRES_COST_MASK) + (list_used << LOWRES_COST_SHIFT));
}

// Returns the score of frames[b] coded from p0 and p1, computing it at most once per distance pair
// unless VBV finds its row costs unfilled. The penalty for intra macroblocks is added on return
// and never stored, so calls with and without it share one entry.
int frame_cost(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b,
               int b_intra_penalty) {
    zelk_frame *fenc = frames[b];
    const int d0 = b - p0, d1 = p1 - b;
    ZELK_CHECK(d0 >= 0 && d1 >= 0 && d0 < FRAME_DIST_MAX && d1 < FRAME_DIST_MAX);
    ZELK_CHECK(fenc->lowres_cost_map[d0][d1] && fenc->row_cost[d0][d1]);
    const bool vbv = h->param.rc.i_vbv_bufsize != 0;
    int score;
    // A negative total means not yet computed. Under VBV a first row cost of -1 also forces the
    // work, because the total alone would not supply the rows.
    if (fenc->i_frame_cost[d0][d1] >= 0 && !(vbv && fenc->row_cost[d0][d1][0] == -1)) {
        score = fenc->i_frame_cost[d0][d1];
    } else {
        int do_search[2];
        do_search[0] = b != p0 && fenc->lowres_mv[0][d0 - 1][0][0] == MV_UNSEARCHED;
        do_search[1] = b != p1 && fenc->lowres_mv[1][d1 - 1][0][0] == MV_UNSEARCHED;
        const zelk_weight *w = nullptr;
        const int weightp = h->param.analyse.i_weightp;
        // Weights are derived only together with a fresh list 0 search and a single reference;
        // without weight functions the search uses the plain reference.
        if (do_search[0] && b == p1 && (weightp == 2 || weightp == -1)) {
            weightp_analyse_frame(h, fenc, frames[p0], 1);
            if (fenc->weight[0][0].weight_functions)
                w = fenc->weight[0];
        }
        // Clears the marker here because the walk may leave out macroblock 0 with the rest of the
        // outer ring; the marker would then survive and the list be searched again on each call.
        // do_search already holds the decision.
        if (do_search[0])
            fenc->lowres_mv[0][d0 - 1][0][0] = 0;
        if (do_search[1])
            fenc->lowres_mv[1][d1 - 1][0][0] = 0;
        // Only a b == p1 pass counts intra macroblocks, so a two-reference pass at the same d0
        // leaves the earlier count alone.
        if (b == p1)
            fenc->i_intra_mb_count[d0] = 0;
        if (!fenc->b_intra_cost_done) {
            fenc->i_frame_cost[0][0] = 0;
            fenc->i_frame_cost_aq[0][0] = 0;
        }
        // Position of b between the references in 1/256, rounded: b = 1 of 3 gives (256 + 1) / 3 =
        // 85, and b == p1 gives 256.
        const int dist_scale_factor = p0 == p1 ? 128 : ((b - p0) * 256 + (p1 - p0) / 2) / (p1 - p0);
        fenc->i_frame_cost[d0][d1] = 0;
        fenc->i_frame_cost_aq[d0][d1] = 0;

        mb_search_state saved(h);
        mb_state_for_lowres(h, a);
        const int mb_w = h->mb.i_mb_width, mb_h = h->mb.i_mb_height;
        // Macroblock-tree and VBV need costs for the whole picture; otherwise the outer ring,
        // which does not enter the score, is skipped to save time.
        const bool every_mb = h->param.rc.b_mbtree || vbv || mb_w <= 2 || mb_h <= 2;
        const int x_first = every_mb ? mb_w - 1 : mb_w - 2, x_last = every_mb ? 0 : 1;
        const int y_first = every_mb ? mb_h - 1 : mb_h - 2, y_last = every_mb ? 0 : 1;
        for (int y = 0; y < mb_h; y++) {
            // lowres_mb_cost adds to the rows, so they start from 0, which also replaces the -1
            // mark.
            fenc->row_cost[d0][d1][y] = 0;
            if (!fenc->b_intra_cost_done)
                fenc->row_cost[0][0][y] = 0;
        }
        zelk_lowres_sums sums{};
        zelk_lowres_rows rows;
        rows.a = a;
        rows.frames = frames;
        rows.p0 = p0;
        rows.p1 = p1;
        rows.b = b;
        rows.dist_scale_factor = dist_scale_factor;
        rows.do_search[0] = do_search[0];
        rows.do_search[1] = do_search[1];
        rows.w = w;
        rows.x_first = x_first;
        rows.x_last = x_last;
        rows.y_first = y_first;
        rows.y_last = y_last;
        // A false result means the rows were not shared out, and they are walked here in the same
        // dependency order.
        if (!cost_rows_parallel(h, &rows, &sums))
            for (int y = y_first; y >= y_last; y--)
                for (int x = x_first; x >= x_last; x--)
                    lowres_mb_cost(h, a, frames, p0, p1, b, x, y, dist_scale_factor, do_search, w, &sums);
        if (!fenc->b_intra_cost_done) {
            fenc->i_frame_cost[0][0] += sums.intra;
            fenc->i_frame_cost_aq[0][0] += sums.intra_aq;
        }
        if (p0 != p1) {
            fenc->i_frame_cost[d0][d1] += sums.inter;
            fenc->i_frame_cost_aq[d0][d1] += sums.inter_aq;
        }
        fenc->i_intra_mb_count[d0] += sums.intra_mbs;

        score = fenc->i_frame_cost[d0][d1];
        // The flag is set after the whole walk, since every macroblock tests it. A two-reference
        // pass leaves it clear, and its intra costs are then computed again later from zeroed
        // totals.
        if (b == p1)
            fenc->b_intra_cost_done = 1;
        else
            score = static_cast<int>(int64_t{score} * 100 / (120 + h->param.i_b_bias));
        fenc->i_frame_cost[d0][d1] = score;
    }
    // Adds up to one eighth in proportion to the intra share: score 8000 with 50 of 100 inner
    // macroblocks intra grows by 8000 * 50 / 800 = 500.
    if (b_intra_penalty) {
        int64_t inner = lowres_inner_mb_count(h);
        score += static_cast<int>(int64_t{score} * fenc->i_intra_mb_count[d0] / (8 * inner));
    }
    return score;
}

// Run by each thread sharing a frame, with its own context. Threads claim rows from the bottom up
// and follow the row below at a distance, so the neighbours' vectors are ready and the outcome
// matches the serial walk.
void lowres_rows_work(zelk_encoder *h, zelk_lowres_rows *job, zelk_lowres_sums *sums) {
    mb_search_state saved(h);
    mb_state_for_lowres(h, job->a);
    const int rows = job->y_first - job->y_last + 1;
    for (;;) {
        const int r = job->next_row.fetch_add(1, std::memory_order_relaxed);
        if (r >= rows)
            break;
        const int y = job->y_first - r;
        std::atomic<int32_t> *below = y < job->y_first ? &job->done[y + 1] : nullptr;
        int columns = 0;
        for (int x = job->x_first; x >= job->x_last; x--) {
            // The lower left neighbour is the last one needed. With x_first = 9, column 9 waits
            // for 2 finished columns below, and column 0 for all 10. The acquire load makes the
            // vectors written before the count visible here.
            if (below) {
                // The row below must have finished columns x_first .. max(x - 1, x_last).
                const int need = job->x_first - std::max(x - 1, job->x_last) + 1;
                // Spin, then yield (the row below is usually a few columns away), and block
                // only when its thread seems to have lost its processor.
                for (int spin = 0; below->load(std::memory_order_acquire) < need; spin++) {
                    if (spin < 512) {
                        __builtin_ia32_pause();
                        continue;
                    }
                    if (spin < 512 + 256) {
                        sched_yield();
                        continue;
                    }
                    // Announced before the count is read again, while the other side stores its
                    // count before reading waiters. With sequential consistency at least one of
                    // them sees the other, so no wake-up is lost.
                    job->waiters.fetch_add(1, std::memory_order_seq_cst);
                    pthread_mutex_lock(job->mutex);
                    while (below->load(std::memory_order_seq_cst) < need)
                        pthread_cond_wait(job->cv, job->mutex);
                    pthread_mutex_unlock(job->mutex);
                    // Relaxed is enough: a count seen too high costs only a needless broadcast.
                    job->waiters.fetch_sub(1, std::memory_order_relaxed);
                    break;
                }
            }
            lowres_mb_cost(h, job->a, job->frames, job->p0, job->p1, job->b, x, y, job->dist_scale_factor,
                           job->do_search, job->w, sums);
            job->done[y].store(++columns, std::memory_order_seq_cst);
            if (job->waiters.load(std::memory_order_seq_cst)) {
                // Taking the mutex keeps the broadcast from falling between a waiter's check and
                // its sleep.
                pthread_mutex_lock(job->mutex);
                pthread_cond_broadcast(job->cv);
                pthread_mutex_unlock(job->mutex);
            }
        }
    }
}

// Reweights the stored cost map with the current quantiser offsets, without any new search, and
// overwrites this pair's row costs. Rows take in the outer ring, while the returned total follows
// scored_mb.
int frame_cost_with_qp_offsets(zelk_encoder *h, zelk_frame **frames, int p0, int p1, int b) {
    zelk_frame *fenc = frames[b];
    const int d0 = b - p0, d1 = p1 - b;
    // B-frames use the adaptive quantisation offsets alone, other types qp_offset; with no offsets
    // the weight is 256, unity.
    const float *offsets = frame_type_is_b(fenc->i_type) ? fenc->qp_offset_aq : fenc->qp_offset;
    const uint16_t *map = fenc->lowres_cost_map[d0][d1];
    const int mb_w = h->mb.i_mb_width, mb_h = h->mb.i_mb_height;
    int64_t total = 0;
    for (int y = mb_h - 1; y >= 0; y--) {
        int64_t row = 0;
        for (int x = mb_w - 1; x >= 0; x--) {
            int mb_xy = x + y * mb_w;
            int weight = offsets ? qp_offset_to_weight(offsets[mb_xy]) : 256;
            int cost = ((map[mb_xy] & LOWRES_COST_MASK) * weight + 128) >> 8;
            row += cost;
            if (scored_mb(h, x, y))
                total += cost;
        }
        fenc->row_cost[d0][d1][y] = static_cast<int32_t>(row);
    }
    return static_cast<int>(total);
}

// The frame_cost call comes first because it fills the map and the weighted total read afterwards.
// With macroblock-tree the reweighting runs on every call, so it follows offsets changed since the
// cost was stored.
int frame_cost_for_vbv(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b) {
    int cost = frame_cost(h, a, frames, p0, p1, b, 0);
    if (h->param.rc.i_aq_mode) {
        if (h->param.rc.b_mbtree)
            return frame_cost_with_qp_offsets(h, frames, p0, p1, b);
        return frames[b]->i_frame_cost_aq[b - p0][p1 - b];
    }
    return cost;
}

// Fetches the cost already computed for the frame about to be coded and hands its row costs to
// fenc and fdec. It runs no search: the check below requires that the pair chosen by the final
// type has been costed.
int frame_cost_for_ratecontrol(zelk_encoder *h) {
    zelk_frame *fenc = h->fenc, *fdec = h->fdec;
    const zelk_params &p = h->param;
    int p0 = 0, p1 = 0, b = 0;
    if (frame_type_is_b(fenc->i_type)) {
        // Picture order count advances by 2 per frame, hence the halving: counts 0, 4 and 8 for
        // reference, frame and reference give b = 2, p1 = 4. A P-frame followed by 2 B-frames in
        // coded order lies 3 from its reference, and I-frames keep 0, 0.
        b = (fenc->i_poc - h->fref0[0]->i_poc) / 2;
        p1 = (h->fref1[0]->i_poc - h->fref0[0]->i_poc) / 2;
    } else if (!frame_type_is_i(fenc->i_type)) {
        b = p1 = fenc->i_bframes_after + 1;
    }
    ZELK_CHECK(b >= 0 && b <= p1 && p1 < FRAME_DIST_MAX);
    zelk_frame *frames[FRAME_DIST_MAX] = {};
    frames[b] = fenc;
    const int d0 = b - p0, d1 = p1 - b;
    int cost = fenc->i_frame_cost[d0][d1];
    ZELK_CHECK(cost >= 0);
    const bool vbv = p.rc.i_vbv_bufsize != 0;
    if (p.rc.b_mbtree && !p.rc.b_stat_read) {
        cost = frame_cost_with_qp_offsets(h, frames, p0, p1, b);
        // The intra rows are copied to fdec further down, so they get the same offsets; the total
        // is not needed.
        if (b && vbv)
            frame_cost_with_qp_offsets(h, frames, b, b, b);
    } else if (p.rc.i_aq_mode) {
        cost = fenc->i_frame_cost_aq[d0][d1];
    }
    fdec->i_rc_satd = cost;
    const int rows = h->mb.i_mb_height;
    fenc->rc_row_cost = fenc->row_cost[d0][d1];
    fdec->rc_row_cost = fdec->row_cost[d0][d1];
    // fdec receives its own copy, so the refresh adjustment below leaves the rows kept in fenc
    // untouched.
    memcpy(fdec->row_cost[d0][d1], fenc->row_cost[d0][d1], rows * sizeof(int32_t));
    if (b)
        memcpy(fdec->row_cost[0][0], fenc->row_cost[0][0], rows * sizeof(int32_t));

    if (p.b_intra_refresh && vbv && fenc->i_type == ZELK_FRAME_P) {
        const int ip = static_cast<int>(256 * p.rc.f_ipratio);
        const int mb_w = h->mb.i_mb_width;
        for (int y = 0; y < rows; y++)
            for (int x = fdec->i_refresh_start_col; x < fdec->i_refresh_end_col; x++) {
                int xy = x + y * mb_w;
                int diff = ((fenc->intra_cost[xy] * ip + 128) >> 8) - (fenc->lowres_cost_map[d0][d1][xy] & LOWRES_COST_MASK);
                fdec->row_cost[d0][d1][y] += p.rc.i_aq_mode && fenc->qscale_weight
                                                 ? (diff * fenc->qscale_weight[xy] + 128) >> 8
                                                 : diff;
                cost += diff;
            }
    }
    return cost;
}

}  // namespace zelk
