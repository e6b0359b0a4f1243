// Macroblock tree against a direct computation of the propagation from its definition, over
// small windows with and without B-frames and pyramid; the 64-bit split of large amounts;
// kernel and portable lookahead runs with extreme adaptive-quantisation weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/cost_tables.h"
#include "common/cpu.h"
#include "lookahead_context.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/mbtree.h"
#include "ratecontrol/core.h"

using namespace la_test;
using zelk::zelk_frame;

namespace {

// Smooth moving texture at sub-pixel shift (i * 1.3, i * 0.6); frames of a fade are scaled.
// With a flat border, pixels within 16 of the picture edge are constant.
void fill_moving(uint8_t *p, int stride, int w, int hgt, int i, double gain, int flat_border) {
    // Shifts the sampling point, not the pixels, so the texture moves left by 1.3 and up by 0.6
    // pixels per frame.
    const double sx = 1.3 * i, sy = 0.6 * i;
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            double u = x + sx, v = y + sy;
            double val = 110 + 50 * std::sin(u * 0.31 + v * 0.17) + 35 * std::cos(u * 0.13 - v * 0.29) +
                         12 * std::sin(u * 0.9) * std::cos(v * 0.7);
            // Noise of 0 to 4 that depends on position and frame, so it does not move with the
            // texture and keeps the prediction from matching exactly. The unsigned products wrap
            // by design.
            unsigned hsh = (static_cast<unsigned>(x * 73856093u) ^ static_cast<unsigned>(y * 19349663u) ^
                            static_cast<unsigned>(i * 83492791u)) % 5;
            // The noise becomes -2 to 2 and is added after the gain, so a fade darkens the texture
            // but leaves the noise at full size.
            val = val * gain + static_cast<int>(hsh) - 2;
            if (flat_border && (x < 16 || y < 16 || x >= w - 16 || y >= hgt - 16))
                val = 100;
            p[y * stride + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(val)), 0, 255));
        }
}

// Fractional part of log2(x) at seven bits, rounded to five decimals. The shift moves the leading
// one to bit 31 and the mask drops it: 384 gives index 64 and log2(1.5) = 0.58496. Zero is not
// allowed, since the count of leading zeros is undefined for it; offsets() skips zero intra costs
// first.
float log2_entry(uint32_t x) {
    int z = __builtin_clz(x);
    int i = (x << z >> 24) & 127;
    return static_cast<float>(std::round(std::log2(1.0 + i / 128.0) * 1e5) / 1e5);
}

// The propagation as defined: per-frame inherited costs in 64-bit integers, saturated at 65535.
struct tree_oracle {
    zelk_encoder *h;
    zelk_frame **frames;
    int mb_w, mb_h;
    // Indexed by frame, then macroblock. The wide type lets an addition exceed 65535 before it is
    // clamped, where a 16-bit sum would wrap.
    std::vector<std::vector<int64_t>> prop;
    // Starts as a copy of the offsets taken before the run, so frames the walk does not reach keep
    // their old values.
    std::vector<std::vector<float>> qp;

