// Portable SAD of one source block against three or four candidates, and the cache-line
// split forms: single and multi-candidate SAD that rebuild a candidate row straddling a
// 64-byte line from aligned loads.
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"

namespace zelk {

namespace {

// Each source row is read once for all N candidates.
template <int W, int H, int N>
void sad_multi(const uint8_t *enc, const uint8_t *const ref[N], intptr_t stride, int scores[N]) {
    // Totals start at zero and build up here; scores receives each total once, after the last row,
    // so its previous contents never matter.
    int sum[N] = {};
    for (int y = 0; y < H; y++) {
        // The source block has the fixed row pitch FENC_STRIDE, while all candidates share the one
        // stride passed in, so they must lie in planes of equal pitch.
        const uint8_t *src = enc + y * FENC_STRIDE;
        for (int k = 0; k < N; k++) {
            const uint8_t *r = ref[k] + y * stride;
            for (int x = 0; x < W; x++)
                sum[k] += std::abs(src[x] - r[x]);
        }
    }
    for (int k = 0; k < N; k++)
        scores[k] = sum[k];
}

// Gathers the separate candidate pointers into the array sad_multi indexes, so scores[k] belongs
// to the k-th pointer argument. The four-candidate wrapper below keeps the same order.
template <int W, int H>
void sad_3ref_t(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, intptr_t stride,
                int scores[3]) {
    const uint8_t *ref[3] = {r0, r1, r2};
    sad_multi<W, H, 3>(enc, ref, stride, scores);
}

template <int W, int H>
void sad_4ref_t(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, const uint8_t *r3,
                intptr_t stride, int scores[4]) {
    const uint8_t *ref[4] = {r0, r1, r2, r3};
    sad_multi<W, H, 4>(enc, ref, stride, scores);
}

// Going through memcpy keeps the load legal at any address and free of aliasing trouble.
inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;  // little-endian: byte 0 in the low bits
}

// 8-wide rows rebuilt from the two aligned 8-byte words around each row.
template <int H>
int sad_8xh_rebuilt(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    // Must be 1 to 7 here. At 0 the left shift below would be by 64 bits, which is undefined for a
    // 64-bit value, so callers come here only after sad_splits_line_8 has reported a split.
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(pix2) & 7;
    const int shift = 8 * static_cast<int>(misalign);
    const uint8_t *base = pix2 - misalign;
    int sum = 0;
    for (int y = 0; y < H; y++) {
        // The misalignment is taken from the first row alone. The right bytes are picked for any
        // stride2, but later rows start on an 8-byte boundary only if stride2 is a multiple of 8.
        // Each row reads 16 bytes, more than the 8 being compared.
        const uint8_t *row = base + y * stride2;
        // With pix2 at offset 61 of a line, misalign is 5 and shift is 40: the right shift leaves
        // bytes 61 to 63 in the low 24 bits, and the left shift by 24 puts bytes 64 to 68 above
        // them.
        uint64_t v = (load64(row) >> shift) | (load64(row + 8) << (64 - shift));
        // Byte x of the rebuilt row sits at bits 8x to 8x + 7, which relies on the little-endian
        // load.
        for (int x = 0; x < 8; x++)
            sum += std::abs(pix1[y * stride1 + x] - static_cast<int>((v >> (8 * x)) & 0xFF));
    }
    return sum;
}

// One loop body per byte shift k of the 16-wide rebuild: bytes k .. k + 15 of the two
// aligned 16-byte blocks at each row.
template <int K>
int sad_split_loop(const uint8_t *base, const uint8_t *pix1, intptr_t stride1, intptr_t stride2, int rows) {
    int sum = 0;
    for (int y = 0; y < rows; y++) {
        // Both blocks are copied whole, so 32 bytes from base must be readable on every row. The
        // highest index used is K + 15, at most 30 for K = 15.
        uint8_t ab[32];
        memcpy(ab, base + y * stride2, 32);
        for (int x = 0; x < 16; x++)
            sum += std::abs(pix1[y * stride1 + x] - ab[K + x]);
    }
    return sum;
}

using split_loop_fn = int (*)(const uint8_t *, const uint8_t *, intptr_t, intptr_t, int);

// Expands the sequence 0 .. 14 into instantiations for shifts 1 .. 15. Shift 0 has no entry
// because a 16-byte row on a 16-byte boundary cannot cross a 64-byte line.
template <int... K>
constexpr std::array<split_loop_fn, sizeof...(K)> make_split_loops(std::integer_sequence<int, K...>) {
    return {sad_split_loop<K + 1>...};
}

// Entry k - 1 is the body for shift k (1 .. 15).
constexpr auto sad_split_loops = make_split_loops(std::make_integer_sequence<int, 15>{});

// H must be 16 or 8, since any value other than 16 falls to the 16x8 kernel when nothing splits.
// The split test looks at the first row's address only; both paths compute the same sum, so the
// choice does not alter the result.
template <int H>
int sad_16xh_cache64_t(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    if (!sad_splits_line_16(pix2))
        return H == 16 ? sad_16x16(pix1, stride1, pix2, stride2) : sad_16x8(pix1, stride1, pix2, stride2);
    // For pix2 at offset 58 of a line, k is 10 and the base is offset 48; table entry 9 then
    // compares bytes 10 to 25 of the two blocks, offsets 58 to 73. A k of 0 would index before the
    // table, so the split test has to come first.
    const uintptr_t k = reinterpret_cast<uintptr_t>(pix2) & 15;
    return sad_split_loops[k - 1](pix2 - k, pix1, stride1, stride2, H);
}

// Accepts H of 16, 8 or 4, with 4 as the fallback of the selection. As in the 16-wide form, only
// the first row's address decides between the plain kernel and the rebuild.
template <int H>
int sad_8xh_cache64_t(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    if (!sad_splits_line_8(pix2))
        return H == 16 ? sad_8x16(pix1, stride1, pix2, stride2)
               : H == 8 ? sad_8x8(pix1, stride1, pix2, stride2)
                        : sad_8x4(pix1, stride1, pix2, stride2);
    // The split test above is what keeps the misalignment nonzero for the rebuild.
    return sad_8xh_rebuilt<H>(pix1, stride1, pix2, stride2);
}

// Multi-candidate forms: the plain kernel when no candidate splits, else the split-aware
// single kernel per candidate, in candidate order.
template <int W, pixel_cmp_x3_fn PLAIN, pixel_cmp_fn SINGLE>
void sad_3ref_cache64_t(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                        intptr_t stride, int scores[3]) {
    // The row width decides which test applies: a 16-byte row crosses a line from more start
    // offsets than an 8-byte one. Any W other than 16 is treated as 8.
    auto splits = W == 16 ? sad_splits_line_16 : sad_splits_line_8;
    // One splitting candidate is enough to leave the combined kernel. SINGLE then repeats the test
    // for each pointer, so candidates that do not split still get the plain single-block kernel.
    if (!splits(r0) && !splits(r1) && !splits(r2)) {
        PLAIN(enc, r0, r1, r2, stride, scores);
        return;
    }
    // The source block goes in as pix1 and the candidate as pix2, because the split-aware kernels
    // test and realign pix2 only. Swapping them would check the wrong pointer.
    scores[0] = SINGLE(enc, FENC_STRIDE, r0, stride);
    scores[1] = SINGLE(enc, FENC_STRIDE, r1, stride);
    scores[2] = SINGLE(enc, FENC_STRIDE, r2, stride);
}

template <int W, pixel_cmp_x4_fn PLAIN, pixel_cmp_fn SINGLE>
void sad_4ref_cache64_t(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                        const uint8_t *r3, intptr_t stride, int scores[4]) {
    // Same selection as the three-candidate form, with r3 added to the test and to the scores;
    // keep the two in step.
    auto splits = W == 16 ? sad_splits_line_16 : sad_splits_line_8;
    if (!splits(r0) && !splits(r1) && !splits(r2) && !splits(r3)) {
        PLAIN(enc, r0, r1, r2, r3, stride, scores);
        return;
    }
    scores[0] = SINGLE(enc, FENC_STRIDE, r0, stride);
    scores[1] = SINGLE(enc, FENC_STRIDE, r1, stride);
    scores[2] = SINGLE(enc, FENC_STRIDE, r2, stride);
    scores[3] = SINGLE(enc, FENC_STRIDE, r3, stride);
}

}  // namespace

