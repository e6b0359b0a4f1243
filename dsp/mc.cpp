// Motion-compensation table and its filler; quarter-pel luma and eighth-pel chroma prediction.
#include "dsp/mc.h"

#include <cstring>

#include "dsp/x86/mc_predict.h"
#include "dsp/x86/mc_plane.h"

namespace zelk {

const uint8_t qpel_first_plane[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
const uint8_t qpel_second_plane[16] = {0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

void pixel_avg2_portable(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int width, int height) {
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            dst[x] = (uint8_t)((src1[x] + src2[x] + 1) >> 1);
        dst += dst_stride;
        src1 += stride1;
        src2 += stride2;
    }
}

static void block_copy_any(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int width, int height) {
    for (int y = 0; y < height; y++) {
        memcpy(dst, src, width);
        dst += dst_stride;
        src += src_stride;
    }
}

// The source of a one-plane prediction, or of the first of two; *second gets the other
// plane's source, or nullptr when one plane is the prediction itself.
static uint8_t *qpel_sources(uint8_t *src[4], int src_stride, int mvx, int mvy, uint8_t **second) {
    int q = ((mvy & 3) << 2) + (mvx & 3);
    // Arithmetic shifts: negative vectors round toward minus infinity.
    intptr_t offset = (intptr_t)(mvy >> 2) * src_stride + (mvx >> 2);
    uint8_t *src1 = src[qpel_first_plane[q]] + offset + ((mvy & 3) == 3) * src_stride;
    *second = nullptr;
    if (q & 5)
        *second = src[qpel_second_plane[q]] + offset + ((mvx & 3) == 3);
    return src1;
}

void luma_mc_portable(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                      int height, const zelk_weight *w) {
    uint8_t *src2;
    uint8_t *src1 = qpel_sources(src, src_stride, mvx, mvy, &src2);
    if (src2) {
        pixel_avg2_portable(dst, dst_stride, src1, src_stride, src2, src_stride, width, height);
        if (w->weight_functions)
            weight_block(dst, dst_stride, dst, dst_stride, w, width, height);
    } else if (w->weight_functions) {
        weight_block(dst, dst_stride, src1, src_stride, w, width, height);
    } else {
        block_copy_any(dst, dst_stride, src1, src_stride, width, height);
    }
}

uint8_t *luma_mc_pointer_portable(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                                  int width, int height, const zelk_weight *w) {
    uint8_t *src2;
    uint8_t *src1 = qpel_sources(src, src_stride, mvx, mvy, &src2);
    if (src2) {
        pixel_avg2_portable(dst, *dst_stride, src1, src_stride, src2, src_stride, width, height);
        if (w->weight_functions)
            weight_block(dst, *dst_stride, dst, *dst_stride, w, width, height);
        return dst;
    }
    if (w->weight_functions) {
        weight_block(dst, *dst_stride, src1, src_stride, w, width, height);
        return dst;
    }
    *dst_stride = src_stride;
    return src1;
}

void chroma_mc_portable(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                        int mvy, int width, int height) {
    int dx = mvx & 7;
    int dy = mvy & 7;
    int a = (8 - dx) * (8 - dy);
    int b = dx * (8 - dy);
    int c = (8 - dx) * dy;
    int d = dx * dy;
    src += (intptr_t)(mvy >> 3) * src_stride + (mvx >> 3) * 2;
    for (int y = 0; y < height; y++) {
        const uint8_t *p = src;
        const uint8_t *n = src + src_stride;
        for (int x = 0; x < width; x++) {
            dst_u[x] = (uint8_t)((a * p[2 * x] + b * p[2 * x + 2] + c * n[2 * x] + d * n[2 * x + 2] + 32) >> 6);
            dst_v[x] =
                (uint8_t)((a * p[2 * x + 1] + b * p[2 * x + 3] + c * n[2 * x + 1] + d * n[2 * x + 3] + 32) >> 6);
        }
        src += src_stride;
        dst_u += dst_stride;
        dst_v += dst_stride;
    }
}

void mc_ops_init(uint32_t cpu, zelk_mc_ops *t) {
    memset(t, 0, sizeof(*t));
    t->luma_mc = luma_mc_portable;
    t->luma_mc_pointer = luma_mc_pointer_portable;
    t->chroma_mc = chroma_mc_portable;
    for (int i = 0; i < MC_BIPRED_SIZES; i++)
        t->bipred_avg[i] = bipred_avg_portable(i);
    for (int i = 0; i < MC_BLOCK_COPY_SIZES; i++)
        t->block_copy[i] = block_copy_portable(i);
    t->block_copy_16x16_unaligned = block_copy_portable(ZELK_BLOCK_16X16);
    t->chroma_store_interleaved = chroma_store_interleaved_portable;
    t->chroma_load_deinterleaved_enc = chroma_load_deinterleaved_enc_portable;
    t->chroma_load_deinterleaved_dec = chroma_load_deinterleaved_dec_portable;
    t->plane_copy = plane_copy_portable;
    t->plane_interleave_uv = plane_interleave_uv_portable;
    t->plane_deinterleave_uv = plane_deinterleave_uv_portable;
    t->halfpel_interpolate = halfpel_interpolate_portable;
    t->prefetch_enc_rows = prefetch_enc_rows_portable;
    t->prefetch_ref_rows = prefetch_ref_rows_portable;
    t->copy_aligned_bytes = copy_aligned_bytes_portable;
    t->zero_aligned_bytes = zero_aligned_bytes_portable;
    t->integral_row_h4 = integral_row_h4_portable;
    t->integral_row_h8 = integral_row_h8_portable;
    t->integral_sums_v4 = integral_sums_v4_portable;
    t->integral_sums_v8 = integral_sums_v8_portable;
    t->lowres_downscale = lowres_downscale_portable;
    t->weight_by_width = weight_table_portable;
    t->offset_add_by_width = weight_table_portable;
    t->offset_sub_by_width = weight_table_portable;
    t->weight_prepare = weight_prepare_portable;
    t->mbtree_propagate_amount = mbtree_propagate_amount_portable;

    // Kernels replace the portable functions in increasing instruction-set order; the
    // last store that applies wins. Each level below is where its kernels go.
    if (!(cpu & ZELK_CPU_MMX))
        return;
    // MMX: integral vertical sums. (SSE2 code on 64-bit halves: no MMX state is left set.)
    // Block, plane and aligned copies and the clear stay portable: the compiler's inline
    // copies and the C library's memcpy and memset are as fast as any kernel here
    // (bench/README.md).
    t->integral_sums_v4 = integral_sums_v4_mmx;
    t->integral_sums_v8 = integral_sums_v8_mmx;

    if (!(cpu & ZELK_CPU_MMX2))
        return;
    // MMX2: luma_mc and luma_mc_pointer, chroma_mc, the three weighting tables and the
    // 16-bit-lane weight_prepare, bipred_avg 16x16..4x2, chroma stores and loads, plane
    // interleave and deinterleave, half-pel row driver, downscale, prefetch.
    // (Kernels of this family use SSE2 registers only, so no MMX state is left dirty.)
    t->luma_mc = luma_mc_mmx2;
    t->luma_mc_pointer = luma_mc_pointer_mmx2;
    t->chroma_mc = chroma_mc_mmx2;
    t->weight_by_width = weight_table_mmx2;
    t->offset_add_by_width = offset_add_table_mmx2;
    t->offset_sub_by_width = offset_sub_table_mmx2;
    t->weight_prepare = weight_prepare_mmx2;
    for (int i = ZELK_BLOCK_16X16; i <= ZELK_BLOCK_4X2; i++)
        t->bipred_avg[i] = bipred_avg_mmx2[i];
    t->chroma_store_interleaved = chroma_store_interleaved_mmx2;
    t->chroma_load_deinterleaved_enc = chroma_load_deinterleaved_enc_mmx2;
    t->chroma_load_deinterleaved_dec = chroma_load_deinterleaved_dec_mmx2;
    t->plane_interleave_uv = plane_interleave_uv_mmx2;
    t->plane_deinterleave_uv = plane_deinterleave_uv_mmx2;
    t->halfpel_interpolate = halfpel_interpolate_mmx2;
    t->lowres_downscale = lowres_downscale_mmx2;
    t->prefetch_enc_rows = prefetch_enc_rows_mmx2;
    t->prefetch_ref_rows = prefetch_ref_rows_mmx2;

    if (!(cpu & ZELK_CPU_SSE2))
        return;
    // SSE2: integral vertical sums, half-pel row driver,
    // propagation amount.
    t->integral_sums_v4 = integral_sums_v4_sse2;
    t->integral_sums_v8 = integral_sums_v8_sse2;
    t->halfpel_interpolate = halfpel_interpolate_sse2;
    t->mbtree_propagate_amount = mbtree_propagate_amount_sse2;

    if (cpu & ZELK_CPU_SSE2SLOW)
        return;
    // SSE2 weight table (offset tables unless SlowAtom),
    // bipred_avg 16x16..8x4, half-pel whole-region kernel (misaligned-operand row driver
    // with SSEMisalign), downscale, chroma_mc unless Slow_mod4_stack.
    t->weight_by_width = weight_table_sse2;
    if (!(cpu & ZELK_CPU_SLOWATOM)) {
        t->offset_add_by_width = offset_add_table_sse2;
        t->offset_sub_by_width = offset_sub_table_sse2;
    }
    for (int i = ZELK_BLOCK_16X16; i <= ZELK_BLOCK_8X4; i++)
        t->bipred_avg[i] = bipred_avg_sse2[i];
    if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK))
        t->chroma_mc = chroma_mc_sse2;
    t->halfpel_interpolate =
        cpu & ZELK_CPU_SSEMISALIGN ? halfpel_interpolate_sse2_misalign : halfpel_interpolate_region_sse2;
    t->lowres_downscale = lowres_downscale_sse2;

