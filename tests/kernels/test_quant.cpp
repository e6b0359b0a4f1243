// Quantisation kernels: every flag set this processor runs, with flat and custom matrices,
// against the portable table within the ranges the kernels are exact on; the documented edge
// cases; the table fill order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "common/common.h"
#include "common/h264_tables.h"
#include "dsp/quant.h"
#include "dsp/x86/quant.h"
#include "kernel_flags.h"

namespace {

using namespace zelk;

// One filled function table with the label that SCOPED_TRACE prints when a check on it fails.
struct Table {
    zelk_quant_ops ops;
    std::string name;
};

// Builds the table for one flag mask and matrix kind from an encoder that is zero apart from
// i_cqm. The encoder is destroyed on return, so the kernels have to work from their arguments
// alone.
zelk_quant_ops fill(uint32_t cpu, int cqm) {
    std::unique_ptr<zelk_encoder> h(new zelk_encoder{});
    h->param.i_cqm = cqm;
    zelk_quant_ops ops;
    // Clearing first makes the byte comparison in tables() meaningful: an entry that the init
    // function does not write is null in every table instead of stack contents.
    memset(&ops, 0, sizeof(ops));
    quant_ops_init(h.get(), cpu, &ops);
    return ops;
}

// Lists the different tables for one matrix kind. The kind matters because the flat and custom
// settings select different dequantisation kernels for the same flags.
std::vector<Table> tables(int cqm) {
    std::vector<Table> out;
    for (const auto &set : kernel_test::runnable_flag_sets()) {
        zelk_quant_ops ops = fill(set.cpu, cqm);
        bool seen = false;
        for (const auto &t : out)
            seen |= !memcmp(&t.ops, &ops, sizeof(ops));
        if (!seen)
            out.push_back({ops, set.name + (cqm == ZELK_CQM_FLAT ? " flat" : " custom")});
    }
    return out;
}

// A multiplier and bias pair with bias * mf <= 32768, as the quantisation tables give.
std::pair<uint16_t, uint16_t> mf_bias(std::mt19937 &rng) {
    // One draw in eight gives a multiplier of 0 to 3, where the bias limit is large; the others
    // are spread over 1 to 65535.
    int mf = rng() % 8 == 0 ? (int)(rng() % 4) : 1 + (int)(rng() % 65535);
    // Zero is handled apart to avoid dividing by it. For mf = 13107 the limit is 32768 / 13107 =
    // 2, and the product 26214 stays far enough below 65536 that a zero coefficient quantises to
    // zero.
    int bias_max = mf ? std::min(65535, 32768 / mf) : 65535;
    // A quarter of the pairs sit exactly on the limit, where an overflow would appear first.
    int bias = rng() % 4 == 0 ? bias_max : (int)(rng() % (bias_max + 1));
    return {(uint16_t)mf, (uint16_t)bias};
}

// Coefficients of magnitude below 32768: random, small, zero, the extremes.
int16_t coef(int kind, std::mt19937 &rng) {
    switch (kind) {
    // -32768 is raised to -32767, because its magnitude does not fit in int16.
    case 0: return (int16_t)std::max<int>(-32767, (int16_t)rng());
    case 1: return (int16_t)((int)(rng() % 2001) - 1000);
    case 2: return 0;
    case 3: return 32767;
    default: return -32767;
    }
}

TEST(QuantKernels, QuantMatchesPortable) {
    std::mt19937 rng(1);
    const zelk_quant_ops ref = fill(0, ZELK_CQM_FLAT);
    for (const auto &t : tables(ZELK_CQM_FLAT)) {
        SCOPED_TRACE(t.name);
        // Kinds 0 and 1 are random and get 40 rounds. The other three have constant coefficients,
        // so their 3 rounds differ only in multipliers and biases.
        for (int kind = 0; kind < 5; kind++)
            for (int rep = 0; rep < (kind < 2 ? 40 : 3); rep++) {
                alignas(16) int16_t dct[64], a[64], b[64];
                alignas(16) uint16_t mf[64], bias[64];
                for (int i = 0; i < 64; i++) {
                    dct[i] = coef(kind, rng);
                    std::tie(mf[i], bias[i]) = mf_bias(rng);
                }
                // The kernels overwrite their input, so both copies are renewed before each
                // comparison; otherwise the next kernel would get quantised levels.
                memcpy(a, dct, sizeof(a)), memcpy(b, dct, sizeof(b));
                ASSERT_EQ(t.ops.quant8x8(a, mf, bias), ref.quant8x8(b, mf, bias)) << "quant8x8";
                // All 64 values are compared after the smaller kernels too, so one that writes
                // past its 16 or 4 coefficients fails.
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "quant8x8";
                memcpy(a, dct, sizeof(a)), memcpy(b, dct, sizeof(b));
                ASSERT_EQ(t.ops.quant4x4(a, mf, bias), ref.quant4x4(b, mf, bias)) << "quant4x4";
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "quant4x4";
                // The DC kernels take one multiplier and one bias for the whole block instead of
                // an array.
                auto [m, f] = mf_bias(rng);
                memcpy(a, dct, sizeof(a)), memcpy(b, dct, sizeof(b));
                ASSERT_EQ(t.ops.quant_dc4x4(a, m, f), ref.quant_dc4x4(b, m, f)) << "quant_dc4x4";
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "quant_dc4x4";
                memcpy(a, dct, sizeof(a)), memcpy(b, dct, sizeof(b));
                ASSERT_EQ(t.ops.quant_dc2x2(a, m, f), ref.quant_dc2x2(b, m, f)) << "quant_dc2x2";
                ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "quant_dc2x2 (and nothing past 4)";
            }
    }
}

// Flat dequantisation scales: 16 times the normalisation values of the position.
void flat_tables(int32_t d4[6][16], int32_t d8[6][64]) {
    // Sorts a row or column index into one of three classes: multiples of 4 give 0, odd values 1,
    // and 2 and 6 give 2.
    auto cls = [](int v) { return (v & 1) ? 1 : (v & 3) ? 2 : 0; };
    for (int r = 0; r < 6; r++) {
        for (int i = 0; i < 16; i++) {
            int x = i >> 2, y = i & 3;
            // Both coordinates even selects value 0, both odd value 1 and a mixture value 2; i = 5
            // is position (1, 1) and takes value 1, i = 1 takes value 2.
            int k = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 && y % 2) ? 1 : 2;
            d4[r][i] = 16 * h264::norm_adjust_4x4[r][k];
        }
        for (int i = 0; i < 64; i++) {
            int a = std::min(cls(i >> 3), cls(i & 7)), b = std::max(cls(i >> 3), cls(i & 7));
            // Equal classes select their own number; the pairs (0, 1), (0, 2) and (1, 2) select 3,
            // 4 and 5. For i = 10, row 1 and column 2 have classes 1 and 2, so k is 5. Sorting the
            // pair makes the table symmetric, so swapping rows and columns changes nothing.
            int k = a == b ? a : a == 0 ? (b == 1 ? 3 : 4) : 5;
            d8[r][i] = 16 * h264::norm_adjust_8x8[r][k];
        }
    }
}

