// The CABAC binary arithmetic coder and its context states.
//
// A context state byte is ((63 - pStateIdx) << 1) | valMPS: state >> 1 is 63
// for the most equiprobable state and 0 for the non-adaptive one.
// i_low holds the 10-bit low register with the complete but not yet written
// bits above it; bytes go out one at a time, 0xFF bytes are held back until
// a carry (or its absence) settles them.
//
// Output stops at p_end: bytes that would land at or past it are dropped and
// p stays at p_end, so a coder whose p has reached p_end has overflowed and
// its output is incomplete. The slice writer keeps enough room that this
// does not happen, and checks p against p_end to find out when it did.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/h264_tables.h"

struct zelk_encoder;

namespace zelk {

constexpr int CABAC_CONTEXT_COUNT = 460;

struct zelk_cabac {
    int32_t i_low;                // low register (10 bits) with the complete bits above it
    int32_t i_range;              // 256..510 between operations
    int32_t i_pending_bits;       // complete bits above the 10-bit window, minus 8; -9 at start
    int32_t i_outstanding_bytes;  // 0xFF bytes held back for a possible carry
    uint8_t *p_start;             // first byte of this slice's data
    uint8_t *p;                   // next byte to write
    uint8_t *p_end;               // end of the output buffer
    // Counting coders copy exactly i_frac_bits and state, as one block.
    alignas(16) int32_t i_frac_bits;  // size counter, 1/256 bit; real coding leaves it alone
    uint8_t state[CABAC_CONTEXT_COUNT];
};

static_assert(offsetof(zelk_cabac, i_frac_bits) % 16 == 0);
static_assert(offsetof(zelk_cabac, state) == offsetof(zelk_cabac, i_frac_bits) + 4);

// rangeTabLPS by 63 - pStateIdx (= state >> 1) and (i_range >> 6) & 3.
inline constexpr std::array<std::array<uint8_t, 4>, 64> cabac_lps_range = [] {
    std::array<std::array<uint8_t, 4>, 64> t{};
    for (int r = 0; r < 64; r++)
        for (int q = 0; q < 4; q++)
            t[r][q] = h264::cabac_range_lps[63 - r][q];
    return t;
}();

// Next state byte by state byte and coded bin.
inline constexpr std::array<std::array<uint8_t, 2>, 128> cabac_transitions = [] {
    std::array<std::array<uint8_t, 2>, 128> t{};
    for (int s = 0; s < 128; s++) {
        int p_state = 63 - (s >> 1), mps = s & 1;
        for (int bin = 0; bin < 2; bin++) {
            int next, next_mps = mps;
            if (p_state == 63) {
                next = 63;
            } else if (bin == mps) {
                next = h264::cabac_trans_idx_mps[p_state];
            } else {
                next = h264::cabac_trans_idx_lps[p_state];
                if (p_state == 0)
                    next_mps = !mps;
            }
            t[s][bin] = (uint8_t)(((63 - next) << 1) | next_mps);
        }
    }
    return t;
}();

// Left shifts that bring the range back to 256 or more, by i_range >> 3.
inline constexpr std::array<uint8_t, 64> cabac_renorm_shift = [] {
    std::array<uint8_t, 64> t{};
    for (int i = 0; i < 64; i++) {
        int shift = 0;
        while (((i << 3) << shift) < 256 && shift < 6)
            shift++;
        t[i] = (uint8_t)shift;
    }
    return t;
}();

// (m, n) by ctxIdx: I slices, and P/B slices by cabac_init_idc.
inline constexpr const int8_t (&cabac_init_mn_i)[CABAC_CONTEXT_COUNT][2] = h264::cabac_init_I;
inline constexpr const int8_t (&cabac_init_mn_pb)[3][CABAC_CONTEXT_COUNT][2] = h264::cabac_init_PB;

// Cost in 1/256 bit of coding bin b in state s, at index s ^ b.
extern const uint16_t cabac_bit_cost[128];

// The pattern whose bit (frame counter mod 32) goes into the last bit of every
// slice. It is zero: a set bit there would be a non-zero alignment bit after
// the stop bit, which the slice syntax forbids.
constexpr uint32_t CABAC_MARKER_PATTERN = 0;

// All 460 states for the slice type (ZELK_SLICE_P/B/I), the slice QP (0..51)
// and cabac_init_idc (0..2, ignored for I slices).
void cabac_init_contexts(zelk_cabac *cb, int slice_type, int qp, int cabac_init_idc);

void cabac_coder_start(zelk_cabac *cb, uint8_t *start, uint8_t *end);

// Registers back to their start values; pointers and states are kept (after PCM samples).
void cabac_reset_coder(zelk_cabac *cb);

// Terminate-coded bin 1 and flush: the data then ends on a byte boundary at p,
// stop bit included.
void cabac_coder_finish(zelk_encoder *h, zelk_cabac *cb);

// Suffix of the k-th order Exp-Golomb code of value (>= 0) as bypass bins.
void cabac_bypass_expgolomb(zelk_cabac *cb, int k, int value);

inline void cabac_put_byte(zelk_cabac *cb, int byte) {
    if (cb->p < cb->p_end)
        *cb->p++ = (uint8_t)byte;
}

// Writes one byte when 8 more bits are complete.
inline void cabac_emit_byte(zelk_cabac *cb) {
    int q = cb->i_pending_bits;
    if (q < 0)
        return;
    int out = cb->i_low >> (q + 10);
    cb->i_low &= (0x400 << q) - 1;
    cb->i_pending_bits = q - 8;
    if ((out & 0xff) == 0xff) {
        cb->i_outstanding_bytes++;
        return;
    }
    int carry = out >> 8;
    // The first byte of a slice never carries; p == p_start here only after overflow.
    if (carry && cb->p > cb->p_start)
        cb->p[-1]++;
    for (int fill = (carry - 1) & 0xff; cb->i_outstanding_bytes > 0; cb->i_outstanding_bytes--)
        cabac_put_byte(cb, fill);
    cabac_put_byte(cb, out & 0xff);
}

inline void cabac_encode_bin(zelk_cabac *cb, int ctx_idx, int bin) {
    int s = cb->state[ctx_idx];
    int lps = cabac_lps_range[s >> 1][(cb->i_range >> 6) & 3];
    int is_lps = -(bin != (s & 1));  // all ones for the least probable symbol
    cb->i_range -= lps;
    cb->i_low += cb->i_range & is_lps;
    cb->i_range += (lps - cb->i_range) & is_lps;
    cb->state[ctx_idx] = cabac_transitions[s][bin];
    int shift = cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_pending_bits += shift;
    cabac_emit_byte(cb);
}

inline void cabac_bypass_bin(zelk_cabac *cb, int bin) {
    cb->i_low = (cb->i_low << 1) + (cb->i_range & -bin);
    cb->i_pending_bits++;
    cabac_emit_byte(cb);
}

// Terminate-coded bin 0.
inline void cabac_terminal_bin(zelk_cabac *cb) {
    cb->i_range -= 2;
    if (cb->i_range >= 256)
        return;
    cb->i_low <<= 1;
    cb->i_range <<= 1;
    cb->i_pending_bits++;
    cabac_emit_byte(cb);
}

}  // namespace zelk
