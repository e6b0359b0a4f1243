// SSE2 motion-compensation kernels: luma prediction drivers, chroma prediction,
// two-source averages (plain and cache-line split), block copies and bi-prediction
// averages. The "mmx"/"mmx2" kernels use only the low 64 bits of SSE2 registers.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/mc_predict.h"

namespace zelk {

namespace {

// Going through memcpy allows any alignment and reads exactly four bytes. The upper 96 bits of the
// register come back as zero.
static inline __m128i load4(const uint8_t *p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Writes only the low four bytes of the register, so callers may leave anything in the lanes above
// them.
static inline void store4(uint8_t *p, __m128i v) {
    int32_t x = _mm_cvtsi128_si32(v);
    memcpy(p, &x, 4);
}

// Reads eight bytes at any alignment and zeroes the upper half. This is how the 64-bit kernels
// work in SSE2 registers without touching bytes beyond the group.
static inline __m128i load8(const uint8_t *p) {
    return _mm_loadl_epi64((const __m128i *)p);
}

static inline void store8(uint8_t *p, __m128i v) {
    _mm_storel_epi64((__m128i *)p, v);
}

// The unaligned form is needed because motion vectors can place a source at any byte address. The
// aligned load would fault there.
static inline __m128i load16(const uint8_t *p) {
    return _mm_loadu_si128((const __m128i *)p);
}

static inline void store16(uint8_t *p, __m128i v) {
    _mm_storeu_si128((__m128i *)p, v);
}

// ---- Two-source averages ----

template <int W>
static inline void avg2_halves(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2,
                               int height) {
    // W is split into groups of eight bytes plus one optional group of four. For W = 20 the inner
    // loop runs at x = 0 and 8, leaves x = 16, and the W & 4 step covers bytes 16 to 19. Exactly W
    // bytes are read and written per row, and a height of zero or less does nothing. Both sources
    // advance by the same src_stride.
    for (int y = 0; y < height; y++) {
        int x = 0;
        for (; x + 8 <= W; x += 8)
            store8(dst + x, _mm_avg_epu8(load8(src1 + x), load8(src2 + x)));
        if (W & 4)
            store4(dst + x, _mm_avg_epu8(load4(src1 + x), load4(src2 + x)));
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

// _mm_avg_epu8 rounds halves up, (a + b + 1) >> 1, so 10 and 13 give 12. The same instruction
// serves all the averages here, which keeps the results identical whichever kernel a table
// selects.
static inline void avg2_row16(uint8_t *dst, const uint8_t *src1, const uint8_t *src2) {
    store16(dst, _mm_avg_epu8(load16(src1), load16(src2)));
}

// Sixteen bytes and then four, so nothing past column 19 is read or written.
static inline void avg2_row20(uint8_t *dst, const uint8_t *src1, const uint8_t *src2) {
    avg2_row16(dst, src1, src2);
    store4(dst + 16, _mm_avg_epu8(load4(src1 + 16), load4(src2 + 16)));
}

// The 8 bytes at p rebuilt from the two aligned 8-byte words that hold them.
static inline __m128i load8_split(const uint8_t *p) {
    // With p three bytes past an 8-byte boundary, lo shifts right by 24 bits and supplies result
    // bytes 0 to 4, while hi shifts left by 40 bits and supplies bytes 5 to 7. Both words are read
    // whatever mis is, so the access can extend up to seven bytes before p and up to eight bytes
    // after the requested ones.
    uintptr_t mis = (uintptr_t)p & 7;
    const uint8_t *base = p - mis;
    __m128i lo = _mm_loadl_epi64((const __m128i *)base);
    __m128i hi = _mm_loadl_epi64((const __m128i *)(base + 8));
    lo = _mm_srl_epi64(lo, _mm_cvtsi32_si128((int)(8 * mis)));
    hi = _mm_sll_epi64(hi, _mm_cvtsi32_si128((int)(64 - 8 * mis)));  // shift 64 clears
    return _mm_or_si128(lo, hi);
}

// Gives the same pixels as avg2_halves<W>, but each load is an aligned 8-byte word and so can't
// straddle a 64-byte cache line. The extra shifts and loads only pay off when straddling is
// likely, which is why the cache64 entry points test the address first.
template <int W>
static inline void avg2_split(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    for (int y = 0; y < height; y++) {
        int x = 0;
        for (; x + 8 <= W; x += 8)
            store8(dst + x, _mm_avg_epu8(load8_split(src1 + x), load8_split(src2 + x)));
        // The rebuilt operands hold eight bytes here, but only the low four averages are stored,
        // so the destination isn't touched past column W - 1.
        if (W & 4)
            store4(dst + x, _mm_avg_epu8(load8_split(src1 + x), load8_split(src2 + x)));
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

// ---- Chroma ----

// Four U and four V samples of one row from 16-bit interleaved results.
static inline void chroma_store4(uint8_t *dst_u, uint8_t *dst_v, __m128i r16) {
    __m128i b = _mm_packus_epi16(r16, r16);  // U0 V0 U1 V1 U2 V2 U3 V3
    const __m128i lo = _mm_set1_epi16(0x00ff);
    // Masking keeps the U byte of each 16-bit pair, and packing then closes the gaps, leaving U0
    // to U3 in the low four bytes. The second operand only fills the upper half, which store4
    // ignores.
    __m128i u = _mm_packus_epi16(_mm_and_si128(b, lo), lo);
    // Shifting each pair right by eight bits drops U and moves V into its place, ready for the
    // same packing.
    __m128i v = _mm_packus_epi16(_mm_srli_epi16(b, 8), lo);
    store4(dst_u, u);
    store4(dst_v, v);
}

// Bilinear filter for four interleaved U/V pairs, with p the upper row and n the lower one. The
// right-hand neighbour of a sample is two bytes away, because the byte next to it belongs to the
// other plane. Ten bytes of each row are read, and the lower row is read even when its weights are
// zero.
static inline __m128i chroma_row8(const uint8_t *p, const uint8_t *n, __m128i wa, __m128i wb, __m128i wc,
                                  __m128i wd) {
    const __m128i z = _mm_setzero_si128();
    __m128i s = _mm_mullo_epi16(_mm_unpacklo_epi8(load8(p), z), wa);
    s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load8(p + 2), z), wb));
    s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load8(n), z), wc));
    s = _mm_add_epi16(s, _mm_mullo_epi16(_mm_unpacklo_epi8(load8(n + 2), z), wd));
    // Adding 32 before the shift rounds the division by 64 to nearest. The four weights sum to 64,
    // so the largest total is 255 * 64 + 32 = 16352, which fits a 16-bit lane. With weights 15, 9,
    // 25, 15 and samples 10, 20, 30, 40 the total is 1680, and 1712 >> 6 gives 26.
    return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
}

// Each register repeats one weight in all eight lanes: a for the sample itself, b for its right
// neighbour, c for the one below and d for the one below right.
struct chroma_weights {
    __m128i a, b, c, d;
};

// Splits the vector into a whole-sample step, returned as an adjusted source pointer, and a
// fraction in eighths, stored as weights. The callers must filter from the returned pointer, since
// the weights alone don't hold the whole part.
static inline uint8_t *chroma_setup(uint8_t *src, int src_stride, int mvx, int mvy, chroma_weights *cw) {
    // The mask pairs with the arithmetic shift below to handle negative vectors: mvx = -3 gives a
    // whole step of -1 and dx = 5, and -1 + 5/8 is -3/8.
    int dx = mvx & 7;
    int dy = mvy & 7;
    // For dx = 3 and dy = 5 the weights are 15, 9, 25 and 15. They sum to 64 for every fraction,
    // so a flat area passes through unchanged.
    cw->a = _mm_set1_epi16((int16_t)((8 - dx) * (8 - dy)));
    cw->b = _mm_set1_epi16((int16_t)(dx * (8 - dy)));
    cw->c = _mm_set1_epi16((int16_t)((8 - dx) * dy));
    cw->d = _mm_set1_epi16((int16_t)(dx * dy));
    // The horizontal step is doubled because one chroma position occupies a U byte and a V byte.
    // The cast to ptrdiff_t makes the row offset multiply at pointer width.
    return src + (ptrdiff_t)(mvy >> 3) * src_stride + (mvx >> 3) * 2;
}

// 2x2 (both planes): the two output rows side by side in one register, from the three
// source rows they read (6 bytes each).
static void chroma_mc_2x2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, const uint8_t *src, int src_stride,
                          const chroma_weights &cw) {
    const __m128i z = _mm_setzero_si128();
    // r1 is both the lower row for the first output row and the upper row for the second, so three
    // source rows are enough.
    const uint8_t *r1 = src + src_stride, *r2 = r1 + src_stride;
    // Puts two U/V pairs from p in the low four lanes and two from q in the high four, widened to
    // 16 bits. One multiply then filters both output rows.
    auto rows = [&](const uint8_t *p, const uint8_t *q) {
        return _mm_unpacklo_epi8(_mm_unpacklo_epi32(load4(p), load4(q)), z);
    };
    __m128i s = _mm_mullo_epi16(rows(src, r1), cw.a);
    s = _mm_add_epi16(s, _mm_mullo_epi16(rows(src + 2, r1 + 2), cw.b));
    s = _mm_add_epi16(s, _mm_mullo_epi16(rows(r1, r2), cw.c));
    s = _mm_add_epi16(s, _mm_mullo_epi16(rows(r1 + 2, r2 + 2), cw.d));
    s = _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
    // Bytes U0 V0 U1 V1 of row 0, then of row 1; U and V split to U0 U1 U0' U1'.
    const __m128i b = _mm_packus_epi16(s, z);
    // The low 16 bits of each word hold the two samples of the first row and the high 16 bits
    // those of the second, so the halves can be written separately one stride apart.
    const uint32_t u = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(_mm_and_si128(b, _mm_set1_epi16(0x00ff)), z));
    const uint32_t v = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(_mm_srli_epi16(b, 8), z));
    const uint16_t u0 = (uint16_t)u, u1 = (uint16_t)(u >> 16), v0 = (uint16_t)v, v1 = (uint16_t)(v >> 16);
    // Two-byte copies keep the write inside the 2-wide block and work at any destination
    // alignment.
    memcpy(dst_u, &u0, 2);
    memcpy(dst_u + dst_stride, &u1, 2);
    memcpy(dst_v, &v0, 2);
    memcpy(dst_v + dst_stride, &v1, 2);
}

