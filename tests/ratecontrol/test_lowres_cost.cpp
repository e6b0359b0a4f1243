// Half-resolution frame costs against a direct computation of their definition: the intra
// estimate from the predictors around each lowres block, the P and B costs of the vectors
// found, the choice between them, the cost map and the frame sums over the scored
// macroblocks; with the portable functions and with the kernels of this processor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/cost_tables.h"
#include "common/cpu.h"
#include "dsp/predict.h"
#include "lookahead_context.h"
#include "ratecontrol/lowres_cost.h"
#include "tests/common/pixel_oracle.h"

using namespace la_test;
using zelk::zelk_frame;

namespace {

// One picture set-up for the cost test. The first four cost knobs below choose which formulas the
// oracle applies, and content chooses the pixels written into the three frames.
struct lowres_case {
    const char *name;
    // Picture size in macroblocks; each one is an 8x8 block at half resolution. When either side
    // is 2 or less there is no inner area, and the border macroblocks are scored as well.
    int mb_w, mb_h;
    // Above 1 the oracle measures with SATD and tries the plane and directional predictors; at 1
    // it uses SAD and three predictors, and bi-prediction stays on half-pel positions.
    int subme;
    int weightb;
    int aq;
    int every_mb;  // macroblock tree on: every macroblock is visited
    int content;   // 0 textured scene moving by a few pixels, 1 noise, 2 smooth scene with a cut
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by name
// instead of as a dump of the struct's bytes.
void PrintTo(const lowres_case &c, std::ostream *os) { *os << c.name; }

// Recomputes the cost of a single block straight from the pixels of the lowres planes. It holds no
// results between calls, so the test can query blocks in any order.
struct oracle {
    zelk_encoder *h;
    bool satd;  // the mode-decision metric: SATD, else SAD

    // Distortion of two 8x8 blocks with independent strides. The same metric has to serve intra, P
    // and B candidates, because their costs are compared with each other.
    int metric(const uint8_t *a, int sa, const uint8_t *b, int sb) const {
        if (satd)
            return static_cast<int>(pixel_test::oracle_satd(a, sa, b, sb, 8, 8));
        int sum = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                sum += std::abs(a[y * sa + x] - b[y * sb + x]);
        return sum;
    }

    // Address of macroblock (x, y) in one of the four lowres planes. Plane 0 holds the
    // whole-sample positions and is the one used as source; planes 1 to 3 are the half-pel ones
    // picked by bit 1 of each vector component.
    static const uint8_t *block(const zelk_frame *f, int plane, int x, int y) {
        return f->lowres_planes[plane] + 8 * x + 8 * y * f->i_lowres_stride;
    }

    // Intra estimate: the best of the chroma-style DC, H, V (and plane and the six
    // directional 8x8 luma predictors with SATD) plus 5.
    int intra(const zelk_frame *f, int x, int y) const {
        const int stride = f->i_lowres_stride;
        const uint8_t *src = block(f, 0, x, y);
        // Ten rows: one for the samples above, eight for the block, one spare. pix starts one row
        // down and eight columns in, which leaves room for the corner and the left column at
        // negative offsets.
        alignas(16) uint8_t dec[zelk::FDEC_STRIDE * 10];
        uint8_t *pix = dec + zelk::FDEC_STRIDE + 8;
        int best = INT32_MAX;
        // Rebuilds the neighbourhood before each predictor, since the predictors write their
        // result over pix. The neighbours come from the source plane itself, not from
        // reconstructed pixels.
        auto place = [&]() {
            memset(dec, 0, sizeof dec);
            // From -1 to 15: the corner, eight samples above and eight above right, which the
            // down-left and vertical-left directions extend into. For the top row of blocks this
            // reads the samples stored above the picture.
            for (int i = -1; i < 16; i++)
                pix[i - zelk::FDEC_STRIDE] = src[i - stride];
            for (int i = 0; i < 8; i++)
                pix[i * zelk::FDEC_STRIDE - 1] = src[i * stride - 1];
        };
        zelk::predict_fn chroma[] = {zelk::predict_chroma_dc_c, zelk::predict_chroma_h_c, zelk::predict_chroma_v_c,
                                     zelk::predict_chroma_plane_c};
        // The plane predictor stands last in the array so that the SAD case can leave it out by
        // stopping at three.
        for (int m = 0; m < (satd ? 4 : 3); m++) {
            place();
            chroma[m](pix);
            best = std::min(best, metric(pix, zelk::FDEC_STRIDE, src, stride));
        }
        if (satd) {
            zelk::predict_8x8_fn luma[] = {zelk::predict_8x8_ddl_c, zelk::predict_8x8_ddr_c, zelk::predict_8x8_vr_c,
                                           zelk::predict_8x8_hd_c, zelk::predict_8x8_vl_c, zelk::predict_8x8_hu_c};
            for (auto fn : luma) {
                place();
                uint8_t edge[zelk::ZELK_EDGE_SIZE + 3];
                // The directional predictors work from the filtered edge, not from pix, so the
                // order is fixed: place the neighbours, filter them into edge, then predict.
                zelk::predict_8x8_edge_filter_c(pix, edge, 15, 15);
                fn(pix, edge);
                best = std::min(best, metric(pix, zelk::FDEC_STRIDE, src, stride));
            }
        }
        return best + 5;
    }