// Levels for dequantisation: any int16 where the result is a left shift (the kernels keep the
// same low 16 bits); where it rounds and shifts right, levels whose result fits int16 (the
// kernels saturate there, the portable code wraps).
void dequant_levels(int16_t *c, int n, const int32_t *scale, int shift, int kind, std::mt19937 &rng) {
    for (int i = 0; i < n; i++) {
        int v = kind == 0 ? (int16_t)rng() : kind == 1 ? (int)(rng() % 61) - 30 : kind == 2 ? 32767 : -32768;
        if (shift < 0) {
            // The limit keeps the rounded result inside int16. At scale 160 and shift -4 it is
            // 524272 / 160 = 3276, and (3276 * 160 + 8) >> 4 = 32760. The scale must not be 0, as
            // it is the divisor.
            int64_t lim = ((int64_t)32767 << -shift) / scale[i];
            v = (int)std::clamp<int64_t>(v, -lim, lim);
        }
        c[i] = (int16_t)v;
    }
}

TEST(QuantKernels, DequantMatchesPortable) {
    std::mt19937 rng(2);
    alignas(16) int32_t flat4[6][16], flat8[6][64], cust4[6][16], cust8[6][64];
    flat_tables(flat4, flat8);
    for (int r = 0; r < 6; r++) {
        // Dividing by 16 recovers the normalisation value, which is then weighted by a matrix
        // entry of 1 to 255. Zero is left out, which also keeps the divisor in dequant_levels
        // non-zero.
        for (int i = 0; i < 16; i++)
            cust4[r][i] = flat4[r][i] / 16 * (1 + (int)(rng() % 255));
        for (int i = 0; i < 64; i++)
            cust8[r][i] = flat8[r][i] / 16 * (1 + (int)(rng() % 255));
    }
    // One reference serves both matrix kinds, since without CPU flags the same portable functions
    // are selected for either; FillOrder checks that.
    const zelk_quant_ops ref = fill(0, ZELK_CQM_FLAT);
    for (int cqm : {ZELK_CQM_FLAT, ZELK_CQM_CUSTOM}) {
        const int32_t *d4 = cqm == ZELK_CQM_FLAT ? &flat4[0][0] : &cust4[0][0];
        const int32_t *d8 = cqm == ZELK_CQM_FLAT ? &flat8[0][0] : &cust8[0][0];
        // Scales and tables have to change together: the flat kernels have their scales built in
        // and would not agree with the reference on custom ones.
        for (const auto &t : tables(cqm)) {
            SCOPED_TRACE(t.name);
            for (int qp = 0; qp <= 51; qp++)
                for (int kind = 0; kind < 4; kind++)
                    for (int rep = 0; rep < (kind < 2 ? 4 : 1); rep++) {
                        SCOPED_TRACE(::testing::Message() << "qp " << qp << " kind " << kind);
                        alignas(16) int16_t a[64], b[64];
                        // qp % 6 selects the row of scales and qp / 6 the shift. For 8x8 the shift
                        // runs from -6 at qp 0 to 2 at qp 51 and stops being negative at qp 36;
                        // the 4x4 call below uses a base of 4 and gets there at qp 24.
                        dequant_levels(a, 64, d8 + 64 * (qp % 6), qp / 6 - 6, kind, rng);
                        memcpy(b, a, sizeof(b));
                        t.ops.dequant8x8(a, d8, qp);
                        ref.dequant8x8(b, d8, qp);
                        ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << "dequant8x8";
                        dequant_levels(a, 16, d4 + 16 * (qp % 6), qp / 6 - 4, kind, rng);
                        memcpy(b, a, sizeof(b));
                        t.ops.dequant4x4(a, d4, qp);
                        ref.dequant4x4(b, d4, qp);
                        // Only the 16 coefficients of a 4x4 block, 32 bytes, are compared.
                        ASSERT_EQ(memcmp(a, b, 32), 0) << "dequant4x4";
                        // The DC block scales all 16 levels by the entry for position 0, so the
                        // limits are computed from that value repeated, not from the whole row.
                        std::vector<int32_t> dc_scale(16, d4[16 * (qp % 6)]);
                        dequant_levels(a, 16, dc_scale.data(), qp / 6 - 6, kind, rng);
                        memcpy(b, a, sizeof(b));
                        t.ops.dequant_dc4x4(a, d4, qp);
                        ref.dequant_dc4x4(b, d4, qp);
                        ASSERT_EQ(memcmp(a, b, 32), 0) << "dequant_dc4x4";
                    }
        }
    }
}

