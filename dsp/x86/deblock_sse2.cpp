// Deblocking kernels with SSE2: the edge filters and the boundary strength.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/x86/deblock.h"

namespace zelk {

namespace {

// ---- strength ----

// Bytes 4..7 of each 64-bit lane of x, then of y: the current macroblock's four blocks of
// four cache rows.
static inline __m128i cur_blocks(__m128i x, __m128i y) {
    // The shuffle brings dwords 1 and 3, which are bytes 4..7 of the two lanes, into the low half;
    // the upper slots are filler that the unpack drops. Byte 4 y + x of the result is block x of
    // row y.
    return _mm_unpacklo_epi64(_mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 1)),
                              _mm_shuffle_epi32(y, _MM_SHUFFLE(3, 3, 3, 1)));
}

// For byte arrays: a = cache rows 1..2, b = rows 3..4, c = rows 0..1, d = rows 2..3.
static inline void load_rows(const uint8_t *base, __m128i &a, __m128i &b, __m128i &c, __m128i &d) {
    // A row is 8 bytes, so a sits one row below c, and b one row below d: combining them bytewise
    // sets each block against the one above it. The last load ends at byte 39, so base needs 40
    // readable bytes.
    c = _mm_loadu_si128((const __m128i *)base);
    a = _mm_loadu_si128((const __m128i *)(base + 8));
    d = _mm_loadu_si128((const __m128i *)(base + 16));
    b = _mm_loadu_si128((const __m128i *)(base + 24));
}

// Unsigned |d| >= limit per word, limit a word vector in 0..65535.
static inline __m128i mv_far(__m128i q, __m128i p, __m128i limit) {
    // Saturation keeps the sign right when the true difference leaves int16. If d is -32768, its
    // negation wraps to the same bits, which the unsigned compare reads as 32768, so it still
    // counts as large.
    __m128i d = _mm_subs_epi16(q, p);
    __m128i ad = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
    // The saturated difference is zero exactly when ad >= limit: with limit 4, ad = 3 leaves 1
    // (near) and ad = 4 leaves 0 (far). A limit of 0 makes every lane far.
    return _mm_cmpeq_epi16(_mm_subs_epu16(limit, ad), _mm_setzero_si128());
}

// Each input holds two word masks for each of four blocks; the result has one byte per block,
// non-zero if either component was far. Signed saturation preserves that: 0xffff0000 becomes
// 0x8000, then 0x80, and 0x0000ffff becomes 0x7fff, then 0x7f.
static inline __m128i pack_blocks(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
    return _mm_packs_epi16(_mm_packs_epi32(m0, m1), _mm_packs_epi32(m2, m3));
}

// 4x4 byte transpose: index 4 y + x to 4 x + y.
static inline __m128i transpose4x4_bytes(__m128i v) {
    // Each round interleaves the two halves: the order 0, 1, 2, ... becomes 0, 8, 1, 9, ... and
    // then 0, 4, 8, 12, 1, 5, ... So byte 4 (y = 1, x = 0) lands at byte 1.
    __m128i t = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
    return _mm_unpacklo_epi8(t, _mm_srli_si128(t, 8));
}

// Clamps to what a word lane can hold; without this, 65536 would lose its top bit in the shift and
// act as 0. A negative limit becomes 0, under which every difference is far.
static inline int limit_word(int v) { return v < 0 ? 0 : v > 65535 ? 65535 : v; }

