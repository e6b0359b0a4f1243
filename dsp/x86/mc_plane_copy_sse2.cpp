// Chroma interleaving and prefetch hints: SSE2 kernels, and the MMX-class ones written as
// SSE2 on 64-bit halves. (Block, plane and aligned copies stay portable.)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mc_plane.h"

namespace zelk {

namespace {

// Reads exactly 8 bytes at any alignment and clears the upper half of the register.
static inline __m128i ld64(const void *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}
static inline void st64(void *p, __m128i v) {
    _mm_storel_epi64((__m128i *)p, v);
}

}  // namespace

// ---- Chroma between layouts ----

void chroma_store_interleaved_mmx2(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v) {
    // The separate sources have a fixed 32-byte row pitch; only the destination stride varies.
    // Each row writes 16 bytes as two 8-byte stores, so dst needs no alignment.
    for (int y = 0; y < 8; y++) {
        __m128i u = ld64(src_u + 32 * y), v = ld64(src_v + 32 * y);
        st64(dst, _mm_unpacklo_epi8(u, v));
        st64(dst + 8, _mm_srli_si128(_mm_unpacklo_epi8(u, v), 8));
        dst += dst_stride;
    }
}

// Same result as the 64-bit form, two rows per step. The aligned stores require dst and dst_stride
// to be multiples of 16.
void chroma_store_interleaved_sse2(uint8_t *dst, int dst_stride, uint8_t *src_u, uint8_t *src_v) {
    for (int y = 0; y < 8; y += 2) {
        __m128i u0 = ld64(src_u + 32 * y), v0 = ld64(src_v + 32 * y);
        __m128i u1 = ld64(src_u + 32 * y + 32), v1 = ld64(src_v + 32 * y + 32);
        _mm_store_si128((__m128i *)dst, _mm_unpacklo_epi8(u0, v0));
        _mm_store_si128((__m128i *)(dst + dst_stride), _mm_unpacklo_epi8(u1, v1));
        dst += 2 * (intptr_t)dst_stride;
    }
}

namespace {

// Even bytes in the low half, odd bytes in the high half.
static inline __m128i split_even_odd(__m128i x) {
    // Both the mask and the shift leave words of at most 255, so the unsigned pack never
    // saturates. Bytes 1, 2, 3, 4 come out as 1, 3 at the start of the low half and 2, 4 at the
    // start of the high half.
    const __m128i m = _mm_set1_epi16(0x00FF);
    return _mm_packus_epi16(_mm_and_si128(x, m), _mm_srli_epi16(x, 8));
}

// 64-bit-half form: each 8-byte half gives 4 even and 4 odd bytes.
static inline void split_halves(const uint8_t *s, __m128i *even, __m128i *odd) {
    const __m128i m = _mm_set1_epi16(0x00FF);
    __m128i a = ld64(s), b = ld64(s + 8);
    // The second pack operand is only filler: the result is the low 8 bytes, four from each source
    // half, and the upper 8 bytes mean nothing. Callers must therefore store with st64.
    __m128i e = _mm_packus_epi16(_mm_unpacklo_epi64(_mm_and_si128(a, m), _mm_and_si128(b, m)), a);
    __m128i o = _mm_packus_epi16(_mm_unpacklo_epi64(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)), a);
    *even = e;
    *odd = o;
}

}  // namespace

// Packs each 16-byte source row into a 16-byte destination row, even bytes at 0..7 and odd bytes
// at 8..15, for 8 rows.
void chroma_load_deinterleaved_enc_mmx2(uint8_t *dst, uint8_t *src, int src_stride) {
    for (int y = 0; y < 8; y++) {
        __m128i e, o;
        split_halves(src, &e, &o);
        st64(dst, e);
        st64(dst + 8, o);
        src += src_stride;
        dst += 16;
    }
}

// Differs from the enc form only in layout: destination rows are 32 bytes apart and the odd bytes
// start at offset 16. Bytes 8..15 and 24..31 of each row are left untouched.
void chroma_load_deinterleaved_dec_mmx2(uint8_t *dst, uint8_t *src, int src_stride) {
    for (int y = 0; y < 8; y++) {
        __m128i e, o;
        split_halves(src, &e, &o);
        st64(dst, e);
        st64(dst + 16, o);
        src += src_stride;
        dst += 32;
    }
}

void chroma_load_deinterleaved_enc_sse2(uint8_t *dst, uint8_t *src, int src_stride) {
    for (int y = 0; y < 8; y++) {
        // The split register already matches the enc row layout, so one store writes both halves.
        // src, src_stride and dst must keep 16-byte alignment.
        _mm_store_si128((__m128i *)dst, split_even_odd(_mm_load_si128((const __m128i *)src)));
        src += src_stride;
        dst += 16;
    }
}

void chroma_load_deinterleaved_dec_sse2(uint8_t *dst, uint8_t *src, int src_stride) {
    for (int y = 0; y < 8; y++) {
        __m128i x = split_even_odd(_mm_load_si128((const __m128i *)src));
        st64(dst, x);
        // st64 writes only the low half, so the odd bytes are shifted down first.
        st64(dst + 16, _mm_srli_si128(x, 8));
        src += src_stride;
        dst += 32;
    }
}

namespace {

// Touches exactly width bytes of each source and 2 * width of the destination, and accepts
// different source strides. The wrapper uses it wherever rounding up is not allowed.
static void interleave_rows_exact(uint8_t *dst, intptr_t dst_stride, const uint8_t *u, intptr_t su,
                                  const uint8_t *v, intptr_t sv, int width, int height) {
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            dst[2 * x] = u[x];
            dst[2 * x + 1] = v[x];
        }
        dst += dst_stride;
        u += su;
        v += sv;
    }
}

