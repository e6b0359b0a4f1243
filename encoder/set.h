// Sequence and picture parameter sets: the records, their derivation from the
// parameters and their RBSP writers.
#pragma once
#include <array>
#include <cstdint>

#include "common/h264_tables.h"
#include "zelk.h"

namespace zelk {

struct zelk_bitstream;

struct zelk_hrd {
    int32_t i_cpb_cnt;
    int32_t i_bit_rate_scale;
    int32_t i_cpb_size_scale;
    int32_t i_bit_rate_value;
    int32_t i_cpb_size_value;
    int32_t i_bit_rate_unscaled;  // bits/s
    int32_t i_cpb_size_unscaled;  // bits
    int32_t b_cbr;
    int32_t i_initial_cpb_removal_delay_length;
    int32_t i_cpb_removal_delay_length;
    int32_t i_dpb_output_delay_length;
    int32_t i_time_offset_length;
};

struct zelk_vui {
    int32_t b_aspect_ratio_info_present;
    int32_t i_sar_width;
    int32_t i_sar_height;
    int32_t b_overscan_info_present;
    int32_t b_overscan_appropriate;
    int32_t b_video_signal_type_present;
    int32_t i_video_format;
    int32_t b_video_full_range;
    int32_t b_colour_description_present;
    int32_t i_colour_primaries;
    int32_t i_transfer_characteristics;
    int32_t i_matrix_coefficients;
    int32_t b_chroma_loc_info_present;
    int32_t i_chroma_sample_loc_type_top;
    int32_t i_chroma_sample_loc_type_bottom;
    int32_t b_timing_info_present;
    uint32_t i_num_units_in_tick;
    uint32_t i_time_scale;
    int32_t b_fixed_frame_rate;
    int32_t b_nal_hrd_parameters_present;
    int32_t b_vcl_hrd_parameters_present;
    zelk_hrd hrd;  // filled by rate control, never by sps_build
    int32_t b_pic_struct_present;
    int32_t b_bitstream_restriction;
    int32_t b_motion_vectors_over_pic_boundaries;
    int32_t i_max_bytes_per_pic_denom;
    int32_t i_max_bits_per_mb_denom;
    int32_t i_log2_max_mv_length_horizontal;
    int32_t i_log2_max_mv_length_vertical;
    int32_t i_num_reorder_frames;
    int32_t i_max_dec_frame_buffering;
};

struct zelk_sps {
    int32_t i_id;
    int32_t i_profile_idc;  // 66, 77, 100 or 244
    int32_t i_level_idc;
    int32_t b_constraint_set0;
    int32_t b_constraint_set1;
    int32_t b_constraint_set2;
    int32_t b_constraint_set3;

    int32_t i_log2_max_frame_num;
    int32_t i_pic_order_cnt_type;  // 0 or 2
    int32_t i_log2_max_pic_order_cnt_lsb;
    // pic_order_cnt_type 1 (written when set, never chosen by sps_build)
    int32_t b_delta_pic_order_always_zero;
    int32_t i_offset_for_non_ref_pic;
    int32_t i_offset_for_top_to_bottom_field;
    int32_t i_num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];

    int32_t i_num_ref_frames;
    int32_t b_gaps_in_frame_num_value_allowed;
    int32_t i_mb_width;
    int32_t i_mb_height;  // frame macroblocks, even when not frame-only
    int32_t b_frame_mbs_only;
    int32_t b_mb_adaptive_frame_field;
    int32_t b_direct_8x8_inference;

    int32_t b_frame_cropping;
    int32_t i_crop_left;    // luma columns
    int32_t i_crop_right;
    int32_t i_crop_top;     // luma rows / (2 - frame_mbs_only)
    int32_t i_crop_bottom;

    int32_t b_vui_parameters_present;
    zelk_vui vui;

    int32_t b_qpprime_y_zero_transform_bypass;
};

// Scaling-list order of zelk_pps::scaling_list and of the quantisation tables.
enum {
    CQM_4IY = 0,  // 4x4 intra luma
    CQM_4PY = 1,  // 4x4 inter luma
    CQM_4IC = 2,  // 4x4 intra chroma
    CQM_4PC = 3,  // 4x4 inter chroma
    CQM_8IY = 4,  // 8x8 intra luma
    CQM_8PY = 5,  // 8x8 inter luma
};