    if (cpu & ZELK_CPU_SSE2FAST) {
        // Chroma stores and loads, plane deinterleave; luma_mc tables (cache-line tables
        // with Cache64); with SSEMisalign the misaligned-operand luma_mc_pointer and
        // chroma_mc. Plane interleave keeps the MMX2 form: the SSE2 one's non-temporal
        // stores were slower (bench/README.md).
        t->chroma_store_interleaved = chroma_store_interleaved_sse2;
        t->chroma_load_deinterleaved_enc = chroma_load_deinterleaved_enc_sse2;
        t->chroma_load_deinterleaved_dec = chroma_load_deinterleaved_dec_sse2;
        t->plane_deinterleave_uv = plane_deinterleave_uv_sse2;
        t->luma_mc = cpu & ZELK_CPU_CACHE64 ? luma_mc_cache64_sse2 : luma_mc_sse2;
        t->luma_mc_pointer = cpu & ZELK_CPU_CACHE64 ? luma_mc_pointer_cache64_sse2 : luma_mc_pointer_sse2;
        if (cpu & ZELK_CPU_SSEMISALIGN) {
            t->luma_mc_pointer = luma_mc_pointer_misalign_sse2;
            t->chroma_mc = chroma_mc_misalign_sse2;
        }
    }

    if (!(cpu & ZELK_CPU_SSSE3))
        return;
    // SSSE3: bipred_avg 16x16..4x2, chroma loads, plane deinterleave, half-pel
    // whole-region kernel, downscale, chroma_mc unless Slow_mod4_stack.
    for (int i = ZELK_BLOCK_16X16; i <= ZELK_BLOCK_4X2; i++)
        t->bipred_avg[i] = bipred_avg_ssse3[i];
    if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK))
        t->chroma_mc = chroma_mc_ssse3;
    t->chroma_load_deinterleaved_enc = chroma_load_deinterleaved_enc_ssse3;
    t->chroma_load_deinterleaved_dec = chroma_load_deinterleaved_dec_ssse3;
    t->plane_deinterleave_uv = plane_deinterleave_uv_ssse3;
    t->halfpel_interpolate = halfpel_interpolate_region_ssse3;
    t->lowres_downscale = lowres_downscale_ssse3;

    if (cpu & ZELK_CPU_CACHE64) {
        // chroma_mc with aligned loads unless Slow_mod4_stack, luma_mc cache-line tables,
        // SSSE3 weight_prepare and weight table.
        if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK))
            t->chroma_mc = chroma_mc_cache64_ssse3;
        t->luma_mc = luma_mc_cache64_ssse3;
        t->luma_mc_pointer = luma_mc_pointer_cache64_ssse3;
        t->weight_prepare = weight_prepare_ssse3;
        t->weight_by_width = weight_table_ssse3;
    }

    if ((cpu & ZELK_CPU_FASTSHUFFLE) && !(cpu & ZELK_CPU_SLOWATOM)) {
        // SSSE3 integral_sums_v4.
        t->integral_sums_v4 = integral_sums_v4_ssse3;
    }

    if (cpu & ZELK_CPU_SSE4) {
        // SSE4.1 integral row sums.
        t->integral_row_h4 = integral_row_h4_sse4;
        t->integral_row_h8 = integral_row_h8_sse4;
    }
}

}  // namespace zelk
