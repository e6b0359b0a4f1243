// Intra prediction kernels with SSSE3 (byte shuffles, byte alignment, byte multiply-add).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/x86/predict.h"

namespace zelk {

namespace {

// Predicts blocks from the samples to the left of and above dst, in a buffer whose rows are S
// bytes apart. The plane and 4x4 predictors read those neighbours themselves, while the 8x8 ones
// take an edge array that predict_8x8_edge_filter_ssse3 must fill first. That array, like the
// register built by edge4, runs in one line from the bottom of the left column through the corner
// and along the top row, so directional modes become byte shifts or shuffles of neighbour means.
constexpr int S = FDEC_STRIDE;

static inline __m128i loadl(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline __m128i loadu(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline void storel(uint8_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
static inline void storeu(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
static inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// The byte average rounds up, so 1 comes off where the low bits differ, meaning the sum is odd: 3
// and 4 give 4, then 3. Without this filter3 would round up twice, and a = 0, b = 0, c = 1 would
// yield 1 instead of 0.
static inline __m128i avg_floor(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
// (a + 2 b + c + 2) >> 2: the rounded mean of b and the truncated mean of a and c.
static inline __m128i filter3(__m128i a, __m128i b, __m128i c) { return _mm_avg_epu8(b, avg_floor(a, c)); }
static inline __m128i splat(int v) { return _mm_shuffle_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128()); }

// Pairs are widened to 32 bits before the remaining additions, so the total cannot wrap at 16
// bits.
static inline int hsum_epi16(__m128i v) {
    v = _mm_madd_epi16(v, _mm_set1_epi16(1));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// pred = clip((i00 + b x + c y) >> 5) in 16-bit lanes (the sums stay below 20000 in magnitude).
template <int N>
static inline void plane_fill(uint8_t *dst, int i00, int b, int c) {
    const __m128i vb = _mm_set1_epi16((short)b), vc = _mm_set1_epi16((short)c);
    __m128i x0 = _mm_add_epi16(_mm_set1_epi16((short)i00), _mm_mullo_epi16(vb, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    // Columns 8 to 15 lie 8 b further along the gradient; the 8-wide form leaves them unused.
    __m128i x1 = _mm_add_epi16(x0, _mm_slli_epi16(vb, 3));
    for (int y = 0; y < N; y++) {
        if (N == 16) {
            // The unsigned pack does the clipping: negative values become 0 and those above 255
            // become 255.
            storeu(dst + y * S, _mm_packus_epi16(_mm_srai_epi16(x0, 5), _mm_srai_epi16(x1, 5)));
            x1 = _mm_adds_epi16(x1, vc);
        } else {
            storel(dst + y * S, _mm_packus_epi16(_mm_srai_epi16(x0, 5), _mm_setzero_si128()));
        }
        x0 = _mm_adds_epi16(x0, vc);
    }
}

// The 4x4 neighbours as bytes e[8..23] of the edge layout (e[8..10] repeat left 3).
static inline __m128i edge4(const uint8_t *dst) {
    uint32_t left = (uint32_t)dst[3 * S - 1] | (uint32_t)dst[2 * S - 1] << 8 | (uint32_t)dst[S - 1] << 16 |
                    (uint32_t)dst[-1] << 24;
    // Byte k of the result is e[8 + k]: left 3 four times, left 2, 1 and 0, the corner at byte 7,
    // then eight samples from the row above.
    uint64_t lo = (uint64_t)(dst[3 * S - 1] * 0x010101u) | (uint64_t)left << 24 | (uint64_t)dst[-S - 1] << 56;
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lo), loadl(dst - S));
}

// Each byte is combined with its neighbours along the edge: f2[k] averages e[k] and e[k + 1], and
// f3[k] is centred on e[k]. The shift brings a zero in below byte 0, so f3[0] is not a real mean
// and callers must not select it.
static inline void edge_means(__m128i e, __m128i &f2, __m128i &f3) {
    __m128i r = _mm_shuffle_epi8(e, _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15));
    __m128i l = _mm_slli_si128(e, 1);
    f2 = _mm_avg_epu8(e, r);
    f3 = filter3(l, e, r);
}

// Four 4-byte rows from one register.
static inline void store_rows4(uint8_t *dst, __m128i v) {
    store32(dst, (uint32_t)_mm_cvtsi128_si32(v));
    store32(dst + S, (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 4)));
    store32(dst + 2 * S, (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    store32(dst + 3 * S, (uint32_t)_mm_cvtsi128_si32(_mm_srli_si128(v, 12)));
}

// These are macros because the byte shift has to be a compile-time constant. ROW8_2 continues into
// hi once lo runs out.
#define ROW8(p, v, k) storel((p), _mm_srli_si128((v), (k)))
#define ROW8_2(p, lo, hi, k) storel((p), _mm_alignr_epi8((hi), (lo), (k)))

}  // namespace

// ---- 16x16 and chroma ----


void predict_16x16_plane_ssse3(uint8_t *dst) {
    const __m128i w = _mm_setr_epi8(-7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8);
    const int corner = dst[-S - 1];
    // The weights cover top samples 0 to 15; the corner acts as sample -1 with weight -8 and lies
    // outside the load, so it is subtracted separately.
    int gh = hsum_epi16(_mm_maddubs_epi16(loadu(dst - S), w)) - 8 * corner;
    int gv = 8 * (dst[15 * S - 1] - corner);
    for (int i = 1; i < 8; i++)
        gv += i * (dst[(7 + i) * S - 1] - dst[(7 - i) * S - 1]);
    int b = (5 * gh + 32) >> 6, c = (5 * gv + 32) >> 6;
    int a = 16 * (dst[15 * S - 1] + dst[15 - S]);
    // The plane is centred on column 7, row 7, so seven steps each way lead back to the top left
    // pixel. With all neighbours at 100, b and c are 0 and (3200 + 16) >> 5 gives 100.
    plane_fill<16>(dst, a - 7 * b - 7 * c + 16, b, c);
}


void predict_chroma_plane_ssse3(uint8_t *dst) {
    const __m128i w = _mm_setr_epi8(-3, -2, -1, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0);
    const int corner = dst[-S - 1];
    int gh = hsum_epi16(_mm_maddubs_epi16(loadl(dst - S), w)) - 4 * corner;
    int gv = 4 * (dst[7 * S - 1] - corner);
    for (int i = 1; i < 4; i++)
        gv += i * (dst[(3 + i) * S - 1] - dst[(3 - i) * S - 1]);
    // Slopes are in 1/32 of a sample: a top edge, corner included, rising by 10 per column gives
    // gh = 600 and b = 319, just under 10 * 32.
    int b = (17 * gh + 16) >> 5, c = (17 * gv + 16) >> 5;
    int a = 16 * (dst[7 * S - 1] + dst[7 - S]);
    plane_fill<8>(dst, a - 3 * b - 3 * c + 16, b, c);
}

// ---- 8x8 ----

void predict_8x8_hd_ssse3(uint8_t *dst, const uint8_t edge[33]) {
    // Row y: bytes 2 (7 - y) .. of the pairs (f2 at edge 7 + m, f3 at edge 8 + m), then f3 at edge 16...
    __m128i f3 = filter3(loadu(edge + 7), loadu(edge + 8), loadu(edge + 9));
    __m128i f2 = _mm_avg_epu8(loadl(edge + 7), loadl(edge + 8));
    __m128i pairs = _mm_unpacklo_epi8(f2, f3);
    __m128i top = _mm_srli_si128(f3, 8);
    // Each row starts two bytes earlier in the pairs than the row above, which moves the pattern
    // right by two pixels; the first three rows run on into the means along the top.
    ROW8_2(dst, pairs, top, 14);
    ROW8_2(dst + S, pairs, top, 12);
    ROW8_2(dst + 2 * S, pairs, top, 10);
    ROW8(dst + 3 * S, pairs, 8);
    ROW8(dst + 4 * S, pairs, 6);
    ROW8(dst + 5 * S, pairs, 4);
    ROW8(dst + 6 * S, pairs, 2);
    ROW8(dst + 7 * S, pairs, 0);
}

void predict_8x8_hu_ssse3(uint8_t *dst, const uint8_t edge[33]) {
    // The left column top to bottom, then its last sample repeated.
    __m128i l = _mm_shuffle_epi8(loadl(edge + 7), _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0));
    // The zeros shifted in at the far end never reach the output, since the unpack keeps only the
    // low eight positions.
    __m128i l1 = _mm_srli_si128(l, 1), l2 = _mm_srli_si128(l, 2);
    __m128i p = _mm_unpacklo_epi8(_mm_avg_epu8(l, l1), filter3(l, l1, l2));
    __m128i tail = splat(edge[7]);
    ROW8(dst, p, 0);
    ROW8(dst + S, p, 2);
    ROW8(dst + 2 * S, p, 4);
    ROW8(dst + 3 * S, p, 6);
    ROW8(dst + 4 * S, p, 8);
    ROW8_2(dst + 5 * S, p, tail, 10);
    ROW8_2(dst + 6 * S, p, tail, 12);
    ROW8_2(dst + 7 * S, p, tail, 14);
}

// Fills only the parts of edge that needed asks for: 7 to 14 hold the filtered left column from
// bottom to top, 15 the corner, 16 to 23 the top and 24 to 32 the top right. Missing neighbours
// are replaced by the nearest available sample before filtering.
void predict_8x8_edge_filter_ssse3(const uint8_t *src, uint8_t edge[33], int neighbours, int needed) {
    const int corner = src[-S - 1];
    // The 64-bit return type lets samples be shifted by up to 56 bits below.
    auto left = [src](int y) -> uint64_t { return src[y * S - 1]; };
    if (needed & ZELK_EDGE_LEFT) {
        // left 7 .. left 0, then the sample above left 0; left 7 repeats below.
        const uint64_t q = (neighbours & ZELK_MB_TOPLEFT) ? (uint64_t)corner : left(0);
        uint64_t lo = left(7) | left(6) << 8 | left(5) << 16 | left(4) << 24 | left(3) << 32 | left(2) << 40 |
                      left(1) << 48 | left(0) << 56;
        __m128i m = _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lo), _mm_cvtsi32_si128((int)q));
        __m128i l = _mm_shuffle_epi8(m, _mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8));
        storel(edge + 7, filter3(l, m, _mm_srli_si128(m, 1)));
        // The corner is written along with the left side, so a request for the top alone leaves
        // edge[15] untouched.
        edge[15] = (uint8_t)((src[-S] + 2 * corner + src[-1] + 2) >> 2);
    }
    if (needed & ZELK_EDGE_TOP) {
        const bool topright = neighbours & ZELK_MB_TOPRIGHT;
        const int q = (neighbours & ZELK_MB_TOPLEFT) ? corner : src[-S];
        // The top right samples matter even when only the top is requested, because the filter for
        // edge[23] reads the first of them.
        __m128i m = _mm_unpacklo_epi64(loadl(src - S), topright ? loadl(src - S + 8) : splat(src[7 - S]));
        __m128i l = _mm_alignr_epi8(m, _mm_slli_si128(_mm_cvtsi32_si128(q), 15), 15);
        __m128i r = _mm_shuffle_epi8(m, _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15));
        __m128i f = filter3(l, m, r);
        if ((needed & ZELK_EDGE_TOPRIGHT) && topright) {
            storeu(edge + 16, f);
            edge[32] = edge[31];
        } else {
            storel(edge + 16, f);
            // Filtering a run of equal samples returns the same value, so the unfiltered top 7 can
            // be written directly.
            if (needed & ZELK_EDGE_TOPRIGHT)
                memset(edge + 24, src[7 - S], 9);
        }
    }
}

// ---- 4x4: all four rows gathered by one shuffle ----

void predict_4x4_ddr_ssse3(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    // Index 7 is the mean centred on the corner, which fills the main diagonal; each lower row
    // starts one byte earlier.
    store_rows4(dst, _mm_shuffle_epi8(f3, _mm_setr_epi8(7, 8, 9, 10, 6, 7, 8, 9, 5, 6, 7, 8, 4, 5, 6, 7)));
}

void predict_4x4_vr_ssse3(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    // f2 at edge 12..19, then f3 at edge 12..19.
    __m128i c = _mm_unpacklo_epi64(_mm_srli_si128(f2, 4), _mm_srli_si128(f3, 4));
    // Rows 0 and 1 take f2 and f3 from the corner onwards. Rows 2 and 3 repeat them one pixel to
    // the right, with an f3 from the left column (index 10, then 9) in front.
    store_rows4(dst, _mm_shuffle_epi8(c, _mm_setr_epi8(3, 4, 5, 6, 11, 12, 13, 14, 10, 3, 4, 5, 9, 11, 12, 13)));
}

void predict_4x4_hd_ssse3(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    // Pairs (f2 at edge 11 + m, f3 at edge 12 + m), then f3 at edge 16...
    __m128i c = _mm_unpacklo_epi64(_mm_unpacklo_epi8(_mm_srli_si128(f2, 3), _mm_srli_si128(f3, 4)),
                                   _mm_srli_si128(f3, 8));
    // Moving down a row goes back one pair, so row 3 starts with the mean of left 3 and left 2.
    store_rows4(dst, _mm_shuffle_epi8(c, _mm_setr_epi8(6, 7, 8, 9, 4, 5, 6, 7, 2, 3, 4, 5, 0, 1, 2, 3)));
}

}  // namespace zelk
