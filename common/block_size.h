// Block-size index of every per-size function array (width x height).
#pragma once

namespace zelk {

enum zelk_block_size {
    ZELK_BLOCK_16X16 = 0,
    ZELK_BLOCK_16X8 = 1,
    ZELK_BLOCK_8X16 = 2,
    ZELK_BLOCK_8X8 = 3,
    ZELK_BLOCK_8X4 = 4,
    ZELK_BLOCK_4X8 = 5,
    ZELK_BLOCK_4X4 = 6,
    ZELK_BLOCK_4X2 = 7,
    ZELK_BLOCK_2X4 = 8,
    ZELK_BLOCK_2X2 = 9,
};

}  // namespace zelk