    // The metric of frame f's block against ref's block at quarter-pel vector mv.
    int inter(const zelk_frame *f, const zelk_frame *ref, int x, int y, const int16_t mv[2]) const {
        // The prediction is packed with a stride of 8, while the source keeps the stride of its
        // frame.
        uint8_t pred[64];
        predict(ref, x, y, mv, pred);
        return metric(block(f, 0, x, y), f->i_lowres_stride, pred, 8);
    }

    // Prediction as the bi-directional candidates see it: full quarter-pel interpolation with
    // SATD, a plain copy from one half-pel plane with SAD.
    void predict(const zelk_frame *ref, int x, int y, const int16_t mv[2], uint8_t out[64]) const {
        uint8_t *planes[4];
        for (int k = 0; k < 4; k++)
            planes[k] = const_cast<uint8_t *>(block(ref, k, x, y));
        static const zelk::zelk_weight none{};
        if (!satd) {
            // Below sub-pel level 2 bi-prediction reads the half-pel plane of the vector.
            int plane = ((mv[0] & 2) >> 1) | (mv[1] & 2);
            // Bit 1 of each component selects the plane and the shift gives the whole-sample
            // offset, rounded down. Vector (6, -2) gives plane 1 + 2 = 3, one column right and one
            // row up: 1.5 samples right, half a sample up. Bit 0 plays no part here.
            const uint8_t *p = planes[plane] + (mv[0] >> 2) + (mv[1] >> 2) * ref->i_lowres_stride;
            for (int r = 0; r < 8; r++)
                memcpy(out + 8 * r, p + r * ref->i_lowres_stride, 8);
            return;
        }
        zelk::luma_mc_portable(out, 8, planes, ref->i_lowres_stride, mv[0], mv[1], 8, 8, &none);
    }

    // Interpolates at quarter-pel whatever the metric. The P check needs this because the stored P
    // cost of a vector includes quarter-pel positions even when the metric is SAD.
    void predict_mc(const zelk_frame *ref, int x, int y, const int16_t mv[2], uint8_t out[64]) const {
        uint8_t *planes[4];
        for (int k = 0; k < 4; k++)
            planes[k] = const_cast<uint8_t *>(block(ref, k, x, y));
        static const zelk::zelk_weight none{};
        zelk::luma_mc_portable(out, 8, planes, ref->i_lowres_stride, mv[0], mv[1], 8, 8, &none);
    }

