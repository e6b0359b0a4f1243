// Transforms: forward transforms against matrix products, inverse transforms and DC forms
// against the decoder's equations, the luma DC Hadamard, distortion weights and the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "dsp/dct.h"
#include "common/h264_tables.h"
#include "dsp/zigzag.h"
#include "h264_decoder_oracle.h"

namespace {

constexpr int SRC = 16;  // source row stride
constexpr int DST = 32;  // prediction / reconstruction row stride

struct Area {
    alignas(16) uint8_t src[SRC * 16];
    alignas(16) uint8_t pred[DST * 16];
};

// Source/prediction pairs over a 16x16 area: the extremes and random content.
struct Pattern {
    const char *name;
    std::function<void(int x, int y, std::mt19937 &, uint8_t &src, uint8_t &pred)> make;
};

const std::vector<Pattern> &patterns() {
    static const std::vector<Pattern> p = {
        {"equal", [](int, int, std::mt19937 &r, uint8_t &s, uint8_t &d) { s = d = static_cast<uint8_t>(r()); }},
        {"all 0", [](int, int, std::mt19937 &, uint8_t &s, uint8_t &d) { s = d = 0; }},
        {"src 255 pred 0", [](int, int, std::mt19937 &, uint8_t &s, uint8_t &d) { s = 255, d = 0; }},
        {"src 0 pred 255", [](int, int, std::mt19937 &, uint8_t &s, uint8_t &d) { s = 0, d = 255; }},
        {"checkerboard +-255",
         [](int x, int y, std::mt19937 &, uint8_t &s, uint8_t &d) {
             s = (x + y) & 1 ? 255 : 0;
             d = static_cast<uint8_t>(255 - s);
         }},
        {"alternating columns",
         [](int x, int, std::mt19937 &, uint8_t &s, uint8_t &d) {
             s = x & 1 ? 255 : 0;
             d = static_cast<uint8_t>(255 - s);
         }},
        {"alternating rows",
         [](int, int y, std::mt19937 &, uint8_t &s, uint8_t &d) {
             s = y & 1 ? 0 : 255;
             d = static_cast<uint8_t>(255 - s);
         }},
        {"random", [](int, int, std::mt19937 &r, uint8_t &s, uint8_t &d) {
             s = static_cast<uint8_t>(r());
             d = static_cast<uint8_t>(r());
         }},
        {"random small differences", [](int, int, std::mt19937 &r, uint8_t &s, uint8_t &d) {
             d = static_cast<uint8_t>(100 + r() % 56);
             s = static_cast<uint8_t>(d + static_cast<int>(r() % 7) - 3);
         }},
    };
    return p;
}

void fill(Area &a, const Pattern &p, std::mt19937 &rng) {
    memset(a.pred, 0x5a, sizeof(a.pred));
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            p.make(x, y, rng, a.src[SRC * y + x], a.pred[DST * y + x]);
}

int residual(const Area &a, int x, int y) {
    return a.src[SRC * y + x] - a.pred[DST * y + x];
}

// Forward 4x4: C = A D A^T with the H.264 core matrix; coefficient (u, v) at 4u + v.
void expect_forward4x4(const int16_t dct[16], const Area &a, int x0, int y0) {
    static const int A[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    for (int u = 0; u < 4; u++)
        for (int v = 0; v < 4; v++) {
            int c = 0;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    c += A[v][y] * A[u][x] * residual(a, x0 + x, y0 + y);
            ASSERT_EQ(dct[4 * u + v], c) << "block at " << x0 << "," << y0 << " coefficient " << u << "," << v;
        }
}

// The H.264 8x8 transform matrix, times 8.
const int M8[8][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},         {12, 10, 6, 3, -3, -6, -10, -12}, {8, 4, -4, -8, -8, -4, 4, 8},
    {10, -3, -12, -6, 6, 12, 3, -10}, {8, -8, -8, 8, 8, -8, -8, 8},     {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4},     {3, -6, 10, -12, 12, -10, 6, -3},
};

double forward8x8_exact(const Area &a, int x0, int y0, int u, int v) {
    double c = 0;
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            c += M8[v][y] * M8[u][x] * residual(a, x0 + x, y0 + y);
    return c / 64;
}

TEST(Dct, Forward4x4IsTheMatrixProductInEveryForm) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(1);
    for (const auto &p : patterns()) {
        SCOPED_TRACE(p.name);
        for (int rep = 0; rep < 20; rep++) {
            Area a;
            fill(a, p, rng);
            alignas(16) int16_t one[16], four[4][16], sixteen[16][16];
            ops.residual_dct4x4(one, a.src, a.pred);
            expect_forward4x4(one, a, 0, 0);
            ops.residual_dct4x4_8x8(four, a.src + 8, a.pred + 8);
            for (int b = 0; b < 4; b++)
                expect_forward4x4(four[b], a, 8 + 4 * (b & 1), 4 * (b >> 1));
            ops.residual_dct4x4_16x16(sixteen, a.src, a.pred);
            for (int i = 0; i < 16; i++) {
                int q = i >> 2, b = i & 3;
                expect_forward4x4(sixteen[i], a, 8 * (q & 1) + 4 * (b & 1), 8 * (q >> 1) + 4 * (b >> 1));
            }
        }
    }
}

