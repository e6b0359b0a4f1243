// SAD kernels in SSE2: the MMX-class forms (64-bit halves, no alignment), the 4-wide single
// SADs, the 16-wide single SADs behind the SSSE3 split forms, the multi-candidate forms, the
// 8-wide cache-line split forms and the intra SAD scorers.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/pixel_layout.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

enum load_kind { LOAD_UNALIGNED, LOAD_ALIGNED };

template <load_kind K>
static inline __m128i load16(const uint8_t *p) {
    if constexpr (K == LOAD_ALIGNED)
        return _mm_load_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

static inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// Two 8-byte rows in the low and high half.
static inline __m128i load8x2(const uint8_t *p0, const uint8_t *p1) {
    // movq, then movhpd into the high half (one operation fewer than two loads and an unpack).
    return _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(load8(p0)), reinterpret_cast<const double *>(p1)));
}

static inline __m128i load4(const uint8_t *p) {
    int v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Four 4-byte rows, one per 32-bit lane.
static inline __m128i load4x4(const uint8_t *p, intptr_t stride) {
    __m128i a = _mm_unpacklo_epi32(load4(p), load4(p + stride));
    __m128i b = _mm_unpacklo_epi32(load4(p + 2 * stride), load4(p + 3 * stride));
    return _mm_unpacklo_epi64(a, b);
}

// Sum of the two 64-bit halves of psadbw partial sums.
static inline int hsum(__m128i s) { return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))); }
// The same for block SADs, whose halves stay below 65536 (16 rows of 8 bytes at most): the
// high half's low word is read directly, one operation fewer and no shift on the way.
static inline int hsum_block(__m128i s) { return _mm_cvtsi128_si32(s) + _mm_extract_epi16(s, 4); }

// One block: W x H, rows of pix1 loaded as K1, rows of pix2 as K2 (16-wide only).
template <int W, int H, load_kind K1, load_kind K2>
static inline int sad_block(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    __m128i acc = _mm_setzero_si128();
    if constexpr (W == 16) {
        // Two sums, so the additions form two chains of half the length.
        __m128i acc1 = _mm_setzero_si128();
#pragma GCC unroll 8
        for (int y = 0; y < H; y += 2) {
            acc = _mm_add_epi32(acc, _mm_sad_epu8(load16<K1>(pix1 + y * stride1), load16<K2>(pix2 + y * stride2)));
            acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(load16<K1>(pix1 + (y + 1) * stride1),
                                                    load16<K2>(pix2 + (y + 1) * stride2)));
        }
        acc = _mm_add_epi32(acc, acc1);
    } else if constexpr (W == 8) {
        // Four rows a step from two moving row pointers per block, two sums.
        __m128i acc1 = _mm_setzero_si128();
        const uint8_t *a0 = pix1, *a1 = pix1 + stride1, *b0 = pix2, *b1 = pix2 + stride2;
        const intptr_t sa = 2 * stride1, sb = 2 * stride2;
#pragma GCC unroll 4
        for (int y = 0; y < H; y += 4) {
            acc = _mm_add_epi32(acc, _mm_sad_epu8(load8x2(a0, a1), load8x2(b0, b1)));
            acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(load8x2(a0 + sa, a1 + sa), load8x2(b0 + sb, b1 + sb)));
            a0 += 2 * sa;
            a1 += 2 * sa;
            b0 += 2 * sb;
            b1 += 2 * sb;
        }
        acc = _mm_add_epi32(acc, acc1);
    } else {
#pragma GCC unroll 2
        for (int y = 0; y < H; y += 4)
            acc = _mm_add_epi32(acc, _mm_sad_epu8(load4x4(pix1 + y * stride1, stride1),
                                                  load4x4(pix2 + y * stride2, stride2)));
    }
    return hsum_block(acc);
}

