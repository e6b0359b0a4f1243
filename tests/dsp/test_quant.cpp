// Quantisation and dequantisation against the tables and the decoder's equations,
// noise reduction, decimation scores, last non-zero level, levels and runs, and the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "dsp/dct.h"
#include "dsp/quant.h"
#include "h264_decoder_oracle.h"
#include "tests/common/quant_context.h"

namespace {

using quant_test::Context;
using quant_test::Matrix;

// Checks the quantisation function table against independent arithmetic: small formulas written
// here for quantising, noise reduction, decimation and runs, and the decoder oracle for scaling
// and inverse transforms. Most tests build a Tables per matrix kind, which owns an encoder context
// with built tables plus the two function tables, then sweep lists and QPs with seeded random
// blocks. The block functions work in place, so inputs are copied or expected values computed
// before the call. Levels are stored transposed, while oracle arrays and pixels are indexed by row
// and column. Inputs whose scaled values leave the decoder's range are skipped, and counters make
// sure that some cases were still compared.
constexpr int DST = 32;
const Matrix kinds[] = {Matrix::flat, Matrix::jvt, Matrix::custom};
const char *kind_name(Matrix m) {
    return m == Matrix::flat ? "flat" : m == Matrix::jvt ? "jvt" : "custom";
}

// A context with the quantisation tables of one matrix kind and the portable tables.
struct Tables {
    Context ctx;
    quant_test::MatrixSet m;
    zelk::zelk_quant_ops quant;
    zelk::zelk_dct_ops dct;
    // The JVT matrices overflow at QP 0 only (4x4 entry 6), so they start at QP 1.
    int qpmin;
    // The order matters: the matrices and the minimum QP go into the context before build()
    // derives the tables from them, and the function tables are filled last with CPU flags 0. The
    // build check is an EXPECT because a gtest ASSERT returns from the function and cannot be used
    // in a constructor, so a failed build is recorded and construction goes on.
    explicit Tables(Matrix kind) : m(quant_test::matrix_set(kind)), qpmin(kind == Matrix::jvt ? 1 : 0) {
        ctx.set(m);
        ctx.h->param.rc.i_qpmin = qpmin;
        EXPECT_EQ(ctx.build(), 0);
        zelk::quant_ops_init(ctx.h.get(), 0, &quant);
        zelk::dct_ops_init(0, &dct);
    }
    zelk_encoder *h() { return ctx.h.get(); }
    // The standard's weightScale(i, j) (row i, column j) of list L.
    int64_t weight(int list, int i, int j) const {
        // Lists 0 to 3 are 4x4 matrices and lists 4 and 5 are 8x8, so list 5 reads m8[1]. The
        // matrices are held row by row here, unlike the transposed coefficient blocks.
        return list < 4 ? m.m4[list][4 * i + j] : m.m8[list - 4][8 * i + j];
    }
    // Depends on QP only through qp % 6. The doubling for each further six QP steps is left to the
    // oracle's scaling functions, which is why they take the full qp as well.
    int64_t level_scale_4x4(int list, int qp, int i, int j) const {
        return weight(list, i, j) * oracle::norm_adjust_4x4(qp % 6, i, j);
    }
    int64_t level_scale_8x8(int list, int qp, int i, int j) const {
        return weight(list, i, j) * oracle::norm_adjust_8x8(qp % 6, i, j);
    }
};

// ---- Quantisation ----

int16_t quant_formula(int c, int mf, int f) {
    // Works on the magnitude and puts the sign back, so c and -c give mirrored levels; shifting a
    // negative product directly would round towards minus infinity instead. With f = 20 and mf =
    // 1000, c = -46 gives (66 * 1000) >> 16 = 1 and so -1. Zero takes the second branch and stays
    // 0 as long as f * mf is below 65536. The 64-bit product keeps large inputs from overflowing.
    return static_cast<int16_t>(c > 0 ? ((f + c) * static_cast<int64_t>(mf)) >> 16
                                      : -(((f - c) * static_cast<int64_t>(mf)) >> 16));
}

// Half of the draws are the two extremes or zero, a sixth are small values from -100 to 100, and
// the remaining third cover -32767 to 32767. The value -32768 is never produced; DeadZoneAndSign
// covers it by hand.
int16_t random_coefficient(std::mt19937 &rng) {
    switch (rng() % 6) {
    case 0: return 32767;
    case 1: return -32767;
    case 2: return 0;
    case 3: return static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
    default: return static_cast<int16_t>(static_cast<int>(rng() % 65535) - 32767);
    }
}

TEST(Quant, QuantisersApplyBiasAndMultiplier) {
    // A fixed seed makes each run draw the same blocks, so a failure reported for a list and QP
    // can be reproduced.
    std::mt19937 rng(1);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        for (int list = 0; list < 6; list++)
            for (int qp = 0; qp < 52; qp++) {
                const int n = list < 4 ? 16 : 64;
                // Both tables hold one row of n entries per QP, 52 rows in all, so QP 10 of a 4x4
                // list starts at entry 160. This differs from dequant_mf, which has only six rows
                // chosen by qp % 6.
                const uint16_t *mf = h->quant_mf[list] + n * qp, *bias = h->quant_bias[list] + n * qp;
                for (int rep = 0; rep < 4; rep++) {
                    alignas(16) int16_t dct[64], expected[64];
                    int any = 0;
                    for (int k = 0; k < n; k++) {
                        // The first repetition is an all-zero block, which has to come back
                        // unchanged with a return value of 0 even though the bias is added to each
                        // coefficient.
                        dct[k] = rep == 0 ? 0 : random_coefficient(rng);
                        expected[k] = quant_formula(dct[k], mf[k], bias[k]);
                        // ORing the levels gives a non-zero result exactly when at least one level
                        // is non-zero, which is what the return value must report as 1. Summing
                        // them could cancel +1 against -1.
                        any |= expected[k];
                    }
                    int nz = n == 16 ? t.quant.quant4x4(dct, mf, bias) : t.quant.quant8x8(dct, mf, bias);
                    ASSERT_EQ(nz, any ? 1 : 0);
                    ASSERT_EQ(0, memcmp(dct, expected, 2 * n)) << "list " << list << " qp " << qp;
                    if (list >= 4)
                        continue;
                    // DC forms: one multiplier (half) and one bias (double) for all.
                    int dmf = mf[0] / 2, dbias = bias[0] * 2;
                    for (int k = 0; k < 16; k++) {
                        // The 4x4 call has already overwritten dct with its levels, so fresh
                        // coefficients are drawn. Both DC sizes share them: the 2x2 form is
                        // checked against the first four expected values, the 4x4 form against all
                        // sixteen.
                        dct[k] = random_coefficient(rng);
                        expected[k] = quant_formula(dct[k], dmf, dbias);
                    }
                    int nz4 = 0, nz16 = 0;
                    for (int k = 0; k < 4; k++)
                        nz4 |= expected[k];
                    for (int k = 0; k < 16; k++)
                        nz16 |= expected[k];
                    alignas(16) int16_t dc2[4];
                    // Taken before quant_dc4x4 runs, since that call replaces dct with levels and
                    // the 2x2 form needs the same unquantised input.
                    memcpy(dc2, dct, sizeof(dc2));
                    ASSERT_EQ(t.quant.quant_dc4x4(dct, dmf, dbias), nz16 ? 1 : 0);
                    ASSERT_EQ(0, memcmp(dct, expected, 32));
                    ASSERT_EQ(t.quant.quant_dc2x2(dc2, dmf, dbias), nz4 ? 1 : 0);
                    ASSERT_EQ(0, memcmp(dc2, expected, 8));
                }
            }
    }
}

