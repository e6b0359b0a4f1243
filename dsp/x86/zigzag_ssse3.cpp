// Coefficient-scan kernels with SSSE3: scans and scanned differences gather with byte
// shuffles whose masks hold the scan orders.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dsp/x86/zigzag.h"

namespace zelk {

namespace {

constexpr int FENC = 16;
constexpr int FDEC = 32;

// Byte-shuffle mask gathering the given words of a vector; X leaves a word zero.
constexpr int X = -1;
static inline __m128i words(int w0, int w1, int w2, int w3, int w4, int w5, int w6, int w7) {
    const int w[8] = {w0, w1, w2, w3, w4, w5, w6, w7};
    alignas(16) int8_t m[16];
    for (int i = 0; i < 8; i++) {
        m[2 * i] = static_cast<int8_t>(w[i] < 0 ? -1 : 2 * w[i]);
        m[2 * i + 1] = static_cast<int8_t>(w[i] < 0 ? -1 : 2 * w[i] + 1);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
}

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
    for (int y = 0; y < 4; y++)
        memcpy(pred + FDEC * y, src + FENC * y, 4);
    const __m128i pm = _mm_set1_epi16(static_cast<int16_t>(0xff01));  // bytes (1, -1)
    __m128i *out = reinterpret_cast<__m128i *>(level);
    _mm_store_si128(out, _mm_maddubs_epi16(_mm_unpacklo_epi8(s, p), pm));
    _mm_store_si128(out + 1, _mm_maddubs_epi16(_mm_unpackhi_epi8(s, p), pm));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(s, p));
}

static inline __m128i frame_order() {
    return _mm_setr_epi8(0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15);
}

static inline __m128i field_order() {
    return _mm_setr_epi8(0, 4, 1, 8, 12, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
}

static inline int scan_diff_ac(int16_t level[16], const uint8_t *src, uint8_t *pred, int16_t *dc, __m128i order) {
    int equal = scan_diff(level, src, pred, order);
    *dc = level[0];
    level[0] = 0;
    return (equal | 1) != 0xffff;
}

}  // namespace

void scan8x8_frame_ssse3(int16_t level[64], const int16_t dct[64]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i *out = reinterpret_cast<__m128i *>(level);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i v2 = _mm_load_si128(in + 2);
    __m128i v3 = _mm_load_si128(in + 3);
    __m128i v4 = _mm_load_si128(in + 4);
    __m128i v5 = _mm_load_si128(in + 5);
    __m128i v6 = _mm_load_si128(in + 6);
    __m128i v7 = _mm_load_si128(in + 7);
    __m128i o0 = _mm_shuffle_epi8(v0, words(0, X, 1, 2, X, X, X, X));
    o0 = _mm_or_si128(o0, _mm_shuffle_epi8(v1, words(X, 0, X, X, 1, X, X, X)));
    o0 = _mm_or_si128(o0, _mm_shuffle_epi8(v2, words(X, X, X, X, X, 0, X, 1)));
    o0 = _mm_or_si128(o0, _mm_shuffle_epi8(v3, words(X, X, X, X, X, X, 0, X)));
    _mm_store_si128(out + 0, o0);
    __m128i o1 = _mm_shuffle_epi8(v0, words(X, 3, 4, X, X, X, X, X));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v1, words(2, X, X, 3, X, X, X, X)));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v2, words(X, X, X, X, 2, X, X, X)));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v3, words(X, X, X, X, X, 1, X, X)));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v4, words(X, X, X, X, X, X, 0, X)));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v5, words(X, X, X, X, X, X, X, 0)));
    _mm_store_si128(out + 1, o1);
    __m128i o2 = _mm_shuffle_epi8(v0, words(X, X, X, X, 5, 6, X, X));
    o2 = _mm_or_si128(o2, _mm_shuffle_epi8(v1, words(X, X, X, 4, X, X, 5, X)));
    o2 = _mm_or_si128(o2, _mm_shuffle_epi8(v2, words(X, X, 3, X, X, X, X, 4)));
    o2 = _mm_or_si128(o2, _mm_shuffle_epi8(v3, words(X, 2, X, X, X, X, X, X)));
    o2 = _mm_or_si128(o2, _mm_shuffle_epi8(v4, words(1, X, X, X, X, X, X, X)));
    _mm_store_si128(out + 2, o2);
    __m128i o3 = _mm_shuffle_epi8(v3, words(3, X, X, X, X, X, X, X));
    o3 = _mm_or_si128(o3, _mm_shuffle_epi8(v4, words(X, 2, X, X, X, X, X, 3)));
    o3 = _mm_or_si128(o3, _mm_shuffle_epi8(v5, words(X, X, 1, X, X, X, 2, X)));
    o3 = _mm_or_si128(o3, _mm_shuffle_epi8(v6, words(X, X, X, 0, X, 1, X, X)));
    o3 = _mm_or_si128(o3, _mm_shuffle_epi8(v7, words(X, X, X, X, 0, X, X, X)));
    _mm_store_si128(out + 3, o3);
    __m128i o4 = _mm_shuffle_epi8(v0, words(X, X, X, 7, X, X, X, X));
    o4 = _mm_or_si128(o4, _mm_shuffle_epi8(v1, words(X, X, 6, X, 7, X, X, X)));
    o4 = _mm_or_si128(o4, _mm_shuffle_epi8(v2, words(X, 5, X, X, X, 6, X, X)));
    o4 = _mm_or_si128(o4, _mm_shuffle_epi8(v3, words(4, X, X, X, X, X, 5, X)));
    o4 = _mm_or_si128(o4, _mm_shuffle_epi8(v4, words(X, X, X, X, X, X, X, 4)));
    _mm_store_si128(out + 4, o4);
    __m128i o5 = _mm_shuffle_epi8(v3, words(X, X, X, X, X, X, X, 6));
    o5 = _mm_or_si128(o5, _mm_shuffle_epi8(v4, words(X, X, X, X, X, X, 5, X)));
    o5 = _mm_or_si128(o5, _mm_shuffle_epi8(v5, words(3, X, X, X, X, 4, X, X)));
    o5 = _mm_or_si128(o5, _mm_shuffle_epi8(v6, words(X, 2, X, X, 3, X, X, X)));
    o5 = _mm_or_si128(o5, _mm_shuffle_epi8(v7, words(X, X, 1, 2, X, X, X, X)));
    _mm_store_si128(out + 5, o5);
    __m128i o6 = _mm_shuffle_epi8(v2, words(7, X, X, X, X, X, X, X));
    o6 = _mm_or_si128(o6, _mm_shuffle_epi8(v3, words(X, 7, X, X, X, X, X, X)));
    o6 = _mm_or_si128(o6, _mm_shuffle_epi8(v4, words(X, X, 6, X, X, X, X, X)));
    o6 = _mm_or_si128(o6, _mm_shuffle_epi8(v5, words(X, X, X, 5, X, X, X, X)));
    o6 = _mm_or_si128(o6, _mm_shuffle_epi8(v6, words(X, X, X, X, 4, X, X, 5)));
    o6 = _mm_or_si128(o6, _mm_shuffle_epi8(v7, words(X, X, X, X, X, 3, 4, X)));
    _mm_store_si128(out + 6, o6);
    __m128i o7 = _mm_shuffle_epi8(v4, words(X, 7, X, X, X, X, X, X));
    o7 = _mm_or_si128(o7, _mm_shuffle_epi8(v5, words(6, X, 7, X, X, X, X, X)));
    o7 = _mm_or_si128(o7, _mm_shuffle_epi8(v6, words(X, X, X, 6, X, X, 7, X)));
    o7 = _mm_or_si128(o7, _mm_shuffle_epi8(v7, words(X, X, X, X, 5, 6, X, 7)));
    _mm_store_si128(out + 7, o7);
}

void scan4x4_frame_ssse3(int16_t level[16], const int16_t dct[16]) {
    const __m128i *in = reinterpret_cast<const __m128i *>(dct);
    __m128i *out = reinterpret_cast<__m128i *>(level);
    __m128i v0 = _mm_load_si128(in + 0);
    __m128i v1 = _mm_load_si128(in + 1);
    __m128i o0 = _mm_shuffle_epi8(v0, words(0, 4, 1, 2, 5, X, X, X));
    o0 = _mm_or_si128(o0, _mm_shuffle_epi8(v1, words(X, X, X, X, X, 0, 4, 1)));
    _mm_store_si128(out + 0, o0);
    __m128i o1 = _mm_shuffle_epi8(v0, words(6, 3, 7, X, X, X, X, X));
    o1 = _mm_or_si128(o1, _mm_shuffle_epi8(v1, words(X, X, X, 2, 5, 6, 3, 7)));
    _mm_store_si128(out + 1, o1);
}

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
