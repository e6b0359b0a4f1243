// Fills of a block-aligned rectangle of a neighbour-cache array (rows of 8 elements).
#pragma once
#include <cstdint>
#include <cstring>

#include "common/check.h"

namespace zelk {

// Writes v into a w x h rectangle (4x4-block units) of elements of type T starting at p.
template <typename T>
inline void cache_fill_rect_of(void *p, int w, int h, T v) {
    T *row = static_cast<T *>(p);
    for (int y = 0; y < h; y++, row += 8)
        for (int x = 0; x < w; x++)
            memcpy(row + x, &v, sizeof(T));
}

using rect_fill4_fn = void (*)(void *p, uint32_t v);
using rect_fill2_fn = void (*)(void *p, uint16_t v);
using rect_fill1_fn = void (*)(void *p, uint8_t v);

#define ZELK_RECT_FILL(name, type, w, h) \
    inline void name(void *p, type v) { cache_fill_rect_of<type>(p, w, h, v); }
ZELK_RECT_FILL(rect_fill4_1x1, uint32_t, 1, 1)
ZELK_RECT_FILL(rect_fill4_2x1, uint32_t, 2, 1)
ZELK_RECT_FILL(rect_fill4_1x2, uint32_t, 1, 2)
ZELK_RECT_FILL(rect_fill4_2x2, uint32_t, 2, 2)
ZELK_RECT_FILL(rect_fill4_4x2, uint32_t, 4, 2)
ZELK_RECT_FILL(rect_fill4_2x4, uint32_t, 2, 4)
ZELK_RECT_FILL(rect_fill4_4x4, uint32_t, 4, 4)
ZELK_RECT_FILL(rect_fill2_1x1, uint16_t, 1, 1)
ZELK_RECT_FILL(rect_fill2_2x1, uint16_t, 2, 1)
ZELK_RECT_FILL(rect_fill2_1x2, uint16_t, 1, 2)
ZELK_RECT_FILL(rect_fill2_2x2, uint16_t, 2, 2)
ZELK_RECT_FILL(rect_fill2_4x2, uint16_t, 4, 2)
ZELK_RECT_FILL(rect_fill2_2x4, uint16_t, 2, 4)
ZELK_RECT_FILL(rect_fill2_4x4, uint16_t, 4, 4)
ZELK_RECT_FILL(rect_fill1_2x1, uint8_t, 2, 1)
ZELK_RECT_FILL(rect_fill1_2x2, uint8_t, 2, 2)
ZELK_RECT_FILL(rect_fill1_4x2, uint8_t, 4, 2)
ZELK_RECT_FILL(rect_fill1_2x4, uint8_t, 2, 4)
ZELK_RECT_FILL(rect_fill1_4x4, uint8_t, 4, 4)
#undef ZELK_RECT_FILL

// Byte shapes 1x1 and 1x2 are never requested.
inline void rect_fill_unsupported(void *, uint8_t) { ZELK_CHECK(0); }

// Tables by shape at index w + 2h - 3 (4, 6 and 8 empty).
inline constexpr rect_fill4_fn rect_fill4_table[10] = {rect_fill4_1x1, rect_fill4_2x1, rect_fill4_1x2,
                                                       rect_fill4_2x2, nullptr,        rect_fill4_4x2,
                                                       nullptr,        rect_fill4_2x4, nullptr,
                                                       rect_fill4_4x4};
inline constexpr rect_fill2_fn rect_fill2_table[10] = {rect_fill2_1x1, rect_fill2_2x1, rect_fill2_1x2,
                                                       rect_fill2_2x2, nullptr,        rect_fill2_4x2,
                                                       nullptr,        rect_fill2_2x4, nullptr,
                                                       rect_fill2_4x4};
inline constexpr rect_fill1_fn rect_fill1_table[10] = {rect_fill_unsupported, rect_fill1_2x1, rect_fill_unsupported,
                                                       rect_fill1_2x2,        nullptr,        rect_fill1_4x2,
                                                       nullptr,               rect_fill1_2x4, nullptr,
                                                       rect_fill1_4x4};

// One call for every element size (4: a vector pair, 2: an mvd pair, 1: a reference or flag).
inline void cache_fill_rect(void *p, int w, int h, int size, uint32_t v) {
    const int i = w + 2 * h - 3;
    if (size == 4)
        rect_fill4_table[i](p, v);
    else if (size == 2)
        rect_fill2_table[i](p, static_cast<uint16_t>(v));
    else
        rect_fill1_table[i](p, static_cast<uint8_t>(v));
}

// A vector pair as one 32-bit word and back.
inline uint32_t mv_pack(int16_t x, int16_t y) {
    uint32_t v;
    const int16_t m[2] = {x, y};
    memcpy(&v, m, 4);
    return v;
}

}  // namespace zelk
