// Bi-prediction averages and explicit weighted prediction.
#include "common/common.h"
#include "dsp/mc.h"

#include <cstring>

namespace zelk {

// Blends two predictions into one, or applies a scale and offset to a single prediction, clamping
// weighted results to 0..255. The per-size and per-width tables bind constant dimensions to shared
// loops. The weight_prepare functions run ahead of the pixel work: they store in zelk_weight the
// function table to call and, for the SIMD variants, packed constants, so the encoder's mc_ops
// must already be filled.
static inline uint8_t clip_pixel(int v) {
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The two weights add up to 64. A weight outside 0..64 makes the other one negative or the sum too
// large, hence the clamp: weight 80 with pixels 255 and 0 gives 20432 >> 6 = 319, stored as 255.
void bipred_avg_weighted(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int weight, int width, int height) {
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
    // With equal weights the formula reduces to (a + b + 1) >> 1: pixels 3 and 4 give 256 >> 6 =
    // 4.
    if (weight == 32)
        pixel_avg2_portable(dst, dst_stride, src1, stride1, src2, stride2, W, H);
    else
        bipred_avg_weighted(dst, dst_stride, src1, stride1, src2, stride2, weight, W, H);
}

mc_bipred_fn bipred_avg_portable(int size) {
    // Indexed directly by size, so the order of the entries must follow the size numbering.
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
    // Denominator 0 needs its own case, since a shift by -1 is undefined.
    int round = denom > 0 ? 1 << (denom - 1) : 0;
    // The offset is added after the shift, in whole pixel units: pixel 100, scale 40, denominator
    // 5 and offset -3 give (4016 >> 5) - 3 = 122.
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

const mc_weight_fn weight_table_portable[MC_WIDTH_TABLE_SIZE] = {
    weight_w<2>, weight_w<4>, weight_w<8>, weight_w<12>, weight_w<16>, weight_w<20>, nullptr, nullptr,
};

void weight_prepare_portable(zelk_encoder *h, zelk_weight *w) {
    w->weight_functions = h->mc_ops.weight_by_width;
}

// A pure offset (scale = 2^denom) takes the saturating byte add or subtract of |offset|.
static bool weight_prepare_offset(zelk_encoder *h, zelk_weight *w) {
    if (w->i_scale != 1 << w->i_denom)
        return false;
    w->weight_functions = w->i_offset < 0 ? h->mc_ops.offset_sub_by_width : h->mc_ops.offset_add_by_width;
    uint8_t magnitude = (uint8_t)(w->i_offset < 0 ? -w->i_offset : w->i_offset);
    // Every byte gets the magnitude, as the offset kernels work on bytes; the sign is already
    // expressed by the choice of table.
    memset(w->packed_factor, magnitude, sizeof(w->packed_factor));
    memset(w->packed_offset, 0, sizeof(w->packed_offset));
    return true;
}

void weight_prepare_mmx2(zelk_encoder *h, zelk_weight *w) {
    if (weight_prepare_offset(h, w))
        return;
    w->weight_functions = h->mc_ops.weight_by_width;
    int round = w->i_denom > 0 ? 1 << (w->i_denom - 1) : 0;
    // The offset moves inside the shift, so it is scaled by 2^denom. The low bits of that product
    // are zero, so OR acts as addition: denominator 5 and offset -3 give -96 | 16 = -80.
    int16_t offset = (int16_t)(round | (w->i_offset * (1 << w->i_denom)));
    for (int i = 0; i < 8; i++) {
        w->packed_factor[i] = (int16_t)w->i_scale;
        w->packed_offset[i] = offset;
    }
}

void weight_prepare_ssse3(zelk_encoder *h, zelk_weight *w) {
    if (weight_prepare_offset(h, w))
        return;
    w->weight_functions = h->mc_ops.weight_by_width;
    for (int i = 0; i < 8; i++) {
        // The factor is normalised to a denominator of 256, so i_denom must not exceed 8: scale 40
        // over 32 becomes 320 over 256. The offset stays in pixel units.
        w->packed_factor[i] = (int16_t)(w->i_scale << (8 - w->i_denom));
        w->packed_offset[i] = (int16_t)w->i_offset;
    }
}

}  // namespace zelk
