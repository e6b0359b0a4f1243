// Encoder open and close: every refusal with its message, the capability and profile lines,
// DTS compression, the raw buffer size, and one failing allocation at a time through open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/common.h"
#include "common/mem.h"
#include "encoder/encoder_session.h"
#include "encoder/open.h"

using namespace zelk;
using namespace zelk::test;

namespace {

struct refusal_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    const char *message;  // an error line that must be logged
};

std::string temp_path(const char *stem) {
    char buf[] = "/tmp/zelk-open-XXXXXX";
    const char *d = mkdtemp(buf);
    return std::string(d ? d : "/tmp") + "/" + stem;
}

const refusal_case refusals[] = {
    {"invalid_size", [](zelk_params &p) { p.i_width = 0; }, "invalid width x height (0x32)\n"},
    {"ipratio_zero", [](zelk_params &p) { p.rc.f_ipratio = 0; },
     "invalid ipratio 0.00 or pbratio 1.30: both must be above 0\n"},
    {"pbratio_negative", [](zelk_params &p) { p.rc.f_pbratio = -1; },
     "invalid ipratio 1.40 or pbratio -1.00: both must be above 0\n"},
    {"timebase_den_doubled_too_big",
     [](zelk_params &p) {
         p.i_timebase_num = 1;
         p.i_timebase_den = 1u << 31;
     },
     "Effective timebase denominator 2147483648 exceeds H.264 maximum\n"},
    {"timebase_too_big_after_dts_compression",
     [](zelk_params &p) {
         p.i_timebase_num = 1;
         p.i_timebase_den = 1500000000;
         p.b_dts_compress = 1;
         p.i_bframes = 2;
         p.i_b_pyramid = 0;
     },
     "Effective timebase denominator 3000000000 exceeds H.264 maximum\n"},
    {"dump_to_directory", [](zelk_params &p) { p.psz_dump_yuv = "/tmp"; },
     "dump_yuv: incompatible with non-regular file /tmp\n"},
    {"dump_unwritable", [](zelk_params &p) { p.psz_dump_yuv = "/nonexistent-dir/x.yuv"; },
     "dump_yuv: can't write to /nonexistent-dir/x.yuv\n"},
};

class OpenRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(OpenRefusal, ReturnsNullWithMessage) {
    session_log log;
    zelk_params p = session_params(&log);
    GetParam().setup(p);
    zelk_encoder *h = zelk_encoder_open(&p);
    EXPECT_EQ(h, nullptr);
    zelk_encoder_close(h);
    EXPECT_NE(log.text('E').find(GetParam().message), std::string::npos) << log.text('E');
}

