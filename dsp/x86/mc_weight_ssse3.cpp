// SSSE3 explicit weighting: (p << 7) times factor = scale << (8 - denom) with the rounding
// high multiply gives (p * scale + round) >> denom; then the offset and an unsigned pack.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mc_predict.h"

namespace zelk {

namespace {

// Weights 8-bit pixels with a single rounding high multiply per lane in place of the multiply, add
// and shift sequence. Each kernel loads the factor and offset once, gathers pixels from one or two
// rows into a register, and sends them through weigh16, which calls weigh_lanes on each half and
// packs with clamping. The packed fields have a different meaning here than for the SSE2 weighting
// kernels, so the zelk_weight has to be prepared for this table.
static inline __m128i load4(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

static inline void store4(uint8_t *p, __m128i v) {
    int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

static inline __m128i load8(const uint8_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}

static inline void store8(uint8_t *p, __m128i v) {
    _mm_storel_epi64((__m128i *)p, v);
}

// Eight 16-bit pixels already shifted left by 7.
static inline __m128i weigh_lanes(__m128i p7, __m128i factor, __m128i offset) {
    // The multiply computes (x * y + 16384) >> 15. For p = 101, scale 40 and denom 5 the factor is
    // 320, and (12928 * 320 + 16384) >> 15 = 126, the same as (4040 + 16) >> 5. The offset comes
    // after the shift, so it is in whole pixel steps without a rounding term.
    return _mm_adds_epi16(_mm_mulhrs_epi16(p7, factor), offset);
}

// Shifting by 7 and not 8 keeps the largest pixel at 32640, still positive as a signed lane. The
// factor must fit a signed lane as well: scale 127 at denom 0 gives 32512, but 128 would not fit.
static inline __m128i weigh16(__m128i v, __m128i factor, __m128i offset) {
    const __m128i z = _mm_setzero_si128();
    // Byte into the high half of a lane, then >> 1: p << 7.
    __m128i lo = _mm_srli_epi16(_mm_unpacklo_epi8(z, v), 1);
    __m128i hi = _mm_srli_epi16(_mm_unpackhi_epi8(z, v), 1);
    return _mm_packus_epi16(weigh_lanes(lo, factor, offset), weigh_lanes(hi, factor, offset));
}

}  // namespace

// Two rows of four per register.
void weight_w4_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    const __m128i f = _mm_load_si128((const __m128i *)w->packed_factor);
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_offset);
    // Rows are taken in pairs, so height must be even; the 8-wide and 20-wide kernels have the
    // same requirement.
    for (int y = 0; y < height; y += 2) {
        // The two rows occupy bytes 0 to 7 and the rest is zero, so only the low half of the
        // weighted result is stored.
        __m128i v = _mm_unpacklo_epi32(load4(src), load4(src + src_stride));
        __m128i r = weigh16(v, f, o);
        store4(dst, r);
        store4(dst + dst_stride, _mm_srli_si128(r, 4));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}

void weight_w8_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    const __m128i f = _mm_load_si128((const __m128i *)w->packed_factor);
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_offset);
    for (int y = 0; y < height; y += 2) {
        __m128i r = weigh16(_mm_unpacklo_epi64(load8(src), load8(src + src_stride)), f, o);
        store8(dst, r);
        store8(dst + dst_stride, _mm_srli_si128(r, 8));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}

void weight_w16_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    const __m128i f = _mm_load_si128((const __m128i *)w->packed_factor);
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_offset);
    for (int y = 0; y < height; y++) {
        _mm_storeu_si128((__m128i *)dst, weigh16(_mm_loadu_si128((const __m128i *)src), f, o));
        dst += dst_stride;
        src += src_stride;
    }
}

void weight_w20_ssse3(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    const __m128i f = _mm_load_si128((const __m128i *)w->packed_factor);
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_offset);
    for (int y = 0; y < height; y += 2) {
        _mm_storeu_si128((__m128i *)dst, weigh16(_mm_loadu_si128((const __m128i *)src), f, o));
        _mm_storeu_si128((__m128i *)(dst + dst_stride),
                         weigh16(_mm_loadu_si128((const __m128i *)(src + src_stride)), f, o));
        // The 4-pixel tails of both rows share one register, which costs one weigh16 call for the
        // pair and avoids reading past pixel 19.
        __m128i t = weigh16(_mm_unpacklo_epi32(load4(src + 16), load4(src + src_stride + 16)), f, o);
        store4(dst + 16, t);
        store4(dst + dst_stride + 16, _mm_srli_si128(t, 4));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}

// Widths 12 and 16 share a kernel, so a 12-wide block has 4 more bytes written per row.
const mc_weight_fn weight_table_ssse3[MC_WIDTH_TABLE_SIZE] = {
    weight_w4_ssse3, weight_w4_ssse3, weight_w8_ssse3, weight_w16_ssse3, weight_w16_ssse3, weight_w20_ssse3,
    nullptr,         nullptr,
};

}  // namespace zelk