    // Cost of the average of two predictions; weight belongs to r0 and 64 - weight to r1. With
    // weight 48, samples 100 and 20 give (4800 + 320 + 32) >> 6 = 80. Weight 32 reduces to the
    // rounded mean (a + b + 1) >> 1, so both branches agree there.
    int bidir(const zelk_frame *f, const zelk_frame *r0, const zelk_frame *r1, int x, int y, const int16_t m0[2],
              const int16_t m1[2], int weight) const {
        uint8_t a[64], b[64], avg[64];
        predict(r0, x, y, m0, a);
        predict(r1, x, y, m1, b);
        for (int i = 0; i < 64; i++)
            avg[i] = static_cast<uint8_t>(weight == 32 ? (a[i] + b[i] + 1) >> 1
                                                       : std::clamp((a[i] * weight + b[i] * (64 - weight) + 32) >> 6,
                                                                    0, 255));
        return metric(block(f, 0, x, y), f->i_lowres_stride, avg, 8);
    }
};

// Writes the pixels of frame i. The result depends only on the arguments, so a repeated run sees
// the same frames.
void fill_case(int content, int i, uint8_t *p, int stride, int w, int hgt) {
    switch (content) {
        case 0: {
            // One textured scene, moving 3 pixels right and 1 down per frame.
            std::vector<uint8_t> big((w + 64) * (hgt + 64));
            fill_texture(big.data(), w + 64, w + 64, hgt + 64, 5, 0, 0);
            // The scene is 64 samples larger each way and is read from a margin of 32. A detail at
            // scene column 40 lands at x = 8, 11 and 14 in frames 0, 1 and 2. The column offset 32
            // - 3 * i stays non-negative up to i = 10, well above the three frames used here.
            for (int y = 0; y < hgt; y++)
                for (int x = 0; x < w; x++)
                    p[y * stride + x] = big[(y + 32 - i) * (w + 64) + x + 32 - 3 * i];
            break;
        }
        case 1: {
            // The seed changes with the frame, so no frame predicts another. The output sequence
            // of mt19937 is fixed by the C++ standard, which keeps the noise identical across
            // platforms.
            std::mt19937 rng(1234 + i);
            for (int y = 0; y < hgt; y++)
                for (int x = 0; x < w; x++)
                    p[y * stride + x] = static_cast<uint8_t>(rng());
            break;
        }
        default:
            // The fifth argument switches from 3 to 9 at frame 2, which puts the cut between
            // frames 1 and 2.
            fill_texture(p, stride, w, hgt, i == 2 ? 9 : 3, i, 2);
            break;
    }
}

// Whether a macroblock counts in the frame sums: the outer ring is left out unless a side is 2 or
// less. In a 5x4 picture 3 * 2 = 6 of the 20 macroblocks count.
bool scored(int x, int y, int w, int hgt) {
    return w <= 2 || hgt <= 2 || (x > 0 && x < w - 1 && y > 0 && y < hgt - 1);
}

// Median of three. For 4, -8 and 12: the smaller of the first pair is -8, min(4, 12) is 4, and the
// larger of those is 4.
int16_t med3(int a, int b, int c) { return static_cast<int16_t>(std::max(std::min(a, b), std::min(std::max(a, b), c))); }

// The predictor of the P search at (x, y): median of the right, below, below-left and
// below-right vectors already found.
void predictor(const int16_t (*mvs)[2], int x, int y, int w, int hgt, int16_t pred[2]) {
    // Neighbours are gathered in a fixed order (right, below, below left, below right), and that
    // order matters because the median below takes only the first three.
    int16_t c[4][2];
    int n = 0;
    auto add = [&](int idx) {
        c[n][0] = mvs[idx][0];
        c[n][1] = mvs[idx][1];
        n++;
    };
    int xy = x + y * w;
    if (x < w - 1)
        add(xy + 1);
    if (y < hgt - 1) {
        add(xy + w);
        if (x > 0)
            add(xy + w - 1);
        if (x < w - 1)
            add(xy + w + 1);
    }
    pred[0] = pred[1] = 0;
    if (n == 1) {
        pred[0] = c[0][0];
        pred[1] = c[0][1];
    } else if (n > 1) {
        // The fourth neighbour has no influence; below right enters only in the left column, where
        // below left does not exist. With two neighbours the third counts as zero, so in the right
        // column components 12 and 4 give 4. A single neighbour is copied, and the bottom-right
        // corner keeps the zero vector.
        pred[0] = med3(c[0][0], c[1][0], n > 2 ? c[2][0] : 0);
        pred[1] = med3(c[0][1], c[1][1], n > 2 ? c[2][1] : 0);
    }
}

class LowresCost : public ::testing::TestWithParam<std::tuple<lowres_case, bool>> {};

// Checks intra, then P, then B costs on the same three frames. The order matters: the B check
// scales the vectors that the P pass of frame 2 from frame 0 leaves in that frame. The expected
// sums are built from recomputed block costs, while the vectors themselves are taken from the
// search and only checked for range and cost.
TEST_P(LowresCost, EqualsDefinition) {
    const lowres_case &c = std::get<0>(GetParam());
    // A capability mask of 0 selects the portable functions, so the same expectations are applied
    // to both implementations.
    const uint32_t cpu = std::get<1>(GetParam()) ? zelk::cpu_detect_capabilities() : 0;
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = 2;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.i_b_bias = 10;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = c.every_mb;
    p.rc.i_aq_mode = c.aq;
    p.rc.f_aq_strength = 1.0f;
    p.analyse.i_subme = c.subme;
    p.analyse.i_me_method = 1;
    p.analyse.b_weightb = c.weightb;
    p.analyse.i_weightp = 0;
    context ctx(p, c.mb_w, c.mb_h, cpu);
    zelk_encoder *h = ctx.h;
    ASSERT_EQ(zelk::analysis_cost_tables_init(h, 12), 0);
    const int w = c.mb_w, hgt = c.mb_h;

    zelk_frame *frames[3];
    for (int i = 0; i < 3; i++) {
        frames[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_case(c.content, i, pix, s, fw, fh);
        });
        // Weights are in 1/256 and run from 128 to 128 + 37 * 6 = 350, about 0.5 to 1.37. The
        // shift by i gives each frame different weights, so taking them from the wrong frame
        // changes the sum. They are written before the first frame_cost, which folds them into its
        // stored sums.
        if (c.aq)
            for (int k = 0; k < w * hgt; k++)
                frames[i]->qscale_weight[k] = static_cast<uint16_t>(128 + 37 * ((k + i) % 7));
    }
    oracle o{h, c.subme > 1};
    // The P check indexes this table directly, so the test stops here if it is absent.
    const uint16_t *mv_cost = h->cost_mv[1];
    ASSERT_NE(mv_cost, nullptr);
    // Applies the weight with rounding: cost 100 at weight 165 is (16500 + 128) >> 8 = 64.
    // Rounding happens per macroblock, so weighting a finished sum would give a different total.
    auto aqw = [&](const zelk_frame *f, int cost, int xy) {
        return c.aq ? (cost * f->qscale_weight[xy] + 128) >> 8 : cost;
    };
    // Wider than scored() when every_mb is set: border macroblocks then get a cost, a map entry
    // and a share of their row, yet stay out of the frame sums.
    auto visited = [&](int x, int y) {
        return c.every_mb || w <= 2 || hgt <= 2 || (x > 0 && x < w - 1 && y > 0 && y < hgt - 1);
    };
    // Number of scored macroblocks, later the divisor of the intra penalty: 6 for 5x4, but all 10
    // for 2x5.
    const int inner = zelk::lowres_inner_mb_count(h);
    EXPECT_EQ(inner, w >= 3 && hgt >= 3 ? (w - 2) * (hgt - 2) : w * hgt);

