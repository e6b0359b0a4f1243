// Bi-prediction averages and explicit weighted prediction.
#include "common/common.h"
#include "common/mc.h"

namespace zelk {

// Saturates to 0..255, since a weighted sum can leave the pixel range at both ends.
static inline uint8_t clip_pixel(int v) {
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

void bipred_avg_weighted(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int weight, int width, int height) {
    // The two weights add up to 64, so the shift by 6 restores the scale and 32 rounds to nearest:
    // with weight 40, pixels 100 and 50 give (4000 + 1200 + 32) >> 6 = 81.
    int weight2 = 64 - weight;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            dst[x] = clip_pixel((src1[x] * weight + src2[x] * weight2 + 32) >> 6);
        dst += dst_stride;
        src1 += stride1;
        src2 += stride2;
    }
}

template <int W, int H>
static void bipred_avg_wxh(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                           int weight) {
    // With both weights at 32 the formula reduces to (a + b + 1) >> 1, a plain rounded average.
    if (weight == 32)
        pixel_avg2_portable(dst, dst_stride, src1, stride1, src2, stride2, W, H);
    else
        bipred_avg_weighted(dst, dst_stride, src1, stride1, src2, stride2, weight, W, H);
}

// The position in the table is the block-size code, so 3 selects 8x8; a code outside the table
// gives nullptr.
mc_bipred_fn bipred_avg_portable(int size) {
    static const mc_bipred_fn table[MC_BIPRED_SIZES] = {
        bipred_avg_wxh<16, 16>, bipred_avg_wxh<16, 8>, bipred_avg_wxh<8, 16>, bipred_avg_wxh<8, 8>,
        bipred_avg_wxh<8, 4>,   bipred_avg_wxh<4, 8>,  bipred_avg_wxh<4, 4>,  bipred_avg_wxh<4, 2>,
        bipred_avg_wxh<2, 4>,   bipred_avg_wxh<2, 2>,
    };
    return size >= 0 && size < MC_BIPRED_SIZES ? table[size] : nullptr;
}

void weight_block(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int width,
                  int height) {
    int denom = w->i_denom;
    int scale = w->i_scale;
    int offset = w->i_offset;
    // A denominator of 0 gets no rounding term, as 1 << -1 is undefined. The offset is added after
    // the shift, in pixel units: scale 40, denominator 5, offset 3 and pixel 100 give ((4000 + 16)
    // >> 5) + 3 = 128.
    int round = denom > 0 ? 1 << (denom - 1) : 0;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            dst[x] = clip_pixel(((src[x] * scale + round) >> denom) + offset);
        dst += dst_stride;
        src += src_stride;
    }
}

template <int W>
static void weight_w(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_block(dst, dst_stride, src, src_stride, w, W, height);
}

// The index is the width divided by 4, rounded down: 2 goes to slot 0 and 16 to slot 4, the one
// plane_apply_weight uses.
const mc_weight_fn weight_table_portable[MC_WIDTH_TABLE_SIZE] = {
    weight_w<2>, weight_w<4>, weight_w<8>, weight_w<12>, weight_w<16>, weight_w<20>, nullptr, nullptr,
};

void weight_prepare_portable(zelk_encoder *h, zelk_weight *w) {
    w->weight_functions = h->mc_ops.weight_by_width;
}

}  // namespace zelk