    // Passes the cost of frame b on to its references p0 and p1. For a P frame b equals p1, so d1
    // is 0. Frames that refer to b must have been handled before, because prop[b] is read here as
    // final.
    void propagate(int p0, int p1, int b, bool referenced) {
        zelk_frame *f = frames[b];
        const int d0 = b - p0, d1 = p1 - b;
        // Position of b between its references in 1/256, rounded. With p0 = 0, p1 = 3 and b = 1 it
        // is (256 + 1) / 3 = 85, so weighted prediction gives list 0 a weight of 64 - 21 = 43 and
        // list 1 gets 21.
        const int dsf = (d0 * 256 + (p1 - p0) / 2) / (p1 - p0);
        const int w0 = h->param.analyse.b_weightb ? 64 - (dsf >> 2) : 32;
        const int wl[2] = {w0, 64 - w0};
        const int ref[2] = {p0, p1};
        for (int y = 0; y < mb_h; y++)
            for (int x = 0; x < mb_w; x++) {
                const int i = x + y * mb_w;
                const int64_t intra = f->intra_cost[i];
                // The map packs two values: the low 14 bits hold the inter cost, the top two bits
                // the lists used.
                const int64_t inter = f->lowres_cost_map[d0][d1][i] & 0x3FFF;
                const int64_t in = referenced ? prop[b][i] : 0;
                // Weights are 8.8 fixed point, so 256 stands for 1.0 when the frame has none.
                const int64_t qw = f->qscale_weight ? f->qscale_weight[i] : 256;
                // The share of the information that inter prediction saves. Inherited 100, intra
                // 200, inter 50 and weight 256 give (100 + 200) * 150 / 200 = 225. A zero intra
                // cost would divide by zero, so it yields nothing.
                const int64_t amount = intra ? (in + ((intra * qw + 128) >> 8)) * (intra - inter) / intra : 0;
                // An inter cost equal to or above the intra cost means that nothing is taken from
                // the references.
                if (amount <= 0)
                    continue;
                const int lists = f->lowres_cost_map[d0][d1][i] >> 14;
                for (int l = 0; l < 2; l++) {
                    if (!(lists >> l & 1))
                        continue;
                    // The weights apply when both lists are used. An amount of 225 with weights 43
                    // and 21 splits into 151 and 74; a single list receives the full amount.
                    const int64_t la = lists == 3 ? (amount * wl[l] + 32) >> 6 : amount;
                    // Vectors are stored by distance to the reference minus one. List 1 is read
                    // when its bit is set, which requires d1 to be at least 1.
                    const int16_t *mv = (l ? f->lowres_mv[1][d1 - 1] : f->lowres_mv[0][d0 - 1])[i];
                    std::vector<int64_t> &dst = prop[ref[l]];
                    // Parts that land outside the picture are dropped, not moved to the edge. As
                    // no part is negative, clamping after each addition gives the same result in
                    // whatever order the parts arrive.
                    auto add = [&](int cx, int cy, int64_t v) {
                        if (cx >= 0 && cx < mb_w && cy >= 0 && cy < mb_h)
                            dst[cx + cy * mb_w] = std::min<int64_t>(dst[cx + cy * mb_w] + v, 65535);
                    };
                    // Equals the general split for a zero vector: the first corner would get (la *
                    // 1024 + 512) >> 10 = la and the others 0.
                    if (!mv[0] && !mv[1]) {
                        add(x, y, la);
                        continue;
                    }
                    // Floor division by 32 and the remainder in 0..31.
                    const int bx = x + static_cast<int>(std::floor(mv[0] / 32.0));
                    const int by = y + static_cast<int>(std::floor(mv[1] / 32.0));
                    // Negative vectors need the floor: -5 gives bx = x - 1 and fx = 27, so 27/32
                    // of the amount stays in column x and 5/32 goes to the left. Truncation would
                    // give a negative fraction.
                    const int fx = mv[0] - 32 * static_cast<int>(std::floor(mv[0] / 32.0));
                    const int fy = mv[1] - 32 * static_cast<int>(std::floor(mv[1] / 32.0));
                    // The four weights sum to 1024, but each part is rounded by itself, so the
                    // parts can differ slightly from la in total.
                    add(bx, by, (la * (32 - fx) * (32 - fy) + 512) >> 10);
                    add(bx + 1, by, (la * fx * (32 - fy) + 512) >> 10);
                    add(bx, by + 1, (la * (32 - fx) * fy + 512) >> 10);
                    add(bx + 1, by + 1, (la * fx * fy + 512) >> 10);
                }
            }
        // With VBV the offsets of each referenced frame are set as soon as it has propagated, when
        // its inherited cost is complete. A middle B-frame passes distance 0 and so takes no
        // weight correction.
        if (referenced && h->param.rc.i_vbv_bufsize && h->param.rc.i_rc_lookahead)
            offsets(b, b == p1 ? d0 : 0);
    }