    zelk::zelk_lowres_analysis a;
    zelk::lowres_search_setup(h, &a);

    // Intra only, frame 0.
    int icost = zelk::frame_cost(h, &a, frames, 0, 0, 0, 0);
    {
        int64_t sum = 0, sum_aq = 0;
        for (int y = 0; y < hgt; y++) {
            // The row total takes in each visited macroblock and uses the weighted cost, unlike
            // the plain frame sum.
            int64_t row = 0;
            for (int x = 0; x < w; x++) {
                if (!visited(x, y))
                    continue;
                int xy = x + y * w;
                int e = o.intra(frames[0], x, y);
                // The stored estimate saturates at 14 bits, the room it has in the cost map; the
                // sum below adds the unsaturated value.
                EXPECT_EQ(frames[0]->intra_cost[xy], std::min(e, 16383)) << x << "," << y;
                if (scored(x, y, w, hgt)) {
                    sum += e;
                    sum_aq += aqw(frames[0], e, xy);
                }
                row += aqw(frames[0], e, xy);
            }
            EXPECT_EQ(frames[0]->row_cost[0][0][y], row) << "row " << y;
        }
        EXPECT_EQ(icost, sum);
        EXPECT_EQ(frames[0]->i_frame_cost[0][0], sum);
        EXPECT_EQ(frames[0]->i_frame_cost_aq[0][0], sum_aq);
        EXPECT_EQ(frames[0]->b_intra_cost_done, 1);
    }

    // P: frame 2 from frame 0, then frame 1 from frame 0 and frame 2 from frame 1.
    struct pcase {
        int p0, b;
    };
    // Distances 2, 1 and 1. The first pass leaves the vectors that the B check scales, the second
    // the list 0 vectors of the B frame.
    for (pcase pc : {pcase{0, 2}, pcase{0, 1}, pcase{1, 2}}) {
        const int d = pc.b - pc.p0;
        zelk_frame *f = frames[pc.b], *ref = frames[pc.p0];
        int cost = zelk::frame_cost(h, &a, frames, pc.p0, pc.b, pc.b, 0);
        // Vectors and their costs are indexed by distance minus one, whereas the cost map, rows
        // and sums use the distance itself, since index 0 there means no reference.
        int16_t(*mvs)[2] = f->lowres_mv[0][d - 1];
        int64_t sum = 0, sum_aq = 0;
        int intra_count = 0;
        // Runs from the bottom right, the direction in which the right and lower neighbours of a
        // block are known first. The vectors are already complete here, so the order does not
        // alter what this loop expects.
        for (int y = hgt - 1; y >= 0; y--) {
            int64_t row = 0;
            for (int x = w - 1; x >= 0; x--) {
                if (!visited(x, y))
                    continue;
                int xy = x + y * w;
                int16_t pred[2];
                predictor(mvs, x, y, w, hgt, pred);
                const int16_t *mv = mvs[xy];
                // A vector may carry the block at most 12 samples past the picture edge; the
                // factor 4 converts to quarter-pel. In a picture 5 wide, column 0 allows -48 to 4
                // * (32 + 12) = 176.
                EXPECT_GE(mv[0], 4 * (-8 * x - 12));
                EXPECT_LE(mv[0], 4 * (8 * (w - x - 1) + 12));
                EXPECT_GE(mv[1], 4 * (-8 * y - 12));
                EXPECT_LE(mv[1], 4 * (8 * (hgt - y - 1) + 12));
                int stored = f->lowres_mv_cost[0][d - 1][xy];
                const int16_t zero[2] = {0, 0};
                int zero_cost = o.inter(f, ref, x, y, zero);
                // Early exit of the search: with a zero predictor and a zero-vector cost under 64,
                // the zero vector is taken and its cost is the bare metric, with no vector cost
                // added.
                if (!pred[0] && !pred[1] && zero_cost < 64) {
                    EXPECT_EQ(mv[0] | mv[1], 0);
                    EXPECT_EQ(stored, zero_cost);
                } else {
                    uint8_t mc[64];
                    o.predict_mc(ref, x, y, mv, mc);
                    int sad_or_satd = o.metric(oracle::block(f, 0, x, y), f->i_lowres_stride, mc, 8);
                    // Metric plus the cost of both vector differences, less 2, plus 5 for a
                    // non-zero vector. Metric 50 with difference costs 4 and 3 gives 50 + 4 + 3 -
                    // 2 + 5 = 60. The differences can be negative, so mv_cost has to point into
                    // its table, not at its start.
                    int expect = sad_or_satd + mv_cost[mv[0] - pred[0]] + mv_cost[mv[1] - pred[1]] - 2 +
                                 ((mv[0] || mv[1]) ? 5 : 0);
                    EXPECT_EQ(stored, expect) << "P " << pc.b << " from " << pc.p0 << " at " << x << "," << y
                                              << " mv " << mv[0] << "," << mv[1];
                    // The search never does worse than the zero vector.
                    EXPECT_LE(stored, zero_cost + mv_cost[-pred[0]] + mv_cost[-pred[1]] - 2);
                }
                int intra = f->intra_cost[xy];
                EXPECT_EQ(intra, std::min(o.intra(f, x, y), 16383));
                int best = std::min(stored, intra);
                // Intra must be strictly cheaper to win; a tie stays with the reference.
                int used = intra < stored ? 0 : 1;
                // A map entry holds the cost in its low 14 bits and the lists used above them: 0
                // intra, 1 list 0, 2 list 1, 3 both. Cost 300 from list 0 is stored as 300 + 16384
                // = 16684.
                EXPECT_EQ(f->lowres_cost_map[d][0][xy], std::min(best, 16383) + (used << 14));
                if (scored(x, y, w, hgt)) {
                    sum += best;
                    sum_aq += aqw(f, best, xy);
                    intra_count += used == 0;
                }
                row += aqw(f, best, xy);
            }
            EXPECT_EQ(f->row_cost[d][0][y], row);
        }
        EXPECT_EQ(cost, sum);
        EXPECT_EQ(f->i_frame_cost_aq[d][0], sum_aq);
        EXPECT_EQ(f->i_intra_mb_count[d], intra_count);
        if (c.content == 0) {
            // The moving scene is predicted with vectors, better than intra.
            int moved = 0;
            for (int k = 0; k < w * hgt; k++)
                moved += visited(k % w, k / w) && (mvs[k][0] || mvs[k][1]);
            EXPECT_GT(moved, 0);
            // The vectors must also pay off: the P cost has to come in below the intra cost of the
            // same frame.
            EXPECT_LT(cost, f->i_frame_cost[0][0]);
        }
        if (c.content == 2 && pc.b == 2) {
            EXPECT_GT(intra_count * 2, inner);  // the new scene is mostly intra
        }
        // With the last argument set, the cost grows by the share of intra macroblocks, up to one
        // eighth. Cost 1200 with 3 intra of 6 adds 1200 * 3 / 48 = 75. The product is formed in 64
        // bits so that it cannot overflow.
        int penalised = zelk::frame_cost(h, &a, frames, pc.p0, pc.b, pc.b, 1);
        EXPECT_EQ(penalised, cost + static_cast<int>(int64_t{cost} * intra_count / (8 * inner)));
    }

