// VBV and HRD: buffer set-up and HRD fields, the per-frame quantiser limit from the planned
// frames, per-row replanning, the fill after each frame with filler data and the HRD times.
#include "ratecontrol/vbv.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/frame.h"
#include "common/slice_type.h"
#include "common/util.h"
#include "encoder/level.h"
#include "ratecontrol/core.h"

namespace zelk {

namespace {

// When v is below lo the result is lo, even if the bounds cross, since that test comes first.
template <typename T>
T clip3(T v, T lo, T hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// The builtin is undefined for zero, hence the guard. 5 gives 3, and 180000 gives 18.
int bit_length(uint64_t x) {
    return x ? 64 - __builtin_clzll(x) : 0;
}

// Zero has no lowest set bit and would be undefined for the builtin; it counts as 0, which
// hrd_split turns into scale 0.
int trailing_zeros(uint64_t x) {
    return x ? __builtin_ctzll(x) : 0;
}

// The VUI clock; a missing one counts as one tick per second.
uint64_t time_scale(const zelk_encoder *h) {
    return h->sps && h->sps->vui.i_time_scale ? h->sps->vui.i_time_scale : 1;
}
uint64_t units_in_tick(const zelk_encoder *h) {
    return h->sps && h->sps->vui.i_num_units_in_tick ? h->sps->vui.i_num_units_in_tick : 1;
}

// The exact buffer fill is kept once, in the rate control of thread 0, so that frames coded by
// different threads draw on the same buffer. The encoder's own state serves when there is no such
// thread.
zelk_ratecontrol *rc_main(zelk_encoder *h) {
    return h->thread[0] && h->thread[0]->rc ? h->thread[0]->rc : h->rc;
}

// A value split into value << (scale + shift), scale 0..15, as the HRD fields carry it.
void hrd_split(int64_t v, int shift, int32_t *scale, int32_t *value, int32_t *unscaled) {
    *scale = clip3(trailing_zeros((uint64_t)v) - shift, 0, 15);
    *value = (int32_t)(v >> (*scale + shift));
    *unscaled = (int32_t)((int64_t)*value << (*scale + shift));
}

// 2147483 kbit gives 2147483000 bits, just under the largest int32_t.
constexpr int64_t VBV_KBIT_MAX = INT32_MAX / 1000;  // rates and sizes in bits stay 32-bit
// At 90 kHz this is about 186.4 seconds.
constexpr int HRD_DELAY_MAX = (1 << 24) - 1;         // longest initial removal delay field

int slice_type_of_planned(int type) {
    return slice_type_of_frame(type);
}

}  // namespace

// Checks the limits that the later 32-bit and 64-bit arithmetic relies on. A rate or size below 1
// means VBV is off, which is valid and returns 0.
int vbv_params_check(zelk_encoder *h) {
    const auto &prc = h->param.rc;
    if (prc.i_vbv_maxrate < 1 || prc.i_vbv_bufsize < 1)
        return 0;
    // In ABR without first-pass statistics, a bitrate at or above maxrate becomes the effective
    // peak rate, so the larger of the two is checked. vbv_reconfigure sets b_vbv_at_max_rate by
    // the same condition.
    const bool at_max = !prc.b_stat_read && prc.i_rc_method == ZELK_RC_ABR && prc.i_bitrate >= prc.i_vbv_maxrate;
    const int64_t rate_kbit = at_max ? prc.i_bitrate : prc.i_vbv_maxrate;
    if (rate_kbit > VBV_KBIT_MAX || prc.i_vbv_bufsize > VBV_KBIT_MAX) {
        library_log(h, ZELK_LOG_ERROR, "VBV maxrate and bufsize must be at most %d kbit/s and %d kbit\n",
                    (int)VBV_KBIT_MAX, (int)VBV_KBIT_MAX);
        return -1;
    }
    const double size = std::max<int64_t>(prc.i_vbv_bufsize, 1) * 1000.0;
    // The exact fill is an int64_t in bits times the time scale. The factor 4 keeps a full buffer
    // well below the 63-bit limit, with room for refills before clamping.
    if ((double)time_scale(h) * size * 4 >= 9.2e18) {
        library_log(h, ZELK_LOG_ERROR, "VBV buffer too large for the time scale\n");
        return -1;
    }
    if (h->param.i_nal_hrd) {
        int32_t scale, value, rate_unscaled, size_unscaled;
        // The test runs on the rounded rate that the HRD fields can carry. With shift 6, 1500000
        // has five trailing zeros, so scale is 0, value is 23437 and the usable rate is 1499968.
        hrd_split(rate_kbit * 1000, 6, &scale, &value, &rate_unscaled);
        const double fps =
            h->param.i_fps_num && h->param.i_fps_den ? (double)h->param.i_fps_num / h->param.i_fps_den : 25.0;
        // The size is taken as at least one frame at the peak rate, because vbv_reconfigure raises
        // a smaller buffer to about that.
        hrd_split(std::max<int64_t>(prc.i_vbv_bufsize, (int64_t)(rate_kbit / fps)) * 1000, 4, &scale, &value,
                  &size_unscaled);
        // Time to fill the buffer at the peak rate, in 90 kHz ticks: 2000000 bits at 1000000 bit/s
        // give 180000.
        const double delay = 90000.0 * size_unscaled / rate_unscaled + 0.5;
        if (delay > HRD_DELAY_MAX) {
            library_log(h, ZELK_LOG_ERROR,
                        "VBV buffer of %.1f seconds at maxrate is longer than HRD can signal (%.1f seconds)\n",
                        (double)size_unscaled / rate_unscaled, HRD_DELAY_MAX / 90000.0);
            return -1;
        }
    }
    return 0;
}

// Derives the working rate, size and HRD fields from the parameters. b_init also sets the starting
// fill and turns VBV on, so it must run before hrd_time_divisor_init and the per-frame functions,
// which read these values.
void vbv_reconfigure(zelk_encoder *h, int b_init) {
    zelk_ratecontrol *rc = h->rc;
    auto &prc = h->param.rc;
    if (prc.i_vbv_maxrate < 1 || prc.i_vbv_bufsize < 1)
        return;
    // A later change beyond the 32-bit range is dropped before the running rate and size are
    // touched.
    if (!b_init && (prc.i_vbv_maxrate > VBV_KBIT_MAX || prc.i_vbv_bufsize > VBV_KBIT_MAX ||
                    (rc->b_vbv_at_max_rate && prc.i_bitrate > VBV_KBIT_MAX))) {
        library_log(h, ZELK_LOG_WARNING, "VBV maxrate and bufsize must be at most %d kbit/s and %d kbit, unchanged\n",
                    (int)VBV_KBIT_MAX, (int)VBV_KBIT_MAX);
        return;
    }
    // At 3000 kbit/s and 25 fps one frame is 120 kbit, so a buffer of 100 kbit becomes 120.
    const int one_frame = (int)(prc.i_vbv_maxrate / rc->fps);
    if (prc.i_vbv_bufsize < one_frame) {
        prc.i_vbv_bufsize = one_frame;
        library_log(h, ZELK_LOG_WARNING, "VBV buffer size cannot be smaller than one frame, using %d kbit\n",
                    one_frame);
    }
    // While the stream runs at its peak rate, maxrate follows the bitrate, so a bitrate change
    // moves both.
    if (rc->b_vbv_at_max_rate)
        prc.i_vbv_maxrate = prc.i_bitrate;
    int64_t rate = (int64_t)prc.i_vbv_maxrate * 1000;
    int64_t size = (int64_t)prc.i_vbv_bufsize * 1000;
    zelk_hrd &hrd = h->sps->vui.hrd;
    const uint64_t ts = time_scale(h), nut = units_in_tick(h);

    // The HRD fields are written at set-up only; with HRD in use, a later call leaves at the
    // branch below and the buffer model keeps matching them.
    if (h->param.i_nal_hrd && b_init) {
        hrd.i_cpb_cnt = 1;
        hrd.i_time_offset_length = 0;
        hrd.b_cbr = h->param.i_nal_hrd == ZELK_NAL_HRD_CBR;
        hrd_split(rate, 6, &hrd.i_bit_rate_scale, &hrd.i_bit_rate_value, &hrd.i_bit_rate_unscaled);
        hrd_split(size, 4, &hrd.i_cpb_size_scale, &hrd.i_cpb_size_value, &hrd.i_cpb_size_unscaled);
        const double delay = 90000.0 * hrd.i_cpb_size_unscaled / hrd.i_bit_rate_unscaled + 0.5;
        const int max_delay = (int)std::min(delay, (double)INT32_MAX);
        // The field length must hold the longest delay. For 180000 ticks, 18 bits plus 2 give 20;
        // the upper clip gives 24, the width behind HRD_DELAY_MAX.
        hrd.i_initial_cpb_removal_delay_length = 2 + clip3(bit_length((uint64_t)max_delay), 4, 22);
        // The longest removal delay spans a whole keyframe interval. The product is formed in
        // double and capped first, so a huge interval cannot overflow the integer conversion.
        const double removal = std::min((double)h->param.i_keyint * ts * 0.5 / nut, 2147483647.0);
        hrd.i_cpb_removal_delay_length = clip3(bit_length((uint64_t)removal), 4, 31);
        const double output = std::min((double)h->sps->vui.i_max_dec_frame_buffering * ts * 0.5 / nut, 2147483647.0);
        hrd.i_dpb_output_delay_length = clip3(bit_length((uint64_t)(int64_t)output), 4, 31);
        // The model continues with the rounded values, so it simulates exactly the buffer that the
        // HRD fields describe.
        rate = hrd.i_bit_rate_unscaled;
        size = hrd.i_cpb_size_unscaled;
    } else if (h->param.i_nal_hrd) {
        library_log(h, ZELK_LOG_WARNING, "VBV parameters cannot be changed when NAL HRD is in use\n");
        return;
    }
    // These two are set without HRD as well, because vbv_frame_end refills and caps the exact fill
    // from them.
    hrd.i_bit_rate_unscaled = (int32_t)std::min<int64_t>(rate, INT32_MAX);
    hrd.i_cpb_size_unscaled = (int32_t)std::min<int64_t>(size, INT32_MAX);
    rc->vbv_max_rate = (double)rate;
    rc->vbv_size = (double)size;
    rc->vbv_rate_per_frame = rc->vbv_max_rate / rc->fps;
    // With room for less than 1.1 frames, each frame must nearly match the refill; the limit and
    // row functions loosen their rules for this case.
    rc->b_single_frame_vbv = rc->vbv_size < 1.1 * rc->vbv_rate_per_frame;
    // r is the ratio of peak to average rate; an unset bitrate counts as infinite and gives no
    // decay. With equal rates and a buffer of 25 frames the decay is 1 - 0.04 * 0.5 * 0.5 = 0.99.
    const double r = rc->bitrate > 0 ? rc->vbv_rate_per_frame * rc->fps / rc->bitrate : HUGE_VAL;
    rc->window_decay = r > 1.5 ? 1.0 : 1 - rc->vbv_rate_per_frame / rc->vbv_size * 0.5 * (1.5 - r);

    if (b_init) {
        // Values up to 1 are a fraction of the buffer and larger ones are kbit: 900 with a 1000
        // kbit buffer becomes 0.9.
        float init = prc.f_vbv_init;
        if (init > 1.f)
            init = std::max(0.f, std::min(init / prc.i_vbv_bufsize, 1.f));
        // The start is at least one frame's refill, but never more than a full buffer.
        init = clip3(std::max(init, (float)(rc->vbv_rate_per_frame / rc->vbv_size)), 0.f, 1.f);
        prc.f_vbv_init = init;
        // Scaling by the time scale makes the refill of a tick a whole number, so the integer fill
        // gathers no rounding error over the frames.
        rc->i_vbv_fill_exact = (int64_t)((double)ts * rc->vbv_size * init);
        rc->b_vbv = 1;
        rc->b_vbv_at_max_rate = !prc.b_stat_read && prc.i_rc_method == ZELK_RC_ABR && prc.i_bitrate >= prc.i_vbv_maxrate;
    }
}

// Finds the common factor of 180000 and time scale times bit rate, which hrd_cpb_initial_delay
// divides out to keep its products in 64 bits. It needs the rate stored by vbv_reconfigure and
// does nothing without HRD or VBV.
int hrd_time_divisor_init(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    if (!h->param.i_nal_hrd || !rc->b_vbv)
        return 0;
    const zelk_hrd &hrd = h->sps->vui.hrd;
    uint64_t num = 180000, den = time_scale(h) * (uint64_t)hrd.i_bit_rate_unscaled;
    fraction_reduce64(&num, &den);
    // With time scale 50 and 1000000 bit/s, 180000 / 50000000 reduces to 9 / 2500, so the divisor
    // is 20000.
    rc->i_hrd_time_divisor = (int64_t)(180000 / num);
    // The logarithms add up to the bit length of the largest product later formed, the reduced
    // numerator times the full buffer; 63 bits or more are refused.
    const double bits = std::log2(180000.0 / rc->i_hrd_time_divisor) + std::log2((double)time_scale(h)) +
                        std::log2((double)std::max(hrd.i_cpb_size_unscaled, 1));
    if (bits >= 63) {
        library_log(h, ZELK_LOG_ERROR, "HRD with very large timescale and bufsize not supported\n");
        return -1;
    }
    return 0;
}

// Prepares the state that the quantiser limit and row replanning use for this frame: its refill,
// the expected fill and the largest size the level allows. The fill here is a planning value; the
// exact one changes only in vbv_frame_end.
void vbv_frame_start(zelk_encoder *h, int overhead) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_frame *fenc = h->fenc;
    const double ts = (double)time_scale(h), nut = (double)units_in_tick(h);
    // The duration is in clock ticks; 2 stands in when there is no frame.
    rc->vbv_rate_per_frame = rc->vbv_max_rate * (fenc ? fenc->i_cpb_duration : 2) * nut / ts;

