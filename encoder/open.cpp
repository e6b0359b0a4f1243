// zelk_encoder_open: validation, parameter sets, frame lists, tables, buffers, lookahead
// and rate control. A failure at any step releases what earlier steps made.
#include "encoder/open.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/cpu.h"
#include "common/cqm.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "common/run_slots.h"
#include "common/thread_pool.h"
#include "common/util.h"
#include "dsp/dct.h"
#include "dsp/deblock.h"
#include "dsp/predict.h"
#include "encoder/level.h"
#include "encoder/mb_layer.h"
#include "encoder/services.h"
#include "encoder/set.h"
#include "encoder/validate.h"

namespace zelk {

// QPc for q = -12 .. 63.
static const uint8_t chroma_qp_full[76] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34,
    35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39, 39,
    39};

// Returns a pointer that can be indexed directly by luma QP. Offset -12 with QP 0 reads the first
// entry and offset 12 with QP 51 reads entry 75, the last. With offset 0, QP 30 reads entry 42,
// which is 29.
const uint8_t *chroma_qp_table_at(int offset) { return chroma_qp_full + 12 + offset; }

// Estimates the bytes one picture may need: four per luma sample, reduced by 5 percent for each QP
// step.
int encoder_bitstream_size(const zelk_encoder *h) {
    const zelk_params &p = h->param;
    double f;
    // Average bitrate may drop to the minimum QP, so that one sets the size. The other modes start
    // from i_qp and allow for larger I-frames through the ratio, which is not let below 1.
    if (p.rc.i_rc_method == ZELK_RC_ABR)
        f = pow(0.95, p.rc.i_qpmin);
    else
        f = pow(0.95, p.rc.i_qp) * std::max(p.rc.f_ipratio, 1.0f);
    // At factor 1 a 1280x720 picture gets 3686400 bytes, while 352x288 would get 405504 and is
    // raised to 1000000.
    const double s = (double)p.i_width * p.i_height * 4 * f;
    // A huge ratio must not wrap the sizes: the packaged buffer is 3/2 of this.
    return (int)std::min(std::max(s, 1000000.0), (double)(INT32_MAX / 3));
}

// Null comes back both for a null string and for a failed allocation, so callers test the source
// string first.
static char *strdup_owned(const char *s) {
    if (!s)
        return nullptr;
    const size_t n = strlen(s) + 1;
    char *d = (char *)mem_alloc((int)n);
    if (d)
        memcpy(d, s, n);
    return d;
}

static const char *profile_name(int idc) {
    switch (idc) {
    case 66: return "Baseline";
    case 77: return "Main";
    case 100: return "High";
    case 110: return "High 10";
    default: return "High 4:4:4 Predictive";
    }
}

// Lets each failing step release and return null in one statement. The zeroed fields and the OPEN_
// bits set so far record how far the context got, so each bit has to be set as soon as its step
// leaves something to free.
static zelk_encoder *open_fail(zelk_encoder *h) {
    encoder_release(h);
    return nullptr;
}

}  // namespace zelk

using namespace zelk;

