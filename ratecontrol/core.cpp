// Rate control: set-up, picture start and end, macroblock hooks, the one-pass CRF/ABR
// quantiser estimate, the bits predictors and the thread hand-over.
#include "ratecontrol/core.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/cpu.h"
#include "common/frame.h"
#include "common/slice_type.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/mbtree_file.h"
#include "ratecontrol/second_pass.h"
#include "ratecontrol/stats_file.h"
#include "ratecontrol/vbv.h"
#include "ratecontrol/zones.h"

namespace zelk {

namespace {

// Macroblock kinds as the macroblock layer numbers them.
enum {
    // These values index i_mb_kind_count and have to stay equal to the matching zelk_mb_kind
    // values, since the counts are read through them in ratecontrol_end.
    RC_MB_I4X4 = 0,
    RC_MB_I8X8 = 1,
    RC_MB_I16X16 = 2,
    RC_MB_P_L0 = 4,
    RC_MB_P_8X8 = 5,
    RC_MB_P_SKIP = 6,
    RC_MB_B_DIRECT = 7,
    RC_MB_B_L0_L0 = 8,
    RC_MB_B_BI_BI = 16,
    RC_MB_B_SKIP = 18,
};

template <typename T>
T clip3(T v, T lo, T hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

bool is_intra_frame(int type) {
    return type == ZELK_FRAME_IDR || type == ZELK_FRAME_I;
}

// Ratios are refused at open unless positive and finite; |ratio| as the divisors use it.
double ratio_abs(float ratio) {
    return std::fabs((double)ratio);
}

// Without a source picture the type falls back to P, which keeps the per-type array indices valid.
int current_slice_type(zelk_encoder *h) {
    return h->fenc ? slice_type_of_frame(h->fenc->i_type) : ZELK_SLICE_P;
}

// Seconds per tick of the VUI timing, or one frame at fps when timing is absent.
double frame_duration_seconds(zelk_encoder *h, const zelk_frame *frame) {
    const zelk_sps *sps = h->sps;
    if (sps && sps->vui.i_time_scale && sps->vui.i_num_units_in_tick && frame)
        return (double)frame->i_duration * sps->vui.i_num_units_in_tick / sps->vui.i_time_scale;
    return 1.0 / h->rc->fps;
}

constexpr zelk_bits_predictor FRAME_PREDICTOR_START = {2.0, 1.0, 0.5, 0.0};
constexpr zelk_bits_predictor ROW_PREDICTOR_START = {0.25, 1.0, 0.5, 0.0};

}  // namespace

int slice_type_of_frame(int frame_type) {
    if (is_intra_frame(frame_type))
        return ZELK_SLICE_I;
    if (frame_type == ZELK_FRAME_B || frame_type == ZELK_FRAME_B_REF)
        return ZELK_SLICE_B;
    return ZELK_SLICE_P;
}

// Learns from one coded picture or slice how bits follow from cost c at quantiser q. The slope may
// rise by at most half per update and the excess goes to the constant: with an old slope of 2, q =
// 1, c = 100 and 400 bits, the fresh slope 4 is cut to 3 and 100 is left as constant. Older
// samples fade by the decay factor. Costs below 10 are ignored, as they would make the slope
// meaningless.
void size_predictor_update(zelk_bits_predictor *p, double q, double c, double bits) {
    if (c < 10)
        return;
    const double old = p->coefficient / p->weight_sum;
    const double fresh = bits * q / c;
    double clipped = fresh < old * 0.6666666666666666 ? old * 0.6666666666666666 : std::min(old * 1.5, fresh);
    double rest = bits * q - clipped * c;
    // A slope under the two-thirds floor leaves a negative remainder. The fresh slope is then
    // taken as measured, so the constant never receives a negative share.
    if (rest < 0) {
        clipped = fresh;
        rest = 0;
    }
    p->coefficient = p->coefficient * p->decay + clipped;
    p->weight_sum = p->weight_sum * p->decay + 1;
    p->constant = p->constant * p->decay + rest;
}

// The stored sums share one weight, so dividing by weight_sum yields their decayed averages. With
// coefficient 3, constant 100, weight 1, c = 100 and q = 2 the estimate is 400 / 2 = 200 bits.
double size_predict(const zelk_bits_predictor *p, double q, double c) {
    return (p->coefficient * c + p->constant) / (q * p->weight_sum);
}

// Builds one block of records, one per thread context, with the first serving h. Errors before
// h->rc is set return directly; later ones go through ratecontrol_close, which releases what has
// been set up so far.
int ratecontrol_init(zelk_encoder *h) {
    zelk_params &par = h->param;
    auto &prc = par.rc;
    const int threads = thread_context_count(h);

    // Ratios at or below 0 (or not numbers) would reach log2 and the divisions below.
    if (!(prc.f_ipratio > 0) || !(prc.f_pbratio > 0) || !std::isfinite(prc.f_ipratio) ||
        !std::isfinite(prc.f_pbratio)) {
        library_log(h, ZELK_LOG_ERROR, "ipratio and pbratio must be positive\n");
        return -1;
    }
    if (prc.i_rc_method == ZELK_RC_CRF && prc.b_stat_read) {
        library_log(h, ZELK_LOG_ERROR, "constant rate-factor is incompatible with 2pass.\n");
        return -1;
    }
    if (vbv_params_check(h) < 0)
        return -1;

    auto *records = static_cast<zelk_ratecontrol *>(mem_alloc((int)(threads * sizeof(zelk_ratecontrol))));
    if (!records)
        return -1;
    // Zeroing matters for the error paths: ratecontrol_close reads the buffer pointers of a record
    // that may be only partly filled.
    memset(records, 0, threads * sizeof(zelk_ratecontrol));
    zelk_ratecontrol *rc = records;
    h->rc = rc;

    rc->b_adaptive = prc.i_rc_method != ZELK_RC_CQP && !prc.b_stat_read;
    rc->b_second_pass = prc.i_rc_method == ZELK_RC_ABR && prc.b_stat_read;
    rc->fps = (par.i_fps_num && par.i_fps_den) ? (double)((float)par.i_fps_num / (float)par.i_fps_den) : 25.0;
    // With macroblock tree the B offset becomes 0, since log2(1) is 0, and an exponent of 1 -
    // qcompress = 0 makes the rate equation constant. The configured f_qcomp still acts through
    // the offset in ratecontrol_reconfigure. The change to f_pbratio is made in h->param itself
    // and so reaches the thread copies below.
    if (prc.b_mbtree) {
        prc.f_pbratio = 1.0f;
        rc->qcompress = 1.0;
    } else {
        rc->qcompress = prc.f_qcomp;
    }
    rc->bitrate = prc.i_bitrate * 1000.0;
    rc->rate_tolerance = prc.f_ratetol;
    rc->i_mb_count = h->mb.i_mb_count;
    rc->i_last_anchor_type = -1;
    rc->window_decay = 1.0;

    // Needs i_mb_count and qcompress, which the CRF factor is computed from, so it runs after both
    // are set.
    ratecontrol_reconfigure(h, 1);
    if (hrd_time_divisor_init(h) < 0) {
        ratecontrol_close(h);
        return -1;
    }

    if (rc->rate_tolerance < 0.01) {
        library_log(h, ZELK_LOG_WARNING, "bitrate tolerance too small, using .01\n");
        rc->rate_tolerance = 0.01;
    }
    // b_vbv is not set by the assignments above, so this has to come after the reconfigure step.
    h->mb.b_variable_qp = rc->b_vbv || prc.i_aq_mode;

    if (rc->b_adaptive) {
        // The tiny weight makes the starting QP a placeholder: after the first picture its share
        // of the average is below one percent.
        rc->p_qp_accum_weight = 0.01;
        rc->p_qp_accum = (prc.i_rc_method == ZELK_RC_CRF ? prc.f_crf : 24.0) * 0.01;
        rc->complexity_sum = std::pow(700000.0, rc->qcompress) * std::sqrt((double)rc->i_mb_count) * 0.01;
        rc->i_last_anchor_type = ZELK_SLICE_I;
        rc->target_bits_window = rc->bitrate / rc->fps;
    }

    rc->ip_qp_offset = 6.0f * log2f(prc.f_ipratio);
    rc->pb_qp_offset = 6.0f * log2f(prc.f_pbratio);
    rc->i_fixed_qp[ZELK_SLICE_P] = prc.i_qp;
    rc->i_fixed_qp[ZELK_SLICE_I] = clip3((int)(prc.i_qp - rc->ip_qp_offset + 0.5), 0, 51);
    rc->i_fixed_qp[ZELK_SLICE_B] = clip3((int)(prc.i_qp + rc->pb_qp_offset + 0.5), 0, 51);
    h->mb.i_ip_qp_offset = (int)(rc->ip_qp_offset + 0.5);

    // Largest quantiser change between neighbouring pictures of one type, as a factor: an i_qpstep
    // of 4 allows about 1.59.
    rc->qscale_step = std::exp2(prc.i_qpstep / 6.0);
    rc->last_qscale = qp_to_qscale(26);

    // Predictors come in groups of five, indexed by slice type within a group. Group 0 describes
    // whole pictures; with sliced threads, group k + 1 belongs to the band of thread k.
    const int groups = threads * (par.b_sliced_threads ? 1 : 0) + 1;
    rc->predictors = static_cast<zelk_bits_predictor *>(mem_alloc((int)(5 * groups * sizeof(zelk_bits_predictor))));
    rc->b_from_p_predictor = static_cast<zelk_bits_predictor *>(mem_alloc(sizeof(zelk_bits_predictor)));
    if (!rc->predictors || !rc->b_from_p_predictor) {
        ratecontrol_close(h);
        return -1;
    }
    memset(rc->predictors, 0, 5 * groups * sizeof(zelk_bits_predictor));
    for (int t = 0; t < 3; t++) {
        for (int k = 0; k < groups; k++)
            rc->predictors[t + 5 * k] = FRAME_PREDICTOR_START;
        rc->row_predictors[t][0] = ROW_PREDICTOR_START;
        rc->row_predictors[t][1] = ROW_PREDICTOR_START;
        rc->last_qscale_by_type[t] = qp_to_qscale(prc.i_rc_method == ZELK_RC_CRF ? prc.f_crf : 24);
        rc->qscale_min[t] = qp_to_qscale(prc.i_qpmin);
        rc->qscale_max[t] = qp_to_qscale(prc.i_qpmax);
    }
    *rc->b_from_p_predictor = rc->predictors[0];
    rc->row_predictor = rc->row_predictors[ZELK_SLICE_P];

    rc->i_mbtree_buffer_pos = -1;
    // The chain stops at the first failure. The statistics are read before the second-pass curve
    // is initialised.
    if (zones_init(h) < 0 || (prc.b_stat_read && stats_read(h) < 0) ||
        (rc->b_second_pass && pass2_curve_init(h) < 0) || (prc.b_stat_write && stats_open_out(h) < 0) ||
        mbtree_file_open(h) < 0 || mbtree_buffers_alloc(h) < 0) {
        ratecontrol_close(h);
        return -1;
    }

    for (int k = 1; k < threads; k++) {
        zelk_encoder *t = h->thread[k];
        // Copied last, so the other contexts start from the finished state. The copy shares the
        // heap pointers with the first record, which is why ratecontrol_close frees them once.
        records[k] = records[0];
        // The copied pointer still refers to the first record's row predictors and must be aimed
        // at this record's own array.
        records[k].row_predictor = records[k].row_predictors[ZELK_SLICE_P];
        if (!t || t == h)
            continue;
        t->rc = &records[k];
        t->param = h->param;
        t->mb.b_variable_qp = h->mb.b_variable_qp;
        t->mb.i_ip_qp_offset = h->mb.i_ip_qp_offset;
    }
    return 0;
}

// Recomputes what depends on settings that can change while encoding. A running second pass keeps
// its values, as its quantisers follow from the recorded statistics.
void ratecontrol_reconfigure(zelk_encoder *h, int b_init) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    if (!b_init && rc->b_second_pass)
        return;
    if (prc.i_rc_method == ZELK_RC_CRF) {
        const double offset = prc.b_mbtree ? 13.5 * (1.0 - prc.f_qcomp) : 0.0;
        const double base = rc->i_mb_count * (h->param.i_bframes ? 120.0 : 80.0);
        // Chosen so that entry_qscale returns the quantiser of f_crf plus offset when the blurred
        // complexity equals base. With macroblock tree and f_qcomp 0.6, the offset is 13.5 * 0.4 =
        // 5.4 QP.
        rc->crf_factor = std::pow(base, 1.0 - rc->qcompress) / qp_to_qscale(prc.f_crf + offset);
    }
    vbv_reconfigure(h, b_init);
    // 0 means no cap. Otherwise this is the number of QP steps that qscale_clip lets a picture
    // rise above its QP before VBV: f_crf 23 with f_crf_max 28 gives 5.
    rc->crf_max_increment = 0;
    if (prc.i_rc_method == ZELK_RC_CRF && prc.f_crf_max != 0) {
        rc->crf_max_increment = prc.f_crf_max - prc.f_crf;
        if (rc->crf_max_increment <= 0) {
            library_log(h, ZELK_LOG_WARNING, "CRF max must be greater than CRF\n");
            rc->crf_max_increment = 0;
        }
    }
}

// Picks the QP for the picture and resets its counters. i_forced_qp holds QP + 1, so that 0 can
// mean none; it takes precedence over the estimates and zones. In the other cases the QP comes
// from the adaptive or second-pass estimate, or from the fixed QP of the slice type.
void ratecontrol_frame_start(zelk_encoder *h, int i_forced_qp, int overhead) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    zelk_frame *fenc = h->fenc;
    const int t = current_slice_type(h);

