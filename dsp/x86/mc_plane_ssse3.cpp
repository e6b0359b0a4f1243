// Half-pel planes, integral sums, half-size downscale and chroma deinterleaving: SSSE3
// kernels (byte-pair multiply-adds, byte shuffles, register concatenation).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "dsp/x86/mc_plane.h"
#include "dsp/x86/mc_plane_body.h"

namespace zelk {

namespace {

// 6-tap sum of byte rows from the pairs (m2, m1), (p0, p1), (p2, p3): three unsigned-by-
// signed byte-pair multiply-adds; the sums (-2550..10710) never saturate.
static inline __m128i tap6_pairs(__m128i m2m1, __m128i p0p1, __m128i p2p3) {
    const __m128i k0 = _mm_set1_epi16((int16_t)(uint16_t)((-5 << 8) | 1));  // bytes 1, -5
    const __m128i k1 = _mm_set1_epi16((20 << 8) | 20);
    const __m128i k2 = _mm_set1_epi16((int16_t)(uint16_t)((1 << 8) | 0xFB));  // bytes -5, 1
    // The pixels must be the first operand, since this instruction reads its first operand as
    // unsigned bytes and its second as signed. The taps add up to 32, so six pixels of 255 give
    // 255 * 32 = 8160.
    return _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(m2m1, k0), _mm_maddubs_epi16(p0p1, k1)),
                         _mm_maddubs_epi16(p2p3, k2));
}

static inline __m128i even_odd_mask() {
    // Sends even bytes to the low half and odd bytes to the high half, each in order, so
    // interleaved U, V, U, V... becomes eight U followed by eight V.
    return _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
}

// The region and downscale bodies' operations (see mc_plane_body.h): one shuffle splits
// even and odd bytes.
struct mc_plane_ops_ssse3 {
    static void vert16(const uint8_t *p, intptr_t s, __m128i *lo, __m128i *hi) {
        __m128i r[6];
        // Loads rows -2 to +3 around p with aligned loads, so both p and the stride must be
        // multiples of 16.
        for (int k = 0; k < 6; k++)
            r[k] = _mm_load_si128((const __m128i *)(p + (k - 2) * s));
        *lo = tap6_pairs(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]), _mm_unpacklo_epi8(r[4], r[5]));
        *hi = tap6_pairs(_mm_unpackhi_epi8(r[0], r[1]), _mm_unpackhi_epi8(r[2], r[3]), _mm_unpackhi_epi8(r[4], r[5]));
    }

    // Same sum for 8 columns. The 8-byte loads need no alignment and read nothing beyond the 8
    // columns of each row.
    static __m128i vert8(const uint8_t *p, intptr_t s) {
        __m128i r[6];
        for (int k = 0; k < 6; k++)
            r[k] = _mm_loadl_epi64((const __m128i *)(p + (k - 2) * s));
        return tap6_pairs(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3]), _mm_unpacklo_epi8(r[4], r[5]));
    }

    // Horizontal half-pel of 16 columns at p: the multiply-adds of loads at p - 2, p, p + 2
    // give the even columns, those at p - 1, p + 1, p + 3 the odd ones.
    static __m128i horiz16(const uint8_t *p) {
        const __m128i k0 = _mm_set1_epi16((int16_t)(uint16_t)((-5 << 8) | 1));
        const __m128i k1 = _mm_set1_epi16((20 << 8) | 20);
        const __m128i k2 = _mm_set1_epi16((int16_t)(uint16_t)((1 << 8) | 0xFB));
        // Lane j holds column 2j: p[-2] - 5p[-1] from the first load, 20p[0] + 20p[1] from the
        // second, -5p[2] + p[3] from the third. No widening is needed because each byte pair
        // already forms one 16-bit lane. The odd columns repeat this one byte further on, so in
        // total p - 2 to p + 18 must be readable.
        __m128i e = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p - 2)), k0),
                                                _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)p), k1)),
                                  _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 2)), k2));
        __m128i o = _mm_add_epi16(_mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p - 1)), k0),
                                                _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 1)), k1)),
                                  _mm_maddubs_epi16(_mm_loadu_si128((const __m128i *)(p + 3)), k2));
        // Packing clamps to 0..255 and leaves the eight results in the low half, where the final
        // unpack interleaves them back into column order e0, o0, e1, o1.
        e = _mm_packus_epi16(round5(e), round5(e));
        o = _mm_packus_epi16(round5(o), round5(o));
        return _mm_unpacklo_epi8(e, o);
    }

    template <int B>
    static __m128i concat(__m128i hi, __m128i lo) {
        // Takes bytes B to B + 15 of the 32-byte value hi:lo. With B = 4 that is lo[4..15]
        // followed by hi[0..3]. B is a template parameter because the instruction needs its shift
        // as a constant.
        return _mm_alignr_epi8(hi, lo, B);
    }
    // Averages each even byte with the odd byte after it, rounding up: 10 and 13 give 12. Results
    // 0 to 7 come from a, 8 to 15 from b.
    static __m128i pair_means(__m128i a, __m128i b) {
        const __m128i m = even_odd_mask();
        a = _mm_shuffle_epi8(a, m);
        b = _mm_shuffle_epi8(b, m);
        return _mm_avg_epu8(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    }
    // Only the low 8 bytes are means; the high half ends up holding the odd bytes averaged with
    // themselves.
    static __m128i pair_means8(__m128i a) {
        a = _mm_shuffle_epi8(a, even_odd_mask());
        return _mm_avg_epu8(a, _mm_unpackhi_epi64(a, a));
    }
};

}  // namespace

