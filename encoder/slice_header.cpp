// Filling and writing the slice header.
#include "encoder/slice_header.h"

#include <algorithm>

#include "common/common.h"
#include "common/frame.h"
#include "common/slice_type.h"

namespace zelk {

// Derives a picture's H.264 slice header from the encoder parameters, reference lists and QP, then
// serialises it in the order the standard fixes. The fill step reads i_type, so the type, the
// reference lists and b_ref_reorder must be set before it runs. It leaves the weights and
// memory-management commands untouched and resets the order counts and active reference counts to
// defaults, so other values have to be stored after it. The write step changes nothing in the
// header and can run again for each slice with a new i_first_mb.
void slice_header_fill(zelk_encoder *h, zelk_slice_header *sh, zelk_sps *sps, zelk_pps *pps, int idr_pic_id,
                       int frame_num, int qp) {
    const zelk_params &p = h->param;
    sh->sps = sps;
    sh->pps = pps;
    sh->i_first_mb = 0;
    sh->i_last_mb = h->mb.i_mb_count - 1;
    sh->i_pps_id = pps->i_id;
    sh->i_frame_num = frame_num;
    sh->b_mbaff = p.b_interlaced;
    sh->b_field_pic = 0;
    sh->b_bottom_field = 0;
    sh->i_idr_pic_id = idr_pic_id;
    sh->i_poc_lsb = 0;
    sh->i_delta_poc_bottom = 0;
    sh->i_delta_poc[0] = sh->i_delta_poc[1] = 0;
    sh->i_redundant_pic_cnt = 0;

    h->mb.b_direct_auto_write =
        p.analyse.i_direct == 3 && p.i_bframes && (p.rc.b_stat_write || !p.rc.b_stat_read);
    if (!h->mb.b_direct_auto_read && sh->i_type == ZELK_SLICE_B) {
        // Temporal prediction is allowed only if the first list 1 picture itself used the first
        // list 0 picture as its reference 0, compared by POC. In automatic mode the larger vote
        // total wins, and a tie gives temporal.
        if (h->fref1[0] && h->fref0[0] && h->fref1[0]->i_poc_l0_ref0 == h->fref0[0]->i_poc) {
            if (h->mb.b_direct_auto_write)
                sh->b_direct_spatial_mv_pred = h->stat.i_direct_votes[1] > h->stat.i_direct_votes[0];
            else
                sh->b_direct_spatial_mv_pred = p.analyse.i_direct == 1;
        } else {
            // Clearing the flag also keeps stats_frame_end from adding votes for this picture.
            h->mb.b_direct_auto_write = 0;
            sh->b_direct_spatial_mv_pred = 1;
        }
    }

    sh->b_num_ref_idx_override = 0;
    sh->i_num_ref_idx_l0_active = 1;
    sh->i_num_ref_idx_l1_active = 1;
    sh->b_ref_pic_list_reordering[0] = h->b_ref_reorder[0];
    sh->b_ref_pic_list_reordering[1] = h->b_ref_reorder[1];
    if (sh->b_ref_pic_list_reordering[0]) {
        // Each command is relative to the previous reference, starting from the current frame_num.
        // With frame_num 10 and references 8 and 9, the differences are -2 and +1, giving idc 0
        // with arg 1, then idc 1 with arg 0. A repeated reference has difference 0, and its arg of
        // -1 masks to the largest value, a full wrap back to the same number.
        int pred = frame_num;
        const uint32_t mask = (1u << sps->i_log2_max_frame_num) - 1;
        for (int i = 0; i < h->i_ref0; i++) {
            const int diff = h->fref0[i]->i_frame_num - pred;
            sh->ref_pic_list_order[0][i].idc = diff > 0;
            sh->ref_pic_list_order[0][i].arg = (int)((uint32_t)(std::abs(diff) - 1) & mask);
            pred = h->fref0[i]->i_frame_num;
        }
    }

    sh->i_cabac_init_idc = p.i_cabac_idc;
    sh->i_qp = qp;
    sh->i_qp_delta = qp - pps->i_pic_init_qp;
    sh->b_sp_for_switch_flag = 0;
    sh->i_qs_delta = 0;

    // At index 15 and below the H.264 filter thresholds are zero, so filtering would change
    // nothing: qp 18 with offsets -2 and 0 gives 14 and switches it off. With variable QP, single
    // macroblocks can exceed the picture QP, so it stays on. Value 2 filters inside slices but not
    // across their edges.
    const int deblock_qp = qp + 2 * std::min(p.i_deblock_alpha, p.i_deblock_beta);
    if (p.b_deblock && (deblock_qp > 15 || h->mb.b_variable_qp))
        sh->i_disable_deblocking_filter_idc = p.b_sliced_threads ? 2 : 0;
    else
        sh->i_disable_deblocking_filter_idc = 1;
    sh->i_alpha_c0_offset = 2 * p.i_deblock_alpha;
    sh->i_beta_offset = 2 * p.i_deblock_beta;
}

// x / 2 rounded towards minus infinity.
static int half_floor(int x) { return x >> 1; }

void slice_header_write(zelk_bitstream *s, const zelk_slice_header *sh, int nal_ref_idc) {
    const zelk_sps *sps = sh->sps;
    const zelk_pps *pps = sh->pps;
    // With MBAFF the address counts macroblock pairs, and a slice has to start on a pair row. At
    // width 120, macroblock 240 is written as 120.
    if (sh->b_mbaff) {
        ZELK_CHECK(sh->i_first_mb % (2 * sps->i_mb_width) == 0);
        bits_write_ue_wide(s, sh->i_first_mb >> 1);
    } else {
        bits_write_ue_wide(s, sh->i_first_mb);
    }
    // Types 5 to 9 tell the decoder that all slices of the picture share this type.
    bits_write_ue(s, sh->i_type + 5);
    bits_write_ue(s, sh->i_pps_id);
    bits_write(s, sps->i_log2_max_frame_num, sh->i_frame_num & ((1u << sps->i_log2_max_frame_num) - 1));
    if (!sps->b_frame_mbs_only) {
        bits_write1(s, sh->b_field_pic);
        if (sh->b_field_pic)
            bits_write1(s, sh->b_bottom_field);
    }
    if (sh->i_idr_pic_id >= 0)
        bits_write_ue_wide(s, sh->i_idr_pic_id);
    // Order count type 2 writes nothing here, because the decoder derives the order from
    // frame_num.
    if (sps->i_pic_order_cnt_type == 0) {
        bits_write(s, sps->i_log2_max_pic_order_cnt_lsb,
                   sh->i_poc_lsb & ((1u << sps->i_log2_max_pic_order_cnt_lsb) - 1));
        if (pps->b_pic_order_present && !sh->b_field_pic)
            bits_write_se(s, sh->i_delta_poc_bottom);
    } else if (sps->i_pic_order_cnt_type == 1 && !sps->b_delta_pic_order_always_zero) {
        bits_write_se(s, sh->i_delta_poc[0]);
        if (pps->b_pic_order_present && !sh->b_field_pic)
            bits_write_se(s, sh->i_delta_poc[1]);
    }
    if (pps->b_redundant_pic_cnt_present)
        bits_write_ue_wide(s, sh->i_redundant_pic_cnt);

    if (sh->i_type == ZELK_SLICE_B)
        bits_write1(s, sh->b_direct_spatial_mv_pred);
    if (sh->i_type == ZELK_SLICE_P || sh->i_type == ZELK_SLICE_B) {
        // Without the override the decoder uses the PPS counts, while the loops below still use
        // the header's counts, so the two must then agree.
        bits_write1(s, sh->b_num_ref_idx_override);
        if (sh->b_num_ref_idx_override) {
            bits_write_ue(s, sh->i_num_ref_idx_l0_active - 1);
            if (sh->i_type == ZELK_SLICE_B)
                bits_write_ue(s, sh->i_num_ref_idx_l1_active - 1);
        }
    }

    if (sh->i_type != ZELK_SLICE_I) {
        for (int list = 0; list < (sh->i_type == ZELK_SLICE_B ? 2 : 1); list++) {
            bits_write1(s, sh->b_ref_pic_list_reordering[list]);
            if (sh->b_ref_pic_list_reordering[list]) {
                const int n = list ? sh->i_num_ref_idx_l1_active : sh->i_num_ref_idx_l0_active;
                for (int i = 0; i < n; i++) {
                    bits_write_ue(s, sh->ref_pic_list_order[list][i].idc);
                    bits_write_ue_wide(s, sh->ref_pic_list_order[list][i].arg);
                }
                // Value 3 ends the command list.
                bits_write_ue(s, 3);
            }
        }
    }

    if (sh->i_type == ZELK_SLICE_P && pps->b_weighted_pred) {
        // The denominators are sent once, from reference 0, with plane 1 standing for both chroma
        // planes, so all references must share them.
        bits_write_ue(s, sh->weight[0][0].i_denom);
        bits_write_ue(s, sh->weight[0][1].i_denom);
        for (int i = 0; i < sh->i_num_ref_idx_l0_active; i++) {
            const int luma = sh->weight[i][0].weight_functions != nullptr;
            bits_write1(s, luma);
            if (luma) {
                bits_write_se(s, sh->weight[i][0].i_scale);
                bits_write_se(s, sh->weight[i][0].i_offset);
            }
            // One flag covers both chroma planes, so if either is weighted, the scale and offset
            // of both are written and must be valid.
            const int chroma = sh->weight[i][1].weight_functions || sh->weight[i][2].weight_functions;
            bits_write1(s, chroma);
            if (chroma) {
                for (int j = 1; j < 3; j++) {
                    bits_write_se(s, sh->weight[i][j].i_scale);
                    bits_write_se(s, sh->weight[i][j].i_offset);
                }
            }
        }
    }

    if (nal_ref_idc != 0) {
        if (sh->i_idr_pic_id >= 0) {
            bits_write1(s, 0);  // no_output_of_prior_pics_flag
            bits_write1(s, 0);  // long_term_reference_flag
        } else {
            bits_write1(s, sh->i_mmco_command_count > 0);
            if (sh->i_mmco_command_count > 0) {
                for (int i = 0; i < sh->i_mmco_command_count; i++) {
                    // Operation 1 drops a short-term reference, named by its picture number
                    // distance minus one; operation 0 ends the list.
                    bits_write_ue(s, 1);
                    bits_write_ue_wide(s, sh->mmco[i].i_difference_of_pic_nums - 1);
                }
                bits_write_ue(s, 0);
            }
        }
    }

    if (pps->b_cabac && sh->i_type != ZELK_SLICE_I)
        bits_write_ue(s, sh->i_cabac_init_idc);
    bits_write_se(s, sh->i_qp_delta);
    if (pps->b_deblocking_filter_control_present) {
        bits_write_ue(s, sh->i_disable_deblocking_filter_idc);
        if (sh->i_disable_deblocking_filter_idc != 1) {
            // The header stores twice the coded offset, so a stored -6 is written as -3.
            bits_write_se(s, half_floor(sh->i_alpha_c0_offset));
            bits_write_se(s, half_floor(sh->i_beta_offset));
        }
    }
}

}  // namespace zelk
