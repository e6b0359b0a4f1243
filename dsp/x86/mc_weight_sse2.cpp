// SSE2 explicit-weighting kernels and their width-indexed tables: 16-bit-lane weighting
// (p * factor + offset with signed saturation, >> denom, unsigned pack) and saturating
// byte offsets. The "mmx2" kernels work on 64-bit groups.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mc_predict.h"

namespace zelk {

namespace {

// Scales and offsets 8-bit pixel blocks with parameters already packed into a zelk_weight.
// Weighting widens pixels to 16-bit lanes, multiplies, adds, shifts and packs back with clamping,
// while the pure offset kernels stay in bytes. Row templates come in a form that works in 8-byte
// groups and one that works on 16-byte rows, both with a 4-pixel tail where the width needs it.
// Callers reach them through tables indexed by width, and the table chosen decides how the packed
// fields are interpreted.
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

struct lanes16 {
    __m128i factor, offset, shift;
};

// Both arrays are read with aligned loads, so they must sit on 16-byte boundaries. The shift count
// goes into a vector register because the shift instruction takes one count for all lanes from
// there.
static inline lanes16 lanes16_of(const zelk_weight *w) {
    lanes16 l;
    l.factor = _mm_load_si128((const __m128i *)w->packed_factor);
    l.offset = _mm_load_si128((const __m128i *)w->packed_offset);
    l.shift = _mm_cvtsi32_si128(w->i_denom);
    return l;
}

// Eight pixels in the low bytes of v, weighted to eight 16-bit results.
static inline __m128i weigh8(__m128i v, const lanes16 &l) {
    __m128i p = _mm_unpacklo_epi8(v, _mm_setzero_si128());
    // The multiply keeps the low 16 bits, so p * factor must fit a signed lane; factors from -128
    // to 128 do, as 255 * 128 = 32640. The saturating add matters at the top: 32385 + 1000 clamps
    // to 32767 and ends as a bright pixel, where a wrapped sum would turn negative and pack to 0.
    return _mm_sra_epi16(_mm_adds_epi16(_mm_mullo_epi16(p, l.factor), l.offset), l.shift);
}

// Packs the same register twice, so the low 8 bytes hold the result and callers store 4 or 8 of
// them.
static inline __m128i weigh8_packed(__m128i v, const lanes16 &l) {
    __m128i r = weigh8(v, l);
    return _mm_packus_epi16(r, r);
}

// 16 pixels, both halves.
static inline __m128i weigh16(__m128i v, const lanes16 &l) {
    const __m128i z = _mm_setzero_si128();
    __m128i lo = _mm_unpacklo_epi8(v, z);
    __m128i hi = _mm_unpackhi_epi8(v, z);
    lo = _mm_sra_epi16(_mm_adds_epi16(_mm_mullo_epi16(lo, l.factor), l.offset), l.shift);
    hi = _mm_sra_epi16(_mm_adds_epi16(_mm_mullo_epi16(hi, l.factor), l.offset), l.shift);
    return _mm_packus_epi16(lo, hi);
}

// 64-bit groups per row; a trailing 4-pixel group for widths 4, 12 and 20.
template <int W>
static void weight_halves(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w,
                          int height) {
    // The constants are loaded once per call and shared by all rows.
    const lanes16 l = lanes16_of(w);
    for (int y = 0; y < height; y++) {
        int x = 0;
        for (; x + 8 <= W; x += 8)
            store8(dst + x, weigh8_packed(load8(src + x), l));
        // x has stopped at the last multiple of 8, so width 12 finishes with pixels 8 to 11 and
        // width 20 with 16 to 19. Exactly W bytes are read and written per row.
        if (W & 4)
            store4(dst + x, weigh8_packed(load4(src + x), l));
        dst += dst_stride;
        src += src_stride;
    }
}

// Two operations are needed because the byte offset is an unsigned magnitude, so its sign is
// carried by the choice of kernel.
enum class offset_op { add, sub };

template <offset_op OP>
static inline __m128i offset_apply(__m128i v, __m128i o) {
    // Saturation does the clamping to pixel range: 250 + 10 gives 255 and 5 - 10 gives 0, with no
    // widening to 16 bits.
    return OP == offset_op::add ? _mm_adds_epu8(v, o) : _mm_subs_epu8(v, o);
}

template <int W, offset_op OP>
static void offset_halves(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w,
                          int height) {
    // Here packed_factor holds the offset as 16 bytes, not 16-bit multipliers as in the weighting
    // kernels; packed_offset and i_denom are not read. A zelk_weight prepared for one kind of
    // kernel therefore gives wrong pixels in the other.
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_factor);
    for (int y = 0; y < height; y++) {
        int x = 0;
        for (; x + 8 <= W; x += 8)
            store8(dst + x, offset_apply<OP>(load8(src + x), o));
        if (W & 4)
            store4(dst + x, offset_apply<OP>(load4(src + x), o));
        dst += dst_stride;
        src += src_stride;
    }
}

// 16-byte rows; width 20 adds a 4-pixel group.
template <int W, offset_op OP>
static void offset_full(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w,
                        int height) {
    const __m128i o = _mm_load_si128((const __m128i *)w->packed_factor);
    for (int y = 0; y < height; y++) {
        _mm_storeu_si128((__m128i *)dst, offset_apply<OP>(_mm_loadu_si128((const __m128i *)src), o));
        // The tail is loaded as 4 bytes so that nothing beyond pixel 19 is read or written.
        if (W == 20)
            store4(dst + 16, offset_apply<OP>(load4(src + 16), o));
        dst += dst_stride;
        src += src_stride;
    }
}

// Same arithmetic as weight_halves, but a whole 16-pixel row goes through weigh16 at once, whose
// two halves pack into one register without duplication.
template <int W>
static void weight_full(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w,
                        int height) {
    const lanes16 l = lanes16_of(w);
    for (int y = 0; y < height; y++) {
        _mm_storeu_si128((__m128i *)dst, weigh16(_mm_loadu_si128((const __m128i *)src), l));
        if (W == 20)
            store4(dst + 16, weigh8_packed(load4(src + 16), l));
        dst += dst_stride;
        src += src_stride;
    }
}

}  // namespace