TEST(Dct, Forward8x8IsTheMatrixProduct) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(2);
    // Residuals that are multiples of 64 make every halving and quartering exact.
    for (int rep = 0; rep < 200; rep++) {
        Area a;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                a.src[SRC * y + x] = static_cast<uint8_t>(64 * (rng() % 4));
                a.pred[DST * y + x] = static_cast<uint8_t>(64 * (rng() % 4));
            }
        alignas(16) int16_t dct[64], four[4][64];
        ops.residual_dct8x8(dct, a.src, a.pred);
        ops.residual_dct8x8_16x16(four, a.src, a.pred);
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++) {
                ASSERT_EQ(dct[8 * u + v], forward8x8_exact(a, 0, 0, u, v)) << u << "," << v;
                for (int q = 0; q < 4; q++)
                    ASSERT_EQ(four[q][8 * u + v], forward8x8_exact(a, 8 * (q & 1), 8 * (q >> 1), u, v));
            }
    }
    // Any residual: the truncating shifts of the two passes keep every coefficient within 18
    // of the exact product (under 2 per first-pass value, times at most 7.75, plus the second
    // pass's own).
    for (const auto &p : patterns()) {
        SCOPED_TRACE(p.name);
        for (int rep = 0; rep < 20; rep++) {
            Area a;
            fill(a, p, rng);
            alignas(16) int16_t four[4][64];
            ops.residual_dct8x8_16x16(four, a.src, a.pred);
            for (int q = 0; q < 4; q++)
                for (int k = 0; k < 64; k++)
                    ASSERT_NEAR(four[q][k], forward8x8_exact(a, 8 * (q & 1), 8 * (q >> 1), k >> 3, k & 7), 18);
        }
    }
}

// The 8x8 forward transform is defined by its butterflies: the vertical pass first, each
// value stored, then the horizontal pass, every halving and quartering rounding down. This
// reference evaluates them in floating point with explicit floors.
void forward8_reference(const double x[8], double y[8]) {
    auto half = [](double v) { return std::floor(v / 2); };
    auto quarter = [](double v) { return std::floor(v / 4); };
    double s07 = x[0] + x[7], s16 = x[1] + x[6], s25 = x[2] + x[5], s34 = x[3] + x[4];
    double d07 = x[0] - x[7], d16 = x[1] - x[6], d25 = x[2] - x[5], d34 = x[3] - x[4];
    double a4 = d16 + d25 + d07 + half(d07), a5 = d07 - d34 - d25 - half(d25);
    double a6 = d07 + d34 - d16 - half(d16), a7 = d16 - d25 + d34 + half(d34);
    y[0] = s07 + s34 + s16 + s25;
    y[4] = s07 + s34 - s16 - s25;
    y[2] = s07 - s34 + half(s16 - s25);
    y[6] = half(s07 - s34) - (s16 - s25);
    y[1] = a4 + quarter(a7);
    y[3] = a5 + quarter(a6);
    y[5] = a6 - quarter(a5);
    y[7] = quarter(a4) - a7;
}

TEST(Dct, Forward8x8FollowsItsTwoPassDefinition) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(11);
    for (const auto &p : patterns()) {
        SCOPED_TRACE(p.name);
        for (int rep = 0; rep < 20; rep++) {
            Area a;
            fill(a, p, rng);
            alignas(16) int16_t dct[64];
            ops.residual_dct8x8(dct, a.src, a.pred);
            double t[8][8];  // [v][x]
            for (int x = 0; x < 8; x++) {
                double in[8], out[8];
                for (int y = 0; y < 8; y++)
                    in[y] = residual(a, x, y);
                forward8_reference(in, out);
                for (int v = 0; v < 8; v++)
                    t[v][x] = out[v];
            }
            for (int v = 0; v < 8; v++) {
                double out[8];
                forward8_reference(t[v], out);
                for (int u = 0; u < 8; u++)
                    ASSERT_EQ(dct[8 * u + v], out[u]) << u << "," << v;
            }
        }
    }
}

