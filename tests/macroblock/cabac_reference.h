// The standard's CABAC context models and arithmetic decoding engine, on the raw
// tables, shared by the coder's and the macroblock writer's tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/h264_tables.h"
#include "common/slice_type.h"
#include "macroblock/cabac.h"

namespace zelk_test {

using namespace zelk;

// ---- context models of the standard: (pStateIdx, valMPS) ----

struct model {
    // init_models yields 0 to 62, where 0 means the two bin values are about equally likely and
    // higher states make val_mps more likely.
    int p_state;
    int val_mps;
};

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

inline std::vector<model> init_models(int slice_type, int qp, int idc) {
    std::vector<model> ms(CABAC_CONTEXT_COUNT);
    for (int i = 0; i < CABAC_CONTEXT_COUNT; i++) {
        const int8_t *mn = slice_type == ZELK_SLICE_I ? h264::cabac_init_I[i] : h264::cabac_init_PB[idc][i];
        int pre = clip3(1, 126, ((mn[0] * clip3(0, 51, qp)) >> 4) + mn[1]);
        ms[i] = pre <= 63 ? model{63 - pre, 0} : model{pre - 64, 1};
    }
    return ms;
}

// Packs a model into one byte with the state reversed: state 62 with MPS 1 gives 3, state 0 with
// MPS 0 gives 126.
inline int state_byte(const model &m) { return ((63 - m.p_state) << 1) | m.val_mps; }

// ---- decoding engine ----

struct bit_reader {
    const std::vector<uint8_t> *data;
    size_t pos = 0;  // bits consumed
    bool overrun = false;
    bool pad_zeros = false;  // read past the end as 0 (target-driven streams)
    // Bits are taken from the most significant end of each byte, and i must lie inside the data.
    int bit(size_t i) const { return (*data)[i >> 3] >> (7 - (i & 7)) & 1; }
    int read() {
        if (pos >= data->size() * 8) {
            overrun = !pad_zeros;
            pos++;
            return 0;
        }
        return bit(pos++);
    }
    int read_bits(int n) {
        int v = 0;
        while (n--)
            v = (v << 1) | read();
        return v;
    }
};

struct ref_decoder {
    bit_reader *in;
    std::vector<model> ctx;
    int range = 0, offset = 0;

    void init_engine() {
        range = 510;
        offset = in->read_bits(9);
    }
    void renorm() {
        // Each doubling takes one new bit into offset; a range of 6 needs six steps to reach 384.
        while (range < 256) {
            range <<= 1;
            offset = (offset << 1) | in->read();
        }
    }
    int decision(int ctx_idx) {
        model &m = ctx[ctx_idx];
        // Bits 6 and 7 of range choose one of four columns, so 300 uses column 0. This relies on
        // range being at least 256, which renorm restores.
        int lps = h264::cabac_range_lps[m.p_state][(range >> 6) & 3];
        range -= lps;
        int bin;
        if (offset >= range) {
            bin = !m.val_mps;
            offset -= range;
            range = lps;
            // The MPS flips only when an LPS arrives in state 0, and this is tested before the
            // state moves on.
            if (m.p_state == 0)
                m.val_mps = 1 - m.val_mps;
            m.p_state = h264::cabac_trans_idx_lps[m.p_state];
        } else {
            bin = m.val_mps;
            m.p_state = h264::cabac_trans_idx_mps[m.p_state];
        }
        renorm();
        return bin;
    }
    int bypass() {
        // Doubling offset stands in for halving range, so range and the contexts stay unchanged
        // and no renorm is needed.
        offset = (offset << 1) | in->read();
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate() {
        range -= 2;
        // A result of 1 ends decoding without renorm.
        if (offset >= range)
            return 1;
        renorm();
        return 0;
    }
    // Each leading 1 adds 1 << k and raises k; after the 0, k plain bits follow. With k = 0, bits
    // 1 1 0 0 1 give 1 + 2 + 1 = 4.
    int uegk_suffix(int k) {
        int v = 0;
        while (bypass()) {
            v += 1 << k;
            k++;
            if (k > 30)
                return -1;
        }
        while (k--)
            v += bypass() << k;
        return v;
    }
};

}  // namespace zelk_test