// One source block (stride 16) against N candidates; each source row is loaded once. The
// candidate loops are unrolled so the accumulators stay in registers.
template <int W, int H, int N, load_kind KE>
static inline void sad_multi(const uint8_t *enc, const uint8_t *const *ref, intptr_t stride, int *scores) {
    __m128i acc[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) acc[k] = _mm_setzero_si128();
    if constexpr (W == 16) {
// Rows four at a time: a full unroll lets the scheduler hoist every load and spill.
#pragma GCC unroll 4
        for (int y = 0; y < H; y++) {
            __m128i e = load16<KE>(enc + y * FENC_STRIDE);
#pragma GCC unroll 4
            for (int k = 0; k < N; k++)
                // The candidate rows as the first operand: psadbw then overwrites them, not e.
                acc[k] = _mm_add_epi32(acc[k], _mm_sad_epu8(load16<LOAD_UNALIGNED>(ref[k] + y * stride), e));
        }
    } else if constexpr (W == 8) {
#pragma GCC unroll 8
        for (int y = 0; y < H; y += 2) {
            __m128i e = load8x2(enc + y * FENC_STRIDE, enc + (y + 1) * FENC_STRIDE);
#pragma GCC unroll 4
            for (int k = 0; k < N; k++)
                acc[k] = _mm_add_epi32(acc[k],
                                       _mm_sad_epu8(load8x2(ref[k] + y * stride, ref[k] + (y + 1) * stride), e));
        }
    } else {
#pragma GCC unroll 2
        for (int y = 0; y < H; y += 4) {
            __m128i e = load4x4(enc + y * FENC_STRIDE, FENC_STRIDE);
#pragma GCC unroll 4
            for (int k = 0; k < N; k++)
                acc[k] = _mm_add_epi32(acc[k], _mm_sad_epu8(load4x4(ref[k] + y * stride, stride), e));
        }
    }
#pragma GCC unroll 4
    for (int k = 0; k < N; k++) scores[k] = hsum_block(acc[k]);
}

// 8-wide rows of a candidate whose first row straddles a 64-byte line, rebuilt from the two
// aligned 8-byte words around each row (stride a multiple of 8).
template <int H>
static inline int sad_8xh_split(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(pix2) & 7;
    const uint8_t *base = pix2 - misalign;
    const __m128i shr = _mm_cvtsi32_si128(static_cast<int>(8 * misalign));
    const __m128i shl = _mm_cvtsi32_si128(static_cast<int>(64 - 8 * misalign));
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 8
    for (int y = 0; y < H; y += 2) {
        const uint8_t *r0 = base + y * stride2, *r1 = r0 + stride2;
        __m128i lo = load8x2(r0, r1), hi = load8x2(r0 + 8, r1 + 8);
        __m128i row = _mm_or_si128(_mm_srl_epi64(lo, shr), _mm_sll_epi64(hi, shl));
        acc = _mm_add_epi32(acc, _mm_sad_epu8(load8x2(pix1 + y * stride1, pix1 + (y + 1) * stride1), row));
    }
    return hsum(acc);
}

static inline bool splits_line_8(const uint8_t *p) { return (reinterpret_cast<uintptr_t>(p) & 63) > 56; }

template <int H>
static inline int sad_8xh_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    if (!splits_line_8(pix2))
        return sad_block<8, H, LOAD_UNALIGNED, LOAD_UNALIGNED>(pix1, stride1, pix2, stride2);
    return sad_8xh_split<H>(pix1, stride1, pix2, stride2);
}

// Intra scorers.

static inline __m128i splat8(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }

// Sum of 16 (or 8, upper half zero) bytes.
static inline int byte_sum(__m128i v) { return hsum(_mm_sad_epu8(v, _mm_setzero_si128())); }

template <load_kind K>
static inline void intra_16x16(const uint8_t *enc, const uint8_t *dec, int scores[3]) {
    const __m128i top = load16<K>(dec - FDEC_STRIDE);
    int left_sum = 0;
    for (int y = 0; y < 16; y++) left_sum += dec[y * FDEC_STRIDE - 1];
    const __m128i dc = splat8(static_cast<uint8_t>((byte_sum(top) + left_sum + 16) >> 5));
    __m128i v = _mm_setzero_si128(), h = v, d = v;
#pragma GCC unroll 16
    for (int y = 15; y >= 0; y--) {
        __m128i e = load16<K>(enc + y * FENC_STRIDE);
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
        h = _mm_add_epi32(h, _mm_sad_epu8(e, splat8(dec[y * FDEC_STRIDE - 1])));
        d = _mm_add_epi32(d, _mm_sad_epu8(e, dc));
    }
    scores[0] = hsum(v);
    scores[1] = hsum(h);
    scores[2] = hsum(d);
}

}  // namespace

int sad_4x8_mmx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_block<4, 8, LOAD_UNALIGNED, LOAD_UNALIGNED>(pix1, stride1, pix2, stride2);
}
int sad_4x4_mmx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_block<4, 4, LOAD_UNALIGNED, LOAD_UNALIGNED>(pix1, stride1, pix2, stride2);
}

