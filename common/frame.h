// The encoder's internal frame: padded planes, half-pel and half-size planes, per-macroblock
// motion data, lookahead and rate-control data, the reference count and the row counter.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "dsp/mc.h"
#include "zelk.h"

namespace zelk {

// Distance-indexed lookahead arrays hold FRAME_DIST_MAX entries per index (i_bframes + 2 used).
constexpr int FRAME_DIST_MAX = 18;
// Entries of the planned-frame arrays (lookahead maximum 250, plus the terminator).
constexpr int FRAME_PLANNED_MAX = 251;

// Padding of the full-resolution planes: bytes left and right, rows above and below
// (FRAME_PAD_Y doubled for interlaced frames; chroma has half the rows).
constexpr int FRAME_PAD_X = 32;
constexpr int FRAME_PAD_Y = 32;
// Padding around the half-size planes, in bytes and rows.
constexpr int FRAME_PAD_LOWRES = 32;

struct zelk_frame {
    int32_t i_poc;        // -1 at creation
    int32_t i_type;       // ZELK_FRAME_AUTO .. ZELK_FRAME_KEY
    int32_t i_qp_plus1;   // forced or chosen QP + 1 (0 = free)
    int64_t i_pts;        // -1 at creation
    int64_t i_dts;
    int64_t i_input_pts;  // pts exactly as the caller gave it
    int64_t i_reordered_pts;  // in coded order: the pts of the coded position (decoding times)
    int32_t i_duration;   // timing in field units
    int32_t i_cpb_duration;
    int32_t i_cpb_delay;
    int32_t i_dpb_output_delay;
    zelk_params *param;   // parameters to switch to with this frame, or none
    int32_t i_frame;      // input frame number (-1 at creation)
    int32_t i_coded;      // coded-order number
    int32_t i_field_count;  // -1 at creation
    int32_t i_frame_num;    // -1 at creation
    int32_t b_kept_as_ref;
    int32_t i_pic_struct;
    int32_t b_keyframe;
    uint8_t b_fdec;       // 1: reconstruction frame, 0: input frame
    uint8_t b_last_bframe_of_group;
    uint8_t b_aq_pending;  // its quantiser offsets are left to the lookahead thread
    uint8_t i_bframes_after;
    float f_qp_average_rc;
    float f_qp_average_aq;
    int32_t i_poc_l0_ref0;

    // Planes. Chroma is one plane of interleaved U/V pairs; i_width[1] counts pairs.
    int32_t i_plane_count;  // 2
    int32_t i_stride[2];
    int32_t i_width[2];
    int32_t i_lines[2];
    int32_t i_lowres_stride;
    int32_t i_width_lowres;
    int32_t i_lines_lowres;
    uint8_t *plane[2];          // first pixel of luma and of chroma
    uint8_t *filtered[4];       // full-pel luma (= plane[0]), half-pel H, V, centre
    uint8_t *lowres_planes[4];  // half-size luma and its three half-pel planes
    uint16_t *integral;         // integral image of exhaustive search, or none
    uint8_t *buffer[4];         // blocks behind the planes: luma, chroma, unused, integral
    uint8_t *lowres_storage[4]; // block behind the lowres planes (entry 0)
    int16_t *halfpel_scratch;   // row buffer of the half-pel filter (frames with half-pel planes)

    // Weighted prediction.
    zelk_weight weight[ZELK_REF_MAX][3];
    uint8_t *weighted_planes[ZELK_REF_MAX];
    int32_t b_duplicate;      // a weighted duplicate: owns no buffers
    zelk_frame *duplicate_of; // the frame a duplicate stands for; the frame itself otherwise

    // Per-macroblock data of reconstruction frames.
    int8_t *mb_type;
    uint8_t *mb_partition;
    int16_t (*mv[2])[2];      // per 4x4 block; list 1 only with B-frames
    int16_t (*mv16x16)[2];    // per macroblock, mv16x16[-1] is a zero entry
    int8_t *ref[2];           // per 8x8 partition; list 1 only with B-frames
    int32_t i_list_refs[2];
    int32_t ref_pocs[2][ZELK_REF_MAX * 2];
    int32_t inv_ref0_distance[2];

    // Lowres analysis data (lookahead).
    int16_t (*lowres_mv[2][FRAME_DIST_MAX - 1])[2];
    uint16_t *lowres_cost_map[FRAME_DIST_MAX][FRAME_DIST_MAX];
    int32_t *lowres_mv_cost[2][FRAME_DIST_MAX - 1];