TEST(QuantKernels, DenoiseMatchesPortable) {
    std::mt19937 rng(3);
    const zelk_quant_ops ref = fill(0, ZELK_CQM_FLAT);
    for (const auto &t : tables(ZELK_CQM_FLAT)) {
        SCOPED_TRACE(t.name);
        for (int count : {16, 64})
            for (int kind = 0; kind < 4; kind++)
                for (int rep = 0; rep < (kind == 0 ? 20 : 1); rep++) {
                    alignas(16) int16_t a[64], b[64];
                    // The sums need not be aligned: every other block uses a misaligned array.
                    alignas(16) uint32_t sum_a[65], sum_b[65];
                    // The arrays have one spare element so that a start at index 1 still leaves 64
                    // sums. Only the random kind has more than one round, so only it reaches the
                    // misaligned case.
                    uint32_t *sa = sum_a + rep % 2, *sb = sum_b + rep % 2;
                    alignas(16) uint16_t offset[64];
                    for (int i = 0; i < 64; i++) {
                        a[i] = kind == 0 ? (int16_t)rng() : kind == 1 ? 32767 : kind == 2 ? -32768 : 0;
                        // A quarter of the sums start within 40000 of the 32-bit maximum, close
                        // enough for a large coefficient to carry them past it.
                        sa[i] = rng() % 4 ? rng() : 0xffffffffu - rng() % 40000;  // sums wrap too
                        // Two thirds of the offsets are below 2000, and the others may take any
                        // 16-bit value, so that many of them exceed the magnitude they are
                        // subtracted from.
                        offset[i] = (uint16_t)(rng() % 3 ? rng() % 2000 : rng());
                    }
                    memcpy(b, a, sizeof(b));
                    memcpy(sb, sa, 64 * sizeof(uint32_t));
                    t.ops.denoise_coefs(a, sa, offset, count);
                    ref.denoise_coefs(b, sb, offset, count);
                    // With count 16 this also checks that coefficients 16 to 63 stay as they were.
                    ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << count;
                    // sum[0] is unspecified.
                    ASSERT_EQ(memcmp(sa + 1, sb + 1, 63 * sizeof(uint32_t)), 0) << count;
                }
    }
}

