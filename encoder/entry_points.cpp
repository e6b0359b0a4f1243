// The minor entry points: stream headers, active parameters, pending pictures,
// reconfiguration, intra-refresh requests and reference invalidation.
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "encoder/encode.h"
#include "encoder/nal.h"
#include "encoder/sei.h"
#include "encoder/services.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "macroblock/state.h"

using namespace zelk;

namespace {

// Gives the context that took the latest picture. The following encode call copies its bookkeeping
// into the context after it, so a flag set here reaches the next picture.
zelk_encoder *next_context(zelk_encoder *h) { return h->thread[h->thread[0]->i_thread_index]; }

}  // namespace

// Swaps temporary buffers into h->out, writes SPS, PPS and the version SEI through the normal unit
// functions, then puts the old writer back. Returns the packaged size in bytes, or -1.
int zelk_encoder_headers(zelk_encoder *h, zelk_nal **pp_nal, int *pi_nal) {
    // The headers get their own writer and records: a picture may be in the context's.
    constexpr int RAW = 4096 + 65536;
    constexpr int UNITS = 4;
    uint8_t *raw = (uint8_t *)mem_alloc(RAW);
    zelk_nal *nal = (zelk_nal *)mem_alloc(UNITS * sizeof(zelk_nal));
    if (!raw || !nal) {
        mem_free(raw);
        mem_free(nal);
        return -1;
    }
    // The old buffers are freed only once both new ones exist, so a failed allocation leaves the
    // previous headers intact. After a successful one, the unit records returned by an earlier
    // call are no longer valid.
    mem_free(h->headers.bitstream);
    mem_free(h->headers.nal);
    h->headers.bitstream = raw;
    h->headers.nal = nal;

    const auto saved = h->out;
    h->out.bitstream = raw;
    h->out.i_bitstream = RAW;
    h->out.nal = nal;
    h->out.i_nals_allocated = UNITS;
    h->out.i_nal = 0;
    bits_init(&h->out.bs, raw, RAW);
    int result = -1;
    zelk_bitstream *bs = &h->out.bs;
    do {
        nal_open_unit(h, ZELK_NAL_SPS, ZELK_NAL_PRIORITY_HIGHEST);
        sps_serialize(bs, h->sps);
        if (nal_close_unit(h) < 0)
            break;
        bits_align_word(bs);
        nal_open_unit(h, ZELK_NAL_PPS, ZELK_NAL_PRIORITY_HIGHEST);
        pps_serialize(bs, h->pps);
        if (nal_close_unit(h) < 0)
            break;
        bits_align_word(bs);
        nal_open_unit(h, ZELK_NAL_SEI, ZELK_NAL_PRIORITY_DISPOSABLE);
        if (version_sei_emit(h, bs) < 0 || nal_close_unit(h) < 0)
            break;
        result = nal_package(h, 0);
    } while (0);
    const int count = h->out.i_nal;
    // Packaging may have grown the shared output buffer.
    uint8_t *nal_buffer = h->out.nal_buffer;
    // The saved copy may hold a pointer that packaging has since replaced. Restoring it unchanged
    // would leave h->out with a stale buffer, so the current pointer and size are carried over.
    const int nal_buffer_size = h->out.nal_buffer_size;
    h->out = saved;
    h->out.nal_buffer = nal_buffer;
    h->out.nal_buffer_size = nal_buffer_size;
    if (result < 0)
        return -1;
    *pp_nal = nal;
    *pi_nal = count;
    return result;
}

// A reconfiguration still waiting for its hand-over is reported as if active, because no context's
// own parameters show it yet.
void zelk_encoder_parameters(zelk_encoder *h, zelk_params *param) {
    *param = h->thread[0]->b_reconfig_pending ? h->thread[0]->reconfig_param : next_context(h)->param;
}

// Adds up three stages: pictures being coded by frame threads, pictures already decided and queued
// for coding, and those the lookahead still holds.
int zelk_encoder_pending_frames(zelk_encoder *h) {
    zelk_encoder *c = next_context(h);
    int n = 0;
    if (h->i_thread_frames > 1)
        for (int i = 0; i < h->i_thread_frames; i++)
            n += h->thread[i]->b_thread_active;
    n += frame_list_count(c->frames.current);
    n += lookahead_pending_count(h);
    return n;
}