    zelk_zone *zone = zone_of_frame(rc, fenc ? fenc->i_frame : 0);
    zone_frame_start(h, zone);
    rc->i_forced_qp = i_forced_qp;
    if (rc->b_second_pass) {
        const int frame = fenc ? fenc->i_frame : -1;
        ZELK_CHECK(frame >= 0 && frame < rc->num_entries);
        rc->entry = &rc->entries[frame];
        // The first pass's direct choice; the slice header keeps it when there is one. Any
        // other picture (or a direct mode no longer automatic) decides for itself.
        h->mb.b_direct_auto_read = 0;
        if (t == ZELK_SLICE_B && h->param.analyse.i_direct == 3) {
            h->sh.b_direct_spatial_mv_pred = rc->entry->c_direct == 's';
            h->mb.b_direct_auto_read = rc->entry->c_direct == 's' || rc->entry->c_direct == 't';
        }
    }

    // Row bits restart with every frame (reconstruction frames are recycled).
    if (h->fdec && h->fdec->row_bits)
        memset(h->fdec->row_bits, 0, h->mb.i_mb_height * sizeof(int32_t));
    if (rc->b_vbv) {
        rc->row_predictor = rc->row_predictors[t];
        vbv_frame_start(h, overhead);
    }

    // B pictures keep the count set by the preceding anchor; ratecontrol_end divides the group's
    // bits by it.
    if (t != ZELK_SLICE_B && fenc)
        rc->i_bframes = fenc->i_bframes_after;

