// Shared bodies of the pixel-metric kernels. Included only by the kernel files of this family;
// everything has internal linkage, so every file gets its own copy compiled for its own
// instruction set. The preprocessor picks by level: abs and byte-to-word widening instructions,
// and from SSSE3 on a first horizontal SATD butterfly computed straight from bytes.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk {
namespace {

static inline __m128i ld4(const uint8_t *p) {
    int v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

static inline __m128i ld8(const uint8_t *p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

static inline __m128i ld16(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Low 8 bytes to 8 unsigned words.
static inline __m128i widen(__m128i b) {
#ifdef __SSE4_1__
    return _mm_cvtepu8_epi16(b);
#else
    return _mm_unpacklo_epi8(b, _mm_setzero_si128());
#endif
}

static inline __m128i abs16(__m128i x) {
#ifdef __SSSE3__
    return _mm_abs_epi16(x);
#else
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
#endif
}

// Sum of the four 32-bit lanes.
static inline int hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Eight signed 16-bit lanes widened to four 32-bit pair sums.
static inline __m128i pairs32(__m128i v) {
    return _mm_madd_epi16(v, _mm_set1_epi16(1));
}

#define ZELK_BFLY(a, b)                \
    do {                               \
        __m128i t_ = (a);              \
        (a) = _mm_add_epi16((a), (b)); \
        (b) = _mm_sub_epi16(t_, (b));  \
    } while (0)

// ---------------------------------------------------------------------------------------------
// Hadamard cores on rows of signed 16-bit values.

// Two 4x4 blocks side by side (lanes 0-3 and 4-7 of four rows). Returns lanes whose total is
// half the sum of the absolute transform coefficients of both blocks; every lane is at most
// 8160. The last butterfly is folded into max(|a|, |b|) = (|a + b| + |a - b|) / 2.
// The two blocks' lanes come back separately in a (left) and b (right).
static inline void satd_8x4_split(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i &a, __m128i &b) {
    ZELK_BFLY(r0, r1);
    ZELK_BFLY(r2, r3);
    ZELK_BFLY(r0, r2);
    ZELK_BFLY(r1, r3);
    __m128i t0 = _mm_unpacklo_epi16(r0, r1), t1 = _mm_unpacklo_epi16(r2, r3);
    __m128i t2 = _mm_unpackhi_epi16(r0, r1), t3 = _mm_unpackhi_epi16(r2, r3);
    // Columns 0|1 and 2|3 of the left block, then of the right block.
    __m128i u0 = _mm_unpacklo_epi32(t0, t1), u1 = _mm_unpackhi_epi32(t0, t1);
    __m128i u2 = _mm_unpacklo_epi32(t2, t3), u3 = _mm_unpackhi_epi32(t2, t3);
    ZELK_BFLY(u0, u1);
    ZELK_BFLY(u2, u3);
    u0 = abs16(u0);
    u1 = abs16(u1);
    u2 = abs16(u2);
    u3 = abs16(u3);
    a = _mm_max_epi16(_mm_unpacklo_epi64(u0, u1), _mm_unpackhi_epi64(u0, u1));
    b = _mm_max_epi16(_mm_unpacklo_epi64(u2, u3), _mm_unpackhi_epi64(u2, u3));
}

static inline __m128i satd_8x4_core(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
    __m128i a, b;
    satd_8x4_split(r0, r1, r2, r3, a, b);
    return _mm_add_epi16(a, b);
}

static inline void transpose8x8(__m128i r[8]) {
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

static inline void hadamard8_rows(__m128i r[8]) {
    ZELK_BFLY(r[0], r[1]);
    ZELK_BFLY(r[2], r[3]);
    ZELK_BFLY(r[4], r[5]);
    ZELK_BFLY(r[6], r[7]);
    ZELK_BFLY(r[0], r[2]);
    ZELK_BFLY(r[1], r[3]);
    ZELK_BFLY(r[4], r[6]);
    ZELK_BFLY(r[5], r[7]);
    ZELK_BFLY(r[0], r[4]);
    ZELK_BFLY(r[1], r[5]);
    ZELK_BFLY(r[2], r[6]);
    ZELK_BFLY(r[3], r[7]);
}

// 8x8 block of eight rows: lanes totalling half the sum of the absolute 8x8 transform
// coefficients; every lane is at most 32640.
static inline __m128i sa8d_8x8_core(__m128i r[8]) {
    hadamard8_rows(r);
    transpose8x8(r);
    ZELK_BFLY(r[0], r[1]);
    ZELK_BFLY(r[2], r[3]);
    ZELK_BFLY(r[4], r[5]);
    ZELK_BFLY(r[6], r[7]);
    ZELK_BFLY(r[0], r[2]);
    ZELK_BFLY(r[1], r[3]);
    ZELK_BFLY(r[4], r[6]);
    ZELK_BFLY(r[5], r[7]);
    __m128i s = _mm_max_epi16(abs16(r[0]), abs16(r[4]));
    s = _mm_add_epi16(s, _mm_max_epi16(abs16(r[1]), abs16(r[5])));
    s = _mm_add_epi16(s, _mm_max_epi16(abs16(r[2]), abs16(r[6])));
    s = _mm_add_epi16(s, _mm_max_epi16(abs16(r[3]), abs16(r[7])));
    return s;
}

// ---------------------------------------------------------------------------------------------
// Difference rows.

static inline __m128i diff8(const uint8_t *p1, const uint8_t *p2) {
    return _mm_sub_epi16(widen(ld8(p1)), widen(ld8(p2)));
}

// Row y of the 4-wide block at p in lanes 0-3 and row y + 4 in lanes 4-7.
static inline __m128i rows4x2(const uint8_t *p, intptr_t stride) {
    return _mm_unpacklo_epi32(ld4(p), ld4(p + 4 * stride));
}

static inline __m128i diff4x2(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    return _mm_sub_epi16(widen(rows4x2(p1, s1)), widen(rows4x2(p2, s2)));
}

static inline __m128i diff4(const uint8_t *p1, const uint8_t *p2) {
    return _mm_sub_epi16(widen(ld4(p1)), widen(ld4(p2)));
}

#ifdef __SSSE3__
// First horizontal butterfly straight from bytes: the 8 bytes of a row in both halves,
// multiplied and pair-added with +1 +1 (low half: sums of column pairs) and +1 -1 (high half:
// differences). Lanes: s01 s23 s45 s67 d01 d23 d45 d67.
static inline __m128i hpair(__m128i row8x2) {
    const __m128i h = _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1, -1);
    return _mm_maddubs_epi16(row8x2, h);
}

// 8 bytes in both halves: one duplicating load (movddup) from memory, an unpack otherwise.
// (_mm_loaddup_pd would dereference a possibly misaligned double; the compiler folds this
// load into movddup.)
static inline __m128i ld8dup(const uint8_t *p) {
    return _mm_castpd_si128(_mm_movedup_pd(_mm_castsi128_pd(ld8(p))));
}
static inline __m128i dup8(__m128i row8) { return _mm_unpacklo_epi64(row8, row8); }

// Two 4x4 blocks side by side, given as the 8 bytes of each row of both pictures, in both
// halves of each register. After
// the vertical transform the last horizontal stage pairs adjacent lanes, folded into their
// maximum; the result lanes are 32-bit (at most 8160), so their total is the halved SATD.
static inline __m128i satd_8x4_bytes(const __m128i a[4], const __m128i b[4]) {
    __m128i r0 = _mm_sub_epi16(hpair(a[0]), hpair(b[0]));
    __m128i r1 = _mm_sub_epi16(hpair(a[1]), hpair(b[1]));
    __m128i r2 = _mm_sub_epi16(hpair(a[2]), hpair(b[2]));
    __m128i r3 = _mm_sub_epi16(hpair(a[3]), hpair(b[3]));
    ZELK_BFLY(r0, r1);
    ZELK_BFLY(r2, r3);
    ZELK_BFLY(r0, r2);
    ZELK_BFLY(r1, r3);
    r0 = _mm_abs_epi16(r0);
    r1 = _mm_abs_epi16(r1);
    r2 = _mm_abs_epi16(r2);
    r3 = _mm_abs_epi16(r3);
    // The low word of every dword becomes max(low, high); the high words are dropped below.
    __m128i m = _mm_max_epi16(r0, _mm_srli_epi32(r0, 16));
    m = _mm_add_epi16(m, _mm_max_epi16(r1, _mm_srli_epi32(r1, 16)));
    m = _mm_add_epi16(m, _mm_max_epi16(r2, _mm_srli_epi32(r2, 16)));
    m = _mm_add_epi16(m, _mm_max_epi16(r3, _mm_srli_epi32(r3, 16)));
    return _mm_and_si128(m, _mm_set1_epi32(0xffff));
}

static inline __m128i satd_8x4_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    const __m128i a[4] = {ld8dup(p1), ld8dup(p1 + s1), ld8dup(p1 + 2 * s1), ld8dup(p1 + 3 * s1)};
    const __m128i b[4] = {ld8dup(p2), ld8dup(p2 + s2), ld8dup(p2 + 2 * s2), ld8dup(p2 + 3 * s2)};
    return satd_8x4_bytes(a, b);
}

// A 16-wide block, four rows at a time from full-row loads: the pair sums of a row (the left
// pair of each 4x4 block in the even lanes, the right pair in the odd ones), then the pair
// differences, each through the vertical transform and the folded last horizontal stage (the
// rows are loaded once for each, which keeps every value in a register). Lanes are summed as
// unsigned words: 8 terms of at most 2040 per four rows, so for 16 rows every low word stays
// below 65536; the high words are dropped at the end.
static inline __m128i satd_16x4_half(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2, __m128i w) {
    __m128i r0 = _mm_sub_epi16(_mm_maddubs_epi16(ld16(p1), w), _mm_maddubs_epi16(ld16(p2), w));
    __m128i r1 = _mm_sub_epi16(_mm_maddubs_epi16(ld16(p1 + s1), w), _mm_maddubs_epi16(ld16(p2 + s2), w));
    __m128i r2 = _mm_sub_epi16(_mm_maddubs_epi16(ld16(p1 + 2 * s1), w), _mm_maddubs_epi16(ld16(p2 + 2 * s2), w));
    __m128i r3 = _mm_sub_epi16(_mm_maddubs_epi16(ld16(p1 + 3 * s1), w), _mm_maddubs_epi16(ld16(p2 + 3 * s2), w));
    ZELK_BFLY(r0, r1);
    ZELK_BFLY(r2, r3);
    ZELK_BFLY(r0, r2);
    ZELK_BFLY(r1, r3);
    r0 = _mm_abs_epi16(r0);
    r1 = _mm_abs_epi16(r1);
    r2 = _mm_abs_epi16(r2);
    r3 = _mm_abs_epi16(r3);
    __m128i m = _mm_max_epi16(r0, _mm_srli_epi32(r0, 16));
    m = _mm_add_epi16(m, _mm_max_epi16(r1, _mm_srli_epi32(r1, 16)));
    m = _mm_add_epi16(m, _mm_max_epi16(r2, _mm_srli_epi32(r2, 16)));
    return _mm_add_epi16(m, _mm_max_epi16(r3, _mm_srli_epi32(r3, 16)));
}

template <int H>
static inline int satd_16xh_rows(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    const __m128i ps = _mm_set1_epi8(1);
    const __m128i pd = _mm_set1_epi16(0xff01);
    __m128i acc = _mm_setzero_si128();
    for (int y = 0; y < H; y += 4, p1 += 4 * s1, p2 += 4 * s2) {
        acc = _mm_add_epi16(acc, satd_16x4_half(p1, s1, p2, s2, ps));
        acc = _mm_add_epi16(acc, satd_16x4_half(p1, s1, p2, s2, pd));
    }
    return hsum32(_mm_and_si128(acc, _mm_set1_epi32(0xffff)));
}

static inline __m128i satd_4x8_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    const __m128i a[4] = {dup8(rows4x2(p1, s1)), dup8(rows4x2(p1 + s1, s1)), dup8(rows4x2(p1 + 2 * s1, s1)),
                          dup8(rows4x2(p1 + 3 * s1, s1))};
    const __m128i b[4] = {dup8(rows4x2(p2, s2)), dup8(rows4x2(p2 + s2, s2)), dup8(rows4x2(p2 + 2 * s2, s2)),
                          dup8(rows4x2(p2 + 3 * s2, s2))};
    return satd_8x4_bytes(a, b);
}

static inline __m128i satd_4x4_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    const __m128i a[4] = {dup8(ld4(p1)), dup8(ld4(p1 + s1)), dup8(ld4(p1 + 2 * s1)), dup8(ld4(p1 + 3 * s1))};
    const __m128i b[4] = {dup8(ld4(p2)), dup8(ld4(p2 + s2)), dup8(ld4(p2 + 2 * s2)), dup8(ld4(p2 + 3 * s2))};
    return satd_8x4_bytes(a, b);
}
#else
// 8x4 area: lane sums of the halved SATD of its two 4x4 blocks.
static inline __m128i satd_8x4_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    return satd_8x4_core(diff8(p1, p2), diff8(p1 + s1, p2 + s2), diff8(p1 + 2 * s1, p2 + 2 * s2),
                         diff8(p1 + 3 * s1, p2 + 3 * s2));
}