// 64-bit groups: four samples per plane per step; width 2 as 2x2 blocks.
static void chroma_mc_halves(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                             int mvy, int width, int height) {
    chroma_weights cw;
    src = chroma_setup(src, src_stride, mvx, mvy, &cw);
    if (width == 2) {
        // Each call to chroma_mc_2x2 writes two rows, so height has to be even for this width.
        for (int y = 0; y < height; y += 2) {
            chroma_mc_2x2(dst_u, dst_v, dst_stride, src, src_stride, cw);
            src += 2 * src_stride;
            dst_u += 2 * dst_stride;
            dst_v += 2 * dst_stride;
        }
        return;
    }
    for (int y = 0; y < height; y++) {
        // Widths other than 2 must be multiples of four, because each step writes four samples to
        // each plane. One source row below the block is also read.
        for (int x = 0; x < width; x += 4)
            chroma_store4(dst_u + x, dst_v + x, chroma_row8(src + 2 * x, src + src_stride + 2 * x, cw.a, cw.b, cw.c, cw.d));
        src += src_stride;
        dst_u += dst_stride;
        dst_v += dst_stride;
    }
}

// Sends width 2 to the 64-bit version, handles width 4 with half registers, and treats any other
// width as 8. Its caller must therefore pass only 2, 4 or 8.
static void chroma_mc_full(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                           int mvy, int width, int height) {
    // This test has to come before chroma_setup. The called function applies the vector itself, so
    // passing it an already adjusted src would apply the whole-sample step twice.
    if (width == 2) {
        chroma_mc_halves(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
        return;
    }
    chroma_weights cw;
    src = chroma_setup(src, src_stride, mvx, mvy, &cw);
    if (width == 4) {
        for (int y = 0; y < height; y++) {
            chroma_store4(dst_u, dst_v, chroma_row8(src, src + src_stride, cw.a, cw.b, cw.c, cw.d));
            src += src_stride;
            dst_u += dst_stride;
            dst_v += dst_stride;
        }
        return;
    }
    const __m128i z = _mm_setzero_si128();
    const __m128i r32 = _mm_set1_epi16(32);
    const __m128i lo = _mm_set1_epi16(0x00ff);
    // p0 and p1 hold the upper row at offsets 0 and 2. Loading them before the loop lets each
    // source row be fetched just once, first as the lower row and then as the upper row of the
    // next pass.
    __m128i p0 = load16(src);
    __m128i p1 = load16(src + 2);
    for (int y = 0; y < height; y++) {
        const uint8_t *n = src + src_stride;
        __m128i n0 = load16(n);
        __m128i n1 = load16(n + 2);
        // sl collects the first four U/V pairs and sh the last four. Both halves go through the
        // same four weighted terms, since sixteen widened bytes don't fit one register.
        __m128i sl = _mm_mullo_epi16(_mm_unpacklo_epi8(p0, z), cw.a);
        __m128i sh = _mm_mullo_epi16(_mm_unpackhi_epi8(p0, z), cw.a);
        sl = _mm_add_epi16(sl, _mm_mullo_epi16(_mm_unpacklo_epi8(p1, z), cw.b));
        sh = _mm_add_epi16(sh, _mm_mullo_epi16(_mm_unpackhi_epi8(p1, z), cw.b));
        sl = _mm_add_epi16(sl, _mm_mullo_epi16(_mm_unpacklo_epi8(n0, z), cw.c));
        sh = _mm_add_epi16(sh, _mm_mullo_epi16(_mm_unpackhi_epi8(n0, z), cw.c));
        sl = _mm_add_epi16(sl, _mm_mullo_epi16(_mm_unpacklo_epi8(n1, z), cw.d));
        sh = _mm_add_epi16(sh, _mm_mullo_epi16(_mm_unpackhi_epi8(n1, z), cw.d));
        sl = _mm_srli_epi16(_mm_add_epi16(sl, r32), 6);
        sh = _mm_srli_epi16(_mm_add_epi16(sh, r32), 6);
        // Packing low before high restores the interleaved order, so the mask and shift below can
        // separate the planes for eight samples at once.
        __m128i b = _mm_packus_epi16(sl, sh);  // U0 V0 .. U7 V7
        store8(dst_u, _mm_packus_epi16(_mm_and_si128(b, lo), z));
        store8(dst_v, _mm_packus_epi16(_mm_srli_epi16(b, 8), z));
        // The lower row becomes the upper row of the next pass. This has to stay in step with src
        // moving to n, or the filter would mix rows that aren't adjacent.
        p0 = n0;
        p1 = n1;
        src = (uint8_t *)n;
        dst_u += dst_stride;
        dst_v += dst_stride;
    }
}

// ---- Bi-prediction averages ----

static inline __m128i bipred_lanes(__m128i a, __m128i b, __m128i wa, __m128i wb) {
    const __m128i z = _mm_setzero_si128();
    // The first source gets wa and the second wb, and callers set wb to 64 - weight so that the
    // pair sums to 64. A weight outside 0 to 64 makes one of them negative, hence the signed
    // arithmetic. For weights from -64 to 128 the total peaks at 255 * 128 + 32 = 32672 and still
    // fits a signed lane.
    __m128i s = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), wa),
                              _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), wb));
    // The arithmetic shift keeps negative totals negative, so the caller's unsigned pack clamps
    // them to 0. At the other end, weight 128 with samples 200 and 50 gives 22432 >> 6 = 350,
    // which the pack limits to 255.
    return _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(32)), 6);
}