TEST(Quant, DeadZoneAndSign) {
    zelk::zelk_quant_ops ops;
    Context ctx;
    zelk::quant_ops_init(ctx.h.get(), 0, &ops);
    alignas(16) uint16_t mf[16], bias[16];
    for (int k = 0; k < 16; k++)
        mf[k] = 1000, bias[k] = 20;  // bias * mf <= 32768
    // (20 + |c|) * 1000 < 65536 exactly for |c| <= 45.
    alignas(16) int16_t dct[16] = {45, -45, 46, -46, 0, 1000, -1000};
    EXPECT_EQ(ops.quant4x4(dct, mf, bias), 1);
    const int16_t expected[16] = {0, 0, 1, -1, 0, (1020 * 1000) >> 16, -((1020 * 1000) >> 16)};
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(dct[k], expected[k]);
    alignas(16) int16_t zero[64] = {};
    alignas(16) uint16_t mf64[64], bias64[64];
    for (int k = 0; k < 64; k++)
        mf64[k] = 65535, bias64[k] = 0;
    EXPECT_EQ(ops.quant8x8(zero, mf64, bias64), 0);
    EXPECT_EQ(ops.quant_dc4x4(zero, 65535, 0), 0);
    EXPECT_EQ(ops.quant_dc2x2(zero, 65535, 0), 0);
    // The extremes of the contract: the largest multiplier on either end of the int16 range,
    // and the largest bias with its multiplier (bias * mf = 32768).
    alignas(16) int16_t ends[64] = {32767, -32768, -32767, 1};
    EXPECT_EQ(ops.quant8x8(ends, mf64, bias64), 1);
    EXPECT_EQ(ends[0], (32767 * 65535) >> 16);
    EXPECT_EQ(ends[1], -((32768 * 65535) >> 16));
    EXPECT_EQ(ends[2], -((32767 * 65535) >> 16));
    EXPECT_EQ(ends[3], 0);
    // A bias of 16384 with multiplier 2 adds exactly half a level. The end values give 98302 >> 16
    // = 1 and 98304 >> 16 = 1 with the sign restored, while 0 and -1 give 32768 >> 16 and 32770 >>
    // 16, both 0.
    alignas(16) int16_t dc[4] = {32767, -32768, 0, -1};
    EXPECT_EQ(ops.quant_dc2x2(dc, 2, 16384), 1);
    EXPECT_EQ(dc[0], ((16384 + 32767) * 2) >> 16);
    EXPECT_EQ(dc[1], -(((16384 + 32768) * 2) >> 16));
    EXPECT_EQ(dc[2], 0);
    EXPECT_EQ(dc[3], 0);
}

// Largest legal magnitude for a sign pattern, by the given legality test.
template <typename Legal>
int largest_legal(Legal legal) {
    // Binary search that keeps lo legal and hi illegal. Neither starting end is tested: 0 is taken
    // as legal and 32768 as illegal, so the result fits an int16_t. It needs legality to be
    // monotonic in the magnitude, and returns 0 when no probe passes. The last probe may be an
    // illegal one, so a test with side effects must be applied again to the result.
    int lo = 0, hi = 32768;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        (legal(mid) ? lo : hi) = mid;
    }
    return lo;
}

// ---- Dequantisation against clause 8.5 ----

// 16-level rows of the transposed layout: coefficient (x = j, y = i) at 4j + i.
TEST(Quant, DequantisationIsTheStandardScaling) {
    std::mt19937 rng(2);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        for (int qp = 0; qp < 52; qp++) {
            for (int list = 0; list < 6; list++) {
                const int n = list < 4 ? 4 : 8;
                for (int rep = 0; rep < 10; rep++) {
                    alignas(16) int16_t dct[64], expected[64];
                    bool legal = true;
                    for (int k = 0; k < n * n; k++) {
                        // The block index runs down the columns: for a 4x4 block, k = 6 is row i =
                        // 2 and column j = 1. Swapping the two would go unnoticed with symmetric
                        // matrices and fail only with asymmetric ones.
                        int i = k % n, j = k / n;
                        auto scaled = [&](int64_t c) {
                            return n == 4 ? oracle::scale_4x4(c, t.level_scale_4x4(list, qp, i, j), qp)
                                          : oracle::scale_8x8(c, t.level_scale_8x8(list, qp, i, j), qp);
                        };
                        if (rep < 8) {
                            // Small levels in the first four repetitions stay legal at more QPs,
                            // and the wider ranges of 64 and 2047 mainly exercise the lower ones.
                            // The last two repetitions search for the limit of each position.
                            int cap = rep < 4 ? 4 : rep < 6 ? 64 : 2047;
                            dct[k] = static_cast<int16_t>(static_cast<int>(rng() % (2 * cap + 1)) - cap);
                        } else {
                            // The largest level whose scaled value still fits, either sign.
                            int sign = rng() % 2 ? 1 : -1;
                            // The search runs on the magnitude with the sign fixed, because the
                            // legal range is asymmetric: a scaled value of -32768 is accepted but
                            // +32768 is not.
                            int m = largest_legal([&](int c) {
                                int64_t d = scaled(sign * c);
                                return d >= -32768 && d <= 32767;
                            });
                            dct[k] = static_cast<int16_t>(sign * m);
                        }
                        int64_t d = scaled(dct[k]);
                        // One coefficient out of range rejects the whole block. The narrowed value
                        // stored below may then be wrong, but it is not compared.
                        legal &= d >= -32768 && d <= 32767;
                        expected[k] = static_cast<int16_t>(d);
                    }
                    if (!legal)
                        continue;  // the range a conforming stream keeps to
                    if (n == 4)
                        t.quant.dequant4x4(dct, h->dequant_mf[list], qp);
                    else
                        t.quant.dequant8x8(dct, h->dequant_mf[list], qp);
                    ASSERT_EQ(0, memcmp(dct, expected, 2 * n * n)) << "list " << list << " qp " << qp;
                }
            }
            // Luma DC of clause 8.5.10 (after the inverse Hadamard): one scale, that of (0, 0).
            alignas(16) int16_t dc[16], expected[16];
            bool legal = true;
            for (int k = 0; k < 16; k++) {
                // Levels of at most 200 in magnitude keep many blocks legal, yet large scales can
                // still push them out of range, so legality is tracked here as well.
                dc[k] = static_cast<int16_t>(static_cast<int>(rng() % 401) - 200);
                int64_t ls = t.level_scale_4x4(0, qp, 0, 0), f = dc[k];
                // The scale carries six extra fractional bits, so the shift changes direction at
                // QP 36. Below that, half of the divisor is added first: at QP 35 the shift is 1
                // and the rounding term 1, at QP 0 they are 6 and 32.
                int64_t v = qp >= 36 ? (f * ls) << (qp / 6 - 6)
                                     : (f * ls + (int64_t{1} << (5 - qp / 6))) >> (6 - qp / 6);
                legal &= v >= -32768 && v <= 32767;
                expected[k] = static_cast<int16_t>(v);
            }
            if (legal) {
                t.quant.dequant_dc4x4(dc, h->dequant_mf[0], qp);
                ASSERT_EQ(0, memcmp(dc, expected, sizeof(dc))) << "luma DC qp " << qp;
            }
        }
    }
}

