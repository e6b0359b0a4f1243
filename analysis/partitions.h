// Partition searches of P and B macroblocks below and beside 16x16, with their refinements,
// and the B-slice decision flow.
#pragma once
#include <cstdint>

#include "analysis/analyse.h"

namespace zelk {

// Before an RD decision: the source transforms the final psy-trellis needs and cleared
// psy-RD caches for this macroblock (the SATD cache too with b_satd).
void rd_source_caches(zelk_encoder *h, bool b_satd);

// Column and row of each luma 4x4 block of the coding order, in 4-pixel units.
extern const uint8_t block4x4_x[16];
extern const uint8_t block4x4_y[16];

// Fills m for a block of the given size at pixel (x, y) of the macroblock, list l, reference r
// (P list 0 searches the weighted copy with the slice weights; B lists have no weighting).
void analysis_fill_search(zelk_encoder *h, zelk_analysis *a, zelk_motion_search *m, int list, int r, int size,
                          int x, int y);
// Cache stores of a w x h (4x4 blocks) rectangle at cache position pos.
void cache_store_ref(zelk_encoder *h, int list, int pos, int w, int hgt, int ref);
void cache_store_mv(zelk_encoder *h, int list, int pos, int w, int hgt, const int16_t mv[2]);
// Cache position of 8x8 quarter i and of 4x4 block k (coding order).
int quarter_pos(int i);
int block_pos(int k);

// Chroma error of P quarter q split by size (4x4, 8x4, 4x8) with the vectors of l0.
int chroma_me_cost(zelk_encoder *h, zelk_analysis *a, uint8_t *const ref_planes[5], int q, int size);

// P partitions (fill the driver's slots).
void analyse_p_8x8(zelk_encoder *h, zelk_analysis *a);
void analyse_p_sub8x8(zelk_encoder *h, zelk_analysis *a);
void analyse_p_16x8(zelk_encoder *h, zelk_analysis *a, int best);
void analyse_p_8x16(zelk_encoder *h, zelk_analysis *a, int best);
int analyse_p_refine_partition(zelk_encoder *h, zelk_analysis *a);
// RD choice of each quarter's split among those within 5/4 of its best fast cost.
void analyse_p_rd_8x8(zelk_encoder *h, zelk_analysis *a);
// RD refinement of the chosen P partition's vectors; cost is the decision's RD cost.
void analyse_p_rd_refine(zelk_encoder *h, zelk_analysis *a, int cost);

// B macroblocks (b_search.cpp): whether a sub-partition kind predicts from list 0 / 1, the
// bits of the B 16x8/8x16 kinds, the bi-prediction metric of two records of one block.
extern const uint8_t partition_uses_list[2][17];
extern const uint8_t b16x8_type_bits[ZELK_MB_KIND_COUNT];
int bi_metric(zelk_encoder *h, const zelk_motion_search *m0, const zelk_motion_search *m1);
void analyse_b_16x16(zelk_encoder *h, zelk_analysis *a);
void analyse_b_8x8(zelk_encoder *h, zelk_analysis *a);
void analyse_b_16x8(zelk_encoder *h, zelk_analysis *a, int best);
void analyse_b_8x16(zelk_encoder *h, zelk_analysis *a, int best);
void analyse_b_rd(zelk_encoder *h, zelk_analysis *a, int best);
// Chooses quarter q's sub-partition among list 0, list 1, bi (bi_cost) and direct, adds its
// cost to i_cost_bi8x8 and stores it in the cache.
void b_quarter_choose(zelk_encoder *h, zelk_analysis *a, int q, int bi_cost);
// Writes half i of the chosen B 16x8 / 8x16 into the cache (mvds of unused lists cleared).
void cache_store_16x8_partition(zelk_encoder *h, zelk_analysis *a, int i, int clear_mvd);
void cache_store_8x16_partition(zelk_encoder *h, zelk_analysis *a, int i, int clear_mvd);

// Commit of a B 8x8, 16x8 or 8x16 candidate into the cache; 0 for other partitions.
int b_commit_split(zelk_encoder *h, zelk_analysis *a);

// B steps of the driver (b_partitions.cpp).
void analyse_b_direct_cost(zelk_encoder *h, zelk_analysis *a);
void analyse_b_8x8_mixed_refs(zelk_encoder *h, zelk_analysis *a);
// Estimates of both halves of 16x8 (vertical false) or 8x16; returns their sum.
int b_estimate_total(zelk_analysis *a, bool vertical);
// Runs the 16x8 and 8x16 searches the estimates allow, in their order; may change the choice.
void analyse_b_halves(zelk_encoder *h, zelk_analysis *a, int *kind, int *partition, int *cost);
// Sub-pel refinement of the chosen B candidate without RD; returns the cost.
int analyse_b_refine_subpel(zelk_encoder *h, zelk_analysis *a, int cost);
void analyse_b_bidir(zelk_encoder *h, zelk_analysis *a);
// RD refinement of the chosen B partition's vectors (after its commit); cost is the
// decision's RD cost.
void analyse_b_rd_refine(zelk_encoder *h, zelk_analysis *a, int cost);

// Joint refinement of a list-0/list-1 vector pair under bi-prediction with the given weight
// (32 equal); never raises the pair's cost.
void bidir_refine(zelk_encoder *h, zelk_motion_search *m0, zelk_motion_search *m1, int weight);

// The B-slice decision; 1 when it decided and stored a skip.
int analyse_b_flow(zelk_encoder *h, zelk_analysis *a);

// Fills the analysis slots this file set implements.
void analysis_partition_steps_fill(zelk_analysis_steps *steps);

}  // namespace zelk