// Sparse blocks of mostly -1, 0 and 1, sometimes a larger level (also the extremes and
// levels whose low byte is zero).
void decimate_block(int16_t *l, int n, int density, std::mt19937 &rng) {
    for (int i = 0; i < n; i++) {
        unsigned r = rng();
        // A level is non-zero about once in density draws: density 1 fills every position, 12
        // about one in twelve. The sign comes from higher bits of the same draw. density must be
        // at least 1, since it is a divisor.
        l[i] = r % density ? 0 : (r >> 8) % 2 ? 1 : -1;
    }
    if (rng() % 4 == 0) {
        // 256 and -256 vanish if only the low byte is kept, while 128 and -129 lie just outside
        // the signed byte range.
        const int16_t big[] = {2, -2, 256, -256, 32767, -32768, 128, -129};
        l[rng() % n] = big[rng() % 8];
    }
}

TEST(QuantKernels, DecimationMatchesPortable) {
    std::mt19937 rng(4);
    const zelk_quant_ops ref = fill(0, ZELK_CQM_FLAT);
    for (const auto &t : tables(ZELK_CQM_FLAT)) {
        SCOPED_TRACE(t.name);
        for (int rep = 0; rep < 600; rep++) {
            alignas(16) int16_t l[64];
            int density = 1 + rep % 12;
            decimate_block(l, 64, density, rng);
            // The score functions only read, so one block serves all three forms; the two 16-entry
            // forms see the start of the same 64 levels.
            ASSERT_EQ(t.ops.decimation_score_8x8(l), ref.decimation_score_8x8(l)) << rep;
            ASSERT_EQ(t.ops.decimation_score_4x4(l), ref.decimation_score_4x4(l)) << rep;
            l[0] = 0;  // the AC form needs an empty DC position
            ASSERT_EQ(t.ops.decimation_score_ac(l), ref.decimation_score_ac(l)) << rep;
        }
        // Every single level of magnitude 1 (every run length), and every pair.
        for (int i = 0; i < 64; i++)
            for (int j = i; j < 64; j++) {
                // When i equals j the second store replaces the first and leaves a single -1;
                // otherwise the block holds 1 and -1. That makes 64 * 65 / 2 = 2080 blocks for
                // each table.
                alignas(16) int16_t l[64] = {};
                l[i] = 1, l[j] = -1;
                ASSERT_EQ(t.ops.decimation_score_8x8(l), ref.decimation_score_8x8(l)) << i << " " << j;
                // j is never below i, so this test alone keeps both levels inside the first 16
                // positions.
                if (j < 16) {
                    ASSERT_EQ(t.ops.decimation_score_4x4(l), ref.decimation_score_4x4(l)) << i << " " << j;
                    if (i > 0) {
                        ASSERT_EQ(t.ops.decimation_score_ac(l), ref.decimation_score_ac(l)) << i << " " << j;
                    }
                }
            }
    }
}

