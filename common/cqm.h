// Quantisation matrices: the per-QP quantisation, dequantisation and dead-zone tables built
// from the PPS scaling lists, and the reader of custom quantisation-matrix files.
#pragma once
#include <array>
#include <cstdint>

#include "common/h264_tables.h"
#include "zelk.h"

namespace zelk {

// Builds dequant_mf, unquant_mf, quant_mf and quant_bias of h from h->pps->scaling_list
// (every entry 1..255), the dead zones of h->param.analyse, b_8x8dct (8x8 multipliers only
// when set), h->chroma_qp_table and h->mb.b_lossless. Unless lossless, refuses lists whose
// multipliers overflow at rc.i_qpmin or underflow at rc.i_qpmax (the tables stay built).
// 0, or -1 with the reason logged.
int quant_tables_init(zelk_encoder *h);
// Releases the tables, each shared one once; the pointers are cleared.
void quant_tables_delete(zelk_encoder *h);

// Reads the six lists of h->param from a quantisation-matrix file and sets i_cqm to custom.
// 0, or -1 when the file cannot be read or any list is bad (every list is still parsed).
int cqm_file_read(zelk_encoder *h, const char *path);
// One list of count values from the file text (comments already blanked): missing -> all 16;
// first value 0 -> defaults. 0, or -1 with the error logged.
int cqm_parse_list(zelk_encoder *h, const char *text, const char *name, uint8_t *dst, const uint8_t *defaults,
                   int count);

// A list of N x N entries from zig-zag order into row order (entry (x, y) at N * y + x).
template <int N>
constexpr std::array<uint8_t, N * N> zigzag_to_rows(const uint8_t (&scan)[N * N][2], const uint8_t (&zz)[N * N]) {
    std::array<uint8_t, N * N> rows{};
    for (int k = 0; k < N * N; k++)
        rows[N * scan[k][1] + scan[k][0]] = zz[k];
    return rows;
}
// The default scaling matrices in row order, as the parameter lists hold them.
inline constexpr std::array<uint8_t, 16> cqm_default_4x4_intra =
    zigzag_to_rows<4>(h264::scan_4x4_frame, h264::scaling_default_4x4_intra);
inline constexpr std::array<uint8_t, 16> cqm_default_4x4_inter =
    zigzag_to_rows<4>(h264::scan_4x4_frame, h264::scaling_default_4x4_inter);
inline constexpr std::array<uint8_t, 64> cqm_default_8x8_intra =
    zigzag_to_rows<8>(h264::scan_8x8_frame, h264::scaling_default_8x8_intra);
inline constexpr std::array<uint8_t, 64> cqm_default_8x8_inter =
    zigzag_to_rows<8>(h264::scan_8x8_frame, h264::scaling_default_8x8_inter);

}  // namespace zelk