namespace {

// Copies the settings that may change into c's parameters and validates them; on refusal c's
// settings stay as they were. *rc_reconfig: rate control must be reconfigured.
int reconfigure_settings(zelk_encoder *c, const zelk_params *param, int *rc_reconfig) {
    // Work on a copy: a refused change leaves the settings as they were.
    zelk_params saved = c->param;
    // Validation also rewrites values derived from the parameters, so restoring the parameters
    // alone would not undo a refused change.
    zelk_mb_state saved_mb = c->mb;
    const int saved_offset = c->i_chroma_qp_offset;
    const uint32_t saved_thread_frames = c->i_thread_frames;
    zelk_params &p = c->param;
    *rc_reconfig = 0;

    sar_reduce(c, param, 0);
    p.i_ref = param->i_ref;
    p.i_b_bias = param->i_b_bias;
    p.b_deblock = param->b_deblock;
    p.i_deblock_alpha = param->i_deblock_alpha;
    p.i_deblock_beta = param->i_deblock_beta;
    p.analyse.i_inter_partitions = param->analyse.i_inter_partitions;
    p.analyse.i_intra_partitions = param->analyse.i_intra_partitions;
    p.analyse.i_direct = param->analyse.i_direct;
    p.analyse.i_nr = param->analyse.i_nr;
    p.analyse.i_trellis = param->analyse.i_trellis;
    p.analyse.b_chroma_me = param->analyse.b_chroma_me;
    p.analyse.b_dct_decimate = param->analyse.b_dct_decimate;
    p.analyse.b_fast_pskip = param->analyse.b_fast_pskip;
    p.analyse.b_mixed_refs = param->analyse.b_mixed_refs;
    p.analyse.f_psy_rd = param->analyse.f_psy_rd;
    p.analyse.f_psy_trellis = param->analyse.f_psy_trellis;
    p.i_slice_max_size = param->i_slice_max_size;
    p.i_slice_max_mbs = param->i_slice_max_mbs;
    p.i_slices = param->i_slices;
    // A zero here cannot be changed later: scene-cut detection that was off at open stays off. The
    // same holds for i_subme below.
    if (p.i_scenecut)
        p.i_scenecut = param->i_scenecut;
    // Tested against the old search method, so it must stay ahead of the method change below. With
    // method 3 or above the range may only shrink: from 16, a request for 8 is taken and one for
    // 24 is ignored.
    if (p.analyse.i_me_method < 3 || param->analyse.i_me_range < p.analyse.i_me_range)
        p.analyse.i_me_range = param->analyse.i_me_range;
    if (p.analyse.i_subme)
        p.analyse.i_subme = param->analyse.i_subme;
    // Methods from 3 upwards can be left at any time but not entered from a lower one.
    if (p.analyse.i_me_method >= 3 || param->analyse.i_me_method < 3)
        p.analyse.i_me_method = param->analyse.i_me_method;
    if (p.analyse.i_me_method >= 3 && !c->frames.b_have_sub8x8_esa)
        p.analyse.i_inter_partitions &= ~ZELK_ANALYSE_PSUB8x8;
    // The PPS is already fixed. If it does not allow the 8x8 transform, the setting cannot be
    // switched on for later pictures.
    if (c->pps->b_transform_8x8_mode)
        p.analyse.b_8x8dct = param->analyse.b_8x8dct;
    if (c->frames.i_max_ref1 > 1)
        p.i_b_pyramid = param->i_b_pyramid;
    // VBV can be neither switched on nor off here; both sides must have it. The bitrate is part of
    // this group, so a new bitrate is ignored without VBV.
    if (p.rc.i_vbv_maxrate > 0 && p.rc.i_vbv_bufsize > 0 && param->rc.i_vbv_maxrate > 0 &&
        param->rc.i_vbv_bufsize > 0) {
        p.rc.i_vbv_maxrate = param->rc.i_vbv_maxrate;
        p.rc.i_vbv_bufsize = param->rc.i_vbv_bufsize;
        p.rc.i_bitrate = param->rc.i_bitrate;
        *rc_reconfig = 1;
    }
    if (p.rc.f_crf != param->rc.f_crf) {
        p.rc.f_crf = param->rc.f_crf;
        *rc_reconfig = 1;
    }
    if (p.rc.f_crf_max != param->rc.f_crf_max) {
        p.rc.f_crf_max = param->rc.f_crf_max;
        *rc_reconfig = 1;
    }
    pixel_cmp_select(&c->pixel_ops, c->mb.b_lossless, p.analyse.i_subme, p.analyse.i_me_method);
    const int result = params_check_and_fix(c);
    if (result < 0) {
        c->param = saved;
        c->mb = saved_mb;
        c->i_chroma_qp_offset = saved_offset;
        c->i_thread_frames = saved_thread_frames;
        // The comparison functions were already chosen for the refused settings, so they are
        // selected again from the restored ones.
        pixel_cmp_select(&c->pixel_ops, c->mb.b_lossless, p.analyse.i_subme, p.analyse.i_me_method);
        return result;
    }
    return result;
}

}  // namespace

