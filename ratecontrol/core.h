// Rate control: picture and macroblock quantisers for constant QP, CRF and ABR, the bits
// predictors, the hand-over between frame and slice threads, and adaptive quantisation.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/common.h"

namespace zelk {

struct zelk_frame;

// Bits of something with complexity c at qscale q: (coefficient * c + constant) / (q * weight_sum).
struct zelk_bits_predictor {
    double coefficient;
    double weight_sum;
    double decay;
    double constant;
};

// One first-pass frame (second pass).
struct zelk_rc_entry {
    int32_t i_slice_type;
    int32_t i_frame_type;
    int32_t b_reference;
    double qscale;
    int32_t i_mv_bits;
    int32_t i_tex_bits;
    int32_t i_misc_bits;
    int64_t i_expected_bits;
    double expected_vbv;
    double new_qscale;
    int32_t i_new_qp;
    int32_t i_intra_mbs;
    int32_t i_inter_mbs;
    int32_t i_skip_mbs;
    float f_blurred_complexity;
    char c_direct;
    int16_t i_weight_scale;
    int16_t i_weight_offset;
    int16_t i_weight_denom;
    int32_t ref_use[16];
    int32_t i_ref_use_count;
    int32_t i_duration;
    int32_t i_cpb_duration;
};

// Rate-control state of one thread context.
struct zelk_ratecontrol {
    int32_t b_adaptive;        // QP chosen by rate control (CRF or one-pass ABR)
    int32_t b_second_pass;     // ABR reading first-pass statistics
    int32_t b_vbv;
    int32_t b_vbv_at_max_rate;
    double fps;
    double bitrate;            // bits per second
    double rate_tolerance;
    double qcompress;
    int32_t i_mb_count;
    int32_t i_fixed_qp[3];     // constant QP by slice type (P, B, I)
    zelk_rc_entry *entry;
    int32_t i_qp;
    float f_qp_current;
    float f_qp_sum_rc;
    float f_qp_sum_aq;
    float f_qp_before_vbv;
    int32_t i_forced_qp;       // forced QP + 1, 0 = none

    double vbv_size;
    int64_t i_vbv_fill_exact;  // bits x time scale, authoritative in thread 0's record
    double vbv_fill;
    double vbv_rate_per_frame;
    double vbv_max_rate;
    zelk_bits_predictor *predictors;  // 5 x (slice threads + 1): slice type + 5k
    int32_t b_single_frame_vbv;
    double crf_max_increment;

    int32_t i_frame_satd;
    double last_rate_eq;
    double complexity_sum;
    double expected_bits_sum;
    double target_bits_window;
    double window_decay;
    double recent_complexity_sum;
    double recent_complexity_count;
    double crf_factor;
    double ip_qp_offset;
    double pb_qp_offset;

    FILE *stats_out;
    char *stats_out_temp_name;
    FILE *mbtree_out;
    char *mbtree_out_temp_name;
    char *mbtree_out_name;
    FILE *mbtree_in;
    int32_t num_entries;
    zelk_rc_entry *entries;

    double last_qscale;
    double last_qscale_by_type[3];
    int32_t i_last_anchor_type;  // slice type of the last non-B frame, -1 none
    double p_qp_accum;
    double p_qp_accum_weight;
    double p_qp_accum_weight_last;
    double qscale_min[3];
    double qscale_max[3];
    double qscale_step;

    int16_t *mbtree_buffer[2];
    int32_t i_mbtree_buffer_pos;
    float f_frame_bits_estimate;
    double frame_bits_max;
    double frame_bits_planned;
    double slice_bits_planned;

    // Slice-thread copies end here.
    zelk_bits_predictor *row_predictor;  // the row predictors of the current slice type
    zelk_bits_predictor row_predictors[3][2];
    zelk_bits_predictor *b_from_p_predictor;
    int32_t i_bframes;
    int32_t i_bframe_bits;

    int32_t i_zone_count;
    zelk_zone *zone_list;
    zelk_zone *zone_prev;