// 64-bit groups; 4-wide blocks use 4-byte loads and stores.
template <int W, int H>
static void bipred_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                        int weight) {
    // Equal weights reduce to a plain average: (32a + 32b + 32) >> 6 equals (a + b + 1) >> 1.
    // Samples 10 and 13 give 12 either way, so this shortcut changes speed and not output.
    if (weight == 32) {
        for (int y = 0; y < H; y++) {
            if (W == 4) {
                store4(dst, _mm_avg_epu8(load4(src1), load4(src2)));
            } else {
                for (int x = 0; x < W; x += 8)
                    store8(dst + x, _mm_avg_epu8(load8(src1 + x), load8(src2 + x)));
            }
            dst += dst_stride;
            src1 += stride1;
            src2 += stride2;
        }
        return;
    }
    const __m128i wa = _mm_set1_epi16((int16_t)weight);
    // The second weight is derived from the first, so weight = 64 reproduces src1 and weight = 0
    // reproduces src2.
    const __m128i wb = _mm_set1_epi16((int16_t)(64 - weight));
    for (int y = 0; y < H; y++) {
        if (W == 4) {
            __m128i r = bipred_lanes(load4(src1), load4(src2), wa, wb);
            // r is packed with itself only to fill the register. The low four bytes are the ones
            // stored.
            store4(dst, _mm_packus_epi16(r, r));
        } else {
            for (int x = 0; x < W; x += 8) {
                __m128i r = bipred_lanes(load8(src1 + x), load8(src2 + x), wa, wb);
                store8(dst + x, _mm_packus_epi16(r, r));
            }
        }
        dst += dst_stride;
        src1 += stride1;
        src2 += stride2;
    }
}