    rc->vbv_fill = (double)(rc_main(h)->i_vbv_fill_exact / (int64_t)time_scale(h));
    if (h->i_thread_frames > 1) {
        int self = 0;
        for (int k = 0; k < h->i_thread_frames; k++)
            if (h->thread[k] == h)
                self = k;
        // Frames still being coded in other threads are not yet in the exact fill. Each one's bits
        // are taken off and its refill added, starting with the thread after this one. The order
        // matters because the fill is clamped at both ends on every step.
        for (int i = 1; i < h->i_thread_frames; i++) {
            const zelk_encoder *t = h->thread[(self + i) % h->i_thread_frames];
            if (!t || t == h || !t->b_thread_active || !t->rc)
                continue;
            // The running estimate depends on how far that thread has got: a deterministic
            // encode plans from the planned size alone.
            const double in_flight = h->param.b_deterministic
                                         ? t->rc->frame_bits_planned
                                         : std::max((double)rc_estimate_load(t->rc), t->rc->frame_bits_planned);
            rc->vbv_fill = std::min(std::max(rc->vbv_fill - in_flight, 0.0) + t->rc->vbv_rate_per_frame, rc->vbv_size);
        }
    }
    // The overhead comes off after the cap, so even a full buffer pays for it.
    rc->vbv_fill = std::min(rc->vbv_fill, rc->vbv_size) - overhead;

