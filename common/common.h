// What every part of the library shares: the encoder context.
#pragma once
#include <algorithm>
#include <cstdint>

#include "common/bitstream.h"
#include "common/check.h"
#include "common/log.h"
#include "common/mem.h"
#include "dsp/dct.h"
#include "dsp/deblock.h"
#include "dsp/mc.h"
#include "dsp/nal_escape.h"
#include "dsp/pixel.h"
#include "dsp/predict.h"
#include "dsp/quant.h"
#include "dsp/zigzag.h"
#include "encoder/mb_layer.h"
#include "encoder/set.h"
#include "encoder/slice_header.h"
#include "encoder/statistics.h"
#include "macroblock/cabac.h"
#include "macroblock/state.h"
#include "zelk.h"

namespace zelk {

struct zelk_frame;
struct zelk_frame_pool;
struct zelk_thread_pool;
struct zelk_ratecontrol;
struct zelk_lookahead;
struct zelk_run_slots;
}  // namespace zelk

// The encoder context. It grows with the encoder; the signal-processing tables,
// frames and rate control join it as they are built.
struct zelk_encoder {
    zelk_params param;
    // Thread contexts; thread[0] is the main context, which also owns the
    // packaged-output buffer (out.nal_buffer) shared by all of them.
    zelk_encoder *thread[ZELK_THREAD_MAX + 1];

    // Output: NAL records, raw bitstream buffer and bit writer of this context.
    struct {
        int32_t i_nal;             // records in use
        int32_t i_nals_allocated;  // capacity of nal
        zelk_nal *nal;
        int32_t i_bitstream;       // size of bitstream
        uint8_t *bitstream;        // raw RBSP bytes of this context's units
        zelk::zelk_bitstream bs;
        uint8_t *nal_buffer;       // packaged units (authoritative in thread[0])
        int32_t nal_buffer_size;
    } out;
    // Timing values of the next buffering-period SEI (set by rate control).
    int32_t i_initial_cpb_removal_delay;
    int32_t i_initial_cpb_removal_delay_offset;
    // Frame threads: the pictures in flight, each on a context and a pool thread (half as
    // many again as i_threads, of which i_threads compute at once: run_slots), or 1 with
    // sliced threads (set by validation).
    int32_t i_thread_frames;
    zelk::zelk_run_slots *run_slots;  // shared by the frame contexts, owned by thread[0]
    // Parameter sets: derived once at open.
    zelk::zelk_sps sps_array[1];
    zelk::zelk_sps *sps;
    zelk::zelk_pps pps_array[1];
    zelk::zelk_pps *pps;
    zelk::zelk_mb_state mb;
    // Frame lists and picture bookkeeping. Lists are NULL-terminated pointer arrays.
    struct {
        zelk::zelk_frame **current;       // decided pictures waiting to be coded
        // Pools live apart from the context: its byte copies (frame threads, lookahead) share them.
        zelk::zelk_frame_pool *unused[2];     // recycled input [0] and reconstruction [1] frames
        zelk::zelk_frame_pool *blank_unused;  // recycled weighted-duplicate records
        zelk::zelk_frame *reference[18];  // decoded picture buffer
        int32_t i_last_keyframe;
        int32_t i_last_idr;
        int32_t i_poc_last_open_gop;
        int32_t i_input;
        int32_t i_max_dpb;
        int32_t i_max_ref0;
        int32_t i_max_ref1;
        int32_t i_delay;
        int32_t i_bframe_delay;
        int64_t i_bframe_delay_time;
        int64_t i_dts_first_step;
        int64_t i_prev_reordered_pts[2];
        int64_t i_largest_pts;
        int64_t i_second_largest_pts;
        int32_t b_have_lowres;      // input frames carry half-size planes
        int32_t b_have_sub8x8_esa;  // integral images carry 4x4 sums too
    } frames;
    zelk::zelk_mc_ops mc_ops;
    zelk::zelk_bitstream_ops bitstream_ops;
    // Chroma QP of each luma QP 0..51, chroma offset applied.
    const uint8_t *chroma_qp_table;
    // Quantisation tables by scaling list (CQM_4IY .. CQM_8PY; quant_tables_init): rows of 16
    // entries for the 4x4 lists, 64 for the 8x8 lists; lists with equal contents share one.
    int32_t *dequant_mf[6];   // [qp % 6][n]: dequantisation scales
    int32_t *unquant_mf[6];   // [qp][n]: reciprocal multipliers for trellis
    uint16_t *quant_mf[6];    // [qp][n]: quantisation multipliers
    uint16_t *quant_bias[6];  // [qp][n]: dead-zone rounding terms
    zelk::zelk_dct_ops dct_ops;
    zelk::zelk_zigzag_ops zigzag_ops;
    zelk::zelk_quant_ops quant_ops;
    zelk::zelk_pixel_ops pixel_ops;
    int32_t i_frame;          // frames coded so far
    zelk::zelk_cabac cabac;   // this context's CABAC coder