TEST(Quant, DequantisationOutOfRangeKeepsTheLow16Bits) {
    Tables t(Matrix::jvt);
    zelk_encoder *h = t.h();
    const int32_t *mf4 = h->dequant_mf[0], *mf8 = h->dequant_mf[4];
    // The QPs straddle the points where a rounded right shift turns into a left shift: 23 and 24
    // for 4x4 blocks, 35 and 36 for 8x8 blocks and luma DC. The ends 0 and 51 give the largest
    // shift in each direction.
    for (int qp : {0, 5, 23, 24, 35, 36, 51}) {
        alignas(16) int16_t d4[16], d8[64], dc[16];
        for (int k = 0; k < 64; k++) {
            int16_t level = k % 2 ? 32767 : -32768;
            if (k < 16)
                d4[k] = dc[k] = level;
            d8[k] = level;
        }
        t.quant.dequant4x4(d4, mf4, qp);
        t.quant.dequant8x8(d8, mf8, qp);
        t.quant.dequant_dc4x4(dc, mf4, qp);
        const int q = qp / 6, r = qp % 6;
        for (int k = 0; k < 64; k++) {
            int64_t level = k % 2 ? 32767 : -32768;
            // Masking before the narrowing casts states the wraparound explicitly: an exact 64-bit
            // result is reduced modulo 65536, so 32768 becomes -32768 rather than being clamped to
            // 32767.
            auto low16 = [](int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff)); };
            int64_t s8 = mf8[64 * r + k];
            // Scaling up is written as a multiplication by a power of two because the level may be
            // negative. The right shift of a negative sum rounds towards minus infinity, which the
            // functions under test have to match.
            int64_t e8 = q >= 6 ? level * s8 * (1 << (q - 6)) : (level * s8 + (1 << (5 - q))) >> (6 - q);
            ASSERT_EQ(d8[k], low16(e8)) << "8x8 qp " << qp << " k " << k;
            if (k >= 16)
                continue;
            int64_t s4 = mf4[16 * r + k];
            int64_t e4 = q >= 4 ? level * s4 * (1 << (q - 4)) : (level * s4 + (1 << (3 - q))) >> (4 - q);
            ASSERT_EQ(d4[k], low16(e4)) << "4x4 qp " << qp << " k " << k;
            // The DC form uses the first entry of the row for all sixteen values, whereas the 4x4
            // form above has a scale for each position.
            int64_t s0 = mf4[16 * r];
            int64_t edc = q >= 6 ? level * (s0 << (q - 6)) : (level * s0 + (1 << (5 - q))) >> (6 - q);
            ASSERT_EQ(dc[k], low16(edc)) << "dc qp " << qp << " k " << k;
        }
    }
    // Half up at QP 0: level 1 with scale 160 gives (160 + 8) >> 4 = 10.
    alignas(16) int32_t flat[6][16];
    // The table needs the full shape of six rows, one for each qp % 6, although a call at QP 0
    // reads only the first.
    for (auto &row : flat)
        for (auto &v : row)
            v = 160;
    alignas(16) int16_t one[16] = {1};
    t.quant.dequant4x4(one, &flat[0][0], 0);
    EXPECT_EQ(one[0], 10);
}

// Levels of an N x N block in the transposed layout through dequantisation and the inverse
// transform, against the decoder (scaling, transform, construction); false when not legal.
template <int N>
bool decode_matches(Tables &t, int list, int qp, const int16_t *levels, const uint8_t *pred, bool *same) {
    // The decoder side comes first, in 64-bit integers and ordinary row and column order, so that
    // range violations are detected rather than wrapped. When it reports an illegal block, the
    // function returns before running the functions under test and leaves *same untouched, so
    // callers must look at the return value first.
    int64_t d[N][N], r[N][N];
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int64_t c = levels[N * j + i];
            d[i][j] = N == 4 ? oracle::scale_4x4(c, t.level_scale_4x4(list, qp, i, j), qp)
                             : oracle::scale_8x8(c, t.level_scale_8x8(list, qp, i, j), qp);
        }
    bool legal;
    // The choice has to be made at compile time because the oracle functions take arrays of a
    // fixed size, and the branch for the other N would not compile.
    if constexpr (N == 4)
        legal = oracle::inverse_transform_4x4(d, r);
    else
        legal = oracle::inverse_transform_8x8(d, r);
    if (!legal)
        return false;
    alignas(16) int16_t dct[N * N];
    // Dequantisation overwrites its input and the caller's levels are const and used again, so the
    // work happens on a copy.
    memcpy(dct, levels, sizeof(dct));
    alignas(16) uint8_t got[DST * N];
    memcpy(got, pred, sizeof(got));
    if constexpr (N == 4) {
        t.quant.dequant4x4(dct, t.h()->dequant_mf[list], qp);
        t.dct.add_idct4x4(got, dct);
    } else {
        t.quant.dequant8x8(dct, t.h()->dequant_mf[list], qp);
        t.dct.add_idct8x8(got, dct);
    }
    *same = true;
    // Only the N columns of the block are compared; the rest of each 32-byte row is stride. Pixels
    // go through oracle::construct, which combines the prediction with the residual r.
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            *same &= got[DST * i + j] == oracle::construct(pred[DST * i + j], r[i][j]);
    return true;
}