// Works on all 16 blocks at once, with one mask byte per block in the order 4 y + x. In the three
// caches block (x, y) is entry 12 + 8 y + x, the block above is 8 entries earlier and the left one
// 1 entry earlier. ALIGNED only selects the kind of store.
template <bool ALIGNED>
static inline void strength(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                            uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a, b, c, d;
    load_rows(nnz, a, b, c, d);
    __m128i nz_top = cur_blocks(_mm_or_si128(a, c), _mm_or_si128(b, d));
    // Shifting a 64-bit row left by 8 bits moves each byte up one index, so byte 4 meets byte 3,
    // the left neighbour's. Each row is its own lane, so nothing carries into the next row.
    __m128i nz_left = cur_blocks(_mm_or_si128(a, _mm_slli_epi64(a, 8)), _mm_or_si128(b, _mm_slli_epi64(b, 8)));
    // 0xff where both counts are zero.
    nz_top = _mm_cmpeq_epi8(nz_top, zero);
    nz_left = _mm_cmpeq_epi8(nz_left, zero);

    // A vector is two words: the low one, component 0, gets the bound 4, and the high one,
    // component 1, gets mvy_limit. The shift is done unsigned because limits from 32768 up would
    // not fit a signed int.
    const __m128i limit = _mm_set1_epi32((int)(((uint32_t)limit_word(mvy_limit) << 16) | 4u));
    // These start all ones and are only narrowed: a block stays "same" if, in each list visited,
    // the references match and neither vector component is far. List 1 is read only when bframe is
    // non-zero.
    __m128i same_top = _mm_set1_epi8(-1), same_left = _mm_set1_epi8(-1);
    const int lists = bframe ? 2 : 1;
    for (int l = 0; l < lists; l++) {
        load_rows((const uint8_t *)ref[l], a, b, c, d);
        __m128i eq_top = cur_blocks(_mm_cmpeq_epi8(a, c), _mm_cmpeq_epi8(b, d));
        __m128i eq_left =
            cur_blocks(_mm_cmpeq_epi8(a, _mm_slli_epi64(a, 8)), _mm_cmpeq_epi8(b, _mm_slli_epi64(b, 8)));
        __m128i ft[4], fl[4];
        for (int y = 0; y < 4; y++) {
            // One load takes the four vectors of row y. p starts one entry before q, so lane x
            // pairs block x with its left neighbour, and t starts one row before.
            __m128i q = _mm_loadu_si128((const __m128i *)mv[l][12 + 8 * y]);
            __m128i t = _mm_loadu_si128((const __m128i *)mv[l][4 + 8 * y]);
            __m128i p = _mm_loadu_si128((const __m128i *)mv[l][11 + 8 * y]);
            ft[y] = mv_far(q, t, limit);
            fl[y] = mv_far(q, p, limit);
        }
        __m128i far_top = pack_blocks(ft[0], ft[1], ft[2], ft[3]);
        __m128i far_left = pack_blocks(fl[0], fl[1], fl[2], fl[3]);
        // Packing keeps a block's mask non-zero but not all ones.
        same_top = _mm_and_si128(_mm_cmpeq_epi8(far_top, zero), _mm_and_si128(same_top, eq_top));
        same_left = _mm_and_si128(_mm_cmpeq_epi8(far_left, zero), _mm_and_si128(same_left, eq_left));
    }
    // bs = 2 with coefficients, else 1 where the motion differs, else 0.
    const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    // nz_top is 0xff where neither block has coefficients, so the andnot gives 2 where at least
    // one has. The maximum lets 2 win over a motion difference.
    __m128i bs_top = _mm_max_epu8(_mm_andnot_si128(nz_top, two), _mm_andnot_si128(same_top, one));
    __m128i bs_left = _mm_max_epu8(_mm_andnot_si128(nz_left, two), _mm_andnot_si128(same_left, one));
    // Turned to bs[0][x][y], so that each group of four runs down one vertical edge, as the groups
    // of bs[1][y][x] already run along one horizontal edge.
    bs_left = transpose4x4_bytes(bs_left);
    if (ALIGNED) {
        // This store faults unless bs is on a 16-byte boundary; bs[1] lies 16 bytes further on and
        // so shares the alignment.
        _mm_store_si128((__m128i *)bs[0], bs_left);
        _mm_store_si128((__m128i *)bs[1], bs_top);
    } else {
        _mm_storeu_si128((__m128i *)bs[0], bs_left);
        _mm_storeu_si128((__m128i *)bs[1], bs_top);
    }
}

// ---- edge filters ----

