// Coefficient-scan kernels with SSSE3: scans and scanned differences gather with byte
// shuffles whose masks hold the scan orders.
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "dsp/x86/zigzag.h"

namespace zelk {

namespace {

// Bytes from one row to the next in src (FENC) and pred (FDEC).
constexpr int FENC = 16;
constexpr int FDEC = 32;

// Scans gathered with byte shuffles: output vector K is the OR of one shuffle of each input
// vector that holds any of its words, with masks made from the scan order.
struct shuffle_masks {
    // Byte indices for the shuffle; a negative entry makes it write zero, which is what allows the
    // partial results to be ORed together.
    alignas(16) int8_t m[8][8][16];  // [output vector][input vector]
    bool used[8][8];
};

// Each coefficient index p lies in input vector p / 8 at word p % 8. For p = 13 and j = 2, bytes 4
// and 5 of the mask for vector 1 become 10 and 11, and the same bytes of the masks for the other
// vectors become -1.
template <int N, bool FIELD>
constexpr shuffle_masks make_shuffle_masks() {
    const auto &order = scan_order<N, FIELD>();
    shuffle_masks t{};
    for (int k = 0; k < N * N / 8; k++)
        for (int r = 0; r < N * N / 8; r++)
            for (int j = 0; j < 8; j++) {
                const int p = order[8 * k + j];
                const bool here = p / 8 == r;
                t.used[k][r] = t.used[k][r] || here;
                t.m[k][r][2 * j] = static_cast<int8_t>(here ? 2 * (p % 8) : -1);
                t.m[k][r][2 * j + 1] = static_cast<int8_t>(here ? 2 * (p % 8) + 1 : -1);
            }
    return t;
}

template <int N, bool FIELD>
constexpr shuffle_masks scan_masks = make_shuffle_masks<N, FIELD>();

// The loop ends because the eight words of an output vector must come from some input vector.
template <int N, bool FIELD, int K>
constexpr int first_used() {
    int r = 0;
    while (!scan_masks<N, FIELD>.used[K][r])
        r++;
    return r;
}

// Compile-time recursion over the input vectors from R upwards. Vectors that hold no word of
// output K produce no instructions, and the accumulated vector is returned once R passes the last
// input.
template <int N, bool FIELD, int K, int R>
static inline __m128i shuffle_from(const __m128i *v, __m128i o) {
    constexpr const shuffle_masks &t = scan_masks<N, FIELD>;
    if constexpr (R == N * N / 8) {
        return o;
    } else if constexpr (!t.used[K][R]) {
        return shuffle_from<N, FIELD, K, R + 1>(v, o);
    } else {
        // The first shuffle replaces o instead of being ORed into it, so the v[0] passed in by
        // shuffle_groups is a mere placeholder and never reaches the output.
        __m128i s = _mm_shuffle_epi8(v[R], _mm_load_si128(reinterpret_cast<const __m128i *>(t.m[K][R])));
        if constexpr (R != first_used<N, FIELD, K>())
            s = _mm_or_si128(o, s);
        return shuffle_from<N, FIELD, K, R + 1>(v, s);
    }
}

template <int N, bool FIELD, int... K>
static inline void shuffle_groups(int16_t *level, const __m128i *v, std::integer_sequence<int, K...>) {
    __m128i *out = reinterpret_cast<__m128i *>(level);
    (_mm_store_si128(out + K, shuffle_from<N, FIELD, K, first_used<N, FIELD, K>()>(v, v[0])), ...);
}

// There are as many output vectors as input vectors, so the same index sequence drives both the
// loads and the stores. Both arrays must be 16-byte aligned.
template <int N, bool FIELD, int... R>
static inline void shuffle_scan(int16_t *level, const int16_t *dct, std::integer_sequence<int, R...> seq) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    const __m128i v[] = {_mm_load_si128(in + R)...};
    shuffle_groups<N, FIELD>(level, v, seq);
}

// Packs four rows into one vector with pixel (x, y) at byte 4y + x. Copying through memcpy allows
// rows at any alignment.
static inline __m128i load_block4x4(const uint8_t *p, int stride) {
    int r[4];
    for (int y = 0; y < 4; y++)
        memcpy(&r[y], p + stride * y, 4);
    return _mm_setr_epi32(r[0], r[1], r[2], r[3]);
}

// Differences in the order of `order` (pixel bytes 4y + x); src copied over pred. Returns the
// byte mask of equal pixel pairs (bit k for scan position k).
static inline int scan_diff(int16_t level[16], const uint8_t *src, uint8_t *pred, __m128i order) {
    __m128i s = _mm_shuffle_epi8(load_block4x4(src, FENC), order);
    __m128i p = _mm_shuffle_epi8(load_block4x4(pred, FDEC), order);
    // Both blocks are already in registers, so overwriting pred here cannot disturb the
    // differences stored below.
    for (int y = 0; y < 4; y++)
        memcpy(pred + FDEC * y, src + FENC * y, 4);
    // The interleaved pairs (s, p) are multiplied by (1, -1) and added, giving s - p as a word.
    // The range is -255..255, so the saturating add never clips; 7 and 10 give -3.
    const __m128i pm = _mm_set1_epi16(static_cast<int16_t>(0xff01));  // bytes (1, -1)
    __m128i *out = reinterpret_cast<__m128i *>(level);
    _mm_store_si128(out, _mm_maddubs_epi16(_mm_unpacklo_epi8(s, p), pm));
    _mm_store_si128(out + 1, _mm_maddubs_epi16(_mm_unpackhi_epi8(s, p), pm));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(s, p));
}

// Entries are raster pixel bytes 4y + x, not the transposed indices of scan_order: entry 1 is the
// pixel at x = 1, y = 0, which the transposed layout numbers 4.
static inline __m128i frame_order() {
    return _mm_setr_epi8(0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15);
}

// Same raster numbering for the field scan, which moves down the columns sooner: entry 1 is
// already x = 0, y = 1.
static inline __m128i field_order() {
    return _mm_setr_epi8(0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

static inline int scan_diff_ac(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc, __m128i order) {
    int equal = scan_diff(level, src, pred, order);
    *dc = level[0];
    level[0] = 0;
    // Setting bit 0 leaves the DC pair out of the test. If only that pair differs, equal is
    // 0xfffe, the OR gives 0xffff and the result is 0.
    return (equal | 1) != 0xffff;
}

}  // namespace

void scan8x8_frame_ssse3(int16_t level[64], const int16_t dct[64]) {
    shuffle_scan<8, false>(level, dct, std::make_integer_sequence<int, 8>());
}

void scan4x4_frame_ssse3(int16_t level[16], const int16_t dct[16]) {
    shuffle_scan<4, false>(level, dct, std::make_integer_sequence<int, 2>());
}

// A mask of 0xffff means that all 16 pixel pairs are equal, so the result is 1 as soon as one
// differs.
int scan_diff4x4_frame_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred) {
    return scan_diff(level, src, pred, frame_order()) != 0xffff;
}

int scan_diff4x4_field_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred) {
    return scan_diff(level, src, pred, field_order()) != 0xffff;
}

int scan_diff4x4_ac_frame_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc) {
    return scan_diff_ac(level, src, pred, dc, frame_order());
}

int scan_diff4x4_ac_field_ssse3(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc) {
    return scan_diff_ac(level, src, pred, dc, field_order());
}

}  // namespace zelk