    // B: frame 1 between frames 0 and 2.
    {
        zelk_frame *f = frames[1];
        int cost = zelk::frame_cost(h, &a, frames, 0, 2, 1, 0);
        // Position of the B frame between its references in 1/256: 257 / 2 = 128, halfway. The
        // implicit weight is then 64 - 32 = 32, the plain average, with or without weightb.
        const int dsf = (1 * 256 + 1) / 2;
        const int weight = c.weightb ? 64 - (dsf >> 2) : 32;
        int64_t sum = 0, sum_aq = 0;
        for (int y = hgt - 1; y >= 0; y--) {
            for (int x = w - 1; x >= 0; x--) {
                if (!visited(x, y))
                    continue;
                int xy = x + y * w;
                // The vector of frame 2 towards frame 0, found in the distance-2 P pass.
                const int16_t *mvr = frames[2]->lowres_mv[0][1][xy];
                int16_t dmv0[2], dmv1[2];
                const int lim_min[2] = {4 * (-8 * x - 12), 4 * (-8 * y - 12)};
                const int lim_max[2] = {4 * (8 * (w - x - 1) + 12), 4 * (8 * (hgt - y - 1) + 12)};
                for (int i = 0; i < 2; i++) {
                    // Splits that vector by time. A component of -12 gives (-1536 + 128) >> 8 = -6
                    // towards frame 0 and -6 + 12 = 6 towards frame 2. The second part is derived
                    // before either is clamped, so each is limited on its own.
                    int v0 = (mvr[i] * dsf + 128) >> 8;
                    int v1 = v0 - mvr[i];
                    v0 = std::clamp(v0, lim_min[i], lim_max[i]);
                    v1 = std::clamp(v1, lim_min[i], lim_max[i]);
                    if (c.subme <= 1) {
                        // Drops the quarter-pel bit, since the SAD path reads only half-pel
                        // planes: -5 becomes -6.
                        v0 &= ~1;
                        v1 &= ~1;
                    }
                    dmv0[i] = static_cast<int16_t>(v0);
                    dmv1[i] = static_cast<int16_t>(v1);
                }
                // The time-scaled pair is the starting candidate and carries no penalty for its
                // vectors.
                int best = o.bidir(f, frames[0], frames[2], x, y, dmv0, dmv1, weight);
                int used = 3;
                // Candidates replace the best only when strictly cheaper, so on a tie the earlier
                // one decides which lists the map records.
                auto consider = [&](int cand, int u) {
                    if (cand < best) {
                        best = cand;
                        used = u;
                    }
                };
                const int16_t zero[2] = {0, 0};
                // If the scaled vectors are all zero, this candidate would repeat the first one.
                if (dmv0[0] || dmv0[1] || dmv1[0] || dmv1[1])
                    consider(o.bidir(f, frames[0], frames[2], x, y, zero, zero, weight), 3);
                // The single-list costs already contain their vector cost and the 5 for a non-zero
                // vector, so they enter unchanged.
                consider(f->lowres_mv_cost[0][0][xy], 1);
                consider(f->lowres_mv_cost[1][0][xy], 2);
                // The two searched vectors combined, at a penalty of 5. A pair of zero vectors is
                // skipped because it has been tried without the penalty.
                const int16_t *m0 = f->lowres_mv[0][0][xy], *m1 = f->lowres_mv[1][0][xy];
                if (m0[0] || m0[1] || m1[0] || m1[1])
                    consider(o.bidir(f, frames[0], frames[2], x, y, m0, m1, weight) + 5, 3);
                EXPECT_EQ(f->lowres_cost_map[1][1][xy], std::min(best, 16383) + (used << 14))
                    << "B at " << x << "," << y;
                if (scored(x, y, w, hgt)) {
                    sum += best;
                    sum_aq += aqw(f, best, xy);
                }
            }
        }
        // The plain B cost is scaled down by the bias: with i_b_bias 10 a sum of 1300 becomes
        // 130000 / 130 = 1000. The weighted sum checked next is not scaled.
        EXPECT_EQ(cost, static_cast<int>(sum * 100 / (120 + p.i_b_bias)));
        EXPECT_EQ(f->i_frame_cost_aq[1][1], sum_aq);
        // A B frame never chooses intra.
        for (int k = 0; k < w * hgt; k++)
            if (visited(k % w, k / w)) {
                EXPECT_NE(f->lowres_cost_map[1][1][k] >> 14, 0);
            }
    }

