// The candidate filters' body, shared by their kernel files: each includes it after
// <immintrin.h> with its own instruction-set flags and gets its own copy (anonymous
// namespace), giving the absolute difference of its instruction set.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zelk {

namespace {

// Lists the search positions whose summed absolute differences plus cost stay below a threshold.
// filter checks that its inputs fit 16-bit lanes, tests L positions at a time, and hands the
// remainder to filter_scalar, which also does the whole job when the inputs do not fit. The
// including file supplies the lane-wise difference as a type, together with the largest encode sum
// it handles.
static inline int iabs(int x) { return x < 0 ? -x : x; }

// Continues from position i with n entries already in list and returns the new total, so it can
// serve as full loop or tail.
template <int SUMS>
static inline int filter_scalar(const int enc[4], const uint16_t *sums, int delta, const uint16_t *costs,
                                int16_t *list, int count, int threshold, int i, int n) {
    for (; i < count; i++) {
        int b = iabs(enc[0] - sums[i]) + costs[i];
        if (SUMS == 2) b += iabs(enc[1] - sums[i + delta]);
        if (SUMS == 4)
            b += iabs(enc[1] - sums[i + 8]) + iabs(enc[2] - sums[i + delta]) + iabs(enc[3] - sums[i + delta + 8]);
        if (b < threshold) list[n++] = static_cast<int16_t>(i);
    }
    return n;
}

// With L = 4 just 8 bytes are read and the upper lanes are zero; the flag mask later discards
// them.
template <int L>
static inline __m128i load(const uint16_t *p) {
    if constexpr (L == 8)
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    else
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
}

// ABS gives |a - b| per 16-bit lane, exact for encode sums up to ENC_MAX.
template <int SUMS, int L, typename ABS, int ENC_MAX>
static inline int filter(const int enc[4], const uint16_t *sums, int delta, const uint16_t *costs, int16_t *list,
                         int count, int threshold) {
    // Differences and costs are not negative, so no position can pass such a threshold.
    if (threshold <= 0)
        return 0;
    auto fits = [](int v) { return v >= 0 && v <= ENC_MAX; };
    bool vec = threshold <= 65535 && fits(enc[0]);
    if (SUMS >= 2) vec = vec && fits(enc[1]);
    if (SUMS == 4) vec = vec && fits(enc[2]) && fits(enc[3]);
    if (!vec)
        return filter_scalar<SUMS>(enc, sums, delta, costs, list, count, threshold, 0, 0);
    const __m128i thr = _mm_set1_epi16(static_cast<short>(threshold));
    const __m128i e0 = _mm_set1_epi16(static_cast<short>(enc[0]));
    const __m128i e1 = _mm_set1_epi16(static_cast<short>(enc[1]));
    const __m128i e2 = _mm_set1_epi16(static_cast<short>(enc[2]));
    const __m128i e3 = _mm_set1_epi16(static_cast<short>(enc[3]));
    const __m128i zero = _mm_setzero_si128();
    int n = 0, i = 0;
    for (; i + L <= count; i += L) {
        __m128i b = ABS::diff(e0, load<L>(sums + i));
        if (SUMS == 2) b = _mm_adds_epu16(b, ABS::diff(e1, load<L>(sums + i + delta)));
        if (SUMS == 4) {
            b = _mm_adds_epu16(b, ABS::diff(e1, load<L>(sums + i + 8)));
            b = _mm_adds_epu16(b, ABS::diff(e2, load<L>(sums + i + delta)));
            b = _mm_adds_epu16(b, ABS::diff(e3, load<L>(sums + i + delta + 8)));
        }
        // A sum clamped to 65535 is still rejected correctly, because the threshold is at most
        // 65535 and the test is strict.
        b = _mm_adds_epu16(b, load<L>(costs + i));
        // Non-zero where b < threshold.
        const __m128i pass = _mm_subs_epu16(thr, b);
        // The compare marks failing lanes, hence the inversion. With L = 4 and lanes 0 and 3
        // failing, the mask is 9 and flags becomes 6, meaning positions i + 1 and i + 2.
        const int flags = ~_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(pass, zero), zero)) & ((1 << L) - 1);
        if (flags)
            for (int j = 0; j < L; j++) {
                // Stores unconditionally and advances only on a hit, so a rejected position is
                // overwritten by the next. As n never exceeds i + j, room for count entries is
                // enough.
                list[n] = static_cast<int16_t>(i + j);
                n += (flags >> j) & 1;
            }
    }
    return filter_scalar<SUMS>(enc, sums, delta, costs, list, count, threshold, i, n);
}

}  // namespace

}  // namespace zelk