TEST(Dct, ForwardEdgeCases) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    Area a;
    alignas(16) int16_t d4[16][16], d8[4][64], dc[4];
    // Source equal to prediction: all zero everywhere.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            a.src[SRC * y + x] = a.pred[DST * y + x] = static_cast<uint8_t>(7 * x + 3 * y);
    ops.residual_dct4x4_16x16(d4, a.src, a.pred);
    ops.residual_dct8x8_16x16(d8, a.src, a.pred);
    ops.residual_dc_8x8(dc, a.src, a.pred);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(d4[i / 16][i % 16], 0);
        EXPECT_EQ(d8[i / 64][i % 64], 0);
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dc[i], 0);
    // A flat difference of 1.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            a.src[SRC * y + x] = static_cast<uint8_t>(a.pred[DST * y + x] + 1);
    ops.residual_dct4x4(d4[0], a.src, a.pred);
    ops.residual_dct8x8(d8[0], a.src, a.pred);
    EXPECT_EQ(d4[0][0], 16);
    EXPECT_EQ(d8[0][0], 64);
    for (int k = 1; k < 16; k++)
        EXPECT_EQ(d4[0][k], 0);
    for (int k = 1; k < 64; k++)
        EXPECT_EQ(d8[0][k], 0);
}

TEST(Dct, ResidualDc8x8IsTheBlockSumsThrough2x2Hadamard) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(3);
    for (const auto &p : patterns()) {
        SCOPED_TRACE(p.name);
        for (int rep = 0; rep < 20; rep++) {
            Area a;
            fill(a, p, rng);
            alignas(16) int16_t dc[4], four[4][16];
            ops.residual_dc_8x8(dc, a.src, a.pred);
            ops.residual_dct4x4_8x8(four, a.src, a.pred);
            int s[2][2] = {};  // [row][column] of 4x4 blocks
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    s[y / 4][x / 4] += residual(a, x, y);
            // Transposed 2x2: (u, v) at 2u + v; u horizontal (left minus right), v vertical.
            for (int u = 0; u < 2; u++)
                for (int v = 0; v < 2; v++) {
                    int sum = 0;
                    for (int by = 0; by < 2; by++)
                        for (int bx = 0; bx < 2; bx++)
                            sum += s[by][bx] * (u && bx ? -1 : 1) * (v && by ? -1 : 1);
                    EXPECT_EQ(dc[2 * u + v], sum);
                }
            for (int b = 0; b < 4; b++)
                EXPECT_EQ(four[b][0], s[b >> 1][b & 1]);
        }
    }
}

// ---- Inverse transforms against the decoder ----

// Coefficient blocks in the transposed layout, and the standard's d[i][j] (row i = y).
template <int N>
void to_standard(const int16_t *dct, int64_t d[N][N]) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            d[i][j] = dct[N * j + i];
}

// Expected reconstruction of an N x N block at (x0, y0) of pred; false when the coefficients
// leave the range a conforming stream keeps to.
template <int N>
bool decoder_block(const int16_t *dct, const uint8_t *pred, int x0, int y0, uint8_t *out) {
    int64_t d[N][N], r[N][N];
    to_standard<N>(dct, d);
    bool legal;
    if constexpr (N == 4)
        legal = oracle::inverse_transform_4x4(d, r);
    else
        legal = oracle::inverse_transform_8x8(d, r);
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++)
            out[DST * (y0 + i) + x0 + j] = oracle::construct(pred[DST * (y0 + i) + x0 + j], r[i][j]);
    return legal;
}

// Coefficient sources for the inverse tests: random at several magnitudes and densities, and
// the largest legal values of sign patterns and single positions.
template <int N>
class CoefSource {
public:
    explicit CoefSource(uint32_t seed) : rng(seed) {}

