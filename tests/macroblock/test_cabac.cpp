// The CABAC coder against a decoder and a bit-serial encoder written from the
// H.264 arithmetic decoding and encoding engines, on the raw standard tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/h264_tables.h"
#include "common/slice_type.h"
#include "macroblock/cabac.h"
#include "cabac_reference.h"

using namespace zelk;
using namespace zelk_test;

namespace {

// ---- bit-serial encoding engine ----

struct ref_encoder {
    // One probability model per context index; it must be filled before the first decision.
    std::vector<model> ctx;
    // The low register works in 10 bits and range starts at 510. The outstanding count holds bits
    // whose value still depends on a possible carry.
    int low = 0, range = 510, outstanding = 0;
    bool first_bit = true;
    std::vector<int> bits;

    // The first bit produced is dropped because it is the register's leading position, not stream
    // data. Outstanding bits come out as the complement of b, so a 1 with two outstanding writes
    // 1, 0, 0.
    void put_bit(int b) {
        if (first_bit)
            first_bit = false;
        else
            bits.push_back(b);
        for (; outstanding > 0; outstanding--)
            bits.push_back(1 - b);
    }
    // Doubles range until it is at least 256, settling one bit per step. A range of 6 needs six
    // steps and ends at 384.
    void renorm() {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                // With low between 256 and 511 a later carry can still decide this bit, so it is
                // counted rather than written.
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(int ctx_idx, int bin) {
        model &m = ctx[ctx_idx];
        // Bits 6 and 7 of range select one of four columns, as range lies in 256 to 510 here. A
        // range of 400 gives 6 & 3 = 2.
        int lps = h264::cabac_range_lps[m.p_state][(range >> 6) & 3];
        range -= lps;
        if (bin != m.val_mps) {
            low += range;
            range = lps;
            // A less probable symbol in state 0 swaps which symbol counts as the more probable
            // one. The test must come before the state is updated.
            if (m.p_state == 0)
                m.val_mps = 1 - m.val_mps;
            m.p_state = h264::cabac_trans_idx_lps[m.p_state];
        } else {
            m.p_state = h264::cabac_trans_idx_mps[m.p_state];
        }
        renorm();
    }
    // Doubling low replaces halving range, so the thresholds are 1024 and 512, twice those of
    // renorm, and range stays unchanged.
    void bypass(int bin) {
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            outstanding++;
        }
    }
    void terminate(int bin) {
        range -= 2;
        if (bin) {
            low += range;
            // A range of 2 forces seven renormalisation steps, which pushes out enough of low to
            // end the stream. The final 1 written below is the stop bit, so no further bins may
            // follow.
            range = 2;
            renorm();
            put_bit((low >> 9) & 1);
            bits.push_back((low >> 8) & 1);
            bits.push_back(1);
        } else {
            renorm();
        }
    }
    // Writes an escaped prefix of ones while growing k, then a zero and the k remaining bits. With
    // k 0 and v 5 the prefix takes off 1 and 2, leaving 2 in two bits, so the bins are 1, 1, 0, 1,
    // 0.
    void uegk_suffix(int k, int v) {
        while (v >= (1 << k)) {
            bypass(1);
            v -= 1 << k;
            k++;
        }
        bypass(0);
        while (k--)
            bypass((v >> k) & 1);
    }
    std::vector<uint8_t> bytes() const {
        // The size is rounded up and the bytes start at zero, so unused low bits of the last byte
        // serve as alignment zeros.
        std::vector<uint8_t> out((bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); i++)
            out[i >> 3] |= (uint8_t)(bits[i] << (7 - (i & 7)));
        return out;
    }
};

// ---- operation sequences ----

enum op_kind { OP_DECISION, OP_BYPASS, OP_TERMINATE0, OP_EXPGOLOMB };

// The value doubles as the expected result when decoding, which is why a terminate operation
// carries 0.
struct op {
    op_kind kind;
    int ctx;    // OP_DECISION
    int value;  // bin, or the Exp-Golomb value
    int k;      // OP_EXPGOLOMB
};

struct slice_config {
    int type, qp, idc;
};

// Random mix: skewed contexts, bypass runs, terminate bins, Exp-Golomb suffixes.
std::vector<op> random_ops(std::mt19937 &rng, int n) {
    static const double skews[] = {0.001, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99, 0.999};
    // A small working set of contexts gets most decisions, so their states travel far from the
    // initial ones. Duplicates may occur.
    std::vector<int> ctxs(24);
    std::vector<double> p1(CABAC_CONTEXT_COUNT);
    for (int &c : ctxs)
        c = (int)(rng() % CABAC_CONTEXT_COUNT);
    for (double &p : p1)
        p = skews[rng() % 9];
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<op> ops;
    // The result can be longer than n, because a run is appended whole once started.
    while ((int)ops.size() < n) {
        unsigned r = rng() % 100;
        if (r < 70) {
            // Seven draws in eight use the working set, the rest reach across the full table. The
            // bin follows the fixed probability of its context.
            int c = rng() % 8 ? ctxs[rng() % ctxs.size()] : (int)(rng() % CABAC_CONTEXT_COUNT);
            ops.push_back({OP_DECISION, c, u(rng) < p1[c], 0});
        } else if (r < 80) {
            ops.push_back({OP_BYPASS, 0, (int)(rng() & 1), 0});
        } else if (r < 85) {
            // Kinds 0 and 1 give a run of equal bins, kind 2 a run of random ones.
            int len = 1 + rng() % 48, kind = rng() % 3;
            for (int i = 0; i < len; i++)
                ops.push_back({OP_BYPASS, 0, kind == 2 ? (int)(rng() & 1) : kind, 0});
        } else if (r < 88) {
            ops.push_back({OP_TERMINATE0, 0, 0, 0});
        } else if (r < 90) {
            // A long run of one context's most probable symbol.
            int c = ctxs[rng() % ctxs.size()], len = 50 + rng() % 400;
            for (int i = 0; i < len; i++)
                ops.push_back({OP_DECISION, c, p1[c] >= 0.5, 0});
        } else {
            int k = rng() % 2 ? 3 : 0;
            int bits = rng() % 18;
            // With bits at 0 the mask is empty and v is 0; the largest value is 2^17 - 1 = 131071.
            int v = (int)(rng() & ((1u << bits) - 1));
            ops.push_back({OP_EXPGOLOMB, 0, v, k});
        }
    }
    return ops;
}

struct coder_fixture {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    zelk_cabac *cb() { return &h->cabac; }
};

// Passing the same object to several encodes keeps the largest held-back count and sums the
// carries.
struct encode_stats {
    int max_outstanding = 0;
    int carries = 0;
};

void run_op(zelk_cabac *cb, const op &o) {
    switch (o.kind) {
    case OP_DECISION: cabac_encode_bin(cb, o.ctx, o.value); break;
    case OP_BYPASS: cabac_bypass_bin(cb, o.value); break;
    case OP_TERMINATE0: cabac_terminal_bin(cb); break;
    case OP_EXPGOLOMB: cabac_bypass_expgolomb(cb, o.k, o.value); break;
    }
}

// Codes ops into buf with our coder and returns the slice bytes.
std::vector<uint8_t> encode_ours(zelk_encoder *h, const slice_config &sc, const std::vector<op> &ops,
                                 encode_stats *stats = nullptr) {
    // Eight bytes per operation leave ample room. The longest suffix in these tests, a value just
    // above 2^23 with k 0, takes 23 + 1 + 23 = 47 bits.
    std::vector<uint8_t> buf(16 + ops.size() * 8 + 64);
    zelk_cabac *cb = &h->cabac;
    cabac_init_contexts(cb, sc.type, sc.qp, sc.idc);
    cabac_coder_start(cb, buf.data(), buf.data() + buf.size());
    for (const op &o : ops) {
        size_t before = cb->p - cb->p_start;
        // A byte already written changes only through a carry, so the last one is remembered and
        // compared after the operation. The test on before avoids reading ahead of the buffer.
        uint8_t last = before ? cb->p[-1] : 0;
        run_op(cb, o);
        if (stats) {
            stats->max_outstanding = std::max(stats->max_outstanding, cb->i_outstanding_bytes);
            if (before && cb->p_start[before - 1] != last)
                stats->carries++;
        }
    }
    cabac_coder_finish(h, cb);
    // A write position equal to the end is how a full buffer shows, so strict inequality proves
    // that the output was not cut.
    EXPECT_LT(cb->p, cb->p_end);
    return std::vector<uint8_t>(cb->p_start, cb->p);
}

std::vector<uint8_t> encode_ref(const slice_config &sc, const std::vector<op> &ops) {
    ref_encoder e;
    e.ctx = init_models(sc.type, sc.qp, sc.idc);
    for (const op &o : ops) {
        switch (o.kind) {
        case OP_DECISION: e.decision(o.ctx, o.value); break;
        case OP_BYPASS: e.bypass(o.value); break;
        case OP_TERMINATE0: e.terminate(0); break;
        case OP_EXPGOLOMB: e.uegk_suffix(o.k, o.value); break;
        }
    }
    // Ends the slice as cabac_coder_finish does, with the terminating bin and the stop bit.
    e.terminate(1);
    return e.bytes();
}

// Decodes ops from in; false at the first mismatch.
bool decode_ops(ref_decoder &d, const std::vector<op> &ops) {
    for (size_t i = 0; i < ops.size(); i++) {
        const op &o = ops[i];
        int got = o.kind == OP_DECISION    ? d.decision(o.ctx)
                  : o.kind == OP_BYPASS    ? d.bypass()
                  : o.kind == OP_EXPGOLOMB ? d.uegk_suffix(o.k)
                                           : d.terminate();
        // Decoding stops here because one wrong bin puts the engine out of step, and later
        // mismatches would tell nothing.
        if (got != o.value) {
            ADD_FAILURE() << "op " << i << " kind " << o.kind << ": decoded " << got << ", coded " << o.value;
            return false;
        }
    }
    return true;
}

// The slice ends with end_of_slice_flag 1, the stop bit and zero bits to the byte boundary.
void expect_slice_end(ref_decoder &d, const std::vector<uint8_t> &data) {
    ASSERT_EQ(d.terminate(), 1);
    const bit_reader &in = *d.in;
    ASSERT_FALSE(in.overrun);
    // The terminating bin's renormalisation reads the stop bit last, so it lies at pos - 1. This
    // check keeps that index from wrapping below zero.
    ASSERT_GE(in.pos, 1u);
    EXPECT_EQ(in.bit(in.pos - 1), 1) << "stop bit";
    EXPECT_EQ(data.size(), (in.pos + 7) / 8);
    for (size_t i = in.pos; i < data.size() * 8; i++)
        EXPECT_EQ(in.bit(i), 0) << "alignment bit " << i;
}

void check_round_trip(zelk_encoder *h, const slice_config &sc, const std::vector<op> &ops,
                      encode_stats *stats = nullptr) {
    std::vector<uint8_t> ours = encode_ours(h, sc, ops, stats);
    // Byte equality with the bit-serial encoder comes first; decoding then confirms that the
    // shared result also means the right bins.
    ASSERT_EQ(ours, encode_ref(sc, ops));
    bit_reader in{&ours};
    ref_decoder d{&in, init_models(sc.type, sc.qp, sc.idc)};
    d.init_engine();
    ASSERT_TRUE(decode_ops(d, ops));
    expect_slice_end(d, ours);
    // Both sides have coded the same bins, so the adapted contexts must agree too, not just the
    // bytes.
    for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
        ASSERT_EQ(h->cabac.state[i], state_byte(d.ctx[i])) << "ctxIdx " << i;
}

// ---- tests ----

TEST(cabac_init, states_follow_the_initialisation_equations) {
    coder_fixture f;
    for (int type : {ZELK_SLICE_P, ZELK_SLICE_B, ZELK_SLICE_I})
        for (int idc = 0; idc < 3; idc++)
            for (int qp = 0; qp <= 51; qp++) {
                cabac_init_contexts(f.cb(), type, qp, idc);
                std::vector<model> ms = init_models(type, qp, idc);
                for (int i = 0; i < CABAC_CONTEXT_COUNT; i++) {
                    ASSERT_EQ(f.cb()->state[i], state_byte(ms[i])) << type << " " << qp << " " << idc << " " << i;
                    // A state byte holds 63 - pStateIdx above the most probable symbol's bit.
                    // Initialisation reaches at most state 62, which gives 2 or 3; bytes 0 and 1
                    // belong to the non-adaptive state 63.
                    ASSERT_GE(f.cb()->state[i], 2);
                    ASSERT_LE(f.cb()->state[i], 127);
                }
            }
}

TEST(cabac_init, init_idc_is_ignored_for_i_slices) {
    coder_fixture f;
    for (int qp : {0, 26, 51}) {
        cabac_init_contexts(f.cb(), ZELK_SLICE_I, qp, 0);
        std::vector<uint8_t> first(f.cb()->state, f.cb()->state + CABAC_CONTEXT_COUNT);
        for (int idc : {1, 2, 3, 99}) {
            // Clearing the states ensures that a call which wrote nothing could not pass on the
            // previous result.
            memset(f.cb()->state, 0, CABAC_CONTEXT_COUNT);
            cabac_init_contexts(f.cb(), ZELK_SLICE_I, qp, idc);
            EXPECT_EQ(0, memcmp(first.data(), f.cb()->state, CABAC_CONTEXT_COUNT)) << qp << " " << idc;
        }
    }
}

TEST(cabac_init, extreme_quantisers_clip_the_state) {
    coder_fixture f;
    // ctxIdx 6 (I): m = -28, n = 127 saturates at QP 0; ctxIdx 0: m = 20, n = -15.
    cabac_init_contexts(f.cb(), ZELK_SLICE_I, 0, 0);
    // For 126 the state index is 126 - 64 = 62 with symbol 1, so the byte is (63 - 62) << 1 | 1 =
    // 3.
    EXPECT_EQ(f.cb()->state[6], (1 << 1) | 1);   // preCtxState 126
    EXPECT_EQ(f.cb()->state[0], (1 << 1) | 0);   // preCtxState 1
    EXPECT_EQ(f.cb()->state[11], (1 << 1) | 0);  // undefined (0, 0): preCtxState 1
    cabac_init_contexts(f.cb(), ZELK_SLICE_I, 51, 0);
    EXPECT_EQ(f.cb()->state[0], 48 << 1);        // (20 * 51 >> 4) - 15 = 48: pStateIdx 15, valMPS 0
    EXPECT_EQ(f.cb()->state[6], 37 << 1);        // (-28 * 51) >> 4 rounds down to -90: 37
}

// An index outside the tables is an internal error, not a read past them.
TEST(cabac_death, arguments_outside_the_tables_stop_the_program) {
    // This style runs the test binary again for each death check rather than continuing in a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    coder_fixture f;
    // The accepted ranges are 0 to 2 for the table index of P and B slices and 0 to 51 for the
    // quantiser; the cases step just outside them.
    EXPECT_DEATH(cabac_init_contexts(f.cb(), ZELK_SLICE_P, 26, 3), "internal check failed");
    EXPECT_DEATH(cabac_init_contexts(f.cb(), ZELK_SLICE_B, 26, -1), "internal check failed");
    EXPECT_DEATH(cabac_init_contexts(f.cb(), ZELK_SLICE_I, 52, 0), "internal check failed");
    EXPECT_DEATH(cabac_init_contexts(f.cb(), ZELK_SLICE_P, -1, 0), "internal check failed");
    std::vector<uint8_t> buf(64);
    // The coder is started properly, so that the negative value is the sole reason for the next
    // call to stop.
    cabac_coder_start(f.cb(), buf.data(), buf.data() + buf.size());
    EXPECT_DEATH(cabac_bypass_expgolomb(f.cb(), 0, -1), "internal check failed");
}

TEST(cabac_tables, transitions_and_renorm_match_the_engine) {
    for (int s = 0; s < 128; s++) {
        for (int bin = 0; bin < 2; bin++) {
            // Unpacks the stored byte, so s 127 is state 0 with symbol 1, and s 0 or 1 is state
            // 63.
            model m{63 - (s >> 1), s & 1};
            int next;
            if (m.p_state == 63)
                next = s;  // non-adaptive
            else if (bin == m.val_mps)
                next = state_byte({h264::cabac_trans_idx_mps[m.p_state], m.val_mps});
            else
                next = state_byte({h264::cabac_trans_idx_lps[m.p_state],
                                   m.p_state == 0 ? 1 - m.val_mps : m.val_mps});
            EXPECT_EQ(cabac_transitions[s][bin], next) << s << " " << bin;
        }
        for (int q = 0; q < 4; q++)
            EXPECT_EQ(cabac_lps_range[s >> 1][q], h264::cabac_range_lps[63 - (s >> 1)][q]);
    }
    // The shift table is indexed by range >> 3, so eight neighbouring ranges share an entry. Range
    // 100 uses entry 12 and needs a shift of 2, giving 400.
    for (int range = 6; range < 512; range++) {
        int shift = cabac_renorm_shift[range >> 3];
        if (range >= 256)
            EXPECT_EQ(shift, 0);
        else
            EXPECT_TRUE((range << shift) >= 256 && (range << shift) < 512 + (8 << shift)) << range;
    }
}

TEST(cabac_tables, bit_cost_is_the_model_entropy) {
    // The factor by which the less probable symbol's probability falls per state, from 0.5 down to
    // 0.01875 over 63 steps.
    double a = std::pow(0.01875 / 0.5, 1.0 / 63);
    for (int r = 0; r < 64; r++) {
        double p_lps = 0.5 * std::pow(a, 63 - r);
        // Costs are in 1/256 bit. Even entries price the more probable symbol and odd ones the
        // less probable symbol.
        EXPECT_NEAR(cabac_bit_cost[2 * r], -std::log2(1 - p_lps) * 256, 0.5) << r;
        EXPECT_NEAR(cabac_bit_cost[2 * r + 1], -std::log2(p_lps) * 256, 1.0) << r;
        // Rising r moves towards equal probabilities, so the first cost may not fall and the
        // second may not rise.
        if (r) {
            EXPECT_GE(cabac_bit_cost[2 * r], cabac_bit_cost[2 * r - 2]);
            EXPECT_LE(cabac_bit_cost[2 * r + 1], cabac_bit_cost[2 * r - 1]);
        }
    }
    // At r 63 both symbols have probability 0.5 and cost exactly one bit.
    EXPECT_EQ(cabac_bit_cost[126], 256);
    EXPECT_EQ(cabac_bit_cost[127], 256);
}

// Small slices worked out bit by bit with the encoding engine.
TEST(cabac_coder, pinned_streams) {
    struct pinned {
        const char *name;
        slice_config sc;
        std::vector<op> ops;
        std::vector<uint8_t> bytes;
    };
    std::vector<op> dec;
    for (int b : {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        dec.push_back({OP_DECISION, 3, b, 0});
    std::vector<op> byp;
    for (int b : {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1})
        byp.push_back({OP_BYPASS, 0, b, 0});
    // For the empty slice, low becomes 508 and range 2. Seven steps hold back seven bits, and the
    // flush drops the leading 0, writes seven ones, then 0 and the stop bit, giving 1111 1110 1,
    // or FE 80 when padded.
    const pinned cases[] = {
        {"empty", {ZELK_SLICE_I, 26, 0}, {}, {0xFE, 0x80}},
        {"terminate0", {ZELK_SLICE_I, 26, 0}, {{OP_TERMINATE0, 0, 0, 0}}, {0xFD, 0x80}},
        {"bypass", {ZELK_SLICE_I, 26, 0}, byp, {0xB2, 0x4C, 0xFF, 0x80}},
        {"decisions_ctx3_qp26", {ZELK_SLICE_I, 26, 0}, dec, {0xDC, 0xFE, 0x46}},
    };
    for (const pinned &c : cases) {
        coder_fixture f;
        // The counter is passed in with the encoder at the finish; a non-zero value checks that
        // the pinned bytes hold for it.
        f.h->i_frame = 5;
        EXPECT_EQ(encode_ours(f.h.get(), c.sc, c.ops), c.bytes) << c.name;
    }
}

TEST(cabac_coder, random_sequences_round_trip_for_every_slice_setup) {
    std::mt19937 rng(1234);
    coder_fixture f;
    for (int type : {ZELK_SLICE_P, ZELK_SLICE_B, ZELK_SLICE_I})
        for (int idc = 0; idc < (type == ZELK_SLICE_I ? 1 : 3); idc++)
            for (int qp = 0; qp <= 51; qp++) {
                SCOPED_TRACE(testing::Message() << "type " << type << " idc " << idc << " qp " << qp);
                // A varying frame counter must not alter the bytes, since the reference encoder
                // knows nothing of it.
                f.h->i_frame = (int)(rng() % 1000);
                check_round_trip(f.h.get(), {type, qp, idc}, random_ops(rng, 300 + rng() % 3000));
                // A fatal assertion in the helper returns from the helper alone, so the loop has
                // to stop itself.
                if (HasFatalFailure())
                    return;
            }
}

// Streams of long 0xFF runs force held-back bytes and carries: decode bins from
// a chosen byte string, code them again and get that string back.
TEST(cabac_coder, held_back_bytes_and_carries) {
    std::mt19937 rng(99);
    coder_fixture f;
    encode_stats stats;
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> target;
        // The first 9 bits, the decoder's first offset, must lie below 510.
        target.push_back((uint8_t)(rng() & 0x7f));
        for (int i = 0; i < 3; i++)
            target.push_back((uint8_t)rng());
        int runs = 1 + rng() % 4;
        for (int r = 0; r < runs; r++) {
            int len = 1 + rng() % 60;
            // Three runs in four are 0xFF, through which a carry can travel; the others are zero.
            target.insert(target.end(), len, rng() % 4 ? 0xFF : 0x00);
            target.push_back((uint8_t)rng());
        }
        target.back() |= 1;
        slice_config sc{(int)(rng() % 3), (int)(rng() % 52), (int)(rng() % 3)};
        bit_reader in{&target};
        // The loop below reads past the target, and the padding supplies zero bits there.
        in.pad_zeros = true;
        ref_decoder d{&in, init_models(sc.type, sc.qp, sc.idc)};
        d.init_engine();
        std::vector<op> ops;
        while (in.pos < target.size() * 8 + 9 + 8) {  // the decoder reads 9 bits ahead
            unsigned r = rng() % 10;
            if (r < 5) {
                // Sixteen contexts, 0, 29, 58 and so on up to 435.
                int c = (int)(rng() % 16) * 29;  // spread over the table
                ops.push_back({OP_DECISION, c, d.decision(c), 0});
            } else if (r < 9) {
                ops.push_back({OP_BYPASS, 0, d.bypass(), 0});
            } else {
                // A UEGk suffix; a prefix longer than 16 ones stays single bypass bins.
                int k = rng() % 2 ? 3 : 0, ones = 0;
                while (ones < 16 && d.bypass())
                    ones++;
                if (ones == 16) {
                    // Sixteen ones have been consumed without a closing zero, so they are recorded
                    // as plain bypass bins and nothing read is lost.
                    ops.insert(ops.end(), 16, op{OP_BYPASS, 0, 1, 0});
                    continue;
                }
                // Two ones with k 0 give 1 + 2 = 3, then kk is 2 and two more bins follow; reading
                // 1, 0 adds 2 and makes v 5.
                int v = 0, kk = k;
                for (int i = 0; i < ones; i++)
                    v += 1 << kk++;
                while (kk--)
                    v += d.bypass() << kk;
                ops.push_back({OP_EXPGOLOMB, 0, v, k});
            }
        }
        SCOPED_TRACE(round);
        std::vector<uint8_t> ours = encode_ours(f.h.get(), sc, ops);
        // Coding the decoded bins reproduces the chosen bytes up to the last one.
        ASSERT_GE(ours.size(), target.size());
        // The last target byte is left out, because the end of the slice affects it. The size
        // check above keeps the comparison inside the output.
        EXPECT_TRUE(std::equal(target.begin(), target.end() - 1, ours.begin()));
        check_round_trip(f.h.get(), sc, ops, &stats);
        if (HasFatalFailure())
            return;
    }
    // These limits prove that the random targets really reached long held-back runs and carries;
    // without them the test could pass without touching either.
    EXPECT_GE(stats.max_outstanding, 40);
    EXPECT_GT(stats.carries, 20);
}

TEST(cabac_coder, open_run_of_ff_at_the_finish_comes_out_as_ff) {
    // Bins decoded from a 0xFF run and the first 4 bits of the byte after it:
    // the run is still held back when the slice finishes.
    coder_fixture f;
    std::vector<uint8_t> target = {0x12, 0x34};
    target.insert(target.end(), 30, 0xFF);
    target.insert(target.end(), {0x80, 0x00, 0x00});
    bit_reader in{&target};
    in.pad_zeros = true;
    slice_config sc{ZELK_SLICE_I, 30, 0};
    ref_decoder d{&in, init_models(sc.type, sc.qp, sc.idc)};
    d.init_engine();
    std::vector<op> ops;
    while (in.pos < 32 * 8 + 9 + 4)  // the decoder reads 9 bits ahead: 4 bits of 0x80 coded
        ops.push_back({OP_BYPASS, 0, d.bypass(), 0});
    // The coder is driven by hand here, because the held-back count has to be seen before the
    // finish.
    zelk_cabac *cb = f.cb();
    std::vector<uint8_t> buf(256);
    cabac_init_contexts(cb, sc.type, sc.qp, sc.idc);
    cabac_coder_start(cb, buf.data(), buf.data() + buf.size());
    for (const op &o : ops)
        run_op(cb, o);
    EXPECT_GE(cb->i_outstanding_bytes, 25);
    cabac_coder_finish(f.h.get(), cb);
    EXPECT_EQ(cb->i_outstanding_bytes, 0);
    std::vector<uint8_t> out(cb->p_start, cb->p);
    ASSERT_GE(out.size(), 32u);
    // Compares the two leading bytes and the 30 bytes of the run, 32 in total; what follows
    // depends on the slice end.
    EXPECT_TRUE(std::equal(target.begin(), target.begin() + 32, out.begin()));
    check_round_trip(f.h.get(), sc, ops);
}

TEST(cabac_coder, terminate_runs_and_one_macroblock_of_most_probable_symbols) {
    coder_fixture f;
    // A zero terminate bin takes 2 from range, so starting at 510 the first renormalisation comes
    // at bin 128, when range drops to 254.
    std::vector<op> terms(2000, op{OP_TERMINATE0, 0, 0, 0});
    check_round_trip(f.h.get(), {ZELK_SLICE_P, 26, 1}, terms);
    // All most probable symbols: the slice still ends in a whole byte with the stop bit.
    for (int n : {0, 1, 7, 30, 200}) {
        // Initialising first makes the low bit of each state give the more probable symbol. Coding
        // that symbol does not change it, so the bit stays valid through the sequence, and
        // encode_ours starts again from the same states.
        cabac_init_contexts(f.cb(), ZELK_SLICE_I, 26, 0);
        std::vector<op> ops;
        for (int i = 0; i < n; i++) {
            int c = 60 + i % 20;
            ops.push_back({OP_DECISION, c, f.cb()->state[c] & 1, 0});
        }
        std::vector<uint8_t> out = encode_ours(f.h.get(), {ZELK_SLICE_I, 26, 0}, ops);
        ASSERT_FALSE(out.empty());
        // The stop bit lies in the last byte, so that byte cannot be zero, even for an empty
        // slice.
        EXPECT_NE(out.back(), 0) << n;
        check_round_trip(f.h.get(), {ZELK_SLICE_I, 26, 0}, ops);
    }
}

TEST(cabac_coder, alignment_bits_stay_zero_for_every_frame_counter) {
    std::mt19937 rng(7);
    coder_fixture f;
    for (int frame = 0; frame < 64; frame++) {
        f.h->i_frame = frame;
        // Vary the stop bit's place in the last byte.
        for (int extra = 0; extra < 8; extra++) {
            std::vector<op> ops = random_ops(rng, 20);
            for (int i = 0; i < extra; i++)
                ops.push_back({OP_BYPASS, 0, (int)(rng() & 1), 0});
            // Alignment bits are checked twice, by comparison with the reference bytes and one by
            // one in expect_slice_end.
            check_round_trip(f.h.get(), {ZELK_SLICE_B, 30, 2}, ops);
        }
    }
}

TEST(cabac_coder, expgolomb_suffix_equals_single_bypass_bins) {
    std::mt19937 rng(5);
    std::vector<int> values;
    for (int v = 0; v < 300; v++)
        values.push_back(v);
    // The offsets surround the points where the prefix grows by one, which is where v + 2^k
    // reaches a power of two. That is 2^b - 1 for k 0 and 2^b - 8 for k 3.
    for (int b = 4; b < 24; b++)
        for (int d : {-9, -8, -1, 0, 1, 7})
            values.push_back((1 << b) + d);
    for (int k : {0, 1, 3}) {
        for (int v : values) {
            // A random prefix brings both coders to varied registers and bit positions before the
            // suffix is coded.
            std::vector<op> prefix = random_ops(rng, 5 + rng() % 40);
            coder_fixture a, b;
            std::vector<uint8_t> ba(1024), bb(1024);
            cabac_init_contexts(a.cb(), ZELK_SLICE_P, 28, 0);
            cabac_init_contexts(b.cb(), ZELK_SLICE_P, 28, 0);
            cabac_coder_start(a.cb(), ba.data(), ba.data() + ba.size());
            cabac_coder_start(b.cb(), bb.data(), bb.data() + bb.size());
            for (const op &o : prefix) {
                run_op(a.cb(), o);
                run_op(b.cb(), o);
            }
            cabac_bypass_expgolomb(a.cb(), k, v);
            // Adding 2^k turns the code into plain binary, with m the position of the top bit. For
            // v 5 and k 0, w is 6 and m is 2, so two ones, a zero and the bits 1, 0 follow.
            uint32_t w = (uint32_t)v + (1u << k);
            int m = 31 - __builtin_clz(w);
            for (int i = 0; i < m - k; i++)
                cabac_bypass_bin(b.cb(), 1);
            cabac_bypass_bin(b.cb(), 0);
            for (int i = m - 1; i >= 0; i--)
                cabac_bypass_bin(b.cb(), (w >> i) & 1);
            // Registers may differ by a carry not yet applied; the bytes may not.
            cabac_coder_finish(a.h.get(), a.cb());
            cabac_coder_finish(b.h.get(), b.cb());
            ASSERT_EQ(std::vector<uint8_t>(ba.data(), a.cb()->p), std::vector<uint8_t>(bb.data(), b.cb()->p))
                << k << " " << v;
        }
    }
    // And the decoder reads the values back.
    coder_fixture f;
    std::vector<op> ops;
    // Multiplying a random bit by 3 selects k 0 or 3.
    for (int v : values)
        ops.push_back({OP_EXPGOLOMB, 0, v, (int)(rng() % 2) * 3});
    check_round_trip(f.h.get(), {ZELK_SLICE_I, 20, 0}, ops);
}

// I_PCM: finish, raw samples, restart of the engine with the contexts kept.
TEST(cabac_coder, pcm_samples_then_a_fresh_engine) {
    std::mt19937 rng(11);
    for (int round = 0; round < 50; round++) {
        coder_fixture f;
        slice_config sc{(int)(rng() % 3), (int)(rng() % 52), (int)(rng() % 3)};
        std::vector<op> before = random_ops(rng, 1 + rng() % 500), after = random_ops(rng, 1 + rng() % 500);
        // The 384 samples are 256 luma and two chroma planes of 64.
        std::vector<uint8_t> buf(8192), samples(384);
        for (uint8_t &s : samples)
            s = (uint8_t)rng();
        zelk_cabac *cb = f.cb();
        cabac_init_contexts(cb, sc.type, sc.qp, sc.idc);
        cabac_coder_start(cb, buf.data(), buf.data() + buf.size());
        for (const op &o : before)
            run_op(cb, o);
        cabac_coder_finish(f.h.get(), cb);
        ASSERT_EQ(cb->i_outstanding_bytes, 0);
        size_t pcm_at = cb->p - buf.data();
        memcpy(cb->p, samples.data(), samples.size());
        // The write position must be past the samples before the reset, so that the restarted
        // engine continues behind them.
        cb->p += samples.size();
        cabac_reset_coder(cb);
        // The reset must keep the slice start, because the bytes before the samples belong to the
        // same slice.
        EXPECT_EQ(cb->p_start, buf.data());
        for (const op &o : after)
            run_op(cb, o);
        cabac_coder_finish(f.h.get(), cb);
        std::vector<uint8_t> out(buf.data(), cb->p);

        bit_reader in{&out};
        ref_decoder d{&in, init_models(sc.type, sc.qp, sc.idc)};
        d.init_engine();
        ASSERT_TRUE(decode_ops(d, before));
        // Finishing the coder before the samples has written a terminating bin of 1, which the
        // decoder must consume to land on the alignment bits.
        ASSERT_EQ(d.terminate(), 1);
        // pcm_alignment_zero_bits, then the samples on a byte boundary.
        for (; in.pos & 7; in.pos++)
            ASSERT_EQ(in.bit(in.pos), 0);
        ASSERT_EQ(in.pos / 8, pcm_at);
        ASSERT_EQ(0, memcmp(out.data() + pcm_at, samples.data(), samples.size()));
        in.pos += 8 * samples.size();
        // Restarts the engine at the first byte after the samples. The decoder keeps its models,
        // so the second half decodes only if the coder kept its contexts too.
        d.init_engine();
        ASSERT_TRUE(decode_ops(d, after));
        expect_slice_end(d, out);
        for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
            ASSERT_EQ(cb->state[i], state_byte(d.ctx[i]));
    }
}

TEST(cabac_coder, output_stops_at_the_buffer_end) {
    std::mt19937 rng(3);
    coder_fixture f;
    for (int round = 0; round < 40; round++) {
        slice_config sc{(int)(rng() % 3), (int)(rng() % 52), (int)(rng() % 3)};
        std::vector<op> ops = random_ops(rng, 400);
        // Coded with ample room, this gives the true length from which the tight sizes are
        // derived.
        std::vector<uint8_t> full = encode_ours(f.h.get(), sc, ops);
        for (size_t room : {size_t(0), size_t(1), size_t(2), full.size() / 2, full.size() - 1, full.size(),
                            full.size() + 1}) {
            // Exactly room bytes on the heap (the sanitizer sees any stray write),
            // and a guarded copy for the plain build.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[room]);
            std::vector<uint8_t> guarded(room + 64, 0xA5);
            // Both buffers have exactly room usable bytes; the guarded one has 32 marked bytes on
            // either side.
            for (uint8_t *buf : {exact.get(), guarded.data() + 32}) {
                zelk_cabac *cb = f.cb();
                cabac_init_contexts(cb, sc.type, sc.qp, sc.idc);
                cabac_coder_start(cb, buf, buf + room);
                for (const op &o : ops)
                    run_op(cb, o);
                cabac_coder_finish(f.h.get(), cb);
                ASSERT_LE(cb->p, cb->p_end);
                // An exact fit counts as full, because the write position then equals the end just
                // as it does after a cut. At least one spare byte is needed to show that the slice
                // fitted.
                if (room > full.size()) {
                    EXPECT_LT(cb->p, cb->p_end);
                    EXPECT_EQ(std::vector<uint8_t>(buf, cb->p), full);
                } else {
                    EXPECT_EQ(cb->p, cb->p_end) << room;  // full: the slice did not fit
                }
            }
            // Guard bytes sit at 0 to 31 and from 32 + room onwards, so a change in either part
            // reveals a write outside the buffer.
            for (int i = 0; i < 32; i++) {
                ASSERT_EQ(guarded[i], 0xA5) << "before, room " << room;
                ASSERT_EQ(guarded[32 + room + i], 0xA5) << "after, room " << room;
            }
        }
    }
}

}  // namespace