    double q;
    if (i_forced_qp) {
        q = i_forced_qp - 1;
    } else if (rc->b_adaptive) {
        q = qscale_to_qp(frame_qscale_estimate(h));
    } else if (rc->b_second_pass) {
        q = qscale_to_qp(frame_qscale_estimate(h));
        if (rc->entry)
            rc->entry->new_qscale = qp_to_qscale(q);
    } else {
        if (t == ZELK_SLICE_B && fenc && fenc->i_type == ZELK_FRAME_B_REF)
            q = (rc->i_fixed_qp[ZELK_SLICE_P] + rc->i_fixed_qp[ZELK_SLICE_B]) / 2;
        else
            q = rc->i_fixed_qp[t];
        // A forced zone QP is given for P pictures, so its distance from the fixed P QP is applied
        // to whatever type this is: zone QP 30 against 26 adds 4. A bitrate factor of 2 lowers the
        // QP by 6.
        if (zone) {
            if (zone->b_force_qp)
                q += zone->i_qp - rc->i_fixed_qp[ZELK_SLICE_P];
            else if (zone->f_bitrate_factor > 0)
                q -= 6.0f * log2f(zone->f_bitrate_factor);
        }
    }
    q = clip3(q, (double)prc.i_qpmin, (double)prc.i_qpmax);