// 4x8 area read 4 bytes per row: the upper and the lower 4x4 block side by side.
static inline __m128i satd_4x8_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    return satd_8x4_core(diff4x2(p1, s1, p2, s2), diff4x2(p1 + s1, s1, p2 + s2, s2),
                         diff4x2(p1 + 2 * s1, s1, p2 + 2 * s2, s2), diff4x2(p1 + 3 * s1, s1, p2 + 3 * s2, s2));
}

static inline __m128i satd_4x4_lanes(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    return satd_8x4_core(diff4(p1, p2), diff4(p1 + s1, p2 + s2), diff4(p1 + 2 * s1, p2 + 2 * s2),
                         diff4(p1 + 3 * s1, p2 + 3 * s2));
}
#endif

// SATD of a W x H block. NARROW walks 4-wide columns of 4x8 areas (4-byte row loads), the
// other form 8x4 areas (8-byte row loads). Lanes are widened after at most four areas.
template <int W, int H, bool NARROW>
static inline int satd_block(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    if constexpr (H == 4 && (W == 4 || NARROW)) {
        __m128i l = satd_4x4_lanes(p1, s1, p2, s2);
        if constexpr (W == 8)
            l = _mm_add_epi16(l, satd_4x4_lanes(p1 + 4, s1, p2 + 4, s2));
        return hsum32(pairs32(l));
    } else if constexpr (W == 4 || NARROW) {
        __m128i acc = _mm_setzero_si128();
        for (int y = 0; y < H; y += 8)
            for (int x = 0; x < W; x += 4) {
                __m128i l = satd_4x8_lanes(p1 + x + y * s1, s1, p2 + x + y * s2, s2);
                acc = _mm_add_epi32(acc, pairs32(l));
            }
        return hsum32(acc);
    } else {
#ifdef __SSSE3__
        if constexpr (W == 16)
            return satd_16xh_rows<H>(p1, s1, p2, s2);
#endif
        __m128i acc = _mm_setzero_si128();
        for (int y = 0; y < H; y += 8) {
            __m128i l = _mm_setzero_si128();
            for (int x = 0; x < W; x += 8) {
                l = _mm_add_epi16(l, satd_8x4_lanes(p1 + x + y * s1, s1, p2 + x + y * s2, s2));
                if constexpr (H > 4)
                    l = _mm_add_epi16(l, satd_8x4_lanes(p1 + x + (y + 4) * s1, s1, p2 + x + (y + 4) * s2, s2));
            }
            acc = _mm_add_epi32(acc, pairs32(l));
        }
        return hsum32(acc);
    }
}

