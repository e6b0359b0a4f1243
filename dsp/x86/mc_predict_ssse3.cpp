// SSSE3 motion-compensation kernels: chroma prediction with byte multiply-adds, the
// byte-aligning 16-wide cache-line average and bi-prediction averages.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mc_predict.h"

namespace zelk {

namespace {

// Predicts blocks from reference samples, with bilinear chroma interpolation at eighth-sample
// positions and averages of two 8-bit predictions. Both chroma entry points run chroma_mc_madd,
// which takes its weights from a table built at compile time and separates interleaved U and V
// into two planes. The 16-wide average tests addresses and stride first, then either loads
// unaligned or jumps through a table of kernels instantiated per byte offset. The bi-prediction
// kernels are reached through a table of block sizes; equal weights take a rounded average, other
// weights a signed weighted sum. No state is kept between calls.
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

static inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128((const __m128i *)p);
}

static inline void store16(uint8_t *p, __m128i v) {
    _mm_storeu_si128((__m128i *)p, v);
}

// ---- Chroma: (A, B) and (C, D) byte pairs against interleaved neighbours ----

// The multiply-add weight pairs of each eighth-sample offset (index 8 * dy + dx): A | B << 8
// and C | D << 8, read in place of four multiplies a call.
struct chroma_weights {
    uint16_t ab[64], cd[64];
};

constexpr chroma_weights make_chroma_weights() {
    chroma_weights w{};
    for (int dy = 0; dy < 8; dy++)
        for (int dx = 0; dx < 8; dx++) {
            // For dx = 2, dy = 3 (index 26) the weights are A = 30, B = 10, C = 18 and D = 6, so
            // ab is 30 | 10 << 8 = 2590. The four weights add up to 64 at each offset, which is
            // what the final shift by 6 divides out. None exceeds 64, so each fits the signed byte
            // that the multiply-add expects.
            w.ab[8 * dy + dx] = static_cast<uint16_t>((8 - dx) * (8 - dy) | dx * (8 - dy) << 8);
            w.cd[8 * dy + dx] = static_cast<uint16_t>((8 - dx) * dy | dx * dy << 8);
        }
    return w;
}

constexpr chroma_weights chroma_weight_pairs = make_chroma_weights();

// Reads height + 1 source rows, because each output row blends a row with the one below it; the
// extra row and the extra UV pair on the right are loaded even when their weights are zero. Width
// 8 has its own loop, and any other width takes the four-sample path.
static void chroma_mc_madd(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                           int mvy, int width, int height) {
    const int w = 8 * (mvy & 7) + (mvx & 7);
    const __m128i wab = _mm_set1_epi16((int16_t)chroma_weight_pairs.ab[w]);
    const __m128i wcd = _mm_set1_epi16((int16_t)chroma_weight_pairs.cd[w]);
    const __m128i r32 = _mm_set1_epi16(32);
    // U samples to the low 8 bytes, V samples to the high 8 bytes.
    const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    // The arithmetic shift rounds down, so it pairs with the & 7 fraction for negative vectors
    // too: mvx = -3 gives -1 whole sample and 5 eighths, and -8 + 5 = -3. The horizontal step is
    // doubled because a U byte and a V byte make up one sample position.
    src += (ptrdiff_t)(mvy >> 3) * src_stride + (mvx >> 3) * 2;
    if (width == 8) {
        // The top row is loaded once before the loop; afterwards each lower row becomes the next
        // upper row, which saves two loads a row.
        __m128i p0 = load16(src);
        __m128i p1 = load16(src + 2);
        for (int y = 0; y < height; y++) {
            const uint8_t *n = src + src_stride;
            __m128i n0 = load16(n);
            __m128i n1 = load16(n + 2);
            // Offsetting by 2 bytes pairs each sample with its right neighbour of the same plane:
            // (U0, U1), (V0, V1) and so on. The sum of both multiply-adds is at most 255 * 64 =
            // 16320, so neither the signed saturation nor the added 32 can disturb it, and a
            // logical shift is enough.
            __m128i lo = _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(p0, p1), wab),
                                       _mm_maddubs_epi16(_mm_unpacklo_epi8(n0, n1), wcd));
            __m128i hi = _mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(p0, p1), wab),
                                       _mm_maddubs_epi16(_mm_unpackhi_epi8(n0, n1), wcd));
            lo = _mm_srli_epi16(_mm_add_epi16(lo, r32), 6);
            hi = _mm_srli_epi16(_mm_add_epi16(hi, r32), 6);
            __m128i r = _mm_shuffle_epi8(_mm_packus_epi16(lo, hi), split);
            store8(dst_u, r);
            store8(dst_v, _mm_srli_si128(r, 8));
            p0 = n0;
            p1 = n1;
            src = (uint8_t *)n;
            dst_u += dst_stride;
            dst_v += dst_stride;
        }
        return;
    }
    // Widths 4 and 2: four samples per plane (width 2 writes 4 bytes per row).
    const __m128i split4 = _mm_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
    // Two rows are produced per pass, so height has to be even; an odd height would write one row
    // too many. Row n serves as the lower row of the first output and the upper row of the second.
    for (int y = 0; y < height; y += 2) {
        const uint8_t *n = src + src_stride;
        const uint8_t *m = n + src_stride;
        __m128i r0 = _mm_unpacklo_epi8(load8(src), load8(src + 2));
        __m128i r1 = _mm_unpacklo_epi8(load8(n), load8(n + 2));
        __m128i r2 = _mm_unpacklo_epi8(load8(m), load8(m + 2));
        __m128i s0 = _mm_add_epi16(_mm_maddubs_epi16(r0, wab), _mm_maddubs_epi16(r1, wcd));
        __m128i s1 = _mm_add_epi16(_mm_maddubs_epi16(r1, wab), _mm_maddubs_epi16(r2, wcd));
        s0 = _mm_srli_epi16(_mm_add_epi16(s0, r32), 6);
        s1 = _mm_srli_epi16(_mm_add_epi16(s1, r32), 6);
        __m128i r = _mm_shuffle_epi8(_mm_packus_epi16(s0, s1), split4);  // U0 V0 U1 V1 (4 bytes each)
        store4(dst_u, r);
        store4(dst_v, _mm_srli_si128(r, 4));
        store4(dst_u + dst_stride, _mm_srli_si128(r, 8));
        store4(dst_v + dst_stride, _mm_srli_si128(r, 12));
        src = (uint8_t *)m;
        dst_u += 2 * dst_stride;
        dst_v += 2 * dst_stride;
    }
}