    // Lookahead and rate-control data.
    int32_t i_frame_cost[FRAME_DIST_MAX][FRAME_DIST_MAX];
    int32_t i_frame_cost_aq[FRAME_DIST_MAX][FRAME_DIST_MAX];
    int32_t i_rc_satd;
    int32_t i_intra_mb_count[FRAME_DIST_MAX];
    int32_t *row_cost[FRAME_DIST_MAX][FRAME_DIST_MAX];  // per macroblock row
    int32_t *rc_row_cost;
    int32_t *row_bits;        // per macroblock row (reconstruction frames)
    float *row_qp;            // per macroblock row (reconstruction frames)
    float *qp_offset;         // per macroblock (adaptive quantisation)
    float *qp_offset_aq;
    int32_t b_intra_cost_done;
    uint16_t *intra_cost;     // = lowres_cost_map[0][0]
    uint16_t *propagate_cost;
    uint16_t *qscale_weight;
    int32_t b_scene_cut_candidate;
    float weight_cost_ratio[FRAME_DIST_MAX];
    uint64_t plane_sum[3];   // 64-bit: a large bright luma plane exceeds 2^32
    uint64_t plane_ssd[3];
    zelk_hrd_timing hrd_timing;

    // Planned frames of the VBV plan.
    uint8_t planned_type[FRAME_PLANNED_MAX];
    int32_t planned_cost[FRAME_PLANNED_MAX];
    double planned_duration[FRAME_PLANNED_MAX];
    int32_t i_lookahead_field_count;  // -1 at creation
    int32_t i_lookahead_cpb_delay;    // -1 at creation

    // Row progress: reconstructed luma rows that are final; -1 until the first row.
    // Written under mutex; cv is broadcast on every change. A duplicate's rows are
    // those of duplicate_of: wait and signal on duplicate_of, never on a duplicate's copy.
    std::atomic<int32_t> i_lines_completed;
    int32_t i_weighted_rows;  // rows of the weighted reference copies already produced
    std::atomic<int32_t> i_reference_count;  // users of the frame
    pthread_mutex_t mutex;
    pthread_cond_t cv;

    // Intra refresh.
    float f_refresh_position;
    int32_t i_refresh_start_col;  // refreshed macroblock columns, end excluded
    int32_t i_refresh_end_col;
    int32_t i_frames_since_refresh;

    int32_t b_corrupt;  // invalidated by the caller
};

// A new frame for the encoder's geometry (h->mb and h->param): b_fdec selects a
// reconstruction frame, else an input frame. nullptr on any allocation or
// initialisation failure, after releasing what was allocated.
zelk_frame *frame_create(zelk_encoder *h, int b_fdec);
// Releases everything the frame owns (only the record for a duplicate), destroys its
// mutex and condition variable and frees the record. Does nothing for nullptr.
void frame_destroy(zelk_frame *frame);
// Byte copy of a frame record for a weighted duplicate: planes shared, sync state of dst
// left as it was (a duplicate waits on duplicate_of). Sets b_duplicate, duplicate_of and a
// reference count of 1.
void frame_copy_as_duplicate(zelk_frame *dst, const zelk_frame *src);

// Copies the caller's picture into the frame's planes; 0 or -1.
int frame_import_picture(zelk_encoder *h, zelk_frame *frame, const zelk_picture *pic);
// Plane i of a picture, flipped for ZELK_CSP_VFLIP, with its row width checked against the
// stride; 0 or -1.
int picture_plane_check(zelk_encoder *h, const zelk_picture *pic, uint8_t **pix, int *stride, int i,
                        int width_shift, int height_shift);
// Extends an input frame's planes to whole macroblocks.
void frame_pad_to_mb_size(zelk_encoder *h, zelk_frame *frame);

// Border expansion of height rows from pix: pad_x bytes each side, pad_y rows above (pad_top)
// and below (pad_bottom); with b_chroma an element is a U/V pair.
void plane_expand_border(uint8_t *pix, int stride, int width, int height, int pad_x, int pad_y, int pad_top,
                         int pad_bottom, int b_chroma);
// Border expansion behind macroblock row mb_y of a reconstruction (b_end: the last row).
void frame_pad_edges(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end);
// The same without the rows above macroblock row mb_y (they belong to another thread).
void frame_pad_edges_below(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end);
void frame_pad_halfpel_edges(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end);
void frame_pad_lowres_edges(zelk_frame *frame);

// Half-pel planes and integral rows up to macroblock row mb_y.
void frame_halfpel_build(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end);
// Half-size planes of an input frame, border-expanded, with the lookahead costs reset.
void frame_build_lowres(zelk_encoder *h, zelk_frame *frame);

// Weights a plane in 16-row strips through the weight record's 16-wide kernel.
void plane_apply_weight(zelk_encoder *h, uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int width,
                        int height, const zelk_weight *w);

}  // namespace zelk
