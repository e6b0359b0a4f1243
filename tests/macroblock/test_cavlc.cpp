// CAVLC residual blocks and level codes, read back by a reader written from
// the standard's block syntax and tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cavlc_reference.h"
#include "common/common.h"
#include "macroblock/cavlc.h"

using namespace zelk;
using namespace zelk_test;

namespace {

struct warnings {
    std::vector<std::string> lines;
};

void collect_log(void *priv, int level, const char *fmt, va_list args) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, args);
    if (level == ZELK_LOG_WARNING)
        static_cast<warnings *>(priv)->lines.push_back(buf);
}

struct cavlc_fixture {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    warnings warned;

    explicit cavlc_fixture(int profile_idc = 77) {
        h->sps = h->sps_array;
        h->sps->i_profile_idc = profile_idc;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        h->param.log_callback = collect_log;
        h->param.log_private = &warned;
        quant_ops_init(h.get(), 0, &h->quant_ops);
        bits_init(&h->out.bs, buf.data(), (int)buf.size());
    }
    zelk_bitstream *bs() { return &h->out.bs; }
    // Stores the pending bits; returns the number of bits written.
    size_t finish() {
        size_t n = bits_position(bs());
        bits_flush(bs());
        return n;
    }
};

std::string bit_string(const std::vector<uint8_t> &data, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; i++)
        s += (char)('0' + (data[i >> 3] >> (7 - (i & 7)) & 1));
    return s;
}

// The standard's level code as a bit string: level_prefix zeros, a one, the suffix.
std::string level_bits(int prefix, int suffix_size, int suffix) {
    std::string s(prefix, '0');
    s += '1';
    for (int i = suffix_size - 1; i >= 0; i--)
        s += (char)('0' + (suffix >> i & 1));
    return s;
}

const int block_size[5] = {16, 15, 16, 4, 15};

// Writes one block and checks that the reader gives it back.
void round_trip(cavlc_fixture &f, cavlc_coverage &cov, int cat, const std::vector<int16_t> &levels, int nc) {
    size_t start = bits_position(f.bs());
    int cls = nc == -1 ? CAVLC_CLASS_CHROMA_DC : cavlc_nc_class[nc];
    int total = cavlc_write_residual(f.h.get(), cat, levels.data(), cls);
    size_t end = bits_position(f.bs());
    // Read from a flushed copy so the writer continues undisturbed.
    zelk_bitstream saved = *f.bs();
    bits_flush(f.bs());
    *f.bs() = saved;
    cavlc_bits in{&f.buf, start, end};
    cavlc_block_reader rd{&in, &cov};
    int coeff[16];
    int got = rd.block(nc, block_size[cat], coeff);
    ASSERT_EQ(got, total);
    ASSERT_EQ(in.pos, end) << "block of category " << cat;
    for (int i = 0; i < block_size[cat]; i++)
        ASSERT_EQ(coeff[i], levels[i]) << "coefficient " << i << " of category " << cat;
}

int random_level(std::mt19937 &rng, int max) {
    int mag;
    switch (rng() % 4) {
    case 0: mag = 1; break;
    case 1: mag = 1 + rng() % 4; break;
    case 2: mag = 1 + rng() % 80; break;
    default: mag = 1 + rng() % max; break;
    }
    return rng() & 1 ? -mag : mag;
}

}  // namespace