static inline void load_diff_8x8(__m128i r[8], const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    for (int y = 0; y < 8; y++) r[y] = diff8(p1 + y * s1, p2 + y * s2);
}

// Half of the sum of the absolute 8x8 transform coefficients of the difference.
static inline __m128i sa8d_8x8_lanes32(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    __m128i r[8];
    load_diff_8x8(r, p1, s1, p2, s2);
    return pairs32(sa8d_8x8_core(r));
}

static inline int sa8d_8x8_block(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    return (hsum32(sa8d_8x8_lanes32(p1, s1, p2, s2)) + 1) >> 1;
}

// One rounding over the four quarters.
static inline int sa8d_16x16_block(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    __m128i a = sa8d_8x8_lanes32(p1, s1, p2, s2);
    a = _mm_add_epi32(a, sa8d_8x8_lanes32(p1 + 8, s1, p2 + 8, s2));
    a = _mm_add_epi32(a, sa8d_8x8_lanes32(p1 + 8 * s1, s1, p2 + 8 * s2, s2));
    a = _mm_add_epi32(a, sa8d_8x8_lanes32(p1 + 8 * s1 + 8, s1, p2 + 8 * s2 + 8, s2));
    return (hsum32(a) + 1) >> 1;
}

// ---------------------------------------------------------------------------------------------
// Hadamard AC energy. The DC coefficients of the four 4x4 transforms and of the 8x8 transform
// all sum to the block's pixel total t, so the AC sums are the full sums minus t.

