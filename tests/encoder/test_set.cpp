/*
 * Checks that encoder parameters turn into the expected H.264 sequence and picture parameter sets,
 * and that scaling lists are written as the expected bits. The SPS cases sit in a table: each row
 * edits a common set of parameters, one shared test body builds the SPS, and the row inspects the
 * result. The PPS tests look at field values and at which list each pointer refers to. The scaling
 * list tests run the real writer, then compare its output with bit strings computed from the
 * Exp-Golomb definition or pass it through a small decoder defined here. Matrices lie transposed
 * in memory, so helpers convert from zigzag order to that layout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/bitstream.h"
#include "encoder/set.h"
#include "params_context.h"

using namespace zelk;

namespace {

// Starts from the library defaults and pins the values that the expected numbers depend on. A DPB
// size of 1 is low enough that references and reordering decide the buffer counts, and a motion
// range of 256 and a 1/25 timebase feed the VUI checks. Changing a value here shifts the
// expectations of many rows below.
zelk_params defaults(int width = 640, int height = 480) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = width;
    p.i_height = height;
    p.i_dpb_size = 1;
    p.i_level_idc = 30;
    p.analyse.i_mv_range = 256;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    return p;
}

// One row of the SPS table. setup edits a fresh copy of the defaults, so rows do not influence one
// another, and check sees only the finished SPS. The name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
struct sps_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    std::function<void(const zelk_sps &)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// sps_case. Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const sps_case &c, std::ostream *os) { *os << c.name; }

const sps_case sps_cases[] = {
    {"defaults", [](zelk_params &) {},
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 100);
         // The OR is 0 only when the four flags are all 0, so one check covers them.
         EXPECT_EQ(s.b_constraint_set0 | s.b_constraint_set1 | s.b_constraint_set2 | s.b_constraint_set3, 0);
         EXPECT_EQ(s.i_pic_order_cnt_type, 0);
         EXPECT_EQ(s.vui.i_num_reorder_frames, 2);
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 4);
         EXPECT_EQ(s.i_num_ref_frames, 4);
         // Both lengths are the smallest exponent whose power of two exceeds the bound, but not
         // below 4, because H.264 codes these fields as the value minus 4.
         EXPECT_EQ(s.i_log2_max_frame_num, 4);         // 16 > 4 x 2 + 1
         EXPECT_EQ(s.i_log2_max_pic_order_cnt_lsb, 6);  // 64 > (12 + 8) x 2
         EXPECT_EQ(s.i_level_idc, 30);
         EXPECT_EQ(s.b_qpprime_y_zero_transform_bypass, 0);
         EXPECT_EQ(s.b_direct_8x8_inference, 1);
         EXPECT_EQ(s.b_gaps_in_frame_num_value_allowed, 0);
         EXPECT_EQ(s.b_vui_parameters_present, 1);
         EXPECT_EQ(s.i_mb_width, 40);
         EXPECT_EQ(s.i_mb_height, 30);
         EXPECT_EQ(s.b_frame_mbs_only, 1);
         EXPECT_EQ(s.b_frame_cropping, 0);
         EXPECT_EQ(s.vui.b_bitstream_restriction, 1);
         EXPECT_EQ(s.vui.b_motion_vectors_over_pic_boundaries, 1);
         // The 1023 is the range in quarter samples less one: 256 x 4 - 1. The mv_length rows at
         // the end follow the same rule: range 1 gives 3 and so 2 bits, 512 gives 2047 and so 11,
         // while a range of 0 still yields 1.
         EXPECT_EQ(s.vui.i_log2_max_mv_length_horizontal, 10);  // floor(log2(1023)) + 1
         EXPECT_EQ(s.vui.i_log2_max_mv_length_vertical, 10);
     }},
    {"baseline",
     [](zelk_params &p) {
         // Each of the tools switched off here would lift the stream out of Baseline. The main_for
         // rows below leave or turn on just one of them to show that it is enough on its own.
         p.b_cabac = 0;
         p.i_bframes = 0;
         p.i_b_pyramid = 0;
         p.analyse.b_8x8dct = 0;
         p.analyse.i_weightp = 0;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 66);
         EXPECT_EQ(s.b_constraint_set0, 1);
         EXPECT_EQ(s.b_constraint_set1, 1);
         // Type 2 derives output order from decoding order, which is possible only because no B
         // frames reorder the pictures.
         EXPECT_EQ(s.i_pic_order_cnt_type, 2);
         EXPECT_EQ(s.vui.i_num_reorder_frames, 0);
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 3);  // the 3 references
         EXPECT_EQ(s.i_num_ref_frames, 3);
         EXPECT_EQ(s.i_log2_max_frame_num, 4);
     }},
    {"main_for_bframes_only",
     [](zelk_params &p) {
         p.b_cabac = 0;
         // A single B frame without pyramid is the only tool beyond Baseline, so the profile must
         // rise to Main (77) while constraint_set0, the claim of Baseline conformance, drops to 0.
         p.i_bframes = 1;
         p.i_b_pyramid = 0;
         p.analyse.b_8x8dct = 0;
         p.analyse.i_weightp = 0;
         p.i_ref = 1;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 77);
         EXPECT_EQ(s.b_constraint_set0, 0);
         EXPECT_EQ(s.b_constraint_set1, 1);
         EXPECT_EQ(s.vui.i_num_reorder_frames, 1);
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 2);  // reorder + 1
         EXPECT_EQ(s.i_log2_max_pic_order_cnt_lsb, 4);    // 16 > 12
     }},
    {"main_for_weightp_only",
     [](zelk_params &p) {
         // i_weightp keeps its default here, unlike in the baseline row, and that alone must give
         // Main.
         p.b_cabac = 0;
         p.i_bframes = 0;
         p.analyse.b_8x8dct = 0;
     },
     [](const zelk_sps &s) { EXPECT_EQ(s.i_profile_idc, 77); }},
    {"main_for_fake_interlaced_only",
     [](zelk_params &p) {
         p.b_cabac = 0;
         p.i_bframes = 0;
         p.analyse.b_8x8dct = 0;
         p.analyse.i_weightp = 0;
         // Fake interlacing clears frame_mbs_only, which Baseline does not permit, yet the
         // pictures stay progressive, so adaptive frame/field coding remains off.
         p.b_fake_interlaced = 1;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 77);
         EXPECT_EQ(s.b_frame_mbs_only, 0);
         EXPECT_EQ(s.b_mb_adaptive_frame_field, 0);
     }},
    {"high_for_matrices_only",
     [](zelk_params &p) {
         // With the 8x8 transform off, the non-flat matrices are the only reason left for High
         // (100).
         p.analyse.b_8x8dct = 0;
         p.i_cqm = ZELK_CQM_JVT;
     },
     [](const zelk_sps &s) { EXPECT_EQ(s.i_profile_idc, 100); }},
    {"lossless",
     [](zelk_params &p) {
         // Constant QP 0 means lossless coding, which needs the transform bypass flag and with it
         // profile 244.
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 0;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 244);
         EXPECT_EQ(s.b_qpprime_y_zero_transform_bypass, 1);
     }},
    {"level_1b_baseline",
     [](zelk_params &p) {
         p.b_cabac = 0;
         p.i_bframes = 0;
         p.analyse.b_8x8dct = 0;
         p.analyse.i_weightp = 0;
         // Level 1b is requested as 9. Baseline and Main have no such level_idc, so it is
         // signalled as level 11 with constraint_set3 set; the level_1b_high row shows High
         // writing 9 directly with the flag clear.
         p.i_level_idc = 9;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_level_idc, 11);
         EXPECT_EQ(s.b_constraint_set3, 1);
     }},
    {"level_1b_main",
     [](zelk_params &p) {
         // Dropping the 8x8 transform is enough to bring the default settings down from High to
         // Main, where the level 11 form of 1b applies.
         p.analyse.b_8x8dct = 0;
         p.i_level_idc = 9;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_profile_idc, 77);
         EXPECT_EQ(s.i_level_idc, 11);
         EXPECT_EQ(s.b_constraint_set3, 1);
     }},
    {"level_1b_high", [](zelk_params &p) { p.i_level_idc = 9; },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_level_idc, 9);
         EXPECT_EQ(s.b_constraint_set3, 0);
     }},
    {"strict_pyramid", [](zelk_params &p) { p.i_b_pyramid = 1; },
     [](const zelk_sps &s) {
         // Buffering stays at 4 as in the defaults row, but the reference count is one lower, 3
         // instead of 4. The two fields are therefore not interchangeable.
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 4);
         EXPECT_EQ(s.i_num_ref_frames, 3);
     }},
    {"sixteen_references_and_bframes",
     [](zelk_params &p) {
         p.i_ref = 16;
         p.i_bframes = 16;
     },
     [](const zelk_sps &s) {
         // Both counts stop at 16, the most frames H.264 allows in the decoded picture buffer,
         // although reordering would ask for more on top of 16 references.
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 16);
         EXPECT_EQ(s.i_num_ref_frames, 16);
         // The bound is 16 x 2 + 1 = 33, so 32 values are too few and 6 bits are needed. Likewise
         // 128 does not exceed 144, which makes the order count 8 bits long.
         EXPECT_EQ(s.i_log2_max_frame_num, 6);         // 64 > 33
         EXPECT_EQ(s.i_log2_max_pic_order_cnt_lsb, 8);  // 256 > 144
     }},
    {"dpb_size_above_reordering",
     [](zelk_params &p) {
         p.i_bframes = 1;
         p.i_b_pyramid = 0;
         p.i_ref = 2;
         // A requested DPB size above what two references and one B frame need wins, and raises
         // the reference count along with the buffering.
         p.i_dpb_size = 6;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.i_max_dec_frame_buffering, 6);
         EXPECT_EQ(s.i_num_ref_frames, 6);
     }},
    {"1080p_cropped",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_mb_width, 120);
         // 1080 lines are 67.5 macroblocks, rounded up to 68, or 1088 lines; the surplus 8 lines
         // are cropped at the bottom. The width of 1920 is exactly 120 macroblocks, so nothing is
         // cropped on the right.
         EXPECT_EQ(s.i_mb_height, 68);
         EXPECT_EQ(s.b_frame_cropping, 1);
         EXPECT_EQ(s.i_crop_left, 0);
         EXPECT_EQ(s.i_crop_right, 0);
         EXPECT_EQ(s.i_crop_top, 0);
         EXPECT_EQ(s.i_crop_bottom, 8);
     }},
    {"odd_size_cropped_both_ways",
     [](zelk_params &p) {
         p.i_width = 18;
         p.i_height = 18;
     },
     [](const zelk_sps &s) {
         // 18 samples need two macroblocks, 32 samples, which leaves 32 - 18 = 14 to crop in each
         // direction.
         EXPECT_EQ(s.i_mb_width, 2);
         EXPECT_EQ(s.i_mb_height, 2);
         EXPECT_EQ(s.i_crop_right, 14);
         EXPECT_EQ(s.i_crop_bottom, 14);
     }},
    {"1080i",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         p.b_interlaced = 1;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.i_mb_height, 68);
         EXPECT_EQ(s.b_frame_mbs_only, 0);
         EXPECT_EQ(s.b_mb_adaptive_frame_field, 1);
         // The surplus is again 8 lines, but when frame_mbs_only is 0 the vertical crop is counted
         // in steps twice as large, hence 4.
         EXPECT_EQ(s.i_crop_bottom, 4);
     }},
    {"720p_interlaced_rounds_to_even_rows",
     [](zelk_params &p) {
         p.i_width = 1280;
         p.i_height = 720;
         p.b_interlaced = 1;
     },
     [](const zelk_sps &s) {
         // 720 lines are 45 macroblock rows. Field pairs need an even number, so the height
         // becomes 46 rows or 736 lines, and the surplus of 16 is stored as 8.
         EXPECT_EQ(s.i_mb_height, 46);
         EXPECT_EQ(s.i_crop_bottom, 8);
     }},
    {"vui_sar_and_overscan",
     [](zelk_params &p) {
         p.vui.i_sar_width = 16;
         p.vui.i_sar_height = 11;
         p.vui.i_overscan = 1;
     },
     [](const zelk_sps &s) {
         // Overscan 1 signals the information with the appropriate flag at 0, and overscan 2 in
         // the next row sets that flag to 1.
         EXPECT_EQ(s.vui.b_aspect_ratio_info_present, 1);
         EXPECT_EQ(s.vui.i_sar_width, 16);
         EXPECT_EQ(s.vui.i_sar_height, 11);
         EXPECT_EQ(s.vui.b_overscan_info_present, 1);
         EXPECT_EQ(s.vui.b_overscan_appropriate, 0);
     }},
    {"vui_half_sar_and_crop_overscan",
     [](zelk_params &p) {
         // Only the width is given. A sample aspect ratio needs both halves, so none is signalled.
         p.vui.i_sar_width = 4;
         p.vui.i_overscan = 2;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.b_aspect_ratio_info_present, 0);
         EXPECT_EQ(s.vui.b_overscan_appropriate, 1);
     }},
    {"vui_defaults_signal_nothing", [](zelk_params &) {},
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.b_aspect_ratio_info_present, 0);
         EXPECT_EQ(s.vui.b_overscan_info_present, 0);
         EXPECT_EQ(s.vui.b_video_signal_type_present, 0);
         EXPECT_EQ(s.vui.b_colour_description_present, 0);
         EXPECT_EQ(s.vui.b_chroma_loc_info_present, 0);
         EXPECT_EQ(s.vui.b_nal_hrd_parameters_present, 0);
         EXPECT_EQ(s.vui.b_pic_struct_present, 0);
         EXPECT_EQ(s.vui.b_timing_info_present, 1);
         // The tick counts fields, so the time scale is twice the timebase denominator: 1/25
         // becomes 1 unit at 50.
         EXPECT_EQ(s.vui.i_num_units_in_tick, 1u);
         EXPECT_EQ(s.vui.i_time_scale, 50u);
         EXPECT_EQ(s.vui.b_fixed_frame_rate, 0);
     }},
    {"vui_full_range_alone_signals_type",
     [](zelk_params &p) { p.vui.b_fullrange = 1; },
     [](const zelk_sps &s) {
         // The full range flag travels inside the video signal type group, so the group must
         // appear even though the format stays 5 (unspecified) and no colour description follows.
         EXPECT_EQ(s.vui.b_video_signal_type_present, 1);
         EXPECT_EQ(s.vui.b_colour_description_present, 0);
         EXPECT_EQ(s.vui.i_video_format, 5);
     }},
    {"vui_out_of_range_codes_unspecified",
     [](zelk_params &p) {
         // Codes outside the accepted range, negative ones included, fall back to unspecified: 5
         // for the format, 2 for the colour fields. With nothing left to say, the whole group is
         // then omitted.
         p.vui.i_videoformat = 6;
         p.vui.i_colorprim = 10;
         p.vui.i_transfer = 12;
         p.vui.i_colormatrix = -1;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.i_video_format, 5);
         EXPECT_EQ(s.vui.i_colour_primaries, 2);
         EXPECT_EQ(s.vui.i_transfer_characteristics, 2);
         EXPECT_EQ(s.vui.i_matrix_coefficients, 2);
         EXPECT_EQ(s.vui.b_video_signal_type_present, 0);
     }},
    {"vui_colour_and_chroma_location",
     [](zelk_params &p) {
         // 9 and 11 are still accepted, while 10 and 12 in the row above are not. Together the two
         // rows fix the upper limits for primaries and transfer.
         p.vui.i_colorprim = 9;
         p.vui.i_transfer = 11;
         p.vui.i_colormatrix = 9;
         p.vui.i_chromaloc = 3;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.b_video_signal_type_present, 1);
         EXPECT_EQ(s.vui.b_colour_description_present, 1);
         EXPECT_EQ(s.vui.i_colour_primaries, 9);
         EXPECT_EQ(s.vui.i_transfer_characteristics, 11);
         EXPECT_EQ(s.vui.i_matrix_coefficients, 9);
         EXPECT_EQ(s.vui.b_chroma_loc_info_present, 1);
         EXPECT_EQ(s.vui.i_chroma_sample_loc_type_top, 3);
         EXPECT_EQ(s.vui.i_chroma_sample_loc_type_bottom, 3);
     }},
    {"vui_chroma_location_out_of_range",
     [](zelk_params &p) { p.vui.i_chromaloc = 6; },
     [](const zelk_sps &s) {
         // Locations run from 0 to 5. A 6 or a negative value is dropped, not clamped, so the type
         // stays 0; the largest valid value, 5, is tested two rows below.
         EXPECT_EQ(s.vui.b_chroma_loc_info_present, 0);
         EXPECT_EQ(s.vui.i_chroma_sample_loc_type_top, 0);
     }},
    {"vui_chroma_location_negative",
     [](zelk_params &p) { p.vui.i_chromaloc = -1; },
     [](const zelk_sps &s) { EXPECT_EQ(s.vui.b_chroma_loc_info_present, 0); }},
    {"vui_chroma_location_largest",
     [](zelk_params &p) { p.vui.i_chromaloc = 5; },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.b_chroma_loc_info_present, 1);
         EXPECT_EQ(s.vui.i_chroma_sample_loc_type_bottom, 5);
     }},
    {"vui_timing_hrd_pic_struct",
     [](zelk_params &p) {
         p.i_timebase_num = 1001;
         p.i_timebase_den = 30000;
         // Constant frame rate input is what turns b_fixed_frame_rate on; the row with default
         // settings expects 0. The timebase 1001/30000 gives a time scale of 2 x 30000.
         p.b_vfr_input = 0;
         p.i_nal_hrd = ZELK_NAL_HRD_CBR;
         p.b_pic_struct = 1;
     },
     [](const zelk_sps &s) {
         EXPECT_EQ(s.vui.i_num_units_in_tick, 1001u);
         EXPECT_EQ(s.vui.i_time_scale, 60000u);
         EXPECT_EQ(s.vui.b_fixed_frame_rate, 1);
         EXPECT_EQ(s.vui.b_nal_hrd_parameters_present, 1);
         EXPECT_EQ(s.vui.b_vcl_hrd_parameters_present, 0);
         EXPECT_EQ(s.vui.b_pic_struct_present, 1);
     }},
    {"vui_no_timebase", [](zelk_params &p) { p.i_timebase_den = 0; },
     [](const zelk_sps &s) { EXPECT_EQ(s.vui.b_timing_info_present, 0); }},
    {"mv_length_small", [](zelk_params &p) { p.analyse.i_mv_range = 1; },
     [](const zelk_sps &s) { EXPECT_EQ(s.vui.i_log2_max_mv_length_horizontal, 2); }},
    {"mv_length_none", [](zelk_params &p) { p.analyse.i_mv_range = 0; },
     [](const zelk_sps &s) { EXPECT_EQ(s.vui.i_log2_max_mv_length_vertical, 1); }},
    {"mv_length_512", [](zelk_params &p) { p.analyse.i_mv_range = 512; },
     [](const zelk_sps &s) { EXPECT_EQ(s.vui.i_log2_max_mv_length_vertical, 11); }},
};

// Adds no state of its own; it only binds the table row type to the parameterised test.
class SpsBuild : public testing::TestWithParam<sps_case> {};

TEST_P(SpsBuild, Derivation) {
    zelk_params p = defaults();
    GetParam().setup(p);
    zelk_sps sps;
    // The fill pattern must go in before the build. A field that sps_build fails to set then shows
    // up as garbage instead of passing as a plausible 0, and the untouched i_cpb_cnt proves that
    // the build leaves the HRD group alone.
    memset(&sps, 0xA5, sizeof(sps));
    sps_build(&sps, 7, &p);
    EXPECT_EQ(sps.i_id, 7);
    EXPECT_EQ(sps.i_pic_order_cnt_type == 1, false);
    EXPECT_EQ(sps.vui.hrd.i_cpb_cnt, (int32_t)0xA5A5A5A5) << "the HRD group belongs to rate control";
    GetParam().check(sps);
}

// The generator uses the row name in place of a numeric index, so a single case can be selected by
// name and inserting a row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Cases, SpsBuild, testing::ValuesIn(sps_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SetTables, ScansAndDefaultLists) {
    // The scan is expressed in transposed positions, index 4x + y. Its second entry is column 1 of
    // row 0, which is 4 here and would be 1 in row order.
    const uint8_t zz4[16] = {0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(zigzag4x4[i], zz4[i]);
    // The 8x8 scan visits every position once and starts 0, 8, 1, 2, 9, 16.
    std::vector<int> seen(64, 0);
    // Counting visits catches both a repeated and a skipped position, since 64 entries can give 64
    // ones only if they form a permutation.
    for (int i = 0; i < 64; i++)
        seen[zigzag8x8[i]]++;
    EXPECT_EQ(seen, std::vector<int>(64, 1));
    const uint8_t start8[6] = {0, 8, 1, 2, 9, 16};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(zigzag8x8[i], start8[i]);

    // The default matrices in row order (symmetric, so also transposed).
    const uint8_t intra4[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
    const uint8_t inter4[16] = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
    EXPECT_EQ(memcmp(default_scaling_lists[CQM_4IY], intra4, 16), 0);
    EXPECT_EQ(memcmp(default_scaling_lists[CQM_4IC], intra4, 16), 0);
    EXPECT_EQ(memcmp(default_scaling_lists[CQM_4PY], inter4, 16), 0);
    EXPECT_EQ(memcmp(default_scaling_lists[CQM_4PC], inter4, 16), 0);
    const uint8_t *d8 = default_scaling_lists[CQM_8IY];
    EXPECT_EQ(d8[0], 6);
    EXPECT_EQ(d8[63], 42);
    for (int x = 0; x < 8; x++)
        for (int y = 0; y < 8; y++) {
            // Symmetry matters because these tables are used directly as transposed lists; an
            // asymmetric entry would end up at the mirrored position.
            EXPECT_EQ(d8[8 * x + y], d8[8 * y + x]);
            EXPECT_EQ(default_scaling_lists[CQM_8PY][8 * x + y], default_scaling_lists[CQM_8PY][8 * y + x]);
        }
    EXPECT_EQ(default_scaling_lists[CQM_8PY][0], 9);
    for (uint8_t v : flat_scaling_list)
        EXPECT_EQ(v, 16);
    // Each row holds width, height and the H.264 aspect_ratio_idc. 16:11 has code 4, and the 255
    // in row 13 is Extended_SAR, used when the ratio is written out explicitly.
    EXPECT_EQ(sar_idc_table[3][0], 16);
    EXPECT_EQ(sar_idc_table[3][1], 11);
    EXPECT_EQ(sar_idc_table[3][2], 4);
    EXPECT_EQ(sar_idc_table[13][2], 255);
}

// Swapping happens in place around the diagonal. The 3x3 case can be checked by eye, while the 8x8
// case uses the size of the large matrices.
TEST(SetTables, TransposeSquareBytes) {
    uint8_t m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    transpose_square_bytes(m, 3);
    const uint8_t t[9] = {1, 4, 7, 2, 5, 8, 3, 6, 9};
    EXPECT_EQ(memcmp(m, t, 9), 0);
    uint8_t big[64];
    for (int i = 0; i < 64; i++)
        big[i] = (uint8_t)i;
    transpose_square_bytes(big, 8);
    // Each byte started as its own index, so after the transpose position i holds the index of its
    // mirror: position 10 (row 1, column 2) holds 2 x 8 + 1 = 17.
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(big[i], (i % 8) * 8 + i / 8);
}

TEST(PpsBuild, Fields) {
    zelk_params p = defaults();
    p.analyse.i_chroma_qp_offset = -3;
    p.b_constrained_intra = 1;
    p.i_ref = 5;
    p.b_interlaced = 1;
    p.analyse.i_weightp = 1;
    p.analyse.b_weightb = 0;
    p.rc.i_qp = 31;
    zelk_sps sps{};
    // The PPS takes its SPS id from this structure, so the SPS has to be built first; the 3
    // reappears in i_sps_id below.
    sps_build(&sps, 3, &p);
    zelk_pps pps;
    pps_build(&pps, 4, &p, &sps);
    EXPECT_EQ(pps.i_id, 4);
    EXPECT_EQ(pps.i_sps_id, 3);
    EXPECT_EQ(pps.b_cabac, 1);
    EXPECT_EQ(pps.b_pic_order_present, 1);
    EXPECT_EQ(pps.i_num_slice_groups, 1);
    EXPECT_EQ(pps.i_num_ref_idx_l0_default_active, 5);
    EXPECT_EQ(pps.i_num_ref_idx_l1_default_active, 1);
    EXPECT_EQ(pps.b_weighted_pred, 1);
    EXPECT_EQ(pps.i_weighted_bipred_idc, 0);
    EXPECT_EQ(pps.i_pic_init_qp, 31);
    EXPECT_EQ(pps.i_pic_init_qs, 26);
    EXPECT_EQ(pps.i_chroma_qp_index_offset, -3);
    EXPECT_EQ(pps.b_deblocking_filter_control_present, 1);
    EXPECT_EQ(pps.b_constrained_intra_pred, 1);
    EXPECT_EQ(pps.b_redundant_pic_cnt_present, 0);
    EXPECT_EQ(pps.b_transform_8x8_mode, 1);
    EXPECT_EQ(pps.i_cqm, ZELK_CQM_FLAT);
    // This compares addresses: the PPS points at the shared flat table and holds no copy.
    for (auto *l : pps.scaling_list)
        EXPECT_EQ(l, flat_scaling_list.data());

    // Rebuilding into the same PPS also shows that old values are overwritten, since
    // b_weighted_pred must go from 1 back to 0. Under ABR the initial QP is the neutral 26 instead
    // of i_qp, and weighted B prediction is signalled as 2, the implicit mode.
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.analyse.b_weightb = 1;
    p.analyse.i_weightp = -1;  // analysis only: not signalled
    pps_build(&pps, 4, &p, &sps);
    EXPECT_EQ(pps.i_pic_init_qp, 26);
    EXPECT_EQ(pps.i_weighted_bipred_idc, 2);
    EXPECT_EQ(pps.b_weighted_pred, 0);
}

TEST(PpsBuild, MatrixChoices) {
    zelk_params p = defaults();
    zelk_sps sps{};
    zelk_pps pps;
    p.i_cqm = ZELK_CQM_JVT;
    pps_build(&pps, 0, &p, &sps);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(pps.scaling_list[i], default_scaling_lists[i]);

    // Custom lists are transposed in place in the parameter record; one with a zero
    // is replaced by the default of its position.
    p.i_cqm = ZELK_CQM_CUSTOM;
    // The values encode their own index, so the checks below can tell where each byte came from
    // after the transpose.
    for (int i = 0; i < 16; i++) {
        p.cqm4iy[i] = (uint8_t)(1 + i);
        p.cqm4py[i] = (uint8_t)(20 + i);
        p.cqm4pc[i] = (uint8_t)(40 + i);
    }
    // One zero is enough to reject the whole list. The zero in cqm8p sits at the very last
    // position, which shows that the check covers the full length.
    p.cqm4ic[3] = 0;
    for (int i = 0; i < 64; i++) {
        p.cqm8i[i] = (uint8_t)(1 + i);
        p.cqm8p[i] = (uint8_t)(100 + i);
    }
    p.cqm8p[63] = 0;
    pps_build(&pps, 0, &p, &sps);
    // Accepted lists are referenced inside p and not copied, so p must outlive the PPS and keep
    // these arrays unchanged.
    EXPECT_EQ(pps.scaling_list[CQM_4IY], p.cqm4iy);
    EXPECT_EQ(pps.scaling_list[CQM_4PY], p.cqm4py);
    EXPECT_EQ(pps.scaling_list[CQM_4IC], default_scaling_lists[CQM_4IC]);
    EXPECT_EQ(pps.scaling_list[CQM_4PC], p.cqm4pc);
    EXPECT_EQ(pps.scaling_list[CQM_8IY], p.cqm8i);
    EXPECT_EQ(pps.scaling_list[CQM_8PY], default_scaling_lists[CQM_8PY]);
    // Row y, column x was at 4y + x; now at 4x + y.
    EXPECT_EQ(p.cqm4iy[1], 5);
    EXPECT_EQ(p.cqm4iy[4], 2);
    // Index 7 is x = 1, y = 3, which was stored at 4 x 3 + 1 = 13 before the transpose, hence 20 +
    // 13.
    EXPECT_EQ(p.cqm4py[7], 20 + 13);
    EXPECT_EQ(p.cqm8i[1], 9);
    EXPECT_EQ(p.cqm8i[8], 2);
}

// MSB-first reader of what the writer produced.
struct bit_reader {
    // Nothing here knows the length of the data, so the buffer must contain complete codes; ue()
    // stops counting zeros only at a 1 bit.
    const uint8_t *data;
    int pos = 0;
    int bit() {
        // Bit position 10, for example, is byte 1 and shift 5, the third bit from the top.
        const int b = (data[pos >> 3] >> (7 - (pos & 7))) & 1;
        pos++;
        return b;
    }
    // Counts the leading zeros, then reads that many bits after the 1. For 00101 there are two
    // zeros, v grows 1, 2, 5, and the result is 4.
    uint32_t ue() {
        int zeros = 0;
        while (!bit())
            zeros++;
        uint32_t v = 1;
        for (int i = 0; i < zeros; i++)
            v = (v << 1) | bit();
        return v - 1;
    }
    int se() {
        const uint32_t k = ue();
        // Odd code numbers are positive and even ones negative or zero: 0, 1, 2, 3, 4 map to 0, 1,
        // -1, 2, -2.
        return k & 1 ? (int)((k + 1) / 2) : -(int)(k / 2);
    }
};

// The bits of se(v) as text, from the definition of the Exp-Golomb code.
std::string se_bits(int v) {
    // The inverse of bit_reader::se(). For -16 the code number is 32, x is 33 and len is 5, so the
    // text is five zeros followed by 100001, 11 bits in total.
    const uint32_t code = v > 0 ? 2 * (uint32_t)v - 1 : 2 * (uint32_t)-v;
    const uint32_t x = code + 1;
    int len = 0;
    while ((x >> len) > 1)
        len++;
    std::string s(len, '0');
    for (int i = len; i >= 0; i--)
        s += (x >> i) & 1 ? '1' : '0';
    return s;
}

// Writes one scaling list of a PPS and returns the bits as text.
std::string emit_bits(const zelk_pps &pps, int list) {
    std::vector<uint8_t> buf(4096, 0);
    zelk_bitstream bs;
    bits_init(&bs, buf.data(), (int)buf.size());
    scaling_list_emit(&bs, &pps, list);
    // The length is taken before the flush and the bytes are read after it, so pending bits have
    // reached buf while anything the flush does to the position is not counted.
    const int n = bits_position(&bs);
    bits_flush(&bs);
    std::string s;
    for (int i = 0; i < n; i++)
        s += (buf[i >> 3] >> (7 - (i & 7))) & 1 ? '1' : '0';
    return s;
}

// A PPS whose lists are the given ones (transposed layout).
zelk_pps pps_with(const uint8_t *lists[6]) {
    // Only the pointers are stored, so the caller's lists must stay alive as long as the returned
    // PPS is used.
    zelk_pps pps{};
    pps.i_cqm = ZELK_CQM_CUSTOM;
    pps.b_transform_8x8_mode = 1;
    for (int i = 0; i < 6; i++)
        pps.scaling_list[i] = lists[i];
    return pps;
}

std::vector<uint8_t> from_zigzag(const std::vector<uint8_t> &zz) {
    std::vector<uint8_t> t(zz.size());
    // A size other than 16 is treated as 8x8, so the input must have 16 or 64 entries. The second
    // zigzag value of a 4x4 list, for instance, lands at index 4.
    const uint8_t *scan = zz.size() == 16 ? zigzag4x4.data() : zigzag8x8.data();
    for (size_t i = 0; i < zz.size(); i++)
        t[scan[i]] = zz[i];
    return t;
}

const std::string ONE = "1";  // present flag

TEST(ScalingListEmit, ExactBits) {
    std::vector<uint8_t> flat(64, 16);
    // Deltas are taken against the previous value, starting from 8: 30 - 8 = 22, 20 - 30 = -10, 4
    // - 20 = -16. The closing -4 brings the next scale to 0, which tells a decoder to repeat 4 to
    // the end.
    std::vector<uint8_t> run = from_zigzag({30, 20, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4});
    // Lists 0 and 2 share the same data, so chroma intra can fall back to luma intra. List 3 is
    // the default but differs from list 1, so it has to be sent: a first delta of -8 gives 8 - 8 =
    // 0, the code for the default matrix.
    const uint8_t *lists[6] = {flat.data(), run.data(), flat.data(), default_scaling_lists[CQM_4PC],
                               default_scaling_lists[CQM_8IY], flat.data()};
    zelk_pps pps = pps_with(lists);

    // All 16: the first value, then the delta that makes nextScale 0 (11 bits beat 15).
    EXPECT_EQ(emit_bits(pps, CQM_4IY), ONE + se_bits(8) + se_bits(-16));
    // Up to the first value of the trailing run, then the stop delta.
    EXPECT_EQ(emit_bits(pps, CQM_4PY), ONE + se_bits(22) + se_bits(-10) + se_bits(-16) + se_bits(-4));
    // Equal to the list it falls back to (intra luma): not present.
    EXPECT_EQ(emit_bits(pps, CQM_4IC), "0");
    // The default list, unlike the inter luma list it would fall back to.
    EXPECT_EQ(emit_bits(pps, CQM_4PC), ONE + se_bits(-8));
    // The default 8x8 list is the fall-back of list 4.
    EXPECT_EQ(emit_bits(pps, CQM_8IY), "0");
}

TEST(ScalingListEmit, RunShorterThanTheStopIsWrittenOut) {
    std::vector<uint8_t> long_stop = from_zigzag({30, 20, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
                                                  100, 100});
    std::vector<uint8_t> tie = from_zigzag({30, 20, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 40});
    const uint8_t *lists[6] = {long_stop.data(), tie.data(), long_stop.data(), long_stop.data(),
                               flat_scaling_list.data(), flat_scaling_list.data()};
    zelk_pps pps = pps_with(lists);
    // se(-100) takes 15 bits, more than the 13 one-bit zero deltas it would replace.
    std::string want = ONE + se_bits(22) + se_bits(-10) + se_bits(80);
    // The delta of 80 already covers entry 2, so entries 3 to 15 remain, 13 repeats of one bit
    // each.
    for (int i = 3; i < 16; i++)
        want += se_bits(0);
    EXPECT_EQ(emit_bits(pps, CQM_4IY), want);
    // se(-40) takes 13 bits, as many as the zeros: the run is cut short.
    EXPECT_EQ(emit_bits(pps, CQM_4PY), ONE + se_bits(22) + se_bits(-10) + se_bits(20) + se_bits(-40));
}

// H.264 scaling_list() as a decoder reads it.
std::vector<uint8_t> decode_list(bit_reader &r, int n, const uint8_t *default_zz) {
    std::vector<uint8_t> out(n);
    // H.264 starts the prediction at 8. Once next becomes 0 no more deltas are read and the
    // remaining entries repeat last.
    int last = 8, next = 8;
    for (int j = 0; j < n; j++) {
        if (next) {
            // Arithmetic is modulo 256, so a delta may wrap: from 250, a delta of 11 leads to 5.
            // Adding 256 first keeps the sum non-negative for negative deltas.
            next = (last + r.se() + 256) % 256;
            if (j == 0 && next == 0)
                return std::vector<uint8_t>(default_zz, default_zz + n);
        }
        out[j] = (uint8_t)(next ? next : last);
        last = out[j];
    }
    return out;
}

TEST(ScalingListEmit, DecoderReproducesRandomLists) {
    // The fixed seed makes a failing iteration reproducible.
    std::mt19937 rng(1234);
    // Ordered by list index and kept in zigzag order, because decode_list returns its output that
    // way and not in the transposed layout.
    const uint8_t *default_zz[6] = {h264::scaling_default_4x4_intra, h264::scaling_default_4x4_inter,
                                    h264::scaling_default_4x4_intra, h264::scaling_default_4x4_inter,
                                    h264::scaling_default_8x8_intra, h264::scaling_default_8x8_inter};
    for (int iter = 0; iter < 2000; iter++) {
        std::vector<uint8_t> zz[6], t[6];
        const uint8_t *lists[6];
        for (int i = 0; i < 6; i++) {
            const int n = i < 4 ? 16 : 64;
            zz[i].resize(n);
            // Random values, then a trailing run of random length and value.
            const int run_start = (int)(rng() % n);
            // Values stay within 1 to 255. A 0 could not be represented, since the syntax uses it
            // as the stop signal.
            const int run_value = 1 + (int)(rng() % 255);
            // Odd iterations draw from the full range, which gives large and wrapping deltas. Even
            // ones draw from narrow bands such as 1 to 8 or 61 to 68, which give short codes and
            // chance repeats before the run.
            for (int j = 0; j < n; j++)
                zz[i][j] = (uint8_t)(j >= run_start ? run_value
                                                    : 1 + (rng() % (iter % 2 ? 255 : 8) + (iter % 3) * 60) % 255);
            t[i] = from_zigzag(zz[i]);
            // The PPS will point into t, whose vectors are not resized again before the lists have
            // been written.
            lists[i] = t[i].data();
        }
        zelk_pps pps = pps_with(lists);
        for (int i = 0; i < 6; i++) {
            // Each list gets a fresh buffer, so its present flag is the first bit read back.
            std::vector<uint8_t> buf(4096, 0);
            zelk_bitstream bs;
            bits_init(&bs, buf.data(), (int)buf.size());
            scaling_list_emit(&bs, &pps, i);
            const int bits = bits_position(&bs);
            bits_flush(&bs);
            bit_reader r{buf.data()};
            std::vector<uint8_t> got;
            if (r.bit()) {
                got = decode_list(r, (int)zz[i].size(), default_zz[i]);
            } else if (i == CQM_4IC || i == CQM_4PC) {
                // An absent chroma list repeats the luma list of the same prediction type, two
                // places earlier; the other absent lists mean the default matrix.
                got = zz[i - 2];
            } else {
                got.assign(default_zz[i], default_zz[i] + zz[i].size());
            }
            ASSERT_EQ(got, zz[i]) << "iteration " << iter << " list " << i;
            // Equal values alone would not reveal surplus bits. The reader must stop exactly where
            // the writer did, or the syntax elements following a list in a real PPS would be
            // misread.
            ASSERT_EQ(r.pos, bits) << "iteration " << iter << " list " << i;
        }
    }
}

}  // namespace
