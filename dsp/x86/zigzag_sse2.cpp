// Coefficient-scan kernels with SSE2. The scans gather words with extract/insert pairs (the
// scan orders are built in); the MMX-class ones fill 64-bit halves of XMM registers (no MMX
// registers, so no EMMS is needed after them).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/zigzag.h"

namespace zelk {

namespace {

static inline void store_flag(uint8_t *nnz, int i, __m128i list_or) {
    __m128i z = _mm_cmpeq_epi16(list_or, _mm_setzero_si128());
    nnz[(i >> 1) * 8 + (i & 1)] = _mm_movemask_epi8(z) != 0xffff;
}

}  // namespace

void scan4x4_frame_mmx(int16_t level[16], const int16_t dct[16]) {
    // Rows of four: r0 = 0..3, r1 = 4..7, r2 = 8..11, r3 = 12..15; each output quarter is a
    // shuffle of one or two rows plus one inserted word.
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i a = _mm_load_si128(in), b = _mm_load_si128(in + 1);  // r0 r1, r2 r3
    __m128i r1 = _mm_srli_si128(a, 8), r3 = _mm_srli_si128(b, 8);
    // 0 4 1 2
    __m128i o0 = _mm_insert_epi16(_mm_shufflelo_epi16(a, _MM_SHUFFLE(2, 1, 0, 0)), _mm_extract_epi16(a, 4), 1);
    // 5 8 12 9
    __m128i o1 = _mm_insert_epi16(_mm_slli_si128(_mm_unpacklo_epi16(b, r3), 2), _mm_extract_epi16(a, 5), 0);
    // 6 3 7 10
    __m128i o2 = _mm_unpacklo_epi16(_mm_srli_epi64(r1, 32), _mm_srli_epi64(a, 48));
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(b, 2), 3);
    // 13 14 11 15
    __m128i o3 = _mm_insert_epi16(_mm_shufflelo_epi16(r3, _MM_SHUFFLE(3, 0, 2, 1)), _mm_extract_epi16(b, 3), 2);
    __m128i *out = reinterpret_cast<__m128i *>(level);
    _mm_store_si128(out, _mm_unpacklo_epi64(o0, o1));
    _mm_store_si128(out + 1, _mm_unpacklo_epi64(o2, o3));
}

void scan8x8_frame_mmx2(int16_t level[64], const int16_t dct[64]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i v2 = _mm_load_si128(in + 2);
    __m128i v3 = _mm_load_si128(in + 3);
    __m128i v4 = _mm_load_si128(in + 4);
    __m128i v5 = _mm_load_si128(in + 5);
    __m128i v6 = _mm_load_si128(in + 6);
    __m128i v7 = _mm_load_si128(in + 7);
    __m128i o0 = v0;
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v1, 0), 1);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 1), 2);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 0), o0);
    __m128i o1 = v0;
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v1, 1), 0);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v2, 0), 1);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v3, 0), 2);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v2, 1), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 4), o1);
    __m128i o2 = v1;
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v1, 2), 0);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 3), 1);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 4), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 8), o2);
    __m128i o3 = v3;
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v2, 2), 0);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v4, 0), 2);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v5, 0), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 12), o3);
    __m128i o4 = v0;
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v4, 1), 0);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v3, 2), 1);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v2, 3), 2);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v1, 4), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 16), o4);
    __m128i o5 = v0;
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v0, 5), 0);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v0, 6), 1);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v1, 5), 2);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v2, 4), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 20), o5);
    __m128i o6 = v0;
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v3, 3), 0);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v4, 2), 1);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v5, 1), 2);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v6, 0), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 24), o6);
    __m128i o7 = v4;
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v7, 0), 0);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v6, 1), 1);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v5, 2), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 28), o7);
    __m128i o8 = _mm_srli_si128(v0, 8);
    o8 = _mm_insert_epi16(o8, _mm_extract_epi16(v3, 4), 0);
    o8 = _mm_insert_epi16(o8, _mm_extract_epi16(v2, 5), 1);
    o8 = _mm_insert_epi16(o8, _mm_extract_epi16(v1, 6), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 32), o8);
    __m128i o9 = v0;
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v1, 7), 0);
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v2, 6), 1);
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v3, 5), 2);
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v4, 4), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 36), o9);
    __m128i o10 = v0;
    o10 = _mm_insert_epi16(o10, _mm_extract_epi16(v5, 3), 0);
    o10 = _mm_insert_epi16(o10, _mm_extract_epi16(v6, 2), 1);
    o10 = _mm_insert_epi16(o10, _mm_extract_epi16(v7, 1), 2);
    o10 = _mm_insert_epi16(o10, _mm_extract_epi16(v7, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 40), o10);
    __m128i o11 = v0;
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v6, 3), 0);
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v5, 4), 1);
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v4, 5), 2);
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v3, 6), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 44), o11);
    __m128i o12 = _mm_srli_si128(v4, 8);
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v2, 7), 0);
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v3, 7), 1);
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v5, 5), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 48), o12);
    __m128i o13 = _mm_srli_si128(v6, 8);
    o13 = _mm_insert_epi16(o13, _mm_extract_epi16(v7, 3), 1);
    o13 = _mm_insert_epi16(o13, _mm_extract_epi16(v7, 4), 2);
    o13 = _mm_insert_epi16(o13, _mm_extract_epi16(v6, 5), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 52), o13);
    __m128i o14 = v0;
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v5, 6), 0);
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v4, 7), 1);
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v5, 7), 2);
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v6, 6), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 56), o14);
    __m128i o15 = _mm_srli_si128(v7, 8);
    o15 = _mm_insert_epi16(o15, _mm_extract_epi16(v7, 5), 0);
    o15 = _mm_insert_epi16(o15, _mm_extract_epi16(v7, 6), 1);
    o15 = _mm_insert_epi16(o15, _mm_extract_epi16(v6, 7), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 60), o15);
}