    // Cached costs are reused.
    frames[2]->i_frame_cost[2][0] = 4242;
    // The cache index is the distance back and the distance ahead, [2][0] for this call. A planted
    // value coming back shows that the cost was looked up.
    EXPECT_EQ(zelk::frame_cost(h, &a, frames, 0, 2, 2, 0), 4242);
    for (zelk_frame *f : frames)
        zelk::frame_release_unused(h, f);
    zelk::analysis_cost_tables_free(h);
}

// Besides the metrics and contents, the list covers the size rule: 3x3 has a single inner
// macroblock, while 2x5 and 6x1 have none and score the whole picture.
const lowres_case lowres_cases[] = {
    {"moving_5x4_satd", 5, 4, 7, 0, 0, 0, 0},
    {"moving_5x4_satd_weightb_aq", 5, 4, 7, 1, 1, 0, 0},
    {"moving_4x3_sad", 4, 3, 1, 0, 0, 0, 0},
    {"moving_6x4_every_mb", 6, 4, 7, 1, 1, 1, 0},
    {"noise_3x3", 3, 3, 5, 0, 0, 0, 1},
    {"narrow_2x5", 2, 5, 7, 0, 1, 0, 0},
    {"one_row_6x1_sad", 6, 1, 1, 1, 0, 0, 0},
    {"cut_4x4_every_mb_sad", 4, 4, 1, 0, 1, 1, 2},
    {"cut_5x3_satd", 5, 3, 7, 1, 0, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, LowresCost,
                         ::testing::Combine(::testing::ValuesIn(lowres_cases), ::testing::Bool()),
                         [](const auto &info) {
                             // The suffix keeps the two runs of a case apart, as GoogleTest
                             // requires unique names made of letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_kernels" : "_portable");
                         });

}  // namespace

namespace {

// 256 x 2^(-offset / 6) in the fixed point of its definition: the table of 2^(k / 64) - 1
// in 1/256 and a shift by the whole octaves.
int weight_definition(float offset) {
    // 64 steps per halving, that is per 6 QP, centred on index 512 for offset 0; the extra 0.5
    // rounds. Offset 3 gives index 480: fraction 32 gives 106, and ((106 + 256) << 7) >> 8 = 181,
    // which is 256 / sqrt(2). Indices outside the table saturate to 0 or to 0xFFFF.
    int i = static_cast<int>(offset * (-64.0f / 6.0f) + 512.5f);
    if (i < 0)
        return 0;
    if (i > 1023)
        return 0xFFFF;
    int frac = static_cast<int>(std::lround(256.0 * (std::exp2((i % 64) / 64.0) - 1.0)));
    return ((frac + 256) << (i >> 6)) >> 8;
}

TEST(LowresWeights, QpOffsetWeight) {
    // The range runs past both saturation points, which lie near -48 and 48.
    for (float o = -60.0f; o <= 60.0f; o += 0.37f) {
        EXPECT_EQ(zelk::qp_offset_to_weight(o), weight_definition(o)) << o;
        // The comparison with the exact power stays clear of the saturated ends. Rounding to a
        // 1/64 step costs about 0.54 percent at most, and the table rounding and final shift add a
        // little more, hence 1.2 percent plus 1.
        if (o > -47.0f && o < 30.0f) {
            double exact = 256.0 * std::exp2(-o / 6.0);
            EXPECT_NEAR(zelk::qp_offset_to_weight(o), exact, exact * 0.012 + 1.0) << o;
        }
    }
    EXPECT_EQ(zelk::qp_offset_to_weight(0.0f), 256);
    EXPECT_EQ(zelk::qp_offset_to_weight(6.0f), 128);
    EXPECT_EQ(zelk::qp_offset_to_weight(-6.0f), 512);
    EXPECT_EQ(zelk::qp_offset_to_weight(100.0f), 0);
    EXPECT_EQ(zelk::qp_offset_to_weight(-100.0f), 0xFFFF);
}

// Chooses which stored or recomputed cost rate control should receive. The refresh field defaults
// to 0, so cases without a band can omit it.
struct rc_case {
    const char *name;
    int aq, mbtree, vbv, bframe;
    int refresh = 0;  // intra refresh with a band of columns 1 and 2
};

void PrintTo(const rc_case &c, std::ostream *os) { *os << c.name; }

class CostForRatecontrol : public ::testing::TestWithParam<rc_case> {};

TEST_P(CostForRatecontrol, PicksTheWeightedCost) {
    const rc_case &c = GetParam();
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = 2;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = c.mbtree;
    // Macroblock tree turns the quantisation mode on as well, which supplies the per-macroblock
    // offsets the weighted sum needs.
    p.rc.i_aq_mode = c.aq || c.mbtree;
    p.rc.i_vbv_bufsize = c.vbv ? 1000 : 0;
    p.rc.i_vbv_maxrate = c.vbv ? 1000 : 0;
    p.analyse.i_weightp = 0;
    p.b_intra_refresh = c.refresh;
    p.rc.f_ipratio = 1.4f;
    const int w = 5, hgt = 4;
    context ctx(p, w, hgt);
    zelk_encoder *h = ctx.h;
    zelk_frame *frames[3];
    for (int i = 0; i < 3; i++) {
        frames[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_case(0, i, pix, s, fw, fh);
        });
        // The weight array may be absent, so the arrays are filled only when it exists.
        if (frames[i]->qscale_weight)
            for (int k = 0; k < w * hgt; k++) {
                frames[i]->qscale_weight[k] = static_cast<uint16_t>(200 + 11 * k);
                // The two offset arrays run in opposite directions, from -2.0 up to 2.75 and from
                // 1.5 down to -0.875, so using the wrong one changes the result.
                frames[i]->qp_offset[k] = -2.0f + 0.25f * k;
                frames[i]->qp_offset_aq[k] = 1.5f - 0.125f * k;
            }
    }
    zelk::zelk_lowres_analysis a;
    zelk::lowres_search_setup(h, &a);
    // These calls leave the cost maps, sums and row costs of the P and B frame; the expectations
    // below are built from them, so they must come first.
    zelk::frame_cost(h, &a, frames, 0, 2, 2, 0);
    zelk::frame_cost(h, &a, frames, 0, 2, 1, 0);
    zelk_frame *fdec = zelk::frame_get_unused(h, 1);
    ASSERT_NE(fdec, nullptr);
    zelk_frame *fenc = frames[c.bframe ? 1 : 2];
    // Distances to the past and future reference, the index of all stored costs: [2][0] for the P
    // frame, [1][1] for the B frame. The picture order counts set below advance by two per frame
    // and agree with them.
    const int d0 = c.bframe ? 1 : 2, d1 = c.bframe ? 1 : 0;
    fenc->i_type = c.bframe ? ZELK_FRAME_B : ZELK_FRAME_P;
    fenc->i_bframes_after = 1;
    frames[0]->i_poc = 0;
    frames[1]->i_poc = 2;
    frames[2]->i_poc = 4;
    // The function under test receives only the encoder, so the current frame, its output frame
    // and both references have to be in place before the call.
    h->fenc = fenc;
    h->fdec = fdec;
    h->fref0[0] = frames[0];
    h->fref1[0] = frames[2];

