// An encoder context with just what the quantisation tables need: parameters, a PPS with six
// scaling lists, a chroma QP table and a log capture.
#pragma once
#include <array>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/cqm.h"
#include "common/h264_tables.h"

namespace quant_test {

// Matrix kinds the tests run over; custom is a fixed pseudo-random matrix.
enum class Matrix { flat, jvt, custom };

// A 4x4 or 8x8 matrix in row order (entry (x, y) at n * y + x).
template <int N>
using Rows = std::array<uint8_t, N * N>;

// The standard's inverse zig-zag scan of a list in scan order into row order.
template <int N>
Rows<N> rows_from_zigzag(const uint8_t (&scan)[N * N][2], const uint8_t (&zz)[N * N]) {
    Rows<N> rows{};
    for (int k = 0; k < N * N; k++)
        rows[N * scan[k][1] + scan[k][0]] = zz[k];
    return rows;
}

// Row order into the encoder's transposed layout (entry (x, y) at n * x + y).
template <int N>
Rows<N> transposed(const Rows<N> &rows) {
    Rows<N> t{};
    for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++)
            t[N * x + y] = rows[N * y + x];
    return t;
}

// Six lists in row order, in scaling-list order (4IY, 4PY, 4IC, 4PC, 8IY, 8PY).
struct MatrixSet {
    Rows<4> m4[4];
    Rows<8> m8[2];
};

inline MatrixSet matrix_set(Matrix kind) {
    MatrixSet s{};
    for (auto &m : s.m4)
        m.fill(16);
    for (auto &m : s.m8)
        m.fill(16);
    if (kind == Matrix::jvt) {
        using namespace zelk::h264;
        s.m4[0] = s.m4[2] = rows_from_zigzag<4>(scan_4x4_frame, scaling_default_4x4_intra);
        s.m4[1] = s.m4[3] = rows_from_zigzag<4>(scan_4x4_frame, scaling_default_4x4_inter);
        s.m8[0] = rows_from_zigzag<8>(scan_8x8_frame, scaling_default_8x8_intra);
        s.m8[1] = rows_from_zigzag<8>(scan_8x8_frame, scaling_default_8x8_inter);
    } else if (kind == Matrix::custom) {
        // Values 8..255: no multiplier overflows even at QP 0.
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return static_cast<uint8_t>(8 + (seed >> 16) % 248);
        };
        for (auto &m : s.m4)
            for (auto &v : m)
                v = next();
        for (auto &m : s.m8)
            for (auto &v : m)
                v = next();
    }
    return s;
}

// Messages logged through the context, formatted.
struct LogCapture {
    std::vector<std::string> lines;
    static void sink(void *priv, int, const char *fmt, va_list args) {
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, args);
        static_cast<LogCapture *>(priv)->lines.push_back(buf);
    }
};

struct Context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    LogCapture log;
    std::array<uint8_t, 16> lists4[4];
    std::array<uint8_t, 64> lists8[2];

    Context() {
        zelk_params_init_defaults(&h->param);
        h->param.log_callback = LogCapture::sink;
        h->param.log_private = &log;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        h->param.rc.i_qpmin = 0;
        h->param.rc.i_qpmax = 51;
        h->pps = &h->pps_array[0];
        h->chroma_qp_table = zelk::h264::chroma_qp;
        set(matrix_set(Matrix::flat));
    }
    Context(const Context &) = delete;
    ~Context() { zelk::quant_tables_delete(h.get()); }

    // The PPS lists from row-order matrices, transposed as the PPS builder does.
    void set(const MatrixSet &s) {
        for (int i = 0; i < 4; i++) {
            lists4[i] = transposed<4>(s.m4[i]);
            h->pps->scaling_list[i] = lists4[i].data();
        }
        for (int i = 0; i < 2; i++) {
            lists8[i] = transposed<8>(s.m8[i]);
            h->pps->scaling_list[4 + i] = lists8[i].data();
        }
    }

    int build() {
        zelk::quant_tables_delete(h.get());
        return zelk::quant_tables_init(h.get());
    }
};

}  // namespace quant_test