void scan8x8_frame_sse2(int16_t level[64], const int16_t dct[64]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i v2 = _mm_load_si128(in + 2);
    __m128i v3 = _mm_load_si128(in + 3);
    __m128i v4 = _mm_load_si128(in + 4);
    __m128i v5 = _mm_load_si128(in + 5);
    __m128i v6 = _mm_load_si128(in + 6);
    __m128i v7 = _mm_load_si128(in + 7);
    __m128i o0 = v0;
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v1, 0), 1);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 1), 2);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 2), 3);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v1, 1), 4);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v2, 0), 5);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v3, 0), 6);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v2, 1), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 0), o0);
    __m128i o1 = v1;
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v1, 2), 0);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v0, 3), 1);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v0, 4), 2);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v2, 2), 4);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v3, 1), 5);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v4, 0), 6);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v5, 0), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 8), o1);
    __m128i o2 = v0;
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v4, 1), 0);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v3, 2), 1);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v2, 3), 2);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v1, 4), 3);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 5), 4);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 6), 5);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v1, 5), 6);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v2, 4), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 16), o2);
    __m128i o3 = v0;
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v3, 3), 0);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v4, 2), 1);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v5, 1), 2);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v6, 0), 3);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v7, 0), 4);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v6, 1), 5);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v5, 2), 6);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v4, 3), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 24), o3);
    __m128i o4 = v0;
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v3, 4), 0);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v2, 5), 1);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v1, 6), 2);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v0, 7), 3);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v1, 7), 4);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v2, 6), 5);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v3, 5), 6);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v4, 4), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 32), o4);
    __m128i o5 = v0;
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v5, 3), 0);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v6, 2), 1);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v7, 1), 2);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v7, 2), 3);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v6, 3), 4);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v5, 4), 5);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v4, 5), 6);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v3, 6), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 40), o5);
    __m128i o6 = v6;
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v2, 7), 0);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v3, 7), 1);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v4, 6), 2);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v5, 5), 3);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v7, 3), 5);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v7, 4), 6);
    o6 = _mm_insert_epi16(o6, _mm_extract_epi16(v6, 5), 7);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 48), o6);
    __m128i o7 = v7;
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v5, 6), 0);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v4, 7), 1);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v5, 7), 2);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v6, 6), 3);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v7, 5), 4);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v7, 6), 5);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v6, 7), 6);
    _mm_store_si128(reinterpret_cast<__m128i *>(level + 56), o7);
}

void scan4x4_field_mmx2(int16_t level[16], const int16_t dct[16]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i o0 = v0;
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 4), 2);
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v0, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 0), o0);
    __m128i o1 = _mm_srli_si128(v0, 8);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v0, 3), 0);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 4), o1);
    __m128i o2 = v1;
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 8), o2);
    __m128i o3 = _mm_srli_si128(v1, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 12), o3);
}

