// SSD, interleaved chroma SSD, pixel variance and difference variance with SSE2. The
// MMX-class forms load at most 8 bytes per row.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dsp/x86/pixel_metric.h"

namespace zelk {
namespace {

// The copy through memcpy keeps a 4-byte read at an unaligned address legal, and the upper 12
// bytes come out zero, so sq_lo adds nothing for them.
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
// The first step adds the upper two lanes onto the lower two, the second adds the remaining
// neighbour, and the total is read from lane 0. Lanes 1, 2, 3, 4 become 4, 6, 4, 6 and then 10.
// Additions wrap modulo 2^32.
static inline int hsum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Squared differences of the low 8 bytes of a and b, as four 32-bit pair sums.
static inline __m128i sq_lo(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    // Bytes must be widened before subtracting, since a difference spans -255..255 and needs a
    // signed word. A pair of squares is at most 2 * 65025 = 130050, which is why the accumulators
    // use 32-bit lanes.
    __m128i d = _mm_sub_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    return _mm_madd_epi16(d, d);
}
// The same for all 16 bytes.
static inline __m128i sq16(__m128i a, __m128i b) {
    const __m128i z = _mm_setzero_si128();
    __m128i dl = _mm_sub_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    __m128i dh = _mm_sub_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
    return _mm_add_epi32(_mm_madd_epi16(dl, dl), _mm_madd_epi16(dh, dh));
}
// Even and odd bytes split by mask and shift, differences as words.
static inline __m128i sq16_split(__m128i a, __m128i b) {
    const __m128i m = _mm_set1_epi16(0x00ff);
    __m128i de = _mm_sub_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
    // The logical shift drops the even byte and leaves the odd one as 0..255. Pair sums group
    // pixels 0 and 2, 1 and 3 and so on, unlike sq16, but the total over the lanes is the same.
    __m128i dod = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    return _mm_add_epi32(_mm_madd_epi16(de, de), _mm_madd_epi16(dod, dod));
}

// Two 8-byte rows in one register.
static inline __m128i ld8x2(const uint8_t *p, intptr_t stride) {
    return _mm_unpacklo_epi64(ld8(p), ld8(p + stride));
}

// Selects how ssd_block loads and widens, not what it computes: one row per step, two rows
// unpacked with zero, or two rows split into even and odd bytes. The sums agree for equal input.
enum ssd_kind { SSD_NARROW, SSD_WIDE, SSD_SPLIT };

// 8- and 4-wide blocks (16-wide SSD stays portable).
template <int W, int H, ssd_kind K>
static inline int ssd_block(const uint8_t *p1, intptr_t s1, const uint8_t *p2, intptr_t s2) {
    __m128i acc = _mm_setzero_si128();
    if constexpr (K == SSD_NARROW) {
        for (int y = 0; y < H; y++, p1 += s1, p2 += s2) {
            if constexpr (W == 4)
                acc = _mm_add_epi32(acc, sq_lo(ld4(p1), ld4(p2)));
            else
                acc = _mm_add_epi32(acc, sq_lo(ld8(p1), ld8(p2)));
        }
    } else {
        // These paths take two full 8-byte rows per step, so the block must be 8 wide and H must
        // be even, or the last step would read a row past the block.
        static_assert(W == 8);
        for (int y = 0; y < H; y += 2, p1 += 2 * s1, p2 += 2 * s2) {
            if constexpr (K == SSD_WIDE)
                acc = _mm_add_epi32(acc, sq16(ld8x2(p1, s1), ld8x2(p2, s2)));
            else
                acc = _mm_add_epi32(acc, sq16_split(ld8x2(p1, s1), ld8x2(p2, s2)));
        }
    }
    // The largest block, 8x16, gives at most 128 * 65025 = 8323200, so the int result cannot
    // overflow.
    return hsum32(acc);
}

// U bytes (even) and V bytes (odd) of one load: squared differences into the U and V sums.
static inline void uv_accumulate(__m128i a, __m128i b, __m128i &su, __m128i &sv) {
    const __m128i m = _mm_set1_epi16(0x00ff);
    __m128i du = _mm_sub_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
    __m128i dv = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    su = _mm_add_epi32(su, _mm_madd_epi16(du, du));
    sv = _mm_add_epi32(sv, _mm_madd_epi16(dv, dv));
}

// 32-bit lane sums wrap like the portable sums.
static inline uint64_t uv_pack(__m128i su, __m128i sv) {
    // Sum V goes in the high 32 bits and U in the low 32. The cast of each int to uint32_t comes
    // before widening, because a sum with its top bit set would otherwise sign-extend, and from U
    // that would overwrite V.
    return (uint64_t)(uint32_t)hsum32(sv) << 32 | (uint32_t)hsum32(su);
}

// Returns the sum of squares in the high 32 bits and the plain pixel sum in the low 32; the
// variance itself is left to the caller. For N = 16 the limits are 256 * 65025 = 16646400 and 256
// * 255 = 65280, so both fields fit.
template <int N>
static inline uint64_t variance_block(const uint8_t *pix, intptr_t stride) {
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
    for (int y = 0; y < N; y++, pix += stride) {
        __m128i b = N == 16 ? ld16(pix) : ld8(pix);
        // SAD against zero adds up the bytes of each 8-byte half into its own 64-bit lane, so the
        // pixel sum needs no widening.
        sum = _mm_add_epi64(sum, _mm_sad_epu8(b, z));
        __m128i lo = _mm_unpacklo_epi8(b, z);
        sqr = _mm_add_epi32(sqr, _mm_madd_epi16(lo, lo));
        if constexpr (N == 16) {
            __m128i hi = _mm_unpackhi_epi8(b, z);
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(hi, hi));
        }
    }
    // Folds the two SAD lanes together. With N = 8 the upper lane is zero because ld8 clears the
    // upper bytes.
    uint32_t s = (uint32_t)_mm_cvtsi128_si32(_mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum)));
    return (uint64_t)(uint32_t)hsum32(sqr) << 32 | s;
}

