// Portable intra predictors, the 8x8 edge filter and the predictor table fillers.
#include "dsp/predict.h"

#include <cstring>

#include "dsp/x86/predict.h"
#include "zelk.h"

namespace zelk {

namespace {

// Builds intra predictions directly in a buffer of fixed row pitch, from pixels that must already
// stand in the row above and the column left of the block. Most predictors read those neighbours
// through dst; the 8x8 luma ones read a separate edge array, which the edge filter has to fill
// first. The 4x4 directional modes copy their neighbours into the same layout and so share the 8x8
// templates. The fillers at the end store portable functions in each table slot, then replace some
// of them according to the cpu flags.
constexpr int S = FDEC_STRIDE;

// Without the clamp the cast would wrap, turning 256 into 0.
inline uint8_t clip_pixel(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Three-tap filter centred on e[i] and two-tap mean of e[i], e[i + 1].
inline uint8_t f3(const uint8_t *e, int i) { return (uint8_t)((e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2); }
inline uint8_t f2(const uint8_t *e, int i) { return (uint8_t)((e[i] + e[i + 1] + 1) >> 1); }

// Writes exactly W bytes per row, so the neighbours around the block survive and can still be
// summed after a partial fill.
template <int W, int H>
void fill(uint8_t *dst, uint8_t v) {
    for (int y = 0; y < H; y++)
        memset(dst + y * S, v, W);
}

// Sums N pixels of the row above, starting at column from. Callers shift the range through from
// and keep dst at the block origin, as a moved dst would also move the row or column that counts
// as the edge.
template <int N>
int sum_top(const uint8_t *dst, int from = 0) {
    int s = 0;
    for (int x = from; x < from + N; x++)
        s += dst[x - S];
    return s;
}

// Counterpart for the left column: rows from to from + N - 1, one pixel left of the block.
template <int N>
int sum_left(const uint8_t *dst, int from = 0) {
    int s = 0;
    for (int y = from; y < from + N; y++)
        s += dst[y * S - 1];
    return s;
}

// Each row copies the N pixels above the block; row -1 is outside the written area, so the source
// stays unchanged.
template <int N>
void pred_v(uint8_t *dst) {
    for (int y = 0; y < N; y++)
        memcpy(dst + y * S, dst - S, N);
}

// Each row spreads its own left neighbour, which lies outside the written columns.
template <int N>
void pred_h(uint8_t *dst) {
    for (int y = 0; y < N; y++)
        memset(dst + y * S, dst[y * S - 1], N);
}

// Plane prediction of an N x N block; (mul, round, shift) scale the gradients:
// 16x16 (5H + 32) >> 6, chroma 8x8 (17H + 16) >> 5.
template <int N, int MUL, int ROUND, int SHIFT>
void pred_plane(uint8_t *dst) {
    // The centre index, 7 for 16x16 and 3 for 8x8. Pixels at equal distance on either side of it
    // are paired to measure the slope.
    constexpr int c0 = N / 2 - 1;
    int gh = 0, gv = 0;
    for (int i = 1; i <= N / 2; i++) {
        // At i = N / 2 the lower index becomes -1, so both gradients use the top-left pixel, which
        // therefore has to be available too.
        gh += i * (dst[c0 + i - S] - dst[c0 - i - S]);
        gv += i * (dst[(c0 + i) * S - 1] - dst[(c0 - i) * S - 1]);
    }
    int b = (MUL * gh + ROUND) >> SHIFT;
    int c = (MUL * gv + ROUND) >> SHIFT;
    // The level comes from the bottom-left and top-right neighbours, scaled so that the final
    // values carry 5 fractional bits.
    int a = 16 * (dst[(N - 1) * S - 1] + dst[N - 1 - S]);
    // Steps back from the centre to pixel (0, 0) and adds 16, half of the final divisor 32. With
    // all neighbours at 100 both slopes are 0, a is 3200, row is 3216 and every pixel becomes 3216
    // >> 5 = 100.
    int row = a - c0 * b - c0 * c + 16;
    // The plane is evaluated by additions alone: c per row, b per column. Extrapolation can leave
    // 0 .. 255, hence the clip on each pixel.
    for (int y = 0; y < N; y++, row += c) {
        int v = row;
        for (int x = 0; x < N; x++, v += b)
            dst[x + y * S] = clip_pixel(v >> 5);
    }
}

// Directional modes of an N x N block on an edge array laid out as the 8x8 one:
// e[14 - y] = left y, e[15] = top-left, e[16 + x] = top x. Along this array the
// neighbours form one line, so every mode is a run of two- or three-tap values.
template <int N>
void pred_ddl(uint8_t *dst, const uint8_t *e) {
    // Pixels with equal x + y get the same value, centred on top pixel x + y + 1, so the modes
    // needs 2N top pixels including the top-right ones.
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            dst[x + y * S] = f3(e, 17 + x + y);
    // The bottom-right pixel would need a neighbour beyond the 2N top pixels, so the last one is
    // counted three times, replacing what the loop stored. For N = 8 this is (e[30] + 3 * e[31] +
    // 2) >> 2.
    dst[(N - 1) * (S + 1)] = (uint8_t)((e[14 + 2 * N] + 3 * e[15 + 2 * N] + 2) >> 2);
}

// Values are constant along x - y. The main diagonal is centred on the corner e[15]; pixels to its
// right move into the top row and pixels below it into the left column.
template <int N>
void pred_ddr(uint8_t *dst, const uint8_t *e) {
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            dst[x + y * S] = f3(e, 15 + x - y);
}

template <int N>
void pred_vr(uint8_t *dst, const uint8_t *e) {
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // The sign and parity of z select the filter. Pixel (0, 0) has z = 0 and averages
            // corner and top 0; pixel (1, 1) has z = 1 and is centred on top 0.
            int z = 2 * x - y;
            uint8_t v;
            // Here the direction runs into the left column: pixel (0, 2) has z = -2 and is centred
            // on e[14], left pixel 0.
            if (z < 0)
                v = f3(e, 16 + 2 * x - y);
            else if (z & 1)
                v = f3(e, 15 + x - (y >> 1));
            else
                v = f2(e, 15 + x - (y >> 1));
            dst[x + y * S] = v;
        }
}

template <int N>
void pred_hd(uint8_t *dst, const uint8_t *e) {
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // Mirror of the vertical-right case with x and y exchanged. Pixel (0, 0) averages left
            // 0 and the corner, while pixel (2, 0) has z = -2 and is centred on top 0.
            int z = 2 * y - x;
            uint8_t v;
            // A z of -1 is left to the odd branch, since -1 & 1 is 1 in two's complement; that
            // branch centres it on the corner e[15].
            if (z < -1)
                v = f3(e, 14 + x - 2 * y);
            else if (z & 1)
                v = f3(e, 15 - y + (x >> 1));
            else
                v = f2(e, 14 - y + (x >> 1));
            dst[x + y * S] = v;
        }
}

// Even rows take two-tap means and odd rows three-tap values, and the start moves one pixel right
// every two rows. Only the top row and its top-right extension are read: up to top pixel 12 for N
// = 8 and 6 for N = 4.
template <int N>
void pred_vl(uint8_t *dst, const uint8_t *e) {
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            dst[x + y * S] = (y & 1) ? f3(e, 17 + x + (y >> 1)) : f2(e, 16 + x + (y >> 1));
}

template <int N>
void pred_hu(uint8_t *dst, const uint8_t *e) {
    // The last position that still blends two different left pixels: 13 for N = 8, 5 for N = 4.
    constexpr int zmax = 2 * N - 3;
    // The bottom pixel of the left column, e[7] for N = 8 and e[11] for N = 4.
    const uint8_t last = e[15 - N];
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
            // Position along the left column in half-pixel steps. For N = 4, pixel (1, 2) has z =
            // 5 and takes the blend with last counted three times, while pixel (2, 2) has z = 6
            // and is simply last.
            int z = x + 2 * y;
            uint8_t v;
            if (z > zmax)
                v = last;
            else if (z == zmax)
                v = (uint8_t)((e[16 - N] + 3 * last + 2) >> 2);
            else if (z & 1)
                v = f3(e, 13 - y - (x >> 1));
            else
                v = f2(e, 13 - y - (x >> 1));
            dst[x + y * S] = v;
        }
}

// The unfiltered neighbours of a 4x4 block in the edge layout.
void load_edge_4x4(const uint8_t *dst, uint8_t e[ZELK_EDGE_SIZE]) {
    // Fills entries 11 to 23 only, the range the 4x4 modes depend on.
    for (int y = 0; y < 4; y++)
        e[14 - y] = dst[y * S - 1];
    e[15] = dst[-S - 1];
    // Eight pixels, so the four above and to the right of the block must already hold usable
    // values when a mode reads them.
    for (int x = 0; x < 8; x++)
        e[16 + x] = dst[x - S];
}

}  // namespace

