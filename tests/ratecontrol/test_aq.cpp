// Adaptive quantisation: offsets, weights and luma totals of every mode against an oracle
// written from the formulas, on a half-flat, half-noise picture; field macroblocks; caller
// offsets; kernels against portable functions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/cpu.h"
#include "rc_context.h"

using namespace zelk;
using rc_test::rc_context;

namespace {

// Pixel (x, y) of the luma plane and of the U and V planes of a test picture.
struct picture {
    int width, height;
    std::vector<uint8_t> y, u, v;
};

// Left half flat grey, right half uniform noise (luma and chroma); with fields_apart, the
// top field is flat and the bottom field noisy everywhere instead.
picture make_picture(int width, int height, uint32_t seed, bool fields_apart = false) {
    picture p{width, height, std::vector<uint8_t>(width * height), std::vector<uint8_t>(width * height / 4),
              std::vector<uint8_t>(width * height / 4)};
    std::mt19937 rng(seed);
    auto noisy = [&](int x, int y, int w) { return fields_apart ? (y & 1) : x >= w / 2; };
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            p.y[y * width + x] = noisy(x, y, width) ? (uint8_t)rng() : 128;
    for (int y = 0; y < height / 2; y++)
        for (int x = 0; x < width / 2; x++) {
            p.u[y * width / 2 + x] = noisy(x, y, width / 2) ? (uint8_t)rng() : 100;
            p.v[y * width / 2 + x] = noisy(x, y, width / 2) ? (uint8_t)rng() : 160;
        }
    return p;
}

void load_picture(zelk_frame *f, const picture &p) {
    for (int y = 0; y < p.height; y++)
        memcpy(f->plane[0] + y * f->i_stride[0], &p.y[y * p.width], p.width);
    for (int y = 0; y < p.height / 2; y++)
        for (int x = 0; x < p.width / 2; x++) {
            f->plane[1][y * f->i_stride[1] + 2 * x] = p.u[y * p.width / 2 + x];
            f->plane[1][y * f->i_stride[1] + 2 * x + 1] = p.v[y * p.width / 2 + x];
        }
}

// Sum and sum of squares of a w x h block of a plane, rows step apart from row y0.
void block_sums(const std::vector<uint8_t> &plane, int pw, int x0, int y0, int w, int h, int step, uint64_t *s,
                uint64_t *q) {
    *s = *q = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const uint64_t v = plane[(y0 + j * step) * pw + x0 + i];
            *s += v;
            *q += v * v;
        }
}

// AC energy of a macroblock by its definition (field macroblocks: one field of the pair).
uint32_t oracle_energy(const picture &p, int mx, int my, bool field) {
    const int ly = field ? 16 * (my & ~1) + (my & 1) : 16 * my;
    const int cy = field ? 8 * (my & ~1) + (my & 1) : 8 * my;
    const int step = field ? 2 : 1;
    uint64_t s, q;
    block_sums(p.y, p.width, 16 * mx, ly, 16, 16, step, &s, &q);
    uint32_t e = (uint32_t)(q - s * s / 256);
    block_sums(p.u, p.width / 2, 8 * mx, cy, 8, 8, step, &s, &q);
    e += (uint32_t)(q - s * s / 64);
    block_sums(p.v, p.width / 2, 8 * mx, cy, 8, 8, step, &s, &q);
    e += (uint32_t)(q - s * s / 64);
    return e;
}

// log2(1 + i/128) to 5 decimals.
float oracle_log2_entry(int i) {
    return (float)(std::round(std::log2(1.0 + i / 128.0) * 100000.0) / 100000.0);
}

float oracle_mode1_offset(uint32_t e, float strength) {
    e = std::max(e, 1u);
    int z = 0;
    while (!(e & (0x80000000u >> z)))
        z++;
    const int index = (int)(((uint64_t)e << z >> 24) & 127);
    return ((float)(31 - z) - 14.427f + oracle_log2_entry(index)) * (strength * 1.0397f);
}

// 256 x 2^(-o/6) in the fixed-point form: i = trunc(o (-64/6) + 512.5).
uint16_t oracle_weight(float o) {
    const int i = (int)(o * (-64.f / 6.f) + 512.5f);
    if (i < 0)
        return 0;
    if (i > 1023)
        return 0xFFFF;
    const int e = (int)std::floor(256.0 * (std::pow(2.0, (i & 63) / 64.0) - 1.0) + 0.5);
    return (uint16_t)(((e + 256) << (i >> 6)) >> 8);
}

