// Macroblock tree: propagates the information each lowres macroblock passes on to later
// frames back through the lookahead window, and turns it into per-macroblock QP offsets.
#pragma once
#include <cstdint>

#include "common/frame.h"

namespace zelk {

struct zelk_lowres_analysis;

// The whole pass over frames[0..num_frames] (frames[0] the previous anchor); with
// b_keyframe the window starts at frames[0] itself.
void mbtree_run(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int num_frames, int b_keyframe);
// Adds what frames[b] inherits (or, unreferenced, only its own intra share) to its
// references frames[p0] and frames[p1].
void mbtree_propagate_frame(zelk_encoder *h, zelk_frame **frames, int p0, int p1, int b, int b_referenced);
// qp_offset from the frame's propagate_cost; ref0_distance > 0 applies the weighted-prediction
// cost ratio of that distance.
void mbtree_offsets_from_propagation(zelk_encoder *h, zelk_frame *frame, int ref0_distance);

}  // namespace zelk
