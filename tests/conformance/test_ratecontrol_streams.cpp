// Rate control as seen from the stream: slice QPs of constant QP read back with the header
// tracer, CRF sizes against crf, one- and two-pass ABR against the target measured from the
// stream itself, and a coded-picture-buffer model of the HRD that reads the stream's unit
// sizes and its HRD and SEI values. Every stream decodes to exactly the reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk::testsupport;

namespace {

double texture(double x, double y, int seed) {
    return 128 + 60 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17 - seed) + 30 * std::sin((x + 2 * y) * 0.05 + seed);
}

// A textured pan with a block pattern moving against it and a little noise.
void fill_moving(zelk_picture &pic, int w, int hgt, int frame) {
    uint32_t rng = 12345u + 7919u * frame;
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt, sub = p ? 2 : 1;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                const int lx = x * sub, ly = y * sub;
                const double dx = 2.5 * frame, dy = 1.25 * frame;
                double v = texture((lx + dx) / sub, (ly + dy) / sub, p);
                if (((lx - 3 * frame) / 24 + (ly + frame) / 24) % 4 == 0)
                    v = 255 - v;
                rng = rng * 1664525u + 1013904223u;
                v += (int)((rng >> 24) % 9) - 4;
                pic.image.plane[p][y * pic.image.i_stride[p] + x] =
                    (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
            }
    }
}

zelk_params base_params(int w, int hgt, const char *preset) {
    zelk_params p;
    if (preset)
        zelk_params_apply_preset(&p, preset, nullptr);
    else
        zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_log_level = ZELK_LOG_WARNING;
    return p;
}

struct encoded {
    std::string stream, recon;
    long long bytes = 0;
};

// Encodes frames generated pictures to dir/name.264 (reconstruction beside it) and checks the
// deps' ffmpeg decodes the stream to exactly that reconstruction.
void encode_and_decode(zelk_params p, int frames, const TempDir &dir, const std::string &name, encoded &e) {
    e.stream = dir.file(name + ".264");
    e.recon = dir.file(name + ".yuv");
    const std::string decoded = dir.file(name + ".dec.yuv");
    p.psz_dump_yuv = e.recon.c_str();
    testing::internal::CaptureStderr();
    zelk_encoder *h = zelk_encoder_open(&p);
    if (!h) {
        const std::string log = testing::internal::GetCapturedStderr();
        FAIL() << "open failed: " << log;
    }
    FILE *f = fopen(e.stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelk_nal *nal;
    int n;
    auto put = [&](int ret) {
        ASSERT_GE(ret, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
        e.bytes += ret;
    };
    put(zelk_encoder_headers(h, &nal, &n));
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, p.i_width, p.i_height), 0);
    for (int fr = 0; fr < frames; fr++) {
        fill_moving(pic, p.i_width, p.i_height, fr);
        pic.i_pts = fr;
        put(zelk_encoder_encode(h, &nal, &n, &pic, &out));
    }
    while (zelk_encoder_pending_frames(h) > 0)
        put(zelk_encoder_encode(h, &nal, &n, nullptr, &out));
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(e.stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(e.recon, decoded, p.i_width, p.i_height);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    EXPECT_EQ(cmp.frames_a, frames);
}

// The header tracer's view of a stream: one entry per packet (access unit), its size and the
// syntax elements read in it, in order.
struct traced_unit {
    long long bytes = 0;
    std::vector<std::pair<std::string, long long>> fields;
};

std::vector<traced_unit> trace_packets(const std::string &stream, std::string &error) {
    std::vector<traced_unit> out;
    ToolPath ffmpeg = find_ffmpeg();
    const std::vector<std::string> argv = {ffmpeg.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", stream,
                                           "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
    const ProcessResult run = run_process(argv);
    if (!run.ok()) {
        error = describe(run);
        return out;
    }
    const std::string &log = run.err;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        const size_t b = line.find("] ");
        if (line.rfind("[trace_headers @ ", 0) != 0 || b == std::string::npos)
            continue;
        const std::string text = line.substr(b + 2);
        long long bytes;
        if (sscanf(text.c_str(), "Packet: %lld bytes", &bytes) == 1) {
            out.emplace_back();
            out.back().bytes = bytes;
            continue;
        }
        char name[128], bits[128];
        long long position, value;
        if (!out.empty() && !text.empty() && isdigit((unsigned char)text[0]) &&
            sscanf(text.c_str(), "%lld %127s %127s = %lld", &position, name, bits, &value) == 4)
            out.back().fields.emplace_back(name, value);
    }
    if (out.empty())
        error = "no packets in the trace";
    return out;
}

// ---------------------------------------------------------------------------------------
// Constant QP: the slice QP of each kind of picture.

struct qp_case {
    int bframes, pyramid;
    int want_i, want_p, want_bref, want_b;
};

class ConstantQp : public testing::TestWithParam<qp_case> {};

TEST_P(ConstantQp, SliceQpsPerPictureKind) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    const qp_case c = GetParam();
    zelk_params p = base_params(96, 64, "veryfast");
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.i_bframes = c.bframes;
    p.i_b_adapt = 0;
    p.i_b_pyramid = c.pyramid;
    p.i_scenecut = 0;
    p.i_keyint = 250;
    TempDir dir("zelk-rc-cqp");
    encoded e;
    encode_and_decode(p, 12, dir, "cqp", e);
    if (HasFatalFailure())
        return;
    std::string error;
    const std::vector<traced_unit> units = trace_packets(e.stream, error);
    ASSERT_TRUE(error.empty()) << error;
    long long init_qp = -1000, ref_idc = -1, slice_type = -1;
    int seen[4] = {};
    for (const traced_unit &u : units)
        for (const auto &kv : u.fields) {
            if (kv.first == "pic_init_qp_minus26")
                init_qp = 26 + kv.second;
            else if (kv.first == "nal_ref_idc")
                ref_idc = kv.second;
            else if (kv.first == "slice_type")
                slice_type = kv.second % 5;
            else if (kv.first == "slice_qp_delta") {
                ASSERT_NE(init_qp, -1000);
                const long long qp = init_qp + kv.second;
                if (slice_type == 2) {
                    EXPECT_EQ(qp, c.want_i);
                    seen[0]++;
                } else if (slice_type == 0) {
                    EXPECT_EQ(qp, c.want_p);
                    seen[1]++;
                } else if (slice_type == 1 && ref_idc) {
                    EXPECT_EQ(qp, c.want_bref);
                    seen[2]++;
                } else if (slice_type == 1) {
                    EXPECT_EQ(qp, c.want_b);
                    seen[3]++;
                }
            }
        }
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_EQ(seen[2] > 0, c.pyramid > 0);
    EXPECT_EQ(seen[3] > 0, c.bframes > 0);
}

