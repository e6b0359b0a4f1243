/*
 * Turns encoder parameters into H.264 sequence and picture parameter sets and writes both as RBSP
 * bits. Each set goes through two stages: a build function derives the stored values, and a
 * serialize function later writes the record in syntax order. The SPS has to be built first,
 * because the PPS copies its id. Custom scaling lists stay in the parameter object and the PPS
 * only points at them, while the HRD numbers must be in the record before an SPS that announces
 * them is written.
 */
#include "encoder/set.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bitstream.h"

namespace zelk {

// Rows are matched on the exact pair, and the third column is the code that gets written. The last
// row is a sentinel whose 255 both stops the search in vui_write and announces an explicit ratio,
// so it must stay last.
const uint8_t sar_idc_table[14][3] = {
    {1, 1, 1},    {12, 11, 2},  {10, 11, 3}, {16, 11, 4}, {40, 33, 5},
    {24, 11, 6},  {20, 11, 7},  {32, 11, 8}, {80, 33, 9}, {18, 11, 10},
    {15, 11, 11}, {64, 33, 12}, {160, 99, 13}, {0, 0, 255},
};

void sps_build(zelk_sps *sps, int id, const zelk_params *param) {
    const zelk_params &p = *param;
    const bool lossless = p.rc.i_rc_method == ZELK_RC_CQP && p.rc.i_qp == 0;
    const bool pyramid = p.i_b_pyramid != 0;

    sps->i_id = id;
    // The first match wins, from the most demanding tools down, so CABAC together with the 8x8
    // transform gives 100 and not 77. The constraint flags and level 1b depend on this choice.
    if (lossless)
        sps->i_profile_idc = 244;
    else if (p.analyse.b_8x8dct || p.i_cqm != ZELK_CQM_FLAT)
        sps->i_profile_idc = 100;
    else if (p.b_cabac || p.i_bframes > 0 || p.b_interlaced || p.b_fake_interlaced || p.analyse.i_weightp > 0)
        sps->i_profile_idc = 77;
    else
        sps->i_profile_idc = 66;
    sps->b_constraint_set0 = sps->i_profile_idc == 66;
    sps->b_constraint_set1 = sps->i_profile_idc <= 77;
    sps->b_constraint_set2 = 0;
    sps->b_qpprime_y_zero_transform_bypass = lossless;

    // Level 1b is level_idc 11 with constraint_set3 below High, level_idc 9 from High on.
    sps->i_level_idc = p.i_level_idc;
    sps->b_constraint_set3 = 0;
    if (p.i_level_idc == 9 && sps->i_profile_idc <= 77) {
        sps->i_level_idc = 11;
        sps->b_constraint_set3 = 1;
    }

    zelk_vui &vui = sps->vui;
    vui.i_num_reorder_frames = pyramid ? 2 : p.i_bframes ? 1 : 0;
    const int d = std::max(pyramid ? 4 : 1, p.i_dpb_size);
    // The buffer must exceed the reorder depth. With B-frames, no pyramid and i_dpb_size 1, d and
    // the depth are both 1, so frames becomes 2; i_ref can still raise it, up to 16.
    int frames = vui.i_num_reorder_frames < d ? d : vui.i_num_reorder_frames + 1;
    frames = std::min(std::max(frames, p.i_ref), 16);
    vui.i_max_dec_frame_buffering = frames;
    sps->i_num_ref_frames = p.i_b_pyramid == 1 ? frames - 1 : frames;

    // Widens frame_num from its minimum of 4 bits until the range exceeds the bound. 16 frames
    // with a pyramid give 33, so k stops at 6, which is 64 values.
    int k = 4;
    while ((1 << k) <= frames * (pyramid ? 2 : 1) + 1)
        k++;
    sps->i_log2_max_frame_num = k;

    sps->i_log2_max_pic_order_cnt_lsb = 0;
    // Without B-frames output order equals decoding order, so type 2 derives the count from
    // frame_num and needs no LSB width. With 3 B-frames the bound is 20, hence 5 bits; a pyramid
    // doubles it to 40, hence 6.
    if (p.i_bframes == 0) {
        sps->i_pic_order_cnt_type = 2;
    } else {
        sps->i_pic_order_cnt_type = 0;
        k = 4;
        while ((1 << k) <= (4 * p.i_bframes + 8) * (pyramid ? 2 : 1))
            k++;
        sps->i_log2_max_pic_order_cnt_lsb = k;
    }
    sps->b_delta_pic_order_always_zero = 0;
    sps->i_offset_for_non_ref_pic = 0;
    sps->i_offset_for_top_to_bottom_field = 0;
    sps->i_num_ref_frames_in_pic_order_cnt_cycle = 0;
    memset(sps->offset_for_ref_frame, 0, sizeof(sps->offset_for_ref_frame));
    sps->b_gaps_in_frame_num_value_allowed = 0;

    sps->i_mb_width = (p.i_width + 15) / 16;
    sps->i_mb_height = (p.i_height + 15) / 16;
    // Field-capable streams code rows in pairs, so an odd count is rounded up: 720 lines give 45
    // rows, then 46. The crop below uses the rounded height and takes the extra row away again.
    if (p.b_interlaced || p.b_fake_interlaced) {
        sps->b_frame_mbs_only = 0;
        sps->i_mb_height = (sps->i_mb_height + 1) & ~1;
    } else {
        sps->b_frame_mbs_only = 1;
    }
    sps->b_mb_adaptive_frame_field = p.b_interlaced;
    sps->b_direct_8x8_inference = 1;

    sps->i_crop_left = 0;
    sps->i_crop_top = 0;
    sps->i_crop_right = 16 * sps->i_mb_width - p.i_width;
    // Field-capable streams count two luma rows as one. 1080 lines need 68 rows or 1088 lines, so
    // the surplus of 8 is stored as 8 when frame-only and as 4 otherwise; sps_serialize halves it
    // once more for 4:2:0.
    sps->i_crop_bottom = (16 * sps->i_mb_height - p.i_height) >> !sps->b_frame_mbs_only;
    sps->b_frame_cropping = sps->i_crop_right || sps->i_crop_bottom;

    sps->b_vui_parameters_present = 1;
    vui.b_aspect_ratio_info_present = p.vui.i_sar_width > 0 && p.vui.i_sar_height > 0;
    vui.i_sar_width = p.vui.i_sar_width;
    vui.i_sar_height = p.vui.i_sar_height;

    vui.b_overscan_info_present = p.vui.i_overscan != 0;
    vui.b_overscan_appropriate = p.vui.i_overscan == 2;

    // Out-of-range codes become "unspecified" (negative ones too: they could not be coded).
    vui.i_video_format = p.vui.i_videoformat >= 0 && p.vui.i_videoformat <= 5 ? p.vui.i_videoformat : 5;
    vui.b_video_full_range = p.vui.b_fullrange != 0;
    vui.i_colour_primaries = p.vui.i_colorprim >= 0 && p.vui.i_colorprim <= 9 ? p.vui.i_colorprim : 2;
    vui.i_transfer_characteristics = p.vui.i_transfer >= 0 && p.vui.i_transfer <= 11 ? p.vui.i_transfer : 2;
    vui.i_matrix_coefficients = p.vui.i_colormatrix >= 0 && p.vui.i_colormatrix <= 9 ? p.vui.i_colormatrix : 2;
    // Derived from the values after the range checks, so a rejected code that became 2 does not
    // cause the group to be sent.
    vui.b_colour_description_present =
        vui.i_colour_primaries != 2 || vui.i_transfer_characteristics != 2 || vui.i_matrix_coefficients != 2;
    vui.b_video_signal_type_present =
        vui.i_video_format != 5 || vui.b_video_full_range || vui.b_colour_description_present;

    // Only the codes 1..5 are signalled: anything else would write a broken ue().
    const int chromaloc = p.vui.i_chromaloc >= 0 && p.vui.i_chromaloc <= 5 ? p.vui.i_chromaloc : 0;
    vui.b_chroma_loc_info_present = chromaloc != 0;
    vui.i_chroma_sample_loc_type_top = chromaloc;
    vui.i_chroma_sample_loc_type_bottom = chromaloc;

    // A zero on either side of the timebase drops the timing group. The scale is doubled because a
    // tick counts fields, two per frame: 1/25 is written as 1 and 50.
    vui.b_timing_info_present = p.i_timebase_num && p.i_timebase_den;
    vui.i_num_units_in_tick = p.i_timebase_num;
    vui.i_time_scale = 2 * p.i_timebase_den;
    vui.b_fixed_frame_rate = !p.b_vfr_input;

    vui.b_nal_hrd_parameters_present = p.i_nal_hrd != ZELK_NAL_HRD_NONE;
    vui.b_vcl_hrd_parameters_present = 0;
    vui.b_pic_struct_present = p.b_pic_struct;

    vui.b_bitstream_restriction = 1;
    vui.b_motion_vectors_over_pic_boundaries = 1;
    vui.i_max_bytes_per_pic_denom = 0;
    vui.i_max_bits_per_mb_denom = 0;
    // 64-bit: the automatic level choice builds an SPS before the range is validated.
    const int64_t mv = 4 * (int64_t)p.analyse.i_mv_range;
    // Works in quarter samples: a range of 512 gives 2048, log2 of 2047 truncates to 10, and the
    // result is 11. Subtracting 1 keeps an exact power of two from taking one bit more, and the
    // first case keeps log2f away from zero and negative input.
    const int mv_length = mv <= 1 ? 1 : (int)log2f((float)(mv - 1)) + 1;
    vui.i_log2_max_mv_length_horizontal = mv_length;
    vui.i_log2_max_mv_length_vertical = mv_length;
}

void transpose_square_bytes(uint8_t *bytes, int n) {
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            std::swap(bytes[i * n + j], bytes[j * n + i]);
}

// Custom lists are changed inside param and then pointed at, so param must outlive the PPS.
// Transposing is its own inverse: building twice from the same param would flip the lists back to
// the caller's order.
void pps_build(zelk_pps *pps, int id, zelk_params *param, const zelk_sps *sps) {
    zelk_params &p = *param;
    pps->i_id = id;
    pps->i_sps_id = sps->i_id;
    pps->b_cabac = p.b_cabac;
    pps->b_pic_order_present = p.b_interlaced;
    pps->i_num_slice_groups = 1;
    pps->i_num_ref_idx_l0_default_active = p.i_ref;
    pps->i_num_ref_idx_l1_default_active = 1;
    pps->b_weighted_pred = p.analyse.i_weightp > 0;
    pps->i_weighted_bipred_idc = p.analyse.b_weightb ? 2 : 0;
    // Slice headers send their QP as a difference from this value. ABR has no fixed QP to offer
    // and takes 26, which pps_serialize codes as zero.
    pps->i_pic_init_qp = p.rc.i_rc_method == ZELK_RC_ABR ? 26 : p.rc.i_qp;
    pps->i_pic_init_qs = 26;
    pps->i_chroma_qp_index_offset = p.analyse.i_chroma_qp_offset;
    pps->b_deblocking_filter_control_present = 1;
    pps->b_constrained_intra_pred = p.b_constrained_intra;
    pps->b_redundant_pic_cnt_present = 0;
    pps->b_transform_8x8_mode = p.analyse.b_8x8dct;
    pps->i_cqm = p.i_cqm;

    switch (p.i_cqm) {
    case ZELK_CQM_JVT:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = default_scaling_lists[i];
        break;
    case ZELK_CQM_CUSTOM: {
        uint8_t *lists[6] = {p.cqm4iy, p.cqm4py, p.cqm4ic, p.cqm4pc, p.cqm8i, p.cqm8p};
        for (int i = 0; i < 6; i++) {
            const int n = i < 4 ? 4 : 8;
            // The scans and default lists use transposed positions, so the list needs the same
            // layout before it is compared or scanned.
            transpose_square_bytes(lists[i], n);
            // A zero entry cannot be sent, because a next scale of 0 is a control code in the list
            // syntax. Only the list concerned falls back to its default; the others stay custom.
            const bool has_zero = std::find(lists[i], lists[i] + n * n, 0) != lists[i] + n * n;
            pps->scaling_list[i] = has_zero ? default_scaling_lists[i] : lists[i];
        }
        break;
    }
    default:
        for (int i = 0; i < 6; i++)
            pps->scaling_list[i] = flat_scaling_list.data();
        break;
    }
}

// Writes one CPB entry without a loop, so i_cpb_cnt has to be 1 for the syntax to match. The
// fields sent minus 1 must be at least 1 in the record.
static void hrd_write(zelk_bitstream *s, const zelk_hrd &hrd) {
    bits_write_ue_wide(s, hrd.i_cpb_cnt - 1);
    bits_write(s, 4, hrd.i_bit_rate_scale);
    bits_write(s, 4, hrd.i_cpb_size_scale);
    bits_write_ue_wide(s, hrd.i_bit_rate_value - 1);
    bits_write_ue_wide(s, hrd.i_cpb_size_value - 1);
    bits_write1(s, hrd.b_cbr);
    bits_write(s, 5, hrd.i_initial_cpb_removal_delay_length - 1);
    bits_write(s, 5, hrd.i_cpb_removal_delay_length - 1);
    bits_write(s, 5, hrd.i_dpb_output_delay_length - 1);
    bits_write(s, 5, hrd.i_time_offset_length);
}

static void vui_write(zelk_bitstream *s, const zelk_vui &vui) {
    bits_write1(s, vui.b_aspect_ratio_info_present);
    if (vui.b_aspect_ratio_info_present) {
        const uint8_t *row = sar_idc_table[0];
        // Only an identical pair is found: 16:11 stops at code 4, while 32:22 runs to the sentinel
        // and is sent as two 16-bit numbers.
        while (row[2] != 255 && !(row[0] == vui.i_sar_width && row[1] == vui.i_sar_height))
            row += 3;
        bits_write(s, 8, row[2]);
        if (row[2] == 255) {
            bits_write(s, 16, vui.i_sar_width);
            bits_write(s, 16, vui.i_sar_height);
        }
    }

    bits_write1(s, vui.b_overscan_info_present);
    if (vui.b_overscan_info_present)
        bits_write1(s, vui.b_overscan_appropriate);

    bits_write1(s, vui.b_video_signal_type_present);
    if (vui.b_video_signal_type_present) {
        bits_write(s, 3, vui.i_video_format);
        bits_write1(s, vui.b_video_full_range);
        bits_write1(s, vui.b_colour_description_present);
        if (vui.b_colour_description_present) {
            bits_write(s, 8, vui.i_colour_primaries);
            bits_write(s, 8, vui.i_transfer_characteristics);
            bits_write(s, 8, vui.i_matrix_coefficients);
        }
    }

    bits_write1(s, vui.b_chroma_loc_info_present);
    if (vui.b_chroma_loc_info_present) {
        bits_write_ue_wide(s, vui.i_chroma_sample_loc_type_top);
        bits_write_ue_wide(s, vui.i_chroma_sample_loc_type_bottom);
    }

    bits_write1(s, vui.b_timing_info_present);
    if (vui.b_timing_info_present) {
        bits_write_u32(s, vui.i_num_units_in_tick);
        bits_write_u32(s, vui.i_time_scale);
        bits_write1(s, vui.b_fixed_frame_rate);
    }

    bits_write1(s, vui.b_nal_hrd_parameters_present);
    if (vui.b_nal_hrd_parameters_present)
        hrd_write(s, vui.hrd);
    bits_write1(s, vui.b_vcl_hrd_parameters_present);
    if (vui.b_nal_hrd_parameters_present || vui.b_vcl_hrd_parameters_present)
        bits_write1(s, 0);  // low_delay_hrd_flag

    bits_write1(s, vui.b_pic_struct_present);
    bits_write1(s, vui.b_bitstream_restriction);
    if (vui.b_bitstream_restriction) {
        bits_write1(s, vui.b_motion_vectors_over_pic_boundaries);
        bits_write_ue_wide(s, vui.i_max_bytes_per_pic_denom);
        bits_write_ue_wide(s, vui.i_max_bits_per_mb_denom);
        bits_write_ue_wide(s, vui.i_log2_max_mv_length_horizontal);
        bits_write_ue_wide(s, vui.i_log2_max_mv_length_vertical);
        bits_write_ue_wide(s, vui.i_num_reorder_frames);
        bits_write_ue_wide(s, vui.i_max_dec_frame_buffering);
    }
}

void sps_serialize(zelk_bitstream *s, const zelk_sps *sps) {
    bits_align_word(s);
    bits_write(s, 8, sps->i_profile_idc);
    bits_write1(s, sps->b_constraint_set0);
    bits_write1(s, sps->b_constraint_set1);
    bits_write1(s, sps->b_constraint_set2);
    bits_write1(s, sps->b_constraint_set3);
    bits_write(s, 4, 0);
    bits_write(s, 8, sps->i_level_idc);
    bits_write_ue_wide(s, sps->i_id);

    // A decoder of profile 66 or 77 reads the frame_num width right after the id, so writing this
    // block there would shift all later fields. The scaling lists travel in the PPS instead.
    if (sps->i_profile_idc >= 100) {
        bits_write_ue_wide(s, 1);  // chroma_format_idc: 4:2:0
        bits_write_ue_wide(s, 0);  // bit_depth_luma_minus8
        bits_write_ue_wide(s, 0);  // bit_depth_chroma_minus8
        bits_write1(s, sps->b_qpprime_y_zero_transform_bypass);
        bits_write1(s, 0);  // seq_scaling_matrix_present_flag
    }

    bits_write_ue_wide(s, sps->i_log2_max_frame_num - 4);
    bits_write_ue_wide(s, sps->i_pic_order_cnt_type);
    if (sps->i_pic_order_cnt_type == 0) {
        bits_write_ue_wide(s, sps->i_log2_max_pic_order_cnt_lsb - 4);
    } else if (sps->i_pic_order_cnt_type == 1) {
        bits_write1(s, sps->b_delta_pic_order_always_zero);
        bits_write_se(s, sps->i_offset_for_non_ref_pic);
        bits_write_se(s, sps->i_offset_for_top_to_bottom_field);
        bits_write_ue_wide(s, sps->i_num_ref_frames_in_pic_order_cnt_cycle);
        for (int i = 0; i < sps->i_num_ref_frames_in_pic_order_cnt_cycle; i++)
            bits_write_se(s, sps->offset_for_ref_frame[i]);
    }
    bits_write_ue_wide(s, sps->i_num_ref_frames);
    bits_write1(s, sps->b_gaps_in_frame_num_value_allowed);
    bits_write_ue_wide(s, sps->i_mb_width - 1);
    // The record holds frame rows, but the syntax counts units of two rows when fields are
    // allowed: 68 rows are written as 68 / 2 - 1 = 33.
    bits_write_ue_wide(s, (sps->b_frame_mbs_only ? sps->i_mb_height : sps->i_mb_height / 2) - 1);
    bits_write1(s, sps->b_frame_mbs_only);
    if (!sps->b_frame_mbs_only)
        bits_write1(s, sps->b_mb_adaptive_frame_field);
    bits_write1(s, sps->b_direct_8x8_inference);

    bits_write1(s, sps->b_frame_cropping);
    if (sps->b_frame_cropping) {
        bits_write_ue_wide(s, sps->i_crop_left / 2);
        bits_write_ue_wide(s, sps->i_crop_right / 2);
        bits_write_ue_wide(s, sps->i_crop_top / 2);
        bits_write_ue_wide(s, sps->i_crop_bottom / 2);
    }

    bits_write1(s, sps->b_vui_parameters_present);
    if (sps->b_vui_parameters_present)
        vui_write(s, sps->vui);

    bits_write_trailing(s);
    bits_flush(s);
}

void pps_serialize(zelk_bitstream *s, const zelk_pps *pps) {
    bits_align_word(s);
    bits_write_ue_wide(s, pps->i_id);
    bits_write_ue_wide(s, pps->i_sps_id);
    bits_write1(s, pps->b_cabac);
    bits_write1(s, pps->b_pic_order_present);
    bits_write_ue_wide(s, pps->i_num_slice_groups - 1);
    bits_write_ue_wide(s, pps->i_num_ref_idx_l0_default_active - 1);
    bits_write_ue_wide(s, pps->i_num_ref_idx_l1_default_active - 1);
    bits_write1(s, pps->b_weighted_pred);
    bits_write(s, 2, pps->i_weighted_bipred_idc);
    bits_write_se(s, pps->i_pic_init_qp - 26);
    bits_write_se(s, pps->i_pic_init_qs - 26);
    bits_write_se(s, pps->i_chroma_qp_index_offset);
    bits_write1(s, pps->b_deblocking_filter_control_present);
    bits_write1(s, pps->b_constrained_intra_pred);
    bits_write1(s, pps->b_redundant_pic_cnt_present);

    // The tail is left out when neither feature is used, so profiles below 100 get a PPS without
    // it. sps_build picks 100 or 244 under the same two conditions.
    if (pps->b_transform_8x8_mode || pps->i_cqm) {
        bits_write1(s, pps->b_transform_8x8_mode);
        bits_write1(s, pps->i_cqm != ZELK_CQM_FLAT);
        if (pps->i_cqm) {
            scaling_list_emit(s, pps, CQM_4IY);
            scaling_list_emit(s, pps, CQM_4IC);
            bits_write1(s, 0);  // intra Cr: falls back to Cb
            scaling_list_emit(s, pps, CQM_4PY);
            scaling_list_emit(s, pps, CQM_4PC);
            bits_write1(s, 0);  // inter Cr: falls back to Cb
            if (pps->b_transform_8x8_mode) {
                scaling_list_emit(s, pps, CQM_8IY);
                scaling_list_emit(s, pps, CQM_8PY);
            }
        }
        bits_write_se(s, pps->i_chroma_qp_index_offset);  // second_chroma_qp_index_offset
    }

    bits_write_trailing(s);
    bits_flush(s);
}

// Length in bits of a signed Exp-Golomb code. x is the code number plus 1, so 1 gives 2 and -16
// gives 33. Above 255 the table is read with the upper part of x, and the 8 dropped bits cost 8
// more in the prefix and 8 in the suffix.
static int se_size(int v) {
    const uint32_t x = v > 0 ? 2u * (uint32_t)v : 1u - 2u * (uint32_t)v;
    return x <= 0xff ? ue_size_table[x] : ue_size_table[x >> 8] + 16;
}

// Tries the cheap forms before coding deltas. The chroma fall-back relies on pps_serialize sending
// the luma list of the same kind earlier.
void scaling_list_emit(zelk_bitstream *s, const zelk_pps *pps, int list) {
    const int n = list < 4 ? 16 : 64;
    const uint8_t *scan = list < 4 ? zigzag4x4.data() : zigzag8x8.data();
    const uint8_t *values = pps->scaling_list[list];
    const uint8_t *def = default_scaling_lists[list];
    // Fall-back rule A: chroma falls back to the luma list of its kind, luma to the default.
    const uint8_t *fallback = list == CQM_4IC   ? pps->scaling_list[CQM_4IY]
                              : list == CQM_4PC ? pps->scaling_list[CQM_4PY]
                                                : def;

    if (!memcmp(values, fallback, n)) {
        bits_write1(s, 0);
        return;
    }
    bits_write1(s, 1);
    if (!memcmp(values, def, n)) {
        // The first delta is applied to 8, so -8 makes the next scale 0 at position 0, which
        // selects the default list and not a repeat.
        bits_write_se(s, -8);  // useDefaultScalingMatrixFlag
        return;
    }

    // Code the values up to and including the first one of the trailing run of equal
    // values; a delta that makes nextScale 0 then tells the decoder to repeat that
    // value to the end.
    int run_start = n - 1;
    while (run_start > 0 && values[scan[run_start - 1]] == values[scan[n - 1]])
        run_start--;
    int coded = run_start + 1;
    const int stop = (int8_t)-values[scan[coded - 1]];
    // A repeated value costs one bit as a zero delta, so the stop code has to be no longer than
    // the rest. For a last value of 16 it is -16, or 11 bits: 6 remaining values are cheaper to
    // send, and coded becomes n.
    if (coded < n && n - coded < se_size(stop))
        coded = n;

    int last = 8;
    for (int j = 0; j < coded; j++) {
        const int v = values[scan[j]];
        // Deltas wrap modulo 256, as the decoder adds them the same way: from 8 to 200 is 192,
        // sent as -64.
        bits_write_se(s, (int8_t)(v - last));
        last = v;
    }
    if (coded < n)
        bits_write_se(s, stop);
}

}  // namespace zelk