// Generates the three- and four-candidate functions of one size together. They need external names
// because the cache-line forms further down take them as template arguments.
#define PIXEL_SAD_MULTI_SIZE(w, h)                                                                                  \
    void sad_3ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,           \
                            intptr_t stride, int scores[3]) {                                                       \
        sad_3ref_t<w, h>(enc, r0, r1, r2, stride, scores);                                                          \
    }                                                                                                               \
    void sad_4ref_##w##x##h(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,           \
                            const uint8_t *r3, intptr_t stride, int scores[4]) {                                    \
        sad_4ref_t<w, h>(enc, r0, r1, r2, r3, stride, scores);                                                      \
    }

PIXEL_SAD_MULTI_SIZE(16, 16)
PIXEL_SAD_MULTI_SIZE(16, 8)
PIXEL_SAD_MULTI_SIZE(8, 16)
PIXEL_SAD_MULTI_SIZE(8, 8)
PIXEL_SAD_MULTI_SIZE(8, 4)
PIXEL_SAD_MULTI_SIZE(4, 8)
PIXEL_SAD_MULTI_SIZE(4, 4)

#undef PIXEL_SAD_MULTI_SIZE

int sad_16x16_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    // The single-block forms are defined ahead of the multi-candidate ones, which name them as
    // SINGLE.
    return sad_16xh_cache64_t<16>(pix1, stride1, pix2, stride2);
}
int sad_16x8_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_16xh_cache64_t<8>(pix1, stride1, pix2, stride2);
}
int sad_8x16_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_8xh_cache64_t<16>(pix1, stride1, pix2, stride2);
}
int sad_8x8_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_8xh_cache64_t<8>(pix1, stride1, pix2, stride2);
}
int sad_8x4_cache64(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) {
    return sad_8xh_cache64_t<4>(pix1, stride1, pix2, stride2);
}