    // Turns inherited cost into a lower quantiser offset. It starts from qp_offset_aq and
    // overwrites qp[k], so a second call for the same frame does not add up.
    void offsets(int k, int dist) {
        zelk_frame *f = frames[k];
        // The f_qcomp of 0.6 set in tree_params gives a strength of about 2.
        const float strength = 5.0f * (1.0f - h->param.rc.f_qcomp);
        float wd = 0;
        if (dist > 0 && f->weight_cost_ratio[dist - 1] > 0)
            wd = 1.0f - f->weight_cost_ratio[dist - 1];
        for (int i = 0; i < mb_w * mb_h; i++) {
            const uint64_t qw = f->qscale_weight ? f->qscale_weight[i] : 256;
            // The product is formed in 64 bits because the weight is, and narrowed after the
            // shift.
            const uint32_t intra = static_cast<uint32_t>((f->intra_cost[i] * qw + 128) >> 8);
            if (!intra)
                continue;
            const uint32_t total = static_cast<uint32_t>(prop[k][i]) + intra;
            // Computes log2(total / intra) from integer and fractional parts: intra 128 and total
            // 384 give 8 - 7 + 0.58496 = 1.58496. The results are compared for exact equality, so
            // the order of these float operations matters.
            float v = static_cast<float>(31 - __builtin_clz(total)) + wd;
            v -= static_cast<float>(31 - __builtin_clz(intra));
            v += log2_entry(total);
            v -= log2_entry(intra);
            qp[k][i] = f->qp_offset_aq[i] - v * strength;
        }
    }
};

struct tree_case {
    const char *name;
    const char *types;  // frames[1..]: P, B (plain), R (reference B)
    int bframes, pyramid, weightb, vbv, keyframe, weightp;
    double fade;  // gain step per frame (0: none)
};

void PrintTo(const tree_case &c, std::ostream *os) { *os << c.name; }

// Turns off scene cuts and adaptive B placement, so the frame structure is the one written in the
// case.
zelk_params tree_params(const tree_case &c) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.pyramid;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = 1;
    p.rc.i_rc_lookahead = 20;
    p.rc.i_aq_mode = 1;
    p.rc.f_aq_strength = 1.0f;
    p.rc.f_qcomp = 0.6f;
    p.analyse.b_weightb = c.weightb;
    p.analyse.i_weightp = c.weightp;
    p.analyse.i_subme = 7;
    if (c.vbv) {
        p.rc.i_vbv_bufsize = 2000;
        p.rc.i_vbv_maxrate = 1000;
    }
    return p;
}

class MbtreeRun : public ::testing::TestWithParam<std::tuple<tree_case, bool>> {};

