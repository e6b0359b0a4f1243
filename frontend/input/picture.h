// The front-end picture that inputs fill and filters pass along.
#pragma once
#include <cstdint>

namespace zelk {

struct fe_picture {
    int32_t i_csp;        // colour space with its flags (input/csp.h)
    int32_t i_width;
    int32_t i_height;
    int32_t i_planes;     // plane pointers in use, 0..4
    uint8_t *plane[4];
    int32_t i_stride[4];
    int64_t i_pts;        // in units of the input timebase
    int64_t i_duration;   // same units; 0 = not known
    void *opaque;         // owned by the module that filled the picture
};

// Clears the picture and gives it one mem_alloc buffer per plane of the colour space, rows
// back to back. An invalid or FE_CSP_OTHER colour space allocates nothing and succeeds.
// A negative size, or a picture whose row stride does not fit 32 bits, is refused with
// nothing allocated; after a failed allocation the buffers already made stay in the record
// for fe_picture_clean. Returns 0 or -1.
int fe_picture_alloc(fe_picture *pic, int csp, int width, int height);
// Releases the first i_planes buffers and clears the record. Returns 0.
int fe_picture_clean(fe_picture *pic);

}  // namespace zelk