void sad_3ref_16x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                            intptr_t stride, int scores[3]) {
    // Width, plain kernel and single kernel have to describe the same block size; the compiler
    // cannot catch a mix-up, since kernels of different sizes share one function type.
    sad_3ref_cache64_t<16, sad_3ref_16x16, sad_16x16_cache64>(enc, r0, r1, r2, stride, scores);
}
void sad_3ref_16x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           intptr_t stride, int scores[3]) {
    sad_3ref_cache64_t<16, sad_3ref_16x8, sad_16x8_cache64>(enc, r0, r1, r2, stride, scores);
}
void sad_3ref_8x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           intptr_t stride, int scores[3]) {
    sad_3ref_cache64_t<8, sad_3ref_8x16, sad_8x16_cache64>(enc, r0, r1, r2, stride, scores);
}
void sad_3ref_8x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                          intptr_t stride, int scores[3]) {
    sad_3ref_cache64_t<8, sad_3ref_8x8, sad_8x8_cache64>(enc, r0, r1, r2, stride, scores);
}
// The four-candidate forms reuse the same single kernels and differ only in the plain kernel they
// fall back on.
void sad_4ref_16x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                            const uint8_t *r3, intptr_t stride, int scores[4]) {
    sad_4ref_cache64_t<16, sad_4ref_16x16, sad_16x16_cache64>(enc, r0, r1, r2, r3, stride, scores);
}
void sad_4ref_16x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           const uint8_t *r3, intptr_t stride, int scores[4]) {
    sad_4ref_cache64_t<16, sad_4ref_16x8, sad_16x8_cache64>(enc, r0, r1, r2, r3, stride, scores);
}
void sad_4ref_8x16_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                           const uint8_t *r3, intptr_t stride, int scores[4]) {
    sad_4ref_cache64_t<8, sad_4ref_8x16, sad_8x16_cache64>(enc, r0, r1, r2, r3, stride, scores);
}
void sad_4ref_8x8_cache64(const uint8_t *enc, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2,
                          const uint8_t *r3, intptr_t stride, int scores[4]) {
    sad_4ref_cache64_t<8, sad_4ref_8x8, sad_8x8_cache64>(enc, r0, r1, r2, r3, stride, scores);
}

}  // namespace zelk