TEST(QuantKernels, LastNonzeroAndLevelsAndRunsMatchPortable) {
    std::mt19937 rng(5);
    const zelk_quant_ops ref = fill(0, ZELK_CQM_FLAT);
    // Category, levels, offset of the pointer into the aligned array.
    const struct {
        // The 15-level categories start one element into the aligned array, so their pointer is
        // two bytes past a 16-byte boundary. The kernels for them have to accept that position.
        int cat, n, offset;
    } cats[] = {{0, 16, 0}, {1, 15, 1}, {2, 16, 0}, {3, 4, 0}, {4, 15, 1}, {5, 64, 0}};
    for (const auto &t : tables(ZELK_CQM_FLAT)) {
        SCOPED_TRACE(t.name);
        for (const auto &c : cats) {
            SCOPED_TRACE(::testing::Message() << "category " << c.cat);
            for (int rep = 0; rep < 300; rep++) {
                alignas(16) int16_t block[64];
                int density = 1 + rep % 10;
                for (int i = 0; i < 64; i++) {
                    unsigned r = rng();
                    // Every third round takes levels from the full int16 range; the others take -3
                    // to 3, which includes 0, so a block can turn out emptier than its density
                    // suggests.
                    block[i] = r % density ? 0 : (int16_t)(rep % 3 == 0 ? (int16_t)(r >> 8) : (int)((r >> 8) % 7) - 3);
                }
                const int16_t *l = block + c.offset;
                // The level -256 has a zero low byte, so a search that looks at low bytes alone
                // would miss it.
                if (rep % 5 == 0)  // a single level anywhere
                    std::fill(block + c.offset, block + c.offset + c.n, 0), block[c.offset + rng() % c.n] = -256;
                bool any = false;
                // Only the levels of this category count, not the others in the array. An empty
                // block has no last level to report, so one is put in before the kernels run.
                for (int i = 0; i < c.n; i++)
                    any |= l[i] != 0;
                if (!any)
                    block[c.offset + rng() % c.n] = 1;
                ASSERT_EQ(t.ops.last_nonzero[c.cat](l), ref.last_nonzero[c.cat](l));
                // Category 5 is compared for last_nonzero only.
                if (c.cat == 5)
                    continue;
                zelk_level_runs a, b;
                // Equal filler in both structures means that a field left unwritten shows up as
                // 0x55 bytes instead of a chance match with stack contents.
                memset(&a, 0x55, sizeof(a));
                memset(&b, 0x55, sizeof(b));
                int count = t.ops.levels_and_runs[c.cat](l, &a);
                ASSERT_EQ(count, ref.levels_and_runs[c.cat](l, &b));
                ASSERT_EQ(a.i_last, b.i_last);
                // Entries beyond count are not compared, so a kernel may leave anything there.
                for (int k = 0; k < count; k++)
                    ASSERT_EQ(a.levels[k], b.levels[k]) << k;
                for (int k = 0; k + 1 < count; k++)  // the run below the lowest level is not defined
                    ASSERT_EQ(a.runs[k], b.runs[k]) << k;
            }
        }
    }
}

