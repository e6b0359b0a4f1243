// Adaptive quantisation: per-macroblock QP offsets from the AC energy of the source, their
// fixed-point qscale weights, and the frame's luma totals.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "common/block_size.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "ratecontrol/core.h"

namespace zelk {

namespace {

// log2(1 + i/128) rounded to 5 decimal places.
const std::array<float, 128> log2_table = [] {
    std::array<float, 128> t{};
    for (int i = 0; i < 128; i++)
        t[i] = (float)(std::round(std::log2(1.0 + i / 128.0) * 1e5) / 1e5);
    return t;
}();

// round(256 * (2^(i/64) - 1)).
const std::array<uint8_t, 64> exp2_table = [] {
    // The largest entry, at i = 63, is 250, so the values fit in eight bits; aq_offset_weight adds
    // the implied 256 back.
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; i++)
        t[i] = (uint8_t)std::floor(256.0 * (std::exp2(i / 64.0) - 1.0) + 0.5);
    return t;
}();

// Block of a macroblock in a plane: frame rows, or for field macroblocks one field of the pair.
const uint8_t *mb_block(const uint8_t *plane, int stride, int x_bytes, int mb_y, int rows, int field,
                        int *block_stride) {
    // A field macroblock takes every second row of its pair. With 16 rows and mb_y = 3, y is 16 *
    // 2 + 1 = 33, and the doubled block stride then visits rows 33, 35 and so on up to 63.
    const int y = field ? rows * (mb_y & ~1) + (mb_y & 1) : rows * mb_y;
    *block_stride = stride << field;
    return plane + (intptr_t)y * stride + x_bytes;
}

}  // namespace

// The leading zero count gives the integer part and the seven bits below the top set bit index the
// fraction table. For x = 6, z is 29, the integer part is 2 and the index is 64, giving about
// 2.585. x must not be 0, for which __builtin_clz is undefined.
float aq_fast_log2(uint32_t x) {
    const int z = __builtin_clz(x);
    return (float)(31 - z) + log2_table[(x << z >> 24) & 127];
}

// The same lookup without the integer part, so 6 and 12 both give about 0.585. x must be nonzero
// here too.
float aq_log2_fraction(uint32_t x) {
    const int z = __builtin_clz(x);
    return log2_table[(x << z >> 24) & 127];
}

// Computes 256 * 2^(-offset / 6) in fixed point, with 64 steps per doubling and 512 as the index
// of offset 0. Offset 0 gives 256, offset 6 gives index 448 and weight 128, and offset -6 gives
// 512.
uint16_t aq_offset_weight(float offset) {
    const int i = (int)(offset * (-64.f / 6.f) + 512.5f);
    if (i < 0)
        return 0;
    // Index 1024 would yield 65536, one more than the return type can hold, so the result
    // saturates.
    if (i > 1023)
        return 0xFFFF;
    return (uint16_t)(((exp2_table[i & 63] + 256) << (i >> 6)) >> 8);
}

// Besides returning the energy, this adds the block's luma sum and squared sum to the frame
// totals. It must therefore run once per macroblock between two resets of those totals, or the
// luma figures are counted twice.
uint32_t aq_mb_energy(zelk_encoder *h, int mb_x, int mb_y, zelk_frame *frame) {
    const int field = h->mb.b_interlaced ? 1 : 0;
    int stride;
    const uint8_t *luma = mb_block(frame->plane[0], frame->i_stride[0], 16 * mb_x, mb_y, 16, field, &stride);
    const uint64_t lv = h->pixel_ops.pixel_variance[ZELK_BLOCK_16X16](luma, stride);
    const uint32_t s = (uint32_t)lv, sq = (uint32_t)(lv >> 32);
    frame->plane_sum[0] += s;
    frame->plane_ssd[0] += sq;
    // Sum of squares minus squared sum over the pixel count leaves the energy around the mean; the
    // shift by 8 divides by 256 luma pixels, the shift by 6 below by 64 chroma pixels.
    uint32_t energy = sq - (uint32_t)(((uint64_t)s * s) >> 8);

    alignas(16) uint8_t uv[16 * 8];
    uint8_t *chroma = const_cast<uint8_t *>(
        mb_block(frame->plane[1], frame->i_stride[1], 16 * mb_x, mb_y, 8, field, &stride));
    h->mc_ops.chroma_load_deinterleaved_enc(uv, chroma, stride);
    for (int k = 0; k < 2; k++) {
        const uint64_t cv = h->pixel_ops.pixel_variance[ZELK_BLOCK_8X8](uv + 8 * k, 16);
        const uint32_t cs = (uint32_t)cv, cq = (uint32_t)(cv >> 32);
        energy += cq - (uint32_t)(((uint64_t)cs * cs) >> 6);
    }
    // MMX registers overlap the x87 stack, so the state is cleared before callers go on with
    // floating-point work.
    mmx_state_clear();
    return energy;
}