    // Fills one block; false when the block is not legal (the caller draws again).
    bool next(int16_t *dct) {
        constexpr int n = N * N;
        int kind = static_cast<int>(rng() % 4);
        if (kind == 0) {
            static const int caps[] = {16, 256, 2048, 8192, 32767};
            int cap = caps[rng() % 5];
            int density = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < n; k++)
                dct[k] = static_cast<int16_t>(rng() % 4 < static_cast<uint32_t>(density)
                                                  ? static_cast<int>(rng() % (2 * cap + 1)) - cap
                                                  : 0);
            return legal(dct);
        }
        // A pattern of signs scaled to the largest legal magnitude.
        int sign[n];
        if (kind == 1) {
            int k = static_cast<int>(rng() % n);  // one position
            for (int i = 0; i < n; i++)
                sign[i] = i == k ? (rng() & 1 ? 1 : -1) : 0;
        } else if (kind == 2) {
            for (int i = 0; i < n; i++)  // every position, random signs
                sign[i] = rng() & 1 ? 1 : -1;
        } else {
            for (int i = 0; i < n; i++)  // alternating signs over a random subset
                sign[i] = rng() % 3 ? 0 : (i & 1 ? 1 : -1);
        }
        int lo = 0, hi = 32768;  // largest legal magnitude in [lo, hi)
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            scale(sign, mid, dct);
            if (legal(dct))
                lo = mid;
            else
                hi = mid;
        }
        scale(sign, lo, dct);
        return lo > 0;
    }

private:
    static void scale(const int *sign, int m, int16_t *dct) {
        for (int i = 0; i < N * N; i++)
            dct[i] = static_cast<int16_t>(sign[i] > 0 ? m : sign[i] < 0 ? -m : 0);
    }
    static bool legal(const int16_t *dct) {
        static uint8_t pred[DST * N] = {};
        uint8_t out[DST * N];
        return decoder_block<N>(dct, pred, 0, 0, out);
    }
    std::mt19937 rng;
};

void fill_prediction(uint8_t *pred, int kind, std::mt19937 &rng) {
    for (int i = 0; i < DST * 16; i++)
        pred[i] = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<uint8_t>(rng());
}

TEST(Dct, Inverse4x4MatchesTheDecoderInEveryForm) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    CoefSource<4> coefs(4);
    std::mt19937 rng(5);
    for (int rep = 0; rep < 600; rep++) {
        alignas(16) int16_t blocks[16][16];
        for (auto &b : blocks)
            while (!coefs.next(b)) {
            }
        alignas(16) uint8_t pred[DST * 16], expected[DST * 16], got[DST * 16];
        fill_prediction(pred, rep % 3, rng);
        memcpy(expected, pred, sizeof(pred));
        for (int i = 0; i < 16; i++) {
            int q = i >> 2, b = i & 3;
            decoder_block<4>(blocks[i], pred, 8 * (q & 1) + 4 * (b & 1), 8 * (q >> 1) + 4 * (b >> 1), expected);
        }

        alignas(16) int16_t work[16][16];
        memcpy(work, blocks, sizeof(work));
        memcpy(got, pred, sizeof(pred));
        ops.add_idct4x4_16x16(got, work);
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "16x16 form, case " << rep;

        memcpy(work, blocks, sizeof(work));
        memcpy(got, pred, sizeof(pred));
        for (int q = 0; q < 4; q++)
            ops.add_idct4x4_8x8(got + DST * 8 * (q >> 1) + 8 * (q & 1), &work[4 * q]);
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "8x8 form, case " << rep;

        memcpy(work, blocks, sizeof(work));
        memcpy(got, pred, sizeof(pred));
        for (int i = 0; i < 16; i++) {
            int q = i >> 2, b = i & 3;
            ops.add_idct4x4(got + DST * (8 * (q >> 1) + 4 * (b >> 1)) + 8 * (q & 1) + 4 * (b & 1), work[i]);
        }
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "4x4 form, case " << rep;
    }
}

TEST(Dct, Inverse8x8MatchesTheDecoderInEveryForm) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    CoefSource<8> coefs(6);
    std::mt19937 rng(7);
    for (int rep = 0; rep < 600; rep++) {
        alignas(16) int16_t blocks[4][64];
        for (auto &b : blocks)
            while (!coefs.next(b)) {
            }
        if (rep == 0) {
            // DC alone at the top of the range: its rounding term must not wrap.
            memset(blocks[0], 0, sizeof(blocks[0]));
            blocks[0][0] = 32767;
            memset(blocks[1], 0, sizeof(blocks[1]));
            blocks[1][0] = -32768;
        }
        alignas(16) uint8_t pred[DST * 16], expected[DST * 16], got[DST * 16];
        fill_prediction(pred, rep % 3, rng);
        memcpy(expected, pred, sizeof(pred));
        for (int q = 0; q < 4; q++)
            ASSERT_TRUE(decoder_block<8>(blocks[q], pred, 8 * (q & 1), 8 * (q >> 1), expected));

        alignas(16) int16_t work[4][64];
        memcpy(work, blocks, sizeof(work));
        memcpy(got, pred, sizeof(pred));
        ops.add_idct8x8_16x16(got, work);
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "16x16 form, case " << rep;

        memcpy(work, blocks, sizeof(work));
        memcpy(got, pred, sizeof(pred));
        for (int q = 0; q < 4; q++)
            ops.add_idct8x8(got + DST * 8 * (q >> 1) + 8 * (q & 1), work[q]);
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "8x8 form, case " << rep;
    }
}