    // Level limit on the frame size (MinCR, MaxMBPS).
    const int level_idc = h->sps && h->sps->i_level_idc ? h->sps->i_level_idc : h->param.i_level_idc;
    const zelk_level_limit *l = level_limit_find(level_idc);
    // A larger mincr means a smaller frame limit. Level 41 with HRD uses 4 in place of the table's
    // value.
    double mincr = l->mincr;
    if (level_idc == 41 && h->param.i_nal_hrd)
        mincr = 4;
    if ((h->sps && h->sps->i_profile_idc == 110) || mincr <= 0) {
        // High enough to act as no limit.
        rc->frame_bits_max = 1e9;
    } else if (h->i_frame <= 0) {
        // The first frame has no preceding interval to scale by, so its limit comes from the
        // picture size or a fixed share of the level's macroblock rate, whichever is larger.
        const double mbs = std::max((double)h->mb.i_mb_width * h->mb.i_mb_height, l->mbps / 172.0);
        rc->frame_bits_max = 3072 * mbs / mincr;
    } else {
        rc->frame_bits_max = 3072.0 * l->mbps * ((fenc ? fenc->i_cpb_duration : 2) * nut / ts) / mincr;
    }
}

// Adjusts quantiser scale q for a frame of slice type t so that the predicted buffer stays within
// bounds. With lookahead it simulates the planned frames; otherwise it uses the current fill
// alone. Needs vbv_frame_start first.
double vbv_qscale_limit(zelk_encoder *h, int t, double q) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    const zelk_frame *fenc = h->fenc;
    const double q0 = q;
    const double satd = rc->i_frame_satd;
    const double ipratio = prc.f_ipratio, pbratio = prc.f_pbratio;