// Runs 24 cases for one list and QP. Cases 0 to 7 have about a quarter of the positions non-zero
// before magnitudes are drawn, 8 to 15 allow a sign everywhere, and 16 to 23 use the largest
// magnitude that is still legal. The prediction cycles through black, white and random, so that
// clipping at 0 and 255 is exercised as well as the plain sum.
template <int N>
void check_reconstruction(Tables &t, int list, int qp, std::mt19937 &rng) {
    int compared = 0;
    for (int rep = 0; rep < 24; rep++) {
        alignas(16) uint8_t pred[DST * N];
        for (auto &p : pred)
            p = rep % 3 == 0 ? 0 : rep % 3 == 1 ? 255 : static_cast<uint8_t>(rng());
        int sign[N * N];
        for (auto &s : sign)
            s = rep < 8 ? (rng() % 4 ? 0 : rng() % 2 ? 1 : -1) : (rng() % 2 ? 1 : -1);
        // Cases 7, 15 and 23 replace the sign pattern with a single positive position, which
        // isolates one basis function; in case 23 it is driven to its largest legal level.
        if (rep % 8 == 7) {  // one position alone
            int k = static_cast<int>(rng() % (N * N));
            for (int i = 0; i < N * N; i++)
                sign[i] = i == k ? 1 : 0;
        }
        alignas(16) int16_t levels[N * N];
        // Fills levels from the fixed sign pattern. In the early cases m is an upper bound for
        // random magnitudes; from case 16 on it is the magnitude itself, which makes legality a
        // function of m alone as the search requires.
        auto make = [&](int m) {
            for (int k = 0; k < N * N; k++) {
                int v = rep < 16 ? static_cast<int>(rng() % (m + 1)) : m;  // random or largest
                levels[k] = static_cast<int16_t>(sign[k] * v);
            }
        };
        // Early cases alternate between bounds of 40 and 3, so that small levels are present at
        // high QPs where larger ones are illegal. In the search only legality counts, so the value
        // of same is ignored.
        int cap = rep < 16 ? (rep % 2 ? 3 : 40) : largest_legal([&](int m) {
            make(m);
            bool same;
            return decode_matches<N>(t, list, qp, levels, pred, &same);
        });
        // Needed after the search too, because levels still holds the last probe, which may have
        // been illegal.
        make(cap);
        bool same = false;
        if (!decode_matches<N>(t, list, qp, levels, pred, &same))
            continue;
        ASSERT_TRUE(same) << "list " << list << " qp " << qp << " case " << rep;
        compared++;
    }
    // Illegal cases are skipped silently, so without this check a list and QP where every case was
    // rejected would pass without testing anything.
    EXPECT_GT(compared, 0) << "list " << list << " qp " << qp;
}

TEST(Quant, DequantisationThenInverseTransformIsTheDecodersProcess) {
    std::mt19937 rng(3);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        // Starts at QP 0 for each matrix kind rather than at t.qpmin, since only dequant_mf is
        // read here and no quantiser multipliers are involved.
        for (int qp = 0; qp < 52; qp++) {
            for (int list = 0; list < 4; list++)
                check_reconstruction<4>(t, list, qp, rng);
            for (int list = 4; list < 6; list++)
                check_reconstruction<8>(t, list, qp, rng);
        }
    }
}

// Intra 16x16 luma: DC levels through the inverse Hadamard and dequant_dc4x4, AC levels
// through dequant4x4, all sixteen blocks through add_idct4x4_16x16 (clauses 8.5.10, 8.5.12).
TEST(Quant, LumaDcPathIsTheDecodersProcess) {
    std::mt19937 rng(4);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        for (int qp = 0; qp < 52; qp++) {
            int compared = 0;
            for (int rep = 0; rep < 12; rep++) {
                // The bound grows from 2 to 20 to 400 in groups of four cases. AC levels use a
                // quarter of it plus one, so 400 allows AC magnitudes up to 101.
                int cap = rep < 4 ? 2 : rep < 8 ? 20 : 400;
                auto level = [&](int c) { return static_cast<int16_t>(static_cast<int>(rng() % (2 * c + 1)) - c); };
                // Cases 0 and 1: a single DC level or sparse small ones without AC, which stay
                // legal at every QP.
                alignas(16) int16_t dc_levels[16], ac[16][16];  // ac by 16x16 block index
                for (auto &v : dc_levels)
                    v = rep == 0 ? 0 : rep == 1 && rng() % 4 ? 0 : level(cap);
                if (rep == 0)
                    dc_levels[rng() % 16] = rng() % 2 ? 1 : -1;
                for (auto &b : ac) {
                    for (auto &v : b)
                        v = rep < 2 || rng() % 3 ? 0 : level(cap / 4 + 1);
                    // The DC position is kept empty because its value travels separately through
                    // dc_levels and is put in after scaling.
                    b[0] = 0;
                }
                alignas(16) uint8_t pred[DST * 16];
                for (auto &p : pred)
                    p = static_cast<uint8_t>(rng());

                // Decoder.
                int64_t c[4][4], dcy[4][4];
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        c[i][j] = dc_levels[4 * j + i];
                bool legal = oracle::luma_dc(c, t.level_scale_4x4(0, qp, 0, 0), qp, dcy);
                alignas(16) uint8_t expected[DST * 16];
                memcpy(expected, pred, sizeof(pred));
                // An illegal block ends the outer loop, leaving expected partly built. That is
                // harmless to the comparison, as the case is dropped before expected is used.
                for (int by = 0; by < 4 && legal; by++)
                    for (int bx = 0; bx < 4; bx++) {
                        // Converts a block's row and column to coding order: 8x8 quadrants in
                        // raster order, and the four blocks in raster order inside each. Row 1,
                        // column 2 gives 4 * 1 + 2 * 1 + 0 = 6.
                        int blk = 4 * (2 * (by >> 1) + (bx >> 1)) + 2 * (by & 1) + (bx & 1);
                        int64_t d[4][4], r[4][4];
                        for (int i = 0; i < 4; i++)
                            for (int j = 0; j < 4; j++)
                                d[i][j] = oracle::scale_4x4(ac[blk][4 * j + i], t.level_scale_4x4(0, qp, i, j), qp);
                        // The DC has already been scaled by oracle::luma_dc, so it replaces the
                        // scaled zero instead of passing through scale_4x4, which would scale it a
                        // second time.
                        d[0][0] = dcy[by][bx];
                        legal &= oracle::inverse_transform_4x4(d, r);
                        for (int i = 0; i < 4; i++)
                            for (int j = 0; j < 4; j++) {
                                int o = DST * (4 * by + i) + 4 * bx + j;
                                expected[o] = oracle::construct(pred[o], r[i][j]);
                            }
                    }
                if (!legal)
                    continue;

                // Encoder's reconstruction.
                alignas(16) int16_t dc[16], work[16][16];
                memcpy(dc, dc_levels, sizeof(dc));
                // The Hadamard comes before the scaling, as in the decoder. Scaling rounds below
                // QP 36, so swapping the two steps could change the result.
                t.dct.inverse_hadamard_dc4x4(dc);
                t.quant.dequant_dc4x4(dc, h->dequant_mf[0], qp);
                memcpy(work, ac, sizeof(work));
                for (int by = 0; by < 4; by++)
                    for (int bx = 0; bx < 4; bx++) {
                        int blk = 4 * (2 * (by >> 1) + (bx >> 1)) + 2 * (by & 1) + (bx & 1);
                        t.quant.dequant4x4(work[blk], h->dequant_mf[0], qp);
                        // Stored after dequant4x4, otherwise the DC would be scaled twice. The
                        // values are read by row although the levels went in transposed, so
                        // inverse_hadamard_dc4x4 is expected to undo the transposition.
                        work[blk][0] = dc[4 * by + bx];
                    }
                alignas(16) uint8_t got[DST * 16];
                memcpy(got, pred, sizeof(pred));
                t.dct.add_idct4x4_16x16(got, work);
                // Compares the full 32-byte rows, so a write to the right of the 16x16 block also
                // fails: those bytes must still equal the prediction.
                ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "qp " << qp << " case " << rep;
                compared++;
            }
            EXPECT_GT(compared, 0) << "qp " << qp;
        }
    }
}