TEST(Dct, InverseEdgeCases) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    alignas(16) uint8_t dst[DST * 4];
    alignas(16) int16_t dct[16] = {};
    for (int dc : {32, 31}) {
        memset(dst, 100, sizeof(dst));
        memset(dct, 0, sizeof(dct));
        dct[0] = static_cast<int16_t>(dc);
        ops.add_idct4x4(dst, dct);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(dst[DST * y + x], dc == 32 ? 101 : 100);
    }
}

// ---- Coefficients outside the legal range ----
//
// Beyond what a conforming stream holds, the inverse transforms are defined by their two
// passes: each pass's results are kept as int16 (low 16 bits), and the rounding term 32 is
// added to the int16 result of the second pass before the shift by 6.

int16_t low16(int64_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff));
}

// One-dimensional inverses written from the butterflies, in 64 bits.
void inverse4_1d(const int64_t d[4], int64_t out[4]) {
    int64_t e0 = d[0] + d[2], e1 = d[0] - d[2], e2 = (d[1] >> 1) - d[3], e3 = d[1] + (d[3] >> 1);
    out[0] = e0 + e3, out[1] = e1 + e2, out[2] = e1 - e2, out[3] = e0 - e3;
}
void inverse8_1d(const int64_t d[8], int64_t out[8]) {
    int64_t e0 = d[0] + d[4], e1 = d[0] - d[4], e2 = (d[2] >> 1) - d[6], e3 = d[2] + (d[6] >> 1);
    int64_t f0 = e0 + e3, f2 = e1 + e2, f4 = e1 - e2, f6 = e0 - e3;
    int64_t o1 = d[5] - d[3] - d[7] - (d[7] >> 1), o3 = d[1] + d[7] - d[3] - (d[3] >> 1);
    int64_t o5 = d[7] + d[5] + (d[5] >> 1) - d[1], o7 = d[3] + d[5] + d[1] + (d[1] >> 1);
    int64_t g1 = o1 + (o7 >> 2), g3 = o3 + (o5 >> 2), g5 = (o3 >> 2) - o5, g7 = o7 - (o1 >> 2);
    out[0] = f0 + g7, out[1] = f2 + g5, out[2] = f4 + g3, out[3] = f6 + g1;
    out[4] = f6 - g1, out[5] = f4 - g3, out[6] = f2 - g5, out[7] = f0 - g7;
}