    // Encoder core: threads, picture bookkeeping, references, slice header, statistics.
    int32_t b_thread_active;     // a job of this context is queued and not collected
    int32_t i_thread_index;      // thread context that codes the next picture
    // Frame threads: a reconfiguration made between pictures waits here (in thread[0]) until
    // the next picture is handed to an idle context.
    int32_t b_reconfig_pending;
    int32_t b_reconfig_ratecontrol;  // the waiting change needs rate control reconfigured
    zelk_params reconfig_param;      // the settings after the change, already validated
    int32_t i_thread_row_start;  // macroblock rows [start, end) this context codes
    int32_t i_thread_row_end;
    zelk::zelk_thread_pool *threadpool;
    int32_t i_thread_contexts;   // thread contexts thread[1..n] made by open
    int32_t b_frame_thread_context;  // owns a reconstruction, references and macroblock arrays
    int32_t i_rc_end_thread;     // thread[0]: index of the context whose frame end ran last
    int32_t i_workers_ready;     // thread[0]: pool workers past their start hook (atomic access)
    int32_t i_frame_num;         // frame_num of the next reference picture
    int32_t i_nal_type;
    int32_t i_nal_ref_idc;
    // Picture timing of the frame-type decision.
    int32_t i_disp_fields;
    int32_t i_disp_fields_last_frame;
    int32_t i_prev_duration;
    int32_t i_coded_fields;
    int32_t i_cpb_delay;
    int32_t i_coded_fields_lookahead;  // the same two for the VBV plan of the lookahead
    int32_t i_cpb_delay_lookahead;
    int32_t b_queued_intra_refresh;
    int64_t i_last_idr_pts;
    int32_t i_idr_pic_id;
    int32_t i_dts_compress_factor;
    int32_t i_chroma_qp_offset;  // chroma_qp_index_offset of the PPS (derived by validation)
    // Motion-vector cost rows by lambda (centred) and their full-pel phases.
    uint16_t *cost_mv[92];
    uint16_t *cost_mv_fpel[92][4];
    zelk::zelk_slice_header sh;
    zelk::zelk_frame *fenc;
    zelk::zelk_frame *fdec;
    int32_t i_ref0;
    zelk::zelk_frame *fref0[ZELK_REF_MAX * 2 + 3];
    int32_t i_ref1;
    zelk::zelk_frame *fref1[ZELK_REF_MAX * 2 + 3];
    int32_t b_ref_reorder[2];
    int64_t i_first_pts;
    // Rate control: this context's record (thread[k]'s is record k of thread[0]'s array).
    zelk::zelk_ratecontrol *rc;
    zelk::zelk_stats stat;
    zelk::zelk_predict_ops predict_ops;
    zelk::zelk_deblock_ops deblock_ops;
    zelk::zelk_lookahead *lookahead;
    zelk::zelk_mb_layer mb_layer;    // the macroblock layer and analysis calls
    uint8_t *dump_row_buffer;        // chroma de-interleave rows of the reconstruction dump
    int32_t i_dump_row_buffer;
    char *psz_stat_out_owned;        // statistics file names owned by the context
    char *psz_stat_in_owned;
    struct {
        uint8_t *bitstream;          // raw bytes of the stream headers (zelk_encoder_headers)
        zelk_nal *nal;               // their records
    } headers;
    int32_t i_open_done;             // OPEN_* bits: what the release half of close undoes

    // Macroblock layer's buffers of this context.
    zelk::zelk_mb_coefs coefs;                    // levels of the current macroblock
    uint8_t *intra_border_rows[2][2];             // [parity][luma, chroma]: unfiltered bottom rows
    uint8_t (*deblock_strength_rows[2])[2][4][4]; // [mb_y & 1]: 32 strengths per macroblock
    void *scratch_buffer;                         // half-pel rows, SSIM sums, exhaustive search, MB-tree row
    alignas(16) uint32_t denoise_sums[2][64];     // [4x4, 8x8]: accumulated coefficient magnitudes
    alignas(16) uint16_t denoise_offsets[2][64];
    uint32_t denoise_counts[2];
};

namespace zelk {
// Thread contexts beside the lookahead's: thread[0 .. n-1]; the lookahead's is thread[n].
inline int thread_context_count(const zelk_encoder *h) {
    return h->i_thread_frames > 1 ? h->i_thread_frames : std::max(1, h->param.i_threads);
}
}  // namespace zelk
