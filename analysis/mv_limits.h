// Vector limits of a macroblock and the weighted reference rows they allow.
#pragma once

#include "common/common.h"

namespace zelk {

// Vector limits of the current macroblock (mv_min .. mv_max_fpel of h->mb); with frame threads
// it first waits for the reference rows the limits allow and weights them.
void analysis_mv_limits(zelk_encoder *h);
// Extends the weighted copies of the weighted list-0 references down to luma row end_row + 16.
void weighted_refs_update_rows(zelk_encoder *h, int end_row);

}  // namespace zelk