// Reconstruction of an N x N block by the two int16 passes (horizontal frequencies first).
template <int N>
void wrapping_inverse(const int16_t *dct, uint8_t *dst) {
    int64_t pass1[N][N];  // [v][x]
    for (int v = 0; v < N; v++) {
        int64_t in[N], out[N];
        for (int u = 0; u < N; u++)
            in[u] = dct[N * u + v];
        if constexpr (N == 4)
            inverse4_1d(in, out);
        else
            inverse8_1d(in, out);
        for (int x = 0; x < N; x++)
            pass1[v][x] = low16(out[x]);
    }
    for (int x = 0; x < N; x++) {
        int64_t in[N], out[N];
        for (int v = 0; v < N; v++)
            in[v] = pass1[v][x];
        if constexpr (N == 4)
            inverse4_1d(in, out);
        else
            inverse8_1d(in, out);
        for (int y = 0; y < N; y++) {
            int64_t v = dst[DST * y + x] + ((low16(out[y]) + 32) >> 6);
            dst[DST * y + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

int16_t wild_coefficient(std::mt19937 &rng) {
    switch (rng() % 5) {
    case 0: return 32767;
    case 1: return -32768;
    case 2: return 0;
    default: return static_cast<int16_t>(rng());
    }
}

TEST(Dct, InverseOutsideTheLegalRangeKeepsEachPassIn16Bits) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(12);
    int illegal = 0;
    for (int rep = 0; rep < 400; rep++) {
        alignas(16) int16_t b4[16], b8[64], work[64];
        for (auto &v : b4)
            v = wild_coefficient(rng);
        for (auto &v : b8)
            v = wild_coefficient(rng);
        if (rep == 0) {  // every coefficient at the top: the first pass wraps everywhere
            for (auto &v : b4)
                v = 32767;
            for (auto &v : b8)
                v = 32767;
        }
        alignas(16) uint8_t pred[DST * 16], expected[DST * 16], got[DST * 16];
        fill_prediction(pred, rep % 3, rng);

        memcpy(expected, pred, sizeof(pred));
        wrapping_inverse<4>(b4, expected);
        memcpy(got, pred, sizeof(pred));
        memcpy(work, b4, sizeof(b4));
        ops.add_idct4x4(got, work);
        for (int y = 0; y < 4; y++)
            ASSERT_EQ(0, memcmp(got + DST * y, expected + DST * y, 4)) << "4x4, case " << rep;

        memcpy(expected, pred, sizeof(pred));
        wrapping_inverse<8>(b8, expected);
        memcpy(got, pred, sizeof(pred));
        memcpy(work, b8, sizeof(b8));
        ops.add_idct8x8(got, work);
        for (int y = 0; y < 8; y++)
            ASSERT_EQ(0, memcmp(got + DST * y, expected + DST * y, 8)) << "8x8, case " << rep;

        uint8_t scratch[DST * 8];  // rows of the 8x8 block
        illegal += !decoder_block<8>(b8, pred, 0, 0, scratch);
    }
    EXPECT_GT(illegal, 300);  // the cases lie mostly outside what the decoder accepts
}

TEST(Dct, DcOnlyFormsMatchTheDecoder) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(8);
    for (int rep = 0; rep < 400; rep++) {
        alignas(16) int16_t dc[16];
        for (auto &v : dc) {
            int r = static_cast<int>(rng() % 8);
            v = static_cast<int16_t>(r == 0 ? 32767 : r == 1 ? -32768 : r == 2 ? 0 : static_cast<int16_t>(rng()));
        }
        alignas(16) uint8_t pred[DST * 16], expected[DST * 16], got[DST * 16];
        fill_prediction(pred, rep % 3, rng);
        // A block with only its DC through the standard's 4x4 inverse.
        memcpy(expected, pred, sizeof(pred));
        for (int i = 0; i < 16; i++) {
            int16_t block[16] = {dc[i]};
            ASSERT_TRUE(decoder_block<4>(block, pred, 4 * (i & 3), 4 * (i >> 2), expected));
        }
        memcpy(got, pred, sizeof(pred));
        ops.add_dc_16x16(got, dc);
        ASSERT_EQ(0, memcmp(got, expected, sizeof(got))) << "add_dc_16x16, case " << rep;

        // add_dc_8x8 on the top-left 8x8: blocks in raster order of the 8x8 area.
        int16_t dc4[4] = {dc[0], dc[1], dc[4], dc[5]};
        memcpy(got, pred, sizeof(pred));
        ops.add_dc_8x8(got, dc4);
        for (int y = 0; y < 8; y++)
            ASSERT_EQ(0, memcmp(got + DST * y, expected + DST * y, 8)) << "add_dc_8x8, case " << rep;
    }
    // Clipping at both ends.
    alignas(16) uint8_t block[DST * 8];
    for (int sign : {-1, 1}) {
        memset(block, 200, sizeof(block));
        int16_t dc4[4];
        for (auto &v : dc4)
            v = static_cast<int16_t>(sign * 64 * 300);
        ops.add_dc_8x8(block, dc4);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(block[DST * y + x], sign < 0 ? 0 : 255);
    }
}

// ---- Luma DC Hadamard ----

const int H4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};

TEST(Dct, HadamardDc4x4) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(9);
    for (int rep = 0; rep < 500; rep++) {
        // Forward: luma DCs of 8-bit residual blocks (|DC| <= 16 * 255), raster order in.
        alignas(16) int16_t in[16], out[16];
        for (auto &v : in) {
            int r = static_cast<int>(rng() % 4);
            v = static_cast<int16_t>(r == 0 ? 4080 : r == 1 ? -4080 : static_cast<int>(rng() % 8161) - 4080);
        }
        memcpy(out, in, sizeof(in));
        ops.hadamard_dc4x4(out);
        for (int m = 0; m < 4; m++)
            for (int k = 0; k < 4; k++) {
                int sum = 0;
                for (int r = 0; r < 4; r++)
                    for (int j = 0; j < 4; j++)
                        sum += H4[k][r] * H4[m][j] * in[4 * r + j];
                ASSERT_EQ(out[4 * m + k], (sum + 1) >> 1);
            }

        // Inverse: the decoder's f = H c H of clause 8.5.10, c given transposed (c[i][j] at
        // 4j + i), f out in raster order (f[i][j] at 4i + j); any c whose f fits 16 bits.
        int64_t c[4][4];
        int64_t f[4][4];
        bool legal = true;
        int cap = rep % 2 ? 8191 : 2047;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                c[i][j] = static_cast<int>(rng() % (2 * cap + 1)) - cap;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) {
                f[i][j] = 0;
                for (int a = 0; a < 4; a++)
                    for (int b = 0; b < 4; b++)
                        f[i][j] += H4[i][a] * c[a][b] * H4[b][j];
                legal &= f[i][j] >= -32768 && f[i][j] <= 32767;
            }
        if (!legal)
            continue;
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                in[4 * j + i] = static_cast<int16_t>(c[i][j]);
        ops.inverse_hadamard_dc4x4(in);
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                ASSERT_EQ(in[4 * i + j], f[i][j]);
    }

    // Sixteen equal values; a lone first value back.
    alignas(16) int16_t dc[16];
    for (auto &v : dc)
        v = 1001;
    ops.hadamard_dc4x4(dc);
    EXPECT_EQ(dc[0], (16 * 1001 + 1) >> 1);
    for (int k = 1; k < 16; k++)
        EXPECT_EQ(dc[k], 0);
    memset(dc, 0, sizeof(dc));
    dc[0] = -77;
    ops.inverse_hadamard_dc4x4(dc);
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(dc[k], -77);
}