#define SAD_MULTI_MMX2(w, h)                                                                                        \
    void sad_3ref_##w##x##h##_mmx2(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,    \
                                   intptr_t stride, int scores[3]) {                                                \
        const uint8_t *ref[3] = {r0, r1, r2};                                                                       \
        sad_multi<w, h, 3, LOAD_UNALIGNED>(enc, ref, stride, scores);                                               \
    }                                                                                                               \
    void sad_4ref_##w##x##h##_mmx2(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,    \
                                   const uint8_t *r3, intptr_t stride, int scores[4]) {                             \
        const uint8_t *ref[4] = {r0, r1, r2, r3};                                                                   \
        sad_multi<w, h, 4, LOAD_UNALIGNED>(enc, ref, stride, scores);                                               \
    }

SAD_MULTI_MMX2(16, 16)
SAD_MULTI_MMX2(16, 8)
SAD_MULTI_MMX2(8, 16)
SAD_MULTI_MMX2(8, 8)
SAD_MULTI_MMX2(8, 4)
SAD_MULTI_MMX2(4, 8)
SAD_MULTI_MMX2(4, 4)
#undef SAD_MULTI_MMX2

// The 16-wide single SADs serve the SSSE3 split forms when no row splits.
int sad_16x16_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_block<16, 16, LOAD_ALIGNED, LOAD_UNALIGNED>(pix1, stride1, pix2, stride2);
}
int sad_16x8_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_block<16, 8, LOAD_ALIGNED, LOAD_UNALIGNED>(pix1, stride1, pix2, stride2);
}

#define SAD_MULTI(w, h, suffix, ke)                                                                                 \
    void sad_3ref_##w##x##h##_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                   \
                                       const uint8_t *r2, intptr_t stride, int scores[3]) {                         \
        const uint8_t *ref[3] = {r0, r1, r2};                                                                       \
        sad_multi<w, h, 3, ke>(enc, ref, stride, scores);                                                           \
    }                                                                                                               \
    void sad_4ref_##w##x##h##_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                   \
                                       const uint8_t *r2, const uint8_t *r3, intptr_t stride, int scores[4]) {      \
        const uint8_t *ref[4] = {r0, r1, r2, r3};                                                                   \
        sad_multi<w, h, 4, ke>(enc, ref, stride, scores);                                                           \
    }

SAD_MULTI(16, 16, sse2, LOAD_ALIGNED)
SAD_MULTI(16, 8, sse2, LOAD_ALIGNED)
SAD_MULTI(8, 16, sse2, LOAD_UNALIGNED)
SAD_MULTI(8, 8, sse2, LOAD_UNALIGNED)
SAD_MULTI(8, 4, sse2, LOAD_UNALIGNED)
// Plain SSE2 cannot take an unaligned memory operand from intrinsics; the loads stay explicit.
SAD_MULTI(16, 16, sse2_misalign, LOAD_ALIGNED)
SAD_MULTI(16, 8, sse2_misalign, LOAD_ALIGNED)
#undef SAD_MULTI

// Multi-candidate split forms: the plain kernel when no candidate splits, else the split-aware
// single kernel per candidate.
#define SAD_MULTI_CACHE64(w, h, suffix, plain3, plain4, single)                                                     \
    void sad_3ref_##w##x##h##_cache64_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,           \
                                               const uint8_t *r2, intptr_t stride, int scores[3]) {                 \
        if (!(splits_line_8(r0) || splits_line_8(r1) || splits_line_8(r2))) {                                         \
            plain3(enc, r0, r1, r2, stride, scores);                                                                \
            return;                                                                                                 \
        }                                                                                                           \
        scores[0] = single(enc, FENC_STRIDE, r0, stride);                                                           \
        scores[1] = single(enc, FENC_STRIDE, r1, stride);                                                           \
        scores[2] = single(enc, FENC_STRIDE, r2, stride);                                                           \
    }                                                                                                               \
    void sad_4ref_##w##x##h##_cache64_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,           \
                                               const uint8_t *r2, const uint8_t *r3, intptr_t stride,               \
                                               int scores[4]) {                                                     \
        if (!(splits_line_8(r0) || splits_line_8(r1) || splits_line_8(r2) || splits_line_8(r3))) {                     \
            plain4(enc, r0, r1, r2, r3, stride, scores);                                                            \
            return;                                                                                                 \
        }                                                                                                           \
        scores[0] = single(enc, FENC_STRIDE, r0, stride);                                                           \
        scores[1] = single(enc, FENC_STRIDE, r1, stride);                                                           \
        scores[2] = single(enc, FENC_STRIDE, r2, stride);                                                           \
        scores[3] = single(enc, FENC_STRIDE, r3, stride);                                                           \
    }