TEST(QuantKernels, EdgeCasesInEveryTable) {
    for (int cqm : {ZELK_CQM_FLAT, ZELK_CQM_CUSTOM})
        for (const auto &t : tables(cqm)) {
            SCOPED_TRACE(t.name);
            const auto &o = t.ops;
            // All zeros quantise to zeros with result 0 (bias * mf <= 32768).
            alignas(16) int16_t d[64] = {};
            alignas(16) uint16_t mf[64], bias[64];
            for (int i = 0; i < 64; i++)
                mf[i] = 13107, bias[i] = 2;
            EXPECT_EQ(o.quant8x8(d, mf, bias), 0);
            EXPECT_EQ(o.quant4x4(d, mf, bias), 0);
            EXPECT_EQ(o.quant_dc4x4(d, 13107, 2), 0);
            EXPECT_EQ(o.quant_dc2x2(d, 13107, 2), 0);
            for (int16_t v : d)
                EXPECT_EQ(v, 0);
            // (bias + |c|) * mf below 65536 gives 0; a non-zero result has the sign of c.
            d[0] = 3, d[1] = -3, d[2] = 100, d[3] = -100;
            // (2 + 3) * 13107 = 65535 is one short of 65536, so 3 and -3 become 0, while 102 *
            // 13107 >> 16 = 20 gives 20 and -20. The return value is 1 although two levels remain:
            // it says whether any level is non-zero and does not count them.
            EXPECT_EQ(o.quant4x4(d, mf, bias), 1);
            EXPECT_EQ(d[0], 0);
            EXPECT_EQ(d[1], 0);
            EXPECT_EQ(d[2], (102 * 13107) >> 16);
            EXPECT_EQ(d[3], -((102 * 13107) >> 16));

            alignas(16) int16_t l[64] = {};
            EXPECT_EQ(o.decimation_score_4x4(l), 0);
            l[0] = 1, l[3] = 1;
            EXPECT_EQ(o.decimation_score_4x4(l), 5);
            l[7] = -2;
            // A level of magnitude 2 brings the score to 9, whereas the two levels of magnitude 1
            // alone give 5.
            EXPECT_EQ(o.decimation_score_4x4(l), 9);
            memset(l, 0, sizeof(l));
            l[30] = -1;
            // A single 1 or -1 behind a long run of zeros costs nothing.
            EXPECT_EQ(o.decimation_score_8x8(l), 0);

            alignas(16) int16_t c4[4] = {0, 5, 0, 0};
            // The result is the index of the last non-zero level, counted from 0, not the number
            // of levels.
            EXPECT_EQ(o.last_nonzero[ZELK_BLOCK_CAT_CHROMA_DC](c4), 1);
            c4[1] = 0, c4[3] = -1;
            EXPECT_EQ(o.last_nonzero[ZELK_BLOCK_CAT_CHROMA_DC](c4), 3);

            alignas(16) int16_t l16[16] = {0, 3, 0, 0, -1};
            zelk_level_runs r;
            // Levels are listed from the highest position down: -1 at index 4 comes first, then 3
            // at index 1. runs[0] = 2 counts the zeros at indexes 2 and 3 between them.
            EXPECT_EQ(o.levels_and_runs[ZELK_BLOCK_CAT_LUMA_4X4](l16, &r), 2);
            EXPECT_EQ(r.i_last, 4);
            EXPECT_EQ(r.levels[0], -1);
            EXPECT_EQ(r.levels[1], 3);
            EXPECT_EQ(r.runs[0], 2);

            // dequant4x4 at qp 0 rounds half up: level 1 at scale 160 gives (160 + 8) >> 4 = 10
            // (160 is also the flat scale of position (0, 0), which the flat kernel builds in).
            alignas(16) int32_t dq[6][16];
            for (auto &row : dq)
                for (auto &s : row)
                    s = 160;
            alignas(16) int16_t one[16] = {1};
            o.dequant4x4(one, &dq[0][0], 0);
            EXPECT_EQ(one[0], 10);

            // Noise reduction leaves coefficient 0 alone and zeroes a magnitude below its offset.
            alignas(16) int16_t n[16] = {-7, 5, -5, 9};
            alignas(16) uint32_t sum[16] = {};
            alignas(16) uint16_t off[16];
            for (auto &x : off)
                x = 6;
            o.denoise_coefs(n, sum, off, 16);
            EXPECT_EQ(n[0], -7);
            EXPECT_EQ(n[1], 0);
            EXPECT_EQ(n[2], 0);
            EXPECT_EQ(n[3], 3);
            // The sum takes the magnitude before the offset is subtracted, so it gains 9 and not
            // the 3 that remains in the block.
            EXPECT_EQ(sum[3], 9u);
        }
}