// Variance of two 8x8 rows per register.
static inline uint64_t variance_8x8_pairs(const uint8_t *pix, intptr_t stride) {
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
    // Each step covers rows y and y + 1, so four steps read the block, and the packed result
    // equals that of variance_block<8>.
    for (int y = 0; y < 8; y += 2, pix += 2 * stride) {
        __m128i b = ld8x2(pix, stride);
        sum = _mm_add_epi64(sum, _mm_sad_epu8(b, z));
        __m128i lo = _mm_unpacklo_epi8(b, z), hi = _mm_unpackhi_epi8(b, z);
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    uint32_t s = (uint32_t)_mm_cvtsi128_si32(_mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum)));
    return (uint64_t)(uint32_t)hsum32(sqr) << 32 | s;
}

}  // namespace

// Defines one named function per size and instruction set as a thin wrapper over ssd_block. The
// expansions sit outside the unnamed namespace, which gives them external linkage.
#define ZELK_SSD(w, h, suffix, kind)                                                                            \
    int ssd_##w##x##h##_##suffix(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2) { \
        return ssd_block<w, h, kind>(pix1, stride1, pix2, stride2);                                             \
    }
#define ZELK_SSD_3(suffix, kind) ZELK_SSD(8, 16, suffix, kind) ZELK_SSD(8, 8, suffix, kind) ZELK_SSD(8, 4, suffix, kind)

ZELK_SSD_3(mmx, SSD_NARROW)
ZELK_SSD(4, 8, mmx, SSD_NARROW)
ZELK_SSD(4, 4, mmx, SSD_NARROW)
ZELK_SSD_3(sse2, SSD_WIDE)
ZELK_SSD_3(sse2_bytesplit, SSD_SPLIT)

#undef ZELK_SSD_3
#undef ZELK_SSD