static inline __m128i absdiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
// 0xff where d < t, given t1 = t - 1 (saturated to 0..255).
static inline __m128i below(__m128i d, __m128i t1) { return _mm_cmpeq_epi8(_mm_subs_epu8(d, t1), _mm_setzero_si128()); }
// Takes a where m is 0xff and b where it is 0. The choice is made bit by bit, so m must hold
// whole-byte masks.
static inline __m128i select(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
// A threshold as t - 1 in every byte, for below().
static inline __m128i thresh(int t) { return _mm_set1_epi8((char)(t < 1 ? 0 : t > 256 ? 255 : t - 1)); }
// floor((a + b) / 2)
static inline __m128i avg_floor(__m128i a, __m128i b) {
    // The average instruction rounds up, so 1 is taken off where the sum is odd: 3 and 4 average
    // to 4, their lowest bits differ, and the result is 3.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// Marks with 0xff the lines where the step across the edge is under alpha and the step next to it
// on both sides is under beta. a1 and b1 come from thresh(): for alpha 20, a1 is 19, so a step of
// 19 passes and 20 does not.
static inline __m128i active_mask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i a1, __m128i b1) {
    return _mm_and_si128(_mm_and_si128(below(absdiff(p0, q0), a1), below(absdiff(p1, p0), b1)),
                         below(absdiff(q1, q0), b1));
}

// p0 += delta, q0 -= delta with delta = clip(-tc, tc, (4 (q0 - p0) + (p1 - q1) + 4) >> 3); tc is
// 0 where nothing changes.
static inline void filter_p0q0(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i tc) {
    // The sum can reach 1279, so it is formed in words, one register half per pass. Example: p1 =
    // p0 = 60, q0 = q1 = 70, tc = 3 gives (40 - 10 + 4) >> 3 = 4, clipped to 3, so p0 = 63 and q0
    // = 67.
    const __m128i zero = _mm_setzero_si128();
    const __m128i four = _mm_set1_epi16(4);
    __m128i out_p[2], out_q[2];
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++) {
        __m128i wp1 = h ? _mm_unpackhi_epi8(p1, zero) : _mm_unpacklo_epi8(p1, zero);
        __m128i wp0 = h ? _mm_unpackhi_epi8(p0, zero) : _mm_unpacklo_epi8(p0, zero);
        __m128i wq0 = h ? _mm_unpackhi_epi8(q0, zero) : _mm_unpacklo_epi8(q0, zero);
        __m128i wq1 = h ? _mm_unpackhi_epi8(q1, zero) : _mm_unpacklo_epi8(q1, zero);
        __m128i wtc = h ? _mm_unpackhi_epi8(tc, zero) : _mm_unpacklo_epi8(tc, zero);
        __m128i dl = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(wq0, wp0), 2), _mm_sub_epi16(wp1, wq1));
        dl = _mm_srai_epi16(_mm_add_epi16(dl, four), 3);
        dl = _mm_min_epi16(_mm_max_epi16(dl, _mm_sub_epi16(zero, wtc)), wtc);
        out_p[h] = _mm_add_epi16(wp0, dl);
        out_q[h] = _mm_sub_epi16(wq0, dl);
    }
    // The pack clips to 0..255. p0 and q0 are replaced only here, after both passes have read the
    // old values.
    p0 = _mm_packus_epi16(out_p[0], out_p[1]);
    q0 = _mm_packus_epi16(out_q[0], out_q[1]);
}

// Normal luma filter on 16 lines; tc0 holds the segment bound of each line (-1 skips).
static inline void luma_core(__m128i p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1, __m128i q2,
                             __m128i a1, __m128i b1, __m128i tc0) {
    const __m128i one = _mm_set1_epi8(1);
    // A bound of 0 still counts as active, because the smooth-side terms added further down can
    // raise it. Lines with -1 drop out here, so tcm is never negative.
    __m128i mask = _mm_and_si128(active_mask(p1, p0, q0, q1, a1, b1), _mm_cmpgt_epi8(tc0, _mm_set1_epi8(-1)));
    __m128i ap = _mm_and_si128(below(absdiff(p2, p0), b1), mask);
    __m128i aq = _mm_and_si128(below(absdiff(q2, q0), b1), mask);
    __m128i tcm = _mm_and_si128(tc0, mask);
    // Must be taken before filter_p0q0 overwrites p0 and q0. Example: p2 = p1 = p0 = 60, q0 = 70,
    // bound 2 gives an average of 65 and a candidate of 62, which lies within 58..62 and becomes
    // the new p1.
    __m128i avg = _mm_avg_epu8(p0, q0);
    __m128i np1 = avg_floor(p2, avg);
    np1 = _mm_min_epu8(_mm_max_epu8(np1, _mm_subs_epu8(p1, tcm)), _mm_adds_epu8(p1, tcm));
    __m128i nq1 = avg_floor(q2, avg);
    nq1 = _mm_min_epu8(_mm_max_epu8(nq1, _mm_subs_epu8(q1, tcm)), _mm_adds_epu8(q1, tcm));
    // Each smooth side widens the bound by 1, so tc0 = 2 with both sides smooth gives 4. ap and aq
    // lie inside mask, so inactive lines keep 0 and are left unchanged.
    __m128i tc = _mm_add_epi8(tcm, _mm_add_epi8(_mm_and_si128(ap, one), _mm_and_si128(aq, one)));
    filter_p0q0(p1, p0, q0, q1, tc);
    // Written back last, since filter_p0q0 needs the unfiltered p1 and q1.
    p1 = select(ap, np1, p1);
    q1 = select(aq, nq1, q1);
}

