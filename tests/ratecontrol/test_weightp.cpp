// Weighted-prediction analysis: the weight records written for fades and brightness changes
// against the estimate from the two frames' luma statistics and a direct lowres cost; the
// lookahead with smart and blind weighting; luma totals of large bright pictures.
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
#include "ratecontrol/core.h"
#include "ratecontrol/weightp.h"
#include "tests/common/pixel_oracle.h"

using namespace la_test;
using zelk::zelk_frame;

namespace {

// Smooth texture, scaled by gain and shifted by bias.
void fill_scene(uint8_t *p, int stride, int w, int hgt, double gain, int bias) {
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            // Before scaling, the value lies between 23 and 197, so the gains and biases used by
            // the cases below keep the result inside 0..255. The clamp therefore changes nothing
            // there, and one picture stays a linear function of the other apart from rounding,
            // which is the relation a weight can model.
            double val = 110 + 50 * std::sin(x * 0.31 + y * 0.17) + 35 * std::cos(x * 0.13 - y * 0.29) +
                         ((x * 7 + y * 13) % 5) - 2;
            p[y * stride + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(val * gain)) + bias, 0, 255));
        }
}

struct expected_weight {
    bool weighted;
    int denom, scale, offset;
};

// Applies the weight to one pixel: scale, round to nearest, shift, then add the offset in pixel
// units and clip. With denom 6, scale 45 and offset 0, a pixel of 100 gives (4500 + 32) >> 6 = 70.
// Denominator 0 needs its own branch because the rounding term would shift by -1.
int weigh(int v, int denom, int scale, int offset) {
    int r = denom ? ((v * scale + (1 << (denom - 1))) >> denom) : v * scale;
    return std::clamp(r + offset, 0, 255);
}

// Length in bits of an unsigned Exp-Golomb code, where bits counts the binary digits of v + 1. For
// 0 the code takes 1 bit; for 6, v + 1 = 7 has three digits, so it takes 5.
int ue_len(int v) {
    int bits = 1;
    while ((v + 1) >> bits)
        bits++;
    return 2 * bits - 1;
}
// Signed values are mapped to unsigned ones first, positive v to 2v - 1 and the rest to -2v: 45
// becomes 89 and takes 13 bits.
int se_len(int v) { return ue_len(v > 0 ? 2 * v - 1 : -2 * v); }

// Luma sum and sum of squared deviations, as the frame's totals define them.
void luma_stats(const zelk_frame *f, double *sum, double *ssd) {
    uint64_t s = 0, q = 0;
    for (int y = 0; y < f->i_lines[0]; y++)
        for (int x = 0; x < f->i_width[0]; x++) {
            uint64_t v = f->plane[0][y * f->i_stride[0] + x];
            s += v;
            q += v * v;
        }
    // Adding n / 2 makes the integer division round to nearest. Two pixels 10 and 20 give s = 30,
    // q = 500 and 500 - (1 + 900) / 2 = 50. The product s * s has to fit in 64 bits, which holds
    // for the small pictures measured here.
    const uint64_t n = static_cast<uint64_t>(f->i_width[0]) * f->i_lines[0];
    *sum = static_cast<double>(s);
    *ssd = static_cast<double>(q - (n / 2 + s * s) / n);
}

