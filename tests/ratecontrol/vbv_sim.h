// A closed-loop VBV simulation: rate control picks the quantisers, a synthetic coder spends
// complexity / qscale bits per macroblock, and the picture sizes and HRD values are kept.
#pragma once
#include <cmath>
#include <vector>

#include "rc_context.h"

namespace rc_test {

struct vbv_settings {
    int method;   // ZELK_RC_ABR or ZELK_RC_CRF
    int bitrate;  // kbit/s (ABR)
    int maxrate;  // kbit/s
    int bufsize;  // kbit
    float init;
    int nal_hrd;
    int lookahead;  // rc lookahead frames (planned frames given to rate control)
};

struct vbv_run {
    std::vector<double> au_bits;  // picture bits plus filler bits
    std::vector<int> filler;
    std::vector<zelk_hrd_timing> timing;
    int initial_delay = 0, initial_offset = 0;
    double rate = 0, size = 0;  // bits/s and bits of the HRD group
    bool cbr = false;
};

// Complexity (bits at qscale 1) of frame n: a slow wave, a scene cut every 25 frames.
inline double synthetic_complexity(int n, double base) {
    double c = base * (1.0 + 0.5 * std::sin(n * 0.37));
    if (n % 25 == 0)
        c *= 4;
    return c;
}

inline bool vbv_open(rc_context &c, const vbv_settings &s) {
    auto &p = c.p();
    p.rc.i_rc_method = s.method;
    p.rc.i_bitrate = s.bitrate;
    p.rc.f_crf = 23;
    p.rc.i_vbv_maxrate = s.maxrate;
    p.rc.i_vbv_bufsize = s.bufsize;
    p.rc.f_vbv_init = s.init;
    p.rc.i_rc_lookahead = s.lookahead;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.i_bframes = 0;
    p.i_nal_hrd = s.nal_hrd;
    p.i_keyint = 50;
    if (!c.open(false))
        return false;
    c.h->sps->vui.b_nal_hrd_parameters_present = c.p().i_nal_hrd != 0;
    c.h->sps->vui.i_max_dec_frame_buffering = 1;
    c.h->sps->i_level_idc = 51;
    c.rc_open = zelk::ratecontrol_init(c.h.get()) == 0;
    return c.rc_open;
}

// Codes n frames (an I-frame every 25, P otherwise) and records every picture.
inline vbv_run vbv_simulate(rc_context &c, int frames, double base) {
    zelk_encoder *e = c.h.get();
    zelk::zelk_frame *f = c.fenc.get();
    vbv_run r;
    const auto &hrd = e->sps->vui.hrd;
    const int rows = e->mb.i_mb_height, mbs = e->mb.i_mb_count;
    const int overhead = 6 - (e->param.b_annexb ? 1 : 0);
    for (int n = 0; n < frames; n++) {
        const double cplx = synthetic_complexity(n, base);
        const int type = n % 25 == 0 ? ZELK_FRAME_I : ZELK_FRAME_P;
        e->i_frame = n;
        f->i_type = type;
        f->i_frame = n;
        f->i_poc = 2 * n;
        f->i_duration = f->i_cpb_duration = 2;
        f->i_cpb_delay = 2 * n;
        f->i_dpb_output_delay = 0;
        f->b_keyframe = n == 0;
        f->i_bframes_after = 0;
        c.fdec->i_type = type;
        c.fdec->b_kept_as_ref = 1;
        // Lowres cost proportional to the complexity, spread evenly over the rows.
        const int satd = (int)(cplx / 4);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) {
                f->i_frame_cost[i][j] = f->i_frame_cost_aq[i][j] = satd;
                for (int y = 0; y < rows; y++)
                    f->row_cost[i][j][y] = satd / rows;
            }
        // The plan: the frames after this one, as the lookahead would give them.
        int j = 0;
        for (; j < std::min(e->param.rc.i_rc_lookahead, zelk::FRAME_PLANNED_MAX - 1); j++) {
            const int k = n + 1 + j;
            f->planned_type[j] = k % 25 == 0 ? ZELK_FRAME_I : ZELK_FRAME_P;
            f->planned_cost[j] = (int)(synthetic_complexity(k, base) / 4);
            f->planned_duration[j] = 2.0 / 50;
        }
        f->planned_type[j] = ZELK_FRAME_AUTO;
        f->planned_duration[j] = 2.0 / 50;
        if (n == 0 && !e->sps->vui.b_nal_hrd_parameters_present) {
            // Without HRD the buffer starts at the initial fill all the same.
            r.initial_delay = (int)(90000.0 * (double)e->rc->i_vbv_fill_exact / e->sps->vui.i_time_scale /
                                    e->rc->vbv_max_rate);
            r.initial_offset = (int)(90000.0 * e->rc->vbv_size / e->rc->vbv_max_rate) - r.initial_delay;
        } else if (n == 0) {
            zelk::hrd_cpb_initial_delay(e);
            r.initial_delay = e->i_initial_cpb_removal_delay;
            r.initial_offset = e->i_initial_cpb_removal_delay_offset;
        }
        zelk::ratecontrol_frame_start(e, 0, 0);
        double bits = 0;
        for (int i = 0; i < mbs; i++) {
            e->mb.i_mb_x = i % e->mb.i_mb_width;
            e->mb.i_mb_y = i / e->mb.i_mb_width;
            e->mb.i_mb_xy = i;
            e->mb.i_qp = zelk::ratecontrol_get_mb_qp(e);
            const int b = (int)(cplx / mbs / zelk::qp_to_qscale(e->mb.i_qp));
            bits += b;
            zelk::ratecontrol_mb_update(e, b);
        }
        int filler = 0;
        zelk::ratecontrol_end(e, (int)bits, &filler);
        r.filler.push_back(filler);
        r.au_bits.push_back(bits + (filler ? std::max(filler, overhead) * 8.0 : 0.0));
        r.timing.push_back(f->hrd_timing);
        e->stat.i_size_sum[zelk::slice_type_of_frame(type)] += (int64_t)bits / 8;
    }
    r.rate = hrd.i_bit_rate_unscaled;
    r.size = hrd.i_cpb_size_unscaled;
    r.cbr = hrd.b_cbr;
    return r;
}

}  // namespace rc_test