    rc->f_qp_sum_rc = rc->f_qp_sum_aq = 0;
    rc->f_qp_current = (float)q;
    // Provisional averages, so that a B picture estimated before this one ends can already read
    // them from its reference. ratecontrol_end replaces them with the real averages.
    if (h->fdec) {
        h->fdec->f_qp_average_rc = (float)q;
        h->fdec->f_qp_average_aq = (float)q;
    }
    rc->i_qp = clip3((int)(q + 0.5), 0, 51);
    if (rc->entry)
        rc->entry->i_new_qp = rc->i_qp;

    rc->p_qp_accum *= 0.95;
    rc->p_qp_accum_weight = rc->p_qp_accum_weight * 0.95 + 1;
    rc->p_qp_accum += q + (t == ZELK_SLICE_I ? rc->ip_qp_offset : 0);
    if (t != ZELK_SLICE_B)
        rc->i_last_anchor_type = t;
}

int ratecontrol_frame_qp(zelk_encoder *h) {
    const auto &prc = h->param.rc;
    return clip3((int)(h->rc->f_qp_current + 0.5f), prc.i_qpmin, prc.i_qpmax);
}

int ratecontrol_get_mb_qp(zelk_encoder *h) {
    const auto &prc = h->param.rc;
    float q = h->rc->f_qp_current;
    const zelk_frame *fenc = h->fenc;
    if (prc.i_aq_mode && fenc) {
        // aq_frame_offsets writes the same values to both arrays, so they differ only if qp_offset
        // is changed afterwards; pictures kept as references use that one.
        const float *offsets = (h->fdec && h->fdec->b_kept_as_ref) ? fenc->qp_offset : fenc->qp_offset_aq;
        if (offsets)
            q += offsets[h->mb.i_mb_xy];
    }
    // Rounding happens once, after the offset: 25.6 + 0.8 gives 26, whereas rounding the picture
    // QP first would give 27.
    return clip3((int)(q + 0.5f), prc.i_qpmin, prc.i_qpmax);
}

// Called after a macroblock is coded. One sum follows the fractional QP of rate control, the other
// the QP the macroblock really used. The last macroblock of a row triggers the VBV replanning,
// after its own bits have been added to the row.
void ratecontrol_mb_update(zelk_encoder *h, int bits) {
    zelk_ratecontrol *rc = h->rc;
    if (h->fdec && h->fdec->row_bits)
        h->fdec->row_bits[h->mb.i_mb_y] += bits;
    rc->f_qp_sum_rc += rc->f_qp_current;
    rc->f_qp_sum_aq += h->mb.i_qp;
    if (rc->b_vbv && h->mb.i_mb_x == h->mb.i_mb_width - 1)
        vbv_row_replan(h);
}

// Feeds the coded size back into the estimators. The QP averages come first because the later
// updates use them. If the statistics cannot be written, it returns -1 before the rate sums and
// predictors are changed.
int ratecontrol_end(zelk_encoder *h, int bits, int *filler) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    const int t = current_slice_type(h);
    *filler = 0;

    auto &f = h->stat.frame;
    const int32_t *k = f.i_mb_kind_count;
    f.i_mb_intra = k[RC_MB_I4X4] + k[RC_MB_I8X8] + k[RC_MB_I16X16];
    f.i_mb_inter = k[RC_MB_P_L0] + k[RC_MB_P_8X8] + k[RC_MB_B_DIRECT];
    for (int i = RC_MB_B_L0_L0; i <= RC_MB_B_BI_BI; i++)
        f.i_mb_inter += k[i];
    f.i_mb_skipped = k[RC_MB_P_SKIP] + k[RC_MB_B_SKIP];

    mmx_state_clear();
    const int mbs = std::max(1, rc->i_mb_count);
    const float qp_rc = rc->f_qp_sum_rc / mbs;
    const float qp_aq = rc->f_qp_sum_aq / mbs;
    if (h->fdec) {
        h->fdec->f_qp_average_rc = qp_rc;
        h->fdec->f_qp_average_aq = qp_aq;
    }

    if (rc->b_second_pass && rc->entry)
        rc->expected_bits_sum += entry_bits_at_qscale(rc->entry, qp_to_qscale(rc->i_qp));
    if (stats_write_frame(h) < 0) {
        library_log(h, ZELK_LOG_ERROR, "ratecontrol_end: stats file could not be written to\n");
        return -1;
    }

    if (rc->b_adaptive) {
        // Without a rate-equation value yet (no lowres cost) there is no complexity to add.
        if (rc->last_rate_eq > 0) {
            // Bits times quantiser over the rate equation, so that target_bits_window /
            // complexity_sum reproduces the current rate factor when the bits meet the target. B
            // pictures do not go through entry_qscale and use the value of the latest anchor;
            // dividing by the B ratio removes their coarser quantiser.
            double c = bits * qp_to_qscale(qp_rc) / rc->last_rate_eq;
            if (t == ZELK_SLICE_B)
                c /= ratio_abs(prc.f_pbratio);
            rc->complexity_sum += c;
        }
        // Both sums decay by the same factor, so their ratio, the rate factor, is not shifted by
        // the decay itself.
        rc->complexity_sum *= rc->window_decay;
        rc->target_bits_window =
            (rc->target_bits_window + frame_duration_seconds(h, h->fenc) * rc->bitrate) * rc->window_decay;
    }

    if (h->mb.b_variable_qp && t == ZELK_SLICE_B && h->fenc) {
        // B pictures train their predictor as a group: the bits add up until the last one, and
        // their mean is set against the cost of the last list-1 reference, the same cost
        // frame_qscale_estimate predicts from.
        rc->i_bframe_bits += bits;
        if (h->fenc->b_last_bframe_of_group) {
            if (rc->i_bframes > 0 && h->i_ref1 > 0 && h->fref1[h->i_ref1 - 1])
                size_predictor_update(rc->b_from_p_predictor, qp_to_qscale(qp_rc),
                                      h->fref1[h->i_ref1 - 1]->i_rc_satd, (double)rc->i_bframe_bits / rc->i_bframes);
            rc->i_bframe_bits = 0;
        }
    }

    // Pictures averaging less than one cost unit per macroblock are left out of the training. The
    // update goes through thread 0's record.
    if (rc->i_frame_satd >= rc->i_mb_count) {
        zelk_ratecontrol *rc0 = h->thread[0] && h->thread[0]->rc ? h->thread[0]->rc : rc;
        size_predictor_update(&rc0->predictors[t], qp_to_qscale(qp_rc), rc->i_frame_satd, bits);
    }

    if (rc->b_vbv)
        vbv_frame_end(h, bits, filler);
    return 0;
}