    if (prc.i_rc_lookahead > 0 && fenc) {
        int raised = 0, lowered = 0;
        // Once q has moved both ways the target lies between two steps, and stopping avoids
        // endless swinging. The round limit covers targets that no q can reach.
        for (int round = 0; round < 1000 && !(raised && lowered); round++) {
            const double cur = t == ZELK_SLICE_I ? q * ipratio : q;
            double q_of[3];
            q_of[ZELK_SLICE_B] = cur * pbratio;
            q_of[ZELK_SLICE_I] = cur / ipratio;
            q_of[ZELK_SLICE_P] = cur;
            double fill = rc->vbv_fill - size_predict(&rc->predictors[t], q, satd);
            double duration = 0;
            // The simulation also ends as soon as the fill leaves the buffer, since that already
            // decides the direction.
            for (int j = 0; j < FRAME_PLANNED_MAX && fill >= 0 && fill <= rc->vbv_size; j++) {
                duration += fenc->planned_duration[j];
                fill += rc->vbv_max_rate * fenc->planned_duration[j];
                // The interval's refill is added before this test, so it counts even when no
                // further frame is planned.
                if (fenc->planned_type[j] == ZELK_FRAME_AUTO)
                    break;
                const int pt = slice_type_of_planned(fenc->planned_type[j]);
                fill -= size_predict(&rc->predictors[pt], q_of[pt], fenc->planned_cost[j]);
            }
            // The plan should end with at least the starting fill plus half the refill, but half a
            // buffer is enough. With 300 of 1000 kbit and a refill of 200, the target is min(400,
            // 500) = 400.
            if (fill < std::min(rc->vbv_fill + duration * rc->vbv_max_rate * 0.5, rc->vbv_size * 0.5)) {
                q *= 1.01;
                raised = 1;
                continue;
            }
            // Only at the peak rate is q lowered to prevent a too full buffer; otherwise spare
            // room is left unused. The factor is 1 / 1.01, which exactly reverses one raise.
            if (rc->b_vbv_at_max_rate &&
                fill > clip3(rc->vbv_fill - duration * rc->vbv_max_rate * 0.5, rc->vbv_size * 0.8, rc->vbv_size)) {
                q *= 0.9900990099009901;
                lowered = 1;
                continue;
            }
            break;
        }
    } else {
        // Below half full, q rises in proportion: at a quarter full the divisor is 0.5 and q
        // doubles, the largest change here.
        if ((t == ZELK_SLICE_P || (t == ZELK_SLICE_I && rc->i_last_anchor_type == ZELK_SLICE_I)) &&
            rc->vbv_fill / rc->vbv_size < 0.5)
            q /= clip3(2.0 * rc->vbv_fill / rc->vbv_size, 0.5, 1.0);
        double bits = size_predict(&rc->predictors[t], q, satd);
        const double max_fill_factor =
            prc.i_vbv_bufsize >= (double)(int64_t)(5.0 * prc.i_vbv_maxrate) / rc->fps ? 2 : 1;
        const double min_fill_factor = rc->b_single_frame_vbv ? 1 : 2;
        // One frame may use half of the fill when the buffer holds about five frames or more,
        // otherwise all of it. Bits are taken as inversely proportional to q, so both are scaled
        // together; q grows at most fivefold.
        if (bits > rc->vbv_fill / max_fill_factor) {
            const double qf = clip3(rc->vbv_fill / (max_fill_factor * bits), 0.2, 1.0);
            q /= qf;
            bits *= qf;
        }
        // A frame predicted far below the refill gets a lower q, but the floor at q0 means this
        // can only take back raises made above.
        if (bits < rc->vbv_rate_per_frame / min_fill_factor)
            q *= bits * min_fill_factor / rc->vbv_rate_per_frame;
        q = std::max(q0, q);
    }