// Strong luma filter on 16 lines; p3 and q3 unchanged.
static inline void luma_intra_core(__m128i p3, __m128i &p2, __m128i &p1, __m128i &p0, __m128i &q0, __m128i &q1,
                                   __m128i &q2, __m128i q3, int alpha, __m128i a1, __m128i b1) {
    const __m128i zero = _mm_setzero_si128();
    __m128i mask = active_mask(p1, p0, q0, q1, a1, b1);
    // A second, tighter limit on the edge step: alpha = 40 gives 12. ap and aq are subsets of
    // strong, which is a subset of mask; the selection at the end relies on that nesting.
    __m128i strong = _mm_and_si128(mask, below(absdiff(p0, q0), thresh((alpha >> 2) + 2)));
    __m128i ap = _mm_and_si128(strong, below(absdiff(p2, p0), b1));
    __m128i aq = _mm_and_si128(strong, below(absdiff(q2, q0), b1));
    __m128i r[2][8];  // p2' p1' p0' p0w q0' q1' q2' q0w in words
    const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++) {
        auto w = [&](__m128i v) { return h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
        __m128i wp3 = w(p3), wp2 = w(p2), wp1 = w(p1), wp0 = w(p0);
        __m128i wq0 = w(q0), wq1 = w(q1), wq2 = w(q2), wq3 = w(q3);
        __m128i mid = _mm_add_epi16(_mm_add_epi16(wp1, wp0), wq0);  // p1 + p0 + q0
        __m128i tp = _mm_add_epi16(mid, wp2);                          // p2 + p1 + p0 + q0
        // The largest sum is 8 * 255 + 4 = 2044, so words suffice. With every p at 60 and every q
        // at 70: p2' = 494 >> 3 = 61, p1' = 252 >> 2 = 63, p0' = 514 >> 3 = 64 and p0w = 252 >> 2
        // = 63.
        r[h][0] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(wp3, wp2), 1), tp), four), 3);
        r[h][1] = _mm_srli_epi16(_mm_add_epi16(tp, two), 2);
        r[h][2] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(tp, _mm_add_epi16(mid, wq1)), four), 3);
        r[h][3] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(wp1, 1), _mm_add_epi16(wp0, wq1)), two), 2);
        __m128i midq = _mm_add_epi16(_mm_add_epi16(wq1, wq0), wp0);  // q1 + q0 + p0
        __m128i tq = _mm_add_epi16(midq, wq2);
        r[h][4] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(tq, _mm_add_epi16(midq, wp1)), four), 3);
        r[h][5] = _mm_srli_epi16(_mm_add_epi16(tq, two), 2);
        r[h][6] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(wq3, wq2), 1), tq), four), 3);
        r[h][7] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(wq1, 1), _mm_add_epi16(wq0, wp1)), two), 2);
    }
    __m128i v[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; k++)
        v[k] = _mm_packus_epi16(r[0][k], r[1][k]);
    // The edge pixels have three outcomes: the long filter where their side is smooth, the short
    // one on other active lines, and no change elsewhere. The outer pixels change only with the
    // long filter. The two sides decide separately.
    __m128i np0 = select(ap, v[2], v[3]);
    __m128i nq0 = select(aq, v[4], v[7]);
    p2 = select(ap, v[0], p2);
    p1 = select(ap, v[1], p1);
    p0 = select(mask, np0, p0);
    q0 = select(mask, nq0, q0);
    q1 = select(aq, v[5], q1);
    q2 = select(aq, v[6], q2);
}

// Normal chroma filter; tc holds each byte's bound (0 leaves it).
static inline void chroma_core(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i a1, __m128i b1, __m128i tc) {
    // Unlike in luma_core, a bound of 0 skips the line, as nothing is added to it here. Negative
    // bounds must go too: filter_p0q0 zero-extends tc and would read -1 as 255.
    __m128i mask = _mm_and_si128(active_mask(p1, p0, q0, q1, a1, b1), _mm_cmpgt_epi8(tc, _mm_setzero_si128()));
    filter_p0q0(p1, p0, q0, q1, _mm_and_si128(tc, mask));
}

