// The CABAC coder: context initialisation, start, finish and the bypass suffix.
#include "macroblock/cabac.h"

#include "common/common.h"
#include "common/slice_type.h"

namespace zelk {

// -log2 of the model probabilities 0.5 * a^pStateIdx, a = (0.01875 / 0.5)^(1/63),
// times 256 and rounded (the LPS entry of row 61 is 295): MPS at even, LPS at
// odd index, by 63 - pStateIdx.
const uint16_t cabac_bit_cost[128] = {
    7, 1469, 7, 1449, 8, 1430, 8, 1411, 9, 1392, 9, 1372, 10, 1353, 10, 1334,
    11, 1315, 11, 1295, 12, 1276, 12, 1257, 13, 1238, 14, 1218, 15, 1199, 15, 1180,
    16, 1161, 17, 1141, 18, 1122, 19, 1103, 20, 1084, 21, 1064, 22, 1045, 24, 1026,
    25, 1007, 26, 987, 28, 968, 29, 949, 31, 930, 33, 910, 35, 891, 37, 872,
    39, 853, 41, 833, 43, 814, 46, 795, 48, 776, 51, 756, 54, 737, 57, 718,
    60, 699, 64, 679, 68, 660, 72, 641, 76, 622, 80, 602, 85, 583, 90, 564,
    96, 545, 102, 525, 108, 506, 115, 487, 122, 468, 130, 448, 139, 429, 148, 410,
    157, 391, 168, 371, 180, 352, 192, 333, 206, 314, 221, 295, 238, 275, 256, 256,
};

void cabac_init_contexts(zelk_cabac *cb, int slice_type, int qp, int cabac_init_idc) {
    ZELK_CHECK(qp >= 0 && qp <= 51);
    ZELK_CHECK(slice_type == ZELK_SLICE_I || (cabac_init_idc >= 0 && cabac_init_idc <= 2));
    const int8_t(*mn)[2] = slice_type == ZELK_SLICE_I ? cabac_init_mn_i : cabac_init_mn_pb[cabac_init_idc];
    for (int i = 0; i < CABAC_CONTEXT_COUNT; i++) {
        int pre = ((mn[i][0] * qp) >> 4) + mn[i][1];
        pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
        int r = pre < 127 - pre ? pre : 127 - pre;
        cb->state[i] = (uint8_t)((r << 1) | (pre >> 6));
    }
}

void cabac_reset_coder(zelk_cabac *cb) {
    cb->i_low = 0;
    cb->i_range = 510;
    cb->i_pending_bits = -9;
    cb->i_outstanding_bytes = 0;
}

void cabac_coder_start(zelk_cabac *cb, uint8_t *start, uint8_t *end) {
    cabac_reset_coder(cb);
    cb->p_start = cb->p = start;
    cb->p_end = end;
}

void cabac_coder_finish(zelk_encoder *h, zelk_cabac *cb) {
    // Terminate bin 1 leaves range 2; the low register's last bit becomes the stop bit.
    cb->i_low += cb->i_range - 2;
    cb->i_low |= 1;
    cb->i_low <<= 9;
    cb->i_pending_bits += 9;
    cabac_emit_byte(cb);
    cabac_emit_byte(cb);
    cb->i_low <<= -cb->i_pending_bits;
    cb->i_pending_bits = 0;
    cb->i_low |= (int32_t)((CABAC_MARKER_PATTERN >> (h->i_frame & 31)) & 1) << 10;
    cabac_emit_byte(cb);
    for (; cb->i_outstanding_bytes > 0; cb->i_outstanding_bytes--)
        cabac_put_byte(cb, 0xff);
}

void cabac_bypass_expgolomb(zelk_cabac *cb, int k, int value) {
    ZELK_CHECK(value >= 0 && k >= 0 && k <= 8);
    uint32_t w = (uint32_t)value + (1u << k);
    int m = 31 - __builtin_clz(w);
    int left = 2 * m - k + 1;
    // (m - k) ones, a zero, then the m low bits of w.
    uint64_t bins = (((uint64_t(1) << (m - k)) - 1) << (m + 1)) | (w & ((uint64_t(1) << m) - 1));
    int n = ((left - 1) & 7) + 1;
    while (left > 0) {
        left -= n;
        int group = (int)((bins >> left) & ((1u << n) - 1));
        cb->i_low = (cb->i_low << n) + group * cb->i_range;
        cb->i_pending_bits += n;
        cabac_emit_byte(cb);
        n = 8;
    }
}

}  // namespace zelk
