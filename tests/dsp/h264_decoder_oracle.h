// The decoder's residual reconstruction, written straight from the H.264 equations of clause
// 8.5 (scaling, inverse transforms, luma and chroma DC), in the standard's orientation:
// d[i][j] has row i (vertical, y) and column j (horizontal, x). Values are kept in 64 bits and
// every constrained intermediate is checked against the 16-bit range that a conforming
// bitstream keeps to; results are meaningful only when the check passes.
#pragma once
#include <cstdint>

#include "common/h264_tables.h"

namespace oracle {

struct Range {
    bool legal = true;
    int64_t operator()(int64_t v) {
        if (v < -32768 || v > 32767)
            legal = false;
        return v;
    }
};

// 8.5.12.2: 4x4 inverse transform of d into r (before adding to the prediction).
inline bool inverse_transform_4x4(const int64_t d[4][4], int64_t r[4][4]) {
    Range ok;
    int64_t f[4][4], h[4][4];
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            ok(d[i][j]);
        int64_t e0 = ok(d[i][0] + d[i][2]);
        int64_t e1 = ok(d[i][0] - d[i][2]);
        int64_t e2 = ok((d[i][1] >> 1) - d[i][3]);
        int64_t e3 = ok(d[i][1] + (d[i][3] >> 1));
        f[i][0] = ok(e0 + e3);
        f[i][1] = ok(e1 + e2);
        f[i][2] = ok(e1 - e2);
        f[i][3] = ok(e0 - e3);
    }
    for (int j = 0; j < 4; j++) {
        int64_t g0 = ok(f[0][j] + f[2][j]);
        int64_t g1 = ok(f[0][j] - f[2][j]);
        int64_t g2 = ok((f[1][j] >> 1) - f[3][j]);
        int64_t g3 = ok(f[1][j] + (f[3][j] >> 1));
        h[0][j] = ok(g0 + g3);
        h[1][j] = ok(g1 + g2);
        h[2][j] = ok(g1 - g2);
        h[3][j] = ok(g0 - g3);
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            r[i][j] = (h[i][j] + 32) >> 6;
    return ok.legal;
}

// 8.5.13.2: one row or column of the 8x8 inverse transform.
inline void inverse_8(Range &ok, const int64_t d[8], int64_t out[8]) {
    int64_t e0 = ok(d[0] + d[4]);
    int64_t e1 = ok(-d[3] + d[5] - d[7] - (d[7] >> 1));
    int64_t e2 = ok(d[0] - d[4]);
    int64_t e3 = ok(d[1] + d[7] - d[3] - (d[3] >> 1));
    int64_t e4 = ok((d[2] >> 1) - d[6]);
    int64_t e5 = ok(-d[1] + d[7] + d[5] + (d[5] >> 1));
    int64_t e6 = ok(d[2] + (d[6] >> 1));
    int64_t e7 = ok(d[3] + d[5] + d[1] + (d[1] >> 1));
    int64_t f0 = ok(e0 + e6);
    int64_t f1 = ok(e1 + (e7 >> 2));
    int64_t f2 = ok(e2 + e4);
    int64_t f3 = ok(e3 + (e5 >> 2));
    int64_t f4 = ok(e2 - e4);
    int64_t f5 = ok((e3 >> 2) - e5);
    int64_t f6 = ok(e0 - e6);
    int64_t f7 = ok(e7 - (e1 >> 2));
    out[0] = ok(f0 + f7);
    out[1] = ok(f2 + f5);
    out[2] = ok(f4 + f3);
    out[3] = ok(f6 + f1);
    out[4] = ok(f6 - f1);
    out[5] = ok(f4 - f3);
    out[6] = ok(f2 - f5);
    out[7] = ok(f0 - f7);
}

inline bool inverse_transform_8x8(const int64_t d[8][8], int64_t r[8][8]) {
    Range ok;
    int64_t g[8][8], m[8][8];
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++)
            ok(d[i][j]);
        inverse_8(ok, d[i], g[i]);
    }
    for (int j = 0; j < 8; j++) {
        int64_t col[8], out[8];
        for (int i = 0; i < 8; i++)
            col[i] = g[i][j];
        inverse_8(ok, col, out);
        for (int i = 0; i < 8; i++)
            m[i][j] = out[i];
    }
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            r[i][j] = (m[i][j] + 32) >> 6;
    return ok.legal;
}

