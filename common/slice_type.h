// Slice types, numbered as slice_type mod 5 in the slice header.
#pragma once

namespace zelk {

enum zelk_slice_type {
    ZELK_SLICE_P = 0,
    ZELK_SLICE_B = 1,
    ZELK_SLICE_I = 2,
};

}  // namespace zelk
