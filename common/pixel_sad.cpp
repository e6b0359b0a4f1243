// Portable SAD of one block and of three or four candidates.
#include <cstdlib>

#include "common/pixel.h"
#include "common/pixel_layout.h"

namespace zelk {

namespace {

// Width and height are template arguments, so the loop bounds are compile-time constants for each
// size. The strides are in bytes and may differ between the two blocks.
template <int W, int H>
int sad(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    // The largest possible sum, 16 * 16 * 255 = 65280, fits an int easily. Pixels are promoted to
    // int before subtracting, so 10 - 250 gives -240 and counts as 240 instead of wrapping.
    int sum = 0;
    for (int y = 0; y < H; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < W; x++) sum += std::abs(pix1[x] - pix2[x]);
    return sum;
}

// The block in enc is read with the fixed FENC_STRIDE, while the candidates share one stride.
// Scores follow argument order, so scores[1] belongs to r1.
template <int W, int H>
void sad_3ref(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
              int scores[3]) {
    scores[0] = sad<W, H>(enc, FENC_STRIDE, r0, stride);
    scores[1] = sad<W, H>(enc, FENC_STRIDE, r1, stride);
    scores[2] = sad<W, H>(enc, FENC_STRIDE, r2, stride);
}

// Same layout as sad_3ref with one more candidate; scores needs room for four results.
template <int W, int H>
void sad_4ref(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
              intptr_t stride, int scores[4]) {
    scores[0] = sad<W, H>(enc, FENC_STRIDE, r0, stride);
    scores[1] = sad<W, H>(enc, FENC_STRIDE, r1, stride);
    scores[2] = sad<W, H>(enc, FENC_STRIDE, r2, stride);
    scores[3] = sad<W, H>(enc, FENC_STRIDE, r3, stride);
}

}  // namespace

// The templates are local to this namespace block, so the macro wraps them in plain functions that
// other code can link to. Token pasting builds the names: (8, 4) yields sad_8x4, sad_3ref_8x4 and
// sad_4ref_8x4.
#define PIXEL_SAD_SIZE(w, h)                                                                                        \
    int sad_##w##x##h(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {             \
        return sad<w, h>(pix1, stride1, pix2, stride2);                                                             \
    }                                                                                                               \
    void sad_3ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,           \
                            intptr_t stride, int scores[3]) {                                                       \
        sad_3ref<w, h>(enc, r0, r1, r2, stride, scores);                                                            \
    }                                                                                                               \
    void sad_4ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,           \
                            const uint8_t *r3, intptr_t stride, int scores[4]) {                                    \
        sad_4ref<w, h>(enc, r0, r1, r2, r3, stride, scores);                                                        \
    }

// Width comes before height, so (16, 8) is 16 pixels wide and 8 high. A new size needs its own
// line here to get its three functions.
PIXEL_SAD_SIZE(16, 16)
PIXEL_SAD_SIZE(16, 8)
PIXEL_SAD_SIZE(8, 16)
PIXEL_SAD_SIZE(8, 8)
PIXEL_SAD_SIZE(8, 4)
PIXEL_SAD_SIZE(4, 8)
PIXEL_SAD_SIZE(4, 4)

#undef PIXEL_SAD_SIZE

}  // namespace zelk