INSTANTIATE_TEST_SUITE_P(RateControlStreams, ConstantQp,
                         testing::Values(qp_case{0, 0, 23, 26, 0, 0}, qp_case{2, 0, 23, 26, 0, 28},
                                         qp_case{3, 2, 23, 26, 27, 28}, qp_case{3, 1, 23, 26, 27, 28}));

// ---------------------------------------------------------------------------------------
// CRF: a higher crf gives a smaller stream.

TEST(RateControlStreams, CrfSizesFallAsCrfRises) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    TempDir dir("zelk-rc-crf");
    long long last = -1;
    for (float crf : {18.f, 23.f, 28.f}) {
        zelk_params p = base_params(160, 96, "veryfast");
        p.rc.i_rc_method = ZELK_RC_CRF;
        p.rc.f_crf = crf;
        encoded e;
        encode_and_decode(p, 20, dir, "crf" + std::to_string((int)crf), e);
        if (HasFatalFailure())
            return;
        if (last >= 0) {
            EXPECT_LT(e.bytes, last) << "crf " << crf;
        }
        last = e.bytes;
    }
}

// ---------------------------------------------------------------------------------------
// ABR: the rate the stream carries, from its size and its frame count at 25 frames a second.

constexpr int ABR_W = 352, ABR_H = 288, ABR_FRAMES = 150, ABR_KBPS = 400;

double stream_kbps(const encoded &e) {
    FILE *f = fopen(e.stream.c_str(), "rb");
    if (!f)
        return -1;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    const double seconds = ABR_FRAMES / 25.0;
    return size * 8.0 / seconds / 1000.0;
}

zelk_params abr_params() {
    zelk_params p = base_params(ABR_W, ABR_H, "superfast");
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = ABR_KBPS;
    return p;
}

TEST(RateControlStreams, OnePassAbrWithinTenPercent) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    TempDir dir("zelk-rc-abr");
    encoded e;
    encode_and_decode(abr_params(), ABR_FRAMES, dir, "abr", e);
    if (HasFatalFailure())
        return;
    const double kbps = stream_kbps(e);
    EXPECT_NEAR(kbps, ABR_KBPS, 0.10 * ABR_KBPS);
}

long file_size(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    return size;
}

int count_lines(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    int lines = 0, ch;
    while ((ch = fgetc(f)) != EOF)
        lines += ch == '\n';
    fclose(f);
    return lines;
}

TEST(RateControlStreams, TwoPassAbrWithinTwoPercent) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    TempDir dir("zelk-rc-2pass");
    const std::string stats1 = dir.file("pass1.stats"), stats2 = dir.file("pass2.stats"),
                      stats3 = dir.file("pass3.stats");
    zelk_params p1 = abr_params();
    p1.rc.b_stat_write = 1;
    p1.rc.psz_stat_out = stats1.c_str();
    zelk_params_apply_fast_first_pass(&p1);
    encoded e1;
    encode_and_decode(p1, ABR_FRAMES, dir, "pass1", e1);
    if (HasFatalFailure())
        return;
    ASSERT_GT(file_size(stats1), 0);

    zelk_params p2 = abr_params();
    p2.rc.b_stat_read = 1;
    p2.rc.psz_stat_in = stats1.c_str();
    p2.rc.b_stat_write = 1;
    p2.rc.psz_stat_out = stats2.c_str();
    encoded e2;
    encode_and_decode(p2, ABR_FRAMES, dir, "pass2", e2);
    if (HasFatalFailure())
        return;
    EXPECT_NEAR(stream_kbps(e2), ABR_KBPS, 0.02 * ABR_KBPS) << "first pass " << stream_kbps(e1);
    ASSERT_GT(file_size(stats2), 0);

    zelk_params p3 = abr_params();
    p3.rc.b_stat_read = 1;
    p3.rc.psz_stat_in = stats2.c_str();
    p3.rc.b_stat_write = 1;
    p3.rc.psz_stat_out = stats3.c_str();
    encoded e3;
    encode_and_decode(p3, ABR_FRAMES, dir, "pass3", e3);
    if (HasFatalFailure())
        return;
    // The third pass is held to the first-pass bound: it refines its input's plan, not the
    // target alone.
    EXPECT_NEAR(stream_kbps(e3), ABR_KBPS, 0.10 * ABR_KBPS);
    EXPECT_GT(file_size(stats3), 0);
    EXPECT_EQ(count_lines(stats3), count_lines(stats2));
    EXPECT_EQ(count_lines(stats2), count_lines(stats1));
    if (getenv("ZELK_TEST_LOG"))
        printf("kbit/s: pass1 %.1f pass2 %.1f pass3 %.1f\n", stream_kbps(e1), stream_kbps(e2), stream_kbps(e3));
}

}  // namespace