// 16x16

void predict_16x16_v_c(uint8_t *dst) { pred_v<16>(dst); }
void predict_16x16_h_c(uint8_t *dst) { pred_h<16>(dst); }
void predict_16x16_dc_c(uint8_t *dst) {
    // Mean of 32 neighbours; the 16 is half the divisor, giving rounding to nearest. The one-sided
    // forms below average 16 pixels and so use 8 and 4 bits.
    fill<16, 16>(dst, (uint8_t)((sum_top<16>(dst) + sum_left<16>(dst) + 16) >> 5));
}
void predict_16x16_dc_left_c(uint8_t *dst) { fill<16, 16>(dst, (uint8_t)((sum_left<16>(dst) + 8) >> 4)); }
void predict_16x16_dc_top_c(uint8_t *dst) { fill<16, 16>(dst, (uint8_t)((sum_top<16>(dst) + 8) >> 4)); }
void predict_16x16_dc_128_c(uint8_t *dst) { fill<16, 16>(dst, 128); }
void predict_16x16_plane_c(uint8_t *dst) { pred_plane<16, 5, 32, 6>(dst); }

// Chroma 8x8, one plane

void predict_chroma_v_c(uint8_t *dst) { pred_v<8>(dst); }
void predict_chroma_h_c(uint8_t *dst) { pred_h<8>(dst); }
void predict_chroma_dc_c(uint8_t *dst) {
    // Split into halves because each 4x4 quadrant gets its own DC value.
    int t0 = sum_top<4>(dst, 0), t1 = sum_top<4>(dst, 4);
    int l0 = sum_left<4>(dst, 0), l1 = sum_left<4>(dst, 4);
    fill<4, 4>(dst, (uint8_t)((t0 + l0 + 4) >> 3));
    // The off-diagonal quadrants use only the edge they touch: top for the right one, left for the
    // lower one. The two diagonal quadrants average eight pixels from both edges.
    fill<4, 4>(dst + 4, (uint8_t)((t1 + 2) >> 2));
    fill<4, 4>(dst + 4 * S, (uint8_t)((l1 + 2) >> 2));
    fill<4, 4>(dst + 4 * S + 4, (uint8_t)((t1 + l1 + 4) >> 3));
}
// Upper and lower halves are separate averages of four left pixels. The second sum is read after
// the first fill, which is fine because the fill does not reach the left column.
void predict_chroma_dc_left_c(uint8_t *dst) {
    fill<8, 4>(dst, (uint8_t)((sum_left<4>(dst, 0) + 2) >> 2));
    fill<8, 4>(dst + 4 * S, (uint8_t)((sum_left<4>(dst, 4) + 2) >> 2));
}
// Same idea turned sideways: left and right halves each take the mean of the four pixels above
// them.
void predict_chroma_dc_top_c(uint8_t *dst) {
    fill<4, 8>(dst, (uint8_t)((sum_top<4>(dst, 0) + 2) >> 2));
    fill<4, 8>(dst + 4, (uint8_t)((sum_top<4>(dst, 4) + 2) >> 2));
}
void predict_chroma_dc_128_c(uint8_t *dst) { fill<8, 8>(dst, 128); }
void predict_chroma_plane_c(uint8_t *dst) { pred_plane<8, 17, 16, 5>(dst); }

