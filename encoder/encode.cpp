// zelk_encoder_encode: takes one input picture, starts coding one picture in coded order
// and finishes one.
#include "encoder/encode.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "common/slice_type.h"
#include "encoder/nal.h"
#include "encoder/reference.h"
#include "encoder/sei.h"
#include "encoder/services.h"
#include "encoder/slice.h"
#include "encoder/slice_header.h"
#include "encoder/statistics.h"
#include "macroblock/state.h"

using namespace zelk;

namespace {

// Closes the unit just written and counts it into the header overhead. 0 or -1.
int close_counted(zelk_encoder *h, int *overhead) {
    if (nal_close_unit(h) < 0)
        return -1;
    // nal_close_unit has already counted the unit, so the one just closed sits at i_nal - 1. Its
    // cost is the payload plus 5 bytes, or plus 4 in Annex B mode for every unit after the first.
    // Payloads of 2 and 20 bytes thus add 7 and 24 with Annex B, 7 and 25 without.
    const zelk_nal &nal = h->out.nal[h->out.i_nal - 1];
    *overhead += nal.i_payload_size + 5 - (h->param.b_annexb && h->out.i_nal > 1);
    return 0;
}

// Input side: import, timing checks, pic_struct, quantiser offsets, lookahead. 0 or -1.
int accept_picture(zelk_encoder *h, zelk_picture *pic_in) {
    zelk_params &p = h->param;
    zelk_frame *fenc = frame_get_unused(h, 0);
    if (!fenc)
        return -1;
    // The input number is taken only after the import succeeds, so a picture refused here goes
    // back to the pool and leaves no gap in the numbering.
    if (frame_import_picture(h, fenc, pic_in) < 0) {
        frame_release_unused(h, fenc);
        return -1;
    }
    // Coding works on whole 16x16 macroblocks: a height of 1080 leaves a remainder of 8, so such a
    // frame needs its edge filled before it is analysed.
    if (p.i_width % 16 || p.i_height % 16)
        frame_pad_to_mb_size(h, fenc);
    fenc->i_frame = h->frames.i_input++;
    if (h->frames.i_bframe_delay && fenc->i_frame == h->frames.i_bframe_delay)
        h->frames.i_bframe_delay_time = fenc->i_pts;
    if (p.b_vfr_input && fenc->i_pts <= h->frames.i_largest_pts)
        library_log(h, ZELK_LOG_WARNING, "non-strictly-monotonic PTS\n");
    h->frames.i_second_largest_pts = h->frames.i_largest_pts;
    h->frames.i_largest_pts = fenc->i_pts;

    // Anything outside 0..9 (negative values too) is automatic.
    if (fenc->i_pic_struct < 0 || fenc->i_pic_struct > 9)
        fenc->i_pic_struct = 0;
    if (fenc->i_pic_struct == 0) {
        // A picture that brings its own parameters is judged by them, since they are not applied
        // to the context until the picture is taken out for coding. The result is 4 for top field
        // first, 5 for bottom field first and 1 for progressive.
        const zelk_params *src = pic_in->param ? pic_in->param : &p;
        fenc->i_pic_struct = src->b_interlaced ? (src->b_tff ? 4 : 5) : 1;
    }

    // The lookahead thread measures a frame without given offsets, off this thread.
    fenc->b_aq_pending = 0;
    // When macroblock-tree data comes from a first pass, the offsets are read back by
    // mbtree_read_frame. In the other cases they are measured here or left pending for the
    // lookahead thread. A caller's offset array is always consumed here, because it is handed back
    // a few lines below.
    if (!(p.rc.b_mbtree && p.rc.b_stat_read)) {
        if (h->lookahead->b_threaded && !pic_in->mb_qp_offsets)
            fenc->b_aq_pending = 1;
        else
            aq_frame_offsets(h, fenc, pic_in->mb_qp_offsets);
    } else if (mbtree_read_frame(h, fenc, pic_in->mb_qp_offsets)) {
        frame_release_unused(h, fenc);
        return -1;
    }
    if (pic_in->mb_qp_offsets_release)
        pic_in->mb_qp_offsets_release(pic_in->mb_qp_offsets);
    // The push comes last: from here on a threaded lookahead may read the frame, so every field it
    // needs must be set by now.
    lookahead_push_frame(h, fenc);
    return 0;
}

// Picture kind by frame type: slice type, NAL type and ref_idc; marks references.
void picture_kind(zelk_encoder *h) {
    // Runs after encode_picture has settled the final frame type, including a forced IDR, and
    // before the reference lists are built from what is left in frames.reference.
    zelk_frame *fenc = h->fenc;
    zelk_params &p = h->param;
    int nal_type = ZELK_NAL_SLICE, ref_idc, slice_type;
    switch (fenc->i_type) {
    case ZELK_FRAME_IDR:
        slice_type = ZELK_SLICE_I;
        nal_type = ZELK_NAL_SLICE_IDR;
        ref_idc = ZELK_NAL_PRIORITY_HIGHEST;
        // An IDR picture cuts all prediction from earlier pictures, so the whole list is emptied
        // and its holds are given back. That is also why this case, unlike the other reference
        // types, has no call to reference_mark.
        while (h->frames.reference[0])
            frame_release_unused(h, frame_list_shift(h->frames.reference));
        fenc->i_poc = h->fdec->i_poc = 0;
        h->frames.i_poc_last_open_gop = -1;
        break;
    case ZELK_FRAME_I:
        slice_type = ZELK_SLICE_I;
        ref_idc = ZELK_NAL_PRIORITY_HIGH;
        // The slice type is stored before reference_mark is called, not just at the end of the
        // function, so that the marking sees this picture's type and not the previous one's.
        h->sh.i_type = slice_type;
        reference_mark(h);
        if (p.i_open_gop)
            h->frames.i_poc_last_open_gop = fenc->b_keyframe ? fenc->i_poc : -1;
        break;
    case ZELK_FRAME_P:
        slice_type = ZELK_SLICE_P;
        ref_idc = ZELK_NAL_PRIORITY_HIGH;
        h->sh.i_type = slice_type;
        reference_mark(h);
        h->frames.i_poc_last_open_gop = -1;
        break;
    case ZELK_FRAME_B_REF:
        slice_type = ZELK_SLICE_B;
        ref_idc = p.i_b_pyramid == 1 ? ZELK_NAL_PRIORITY_LOW : ZELK_NAL_PRIORITY_HIGH;
        h->sh.i_type = slice_type;
        reference_mark(h);
        break;
    default:
        slice_type = ZELK_SLICE_B;
        ref_idc = ZELK_NAL_PRIORITY_DISPOSABLE;
        break;
    }
    h->sh.i_type = slice_type;
    h->i_nal_type = nal_type;
    h->i_nal_ref_idc = ref_idc;
    h->fdec->i_type = fenc->i_type;
    h->fdec->i_frame = fenc->i_frame;
    // With a keyframe interval below 2 no picture is predicted from another, so nothing is kept
    // even if its ref_idc is above zero.
    fenc->b_kept_as_ref = h->fdec->b_kept_as_ref = ref_idc != 0 && p.i_keyint >= 2;
}

// Scales the presentation time by the compression factor and derives a decoding time that does not
// run ahead of it. With a B-frame delay of d, a picture is stamped with the reordered time of the
// picture d places earlier in coded order, taken from a ring of d entries.
void timestamps(zelk_encoder *h) {
    zelk_frame *fenc = h->fenc, *fdec = h->fdec;
    const int64_t f = h->i_dts_compress_factor;
    fenc->i_pts *= f;
    fdec->i_pts = fenc->i_pts;
    const int d = h->frames.i_bframe_delay;
    if (!d) {
        fdec->i_dts = fenc->i_reordered_pts;
    } else {
        const int n = h->i_frame;
        if (n > d) {
            // The slot read here is the one overwritten below, so the read must come first. With d
            // = 2 and n = 5 it is slot 1, which was filled when n was 3.
            fdec->i_dts = h->frames.i_prev_reordered_pts[(n - d) % d];
        } else if (f == 1) {
            fdec->i_dts = fenc->i_reordered_pts - h->frames.i_bframe_delay_time;
        } else {
            // The first pictures have no earlier time to borrow, so they advance by one unscaled
            // step. With f = 3, d = 2 and reordered times 0, 1, 2, 3, 4, the decoding times are 0,
            // 1, 2, then 3 and 6 from the ring: still strictly rising.
            if (n == 1)
                h->frames.i_dts_first_step = f * fenc->i_reordered_pts;
            fdec->i_dts = n * h->frames.i_dts_first_step / f;
        }
        h->frames.i_prev_reordered_pts[n % d] = f * fenc->i_reordered_pts;
    }
    // zelk_encoder_invalidate_reference compares against this time to ignore requests for pictures
    // from before the last IDR.
    if (fenc->i_type == ZELK_FRAME_IDR)
        h->i_last_idr_pts = fdec->i_pts;
}

// Intra refresh bookkeeping of the picture about to be coded.
void intra_refresh_update(zelk_encoder *h) {
    zelk_frame *fenc = h->fenc, *fdec = h->fdec;
    const int w = h->mb.i_mb_width;
    if (h->sh.i_type == ZELK_SLICE_I) {
        fdec->i_frames_since_refresh = 0;
        h->b_queued_intra_refresh = 0;
        fdec->f_refresh_position = (float)w;
    } else if (h->sh.i_type == ZELK_SLICE_P && h->fref0[0]) {
        // Order counts go up by 2 per picture, so half the difference is the distance in pictures:
        // counts 12 and 8 give 2. The sweep thus keeps its pace when the reference is not the
        // directly preceding picture.
        const int pocdiff = (fdec->i_poc - h->fref0[0]->i_poc) / 2;
        float position = h->fref0[0]->f_refresh_position;
        int count = h->fref0[0]->i_frames_since_refresh + pocdiff;
        // A new sweep starts when the interval has run out. A queued request can start one sooner,
        // but only once the current sweep has reached the right edge; until then the request stays
        // queued.
        if (count >= h->param.i_keyint || (h->b_queued_intra_refresh && position + 0.5f >= w)) {
            position = 0;
            count = 0;
            h->b_queued_intra_refresh = 0;
            // The flag makes access_unit_headers treat this P picture as a keyframe and write the
            // parameter sets and a recovery point in front of it.
            fenc->b_keyframe = 1;
        }
        fdec->i_frames_since_refresh = count;
        fenc->i_refresh_start_col = fdec->i_refresh_start_col = (int)(position + 0.5f);
        position += (float)(std::max((w - 1) / h->param.i_keyint, 1) * pocdiff);
        fdec->f_refresh_position = position;
        fenc->i_refresh_end_col = fdec->i_refresh_end_col = (int)(position + 0.5f);
    }
}

// Access unit headers and SEI; the header overhead in bytes, or -1.
int access_unit_headers(zelk_encoder *h) {
    zelk_params &p = h->param;
    zelk_frame *fenc = h->fenc;
    zelk_bitstream *bs = &h->out.bs;
    // Starts with the same 5 bytes that close_counted allows per unit, so a picture without any
    // header units still reports 5 bytes, or 40 bits, to rate control.
    int overhead = 5;
    if (p.b_aud) {
        static const int primary[3] = {1, 2, 0};  // P, B, I
        nal_open_unit(h, ZELK_NAL_AUD, ZELK_NAL_PRIORITY_DISPOSABLE);
        bits_write(bs, 3, primary[h->sh.i_type]);
        bits_write_trailing(bs);
        // Flushed like every other unit, so that a NAL callback sees its byte.
        bits_flush(bs);
        if (close_counted(h, &overhead) < 0)
            return -1;
        bits_align_word(bs);
    }
    // Must run before the keyframe test below, because it can turn a P picture into a keyframe.
    if (p.b_intra_refresh)
        intra_refresh_update(h);
    if (fenc->b_keyframe) {
        if (p.b_repeat_headers) {
            nal_open_unit(h, ZELK_NAL_SPS, ZELK_NAL_PRIORITY_HIGHEST);
            sps_serialize(bs, h->sps);
            if (close_counted(h, &overhead) < 0)
                return -1;
            bits_align_word(bs);
            nal_open_unit(h, ZELK_NAL_PPS, ZELK_NAL_PRIORITY_HIGHEST);
            pps_serialize(bs, h->pps);
            if (close_counted(h, &overhead) < 0)
                return -1;
            bits_align_word(bs);
            // The version message goes out once, with the first input picture, and only when
            // headers are repeated in the stream. Otherwise the caller gets it from
            // zelk_encoder_headers.
            if (fenc->i_frame == 0) {
                nal_open_unit(h, ZELK_NAL_SEI, ZELK_NAL_PRIORITY_DISPOSABLE);
                if (version_sei_emit(h, bs) < 0)
                    return -1;
                if (close_counted(h, &overhead) < 0)
                    return -1;
                bits_align_word(bs);
            }
        }
        if (fenc->i_type != ZELK_FRAME_IDR) {
            const int cnt = p.i_open_gop ? 0 : std::min(h->mb.i_mb_width - 1, p.i_keyint) + p.i_bframes;
            nal_open_unit(h, ZELK_NAL_SEI, ZELK_NAL_PRIORITY_DISPOSABLE);
            recovery_point_sei_emit(h, bs, cnt);
            if (close_counted(h, &overhead) < 0)
                return -1;
            bits_align_word(bs);
        }
    }
    if (h->sps->vui.b_pic_struct_present || h->sps->vui.b_nal_hrd_parameters_present) {
        nal_open_unit(h, ZELK_NAL_SEI, ZELK_NAL_PRIORITY_DISPOSABLE);
        pic_timing_sei_write(bs, h->sps, fenc->i_cpb_delay, fenc->i_dpb_output_delay, fenc->i_pic_struct);
        if (close_counted(h, &overhead) < 0)
            return -1;
        bits_align_word(bs);
    }
    return overhead;
}

// Chooses, for each list 0 reference, the luma plane that motion search reads: the reference's own
// plane by default, or a weighted copy if a P slice has a real weight for it. A null
// weight_functions marks an entry as unweighted.
void weights_setup(zelk_encoder *h) {
    zelk_frame *fenc = h->fenc;
    for (int i = 0; i < h->i_ref0; i++)
        fenc->weighted_planes[i] = h->fref0[i]->filtered[0];
    fenc->i_weighted_rows = 0;
    // With MBAFF the count is doubled, as each frame in the list also stands for its two fields.
    // Every entry is cleared, since the header structure still holds weights from an earlier
    // picture.
    for (int i = 0; i < (h->i_ref0 << h->sh.b_mbaff); i++)
        for (int j = 0; j < 3; j++)
            h->sh.weight[i][j].weight_functions = nullptr;
    h->sh.weight[0][0].i_denom = 0;
    if (h->sh.i_type != ZELK_SLICE_P || h->param.analyse.i_weightp <= 0)
        return;
    h->sh.weight[0][1].weight_functions = h->sh.weight[0][2].weight_functions = nullptr;
    int denom = -1, k = 0;
    for (int i = 0; i < h->i_ref0; i++) {
        zelk_weight *w = &fenc->weight[i][0];
        if (!w->weight_functions)
            continue;
        h->sh.weight[i][0] = *w;
        // A scale equal to 1 << denominator with no offset changes nothing, for example 32 with a
        // denominator of 5. Such a weight is dropped, so it costs neither header bits nor a
        // buffer.
        if (w->i_scale == 1 << w->i_denom && w->i_offset == 0) {
            h->sh.weight[i][0].weight_functions = nullptr;
            continue;
        }
        // H.264 sends one luma denominator per slice. The first real weight sets it, in entry 0
        // even if reference 0 is itself unweighted, and the checks below demand that later weights
        // share it.
        if (denom < 0)
            denom = h->sh.weight[0][0].i_denom = w->i_denom;
        ZELK_CHECK(std::clamp(denom, 0, 7) == denom);
        ZELK_CHECK(h->sh.weight[i][0].i_denom == denom);
        ZELK_CHECK(std::clamp(h->sh.weight[i][0].i_scale, 0, 127) == h->sh.weight[i][0].i_scale);
        ZELK_CHECK(std::clamp(h->sh.weight[i][0].i_offset, -128, 127) == h->sh.weight[i][0].i_offset);
        uint8_t *buffer = h->mb.weighted_planes[k++];
        if (!buffer)
            continue;
        const int pad_y = 32 << h->param.b_interlaced;
        const int stride = h->fref0[i]->i_stride[0];
        // Skips the top and left padding, so that the pointer addresses the picture's first sample
        // just as filtered[0] does. The padding is weighted as well, which keeps motion vectors
        // that point outside the picture consistent.
        fenc->weighted_planes[i] = buffer + pad_y * stride + 32;
        // With frame threads the reference is still being coded: its rows are weighted as
        // the analysis waits for them.
        if (h->i_thread_frames > 1)
            continue;
        const int height = h->fref0[i]->i_lines[0] + 2 * pad_y;
        plane_apply_weight(h, buffer, stride, h->fref0[i]->filtered[0] - pad_y * stride - 32, stride,
                           h->fref0[i]->i_width[0] + 64, height, &h->sh.weight[i][0]);
        fenc->i_weighted_rows = height;
    }
    // Copying an identity weight for reference 0 may have left its denominator behind. With no
    // real weight in the slice it goes back to 0.
    if (denom < 0)
        h->sh.weight[0][0].i_denom = 0;
}

// Frame threads: cur takes over the picture bookkeeping of prev, the context that started
// the previous picture and may still be coding it. Only what the caller's thread writes is
// read from prev: its coding job owns the coder, the macroblock state, the per-picture
// statistics and the writer.
void frame_thread_sync(zelk_encoder *cur, zelk_encoder *prev) {
    // New holds are taken before cur's old ones are dropped. A frame that both contexts refer to
    // therefore never falls to zero in between and cannot return to the pool while it is needed.
    // The same order protects fdec below.
    for (zelk_frame **f = prev->frames.reference; *f; f++)
        (*f)->i_reference_count.fetch_add(1, std::memory_order_relaxed);
    for (zelk_frame **f = cur->frames.reference; *f; f++)
        frame_release_unused(prev, *f);
    prev->fdec->i_reference_count.fetch_add(1, std::memory_order_relaxed);
    frame_release_unused(prev, cur->fdec);
    reference_lists_release(cur);

    cur->param = prev->param;
    // Copies the reference pointers as well. The holds added above belong to these copies, so the
    // old list had to be released before this line.
    cur->frames = prev->frames;
    cur->i_frame = prev->i_frame;
    cur->i_frame_num = prev->i_frame_num;
    cur->i_nal_type = prev->i_nal_type;
    cur->i_nal_ref_idc = prev->i_nal_ref_idc;
    cur->i_disp_fields = prev->i_disp_fields;
    cur->i_disp_fields_last_frame = prev->i_disp_fields_last_frame;
    cur->i_prev_duration = prev->i_prev_duration;
    cur->i_coded_fields = prev->i_coded_fields;
    cur->i_cpb_delay = prev->i_cpb_delay;
    cur->i_coded_fields_lookahead = prev->i_coded_fields_lookahead;
    cur->i_cpb_delay_lookahead = prev->i_cpb_delay_lookahead;
    cur->b_queued_intra_refresh = prev->b_queued_intra_refresh;
    cur->i_last_idr_pts = prev->i_last_idr_pts;
    cur->i_idr_pic_id = prev->i_idr_pic_id;
    cur->i_dts_compress_factor = prev->i_dts_compress_factor;
    cur->i_chroma_qp_offset = prev->i_chroma_qp_offset;
    cur->i_first_pts = prev->i_first_pts;
    cur->chroma_qp_table = prev->chroma_qp_table;
    // The removals of prev's picture are carried out when cur's picture starts.
    cur->sh.i_mmco_command_count = prev->sh.i_mmco_command_count;
    cur->sh.i_mmco_drop_oldest = prev->sh.i_mmco_drop_oldest;
    memcpy(cur->sh.mmco, prev->sh.mmco, sizeof(cur->sh.mmco));
    // Read by the bi-prediction weights and the weight set-up before the header is filled.
    cur->sh.b_mbaff = prev->sh.b_mbaff;
    cur->sh.i_delta_poc_bottom = prev->sh.i_delta_poc_bottom;
    cur->fenc = nullptr;
    cur->fdec = prev->fdec;
    mb_kept_settings_copy(&cur->mb, &prev->mb);
    cur->pixel_ops = prev->pixel_ops;
    stats_totals_copy(&cur->stat, &prev->stat);
}

int encode_picture(zelk_encoder *h, zelk_encoder *oldest, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_in,
                   zelk_picture *pic_out);

}  // namespace

