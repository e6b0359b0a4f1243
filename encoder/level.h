// Level limits: the limits of every level the encoder writes, and the check of an
// encoder's SPS and parameters against the row of its level.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

// The public table: 16 levels in search order (1b after 1), then a row of zeros.
inline constexpr const zelk_level_limit (&level_limit_table)[17] = zelk_level_limits;

// The row of a level_idc, or the zero row when there is none.
const zelk_level_limit *level_limit_find(int level_idc);

// 0 when the SPS and parameters of h fit their level, 1 when a limit is exceeded;
// with warn each exceeded limit is logged as a warning.
int level_limits_check(zelk_encoder *h, int warn);

}  // namespace zelk