struct aq_setup {
    int mode;
    float strength;
    int weightp;
    bool interlaced;
    uint32_t cpu;
};

struct aq_run {
    std::unique_ptr<rc_context> ctx;
    picture pic;
};

aq_run run_aq(const aq_setup &s, const float *caller = nullptr, bool fields_apart = false) {
    aq_run r{std::make_unique<rc_context>(96, 64), make_picture(96, 64, 7, fields_apart)};
    auto &p = r.ctx->p();
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.i_aq_mode = s.mode;
    p.rc.f_aq_strength = s.strength;
    p.analyse.i_weightp = s.weightp;
    p.b_interlaced = s.interlaced;
    p.cpu = s.cpu;
    r.ctx->h->frames.b_have_lowres = 1;
    EXPECT_TRUE(r.ctx->open_unchecked(false));
    load_picture(r.ctx->fenc.get(), r.pic);
    aq_frame_offsets(r.ctx->h.get(), r.ctx->fenc.get(), caller);
    return r;
}

// Luma totals: sum, and squared deviations from the mean with the rounded mean removal.
void expect_luma_totals(const aq_run &r) {
    uint64_t s, q;
    block_sums(r.pic.y, r.pic.width, 0, 0, r.pic.width, r.pic.height, 1, &s, &q);
    const uint64_t n = (uint64_t)r.pic.width * r.pic.height;
    EXPECT_EQ(r.ctx->fenc->plane_sum[0], s);
    EXPECT_EQ(r.ctx->fenc->plane_ssd[0], q - (n / 2 + s * s) / n);
}

const float strengths[] = {0.5f, 1.0f, 1.7f};

TEST(Aq, VarianceModeByFormula) {
    for (float strength : strengths) {
        aq_run r = run_aq({1, strength, 0, false, 0});
        const zelk_frame *f = r.ctx->fenc.get();
        for (int my = 0; my < 4; my++)
            for (int mx = 0; mx < 6; mx++) {
                const int i = mx + 6 * my;
                const uint32_t e = oracle_energy(r.pic, mx, my, false);
                const float expect = oracle_mode1_offset(e, strength);
                EXPECT_EQ(f->qp_offset[i], expect) << mx << "," << my;
                EXPECT_EQ(f->qp_offset_aq[i], expect);
                EXPECT_EQ(f->qscale_weight[i], oracle_weight(expect));
                if (mx < 3) {
                    // Flat: energy 0 and the most negative offset.
                    EXPECT_EQ(e, 0u);
                    EXPECT_FLOAT_EQ(expect, -14.427f * strength * 1.0397f);
                } else {
                    // Noise of variance about 5400 per pixel: offset about (log2(256 x 5400 x 1.5) - 14.4) x strength.
                    EXPECT_GT(expect, 5.5f * strength);
                    EXPECT_LT(expect, 7.5f * strength);
                }
            }
        expect_luma_totals(r);
    }
}

TEST(Aq, AutoVarianceModeByFormula) {
    for (float strength : strengths) {
        aq_run r = run_aq({2, strength, 0, false, 0});
        const zelk_frame *f = r.ctx->fenc.get();
        const int n = 24;
        float v[24];
        float s1 = 0, s2 = 0;
        for (int i = 0; i < n; i++) {
            v[i] = (float)std::pow((double)((float)oracle_energy(r.pic, i % 6, i / 6, false) + 1.0f), 0.125);
            s1 += v[i];
            s2 += v[i] * v[i];
        }
        const float mean = s1 / n, mean2 = s2 / n;
        const float str = strength * mean;
        const float bias = ((mean2 - 14.f) * -0.5f) / mean + mean;
        for (int i = 0; i < n; i++) {
            const float expect = (v[i] - bias) * str;
            EXPECT_EQ(f->qp_offset[i], expect) << i;
            EXPECT_EQ(f->qp_offset_aq[i], expect);
            EXPECT_EQ(f->qscale_weight[i], oracle_weight(expect));
            if (i % 6 < 3)
                EXPECT_LT(expect, -1.0f * strength);
            else
                EXPECT_GT(expect, 1.0f * strength);
        }
        expect_luma_totals(r);
    }
}