// Order matters throughout: parameters are corrected first, then the parameter sets derived from
// them, then everything sized by those. Worker contexts are copied from this one late, so they
// inherit the finished tables. Returns the context, or null with nothing left allocated.
zelk_encoder *zelk_encoder_open(zelk_params *param) {
    zelk_encoder *h = (zelk_encoder *)mem_alloc(sizeof(zelk_encoder));
    if (!h)
        return nullptr;
    // Pointers and flags start as zero, so a failure before they are set is not mistaken for
    // something to free.
    memset((void *)h, 0, sizeof(zelk_encoder));
    h->param = *param;
    if (param->release_callback)
        param->release_callback(param);
    h->param.release_callback = nullptr;
    // Set at once because helpers reach shared state through thread[0], even with a single thread.
    h->thread[0] = h;
    mb_layer_default(&h->mb_layer);
    zelk_params &p = h->param;

    // Corrects h->param in place; from here on p holds the values to use.
    if (params_check_and_fix(h) < 0)
        return open_fail(h);
    if (p.psz_cqm_file && cqm_file_read(h, p.psz_cqm_file) < 0)
        return open_fail(h);
    p.psz_cqm_file = nullptr;

    // The context owns copies of the statistics file names.
    if (param->rc.psz_stat_out) {
        if (!(h->psz_stat_out_owned = strdup_owned(param->rc.psz_stat_out)))
            return open_fail(h);
    }
    if (param->rc.psz_stat_in) {
        if (!(h->psz_stat_in_owned = strdup_owned(param->rc.psz_stat_in)))
            return open_fail(h);
    }
    p.rc.psz_stat_out = h->psz_stat_out_owned;
    p.rc.psz_stat_in = h->psz_stat_in_owned;

    sar_reduce(h, &p, 1);
    // Reducing keeps later products small; 60000/2000 becomes 30/1. The timebase must be reduced
    // before its denominator is multiplied and checked below.
    fraction_reduce(&p.i_fps_num, &p.i_fps_den);
    fraction_reduce(&p.i_timebase_num, &p.i_timebase_den);

    h->i_frame = -1;
    h->i_frame_num = 0;
    h->i_idr_pic_id = 0;

    uint64_t den = p.i_timebase_den;
    h->i_dts_compress_factor = 1;
    // Compression makes the timebase finer so decode times can be squeezed in between: 1/25
    // becomes 1/50 with plain B-frames and 1/75 with a pyramid. Without B-frames there is no
    // reordering delay to hide.
    if (p.b_dts_compress && p.i_bframes > 0) {
        h->i_dts_compress_factor = p.i_b_pyramid ? 3 : 2;
        den *= (uint64_t)h->i_dts_compress_factor;
        library_log(h, ZELK_LOG_DEBUG, "DTS compression changed timebase: %u/%u -> %u/%" PRIu64 "\n",
                    p.i_timebase_num, p.i_timebase_den, p.i_timebase_num, den);
    }
    // The stream's time scale counts fields, so twice the denominator has to fit in 32 bits. The
    // 64-bit den keeps the multiplication above from wrapping before this test.
    if (2 * den >= (uint64_t)1 << 32) {
        library_log(h, ZELK_LOG_ERROR, "Effective timebase denominator %" PRIu64 " exceeds H.264 maximum\n", den);
        return open_fail(h);
    }
    p.i_timebase_den = (uint32_t)den;

    // The SPS comes first because the PPS is built from it.
    h->sps = h->sps_array;
    sps_build(h->sps, p.i_sps_id, &p);
    h->pps = h->pps_array;
    pps_build(h->pps, p.i_sps_id, &p, h->sps);
    // Replaces the offset chosen by pps_build; the chroma table below is picked from this value,
    // so it has to be set first.
    h->pps->i_chroma_qp_index_offset = h->i_chroma_qp_offset;
    // The result is ignored on purpose of the flow: exceeding the level produces warnings, and
    // opening goes on.
    level_limits_check(h, 1);

    h->chroma_qp_table = chroma_qp_table_at(h->pps->i_chroma_qp_index_offset);
    if (quant_tables_init(h) < 0)
        return open_fail(h);

    // Macroblock dimensions come from the SPS, so they match what the stream declares.
    h->mb.i_mb_width = h->sps->i_mb_width;
    h->mb.i_mb_height = h->sps->i_mb_height;
    h->mb.i_mb_count = h->mb.i_mb_width * h->mb.i_mb_height;
    h->mb.i_mb_stride = h->mb.i_mb_width;
    h->mb.i_duplicate_ref = -1;

    // Frame bookkeeping.
    int depth = (p.i_b_adapt == 2 && !p.rc.b_stat_read) ? 4 * std::max(p.i_bframes, 3) : p.i_bframes;
    // Macroblock tree and VBV can ask for more pictures than the B-frame decision. With adaptive
    // mode 2 and 3 B-frames depth is 12, and a rate-control lookahead of 40 raises it to 40.
    if (p.rc.b_mbtree || p.rc.i_vbv_bufsize)
        depth = std::max(depth, p.rc.i_rc_lookahead);
    // The bracketed condition counts as 0 or 1. A depth of 40 with 4 frame threads, no sync
    // lookahead and the condition true gives 40 + 3 + 0 + 1 = 44 pictures.
    h->frames.i_delay = depth + h->i_thread_frames - 1 + p.i_sync_lookahead +
                        (p.b_vfr_input &&
                         (p.rc.i_rc_method == ZELK_RC_ABR || p.rc.b_stat_write || p.rc.i_vbv_bufsize));
    // Reordering holds back one picture for plain B-frames and two when B-frames may be
    // references.
    h->frames.i_bframe_delay = p.i_bframes ? (p.i_b_pyramid ? 2 : 1) : 0;
    h->frames.i_max_ref0 = p.i_ref;
    h->frames.i_max_ref1 = std::min(p.i_ref, h->sps->vui.i_num_reorder_frames);
    h->frames.i_max_dpb = h->sps->vui.i_max_dec_frame_buffering;
    // Low-resolution planes serve the first or only pass when any of these decisions needs them. A
    // pass that reads statistics needs them only for VBV.
    h->frames.b_have_lowres =
        (!p.rc.b_stat_read && (p.rc.i_rc_method == ZELK_RC_ABR || p.rc.i_rc_method == ZELK_RC_CRF ||
                               p.i_b_adapt || p.i_scenecut || p.rc.b_mbtree || p.analyse.i_weightp == 2)) ||
        (p.rc.b_stat_read && p.rc.i_vbv_bufsize);
    h->frames.i_input = 0;
    h->frames.i_largest_pts = h->frames.i_second_largest_pts = -1;
    h->frames.i_poc_last_open_gop = -1;
    // Starting one full interval back makes picture 0 already due as a keyframe.
    h->frames.i_last_keyframe = h->frames.i_last_idr = -p.i_keyint;
    h->frames.b_have_sub8x8_esa = !!(p.analyse.i_inter_partitions & ZELK_ANALYSE_PSUB8x8);

    // The first pool is sized for the source pictures waiting in the delay, the second for
    // reconstructions, so it grows with the frame threads and not with the lookahead.
    h->frames.unused[0] = frame_pool_create(h->frames.i_delay + 3);
    h->frames.unused[1] = frame_pool_create(h->i_thread_frames + 20);
    h->frames.current = frame_list_create(p.i_sync_lookahead + p.i_bframes + h->i_thread_frames + 3);
    if (!h->frames.unused[0] || !h->frames.unused[1] || !h->frames.current)
        return open_fail(h);
    // Blank frames are needed just for weighted prediction, so without it the pool stays null.
    if (p.analyse.i_weightp >= 1 && !(h->frames.blank_unused = frame_pool_create(4 * h->i_thread_frames)))
        return open_fail(h);
    h->i_ref0 = h->i_ref1 = 0;
    h->i_disp_fields = 0;
    h->i_disp_fields_last_frame = -1;
    h->i_prev_duration = 0;
    h->i_coded_fields = 0;
    h->i_cpb_delay = 0;

    // Signal-processing tables.
    const uint32_t cpu = p.cpu;
    if (h->mb_layer.rd_size_tables_init)
        h->mb_layer.rd_size_tables_init();
    predict_16x16_ops_init(cpu, h->predict_ops.predict_16x16);
    predict_chroma_ops_init(cpu, h->predict_ops.predict_chroma);
    predict_8x8_ops_init(cpu, h->predict_ops.predict_8x8, &h->predict_ops.predict_8x8_edge_filter);
    predict_4x4_ops_init(cpu, h->predict_ops.predict_4x4);
    // CABAC never reads the level table, so it is built for CAVLC alone.
    if (!p.b_cabac && h->mb_layer.cavlc_level_table_build)
        h->mb_layer.cavlc_level_table_build();
    pixel_ops_init(cpu, &h->pixel_ops);
    dct_ops_init(cpu, &h->dct_ops);
    // The scan order differs between frame and field coding, so this table depends on b_interlaced
    // as well as on the CPU.
    zigzag_ops_init(cpu, &h->zigzag_ops, p.b_interlaced);
    mc_ops_init(cpu, &h->mc_ops);
    quant_ops_init(h, cpu, &h->quant_ops);
    deblock_ops_init(cpu, &h->deblock_ops);
    bitstream_ops_init(cpu, &h->bitstream_ops);
    dct_weights_init();
    // Must follow pixel_ops_init, since it picks comparison functions from the table filled there.
    pixel_cmp_select(&h->pixel_ops, h->mb.b_lossless, p.analyse.i_subme, p.analyse.i_me_method);

    char caps[512];
    cpu_capability_line(cpu, caps, sizeof(caps));
    library_log(h, ZELK_LOG_INFO, "%s\n", caps);

    if (h->mb_layer.analysis_cost_tables_init) {
        // Builds one set of tables for every QP that rate control may choose, both ends included.
        for (int qp = p.rc.i_qpmin; qp <= p.rc.i_qpmax; qp++)
            if (h->mb_layer.analysis_cost_tables_init(h, qp)) {
                // Set on failure too, because tables of lower QPs may already exist and have to be
                // freed.
                h->i_open_done |= OPEN_COST_TABLES;
                return open_fail(h);
            }
        h->i_open_done |= OPEN_COST_TABLES;
        // QP 12 may lie outside the configured range, so it is requested separately for the check
        // below.
        if (h->mb_layer.analysis_cost_tables_init(h, 12))
            return open_fail(h);
        // The table of QP 12 is the one of lambda 1.
        if (!h->cost_mv[1] || h->cost_mv[1][2013] != 24) {
            library_log(h, ZELK_LOG_ERROR, "MV cost test failed: zelk has been miscompiled!\n");
            return open_fail(h);
        }
    }
    {
        // The volatile value keeps the compiler from folding the test, so the real instruction
        // runs. The top bit of 392 is bit 8, so 31 - 23 gives 8; a CPU that runs LZCNT as BSR
        // returns 8 instead and the result is 23.
        volatile uint32_t v = 392;
        if (31 - __builtin_clz(v) != 8) {
            library_log(h, ZELK_LOG_ERROR, "CLZ test failed: zelk has been miscompiled!\n");
            library_log(h, ZELK_LOG_ERROR, "Are you attempting to run an SSE4a-targeted build on a CPU that\n");
            library_log(h, ZELK_LOG_ERROR, "doesn't support it?\n");
            return open_fail(h);
        }
    }

    h->out.i_nal = 0;
    h->out.i_bitstream = encoder_bitstream_size(h);
    // Cannot overflow: encoder_bitstream_size stops at a third of INT32_MAX. This is a starting
    // size that nal_package enlarges when a picture needs more.
    h->out.nal_buffer_size = h->out.i_bitstream * 3 / 2 + 4;
    if (!(h->out.nal_buffer = (uint8_t *)mem_alloc(h->out.nal_buffer_size)))
        return open_fail(h);

    // thread[0] is the context itself.
    if (!(h->fdec = frame_get_unused(h, 1)))
        return open_fail(h);
    if (!(h->out.bitstream = (uint8_t *)mem_alloc(h->out.i_bitstream)))
        return open_fail(h);
    // Room for the slices and a few other units; nal_close_unit grows the array when it fills up.
    // The count must be above zero, as growing doubles it.
    h->out.i_nals_allocated = p.i_slices + 3;
    if (!(h->out.nal = (zelk_nal *)mem_alloc(h->out.i_nals_allocated * (int)sizeof(zelk_nal))))
        return open_fail(h);
    if (h->mb_layer.mb_arrays_alloc) {
        if (h->mb_layer.mb_arrays_alloc(h) < 0)
            return open_fail(h);
        // Set only after success, unlike the cost tables, so a failed call is not followed by the
        // release of arrays through this bit.
        h->i_open_done |= OPEN_MB_ARRAYS;
    }

    // Contexts 1.. are copies of this one that own their bitstream, NAL records and buffers.
    // Sliced threads share this context's reconstruction frame and macroblock arrays; frame
    // threads each get their own.
    const int frame_threads = h->i_thread_frames > 1;
    const int contexts = thread_context_count(h);
    // Run slots exist only when there are more frame contexts than threads, and their number is
    // the thread count.
    if (frame_threads && h->i_thread_frames > p.i_threads && !(h->run_slots = run_slots_create(p.i_threads)))
        return open_fail(h);
    if (p.i_threads > 1) {
        if (thread_pool_create(&h->threadpool, contexts, encoder_thread_init, h) < 0)
            return open_fail(h);
        // The workers' start hook reads this context's parameters, which frame threads
        // later rewrite.
        while (__atomic_load_n(&h->i_workers_ready, __ATOMIC_ACQUIRE) < h->threadpool->i_threads)
            sched_yield();
        for (int i = 1; i < contexts; i++) {
            zelk_encoder *t = (zelk_encoder *)mem_alloc(sizeof(zelk_encoder));
            if (!t)
                return open_fail(h);
            // Copies every pointer of h as well. The ones a context must own are cleared right
            // after, before any step can fail, or release would free the buffers of h through the
            // copy.
            memcpy((void *)t, (const void *)h, sizeof(zelk_encoder));
            t->out.bitstream = nullptr;
            t->out.nal = nullptr;
            t->out.i_nal = 0;
            t->dump_row_buffer = nullptr;
            t->i_dump_row_buffer = 0;
            t->headers.bitstream = nullptr;
            t->headers.nal = nullptr;
            if (frame_threads) {
                // Nothing of this context's own is allocated yet (see encoder_release).
                t->fdec = nullptr;
                t->b_frame_thread_context = 1;
            }
            // Registered before its buffers are allocated, so that a failure just below still
            // finds and releases this context.
            h->thread[i] = t;
            h->i_thread_contexts = i;
            t->out.bitstream = (uint8_t *)mem_alloc(h->out.i_bitstream);
            t->out.nal = (zelk_nal *)mem_alloc(h->out.i_nals_allocated * (int)sizeof(zelk_nal));
            if (!t->out.bitstream || !t->out.nal)
                return open_fail(h);
            if (frame_threads) {
                // A frame thread reconstructs its own picture while others are in progress, so it
                // cannot share the frame of h.
                if (!(t->fdec = frame_get_unused(h, 1)))
                    return open_fail(h);
                // The allocation starts by dropping the copied pointers.
                if (h->mb_layer.mb_arrays_alloc && h->mb_layer.mb_arrays_alloc(t) < 0)
                    return open_fail(h);
            }
        }
    }

    // Comes after the contexts are copied, so what it stores in h is not carried over by those
    // copies.
    if (lookahead_create(h, depth) < 0)
        return open_fail(h);
    h->i_open_done |= OPEN_LOOKAHEAD;
    // Each copy was made before the later contexts existed: context 1 has no entry for context 2.
    // Giving all of them the complete list lets any context reach the others.
    for (int i = 1; i <= h->i_thread_contexts; i++)
        memcpy((void *)h->thread[i]->thread, (const void *)h->thread, sizeof(h->thread));

    if (h->mb_layer.mb_thread_buffers_alloc) {
        if (h->mb_layer.mb_thread_buffers_alloc(h, false) < 0)
            return open_fail(h);
        // Set after the first context succeeds and before the others are tried, so a failure among
        // them still releases what was made.
        h->i_open_done |= OPEN_MB_THREAD_BUFFERS;
        for (int i = 1; i <= h->i_thread_contexts; i++) {
            zelk_encoder *t = h->thread[i];
            if (h->mb_layer.mb_thread_buffers_alloc(t, false) < 0)
                return open_fail(h);
        }
    }
    if (ratecontrol_init(h) < 0)
        return open_fail(h);
    h->i_open_done |= OPEN_RATECONTROL;
    if (p.i_nal_hrd) {
        library_log(h, ZELK_LOG_DEBUG, "HRD bitrate: %i bits/sec\n", h->sps->vui.hrd.i_bit_rate_unscaled);
        library_log(h, ZELK_LOG_DEBUG, "CPB size: %i bits\n", h->sps->vui.hrd.i_cpb_size_unscaled);
    }

    if (p.psz_dump_yuv) {
        // Test before opening: opening a pipe for writing would wait for a reader.
        struct stat st;
        // A path that does not exist fails stat and passes this test; the file is then created
        // below.
        if (stat(p.psz_dump_yuv, &st) == 0 && !S_ISREG(st.st_mode)) {
            library_log(h, ZELK_LOG_ERROR, "dump_yuv: incompatible with non-regular file %s\n", p.psz_dump_yuv);
            return open_fail(h);
        }
        // Creates the file or empties an old one. It is closed again because dump_reconstruction
        // reopens it for each picture.
        FILE *f = fopen(p.psz_dump_yuv, "wb");
        if (!f) {
            library_log(h, ZELK_LOG_ERROR, "dump_yuv: can't write to %s\n", p.psz_dump_yuv);
            return open_fail(h);
        }
        fclose(f);
    }

    char level[16];
    const int idc = h->sps->i_level_idc;
    // Level 1b has two codings: a level_idc of 9, or 11 with constraint_set3. Other values split
    // into digits, so 31 prints as 3.1 and 40 as 4.0.
    if (idc == 9 || (idc == 11 && h->sps->b_constraint_set3))
        snprintf(level, sizeof(level), "1b");
    else
        snprintf(level, sizeof(level), "%d.%d", idc / 10, idc % 10);
    // Profiles below 110 are 8-bit by definition, so the depth is printed only from High 10
    // upwards.
    if (h->sps->i_profile_idc < 110)
        library_log(h, ZELK_LOG_INFO, "profile %s, level %s\n", profile_name(h->sps->i_profile_idc), level);
    else
        library_log(h, ZELK_LOG_INFO, "profile %s, level %s, bit depth %d\n", profile_name(h->sps->i_profile_idc),
                    level, 8);
    return h;
}