// (2 b + a + c + 2) >> 2 exactly: the mean of b and the truncated mean of a and c.
static inline __m128i filter3(__m128i a, __m128i b, __m128i c) { return _mm_avg_epu8(b, avg_floor(a, c)); }

static inline void chroma_intra_core(__m128i p1, __m128i &p0, __m128i &q0, __m128i q1, __m128i a1, __m128i b1) {
    // Computed once, before p0 is replaced, so both sides use the same decision. With p1 = p0 = 60
    // and q0 = q1 = 70 the results are p0 = 63 and q0 = 68.
    __m128i mask = active_mask(p1, p0, q0, q1, a1, b1);
    p0 = select(mask, filter3(p0, p1, q1), p0);
    q0 = select(mask, filter3(q0, q1, p1), q0);
}

// Each bound repeated over the four bytes of its segment.
static inline __m128i segment_bounds(const int8_t t[4]) {
    // Two self-interleavings turn t0 t1 t2 t3 into four copies of each. In a luma register a bound
    // thus covers four lines; in a chroma register it covers two U/V pairs.
    int32_t v;
    memcpy(&v, t, 4);
    __m128i x = _mm_cvtsi32_si128(v);
    x = _mm_unpacklo_epi8(x, x);
    return _mm_unpacklo_epi16(x, x);
}

static inline __m128i load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline void store16(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
static inline __m128i load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
static inline void store4(uint8_t *p, __m128i v) {
    int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// The small loops of these helpers are unrolled: at -O2 GCC leaves them rolled, and their
// register arrays then live on the stack.

// 16 rows of 8 bytes (at pix - 4) to 8 columns of 16 bytes.
static inline void load_transpose_16x8(const uint8_t *pix, int stride, __m128i col[8]) {
    // Four rounds of interleaving double the rows held together: 2 in a, 4 in b, 8 in c and 16 in
    // col. The pixel at row r, column k ends as byte r of col[k].
    __m128i a[8], b[8], c[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++)
        a[i] = _mm_unpacklo_epi8(load8(pix + 2 * i * stride), load8(pix + (2 * i + 1) * stride));
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // cols 0-3 of rows 4i..4i+3
        b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // cols 4-7
    }
#pragma GCC unroll 8
    for (int i = 0; i < 2; i++)
#pragma GCC unroll 8
        for (int k = 0; k < 2; k++) {
            c[4 * i + 2 * k] = _mm_unpacklo_epi32(b[4 * i + k], b[4 * i + 2 + k]);      // cols 4k, 4k+1
            c[4 * i + 2 * k + 1] = _mm_unpackhi_epi32(b[4 * i + k], b[4 * i + 2 + k]);  // cols 4k+2, 4k+3
        }
    // c[0..3]: rows 0-7, column pairs (0,1) (2,3) (4,5) (6,7); c[4..7] rows 8-15.
#pragma GCC unroll 8
    for (int k = 0; k < 4; k++) {
        col[2 * k] = _mm_unpacklo_epi64(c[k], c[4 + k]);
        col[2 * k + 1] = _mm_unpackhi_epi64(c[k], c[4 + k]);
    }
}

// 8 columns of 16 bytes back to 16 rows of 8 bytes.
static inline void transpose_store_8x16(uint8_t *pix, int stride, const __m128i col[8]) {
    // The rounds here gather columns instead: a joins 2, b joins 4, and the last step joins 8,
    // which is a whole row.
    __m128i a[8], b[8];
#pragma GCC unroll 8
    for (int k = 0; k < 4; k++) {
        a[2 * k] = _mm_unpacklo_epi8(col[2 * k], col[2 * k + 1]);      // rows 0-7 of columns 2k, 2k+1
        a[2 * k + 1] = _mm_unpackhi_epi8(col[2 * k], col[2 * k + 1]);  // rows 8-15
    }
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++)
#pragma GCC unroll 8
        for (int j = 0; j < 2; j++) {
            // columns 4j..4j+3 of rows 8h..8h+7
            b[4 * h + 2 * j] = _mm_unpacklo_epi16(a[4 * j + h], a[4 * j + 2 + h]);
            b[4 * h + 2 * j + 1] = _mm_unpackhi_epi16(a[4 * j + h], a[4 * j + 2 + h]);
        }
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++)
#pragma GCC unroll 8
        for (int k = 0; k < 2; k++) {
            // Joining columns 0-3 with 4-7 gives two complete rows per register. h picks the upper
            // or lower eight rows and k a group of four within them: h = 1, k = 1 writes rows
            // 12..15.
            __m128i lo = _mm_unpacklo_epi32(b[4 * h + k], b[4 * h + 2 + k]);
            __m128i hi = _mm_unpackhi_epi32(b[4 * h + k], b[4 * h + 2 + k]);
            uint8_t *row = pix + (8 * h + 4 * k) * stride;
            _mm_storel_epi64((__m128i *)row, lo);
            _mm_storel_epi64((__m128i *)(row + stride), _mm_srli_si128(lo, 8));
            _mm_storel_epi64((__m128i *)(row + 2 * stride), hi);
            _mm_storel_epi64((__m128i *)(row + 3 * stride), _mm_srli_si128(hi, 8));
        }
}

