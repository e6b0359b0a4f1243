// Layout of the macroblock's pixel buffers and the neighbour availability bits.
#pragma once

namespace zelk {

// Row stride of the macroblock's source block (bytes).
inline constexpr int FENC_STRIDE = 16;
// Row stride of the macroblock's reconstruction, which also holds the neighbour
// row above and the column to the left (bytes).
inline constexpr int FDEC_STRIDE = 32;

// Neighbour availability bits.
inline constexpr int ZELK_MB_LEFT = 1;
inline constexpr int ZELK_MB_TOP = 2;
inline constexpr int ZELK_MB_TOPRIGHT = 4;
inline constexpr int ZELK_MB_TOPLEFT = 8;

}  // namespace zelk
