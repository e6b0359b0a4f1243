// Explicit weighting of a whole plane.
#include "common/frame.h"

namespace zelk {

// Works in blocks of 16 columns and up to 16 rows: a height of 40 gives 16, 16 and 8 rows. Columns
// are not cut short, so a width of 20 covers 32 bytes per row and both planes need that padding.
void plane_apply_weight(zelk_encoder *, uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int width,
                        int height, const zelk_weight *w) {
    if (width <= 0 || !w->weight_functions)
        return;
    const mc_weight_fn weight16 = w->weight_functions[16 / 4];
    for (int y = 0; y < height; y += 16) {
        const int rows = height - y < 16 ? height - y : 16;
        uint8_t *d = dst + static_cast<intptr_t>(y) * dst_stride;
        uint8_t *s = src + static_cast<intptr_t>(y) * src_stride;
        for (int x = 0; x < width; x += 16)
            weight16(d + x, dst_stride, s + x, src_stride, w, rows);
    }
}

}  // namespace zelk