// Four columns of 16 bytes (p1 p0 q0 q1) back to 16 rows of 4 bytes at pix.
static inline void transpose_store_4x16(uint8_t *pix, int stride, __m128i c0, __m128i c1, __m128i c2, __m128i c3) {
    __m128i a[2] = {_mm_unpacklo_epi8(c0, c1), _mm_unpackhi_epi8(c0, c1)};
    __m128i b[2] = {_mm_unpacklo_epi8(c2, c3), _mm_unpackhi_epi8(c2, c3)};
#pragma GCC unroll 8
    for (int h = 0; h < 2; h++) {
        // Each dword is now one finished row p1 p0 q0 q1, with rows 8h..8h+3 in lo and the next
        // four in hi. The loop stores the lowest dword and shifts the next one down.
        __m128i lo = _mm_unpacklo_epi16(a[h], b[h]);
        __m128i hi = _mm_unpackhi_epi16(a[h], b[h]);
        uint8_t *row = pix + 8 * h * stride;
#pragma GCC unroll 8
        for (int i = 0; i < 4; i++) {
            store4(row + i * stride, lo);
            store4(row + (4 + i) * stride, hi);
            lo = _mm_srli_si128(lo, 4);
            hi = _mm_srli_si128(hi, 4);
        }
    }
}

// 8 rows of U/V pairs p1 p0 q0 q1 (8 bytes at pix - 4) to four 16-byte registers.
static inline void load_transpose_chroma(const uint8_t *pix, int stride, __m128i &p1, __m128i &p0, __m128i &q0,
                                         __m128i &q1) {
    // Interleaving by 16 bits keeps each U/V pair together. Every output register then holds one
    // pair from each of the 8 rows, the layout a horizontal edge has in memory, so the same chroma
    // cores serve both directions.
    __m128i a[4], b[4];
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++)
        a[i] = _mm_unpacklo_epi16(load8(pix + 2 * i * stride), load8(pix + (2 * i + 1) * stride));
    b[0] = _mm_unpacklo_epi32(a[0], a[1]);  // pairs 0,1 of rows 0-3
    b[1] = _mm_unpackhi_epi32(a[0], a[1]);  // pairs 2,3 of rows 0-3
    b[2] = _mm_unpacklo_epi32(a[2], a[3]);
    b[3] = _mm_unpackhi_epi32(a[2], a[3]);
    p1 = _mm_unpacklo_epi64(b[0], b[2]);
    p0 = _mm_unpackhi_epi64(b[0], b[2]);
    q0 = _mm_unpacklo_epi64(b[1], b[3]);
    q1 = _mm_unpackhi_epi64(b[1], b[3]);
}

// p0 and q0 pairs back to the 8 rows (4 bytes at pix - 2).
static inline void store_transpose_chroma(uint8_t *pix, int stride, __m128i p0, __m128i q0) {
    // Each dword is one row's p0 pair followed by its q0 pair. p1 and q1 are not written, as the
    // chroma cores leave them unchanged.
    __m128i lo = _mm_unpacklo_epi16(p0, q0);
    __m128i hi = _mm_unpackhi_epi16(p0, q0);
#pragma GCC unroll 8
    for (int i = 0; i < 4; i++) {
        store4(pix + i * stride, lo);
        store4(pix + (4 + i) * stride, hi);
        lo = _mm_srli_si128(lo, 4);
        hi = _mm_srli_si128(hi, 4);
    }
}

}  // namespace

// The MMX-class kernel: the same compares, unaligned stores.
void deblock_strength_mmx2(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    strength<false>(nnz, ref, mv, bs, mvy_limit, bframe);
}