// The estimate: scale and denominator from the spreads, the first offset from the means.
void estimate(const zelk_frame *f, const zelk_frame *ref, int lookahead, int *denom, int *scale, int *offset0) {
    double sf, qf, sr, qr;
    luma_stats(f, &sf, &qf);
    luma_stats(ref, &sr, &qr);
    // The spreads are rounded to whole numbers and divided in single precision. The tests compare
    // the scale exactly, so another type or rounding here could move it by one.
    const float F = static_cast<float>(std::round(std::sqrt(qf))), R = static_cast<float>(std::round(std::sqrt(qr)));
    const float n = static_cast<float>(f->i_width[0] * f->i_lines[0]);
    // The offset makes up what the scaled reference mean leaves of the frame's mean. With
    // lookahead 0 it is rounded down and the caller also tries the next value; with lookahead 1
    // the added 0.5 rounds it to nearest and one value is tried. The upper limit of 126 keeps
    // offset + 1 within the signed 8-bit range.
    const float mf = static_cast<float>(sf) / n, mr = static_cast<float>(sr) / n;
    // The scale in units of 1/128: a spread ratio of 0.7 gives round(89.6) = 90. A flat reference
    // has R = 0 and gets scale 0, which leaves the prediction to the offset alone.
    int g = R == 0 ? 0 : static_cast<int>(std::round(static_cast<double>(F / R * 128.0f)));
    int d = 7;
    // Halves the scale until it is odd and at most 127, or the denominator is used up. 90/128
    // becomes 45/64, 192/128 becomes 3/2, and equal spreads go from 128/128 down to 1/1 with
    // denominator 0.
    while (d > 0 && (g > 127 || g % 2 == 0)) {
        d--;
        g >>= 1;
    }
    *denom = d;
    *scale = std::min(g, 127);
    *offset0 = std::clamp(static_cast<int>(std::floor(static_cast<double>(
                              (lookahead * 0.5f + mf) - static_cast<float>(*scale) * mr / static_cast<float>(1 << d)))),
                          -128, 126);
}

// Lowres cost of the frame from the unmoved reference plane, optionally weighted.
int64_t direct_cost(const zelk_frame *f, const zelk_frame *ref, bool satd, const expected_weight *w) {
    // One stride serves both frames, so they must share the same lowres layout.
    const int stride = f->i_lowres_stride;
    int64_t cost = 0;
    int i = 0;
    for (int y = 0; y < f->i_lines_lowres; y += 8)
        for (int x = 0; x < f->i_width_lowres; x += 8, i++) {
            uint8_t pred[64], src[64];
            for (int r = 0; r < 8; r++)
                for (int c = 0; c < 8; c++) {
                    int v = ref->lowres_planes[0][x + c + (y + r) * stride];
                    pred[r * 8 + c] = static_cast<uint8_t>(w ? weigh(v, w->denom, w->scale, w->offset) : v);
                    src[r * 8 + c] = f->lowres_planes[0][x + c + (y + r) * stride];
                }
            int64_t m = 0;
            if (satd) {
                m = pixel_test::oracle_satd(src, 8, pred, 8, 8, 8);
            } else {
                for (int k = 0; k < 64; k++)
                    m += std::abs(src[k] - pred[k]);
            }
            // A block counts for no more than its intra cost, so a badly predicted one cannot
            // dominate the sum. The index i follows the blocks in raster order. The intra costs
            // are read from the frame, so they must be filled in before this runs; the test calls
            // it after the analysis.
            cost += std::min<int64_t>(m, f->intra_cost[i]);
        }
    // A weight also pays for its own syntax, so it has to save more than that to win. Denom 6,
    // scale 45 and offset 0 cost 2 * (5 + 13 + 1 + 5) = 48.
    if (w)
        cost += 2 * (ue_len(w->denom) + se_len(w->scale) + se_len(w->offset) + 5);
    return cost;
}

struct fade_case {
    const char *name;
    double gain;
    int bias;
    bool expect_weight;
};

// GoogleTest finds this through argument-dependent lookup and prints the case name; without it,
// the parameter would be shown as raw bytes.
void PrintTo(const fade_case &c, std::ostream *os) { *os << c.name; }

// With B-frames off, a P-frame is predicted from the frame just before it. The lookahead test
// relies on this when it rebuilds frames s.frame - 1 and s.frame for the estimate.
zelk_params weightp_params(int weightp) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = 0;
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.analyse.i_weightp = weightp;
    p.analyse.i_subme = 7;
    return p;
}