// 8x8 luma, from the filtered edge

void predict_8x8_v_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) {
    for (int y = 0; y < 8; y++)
        memcpy(dst + y * S, edge + 16, 8);
}
// Left pixels run backwards in the array, so row 0 uses edge[14] and row 7 uses edge[7].
void predict_8x8_h_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) {
    for (int y = 0; y < 8; y++)
        memset(dst + y * S, edge[14 - y], 8);
}
void predict_8x8_dc_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) {
    // Starts at 8 as the rounding term for the division by 16. The loop covers entries 7 .. 14 and
    // 16 .. 23, skipping the corner at 15.
    int s = 8;
    for (int i = 0; i < 8; i++)
        s += edge[7 + i] + edge[16 + i];
    fill<8, 8>(dst, (uint8_t)(s >> 4));
}
void predict_8x8_dc_left_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) {
    // Rounding term for eight samples, half of 8.
    int s = 4;
    for (int i = 0; i < 8; i++)
        s += edge[7 + i];
    fill<8, 8>(dst, (uint8_t)(s >> 3));
}
void predict_8x8_dc_top_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) {
    int s = 4;
    for (int i = 0; i < 8; i++)
        s += edge[16 + i];
    fill<8, 8>(dst, (uint8_t)(s >> 3));
}
// Takes the edge argument only to match the table's function type; the edge need not have been
// prepared.
void predict_8x8_dc_128_c(uint8_t *dst, const uint8_t *) { fill<8, 8>(dst, 128); }
void predict_8x8_ddl_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_ddl<8>(dst, edge); }
void predict_8x8_ddr_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_ddr<8>(dst, edge); }
void predict_8x8_vr_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_vr<8>(dst, edge); }
void predict_8x8_hd_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_hd<8>(dst, edge); }
void predict_8x8_vl_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_vl<8>(dst, edge); }
void predict_8x8_hu_c(uint8_t *dst, const uint8_t edge[ZELK_EDGE_SIZE]) { pred_hu<8>(dst, edge); }