void scan8x8_field_mmx2(int16_t level[64], const int16_t dct[64]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i v2 = _mm_load_si128(in + 2);
    __m128i v3 = _mm_load_si128(in + 3);
    __m128i v4 = _mm_load_si128(in + 4);
    __m128i v5 = _mm_load_si128(in + 5);
    __m128i v6 = _mm_load_si128(in + 6);
    __m128i v7 = _mm_load_si128(in + 7);
    __m128i o0 = v0;
    o0 = _mm_insert_epi16(o0, _mm_extract_epi16(v1, 0), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 0), o0);
    __m128i o1 = v0;
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v1, 1), 0);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v0, 3), 1);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v0, 4), 2);
    o1 = _mm_insert_epi16(o1, _mm_extract_epi16(v1, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 4), o1);
    __m128i o2 = v2;
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v1, 3), 1);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 5), 2);
    o2 = _mm_insert_epi16(o2, _mm_extract_epi16(v0, 6), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 8), o2);
    __m128i o3 = v0;
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v0, 7), 0);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v1, 4), 1);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v2, 1), 2);
    o3 = _mm_insert_epi16(o3, _mm_extract_epi16(v3, 0), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 12), o3);
    __m128i o4 = _mm_srli_si128(v1, 8);
    o4 = _mm_insert_epi16(o4, _mm_extract_epi16(v2, 2), 0);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 16), o4);
    __m128i o5 = v3;
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v2, 3), 0);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v4, 0), 2);
    o5 = _mm_insert_epi16(o5, _mm_extract_epi16(v3, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 20), o5);
    __m128i o6 = _mm_srli_si128(v2, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 24), o6);
    __m128i o7 = v4;
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v3, 3), 0);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v5, 0), 2);
    o7 = _mm_insert_epi16(o7, _mm_extract_epi16(v4, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 28), o7);
    __m128i o8 = _mm_srli_si128(v3, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 32), o8);
    __m128i o9 = v5;
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v4, 3), 0);
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v6, 0), 2);
    o9 = _mm_insert_epi16(o9, _mm_extract_epi16(v5, 2), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 36), o9);
    __m128i o10 = _mm_srli_si128(v4, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 40), o10);
    __m128i o11 = v6;
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v5, 3), 0);
    o11 = _mm_insert_epi16(o11, _mm_extract_epi16(v5, 4), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 44), o11);
    __m128i o12 = v6;
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v5, 5), 0);
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v5, 6), 1);
    o12 = _mm_insert_epi16(o12, _mm_extract_epi16(v5, 7), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 48), o12);
    __m128i o13 = v7;
    o13 = _mm_insert_epi16(o13, _mm_extract_epi16(v6, 4), 2);
    o13 = _mm_insert_epi16(o13, _mm_extract_epi16(v6, 5), 3);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 52), o13);
    __m128i o14 = v7;
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v6, 6), 0);
    o14 = _mm_insert_epi16(o14, _mm_extract_epi16(v6, 7), 1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 56), o14);
    __m128i o15 = _mm_srli_si128(v7, 8);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + 60), o15);
}

void split8x8_for_cavlc_mmx(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz) {
    // Four levels at a time: a 4x4 word transpose of levels 16q..16q+15 gives entries
    // 4q..4q+3 of every list.
    __m128i any[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int q = 0; q < 4; q++) {
        const int16_t *l = level + 16 * q;
        __m128i g0 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(l));
        __m128i g1 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(l + 4));
        __m128i g2 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(l + 8));
        __m128i g3 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(l + 12));
        __m128i a = _mm_unpacklo_epi16(g0, g1), b = _mm_unpacklo_epi16(g2, g3);
        __m128i lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
        __m128i list[4] = {lo, _mm_unpackhi_epi64(lo, lo), hi, _mm_unpackhi_epi64(hi, hi)};
        for (int i = 0; i < 4; i++) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(dst[i] + 4 * q), list[i]);
            any[i] = _mm_or_si128(any[i], _mm_move_epi64(list[i]));
        }
    }
    for (int i = 0; i < 4; i++)
        store_flag(nnz, i, any[i]);
}

void split8x8_for_cavlc_sse2(int16_t dst[4][16], const int16_t level[64], uint8_t *nnz) {
    const __m128i *in = reinterpret_cast<const __m128i *>(level);
    __m128i half[2][4];  // [j / 8][list]
    for (int h = 0; h < 2; h++) {
        // Levels 32h..32h+31: words of groups of four, regrouped by position in the group.
        __m128i v0 = _mm_load_si128(in + 4 * h), v1 = _mm_load_si128(in + 4 * h + 1);
        __m128i v2 = _mm_load_si128(in + 4 * h + 2), v3 = _mm_load_si128(in + 4 * h + 3);
        __m128i a = _mm_unpacklo_epi16(v0, v1), b = _mm_unpackhi_epi16(v0, v1);
        __m128i c = _mm_unpacklo_epi16(a, b), d = _mm_unpackhi_epi16(a, b);  // lists 0,1 / 2,3: j 0..3
        __m128i e0 = _mm_unpacklo_epi16(v2, v3), f0 = _mm_unpackhi_epi16(v2, v3);
        __m128i e = _mm_unpacklo_epi16(e0, f0), f = _mm_unpackhi_epi16(e0, f0);  // j 4..7
        half[h][0] = _mm_unpacklo_epi64(c, e);
        half[h][1] = _mm_unpackhi_epi64(c, e);
        half[h][2] = _mm_unpacklo_epi64(d, f);
        half[h][3] = _mm_unpackhi_epi64(d, f);
    }
    for (int i = 0; i < 4; i++) {
        __m128i *o = reinterpret_cast<__m128i *>(dst[i]);
        _mm_store_si128(o, half[0][i]);
        _mm_store_si128(o + 1, half[1][i]);
        store_flag(nnz, i, _mm_or_si128(half[0][i], half[1][i]));
    }
}

}  // namespace zelk