struct ac_sums {
    uint32_t sum4, sum8;
};

template <bool NARROW>
static inline ac_sums hadamard_ac_8x8_block(const uint8_t *pix, intptr_t stride) {
    static const uint8_t zero[16] = {};
    __m128i l4;
    if constexpr (NARROW)
        l4 = _mm_add_epi16(satd_4x8_lanes(pix, stride, zero, 0), satd_4x8_lanes(pix + 4, stride, zero, 0));
    else
        l4 = _mm_add_epi16(satd_8x4_lanes(pix, stride, zero, 0), satd_8x4_lanes(pix + 4 * stride, stride, zero, 0));
    __m128i r[8];
    __m128i total = _mm_setzero_si128();
    for (int y = 0; y < 8; y++) {
        __m128i b = ld8(pix + y * stride);
        total = _mm_add_epi64(total, _mm_sad_epu8(b, _mm_setzero_si128()));
        r[y] = widen(b);
    }
    __m128i l8 = sa8d_8x8_core(r);
    uint32_t t = (uint32_t)_mm_cvtsi128_si32(total);
    ac_sums s;
    s.sum4 = 2 * (uint32_t)hsum32(pairs32(l4)) - t;
    s.sum8 = 2 * (uint32_t)hsum32(pairs32(l8)) - t;
    return s;
}