// Smooths the neighbours of an 8x8 block into the edge layout. The needed flags choose which parts
// are written and other entries keep their old contents, so they must cover what the chosen mode
// reads. The neighbours flags report only the two top corners; the left and top pixels themselves
// are assumed present when requested.
void predict_8x8_edge_filter_c(const uint8_t *src, uint8_t edge[ZELK_EDGE_SIZE], int neighbours, int needed) {
    auto top = [src](int x) -> int { return src[x - S]; };
    auto left = [src](int y) -> int { return src[y * S - 1]; };
    auto F = [](int a, int b, int c) { return (uint8_t)((a + 2 * b + c + 2) >> 2); };
    // Read on each call, even when the flags say the corner is missing, so the location must at
    // least be readable.
    const int corner = src[-S - 1];
    const bool have_topleft = neighbours & ZELK_MB_TOPLEFT;
    const bool have_topright = neighbours & ZELK_MB_TOPRIGHT;

    if (needed & ZELK_EDGE_LEFT) {
        // The corner entry is written under the left flag only, so a mode that uses e[15] has to
        // request the left edge. It takes the corner pixel as it is, without looking at the
        // availability flag.
        edge[15] = F(top(0), corner, left(0));
        // Without a top-left pixel, left 0 stands in for it, giving (3 * left 0 + left 1 + 2) >>
        // 2.
        edge[14] = F(have_topleft ? corner : left(0), left(0), left(1));
        for (int y = 1; y < 7; y++)
            edge[14 - y] = F(left(y - 1), left(y), left(y + 1));
        // Left 7 has no pixel below it to filter with, so it takes that weight itself.
        edge[7] = (uint8_t)((left(6) + 3 * left(7) + 2) >> 2);
    }
    if (needed & ZELK_EDGE_TOP) {
        edge[16] = F(have_topleft ? corner : top(0), top(0), top(1));
        for (int x = 1; x < 7; x++)
            edge[16 + x] = F(top(x - 1), top(x), top(x + 1));
        // Top 7 is filtered against the first top-right pixel if there is one, otherwise against
        // itself.
        edge[23] = F(top(6), top(7), have_topright ? top(8) : top(7));
        // Nested under the top flag: asking for the top-right part alone writes nothing.
        if (needed & ZELK_EDGE_TOPRIGHT) {
            if (have_topright) {
                for (int x = 8; x < 15; x++)
                    edge[16 + x] = F(top(x - 1), top(x), top(x + 1));
                // Entry 32 repeats 31 because the down-left loop runs its three-tap centred on 31
                // and thus reads one entry further.
                edge[31] = edge[32] = (uint8_t)((top(14) + 3 * top(15) + 2) >> 2);
            } else {
                // Entries 24 to 32 all take the unfiltered top 7, standing in for the missing
                // pixels.
                memset(edge + 24, top(7), 9);
            }
        }
    }
}