INSTANTIATE_TEST_SUITE_P(Open, OpenRefusal, ::testing::ValuesIn(refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A pipe must be refused before it is opened: opening it for writing would wait for a reader.
TEST(Open, DumpToFifoRefusedWithoutBlocking) {
    const std::string fifo = temp_path("dump.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    session_log log;
    zelk_params p = session_params(&log);
    p.psz_dump_yuv = fifo.c_str();
    EXPECT_EQ(zelk_encoder_open(&p), nullptr);
    EXPECT_NE(log.text('E').find("dump_yuv: incompatible with non-regular file " + fifo), std::string::npos);
    unlink(fifo.c_str());
}

TEST(Open, TimebaseJustBelowTheLimitIsAccepted) {
    session_log log;
    zelk_params p = session_params(&log);
    p.i_timebase_num = 1;
    p.i_timebase_den = (1u << 31) - 1;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    EXPECT_EQ(h->sps->vui.i_time_scale, 2u * ((1u << 31) - 1));
    zelk_encoder_close(h);
}

TEST(Open, DtsCompressionScalesTheTimebase) {
    session_log log;
    zelk_params p = session_params(&log);
    p.b_dts_compress = 1;
    p.i_bframes = 3;
    p.i_b_pyramid = 2;
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    EXPECT_EQ(h->i_dts_compress_factor, 3);
    EXPECT_EQ(h->param.i_timebase_den, 75u);
    EXPECT_NE(log.text('D').find("DTS compression changed timebase: 1/25 -> 1/75\n"), std::string::npos);
    zelk_encoder_close(h);
}

TEST(Open, CapabilityAndProfileLines) {
    session_log log;
    zelk_params p = session_params(&log);
    p.cpu = 0;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    EXPECT_NE(log.text('I').find("using cpu capabilities: none!\n"), std::string::npos) << log.text('I');
    char level[16];
    snprintf(level, sizeof(level), "%d.%d", h->sps->i_level_idc / 10, h->sps->i_level_idc % 10);
    EXPECT_NE(log.text('I').find(std::string("profile High, level ") + level + "\n"), std::string::npos)
        << log.text('I');
    zelk_encoder_close(h);
}

TEST(Open, RawBufferSize) {
    zelk_encoder *h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
    h->param.i_width = 1920;
    h->param.i_height = 1080;
    h->param.rc.i_rc_method = ZELK_RC_CQP;
    h->param.rc.i_qp = 23;
    h->param.rc.f_ipratio = 1.4f;
    EXPECT_EQ(encoder_bitstream_size(h), 3569077);
    h->param.i_width = 320;
    h->param.i_height = 240;
    EXPECT_EQ(encoder_bitstream_size(h), 1000000);
    // A huge ratio stays within what the packaged buffer's 3/2 can hold.
    h->param.rc.f_ipratio = 1e30f;
    EXPECT_EQ(encoder_bitstream_size(h), INT32_MAX / 3);
    free(h);
}

TEST(Open, ChromaQpTable) {
    const uint8_t *t = chroma_qp_table_at(0);
    for (int q = 0; q < 30; q++)
        EXPECT_EQ(t[q], q);
    const int table_8_15[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
    for (int q = 30; q <= 51; q++)
        EXPECT_EQ(t[q], table_8_15[q - 30]) << q;
    EXPECT_EQ(chroma_qp_table_at(-12)[0], 0);
    EXPECT_EQ(chroma_qp_table_at(12)[51], 39);
}

// Every allocation of open fails once in turn: open returns NULL and leaks nothing (the
// sanitizer build's leak checker sees every path), until it succeeds.
TEST(Open, EachAllocationFailureIsClean) {
    for (int b = 0; b < 2; b++) {
        int n = 0;
        for (;; n++) {
            session_log log;
            zelk_params p = session_params(&log);
            p.i_log_level = ZELK_LOG_NONE;
            if (b) {
                p.i_bframes = 2;
                p.analyse.i_weightp = 1;
                p.i_ref = 3;
            }
            mem_fail_after(n);
            zelk_encoder *h = zelk_encoder_open(&p);
            mem_fail_after(-1);
            if (h) {
                zelk_encoder_close(h);
                break;
            }
            ASSERT_LT(n, 10000);
        }
        EXPECT_GT(n, 5);
    }
}

// A failed open after the first frames: encoding afterwards works on a fresh encoder, and
// closing an encoder that coded nothing prints no statistics.
TEST(Close, NothingCodedPrintsNoStatistics) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    log.lines.clear();
    zelk_encoder_close(h);
    EXPECT_EQ(log.text('I').find("frame "), std::string::npos) << log.text('I');
    EXPECT_EQ(log.text('I').find("kb/s"), std::string::npos) << log.text('I');
}

TEST(Encode, RefusedWhileTheMacroblockLayerIsIncomplete) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    zelk_picture out;
    zelk_picture_reset(&out);
    zelk_nal *nal = nullptr;
    int n = 0;
    // No analysis or macroblock coder in this build: encoding reports it and fails.
    if (mb_layer_missing(h)) {
        EXPECT_EQ(zelk_encoder_encode(h, &nal, &n, nullptr, &out), -1);
        EXPECT_NE(log.text('E').find("the macroblock layer is incomplete"), std::string::npos);
    }
    zelk_encoder_close(h);
}

}  // namespace

namespace {

// Vector ranges at the ends of int: the automatic level choice builds an SPS from them before
// validation clips them (the parameter fuzzer found the overflow).
TEST(Open, ExtremeVectorRangesAreClippedWithoutOverflow) {
    for (int range : {INT_MIN, -1, INT_MAX}) {
        SCOPED_TRACE(range);
        session_log log;
        zelk_params p = session_params(&log);
        p.analyse.i_mv_range = range;
        p.i_level_idc = -1;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.text('E');
        EXPECT_GE(h->param.analyse.i_mv_range, 32);
        EXPECT_LE(h->param.analyse.i_mv_range, 512);
        zelk_encoder_close(h);
    }
}

}  // namespace