// 16 samples of each source per step, w a multiple of 16.
static void interleave_core(uint8_t *dst, intptr_t dst_stride, const uint8_t *u, const uint8_t *v, intptr_t s,
                            int w, int height) {
    // One stride s serves both sources, so callers must have checked that the two are equal.
    for (int y = 0; y < height; y++) {
        _mm_prefetch((const char *)u, _MM_HINT_NTA);
        _mm_prefetch((const char *)v, _MM_HINT_NTA);
        for (int x = 0; x < w; x += 16) {
            __m128i a = _mm_loadu_si128((const __m128i *)(u + x));
            __m128i b = _mm_loadu_si128((const __m128i *)(v + x));
            _mm_storeu_si128((__m128i *)(dst + 2 * x), _mm_unpacklo_epi8(a, b));
            _mm_storeu_si128((__m128i *)(dst + 2 * x + 16), _mm_unpackhi_epi8(a, b));
        }
        dst += dst_stride;
        u += s;
        v += s;
    }
    _mm_sfence();
}

}  // namespace

// The rounded-up rows write up to 30 bytes past twice the width: frame planes' right
// border takes them.
void plane_interleave_uv_mmx2(uint8_t *dst, int dst_stride, uint8_t *src_u, int stride_u, uint8_t *src_v,
                              int stride_v, int width, int height) {
    const intptr_t ds = dst_stride, s = stride_u;
    // A width that is already a multiple of 16 needs no rounding, so the vector loop stays within
    // each row.
    if (!(width & 15) && stride_u == stride_v) {
        interleave_core(dst, ds, src_u, src_v, s, width, height);
        return;
    }
    // Differing strides rule out the core; below 16 columns the scalar loop does the whole plane.
    if (width < 16 || stride_u != stride_v) {
        interleave_rows_exact(dst, ds, src_u, stride_u, src_v, stride_v, width, height);
        return;
    }
    // Width 17 rounds to 32: each source is read 15 bytes past its row and 64 destination bytes
    // are written instead of 34.
    const int w16 = (width + 15) & ~15;
    // The source row at the highest address goes through the exact loop, so rounded reads do not
    // run past the end of the source planes. With a positive stride that is the last row, with a
    // negative one the first. Height must be at least 1, as one row is always split off.
    if (stride_u > 0) {
        interleave_core(dst, ds, src_u, src_v, s, w16, height - 1);
        interleave_rows_exact(dst + (height - 1) * ds, ds, src_u + (height - 1) * s, s, src_v + (height - 1) * s, s,
                              width, 1);
    } else {
        interleave_rows_exact(dst, ds, src_u, s, src_v, s, width, 1);
        interleave_core(dst + ds, ds, src_u + s, src_v + s, s, w16, height - 1);
    }
}

// 16 samples per step, each row rounded up to a multiple of 16.
void plane_deinterleave_uv_mmx2(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                int src_stride, int width, int height) {
    for (int y = 0; y < height; y++) {
        // Width 20 takes two steps, reading 64 source bytes and writing 32 to each plane, so both
        // sides need room up to the next multiple of 16.
        for (int x = 0; x < width; x += 16) {
            __m128i e0, o0, e1, o1;
            split_halves(src + 2 * x, &e0, &o0);
            split_halves(src + 2 * x + 16, &e1, &o1);
            st64(dst_u + x, e0);
            st64(dst_u + x + 8, e1);
            st64(dst_v + x, o0);
            st64(dst_v + x + 8, o1);
        }
        dst_u += stride_u;
        dst_v += stride_v;
        src += src_stride;
    }
}

void plane_deinterleave_uv_sse2(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                int src_stride, int width, int height) {
    const __m128i m = _mm_set1_epi16(0x00FF);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x += 16) {
            // src and src_stride must be multiples of 16 for these loads, while the two
            // destinations may have any alignment. Rows are rounded up as in the 64-bit form.
            __m128i a = _mm_load_si128((const __m128i *)(src + 2 * x));
            __m128i b = _mm_load_si128((const __m128i *)(src + 2 * x + 16));
            _mm_storeu_si128((__m128i *)(dst_u + x), _mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m)));
            _mm_storeu_si128((__m128i *)(dst_v + x), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
        dst_u += stride_u;
        dst_v += stride_v;
        src += src_stride;
    }
}

// ---- Prefetch hints ----

void prefetch_enc_rows_mmx2(uint8_t *pix_y, int stride_y, uint8_t *pix_uv, int stride_uv, int mb_x) {
    // Four consecutive mb_x values together cover 16 luma and 8 chroma rows, a quarter per call.
    // For mb_x 6, k is 2: luma rows 8..11 and chroma rows 4 and 5, each 64 bytes to the right of
    // the given pointers.
    const intptr_t k = mb_x & 3;
    const uint8_t *y = pix_y + 64 + 4 * k * stride_y;
    const uint8_t *c = pix_uv + 64 + 2 * k * stride_uv;
    for (int i = 0; i < 4; i++)
        _mm_prefetch((const char *)(y + (intptr_t)i * stride_y), _MM_HINT_T0);
    _mm_prefetch((const char *)c, _MM_HINT_T0);
    _mm_prefetch((const char *)(c + stride_uv), _MM_HINT_T0);
}

void prefetch_ref_rows_mmx2(uint8_t *pix, int stride, int parity) {
    // Non-zero parity hints rows 0..7 and zero parity rows 8..15, so a pair of calls with both
    // parities covers 16 rows.
    const uint8_t *p = pix + 64 + (parity ? 0 : 8 * (intptr_t)stride);
    for (int i = 0; i < 8; i++)
        _mm_prefetch((const char *)(p + (intptr_t)i * stride), _MM_HINT_T0);
}

}  // namespace zelk
