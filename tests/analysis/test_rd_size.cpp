// Size estimators against the writers: CAVLC counts equal the bits the writer emits and
// leave the same neighbour counts; CABAC counts equal the bit-cost table summed over the
// writer's own bins from the same context states.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "analysis/cabac_size.h"
#include "analysis/cavlc_size.h"
#include "macroblock/cavlc.h"
#include "random_mb.h"
#include "recording_writer.h"

using namespace zelk;
using namespace rd_test;

namespace {

struct Snapshot {
    zelk_mb_cache cache;
    zelk_mb_coefs coefs;
    int qp;
    void take(zelk_encoder *h) {
        cache = h->mb.cache;
        coefs = h->coefs;
        qp = h->mb.i_qp;
    }
    void put(zelk_encoder *h) const {
        h->mb.cache = cache;
        h->coefs = coefs;
        h->mb.i_qp = qp;
    }
};

}  // namespace

// Every coded kind of every slice type, Main profile (levels within the 12-bit escape) and
// High profile (longer escapes).
TEST(CavlcSize, MacroblockEqualsWriterBits) {
    struct Case {
        int profile, big;
    } cases[] = {{77, 2000}, {100, 20000}};
    std::mt19937 rng(17);
    for (const Case &k : cases)
        for (int slice : {ZELK_SLICE_I, ZELK_SLICE_P, ZELK_SLICE_B})
            for (int n = 0; n < 400; n++) {
                MbFixture f;
                f.sps.i_profile_idc = k.profile;
                zelk_encoder *h = f.h.get();
                random_macroblock(f, rng, slice, false, k.big);
                Snapshot s;
                s.take(h);
                cavlc_size_mb(h);
                const int count = h->out.bs.i_bits_counted;
                zelk_mb_cache counted = h->mb.cache;
                s.put(h);
                bits_init(&h->out.bs, f.buf.data(), (int)f.buf.size());
                h->out.bs.i_bits_counted = 12345;
                cavlc_write_macroblock(h);
                ASSERT_EQ(count, bits_position(&h->out.bs))
                    << "profile " << k.profile << " slice " << slice << " kind " << h->mb.i_type << " case " << n;
                ASSERT_EQ(h->out.bs.i_bits_counted, 12345);  // the writer leaves the counter alone
                ASSERT_EQ(0, memcmp(counted.nonzero_counts, h->mb.cache.nonzero_counts, 48)) << "case " << n;
            }
}

// A block of TotalCoeff 0 is never passed to the block coder; the zero tokens cost 1, 2, 4
// and 6 bits by class and 2 for chroma DC. A Main-profile level past the 12-bit escape is
// priced out of every decision.
TEST(CavlcSize, ZeroTokensAndUncodableLevels) {
    const int zero_len[5] = {1, 2, 4, 6, 2};
    for (int c = 0; c < 5; c++)
        EXPECT_EQ(cavlc_coeff_token_zero[c].length, zero_len[c]);
    MbFixture f;
    zelk_encoder *h = f.h.get();
    f.sps.i_profile_idc = 77;
    alignas(16) int16_t lv[16] = {5000};
    h->out.bs.i_bits_counted = 0;
    cavlc_residual_size(h, ZELK_BLOCK_CAT_LUMA_4X4, lv, 0);
    EXPECT_GE(h->out.bs.i_bits_counted, 2028);
    f.sps.i_profile_idc = 100;
    h->out.bs.i_bits_counted = 0;
    cavlc_residual_size(h, ZELK_BLOCK_CAT_LUMA_4X4, lv, 0);
    EXPECT_LT(h->out.bs.i_bits_counted, 100);
}

TEST(CabacSize, MacroblockEqualsWriterBinCosts) {
    rd_size_tables_init();
    std::mt19937 rng(5);
    for (int slice : {ZELK_SLICE_I, ZELK_SLICE_P, ZELK_SLICE_B})
        for (int n = 0; n < 600; n++) {
            MbFixture f;
            zelk_encoder *h = f.h.get();
            random_macroblock(f, rng, slice, true, 3000);
            alignas(16) zelk_cabac a{}, b{};
            for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
                a.state[i] = b.state[i] = (uint8_t)(rng() % 128);
            Snapshot s;
            s.take(h);
            cabac_size_macroblock(h, &a);
            zelk_mb_cache counted = h->mb.cache;
            s.put(h);
            recorded_write_macroblock(h, &b);
            ASSERT_GT(a.i_frac_bits, 0);
            ASSERT_EQ(a.i_frac_bits, b.i_frac_bits) << "slice " << slice << " kind " << h->mb.i_type << " case " << n;
            ASSERT_EQ(0, memcmp(a.state, b.state, sizeof a.state)) << "case " << n;
            ASSERT_EQ(0, memcmp(counted.mvds, h->mb.cache.mvds, sizeof counted.mvds)) << "case " << n;
        }
}

// The lookup tables equal coding their bins one at a time.
TEST(CabacSize, PrefixTablesEqualBinByBin) {
    rd_size_tables_init();
    for (int s = 0; s < 128; s++) {
        for (int v = 0; v < 15; v++) {
            alignas(16) zelk_cabac cb{};
            cb.state[0] = (uint8_t)s;
            for (int i = 1; i < v; i++)
                cabac_size_bin(&cb, 0, 1);
            if (v >= 1 && v <= 13)
                cabac_size_bin(&cb, 0, 0);
            EXPECT_EQ(cabac_level_prefix_cost[v][s], cb.i_frac_bits + 256);
            EXPECT_EQ(cabac_level_prefix_state[v][s], cb.state[0]);
        }
        alignas(16) zelk_cabac cb{};
        cb.state[0] = (uint8_t)s;
        for (int i = 0; i < 5; i++)
            cabac_size_bin(&cb, 0, 1);
        EXPECT_EQ(cabac_five_ones_cost[s], cb.i_frac_bits + 256);
        EXPECT_EQ(cabac_five_ones_state[s], cb.state[0]);
    }
}