// The Hadamard transforms keep their first pass in 16 bits; the second pass and the rounding
// of the forward form are exact, and the result keeps its low 16 bits.
TEST(Dct, HadamardOutsideTheLegalRangeKeepsTheFirstPassIn16Bits) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(13);
    for (int rep = 0; rep < 400; rep++) {
        alignas(16) int16_t in[16], fwd[16], inv[16];
        for (auto &v : in)
            v = rep == 0 ? 32767 : rep == 1 ? -32768 : wild_coefficient(rng);
        memcpy(fwd, in, sizeof(in));
        memcpy(inv, in, sizeof(in));
        ops.hadamard_dc4x4(fwd);
        ops.inverse_hadamard_dc4x4(inv);
        for (int m = 0; m < 4; m++)
            for (int k = 0; k < 4; k++) {
                int64_t sum = 0;
                for (int r = 0; r < 4; r++) {
                    int64_t row = 0;
                    for (int j = 0; j < 4; j++)
                        row += H4[m][j] * in[4 * r + j];
                    sum += H4[k][r] * low16(row);
                }
                ASSERT_EQ(fwd[4 * m + k], low16((sum + 1) >> 1)) << "forward, case " << rep;
                ASSERT_EQ(inv[4 * m + k], low16(sum)) << "inverse, case " << rep;
            }
    }
}

// ---- Forward then inverse ----

// Forward coefficient (u, v) to the decoder's scaled coefficient: d = 64 C / (n_u n_v), with
// n_u the squared norm of forward row u times the ratio of the inverse row to it.
double norm4(int u) {
    return u % 2 ? 10 * 0.5 : 4;
}
double norm8(int u) {
    double s = 0;
    for (int x = 0; x < 8; x++)
        s += (M8[u][x] / 8.0) * (M8[u][x] / 8.0);
    return s;
}

TEST(Dct, ForwardThenInverseReconstructsTheSource) {
    zelk::zelk_dct_ops ops;
    zelk::dct_ops_init(0, &ops);
    std::mt19937 rng(10);
    for (const auto &p : patterns()) {
        SCOPED_TRACE(p.name);
        for (int rep = 0; rep < 30; rep++) {
            Area a;
            fill(a, p, rng);
            alignas(16) int16_t d4[16][16], d8[4][64];
            ops.residual_dct4x4_16x16(d4, a.src, a.pred);
            ops.residual_dct8x8_16x16(d8, a.src, a.pred);
            for (auto &b : d4)
                for (int k = 0; k < 16; k++)
                    b[k] = static_cast<int16_t>(std::lround(64.0 * b[k] / (norm4(k >> 2) * norm4(k & 3))));
            for (auto &b : d8)
                for (int k = 0; k < 64; k++)
                    b[k] = static_cast<int16_t>(std::lround(64.0 * b[k] / (norm8(k >> 3) * norm8(k & 7))));
            alignas(16) uint8_t r4[DST * 16], r8[DST * 16];
            memcpy(r4, a.pred, sizeof(r4));
            memcpy(r8, a.pred, sizeof(r8));
            ops.add_idct4x4_16x16(r4, d4);
            ops.add_idct8x8_16x16(r8, d8);
            // The 4x4 path is exact; the 8x8 forward truncates inside its passes, which may
            // move a sample by one.
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    ASSERT_EQ(r4[DST * y + x], a.src[SRC * y + x]) << x << "," << y;
                    ASSERT_NEAR(r8[DST * y + x], a.src[SRC * y + x], 1) << x << "," << y;
                }
        }
    }
}

