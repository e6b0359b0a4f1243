// Quantisation-matrix file reader and the range checks and sharing of the quantisation tables.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/cqm.h"
#include "quant_context.h"

namespace {

// A fresh folder under the system's temporary folder, removed with its files.
struct TempDir {
    std::string dir;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-cqm-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            dir = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

using quant_test::Context;

// The six parameter lists, in the order the file reader fills them.
struct Lists {
    std::vector<int> v[6];  // cqm4iy, cqm4ic, cqm4py, cqm4pc, cqm8i, cqm8p
    Lists() {
        for (int i = 0; i < 6; i++)
            v[i].assign(i < 4 ? 16 : 64, 16);
    }
    static Lists of(const zelk_params &p) {
        Lists l;
        const uint8_t *src[6] = {p.cqm4iy, p.cqm4ic, p.cqm4py, p.cqm4pc, p.cqm8i, p.cqm8p};
        for (int i = 0; i < 6; i++)
            l.v[i].assign(src[i], src[i] + l.v[i].size());
        return l;
    }
};
enum { IY4, IC4, PY4, PC4, I8, P8 };

// count numbers first, first + step, ... separated by sep.
std::string numbers(int count, int first, int step = 1, const std::string &sep = " ") {
    std::string s;
    for (int i = 0; i < count; i++)
        s += (i ? sep : "") + std::to_string(first + i * step);
    return s;
}
std::vector<int> sequence(int count, int first, int step = 1) {
    std::vector<int> v;
    for (int i = 0; i < count; i++)
        v.push_back(first + i * step);
    return v;
}
template <size_t N>
std::vector<int> as_vector(const std::array<uint8_t, N> &a) {
    return std::vector<int>(a.begin(), a.end());
}

struct FileCase {
    const char *what;
    std::string text;
    int result;
    std::vector<std::string> messages;
    std::function<void(Lists &)> expect;  // changes from all 16
};

TEST(CqmFile, ReadsListsAsTheFileGivesThem) {
    const std::vector<FileCase> cases = {
        {"only one list: the others are flat", "INTRA4X4_LUMA\n" + numbers(16, 1) + "\n", 0, {},
         [](Lists &l) { l.v[IY4] = sequence(16, 1); }},
        {"all six lists, commas, tabs and line feeds",
         "INTRA4X4_LUMA = " + numbers(16, 1, 1, ",") + "\nINTRA4X4_CHROMA\t" + numbers(16, 20, 1, "\t") +
             "\nINTER4X4_LUMA\n" + numbers(16, 40, 1, "\n") + "\nINTER4X4_CHROMA " + numbers(16, 60, 1, ", ") +
             "\nINTRA8X8_LUMA " + numbers(64, 100) + "\nINTER8X8_LUMA " + numbers(64, 191) + "\n",
         0, {},
         [](Lists &l) {
             l.v[IY4] = sequence(16, 1);
             l.v[IC4] = sequence(16, 20);
             l.v[PY4] = sequence(16, 40);
             l.v[PC4] = sequence(16, 60);
             l.v[I8] = sequence(64, 100);
             l.v[P8] = sequence(64, 191);
         }},
        {"a U or V after the name is skipped; the first chroma list is read",
         "INTRA4X4_CHROMAU " + numbers(16, 20, 0) + "\nINTRA4X4_CHROMAV " + numbers(16, 30, 0) + "\n", 0, {},
         [](Lists &l) { l.v[IC4] = sequence(16, 20, 0); }},
        {"first value 0: the default list of its kind",
         "INTRA8X8_LUMA 0\nINTER4X4_CHROMA 0 5 5\nINTRA4X4_LUMA 0", 0, {},
         [](Lists &l) {
             l.v[I8] = as_vector(zelk::cqm_default_8x8_intra);
             l.v[PC4] = as_vector(zelk::cqm_default_4x4_inter);
             l.v[IY4] = as_vector(zelk::cqm_default_4x4_intra);
         }},
        {"comments hide names and numbers",
         "# INTRA4X4_LUMA " + numbers(16, 1) + "\nINTER4X4_LUMA # 99 99 99\n" + numbers(16, 5) + " # 300\n", 0, {},
         [](Lists &l) { l.v[PY4] = sequence(16, 5); }},
        {"a minus sign is skipped like any non-digit", "INTRA4X4_LUMA -3 " + numbers(15, 4) + "\n", 0, {},
         [](Lists &l) { l.v[IY4] = sequence(16, 3); }},
        {"an unknown list name is ignored", "INTRA2X2_LUMA " + numbers(4, 1) + "\n", 0, {}, [](Lists &) {}},
        {"15 values before the next list: the digit of its name completes the count",
         "INTRA4X4_LUMA " + numbers(15, 1) + "\nINTER4X4_LUMA " + numbers(16, 50) + "\n", -1,
         {"not enough coefficients in list 'INTRA4X4_LUMA'\n"},
         [](Lists &l) {
             l.v[IY4] = sequence(15, 1);
             l.v[IY4].push_back(4);  // the 4 of "INTER4X4"
             l.v[PY4] = sequence(16, 50);
         }},
        {"an unknown list name also ends the list before it",
         "INTRA4X4_LUMA " + numbers(15, 1) + "\nINTRA16X16_LUMA 9 9\n", -1,
         {"not enough coefficients in list 'INTRA4X4_LUMA'\n"},
         [](Lists &l) {
             l.v[IY4] = sequence(15, 1);
             l.v[IY4].push_back(16);  // the 16 of "INTRA16X16"
         }},
        {"too few values at the end of the file", "INTER8X8_LUMA " + numbers(63, 2) + "\n", -1,
         {"not enough coefficients in list 'INTER8X8_LUMA'\n"},
         [](Lists &l) {
             l.v[P8] = sequence(63, 2);
             l.v[P8].push_back(16);
         }},
        {"a value above 255", "INTRA4X4_LUMA 5 5 256 " + numbers(13, 5, 0) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"},
         [](Lists &l) { l.v[IY4][0] = l.v[IY4][1] = 5; }},
        {"a 0 after the first value", "INTER4X4_CHROMA 7 0 " + numbers(14, 7, 0) + "\n", -1,
         {"bad coefficient in list 'INTER4X4_CHROMA'\n"}, [](Lists &l) { l.v[PC4][0] = 7; }},
        {"a number too long for any integer", "INTRA4X4_LUMA 99999999999999999999999 " + numbers(15, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n"}, [](Lists &) {}},
        {"every list is parsed after a failure, errors in list order",
         "INTRA4X4_LUMA 300\nINTRA8X8_LUMA " + numbers(64, 10) + "\nINTER8X8_LUMA " + numbers(10, 1) + "\n", -1,
         {"bad coefficient in list 'INTRA4X4_LUMA'\n", "not enough coefficients in list 'INTER8X8_LUMA'\n"},
         [](Lists &l) {
             l.v[I8] = sequence(64, 10);
             for (int i = 0; i < 10; i++)
                 l.v[P8][i] = i + 1;
         }},
    };

    TempDir dir;
    ASSERT_FALSE(dir.dir.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("matrix.cfg");
        std::ofstream(path, std::ios::binary) << c.text;
        Context ctx;
        ctx.h->param.i_cqm = ZELK_CQM_FLAT;
        EXPECT_EQ(zelk::cqm_file_read(ctx.h.get(), path.c_str()), c.result);
        EXPECT_EQ(ctx.log.lines, c.messages);
        EXPECT_EQ(ctx.h->param.i_cqm, ZELK_CQM_CUSTOM);
        Lists expected;
        c.expect(expected);
        Lists got = Lists::of(ctx.h->param);
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(got.v[i], expected.v[i]) << "list " << i;
    }
}

TEST(CqmFile, UnreadableOrEmptyFileIsReported) {
    TempDir dir;
    ASSERT_FALSE(dir.dir.empty());
    std::string empty = dir.file("empty.cfg");
    std::ofstream(empty, std::ios::binary).close();
    for (const std::string &path : {dir.file("missing.cfg"), empty}) {
        Context ctx;
        EXPECT_EQ(zelk::cqm_file_read(ctx.h.get(), path.c_str()), -1);
        EXPECT_EQ(ctx.log.lines, std::vector<std::string>{"can't open file '" + path + "'\n"});
        EXPECT_EQ(ctx.h->param.i_cqm, ZELK_CQM_CUSTOM);
    }
}

TEST(CqmDefaults, RowOrderListsAreTheStandardMatrices) {
    // Row order of the 4x4 defaults; the matrices are symmetric, so the transposed layout of
    // the PPS holds the same bytes.
    const std::vector<int> intra = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
    const std::vector<int> inter = {10, 14, 20, 24, 14, 20, 24, 27, 20, 24, 27, 30, 24, 27, 30, 34};
    EXPECT_EQ(as_vector(zelk::cqm_default_4x4_intra), intra);
    EXPECT_EQ(as_vector(zelk::cqm_default_4x4_inter), inter);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            EXPECT_EQ(zelk::cqm_default_8x8_intra[8 * y + x], zelk::cqm_default_8x8_intra[8 * x + y]);
            EXPECT_EQ(zelk::cqm_default_8x8_inter[8 * y + x], zelk::cqm_default_8x8_inter[8 * x + y]);
        }
    EXPECT_EQ(zelk::cqm_default_8x8_intra[0], 6);
    EXPECT_EQ(zelk::cqm_default_8x8_intra[63], 42);
    EXPECT_EQ(zelk::cqm_default_8x8_inter[1], 13);
}

// Range checks. The multiplier j of a list value w falls as w rises: with w = 1 the 4x4 j
// exceeds 65535 up to QP 16 (QP 16: m = 16 * 8192, j = (m + 1) >> 1 = 65536) and the 8x8 j up
// to QP 13; with w = 255 the smallest j at QP 51 is still 2, so no 8-bit list underflows.
// A list of all 255 therefore passes even at min QP 0, and a list of all 1 fails by overflow at
// low QPs, never by underflow at high ones.
struct RangeCase {
    const char *what;
    std::vector<int> lists_of_value;  // scaling-list indexes set to value
    int value;
    int b_8x8dct;
    int qpmin;
    int lossless;
    int result;
    std::vector<std::string> messages;
};

TEST(QuantTables, RangeChecksFollowTheMultipliers) {
    const std::string overflow = "Quantization overflow.  Your CQM is incompatible with QP < ";
    const std::vector<RangeCase> cases = {
        {"flat lists at every QP", {}, 16, 1, 0, 0, 0, {}},
        {"4x4 intra luma of 1 with min QP 16", {zelk::CQM_4IY}, 1, 1, 16, 0, -1,
         {overflow + "17,\n", "but min QP is set to 16.\n"}},
        {"4x4 intra luma of 1 with min QP 17", {zelk::CQM_4IY}, 1, 1, 17, 0, 0, {}},
        {"4x4 inter luma of 1 with min QP 10", {zelk::CQM_4PY}, 1, 1, 10, 0, -1,
         {overflow + "17,\n", "but min QP is set to 10.\n"}},
        {"4x4 intra chroma of 1 with min QP 16", {zelk::CQM_4IC}, 1, 1, 16, 0, -1,
         {overflow + "17,\n", "but min chroma QP is implied to be 16.\n"}},
        {"4x4 inter chroma of 1 with min QP 17", {zelk::CQM_4PC}, 1, 1, 17, 0, 0, {}},
        {"luma and chroma both overflow: the luma check comes first", {zelk::CQM_4PY, zelk::CQM_4PC}, 1, 1, 0, 0,
         -1, {overflow + "17,\n", "but min QP is set to 0.\n"}},
        {"4x4 list of 2 with min QP 10", {zelk::CQM_4IY}, 2, 1, 10, 0, -1,
         {overflow + "11,\n", "but min QP is set to 10.\n"}},
        {"8x8 intra of 1 with min QP 13", {zelk::CQM_8IY}, 1, 1, 13, 0, -1,
         {overflow + "14,\n", "but min QP is set to 13.\n"}},
        {"8x8 inter of 1 with min QP 14", {zelk::CQM_8PY}, 1, 1, 14, 0, 0, {}},
        {"8x8 of 1 is not checked without the 8x8 transform", {zelk::CQM_8IY, zelk::CQM_8PY}, 1, 0, 0, 0, 0, {}},
        {"every list 255 with min QP 0 and max QP 51: no underflow", {0, 1, 2, 3, 4, 5}, 255, 1, 0, 0, 0, {}},
        {"every list 1 with min QP 17 and max QP 51: no underflow either", {0, 1, 2, 3, 4, 5}, 1, 1, 17, 0, 0, {}},
        {"every list 1 with min QP 16: the luma overflow is the one reported", {0, 1, 2, 3, 4, 5}, 1, 1, 16, 0, -1,
         {overflow + "17,\n", "but min QP is set to 16.\n"}},
        {"lossless: no range check", {0, 1, 2, 3, 4, 5}, 1, 1, 0, 1, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx;
        quant_test::MatrixSet m = quant_test::matrix_set(quant_test::Matrix::flat);
        for (int i : c.lists_of_value) {
            if (i < 4)
                m.m4[i].fill(static_cast<uint8_t>(c.value));
            else
                m.m8[i - 4].fill(static_cast<uint8_t>(c.value));
        }
        ctx.set(m);
        ctx.h->param.analyse.b_8x8dct = c.b_8x8dct;
        ctx.h->param.rc.i_qpmin = c.qpmin;
        ctx.h->param.rc.i_qpmax = 51;
        ctx.h->mb.b_lossless = c.lossless;
        EXPECT_EQ(ctx.build(), c.result);
        EXPECT_EQ(ctx.log.lines, c.messages);
        // After a failed check the tables stay built.
        for (int i = 0; i < 6; i++) {
            EXPECT_NE(ctx.h->quant_mf[i], nullptr);
            EXPECT_NE(ctx.h->dequant_mf[i], nullptr);
        }
    }
}

TEST(QuantTables, ChromaCheckUsesTheChromaQpOfMinQp) {
    // A chroma list of 2 overflows up to QP 10; min QP 11 maps to chroma QP 11 (passes), but
    // a chroma offset that maps QP 11 to 10 fails.
    Context ctx;
    quant_test::MatrixSet m = quant_test::matrix_set(quant_test::Matrix::flat);
    m.m4[zelk::CQM_4PC].fill(2);
    ctx.set(m);
    ctx.h->param.rc.i_qpmin = 11;
    EXPECT_EQ(ctx.build(), 0);
    uint8_t shifted[52];
    for (int q = 0; q < 52; q++)
        shifted[q] = zelk::h264::chroma_qp[q > 0 ? q - 1 : 0];
    ctx.h->chroma_qp_table = shifted;
    EXPECT_EQ(ctx.build(), -1);
    EXPECT_EQ(ctx.log.lines, (std::vector<std::string>{
                                 "Quantization overflow.  Your CQM is incompatible with QP < 11,\n",
                                 "but min chroma QP is implied to be 10.\n"}));
}

TEST(QuantTables, EqualListsShareTablesAndDeadZonesSplitTheBias) {
    Context ctx;
    quant_test::MatrixSet m = quant_test::matrix_set(quant_test::Matrix::jvt);
    m.m4[zelk::CQM_4IC] = m.m4[zelk::CQM_4IY];  // both intra defaults already
    m.m4[zelk::CQM_4PY] = m.m4[zelk::CQM_4IY];  // inter luma as intra
    m.m4[zelk::CQM_4PC][5] = 99;                // inter chroma different
    m.m8[1] = m.m8[0];
    ctx.set(m);
    ctx.h->param.analyse.i_deadzone_intra = 11;  // dead zone 21, as intra chroma
    ctx.h->param.analyse.i_deadzone_inter = 21;  // dead zone 11
    ctx.h->param.rc.i_qpmin = 1;                 // the default 4x4 intra entry 6 overflows at QP 0
    ASSERT_EQ(ctx.build(), 0);
    zelk_encoder *h = ctx.h.get();

    // Same contents: multipliers shared.
    EXPECT_EQ(h->quant_mf[1], h->quant_mf[0]);
    EXPECT_EQ(h->dequant_mf[1], h->dequant_mf[0]);
    EXPECT_EQ(h->unquant_mf[1], h->unquant_mf[0]);
    EXPECT_EQ(h->quant_mf[2], h->quant_mf[0]);
    EXPECT_NE(h->quant_mf[3], h->quant_mf[0]);
    // Bias: shared only with the same dead zone.
    EXPECT_NE(h->quant_bias[1], h->quant_bias[0]);
    EXPECT_EQ(h->quant_bias[2], h->quant_bias[0]);
    EXPECT_NE(h->quant_bias[3], h->quant_bias[1]);
    // 8x8: same contents, different dead zones; never shared with a 4x4 list.
    EXPECT_EQ(h->quant_mf[5], h->quant_mf[4]);
    EXPECT_NE(h->quant_bias[5], h->quant_bias[4]);
    EXPECT_NE(h->quant_mf[4], h->quant_mf[0]);
    // The larger dead zone term gives the larger bias.
    EXPECT_GT(h->quant_bias[0][16 * 30], h->quant_bias[1][16 * 30]);

    zelk::quant_tables_delete(h);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(h->quant_mf[i], nullptr);
        EXPECT_EQ(h->quant_bias[i], nullptr);
        EXPECT_EQ(h->dequant_mf[i], nullptr);
        EXPECT_EQ(h->unquant_mf[i], nullptr);
    }
}

// Bias: the dead zone's share of the step, never more than half of it.
TEST(QuantTables, BiasIsTheDeadZoneShareOfTheStep) {
    for (auto kind : {quant_test::Matrix::flat, quant_test::Matrix::jvt, quant_test::Matrix::custom}) {
        Context ctx;
        ctx.set(quant_test::matrix_set(kind));
        ctx.h->param.analyse.i_deadzone_intra = 0;
        ctx.h->param.analyse.i_deadzone_inter = 32;
        const int qpmin = kind == quant_test::Matrix::jvt ? 1 : 0;  // JVT overflows at QP 0
        ctx.h->param.rc.i_qpmin = qpmin;
        ASSERT_EQ(ctx.build(), 0);
        const int dz[6] = {32, 0, 21, 11, 32, 0};
        for (int i = 0; i < 6; i++) {
            int n = i < 4 ? 16 : 64;
            for (int k = qpmin * n; k < 52 * n; k++) {
                int64_t j = ctx.h->quant_mf[i][k], f = ctx.h->quant_bias[i][k];
                ASSERT_LE(f * j, 32768) << i << " " << k;
                // f * j / 1024 is the dead zone term dz to within one j step of f.
                EXPECT_NEAR(static_cast<double>(f * j) / 1024, dz[i], j / 1024.0) << i << " " << k;
            }
        }
    }
}

}  // namespace

// Running out of memory at any table leaves nothing half-built: -1, every slot empty or
// released by delete (the sanitizer build reports a leak or a double release otherwise).
TEST(QuantTables, AllocationFailureAtEveryTableIsReported) {
    for (auto kind : {quant_test::Matrix::flat, quant_test::Matrix::custom}) {
        int allocations = 0;
        for (int n = 0;; n++) {
            quant_test::Context ctx;
            ctx.set(quant_test::matrix_set(kind));
            ctx.h->param.rc.i_qpmin = 17;
            zelk::mem_fail_after(n);
            testing::internal::CaptureStderr();
            int rc = ctx.build();
            testing::internal::GetCapturedStderr();
            zelk::mem_fail_after(-1);
            if (rc == 0) {
                allocations = n;
                break;
            }
            EXPECT_EQ(rc, -1) << "failure after " << n << " allocations";
            ASSERT_LT(n, 1000) << "the tables never finished building";
        }
        EXPECT_GT(allocations, 0);
    }
}
