// Plane geometry of the frames of an encoder, in 64 bits.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

struct frame_geometry {
    int64_t width;          // W: luma bytes per row, whole macroblocks
    int64_t lines[2];       // H and H / 2
    int64_t pad_y;          // P: rows above and below luma (chroma has P / 2)
    int64_t stride;         // luma and chroma stride
    int64_t lowres_stride;
    int64_t luma_size;      // S: bytes of one luma (or half-pel) plane with its padding
    int64_t lowres_size;    // L: bytes of one half-size plane with its padding
};

// Geometry for h->mb and h->param; -1 (logged) when the size is invalid or too large.
int frame_geometry_compute(zelk_encoder *h, frame_geometry *g);

}  // namespace zelk
