// SSE4.1 intra SAD scorers of the 4x4 and 8x8 luma blocks.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/pixel_layout.h"
#include "dsp/x86/pixel_sad.h"

namespace zelk {

namespace {

// Clears the upper eight bytes, so byte_sum of the result counts just the eight bytes at p.
static inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }
static inline int load4(const uint8_t *p) {
    int v;
    memcpy(&v, p, 4);
    return v;
}
static inline int hsum(__m128i s) { return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))); }
// psadbw against zero turns each half into the plain sum of its eight bytes, and hsum joins the
// two.
static inline int byte_sum(__m128i v) { return hsum(_mm_sad_epu8(v, _mm_setzero_si128())); }

}  // namespace

void intra_sad_3modes_4x4_sse4(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    // Each source row fills one 32-bit lane, so a single psadbw per mode scores the whole block.
    __m128i e = _mm_cvtsi32_si128(load4(enc));
    e = _mm_insert_epi32(e, load4(enc + FENC_STRIDE), 1);
    e = _mm_insert_epi32(e, load4(enc + 2 * FENC_STRIDE), 2);
    e = _mm_insert_epi32(e, load4(enc + 3 * FENC_STRIDE), 3);
    const __m128i top4 = _mm_cvtsi32_si128(load4(dec - FDEC_STRIDE));
    // The byte is zero-extended, so bytes 4 to 15 stay zero and byte_sum(left) adds just the four
    // neighbours.
    __m128i left = _mm_cvtsi32_si128(dec[-1]);
    left = _mm_insert_epi8(left, dec[FDEC_STRIDE - 1], 1);
    left = _mm_insert_epi8(left, dec[2 * FDEC_STRIDE - 1], 2);
    left = _mm_insert_epi8(left, dec[3 * FDEC_STRIDE - 1], 3);
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    // Rounded mean of eight neighbours: with 10, 20, 30, 40 above and 50 four times on the left,
    // (100 + 200 + 4) >> 3 gives 38.
    const int dc = (byte_sum(top4) + byte_sum(left) + 4) >> 3;
    scores[0] = hsum(_mm_sad_epu8(e, _mm_shuffle_epi32(top4, 0)));
    scores[1] = hsum(_mm_sad_epu8(e, _mm_shuffle_epi8(left, spread)));
    scores[2] = hsum(_mm_sad_epu8(e, _mm_set1_epi8(static_cast<char>(dc))));
}

void intra_sad_3modes_8x8_sse4(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    const __m128i left = load8(edge + 7);  // byte j: left of row 7 - j
    const __m128i top8 = load8(edge + 16);
    const __m128i top = _mm_unpacklo_epi64(top8, top8);
    const __m128i dc = _mm_set1_epi8(static_cast<char>((byte_sum(left) + byte_sum(top8) + 8) >> 4));
    // The left bytes lie bottom row first, so the indices run downwards: pass i scores rows 2i and
    // 2i + 1 from bytes 7 - 2i and 6 - 2i. For i = 1 these are rows 2 and 3, bytes 5 and 4.
    const __m128i masks[4] = {
        _mm_setr_epi8(7, 7, 7, 7, 7, 7, 7, 7, 6, 6, 6, 6, 6, 6, 6, 6),
        _mm_setr_epi8(5, 5, 5, 5, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4),
        _mm_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2),
        _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0),
    };
    __m128i v = _mm_setzero_si128(), h = v, d = v;
    for (int i = 0; i < 4; i++) {
        const __m128i e = _mm_unpacklo_epi64(load8(enc + 2 * i * FENC_STRIDE), load8(enc + (2 * i + 1) * FENC_STRIDE));
        v = _mm_add_epi32(v, _mm_sad_epu8(e, top));
        h = _mm_add_epi32(h, _mm_sad_epu8(e, _mm_shuffle_epi8(left, masks[i])));
        d = _mm_add_epi32(d, _mm_sad_epu8(e, dc));
    }
    scores[0] = hsum(v);
    scores[1] = hsum(h);
    scores[2] = hsum(d);
}

}  // namespace zelk