template <int BX, int BY, bool NARROW>
static inline uint64_t hadamard_ac_blocks(const uint8_t *pix, intptr_t stride) {
    uint32_t a4 = 0, a8 = 0;
    for (int by = 0; by < BY; by++)
        for (int bx = 0; bx < BX; bx++) {
            ac_sums s = hadamard_ac_8x8_block<NARROW>(pix + 8 * bx + 8 * by * stride, stride);
            a4 += s.sum4;
            a8 += s.sum8;
        }
    return (uint64_t)(a8 >> 2) << 32 | (a4 >> 1);
}

// ---------------------------------------------------------------------------------------------
// Intra three-mode scoring: the predictions are formed in registers, the decode block is only
// read (its top row and left column).

// 16x16: V, H, DC.
static inline void intra_satd_16x16_scores(const uint8_t *enc, const uint8_t *dec, int scores[3]) {
    const uint8_t *top = dec - 32;
    int left[16];
    int dcsum = 16;
    for (int i = 0; i < 16; i++) {
        left[i] = dec[i * 32 - 1];
        dcsum += left[i] + top[i];
    }
    const __m128i dcv = _mm_set1_epi16((short)(dcsum >> 5));
    __m128i acc_v = _mm_setzero_si128(), acc_h = acc_v, acc_dc = acc_v;
    for (int y = 0; y < 16; y += 4) {
        __m128i lv = _mm_setzero_si128(), lh = lv, ld = lv;
        for (int x = 0; x < 16; x += 8) {
            const __m128i t = widen(ld8(top + x));
            __m128i e[4];
            for (int i = 0; i < 4; i++) e[i] = widen(ld8(enc + x + (y + i) * 16));
            lv = _mm_add_epi16(lv, satd_8x4_core(_mm_sub_epi16(e[0], t), _mm_sub_epi16(e[1], t),
                                                 _mm_sub_epi16(e[2], t), _mm_sub_epi16(e[3], t)));
            lh = _mm_add_epi16(lh, satd_8x4_core(_mm_sub_epi16(e[0], _mm_set1_epi16((short)left[y])),
                                                 _mm_sub_epi16(e[1], _mm_set1_epi16((short)left[y + 1])),
                                                 _mm_sub_epi16(e[2], _mm_set1_epi16((short)left[y + 2])),
                                                 _mm_sub_epi16(e[3], _mm_set1_epi16((short)left[y + 3]))));
            ld = _mm_add_epi16(ld, satd_8x4_core(_mm_sub_epi16(e[0], dcv), _mm_sub_epi16(e[1], dcv),
                                                 _mm_sub_epi16(e[2], dcv), _mm_sub_epi16(e[3], dcv)));
        }
        acc_v = _mm_add_epi32(acc_v, pairs32(lv));
        acc_h = _mm_add_epi32(acc_h, pairs32(lh));
        acc_dc = _mm_add_epi32(acc_dc, pairs32(ld));
    }
    scores[0] = hsum32(acc_v);
    scores[1] = hsum32(acc_h);
    scores[2] = hsum32(acc_dc);
}

