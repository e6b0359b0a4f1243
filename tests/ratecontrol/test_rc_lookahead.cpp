// Rate control fed by the lookahead's half-resolution costs: frames decided by the
// lookahead are coded in order with CRF, their costs driving the quantiser.
#include <gtest/gtest.h>

#include <cmath>

#include "lookahead_driver.h"
#include "ratecontrol/core.h"

using namespace zelk;

namespace {

struct coded {
    int frame, type, satd;
    float qp;
};

// Frames of content(i) through the lookahead and CRF rate control; each coded frame is given
// bits = 40 x cost / qscale.
// With defaults, the macroblock tree and variance AQ stay on (the tree's propagation itself
// joins later; its costs are then the AQ-weighted ones).
std::vector<coded> run_crf(float crf, const la_test::content_fn &content, int count, bool defaults = false) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.f_crf = crf;
    if (!defaults) {
        p.rc.b_mbtree = 0;
        p.rc.i_aq_mode = 0;
    }
    p.i_bframes = 0;
    p.i_b_adapt = 0;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    la_test::context ctx(p, 6, 4);
    zelk_encoder *h = ctx.h;
    h->i_frame = -1;
    h->mb.i_mb_stride = h->mb.i_mb_width;
    std::unique_ptr<zelk_frame, void (*)(zelk_frame *)> fdec(frame_create(h, 1), frame_destroy);
    EXPECT_NE(fdec, nullptr);
    h->fdec = fdec.get();
    EXPECT_EQ(ratecontrol_init(h), 0);
    std::vector<coded> out;
    auto take_one = [&]() {
        if (!h->frames.current[0])
            lookahead_pull_frames(h);
        if (!h->frames.current[0])
            return false;
        zelk_frame *f = frame_list_shift(h->frames.current);
        h->i_frame++;
        h->fenc = f;
        fdec->i_type = f->i_type;
        fdec->b_kept_as_ref = 1;
        ratecontrol_frame_start(h, 0, 0);
        const float qp = h->rc->f_qp_current;
        const int satd = h->rc->i_frame_satd;
        for (int m = 0; m < h->mb.i_mb_count; m++) {
            h->mb.i_mb_xy = m;
            h->mb.i_mb_y = m / h->mb.i_mb_width;
            h->mb.i_qp = ratecontrol_get_mb_qp(h);
            ratecontrol_mb_update(h, 0);
        }
        const int bits = (int)(40.0 * std::max(satd, 100) / qp_to_qscale(qp));
        int filler;
        EXPECT_EQ(ratecontrol_end(h, bits, &filler), 0);
        h->stat.i_size_sum[slice_type_of_frame(f->i_type)] += bits / 8;
        out.push_back({f->i_frame, f->i_type, satd, qp});
        h->fenc = nullptr;
        frame_release_unused(h, f);
        return true;
    };
    for (int i = 0; i < count; i++) {
        zelk_frame *f = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int stride, int w, int hgt) {
            content(i, pix, stride, w, hgt);
        });
        aq_frame_offsets(h, f, nullptr);
        lookahead_push_frame(h, f);
        if (i + 1 > h->frames.i_delay)
            take_one();
    }
    zelk_lookahead *la = h->lookahead;
    pthread_mutex_lock(&la->input_list.mutex);
    la->b_stop = 1;
    pthread_cond_broadcast(&la->input_list.cv_fill);
    pthread_mutex_unlock(&la->input_list.mutex);
    while (take_one() || !lookahead_drained(h)) {
    }
    ratecontrol_close(h);
    return out;
}

// Still texture with little noise for 10 frames, then heavy noise.
void rising_noise(int i, uint8_t *p, int stride, int w, int hgt) {
    la_test::fill_texture(p, stride, w, hgt, 1, i, i < 10 ? 1 : 40);
}

class RateControlWithLookahead : public testing::TestWithParam<bool> {};

TEST_P(RateControlWithLookahead, CrfFollowsLowresCosts) {
    const auto low = run_crf(18, rising_noise, 20, GetParam());
    const auto high = run_crf(28, rising_noise, 20, GetParam());
    ASSERT_EQ(low.size(), 20u);
    ASSERT_EQ(high.size(), 20u);
    for (size_t i = 0; i < low.size(); i++) {
        ASSERT_EQ(low[i].frame, high[i].frame);
        ASSERT_EQ(low[i].type, high[i].type);
        ASSERT_EQ(low[i].satd, high[i].satd);
        // Same content, same costs: the rate factors differ by exactly their QP distance.
        EXPECT_NEAR(high[i].qp - low[i].qp, 10.0, 1e-3) << i;
        if (i > 0 && low[i].type == ZELK_FRAME_P) {
            EXPECT_GT(low[i].satd, 0) << i;
        }
    }
    if (GetParam()) {
        // With the macroblock tree qcompress is 1: every frame takes qscale(crf + 13.5 x 0.4),
        // the tree and AQ move the macroblocks instead.
        for (const auto &c : low)
            EXPECT_NEAR(c.qp, 18 + 13.5 * (1 - 0.6f), 1e-3) << c.frame;
        return;
    }
    // P frames of the noisy half cost more and get higher quantisers.
    double still = 0, noisy = 0;
    int n_still = 0, n_noisy = 0;
    for (const auto &c : low) {
        if (c.type != ZELK_FRAME_P)
            continue;
        if (c.frame >= 3 && c.frame < 10)
            still += c.qp, n_still++;
        else if (c.frame >= 14)
            noisy += c.qp, n_noisy++;
    }
    ASSERT_GT(n_still, 0);
    ASSERT_GT(n_noisy, 0);
    EXPECT_GT(noisy / n_noisy, still / n_still + 2);
}

INSTANTIATE_TEST_SUITE_P(Settings, RateControlWithLookahead, testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "MbtreeAq" : "Plain"); });

}  // namespace