int zelk_encoder_encode(zelk_encoder *h, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_in,
                        zelk_picture *pic_out) {
    *pp_nal = nullptr;
    *pi_nal = 0;
    if (const char *missing = mb_layer_missing(h)) {
        library_log(h, ZELK_LOG_ERROR, "encode: the macroblock layer is incomplete (%s is not provided)\n", missing);
        return -1;
    }
    zelk_encoder *oldest = h;
    if (h->i_thread_frames > 1) {
        const int n = h->i_thread_frames;
        // The contexts form a ring. With n = 3 and index 0, context 0 took the last picture, 1
        // takes this one, and 2 has been running longest and is the one to be finished by this
        // call.
        zelk_encoder *prev = h->thread[h->i_thread_index];
        h->i_thread_index = (h->i_thread_index + 1) % n;
        zelk_encoder *cur = h->thread[h->i_thread_index];
        oldest = h->thread[(h->i_thread_index + 1) % n];
        if (cur != prev)
            frame_thread_sync(cur, prev);
        ratecontrol_pass_to_next_thread(cur, prev, oldest);
        // Comes after the sync, which would overwrite the new settings with prev's, and after rate
        // control's state has been passed on, since the hand-over may reconfigure it.
        encoder_reconfigure_hand_over(h->thread[0], cur);
        h = cur;
    }
    return encode_picture(h, oldest, pp_nal, pi_nal, pic_in, pic_out);
}