namespace zelk {

int encoder_reconfigure_context(zelk_encoder *c, const zelk_params *param) {
    int rc_reconfig = 0;
    const int result = reconfigure_settings(c, param, &rc_reconfig);
    // Rate control is touched only after the settings are accepted, so a refusal leaves it
    // unchanged.
    if (result == 0 && rc_reconfig)
        ratecontrol_reconfigure(c, 0);
    return result;
}

void encoder_reconfigure_hand_over(zelk_encoder *h, zelk_encoder *cur) {
    if (!h->b_reconfig_pending)
        return;
    cur->param = h->reconfig_param;
    // Validated already (and its warnings printed); this only derives the context's values.
    const int level = cur->param.i_log_level;
    // The log level is silenced just for this call and put back at once, which keeps a warning
    // from being printed a second time.
    cur->param.i_log_level = ZELK_LOG_NONE;
    const int result = params_check_and_fix(cur);
    cur->param.i_log_level = level;
    ZELK_CHECK(result == 0);
    pixel_cmp_select(&cur->pixel_ops, cur->mb.b_lossless, cur->param.analyse.i_subme, cur->param.analyse.i_me_method);
    if (h->b_reconfig_ratecontrol)
        ratecontrol_reconfigure(cur, 0);
    // One hand-over is enough: later contexts receive the settings when frame_thread_sync copies
    // the parameters from the context before them.
    h->b_reconfig_pending = 0;
    h->b_reconfig_ratecontrol = 0;
}

}  // namespace zelk

int zelk_encoder_reconfigure(zelk_encoder *h, zelk_params *param) {
    if (h->i_thread_frames <= 1)
        return encoder_reconfigure_context(h, param);
    // Frame threads: the context that took the last picture may still be coding it, and the
    // one that takes the next is rebuilt from it at the hand-over. The change is validated on
    // the idle next context and waits in thread[0] for that hand-over.
    zelk_encoder *h0 = h->thread[0];
    const int n = h0->i_thread_frames;
    const zelk_encoder *last = next_context(h);
    // The last encode call passed this context to encoder_frame_end as its oldest, so its picture
    // is finished and its fields can be borrowed for validation.
    zelk_encoder *idle = h0->thread[(h0->i_thread_index + 1) % n];
    const zelk_params saved = idle->param;
    const zelk_mb_state saved_mb = idle->mb;
    const zelk_pixel_ops saved_ops = idle->pixel_ops;
    const int saved_offset = idle->i_chroma_qp_offset;
    const uint32_t saved_thread_frames = idle->i_thread_frames;
    {
        // Only what the caller's thread writes is read from the running context.
        idle->param = last->param;
        mb_kept_settings_copy(&idle->mb, &last->mb);
        idle->i_chroma_qp_offset = last->i_chroma_qp_offset;
    }
    // A second request before the next picture builds on the first one instead of replacing it.
    // For the same reason the rate-control flag below is or-ed in, not assigned.
    if (h0->b_reconfig_pending)
        idle->param = h0->reconfig_param;
    int rc_reconfig = 0;
    const int result = reconfigure_settings(idle, param, &rc_reconfig);
    if (result == 0) {
        h0->reconfig_param = idle->param;
        h0->b_reconfig_pending = 1;
        h0->b_reconfig_ratecontrol |= rc_reconfig;
    }
    {
        // The context was only borrowed, so it is restored on success as well as on refusal. The
        // accepted settings live on in thread[0]'s reconfig_param.
        idle->param = saved;
        idle->mb = saved_mb;
        idle->pixel_ops = saved_ops;
        idle->i_chroma_qp_offset = saved_offset;
        idle->i_thread_frames = saved_thread_frames;
    }
    return result;
}

void zelk_encoder_intra_refresh(zelk_encoder *h) { next_context(h)->b_queued_intra_refresh = 1; }

int zelk_encoder_invalidate_reference(zelk_encoder *h, int64_t pts) {
    if (h->param.i_bframes) {
        library_log(h, ZELK_LOG_ERROR, "zelk_encoder_invalidate_reference is not supported with B-frames enabled\n");
        return -1;
    }
    if (h->param.b_intra_refresh) {
        library_log(h, ZELK_LOG_ERROR,
                    "zelk_encoder_invalidate_reference is not supported with intra refresh enabled\n");
        return -1;
    }
    zelk_encoder *c = next_context(h);
    // Pictures from before the last IDR are no longer used for prediction, so an older time needs
    // no action and still returns 0.
    if (pts >= c->i_last_idr_pts) {
        // Later pictures may have been predicted from the lost one, so they are marked too: with
        // references at 10, 11 and 12, a call for 11 marks 11 and 12. If no intact reference is
        // left, encode_picture makes the next picture an IDR.
        for (zelk_frame **f = c->frames.reference; *f; f++)
            if ((*f)->i_pts >= pts)
                (*f)->b_corrupt = 1;
        // The latest reconstruction is held apart from the list, so it needs its own check.
        if (c->fdec && c->fdec->i_pts >= pts)
            c->fdec->b_corrupt = 1;
    }
    return 0;
}