void deblock_strength_sse2(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                           uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    strength<true>(nnz, ref, mv, bs, mvy_limit, bframe);
}

// pix is the first row below the edge, so three rows on either side must be readable. p2 and q2
// only steer the filter and are not stored.
void deblock_luma_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    __m128i p2 = load16(pix - 3 * stride), p1 = load16(pix - 2 * stride), p0 = load16(pix - stride);
    __m128i q0 = load16(pix), q1 = load16(pix + stride), q2 = load16(pix + 2 * stride);
    luma_core(p2, p1, p0, q0, q1, q2, thresh(alpha), thresh(beta), segment_bounds(tc0));
    store16(pix - 2 * stride, p1);
    store16(pix - stride, p0);
    store16(pix, q0);
    store16(pix + stride, q1);
}

// pix is the first column right of the edge. Eight columns are loaded from pix - 4, though the
// outermost two go unused, and only the four that can change are written, from pix - 2.
void deblock_luma_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    __m128i c[8];
    load_transpose_16x8(pix - 4, stride, c);
    luma_core(c[1], c[2], c[3], c[4], c[5], c[6], thresh(alpha), thresh(beta), segment_bounds(tc0));
    transpose_store_4x16(pix - 2, stride, c[2], c[3], c[4], c[5]);
}

// Reads four rows on either side and writes three, since p3 and q3 are inputs only.
void deblock_luma_intra_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    __m128i p3 = load16(pix - 4 * stride), p2 = load16(pix - 3 * stride), p1 = load16(pix - 2 * stride);
    __m128i p0 = load16(pix - stride), q0 = load16(pix), q1 = load16(pix + stride);
    __m128i q2 = load16(pix + 2 * stride), q3 = load16(pix + 3 * stride);
    luma_intra_core(p3, p2, p1, p0, q0, q1, q2, q3, alpha, thresh(alpha), thresh(beta));
    store16(pix - 3 * stride, p2);
    store16(pix - 2 * stride, p1);
    store16(pix - stride, p0);
    store16(pix, q0);
    store16(pix + stride, q1);
    store16(pix + 2 * stride, q2);
}

// Six columns can change, so full 8-byte rows go back; the outer columns c[0] and c[7] are
// rewritten with the values just loaded.
void deblock_luma_intra_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    __m128i c[8];
    load_transpose_16x8(pix - 4, stride, c);
    luma_intra_core(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], alpha, thresh(alpha), thresh(beta));
    transpose_store_8x16(pix - 4, stride, c);
}

// The 16 bytes of a row are filtered alike, whichever plane they belong to, so interleaved U and V
// need no separation. Only the rows touching the edge are written.
void deblock_chroma_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    __m128i p1 = load16(pix - 2 * stride), p0 = load16(pix - stride);
    __m128i q0 = load16(pix), q1 = load16(pix + stride);
    chroma_core(p1, p0, q0, q1, thresh(alpha), thresh(beta), segment_bounds(tc));
    store16(pix - stride, p0);
    store16(pix, q0);
}

// Covers 8 rows, so each tc entry governs two of them. The offsets are in bytes: pix - 4 is two
// U/V pairs left of the edge and pix - 2 is one.
void deblock_chroma_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    __m128i p1, p0, q0, q1;
    load_transpose_chroma(pix - 4, stride, p1, p0, q0, q1);
    chroma_core(p1, p0, q0, q1, thresh(alpha), thresh(beta), segment_bounds(tc));
    store_transpose_chroma(pix - 2, stride, p0, q0);
}

// Takes no bounds: every line that passes the alpha and beta tests gets the fixed 3-tap result.
void deblock_chroma_intra_hedge_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    __m128i p1 = load16(pix - 2 * stride), p0 = load16(pix - stride);
    __m128i q0 = load16(pix), q1 = load16(pix + stride);
    chroma_intra_core(p1, p0, q0, q1, thresh(alpha), thresh(beta));
    store16(pix - stride, p0);
    store16(pix, q0);
}

void deblock_chroma_intra_vedge_sse2(uint8_t *pix, int stride, int alpha, int beta) {
    __m128i p1, p0, q0, q1;
    load_transpose_chroma(pix - 4, stride, p1, p0, q0, q1);
    chroma_intra_core(p1, p0, q0, q1, thresh(alpha), thresh(beta));
    store_transpose_chroma(pix - 2, stride, p0, q0);
}

}  // namespace zelk