namespace {

int encode_picture(zelk_encoder *h, zelk_encoder *oldest, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_in,
                   zelk_picture *pic_out) {
    zelk_params &p = h->param;
    // MXCSR is a per-thread register, so the setting has to be made on the calling thread, which
    // codes the picture itself when there are no frame threads.
    if (h->i_thread_frames == 1 && (p.cpu & ZELK_CPU_SSEMISALIGN))
        mxcsr_enable_misaligned_sse();

    if (reference_update(h) < 0)
        return -1;

    if (!pic_in) {
        lookahead_stop(h);
    } else {
        if (accept_picture(h, pic_in) < 0)
            return -1;
        // Nothing can come out until enough pictures are buffered. With i_delay 40 and one frame
        // thread, the first 40 calls return 0 bytes and the 41st goes on.
        if (h->frames.i_input <= h->frames.i_delay + 1 - h->i_thread_frames) {
            pic_out->i_type = ZELK_FRAME_AUTO;
            // The removal commands belonged to the previous picture and reference_update has dealt
            // with them. As no new picture is started, they are cleared so that the next call does
            // not find them again.
            h->sh.i_mmco_command_count = 0;
            return 0;
        }
    }

    h->i_frame++;
    if (!h->frames.current[0])
        lookahead_pull_frames(h);
    if (!h->frames.current[0] && lookahead_drained(h)) {
        h->sh.i_mmco_command_count = 0;
        return encoder_frame_end(h, oldest, pp_nal, pi_nal, pic_out);
    }
    if (!h->frames.current[0]) {
        // The lookahead still holds pictures but has not decided on any, so no picture is started
        // and the count is taken back. With frame threads the oldest context may still have one to
        // deliver.
        h->i_frame--;
        h->sh.i_mmco_command_count = 0;
        if (oldest != h)
            return encoder_frame_end(h, oldest, pp_nal, pi_nal, pic_out);
        pic_out->i_type = ZELK_FRAME_AUTO;
        return 0;
    }

    zelk_frame *fenc = h->fenc = frame_list_shift(h->frames.current);
    if (h->i_frame == h->i_thread_frames - 1)
        h->i_first_pts = fenc->i_reordered_pts;
    // Applied before anything below reads a setting; p refers to h->param, so it sees the new
    // values. They are copied, which allows the release right afterwards. If validation refuses
    // them, the picture is coded with the settings already in force.
    if (fenc->param) {
        zelk_params *fp = fenc->param;
        encoder_reconfigure_context(h, fp);
        if (fp->release_callback)
            fp->release_callback(fp);
        fenc->param = nullptr;
    }

    if (fenc->i_type != ZELK_FRAME_IDR && fenc->i_type != ZELK_FRAME_I) {
        int valid = 0;
        for (zelk_frame **f = h->frames.reference; *f; f++)
            valid += !(*f)->b_corrupt;
        // Without a single intact reference, because the list is empty or all of it was
        // invalidated, inter prediction is impossible and the picture becomes an IDR.
        if (!valid) {
            fenc->b_keyframe = 1;
            fenc->i_type = ZELK_FRAME_IDR;
        }
    }
    if (fenc->b_keyframe) {
        h->frames.i_last_keyframe = fenc->i_frame;
        if (fenc->i_type == ZELK_FRAME_IDR) {
            h->i_frame_num = 0;
            h->frames.i_last_idr = fenc->i_frame;
        }
    }
    h->sh.i_mmco_command_count = 0;
    h->sh.i_mmco_drop_oldest = 0;
    h->b_ref_reorder[0] = h->b_ref_reorder[1] = 0;
    // Two order counts per frame leave room for both fields: input frame 13 after an IDR at 10
    // gets 6. The max covers the time before the first IDR, when i_last_idr may be negative.
    fenc->i_poc = h->fdec->i_poc = 2 * (fenc->i_frame - std::max(h->frames.i_last_idr, 0));

    picture_kind(h);
    timestamps(h);
    reference_build_lists(h, h->fdec->i_poc);

    const int contexts = p.b_sliced_threads ? p.i_threads : 1;
    for (int i = 0; i < contexts; i++) {
        zelk_encoder *t = p.b_sliced_threads ? h->thread[i] : h;
        bits_init(&t->out.bs, t->out.bitstream, t->out.i_bitstream);
        t->out.i_nal = 0;
    }
    // Written before rate control starts the picture, which needs the header size in bits to
    // budget the rest.
    const int overhead = access_unit_headers(h);
    if (overhead < 0)
        return -1;

    ratecontrol_frame_start(h, fenc->i_qp_plus1, 8 * overhead);
    const int qp = ratecontrol_frame_qp(h);
    h->fdec->i_qp_plus1 = qp + 1;

    if (p.rc.b_stat_read && h->sh.i_type != ZELK_SLICE_I) {
        // Only the active entries after the first move: what the list building found out of
        // the decoder's default order (over every reference, and removals) still holds.
        ratecontrol_reorder_refs(h);
        int reorder = h->b_ref_reorder[0];
        for (zelk_frame **f = h->frames.reference; *f; f++)
            reorder |= (*f)->b_corrupt;
        // For P slices the default order is falling frame_num, for B slices falling order count in
        // list 0. A rising pair means the order must be sent: frame numbers 7, 5, 6 trip on 5 < 6.
        for (int i = 1; i < h->i_ref0 && !reorder; i++)
            reorder = h->sh.i_type == ZELK_SLICE_P ? h->fref0[i - 1]->i_frame_num < h->fref0[i]->i_frame_num
                                                    : h->fref0[i - 1]->i_poc < h->fref0[i]->i_poc;
        h->b_ref_reorder[0] = reorder;
    }
    if (h->i_ref0 > 0)
        h->fdec->i_poc_l0_ref0 = h->fref0[0]->i_poc;
    if (h->sh.i_type == ZELK_SLICE_B)
        h->mb_layer.bipred_weights_compute(h);
    weights_setup(h);

    const int idr_pic_id = h->i_nal_type == ZELK_NAL_SLICE_IDR ? h->i_idr_pic_id : -1;
    // Two IDR pictures in a row must carry different ids, so the id alternates between two values.
    if (idr_pic_id >= 0)
        h->i_idr_pic_id ^= 1;
    slice_header_fill(h, &h->sh, h->sps, h->pps, idr_pic_id, h->i_frame_num, qp);
    // At least one active entry is stated, as the syntax codes the count minus one. The override
    // is set only if a count differs from the PPS default, and list 1 matters for B slices alone.
    if (idr_pic_id < 0) {
        h->sh.i_num_ref_idx_l0_active = std::max(h->i_ref0, 1);
        h->sh.i_num_ref_idx_l1_active = std::max(h->i_ref1, 1);
        h->sh.b_num_ref_idx_override =
            h->sh.i_num_ref_idx_l0_active != h->pps->i_num_ref_idx_l0_default_active ||
            (h->sh.i_type == ZELK_SLICE_B &&
             h->sh.i_num_ref_idx_l1_active != h->pps->i_num_ref_idx_l1_default_active);
    }
    h->fdec->i_frame_num = h->sh.i_frame_num;
    if (h->sps->i_pic_order_cnt_type == 0) {
        h->sh.i_poc_lsb = h->fdec->i_poc;
        // The smaller of the two field counts is the frame's own. With bottom field first and an
        // order count of 6, the top field is sent as 7 and the delta of -1 brings the bottom field
        // to 6.
        if (p.b_interlaced) {
            h->sh.i_delta_poc_bottom = p.b_tff ? 1 : -1;
            if (!p.b_tff)
                h->sh.i_poc_lsb = h->fdec->i_poc + 1;
        } else {
            h->sh.i_delta_poc_bottom = 0;
        }
    }

    h->mb_layer.mb_frame_setup(h);
    // The number advances only after a reference picture, and only once this picture's header has
    // taken its value.
    if (h->i_nal_ref_idc)
        h->i_frame_num++;
    h->i_thread_row_start = 0;
    h->i_thread_row_end = h->mb.i_mb_height;
    if (h->i_thread_frames > 1) {
        frame_thread_encode_start(h);
    } else if (p.b_sliced_threads) {
        if (sliced_threads_encode(h) < 0)
            return -1;
    } else if (frame_slices_encode(h) < 0) {
        return -1;
    }
    // With frame threads this finishes the oldest context's picture, not the one just started;
    // otherwise oldest and h are the same context.
    return encoder_frame_end(h, oldest, pp_nal, pi_nal, pic_out);
}

}  // namespace