    // The definition: the cost map weighted by the QP offsets (B frames: adaptive
    // quantisation only), summed over the scored macroblocks.
    auto weighted = [&](const float *offsets) {
        int64_t sum = 0;
        std::vector<int32_t> rows(hgt);
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++) {
                int xy = x + y * w;
                // The mask removes the list bits and leaves the cost. A cost of 300 at offset 6
                // has weight 128 and becomes (38400 + 128) >> 8 = 150.
                int v = ((fenc->lowres_cost_map[d0][d1][xy] & 0x3FFF) * weight_definition(offsets[xy]) + 128) >> 8;
                // Rows take in the border macroblocks, the returned sum only the scored ones.
                rows[y] += v;
                if (scored(x, y, w, hgt))
                    sum += v;
            }
        return std::make_pair(static_cast<int>(sum), rows);
    };
    int expect = fenc->i_frame_cost[d0][d1];
    // Copied before the call because, with macroblock tree, the call replaces these row costs with
    // weighted ones.
    std::vector<int32_t> expect_rows(fenc->row_cost[d0][d1], fenc->row_cost[d0][d1] + hgt);
    // The tree offsets take precedence over the stored quantisation-weighted sum when both are on.
    if (c.mbtree) {
        auto r = weighted(c.bframe ? fenc->qp_offset_aq : fenc->qp_offset);
        expect = r.first;
        expect_rows = r.second;
    } else if (c.aq) {
        expect = fenc->i_frame_cost_aq[d0][d1];
    }
    // Kept from before the refresh adjustment: i_rc_satd and the rows of fenc exclude it, while
    // the returned cost and the rows of fdec include it.
    const int expect_satd = expect;
    const std::vector<int32_t> expect_fenc_rows = expect_rows;
    if (c.refresh) {
        // The refresh band is coded intra: its macroblocks count at the intra estimate
        // scaled by the I/P ratio instead of their P cost.
        fdec->i_refresh_start_col = 1;
        // The end column is exclusive, so the band is columns 1 and 2.
        fdec->i_refresh_end_col = 3;
        // 1.4 in 1/256 is 358. An intra estimate of 200 becomes (71600 + 128) >> 8 = 280, so a
        // macroblock with P cost 120 adds 160.
        const int ip = static_cast<int>(256 * 1.4f);
        for (int y = 0; y < hgt; y++)
            for (int x = 1; x < 3; x++) {
                int xy = x + y * w;
                int diff = ((fenc->intra_cost[xy] * ip + 128) >> 8) - (fenc->lowres_cost_map[d0][d1][xy] & 0x3FFF);
                // The adjustment covers the band over the full height, border rows included, and
                // enters the total unweighted; only the row share is scaled by the quantisation
                // weight.
                expect += diff;
                expect_rows[y] += c.aq ? (diff * fenc->qscale_weight[xy] + 128) >> 8 : diff;
            }
    }
    int cost = zelk::frame_cost_for_ratecontrol(h);
    EXPECT_EQ(cost, expect);
    EXPECT_EQ(fdec->i_rc_satd, expect_satd);
    // rc_row_cost is compared as a pointer: it must refer to the row array for this pair of
    // distances, not to a copy.
    EXPECT_EQ(fenc->rc_row_cost, fenc->row_cost[d0][d1]);
    EXPECT_EQ(fdec->rc_row_cost, fdec->row_cost[d0][d1]);
    for (int y = 0; y < hgt; y++) {
        EXPECT_EQ(fenc->row_cost[d0][d1][y], expect_fenc_rows[y]) << y;
        EXPECT_EQ(fdec->row_cost[d0][d1][y], expect_rows[y]) << y;
        // The intra rows are passed on to fdec too.
        EXPECT_EQ(fdec->row_cost[0][0][y], fenc->row_cost[0][0][y]) << y;
    }
    zelk::frame_release_unused(h, fdec);
    for (zelk_frame *f : frames)
        zelk::frame_release_unused(h, f);
}