// Chroma: the 2x2 DC levels scaled as clause 8.5.11 with the (0, 0) scale of the list, AC
// through dequant4x4, the four blocks through add_idct4x4_8x8; DC alone through add_dc_8x8.
TEST(Quant, ChromaDcPathIsTheDecodersProcess) {
    std::mt19937 rng(5);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        // Lists 2 and 3 are the ones used for chroma in this test, and each supplies both the DC
        // scale, from its entry 0, and the AC scales.
        for (int list = 2; list < 4; list++)
            for (int qp = 0; qp < 52; qp++) {
                int compared = 0;
                for (int rep = 0; rep < 12; rep++) {
                    int cap = rep < 4 ? 2 : rep < 8 ? 20 : 300;
                    auto level = [&](int c) {
                        return static_cast<int16_t>(static_cast<int>(rng() % (2 * c + 1)) - c);
                    };
                    alignas(16) int16_t dc_levels[4], ac[4][16];  // dc transposed: (u, v) at 2u + v
                    for (auto &v : dc_levels)
                        v = rep == 1 ? 0 : level(cap);
                    if (rep == 1)  // a single level, legal at every QP
                        dc_levels[rng() % 4] = rng() % 2 ? 1 : -1;
                    // Odd cases carry no AC at all and go through add_dc_8x8; even cases take the
                    // full inverse transform. Both are held to the same decoder result, so the
                    // shortcut has to be exact.
                    bool dc_only = rep % 2;
                    for (auto &b : ac) {
                        for (auto &v : b)
                            v = dc_only || rng() % 3 ? 0 : level(cap / 4 + 1);
                        b[0] = 0;
                    }
                    alignas(16) uint8_t pred[DST * 8];
                    for (auto &p : pred)
                        p = static_cast<uint8_t>(rng());

                    int64_t c[2][2], dcc[2][2];
                    for (int i = 0; i < 2; i++)
                        for (int j = 0; j < 2; j++)
                            c[i][j] = dc_levels[2 * j + i];
                    bool legal = oracle::chroma_dc(c, t.level_scale_4x4(list, qp, 0, 0), qp, dcc);
                    alignas(16) uint8_t expected[DST * 8];
                    memcpy(expected, pred, sizeof(pred));
                    for (int b = 0; b < 4 && legal; b++) {
                        int64_t d[4][4], r[4][4];
                        for (int i = 0; i < 4; i++)
                            for (int j = 0; j < 4; j++)
                                d[i][j] = oracle::scale_4x4(ac[b][4 * j + i], t.level_scale_4x4(list, qp, i, j), qp);
                        d[0][0] = dcc[b >> 1][b & 1];
                        legal &= oracle::inverse_transform_4x4(d, r);
                        for (int i = 0; i < 4; i++)
                            for (int j = 0; j < 4; j++) {
                                int o = DST * (4 * (b >> 1) + i) + 4 * (b & 1) + j;
                                expected[o] = oracle::construct(pred[o], r[i][j]);
                            }
                    }
                    if (!legal)
                        continue;

                    // Encoder: DC multiplier m = dequant_mf[qp % 6][0] << qp / 6; inverse 2x2
                    // Hadamard of the transposed levels gives block (row i, column j) at 2i + j.
                    int64_t m = static_cast<int64_t>(h->dequant_mf[list][16 * (qp % 6)]) << (qp / 6);
                    int a0 = dc_levels[0], a1 = dc_levels[1], a2 = dc_levels[2], a3 = dc_levels[3];
                    // The second term of each sum is the vertical frequency because of the
                    // transposition. Thus f[1], the top right block, subtracts a2 and a3, while
                    // f[2], the bottom left, subtracts a1 and a3.
                    int f[4] = {a0 + a1 + a2 + a3, a0 + a1 - a2 - a3, a0 - a1 + a2 - a3, a0 - a1 - a2 + a3};
                    alignas(16) int16_t dc[4], work[4][16];
                    // The shift comes last and truncates downwards without a rounding term. With a
                    // multiplier of 160 a sum of 1 gives 160 >> 5 = 5.
                    for (int b = 0; b < 4; b++)
                        dc[b] = static_cast<int16_t>((f[b] * m) >> 5);
                    alignas(16) uint8_t got[DST * 8];
                    memcpy(got, pred, sizeof(pred));
                    if (dc_only) {
                        t.dct.add_dc_8x8(got, dc);
                    } else {
                        memcpy(work, ac, sizeof(work));
                        for (int b = 0; b < 4; b++) {
                            // Dequantise first, then insert the DC that is already scaled; the
                            // reverse order would scale it again.
                            t.quant.dequant4x4(work[b], h->dequant_mf[list], qp);
                            work[b][0] = dc[b];
                        }
                        t.dct.add_idct4x4_8x8(got, work);
                    }
                    ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "list " << list << " qp " << qp;
                    compared++;
                }
                EXPECT_GT(compared, 0) << "list " << list << " qp " << qp;
            }
    }
}

// ---- Quantisation followed by dequantisation ----

