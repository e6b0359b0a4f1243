// Quantisation kernels with SSE2; the MMX2-class ones work on 64-bit halves of XMM registers
// (no MMX registers, so no EMMS is needed after them).
#include <immintrin.h>

#include <cstdint>

#include "dsp/x86/quant.h"
#include "dsp/x86/quant_body.h"

namespace zelk {

namespace {

// Rows of 8 scales of a [6][N] int32 table as int16 (the entries are below 32768).
static inline __m128i scales16(const int32_t *s) {
    // The saturating pack keeps entries below 32768 intact and in order, s[0..3] in the low half
    // and s[4..7] in the high half. The loads are unaligned, so the int32 table needs no 16-byte
    // alignment.
    return _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 4)));
}

// (c * s + round) >> shift in 32 bits, saturated to int16.
static inline __m128i dequant_rshift(__m128i c, __m128i s, __m128i round_s, int shift) {
    // Pairing each c with 1 and each s with round_s lets one multiply-add give c * s + 1 * round_s
    // in a 32-bit lane. With c = 5, s = 10, round 2 and shift 2 that is 52 >> 2 = 13.
    __m128i cs_lo = _mm_unpacklo_epi16(c, _mm_set1_epi16(1));
    __m128i cs_hi = _mm_unpackhi_epi16(c, _mm_set1_epi16(1));
    __m128i sr_lo = _mm_unpacklo_epi16(s, round_s);
    __m128i sr_hi = _mm_unpackhi_epi16(s, round_s);
    __m128i cnt = _mm_cvtsi32_si128(shift);
    __m128i lo = _mm_sra_epi32(_mm_madd_epi16(cs_lo, sr_lo), cnt);
    __m128i hi = _mm_sra_epi32(_mm_madd_epi16(cs_hi, sr_hi), cnt);
    // The low lanes hold words 0..3 and the high lanes 4..7, so this pack restores the input
    // order.
    return _mm_packs_epi32(lo, hi);
}

// The scale row is chosen by qp % 6 and the shift is qp / 6 less base, to the left when not
// negative and otherwise to the right with rounding. For N = 16 and base 4, qp 28 uses row 4 with
// shift 0, while qp 20 uses row 2 and computes (c * s + 1) >> 1. The block must be 16-byte
// aligned.
template <int N>
static inline void dequant_table(int16_t *dct, const int32_t *dequant_mf, int qp, int base) {
    const int32_t *scale = dequant_mf + N * (qp % 6);
    int shift = qp / 6 - base;
    if (shift >= 0) {
        __m128i cnt = _mm_cvtsi32_si128(shift);
        for (int i = 0; i < N; i += 8) {
            __m128i *p = reinterpret_cast<__m128i *>(dct + i);
            // Products and shifts here keep only their low 16 bits and so wrap on overflow,
            // whereas the right-shift branch saturates.
            _mm_store_si128(p, _mm_sll_epi16(_mm_mullo_epi16(_mm_load_si128(p), scales16(scale + i)), cnt));
        }
    } else {
        // Half of the divisor, so that the shift rounds to nearest: a shift of -4 gives 1 << 3 =
        // 8.
        __m128i round = _mm_set1_epi16(static_cast<int16_t>(1 << (-shift - 1)));
        for (int i = 0; i < N; i += 8) {
            __m128i *p = reinterpret_cast<__m128i *>(dct + i);
            _mm_store_si128(p, dequant_rshift(_mm_load_si128(p), scales16(scale + i), round, -shift));
        }
    }
}