INSTANTIATE_TEST_SUITE_P(Cases, CostForRatecontrol,
                         ::testing::Values(rc_case{"plain_p", 0, 0, 0, 0}, rc_case{"aq_p", 1, 0, 0, 0},
                                           rc_case{"mbtree_p", 1, 1, 0, 0}, rc_case{"mbtree_vbv_p", 1, 1, 1, 0},
                                           rc_case{"plain_b", 0, 0, 0, 1}, rc_case{"aq_b", 1, 0, 1, 1},
                                           rc_case{"mbtree_b", 1, 1, 0, 1},
                                           rc_case{"refresh_vbv_p", 0, 0, 1, 0, 1},
                                           rc_case{"refresh_vbv_aq_p", 1, 0, 1, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// With a VBV buffer a cached cost whose row costs are missing is computed again.
TEST(LowresCache, VbvRecomputesWithoutRows) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = 1;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.rc.i_vbv_bufsize = 1000;
    p.rc.i_vbv_maxrate = 1000;
    p.analyse.i_weightp = 0;
    context ctx(p, 4, 4);
    zelk_frame *frames[2];
    for (int i = 0; i < 2; i++)
        frames[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_case(0, i, pix, s, fw, fh);
        });
    zelk::zelk_lowres_analysis a;
    zelk::lowres_search_setup(ctx.h, &a);
    const int cost = zelk::frame_cost(ctx.h, &a, frames, 0, 1, 1, 0);
    // A planted value that differs from the real cost tells a cache hit from a fresh computation.
    frames[1]->i_frame_cost[1][0] = 777;
    EXPECT_EQ(zelk::frame_cost(ctx.h, &a, frames, 0, 1, 1, 0), 777);  // rows present: cached
    // A first row of -1 marks the row costs as missing. The next call must return the real cost
    // instead of 777 and fill the rows again.
    frames[1]->row_cost[1][0][0] = -1;
    EXPECT_EQ(zelk::frame_cost(ctx.h, &a, frames, 0, 1, 1, 0), cost);  // rows missing: computed again
    EXPECT_NE(frames[1]->row_cost[1][0][0], -1);
    for (zelk_frame *f : frames)
        zelk::frame_release_unused(ctx.h, f);
}

}  // namespace