// ---- 16-wide average, cache-line split: byte-align two aligned blocks per source ----

template <int A, int D>
static void avg2_w16_align(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    // src1 and src2 point at the aligned blocks holding the first byte of each row.
    for (int y = 0; y < height; y++) {
        // Joins two neighbouring aligned blocks and drops the first A bytes, leaving the 16 bytes
        // that start at offset A. The offset is a template argument because the instruction takes
        // its shift as an immediate.
        __m128i a = _mm_alignr_epi8(_mm_load_si128((const __m128i *)(src1 + 16)),
                                    _mm_load_si128((const __m128i *)src1), A);
        // A + D reaches 16 just for A = 15, D = 1. There src2 itself is aligned and already is the
        // block base, so the plain load is right, while a shift by 16 would return the following
        // block.
        __m128i b;
        if constexpr (A + D == 16)
            b = _mm_load_si128((const __m128i *)src2);
        else
            b = _mm_alignr_epi8(_mm_load_si128((const __m128i *)(src2 + 16)),
                                _mm_load_si128((const __m128i *)src2), A + D);
        store16(dst, _mm_avg_epu8(a, b));
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

// Entry k = 2 * (src1 mod 16) + (src2 - src1 mod 16), k = 2..31.
const mc_avg2_fn avg2_w16_align_by_k[32] = {
    nullptr,
    nullptr,
    avg2_w16_align<1, 0>,
    avg2_w16_align<1, 1>,
    avg2_w16_align<2, 0>,
    avg2_w16_align<2, 1>,
    avg2_w16_align<3, 0>,
    avg2_w16_align<3, 1>,
    avg2_w16_align<4, 0>,
    avg2_w16_align<4, 1>,
    avg2_w16_align<5, 0>,
    avg2_w16_align<5, 1>,
    avg2_w16_align<6, 0>,
    avg2_w16_align<6, 1>,
    avg2_w16_align<7, 0>,
    avg2_w16_align<7, 1>,
    avg2_w16_align<8, 0>,
    avg2_w16_align<8, 1>,
    avg2_w16_align<9, 0>,
    avg2_w16_align<9, 1>,
    avg2_w16_align<10, 0>,
    avg2_w16_align<10, 1>,
    avg2_w16_align<11, 0>,
    avg2_w16_align<11, 1>,
    avg2_w16_align<12, 0>,
    avg2_w16_align<12, 1>,
    avg2_w16_align<13, 0>,
    avg2_w16_align<13, 1>,
    avg2_w16_align<14, 0>,
    avg2_w16_align<14, 1>,
    avg2_w16_align<15, 0>,
    avg2_w16_align<15, 1>,
};

// Handles any alignment and stride, and gives the same (a + b + 1) >> 1 per byte as the aligned
// kernels, so the choice between them affects speed and not pixels.
static inline void avg2_plain16(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2,
                                int height) {
    for (int y = 0; y < height; y++) {
        store16(dst, _mm_avg_epu8(load16(src1), load16(src2)));
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

// ---- Bi-prediction averages ----

template <int W, int H>
static void bipred_ssse3(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                         int weight) {
    // Equal weights reduce to the byte average: (32 * a + 32 * b + 32) >> 6 equals (a + b + 1) >>
    // 1.
    if (weight == 32) {
        // Pointer and stride are tested together because the aligned load faults on a misaligned
        // address, and both must be multiples of 16 for each later row to stay aligned.
        const bool src2_aligned = !(((uintptr_t)src2 | (uintptr_t)stride2) & 15);
        for (int y = 0; y < H; y++) {
            if (W == 16) {
                if (src2_aligned) {
                    store16(dst, _mm_avg_epu8(load16(src1), _mm_load_si128((const __m128i *)src2)));
                } else {
                    store8(dst, _mm_avg_epu8(load8(src1), load8(src2)));
                    store8(dst + 8, _mm_avg_epu8(load8(src1 + 8), load8(src2 + 8)));
                }
            } else if (W == 8) {
                store8(dst, _mm_avg_epu8(load8(src1), load8(src2)));
            } else {
                store4(dst, _mm_avg_epu8(load4(src1), load4(src2)));
            }
            dst += dst_stride;
            src1 += stride1;
            src2 += stride2;
        }
        return;
    }
    // (weight, 64 - weight) as a signed byte pair; both fit for weights -63..127.
    const __m128i pair = _mm_set1_epi16((int16_t)((((64 - weight) & 0xff) << 8) | (weight & 0xff)));
    const __m128i r32 = _mm_set1_epi16(32);
    for (int y = 0; y < H; y++) {
        if (W == 16) {
            __m128i a = load16(src1);
            __m128i b = load16(src2);
            // Interleaving puts a in the low byte of each pair, so it meets weight and b meets 64
            // - weight. Within the stated weight range the sum lies between -63 * 255 = -16065 and
            // 127 * 255 = 32385, so it fits 16 bits even after adding 32.
            __m128i lo = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), pair);
            __m128i hi = _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), pair);
            // The shift must be arithmetic since one weight may be negative. With weight 96, a =
            // 255 and b = 0 give 24512 >> 6 = 383, which packs to 255; a = 0 and b = 255 give
            // -8128 >> 6 = -127, which packs to 0.
            lo = _mm_srai_epi16(_mm_add_epi16(lo, r32), 6);
            hi = _mm_srai_epi16(_mm_add_epi16(hi, r32), 6);
            store16(dst, _mm_packus_epi16(lo, hi));
        } else {
            __m128i a = W == 8 ? load8(src1) : load4(src1);
            __m128i b = W == 8 ? load8(src2) : load4(src2);
            __m128i s = _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), pair);
            s = _mm_srai_epi16(_mm_add_epi16(s, r32), 6);
            s = _mm_packus_epi16(s, s);
            if (W == 8)
                store8(dst, s);
            else
                store4(dst, s);
        }
        dst += dst_stride;
        src1 += stride1;
        src2 += stride2;
    }
}

}  // namespace