// The unnamed last parameter keeps the signature of the kernels that take a scratch row; nothing
// is passed on for it here.
void halfpel_interpolate_region_ssse3(uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c, uint8_t *src, int stride,
                                      int width, int height, int16_t *) {
    halfpel_region<mc_plane_ops_ssse3>(dst_h, dst_v, dst_c, src, stride, width, height);
}

// 16 entries per step; sum8[x + 4..x + 19] is loaded before the group's store.
void integral_sums_v4_ssse3(uint16_t *sum8, uint16_t *sum4, int stride) {
    const intptr_t s = stride;
    intptr_t x = 0;
    // Each group reads up to sum8[x + 23], so the bound keeps the loads inside the row. With
    // stride 64 the groups start at 0, 16 and 32, and the loop below does the last 8 entries at
    // 48.
    for (; x + 16 <= stride - 8; x += 16) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(sum8 + x));
        __m128i a1 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8));
        __m128i a2 = _mm_loadu_si128((const __m128i *)(sum8 + x + 16));  // x + 16 .. x + 23 < stride
        __m128i b0 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s));
        __m128i b1 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 8));
        __m128i b2 = _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 16));
        // Turns running column sums into 4-row sums by subtraction. The entries may have wrapped
        // at 65536, yet the difference is right modulo 65536: 100 - 65000 gives 636. Rows 4 and 8
        // below must still hold running sums, so rows have to be converted from top to bottom.
        _mm_storeu_si128((__m128i *)(sum4 + x),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s)), a0));
        _mm_storeu_si128((__m128i *)(sum4 + x + 8),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s + 8)), a1));
        // Shifting by 8 bytes yields the entries 4 columns to the right, so two neighbouring sums
        // are added over 8 rows without further loads.
        __m128i r0 = _mm_sub_epi16(_mm_add_epi16(b0, _mm_alignr_epi8(b1, b0, 8)),
                                   _mm_add_epi16(a0, _mm_alignr_epi8(a1, a0, 8)));
        __m128i r1 = _mm_sub_epi16(_mm_add_epi16(b1, _mm_alignr_epi8(b2, b1, 8)),
                                   _mm_add_epi16(a1, _mm_alignr_epi8(a2, a1, 8)));
        _mm_storeu_si128((__m128i *)(sum8 + x), r0);
        _mm_storeu_si128((__m128i *)(sum8 + x + 8), r1);
    }
    // Finishes in steps of 8. a4 has to be loaded before the store to sum8, which overwrites the
    // entries x + 4 to x + 7 it covers.
    for (; x < stride - 8; x += 8) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(sum8 + x));
        __m128i a4 = _mm_loadu_si128((const __m128i *)(sum8 + x + 4));
        _mm_storeu_si128((__m128i *)(sum4 + x),
                         _mm_sub_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 4 * s)), a0));
        __m128i v = _mm_add_epi16(_mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s)),
                                  _mm_loadu_si128((const __m128i *)(sum8 + x + 8 * s + 4)));
        _mm_storeu_si128((__m128i *)(sum8 + x), _mm_sub_epi16(v, _mm_add_epi16(a0, a4)));
    }
}

// ---- Half-size downscale ----

void lowres_downscale_ssse3(uint8_t *src, uint8_t *dst_full, uint8_t *dst_h, uint8_t *dst_v, uint8_t *dst_c,
                            int src_stride, int dst_stride, int width, int height) {
    // Shares its row loop with the SSE2 kernel; only the operations struct differs.
    lowres_rows<mc_plane_ops_ssse3, true>(src, dst_full, dst_h, dst_v, dst_c, src_stride, dst_stride, width, height);
}

// ---- Chroma deinterleaving ----

void chroma_load_deinterleaved_enc_ssse3(uint8_t *dst, uint8_t *src, int src_stride) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < 8; y++) {
        // Each 16-byte output row holds U in bytes 0 to 7 and V in bytes 8 to 15. Aligned access
        // requires dst, src and src_stride to be multiples of 16.
        _mm_store_si128((__m128i *)(dst + 16 * y), _mm_shuffle_epi8(_mm_load_si128((const __m128i *)src), m));
        src += src_stride;
    }
}

void chroma_load_deinterleaved_dec_ssse3(uint8_t *dst, uint8_t *src, int src_stride) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < 8; y++) {
        __m128i x = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)src), m);
        // Output rows are 32 bytes apart with V 16 bytes after U, so row 1 puts U at 32..39 and V
        // at 48..55. The bytes between them are left untouched.
        _mm_storel_epi64((__m128i *)(dst + 32 * y), x);
        _mm_storel_epi64((__m128i *)(dst + 32 * y + 16), _mm_unpackhi_epi64(x, x));
        src += src_stride;
    }
}

void plane_deinterleave_uv_ssse3(uint8_t *dst_u, int stride_u, uint8_t *dst_v, int stride_v, uint8_t *src,
                                 int src_stride, int width, int height) {
    const __m128i m = even_odd_mask();
    for (int y = 0; y < height; y++) {
        // Width counts pixels per output plane and is in effect rounded up to 16: a width of 20
        // writes 32 bytes to each plane and reads 64 source bytes per row, so rows need that much
        // room.
        for (int x = 0; x < width; x += 16) {
            __m128i a = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)(src + 2 * x)), m);
            __m128i b = _mm_shuffle_epi8(_mm_load_si128((const __m128i *)(src + 2 * x + 16)), m);
            // The low halves of a and b are the U samples of columns x to x + 15, the high halves
            // the V samples. The destinations may be unaligned, the source may not.
            _mm_storeu_si128((__m128i *)(dst_u + x), _mm_unpacklo_epi64(a, b));
            _mm_storeu_si128((__m128i *)(dst_v + x), _mm_unpackhi_epi64(a, b));
        }
        dst_u += stride_u;
        dst_v += stride_v;
        src += src_stride;
    }
}

}  // namespace zelk