    // Level limit on the frame size.
    const double bits = size_predict(&rc->predictors[t], q, satd);
    if (bits > rc->frame_bits_max)
        q *= bits / rc->frame_bits_max;

    // A P frame and the B frames after it are judged together: if they would spend too little, the
    // refill overflows the buffer and q may drop.
    if (t == ZELK_SLICE_P && !rc->b_single_frame_vbv && fenc) {
        // Keeps the index below within planned_duration, whose entry 0 belongs to this frame.
        int nb = std::min(rc->i_bframes, FRAME_PLANNED_MAX - 1);
        const double pbits = size_predict(&rc->predictors[ZELK_SLICE_P], q, satd);
        const double bbits = size_predict(rc->b_from_p_predictor, q * pbratio, satd);
        double bdur = 0;
        for (int j = 1; j <= nb; j++)
            bdur += fenc->planned_duration[j];
        // B frames that cost more than their own refill do not help fill the gap, so they are left
        // out.
        if (nb * bbits > bdur * rc->vbv_max_rate)
            nb = 0;
        const double pbbits = pbits + nb * bbits;
        // The bits that must be spent for the refill to fit: with a fill of 900, a refill of 200
        // and a size of 1000, this is 100. The second ratio below stops the drop once the P frame
        // would reach half the buffer.
        const double space = rc->vbv_fill + (bdur + fenc->planned_duration[0]) * rc->vbv_max_rate - rc->vbv_size;
        if (pbbits < space)
            q *= std::max(pbbits / space, pbits / (0.5 * rc->vbv_size));
        q = std::max(q0 - 5, q);
    }
    // Below the peak rate VBV may only raise q, never spend more than the rate control asked for.
    if (!rc->b_vbv_at_max_rate)
        q = std::max(q0, q);
    return q;
}

// Estimates this thread's rows as the bits of rows up to y plus a prediction at qp for the rest.
// vbv_row_replan calls it repeatedly with trial values.
double rows_bits_estimate(zelk_encoder *h, int y, double qp) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_frame *fenc = h->fenc, *fdec = h->fdec;
    const int t = fenc ? slice_type_of_frame(fenc->i_type) : ZELK_SLICE_P;
    const zelk_frame *ref = t != ZELK_SLICE_I && h->i_ref0 > 0 ? h->fref0[0] : nullptr;
    const double q = qp_to_qscale(qp);
    double bits = 0;
    for (int r = h->i_thread_row_start; r <= y && r < h->i_thread_row_end; r++)
        bits += fdec && fdec->row_bits ? fdec->row_bits[r] : 0;
    if (!fenc || !fenc->rc_row_cost || !rc->row_predictor)
        return bits;
    const int32_t *intra_rows = fenc->row_cost[0][0];
    // With frame threads the reference is still being coded: only the rows that the
    // analysis of this row has waited for are read (the same rows whatever the timing).
    int ref_rows = h->i_thread_row_end;
    // A range of 40 gives (40 + 24) / 16 = 4, so rows y + 1 to y + 3 may be read.
    if (h->i_thread_frames > 1)
        ref_rows = std::min(ref_rows, y + (h->param.analyse.i_mv_range_thread + 24) / 16);
    for (int r = y + 1; r < h->i_thread_row_end; r++) {
        const int cost = fenc->rc_row_cost[r];
        const double pred_s = size_predict(&rc->row_predictor[0], q, cost);
        if (t == ZELK_SLICE_I || !ref || !ref->row_qp || r >= ref_rows) {
            bits += pred_s;
        } else if (qp < ref->row_qp[r]) {
            // A QP finer than the reference row's also has to code detail the reference lost, so
            // the second predictor adds a share based on the intra cost.
            bits += pred_s + (intra_rows ? size_predict(&rc->row_predictor[1], q, intra_rows[r]) : 0);
        } else {
            double pred_t = 0;
            if (t == ZELK_SLICE_P && ref->i_type == fenc->i_type && ref->rc_row_cost && ref->row_bits) {
                // The reference row's real bits serve as a second opinion if its cost differs by
                // less than half. Cost 1000 against 1200 with 600 bits gives 500 at equal QP; this
                // is averaged with the predictor. The test for a positive cost guards the
                // division.
                const int ref_cost = ref->rc_row_cost[r];
                if (ref_cost > 0 && std::abs(ref_cost - cost) < cost / 2)
                    pred_t = (double)((int64_t)cost * ref->row_bits[r] / ref_cost) * qp_to_qscale(ref->row_qp[r]) / q;
            }
            bits += pred_t != 0 ? (pred_s + pred_t) / 2 : pred_s;
        }
    }
    return bits;
}