// Handles widths 16 and 8 only, because the weighted path loads and stores eight bytes for any W
// other than 16. The 4-wide sizes belong to bipred_mmx2.
template <int W, int H>
static void bipred_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int stride1, uint8_t *src2, int stride2,
                        int weight) {
    if (weight == 32) {
        // ORing the address with the stride tests both at once. If the low four bits of both are
        // clear, every row of src2 is 16-byte aligned, as _mm_load_si128 requires. Testing the
        // address alone would cover only the first row.
        if (W == 16 && !(((uintptr_t)src2 | (uintptr_t)stride2) & 15)) {
            for (int y = 0; y < H; y++) {
                store16(dst, _mm_avg_epu8(load16(src1), _mm_load_si128((const __m128i *)src2)));
                dst += dst_stride;
                src1 += stride1;
                src2 += stride2;
            }
            return;
        }
        // Unaligned 16-wide blocks and all 8-wide ones end up here. The constant 32 selects the
        // plain-average branch of the callee.
        bipred_mmx2<W, H>(dst, dst_stride, src1, stride1, src2, stride2, 32);
        return;
    }
    const __m128i z = _mm_setzero_si128();
    const __m128i wa = _mm_set1_epi16((int16_t)weight);
    const __m128i wb = _mm_set1_epi16((int16_t)(64 - weight));
    const __m128i r32 = _mm_set1_epi16(32);
    for (int y = 0; y < H; y++) {
        // W is a template constant, so this test is settled at compile time for each
        // instantiation.
        if (W == 16) {
            __m128i a = load16(src1);
            __m128i b = load16(src2);
            __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), wa),
                                       _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), wb));
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, z), wa),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(b, z), wb));
            lo = _mm_srai_epi16(_mm_add_epi16(lo, r32), 6);
            hi = _mm_srai_epi16(_mm_add_epi16(hi, r32), 6);
            store16(dst, _mm_packus_epi16(lo, hi));
        } else {
            __m128i r = bipred_lanes(load8(src1), load8(src2), wa, wb);
            store8(dst, _mm_packus_epi16(r, r));
        }
        dst += dst_stride;
        src1 += stride1;
        src2 += stride2;
    }
}