TEST_P(MbtreeRun, EqualsDirectPropagation) {
    const tree_case &c = std::get<0>(GetParam());
    // A capability mask of 0 selects the portable functions.
    const uint32_t cpu = std::get<1>(GetParam()) ? zelk::cpu_detect_capabilities() : 0;
    const zelk_params p = tree_params(c);
    const int mb_w = 6, mb_h = 5;
    context ctx(p, mb_w, mb_h, cpu, false);
    zelk_encoder *h = ctx.h;
    ASSERT_EQ(zelk::analysis_cost_tables_init(h, 12), 0);
    const int n = static_cast<int>(strlen(c.types));
    std::vector<zelk_frame *> frames(n + 1);
    for (int i = 0; i <= n; i++) {
        // The fade is linear: a step of 0.12 leaves a gain of 0.64 for frame 3.
        const double gain = 1.0 - c.fade * i;
        frames[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_moving(pix, s, fw, fh, i, gain, 0);
        });
        zelk::aq_frame_offsets(h, frames[i], nullptr);
        // Frame 0 is a P frame in each case and types[0] describes frame 1. Setting the types by
        // hand leaves no slice decision to the lookahead.
        const char t = i ? c.types[i - 1] : 'P';
        frames[i]->i_type = t == 'B' ? ZELK_FRAME_B : t == 'R' ? ZELK_FRAME_B_REF : ZELK_FRAME_P;
    }
    const int count = mb_w * mb_h;
    // Taken after adaptive quantisation and before the tree, which rewrites qp_offset in place.
    std::vector<std::vector<float>> before(n + 1);
    for (int i = 0; i <= n; i++)
        before[i].assign(frames[i]->qp_offset, frames[i]->qp_offset + count);

    zelk::zelk_lowres_analysis a;
    zelk::lowres_search_setup(h, &a);
    zelk::mbtree_run(h, &a, frames.data(), n, c.keyframe);

    // The same walk over the costs the run left in the frames.
    tree_oracle o{h, frames.data(), mb_w, mb_h, {}, before};
    o.prop.assign(n + 1, std::vector<int64_t>(count, 0));
    // A keyframe run takes the walk down to frame 0; otherwise it stops at frame 1, and frame 0
    // receives nothing.
    const int first = 1 - c.keyframe;
    // A reference B is not plain, so the scans below stop at it as they do at a P frame.
    auto plain_b = [&](int k) { return frames[k]->i_type == ZELK_FRAME_B; };
    // B-frames at the end have no later anchor, so the walk starts at the last frame that is not a
    // plain B.
    int last = n;
    while (last > 0 && plain_b(last))
        last--;
    int bframes = 0;
    // Goes backwards, one pair of anchors at a time, so that each anchor has collected its cost
    // before passing it on. In BRBPBBP the first pair is 4 and 7, with frame 5 as the middle; the
    // next is 2 and 4.
    for (int cur = last - 1; cur >= first;) {
        while (cur > 0 && plain_b(cur))
            cur--;
        if (cur < first)
            break;
        bframes = last - cur - 1;
        if (c.pyramid && bframes > 1) {
            const int middle = cur + (bframes + 1) / 2;
            // The outer B-frames go first because they add to the middle frame. Those before it
            // refer to cur and middle, those after it to middle and last.
            for (int b = last - 1; b > cur; b--)
                if (b != middle)
                    o.propagate(b > middle ? middle : cur, b < middle ? middle : last, b, false);
            o.propagate(cur, last, middle, true);
        } else {
            for (int b = last - 1; b > cur; b--)
                o.propagate(cur, last, b, false);
        }
        // The later anchor comes after its B-frames, which have just added to it.
        o.propagate(cur, last, last, true);
        last = cur;
        cur = cur - 1;
    }
    // The earliest anchor reached has no pair of its own in the walk, so its offsets are set here.
    // Its index is its distance to frame 0.
    o.offsets(last, last);
    // bframes still holds the count of the last pair walked. With VBV, propagate() has already set
    // these offsets.
    if (c.pyramid && bframes > 1 && !c.vbv)
        o.offsets(last + (bframes + 1) / 2, 0);

    bool any_offset_changed = false;
    for (int k = 0; k <= n; k++) {
        // Inherited costs are compared for frames that are not plain B and lie inside the walk;
        // offsets are compared for every frame, touched or not.
        const bool referenced = frames[k]->i_type != ZELK_FRAME_B && k >= first;
        for (int i = 0; i < count; i++) {
            if (referenced) {
                EXPECT_EQ(frames[k]->propagate_cost[i], o.prop[k][i]) << "frame " << k << " mb " << i;
            }
            EXPECT_EQ(frames[k]->qp_offset[i], o.qp[k][i]) << "frame " << k << " mb " << i;
            any_offset_changed |= o.qp[k][i] != before[k][i];
        }
    }
    // Without this, a run that changed nothing could agree with an oracle that changed nothing.
    EXPECT_TRUE(any_offset_changed);
    // The fade must produce a weighted cost ratio, or the weight term in offsets() would go
    // untested.
    if (c.weightp == -1) {
        bool ratio = false;
        for (int k = 1; k <= n; k++)
            for (float r : frames[k]->weight_cost_ratio)
                ratio |= r > 0;
        EXPECT_TRUE(ratio) << "the fade gives a weighted cost ratio";
    }
    for (zelk_frame *f : frames)
        zelk::frame_release_unused(h, f);
    zelk::analysis_cost_tables_free(h);
}

// After the types, the columns are bframes, pyramid, weightb, vbv, keyframe, weightp and fade.
const tree_case tree_cases[] = {
    {"p_only", "PPP", 0, 0, 0, 0, 0, 0, 0.0},
    {"p_keyframe", "PP", 0, 0, 0, 0, 1, 0, 0.0},
    {"b_plain", "BBPBP", 2, 0, 0, 0, 0, 0, 0.0},
    {"b_weightb", "BPBBP", 2, 0, 1, 0, 0, 0, 0.0},
    {"pyramid", "BRBPBBP", 3, 2, 0, 0, 0, 0, 0.0},
    {"pyramid_vbv", "BRBP", 3, 2, 1, 1, 0, 0, 0.0},
    {"pyramid_keyframe", "BRBBP", 4, 2, 0, 0, 1, 0, 0.0},
    {"fade_weightp_lookahead", "PPP", 0, 0, 0, 0, 0, -1, 0.12},
};