// 4x4 luma

void predict_4x4_v_c(uint8_t *dst) { pred_v<4>(dst); }
void predict_4x4_h_c(uint8_t *dst) { pred_h<4>(dst); }
// Eight neighbours, so 4 is added before the shift by 3; the one-sided forms average four.
void predict_4x4_dc_c(uint8_t *dst) { fill<4, 4>(dst, (uint8_t)((sum_top<4>(dst) + sum_left<4>(dst) + 4) >> 3)); }
void predict_4x4_dc_left_c(uint8_t *dst) { fill<4, 4>(dst, (uint8_t)((sum_left<4>(dst) + 2) >> 2)); }
void predict_4x4_dc_top_c(uint8_t *dst) { fill<4, 4>(dst, (uint8_t)((sum_top<4>(dst) + 2) >> 2)); }
void predict_4x4_dc_128_c(uint8_t *dst) { fill<4, 4>(dst, 128); }

// Each generated function copies the neighbours to a local array and runs the shared template with
// N = 4. Unlike the 8x8 path, no smoothing takes place and the caller passes no edge.
#define PREDICT_4X4_FROM_EDGE(name, mode)       \
    void predict_4x4_##name##_c(uint8_t *dst) { \
        uint8_t e[ZELK_EDGE_SIZE];              \
        load_edge_4x4(dst, e);                  \
        mode<4>(dst, e);                        \
    }
PREDICT_4X4_FROM_EDGE(ddl, pred_ddl)
PREDICT_4X4_FROM_EDGE(ddr, pred_ddr)
PREDICT_4X4_FROM_EDGE(vr, pred_vr)
PREDICT_4X4_FROM_EDGE(hd, pred_hd)
PREDICT_4X4_FROM_EDGE(vl, pred_vl)
PREDICT_4X4_FROM_EDGE(hu, pred_hu)
#undef PREDICT_4X4_FROM_EDGE

// Fillers. Each kernel level is reached only when every lower level of the filler is present;
// later stores win.

void predict_16x16_ops_init(uint32_t cpu, predict_fn pf[7]) {
    // Portable entries go in first, so every early return leaves a complete table.
    pf[ZELK_PRED_16X16_V] = predict_16x16_v_c;
    pf[ZELK_PRED_16X16_H] = predict_16x16_h_c;
    pf[ZELK_PRED_16X16_DC] = predict_16x16_dc_c;
    pf[ZELK_PRED_16X16_PLANE] = predict_16x16_plane_c;
    pf[ZELK_PRED_16X16_DC_LEFT] = predict_16x16_dc_left_c;
    pf[ZELK_PRED_16X16_DC_TOP] = predict_16x16_dc_top_c;
    pf[ZELK_PRED_16X16_DC_128] = predict_16x16_dc_128_c;
    // Only the plane prediction has kernels: the fills (V, H, DC and its edge forms) are no
    // faster than the compiler's stores (bench/README.md). Below SSE2, or with SSE2Slow,
    // every slot is portable.
    if (!(cpu & ZELK_CPU_MMX) || !(cpu & ZELK_CPU_MMX2) || !(cpu & ZELK_CPU_SSE2) || (cpu & ZELK_CPU_SSE2SLOW))
        return;
    pf[ZELK_PRED_16X16_PLANE] = predict_16x16_plane_sse2;
    if (!(cpu & ZELK_CPU_SSSE3))
        return;
    // Replaces the SSE2 entry stored just above, so the order of the two stores matters.
    pf[ZELK_PRED_16X16_PLANE] = predict_16x16_plane_ssse3;
}