// ---- Luma prediction driver over one level's average, copy and weighting tables ----

template <const mc_avg2_fn *AVG, const mc_copy_fn *COPY>
static void luma_mc_t(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                      int height, const zelk_weight *w) {
    // q packs the quarter-sample fractions into 0 to 15, vertical in the upper two bits and
    // horizontal in the lower two. It indexes both plane tables.
    int q = ((mvy & 3) << 2) + (mvx & 3);
    // The arithmetic shifts round down, matching the masks above. For mvx = 7 and mvy = -1 the
    // whole steps are 1 and -1, both fractions are 3 and q is 15.
    ptrdiff_t offset = (ptrdiff_t)(mvy >> 2) * src_stride + (mvx >> 2);
    // A vertical fraction of 3 lies nearer to the next row, so the first source moves down one. In
    // the example above that cancels the -1 row step.
    uint8_t *src1 = src[qpel_first_plane[q]] + offset + ((mvy & 3) == 3) * src_stride;
    // Bits 0 and 2 of q are the low bits of the two fractions, so the test is true when either is
    // an odd quarter. Those positions are the average of two planes. For q = 0, 2, 8 or 10, one
    // plane already holds the samples.
    if (q & 5) {
        // The second source makes the matching move horizontally: a fraction of 3 takes the sample
        // one column to the right.
        uint8_t *src2 = src[qpel_second_plane[q]] + offset + ((mvx & 3) == 3);
        // Every table's 4-wide average is the same; inline, it saves a call on the smallest blocks.
        if (width == 4)
            avg2_halves<4>(dst, dst_stride, src1, src_stride, src2, height);
        else
            AVG[width >> 2](dst, dst_stride, src1, src_stride, src2, height);
        // Weighting runs in place on dst and has to follow the average, as it applies to the
        // finished prediction. w itself must not be null. A null weight_functions is what means no
        // weighting.
        if (w->weight_functions)
            w->weight_functions[width >> 2](dst, dst_stride, dst, dst_stride, w, height);
    } else if (w->weight_functions) {
        // With a single source, the weighting function reads the plane directly and writes dst, so
        // no separate copy is needed.
        w->weight_functions[width >> 2](dst, dst_stride, src1, src_stride, w, height);
    } else {
        // The copy tables have entries only for widths 4, 8 and 16, so an unweighted single-plane
        // block of another width must not reach this call.
        COPY[width >> 2](dst, dst_stride, src1, src_stride, height);
    }
}