struct zelk_pps {
    int32_t i_id;
    int32_t i_sps_id;
    int32_t b_cabac;
    int32_t b_pic_order_present;
    int32_t i_num_slice_groups;
    int32_t i_num_ref_idx_l0_default_active;
    int32_t i_num_ref_idx_l1_default_active;
    int32_t b_weighted_pred;
    int32_t i_weighted_bipred_idc;  // 0 or 2
    int32_t i_pic_init_qp;
    int32_t i_pic_init_qs;
    int32_t i_chroma_qp_index_offset;
    int32_t b_deblocking_filter_control_present;
    int32_t b_constrained_intra_pred;
    int32_t b_redundant_pic_cnt_present;
    int32_t b_transform_8x8_mode;
    int32_t i_cqm;  // ZELK_CQM_*; non-zero: the PPS carries scaling lists
    // Transposed layout: entry (x, y) at 4x + y (8x + y for 8x8).
    const uint8_t *scaling_list[6];
};

// (sar_width, sar_height, aspect_ratio_idc) for idc 1..13, then (0, 0, 255).
extern const uint8_t sar_idc_table[14][3];

// A list of N x N entries from zig-zag order into the transposed layout.
template <int N>
constexpr std::array<uint8_t, N * N> scan_to_transposed(const uint8_t (&scan)[N * N][2],
                                                        const uint8_t (&zz)[N * N]) {
    std::array<uint8_t, N * N> t{};
    for (int i = 0; i < N * N; i++)
        t[N * scan[i][0] + scan[i][1]] = zz[i];
    return t;
}

// Frame zig-zag scans as indices into the transposed layout.
template <int N>
constexpr std::array<uint8_t, N * N> zigzag_indices(const uint8_t (&scan)[N * N][2]) {
    std::array<uint8_t, N * N> t{};
    for (int i = 0; i < N * N; i++)
        t[i] = (uint8_t)(N * scan[i][0] + scan[i][1]);
    return t;
}
inline constexpr std::array<uint8_t, 16> zigzag4x4 = zigzag_indices<4>(h264::scan_4x4_frame);
inline constexpr std::array<uint8_t, 64> zigzag8x8 = zigzag_indices<8>(h264::scan_8x8_frame);

// The default lists, transposed layout.
inline constexpr std::array<uint8_t, 16> default_4x4_intra =
    scan_to_transposed<4>(h264::scan_4x4_frame, h264::scaling_default_4x4_intra);
inline constexpr std::array<uint8_t, 16> default_4x4_inter =
    scan_to_transposed<4>(h264::scan_4x4_frame, h264::scaling_default_4x4_inter);
inline constexpr std::array<uint8_t, 64> default_8x8_intra =
    scan_to_transposed<8>(h264::scan_8x8_frame, h264::scaling_default_8x8_intra);
inline constexpr std::array<uint8_t, 64> default_8x8_inter =
    scan_to_transposed<8>(h264::scan_8x8_frame, h264::scaling_default_8x8_inter);
// In scaling_list order.
inline constexpr const uint8_t *default_scaling_lists[6] = {
    default_4x4_intra.data(), default_4x4_inter.data(), default_4x4_intra.data(),
    default_4x4_inter.data(), default_8x8_intra.data(), default_8x8_inter.data(),
};
inline constexpr std::array<uint8_t, 64> flat_scaling_list = [] {
    std::array<uint8_t, 64> t{};
    t.fill(16);
    return t;
}();

// Fills every field but the HRD group from validated parameters.
void sps_build(zelk_sps *sps, int id, const zelk_params *param);
// Fills the PPS; custom lists of param are transposed in place.
void pps_build(zelk_pps *pps, int id, zelk_params *param, const zelk_sps *sps);
void transpose_square_bytes(uint8_t *bytes, int n);

// Write the RBSP with trailing bits and flush; the caller opens and closes the NAL unit.
void sps_serialize(zelk_bitstream *s, const zelk_sps *sps);
void pps_serialize(zelk_bitstream *s, const zelk_pps *pps);
// One scaling_list() with its present flag; list index 0..5.
void scaling_list_emit(zelk_bitstream *s, const zelk_pps *pps, int list);

}  // namespace zelk
