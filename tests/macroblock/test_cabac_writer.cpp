// CABAC binarisations of the macroblock layer, read back with the test
// decoder through the standard's binarisations and context increments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cabac_reference.h"
#include "common/common.h"
#include "macroblock/cabac_writer.h"

using namespace zelk;
using namespace zelk_test;

namespace {

// The decoder with a trace of every bin: "c<ctx>=<bin>" or "b=<bin>".
struct traced_decoder {
    // Regular and bypass bins go through the wrappers below so that they enter the trace.
    // Terminate bins and engine restarts are called on d directly and leave no mark in it, so an
    // expected bin string holds none of them.
    ref_decoder d;
    std::string trace;
    int decision(int ctx) {
        int b = d.decision(ctx);
        trace += "c" + std::to_string(ctx) + "=" + std::to_string(b) + " ";
        return b;
    }
    int bypass() {
        int b = d.bypass();
        trace += "b=" + std::to_string(b) + " ";
        return b;
    }
    // Exp-Golomb of order k in bypass bins: each leading one adds 1 << k and raises k, a zero ends
    // the run, and k plain bits follow. With k = 3 the bins 1 1 0 00000 give 8 + 16 + 0 = 24.
    int uegk_suffix(int k) {
        int v = 0;
        while (bypass()) {
            v += 1 << k;
            // A corrupt stream could feed ones without end. Stopping here keeps 1 << k inside an
            // int, and the -1 makes the value comparison in the test fail instead of hanging.
            if (++k > 30)
                return -1;
        }
        // The plain bits come highest first: k is lowered before the shift, so after an escape to
        // k = 5 the first bit weighs 16 and the fifth weighs 1.
        while (k--)
            v += bypass() << k;
        return v;
    }
};

// mvd (9.3.2.3 UEG3, uCoff 9; Table 9-39 increments).
int read_mvd(traced_decoder &t, int base, int sum) {
    // The sum is that of the neighbours' stored magnitudes, and it chooses the context of the
    // first bin alone. The later prefix bins take theirs from their position in the prefix.
    int inc = sum < 3 ? 0 : sum <= 32 ? 1 : 2;
    // A zero difference is this one bin, with no sign bin after it.
    if (!t.decision(base + inc))
        return 0;
    static const int prefix_inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    int v = 1;
    // The bound is tested before the read, so nine ones end the prefix with no closing zero.
    // Reading a tenth prefix bin would swallow the first suffix bin and shift everything after it.
    while (v < 9 && t.decision(base + prefix_inc[v]))
        v++;
    // Magnitude 9 still needs a suffix, of value 0: in order 3 that is one zero and three zero
    // bits, the four bypass bins ahead of the sign.
    if (v == 9)
        v += t.uegk_suffix(3);
    return t.bypass() ? -v : v;
}

// ref_idx (unary; increments 0..3, then 4, then 5).
int read_ref(traced_decoder &t, int inc) {
    // The count of ones before the first zero is the reference index. The loop has no upper limit,
    // so it relies on the stream holding that zero.
    int v = 0;
    while (t.decision(54 + (v == 0 ? inc : v == 1 ? 4 : 5)))
        v++;
    return v;
}

// mb_qp_delta (unary code number, Table 9-3 mapping).
int read_qp_delta(traced_decoder &t, int inc) {
    int k = 0;
    while (t.decision(60 + (k == 0 ? inc : k == 1 ? 2 : 3)))
        k++;
    // Odd code numbers are positive and even ones are zero or negative: 49 gives 25, 50 gives -25
    // and 52 gives -26.
    return k & 1 ? (k + 1) / 2 : -(k / 2);
}

const int cat_size[5] = {16, 15, 16, 4, 15};
// Absolute context indices where each block category starts. A category of n coefficients has
// flags at n - 1 positions, which is why the second start is 15 above the first (105 to 120) and
// the third 14 above the second (120 to 134).
const int sig_frame[5] = {105, 120, 134, 149, 152}, sig_field[5] = {277, 292, 306, 321, 324};
const int last_frame[5] = {166, 181, 195, 210, 213}, last_field[5] = {338, 353, 367, 382, 385};
const int level_ctx[5] = {227, 237, 247, 257, 266};

// residual_block_cabac without the coded_block_flag (9.3.3.1.3 increments).
std::vector<int> read_block(traced_decoder &t, int cat, int field) {
    int n = cat_size[cat];
    std::vector<int> coeff(n, 0);
    std::vector<bool> sig(n, false);
    // This default stands when no last flag is read as one. The final position has no flags of its
    // own, so reaching it means that its level must be nonzero, and it is marked after the loop
    // without reading a bin.
    int last = n - 1;
    for (int i = 0; i < n - 1; i++) {
        int inc = cat == 3 ? std::min(i, 2) : i;
        if (t.decision((field ? sig_field : sig_frame)[cat] + inc)) {
            sig[i] = true;
            if (t.decision((field ? last_field : last_frame)[cat] + inc)) {
                last = i;
                break;
            }
        }
    }
    sig[last] = true;
    int eq1 = 0, gt1 = 0;
    // Levels come in reverse scan order, from the last nonzero position down to the first. The two
    // counters therefore describe the higher positions already read, and they drive the context
    // choice.
    for (int i = last; i >= 0; i--) {
        if (!sig[i])
            continue;
        int v = 0;
        // Until a magnitude above one has been seen, the first bin's context climbs with the
        // number of ones, from 1 to at most 4. After that it stays at 0 for the rest of the block.
        if (t.decision(level_ctx[cat] + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
            // The remaining prefix bins of a level share one context, chosen by how many larger
            // levels came before. Category 3 has one context fewer here, so its offset stops at 3
            // instead of 4.
            int rest = level_ctx[cat] + 5 + std::min(4 - (cat == 3 ? 1 : 0), gt1);
            v = 1;
            while (v < 14 && t.decision(rest))
                v++;
            // v is the magnitude less one. Fourteen ones mean "14 or more" and call for the
            // order-0 suffix: magnitude 16 is 14 ones, then a suffix of 1, then the sign.
            if (v == 14)
                v += t.uegk_suffix(0);
        }
        int mag = v + 1;
        coeff[i] = t.bypass() ? -mag : mag;
        if (mag == 1)
            eq1++;
        else
            gt1++;
    }
    return coeff;
}

struct writer_fixture {
    // Declared ahead of cb, which points into this object. Members are initialised in declaration
    // order, so moving h below cb would make cb read an unset pointer.
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    zelk_cabac *cb = &h->cabac;
    writer_fixture(int type = ZELK_SLICE_P, int qp = 26, int idc = 0) {
        // Contexts depend on slice type, quantiser and idc, so a test must build the decoder's
        // models from the same three values. With others the two sides would drift apart from the
        // first adaptive bin.
        cabac_init_contexts(cb, type, qp, idc);
        cabac_coder_start(cb, buf.data(), buf.data() + buf.size());
    }
    std::vector<uint8_t> finish() {
        // The coder holds back bits until it is finished, so p marks the true end of the output
        // only after this call. The copy starts at p_start and so includes whatever was written
        // before a restart.
        cabac_coder_finish(h.get(), cb);
        return std::vector<uint8_t>(cb->p_start, cb->p);
    }
};

// The bins a writer call produces, as the decoder reads them back.
template <class Write, class Read>
std::string bins_of(Write write, Read read) {
    // The slice type, quantiser and idc are the fixture's defaults, and the models for the decoder
    // below repeat them by hand. Change both together.
    writer_fixture f;
    write(f.cb);
    std::vector<uint8_t> out = f.finish();
    bit_reader in{&out};
    traced_decoder t{ref_decoder{&in, init_models(ZELK_SLICE_P, 26, 0)}, {}};
    // The engine takes its first bits from the reader here, before any bin can be decoded.
    t.d.init_engine();
    read(t);
    // Finishing the coder writes a terminate bin of one. Finding it right after the last element
    // shows that the reader took exactly the bins that were written. Non-fatal checks are used
    // because this function returns a value, which the fatal ones do not allow.
    EXPECT_EQ(t.d.terminate(), 1);
    for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
        EXPECT_EQ(f.cb->state[i], state_byte(t.d.ctx[i])) << "ctxIdx " << i;
    return t.trace;
}

}  // namespace

// Vector differences at the prefix edges: 8 ends its prefix with a zero, 9 and
// more take nine ones and the order-3 suffix; the stored magnitude stops at 33.
TEST(cabac_binarisation, mvd_prefix_edges_and_the_stored_cap) {
    // The neighbour sum is 3 in these cases, so the first bin uses 40 + 1 = 41. The others follow
    // the fixed prefix increments 3, 4, 5 and then 6.
    const std::string nine_ones = "c41=1 c43=1 c44=1 c45=1 c46=1 c46=1 c46=1 c46=1 c46=1 ";
    struct mvd_case {
        int mvd, stored;
        std::string bins;
    } cases[] = {
        {8, 8, "c41=1 c43=1 c44=1 c45=1 c46=1 c46=1 c46=1 c46=1 c46=0 b=0 "},
        {9, 9, nine_ones + "b=0 b=0 b=0 b=0 " + "b=0 "},
        {-10, 10, nine_ones + "b=0 b=0 b=0 b=1 " + "b=1 "},
        // 33: suffix 24 = two ones, a zero, then the 5 low bits of 32.
        {33, 33, nine_ones + "b=1 b=1 b=0 b=0 b=0 b=0 b=0 b=0 " + "b=0 "},
        {34, 33, nine_ones + "b=1 b=1 b=0 b=0 b=0 b=0 b=0 b=1 " + "b=0 "},
        {-1, 1, "c41=1 c43=0 b=1 "},
    };
    for (const mvd_case &c : cases) {
        int stored = -1;
        std::string bins = bins_of(
            [&](zelk_cabac *cb) { stored = cabac_mvd_bins(cb, CABAC_CTX_MVD_X, 3, c.mvd); },
            [&](traced_decoder &t) { EXPECT_EQ(read_mvd(t, 40, 3), c.mvd); });
        EXPECT_EQ(bins, c.bins) << "mvd " << c.mvd;
        EXPECT_EQ(stored, c.stored) << "mvd " << c.mvd;
    }
    // First-bin increment by the neighbours' stored magnitudes: 0 up to 2, 1 up to 32, 2 above.
    const int sums[] = {0, 2, 3, 32, 33, 66};
    // Two capped neighbours sum to 66. A single one at 33 already passes the limit of 32, so
    // capping the stored magnitude cannot change which increment is chosen.
    const int incs[] = {0, 0, 1, 1, 2, 2};
    for (int i = 0; i < 6; i++) {
        std::string bins = bins_of([&](zelk_cabac *cb) { cabac_mvd_bins(cb, CABAC_CTX_MVD_Y, sums[i], 0); },
                                   [&](traced_decoder &t) { EXPECT_EQ(read_mvd(t, 47, sums[i]), 0); });
        EXPECT_EQ(bins, "c" + std::to_string(47 + incs[i]) + "=0 ");
    }
    writer_fixture f;
    // The returned value is a magnitude: the sign is dropped and the cap holds far beyond the
    // edge.
    EXPECT_EQ(cabac_mvd_bins(f.cb, CABAC_CTX_MVD_X, 0, -5000), 33);
}

// mb_qp_delta across the wrap: +26 goes as -26, +27 as -25, -27 as +25.
TEST(cabac_binarisation, qp_delta_wraps_within_minus_26_to_25) {
    EXPECT_EQ(cabac_qp_delta_code(0), 0);
    EXPECT_EQ(cabac_qp_delta_code(25), 49);
    EXPECT_EQ(cabac_qp_delta_code(-26), 52);
    EXPECT_EQ(cabac_qp_delta_code(26), 52);
    EXPECT_EQ(cabac_qp_delta_code(27), 50);
    EXPECT_EQ(cabac_qp_delta_code(-27), 49);
    for (int d = -51; d <= 51; d++) {
        // Expected value folded into -26..25. The second addition of 52 is needed because % keeps
        // the sign of a negative operand: for -27, -1 % 52 is -1, then 51, and 51 - 26 = 25.
        int want = ((d + 26) % 52 + 52) % 52 - 26;
        for (int inc = 0; inc < 2; inc++) {
            std::string bins = bins_of([&](zelk_cabac *cb) { cabac_qp_delta_bins(cb, inc, d); },
                                       [&](traced_decoder &t) { EXPECT_EQ(read_qp_delta(t, inc), want) << d; });
            // A search limited to position 0 makes this a test for the beginning of the string:
            // the first bin must use the caller's increment, whatever its value.
            EXPECT_EQ(bins.rfind("c" + std::to_string(60 + inc) + "=", 0), 0u);
        }
    }
}

TEST(cabac_binarisation, ref_idx_unary_with_its_contexts) {
    for (int ref = 0; ref < 32; ref++)
        for (int inc = 0; inc < 4; inc++) {
            std::string bins = bins_of([&](zelk_cabac *cb) { cabac_ref_idx_bins(cb, inc, ref); },
                                       [&](traced_decoder &t) { EXPECT_EQ(read_ref(t, inc), ref); });
            if (ref == 2) {
                // Two ones and a zero touch all three context rules: the caller's increment, then
                // 58 for the second bin, then 59, which the third bin shares with every later one.
                EXPECT_EQ(bins, "c" + std::to_string(54 + inc) + "=1 c58=1 c59=0 ");
            }
        }
}

// Levels of magnitude 14 and 15: 13 ones and a zero; 14 ones and an Exp-Golomb 0.
TEST(cabac_binarisation, level_prefix_edges) {
    auto repeat = [](const std::string &bin, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s += bin;
        return s;
    };
    struct level_case {
        int level;
        std::string bins;
    } cases[] = {
        {1, "c248=0 b=0 "},
        {-2, "c248=1 c252=0 b=1 "},
        {14, "c248=1 " + repeat("c252=1 ", 12) + "c252=0 b=0 "},
        {-15, "c248=1 " + repeat("c252=1 ", 13) + "b=0 b=1 "},
        {16, "c248=1 " + repeat("c252=1 ", 13) + "b=1 b=0 b=0 b=0 "},
    };
    // A 4x4 block whose only level sits at the last position: no significance flag there.
    const std::string sig = [] {
        // Fifteen zero significance flags, contexts 134 to 148. No last flag appears among them,
        // because one is sent only after a significance flag of one.
        std::string s;
        for (int i = 0; i < 15; i++)
            s += "c" + std::to_string(134 + i) + "=0 ";
        return s;
    }();
    for (const level_case &c : cases) {
        int16_t lv[16] = {};
        // With a single level in the block both counters are zero, so its first bin uses 247 + 1 =
        // 248 and the others 247 + 5 = 252.
        lv[15] = (int16_t)c.level;
        std::string bins = bins_of(
            [&](zelk_cabac *cb) { cabac_residual_bins(cb, ZELK_BLOCK_CAT_LUMA_4X4, lv, 15, 0); },
            [&](traced_decoder &t) { EXPECT_EQ(read_block(t, ZELK_BLOCK_CAT_LUMA_4X4, 0)[15], c.level); });
        EXPECT_EQ(bins, sig + c.bins) << "level " << c.level;
    }
}

// Random blocks of every category, frame and field contexts, with levels up to
// the largest, read back; mvds, references and quantiser changes mixed in, and
// a PCM restart in the middle. The coder states match the decoder's models and
// the bits after the stop bit are zero.
TEST(cabac_binarisation, mixed_elements_round_trip_through_a_pcm_restart) {
    std::mt19937 rng(3);
    for (int round = 0; round < 60; round++) {
        int type = rng() % 3, qp = rng() % 52, idc = rng() % 3;
        writer_fixture f(type, qp, idc);
        struct item {
            // The meaning of a, b and c depends on kind. Residual block: category, field. Vector
            // difference: context base, neighbour sum, value. Reference: increment, index.
            // Quantiser change: increment, delta. Kind 4 uses none of them.
            int kind, a, b, c;
            std::vector<int16_t> levels;
        };
        auto make_items = [&](int n) {
            std::vector<item> items;
            for (int i = 0; i < n; i++) {
                item it{(int)(rng() % 5), 0, 0, 0, {}};
                switch (it.kind) {
                case 0: {  // residual block
                    it.a = rng() % 5;
                    it.b = rng() & 1;
                    int size = cat_size[it.a];
                    it.levels.assign(16, 0);
                    // Drawn once per block, so blocks range from nearly empty to completely full,
                    // which happens when density equals size.
                    int density = 1 + rng() % size;
                    for (int k = 0; k < size; k++)
                        if ((int)(rng() % size) < density) {
                            // Three in four magnitudes are 1 to 3, which exercises the context
                            // counters. The others go up to 20, around the prefix limit, or up to
                            // 30000, for long suffixes that still fit in 16 bits.
                            int mag = rng() % 4 ? 1 + rng() % 3 : 1 + rng() % (rng() % 2 ? 20 : 30000);
                            it.levels[k] = (int16_t)(rng() & 1 ? -mag : mag);
                        }
                    if (!it.levels[rng() % size])
                        it.levels[rng() % size] = (int16_t)(rng() & 1 ? 1 : -1);
                    // A block must have a nonzero level. The residual bins cannot express an empty
                    // block, and the search for the last level in the write step has no lower
                    // bound.
                    bool any = false;
                    for (int k = 0; k < size; k++)
                        any |= it.levels[k] != 0;
                    if (!any)
                        it.levels[0] = 1;
                    break;
                }
                case 1:  // mvd
                    it.a = rng() & 1 ? 40 : 47;
                    it.b = rng() % 70;
                    it.c = (int)(rng() % 4 ? rng() % 40 : rng() % 4000) * (rng() & 1 ? 1 : -1);
                    break;
                case 2:
                    it.a = rng() % 4;
                    it.b = rng() % 32;
                    break;
                case 3:
                    it.a = rng() % 2;
                    it.b = (int)(rng() % 103) - 51;
                    break;
                default: break;  // end_of_slice_flag 0
                }
                items.push_back(it);
            }
            return items;
        };
        auto write = [&](const std::vector<item> &items) {
            for (const item &it : items) {
                switch (it.kind) {
                case 0: {
                    // The writer is given the scan index of the last nonzero level, not a count,
                    // so trailing zeros have to be skipped here.
                    int last = cat_size[it.a] - 1;
                    while (!it.levels[last])
                        last--;
                    cabac_residual_bins(f.cb, it.a, it.levels.data(), last, it.b);
                    break;
                }
                case 1: cabac_mvd_bins(f.cb, it.a, it.b, it.c); break;
                case 2: cabac_ref_idx_bins(f.cb, it.a, it.b); break;
                case 3: cabac_qp_delta_bins(f.cb, it.a, it.b); break;
                default: cabac_terminal_bin(f.cb); break;
                }
            }
        };
        // Fatal checks inside a lambda leave the lambda alone. The test has to look at
        // HasFatalFailure after each call, or it would go on with a decoder that has lost its
        // place.
        auto read = [&](traced_decoder &t, const std::vector<item> &items) {
            for (size_t i = 0; i < items.size(); i++) {
                const item &it = items[i];
                switch (it.kind) {
                case 0: {
                    std::vector<int> got = read_block(t, it.a, it.b);
                    for (int k = 0; k < cat_size[it.a]; k++)
                        ASSERT_EQ(got[k], it.levels[k]) << "item " << i << " coefficient " << k;
                    break;
                }
                case 1: ASSERT_EQ(read_mvd(t, it.a, it.b), it.c) << "item " << i; break;
                case 2: ASSERT_EQ(read_ref(t, it.a), it.b) << "item " << i; break;
                case 3: {
                    // The item keeps the delta as it was passed in, while the stream carries the
                    // wrapped one, so the comparison uses the folded value.
                    int want = ((it.b + 26) % 52 + 52) % 52 - 26;
                    ASSERT_EQ(read_qp_delta(t, it.a), want) << "item " << i;
                    break;
                }
                default: ASSERT_EQ(t.d.terminate(), 0) << "item " << i; break;
                }
            }
        };
        std::vector<item> before = make_items(1 + rng() % 40), after = make_items(1 + rng() % 40);
        write(before);
        // mb_type I_PCM ends the engine; the samples follow on a byte boundary.
        cabac_coder_finish(f.h.get(), f.cb);
        // Taken after the finish and before the samples are copied, this is the byte offset at
        // which the decoder must later find them.
        size_t pcm_at = f.cb->p - f.cb->p_start;
        std::vector<uint8_t> samples(384);
        for (uint8_t &s : samples)
            s = (uint8_t)rng();
        memcpy(f.cb->p, samples.data(), samples.size());
        f.cb->p += samples.size();
        // I_PCM restarts the arithmetic engine and not the contexts, which keep what they learned
        // from the first list. The decoder likewise gets a new engine start but no new models, and
        // the final state comparison covers both halves.
        cabac_reset_coder(f.cb);
        write(after);
        std::vector<uint8_t> out = f.finish();

        bit_reader in{&out};
        // The decoder reads through a pointer to in, so in.pos moves with it. That lets the test
        // step over raw bytes by changing in.pos between two engine starts.
        traced_decoder t{ref_decoder{&in, init_models(type, qp, idc)}, {}};
        t.d.init_engine();
        read(t, before);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(t.d.terminate(), 1);
        // After a terminate bin of one the reader stands just behind the final bit of the
        // arithmetic data. The rest of that byte must be zeros, and walking over them brings the
        // position to the first sample.
        for (; in.pos & 7; in.pos++)
            ASSERT_EQ(in.bit(in.pos), 0) << "PCM alignment bit";
        ASSERT_EQ(in.pos / 8, pcm_at);
        ASSERT_EQ(0, memcmp(out.data() + pcm_at, samples.data(), samples.size()));
        // The samples are not arithmetic coded, so they are skipped as plain bits, eight per
        // sample. The engine must start again exactly behind them.
        in.pos += 8 * samples.size();
        t.d.init_engine();
        read(t, after);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(t.d.terminate(), 1);
        ASSERT_FALSE(in.overrun);
        EXPECT_EQ(in.bit(in.pos - 1), 1) << "stop bit";
        // Rounding the bit position up to whole bytes must give the full output size, so not even
        // one extra byte may follow the stop bit.
        EXPECT_EQ(out.size(), (in.pos + 7) / 8);
        for (size_t i = in.pos; i < out.size() * 8; i++)
            EXPECT_EQ(in.bit(i), 0) << "bit after the stop bit";
        for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
            ASSERT_EQ(f.cb->state[i], state_byte(t.d.ctx[i])) << "ctxIdx " << i;
    }
}

// 64-coefficient blocks with per-position context offsets (any table of the
// right ranges: significance 0..14, last 0..8), frame and field, read back.
TEST(cabac_binarisation, blocks_of_64_with_context_offsets) {
    std::mt19937 rng(17);
    for (int round = 0; round < 200; round++) {
        // Position 63 has neither flag, so 63 offsets cover a block of 64.
        uint8_t sig_off[63], last_off[63];
        for (int i = 0; i < 63; i++) {
            sig_off[i] = (uint8_t)(rng() % 15);
            last_off[i] = (uint8_t)(rng() % 9);
        }
        int field = rng() & 1;
        int16_t lv[64] = {};
        int count = 1 + rng() % 64;
        // Draws may hit the same position twice, in which case the later one wins, so count is an
        // upper limit on the nonzero levels.
        for (int k = 0; k < count; k++) {
            int mag = rng() % 3 ? 1 + rng() % 3 : 1 + rng() % 3000;
            lv[rng() % 64] = (int16_t)(rng() & 1 ? -mag : mag);
        }
        // Forces a level at the final position in about a quarter of the rounds, so that the case
        // where it is inferred without any flag is well covered.
        if (rng() % 4 == 0)
            lv[63] = 5;
        int last = 63;
        while (last >= 0 && !lv[last])
            last--;
        if (last < 0)
            lv[last = 0] = 1;
        // The trace is dropped here. What counts is the round trip in the reader, plus the
        // terminate bin and context states that bins_of compares.
        bins_of([&](zelk_cabac *cb) { cabac_residual_bins(cb, ZELK_BLOCK_CAT_LUMA_8X8, lv, last, field, sig_off, last_off); },
                [&](traced_decoder &t) {
                    // Frame and field blocks have separate flag contexts but share the level
                    // contexts that start at 426.
                    int sig_base = field ? 436 : 402, last_base = field ? 451 : 417, level = 426;
                    int got[64] = {};
                    bool sg[64] = {};
                    int end = 63;
                    // Same parsing order as read_block, except that the flag contexts come from
                    // the offset tables instead of the position itself. Several positions may then
                    // share and adapt one context.
                    for (int i = 0; i < 63; i++)
                        if (t.decision(sig_base + sig_off[i])) {
                            sg[i] = true;
                            if (t.decision(last_base + last_off[i])) {
                                end = i;
                                break;
                            }
                        }
                    sg[end] = true;
                    int eq1 = 0, gt1 = 0;
                    for (int i = end; i >= 0; i--) {
                        if (!sg[i])
                            continue;
                        int v = 0;
                        if (t.decision(level + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
                            v = 1;
                            while (v < 14 && t.decision(level + 5 + std::min(4, gt1)))
                                v++;
                            if (v == 14)
                                v += t.uegk_suffix(0);
                        }
                        got[i] = t.bypass() ? -(v + 1) : v + 1;
                        (v ? gt1 : eq1)++;
                    }
                    for (int i = 0; i < 64; i++)
                        ASSERT_EQ(got[i], lv[i]) << "coefficient " << i;
                });
        if (HasFatalFailure())
            return;
    }
}

// The 8x8 context increments by scan position: significance (frame and field)
// within the 15 contexts of each column and using all of them, last flags within
// their 9, never decreasing, by steps of one; and the table's counts per value.
TEST(cabac_8x8_contexts, increments_within_their_ranges_with_the_tables_counts) {
    // Each row adds up to 63, one entry per position with a flag. No count is zero, so matching
    // them also proves that every context in the range is used.
    const int sig_counts[2][15] = {{1, 1, 1, 5, 10, 4, 5, 6, 4, 6, 4, 6, 4, 3, 3},
                                   {1, 2, 2, 2, 2, 2, 2, 3, 6, 11, 12, 6, 3, 4, 5}};
    const int last_counts[9] = {1, 15, 16, 8, 8, 4, 4, 4, 3};
    for (int field = 0; field < 2; field++) {
        const uint8_t *sig = cabac_significant_8x8_offsets(field);
        // Compares addresses, not contents: the accessor must hand out the shared table itself,
        // with field as the row.
        EXPECT_EQ(sig, h264::cabac_significant_8x8_inc[field]);
        int counts[15] = {};
        for (int i = 0; i < 63; i++) {
            // Must be fatal, since the value is used as an index into counts on the next line.
            ASSERT_LE(sig[i], 14) << "field " << field << " position " << i;
            counts[sig[i]]++;
        }
        EXPECT_EQ(sig[0], 0);
        for (int v = 0; v < 15; v++)
            EXPECT_EQ(counts[v], sig_counts[field][v]) << "field " << field << " increment " << v;
    }
    const uint8_t *last = cabac_last_8x8_offsets();
    int counts[9] = {};
    EXPECT_EQ(last[0], 0);
    for (int i = 0; i < 63; i++) {
        ASSERT_LE(last[i], 8) << "position " << i;
        counts[last[i]]++;
        if (i > 0) {
            EXPECT_GE(last[i], last[i - 1]) << "position " << i;
            // Together with the check above, each step is 0 or 1, so no increment is skipped on
            // the way from 0 to 8.
            EXPECT_LE(last[i], last[i - 1] + 1) << "position " << i;
        }
    }
    for (int v = 0; v < 9; v++)
        EXPECT_EQ(counts[v], last_counts[v]) << "increment " << v;
    // The contexts stay within the category's own: significance 402..416 (frame) and
    // 436..450 (field), last 417..425 and 451..459.
    EXPECT_EQ(cabac_significant_base[0][5] + 15, cabac_last_base[0][5]);
    // Each group must end where the next begins: 402 + 15 = 417, 417 + 9 = 426, 436 + 15 = 451.
    // The last group ends at 451 + 9 = 460, the context count, so the state comparisons above
    // reach it too.
    EXPECT_EQ(cabac_last_base[0][5] + 9, cabac_level_base[5]);
    EXPECT_EQ(cabac_significant_base[1][5] + 15, cabac_last_base[1][5]);
    EXPECT_EQ(cabac_last_base[1][5] + 9, CABAC_CONTEXT_COUNT);
}