// Checks only which functions are selected and runs none of them, so any mask can be used, even
// one with every bit set.
TEST(QuantKernels, FillOrder) {
    const uint32_t mmx2 = ZELK_CPU_MMX | ZELK_CPU_MMX2;
    const uint32_t sse2 = mmx2 | ZELK_CPU_SSE | ZELK_CPU_SSE2;
    const uint32_t ssse3 = sse2 | ZELK_CPU_SSE3 | ZELK_CPU_SSSE3;
    const uint32_t sse4 = ssse3 | ZELK_CPU_SSE4;

    for (int cqm : {ZELK_CQM_FLAT, ZELK_CQM_CUSTOM}) {
        zelk_quant_ops o = fill(0, cqm);
        EXPECT_EQ(o.quant8x8, quant8x8_portable);
        EXPECT_EQ(o.quant4x4, quant4x4_portable);
        EXPECT_EQ(o.quant_dc4x4, quant_dc4x4_portable);
        EXPECT_EQ(o.quant_dc2x2, quant_dc2x2_portable);
        EXPECT_EQ(o.dequant8x8, dequant8x8_portable);
        EXPECT_EQ(o.dequant4x4, dequant4x4_portable);
        EXPECT_EQ(o.dequant_dc4x4, dequant_dc4x4_portable);
        EXPECT_EQ(o.denoise_coefs, denoise_coefs_portable);
        EXPECT_EQ(o.decimation_score_ac, decimation_score_ac_portable);
        EXPECT_EQ(o.decimation_score_4x4, decimation_score_4x4_portable);
        EXPECT_EQ(o.decimation_score_8x8, decimation_score_8x8_portable);
        // The index is the block category: 0 has 16 levels, 1 has 15, 3 has 4 and 5 has 64.
        EXPECT_EQ(o.last_nonzero[0], last_nonzero_16_portable);
        EXPECT_EQ(o.last_nonzero[1], last_nonzero_15_portable);
        EXPECT_EQ(o.last_nonzero[3], last_nonzero_4_portable);
        EXPECT_EQ(o.last_nonzero[5], last_nonzero_64_portable);
        EXPECT_EQ(o.levels_and_runs[4], levels_and_runs_15_portable);
        EXPECT_EQ(o.levels_and_runs[3], levels_and_runs_4_portable);
    }

    zelk_quant_ops o = fill(mmx2, ZELK_CQM_FLAT);
    // This MMX2 kernel also remains in the SSE2 table below; SSSE3 is the first level to replace
    // it.
    EXPECT_EQ(o.quant_dc2x2, quant_dc2x2_mmx2);
    EXPECT_EQ(o.quant4x4, quant4x4_portable);
    // Chroma DC levels stay portable at every level; 8x8 last_nonzero has one SSE2 form.
    for (uint32_t cpu : {mmx2, mmx2 | ZELK_CPU_LZCNT, ssse3 | ZELK_CPU_LZCNT}) {
        o = fill(cpu, ZELK_CQM_FLAT);
        EXPECT_EQ(o.last_nonzero[3], last_nonzero_4_portable);
        EXPECT_EQ(o.levels_and_runs[3], levels_and_runs_4_portable);
        // LZCNT makes no difference to this entry, and without SSE2 it does not move it off the
        // portable function either.
        EXPECT_EQ(o.last_nonzero[5], cpu & ZELK_CPU_SSE2 ? last_nonzero_64_sse2 : last_nonzero_64_portable);
    }

    // Custom matrices get the general dequantisation kernels, which read the scales from the table
    // passed to them.
    o = fill(sse2, ZELK_CQM_CUSTOM);
    EXPECT_EQ(o.quant8x8, quant8x8_sse2);
    EXPECT_EQ(o.quant_dc2x2, quant_dc2x2_mmx2);
    EXPECT_EQ(o.dequant8x8, dequant8x8_sse2);
    EXPECT_EQ(o.dequant4x4, dequant4x4_sse2);
    EXPECT_EQ(o.dequant_dc4x4, dequant_dc4x4_sse2);
    EXPECT_EQ(o.denoise_coefs, denoise_coefs_sse2);
    EXPECT_EQ(o.decimation_score_ac, decimation_score_ac_sse2);
    EXPECT_EQ(o.decimation_score_4x4, decimation_score_4x4_sse2);
    EXPECT_EQ(o.decimation_score_8x8, decimation_score_8x8_sse2);
    EXPECT_EQ(o.last_nonzero[0], last_nonzero_16_sse2);
    EXPECT_EQ(o.last_nonzero[4], last_nonzero_15_sse2);
    EXPECT_EQ(o.levels_and_runs[0], levels_and_runs_16_sse2);
    EXPECT_EQ(o.levels_and_runs[4], levels_and_runs_15_sse2);
    o = fill(sse2, ZELK_CQM_FLAT);
    // With the same flags, the flat setting swaps in the kernels with built-in scales for both
    // block sizes.
    EXPECT_EQ(o.dequant8x8, dequant8x8_flat16_sse2);
    EXPECT_EQ(o.dequant4x4, dequant4x4_flat16_sse2);
    // The two flags act on separate groups: SLOWCTZ selects the decimation variants and LZCNT
    // those of last_nonzero and levels_and_runs.
    o = fill(sse2 | ZELK_CPU_LZCNT | ZELK_CPU_SLOWCTZ, ZELK_CQM_FLAT);
    EXPECT_EQ(o.decimation_score_ac, decimation_score_ac_slowctz_sse2);
    EXPECT_EQ(o.decimation_score_4x4, decimation_score_4x4_slowctz_sse2);
    EXPECT_EQ(o.last_nonzero[1], last_nonzero_15_sse2_lzcnt);
    EXPECT_EQ(o.last_nonzero[2], last_nonzero_16_sse2_lzcnt);
    EXPECT_EQ(o.levels_and_runs[1], levels_and_runs_15_sse2_lzcnt);
    EXPECT_EQ(o.levels_and_runs[0], levels_and_runs_16_sse2_lzcnt);

    o = fill(ssse3 | ZELK_CPU_SSE2SLOW | ZELK_CPU_SLOWATOM, ZELK_CQM_CUSTOM);  // hints change nothing
    EXPECT_EQ(o.quant8x8, quant8x8_ssse3);
    EXPECT_EQ(o.quant4x4, quant4x4_ssse3);
    EXPECT_EQ(o.quant_dc4x4, quant_dc4x4_ssse3);
    EXPECT_EQ(o.quant_dc2x2, quant_dc2x2_ssse3);
    EXPECT_EQ(o.denoise_coefs, denoise_coefs_ssse3);
    EXPECT_EQ(o.decimation_score_ac, decimation_score_ac_ssse3);
    EXPECT_EQ(o.decimation_score_4x4, decimation_score_4x4_ssse3);
    EXPECT_EQ(o.decimation_score_8x8, decimation_score_8x8_sse2);  // the SSSE3 one is no faster
    EXPECT_EQ(o.dequant4x4, dequant4x4_sse2);
    o = fill(ssse3 | ZELK_CPU_SLOWCTZ, ZELK_CQM_CUSTOM);
    // The slow-CTZ choice is combined with the instruction level, so SSSE3 has its own variants
    // instead of falling back to the SSE2 ones.
    EXPECT_EQ(o.decimation_score_ac, decimation_score_ac_slowctz_ssse3);
    EXPECT_EQ(o.decimation_score_4x4, decimation_score_4x4_slowctz_ssse3);

    // Entry 0 repeats entry 2 and entry 4 entry 1 whatever the flags.
    for (uint32_t cpu : {0u, mmx2, sse2, sse2 | ZELK_CPU_LZCNT, sse4, 0xffffffffu}) {
        o = fill(cpu, ZELK_CQM_FLAT);
        // The two 16-level categories have to share their functions, as do the two 15-level ones;
        // a new kernel put into just one entry of a pair fails here.
        EXPECT_EQ(o.last_nonzero[0], o.last_nonzero[2]);
        EXPECT_EQ(o.last_nonzero[4], o.last_nonzero[1]);
        EXPECT_EQ(o.levels_and_runs[0], o.levels_and_runs[2]);
        EXPECT_EQ(o.levels_and_runs[4], o.levels_and_runs[1]);
    }

    o = fill(sse4, ZELK_CQM_FLAT);
    EXPECT_EQ(o.quant8x8, quant8x8_sse4);
    EXPECT_EQ(o.quant4x4, quant4x4_sse4);
    EXPECT_EQ(o.quant_dc4x4, quant_dc4x4_sse4);
    // SSE4 replaces the three larger quantisers only; the 2x2 DC quantiser and the noise reduction
    // keep their SSSE3 kernels.
    EXPECT_EQ(o.quant_dc2x2, quant_dc2x2_ssse3);
    EXPECT_EQ(o.denoise_coefs, denoise_coefs_ssse3);
}

}  // namespace