// Decoder-scale coefficient of forward coefficient C: d = T C with T = 64 / (n_u n_v); n_u is
// 4 or 5 for the 4x4 transform (squared row norm times inverse/forward row ratio), the squared
// row norm of the 8x8 matrix over 8 for the 8x8 transform.
double t4(int k) {
    // Gives 4 for an even row and column, 3.2 for a mixed pair and 2.56 for two odd ones. The
    // product is symmetric in its two indices, so the transposed layout makes no difference.
    auto n = [](int u) { return u % 2 ? 5.0 : 4.0; };
    return 64 / (n(k >> 2) * n(k & 3));
}
double t8(int k) {
    // The factors repeat with period four, so position 0 gives 64 / (8 * 8) = 1 and position (2,
    // 2) gives 64 / 25 = 2.56.
    static const double n[8] = {8, 578 / 64.0, 5, 578 / 64.0, 8, 578 / 64.0, 5, 578 / 64.0};
    return 64 / (n[k >> 3] * n[k & 7]);
}

TEST(Quant, QuantThenDequantStaysWithinTheDeadZoneBound) {
    std::mt19937 rng(6);
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        // Rounding offsets per list in 64ths of a step. The luma lists follow the context's dead
        // zone parameters, with the 8x8 lists repeating the first two; lists 2 and 3 use the
        // constants 21 and 11. These must agree with the biases that build() produces, or the
        // bound below no longer describes the quantiser.
        const int dz[6] = {32 - h->param.analyse.i_deadzone_intra, 32 - h->param.analyse.i_deadzone_inter, 21, 11,
                           32 - h->param.analyse.i_deadzone_intra, 32 - h->param.analyse.i_deadzone_inter};
        for (int list = 0; list < 6; list++)
            for (int qp = t.qpmin; qp < 52; qp++) {
                const bool is8 = list >= 4;
                const int n = is8 ? 64 : 16;
                for (int k = 0; k < n; k++) {
                    const int64_t j = h->quant_mf[list][n * qp + k];
                    // Step of the dequantised value per level.
                    const double step =
                        h->dequant_mf[list][n * (qp % 6) + k] * std::ldexp(1.0, qp / 6 - (is8 ? 6 : 4));
                    const double T = is8 ? t8(k) : t4(k);
                    for (int rep = 0; rep < 24; rep++) {
                        // A third of the cases stay below 64, where the dead zone decides between
                        // level 0 and a small level; the rest span the int16 range. Odd cases are
                        // negative.
                        int c = rep < 8 ? static_cast<int>(rng() % 64) : static_cast<int>(rng() % 32768);
                        if (rep % 2)
                            c = -c;
                        alignas(16) int16_t block[64] = {};
                        // Only position k is non-zero, so the result can be compared with a single
                        // scaled target and an error points at one table entry.
                        block[k] = static_cast<int16_t>(c);
                        if (is8)
                            t.quant.quant8x8(block, h->quant_mf[list] + n * qp, h->quant_bias[list] + n * qp);
                        else
                            t.quant.quant4x4(block, h->quant_mf[list] + n * qp, h->quant_bias[list] + n * qp);
                        int level = block[k];
                        if (std::abs(level) * step > 32767)
                            continue;  // beyond what the decoder accepts
                        if (is8)
                            t.quant.dequant8x8(block, h->dequant_mf[list], qp);
                        else
                            t.quant.dequant4x4(block, h->dequant_mf[list], qp);
                        // A dead zone dz / 64 of the step rounds up: error below (1 - dz / 64)
                        // steps, widened by the integer granularity of the multiplier (1.5 / j
                        // relative) and of the bias (j / 65536 of a step), and by dequantisation
                        // rounding.
                        double target = T * c;
                        // For list 2 the offset is 21 / 64, so the first term is 43 / 64 of a
                        // step: with a scale of 160 at QP 0 the step is 160 / 16 = 10 and that
                        // term about 6.7. The final 1 covers the rounding in dequantisation, and
                        // 1e-3 gives a little relative slack.
                        double bound = (1 - dz[list] / 64.0) * step + std::abs(target) * (1.5 / j + 1e-3) +
                                       step * j / 65536.0 + 1;
                        ASSERT_LE(std::abs(block[k] - target), bound)
                            << "list " << list << " qp " << qp << " k " << k << " c " << c;
                    }
                }
            }
    }
}

TEST(Quant, TrellisReciprocalsInvertTheMultipliers) {
    // level * unquant_mf / 2^8 reconstructs in coefficient units: j * unquant is 2^24, to
    // within the rounding of j (1.5 / j relative) and the truncation of unquant (1 / unquant).
    for (Matrix kind : kinds) {
        SCOPED_TRACE(kind_name(kind));
        Tables t(kind);
        zelk_encoder *h = t.h();
        for (int list = 0; list < 6; list++) {
            int n = list < 4 ? 16 : 64;
            // Starts at the first row of the lowest usable QP, which skips QP 0 for the JVT
            // matrices, and runs through the rows up to QP 51.
            for (int i = t.qpmin * n; i < 52 * n; i++) {
                double j = h->quant_mf[list][i], u = h->unquant_mf[list][i];
                // Stops the test before a zero multiplier reaches the tolerance below, where 1.5 /
                // j would become infinite and accept anything.
                ASSERT_GT(j, 0);
                EXPECT_NEAR(j * u / 16777216.0, 1.0, 1.5 / j + 1 / u + 1e-4) << list << " " << i;
            }
        }
    }
}

// ---- Noise reduction ----

TEST(Quant, DenoiseShrinksEveryCoefficientButTheFirst) {
    zelk::zelk_quant_ops ops;
    Context ctx;
    zelk::quant_ops_init(ctx.h.get(), 0, &ops);
    std::mt19937 rng(7);
    for (int count : {16, 64}) {
        for (int rep = 0; rep < 100; rep++) {
            alignas(16) int16_t dct[64], expected[64];
            alignas(16) uint32_t sum[64], expected_sum[64];
            alignas(16) uint16_t offset[64];
            for (int i = 0; i < count; i++) {
                // The first repetition puts -32768 at the odd positions. Its magnitude 32768 does
                // not fit an int16_t, so it must be added to the sum as a positive value and not
                // wrap.
                dct[i] = expected[i] = rep == 0 && i % 2 ? -32768 : static_cast<int16_t>(rng());
                sum[i] = expected_sum[i] = static_cast<uint32_t>(rng() % 100000);
                // Two thirds of the offsets are below 300 and the rest span the full unsigned
                // 16-bit range, so both partial shrinking and offsets larger than the coefficient
                // occur.
                offset[i] = static_cast<uint16_t>(rng() % 3 ? rng() % 300 : rng());
            }
            // Starts at 1, so expected[0] keeps the input and the comparison below shows that the
            // first coefficient was left alone.
            for (int i = 1; i < count; i++) {
                int a = std::abs(expected[i]);
                // The sum takes the magnitude before the offset is subtracted. A coefficient of
                // -50 with offset 20 adds 50 and becomes -30; with offset 60 it still adds 50 but
                // becomes 0 instead of changing sign.
                expected_sum[i] += static_cast<uint32_t>(a);
                a -= offset[i];
                expected[i] = static_cast<int16_t>(a < 0 ? 0 : expected[i] < 0 ? -a : a);
            }
            ops.denoise_coefs(dct, sum, offset, count);
            ASSERT_EQ(0, memcmp(dct, expected, 2 * count));
            for (int i = 1; i < count; i++)
                ASSERT_EQ(sum[i], expected_sum[i]);
        }
    }
}

