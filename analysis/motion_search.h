// Motion search of one block against one reference: the search record, the integer-pel
// methods and the sub-pel refinements.
#pragma once
#include <cstdint>

#include "common/common.h"

namespace zelk {

// Integer-pel search methods (i_me_method).
enum {
    ZELK_ME_DIA = 0,
    ZELK_ME_HEX = 1,
    ZELK_ME_UMH = 2,
    ZELK_ME_ESA = 3,
    ZELK_ME_TESA = 4,
};

constexpr int ZELK_COST_MAX = 1 << 28;
// Candidate vectors of one search; below subme 3 a candidate's index is packed into 4 bits.
constexpr int ZELK_ME_CANDIDATES_MAX = 16;
constexpr int ZELK_ME_CANDIDATES_MAX_FPEL = 15;

// One search problem and its result; all pointers borrowed.
struct zelk_motion_search {
    int32_t i_block_size;       // ZELK_BLOCK_16X16 .. ZELK_BLOCK_4X4
    const uint16_t *mv_cost;    // centred vector cost row of the lambda
    int32_t i_ref_cost;         // not used by the integer search
    int32_t i_ref;              // reference index; low bit: field parity
    const zelk_weight *weight;  // luma, U, V records of the reference
    uint8_t *ref_plane[6];      // full-pel, H, V, centre luma; interleaved chroma; unused
    uint8_t *ref_search_plane;  // luma plane of the integer search (weighted copy or ref_plane[0])
    uint8_t *src_plane[3];      // source luma, U, V (stride 16)
    uint16_t *integral;         // block position in the integral image (exhaustive methods)
    int32_t i_stride[2];        // luma planes, chroma plane
    alignas(4) int16_t mvp[2];  // predicted vector, quarter-pel
    int32_t i_cost_mv;          // out: vector part of i_cost
    int32_t i_cost;             // out: metric plus vector cost
    alignas(4) int16_t mv[2];   // out: vector, quarter-pel
};

// Width and height by block size.
extern const int32_t block_size_dims[7][2];
// Sub-pel iterations by level 0..10: by-level half-pel and quarter-pel, then after-search
// half-pel and quarter-pel.
extern const uint8_t subpel_iterations[11][4];

// v clipped to [lo, hi]; defined for an empty range too (lo below it, else hi above it).
inline int clip_vector(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The record's weights, or three records without weighting when it has none.
const zelk_weight *motion_search_weight(const zelk_motion_search *m);

// Searches the vector of m's block from the predictor and candidates (quarter-pel {x, y}
// pairs, 0..16 of them; at most 15 below subme 3), then refines it at sub-pel precision.
// halfpel_threshold (or null) carries the best half-pel cost across references.
void motion_search(zelk_encoder *h, zelk_motion_search *m, const int16_t (*candidates)[2], int candidate_count,
                   int *halfpel_threshold);

// Half-pel and quarter-pel diamond refinement of m->mv from m->i_cost.
void subpel_refine(zelk_encoder *h, zelk_motion_search *m, int halfpel_iterations, int quarterpel_iterations,
                   int *halfpel_threshold, bool quarterpel_only);
// Quarter-pel re-refinement after the partition choice (removes i_ref_cost from 8x8 and larger).
void subpel_refine_by_level(zelk_encoder *h, zelk_motion_search *m);
// Short quarter-pel refinement of a result copied from another reference.
void subpel_refine_short(zelk_encoder *h, zelk_motion_search *m, int *halfpel_threshold);

}  // namespace zelk
