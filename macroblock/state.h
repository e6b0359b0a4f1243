// Macroblock state of an encoding context: the current macroblock's decision and buffers,
// the pointers to the frame's per-macroblock arrays, and the neighbour cache.
#pragma once
#include <cstdint>

#include "common/block_size.h"
#include "common/slice_type.h"
#include "dsp/pixel_layout.h"
#include "dsp/quant.h"

struct zelk_encoder;

namespace zelk {

struct zelk_frame;

// Macroblock kinds; a kind below ZELK_MB_P_L0 is intra.
enum zelk_mb_kind {
    ZELK_MB_I4X4 = 0,
    ZELK_MB_I8X8 = 1,
    ZELK_MB_I16X16 = 2,
    ZELK_MB_PCM = 3,
    ZELK_MB_P_L0 = 4,  // one list, 16x16, 16x8 or 8x16
    ZELK_MB_P_8X8 = 5,
    ZELK_MB_P_SKIP = 6,
    ZELK_MB_B_DIRECT = 7,
    ZELK_MB_B_L0_L0 = 8,  // prediction of the first and second partition
    ZELK_MB_B_L0_L1 = 9,
    ZELK_MB_B_L0_BI = 10,
    ZELK_MB_B_L1_L0 = 11,
    ZELK_MB_B_L1_L1 = 12,
    ZELK_MB_B_L1_BI = 13,
    ZELK_MB_B_BI_L0 = 14,
    ZELK_MB_B_BI_L1 = 15,
    ZELK_MB_B_BI_BI = 16,
    ZELK_MB_B_8X8 = 17,
    ZELK_MB_B_SKIP = 18,
};
inline constexpr int ZELK_MB_KIND_COUNT = 19;

inline constexpr bool mb_kind_is_intra(int kind) { return kind >= 0 && kind < ZELK_MB_P_L0; }

// Partition kinds: 0..11 are the sub-partitions of an 8x8 quarter (list use times shape),
// 12..16 the partitions of a macroblock (16x16 also for every intra macroblock).
enum zelk_partition_kind {
    ZELK_PART_L0_4X4 = 0,
    ZELK_PART_L0_8X4 = 1,
    ZELK_PART_L0_4X8 = 2,
    ZELK_PART_L0_8X8 = 3,
    ZELK_PART_L1_4X4 = 4,
    ZELK_PART_L1_8X4 = 5,
    ZELK_PART_L1_4X8 = 6,
    ZELK_PART_L1_8X8 = 7,
    ZELK_PART_BI_4X4 = 8,
    ZELK_PART_BI_8X4 = 9,
    ZELK_PART_BI_4X8 = 10,
    ZELK_PART_BI_8X8 = 11,
    ZELK_PART_DIRECT_8X8 = 12,
    ZELK_PART_8X8 = 13,
    ZELK_PART_16X8 = 14,
    ZELK_PART_8X16 = 15,
    ZELK_PART_16X16 = 16,
};

// Number of prediction lists of a slice type: P 1, B 2, I 0.
inline constexpr int slice_list_count(int slice_type) { return (1 << slice_type) & 3; }

// Neighbour cache layout: rows of 8 positions; the current macroblock's 4x4 luma blocks are
// columns 4..7 of rows 1..4, the top neighbour's bottom row is row 0, the left neighbour's
// right column is column 3, position 3 is the top-left and position 8 the top-right block.
inline constexpr int CACHE_ROW = 8;
inline constexpr int CACHE_POS_LUMA = 12;  // block 0
inline constexpr int CACHE_POS_TOP = 4;
inline constexpr int CACHE_POS_LEFT = 11;
inline constexpr int CACHE_POS_TOPLEFT = 3;
inline constexpr int CACHE_POS_TOPRIGHT = 8;
inline constexpr int CACHE_POS_LUMA_DC = 44;
inline constexpr int CACHE_POS_U_DC = 46;
inline constexpr int CACHE_POS_V_DC = 47;
// Count marker of an unavailable neighbour block.
inline constexpr uint8_t CACHE_NNZ_UNAVAILABLE = 0x80;
// Reference markers: list not used (or intra), and neighbour unavailable.
inline constexpr int8_t CACHE_REF_UNUSED = -1;
inline constexpr int8_t CACHE_REF_UNAVAILABLE = -2;

// Cache position of each coded block: luma 0..15 in coding order, U 16..19, V 20..23,
// then luma DC, U DC and V DC.
inline constexpr int block_cache_index[27] = {
    12, 13, 20, 21, 14, 15, 22, 23, 28, 29, 36, 37, 30, 31, 38, 39,  // luma
    9,  10, 17, 18,                                                  // U
    33, 34, 41, 42,                                                  // V
    44, 46, 47,                                                      // DC
};
inline constexpr int BLOCK_INDEX_LUMA_DC = 24;
inline constexpr int BLOCK_INDEX_U_DC = 25;
inline constexpr int BLOCK_INDEX_V_DC = 26;
// Cache positions of the top-left 4x4 block of each 8x8 quarter.
inline constexpr int quarter_cache_index[4] = {12, 14, 28, 30};

// Maximum references per list (doubled for field macroblocks) and the 16x16 vector table size.
inline constexpr int MB_REF_LIST_MAX = 32;
inline constexpr int MB_FRAME_REF_MAX = 16;

struct zelk_mb_cache {
    alignas(8) int8_t intra_modes[40];        // -1 unavailable
    alignas(16) uint8_t nonzero_counts[48];   // 0x80 unavailable; 44, 46, 47: DC coded flags
    alignas(8) int8_t refs[2][40];            // -1 unused, -2 unavailable
    alignas(16) int16_t mvs[2][40][2];
    alignas(8) uint8_t mvds[2][40][2];
    alignas(8) int8_t skip_direct[40];
    alignas(16) int16_t direct_mvs[2][4][2];
    alignas(4) int8_t direct_refs[2][4];
    int32_t i_direct_partition;
    alignas(4) int16_t pskip_mv[2];
    int32_t i_neighbours_8x8dct;
    int32_t i_neighbours_interlaced;
    int32_t i_cbp_top;
    int32_t i_cbp_left;
};

struct zelk_mb_state {
    int32_t i_mb_width;
    int32_t i_mb_height;
    int32_t i_mb_count;
    int32_t i_mb_stride;
    int32_t i_b8_stride;
    int32_t i_b4_stride;
    int32_t i_mb_x;
    int32_t i_mb_y;
    int32_t i_mb_xy;
    int32_t i_b8_xy;
    int32_t i_b4_xy;