// Converts complexity to a quantiser: complexity^(1 - qcompress) divided by the rate factor. With
// no bits recorded or no usable factor, the previous quantiser of the type is reused and
// last_rate_eq stays as it was. Zones are applied after last_qscale is stored, so it holds the
// value without them.
double entry_qscale(zelk_encoder *h, zelk_rc_entry *e, double rate_factor, int frame_number) {
    zelk_ratecontrol *rc = h->rc;
    zelk_zone *zone = zone_of_frame(rc, frame_number);
    double q = std::pow((double)e->f_blurred_complexity, 1.0 - rc->qcompress);
    if (!std::isfinite(q) || e->i_tex_bits + e->i_mv_bits == 0 || !(rate_factor > 0)) {
        q = rc->last_qscale_by_type[e->i_slice_type];
    } else {
        rc->last_rate_eq = q;
        q /= rate_factor;
        rc->last_qscale = q;
    }
    if (zone) {
        if (zone->b_force_qp)
            q = qp_to_qscale(zone->i_qp);
        else if (zone->f_bitrate_factor > 0)
            q /= zone->f_bitrate_factor;
    }
    return q;
}

// Applies the VBV limit first and the configured range last. f_qp_before_vbv must already hold
// this picture's value when a CRF cap is active.
double qscale_clip(zelk_encoder *h, int t, double q) {
    zelk_ratecontrol *rc = h->rc;
    double lo = rc->qscale_min[t];
    double hi = rc->qscale_max[t];
    if (rc->crf_max_increment != 0)
        hi = std::min(hi, qp_to_qscale(rc->f_qp_before_vbv + rc->crf_max_increment));
    if (rc->b_vbv && rc->i_frame_satd > 0)
        q = vbv_qscale_limit(h, t, q);
    // Also keeps the division by u - l below from being a division by 0.
    if (lo == hi)
        return lo;
    if (!rc->b_second_pass)
        return clip3(q, lo, hi);
    // The second pass bends the quantiser smoothly into the range instead of cutting it. In the
    // log domain the midpoint stays where it is with slope 1, while an input equal to lo lands
    // about 12 percent of the way up, so neighbouring values near a limit remain distinct.
    const double l = std::log(lo), u = std::log(hi);
    const double x = (std::log(q) - l) / (u - l) - 0.5;
    return std::exp((u - l) / (1 + std::exp(-4 * x)) + l);
}

