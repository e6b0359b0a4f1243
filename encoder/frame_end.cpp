// The frame end: packaging, rate-control end, filler, output picture, statistics and the
// reconstruction dump of a finished picture.
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/frame_pool.h"
#include "common/slice_type.h"
#include "common/thread_pool.h"
#include "encoder/encode.h"
#include "encoder/nal.h"
#include "encoder/reference.h"
#include "encoder/sei.h"
#include "encoder/services.h"
#include "encoder/slice.h"
#include "encoder/statistics.h"

namespace zelk {

namespace {

// Writes the reconstruction at its display position in the dump file.
void dump_reconstruction(zelk_encoder *h, zelk_frame *fdec) {
    // Planes go out in the order Y, U, V, though the frame holds chroma interleaved; each row is
    // cut to the picture width so stride padding stays out of the file.
    const zelk_params &p = h->param;
    // Mode r+b keeps what other pictures have already written and needs the file to exist;
    // zelk_encoder_open creates it empty.
    FILE *f = fopen(p.psz_dump_yuv, "r+b");
    if (!f)
        return;
    // The cast comes first so the product and the later offset are computed in 64 bits. A
    // 1920x1080 picture takes 3110400 bytes, so i_frame 2 starts at byte 6220800 whatever order
    // pictures finish in.
    const int64_t frame_size = (int64_t)p.i_width * p.i_height * 3 / 2;
    if (fseeko(f, (off_t)(fdec->i_frame * frame_size), SEEK_SET) == 0) {
        for (int y = 0; y < p.i_height; y++)
            fwrite(fdec->plane[0] + y * fdec->i_stride[0], 1, p.i_width, f);
        // The de-interleave kernels store whole 16-byte blocks: each half row is rounded up
        // to 16 bytes, plus one block of slack.
        const int cw = p.i_width / 2, ch = p.i_height / 2;
        // For a 360x288 picture cw is 180 and ch 144: row is 192 + 16 = 208 and need is 2 * 208 *
        // 144 + 16 = 59920 bytes.
        const int row = ((cw + 15) & ~15) + 16;
        const int need = 2 * row * ch + 16;
        // The buffer stays with the context and only grows. If the allocation fails its size is
        // set to 0, so the next picture tries again and this one gets luma only.
        if (h->i_dump_row_buffer < need) {
            mem_free(h->dump_row_buffer);
            h->dump_row_buffer = (uint8_t *)mem_alloc(need);
            h->i_dump_row_buffer = h->dump_row_buffer ? need : 0;
        }
        if (h->dump_row_buffer) {
            uint8_t *u = h->dump_row_buffer, *v = u + row * ch;
            h->mc_ops.plane_deinterleave_uv(u, row, v, row, fdec->plane[1], fdec->i_stride[1], cw, ch);
            for (int y = 0; y < ch; y++)
                fwrite(u + y * row, 1, cw, f);
            for (int y = 0; y < ch; y++)
                fwrite(v + y * row, 1, cw, f);
        }
    }
    fclose(f);
}

}  // namespace

// Finishes the picture held by context t, while h supplies the thread pool, the log and the list
// of contexts. Returns the packaged size in bytes including filler, 0 when t has no picture to
// deliver, or -1 on failure.
int encoder_frame_end(zelk_encoder *h, zelk_encoder *t, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_out) {
    zelk_params &p = t->param;
    if (t->b_thread_active) {
        // Cleared before the wait, so a failed job is not waited for a second time.
        t->b_thread_active = 0;
        if (thread_pool_wait(h->threadpool, t))
            return -1;
    }
    // No NAL records means nothing was coded in t yet, which is normal while the encoder is still
    // filling its delay.
    if (!t->out.i_nal) {
        pic_out->i_type = ZELK_FRAME_AUTO;
        return 0;
    }
    mmx_state_clear();
    // The buffering period message is written behind the slices already in the bitstream, then its
    // record is moved to the front. Only records move; nal_package later copies the payloads in
    // record order.
    if (t->fenc->b_keyframe && t->sps->vui.b_nal_hrd_parameters_present) {
        hrd_cpb_initial_delay(t);
        bits_align_word(&t->out.bs);
        nal_open_unit(t, ZELK_NAL_SEI, ZELK_NAL_PRIORITY_DISPOSABLE);
        buffering_period_sei_emit(t, &t->out.bs);
        if (nal_close_unit(t) < 0)
            return -1;
        // Move it in front of the first unit that is not a delimiter or parameter set.
        zelk_nal bp = t->out.nal[t->out.i_nal - 1];
        int pos = 0;
        // With AUD, SPS, PPS, SEI, slice and the new unit, pos stops at 3, two records shift up by
        // one and the message lands before the other SEI. The bound keeps pos from passing the new
        // unit itself.
        while (pos < t->out.i_nal - 1 &&
               (t->out.nal[pos].i_type == ZELK_NAL_AUD || t->out.nal[pos].i_type == ZELK_NAL_SPS ||
                t->out.nal[pos].i_type == ZELK_NAL_PPS))
            pos++;
        memmove(&t->out.nal[pos + 1], &t->out.nal[pos], (t->out.i_nal - 1 - pos) * sizeof(zelk_nal));
        t->out.nal[pos] = bp;
    }
    int size = nal_package(t, 0);
    if (size < 0)
        return -1;

    zelk_frame *fenc = t->fenc, *fdec = t->fdec;
    pic_out->i_type = fenc->i_type;
    pic_out->i_qp_plus1 = fdec->i_qp_plus1;  // the returned picture's, not the one just started
    pic_out->b_keyframe = fenc->b_keyframe;
    pic_out->i_pts = fdec->i_pts;
    pic_out->i_dts = fdec->i_dts;
    if (pic_out->i_pts < pic_out->i_dts)
        library_log(h, ZELK_LOG_WARNING, "invalid DTS: PTS is less than DTS\n");
    pic_out->image.i_csp = ZELK_CSP_NV12;
    pic_out->image.i_plane_count = fdec->i_plane_count;
    // The output picture gets pointers into the reconstruction frame; no samples are copied here.
    for (int i = 0; i < 2; i++) {
        pic_out->image.i_stride[i] = fdec->i_stride[i];
        pic_out->image.plane[i] = fdec->plane[i];
    }

    int filler = 0;
    // Rate control is told through thread[0] which context is ending, since t may be any of the
    // frame threads.
    for (int i = 0; i < t->i_thread_frames; i++)
        if (h->thread[i] == t)
            h->thread[0]->i_rc_end_thread = i;
    // The size is passed in bits and covers everything packaged so far; filler comes back as the
    // number of bytes still to be added.
    if (ratecontrol_end(t, 8 * size, &filler) < 0) {
        frame_release_unused(h, fenc);
        t->fenc = nullptr;
        return -1;
    }
    pic_out->hrd_timing = fenc->hrd_timing;

    const int unit_overhead = filler_unit_overhead(p.b_annexb);
    // One unit may not hold all the filler when i_slice_max_size limits it, so units are added
    // until the packaged bytes cover the request. The last one may take filler below zero, which
    // also ends the loop.
    while (filler > 0) {
        const int n = filler_unit_bytes(filler, unit_overhead, p.i_slice_max_size);
        zelk_bitstream *bs = &t->out.bs;
        bits_align_word(bs);
        // The unit must fit in what is left of the raw buffer.
        while (bs->p_end - bs->p < n + 64)
            if (bitstream_grow(t) < 0)
                return -1;
        nal_open_unit(t, ZELK_NAL_FILLER, ZELK_NAL_PRIORITY_DISPOSABLE);
        filler_data_emit(t, bs, n);
        if (nal_close_unit(t) < 0)
            return -1;
        // Packages just the new record; repeating the earlier ones would escape their payloads
        // twice.
        const int added = nal_package(t, t->out.i_nal - 1);
        if (added < 0)
            return -1;
        size += added;
        filler -= added;
    }

    *pp_nal = t->out.nal;
    *pi_nal = t->out.i_nal;
    // The caller already has the count, and the records stay in place; the next picture coded in t
    // starts again at record 0.
    t->out.i_nal = 0;
    if (t->mb_layer.denoise_offsets_update)
        t->mb_layer.denoise_offsets_update(t);

    // The running totals live in thread[0]; the calling context codes the next picture.
    zelk_encoder *main = h->thread[0];
    if (t != main)
        stats_totals_copy(&t->stat, &main->stat);
    // The totals are brought into t, updated there with the size including filler, and copied
    // back, so the order of these copies matters.
    stats_frame_end(t, t->sh.i_type, size);
    if (t != main)
        stats_totals_copy(&main->stat, &t->stat);
    if (h != t)
        stats_totals_copy(&h->stat, &t->stat);
    reference_lists_release(t);
    if (p.psz_dump_yuv)
        dump_reconstruction(t, fdec);
    frame_release_unused(h, fenc);
    // Cleared so that the released source frame cannot be released again through t.
    t->fenc = nullptr;
    return size;
}

}  // namespace zelk