    // The slice's copies of the analysis settings.
    int32_t i_me_method;
    int32_t i_subme;
    int32_t b_chroma_me;
    int32_t i_trellis;
    int32_t b_noise_reduction;
    int32_t b_dct_decimate;
    int32_t i_psy_rd;       // psy-RD strength, 1/256 units
    int32_t i_psy_trellis;  // psy-trellis strength, 1/64 units
    int32_t b_interlaced;   // macroblocks are field macroblocks

    // Motion-vector limits, quarter pixels (compensation, sub-pel and full-pel search).
    int32_t mv_min[2];
    int32_t mv_max[2];
    int32_t mv_min_spel[2];
    int32_t mv_max_spel[2];
    int32_t mv_min_fpel[2];
    int32_t mv_max_fpel[2];

    // Neighbours: availability bits, per-block intra masks, kinds and indices.
    int32_t i_avail;        // inside the frame and the current slice
    int32_t i_avail8[4];
    int32_t i_avail4[16];
    int32_t i_avail_intra;  // usable for intra prediction
    int32_t i_avail_frame;  // inside the frame, whatever the slice
    int32_t i_type_top;
    int32_t i_type_left;
    int32_t i_type_topleft;
    int32_t i_type_topright;
    int32_t i_prev_xy;
    int32_t i_left_xy;
    int32_t i_top_xy;
    int32_t i_topleft_xy;
    int32_t i_topright_xy;

    // Per-macroblock arrays: the frame's (types, partitions, mvs, refs, mv16x16[0][0]) or
    // the context's own.
    int8_t *types;
    uint8_t *partitions;
    int8_t *qps;
    int16_t *cbps;
    int8_t (*intra_modes)[8];
    uint8_t (*nonzero_counts)[24];
    int8_t *chroma_modes;
    int16_t (*mvs[2])[2];
    uint8_t (*mvds[2])[8][2];
    int8_t *refs[2];
    int16_t (*mv16x16[2][MB_REF_LIST_MAX])[2];  // entry -1 of each array is a zero vector
    uint8_t *direct_skip_masks;
    uint8_t *transform_8x8_flags;
    int16_t *slice_ids;
    uint8_t *weighted_planes[MB_FRAME_REF_MAX];

    // Decision of the current macroblock.
    int32_t i_type;
    int32_t i_partition;
    alignas(4) uint8_t i_sub_partition[4];
    int32_t b_transform_8x8;
    int32_t i_cbp_luma;
    int32_t i_cbp_chroma;
    int32_t i_intra16x16_pred_mode;
    int32_t i_chroma_pred_mode;
    int32_t i_intra_saved;
    int32_t b_skip_mc_done;
    int32_t b_restart_mb;
    int32_t i_ip_qp_offset;
    int32_t b_deblock_rd;

    // Pixel buffers.
    alignas(64) uint8_t fenc_buf[384];  // luma 16x16, then U and V 8x8 side by side, stride 16
    alignas(64) uint8_t fdec_buf[864];  // stride 32: two rows above luma, luma, one row, chroma
    alignas(64) uint8_t i4x4_recon_save[256];
    alignas(64) uint8_t i8x8_recon_save[256];
    alignas(64) int16_t i8x8_coefs_save[3][64];
    alignas(64) int16_t i4x4_coefs_save[15][16];
    alignas(16) uint32_t i4x4_nnz_save[4];
    alignas(16) uint32_t i8x8_nnz_save[4];
    int32_t i4x4_cbp_save;
    int32_t i8x8_cbp_save;
    alignas(64) int16_t fenc_dct8x8[4][64];
    alignas(64) int16_t fenc_dct4x4[16][16];
    alignas(16) uint64_t fenc_hadamard_cache[9];
    alignas(16) uint32_t fenc_satd_cache[32];
    uint8_t *p_fenc[3];
    uint8_t *p_fenc_plane[2];
    uint8_t *p_fdec[3];