// Returns the quantiser of the picture and plans its bits. B pictures derive theirs from the
// references and return early, leaving the anchors' quantiser history alone. Other pictures use
// the rate equation, then limits against earlier pictures, then qscale_clip; a second pass takes
// its value from the curve instead.
double frame_qscale_estimate(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_params &par = h->param;
    zelk_frame *fenc = h->fenc;
    const int t = current_slice_type(h);
    int64_t total_bits = 0;
    for (int i = 0; i < 3; i++)
        total_bits += 8 * h->stat.i_size_sum[i];
    if (rc->b_second_pass && rc->entry && rc->entry->i_slice_type != t) {
        static const char letters[] = "PBI";
        library_log(h, ZELK_LOG_ERROR, "slice=%c but 2pass stats say %c\n", letters[t],
                    letters[clip3(rc->entry->i_slice_type, 0, 2)]);
    }

    if (t == ZELK_SLICE_B) {
        zelk_frame *r0 = h->i_ref0 > 0 ? h->fref0[0] : nullptr;
        zelk_frame *r1 = h->i_ref1 > 0 ? h->fref1[0] : nullptr;
        // A missing list is replaced by the other, so the formulas below can use two references;
        // with neither, the last P quantiser serves.
        if (!r0)
            r0 = r1;
        if (!r1)
            r1 = r0;
        double qp;
        if (!r0) {
            qp = qscale_to_qp(rc->last_qscale_by_type[ZELK_SLICE_P]);
        } else {
            double q0 = r0->f_qp_average_rc, q1 = r1->f_qp_average_rc;
            // A B reference was itself coded with half the B offset added; removing it puts both
            // QPs on the anchor scale.
            if (r0->i_type == ZELK_FRAME_B_REF)
                q0 -= rc->pb_qp_offset / 2;
            if (r1->i_type == ZELK_FRAME_B_REF)
                q1 -= rc->pb_qp_offset / 2;
            const bool i0 = is_intra_frame(r0->i_type), i1 = is_intra_frame(r1->i_type);
            if (i0 && i1) {
                qp = (q0 + q1) / 2 + rc->ip_qp_offset;
            } else if (i0) {
                qp = q1;
            } else if (i1) {
                qp = q0;
            } else {
                const int poc = fenc ? fenc->i_poc : 0;
                const int d0 = std::abs(poc - r0->i_poc), d1 = std::abs(poc - r1->i_poc);
                // Each QP is weighted by the distance to the other reference, so the nearer one
                // counts more: distances 1 and 3 with QPs 24 and 28 give (24 * 3 + 28 * 1) / 4 =
                // 25.
                qp = d0 + d1 > 0 ? (q0 * d1 + q1 * d0) / (d0 + d1) : (q0 + q1) / 2;
            }
        }
        if (fenc && fenc->i_type == ZELK_FRAME_B_REF)
            qp += rc->pb_qp_offset / 2;
        else
            qp += rc->pb_qp_offset;
        zelk_frame *last1 = h->i_ref1 > 0 ? h->fref1[h->i_ref1 - 1] : nullptr;
        if (rc->b_second_pass && rc->b_vbv && rc->entry)
            rc->frame_bits_planned = entry_bits_at_qscale(rc->entry, qp_to_qscale(qp));
        else
            rc->frame_bits_planned =
                last1 ? size_predict(rc->b_from_p_predictor, qp_to_qscale(qp), last1->i_rc_satd) : 0;
        rc_estimate_store(rc, (float)rc->frame_bits_planned);
        if (rc->b_vbv)
            rc->i_frame_satd = frame_cost_for_ratecontrol(h);
        rc->f_qp_before_vbv = (float)qp;
        return qp_to_qscale(qp);
    }

    double q = rc->last_qscale_by_type[t];
    if (!rc->b_second_pass) {
        rc->i_frame_satd = frame_cost_for_ratecontrol(h);
        // Short-term average that halves old weights per picture. Costs of 1000 and then 3000 give
        // 3500 / 1.5, about 2333.
        rc->recent_complexity_sum = rc->recent_complexity_sum * 0.5 + rc->i_frame_satd;
        rc->recent_complexity_count = rc->recent_complexity_count * 0.5 + 1;
        zelk_rc_entry temp = {};
        temp.i_slice_type = t;
        temp.qscale = 1;
        // The cost stands in for the texture bits, so a picture with cost 0 takes the fallback in
        // entry_qscale.
        temp.i_tex_bits = rc->i_frame_satd;
        temp.i_mv_bits = 0;
        temp.f_blurred_complexity = (float)(rc->recent_complexity_sum / rc->recent_complexity_count);
        const int frame_number = fenc ? fenc->i_frame : 0;

        double overflow = 1.0;
        if (par.rc.i_rc_method == ZELK_RC_CRF) {
            q = entry_qscale(h, &temp, rc->crf_factor, frame_number);
        } else {
            q = entry_qscale(h, &temp, rc->target_bits_window / rc->complexity_sum, frame_number);
            if (!rc->b_vbv_at_max_rate && rc->i_frame_satd != 0) {
                // Pictures still being coded by other frame threads have no size in total_bits
                // yet, so they are taken out of the elapsed count as well.
                const int frames_done = h->i_frame + 1 - h->i_thread_frames;
                double time_done;
                if (frames_done > 0 && par.b_vfr_input && fenc && par.i_timebase_den)
                    time_done = (double)(fenc->i_reordered_pts - h->i_first_pts) * par.i_timebase_num /
                                par.i_timebase_den;
                else
                    time_done = frames_done / rc->fps;
                const double wanted = time_done * rc->bitrate;
                if (wanted > 0) {
                    const double buffer = 2 * rc->rate_tolerance * rc->bitrate * std::max(1.0, std::sqrt(time_done));
                    // Compares the bits spent with those due by now. At 1,000,000 bits per second,
                    // tolerance 1 and 4 seconds, 4,000,000 bits are due and the buffer is
                    // 4,000,000, so 5,000,000 spent gives 1.25. The buffer grows with the square
                    // root of time, letting early deviations act gently, and the correction stays
                    // within half and double.
                    overflow = clip3(1.0 + (total_bits - wanted) / buffer, 0.5, 2.0);
                    q *= overflow;
                }
            }
        }

        if (t == ZELK_SLICE_I && par.i_keyint > 1 && rc->i_last_anchor_type != ZELK_SLICE_I) {
            q = qp_to_qscale(rc->p_qp_accum / rc->p_qp_accum_weight) / ratio_abs(par.rc.f_ipratio);
        } else if (h->i_frame < 1) {
            if (par.rc.i_rc_method == ZELK_RC_CRF && rc->qcompress != 1)
                q = qp_to_qscale(par.rc.f_crf) / ratio_abs(par.rc.f_ipratio);
        } else {
            double lmin = rc->last_qscale_by_type[t] / rc->qscale_step;
            double lmax = rc->last_qscale_by_type[t] * rc->qscale_step;
            // A clear overshoot or undershoot widens the permitted step on its side. With an
            // i_qpstep of 4, that is 8 QP instead of 4. CRF leaves overflow at 1 and never widens
            // it.
            if (overflow > 1.1 && h->i_frame >= 4)
                lmax *= rc->qscale_step;
            else if (overflow < 0.9)
                lmin /= rc->qscale_step;
            q = clip3(q, lmin, lmax);
        }
        // Stored before the clip because qscale_clip measures the CRF cap from it.
        rc->f_qp_before_vbv = (float)qscale_to_qp(q);
        q = qscale_clip(h, t, q);
    }
    if (rc->b_second_pass)
        q = pass2_frame_qscale(h, t);

    rc->last_qscale = q;
    rc->last_qscale_by_type[t] = q;
    // The first picture also seeds the P history, so the step limit of the first P picture starts
    // from a related quantiser rather than the initial one.
    if (!(rc->b_second_pass && !rc->b_vbv) && fenc && fenc->i_frame == 0)
        rc->last_qscale_by_type[ZELK_SLICE_P] = q * ratio_abs(par.rc.f_ipratio);
    if (rc->b_second_pass && rc->b_vbv && rc->entry)
        rc->frame_bits_planned = entry_bits_at_qscale(rc->entry, q);
    else
        rc->frame_bits_planned = size_predict(&rc->predictors[t], q, rc->i_frame_satd);
    if (rc->b_single_frame_vbv)
        rc->frame_bits_planned = rc->vbv_rate_per_frame;
    rc_estimate_store(rc, (float)rc->frame_bits_planned);
    return q;
}