// Chooses sources as luma_mc_t does, but avoids the copy: when one unweighted plane is enough, it
// returns a pointer into that plane. The caller must read through the returned pointer and the
// stride left in *dst_stride, as dst may be untouched.
template <const mc_avg2_fn *AVG>
static uint8_t *luma_mc_pointer_t(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                                  int width, int height, const zelk_weight *w) {
    int q = ((mvy & 3) << 2) + (mvx & 3);
    ptrdiff_t offset = (ptrdiff_t)(mvy >> 2) * src_stride + (mvx >> 2);
    uint8_t *src1 = src[qpel_first_plane[q]] + offset + ((mvy & 3) == 3) * src_stride;
    if (q & 5) {
        uint8_t *src2 = src[qpel_second_plane[q]] + offset + ((mvx & 3) == 3);
        AVG[width >> 2](dst, *dst_stride, src1, src_stride, src2, height);
        if (w->weight_functions)
            w->weight_functions[width >> 2](dst, *dst_stride, dst, *dst_stride, w, height);
        // The prediction was built in dst, so the stride passed in remains valid and isn't
        // changed.
        return dst;
    }
    if (w->weight_functions) {
        w->weight_functions[width >> 2](dst, *dst_stride, src1, src_stride, w, height);
        return dst;
    }
    *dst_stride = src_stride;
    // The result aliases the source plane, so it's valid only as long as that plane is, and
    // writing through it would alter the reference. *dst_stride now describes the plane and must
    // be set again before the variable is reused for dst.
    return src1;
}

}  // namespace

// ---- Two-source averages ----

void avg2_w4_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    avg2_halves<4>(dst, dst_stride, src1, src_stride, src2, height);
}
void avg2_w8_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    avg2_halves<8>(dst, dst_stride, src1, src_stride, src2, height);
}
void avg2_w12_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    avg2_halves<12>(dst, dst_stride, src1, src_stride, src2, height);
}
void avg2_w16_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    avg2_halves<16>(dst, dst_stride, src1, src_stride, src2, height);
}
void avg2_w20_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    avg2_halves<20>(dst, dst_stride, src1, src_stride, src2, height);
}

// Works on two rows per pass, so height must be even. It also serves 12-wide blocks through the
// tables and then writes columns 12 to 15 as well, which the destination needs room for.
void avg2_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    for (int y = 0; y < height; y += 2) {
        avg2_row16(dst, src1, src2);
        avg2_row16(dst + dst_stride, src1 + src_stride, src2 + src_stride);
        dst += 2 * dst_stride;
        src1 += 2 * src_stride;
        src2 += 2 * src_stride;
    }
}

// Takes one row per pass, so odd heights are handled exactly.
void avg2_w20_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    for (int y = 0; y < height; y++) {
        avg2_row20(dst, src1, src2);
        dst += dst_stride;
        src1 += src_stride;
        src2 += src_stride;
    }
}

// Unaligned operands throughout; its own entry point for the misaligned-SSE table.
void avg2_w20_misalign_sse2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2,
                            int height) {
    for (int y = 0; y < height; y += 2) {
        avg2_row20(dst, src1, src2);
        avg2_row20(dst + dst_stride, src1 + src_stride, src2 + src_stride);
        dst += 2 * dst_stride;
        src1 += 2 * src_stride;
        src2 += 2 * src_stride;
    }
}

// An 8-byte read starting at line offset 56 ends on byte 63, the last in the line, while offset 57
// would cross. Only the first row of src1 is tested. Both branches give the same pixels, so a
// crossing elsewhere costs time but not correctness.
void avg2_w8_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    if (((uintptr_t)src1 & 63) <= 56)
        avg2_halves<8>(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2_split<8>(dst, dst_stride, src1, src_stride, src2, height);
}
// The limit is 64 - 16 = 48, the last offset at which a 16-byte row stays inside one cache line.
void avg2_w16_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    if (((uintptr_t)src1 & 63) <= 48)
        avg2_w16_sse2(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2_split<16>(dst, dst_stride, src1, src_stride, src2, height);
}
// The limit is 64 - 20 = 44 for a 20-byte row.
void avg2_w20_cache64_mmx2(uint8_t *dst, int dst_stride, uint8_t *src1, int src_stride, uint8_t *src2, int height) {
    if (((uintptr_t)src1 & 63) <= 44)
        avg2_w20_sse2(dst, dst_stride, src1, src_stride, src2, height);
    else
        avg2_split<20>(dst, dst_stride, src1, src_stride, src2, height);
}

