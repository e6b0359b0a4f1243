// Quantiser RD search of the highest analysis level.
#pragma once
#include "analysis/analyse.h"

namespace zelk {

// Tries quantisers around mb.i_qp for the decided macroblock and keeps the cheapest by RD
// cost at the starting lambda; may toggle the 8x8 transform at the new quantiser.
void analyse_qp_rd(zelk_encoder *h, zelk_analysis *a);

}  // namespace zelk
