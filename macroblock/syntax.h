// What both entropy writers read off a macroblock decision: intra modes as
// coded, the lists each partition uses, and whether the 8x8 transform flag
// may be sent for an inter kind.
#pragma once
#include "macroblock/state.h"

namespace zelk {

// Folded intra modes as coded: 4x4/8x8 DC variants as DC (2), 16x16 DC
// variants as DC (2), chroma DC variants as DC (0); -1 stays -1.
constexpr int intra_mode_coded(int mode) { return mode >= 9 ? 2 : mode; }
constexpr int intra16x16_mode_coded(int mode) { return mode >= 4 ? 2 : mode; }
constexpr int chroma_mode_coded(int mode) { return mode >= 4 ? 0 : mode; }

// Whether partition part (0 first, 1 second) of a kind uses a list; B kinds
// 8..16 are the first partition's prediction x 3 + the second's (L0, L1, BI).
constexpr bool kind_uses_list(int kind, int list, int part) {
    if (kind == ZELK_MB_P_L0 || kind == ZELK_MB_P_SKIP)
        return list == 0;
    if (kind < ZELK_MB_B_L0_L0 || kind > ZELK_MB_B_BI_BI)
        return false;
    int pred = part == 0 ? (kind - ZELK_MB_B_L0_L0) / 3 : (kind - ZELK_MB_B_L0_L0) % 3;
    return list == 0 ? pred != 1 : pred != 0;
}

// Whether a sub-partition kind uses a list (0-3 list 0, 4-7 list 1, 8-11 both; direct none).
constexpr bool sub_uses_list(int sub, int list) {
    if (sub > ZELK_PART_BI_8X8)
        return false;
    return list == 0 ? sub < 4 || sub >= 8 : sub >= 4;
}

// Inter kinds that may send transform_size_8x8_flag (P 8x8 only with four 8x8 quarters).
inline bool transform_8x8_allowed(const zelk_mb_state &mb) {
    switch (mb.i_type) {
    case ZELK_MB_P_L0:
    case ZELK_MB_B_DIRECT:
    case ZELK_MB_B_8X8: return true;
    case ZELK_MB_P_8X8:
        for (int q = 0; q < 4; q++)
            if (mb.i_sub_partition[q] != ZELK_PART_L0_8X8)
                return false;
        return true;
    default: return mb.i_type >= ZELK_MB_B_L0_L0 && mb.i_type <= ZELK_MB_B_BI_BI;
    }
}

}  // namespace zelk
