// Intra prediction kernels with SSE2, including the MMX-class slots (SSE2 intrinsics, no MMX
// registers).
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/pixel_layout.h"
#include "dsp/predict.h"
#include "dsp/x86/predict.h"

namespace zelk {

namespace {

constexpr int S = FDEC_STRIDE;

static inline __m128i loadl(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline __m128i loadu(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline void storel(uint8_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }
static inline void storeu(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
static inline void store32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// floor((a + b) / 2)
static inline __m128i avg_floor(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}
// (a + 2 b + c + 2) >> 2: the rounded mean of b and the truncated mean of a and c.
static inline __m128i filter3(__m128i a, __m128i b, __m128i c) { return _mm_avg_epu8(b, avg_floor(a, c)); }

static inline int left_sum(const uint8_t *dst, int from, int n) {
    int s = 0;
    for (int y = from; y < from + n; y++)
        s += dst[y * S - 1];
    return s;
}

static inline void fill8(uint8_t *dst, __m128i v) {
    for (int y = 0; y < 8; y++)
        storel(dst + y * S, v);
}
static inline __m128i splat(int v) { return _mm_set1_epi8((char)v); }

// Plane fill of an n x n block: pred = clip((i00 + b x + c y) >> 5), in 16-bit lanes (the sums
// stay below 20000 in magnitude).
template <int N>
static inline void plane_fill(uint8_t *dst, int i00, int b, int c) {
    const __m128i vb = _mm_set1_epi16((short)b), vc = _mm_set1_epi16((short)c);
    __m128i x0 = _mm_add_epi16(_mm_set1_epi16((short)i00), _mm_mullo_epi16(vb, _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    __m128i x1 = _mm_add_epi16(x0, _mm_slli_epi16(vb, 3));
    for (int y = 0; y < N; y++) {
        if (N == 16) {
            storeu(dst + y * S, _mm_packus_epi16(_mm_srai_epi16(x0, 5), _mm_srai_epi16(x1, 5)));
            x1 = _mm_adds_epi16(x1, vc);
        } else {
            storel(dst + y * S, _mm_packus_epi16(_mm_srai_epi16(x0, 5), _mm_setzero_si128()));
        }
        x0 = _mm_adds_epi16(x0, vc);
    }
}

// Σ_{i=1..n/2} i (top[n/2 - 1 + i] - top[n/2 - 1 - i]), top[-1] the corner: word products of the
// top row with the weights -(n/2 - 1 - x) .. (x - n/2 + 1), minus n/2 times the corner.
static inline int hsum_epi32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// ---- 8x8 and 4x4 directional helpers ----

// Bytes k..k+7 of the 16-byte vector v (k a constant), to the 8 pixels of a row.
#define ROW8(p, v, k) storel((p), _mm_srli_si128((v), (k)))
// Bytes k..k+7 of the 32 bytes lo:hi.
#define ROW8_2(p, lo, hi, k) storel((p), _mm_or_si128(_mm_srli_si128((lo), (k)), _mm_slli_si128((hi), 16 - (k))))

// Left column of an 8x8 block in top-to-bottom order from the edge array (edge[14 - y]).
static inline __m128i left8_from_edge(const uint8_t *edge) {
    __m128i x = loadl(edge + 7);  // left 7 .. left 0
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    return _mm_shufflelo_epi16(x, _MM_SHUFFLE(0, 1, 2, 3));
}

// Horizontal-up rows from the left column l[0..n-1] (low bytes of l, last sample in byte n - 1):
// z = x + 2 y indexes the interleave of two- and three-tap means, and samples past the end repeat it.
template <int N>
static inline __m128i hu_sequence(__m128i l, int last) {
    __m128i lx = N == 8 ? _mm_unpacklo_epi64(l, splat(last))
                        : _mm_or_si128(_mm_and_si128(l, _mm_setr_epi32(-1, 0, 0, 0)), _mm_slli_si128(splat(last), 4));
    __m128i l1 = _mm_srli_si128(lx, 1), l2 = _mm_srli_si128(lx, 2);
    return _mm_unpacklo_epi8(_mm_avg_epu8(lx, l1), filter3(lx, l1, l2));
}

// The 4x4 neighbours in the edge layout as bytes e[8..23]: e[11..14] = left 3..0, e[15] the
// corner, e[16..23] the top row with top-right; e[8..10] repeat left 3.
static inline __m128i edge4(const uint8_t *dst) {
    uint32_t left = (uint32_t)dst[3 * S - 1] | (uint32_t)dst[2 * S - 1] << 8 | (uint32_t)dst[S - 1] << 16 |
                    (uint32_t)dst[-1] << 24;
    uint64_t lo = (uint64_t)(dst[3 * S - 1] * 0x010101u) | (uint64_t)left << 24 | (uint64_t)dst[-S - 1] << 56;
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lo), loadl(dst - S));
}

// Two- and three-tap means along the edge bytes e (byte i = e[8 + i]); the three-tap value at
// the last byte repeats that byte as its right neighbour.
static inline void edge_means(__m128i e, __m128i &f2, __m128i &f3) {
    __m128i r = _mm_or_si128(_mm_srli_si128(e, 1), _mm_and_si128(e, _mm_setr_epi32(0, 0, 0, (int)0xff000000u)));
    __m128i l = _mm_slli_si128(e, 1);
    f2 = _mm_avg_epu8(e, r);
    f3 = filter3(l, e, r);
}

static inline uint32_t bytes4(__m128i v) { return (uint32_t)_mm_cvtsi128_si32(v); }

}  // namespace

// ---- 16x16 ----





void predict_16x16_plane_sse2(uint8_t *dst) {
    const __m128i z = _mm_setzero_si128();
    __m128i top = loadu(dst - S);
    __m128i w0 = _mm_madd_epi16(_mm_unpacklo_epi8(top, z), _mm_setr_epi16(-7, -6, -5, -4, -3, -2, -1, 0));
    __m128i w1 = _mm_madd_epi16(_mm_unpackhi_epi8(top, z), _mm_setr_epi16(1, 2, 3, 4, 5, 6, 7, 8));
    const int corner = dst[-S - 1];
    int gh = hsum_epi32(_mm_add_epi32(w0, w1)) - 8 * corner;
    int gv = 8 * (dst[15 * S - 1] - corner);
    for (int i = 1; i < 8; i++)
        gv += i * (dst[(7 + i) * S - 1] - dst[(7 - i) * S - 1]);
    int b = (5 * gh + 32) >> 6, c = (5 * gv + 32) >> 6;
    int a = 16 * (dst[15 * S - 1] + dst[15 - S]);
    plane_fill<16>(dst, a - 7 * b - 7 * c + 16, b, c);
}

// ---- chroma ----

void predict_chroma_dc_mmx2(uint8_t *dst) {
    __m128i t = _mm_unpacklo_epi32(loadl(dst - S), _mm_setzero_si128());
    __m128i s = _mm_sad_epu8(t, _mm_setzero_si128());
    int t0 = _mm_cvtsi128_si32(s), t1 = _mm_extract_epi16(s, 4);
    int l0 = left_sum(dst, 0, 4), l1 = left_sum(dst, 4, 4);
    __m128i top = _mm_unpacklo_epi32(splat((t0 + l0 + 4) >> 3), splat((t1 + 2) >> 2));
    __m128i bottom = _mm_unpacklo_epi32(splat((l1 + 2) >> 2), splat((t1 + l1 + 4) >> 3));
    for (int y = 0; y < 4; y++) {
        storel(dst + y * S, top);
        storel(dst + (y + 4) * S, bottom);
    }
}
void predict_chroma_dc_left_mmx(uint8_t *dst) {
    __m128i v0 = splat((left_sum(dst, 0, 4) + 2) >> 2), v1 = splat((left_sum(dst, 4, 4) + 2) >> 2);
    for (int y = 0; y < 4; y++) {
        storel(dst + y * S, v0);
        storel(dst + (y + 4) * S, v1);
    }
}
void predict_chroma_dc_top_mmx2(uint8_t *dst) {
    // Sums of the two halves of the top row in the two words of a SAD against zero by halves.
    __m128i t = _mm_unpacklo_epi32(loadl(dst - S), _mm_setzero_si128());
    __m128i s = _mm_sad_epu8(t, _mm_setzero_si128());
    int t0 = _mm_cvtsi128_si32(s), t1 = _mm_extract_epi16(s, 4);
    __m128i v = _mm_unpacklo_epi32(splat((t0 + 2) >> 2), splat((t1 + 2) >> 2));
    fill8(dst, v);
}

void predict_chroma_plane_sse2(uint8_t *dst) {
    const __m128i z = _mm_setzero_si128();
    __m128i w = _mm_madd_epi16(_mm_unpacklo_epi8(loadl(dst - S), z), _mm_setr_epi16(-3, -2, -1, 0, 1, 2, 3, 4));
    const int corner = dst[-S - 1];
    int gh = hsum_epi32(w) - 4 * corner;
    int gv = 4 * (dst[7 * S - 1] - corner);
    for (int i = 1; i < 4; i++)
        gv += i * (dst[(3 + i) * S - 1] - dst[(3 - i) * S - 1]);
    int b = (17 * gh + 16) >> 5, c = (17 * gv + 16) >> 5;
    int a = 16 * (dst[7 * S - 1] + dst[7 - S]);
    plane_fill<8>(dst, a - 3 * b - 3 * c + 16, b, c);
}

// ---- 8x8 ----

void predict_8x8_ddl_sse2(uint8_t *dst, const uint8_t edge[33]) {
    // f3 at edge 17..31; the last one, with edge[32] = edge[31], is (edge[30] + 3 edge[31] + 2) >> 2.
    __m128i l = loadu(edge + 16), m = loadu(edge + 17);
    __m128i f = filter3(l, m, _mm_srli_si128(m, 1));
    ROW8(dst, f, 0);
    ROW8(dst + S, f, 1);
    ROW8(dst + 2 * S, f, 2);
    ROW8(dst + 3 * S, f, 3);
    ROW8(dst + 4 * S, f, 4);
    ROW8(dst + 5 * S, f, 5);
    ROW8(dst + 6 * S, f, 6);
    ROW8(dst + 7 * S, f, 7);
}

void predict_8x8_ddr_sse2(uint8_t *dst, const uint8_t edge[33]) {
    // f3 at edge 8..23; row y starts at edge 15 - y.
    __m128i f = filter3(loadu(edge + 7), loadu(edge + 8), loadu(edge + 9));
    ROW8(dst, f, 7);
    ROW8(dst + S, f, 6);
    ROW8(dst + 2 * S, f, 5);
    ROW8(dst + 3 * S, f, 4);
    ROW8(dst + 4 * S, f, 3);
    ROW8(dst + 5 * S, f, 2);
    ROW8(dst + 6 * S, f, 1);
    ROW8(dst + 7 * S, f, 0);
}

void predict_8x8_vl_sse2(uint8_t *dst, const uint8_t edge[33]) {
    __m128i l = loadu(edge + 16), m = loadu(edge + 17);
    __m128i f2 = _mm_avg_epu8(l, m);                        // f2 at edge 16 + k
    __m128i f3 = filter3(l, m, _mm_srli_si128(m, 1));       // f3 at edge 17 + k
    ROW8(dst, f2, 0);
    ROW8(dst + S, f3, 0);
    ROW8(dst + 2 * S, f2, 1);
    ROW8(dst + 3 * S, f3, 1);
    ROW8(dst + 4 * S, f2, 2);
    ROW8(dst + 5 * S, f3, 2);
    ROW8(dst + 6 * S, f2, 3);
    ROW8(dst + 7 * S, f3, 3);
}

void predict_8x8_vr_sse2(uint8_t *dst, const uint8_t edge[33]) {
    __m128i f3 = filter3(loadu(edge + 7), loadu(edge + 8), loadu(edge + 9));  // f3 at edge 8 + k
    __m128i f2 = _mm_avg_epu8(loadl(edge + 15), loadl(edge + 16));            // f2 at edge 15 + k
    const __m128i z = _mm_setzero_si128();
    // Odd rows: f3 at 9, 11, 13, 15 then 16..22; even rows: f3 at 10, 12, 14 then f2 at 15..22.
    __m128i odd = _mm_packus_epi16(_mm_srli_epi16(f3, 8), z);
    __m128i even = _mm_packus_epi16(_mm_and_si128(f3, _mm_set1_epi16(0xff)), z);
    __m128i wo = _mm_or_si128(_mm_and_si128(odd, _mm_setr_epi32(-1, 0, 0, 0)), _mm_slli_si128(_mm_srli_si128(f3, 8), 4));
    __m128i we = _mm_or_si128(_mm_and_si128(_mm_srli_si128(even, 1), _mm_setr_epi32(0xffffff, 0, 0, 0)),
                              _mm_slli_si128(f2, 3));
    ROW8(dst, we, 3);
    ROW8(dst + S, wo, 3);
    ROW8(dst + 2 * S, we, 2);
    ROW8(dst + 3 * S, wo, 2);
    ROW8(dst + 4 * S, we, 1);
    ROW8(dst + 5 * S, wo, 1);
    ROW8(dst + 6 * S, we, 0);
    ROW8(dst + 7 * S, wo, 0);
}

namespace {
// Horizontal-down rows: row y is bytes 2 (7 - y) .. of the pairs (f2 at edge 7 + m, f3 at edge
// 8 + m) followed by f3 at edge 16...
static inline void hd8(uint8_t *dst, const uint8_t *edge) {
    __m128i f3 = filter3(loadu(edge + 7), loadu(edge + 8), loadu(edge + 9));
    __m128i f2 = _mm_avg_epu8(loadl(edge + 7), loadl(edge + 8));
    __m128i pairs = _mm_unpacklo_epi8(f2, f3);
    __m128i top = _mm_srli_si128(f3, 8);
    ROW8_2(dst, pairs, top, 14);
    ROW8_2(dst + S, pairs, top, 12);
    ROW8_2(dst + 2 * S, pairs, top, 10);
    ROW8(dst + 3 * S, pairs, 8);
    ROW8(dst + 4 * S, pairs, 6);
    ROW8(dst + 5 * S, pairs, 4);
    ROW8(dst + 6 * S, pairs, 2);
    ROW8(dst + 7 * S, pairs, 0);
}
}  // namespace

void predict_8x8_hd_mmx2(uint8_t *dst, const uint8_t edge[33]) { hd8(dst, edge); }
void predict_8x8_hd_sse2(uint8_t *dst, const uint8_t edge[33]) { hd8(dst, edge); }

void predict_8x8_hu_sse2(uint8_t *dst, const uint8_t edge[33]) {
    const int last = edge[7];
    __m128i p = hu_sequence<8>(left8_from_edge(edge), last);
    __m128i tail = splat(last);
    ROW8(dst, p, 0);
    ROW8(dst + S, p, 2);
    ROW8(dst + 2 * S, p, 4);
    ROW8(dst + 3 * S, p, 6);
    ROW8(dst + 4 * S, p, 8);
    ROW8_2(dst + 5 * S, p, tail, 10);
    ROW8_2(dst + 6 * S, p, tail, 12);
    ROW8_2(dst + 7 * S, p, tail, 14);
}

void predict_8x8_edge_filter_mmx2(const uint8_t *src, uint8_t edge[33], int neighbours, int needed) {
    const int corner = src[-S - 1];
    auto left = [src](int y) -> uint64_t { return src[y * S - 1]; };
    if (needed & ZELK_EDGE_LEFT) {
        // left 7, left 7, left 6 .. left 0, then the sample above left 0: the three-tap means of
        // consecutive bytes are edge[7 .. 14].
        const uint64_t q = (neighbours & ZELK_MB_TOPLEFT) ? (uint64_t)corner : left(0);
        uint64_t lo = left(7) | left(7) << 8 | left(6) << 16 | left(5) << 24 | left(4) << 32 | left(3) << 40 |
                      left(2) << 48 | left(1) << 56;
        __m128i x = _mm_unpacklo_epi64(_mm_cvtsi64_si128((long long)lo), _mm_cvtsi32_si128((int)(left(0) | q << 8)));
        storel(edge + 7, filter3(x, _mm_srli_si128(x, 1), _mm_srli_si128(x, 2)));
        edge[15] = (uint8_t)((src[-S] + 2 * corner + src[-1] + 2) >> 2);
    }
    if (needed & ZELK_EDGE_TOP) {
        const bool topright = neighbours & ZELK_MB_TOPRIGHT;
        const int q = (neighbours & ZELK_MB_TOPLEFT) ? corner : src[-S];
        __m128i m = _mm_unpacklo_epi64(loadl(src - S), topright ? loadl(src - S + 8) : splat(src[7 - S]));
        __m128i l = _mm_or_si128(_mm_slli_si128(m, 1), _mm_cvtsi32_si128(q));
        __m128i r = _mm_or_si128(_mm_srli_si128(m, 1), _mm_and_si128(m, _mm_setr_epi32(0, 0, 0, (int)0xff000000u)));
        __m128i f = filter3(l, m, r);
        if ((needed & ZELK_EDGE_TOPRIGHT) && topright) {
            storeu(edge + 16, f);
            edge[32] = edge[31];
        } else {
            storel(edge + 16, f);
            if (needed & ZELK_EDGE_TOPRIGHT)
                memset(edge + 24, src[7 - S], 9);
        }
    }
}

// ---- 4x4 ----

void predict_4x4_dc_mmx2(uint8_t *dst) {
    __m128i s = _mm_sad_epu8(_mm_cvtsi32_si128((int)load32(dst - S)), _mm_setzero_si128());
    uint32_t v = (uint32_t)((_mm_cvtsi128_si32(s) + left_sum(dst, 0, 4) + 4) >> 3) * 0x01010101u;
    for (int y = 0; y < 4; y++)
        store32(dst + y * S, v);
}

void predict_4x4_ddl_mmx2(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    store32(dst, bytes4(_mm_srli_si128(f3, 9)));
    store32(dst + S, bytes4(_mm_srli_si128(f3, 10)));
    store32(dst + 2 * S, bytes4(_mm_srli_si128(f3, 11)));
    store32(dst + 3 * S, bytes4(_mm_srli_si128(f3, 12)));
}

void predict_4x4_ddr_mmx2(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    store32(dst, bytes4(_mm_srli_si128(f3, 7)));
    store32(dst + S, bytes4(_mm_srli_si128(f3, 6)));
    store32(dst + 2 * S, bytes4(_mm_srli_si128(f3, 5)));
    store32(dst + 3 * S, bytes4(_mm_srli_si128(f3, 4)));
}

void predict_4x4_vl_mmx2(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    store32(dst, bytes4(_mm_srli_si128(f2, 8)));
    store32(dst + S, bytes4(_mm_srli_si128(f3, 9)));
    store32(dst + 2 * S, bytes4(_mm_srli_si128(f2, 9)));
    store32(dst + 3 * S, bytes4(_mm_srli_si128(f3, 10)));
}

void predict_4x4_vr_mmx2(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    uint32_t w = bytes4(_mm_srli_si128(f2, 7)), g = bytes4(_mm_srli_si128(f3, 7));
    uint32_t lo = bytes4(_mm_srli_si128(f3, 4));  // f3 at edge 12..15
    store32(dst, w);
    store32(dst + S, g);
    store32(dst + 2 * S, w << 8 | ((lo >> 16) & 0xff));
    store32(dst + 3 * S, g << 8 | ((lo >> 8) & 0xff));
}

void predict_4x4_hd_mmx2(uint8_t *dst) {
    __m128i f2, f3;
    edge_means(edge4(dst), f2, f3);
    __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi8(_mm_srli_si128(f2, 3), _mm_srli_si128(f3, 4)),
                                       _mm_srli_si128(f3, 8));
    store32(dst, bytes4(_mm_srli_si128(pairs, 6)));
    store32(dst + S, bytes4(_mm_srli_si128(pairs, 4)));
    store32(dst + 2 * S, bytes4(_mm_srli_si128(pairs, 2)));
    store32(dst + 3 * S, bytes4(pairs));
}

void predict_4x4_hu_mmx2(uint8_t *dst) {
    const int last = dst[3 * S - 1];
    uint32_t l = (uint32_t)dst[-1] | (uint32_t)dst[S - 1] << 8 | (uint32_t)dst[2 * S - 1] << 16 | (uint32_t)last << 24;
    __m128i p = hu_sequence<4>(_mm_cvtsi32_si128((int)l), last);
    store32(dst, bytes4(p));
    store32(dst + S, bytes4(_mm_srli_si128(p, 2)));
    store32(dst + 2 * S, bytes4(_mm_srli_si128(p, 4)));
    store32(dst + 3 * S, bytes4(_mm_srli_si128(p, 6)));
}

}  // namespace zelk
