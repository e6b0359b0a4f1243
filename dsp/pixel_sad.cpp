// Portable SAD of one block (multi-candidate forms: pixel_sad_multi.cpp).
#include <cstdlib>

#include "dsp/pixel.h"

namespace zelk {

namespace {

// Adds up absolute pixel differences over a W x H block, moving each pointer on by its own stride
// per row, and turns one template into a named function per block size through a macro. The
// largest total, 256 * 255 = 65280 for 16x16, fits easily in an int.
template <int W, int H>
int sad(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++) sum += std::abs(pix1[x] - pix2[x]);
    return sum;
}

}  // namespace

#define PIXEL_SAD_SIZE(w, h)                                                                                        \
    int sad_##w##x##h(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {             \
        return sad<w, h>(pix1, stride1, pix2, stride2);                                                             \
    }

PIXEL_SAD_SIZE(16, 16)
PIXEL_SAD_SIZE(16, 8)
PIXEL_SAD_SIZE(8, 16)
PIXEL_SAD_SIZE(8, 8)
PIXEL_SAD_SIZE(8, 4)
PIXEL_SAD_SIZE(4, 8)
PIXEL_SAD_SIZE(4, 4)

#undef PIXEL_SAD_SIZE

}  // namespace zelk
