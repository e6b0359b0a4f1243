// Coefficient-scan kernels with SSE2. The scans gather words with extract/insert pairs
// generated from the scan orders; the MMX-class ones fill 64-bit halves of XMM registers (no
// MMX registers, so no EMMS is needed after them).
#include <immintrin.h>

#include <cstdint>
#include <utility>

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

namespace {

// Scans gathered word by word into 64-bit halves: each group of LANES output words starts
// from the input vector half that already holds the most of them in place, and the others
// are extracted and inserted.
constexpr int LANES = 4;
struct group_base {
    int vec;
    bool high;
};

template <int N, bool FIELD>
constexpr group_base base_of(int k) {
    const auto &order = scan_order<N, FIELD>();
    group_base best{0, false};
    int most = -1;
    for (int r = 0; r < N * N / 8; r++)
        for (int h = 0; h < 2; h++) {
            int n = 0;
            for (int j = 0; j < LANES; j++)
                n += order[k * LANES + j] == 8 * r + 4 * h + j;
            if (n > most) {
                most = n;
                best = {r, h != 0};
            }
        }
    return best;
}

template <int N, bool FIELD, int K, int J>
static inline __m128i gather_word(__m128i o, const __m128i *v) {
    constexpr int p = scan_order<N, FIELD>()[K * LANES + J];
    constexpr group_base b = base_of<N, FIELD>(K);
    if constexpr (p == 8 * b.vec + 4 * b.high + J)
        return o;
    else
        return _mm_insert_epi16(o, _mm_extract_epi16(v[p / 8], p % 8), J);
}

template <int N, bool FIELD, int K, int... J>
static inline void gather_group(int16_t *level, const __m128i *v, std::integer_sequence<int, J...>) {
    constexpr group_base b = base_of<N, FIELD>(K);
    __m128i o = v[b.vec];
    if constexpr (b.high)
        o = _mm_srli_si128(o, 8);
    ((o = gather_word<N, FIELD, K, J>(o, v)), ...);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(level + K * LANES), o);
}

template <int N, bool FIELD, int... K>
static inline void gather_groups(int16_t *level, const __m128i *v, std::integer_sequence<int, K...>) {
    (gather_group<N, FIELD, K>(level, v, std::make_integer_sequence<int, LANES>()), ...);
}

template <int N, bool FIELD, int... R>
static inline void gather_scan(int16_t *level, const int16_t *dct, std::integer_sequence<int, R...>) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    const __m128i v[] = {_mm_load_si128(in + R)...};
    gather_groups<N, FIELD>(level, v, std::make_integer_sequence<int, N * N / LANES>());
}

template <int N, bool FIELD>
static inline void gather_scan(int16_t *level, const int16_t *dct) {
    gather_scan<N, FIELD>(level, dct, std::make_integer_sequence<int, N * N / 8>());
}

}  // namespace

void scan4x4_field_mmx2(int16_t level[16], const int16_t dct[16]) {
    gather_scan<4, true>(level, dct);
}

void scan8x8_field_mmx2(int16_t level[64], const int16_t dct[64]) {
    gather_scan<8, true>(level, dct);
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