// ---- Decimation, last non-zero, levels and runs ----

int run_score_16(int run) {
    // Score of a level of magnitude 1 by the zeros just below it: isolated levels count less, and
    // after six or more zeros nothing.
    return run == 0 ? 3 : run <= 2 ? 2 : run <= 5 ? 1 : 0;
}
int run_score_64(int run) {
    // The same idea with wider steps for 64 coefficients: the score reaches 0 only after 24 zeros.
    return run < 4 ? 3 : run < 12 ? 2 : run < 24 ? 1 : 0;
}
// Scans upwards, counting the zeros since the previous non-zero level (or the start).
int decimation_oracle(const int16_t *level, int begin, int end, int (*score)(int)) {
    // A magnitude above 1 anywhere in the range settles the result at 9, so this pass has to
    // finish before scores are summed. Otherwise {1, 0, 0, 1} scores 3 for the first level and 2
    // for the run of two zeros, 5 in total; zeros after the last level add nothing.
    for (int i = begin; i < end; i++)
        if (std::abs(level[i]) > 1)
            return 9;
    int total = 0, zeros = 0;
    for (int i = begin; i < end; i++) {
        if (level[i]) {
            total += score(zeros);
            zeros = 0;
        } else {
            zeros++;
        }
    }
    return total;
}

void sparse_levels(int16_t *level, int n, std::mt19937 &rng) {
    // The modulus below grows with n, so the expected number of units is about 4 / density for
    // both block sizes, from roughly two per block down to a third. A -2 appears a quarter as
    // often, which keeps most blocks away from the fixed result 9.
    int density = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
        int r = static_cast<int>(rng() % (n * density / 4 + 1));
        level[i] = static_cast<int16_t>(r == 0 ? (rng() % 2 ? 1 : -1) : r == 1 && rng() % 4 == 0 ? -2 : 0);
    }
}

TEST(Quant, DecimationScoresAgainstBruteForce) {
    zelk::zelk_quant_ops ops;
    Context ctx;
    zelk::quant_ops_init(ctx.h.get(), 0, &ops);
    std::mt19937 rng(8);
    for (int rep = 0; rep < 3000; rep++) {
        alignas(16) int16_t l16[16], l64[64];
        sparse_levels(l16, 16, rng);
        sparse_levels(l64, 64, rng);
        ASSERT_EQ(ops.decimation_score_4x4(l16), decimation_oracle(l16, 0, 16, run_score_16));
        ASSERT_EQ(ops.decimation_score_8x8(l64), decimation_oracle(l64, 0, 64, run_score_64));
        // The AC score takes a pointer to the whole block, not to element 1 as the AC forms of
        // last_nonzero do. The DC position is cleared first, and the oracle starts counting at
        // index 1.
        l16[0] = 0;
        ASSERT_EQ(ops.decimation_score_ac(l16), decimation_oracle(l16, 1, 16, run_score_16));
    }
    alignas(16) int16_t l[64] = {1, 0, 0, 1};
    EXPECT_EQ(ops.decimation_score_4x4(l), 5);
    l[9] = -2;
    EXPECT_EQ(ops.decimation_score_4x4(l), 9);
    memset(l, 0, sizeof(l));
    EXPECT_EQ(ops.decimation_score_4x4(l), 0);
    EXPECT_EQ(ops.decimation_score_ac(l), 0);
    EXPECT_EQ(ops.decimation_score_8x8(l), 0);
    // Thirty zeros lie below the level, which is past the limit of 24, so the score is 0 although
    // the block is not empty. At index 23 the run is one short of the limit and scores 1.
    l[30] = -1;
    EXPECT_EQ(ops.decimation_score_8x8(l), 0);
    l[30] = 0, l[23] = 1;
    EXPECT_EQ(ops.decimation_score_8x8(l), 1);
    memset(l, 0, sizeof(l));
    l[1] = 1;  // AC form: index 1 has no zeros below it in its range
    EXPECT_EQ(ops.decimation_score_ac(l), 3);
    EXPECT_EQ(ops.decimation_score_4x4(l), 2);
}

// Describes how one block category reads its input. The AC categories take 15 levels through a
// pointer to element 1, so that pointer is not aligned to 16 bytes and the element before it
// belongs to something else.
struct Category {
    int cat, count, offset;  // levels read, and the pointer's element in a 16-level array
};
const Category categories[] = {
    {zelk::ZELK_BLOCK_CAT_LUMA_DC, 16, 0},   {zelk::ZELK_BLOCK_CAT_LUMA_AC, 15, 1},
    {zelk::ZELK_BLOCK_CAT_LUMA_4X4, 16, 0},  {zelk::ZELK_BLOCK_CAT_CHROMA_DC, 4, 0},
    {zelk::ZELK_BLOCK_CAT_CHROMA_AC, 15, 1}, {zelk::ZELK_BLOCK_CAT_LUMA_8X8, 64, 0},
};