void avg2_w16_cache64_ssse3(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2,
                            int height) {
    uintptr_t a = (uintptr_t)src1 & 15;
    uintptr_t d = ((uintptr_t)src2 - (uintptr_t)src1) & 15;
    // Unaligned loads when the row stays in one line, or when the rows or planes are
    // out of phase (the aligned loads below need a stride that keeps them aligned).
    if (((uintptr_t)src1 & 63) <= 48 || d > 1 || (src_stride & 15)) {
        avg2_plain16(dst, dst_stride, src1, src_stride, src2, height);
        return;
    }
    // The planes are in phase: k = (src1 + src2) mod 32 = 2a + d.
    avg2_w16_align_by_k[2 * a + d](dst, dst_stride, src1 - a, src_stride, src2 - ((uintptr_t)src2 & 15), height);
}

// The order of the sizes is the index contract with callers, and the last two slots are null, so
// they must not be called.
const mc_bipred_fn bipred_avg_ssse3[MC_BIPRED_SIZES] = {
    bipred_ssse3<16, 16>, bipred_ssse3<16, 8>, bipred_ssse3<8, 16>, bipred_ssse3<8, 8>, bipred_ssse3<8, 4>,
    bipred_ssse3<4, 8>,   bipred_ssse3<4, 4>,  bipred_ssse3<4, 2>,  nullptr,            nullptr,
};

void chroma_mc_ssse3(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                     int width, int height) {
    chroma_mc_madd(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
}

// Entry point of the 64-byte-cache-line selection.
void chroma_mc_cache64_ssse3(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                             int mvy, int width, int height) {
    chroma_mc_madd(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
}

}  // namespace zelk
