// The second pass: the quantiser curve of the whole stream from the first-pass entries
// (complexity blur, I/B offsets, QP blur, the rate-factor search, the VBV correction), the
// per-frame steering toward the plan, first-pass frame types, reference order and weights.
#include "ratecontrol/second_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/frame.h"
#include "common/slice_type.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/core.h"

namespace zelk {

namespace {

// Plans the quantisers of a whole stream from first-pass entries and then steers the running
// encode toward that plan. pass2_curve_init must run first: it searches one rate factor that meets
// the bit budget, bends the curve to the VBV where that is on, and stores new_qscale,
// i_expected_bits and expected_vbv in the entries. During coding, pass2_frame_qscale starts from
// those values and corrects them by the bits really spent. The remaining functions look entries up
// by display number to repeat frame types, reference order and weights. Entries and the running
// anchor state are shared through zelk_ratecontrol.
template <typename T>
T clip3(T v, T lo, T hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Seconds per tick, the unit of the entries' durations. Without VUI timing a tick is half a frame:
// at 25 fps it is 0.02 s, so a duration of 2 makes one frame of 0.04 s.
double tick_seconds(const zelk_encoder *h) {
    if (h->sps && h->sps->vui.i_time_scale && h->sps->vui.i_num_units_in_tick)
        return (double)h->sps->vui.i_num_units_in_tick / h->sps->vui.i_time_scale;
    return 1.0 / (2 * h->rc->fps);
}

// Numerator of the starting qscale, which is this value over the rate factor. At qcompress 1 the
// exponent is 0 and the result is 1 whatever the picture size.
double rate_base(const zelk_encoder *h) {
    return std::pow(h->rc->i_mb_count * (h->param.i_bframes ? 120.0 : 80.0), 1.0 - h->rc->qcompress);
}

// The I/B offsets relative to the anchors and the quantiser step limit of one entry.
double type_limited_qscale(zelk_encoder *h, zelk_rc_entry *e, double q) {
    // Depends on being called from the last entry to the first: the "last" values in rc describe
    // frames later in the stream, and each call updates them for the next one.
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    const int type = e->i_slice_type;
    const double ip = std::fabs((double)prc.f_ipratio), pb = std::fabs((double)prc.f_pbratio);
    if (type == ZELK_SLICE_I && rc->p_qp_accum_weight > 0) {
        // Mean QP of the P-frames that follow this I-frame. With a weight below 1 it is mixed with
        // the frame's own q: weight 0.5, pq 20, ip 1.25 and q 12 give 0.5 * 16 + 0.5 * 12 = 14. A
        // negative ipratio skips the mean and only scales q.
        const double pq = qp_to_qscale(rc->p_qp_accum / rc->p_qp_accum_weight);
        if (prc.f_ipratio < 0)
            q = q / ip;
        else if (rc->p_qp_accum_weight >= 1)
            q = pq / ip;
        else
            q = rc->p_qp_accum_weight * pq / ip + (1 - rc->p_qp_accum_weight) * q;
    } else if (type == ZELK_SLICE_B) {
        // Without an anchor yet (a stream ending in B-frames, read backwards) q stays.
        if (prc.f_pbratio > 0 && rc->i_last_anchor_type >= 0)
            q = rc->last_qscale_by_type[rc->i_last_anchor_type];
        // A B-frame used as reference keeps the anchor's quantiser, since its quality is passed on
        // to other frames.
        if (!e->b_reference)
            q *= pb;
    } else if (type == ZELK_SLICE_P && rc->i_last_anchor_type == ZELK_SLICE_P && e->i_tex_bits == 0) {
        // Without texture bits the frame has no complexity of its own to go by, so it takes the
        // value of the P-frame after it.
        q = rc->last_qscale_by_type[ZELK_SLICE_P];
    }
    // Limits the change between neighbouring anchors of one type; with a step of 1.3 and a last
    // value of 10, q stays within about 7.7 to 13. Two I-frames are tied this way only if the
    // later one had gathered less than one P-frame of weight. B-frames are never limited, as
    // i_last_anchor_type is not set to B.
    if (type == rc->i_last_anchor_type && (type != ZELK_SLICE_I || rc->p_qp_accum_weight_last < 1)) {
        const double last = rc->last_qscale_by_type[type];
        q = clip3(q, last / rc->qscale_step, last * rc->qscale_step);
    }
    rc->last_qscale_by_type[type] = q;
    if (type != ZELK_SLICE_B)
        rc->i_last_anchor_type = type;
    if (type == ZELK_SLICE_I) {
        rc->p_qp_accum_weight_last = rc->p_qp_accum_weight;
        rc->p_qp_accum = 0;
        rc->p_qp_accum_weight = 0;
    } else if (type == ZELK_SLICE_P) {
        // Intra blocks cut the tie to earlier frames, so they fade the running mean. Half intra
        // gives a mask of 0.75: a first P at QP 24 leaves 18 with weight 0.75, still a mean of 24.
        // An all-intra P clears both, like a new scene.
        const float frac = (float)e->i_intra_mbs / (float)rc->i_mb_count;
        const double mask = 1 - (double)(frac * frac);
        rc->p_qp_accum = (qscale_to_qp(q) + rc->p_qp_accum) * mask;
        rc->p_qp_accum_weight = (rc->p_qp_accum_weight + 1) * mask;
    }
    return q;
}

// Stores in each entry the bits planned before it, so the first gets 0, and returns the sum. It
// has to run again after a change to new_qscale, or pass2_frame_qscale would steer by an old plan.
double expected_total(zelk_ratecontrol *rc) {
    double expected = 0;
    for (int i = 0; i < rc->num_entries; i++) {
        rc->entries[i].i_expected_bits = (int64_t)expected;
        expected += entry_bits_at_qscale(&rc->entries[i], rc->entries[i].new_qscale);
    }
    return expected;
}

// Moves every new_qscale of the entries t0 (t0 + 1 after the start) .. t1 by factor; 1 when any changed.
int span_adjust(zelk_ratecontrol *rc, int t0, int t1, double factor, double qmin, double qmax) {
    int changed = 0;
    for (int i = t0 > 0 ? t0 + 1 : t0; i <= t1; i++) {
        const double old = rc->entries[i].new_qscale;
        rc->entries[i].new_qscale = clip3(clip3(old, qmin, qmax) * factor, qmin, qmax);
        // A value already at its limit is clipped back to itself, so 0 tells the caller that this
        // span cannot be moved further.
        changed |= rc->entries[i].new_qscale != old;
    }
    return changed;
}

// Alternates two sweeps: raise q where the buffer would run empty, then lower it where the buffer
// fills up unused, to spend the bits thus freed. It ends after the first kind of sweep, so the
// last change made is one that protects the buffer.
int vbv_pass2_correct(zelk_encoder *h, double avail) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    const int n = rc->num_entries;
    const double qmin = qp_to_qscale(prc.i_qpmin), qmax = qp_to_qscale(prc.i_qpmax);
    // One extra element lets fills[-1] hold the level before the first frame, which vbv_find_span
    // reads when t0 is 0.
    auto *storage = static_cast<double *>(mem_alloc((int)((n + 1) * sizeof(double))));
    if (!storage)
        return -1;
    double *fills = storage + 1;
    double prev = 0;
    int adjusted = 1;
    for (;;) {
        // In this sweep fills counts the empty part of the buffer, hence 1 - f_vbv_init; the
        // second sweep counts the filled part.
        fills[-1] = rc->vbv_size * (1 - prc.f_vbv_init);
        int t0 = 0, t1 = 0;
        adjusted = 1;
        // t0 is not moved past the span, so the same stretch is raised by 0.1 % again and again
        // until it no longer nears empty or qmax stops it.
        while (adjusted && vbv_find_span(h, fills, &t0, &t1, 0))
            adjusted = span_adjust(rc, t0, t1, 1.001, qmin, qmax);
        const double expected = expected_total(rc);
        // Done when 99.5 % of the budget is planned or another round adds no whole bit; the second
        // test ends the loop when the buffer itself forbids spending more.
        if (expected >= 0.995 * avail || std::llround(expected) <= std::llround(prev))
            break;
        prev = expected;
        // The further below budget, the stronger the cut: 80 % planned gives 0.9, 99 % gives 0.99.
        const double factor = clip3(expected / avail, 0.9, 0.999);
        fills[-1] = prc.f_vbv_init * rc->vbv_size;
        t0 = 0;
        int changed = 1;
        while (changed && vbv_find_span(h, fills, &t0, &t1, 1)) {
            changed = span_adjust(rc, t0, t1, factor, qmin, qmax);
            // Moves on past the span, so that this sweep lowers it once and leaves the rest to the
            // next round.
            t0 = t1;
        }
    }
    if (!adjusted)
        library_log(h, ZELK_LOG_WARNING, "vbv-maxrate issue, qpmax or vbv-maxrate too low\n");
    // Turns the empty part back into the planned fill level that pass2_frame_qscale compares with.
    for (int i = 0; i < n; i++)
        rc->entries[i].expected_vbv = rc->vbv_size - fills[i];
    mem_free(storage);
    return 0;
}

}  // namespace

// Texture bits shrink with the power 1.1 of the quantiser, motion bits with its square root, and
// the rest stays. Doubling a qscale of 10 keeps about 47 % of the texture and 71 % of the motion
// bits. The floor of 0.1 prevents a division by zero, and the added 0.1 keeps the texture term
// above zero.
double entry_bits_at_qscale(const zelk_rc_entry *e, double q) {
    const double qs = std::max(q, 0.1);
    return (e->i_tex_bits + 0.1) * std::pow(e->qscale / qs, 1.1) +
           e->i_mv_bits * std::sqrt(std::max(e->qscale, 1.0) / std::max(qs, 1.0)) + e->i_misc_bits;
}

zelk_rc_entry *pass2_entry(zelk_encoder *h, int frame) {
    zelk_ratecontrol *rc = h->rc;
    if (!rc || !rc->entries || frame < 0 || frame >= rc->num_entries)
        return nullptr;
    return &rc->entries[frame];
}

// Simulates the buffer from *t0, writing fills as it goes; fills[*t0 - 1] must already be set.
// b_over 1 follows the filled part, 0 the empty part, so a climb to 90 % means overflow or
// underflow respectively. With a size of 1000 and levels 300, 80, 500, 920, 950, 60 the span is 1
// to 4: the last low frame before the climb up to the last high one before the next low. Without a
// span *t0 or *t1 becomes -1.
int vbv_find_span(zelk_encoder *h, double *fills, int *t0, int *t1, int b_over) {
    zelk_ratecontrol *rc = h->rc;
    const double per_tick = tick_seconds(h) * rc->vbv_max_rate;
    double fill = fills[*t0 - 1];
    int start = -1, end = -1;
    for (int i = *t0; i < rc->num_entries; i++) {
        const zelk_rc_entry *e = &rc->entries[i];
        fill += (e->i_cpb_duration * per_tick - entry_bits_at_qscale(e, e->new_qscale)) * (b_over ? 1 : -1);
        fill = clip3(fill, 0.0, rc->vbv_size);
        fills[i] = fill;
        // Frame 0 counts as a start at any level, so a climb that begins with the stream is found
        // too.
        if (fill <= 0.1 * rc->vbv_size || i == 0) {
            if (end >= 0)
                break;
            start = i;
        } else if (fill >= 0.9 * rc->vbv_size && start >= 0) {
            end = i;
        }
    }
    *t0 = start;
    *t1 = end;
    return start >= 0 && end >= 0;
}

int pass2_curve_init(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    const int n = rc->num_entries;
    zelk_rc_entry *entries = rc->entries;
    double durations = 0, const_bits = 0;
    for (int i = 0; i < n; i++) {
        durations += entries[i].i_duration;
        const_bits += entries[i].i_misc_bits;
    }
    // Whole bits (durations are never negative; the product may pass 2^64).
    const double avail = std::floor(prc.i_bitrate * 1000.0 * tick_seconds(h) * durations);
    // Misc bits are the same at any quantiser, so a budget below their sum cannot be met.
    if (avail < const_bits) {
        library_log(h, ZELK_LOG_ERROR, "requested bitrate is too low. estimated minimum is %d kbps\n",
                    (int)(const_bits * rc->fps / (n * 1000.0)));
        return -1;
    }

    // Complexity blurred over neighbouring frames, cut at intra frames.
    const float cb2 = 2.0f * prc.f_cplxblur;
    // Averages neighbours on both sides with a bell-shaped weight: a frame 10 away counts
    // exp(-0.5), about 0.61. The reach is twice f_cplxblur in each direction.
    for (int i = 0; i < n; i++) {
        double weight = 1, weight_sum = 0, cplx_sum = 0;
        for (int j = 1; j < cb2 && j < n - i; j++) {
            const zelk_rc_entry *e = &entries[i + j];
            const float frac = (float)e->i_intra_mbs / (float)rc->i_mb_count;
            // Looking ahead, the weight is cut before the frame is added: a fully intra frame
            // opens a new scene, so neither it nor what follows may count.
            weight *= 1 - (double)(frac * frac);
            if (weight < 0.0001)
                break;
            const double g = std::exp(-j * j * 0.005);
            weight_sum += g * weight;
            // Bits at qscale 1 without the misc part make frames comparable although the first
            // pass coded them at different quantisers.
            cplx_sum += g * weight * (entry_bits_at_qscale(e, 1) - e->i_misc_bits);
        }
        weight = 1;
        for (int j = 0; j <= cb2 && j <= i; j++) {
            const zelk_rc_entry *e = &entries[i - j];
            const double g = std::exp(-j * j * 0.005);
            weight_sum += g * weight;
            cplx_sum += g * weight * (entry_bits_at_qscale(e, 1) - e->i_misc_bits);
            // Looking back, the cut comes after the frame is added: an intra frame belongs to the
            // scene it opens, while those before it do not.
            const float frac = (float)e->i_intra_mbs / (float)rc->i_mb_count;
            weight *= 1 - (double)(frac * frac);
            if (weight < 0.0001)
                break;
        }
        entries[i].f_blurred_complexity = (float)(cplx_sum / weight_sum);
    }

    // Forces an odd window so that it is centred on the frame: a qblur of 0.5 gives 3, and 0 gives
    // 1, which means no blur.
    const int fs = (int)(prc.f_qblur * 4) | 1;
    double expected = 1;
    for (int i = 0; i < n; i++) {
        // A trial at rate factor 1 gives the scale of the search; starting the sum at 1 keeps the
        // divisor above zero.
        const double q = entry_qscale(h, &entries[i], 1.0, i);
        expected += entry_bits_at_qscale(&entries[i], q);
        rc->last_qscale_by_type[entries[i].i_slice_type] = q;
    }
    const double step_mult = avail / expected;

    auto *qscale = static_cast<double *>(mem_alloc((int)(2 * n * sizeof(double))));
    if (!qscale)
        return -1;
    double *blurred = qscale + n;
    double rf = 0;
    // Halving search: add the step, build the whole curve, and take the step back if the result is
    // over budget. It relies on bits growing with rf. From 10000 down to 1e-7 this takes 37
    // rounds.
    for (double step = 10000 * step_mult; step > 1e-7 * step_mult; step *= 0.5) {
        rf += step;
        // The backward walk of the previous round ended at the start of the stream; left in place,
        // that anchor would pass for the neighbour of the last frame.
        rc->i_last_anchor_type = -1;
        rc->p_qp_accum_weight_last = 1;
        rc->p_qp_accum_weight = 0;
        for (int t = 0; t < 3; t++)
            rc->last_qscale_by_type[t] = rate_base(h) / rf;
        for (int i = 0; i < n; i++) {
            qscale[i] = entry_qscale(h, &entries[i], rf, i);
            rc->last_qscale_by_type[entries[i].i_slice_type] = qscale[i];
        }
        // Runs backwards so that an I-frame is reached after the P-frames that depend on it and
        // can take its quantiser from theirs.
        for (int i = n - 1; i >= 0; i--) {
            qscale[i] = type_limited_qscale(h, &entries[i], qscale[i]);
            ZELK_CHECK(qscale[i] >= 0);
        }
        for (int i = 0; i < n; i++) {
            if (fs <= 1) {
                blurred[i] = qscale[i];
                continue;
            }
            double sum = 0, csum = 0;
            for (int d = -fs / 2; d <= fs / 2; d++) {
                const int k = i + d;
                // Blurs within one slice type, which leaves the I/B offsets just applied intact.
                // The frame itself always passes, so csum is at least 1.
                if (k < 0 || k >= n || entries[k].i_slice_type != entries[i].i_slice_type)
                    continue;
                const double c = prc.f_qblur == 0 ? 1.0 : std::exp(-d * d / ((double)prc.f_qblur * prc.f_qblur));
                sum += qscale[k] * c;
                csum += c;
            }
            blurred[i] = sum / csum;
        }
        expected = 0;
        for (int i = 0; i < n; i++) {
            // Limits are applied after the blur, and the sum uses the clipped values, so the
            // search sees what the limits cost.
            entries[i].new_qscale = qscale_clip(h, entries[i].i_slice_type, blurred[i]);
            ZELK_CHECK(entries[i].new_qscale >= 0);
            expected += entry_bits_at_qscale(&entries[i], entries[i].new_qscale);
        }
        if (expected > avail)
            rf -= step;
    }
    mem_free(qscale);

    if (rc->b_vbv && vbv_pass2_correct(h, avail) < 0)
        return -1;
    // Needed without VBV too, since this call fills in i_expected_bits.
    expected = expected_total(rc);

    if (std::fabs(expected / avail - 1.0) > 0.01) {
        double qsum = 0;
        for (int i = 0; i < n; i++)
            qsum += entries[i].new_qscale;
        const double avg = qscale_to_qp(qsum / n);
        // Falling short under VBV is not called a failed search, because the buffer may be what
        // holds the bits back.
        if (expected > avail || !rc->b_vbv)
            library_log(h, ZELK_LOG_WARNING, "Error: 2pass curve failed to converge\n");
        library_log(h, ZELK_LOG_WARNING, "target: %.2f kbit/s, expected: %.2f kbit/s, avg QP: %.4f\n",
                    (double)prc.i_bitrate, expected * rc->fps / (n * 1000.0), avg);
        // An average within 2 of a QP limit shows that the limit, not the search, kept the plan
        // from the target.
        if (expected < avail && avg < prc.i_qpmin + 2) {
            if (prc.i_qpmin > 0)
                library_log(h, ZELK_LOG_WARNING, "try reducing target bitrate or reducing qp_min (currently %d)\n",
                            prc.i_qpmin);
            else
                library_log(h, ZELK_LOG_WARNING, "try reducing target bitrate\n");
        } else if (expected > avail && avg > prc.i_qpmax - 2) {
            if (prc.i_qpmax < 51)
                library_log(h, ZELK_LOG_WARNING, "try increasing target bitrate or increasing qp_max (currently %d)\n",
                            prc.i_qpmax);
            else
                library_log(h, ZELK_LOG_WARNING, "try increasing target bitrate\n");
        } else if (!rc->b_vbv) {
            library_log(h, ZELK_LOG_WARNING, "internal error\n");
        }
    }
    return 0;
}

// Starts from the planned qscale, corrects it by how far the bits spent are from the plan, then
// raises it if the VBV would fall too low. Without an entry the last value of the type is reused.
double pass2_frame_qscale(zelk_encoder *h, int t) {
    zelk_ratecontrol *rc = h->rc;
    zelk_rc_entry *e = rc->entry;
    if (!e)
        return rc->last_qscale_by_type[t];
    const double q0 = e->new_qscale;
    int64_t total = 0;
    for (int i = 0; i < 3; i++)
        total += 8 * h->stat.i_size_sum[i];
    double buf = 2 * rc->rate_tolerance * rc->bitrate;

    double predicted = (double)total;
    if (rc->b_vbv) {
        for (int k = 0; k < h->i_thread_frames; k++) {
            const zelk_encoder *o = h->thread[k];
            // Frames still being coded in other contexts are missing from total, so their bits are
            // added. With b_deterministic just the planned bits count, leaving out the running
            // estimate.
            if (!o || o == h || !o->b_thread_active || !o->rc)
                continue;
            predicted += (double)(int64_t)(h->param.b_deterministic
                                               ? o->rc->frame_bits_planned
                                               : std::max(o->rc->frame_bits_planned, (double)rc_estimate_load(o->rc)));
        }
    } else {
        // Without VBV, unfinished frames are charged at the mean rate: with 4 threads frame 1 has
        // 1 pending, and from frame 4 on it is 3.
        const int pending = h->i_frame < h->i_thread_frames ? h->i_frame : h->i_thread_frames - 1;
        predicted += pending * rc->bitrate / rc->fps;
    }
    if (rc->num_entries > h->i_frame) {
        const double last = (double)rc->entries[rc->num_entries - 1].i_expected_bits;
        // A one-frame first pass has nothing planned before its last frame.
        const double pos = last > 0 ? e->i_expected_bits / last : 0.0;
        // Narrows the tolerance toward the end, where few frames are left to make up an error: for
        // 1000 entries the factor falls from about 15.8 to 0.25.
        buf *= 0.5 * std::max(std::sqrt((1 - pos) * rc->num_entries), 0.5);
    }
    // Overspending by half of buf gives a divisor of 0.5 and doubles q; underspending by all of it
    // halves q.
    double q = (float)(q0 / clip3((buf - (predicted - e->i_expected_bits)) / buf, 0.5, 2.0));
    if (h->i_frame + 1 - h->i_thread_frames >= rc->fps && rc->expected_bits_sum > 0) {
        // A second, long-term correction fades in over the first 1 % of the stream. At frame 50 of
        // 10000 w is 0.5, so 4 % too many bits raise q by about 2 %.
        const double w = clip3((double)h->i_frame / rc->num_entries * 100, 0.0, 1.0);
        q *= std::pow((double)total / rc->expected_bits_sum, w);
    }
    if (rc->b_vbv) {
        const double size = entry_bits_at_qscale(e, q);
        double left = rc->vbv_fill + rc->vbv_rate_per_frame - size;
        const double fullness = e->expected_vbv / rc->vbv_size;
        // A plan at half fill permits up to 1.5 times q; a plan below 5 % lifts the cap to the
        // maximum, as the buffer is nearly empty by intent.
        const double cap = fullness < 0.05 ? rc->qscale_max[t]
                                           : std::min(std::max((2 - fullness) * q, q0), rc->qscale_max[t]);
        // Steps q up by 5 % while the level after this frame is below its target, which at a
        // planned half fill is two thirds of the plan. A level below zero ignores the cap and may
        // go to the maximum.
        while ((left < e->expected_vbv / (1 + fullness) && q < cap) || (left < 0 && q < rc->qscale_max[t])) {
            q = (float)(q * 1.05);
            left = rc->vbv_fill + rc->vbv_rate_per_frame - entry_bits_at_qscale(e, q);
        }
        rc->i_frame_satd = frame_cost_for_ratecontrol(h);
    }
    return clip3(q, rc->qscale_min[t], rc->qscale_max[t]);
}

// Past the last entry there is no plan to follow, so the encoder and its thread contexts switch to
// constant QP for good.
int ratecontrol_pass2_frame_type(zelk_encoder *h, int frame) {
    zelk_ratecontrol *rc = h->rc;
    if (!h->param.rc.b_stat_read || !rc)
        return ZELK_FRAME_AUTO;
    if (frame >= 0 && frame < rc->num_entries)
        return rc->entries[frame].i_frame_type;

    const int p_count = h->stat.i_picture_count[ZELK_SLICE_P];
    // Continues near the mean P quantiser so far: 25.3 becomes 26. Without any P-frame it is 24.
    const int qp = p_count ? (int)(h->stat.f_qp_sum[ZELK_SLICE_P] / p_count + 1) : 24;
    const double ip = std::fabs((double)h->param.rc.f_ipratio), pb = std::fabs((double)h->param.rc.f_pbratio);
    int fixed[3];
    fixed[ZELK_SLICE_P] = clip3(qp, 0, 51);
    fixed[ZELK_SLICE_I] = clip3((int)(qscale_to_qp(qp_to_qscale(qp) / ip) + 0.5), 0, 51);
    fixed[ZELK_SLICE_B] = clip3((int)(qscale_to_qp(qp_to_qscale(qp) * pb) + 0.5), 0, 51);
    library_log(h, ZELK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    library_log(h, ZELK_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (h->param.i_b_adapt)
        library_log(h, ZELK_LOG_ERROR, "disabling adaptive B-frames\n");
    auto fall_back = [&](zelk_encoder *t) {
        zelk_params &p = t->param;
        p.rc.i_qp = qp;
        p.rc.i_rc_method = ZELK_RC_CQP;
        // Makes later calls return at the top, so the switch and its messages happen once.
        p.rc.b_stat_read = 0;
        p.i_b_adapt = 0;
        p.i_scenecut = 0;
        p.rc.b_mbtree = 0;
        p.i_bframes = std::min(p.i_bframes, 1);
        if (t->rc) {
            t->rc->b_adaptive = 0;
            t->rc->b_second_pass = 0;
            memcpy(t->rc->i_fixed_qp, fixed, sizeof(fixed));
        }
    };
    const int threads = thread_context_count(h);
    // h is left out here and handled after the loop, so it is switched even if the table does not
    // list it.
    for (int k = 0; k <= threads && k <= ZELK_THREAD_MAX; k++)
        if (h->thread[k] && h->thread[k] != h)
            fall_back(h->thread[k]);
    fall_back(h);
    return ZELK_FRAME_AUTO;
}

// Sorts the references by how often the first pass used them. Entry 0 keeps its place; the rest go
// by falling count, and equal counts keep their order: counts 50, 3, 20, 20 give the order 0, 2,
// 3, 1.
int ratecontrol_reorder_refs(zelk_encoder *h) {
    const zelk_rc_entry *e = h->fenc ? pass2_entry(h, h->fenc->i_frame) : nullptr;
    if (!h->rc || !h->rc->b_second_pass || !e)
        return 0;
    const int n = h->i_ref0;
    // Counts for a list of another length cannot be matched to these frames, so the list is left
    // as it is.
    if (e->i_ref_use_count != n)
        return -1;
    if (n > 16)
        return -1;
    zelk_frame *frames[16];
    zelk_weight weights[16][3];
    bool used[16] = {};
    // Works from copies because the loop below overwrites the slots; each weight must travel with
    // its frame.
    for (int i = 0; i < n; i++) {
        frames[i] = h->fref0[i];
        memcpy(weights[i], h->sh.weight[i], sizeof(weights[i]));
    }
    // Clears the slots past the end of the list as well, so no old weight stays behind there.
    for (int i = 1; i < 16; i++)
        memset(h->sh.weight[i], 0, sizeof(h->sh.weight[i]));
    for (int pos = 1; pos < n; pos++) {
        int pick = -1;
        for (int i = 1; i < n; i++)
            if (!used[i] && (pick < 0 || e->ref_use[i] > e->ref_use[pick]))
                pick = i;
        used[pick] = true;
        h->fref0[pos] = frames[pick];
        memcpy(h->sh.weight[pos], weights[pick], sizeof(weights[pick]));
    }
    return 0;
}

void ratecontrol_apply_pass1_weights(zelk_encoder *h, zelk_frame *frame) {
    const zelk_rc_entry *e = frame ? pass2_entry(h, frame->i_frame) : nullptr;
    // A denominator below zero marks a record without a weight.
    if (h->param.analyse.i_weightp <= 0 || !e || e->i_weight_denom < 0)
        return;
    zelk_weight *w = &frame->weight[0][0];
    w->i_denom = e->i_weight_denom;
    w->i_scale = e->i_weight_scale;
    w->i_offset = e->i_weight_offset;
    if (h->mc_ops.weight_prepare)
        h->mc_ops.weight_prepare(h, w);
}

}  // namespace zelk
