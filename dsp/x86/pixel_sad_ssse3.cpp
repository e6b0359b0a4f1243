// SSSE3 SAD kernels: the 16-wide cache-line split forms (rows rebuilt with palignr) and the
// intra SAD scorers that replicate the left neighbours with byte shuffles.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/pixel_layout.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

static inline __m128i load_aligned(const uint8_t *p) { return _mm_load_si128(reinterpret_cast<const __m128i *>(p)); }
static inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
static inline __m128i load8x2(const uint8_t *p0, const uint8_t *p1) {
    return _mm_unpacklo_epi64(load8(p0), load8(p1));
}
// A half gains at most 8 * 255 = 2040 per row, so sixteen rows reach 32640 and the 32-bit
// additions cannot overflow.
static inline int hsum(__m128i s) { return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))); }
static inline int byte_sum(__m128i v) { return hsum(_mm_sad_epu8(v, _mm_setzero_si128())); }

// The mask drops bit 3, so the test asks for bits 4 and 5 set and a nonzero value in the low three
// bits: line offsets 49 to 55 and 57 to 63. At 48 the row ends exactly at the line's end. At 56
// the row does cross, but 0x38 & 0x37 is 0x30, so it goes to the unaligned loads, which give the
// same sum.
static inline bool splits_line_16(const uint8_t *p) { return (reinterpret_cast<uintptr_t>(p) & 0x37) > 0x30; }

// Loop body for byte shift K: each candidate row is bytes K .. K + 15 of the two aligned
// 16-byte blocks at base + y * stride2; two rows per iteration.
template <int K, int H>
__m128i split_body(const uint8_t *base, const uint8_t *pix1, intptr_t stride1, intptr_t stride2) {
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int y = 0; y < H; y++) {
        // Stays 16-byte aligned just while stride2 is a multiple of 16; with another stride the
        // aligned loads below would fault.
        const uint8_t *row = base + y * stride2;
        // palignr takes its shift as an immediate, which is why K is a template parameter. With
        // pix2 at line offset 52, K is 4: the blocks at 48..63 and 64..79 yield bytes 52..67, and
        // neither load crosses a line.
        __m128i cand = _mm_alignr_epi8(load_aligned(row + 16), load_aligned(row), K);
        acc = _mm_add_epi32(acc, _mm_sad_epu8(load_aligned(pix1 + y * stride1), cand));
    }
    return acc;
}

using split_body_fn = __m128i (*)(const uint8_t *, const uint8_t *, intptr_t, intptr_t);

// Entry k - 1 is the body for shift k; the test never selects shift 8.
#define SPLIT_BODIES(h)                                                                                             \
    {split_body<1, h>,  split_body<2, h>,  split_body<3, h>,  split_body<4, h>, split_body<5, h>,                  \
     split_body<6, h>,  split_body<7, h>,  split_body<8, h>,  split_body<9, h>, split_body<10, h>,                 \
     split_body<11, h>, split_body<12, h>, split_body<13, h>, split_body<14, h>, split_body<15, h>}
// The height is baked into each body, so a caller must pass the table that matches its block;
// split_sad picks the shift at run time.
const split_body_fn sad_split_loops_16[15] = SPLIT_BODIES(16);
const split_body_fn sad_split_loops_8[15] = SPLIT_BODIES(8);
#undef SPLIT_BODIES

// pix2 must not be 16-byte aligned: k = 0 would index before the table. The callers ensure this by
// testing splits_line_16 first, as that test needs a nonzero value in the low three bits.
static inline int split_sad(const split_body_fn *bodies, const uint8_t *pix1, intptr_t stride1,
                            const uint8_t *pix2, intptr_t stride2) {
    const uintptr_t k = reinterpret_cast<uintptr_t>(pix2) & 15;
    return hsum(bodies[k - 1](pix2 - k, pix1, stride1, stride2));
}

static inline __m128i splat8(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }

}  // namespace

int sad_16x16_cache64_ssse3(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    // Only the first row decides. Later rows may sit at other line offsets when the stride is not
    // a multiple of 64, but both paths compute the same SAD, so the choice affects speed and not
    // the score.
    if (!splits_line_16(pix2))
        return sad_16x16_sse2(pix1, stride1, pix2, stride2);
    return split_sad(sad_split_loops_16, pix1, stride1, pix2, stride2);
}

int sad_16x8_cache64_ssse3(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    if (!splits_line_16(pix2))
        return sad_16x8_sse2(pix1, stride1, pix2, stride2);
    return split_sad(sad_split_loops_8, pix1, stride1, pix2, stride2);
}

// One splitting candidate sends the whole group to the single kernels. Each of those repeats the
// test, so the candidates that do not split still take the plain SSE2 path. The enc rows must be
// 16-byte aligned on both routes.
#define SAD_MULTI_CACHE64(h)                                                                                        \
    void sad_3ref_16x##h##_cache64_ssse3(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                 \
                                         const uint8_t *r2, intptr_t stride, int scores[3]) {                       \
        if (!(splits_line_16(r0) || splits_line_16(r1) || splits_line_16(r2))) {                                      \
            sad_3ref_16x##h##_sse2(enc, r0, r1, r2, stride, scores);                                                \
            return;                                                                                                 \
        }                                                                                                           \
        scores[0] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r0, stride);                                       \
        scores[1] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r1, stride);                                       \
        scores[2] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r2, stride);                                       \
    }                                                                                                               \
    void sad_4ref_16x##h##_cache64_ssse3(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                 \
                                         const uint8_t *r2, const uint8_t *r3, intptr_t stride, int scores[4]) {    \
        if (!(splits_line_16(r0) || splits_line_16(r1) || splits_line_16(r2) || splits_line_16(r3))) {                 \
            sad_4ref_16x##h##_sse2(enc, r0, r1, r2, r3, stride, scores);                                            \
            return;                                                                                                 \
        }                                                                                                           \
        scores[0] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r0, stride);                                       \
        scores[1] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r1, stride);                                       \
        scores[2] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r2, stride);                                       \
        scores[3] = sad_16x##h##_cache64_ssse3(enc, FENC_STRIDE, r3, stride);                                       \
    }