// ---- Copies ----

void copy_w4_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height) {
    // Rows are copied in pairs, so height must be even. The 8-wide copy and the SSE2 16-wide copy
    // work the same way.
    for (int y = 0; y < height; y += 2) {
        store4(dst, load4(src));
        store4(dst + dst_stride, load4(src + src_stride));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}
void copy_w8_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height) {
    for (int y = 0; y < height; y += 2) {
        store8(dst, load8(src));
        store8(dst + dst_stride, load8(src + src_stride));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}
// Two 8-byte moves per row, one row per pass, so any height works.
void copy_w16_mmx(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height) {
    for (int y = 0; y < height; y++) {
        store8(dst, load8(src));
        store8(dst + 8, load8(src + 8));
        dst += dst_stride;
        src += src_stride;
    }
}
void copy_w16_sse2(uint8_t *dst, int dst_stride, uint8_t *src, int src_stride, int height) {
    for (int y = 0; y < height; y += 2) {
        store16(dst, load16(src));
        store16(dst + dst_stride, load16(src + src_stride));
        dst += 2 * dst_stride;
        src += 2 * src_stride;
    }
}

// ---- Tables ----

const mc_avg2_fn source_avg_by_width_mmx2[MC_WIDTH_TABLE_SIZE] = {
    nullptr, avg2_w4_mmx2, avg2_w8_mmx2, avg2_w12_mmx2, avg2_w16_mmx2, avg2_w20_mmx2, nullptr, nullptr,
};
// Tables are indexed by width >> 2, so 4 is entry 1 and 20 is entry 5, and the null entries mark
// widths that mustn't be requested. Width 12 uses the 16-wide kernel here, unlike the MMX2 table,
// whose 12-wide kernel writes exactly twelve columns.
const mc_avg2_fn source_avg_by_width_sse2[MC_WIDTH_TABLE_SIZE] = {
    nullptr, avg2_w4_mmx2, avg2_w8_mmx2, avg2_w16_sse2, avg2_w16_sse2, avg2_w20_sse2, nullptr, nullptr,
};
// Differs from the SSE2 table only at width 20.
const mc_avg2_fn source_avg_by_width_misalign_sse2[MC_WIDTH_TABLE_SIZE] = {
    nullptr, avg2_w4_mmx2, avg2_w8_mmx2, avg2_w16_sse2, avg2_w16_sse2, avg2_w20_misalign_sse2, nullptr, nullptr,
};
// Width 4 keeps the plain kernel, and the wider entries choose between whole and split loads by
// address at run time.
const mc_avg2_fn source_avg_by_width_cache64_sse2[MC_WIDTH_TABLE_SIZE] = {
    nullptr,         avg2_w4_mmx2,          avg2_w8_cache64_mmx2, avg2_w16_cache64_mmx2, avg2_w16_cache64_mmx2,
    avg2_w20_cache64_mmx2, nullptr, nullptr,
};
// Only the 16-wide entry is the SSSE3 kernel. Width 12 stays with the kernel used in the table
// above.
const mc_avg2_fn source_avg_by_width_cache64_ssse3[MC_WIDTH_TABLE_SIZE] = {
    nullptr,         avg2_w4_mmx2,          avg2_w8_cache64_mmx2, avg2_w16_cache64_mmx2, avg2_w16_cache64_ssse3,
    avg2_w20_cache64_mmx2, nullptr, nullptr,
};
const mc_copy_fn source_copy_by_width_mmx[MC_WIDTH_TABLE_SIZE] = {
    nullptr, copy_w4_mmx, copy_w8_mmx, nullptr, copy_w16_mmx, nullptr, nullptr, nullptr,
};
const mc_copy_fn source_copy_by_width_sse2[MC_WIDTH_TABLE_SIZE] = {
    nullptr, copy_w4_mmx, copy_w8_mmx, nullptr, copy_w16_sse2, nullptr, nullptr, nullptr,
};

const mc_bipred_fn bipred_avg_mmx2[MC_BIPRED_SIZES] = {
    bipred_mmx2<16, 16>, bipred_mmx2<16, 8>, bipred_mmx2<8, 16>, bipred_mmx2<8, 8>, bipred_mmx2<8, 4>,
    bipred_mmx2<4, 8>,   bipred_mmx2<4, 4>,  bipred_mmx2<4, 2>,  nullptr,           nullptr,
};
// The 4-wide sizes are null, so whoever fills a dispatch table from this one has to take those
// entries from elsewhere, such as the MMX2 table.
const mc_bipred_fn bipred_avg_sse2[MC_BIPRED_SIZES] = {
    bipred_sse2<16, 16>, bipred_sse2<16, 8>, bipred_sse2<8, 16>, bipred_sse2<8, 8>, bipred_sse2<8, 4>,
    nullptr,             nullptr,            nullptr,            nullptr,           nullptr,
};

// ---- Luma and chroma prediction ----

void luma_mc_mmx2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                  int height, const zelk_weight *w) {
    // The tables are template arguments, so each entry point gets its own driver with the table
    // addresses fixed at compile time.
    luma_mc_t<source_avg_by_width_mmx2, source_copy_by_width_mmx>(dst, dst_stride, src, src_stride, mvx, mvy,
                                                                   width, height, w);
}
void luma_mc_sse2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy, int width,
                  int height, const zelk_weight *w) {
    luma_mc_t<source_avg_by_width_sse2, source_copy_by_width_sse2>(dst, dst_stride, src, src_stride, mvx, mvy,
                                                                    width, height, w);
}
void luma_mc_cache64_sse2(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                          int width, int height, const zelk_weight *w) {
    luma_mc_t<source_avg_by_width_cache64_sse2, source_copy_by_width_sse2>(dst, dst_stride, src, src_stride, mvx,
                                                                            mvy, width, height, w);
}
// The driver itself needs only SSE2; its table points at the SSSE3 16-wide kernel.
void luma_mc_cache64_ssse3(uint8_t *dst, int dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                           int width, int height, const zelk_weight *w) {
    luma_mc_t<source_avg_by_width_cache64_ssse3, source_copy_by_width_sse2>(dst, dst_stride, src, src_stride, mvx,
                                                                             mvy, width, height, w);
}