TEST(Quant, LastNonzeroAndLevelsAndRunsAgainstBruteForce) {
    zelk::zelk_quant_ops ops;
    Context ctx;
    zelk::quant_ops_init(ctx.h.get(), 0, &ops);
    std::mt19937 rng(9);
    for (const auto &c : categories) {
        SCOPED_TRACE(c.cat);
        for (int rep = 0; rep < 2000; rep++) {
            alignas(16) int16_t block[64];
            // Prefills the whole array with stray values, so a function that reads before its
            // pointer or past its count tends to report a wrong position. The levels proper are
            // then overwritten.
            for (auto &v : block)
                v = static_cast<int16_t>(rng() % 3 == 0 ? 7777 : 0);  // the element before may be anything
            const int16_t *level = block + c.offset;
            int16_t *writable = block + c.offset;
            for (int i = 0; i < c.count; i++) {
                // The threshold rep % 7 varies the density: at 0 nothing is forced to zero and
                // only r = 3 or a random zero gives one, at 6 just r = 6 and r = 7 can survive.
                // The remaining values are small, from -3 to 3, or arbitrary for r = 7.
                int r = static_cast<int>(rng() % 8);
                writable[i] = static_cast<int16_t>(r < rep % 7 ? 0 : r == 7 ? static_cast<int16_t>(rng()) : r - 3);
            }
            bool any = false;
            for (int i = 0; i < c.count; i++)
                any |= level[i] != 0;
            if (!any)
                writable[rng() % c.count] = 1;  // the slots need one non-zero level
            std::vector<int> nonzero;
            for (int i = 0; i < c.count; i++)
                if (level[i])
                    nonzero.push_back(i);

            // Positions were collected in ascending order and at least one exists, so back() is
            // valid and is the last non-zero index, counted from the offset pointer.
            ASSERT_EQ(ops.last_nonzero[c.cat](level), nonzero.back());
            // The 8x8 category is checked for its last position only; levels and runs are tested
            // for the five smaller categories.
            if (c.cat == zelk::ZELK_BLOCK_CAT_LUMA_8X8)
                continue;
            zelk::zelk_level_runs out;
            // A recognisable byte pattern makes writes beyond the returned count visible in the
            // check after the loop.
            memset(&out, 0xcd, sizeof(out));
            int n = ops.levels_and_runs[c.cat](level, &out);
            ASSERT_EQ(n, static_cast<int>(nonzero.size()));
            ASSERT_EQ(out.i_last, nonzero.back());
            // Output runs from the highest position down, so entry k is the k-th element from the
            // end of nonzero. A value of -1 for below stands for the position before the start,
            // which makes the lowest run equal to its own index.
            for (int k = 0; k < n; k++) {
                int idx = nonzero[nonzero.size() - 1 - k];
                int below = k + 1 < n ? nonzero[nonzero.size() - 2 - k] : -1;
                ASSERT_EQ(out.levels[k], level[idx]) << k;
                ASSERT_EQ(out.runs[k], idx - below - 1) << k;  // the lowest: zeros down to the start
            }
            // Entries beyond the count are left as they were.
            for (int k = n; k < 16; k++) {
                ASSERT_EQ(static_cast<uint16_t>(out.levels[k]), 0xcdcd);
                ASSERT_EQ(out.runs[k], 0xcd);
            }
        }
    }
    alignas(16) int16_t l[16] = {0, 5, 0, 0};
    EXPECT_EQ(ops.last_nonzero[zelk::ZELK_BLOCK_CAT_CHROMA_DC](l), 1);
    int16_t l2[4] = {0, 0, 0, -1};
    EXPECT_EQ(ops.last_nonzero[zelk::ZELK_BLOCK_CAT_CHROMA_DC](l2), 3);
    // Levels at 1 and 4 come out in reverse order: -1 with the two zeros at 2 and 3 below it, then
    // 3 with the single zero at 0.
    alignas(16) int16_t l3[16] = {0, 3, 0, 0, -1};
    zelk::zelk_level_runs out;
    EXPECT_EQ(ops.levels_and_runs[zelk::ZELK_BLOCK_CAT_LUMA_4X4](l3, &out), 2);
    EXPECT_EQ(out.i_last, 4);
    EXPECT_EQ(out.levels[0], -1);
    EXPECT_EQ(out.levels[1], 3);
    EXPECT_EQ(out.runs[0], 2);
    EXPECT_EQ(out.runs[1], 1);
}

TEST(Quant, TableHoldsPortableFunctionsWithoutKernels) {
    // With no flags and either matrix kind each slot is portable (which kernels the flags
    // install is tested with the kernels); entry 0 repeats entry 2 and entry 4 entry 1.
    for (int cqm : {ZELK_CQM_FLAT, ZELK_CQM_CUSTOM})
        for (uint32_t cpu : {0u}) {
            Context ctx;
            ctx.h->param.i_cqm = cqm;
            zelk::zelk_quant_ops ops;
            // Clearing the table first turns a slot that quant_ops_init does not fill into a null
            // pointer, which fails the comparison instead of holding an indeterminate value.
            memset(&ops, 0, sizeof(ops));
            zelk::quant_ops_init(ctx.h.get(), cpu, &ops);
            EXPECT_EQ(ops.quant8x8, &zelk::quant8x8_portable);
            EXPECT_EQ(ops.quant4x4, &zelk::quant4x4_portable);
            EXPECT_EQ(ops.quant_dc4x4, &zelk::quant_dc4x4_portable);
            EXPECT_EQ(ops.quant_dc2x2, &zelk::quant_dc2x2_portable);
            EXPECT_EQ(ops.dequant8x8, &zelk::dequant8x8_portable);
            EXPECT_EQ(ops.dequant4x4, &zelk::dequant4x4_portable);
            EXPECT_EQ(ops.dequant_dc4x4, &zelk::dequant_dc4x4_portable);
            EXPECT_EQ(ops.denoise_coefs, &zelk::denoise_coefs_portable);
            EXPECT_EQ(ops.decimation_score_ac, &zelk::decimation_score_ac_portable);
            EXPECT_EQ(ops.decimation_score_4x4, &zelk::decimation_score_4x4_portable);
            EXPECT_EQ(ops.decimation_score_8x8, &zelk::decimation_score_8x8_portable);
            // Entries are indexed by block category. The variants differ in how many levels they
            // read, so a wrong entry could read too far or miss the last levels.
            EXPECT_EQ(ops.last_nonzero[0], &zelk::last_nonzero_16_portable);
            EXPECT_EQ(ops.last_nonzero[1], &zelk::last_nonzero_15_portable);
            EXPECT_EQ(ops.last_nonzero[2], &zelk::last_nonzero_16_portable);
            EXPECT_EQ(ops.last_nonzero[3], &zelk::last_nonzero_4_portable);
            EXPECT_EQ(ops.last_nonzero[4], &zelk::last_nonzero_15_portable);
            EXPECT_EQ(ops.last_nonzero[5], &zelk::last_nonzero_64_portable);
            EXPECT_EQ(ops.levels_and_runs[0], &zelk::levels_and_runs_16_portable);
            EXPECT_EQ(ops.levels_and_runs[1], &zelk::levels_and_runs_15_portable);
            EXPECT_EQ(ops.levels_and_runs[2], &zelk::levels_and_runs_16_portable);
            EXPECT_EQ(ops.levels_and_runs[3], &zelk::levels_and_runs_4_portable);
            EXPECT_EQ(ops.levels_and_runs[4], &zelk::levels_and_runs_15_portable);
        }
}

}  // namespace