// The flag tests form a ladder: a mask with SSE2 but without MMX2 stops before the SSE2 kernel.
// Unlike the 16x16 filler, this one does not consult the SSE2SLOW flag.
void predict_chroma_ops_init(uint32_t cpu, predict_fn pf[7]) {
    pf[ZELK_PRED_CHROMA_DC] = predict_chroma_dc_c;
    pf[ZELK_PRED_CHROMA_H] = predict_chroma_h_c;
    pf[ZELK_PRED_CHROMA_V] = predict_chroma_v_c;
    pf[ZELK_PRED_CHROMA_PLANE] = predict_chroma_plane_c;
    pf[ZELK_PRED_CHROMA_DC_LEFT] = predict_chroma_dc_left_c;
    pf[ZELK_PRED_CHROMA_DC_TOP] = predict_chroma_dc_top_c;
    pf[ZELK_PRED_CHROMA_DC_128] = predict_chroma_dc_128_c;
    if (!(cpu & ZELK_CPU_MMX))
        return;
    // MMX-class kernels are written with SSE2 intrinsics: no MMX registers, so no EMMS.
    pf[ZELK_PRED_CHROMA_DC_LEFT] = predict_chroma_dc_left_mmx;
    if (!(cpu & ZELK_CPU_MMX2))
        return;
    // V and H stay portable (no faster as kernels).
    pf[ZELK_PRED_CHROMA_DC] = predict_chroma_dc_mmx2;
    pf[ZELK_PRED_CHROMA_DC_TOP] = predict_chroma_dc_top_mmx2;
    if (!(cpu & ZELK_CPU_SSE2))
        return;
    // Plane prediction is the one slot with two kernel levels here; SSSE3 overwrites this one when
    // present.
    pf[ZELK_PRED_CHROMA_PLANE] = predict_chroma_plane_sse2;
    if (!(cpu & ZELK_CPU_SSSE3))
        return;
    pf[ZELK_PRED_CHROMA_PLANE] = predict_chroma_plane_ssse3;
}

// Fills the twelve mode slots and also the edge filter pointer. Both always receive a value, and
// whichever filter is stored must produce the layout that the stored predictors read.
void predict_8x8_ops_init(uint32_t cpu, predict_8x8_fn pf[12], predict_8x8_filter_fn *edge_filter) {
    pf[ZELK_PRED_8X8_V] = predict_8x8_v_c;
    pf[ZELK_PRED_8X8_H] = predict_8x8_h_c;
    pf[ZELK_PRED_8X8_DC] = predict_8x8_dc_c;
    pf[ZELK_PRED_8X8_DDL] = predict_8x8_ddl_c;
    pf[ZELK_PRED_8X8_DDR] = predict_8x8_ddr_c;
    pf[ZELK_PRED_8X8_VR] = predict_8x8_vr_c;
    pf[ZELK_PRED_8X8_HD] = predict_8x8_hd_c;
    pf[ZELK_PRED_8X8_VL] = predict_8x8_vl_c;
    pf[ZELK_PRED_8X8_HU] = predict_8x8_hu_c;
    pf[ZELK_PRED_8X8_DC_LEFT] = predict_8x8_dc_left_c;
    pf[ZELK_PRED_8X8_DC_TOP] = predict_8x8_dc_top_c;
    pf[ZELK_PRED_8X8_DC_128] = predict_8x8_dc_128_c;
    *edge_filter = predict_8x8_edge_filter_c;
    // The ladder starts at MMX2 here, without a separate MMX test.
    if (!(cpu & ZELK_CPU_MMX2))
        return;
    // MMX-class kernels are written with SSE2 intrinsics: no MMX registers, so no EMMS.
    // V, H, DC, DC_LEFT and DC_TOP stay portable (not reliably faster as kernels).
    pf[ZELK_PRED_8X8_HD] = predict_8x8_hd_mmx2;
    *edge_filter = predict_8x8_edge_filter_mmx2;
    if (!(cpu & ZELK_CPU_SSE2))
        return;
    // All six directional modes get SSE2 kernels, including HD, whose MMX2 entry is overwritten.
    // The edge filter keeps its MMX2 version at this level.
    pf[ZELK_PRED_8X8_DDL] = predict_8x8_ddl_sse2;
    pf[ZELK_PRED_8X8_DDR] = predict_8x8_ddr_sse2;
    pf[ZELK_PRED_8X8_VR] = predict_8x8_vr_sse2;
    pf[ZELK_PRED_8X8_VL] = predict_8x8_vl_sse2;
    pf[ZELK_PRED_8X8_HD] = predict_8x8_hd_sse2;
    pf[ZELK_PRED_8X8_HU] = predict_8x8_hu_sse2;
    if (!(cpu & ZELK_CPU_SSSE3))
        return;
    // Only HD, HU and the edge filter change here; the other four directional modes keep their
    // SSE2 kernels.
    pf[ZELK_PRED_8X8_HD] = predict_8x8_hd_ssse3;
    pf[ZELK_PRED_8X8_HU] = predict_8x8_hu_ssse3;
    *edge_filter = predict_8x8_edge_filter_ssse3;
}