// Flat scales by qp % 6 and position: 4x4 by the parity of x and y, 8x8 by their classes.
constexpr uint8_t flat4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                 {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// One column per unordered pair of position classes, in the order make_flat_scales numbers them:
// the three equal pairs first, then the three mixed ones.
constexpr uint8_t flat8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                 {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// The flat scales expanded to one int16 per coefficient, a row for each qp % 6. The alignment is
// required by the aligned loads in the flat16 kernels.
struct flat_scales {
    alignas(16) int16_t s4[6][16];
    alignas(16) int16_t s8[6][64];
};

constexpr flat_scales make_flat_scales() {
    flat_scales f{};
    for (int r = 0; r < 6; r++) {
        for (int i = 0; i < 16; i++) {
            // Counts the odd coordinates: none takes column 0, both column 1, just one column 2.
            // Position 5 is (1, 1), so row 0 gives 16.
            int odd = ((i >> 2) & 1) + (i & 1);
            f.s4[r][i] = flat4[r][odd == 0 ? 0 : odd == 2 ? 1 : 2];
        }
        for (int i = 0; i < 64; i++) {
            // Class 1 is an odd coordinate, class 2 is 2 or 6, and class 0 is 0 or 4.
            auto cls = [](int v) { return (v & 1) ? 1 : (v & 3) ? 2 : 0; };
            int a = cls(i >> 3), b = cls(i & 7);
            // Ordering the pair makes the lookup symmetric, since k below is only worked out for a
            // <= b. Position 17 has classes (2, 1), becomes (1, 2) and takes column 5, which is 24
            // in row 0.
            if (a > b) {
                int t = a;
                a = b;
                b = t;
            }
            // (0,0) (1,1) (2,2) (0,1) (0,2) (1,2)
            int k = a == b ? a : a == 0 ? (b == 1 ? 3 : 4) : 5;
            f.s8[r][i] = flat8[r][k];
        }
    }
    return f;
}

constexpr flat_scales flat = make_flat_scales();

}  // namespace

ZELK_QUANT_KERNELS(sse2, quant_ops_sse2)
ZELK_DECIMATE_KERNELS(sse2, quant_ops_sse2)
ZELK_LEVEL_KERNELS(sse2, bsr32)

int decimation_score_8x8_sse2(const int16_t level[64]) {
    return decimation_score64<quant_ops_sse2>(level);
}

int quant_dc2x2_mmx2(int16_t dct[4], int mf, int bias) {
    return quant_dc2x2<quant_ops_sse2>(dct, mf, bias);
}

// With base 6 the shift turns from right to left at qp 36.
void dequant8x8_sse2(int16_t dct[64], const int32_t *dequant_mf, int qp) {
    dequant_table<64>(dct, dequant_mf, qp, 6);
}

// With base 4 the shift turns from right to left at qp 24.
void dequant4x4_sse2(int16_t dct[16], const int32_t *dequant_mf, int qp) {
    dequant_table<16>(dct, dequant_mf, qp, 4);
}

// The first scale of the qp % 6 row applies to all 16 coefficients. At qp 30 that is row 0 with
// shift -1, so each becomes (c * scale + 1) >> 1.
void dequant_dc4x4_sse2(int16_t dct[16], const int32_t *dequant_mf, int qp) {
    int scale = dequant_mf[16 * (qp % 6)];
    int shift = qp / 6 - 6;
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    if (shift >= 0) {
        // Only the low 16 bits of the factor matter for the low 16 bits of the product.
        __m128i f = _mm_set1_epi16(static_cast<int16_t>(scale << shift));
        _mm_store_si128(p, _mm_mullo_epi16(_mm_load_si128(p), f));
        _mm_store_si128(p + 1, _mm_mullo_epi16(_mm_load_si128(p + 1), f));
    } else {
        // The multiply-add reads the scale as a signed word, so it has to be below 32768 on this
        // path.
        __m128i s = _mm_set1_epi16(static_cast<int16_t>(scale));
        __m128i round = _mm_set1_epi16(static_cast<int16_t>(1 << (-shift - 1)));
        _mm_store_si128(p, dequant_rshift(_mm_load_si128(p), s, round, -shift));
        _mm_store_si128(p + 1, dequant_rshift(_mm_load_si128(p + 1), s, round, -shift));
    }
}

// Ignores the table argument. For a table of 16 times the flat scales, the factor 16 cancels the
// base of 4, leaving a left shift of qp / 6 that needs no rounding. At qp 28 row 4 holds 16, 25
// and 20, which become 256, 400 and 320.
void dequant4x4_flat16_sse2(int16_t dct[16], const int32_t *, int qp) {
    const __m128i *w = reinterpret_cast<const __m128i *>(flat.s4[qp % 6]);
    __m128i cnt = _mm_cvtsi32_si128(qp / 6);
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    _mm_store_si128(p, _mm_mullo_epi16(_mm_load_si128(p), _mm_sll_epi16(_mm_load_si128(w), cnt)));
    _mm_store_si128(p + 1, _mm_mullo_epi16(_mm_load_si128(p + 1), _mm_sll_epi16(_mm_load_si128(w + 1), cnt)));
}

void dequant8x8_flat16_sse2(int16_t dct[64], const int32_t *dequant_mf, int qp) {
    // Below 12 the count qp / 6 - 2 would be negative, so the rounding path of the general kernel
    // is needed; only this path reads dequant_mf.
    if (qp < 12) {
        dequant8x8_sse2(dct, dequant_mf, qp);
        return;
    }
    const __m128i *w = reinterpret_cast<const __m128i *>(flat.s8[qp % 6]);
    __m128i cnt = _mm_cvtsi32_si128(qp / 6 - 2);
    __m128i *p = reinterpret_cast<__m128i *>(dct);
    for (int i = 0; i < 8; i++)
        _mm_store_si128(p + i, _mm_mullo_epi16(_mm_load_si128(p + i), _mm_sll_epi16(_mm_load_si128(w + i), cnt)));
}

// Tests the upper 32 levels first and scans the lower ones only if those are all zero. If level 40
// is the last non-zero one, bit 8 of hi is the highest and the result is 32 + 8. At least one
// level must be non-zero, because bsr32 is undefined for 0, and the array must be 16-byte aligned.
int last_nonzero_64_sse2(const int16_t level[]) {
    uint32_t hi = nonzero_mask16(level + 32) | nonzero_mask16(level + 48) << 16;
    if (hi)
        return 32 + bsr32(hi);
    return bsr32(nonzero_mask16(level) | nonzero_mask16(level + 16) << 16);
}

}  // namespace zelk