// Chroma 8x8: DC (per-quadrant values), H, V.
static inline void intra_satd_chroma_scores(const uint8_t *enc, const uint8_t *dec, int scores[3]) {
    const uint8_t *top = dec - 32;
    int left[8];
    for (int i = 0; i < 8; i++) left[i] = dec[i * 32 - 1];
    int t0 = top[0] + top[1] + top[2] + top[3], t1 = top[4] + top[5] + top[6] + top[7];
    int l0 = left[0] + left[1] + left[2] + left[3], l1 = left[4] + left[5] + left[6] + left[7];
    const short dc0 = (short)((t0 + l0 + 4) >> 3), dc1 = (short)((t1 + 2) >> 2);
    const short dc2 = (short)((l1 + 2) >> 2), dc3 = (short)((t1 + l1 + 4) >> 3);
    const __m128i dct = _mm_set_epi16(dc1, dc1, dc1, dc1, dc0, dc0, dc0, dc0);
    const __m128i dcb = _mm_set_epi16(dc3, dc3, dc3, dc3, dc2, dc2, dc2, dc2);
    const __m128i t = widen(ld8(top));
    __m128i lv = _mm_setzero_si128(), lh = lv, ld = lv;
    for (int y = 0; y < 8; y += 4) {
        __m128i e[4];
        for (int i = 0; i < 4; i++) e[i] = widen(ld8(enc + (y + i) * 16));
        const __m128i dcv = y ? dcb : dct;
        ld = _mm_add_epi16(ld, satd_8x4_core(_mm_sub_epi16(e[0], dcv), _mm_sub_epi16(e[1], dcv),
                                             _mm_sub_epi16(e[2], dcv), _mm_sub_epi16(e[3], dcv)));
        lh = _mm_add_epi16(lh, satd_8x4_core(_mm_sub_epi16(e[0], _mm_set1_epi16((short)left[y])),
                                             _mm_sub_epi16(e[1], _mm_set1_epi16((short)left[y + 1])),
                                             _mm_sub_epi16(e[2], _mm_set1_epi16((short)left[y + 2])),
                                             _mm_sub_epi16(e[3], _mm_set1_epi16((short)left[y + 3]))));
        lv = _mm_add_epi16(lv, satd_8x4_core(_mm_sub_epi16(e[0], t), _mm_sub_epi16(e[1], t), _mm_sub_epi16(e[2], t),
                                             _mm_sub_epi16(e[3], t)));
    }
    scores[0] = hsum32(pairs32(ld));
    scores[1] = hsum32(pairs32(lh));
    scores[2] = hsum32(pairs32(lv));
}

