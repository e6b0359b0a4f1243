// Level limits: the limits of every level the encoder writes, and the check of an
// encoder's SPS and parameters against the row of its level.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

struct zelk_level_limit {
    int32_t level_idc;    // 9 stands for level 1b
    int32_t mbps;         // macroblocks per second
    int32_t frame_size;   // macroblocks per frame
    int32_t dpb;          // bytes
    int32_t bitrate;      // kbit/s
    int32_t cpb;          // kbit
    int32_t mv_range;     // largest vertical vector component, luma samples
    int32_t mvs_per_2mb;  // 64: no limit
    int32_t slice_rate;   // 0: no limit
    int32_t mincr;
    int32_t bipred8x8;    // 1: no bi-prediction below 8x8
    int32_t direct8x8;    // 1: direct_8x8_inference required
    int32_t frame_only;   // 1: frame_mbs_only required
};

// 16 levels in search order (1b after 1), then a row of zeros.
extern const zelk_level_limit level_limit_table[17];

// The row of a level_idc, or the zero row when there is none.
const zelk_level_limit *level_limit_find(int level_idc);

// 0 when the SPS and parameters of h fit their level, 1 when a limit is exceeded;
// with warn each exceeded limit is logged as a warning.
int level_limits_check(zelk_encoder *h, int warn);

}  // namespace zelk
