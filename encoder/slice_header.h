// The slice header: what slice_header() needs, with the picture's explicit weights and
// memory-management commands; filled once per picture and written at every slice.
#pragma once
#include <cstdint>

#include "common/bitstream.h"
#include "dsp/mc.h"

struct zelk_encoder;

namespace zelk {

struct zelk_sps;
struct zelk_pps;

struct zelk_slice_header {
    zelk_sps *sps;
    zelk_pps *pps;
    int32_t i_type;
    int32_t i_first_mb;
    int32_t i_last_mb;
    int32_t i_pps_id;
    int32_t i_frame_num;
    int32_t b_mbaff;
    int32_t b_field_pic;
    int32_t b_bottom_field;
    int32_t i_idr_pic_id;  // -1 for non-IDR pictures
    int32_t i_poc_lsb;
    int32_t i_delta_poc_bottom;
    int32_t i_delta_poc[2];
    int32_t i_redundant_pic_cnt;
    int32_t b_direct_spatial_mv_pred;
    int32_t b_num_ref_idx_override;
    int32_t i_num_ref_idx_l0_active;
    int32_t i_num_ref_idx_l1_active;
    int32_t b_ref_pic_list_reordering[2];
    struct {
        int32_t idc;
        int32_t arg;
    } ref_pic_list_order[2][16];
    zelk_weight weight[32][3];
    int32_t i_mmco_drop_oldest;
    int32_t i_mmco_command_count;
    struct {
        int32_t i_difference_of_pic_nums;
        int32_t i_poc;
    } mmco[16];
    int32_t i_cabac_init_idc;
    int32_t i_qp;
    int32_t i_qp_delta;
    int32_t b_sp_for_switch_flag;
    int32_t i_qs_delta;
    int32_t i_disable_deblocking_filter_idc;
    int32_t i_alpha_c0_offset;  // twice the header value
    int32_t i_beta_offset;
};

// Fills sh for a new picture (whole picture as one slice).
void slice_header_fill(zelk_encoder *h, zelk_slice_header *sh, zelk_sps *sps, zelk_pps *pps, int idr_pic_id,
                       int frame_num, int qp);
// Writes slice_header() with the picture's ref_idc.
void slice_header_write(zelk_bitstream *s, const zelk_slice_header *sh, int nal_ref_idc);

}  // namespace zelk