    // References of the current macroblock.
    int32_t i_ref_count[2];
    uint8_t *ref_planes[2][MB_REF_LIST_MAX][5];  // full-pel, three half-pel, chroma
    uint8_t *ref_planes_weighted[MB_REF_LIST_MAX];
    uint16_t *ref_integrals[2][MB_REF_LIST_MAX];
    int32_t i_plane_stride[2];

    alignas(64) zelk_mb_cache cache;

    // Quantiser state.
    int32_t i_qp;
    int32_t i_chroma_qp;
    int32_t i_last_qp;
    int32_t i_last_dqp;
    int32_t b_variable_qp;
    int32_t b_lossless;  // transform bypass for every macroblock (constant QP 0)
    int32_t b_direct_auto_read;
    int32_t b_direct_auto_write;
    int32_t trellis_lambda2[2][2];
    int32_t i_psy_rd_lambda;
    int32_t i_chroma_ssd_weight;

    // Bi-prediction tables by field parity, list-0 and list-1 reference.
    alignas(16) int16_t dist_scale_factor_table[2][MB_REF_LIST_MAX][4];
    int16_t (*dist_scale_factor_parity)[4];
    alignas(16) int8_t bipred_weight_table[2][MB_REF_LIST_MAX][4];
    int8_t (*bipred_weight_parity)[4];
    int8_t col_ref_to_list0[2 + MB_FRAME_REF_MAX];  // entries 0, 1: -2, -1
    int32_t i_duplicate_ref;
    int8_t deblock_ref_ids[2 + MB_REF_LIST_MAX];    // entries 0, 1: -2, -1
};

// Coefficient levels of the current macroblock, in scan order.
struct zelk_mb_coefs {
    alignas(64) int16_t luma_dc[16];
    alignas(64) int16_t chroma_dc[2][4];
    alignas(64) int16_t luma8x8[4][64];
    alignas(64) int16_t block4x4[24][16];  // luma in coding order, then U and V AC
};

// Stored kind of each macroblock kind (I8x8 reads back as I4x4), and the chroma intra
// mode kept for CABAC (the DC variants as DC).
extern const uint8_t mb_kind_stored[ZELK_MB_KIND_COUNT];
extern const uint8_t chroma_mode_stored[7];

// The settings of the macroblock layer that validation and rate control keep, from one
// context to another (a frame-thread hand-over, a reconfigure of an idle context).
inline void mb_kept_settings_copy(zelk_mb_state *dst, const zelk_mb_state *src) {
    dst->i_psy_rd = src->i_psy_rd;
    dst->i_psy_trellis = src->i_psy_trellis;
    dst->b_lossless = src->b_lossless;
    dst->b_variable_qp = src->b_variable_qp;
    dst->b_direct_auto_read = src->b_direct_auto_read;
    dst->b_direct_auto_write = src->b_direct_auto_write;
    dst->i_ip_qp_offset = src->i_ip_qp_offset;
}

// Per-macroblock arrays of a context; 0 or -1. mb_arrays_free is safe after a partial
// allocation.
int mb_arrays_alloc(zelk_encoder *h);
void mb_arrays_free(zelk_encoder *h);
// Saved rows, strength rows and scratch buffer of a context (only the scratch buffer for
// the lookahead's context); 0 or -1.
int mb_thread_buffers_alloc(zelk_encoder *h, bool b_lookahead);
void mb_thread_buffers_free(zelk_encoder *h, bool b_lookahead);
// Per frame, after the reference lists; per slice, at its start.
void mb_frame_setup(zelk_encoder *h);
void mb_slice_setup(zelk_encoder *h);

// Cache load and store of the current macroblock (cache.cpp).
void mb_cache_fill(zelk_encoder *h, int mb_x, int mb_y);
void mb_cache_commit(zelk_encoder *h);
void deblock_cache_prepare(zelk_encoder *h);
void deblock_neighbour_flags(zelk_encoder *h, int mb_x, int mb_y);
// Position, neighbour indices, kinds and availability bits of macroblock (mb_x, mb_y): the
// first step of mb_cache_fill.
void mb_neighbours_compute(zelk_encoder *h, int mb_x, int mb_y);
// Copies rows -4..3 of one column of a reconstruction buffer (stride 32) from src to dst.
void column_copy8(uint8_t *dst, const uint8_t *src);
// Cache hint for the source rows of macroblock (mb_x, mb_y) of frame.
void mb_prefetch_source(zelk_encoder *h, zelk_frame *frame, int mb_x, int mb_y);
// Inferred mb_field_decoding_flag of the current pair when both macroblocks are skipped:
// the left pair's, else the top pair's (same slice), else frame (0).
int mb_field_flag_inferred(zelk_encoder *h);

}  // namespace zelk
