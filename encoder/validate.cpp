/*
 * Settles the encoder's settings in one downward pass: impossible input ends it with -1, the rest
 * is clipped, filled in or switched off, partly with a warning. The order of the blocks matters,
 * because later ones read what earlier ones decided: threads before slices, the rate control
 * method before VBV, VBV before lookahead, level and HRD, and the level before the vector range.
 * Flags become 0 or 1 last. The sample aspect ratio is handled apart, by a function that reads one
 * parameter set and writes the encoder's.
 */
#include "encoder/validate.h"

#include <algorithm>
#include <cmath>

#include "common/common.h"
#include "common/cpu.h"
#include "common/util.h"
#include "encoder/level.h"
#include "encoder/set.h"

namespace zelk {

namespace {

template <typename T>
void clip(T &v, T lo, T hi) {
    v = std::min(std::max(v, lo), hi);
}

// Float settings are clipped in double precision; NaN becomes the lower bound.
void clipf(float &v, double lo, double hi) {
    // std::max and std::min return their first argument when a comparison with NaN is false, so
    // without the isnan test a NaN would come out unclipped.
    v = std::isnan(v) ? (float)lo : (float)std::min(std::max((double)v, lo), hi);
}

void to_bool(int32_t &v) {
    v = v != 0;
}

}  // namespace

uint32_t (*validate_cpu_probe)() = cpu_detect_capabilities;

// Both macros log through a variable named h, so they work only where one is in scope.
#define error(...) library_log(h, ZELK_LOG_ERROR, __VA_ARGS__)
#define warning(...) library_log(h, ZELK_LOG_WARNING, __VA_ARGS__)

int params_check_and_fix(zelk_encoder *h) {
    zelk_params &p = h->param;
    auto &a = p.analyse;
    auto &rc = p.rc;

    if (!(validate_cpu_probe() & ZELK_CPU_SSE)) {
        error("your cpu does not support SSE1, but zelk was compiled with asm support\n");
        error("to run zelk, recompile without asm support (configure --disable-asm)\n");
        return -1;
    }

    if (p.i_width <= 0 || p.i_height <= 0) {
        error("invalid width x height (%dx%d)\n", p.i_width, p.i_height);
        return -1;
    }
    if (p.i_width % 2 || p.i_height % 2) {
        error("width or height not divisible by 2 (%dx%d)\n", p.i_width, p.i_height);
        return -1;
    }
    // Field coding crops in units of 4 rows: other heights cannot be signalled.
    if ((p.b_interlaced || p.b_fake_interlaced) && p.i_height % 4) {
        error("height not divisible by 4 with interlaced coding (%dx%d)\n", p.i_width, p.i_height);
        return -1;
    }
    const int csp = p.i_csp & ZELK_CSP_MASK;
    if (csp < ZELK_CSP_I420 || csp > ZELK_CSP_NV12) {
        error("invalid CSP (only I420/YV12/NV12 supported)\n");
        return -1;
    }
    if (p.i_fps_num == 0 || p.i_fps_den == 0) {
        error("invalid frame rate (%u/%u): numerator and denominator must be non-zero\n", p.i_fps_num, p.i_fps_den);
        return -1;
    }

    // Threads. With sliced threads the picture height bounds the count first, so a
    // small picture still keeps one thread (and then codes without slicing).
    if (p.i_threads == 0)
        p.i_threads = p.b_sliced_threads ? cpu_count() * 2 / 2 : cpu_count() * 3 / 2;
    // 1080 rows allow 1095 / 64 = 17 threads. 48 rows give 63 / 64 = 0, which the clip below
    // raises to 1, and one thread then turns slicing off.
    if (p.b_sliced_threads)
        p.i_threads = std::min(p.i_threads, (p.i_height + 15) / 64);
    clip(p.i_threads, 1, ZELK_THREAD_MAX);
    if (p.i_threads == 1) {
        p.b_sliced_threads = 0;
        h->i_thread_frames = 1;
    } else {
        // Half as many pictures again as threads are in flight: a picture that waits on its
        // references' rows gives its thread's turn to another.
        h->i_thread_frames = p.b_sliced_threads ? 1 : std::min(p.i_threads + p.i_threads / 2, ZELK_THREAD_MAX);
    }
    if (h->i_thread_frames > 1)
        p.nal_callback = nullptr;

    if (p.b_interlaced) {
        if (a.i_me_method > 2) {
            warning("interlace + me=esa is not implemented\n");
            a.i_me_method = 2;
        }
        if (a.i_weightp > 0) {
            warning("interlace + weightp is not implemented\n");
            a.i_weightp = 0;
        }
    }

    // Settings that a foreign front end passes when nobody chose any.
    const int foreign = (a.i_me_range == 0) + (rc.i_qpstep == 3) + (p.i_keyint == 12) + (rc.i_qpmin == 2) +
                        (rc.i_qpmax == 31) + (rc.f_qcomp == 0.5f) + (fabs(rc.f_ipratio - 1.25) < 0.01) +
                        (fabs(rc.f_pbratio - 1.25) < 0.01) + (a.i_inter_partitions == 0 && a.i_subme == 8);
    // Nine tests each add 0 or 1 and at least five must match, for instance range 0, qpstep 3,
    // keyint 12, qpmin 2 and qpmax 31. The count must come before the clips, which would change
    // some of these values.
    if (foreign >= 5) {
        error("broken ffmpeg default settings detected\n");
        error("use an encoding preset (vpre)\n");
        return -1;
    }

    if (rc.i_rc_method < ZELK_RC_CQP || rc.i_rc_method > ZELK_RC_ABR) {
        error("no ratecontrol method specified\n");
        return -1;
    }
    // A rate factor that is not a number would pass the clip and make CRF lossless.
    if (std::isnan(rc.f_crf)) {
        error("invalid rate factor (nan)\n");
        return -1;
    }
    // The quantiser offsets are 6 log2(ratio): a ratio at or below 0 has none.
    if (!(rc.f_ipratio > 0) || !(rc.f_pbratio > 0)) {
        // NaN ends here too, because the test negates a comparison that NaN fails.
        error("invalid ipratio %.2f or pbratio %.2f: both must be above 0\n", rc.f_ipratio, rc.f_pbratio);
        return -1;
    }
    clipf(rc.f_crf, 0, 51);
    clip(rc.i_qp, 0, 51);
    // CRF has no target bitrate, so a leftover one is cleared before the VBV and lookahead code
    // reads it. The integer part becomes i_qp: 23.5 gives 23, and anything below 1, such as 0.7,
    // gives 0 and takes the lossless path below.
    if (rc.i_rc_method == ZELK_RC_CRF) {
        rc.i_bitrate = 0;
        rc.i_qp = (int)rc.f_crf;
    }
    if (rc.i_rc_method == ZELK_RC_CQP || (rc.i_rc_method == ZELK_RC_CRF && rc.i_qp == 0)) {
        // Quantiser 0 means lossless. CRF is turned into constant QP here, and the ratios become 1
        // so that their offsets, 6 log2(1), are 0 and the I, P and B quantisers all stay at 0. The
        // 8x8 transform survives only with CABAC.
        if (rc.i_qp == 0) {
            h->mb.b_lossless = 1;
            p.i_cqm = ZELK_CQM_FLAT;
            p.psz_cqm_file = nullptr;
            rc.i_rc_method = ZELK_RC_CQP;
            rc.f_ipratio = rc.f_pbratio = 1.0f;
            a.b_psnr = a.b_ssim = 0;
            a.i_chroma_qp_offset = 0;
            a.i_trellis = 0;
            a.b_fast_pskip = 0;
            a.i_nr = 0;
            a.b_psy = 0;
            p.i_bframes = 0;
            if (!p.b_cabac)
                a.b_8x8dct = 0;
        }
        rc.i_aq_mode = 0;
        rc.b_mbtree = 0;
        const float qp = (float)rc.i_qp;
        const float qp_i = qp - 6.0f * log2f(rc.f_ipratio);
        const float qp_b = qp + 6.0f * log2f(rc.f_pbratio);
        rc.i_qpmin = std::clamp((int)std::min({qp_i, qp_b, qp}), 0, 51);
        rc.i_qpmax = std::clamp((int)(std::max({qp_i, qp_b, qp}) + 0.999f), 0, 51);
    }
    clip(rc.i_qpmax, 0, 51);
    // Clipped after i_qpmax, whose final value is the upper bound here.
    clip(rc.i_qpmin, 0, rc.i_qpmax);

    if (!rc.i_vbv_bufsize) {
        if (rc.i_vbv_maxrate) {
            warning("VBV maxrate specified, but no bufsize, ignored\n");
            rc.i_vbv_maxrate = 0;
        }
    } else if (rc.i_rc_method == ZELK_RC_CQP) {
        warning("VBV is incompatible with constant QP, ignored.\n");
        rc.i_vbv_maxrate = 0;
        rc.i_vbv_bufsize = 0;
    } else if (!rc.i_vbv_maxrate) {
        // Under ABR a missing peak is taken from the average: bitrate 2000 gives maxrate 2000,
        // which the CBR test in the HRD block later accepts. CRF had its bitrate cleared, so there
        // is no rate to borrow and the buffer is dropped.
        if (rc.i_rc_method == ZELK_RC_ABR) {
            warning("VBV maxrate unspecified, assuming CBR\n");
            rc.i_vbv_maxrate = rc.i_bitrate;
        } else {
            warning("VBV bufsize set but maxrate unspecified, ignored\n");
            rc.i_vbv_bufsize = 0;
        }
    } else if (rc.i_vbv_maxrate < rc.i_bitrate && rc.i_rc_method == ZELK_RC_ABR) {
        warning("max bitrate less than average bitrate, assuming CBR\n");
        rc.i_vbv_maxrate = rc.i_bitrate;
    }

    if (p.b_interlaced) {
        if (p.i_slice_max_size) {
            warning("interlaced + slice-max-size is not implemented\n");
            p.i_slice_max_size = 0;
        }
        if (p.i_slice_max_mbs) {
            warning("interlaced + slice-max-mbs is not implemented\n");
            p.i_slice_max_mbs = 0;
        }
    }
    // Interlaced pictures are counted in pairs of macroblock rows: 1080 lines make 68 rows, or 34
    // pairs, and i_slices may not exceed that number.
    const int row_height = p.b_interlaced ? 32 : 16;
    const int rows = (p.i_height + row_height - 1) / row_height;
    if (p.b_sliced_threads) {
        p.i_slices = std::clamp(p.i_threads, 0, rows);
    } else {
        clip(p.i_slices, 0, rows);
        p.i_slice_max_size = std::max(p.i_slice_max_size, 0);
        p.i_slice_max_mbs = std::max(p.i_slice_max_mbs, 0);
        if (p.i_slice_max_size > 0 || p.i_slice_max_mbs > 0)
            p.i_slices = 0;
    }

    clip(p.i_ref, 1, 16);
    clip(p.i_dpb_size, 1, 16);
    clip(p.i_keyint, 1, ZELK_KEYINT_MAX_INFINITE);
    p.i_scenecut = std::max(p.i_scenecut, 0);
    if (a.i_subme == 0 && a.i_direct > 1) {
        warning("subme=0 + direct=temporal is not supported\n");
        a.i_direct = 1;
    }
    // i_keyint must be clipped first: at keyint 1 the bound is 0, so B-frames go, and the block
    // for no B-frames then clears the settings that depend on them.
    clip(p.i_bframes, 0, std::min(16, p.i_keyint - 1));
    clip(p.i_open_gop, 0, 2);
    if (p.i_keyint == 1)
        p.b_intra_refresh = 0;
    clip(p.i_b_bias, -90, 100);
    if (p.i_bframes < 2)
        p.i_b_pyramid = 0;
    else
        clip(p.i_b_pyramid, 0, 2);
    if (!p.i_bframes) {
        p.i_b_adapt = 0;
        a.i_direct = 0;
        a.b_weightb = 0;
        p.i_open_gop = 0;
    }
    if (p.b_intra_refresh) {
        if (p.i_b_pyramid == 2) {
            warning("b-pyramid normal + intra-refresh is not supported\n");
            p.i_b_pyramid = 1;
        }
        if (p.i_ref > 1 || p.i_dpb_size > 1) {
            warning("ref > 1 + intra-refresh is not supported\n");
            p.i_ref = 1;
            p.i_dpb_size = 1;
        }
        if (p.i_open_gop) {
            warning("intra-refresh is not compatible with open-gop\n");
            p.i_open_gop = 0;
        }
    }

    const float fps = (float)p.i_fps_num / (float)p.i_fps_den;
    // Zero asks for an automatic value, a tenth of keyint but at most one second of frames: keyint
    // 250 at 24 fps gives min(25, 24) = 24. The clip then holds it to keyint / 2 + 1, here 126.
    if (p.i_min_keyint == 0)
        p.i_min_keyint = (int)std::min((float)(p.i_keyint / 10), fps);
    clip(p.i_min_keyint, 1, p.i_keyint / 2 + 1);

    clip(rc.i_rc_lookahead, 0, 250);
    {
        // The lookahead is held to the keyframe interval or the frames the VBV buffer spans,
        // whichever is longer. Buffer 2000 at rate 1000 and 25 fps spans 50 frames, so with keyint
        // 30 a lookahead of 60 becomes 50. Rate 0 skips the division.
        const int rate = std::max(rc.i_bitrate, rc.i_vbv_maxrate);
        const float buffer_frames = rate ? (float)rc.i_vbv_bufsize / rate * fps : 0.0f;
        rc.i_rc_lookahead =
            (int)std::min((float)rc.i_rc_lookahead, std::max((float)p.i_keyint, buffer_frames));
    }
    if (!p.i_timebase_num || !p.i_timebase_den) {
        p.i_timebase_num = p.i_fps_den;
        p.i_timebase_den = p.i_fps_num;
    }

    clipf(rc.f_qcomp, 0, 1);
    if (p.i_keyint == 1 || rc.f_qcomp == 1.0f)
        rc.b_mbtree = 0;
    if (!p.b_intra_refresh && p.i_keyint != ZELK_KEYINT_MAX_INFINITE && !rc.i_rc_lookahead && rc.b_mbtree) {
        warning("lookaheadless mb-tree requires intra refresh or infinite keyint\n");
        rc.b_mbtree = 0;
    }
    // Placed after the mb-tree test above, which would otherwise see a lookahead of 0 and could
    // switch mb-tree off.
    if (rc.b_stat_read)
        rc.i_rc_lookahead = 0;
    if (p.i_sync_lookahead < 0)
        p.i_sync_lookahead = p.i_bframes + 1;
    p.i_sync_lookahead = std::min(p.i_sync_lookahead, 250);
    if (rc.b_stat_read || h->i_thread_frames == 1)
        p.i_sync_lookahead = 0;

    clip(p.i_deblock_alpha, -6, 6);
    clip(p.i_deblock_beta, -6, 6);
    clip(a.i_deadzone_inter, 0, 32);
    clip(a.i_deadzone_intra, 0, 32);
    clip(p.i_cabac_idc, 0, 2);
    if (p.i_cqm < ZELK_CQM_FLAT || p.i_cqm > ZELK_CQM_CUSTOM)
        p.i_cqm = ZELK_CQM_FLAT;

    // Motion search: 0 dia, 1 hex, 2 umh, 3 esa, 4 tesa.
    if (a.i_me_method < 0 || a.i_me_method > 4)
        a.i_me_method = 1;
    if (a.i_me_range < 4)
        a.i_me_range = 4;
    if (a.i_me_range > 16 && a.i_me_method <= 1)
        a.i_me_range = 16;
    // tesa falls back to esa here; b_lossless has been settled by the rate control block.
    if (a.i_me_method == 4 && (h->mb.b_lossless || a.i_subme <= 1))
        a.i_me_method = 3;
    clip(a.i_subme, 0, 10);
    a.b_mixed_refs = a.b_mixed_refs && p.i_ref > 1;

    a.i_intra_partitions &= ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_I8x8;
    a.i_inter_partitions &= 0x133;
    if (!(a.i_inter_partitions & ZELK_ANALYSE_PSUB16x16))
        a.i_inter_partitions &= ~ZELK_ANALYSE_PSUB8x8;
    if (!a.b_8x8dct) {
        a.i_inter_partitions &= ~ZELK_ANALYSE_I8x8;
        a.i_intra_partitions &= ~ZELK_ANALYSE_I8x8;
    }

    clip(a.i_chroma_qp_offset, -12, 12);
    // The PPS offset is derived from the caller's setting, which stays as it was, so that
    // validating again (reconfigure) derives the same value.
    int chroma_qp_offset = a.i_chroma_qp_offset;
    clip(a.i_trellis, 0, 2);
    if (!a.b_psy) {
        a.f_psy_rd = 0;
        a.f_psy_trellis = 0;
    }
    if (!a.i_trellis)
        a.f_psy_trellis = 0;
    clipf(a.f_psy_rd, 0, 10);
    clipf(a.f_psy_trellis, 0, 10);
    if (a.i_subme < 6) {
        a.f_psy_rd = 0;
        h->mb.i_psy_rd = 0;
    } else {
        // Fixed point with 8 fraction bits: 1.0 becomes 256, while 0.001 rounds to 0 and leaves
        // the chroma offset alone. A strength of 1.0 lowers chroma_qp_offset by 2, and a
        // psy_trellis of 0.15, stored as 10 with 6 fraction bits, by 1 more, so 0 ends at -3.
        h->mb.i_psy_rd = (int)(a.f_psy_rd * 256 + 0.5);
        if (h->mb.i_psy_rd)
            chroma_qp_offset -= a.f_psy_rd < 0.25 ? 1 : 2;
    }
    h->mb.i_psy_trellis = (int)(a.f_psy_trellis * 64 + 0.5);
    if (h->mb.i_psy_trellis)
        chroma_qp_offset -= a.f_psy_trellis < 0.25 ? 1 : 2;
    h->i_chroma_qp_offset = std::clamp(chroma_qp_offset, -12, 12);

    clip(rc.i_aq_mode, 0, 2);
    clipf(rc.f_aq_strength, 0, 3);
    if (rc.f_aq_strength == 0)
        rc.i_aq_mode = 0;
    // mb-tree is kept together with an AQ mode, so it gets mode 1 at strength 0. A second
    // validation resets the mode to 0 on the zero strength and comes back to the same pair.
    if (!rc.i_aq_mode && rc.b_mbtree) {
        rc.i_aq_mode = 1;
        rc.f_aq_strength = 0;
    }
    clip(a.i_nr, 0, 65536);
    // Checked after the mb-tree step, which may just have set the AQ mode that subme 10 asks for.
    if (a.i_subme == 10 && !(a.i_trellis == 2 && rc.i_aq_mode))
        a.i_subme = 9;

    if (p.i_level_idc < 0) {
        // The lowest level that fits; an average bitrate without VBV counts as a
        // peak of twice the average.
        const int32_t maxrate = rc.i_vbv_maxrate;
        if (rc.i_rc_method == ZELK_RC_ABR && !rc.i_vbv_bufsize)
            rc.i_vbv_maxrate = rc.i_bitrate * 2;
        h->sps = h->sps_array;
        sps_build(h->sps, p.i_sps_id, &p);
        const zelk_level_limit *l = level_limit_table;
        do {
            // The level is stored before its check, so the loop ends on the first level that fits
            // or, when none does, on the last one before the table's zero terminator.
            p.i_level_idc = l->level_idc;
        } while (level_limits_check(h, 0) && (++l)->level_idc);
        rc.i_vbv_maxrate = maxrate;
    } else if (!level_limit_find(p.i_level_idc)->level_idc) {
        error("invalid level_idc: %d\n", p.i_level_idc);
        return -1;
    }

    // Without a set range the level's applies, so the level must be known by now: 512 becomes 256
    // when interlaced. The !! matters because the flag is not yet reduced to 0 or 1.
    if (a.i_mv_range > 0)
        clip(a.i_mv_range, 32, p.b_interlaced ? 256 : 512);
    else
        a.i_mv_range = level_limit_find(p.i_level_idc)->mv_range >> !!p.b_interlaced;

    // A -1 left by an earlier validation is dropped here and derived afresh below.
    if (a.i_weightp < 0)
        a.i_weightp = 0;
    a.i_weightp = std::min(a.i_weightp, 2);
    if (a.i_weightp == 0 && rc.b_mbtree && a.b_psy && !p.b_interlaced)
        a.i_weightp = -1;  // weights for the lookahead's costs only

    if (h->i_thread_frames > 1) {
        // 1080 rows and 6 pictures in flight give (1104 / 6 - 24) / 2 = 80, which rounds up to 88;
        // 90 would become 104. A stored 88 stays 88, so validating again does not make it grow.
        int r = a.i_mv_range_thread;
        if (r < 1)
            r = ((p.i_height + 24) / h->i_thread_frames - 24) / 2;
        r = std::max(r, a.i_me_range);
        r = std::min(r, a.i_mv_range);
        // Up to the next 16k + 8.
        r = (r & ~15) + ((r & 15) <= 8 ? 8 : 24);
        library_log(h, ZELK_LOG_DEBUG, "using mv_range_thread = %d\n", r);
        a.i_mv_range_thread = r;
    }

    if (rc.f_qblur < 0)
        rc.f_qblur = 0;
    if (rc.f_cplxblur < 0)
        rc.f_cplxblur = 0;
    p.i_sps_id &= 31;
    if (p.i_log_level < ZELK_LOG_INFO) {
        a.b_psnr = 0;
        a.b_ssim = 0;
    }
    if (p.b_interlaced)
        p.b_pic_struct = 1;

    // Runs after the VBV block, which may have cleared the buffer. CBR survives only if bitrate
    // and peak rate are equal and non-zero; otherwise it is lowered to VBR.
    if (p.i_nal_hrd && !rc.i_vbv_bufsize) {
        warning("NAL HRD parameters require VBV parameters\n");
        p.i_nal_hrd = ZELK_NAL_HRD_NONE;
    }
    if (p.i_nal_hrd == ZELK_NAL_HRD_CBR && (!rc.i_bitrate || rc.i_bitrate != rc.i_vbv_maxrate)) {
        warning("CBR HRD requires constant bitrate\n");
        p.i_nal_hrd = ZELK_NAL_HRD_VBR;
    }

    for (int32_t *b : {&p.b_cabac, &p.b_constrained_intra, &p.b_deblock, &p.b_deterministic,
                       &p.b_sliced_threads, &p.b_interlaced, &p.b_intra_refresh, &p.b_visualize, &p.b_aud,
                       &p.b_repeat_headers, &p.b_annexb, &p.b_vfr_input, &p.b_pic_struct, &p.b_fake_interlaced,
                       &a.b_8x8dct, &a.b_weightb, &a.b_chroma_me, &a.b_mixed_refs, &a.b_fast_pskip,
                       &a.b_dct_decimate, &a.b_psy, &a.b_psnr, &a.b_ssim, &rc.b_stat_write, &rc.b_stat_read,
                       &rc.b_mbtree})
        to_bool(*b);
    return 0;
}

void sar_reduce(zelk_encoder *h, const zelk_params *src, int announce) {
    if (src->vui.i_sar_width <= 0 || src->vui.i_sar_height <= 0)
        return;
    uint32_t w = (uint32_t)src->vui.i_sar_width, hh = (uint32_t)src->vui.i_sar_height;
    fraction_reduce(&w, &hh);
    // Both parts are halved together until they fit, which roughly keeps the ratio. 100000:1
    // becomes 50000:0, so a part can reach zero and is tested below; halving can also create a new
    // common factor, hence the second reduction.
    while (w > 65535 || hh > 65535) {
        w >>= 1;
        hh >>= 1;
    }
    fraction_reduce(&w, &hh);
    if ((int)w == h->param.vui.i_sar_width && (int)hh == h->param.vui.i_sar_height && !announce)
        return;
    // Cleared first so that a failed ratio leaves none behind. src was read completely above, so
    // it may be h->param itself.
    h->param.vui.i_sar_width = 0;
    h->param.vui.i_sar_height = 0;
    if (!w || !hh) {
        warning("cannot create valid sample aspect ratio\n");
        return;
    }
    h->param.vui.i_sar_width = (int)w;
    h->param.vui.i_sar_height = (int)hh;
    library_log(h, announce ? ZELK_LOG_INFO : ZELK_LOG_DEBUG, "using SAR=%d/%d\n", (int)w, (int)hh);
}

#undef error
#undef warning

}  // namespace zelk