    int32_t i_cpb_initial_delay;   // 90 kHz
    int32_t i_cpb_initial_offset;
    double first_au_removal_time;
    double prev_final_arrival_time;
    int64_t i_hrd_time_divisor;
};

inline double qp_to_qscale(double qp) {
    return 0.85 * std::exp2((qp - 12.0) / 6.0);
}
inline double qscale_to_qp(double qscale) {
    return 6.0 * std::log2(qscale * 1.1764705882352942) + 12.0;
}

// Slice type of a frame type: I for I and IDR frames, B for B and B_REF, P otherwise.
int slice_type_of_frame(int frame_type);

void size_predictor_update(zelk_bits_predictor *p, double q, double c, double bits);
double size_predict(const zelk_bits_predictor *p, double q, double c);

// Encoder open: 0 or -1 (with its own message).
int ratecontrol_init(zelk_encoder *h);
// CRF and VBV/HRD state from the parameters; b_init 1 at open, 0 after a reconfiguration.
void ratecontrol_reconfigure(zelk_encoder *h, int b_init);
// Picture start: forced QP + 1 or 0, bits of the headers sent with the picture.
void ratecontrol_frame_start(zelk_encoder *h, int i_forced_qp, int overhead);
// The picture's QP, rounded and clipped to qpmin..qpmax.
int ratecontrol_frame_qp(zelk_encoder *h);
// QP of the current macroblock (h->mb.i_mb_xy).
int ratecontrol_get_mb_qp(zelk_encoder *h);
// After each macroblock, with its bits.
void ratecontrol_mb_update(zelk_encoder *h, int bits);
// Picture end with the packaged bits: 0 or -1; *filler receives the filler bytes to emit.
int ratecontrol_end(zelk_encoder *h, int bits, int *filler);
void ratecontrol_report(zelk_encoder *h);
void ratecontrol_close(zelk_encoder *h);
// The in-flight size estimate of a record, which its coding thread updates row by row while
// other threads plan from it.
inline float rc_estimate_load(const zelk_ratecontrol *rc) {
    float v;
    __atomic_load(&rc->f_frame_bits_estimate, &v, __ATOMIC_RELAXED);
    return v;
}
inline void rc_estimate_store(zelk_ratecontrol *rc, float v) { __atomic_store(&rc->f_frame_bits_estimate, &v, __ATOMIC_RELAXED); }
// Frame threads: cur takes the frame-start state of prev, next the frame-end state of cur.
void ratecontrol_pass_to_next_thread(zelk_encoder *cur, zelk_encoder *prev, zelk_encoder *next);
// Sliced threads: per-slice copies before the slices, their results folded back after.
void ratecontrol_slices_start(zelk_encoder *h);
void ratecontrol_slices_merge(zelk_encoder *h);
void slice_sizes_normalize(zelk_encoder *h);
// Second pass: reference order and weights of the first pass (0 or -1).
int ratecontrol_reorder_refs(zelk_encoder *h);
void ratecontrol_apply_pass1_weights(zelk_encoder *h, zelk_frame *frame);
// Initial CPB removal delay and offset of a buffering-period SEI.
void hrd_cpb_initial_delay(zelk_encoder *h);

// Quantiser estimate of the current frame (CRF, ABR, second pass).
double frame_qscale_estimate(zelk_encoder *h);
// Qscale of an entry's complexity at a rate factor.
double entry_qscale(zelk_encoder *h, zelk_rc_entry *entry, double rate_factor, int frame_number);
// The qscale after the VBV and the quantiser limits.
double qscale_clip(zelk_encoder *h, int slice_type, double q);

// Adaptive quantisation: AC energy of one macroblock (adds to the frame's luma totals) and
// the offsets and weights of a whole frame, with the caller's offsets or none.
uint32_t aq_mb_energy(zelk_encoder *h, int mb_x, int mb_y, zelk_frame *frame);
void aq_frame_offsets(zelk_encoder *h, zelk_frame *frame, const float *offsets);
// Fixed-point 256 x 2^(-offset/6) of a QP offset.
uint16_t aq_offset_weight(float offset);
// Fast base-2 logarithm of x > 0.
float aq_fast_log2(uint32_t x);
// Its table part alone: log2 of the mantissa, x > 0.
float aq_log2_fraction(uint32_t x);
// Second pass with macroblock-tree statistics: the frame's stored offsets; 0 or non-zero.
int mbtree_read_frame(zelk_encoder *h, zelk_frame *frame, const float *offsets);

}  // namespace zelk