// The parameters are the picture change, the lookahead flag handed to the analysis, and whether
// the detected CPU features are used. Both CPU settings are held to the same expected numbers.
class WeightpAnalyse : public ::testing::TestWithParam<std::tuple<fade_case, int, bool>> {};

TEST_P(WeightpAnalyse, WritesTheEstimatedWeight) {
    const fade_case &c = std::get<0>(GetParam());
    const int lookahead = std::get<1>(GetParam());
    const uint32_t cpu = std::get<2>(GetParam()) ? zelk::cpu_detect_capabilities() : 0;
    context ctx(weightp_params(2), 6, 5, cpu, false);
    zelk_encoder *h = ctx.h;
    zelk_frame *ref = ctx.make_frame(0, ZELK_FRAME_AUTO, [](uint8_t *pix, int s, int w, int hh) {
        fill_scene(pix, s, w, hh, 1.0, 0);
    });
    zelk_frame *f = ctx.make_frame(1, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int w, int hh) {
        fill_scene(pix, s, w, hh, c.gain, c.bias);
    });
    // Gives both frames back on every way out, including the early returns and a failed ASSERT. It
    // is declared after ctx and so destroyed before it, while h is still valid.
    struct release_both {
        zelk_encoder *h;
        zelk_frame *a, *b;
        ~release_both() {
            zelk::frame_release_unused(h, a);
            zelk::frame_release_unused(h, b);
        }
    } release{h, ref, f};
    // Needed even with adaptive quantisation off: the luma totals checked just below come from
    // this call, and it has to precede the analysis.
    zelk::aq_frame_offsets(h, ref, nullptr);
    zelk::aq_frame_offsets(h, f, nullptr);
    double s;
    double q;
    luma_stats(f, &s, &q);
    EXPECT_EQ(f->plane_sum[0], static_cast<uint64_t>(s));
    EXPECT_EQ(f->plane_ssd[0], static_cast<uint64_t>(q));

    zelk::weightp_analyse_frame(h, f, ref, lookahead);
    const zelk::zelk_weight &got = f->weight[0][0];
    if (c.gain == 1.0 && c.bias == 0) {
        // Same statistics: the empty weight without computing any cost.
        EXPECT_EQ(got.weight_functions, nullptr);
        EXPECT_EQ(got.i_scale, 1);
        EXPECT_EQ(got.i_denom, 0);
        EXPECT_EQ(got.i_offset, 0);
        EXPECT_EQ(f->b_intra_cost_done, 0);
        return;
    }
    int denom, scale, offset0;
    estimate(f, ref, lookahead, &denom, &scale, &offset0);
    const int64_t c0 = direct_cost(f, ref, true, nullptr);
    int64_t best = c0;
    int best_offset = 0;
    bool found = false;
    // The strict comparison means that a tie keeps the unweighted prediction, or the lower of the
    // two offsets.
    for (int o = offset0; o <= offset0 + (lookahead ? 0 : 1); o++) {
        expected_weight w{true, denom, scale, o};
        int64_t cost = direct_cost(f, ref, true, &w);
        if (cost < best) {
            best = cost;
            best_offset = o;
            found = true;
        }
    }
    // An identity weight is refused, and so is one that saves less than about 0.2%: against a
    // plain cost of 10000, 9970 is accepted and 9990 is not. If c0 is 0 nothing can beat it, so
    // found stays false and the division is not reached.
    const bool accept = found && !(best_offset == 0 && scale == 1 << denom) &&
                        static_cast<double>(static_cast<float>(best) / static_cast<float>(c0)) <= 0.998;
    // Checks the expected values themselves against the table, so a fade case cannot pass merely
    // because both sides found no weight.
    EXPECT_EQ(accept, c.expect_weight);
    if (!accept) {
        EXPECT_EQ(got.weight_functions, nullptr);
        return;
    }
    ASSERT_NE(got.weight_functions, nullptr);
    EXPECT_EQ(got.i_denom, denom);
    EXPECT_EQ(got.i_scale, scale);
    EXPECT_EQ(got.i_offset, best_offset);
    EXPECT_EQ(zelk::weightp_cost(h, f, ref->lowres_planes[0], &got), static_cast<unsigned>(best));
    if (lookahead) {
        // The weighted reference plane, border included, for the lowres search.
        ASSERT_NE(f->weighted_planes[0], nullptr);
        const int stride = ref->i_lowres_stride;
        for (int y = -32; y < ref->i_lines_lowres + 32; y++)
            for (int x = -32; x < ref->i_width_lowres + 32; x++)
                ASSERT_EQ(f->weighted_planes[0][x + y * stride],
                          weigh(ref->lowres_planes[0][x + y * stride], denom, scale, best_offset))
                    << x << "," << y;
    }
}