void weight_w4_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_halves<4>(dst, dst_stride, src, src_stride, w, height);
}
void weight_w8_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_halves<8>(dst, dst_stride, src, src_stride, w, height);
}
void weight_w12_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_halves<12>(dst, dst_stride, src, src_stride, w, height);
}
void weight_w16_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_halves<16>(dst, dst_stride, src, src_stride, w, height);
}
void weight_w20_mmx2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_halves<20>(dst, dst_stride, src, src_stride, w, height);
}

// Two rows per register.
void weight_w8_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    const lanes16 l = lanes16_of(w);
    for (int y = 0; y < height; y += 2) {
        __m128i r = weigh16(_mm_unpacklo_epi64(load8(src), load8(src + src_stride)), l);
        store8(dst, r);
        store8(dst + dst_stride, _mm_srli_si128(r, 8));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}
void weight_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_full<16>(dst, dst_stride, src, src_stride, w, height);
}
void weight_w20_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, const zelk_weight *w, int height) {
    weight_full<20>(dst, dst_stride, src, src_stride, w, height);
}

// Slot i holds the kernel for 4 * i pixels. Slot 0 repeats the 4-wide kernel, so narrower blocks
// still have 4 bytes written per row, and the last two slots are null.
const mc_weight_fn weight_table_mmx2[MC_WIDTH_TABLE_SIZE] = {
    weight_w4_mmx2, weight_w4_mmx2, weight_w8_mmx2, weight_w12_mmx2, weight_w16_mmx2, weight_w20_mmx2,
    nullptr,        nullptr,
};
const mc_weight_fn offset_add_table_mmx2[MC_WIDTH_TABLE_SIZE] = {
    offset_halves<4, offset_op::add>,  offset_halves<4, offset_op::add>,  offset_halves<8, offset_op::add>,
    offset_halves<12, offset_op::add>, offset_halves<16, offset_op::add>, offset_halves<20, offset_op::add>,
    nullptr,                           nullptr,
};
const mc_weight_fn offset_sub_table_mmx2[MC_WIDTH_TABLE_SIZE] = {
    offset_halves<4, offset_op::sub>,  offset_halves<4, offset_op::sub>,  offset_halves<8, offset_op::sub>,
    offset_halves<12, offset_op::sub>, offset_halves<16, offset_op::sub>, offset_halves<20, offset_op::sub>,
    nullptr,                           nullptr,
};
// Slot 3 holds the 16-wide kernel, so a 12-wide block has 16 bytes read and written per row; the
// bytes at 12 to 15 must be free to overwrite. The two SSE2 offset tables do the same.
const mc_weight_fn weight_table_sse2[MC_WIDTH_TABLE_SIZE] = {
    weight_w4_mmx2, weight_w4_mmx2, weight_w8_sse2, weight_w16_sse2, weight_w16_sse2, weight_w20_sse2,
    nullptr,        nullptr,
};
const mc_weight_fn offset_add_table_sse2[MC_WIDTH_TABLE_SIZE] = {
    offset_halves<4, offset_op::add>, offset_halves<4, offset_op::add>,  offset_halves<8, offset_op::add>,
    offset_full<16, offset_op::add>,  offset_full<16, offset_op::add>,   offset_full<20, offset_op::add>,
    nullptr,                          nullptr,
};
const mc_weight_fn offset_sub_table_sse2[MC_WIDTH_TABLE_SIZE] = {
    offset_halves<4, offset_op::sub>, offset_halves<4, offset_op::sub>,  offset_halves<8, offset_op::sub>,
    offset_full<16, offset_op::sub>,  offset_full<16, offset_op::sub>,   offset_full<20, offset_op::sub>,
    nullptr,                          nullptr,
};

}  // namespace zelk