// Field macroblocks measure one field of their pair: even macroblock rows the flat top field,
// odd rows the noisy bottom field; frame macroblocks see both.
TEST(Aq, FieldMacroblocksMeasureOneField) {
    aq_run fields = run_aq({1, 1.0f, 0, true, 0}, nullptr, true);
    aq_run frames = run_aq({1, 1.0f, 0, false, 0}, nullptr, true);
    for (int my = 0; my < 4; my++)
        for (int mx = 0; mx < 6; mx++) {
            const int i = mx + 6 * my;
            const float field_off = fields.ctx->fenc->qp_offset[i];
            EXPECT_EQ(field_off, oracle_mode1_offset(oracle_energy(fields.pic, mx, my, true), 1.0f));
            if (my & 1)
                EXPECT_GT(field_off, 4.0f);
            else
                EXPECT_FLOAT_EQ(field_off, -14.427f * 1.0397f);
            EXPECT_GT(frames.ctx->fenc->qp_offset[i], 4.0f);
        }
}

// Caller offsets add to the computed ones; a +6 offset on a flat area halves the weight.
TEST(Aq, CallerOffsetsAreAdded) {
    float caller[24];
    for (int i = 0; i < 24; i++)
        caller[i] = (i % 5 == 0) ? 6.0f : -0.25f * (i % 3);
    aq_run plain = run_aq({1, 1.0f, 0, false, 0});
    aq_run with = run_aq({1, 1.0f, 0, false, 0}, caller);
    for (int i = 0; i < 24; i++) {
        const float expect = plain.ctx->fenc->qp_offset[i] + caller[i];
        EXPECT_EQ(with.ctx->fenc->qp_offset[i], expect);
        EXPECT_EQ(with.ctx->fenc->qp_offset_aq[i], expect);
        EXPECT_EQ(with.ctx->fenc->qscale_weight[i], oracle_weight(expect));
    }
    // Macroblocks 0 and 6 are flat; 0 carries +6, 6 nothing.
    EXPECT_EQ(caller[6], 0.0f);
    const double ratio = (double)with.ctx->fenc->qscale_weight[0] / with.ctx->fenc->qscale_weight[6];
    EXPECT_NEAR(ratio, 0.5, 0.01);
}

// Strength 0 with mode 1 (macroblock tree without AQ): zero offsets and unit weights, or the
// caller's offsets; the luma totals only with weightp 2 or -1.
TEST(Aq, StrengthZero) {
    for (int weightp : {0, 1, 2, -1}) {
        aq_run r = run_aq({1, 0.0f, weightp, false, 0});
        const zelk_frame *f = r.ctx->fenc.get();
        for (int i = 0; i < 24; i++) {
            EXPECT_EQ(f->qp_offset[i], 0.0f);
            EXPECT_EQ(f->qp_offset_aq[i], 0.0f);
            EXPECT_EQ(f->qscale_weight[i], 256);
        }
        if (weightp == 2 || weightp == -1) {
            expect_luma_totals(r);
        } else {
            EXPECT_EQ(f->plane_sum[0], 0u);
            EXPECT_EQ(f->plane_ssd[0], 0u);
        }
    }
    float caller[24];
    for (int i = 0; i < 24; i++)
        caller[i] = 0.5f * i - 4;
    aq_run r = run_aq({1, 0.0f, 0, false, 0}, caller);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(r.ctx->fenc->qp_offset[i], caller[i]);
        EXPECT_EQ(r.ctx->fenc->qp_offset_aq[i], caller[i]);
        EXPECT_EQ(r.ctx->fenc->qscale_weight[i], oracle_weight(caller[i]));
    }
}

// AQ off: offsets untouched and caller offsets ignored; luma totals only with weightp 2 or -1.
TEST(Aq, OffMeansOnlyLumaTotals) {
    for (int weightp : {1, 2, -1}) {
        float caller[24] = {3.0f};
        aq_run r = run_aq({0, 1.0f, weightp, false, 0}, caller);
        const zelk_frame *f = r.ctx->fenc.get();
        EXPECT_EQ(f->qp_offset, nullptr);  // not even allocated without AQ
        if (weightp == 1) {
            EXPECT_EQ(f->plane_sum[0], 0u);
            EXPECT_EQ(f->plane_ssd[0], 0u);
        } else {
            expect_luma_totals(r);
        }
    }
}