// A gain of 0.7 leads to about 45/64, and 0.6 to about 77/128, where 77 is already odd. The pure
// shifts leave the spread unchanged, so they reduce to scale 1 with denominator 0 and the offset
// does all the work.
const fade_case fade_cases[] = {
    {"fade_out", 0.7, 0, true},
    {"fade_to_white", 0.6, 90, true},
    {"brighter", 1.0, 15, true},
    {"darker", 1.0, -21, true},
    {"unchanged", 1.0, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, WeightpAnalyse,
                         ::testing::Combine(::testing::ValuesIn(fade_cases), ::testing::Values(0, 1), ::testing::Bool()),
                         [](const auto &info) {
                             // The suffixes keep the 20 combinations unique, as in
                             // fade_out_lookahead_portable, and use just letters and underscores,
                             // which GoogleTest requires of test names.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_lookahead" : "_decision") +
                                    (std::get<2>(info.param) ? "_kernels" : "_portable");
                         });

// The lookahead over a fade and a clip that brightens at frame 5: smart weighting gives each
// P frame the estimate's scale and denominator where the picture changes; blind weighting
// leaves the analysis out, so the frames keep the empty weight (its offset duplicate is added
// when the frame is coded).
struct clip_case {
    // Frame i has gain 1 - gain_step * i. A bright_at of 0 means no jump, so a jump cannot be
    // placed at frame 0.
    const char *name;
    double gain_step;
    int bright_at;
};

class WeightpLookahead : public ::testing::TestWithParam<clip_case> {};

TEST_P(WeightpLookahead, SmartAnalysesBlindDoesNot) {
    const clip_case &c = GetParam();
    for (int weightp : {1, 2}) {
        context ctx(weightp_params(weightp), 6, 5, zelk::cpu_detect_capabilities());
        zelk_encoder *h = ctx.h;
        const int count = 8;
        std::vector<std::vector<uint8_t>> lumas;
        // The values are copied out before the frame is released, as its contents may not be
        // relied on afterwards.
        struct seen {
            int frame, type;
            zelk::zelk_weight w;
        };
        std::vector<seen> out;
        // Takes one frame in coding order, pulling from the lookahead at most once when the
        // current list is empty. False means that nothing was ready, not that the clip has ended.
        auto take_one = [&]() {
            if (!h->frames.current[0])
                zelk::lookahead_pull_frames(h);
            if (!h->frames.current[0])
                return false;
            zelk_frame *f = zelk::frame_list_shift(h->frames.current);
            out.push_back({f->i_frame, f->i_type, f->weight[0][0]});
            zelk::frame_release_unused(h, f);
            return true;
        };
        for (int i = 0; i < count; i++) {
            zelk_frame *f = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int w, int hh) {
                fill_scene(pix, s, w, hh, 1.0 - c.gain_step * i, c.bright_at && i >= c.bright_at ? 24 : 0);
            });
            zelk::aq_frame_offsets(h, f, nullptr);
            zelk::lookahead_push_frame(h, f);
            // Output starts once more than i_delay frames are in: with a delay of 3, the first is
            // taken after the fourth push.
            if (i + 1 > h->frames.i_delay)
                take_one();
        }
        zelk::lookahead_stop(h);
        // An empty pull alone does not end the loop; it goes on until the lookahead also reports
        // that it is drained.
        while (take_one() || !zelk::lookahead_drained(h)) {
        }
        ASSERT_EQ(out.size(), static_cast<size_t>(count));
        int weighted = 0;
        for (const seen &s : out) {
            if (weightp == 1 || s.type != ZELK_FRAME_P) {
                EXPECT_EQ(s.w.weight_functions, nullptr) << "weightp " << weightp << " frame " << s.frame;
                continue;
            }
            // In the fade each frame differs from the one before. In the other clip just frame 5
            // does: frames 5 and 6 are both 24 brighter, so their statistics match again.
            const bool changes = c.gain_step != 0 || s.frame == c.bright_at;
            if (!changes) {
                EXPECT_EQ(s.w.weight_functions, nullptr) << "frame " << s.frame;
                continue;
            }
            // A missing weight is allowed, since the analysis refuses one that saves too little.
            // The count checked after the loop still demands at least one.
            if (!s.w.weight_functions)
                continue;
            weighted++;
            // Rebuild the two pictures for the estimate.
            context est(weightp_params(2), 6, 5, 0, false);
            auto make = [&](int i) {
                return est.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int st, int w, int hh) {
                    fill_scene(pix, st, w, hh, 1.0 - c.gain_step * i, c.bright_at && i >= c.bright_at ? 24 : 0);
                });
            };
            zelk_frame *a = make(s.frame - 1), *b = make(s.frame);
            int denom, scale, offset0;
            estimate(b, a, 0, &denom, &scale, &offset0);
            EXPECT_EQ(s.w.i_denom, denom) << "frame " << s.frame;
            EXPECT_EQ(s.w.i_scale, scale) << "frame " << s.frame;
            // Either offset candidate is accepted, because choosing between them takes the block
            // costs, which are not computed here.
            EXPECT_TRUE(s.w.i_offset == offset0 || s.w.i_offset == offset0 + 1) << "frame " << s.frame;
            zelk::frame_release_unused(est.h, a);
            zelk::frame_release_unused(est.h, b);
        }
        if (weightp == 2) {
            EXPECT_GT(weighted, 0);
        }
    }
}