// This ladder has two kernel levels, MMX2 and SSSE3, with no SSE2 test between them. V, H and the
// one-sided and constant DC forms stay portable at each level.
void predict_4x4_ops_init(uint32_t cpu, predict_fn pf[12]) {
    pf[ZELK_PRED_4X4_V] = predict_4x4_v_c;
    pf[ZELK_PRED_4X4_H] = predict_4x4_h_c;
    pf[ZELK_PRED_4X4_DC] = predict_4x4_dc_c;
    pf[ZELK_PRED_4X4_DDL] = predict_4x4_ddl_c;
    pf[ZELK_PRED_4X4_DDR] = predict_4x4_ddr_c;
    pf[ZELK_PRED_4X4_VR] = predict_4x4_vr_c;
    pf[ZELK_PRED_4X4_HD] = predict_4x4_hd_c;
    pf[ZELK_PRED_4X4_VL] = predict_4x4_vl_c;
    pf[ZELK_PRED_4X4_HU] = predict_4x4_hu_c;
    pf[ZELK_PRED_4X4_DC_LEFT] = predict_4x4_dc_left_c;
    pf[ZELK_PRED_4X4_DC_TOP] = predict_4x4_dc_top_c;
    pf[ZELK_PRED_4X4_DC_128] = predict_4x4_dc_128_c;
    if (!(cpu & ZELK_CPU_MMX2))
        return;
    // MMX-class kernels are written with SSE2 intrinsics: no MMX registers, so no EMMS.
    pf[ZELK_PRED_4X4_DC] = predict_4x4_dc_mmx2;
    pf[ZELK_PRED_4X4_DDL] = predict_4x4_ddl_mmx2;
    pf[ZELK_PRED_4X4_DDR] = predict_4x4_ddr_mmx2;
    pf[ZELK_PRED_4X4_VR] = predict_4x4_vr_mmx2;
    pf[ZELK_PRED_4X4_HD] = predict_4x4_hd_mmx2;
    pf[ZELK_PRED_4X4_VL] = predict_4x4_vl_mmx2;
    pf[ZELK_PRED_4X4_HU] = predict_4x4_hu_mmx2;
    if (!(cpu & ZELK_CPU_SSSE3))
        return;
    // DC, DDL, VL and HU keep the MMX2 entries stored above.
    pf[ZELK_PRED_4X4_DDR] = predict_4x4_ddr_ssse3;
    pf[ZELK_PRED_4X4_VR] = predict_4x4_vr_ssse3;
    pf[ZELK_PRED_4X4_HD] = predict_4x4_hd_ssse3;
}

}  // namespace zelk