TEST(cavlc_tables, derived_from_the_standard_tables) {
    // The nC classes and the zero-coefficient tokens of each class.
    const int class_of_nc[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    for (int nc = 0; nc <= 16; nc++)
        EXPECT_EQ(cavlc_nc_class[nc], class_of_nc[nc]);
    const char *zero_tokens[5] = {"1", "11", "1111", "000011", "01"};
    for (int c = 0; c < 5; c++) {
        zelk_vlc v = cavlc_coeff_token_zero[c];
        std::string s;
        for (int i = v.length - 1; i >= 0; i--)
            s += (char)('0' + (v.code >> i & 1));
        EXPECT_EQ(s, zero_tokens[c]) << "class " << c;
    }
    // The cbp code numbers invert the standard's mapping.
    for (int code = 0; code < 48; code++) {
        EXPECT_EQ(cavlc_cbp_code_intra[h264::cbp_intra_of_code[code]], code);
        EXPECT_EQ(cavlc_cbp_code_inter[h264::cbp_inter_of_code[code]], code);
    }
    // nC: both neighbours, one of them (0x80 is unavailable), none.
    EXPECT_EQ(cavlc_nc(3, 4), 4);
    EXPECT_EQ(cavlc_nc(0x80, 5), 5);
    EXPECT_EQ(cavlc_nc(16, 0x80), 16);
    EXPECT_EQ(cavlc_nc(0x80, 0x80), 0);
}

// Every entry of the level table reads back as its level, with the standard's next suffix length.
TEST(cavlc_level, table_entries_read_back) {
    cavlc_coverage cov;
    for (int s = 0; s <= 6; s++)
        for (int level = -64; level <= 63; level++) {
            if (!level)
                continue;
            const zelk_level_code &e = cavlc_level_table[s][level + 64];
            std::vector<uint8_t> data(8);
            uint64_t v = (uint64_t)e.code << (64 - e.length);
            for (int i = 0; i < 8; i++)
                data[i] = (uint8_t)(v >> (56 - 8 * i));
            cavlc_bits in{&data, 0, e.length};
            cavlc_block_reader rd{&in, &cov};
            int suffix = s;
            EXPECT_EQ(rd.level(&suffix, false), level) << "s " << s;
            EXPECT_EQ(in.pos, e.length);
            EXPECT_EQ(suffix, e.next_suffix_length) << "s " << s << " level " << level;
        }
}

// Level codes at the prefix changes: levelCode 13, 14, 29, 30 at suffix length 0
// (levels -7, 8, -15, 16), through the table and through the escape writer alike.
TEST(cavlc_level, suffix_length_zero_prefix_edges) {
    struct edge {
        int level;
        std::string bits;
    } edges[] = {
        {-7, level_bits(13, 0, 0)},
        {8, level_bits(14, 4, 0)},
        {-15, level_bits(14, 4, 15)},
        {16, level_bits(15, 12, 0)},
    };
    for (const edge &e : edges) {
        const zelk_level_code &t = cavlc_level_table[0][e.level + 64];
        EXPECT_EQ(t.length, e.bits.size()) << e.level;
        cavlc_fixture f;
        bits_write(f.bs(), t.length, t.code);
        size_t mid = bits_position(f.bs());
        int next = cavlc_level_escape_write(f.h.get(), 0, e.level);
        size_t n = f.finish();
        EXPECT_EQ(bit_string(f.buf, 0, mid), e.bits) << "table, level " << e.level;
        EXPECT_EQ(bit_string(f.buf, mid, n), e.bits) << "escape, level " << e.level;
        EXPECT_EQ(next, t.next_suffix_length);
    }
}

// Escapes: 12-bit remainders up to 4095, longer prefixes in High profile only,
// and the clip with its warning below High profile.
TEST(cavlc_level, escape_remainders_and_the_profile_limit) {
    struct escape_case {
        int profile, s, level;
        std::string bits;
        bool warned;
        int read_back;
    } cases[] = {
        // s = 0: remainder = levelCode - 30.
        {100, 0, -2063, level_bits(15, 12, 4095), false, -2063},  // remainder 4095
        {100, 0, 2064, level_bits(16, 13, 0), false, 2064},       // remainder 4096: prefix 16
        {100, 0, -2064, level_bits(16, 13, 1), false, -2064},
        {100, 0, 6160, level_bits(17, 14, 0), false, 6160},       // remainder 4096 + 8192
        {77, 0, -2063, level_bits(15, 12, 4095), false, -2063},
        {77, 0, 2064, level_bits(15, 12, 4094), true, 2063},      // clipped, same sign
        {77, 0, -2064, level_bits(15, 12, 4095), true, -2063},
        {66, 0, 30000, level_bits(15, 12, 4094), true, 2063},
        // s = 3: remainder = levelCode - (15 << 3).
        {100, 3, 2109, level_bits(16, 13, 0), false, 2109},
        {77, 3, 2108, level_bits(15, 12, 4094), false, 2108},
        {77, 3, -2109, level_bits(15, 12, 4095), true, -2108},
        // s = 6 with a prefix below 15: the plain suffix.
        {77, 6, 100, level_bits(3, 6, 198 & 63), false, 100},
    };
    for (const escape_case &c : cases) {
        cavlc_fixture f(c.profile);
        cavlc_level_escape_write(f.h.get(), c.s, c.level);
        size_t n = f.finish();
        SCOPED_TRACE("profile " + std::to_string(c.profile) + " s " + std::to_string(c.s) + " level " +
                     std::to_string(c.level));
        EXPECT_EQ(bit_string(f.buf, 0, n), c.bits);
        ASSERT_EQ(f.warned.lines.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(f.warned.lines[0].rfind("OVERFLOW levelcode=", 0), 0u) << f.warned.lines[0];
        }
        cavlc_coverage cov;
        cavlc_bits in{&f.buf, 0, n};
        cavlc_block_reader rd{&in, &cov};
        int suffix = c.s;
        EXPECT_EQ(rd.level(&suffix, false), c.read_back);
    }
}

// Levels within the limit never need the clip at any suffix length, also as the
// reduced first level; one more does at suffix length 0.
TEST(cavlc_level, limit_below_high_profile_is_tight) {
    cavlc_fixture probe(77);
    EXPECT_EQ(cavlc_level_limit(probe.h.get()), CAVLC_LEVEL_MAX_12BIT);
    cavlc_fixture high(100);
    EXPECT_EQ(cavlc_level_limit(high.h.get()), 32767);
    for (int s = 0; s <= 6; s++)
        for (int level : {CAVLC_LEVEL_MAX_12BIT, -CAVLC_LEVEL_MAX_12BIT}) {
            cavlc_fixture f(77);
            cavlc_level_escape_write(f.h.get(), s, level);
            EXPECT_TRUE(f.warned.lines.empty()) << "s " << s << " level " << level;
        }
    for (int level : {CAVLC_LEVEL_MAX_12BIT + 1, -CAVLC_LEVEL_MAX_12BIT - 1}) {
        cavlc_fixture f(77);
        cavlc_level_escape_write(f.h.get(), 0, level);
        EXPECT_EQ(f.warned.lines.size(), 1u);
    }
    int16_t v[6] = {3000, -3000, 2063, -2064, 0, 7};
    EXPECT_EQ(cavlc_clip_levels(v, 6, CAVLC_LEVEL_MAX_12BIT), 3);
    const int16_t want[6] = {2063, -2063, 2063, -2063, 0, 7};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(v[i], want[i]);
}

// Inputs that reach every coeff_token, total_zeros and run_before code, each
// read back by the reference reader.
TEST(cavlc_residual, every_code_is_produced_and_read_back) {
    std::mt19937 rng(5);
    cavlc_fixture f(100);
    cavlc_coverage cov;
    const int class_nc[5] = {0, 2, 4, 8, -1};
    // coeff_token: every (TotalCoeff, TrailingOnes) of every class.
    for (int cls = 0; cls < 5; cls++) {
        int cat = cls == 4 ? ZELK_BLOCK_CAT_CHROMA_DC : ZELK_BLOCK_CAT_LUMA_4X4;
        int n = block_size[cat];
        for (int tc = 1; tc <= n; tc++)
            for (int t1 = 0; t1 <= 3 && t1 <= tc; t1++)
                for (int rep = 0; rep < 3; rep++) {
                    std::vector<int16_t> lv(16, 0);
                    // Non-zero levels at the lowest tc positions; the highest t1 are +-1.
                    for (int k = 0; k < tc; k++) {
                        int from_top = tc - 1 - k;
                        int v;
                        if (from_top < t1)
                            v = rng() & 1 ? 1 : -1;
                        else if (from_top == t1)
                            v = (2 + rng() % 3) * (rng() & 1 ? 1 : -1);  // ends the trailing ones
                        else
                            v = random_level(rng, 3000);
                        lv[k] = (int16_t)v;
                    }
                    if (tc < n && rep == 2) {
                        // Move the block up by a random offset: total_zeros and runs vary too.
                        int shift = rng() % (n - tc + 1);
                        for (int k = n - 1; k >= 0; k--)
                            lv[k] = k >= shift ? lv[k - shift] : 0;
                    }
                    round_trip(f, cov, cat, lv, class_nc[cls]);
                }
    }
    // total_zeros: every (TotalCoeff, total_zeros) of the 4x4 and the chroma DC tables.
    for (int tc = 1; tc <= 15; tc++)
        for (int tz = 0; tz <= 16 - tc; tz++) {
            std::vector<int16_t> lv(16, 0);
            int last = tc + tz - 1;
            lv[last] = (int16_t)random_level(rng, 100);
            std::vector<int> below(last);
            for (int i = 0; i < last; i++)
                below[i] = i;
            std::shuffle(below.begin(), below.end(), rng);
            for (int k = 0; k < tc - 1; k++)
                lv[below[k]] = (int16_t)random_level(rng, 100);
            round_trip(f, cov, ZELK_BLOCK_CAT_LUMA_4X4, lv, (int)(rng() % 17));
        }
    for (int tc = 1; tc <= 3; tc++)
        for (int tz = 0; tz <= 4 - tc; tz++) {
            std::vector<int16_t> lv(16, 0);
            lv[tc + tz - 1] = 1;
            for (int k = 0; k < tc - 1; k++)
                lv[k] = -2;
            round_trip(f, cov, ZELK_BLOCK_CAT_CHROMA_DC, lv, -1);
        }
    // run_before: two levels at hi > lo give zerosLeft hi - 1 and run hi - lo - 1.
    for (int hi = 1; hi < 16; hi++)
        for (int lo = 0; lo < hi; lo++) {
            std::vector<int16_t> lv(16, 0);
            lv[hi] = (int16_t)random_level(rng, 20);
            lv[lo] = (int16_t)random_level(rng, 20);
            round_trip(f, cov, ZELK_BLOCK_CAT_LUMA_4X4, lv, (int)(rng() % 17));
        }

    for (int cls = 0; cls < 5; cls++) {
        int n = cls == 4 ? 4 : 16;
        for (int tc = 1; tc <= n; tc++)
            for (int t1 = 0; t1 <= 3 && t1 <= tc; t1++)
                EXPECT_TRUE(cov.coeff_token.count({cls, t1, tc})) << cls << " " << t1 << " " << tc;
    }
    for (int tc = 1; tc <= 15; tc++)
        for (int tz = 0; tz <= 16 - tc; tz++)
            EXPECT_TRUE(cov.total_zeros.count({tc, tz})) << tc << " " << tz;
    for (int tc = 1; tc <= 3; tc++)
        for (int tz = 0; tz <= 4 - tc; tz++)
            EXPECT_TRUE(cov.total_zeros_dc.count({tc, tz})) << tc << " " << tz;
    for (int zl = 1; zl <= 7; zl++)
        for (int run = 0; run <= (zl < 7 ? zl : 14); run++)
            EXPECT_TRUE(cov.run_before.count({zl, run})) << zl << " " << run;
    EXPECT_GE(cov.max_level_prefix, 16);
}

// The zero-coefficient tokens are the standard's TotalCoeff 0 codes.
TEST(cavlc_residual, zero_tokens_read_back) {
    cavlc_coverage cov;
    const int class_nc[5] = {0, 2, 4, 8, -1};
    for (int c = 0; c < 5; c++) {
        cavlc_fixture f;
        bits_write(f.bs(), cavlc_coeff_token_zero[c].length, cavlc_coeff_token_zero[c].code);
        size_t n = f.finish();
        cavlc_bits in{&f.buf, 0, n};
        cavlc_block_reader rd{&in, &cov};
        int coeff[16];
        EXPECT_EQ(rd.block(class_nc[c], c == 4 ? 4 : 16, coeff), 0);
        EXPECT_EQ(in.pos, n);
    }
}

// Random blocks of every category and table class, with levels of every size
// (High profile), then Main profile with the levels clipped to the limit: no warning.
TEST(cavlc_residual, random_blocks_round_trip) {
    std::mt19937 rng(9);
    for (int profile : {100, 77}) {
        cavlc_fixture f(profile);
        cavlc_coverage cov;
        for (int round = 0; round < 4000; round++) {
            int cat = rng() % 5;
            int n = block_size[cat];
            std::vector<int16_t> lv(16, 0);
            int density = 1 + rng() % 16;
            for (int i = 0; i < n; i++)
                if ((int)(rng() % 16) < density)
                    lv[i] = (int16_t)random_level(rng, profile >= 100 ? 32767 : 6000);
            if (std::all_of(lv.begin(), lv.begin() + n, [](int16_t v) { return v == 0; }))
                lv[rng() % n] = 1;
            cavlc_clip_levels(lv.data(), n, cavlc_level_limit(f.h.get()));
            int nc = cat == ZELK_BLOCK_CAT_CHROMA_DC ? -1 : (int)(rng() % 17);
            round_trip(f, cov, cat, lv, nc);
            if (HasFatalFailure())
                return;
        }
        EXPECT_TRUE(f.warned.lines.empty()) << f.warned.lines.size();
    }
}

// The last three levels +1, -1, +2: two trailing ones, and +2 coded as magnitude 1.
TEST(cavlc_residual, two_trailing_ones_then_a_reduced_level) {
    cavlc_fixture f;
    int16_t lv[16] = {2, -1, 1};
    EXPECT_EQ(cavlc_write_residual(f.h.get(), ZELK_BLOCK_CAT_LUMA_4X4, lv, 0), 3);
    size_t n = f.finish();
    zelk_vlc token = cavlc_coeff_token[0][2][2];
    std::string want;
    for (int i = token.length - 1; i >= 0; i--)
        want += (char)('0' + (token.code >> i & 1));
    want += "01";                  // signs of +1 (highest) and -1
    want += level_bits(0, 0, 0);  // +2 reduced to +1: levelCode 0
    zelk_vlc tz = cavlc_total_zeros[2][0];
    for (int i = tz.length - 1; i >= 0; i--)
        want += (char)('0' + (tz.code >> i & 1));
    EXPECT_EQ(bit_string(f.buf, 0, n), want);
}