// ---- Weights and table ----

TEST(Dct, DistortionWeightsFollowTheScans) {
    const uint16_t w4[16] = {800, 320, 800, 320, 320, 128, 320, 128, 800, 320, 800, 320, 320, 128, 320, 128};
    for (int k = 0; k < 16; k++)
        EXPECT_EQ(zelk::dct_weights_4x4[k], w4[k]);
    // 8x8 by classes of x and y: (0,0) 256, (0,1) 227, (0,2) 410, (1,1) 201, (1,2) 363, (2,2) 656.
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 0 + 0], 256);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 4 + 3], 227);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 1 + 4], 227);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 6 + 0], 410);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 5 + 7], 201);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 2 + 1], 363);
    EXPECT_EQ(zelk::dct_weights_8x8[8 * 6 + 2], 656);

    zelk::dct_weights_init();
    zelk::dct_weights_init();  // every open calls it again
    const uint8_t(*scans4[2])[2] = {zelk::h264::scan_4x4_frame, zelk::h264::scan_4x4_field};
    const uint8_t(*scans8[2])[2] = {zelk::h264::scan_8x8_frame, zelk::h264::scan_8x8_field};
    for (int s = 0; s < 2; s++) {
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(zelk::dct_weights_scan_4x4[s][k], zelk::dct_weights_4x4[4 * scans4[s][k][0] + scans4[s][k][1]]);
        for (int k = 0; k < 64; k++)
            EXPECT_EQ(zelk::dct_weights_scan_8x8[s][k], zelk::dct_weights_8x8[8 * scans8[s][k][0] + scans8[s][k][1]]);
    }
}

TEST(Dct, TableHoldsPortableFunctionsWithoutKernels) {
    // With no flags each slot is portable (which kernels the flags install is tested with
    // the kernels).
    for (uint32_t cpu : {0u}) {
        zelk::zelk_dct_ops ops;
        memset(&ops, 0, sizeof(ops));
        zelk::dct_ops_init(cpu, &ops);
        EXPECT_EQ(ops.residual_dct4x4, &zelk::residual_dct4x4_portable);
        EXPECT_EQ(ops.add_idct4x4, &zelk::add_idct4x4_portable);
        EXPECT_EQ(ops.residual_dct4x4_8x8, &zelk::residual_dct4x4_8x8_portable);
        EXPECT_EQ(ops.residual_dc_8x8, &zelk::residual_dc_8x8_portable);
        EXPECT_EQ(ops.add_idct4x4_8x8, &zelk::add_idct4x4_8x8_portable);
        EXPECT_EQ(ops.add_dc_8x8, &zelk::add_dc_8x8_portable);
        EXPECT_EQ(ops.residual_dct4x4_16x16, &zelk::residual_dct4x4_16x16_portable);
        EXPECT_EQ(ops.add_idct4x4_16x16, &zelk::add_idct4x4_16x16_portable);
        EXPECT_EQ(ops.add_dc_16x16, &zelk::add_dc_16x16_portable);
        EXPECT_EQ(ops.residual_dct8x8, &zelk::residual_dct8x8_portable);
        EXPECT_EQ(ops.add_idct8x8, &zelk::add_idct8x8_portable);
        EXPECT_EQ(ops.residual_dct8x8_16x16, &zelk::residual_dct8x8_16x16_portable);
        EXPECT_EQ(ops.add_idct8x8_16x16, &zelk::add_idct8x8_16x16_portable);
        EXPECT_EQ(ops.hadamard_dc4x4, &zelk::hadamard_dc4x4_portable);
        EXPECT_EQ(ops.inverse_hadamard_dc4x4, &zelk::inverse_hadamard_dc4x4_portable);
    }
}

}  // namespace