TEST(Aq, FixedPointWeight) {
    EXPECT_EQ(aq_offset_weight(0.0f), 256);
    EXPECT_EQ(aq_offset_weight(6.0f), 128);
    EXPECT_EQ(aq_offset_weight(-6.0f), 512);
    EXPECT_EQ(aq_offset_weight(49.0f), 0);
    EXPECT_EQ(aq_offset_weight(-49.0f), 65535);
    for (float o = -47.9f; o < 47.9f; o += 0.37f) {
        EXPECT_EQ(aq_offset_weight(o), oracle_weight(o)) << o;
        if (o < 40) {
            EXPECT_NEAR(aq_offset_weight(o) / (256 * std::pow(2.0, -o / 6)), 1.0, 0.02 + 1.0 / aq_offset_weight(o));
        }
    }
}

TEST(Aq, FastLog2) {
    const uint32_t xs[] = {1, 2, 3, 255, 256, 1000, 65535, 1u << 20, 123456789, 0xFFFFFFFFu};
    for (uint32_t x : xs) {
        int z = 0;
        while (!(x & (0x80000000u >> z)))
            z++;
        EXPECT_EQ(aq_fast_log2(x), (float)(31 - z) + oracle_log2_entry((int)(((uint64_t)x << z >> 24) & 127)));
        EXPECT_NEAR(aq_fast_log2(x), std::log2((double)x), 0.012);
    }
}

// The selected kernels give exactly the offsets, weights and totals of the portable functions.
TEST(Aq, KernelsMatchPortable) {
    const uint32_t detected = cpu_detect_capabilities();
    for (int mode : {1, 2})
        for (bool interlaced : {false, true}) {
            aq_run portable = run_aq({mode, 1.3f, 2, interlaced, 0});
            aq_run kernels = run_aq({mode, 1.3f, 2, interlaced, detected});
            const zelk_frame *a = portable.ctx->fenc.get(), *b = kernels.ctx->fenc.get();
            for (int i = 0; i < 24; i++) {
                EXPECT_EQ(a->qp_offset[i], b->qp_offset[i]) << mode << " " << interlaced << " " << i;
                EXPECT_EQ(a->qscale_weight[i], b->qscale_weight[i]);
            }
            EXPECT_EQ(a->plane_sum[0], b->plane_sum[0]);
            EXPECT_EQ(a->plane_ssd[0], b->plane_ssd[0]);
        }
}

// The macroblock QP adds the offset of the kept-as-reference or the AQ-only array.
TEST(Aq, MacroblockQpTakesTheFrameOffsets) {
    rc_context ctx(96, 64);
    ctx.p().rc.i_rc_method = ZELK_RC_CQP;
    ctx.p().rc.i_qp = 30;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    ctx.p().rc.i_aq_mode = 1;  // after validation, which turns AQ off for constant QP
    ctx.p().rc.f_aq_strength = 1.0f;
    ctx.p().rc.i_qpmin = 0;
    ctx.p().rc.i_qpmax = 51;
    ASSERT_TRUE(ctx.open_unchecked());
    EXPECT_EQ(ctx.h->mb.b_variable_qp, 1);
    for (int i = 0; i < 24; i++) {
        ctx.fenc->qp_offset[i] = -3.4f + 0.5f * i;
        ctx.fenc->qp_offset_aq[i] = 2.6f - 0.5f * i;
    }
    for (bool ref : {true, false}) {
        ctx.fenc->i_type = ZELK_FRAME_P;
        ctx.fdec->b_kept_as_ref = ref;
        ratecontrol_frame_start(ctx.h.get(), 0, 0);
        for (int i = 0; i < 24; i++) {
            ctx.h->mb.i_mb_xy = i;
            const float off = ref ? ctx.fenc->qp_offset[i] : ctx.fenc->qp_offset_aq[i];
            EXPECT_EQ(ratecontrol_get_mb_qp(ctx.h.get()), std::clamp((int)(30 + off + 0.5f), 0, 51)) << i;
        }
    }
}

}  // namespace