// Eight cases, each with the portable functions and with the kernels, give 16 tests.
INSTANTIATE_TEST_SUITE_P(Cases, MbtreeRun, ::testing::Combine(::testing::ValuesIn(tree_cases), ::testing::Bool()),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_kernels" : "_portable");
                         });

// Amounts above 2^21 (intra costs near 65535 at the largest qscale weight) split over four
// macroblocks without wrapping: 64-bit products, saturated sums.
TEST(MbtreePropagate, LargeAmountsSplitWithoutOverflow) {
    for (bool kernels : {false, true}) {
        zelk_params p = tree_params(tree_cases[0]);
        context ctx(p, 4, 4, kernels ? zelk::cpu_detect_capabilities() : 0, false);
        zelk_encoder *h = ctx.h;
        zelk_frame *frames[2];
        for (int i = 0; i < 2; i++)
            frames[i] = ctx.make_frame(i, ZELK_FRAME_P, [](uint8_t *pix, int s, int fw, int fh) {
                // The picture content does not matter, as the costs and vectors are written by
                // hand below.
                for (int y = 0; y < fh; y++)
                    memset(pix + y * s, 90, fw);
            });
        const int count = 16;
        zelk_frame *f = frames[1];
        for (int i = 0; i < count; i++) {
            f->intra_cost[i] = 12000;
            f->qscale_weight[i] = 65535;
            // Cost 100 with list 0 marked, stored at distances 1 and 0 as for a P frame.
            f->lowres_cost_map[1][0][i] = 100 | (1 << 14);
            f->propagate_cost[i] = 0;
            // Quarter-pel fraction 31 in both directions: corner weights 1, 31, 31, 961.
            f->lowres_mv[0][0][i][0] = 31;
            f->lowres_mv[0][0][i][1] = 31;
        }
        memset(frames[0]->propagate_cost, 0, count * sizeof(uint16_t));
        // Only the macroblock at (1, 1) propagates.
        for (int i = 0; i < count; i++)
            if (i != 5)
                f->lowres_cost_map[1][0][i] = 12000 | (1 << 14);
        // Elsewhere the inter cost now equals the intra cost of 12000, so the amount is 0. Index 5
        // is 1 + 1 * 4.
        zelk::mbtree_propagate_frame(h, frames, 0, 1, 1, 1);
        // The weighted cost is 3071953, and 11900/12000 of it is 3046353.
        const int64_t amount = (0 + ((int64_t{12000} * 65535 + 128) >> 8)) * (12000 - 100) / 12000;
        // Makes sure that the inputs really exceed a signed 32-bit product; smaller ones would not
        // test the split.
        ASSERT_GT(amount * 961, int64_t{1} << 31);
        const uint16_t *dst = frames[0]->propagate_cost;
        // Weight 1 of 1024 stays in place: (3046353 + 512) >> 10 = 2975. Weight 31 already gives
        // 92224, above the limit, so the other three corners saturate.
        EXPECT_EQ(dst[5], (amount * 1 + 512) >> 10);
        EXPECT_EQ(dst[6], 65535);
        EXPECT_EQ(dst[9], 65535);
        EXPECT_EQ(dst[10], 65535);
        for (int i : {0, 1, 2, 3, 4, 7, 8, 11, 12, 13, 14, 15})
            EXPECT_EQ(dst[i], 0) << i;
        zelk::frame_release_unused(h, frames[0]);
        zelk::frame_release_unused(h, frames[1]);
    }
}

// Frame types, costs and offsets of whole lookahead runs agree between the portable
// functions and this processor's kernels, with adaptive quantisation at strength 3 on a
// picture whose flat border gets the most extreme weights.
struct run_record {
    std::vector<int> types;
    std::vector<std::vector<int32_t>> costs;
    std::vector<std::vector<float>> offsets;
};

