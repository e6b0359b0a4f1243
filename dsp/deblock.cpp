// Portable deblocking filters, boundary strength and the deblocking table filler.
#include "dsp/deblock.h"

#include <cstdlib>

#include "dsp/x86/deblock.h"
#include "zelk.h"

namespace zelk {

namespace {

// Smooths the pixels on both sides of block edges in place, decides how strong that smoothing
// should be, and fills the table through which these functions are called. For a filter call, a
// thin wrapper turns the edge direction into two steps, a shared routine walks the lines of the
// edge, and a per-line function tests the thresholds and rewrites the samples. The strength
// routine stands apart: it reads coefficient flags, references and vectors and touches no pixels.
// Nothing keeps state between calls.
inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
inline uint8_t clip_pixel(int v) { return (uint8_t)clip3(0, 255, v); }

// Sample k of a line across the edge: k < 0 on the p side (p0 at -1), k >= 0 on the q side.
struct line_ref {
    uint8_t *pix;
    int step;
    // Returns a writable reference although the line_ref is const, so the filters store through s.
    // Negative k needs readable samples before pix.
    uint8_t &operator[](int k) const { return pix[k * step]; }
};

// The comparisons are strict, so an alpha or beta of 0 turns the filter off; the padded threshold
// tables rely on this for indices below 0.
inline bool edge_active(const line_ref &s, int alpha, int beta) {
    int p0 = s[-1], p1 = s[-2], q0 = s[0], q1 = s[1];
    return abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
}

// p0 and q0 of the normal filter with bound tc.
inline void filter_p0_q0(const line_ref &s, int tc) {
    int p0 = s[-1], p1 = s[-2], q0 = s[0], q1 = s[1];
    int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    s[-1] = clip_pixel(p0 + delta);
    s[0] = clip_pixel(q0 - delta);
}

// Example with tc0 = 1, p side all 60, q side all 70 and thresholds that pass: p1 and q1 become 61
// and 69, tc grows to 3, delta is 34 >> 3 = 4 clipped to 3, so p0 and q0 become 63 and 67.
void luma_line(const line_ref &s, int alpha, int beta, int tc0) {
    if (!edge_active(s, alpha, beta))
        return;
    int p2 = s[-3], p1 = s[-2], p0 = s[-1], q0 = s[0], q1 = s[1], q2 = s[2];
    int tc = tc0;
    int avg = (p0 + q0 + 1) >> 1;
    if (abs(p2 - p0) < beta) {
        // A tc0 of 0 would clip this change to nothing, so only the store is skipped; tc still
        // grows, and p0 and q0 can move by 1 or 2. The result lies between p1 and the average, so
        // it needs no pixel clip.
        if (tc0)
            s[-2] = (uint8_t)(p1 + clip3(-tc0, tc0, ((p2 + avg) >> 1) - p1));
        tc++;
    }
    if (abs(q2 - q0) < beta) {
        if (tc0)
            s[1] = (uint8_t)(q1 + clip3(-tc0, tc0, ((q2 + avg) >> 1) - q1));
        tc++;
    }
    // The p0/q0 step reads the unfiltered p1 and q1.
    int delta = clip3(-tc, tc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    s[-1] = clip_pixel(p0 + delta);
    s[0] = clip_pixel(q0 - delta);
}

// Reads four samples on each side and changes up to three. The weights of each formula sum to 4 or
// 8, so results stay within 0..255 without clipping.
void luma_intra_line(const line_ref &s, int alpha, int beta) {
    if (!edge_active(s, alpha, beta))
        return;
    // All eight samples are copied before any store, because the q side formulas need the
    // unfiltered p0 and p1.
    int p3 = s[-4], p2 = s[-3], p1 = s[-2], p0 = s[-1];
    int q0 = s[0], q1 = s[1], q2 = s[2], q3 = s[3];
    // Only a small step gets the long filters: with alpha 40 the difference must be below 12. For
    // p all 60 and q all 70, p2..p0 become 61, 63, 64 and q0..q2 become 66, 68, 69.
    if (abs(p0 - q0) < (alpha >> 2) + 2) {
        if (abs(p2 - p0) < beta) {
            s[-1] = (uint8_t)((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
            s[-2] = (uint8_t)((p2 + p1 + p0 + q0 + 2) >> 2);
            s[-3] = (uint8_t)((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
            s[-1] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        }
        // Each side is judged on its own, so one may get the long filter and the other the short
        // one.
        if (abs(q2 - q0) < beta) {
            s[0] = (uint8_t)((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
            s[1] = (uint8_t)((p0 + q0 + q1 + q2 + 2) >> 2);
            s[2] = (uint8_t)((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
            s[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
        }
    } else {
        s[-1] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
        s[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
    }
}

void chroma_intra_line(const line_ref &s, int alpha, int beta) {
    if (!edge_active(s, alpha, beta))
        return;
    int p1 = s[-2], p0 = s[-1], q0 = s[0], q1 = s[1];
    s[-1] = (uint8_t)((2 * p1 + p0 + q1 + 2) >> 2);
    s[0] = (uint8_t)((2 * q1 + q0 + p1 + 2) >> 2);
}

}  // namespace

void deblock_luma_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t tc0[4]) {
    for (int seg = 0; seg < 4; seg++) {
        // Only negative values skip; a tc0 of 0 still filters.
        if (tc0[seg] < 0)
            continue;
        for (int i = 0; i < 4; i++)
            luma_line({pix + (4 * seg + i) * ystride, xstride}, alpha, beta, tc0[seg]);
    }
}

void deblock_chroma_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, const int8_t tc[4]) {
    for (int seg = 0; seg < 4; seg++) {
        int bound = tc[seg];
        // The bound is used as given, without the luma increments, so 0 could only produce a delta
        // of 0.
        if (bound <= 0)
            continue;
        // Each segment covers two U/V pairs, segment 3 being positions 6 and 7; c selects U or V
        // within the pair.
        for (int pos = 2 * seg; pos < 2 * seg + 2; pos++)
            for (int c = 0; c < 2; c++) {
                line_ref s{pix + pos * ystride + c, xstride};
                if (edge_active(s, alpha, beta))
                    filter_p0_q0(s, bound);
            }
    }
}

void deblock_luma_intra_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta) {
    for (int i = 0; i < 16; i++)
        luma_intra_line({pix + i * ystride, xstride}, alpha, beta);
}

void deblock_chroma_intra_filter(uint8_t *pix, int xstride, int ystride, int alpha, int beta, int horizontal) {
    // Across a horizontal edge, bytes in the same column belong to the same plane, so U and V need
    // no separate handling.
    if (horizontal) {
        for (int i = 0; i < 16; i++)
            chroma_intra_line({pix + i * ystride, xstride}, alpha, beta);
    } else {
        for (int i = 0; i < 8; i++)
            for (int c = 0; c < 2; c++)
                chroma_intra_line({pix + i * ystride + c, xstride}, alpha, beta);
    }
}

void deblock_luma_vedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    deblock_luma_filter(pix, 1, stride, alpha, beta, tc0);
}
void deblock_luma_hedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc0[4]) {
    deblock_luma_filter(pix, stride, 1, alpha, beta, tc0);
}
void deblock_chroma_vedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    // The step across is 2 bytes, so U is filtered with U and V with V.
    deblock_chroma_filter(pix, 2, stride, alpha, beta, tc);
}
void deblock_chroma_hedge_c(uint8_t *pix, int stride, int alpha, int beta, const int8_t tc[4]) {
    // Lines advance by one U/V pair, and the shared routine adds the byte offset within it.
    deblock_chroma_filter(pix, stride, 2, alpha, beta, tc);
}
void deblock_luma_intra_vedge_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_luma_intra_filter(pix, 1, stride, alpha, beta);
}
void deblock_luma_intra_hedge_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_luma_intra_filter(pix, stride, 1, alpha, beta);
}
void deblock_chroma_intra_vedge_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_chroma_intra_filter(pix, 2, stride, alpha, beta, 0);
}
void deblock_chroma_intra_hedge_c(uint8_t *pix, int stride, int alpha, int beta) {
    deblock_chroma_intra_filter(pix, stride, 1, alpha, beta, 1);
}

void deblock_strength_c(const uint8_t nnz[], const int8_t ref[2][40], const int16_t mv[2][40][2],
                        uint8_t bs[2][4][4], int mvy_limit, int bframe) {
    // Without bframe, list 1 is not read.
    const int lists = bframe ? 2 : 1;
    for (int dir = 0; dir < 2; dir++) {
        const int across = dir ? 8 : 1;
        for (int edge = 0; edge < 4; edge++)
            for (int i = 0; i < 4; i++) {
                // For dir 0, edge 0, row 1, q is 20 and p is 19; for dir 1, edge 0, column 2, they
                // are 14 and 6. Edge 0 therefore needs the left and top neighbours already in the
                // cache.
                int q = dir ? 12 + 8 * edge + i : 12 + edge + 8 * i;
                int p = q - across;
                uint8_t s = 0;
                // Coefficients on either side decide the strength before motion is looked at.
                if (nnz[q] || nnz[p]) {
                    s = 2;
                } else {
                    // Stops at the first list that differs. Horizontal vectors of 5 and 2 count as
                    // equal, 6 and 2 give strength 1.
                    for (int l = 0; l < lists && !s; l++)
                        s = ref[l][q] != ref[l][p] || abs(mv[l][q][0] - mv[l][p][0]) >= 4 ||
                            abs(mv[l][q][1] - mv[l][p][1]) >= mvy_limit;
                }
                bs[dir][edge][i] = s;
            }
    }
}

void deblock_ops_init(uint32_t cpu, zelk_deblock_ops *ops) {
    ops->deblock_luma_vedge = deblock_luma_vedge_c;
    ops->deblock_luma_hedge = deblock_luma_hedge_c;
    ops->deblock_chroma_vedge = deblock_chroma_vedge_c;
    ops->deblock_chroma_hedge = deblock_chroma_hedge_c;
    ops->deblock_luma_intra_vedge = deblock_luma_intra_vedge_c;
    ops->deblock_luma_intra_hedge = deblock_luma_intra_hedge_c;
    ops->deblock_chroma_intra_vedge = deblock_chroma_intra_vedge_c;
    ops->deblock_chroma_intra_hedge = deblock_chroma_intra_hedge_c;
    ops->deblock_strength = deblock_strength_c;
    // Without this flag the table stays portable, whatever the later flags say.
    if (!(cpu & ZELK_CPU_MMX2))
        return;
    // The MMX-class kernel is written with SSE2 intrinsics: no MMX registers, so no EMMS.
    ops->deblock_strength = deblock_strength_mmx2;
    if (cpu & ZELK_CPU_SSE2) {
        // Set outside the stack check, which holds back only the edge filters.
        ops->deblock_strength = deblock_strength_sse2;
        // The filters stay portable where the stack is only 4-byte aligned.
        if (!(cpu & ZELK_CPU_SLOW_MOD4_STACK)) {
            ops->deblock_luma_vedge = deblock_luma_vedge_sse2;
            ops->deblock_luma_hedge = deblock_luma_hedge_sse2;
            ops->deblock_chroma_vedge = deblock_chroma_vedge_sse2;
            ops->deblock_chroma_hedge = deblock_chroma_hedge_sse2;
            ops->deblock_luma_intra_vedge = deblock_luma_intra_vedge_sse2;
            ops->deblock_luma_intra_hedge = deblock_luma_intra_hedge_sse2;
            ops->deblock_chroma_intra_vedge = deblock_chroma_intra_vedge_sse2;
            ops->deblock_chroma_intra_hedge = deblock_chroma_intra_hedge_sse2;
        }
    }
    // Comes last so that it replaces whichever strength kernel was stored above.
    if (cpu & ZELK_CPU_SSSE3)
        ops->deblock_strength = deblock_strength_ssse3;
}

}  // namespace zelk