// In the fade, frame 1 has a ratio of 0.94: round(120.3) = 120, which reduces to 15/16.
INSTANTIATE_TEST_SUITE_P(Cases, WeightpLookahead,
                         ::testing::Values(clip_case{"fade", 0.06, 0}, clip_case{"brightness_change", 0.0, 5}),
                         [](const auto &info) { return std::string(info.param.name); });

// A white picture of 4160 x 4160 has a luma sum above 2^32: the totals are 64-bit.
TEST(WeightpTotals, LargeBrightPictureSum) {
    zelk_params p = weightp_params(2);
    context ctx(p, 260, 260, zelk::cpu_detect_capabilities(), false);
    zelk_frame *f = ctx.make_frame(0, ZELK_FRAME_AUTO, [](uint8_t *pix, int s, int w, int hh) {
        for (int y = 0; y < hh; y++)
            memset(pix + y * s, 255, w);
    });
    zelk::aq_frame_offsets(ctx.h, f, nullptr);
    // The sum is 255 * 17305600 = 4412928000, just over 4294967295. The expected values are
    // written out directly because s * s in luma_stats would be about 1.95e19 here, beyond 64
    // bits.
    const uint64_t n = 4160ull * 4160ull;
    ASSERT_GT(255 * n, 0xFFFFFFFFull);
    EXPECT_EQ(f->plane_sum[0], 255 * n);
    EXPECT_EQ(f->plane_ssd[0], 0u);
    zelk::frame_release_unused(ctx.h, f);
}

}  // namespace