// Runs after row i_mb_y is coded and its bits are stored: teaches the row predictors, then moves
// f_qp_current for the next row so that the frame stays near its plan and inside the buffer.
void vbv_row_replan(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    zelk_frame *fenc = h->fenc, *fdec = h->fdec;
    const int y = h->mb.i_mb_y;
    if (!fenc || !fdec || !fdec->row_qp || !fdec->row_bits || !rc->row_predictor)
        return;
    const int t = slice_type_of_frame(fenc->i_type);
    const zelk_frame *ref0 = t != ZELK_SLICE_I && h->i_ref0 > 0 ? h->fref0[0] : nullptr;
    const zelk_frame *ref1 = t == ZELK_SLICE_B && h->i_ref1 > 0 ? h->fref1[0] : nullptr;

    // Recorded before any return, since the lowering loop, later rows and frames that refer to
    // this one read it.
    fdec->row_qp[y] = rc->f_qp_current;
    const double qs = qp_to_qscale(rc->f_qp_current);
    if (fenc->rc_row_cost)
        size_predictor_update(&rc->row_predictor[0], qs, fenc->rc_row_cost[y], fdec->row_bits[y]);
    // The second predictor learns only from P rows with a finer QP than their reference, the case
    // in which its estimate is added.
    if (t == ZELK_SLICE_P && ref0 && ref0->row_qp && rc->f_qp_current < ref0->row_qp[y] && fenc->row_cost[0][0])
        size_predictor_update(&rc->row_predictor[1], qs, fenc->row_cost[0][0][y], fdec->row_bits[y]);

    if (y >= h->i_thread_row_end - 1)
        return;
    const float prev = fdec->row_qp[y];
    float qp_min = std::max(prev - prc.i_qpstep, (float)prc.i_qpmin);
    float abs_max = (float)prc.i_qpmax;
    // An increment of zero means no cap beyond qpmax.
    if (rc->crf_max_increment != 0)
        abs_max = std::min(abs_max, (float)(rc->f_qp_before_vbv + rc->crf_max_increment));
    const float qp_max = std::min(prev + prc.i_qpstep, abs_max);
    const float step = 0.5f;
    // A B row should not be finer than the rows it is predicted from, so their QPs become a floor.
    if (t == ZELK_SLICE_B) {
        if (ref0 && ref0->row_qp)
            qp_min = std::max(qp_min, ref0->row_qp[y + 1]);
        if (ref1 && ref1->row_qp)
            qp_min = std::max(qp_min, ref1->row_qp[y + 1]);
        rc->f_qp_current = std::max(rc->f_qp_current, qp_min);
    }

    // The fill that remains if the frame comes out exactly as planned.
    const double left_planned = rc->vbv_fill - rc->frame_bits_planned;
    double others = 0;
    double reference_size = rc->frame_bits_planned;
    const int threads = std::max(1, h->param.i_threads);
    if (h->param.b_sliced_threads && threads > 1) {
        double est = 0, planned = 0;
        for (int k = 0; k < threads; k++) {
            const zelk_encoder *o = h->thread[k];
            if (!o || o == h || !o->rc)
                continue;
            est += h->param.b_deterministic ? o->rc->slice_bits_planned : rc_estimate_load(o->rc);
            planned += o->rc->slice_bits_planned;
        }
        // Other slices count at their planned size plus this slice's share of their overrun. With
        // 100 planned, 120 estimated and a share of a quarter, that is 105. In a deterministic
        // encode the overrun is zero, so timing has no influence.
        others = rc->frame_bits_planned > 0
                     ? (est - planned) * (rc->slice_bits_planned / rc->frame_bits_planned) + planned
                     : planned;
        reference_size = rc->slice_bits_planned;
    }
    // The margin is one row's share of the frame, at least 5%: 10 rows give 0.1, 68 rows give
    // 0.05.
    const double max_error = std::max(1.0 / h->mb.i_mb_height, 0.05);
    auto estimate = [&] { return (double)(int64_t)(rows_bits_estimate(h, y, rc->f_qp_current) + others); };
    double b1 = estimate();

    double coded = 0;
    for (int r = h->i_thread_row_start; r <= y; r++)
        coded += fdec->row_bits[r];
    // With under 5% of the planned bits coded, the estimate is too weak to act on.
    if (coded < 0.05 * reference_size)
        return;

    double tol = left_planned / threads * rc->rate_tolerance;
    if (t != ZELK_SLICE_I)
        tol /= 2;
    if (!rc->b_vbv_at_max_rate)
        qp_min = std::max(qp_min, rc->f_qp_before_vbv);

    // Raises QP while the frame exceeds its plan by the tolerance, would leave under half the
    // planned fill, or exceeds the plan at all while still finer than the QP before VBV.
    while (rc->f_qp_current < qp_max &&
           (b1 > rc->frame_bits_planned + tol || rc->vbv_fill - b1 < left_planned * 0.5 ||
            (b1 > rc->frame_bits_planned && rc->f_qp_current < rc->f_qp_before_vbv))) {
        rc->f_qp_current += step;
        b1 = estimate();
    }
    // If the bounds cross, as reference rows of a B frame can cause, the lower bound wins.
    rc->f_qp_current = std::min(rc->f_qp_current, std::max(qp_max, qp_min));
    // Lowers QP if the frame falls well short or the buffer would overflow. Outside the
    // single-frame case it stays no finer than the first row, apart from the last half step.
    while (rc->f_qp_current > qp_min && (rc->f_qp_current > fdec->row_qp[h->i_thread_row_start] || rc->b_single_frame_vbv) &&
           ((b1 < 0.8 * rc->frame_bits_planned && rc->f_qp_current <= prev) ||
            b1 < 1.1 * (rc->vbv_fill - rc->vbv_size + rc->vbv_rate_per_frame))) {
        rc->f_qp_current -= step;
        b1 = estimate();
    }
    // The last guard ignores the step limit per row: running the buffer empty or breaking the
    // level's frame size is worse than a visible QP jump.
    while (rc->f_qp_current < abs_max && (rc->vbv_fill - b1 < rc->vbv_rate_per_frame * max_error ||
                                          rc->frame_bits_max - b1 < rc->frame_bits_max * max_error)) {
        rc->f_qp_current += step;
        b1 = estimate();
    }
    // The steps above move by halves: never past the largest QP allowed.
    rc->f_qp_current = std::min(rc->f_qp_current, abs_max);
    b1 = estimate();
    // Stores this thread's part without the other slices, because other threads load and add these
    // values themselves.
    rc_estimate_store(rc, (float)rows_bits_estimate(h, y, rc->f_qp_current));
}

