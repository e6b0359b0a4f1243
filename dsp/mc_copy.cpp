// Block and plane copies, chroma interleaving, aligned copy and clear, prefetch hints.
#include <cstring>

#include "dsp/mc.h"

namespace zelk {

// Moves pixel rows between planes and fixed-layout block buffers, advancing each pointer by its
// own stride so source and destination may have different pitches. block_copy_portable hands out a
// copy function whose width is a compile-time constant; the chroma functions convert between
// interleaved UV pairs and split 8x8 blocks, and the plane functions do the same for dimensions
// given by the caller. Nothing is kept between calls, and no bounds are checked.
template <int W>
static void block_copy_w(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height) {
    for (int y = 0; y < height; y++) {
        memcpy(dst, src, W);
        dst += dst_stride;
        src += src_stride;
    }
}

// The size selects only the width: the returned function still takes the height, so the 16X16
// entry can copy 16 pixels by any number of rows. Sizes other than these three give nullptr.
mc_copy_fn block_copy_portable(int size) {
    switch (size) {
    case ZELK_BLOCK_16X16:
        return block_copy_w<16>;
    case ZELK_BLOCK_8X8:
        return block_copy_w<8>;
    case ZELK_BLOCK_4X4:
        return block_copy_w<4>;
    default:
        return nullptr;
    }
}

// U at column 0 and V at column 16 of a reconstruction block (stride 32), 8 rows.
void chroma_store_interleaved_portable(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v) {
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            dst[2 * x] = src_u[x];
            dst[2 * x + 1] = src_v[x];
        }
        dst += dst_stride;
        src_u += 32;
        src_v += 32;
    }
}

// V lands in the same rows as U, v_offset bytes to the right, so dst_stride must be at least
// v_offset + 8 or rows would overwrite each other.
static void chroma_load_deinterleaved(uint8_t *dst, int dst_stride, int v_offset, const uint8_t *src,
                                      int src_stride) {
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            dst[x] = src[2 * x];
            dst[v_offset + x] = src[2 * x + 1];
        }
        dst += dst_stride;
        src += src_stride;
    }
}

// Pitch 16 with V at column 8 packs both blocks into 16-byte rows without a gap.
void chroma_load_deinterleaved_enc_portable(uint8_t *dst, uint8_t *src, int src_stride) {
    chroma_load_deinterleaved(dst, 16, 8, src, src_stride);
}

// Pitch 32 with V at column 16 is the layout chroma_store_interleaved_portable reads back.
void chroma_load_deinterleaved_dec_portable(uint8_t *dst, uint8_t *src, int src_stride) {
    chroma_load_deinterleaved(dst, 32, 16, src, src_stride);
}

void plane_copy_portable(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int width, int height) {
    for (int y = 0; y < height; y++) {
        memcpy(dst, src, width);
        dst += dst_stride;
        src += src_stride;
    }
}

// The width counts UV pairs, so each row writes 2 * width bytes: width 8 fills 16.
void plane_interleave_uv_portable(uint8_t *dst, int dst_stride, uint8_t *src_u, int stride_u, uint8_t *src_v,
                                  int stride_v, int width, int height) {
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            dst[2 * x] = src_u[x];
            dst[2 * x + 1] = src_v[x];
        }
        dst += dst_stride;
        src_u += stride_u;
        src_v += stride_v;
    }
}

void plane_deinterleave_uv_portable(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                    int src_stride, int width, int height) {
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            dst_u[x] = src[2 * x];
            dst_v[x] = src[2 * x + 1];
        }
        dst_u += stride_u;
        dst_v += stride_v;
        src += src_stride;
    }
}

// Cache hints only: the portable forms leave the caches to the processor.
void prefetch_enc_rows_portable(uint8_t *, int, uint8_t *, int, int) {}
void prefetch_ref_rows_portable(uint8_t *, int, int) {}

void copy_aligned_bytes_portable(void *dst, const void *src, int n) {
    memcpy(dst, src, n);
}

void zero_aligned_bytes_portable(void *dst, int n) {
    memset(dst, 0, n);
}

}  // namespace zelk