// 4x4: V, H, DC, all three in one core call per pair of modes.
static inline void intra_satd_4x4_scores(const uint8_t *enc, const uint8_t *dec, int scores[3]) {
    const uint8_t *top = dec - 32;
    int left[4];
    for (int i = 0; i < 4; i++) left[i] = dec[i * 32 - 1];
    const short dc = (short)((top[0] + top[1] + top[2] + top[3] + left[0] + left[1] + left[2] + left[3] + 4) >> 3);
    const __m128i t = widen(ld4(top));
    __m128i r[4];
    for (int i = 0; i < 4; i++) {
        __m128i e = widen(ld4(enc + i * 16));
        // V prediction in lanes 0-3, H in lanes 4-7.
        __m128i p = _mm_unpacklo_epi64(t, _mm_set1_epi16((short)left[i]));
        r[i] = _mm_sub_epi16(_mm_unpacklo_epi64(e, e), p);
    }
    __m128i v, h;
    satd_8x4_split(r[0], r[1], r[2], r[3], v, h);
    const __m128i dcv = _mm_set1_epi16(dc);
    for (int i = 0; i < 4; i++) r[i] = _mm_sub_epi16(widen(ld4(enc + i * 16)), dcv);
    // DC alone: clear the upper lanes so they contribute nothing.
    const __m128i lo = _mm_set_epi32(0, 0, -1, -1);
    __m128i d = satd_8x4_core(_mm_and_si128(r[0], lo), _mm_and_si128(r[1], lo), _mm_and_si128(r[2], lo),
                              _mm_and_si128(r[3], lo));
    scores[0] = hsum32(pairs32(v));
    scores[1] = hsum32(pairs32(h));
    scores[2] = hsum32(pairs32(d));
}

// 8x8 from the filtered edge array: V, H, DC scored with SA8D.
static inline void intra_sa8d_8x8_scores(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    const __m128i t = widen(ld8(edge + 16));
    int dcsum = 8;
    for (int i = 0; i < 8; i++) dcsum += edge[7 + i] + edge[16 + i];
    const __m128i dcv = _mm_set1_epi16((short)(dcsum >> 4));
    __m128i e[8], r[8];
    for (int y = 0; y < 8; y++) e[y] = widen(ld8(enc + y * 16));
    for (int y = 0; y < 8; y++) r[y] = _mm_sub_epi16(e[y], t);
    scores[0] = (hsum32(pairs32(sa8d_8x8_core(r))) + 1) >> 1;
    for (int y = 0; y < 8; y++) r[y] = _mm_sub_epi16(e[y], _mm_set1_epi16(edge[14 - y]));
    scores[1] = (hsum32(pairs32(sa8d_8x8_core(r))) + 1) >> 1;
    for (int y = 0; y < 8; y++) r[y] = _mm_sub_epi16(e[y], dcv);
    scores[2] = (hsum32(pairs32(sa8d_8x8_core(r))) + 1) >> 1;
}

// ---------------------------------------------------------------------------------------------
// Entry points of one level.