// Books the coded frame in the shared exact fill, reports filler bytes through filler and, with
// HRD, derives the frame's arrival, removal and output times. These depend on the previous frame,
// so calls must follow coding order.
void vbv_frame_end(zelk_encoder *h, int bits, int *filler) {
    zelk_ratecontrol *rc = h->rc;
    zelk_ratecontrol *rc0 = rc_main(h);
    const zelk_hrd &hrd = h->sps->vui.hrd;
    const int64_t ts = (int64_t)time_scale(h), nut = (int64_t)units_in_tick(h);
    zelk_frame *fenc = h->fenc;
    const int cpb_duration = fenc ? fenc->i_cpb_duration : 2;
    // The smallest size in bytes that filler data can take in the stream.
    const int overhead = 6 - (h->param.b_annexb ? 1 : 0);
    *filler = 0;

    rc0->i_vbv_fill_exact -= (int64_t)bits * ts;
    if (rc0->i_vbv_fill_exact < 0)
        library_log(h, ZELK_LOG_WARNING, "VBV underflow (frame %d, %.0f bits)\n", h->i_frame,
                    (double)rc0->i_vbv_fill_exact / ts);
    // After an underflow the fill restarts from zero. The refill needs no division: 1 unit per
    // tick, 1000000 bit/s and 2 ticks add 2000000, which is 40000 bits at time scale 50.
    rc0->i_vbv_fill_exact = std::max<int64_t>(rc0->i_vbv_fill_exact, 0) + nut * hrd.i_bit_rate_unscaled * cpb_duration;
    const int64_t buffer = ts * hrd.i_cpb_size_unscaled;
    if (hrd.b_cbr && rc0->i_vbv_fill_exact > buffer) {
        // In CBR the surplus must be sent as filler, rounded up to whole bytes: 1001 bits need
        // 126. The fill drops by at least the minimum filler size, even when fewer bytes were
        // needed.
        const int64_t over = rc0->i_vbv_fill_exact - buffer;
        const int64_t bytes = (over + ts * 8 - 1) / (ts * 8);
        *filler = (int)std::min<int64_t>(bytes, INT32_MAX);
        rc0->i_vbv_fill_exact -= std::max<int64_t>(bytes, overhead) * 8 * ts;
    } else {
        // Without CBR, delivery simply pauses while the buffer is full.
        rc0->i_vbv_fill_exact = std::min(rc0->i_vbv_fill_exact, buffer);
    }

    if (!h->sps->vui.b_nal_hrd_parameters_present || !fenc || hrd.i_bit_rate_unscaled <= 0)
        return;
    zelk_hrd_timing &timing = fenc->hrd_timing;
    const double tick = (double)nut / ts;
    if (fenc->i_frame == 0) {
        timing.cpb_initial_arrival_time = 0;
        rc->i_cpb_initial_delay = h->i_initial_cpb_removal_delay;
        rc->i_cpb_initial_offset = h->i_initial_cpb_removal_delay_offset;
        timing.cpb_removal_time = rc->first_au_removal_time = rc->i_cpb_initial_delay / 90000.0;
    } else {
        // Delays count from the last keyframe's removal time. This and the earliest arrival use
        // the previous period's values, so they must be computed before a keyframe replaces those
        // values below.
        timing.cpb_removal_time = rc->first_au_removal_time + fenc->i_cpb_delay * tick;
        double earliest = timing.cpb_removal_time - rc->i_cpb_initial_delay / 90000.0;
        if (fenc->b_keyframe) {
            rc->first_au_removal_time = timing.cpb_removal_time;
            rc->i_cpb_initial_delay = h->i_initial_cpb_removal_delay;
            rc->i_cpb_initial_offset = h->i_initial_cpb_removal_delay_offset;
        } else {
            earliest -= rc->i_cpb_initial_offset / 90000.0;
        }
        // CBR data arrives without gaps; otherwise a frame may wait for its earliest arrival time.
        timing.cpb_initial_arrival_time =
            hrd.b_cbr ? rc->prev_final_arrival_time : std::max(earliest, rc->prev_final_arrival_time);
    }
    // Uses the same minimum as the fill update, so times and fill agree.
    const double filler_bits = *filler ? std::max(*filler, overhead) * 8.0 : 0.0;
    timing.cpb_final_arrival_time = rc->prev_final_arrival_time =
        timing.cpb_initial_arrival_time + (bits + filler_bits) / hrd.i_bit_rate_unscaled;
    timing.dpb_output_time = fenc->i_dpb_output_delay * tick + timing.cpb_removal_time;
}

