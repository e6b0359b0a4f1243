// Rate-distortion motion refinement at the highest sub-pel levels: quarter-pel positions
// close enough by SATD are predicted straight into the reconstruction buffer and priced by
// their RD cost.
#pragma once
#include "analysis/motion_search.h"

namespace zelk {

// Refines m->mv of the partition whose first 4x4 block is i4 on list `list`; writes m's mv
// and i_cost and the partition's vector and mvd in the cache.
void subpel_refine_rd(zelk_encoder *h, zelk_motion_search *m, int lambda2, int i4, int list);

// Joint RD refinement of a bi-predicted pair starting at 8x8 quarter q (m0 list 0, m1 list 1,
// bipred_weight the list-0 weight in 64ths); writes both mv and both lists' cache vectors
// and mvds.
void bidir_refine_rd(zelk_encoder *h, zelk_motion_search *m0, zelk_motion_search *m1, int bipred_weight, int q,
                     int lambda2);

}  // namespace zelk