#define ZELK_DEFINE_SATD(w, h, suffix, narrow)                                                                    \
    int satd_##w##x##h##_##suffix(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) { \
        return satd_block<w, h, narrow>(pix1, stride1, pix2, stride2);                                            \
    }                                                                                                             \
    void satd_3ref_##w##x##h##_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                \
                                        const uint8_t *r2, intptr_t stride, int scores[3]) {                      \
        scores[0] = satd_block<w, h, narrow>(enc, 16, r0, stride);                                                \
        scores[1] = satd_block<w, h, narrow>(enc, 16, r1, stride);                                                \
        scores[2] = satd_block<w, h, narrow>(enc, 16, r2, stride);                                                \
    }                                                                                                             \
    void satd_4ref_##w##x##h##_##suffix(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1,                \
                                        const uint8_t *r2, const uint8_t *r3, intptr_t stride, int scores[4]) {   \
        scores[0] = satd_block<w, h, narrow>(enc, 16, r0, stride);                                                \
        scores[1] = satd_block<w, h, narrow>(enc, 16, r1, stride);                                                \
        scores[2] = satd_block<w, h, narrow>(enc, 16, r2, stride);                                                \
        scores[3] = satd_block<w, h, narrow>(enc, 16, r3, stride);                                                \
    }

#define ZELK_DEFINE_SATD_6(suffix, narrow)       \
    ZELK_DEFINE_SATD(16, 16, suffix, narrow)     \
    ZELK_DEFINE_SATD(16, 8, suffix, narrow)      \
    ZELK_DEFINE_SATD(8, 16, suffix, narrow)      \
    ZELK_DEFINE_SATD(8, 8, suffix, narrow)       \
    ZELK_DEFINE_SATD(8, 4, suffix, narrow)       \
    ZELK_DEFINE_SATD(4, 8, suffix, narrow)
#define ZELK_DEFINE_SATD_7(suffix, narrow) ZELK_DEFINE_SATD_6(suffix, narrow) ZELK_DEFINE_SATD(4, 4, suffix, narrow)

#define ZELK_DEFINE_AC(suffix, narrow)                                                  \
    uint64_t hadamard_ac_energy_16x16_##suffix(const uint8_t *pix, intptr_t stride) {  \
        return hadamard_ac_blocks<2, 2, narrow>(pix, stride);                           \
    }                                                                                   \
    uint64_t hadamard_ac_energy_16x8_##suffix(const uint8_t *pix, intptr_t stride) {   \
        return hadamard_ac_blocks<2, 1, narrow>(pix, stride);                           \
    }                                                                                   \
    uint64_t hadamard_ac_energy_8x16_##suffix(const uint8_t *pix, intptr_t stride) {   \
        return hadamard_ac_blocks<1, 2, narrow>(pix, stride);                           \
    }                                                                                   \
    uint64_t hadamard_ac_energy_8x8_##suffix(const uint8_t *pix, intptr_t stride) {    \
        return hadamard_ac_blocks<1, 1, narrow>(pix, stride);                           \
    }

#define ZELK_DEFINE_SA8D(suffix)                                                                                 \
    int sa8d_16x16_##suffix(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {     \
        return sa8d_16x16_block(pix1, stride1, pix2, stride2);                                                   \
    }                                                                                                            \
    int sa8d_8x8_##suffix(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {       \
        return sa8d_8x8_block(pix1, stride1, pix2, stride2);                                                     \
    }

#define ZELK_DEFINE_INTRA_SATD(suffix)                                                     \
    void intra_satd_3modes_16x16_##suffix(const uint8_t *enc, uint8_t *dec, int scores[3]) { \
        intra_satd_16x16_scores(enc, dec, scores);                                         \
    }                                                                                      \
    void intra_satd_3modes_chroma_##suffix(const uint8_t *enc, uint8_t *dec, int scores[3]) { \
        intra_satd_chroma_scores(enc, dec, scores);                                        \
    }                                                                                      \
    void intra_satd_3modes_4x4_##suffix(const uint8_t *enc, uint8_t *dec, int scores[3]) { \
        intra_satd_4x4_scores(enc, dec, scores);                                           \
    }

#define ZELK_DEFINE_INTRA_SA8D(suffix)                                                              \
    void intra_sa8d_3modes_8x8_##suffix(const uint8_t *enc, const uint8_t *edge, int scores[3]) { \
        intra_sa8d_8x8_scores(enc, edge, scores);                                                   \
    }

}  // namespace
}  // namespace zelk