uint8_t *luma_mc_pointer_mmx2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                              int width, int height, const zelk_weight *w) {
    // Only an average table is bound, because the pointer driver never copies.
    return luma_mc_pointer_t<source_avg_by_width_mmx2>(dst, dst_stride, src, src_stride, mvx, mvy, width, height, w);
}
uint8_t *luma_mc_pointer_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx, int mvy,
                              int width, int height, const zelk_weight *w) {
    return luma_mc_pointer_t<source_avg_by_width_sse2>(dst, dst_stride, src, src_stride, mvx, mvy, width, height, w);
}
uint8_t *luma_mc_pointer_misalign_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                       int mvy, int width, int height, const zelk_weight *w) {
    return luma_mc_pointer_t<source_avg_by_width_misalign_sse2>(dst, dst_stride, src, src_stride, mvx, mvy, width,
                                                                height, w);
}
uint8_t *luma_mc_pointer_cache64_sse2(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                      int mvy, int width, int height, const zelk_weight *w) {
    return luma_mc_pointer_t<source_avg_by_width_cache64_sse2>(dst, dst_stride, src, src_stride, mvx, mvy, width,
                                                               height, w);
}
uint8_t *luma_mc_pointer_cache64_ssse3(uint8_t *dst, int *dst_stride, uint8_t *src[4], int src_stride, int mvx,
                                       int mvy, int width, int height, const zelk_weight *w) {
    return luma_mc_pointer_t<source_avg_by_width_cache64_ssse3>(dst, dst_stride, src, src_stride, mvx, mvy, width,
                                                                height, w);
}

// Accepts width 2 or any multiple of four, unlike the SSE2 entry points, which handle 2, 4 and 8.
void chroma_mc_mmx2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                    int width, int height) {
    chroma_mc_halves(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
}
void chroma_mc_sse2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx, int mvy,
                    int width, int height) {
    chroma_mc_full(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
}
// Same unaligned-operand code; its own entry point for the misaligned-SSE selection.
void chroma_mc_misalign_sse2(uint8_t *dst_u, uint8_t *dst_v, int dst_stride, uint8_t *src, int src_stride, int mvx,
                             int mvy, int width, int height) {
    chroma_mc_full(dst_u, dst_v, dst_stride, src, src_stride, mvx, mvy, width, height);
}

}  // namespace zelk