// Feeds frames through the whole lookahead and records them in the order they leave it, which is
// what the two runs are compared on.
run_record run_with_aq(const zelk_params &p, int frames_in, uint32_t cpu) {
    const int mb_w = 7, mb_h = 6;
    context ctx(p, mb_w, mb_h, cpu);
    zelk_encoder *h = ctx.h;
    // An ASSERT would not compile here, because it returns without a value.
    EXPECT_EQ(zelk::analysis_cost_tables_init(h, 12), 0);
    run_record r;
    // Asks the lookahead for more when the current list is empty and returns false if it still is.
    // The values are copied before the frame is released.
    auto take_one = [&]() {
        if (!h->frames.current[0])
            zelk::lookahead_pull_frames(h);
        if (!h->frames.current[0])
            return false;
        zelk_frame *f = zelk::frame_list_shift(h->frames.current);
        r.types.push_back(f->i_type);
        std::vector<int32_t> costs(&f->i_frame_cost[0][0], &f->i_frame_cost[0][0] + zelk::FRAME_DIST_MAX * zelk::FRAME_DIST_MAX);
        r.costs.push_back(costs);
        r.offsets.emplace_back(f->qp_offset, f->qp_offset + mb_w * mb_h);
        zelk::frame_release_unused(h, f);
        return true;
    };
    for (int i = 0; i < frames_in; i++) {
        zelk_frame *f = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_moving(pix, s, fw, fh, i, 1.0 - 0.03 * i, 1);
        });
        zelk::aq_frame_offsets(h, f, nullptr);
        zelk::lookahead_push_frame(h, f);
        // Output starts once more frames have gone in than the delay holds; from then on at most
        // one is taken per frame pushed.
        if (i + 1 > h->frames.i_delay)
            take_one();
    }
    zelk::lookahead_stop(h);
    // A failed take does not end the loop by itself: the lookahead must also report that it is
    // drained.
    while (take_one() || !zelk::lookahead_drained(h)) {
    }
    zelk::analysis_cost_tables_free(h);
    return r;
}

struct run_case {
    const char *name;
    int bframes, b_adapt, pyramid, weightp, vbv;
};

class MbtreeKernels : public ::testing::TestWithParam<run_case> {};

TEST_P(MbtreeKernels, PortableAndKernelRunsAgree) {
    const run_case &c = GetParam();
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = c.bframes;
    p.i_b_adapt = c.b_adapt;
    p.i_b_pyramid = c.pyramid;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = 1;
    p.rc.i_rc_lookahead = 10;
    p.rc.i_aq_mode = 1;
    p.rc.f_aq_strength = 3.0f;
    p.analyse.i_weightp = c.weightp;
    if (c.vbv) {
        p.rc.i_vbv_bufsize = 1500;
        p.rc.i_vbv_maxrate = 800;
    }
    // The 14 frames exceed the lookahead of 10, so the tree runs both with a full window and while
    // draining.
    const run_record portable = run_with_aq(p, 14, 0);
    const run_record kernels = run_with_aq(p, 14, zelk::cpu_detect_capabilities());
    // Checks that no frame was lost; comparing the type lists then covers the length of the kernel
    // run too.
    ASSERT_EQ(portable.types.size(), 14u);
    EXPECT_EQ(portable.types, kernels.types);
    EXPECT_EQ(portable.costs, kernels.costs);
    // Exact float equality: a kernel that rounds differently in the last bit fails.
    EXPECT_EQ(portable.offsets, kernels.offsets);
    // The flat border's weights are extreme; the tree still moves some offsets.
    bool moved = false;
    for (const auto &o : portable.offsets)
        for (float v : o)
            moved |= v < -40.0f;
    EXPECT_TRUE(moved);
}

// After the name, the columns are bframes, b_adapt, pyramid, weightp and vbv.
const run_case run_cases[] = {
    {"p_only", 0, 0, 0, 0, 0},
    {"b_adapt1", 3, 1, 0, 2, 0},
    {"pyramid_adapt2_vbv", 3, 2, 2, -1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, MbtreeKernels, ::testing::ValuesIn(run_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