uint64_t ssd_interleaved_uv_mmx2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                 int width, int height) {
    __m128i su = _mm_setzero_si128(), sv = su;
    // The width counts U/V pairs, so a row holds 2 * width bytes and one load covers 4 pairs.
    // Loads are whole, so width should be a multiple of 4: a width of 6 would read and count 8
    // pairs.
    for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < 2 * width; x += 8) uv_accumulate(ld8(pix1 + x), ld8(pix2 + x), su, sv);
    return uv_pack(su, sv);
}

uint64_t ssd_interleaved_uv_sse2(const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                                 int width, int height) {
    __m128i su = _mm_setzero_si128(), sv = su;
    // One load covers 8 pairs here, so the width has to be a multiple of 8 for the row to end
    // exactly on a load.
    for (int y = 0; y < height; y++, pix1 += stride1, pix2 += stride2)
        for (int x = 0; x < 2 * width; x += 16) uv_accumulate(ld16(pix1 + x), ld16(pix2 + x), su, sv);
    return uv_pack(su, sv);
}

uint64_t pixel_variance_16x16_mmx2(const uint8_t *pix, intptr_t stride) {
    // Two 8-byte halves per row.
    const __m128i z = _mm_setzero_si128();
    __m128i sum = z, sqr = z;
    for (int y = 0; y < 16; y++, pix += stride)
        for (int x = 0; x < 16; x += 8) {
            __m128i b = ld8(pix + x);
            sum = _mm_add_epi64(sum, _mm_sad_epu8(b, z));
            __m128i lo = _mm_unpacklo_epi8(b, z);
            sqr = _mm_add_epi32(sqr, _mm_madd_epi16(lo, lo));
        }
    // The sum is read from the low lane without folding, since ld8 zeroes the upper half and the
    // SAD there is zero.
    return (uint64_t)(uint32_t)hsum32(sqr) << 32 | (uint32_t)_mm_cvtsi128_si32(sum);
}

uint64_t pixel_variance_8x8_mmx2(const uint8_t *pix, intptr_t stride) {
    return variance_block<8>(pix, stride);
}

uint64_t pixel_variance_16x16_sse2(const uint8_t *pix, intptr_t stride) {
    return variance_block<16>(pix, stride);
}

uint64_t pixel_variance_8x8_sse2(const uint8_t *pix, intptr_t stride) {
    return variance_8x8_pairs(pix, stride);
}

// Returns the squared-difference sum less the part caused by a constant offset between the blocks,
// and writes the full squared sum to ssd_out.
int diff_variance_8x8_sse2(const uint8_t *enc, intptr_t enc_stride, const uint8_t *dec, intptr_t dec_stride,
                           uint32_t *ssd_out) {
    const __m128i m = _mm_set1_epi16(0x00ff);
    __m128i sum = _mm_setzero_si128(), sqr = sum;
    for (int y = 0; y < 8; y += 2, enc += 2 * enc_stride, dec += 2 * dec_stride) {
        __m128i a = ld8x2(enc, enc_stride), b = ld8x2(dec, dec_stride);
        __m128i de = _mm_sub_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
        __m128i dod = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        // Word lanes are wide enough: each collects 8 differences over the four steps, at most
        // 2040 in magnitude.
        sum = _mm_add_epi16(sum, _mm_add_epi16(de, dod));
        sqr = _mm_add_epi32(sqr, _mm_add_epi32(_mm_madd_epi16(de, de), _mm_madd_epi16(dod, dod)));
    }
    // Multiplying by 1 adds neighbouring signed words into 32-bit lanes, which keeps negative sums
    // correct before hsum32.
    int s = hsum32(_mm_madd_epi16(sum, _mm_set1_epi16(1)));
    uint32_t q = (uint32_t)hsum32(sqr);
    *ssd_out = q;
    // The shift divides by the 64 pixels. If all differences are 3, s = 192, q = 576 and 36864 >>
    // 6 = 576, so the result is 0; a single difference of 8 gives 64 - 1 = 63. At most s is 16320
    // in magnitude, so s * s fits an int.
    return (int)(q - ((uint32_t)(s * s) >> 6));
}

}  // namespace zelk