// Turns the current fill into the initial delay in 90 kHz ticks. It needs the divisor from
// hrd_time_divisor_init and returns without changes if that is unset.
void hrd_cpb_initial_delay(zelk_encoder *h) {
    const zelk_ratecontrol *rc0 = rc_main(h);
    const zelk_hrd &hrd = h->sps->vui.hrd;
    if (!rc0 || rc0->i_hrd_time_divisor <= 0 || hrd.i_bit_rate_unscaled <= 0)
        return;
    const uint64_t ts = time_scale(h);
    const uint64_t divisor = (uint64_t)rc0->i_hrd_time_divisor;
    const uint64_t d = ts * (uint64_t)hrd.i_bit_rate_unscaled / divisor;
    const uint64_t buffer = ts * (uint64_t)hrd.i_cpb_size_unscaled;
    const uint64_t m = 180000 / divisor;
    int64_t fill = rc0->i_vbv_fill_exact;
    if (fill < 0 || (uint64_t)fill > buffer) {
        library_log(h, ZELK_LOG_WARNING, "CPB %s: %.0lf bits in a %.0lf-bit buffer\n",
                    fill < 0 ? "underflow" : "overflow", (double)fill / ts, (double)buffer / ts);
        fill = clip3<int64_t>(fill, 0, (int64_t)buffer);
    }
    // Adding d before dividing by 2 * d rounds to nearest. With the divisor 20000, m is 9 and d is
    // 2500; 1800000 bits at time scale 50 give 162000 ticks, or 1.8 seconds.
    const uint64_t delay = (m * (uint64_t)fill + d) / (2 * d);
    h->i_initial_cpb_removal_delay = (int32_t)delay;
    // The offset is the rest of the full buffer's time, so delay and offset keep a constant sum
    // whatever the fill.
    h->i_initial_cpb_removal_delay_offset = (int32_t)((m * buffer + d) / (2 * d) - delay);
}

}  // namespace zelk