SAD_MULTI_CACHE64(8, 16, mmx2, sad_3ref_8x16_mmx2, sad_4ref_8x16_mmx2, sad_8xh_cache64<16>)
SAD_MULTI_CACHE64(8, 8, mmx2, sad_3ref_8x8_mmx2, sad_4ref_8x8_mmx2, sad_8xh_cache64<8>)
SAD_MULTI_CACHE64(8, 16, sse2, sad_3ref_8x16_sse2, sad_4ref_8x16_sse2, sad_8xh_cache64<16>)
#undef SAD_MULTI_CACHE64

// Intra three-mode SAD scorers. Luma scores V, H, DC; chroma DC, H, V.

void intra_sad_3modes_16x16_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    intra_16x16<LOAD_UNALIGNED>(enc, dec, scores);
}

void intra_sad_3modes_16x16_sse2(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    intra_16x16<LOAD_ALIGNED>(enc, dec, scores);
}

void intra_sad_3modes_chroma_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    const __m128i top8 = load8(dec - FDEC_STRIDE);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    uint8_t left[8];
    for (int y = 0; y < 8; y++) left[y] = dec[y * FDEC_STRIDE - 1];
    // Sums of the halves of the row above (t0, t1) and of the left column (l0, l1).
    const int t0 = byte_sum(_mm_cvtsi32_si128(_mm_cvtsi128_si32(top8)));
    const int t1 = byte_sum(top8) - t0;
    const int l0 = left[0] + left[1] + left[2] + left[3];
    const int l1 = left[4] + left[5] + left[6] + left[7];
    const uint8_t dc0 = static_cast<uint8_t>((t0 + l0 + 4) >> 3), dc1 = static_cast<uint8_t>((t1 + 2) >> 2);
    const uint8_t dc2 = static_cast<uint8_t>((l1 + 2) >> 2), dc3 = static_cast<uint8_t>((t1 + l1 + 4) >> 3);
    const __m128i dc_up = _mm_unpacklo_epi32(splat8(dc0), splat8(dc1));
    const __m128i dc_lo = _mm_unpacklo_epi32(splat8(dc2), splat8(dc3));
    __m128i d = _mm_setzero_si128(), h = d, v = d;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2) {
        __m128i e = load8x2(enc + y * FENC_STRIDE, enc + (y + 1) * FENC_STRIDE);
        d = _mm_add_epi32(d, _mm_sad_epu8(e, y < 4 ? dc_up : dc_lo));
        h = _mm_add_epi32(h, _mm_sad_epu8(e, _mm_unpacklo_epi64(splat8(left[y]), splat8(left[y + 1]))));
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
    }
    scores[0] = hsum(d);
    scores[1] = hsum(h);
    scores[2] = hsum(v);
}

void intra_sad_3modes_4x4_mmx2(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    const __m128i e = load4x4(enc, FENC_STRIDE);
    const __m128i top4 = load4(dec - FDEC_STRIDE);
    const __m128i top = _mm_shuffle_epi32(top4, 0);
    const uint8_t l0 = dec[-1], l1 = dec[FDEC_STRIDE - 1], l2 = dec[2 * FDEC_STRIDE - 1],
                  l3 = dec[3 * FDEC_STRIDE - 1];
    const __m128i left = _mm_unpacklo_epi64(_mm_unpacklo_epi32(splat8(l0), splat8(l1)),
                                            _mm_unpacklo_epi32(splat8(l2), splat8(l3)));
    const int dc = (byte_sum(top4) + l0 + l1 + l2 + l3 + 4) >> 3;
    scores[0] = hsum(_mm_sad_epu8(e, top));
    scores[1] = hsum(_mm_sad_epu8(e, left));
    scores[2] = hsum(_mm_sad_epu8(e, splat8(static_cast<uint8_t>(dc))));
}

void intra_sad_3modes_8x8_mmx2(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    const __m128i left = load8(edge + 7);   // byte j: left of row 7 - j
    const __m128i top8 = load8(edge + 16);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    const int dc = (byte_sum(left) + byte_sum(top8) + 8) >> 4;
    const __m128i dcv = splat8(static_cast<uint8_t>(dc));
    __m128i v = _mm_setzero_si128(), h = v, d = v;
#pragma GCC unroll 4
    for (int y = 0; y < 8; y += 2) {
        __m128i e = load8x2(enc + y * FENC_STRIDE, enc + (y + 1) * FENC_STRIDE);
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
        h = _mm_add_epi32(h, _mm_sad_epu8(e, _mm_unpacklo_epi64(splat8(edge[14 - y]), splat8(edge[13 - y]))));
        d = _mm_add_epi32(d, _mm_sad_epu8(e, dcv));
    }
    scores[0] = hsum(v);
    scores[1] = hsum(h);
    scores[2] = hsum(d);
}

}  // namespace zelk