// 8.5.12.1: normAdjust4x4(m, i, j).
inline int64_t norm_adjust_4x4(int m, int i, int j) {
    int v = (i % 2 == 0 && j % 2 == 0) ? 0 : (i % 2 == 1 && j % 2 == 1) ? 1 : 2;
    return zelk::h264::norm_adjust_4x4[m][v];
}

// 8.5.13.1: normAdjust8x8(m, i, j).
inline int64_t norm_adjust_8x8(int m, int i, int j) {
    int v;
    if (i % 4 == 0 && j % 4 == 0)
        v = 0;
    else if (i % 2 == 1 && j % 2 == 1)
        v = 1;
    else if (i % 4 == 2 && j % 4 == 2)
        v = 2;
    else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0))
        v = 3;
    else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0))
        v = 4;
    else
        v = 5;
    return zelk::h264::norm_adjust_8x8[m][v];
}

// 8.5.12.1: scaling of one 4x4 coefficient with LevelScale4x4 ls.
inline int64_t scale_4x4(int64_t c, int64_t ls, int qp) {
    if (qp >= 24)
        return (c * ls) << (qp / 6 - 4);
    return (c * ls + (int64_t{1} << (3 - qp / 6))) >> (4 - qp / 6);
}

// 8.5.13.1: scaling of one 8x8 coefficient with LevelScale8x8 ls.
inline int64_t scale_8x8(int64_t c, int64_t ls, int qp) {
    if (qp >= 36)
        return (c * ls) << (qp / 6 - 6);
    return (c * ls + (int64_t{1} << (5 - qp / 6))) >> (6 - qp / 6);
}

// 8.5.10: Intra16x16 luma DC. c in the standard's orientation; dcY out. False when f leaves
// the 16-bit range.
inline bool luma_dc(const int64_t c[4][4], int64_t ls00, int qp, int64_t dcy[4][4]) {
    static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    Range ok;
    int64_t t[4][4], f[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            t[i][j] = 0;
            for (int k = 0; k < 4; k++)
                t[i][j] += H[i][k] * c[k][j];
        }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            f[i][j] = 0;
            for (int k = 0; k < 4; k++)
                f[i][j] += t[i][k] * H[k][j];
            ok(f[i][j]);
            if (qp >= 36)
                dcy[i][j] = (f[i][j] * ls00) << (qp / 6 - 6);
            else
                dcy[i][j] = (f[i][j] * ls00 + (int64_t{1} << (5 - qp / 6))) >> (6 - qp / 6);
        }
    return ok.legal;
}

// 8.5.11: 4:2:0 chroma DC. c in the standard's orientation; dcC out.
inline bool chroma_dc(const int64_t c[2][2], int64_t ls00, int qp, int64_t dcc[2][2]) {
    Range ok;
    int64_t f[2][2];
    int64_t a = c[0][0] + c[0][1], b = c[0][0] - c[0][1];
    int64_t p = c[1][0] + c[1][1], q = c[1][0] - c[1][1];
    f[0][0] = a + p;
    f[0][1] = b + q;
    f[1][0] = a - p;
    f[1][1] = b - q;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            dcc[i][j] = ((ok(f[i][j]) * ls00) << (qp / 6)) >> 5;
    return ok.legal;
}

// 8.5.14 for 8-bit samples.
inline uint8_t construct(int64_t pred, int64_t r) {
    int64_t v = pred + r;
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace oracle
