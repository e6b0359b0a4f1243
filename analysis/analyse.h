// Mode decision of one macroblock: the analysis record, the driver and the per-kind searches
// of I and P macroblocks, and the commit of a candidate into the macroblock state.
#pragma once
#include <cstdint>

#include "analysis/motion_search.h"
#include "common/common.h"

namespace zelk {

// Bit cost of a PCM macroblock in lambda2 units.
constexpr int ZELK_PCM_COST = 386 * 8;

// Lambda of the RD decisions by QP: floor(0.9 x 2^((qp - 12) / 3) x 256).
extern const int32_t qp_lambda2[64];
extern const int32_t trellis_lambda2_table[2][52];
extern const uint16_t chroma_ssd_weight_table[37];
// Whether a kind may use the 8x8 transform (2: only with four 8x8 sub-partitions).
extern const uint8_t transform_8x8_allowed[ZELK_MB_KIND_COUNT];
// List (plus one) whose vectors may collapse a partition into 16x16, by kind.
extern const uint8_t partition_mv_check_list[ZELK_MB_KIND_COUNT];

// One prediction list's searches.
struct zelk_analysis_list {
    int32_t i_rd_16x16;
    alignas(16) zelk_motion_search me16x16;
    alignas(16) zelk_motion_search me16x16_bi;
    int32_t i_cost_8x8;
    alignas(4) int16_t mv_candidates[MB_REF_LIST_MAX][5][2];
    alignas(16) zelk_motion_search me8x8[4];
    int32_t i_cost_4x4[4];
    alignas(16) zelk_motion_search me4x4[4][4];
    int32_t i_cost_8x4[4];
    alignas(16) zelk_motion_search me8x4[4][2];
    int32_t i_cost_4x8[4];
    alignas(16) zelk_motion_search me4x8[4][2];
    int32_t i_cost_16x8;
    alignas(16) zelk_motion_search me16x8[2];
    int32_t i_cost_8x16;
    alignas(16) zelk_motion_search me8x16[2];
};

struct zelk_analysis {
    int32_t i_lambda;
    int32_t i_lambda2;
    int32_t i_qp;
    const uint16_t *mv_cost;
    const int16_t *ref_cost[2];
    int32_t i_rd_level;
    int32_t b_quick_intra;
    int32_t b_intra_forced;
    int32_t b_skip_likely;

    int32_t i_cost_i16x16;
    int32_t i_cost_i16x16_mode[7];
    int32_t i_mode_i16x16;
    int32_t i_cost_i8x8;
    int32_t i_cbp_i8x8;
    int32_t i_cost_i8x8_mode[12][4];
    int32_t i_mode_i8x8[4];
    int32_t i_cost_i4x4;
    int32_t i_mode_i4x4[16];
    int32_t i_cost_pcm;
    int32_t i_cost_chroma;
    int32_t i_cost_chroma_mode[7];
    int32_t i_mode_chroma;

    zelk_analysis_list l0;
    zelk_analysis_list l1;

    // B slices.
    int32_t i_cost_bi16x16;
    int32_t i_cost_direct16x16;
    int32_t i_cost_bi8x8;
    int32_t i_cost_direct8x8[4];
    int32_t i_distortion8x8[3][4];
    int32_t i_estimate16x8[2];
    int32_t i_estimate8x16[2];
    int32_t i_cost_bi16x8;
    int32_t i_cost_bi8x16;
    int32_t i_rd_bi16x16;
    int32_t i_rd_direct16x16;
    int32_t i_rd_bi16x8;
    int32_t i_rd_bi8x16;
    int32_t i_rd_bi8x8;
    int32_t i_part16x8[2];
    int32_t i_part8x16[2];
    int32_t i_type16x8;
    int32_t i_type8x16;
    int32_t b_direct_ok;
};

// Steps that later work fills in: rate-distortion costs, the P partitions below 16x16 with
// their refinements and the B flow. A null slot leaves the step out (no RD slot: the
// decision runs without RD whatever the sub-pel level).
struct zelk_analysis_steps {
    int (*rd_macroblock_cost)(zelk_encoder *h, int lambda2);
    void (*intra_rd_refine)(zelk_encoder *h, zelk_analysis *a);
    // P 8x8 search (mixed references or one), sub-8x8 searches of every quarter, 16x8 and
    // 8x16 searches with the best cost so far.
    void (*p_8x8)(zelk_encoder *h, zelk_analysis *a);
    void (*p_sub8x8)(zelk_encoder *h, zelk_analysis *a);
    void (*p_16x8)(zelk_encoder *h, zelk_analysis *a, int best);
    void (*p_8x16)(zelk_encoder *h, zelk_analysis *a, int best);
    // Sub-pel refinement of a chosen P partition other than 16x16 (returns its new cost),
    // the RD refinement of the chosen inter partition from its RD cost, and the RD choice
    // of each 8x8 quarter's split.
    int (*p_refine_partition)(zelk_encoder *h, zelk_analysis *a);
    void (*p_rd_refine)(zelk_encoder *h, zelk_analysis *a, int cost);
    void (*p_rd_8x8)(zelk_encoder *h, zelk_analysis *a);
    // The B-slice decision, from after the common set-up to before the final steps; returns
    // non-zero when it has decided a skip and stored it.
    int (*b_flow)(zelk_encoder *h, zelk_analysis *a);
    // RD refinement of the chosen B partition (after its commit), from its RD cost.
    void (*b_rd_refine)(zelk_encoder *h, zelk_analysis *a, int cost);
    // Quantiser search of the final steps.
    void (*qp_rd)(zelk_encoder *h, zelk_analysis *a);
};
extern zelk_analysis_steps analysis_steps;

// Entry point of the slice writer: decides the current macroblock.
void analyse_macroblock(zelk_encoder *h);

// Quantiser set-up of the record and the macroblock state at qp.
void analysis_qp_setup(zelk_encoder *h, zelk_analysis *a, int qp);

// Intra searches (intra.cpp).
void analyse_intra_luma(zelk_encoder *h, zelk_analysis *a, int inter_cost);
void analyse_intra_chroma(zelk_encoder *h, zelk_analysis *a);
void analyse_intra_rd(zelk_encoder *h, zelk_analysis *a, int threshold);
// RD choice of the prediction modes of the chosen intra kind and of chroma.
void analyse_intra_rd_refine(zelk_encoder *h, zelk_analysis *a);
// Candidate modes of a block by its neighbour bits, in the order tried; returns their
// number. Every mode listed reads only neighbours that are available.
int intra_modes_16x16(int avail, int8_t modes[4]);
int intra_modes_chroma(int avail, int8_t modes[4]);
int intra_modes_4x4(int avail, int8_t modes[9]);
// Predicted 4x4/8x8 mode of the block at cache position pos.
int intra_predicted_mode(const zelk_encoder *h, int pos);

// P 16x16 search and RD choice (p16x16.cpp).
void analyse_p_16x16(zelk_encoder *h, zelk_analysis *a);
void analyse_p_rd(zelk_encoder *h, zelk_analysis *a, int best);
// Fills m for a 16x16 list-0 search of reference r.
void analysis_fill_search_16x16(zelk_encoder *h, zelk_analysis *a, zelk_motion_search *m, int r);

// Commit of the current kind and partition, then the frame-thread vector check (commit.cpp).
void analysis_commit(zelk_encoder *h, zelk_analysis *a);

}  // namespace zelk