// Inverts the CRF formula of ratecontrol_reconfigure to print the f_crf value that matches the
// final ABR rate factor. It is skipped once the window has decayed, because the sums then no
// longer cover the whole run.
void ratecontrol_report(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    if (!rc || !rc->b_adaptive || h->param.rc.i_rc_method != ZELK_RC_ABR || rc->window_decay <= 0.9999)
        return;
    const double base = rc->i_mb_count * (h->param.i_bframes ? 120.0 : 80.0);
    const double mbtree_offset = h->param.rc.b_mbtree ? 13.5 * (1 - h->param.rc.f_qcomp) : 0.0;
    library_log(h, ZELK_LOG_INFO, "final ratefactor: %.2f\n",
                qscale_to_qp(std::pow(base, 1 - rc->qcompress) * rc->complexity_sum / rc->target_bits_window) -
                    mbtree_offset);
}

// Releases the buffers through h's record, which shares them with the thread records. The thread
// pointers are cleared before the block is freed, since those records lie inside it. A null h->rc
// returns at once, so a second call does nothing.
void ratecontrol_close(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    if (!rc)
        return;
    stats_close(h);
    mem_free(rc->predictors);
    mem_free(rc->b_from_p_predictor);
    mem_free(rc->entries);
    mem_free(rc->mbtree_buffer[0]);
    mem_free(rc->mbtree_buffer[1]);
    zones_free(rc);
    const int threads = thread_context_count(h);
    for (int k = 1; k < threads; k++)
        if (h->thread[k] && h->thread[k] != h)
            h->thread[k]->rc = nullptr;
    mem_free(rc);
    h->rc = nullptr;
}

// Hands state on in two halves. Values settled while a picture starts, such as the QP average and
// the last quantisers, come from prev; the totals that ratecontrol_end updates go from cur to
// next. When the contexts are the same, nothing is copied.
void ratecontrol_pass_to_next_thread(zelk_encoder *cur, zelk_encoder *prev, zelk_encoder *next) {
    if (cur != prev) {
        zelk_ratecontrol *d = cur->rc;
        const zelk_ratecontrol *s = prev->rc;
        d->p_qp_accum = s->p_qp_accum;
        d->p_qp_accum_weight = s->p_qp_accum_weight;
        d->i_frame_satd = s->i_frame_satd;
        d->last_rate_eq = s->last_rate_eq;
        memcpy(d->last_qscale_by_type, s->last_qscale_by_type, sizeof(d->last_qscale_by_type));
        d->i_last_anchor_type = s->i_last_anchor_type;
        d->recent_complexity_sum = s->recent_complexity_sum;
        d->recent_complexity_count = s->recent_complexity_count;
        d->i_bframes = s->i_bframes;
        d->zone_prev = s->zone_prev;
        d->i_mbtree_buffer_pos = s->i_mbtree_buffer_pos;
        d->vbv_rate_per_frame = s->vbv_rate_per_frame;
        d->vbv_size = s->vbv_size;
        d->vbv_max_rate = s->vbv_max_rate;
        d->crf_max_increment = s->crf_max_increment;
        d->b_single_frame_vbv = s->b_single_frame_vbv;
        d->window_decay = s->window_decay;
        d->b_vbv_at_max_rate = s->b_vbv_at_max_rate;
        d->crf_factor = s->crf_factor;
        d->bitrate = s->bitrate;
    }
    if (cur != next) {
        zelk_ratecontrol *d = next->rc;
        const zelk_ratecontrol *s = cur->rc;
        d->complexity_sum = s->complexity_sum;
        d->expected_bits_sum = s->expected_bits_sum;
        d->target_bits_window = s->target_bits_window;
        d->i_bframe_bits = s->i_bframe_bits;
        d->i_cpb_initial_delay = s->i_cpb_initial_delay;
        d->i_cpb_initial_offset = s->i_cpb_initial_offset;
        d->first_au_removal_time = s->first_au_removal_time;
        d->prev_final_arrival_time = s->prev_final_arrival_time;
    }
}

