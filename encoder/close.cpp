// zelk_encoder_close: the closing statistics, rate control's report, and the release of
// everything the encoder owns. Failed opens use the same release.
#include "common/common.h"
#include "common/cqm.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "common/frame_pool.h"
#include "common/run_slots.h"
#include "common/thread_pool.h"
#include "encoder/open.h"
#include "encoder/reference.h"
#include "encoder/services.h"
#include "encoder/statistics.h"

namespace zelk {

namespace {

// Drops the context's hold on its references and its reconstruction frame.
void release_frame_state(zelk_encoder *h) {
    for (zelk_frame **f = h->frames.reference; *f; f++) {
        ZELK_CHECK((*f)->i_reference_count > 0);
        if (--(*f)->i_reference_count == 0)
            frame_destroy(*f);
        *f = nullptr;
    }
    if (h->fdec) {
        ZELK_CHECK(h->fdec->i_reference_count > 0);
        if (--h->fdec->i_reference_count == 0)
            frame_destroy(h->fdec);
        h->fdec = nullptr;
    }
}

}  // namespace

void encoder_release(zelk_encoder *h) {
    if (!h)
        return;
    // Threads first: nothing may still read the context.
    if (h->i_open_done & OPEN_LOOKAHEAD)
        lookahead_destroy(h);
    h->i_open_done &= ~OPEN_LOOKAHEAD;
    if (h->threadpool) {
        thread_pool_delete(h->threadpool);
        h->threadpool = nullptr;
    }
    run_slots_destroy(h->run_slots);
    h->run_slots = nullptr;
    if ((h->i_open_done & OPEN_RATECONTROL))
        ratecontrol_close(h);
    h->i_open_done &= ~OPEN_RATECONTROL;
    // Sliced-thread contexts own only their bitstream, NAL records and thread buffers;
    // frame-thread contexts also their reconstruction, references and macroblock arrays.
    for (int i = h->i_thread_contexts; i >= 1; i--) {
        zelk_encoder *t = h->thread[i];
        if (t->b_frame_thread_context) {
            reference_lists_release(t);
            release_frame_state(t);
            if (h->mb_layer.mb_arrays_alloc && h->mb_layer.mb_arrays_free)
                h->mb_layer.mb_arrays_free(t);
        }
        if (h->mb_layer.mb_thread_buffers_free)
            h->mb_layer.mb_thread_buffers_free(t, false);
        mem_free(t->out.bitstream);
        mem_free(t->out.nal);
        mem_free(t->dump_row_buffer);
        mem_free(t);
        h->thread[i] = nullptr;
    }
    h->i_thread_contexts = 0;

    mem_free(h->psz_stat_out_owned);
    mem_free(h->psz_stat_in_owned);
    quant_tables_delete(h);
    mem_free(h->out.nal_buffer);
    if ((h->i_open_done & OPEN_COST_TABLES) && h->mb_layer.analysis_cost_tables_free)
        h->mb_layer.analysis_cost_tables_free(h);

    reference_lists_release(h);
    release_frame_state(h);
    if (h->frames.current) {
        frame_list_delete(h->frames.current);
        h->frames.current = nullptr;
    }
    frame_pool_delete(h->frames.unused[0]);
    frame_pool_delete(h->frames.unused[1]);
    frame_pool_delete(h->frames.blank_unused);
    if ((h->i_open_done & OPEN_MB_ARRAYS) && h->mb_layer.mb_arrays_free)
        h->mb_layer.mb_arrays_free(h);
    if ((h->i_open_done & OPEN_MB_THREAD_BUFFERS) && h->mb_layer.mb_thread_buffers_free)
        h->mb_layer.mb_thread_buffers_free(h, false);
    mem_free(h->dump_row_buffer);
    mem_free(h->out.bitstream);
    mem_free(h->out.nal);
    mem_free(h->headers.bitstream);
    mem_free(h->headers.nal);
    mem_free(h);
}

}  // namespace zelk

using namespace zelk;

void zelk_encoder_close(zelk_encoder *h) {
    if (!h)
        return;
    if (h->i_open_done & OPEN_LOOKAHEAD)
        lookahead_destroy(h);
    h->i_open_done &= ~OPEN_LOOKAHEAD;
    if (h->i_thread_frames > 1) {
        // Pictures still in flight are coded to the end and dropped.
        thread_pool_delete(h->threadpool);
        h->threadpool = nullptr;
        for (int i = 0; i < h->i_thread_frames; i++) {
            zelk_encoder *t = h->thread[i];
            if (!t->b_thread_active)
                continue;
            t->b_thread_active = 0;
            ZELK_CHECK(t->fenc->i_reference_count == 1);
            frame_destroy(t->fenc);
            t->fenc = nullptr;
            t->out.i_nal = 0;
        }
        // Rate control's closing report reads the main context's record.
        zelk_encoder *last_start = h->thread[h->i_thread_index];
        zelk_encoder *last_end = h->thread[h->i_rc_end_thread];
        ratecontrol_pass_to_next_thread(h, last_start, h);
        ratecontrol_pass_to_next_thread(last_end, last_end, h);
        h->i_frame = last_start->i_frame + 1 - h->i_thread_frames;
    }
    h->i_frame++;
    stats_print_summary(h);
    encoder_release(h);
}