SAD_MULTI_CACHE64(16)
SAD_MULTI_CACHE64(8)
#undef SAD_MULTI_CACHE64

void intra_sad_3modes_16x16_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    const __m128i top = load_aligned(dec - FDEC_STRIDE);
    alignas(16) uint8_t l[16];
    // Gathers the left column into one register, row y in byte y, so that one shuffle per row can
    // spread a neighbour without another read of dec.
    for (int y = 0; y < 16; y++) l[y] = dec[y * FDEC_STRIDE - 1];
    const __m128i left = load_aligned(l);
    // Rounded mean of 32 neighbours: sums of 1600 above and 808 on the left give (2408 + 16) >> 5
    // = 75.
    const __m128i dc = splat8(static_cast<uint8_t>((byte_sum(top) + byte_sum(left) + 16) >> 5));
    __m128i v = _mm_setzero_si128(), h = v, d = v;
#pragma GCC unroll 16
    for (int y = 15; y >= 0; y--) {
        __m128i e = load_aligned(enc + y * FENC_STRIDE);
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
        // A mask with y in every byte copies left[y] to all sixteen positions. y stays below 16,
        // so the top bit of a mask byte, which would zero the output, is never set.
        h = _mm_add_epi32(h, _mm_sad_epu8(e, _mm_shuffle_epi8(left, _mm_set1_epi8(static_cast<char>(y)))));
        d = _mm_add_epi32(d, _mm_sad_epu8(e, dc));
    }
    // Luma order is vertical, horizontal, DC; the chroma scorer below stores DC first and vertical
    // last.
    scores[0] = hsum(v);
    scores[1] = hsum(h);
    scores[2] = hsum(d);
}

// Rows r and r + 4 share one operation: the DC prediction of the upper quadrants in the low
// half, of the lower quadrants in the high half.
void intra_sad_3modes_chroma_ssse3(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    const __m128i top8 = load8(dec - FDEC_STRIDE);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    uint64_t lbits = 0;
    // The cast must come before the shift, which reaches 56 bits for row 7 and would overflow an
    // int. Row y ends up in byte y.
    for (int y = 0; y < 8; y++) lbits |= static_cast<uint64_t>(dec[y * FDEC_STRIDE - 1]) << (8 * y);
    const __m128i left = _mm_cvtsi64_si128(static_cast<long long>(lbits));
    // The round trip through a 32-bit int keeps the first four bytes and clears the rest, so t0
    // sums the left half of the row above; t1 is what remains of the full sum.
    const int t0 = byte_sum(_mm_cvtsi32_si128(_mm_cvtsi128_si32(top8)));
    const int t1 = byte_sum(top8) - t0;
    const int l0 = byte_sum(_mm_cvtsi32_si128(_mm_cvtsi128_si32(left)));
    const int l1 = byte_sum(left) - l0;
    // The upper-left and lower-right quadrants average eight neighbours, the upper-right just the
    // four above it and the lower-left just the four beside it. With t0 = 400, l0 = 440 and t1 =
    // 402, the upper pair is 844 >> 3 = 105 and 404 >> 2 = 101.
    const __m128i dc_up = _mm_unpacklo_epi32(splat8(static_cast<uint8_t>((t0 + l0 + 4) >> 3)),
                                             splat8(static_cast<uint8_t>((t1 + 2) >> 2)));
    const __m128i dc_lo = _mm_unpacklo_epi32(splat8(static_cast<uint8_t>((l1 + 2) >> 2)),
                                             splat8(static_cast<uint8_t>((t1 + l1 + 4) >> 3)));
    // Matches the row pairing in the loop, so the same vector serves all four passes.
    const __m128i dc = _mm_unpacklo_epi64(dc_up, dc_lo);
    __m128i d = _mm_setzero_si128(), h = d, v = d;
#pragma GCC unroll 4
    for (int y = 0; y < 4; y++) {
        __m128i e = load8x2(enc + y * FENC_STRIDE, enc + (y + 4) * FENC_STRIDE);
        // For y = 1 the mask holds eight 1s and then eight 5s, which spreads the left neighbours
        // of rows 1 and 5 over the halves that hold those rows in e.
        const __m128i mask = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(y)),
                                                _mm_set1_epi8(static_cast<char>(y + 4)));
        d = _mm_add_epi32(d, _mm_sad_epu8(e, dc));
        h = _mm_add_epi32(h, _mm_sad_epu8(e, _mm_shuffle_epi8(left, mask)));
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
    }
    scores[0] = hsum(d);
    scores[1] = hsum(h);
    scores[2] = hsum(v);
}

}  // namespace zelk