namespace {

// Lowres row costs summed over a context's band of rows.
int64_t band_row_cost(const zelk_encoder *t, const zelk_frame *fenc) {
    // The end row is exclusive. Without row costs the sum is 0, and size_predictor_update then
    // ignores the band.
    int64_t sum = 0;
    if (fenc && fenc->rc_row_cost)
        for (int y = t->i_thread_row_start; y < t->i_thread_row_end; y++)
            sum += fenc->rc_row_cost[y];
    return sum;
}

}  // namespace

// Scales the slice plans to add up to the picture's plan while keeping their proportions: plans of
// 100 and 300 for a picture of 800 become 200 and 600. If the total is not positive, they are left
// alone.
void slice_sizes_normalize(zelk_encoder *h) {
    const int threads = std::max(1, h->param.i_threads);
    double total = 0;
    for (int k = 0; k < threads; k++)
        if (h->thread[k] && h->thread[k]->rc)
            total += h->thread[k]->rc->slice_bits_planned;
    if (!(total > 0))
        return;
    const double scale = h->rc->frame_bits_planned / total;
    for (int k = 0; k < threads; k++)
        if (h->thread[k] && h->thread[k]->rc)
            h->thread[k]->rc->slice_bits_planned *= scale;
}

// Prepares the thread records once the picture's QP and planned bits are known, so it must follow
// ratecontrol_frame_start.
void ratecontrol_slices_start(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const int threads = std::max(1, h->param.i_threads);
    const int t = current_slice_type(h);
    // Members ahead of row_predictor are copied to the threads; that pointer and what follows it
    // stay per thread. Moving a member across this boundary changes whether it is shared.
    const size_t lead = offsetof(zelk_ratecontrol, row_predictor);
    for (int k = 0; k < threads; k++) {
        zelk_encoder *th = h->thread[k];
        if (!th || !th->rc)
            continue;
        zelk_ratecontrol *s = th->rc;
        if (s != rc) {
            if (h->i_frame == 0)
                memcpy(s->row_predictors, rc->row_predictors, sizeof(rc->row_predictors));
            memcpy(static_cast<void *>(s), rc, lead);
        }
        s->row_predictor = s->row_predictors[t];
        s->slice_bits_planned = 0;
        if (rc->b_vbv && rc->frame_bits_planned > 0)
            s->slice_bits_planned = size_predict(&rc->predictors[t + 5 * (k + 1)], qp_to_qscale(rc->f_qp_current),
                                                 (double)band_row_cost(th, h->fenc));
    }
    if (rc->b_vbv && rc->frame_bits_planned > 0) {
        slice_sizes_normalize(h);
        if (rc->b_single_frame_vbv) {
            for (int k = 0; k < threads; k++) {
                zelk_encoder *th = h->thread[k];
                if (!th || !th->rc)
                    continue;
                const int rows = std::max(1, th->i_thread_row_end - th->i_thread_row_start);
                // Gives small slices more headroom. With a plan of 1000 and slices of 100 and 900
                // over 10 rows each, both gain 200, and the second normalisation turns 300 and
                // 1100 into about 214 and 786.
                const float grow = 2 * std::max(0.05f, 1.0f / rows);
                th->rc->slice_bits_planned += grow * rc->frame_bits_planned;
            }
            slice_sizes_normalize(h);
        }
        for (int k = 0; k < threads; k++)
            if (h->thread[k] && h->thread[k]->rc)
                rc_estimate_store(h->thread[k]->rc, (float)h->thread[k]->rc->slice_bits_planned);
    }
}

// Trains each band's predictor with its own cost, bits and average QP, then adds the QP sums to
// h's record. ratecontrol_end divides these by the macroblock count of the whole picture, so the
// merge has to come before it.
void ratecontrol_slices_merge(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const int threads = std::max(1, h->param.i_threads);
    const int t = current_slice_type(h);
    for (int k = 0; k < threads; k++) {
        zelk_encoder *th = h->thread[k];
        if (!th || !th->rc)
            continue;
        zelk_ratecontrol *s = th->rc;
        if (rc->b_vbv) {
            const int mbs = std::max(1, (th->i_thread_row_end - th->i_thread_row_start) * h->mb.i_mb_width);
            const auto &f = th->stat.frame;
            size_predictor_update(&rc->predictors[t + 5 * (k + 1)], qp_to_qscale(s->f_qp_sum_rc / mbs),
                                  (double)band_row_cost(th, h->fenc),
                                  (double)f.i_bits_texture + f.i_bits_mv + f.i_bits_misc);
        }
        if (s != rc) {
            rc->f_qp_sum_rc += s->f_qp_sum_rc;
            rc->f_qp_sum_aq += s->f_qp_sum_aq;
        }
    }
}

}  // namespace zelk