void aq_frame_offsets(zelk_encoder *h, zelk_frame *frame, const float *offsets) {
    const auto &prc = h->param.rc;
    const int width = h->mb.i_mb_width, height = h->mb.i_mb_height;
    const int stride = h->mb.i_mb_stride ? h->mb.i_mb_stride : width;
    const int count = h->mb.i_mb_count;
    const bool lowres = h->frames.b_have_lowres && frame->qscale_weight;
    for (int i = 0; i < 3; i++) {
        frame->plane_sum[i] = 0;
        frame->plane_ssd[i] = 0;
    }

    bool totals = false;
    if (prc.i_aq_mode && prc.f_aq_strength != 0 && frame->qp_offset && frame->qp_offset_aq) {
        float strength;
        float bias = 0;
        // Mode 2 needs the picture's mean before it can scale any block, so a first pass parks
        // each block's value in qp_offset and the later loop reads it back instead of measuring
        // again.
        if (prc.i_aq_mode == 2) {
            float s1 = 0, s2 = 0;
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++) {
                    const uint32_t e = aq_mb_energy(h, x, y, frame);
                    // The eighth root compresses the range: an energy of 255 becomes 2. Adding 1
                    // keeps the value at 1 or more, so the mean used as a divisor below cannot be
                    // 0 for a picture with macroblocks.
                    const float v = (float)std::pow((double)((float)e + 1.0f), 0.125);
                    frame->qp_offset[x + y * stride] = v;
                    s1 += v;
                    s2 += v * v;
                }
            const float mean = s1 / count, mean2 = s2 / count;
            strength = prc.f_aq_strength * mean;
            bias = ((mean2 - 14.f) * -0.5f) / mean + mean;
        } else {
            strength = prc.f_aq_strength * 1.0397f;
        }
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const int i = x + y * stride;
                float off;
                if (prc.i_aq_mode == 2) {
                    off = (frame->qp_offset[i] - bias) * strength;
                } else {
                    // A perfectly flat block has energy 0, which has no logarithm; as 1 it gets
                    // about -15 times the configured strength, the lowest offset before the
                    // caller's own is added.
                    const uint32_t e = std::max(aq_mb_energy(h, x, y, frame), 1u);
                    const int z = __builtin_clz(e);
                    off = ((float)(31 - z) - 14.427f + log2_table[(e << z >> 24) & 127]) * strength;
                }
                if (offsets)
                    off += offsets[i];
                frame->qp_offset_aq[i] = off;
                frame->qp_offset[i] = off;
                if (lowres)
                    frame->qscale_weight[i] = aq_offset_weight(off);
            }
        totals = true;
    } else {
        // With a mode set and both arrays present, this branch means the strength is 0: the
        // caller's offsets are used unscaled, or zeros with the neutral weight 256.
        if (prc.i_aq_mode && frame->qp_offset && frame->qp_offset_aq) {
            if (offsets) {
                memcpy(frame->qp_offset, offsets, count * sizeof(float));
                memcpy(frame->qp_offset_aq, offsets, count * sizeof(float));
                if (lowres)
                    for (int i = 0; i < count; i++)
                        frame->qscale_weight[i] = aq_offset_weight(offsets[i]);
            } else {
                memset(frame->qp_offset, 0, count * sizeof(float));
                memset(frame->qp_offset_aq, 0, count * sizeof(float));
                if (lowres)
                    for (int i = 0; i < count; i++)
                        frame->qscale_weight[i] = 256;
            }
        }
        // These weighted-prediction settings still get luma totals, so the energies are computed
        // for their side effect and the results dropped.
        if (h->param.analyse.i_weightp == 2 || h->param.analyse.i_weightp == -1) {
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    aq_mb_energy(h, x, y, frame);
            totals = true;
        }
    }
    if (!totals)
        return;
    // Turns the plain sum of squares into the sum around the picture mean; adding n / 2 rounds the
    // division to nearest.
    const uint64_t n = 256ull * width * height;
    // The squared sum exceeds 64 bits on large bright pictures.
    const unsigned __int128 sum = frame->plane_sum[0];
    frame->plane_ssd[0] -= static_cast<uint64_t>((n / 2 + sum * sum) / n);
}

}  // namespace zelk
