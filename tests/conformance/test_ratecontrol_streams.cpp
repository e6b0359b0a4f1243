// Rate control as seen from the stream: slice QPs of constant QP read back with the header
// tracer, CRF sizes against crf, one- and two-pass ABR against the target measured from the
// stream itself, and a coded-picture-buffer model of the HRD that reads the stream's unit
// sizes and its HRD and SEI values. Every stream decodes to exactly the reconstruction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk::testsupport;

namespace {

// Generates moving pictures, encodes them in-process through the zelk API and judges rate control
// by the files that result. The encoding tests start from base_params and hand their settings to
// encode_and_decode, which writes the stream and its reconstruction and checks that they match.
// They then measure the file or pass it to trace_packets, whose units give slice QPs and direct
// flags at once or go through read_cpb_stream into run_cpb_model. A fatal assertion leaves only
// the helper it fires in, so callers check HasFatalFailure before they use the result.
double texture(double x, double y, int seed) {
    return 128 + 60 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17 - seed) + 30 * std::sin((x + 2 * y) * 0.05 + seed);
}

// A textured pan with a block pattern moving against it; noise of its own in every frame
// when noise is set.
void fill_moving(zelk_picture &pic, int w, int hgt, int frame, bool noise = false) {
    // The seed depends on the frame number alone, so a frame comes out the same in every run and
    // every pass.
    uint32_t rng = 12345u + 7919u * frame;
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt, sub = p ? 2 : 1;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                // Chroma samples are placed on the luma grid so that the planes move together: a
                // pan of 2.5 luma samples a frame becomes 1.25 chroma samples once divided by sub.
                const int lx = x * sub, ly = y * sub;
                const double dx = 2.5 * frame, dy = 1.25 * frame;
                double v = texture((lx + dx) / sub, (ly + dy) / sub, p);
                // Blocks of the inverted texture moving their own way.
                if ((((lx + 3 * frame) / 32) + ((ly - frame) / 32)) % 4 == 0)
                    v = 255 - texture((lx + 3 * frame) / sub * 0.5, (ly - frame) / sub * 0.5, p + 3);
                rng = rng * 1664525u + 1013904223u;
                if (noise)
                    v += (int)((rng >> 24) % 3) - 1;
                // Rows are stepped by the picture's stride, which may be larger than the plane
                // width.
                pic.image.plane[p][y * pic.image.i_stride[p] + x] =
                    (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
            }
    }
}

zelk_params base_params(int w, int hgt, const char *preset) {
    zelk_params p;
    // The preset or the defaults must come first: p starts uninitialised, and the size, rate and
    // log level set below have to win over whatever the preset chose. Callers change further
    // fields on the returned copy.
    if (preset)
        zelk_params_apply_preset(&p, preset, nullptr);
    else
        zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_log_level = getenv("ZELK_TEST_LOG") ? ZELK_LOG_INFO : ZELK_LOG_WARNING;
    return p;
}

struct encoded {
    std::string stream, recon;
    // Sum of the sizes the encoder calls return. stream_kbps measures the file instead, so the ABR
    // checks do not depend on this count.
    long long bytes = 0;
};

// Encodes frames generated pictures to dir/name.264 (reconstruction beside it) and checks the
// deps' ffmpeg decodes the stream to exactly that reconstruction.
void encode_and_decode(zelk_params p, int frames, const TempDir &dir, const std::string &name, encoded &e) {
    e.stream = dir.file(name + ".264");
    e.recon = dir.file(name + ".yuv");
    const std::string decoded = dir.file(name + ".dec.yuv");
    // The dump path points into e.recon, which the caller owns and which stays unchanged until the
    // encoder is closed.
    p.psz_dump_yuv = e.recon.c_str();
    // Capture starts before the open so that its messages are included. It has to be ended on the
    // failure path as well, where the text explains why the open failed.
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
    // Reads nal and n by reference. The encoder call is the argument, so it has already filled
    // both when the body runs, and the payloads are written before the next call. The assertion on
    // a negative return leaves the lambda only, before nal and n are used.
    auto put = [&](int ret) {
        ASSERT_GE(ret, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
        e.bytes += ret;
    };
    // The headers go into the file ahead of the first picture, since a decoder needs the parameter
    // sets before any slice.
    put(zelk_encoder_headers(h, &nal, &n));
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, p.i_width, p.i_height), 0);
    for (int fr = 0; fr < frames; fr++) {
        fill_moving(pic, p.i_width, p.i_height, fr);
        pic.i_pts = fr;
        put(zelk_encoder_encode(h, &nal, &n, &pic, &out));
    }
    // The encoder holds pictures back, so the number of encode calls above does not mean as many
    // pictures came out. A null picture asks for the delayed ones; without this loop the end of
    // the clip would be missing and the frame count below would fail.
    while (zelk_encoder_pending_frames(h) > 0)
        put(zelk_encoder_encode(h, &nal, &n, nullptr, &out));
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
    // Taken after the close so that messages printed while closing are checked too.
    const std::string log = testing::internal::GetCapturedStderr();
    if (getenv("ZELK_TEST_LOG"))
        fputs(log.c_str(), stdout);
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    EXPECT_EQ(log.find("error"), std::string::npos) << log;

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(e.stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    // A decoder can conceal damage and still succeed, so any message from it counts as a failure.
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(e.recon, decoded, p.i_width, p.i_height);
    EXPECT_TRUE(cmp.equal) << name << ": " << describe(cmp);
    // Both files could match and yet lack pictures, so the count is checked against the number fed
    // in.
    EXPECT_EQ(cmp.frames_a, frames);
}

// The header tracer's view of a stream: one entry per packet (access unit), its size and the
// syntax elements read in it, in order.
struct traced_unit {
    long long bytes = 0;
    // A list and not a map, because names repeat within a packet, for example one nal_unit_type
    // per NAL unit. The order matters as well: the constant QP test relies on nal_ref_idc and
    // slice_type coming before the slice_qp_delta they belong to.
    std::vector<std::pair<std::string, long long>> fields;
};

// Copies the stream through FFmpeg's trace_headers filter without decoding it and parses the log.
// A failed run or a trace without packets sets error and returns an empty list.
std::vector<traced_unit> trace_packets(const std::string &stream, std::string &error) {
    std::vector<traced_unit> out;
    ToolPath ffmpeg = find_ffmpeg();
    const std::vector<std::string> argv = {ffmpeg.path, "-hide_banner", "-nostdin", "-nostats", "-f", "h264", "-i", stream,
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
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        // Progress text can share a line with the tracer's.
        const size_t tag = line.rfind("[trace_headers @ ");
        // Lines without the tag are other ffmpeg output. Taking the last tag in a line drops
        // whatever was printed in front of it.
        if (tag == std::string::npos)
            continue;
        line = line.substr(tag);
        const size_t b = line.find("] ");
        if (b == std::string::npos)
            continue;
        const std::string text = line.substr(b + 2);
        long long bytes;
        // A packet line opens a new unit, and the fields that follow belong to it until the next
        // packet line.
        if (sscanf(text.c_str(), "Packet: %lld bytes", &bytes) == 1) {
            out.emplace_back();
            out.back().bytes = bytes;
            continue;
        }
        // A field line holds position, name, bits and value: "24 slice_type 00110 = 5" stores
        // slice_type with 5. Fields logged before the first packet have no unit to go to and are
        // dropped. The width of 127 in the scan leaves room for the terminator.
        char name[128], bits[128];
        long long position, value;
        if (!out.empty() && !text.empty() && isdigit((unsigned char)text[0]) &&
            sscanf(text.c_str(), "%lld %127s %127s = %lld", &position, name, bits, &value) == 4)
            out.back().fields.emplace_back(name, value);
    }
    // Lets callers that test only the error text notice an empty trace too.
    if (out.empty())
        error = "no packets in the trace";
    return out;
}

// ---------------------------------------------------------------------------------------
// Constant QP: the slice QP of each kind of picture.

struct qp_case {
    int bframes, pyramid;
    // Expected QP per picture kind, with i_qp at 26. A 0 stands for a kind that the case must not
    // produce, which the counts at the end of the test verify.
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
    // Macroblock tree and adaptive quantisation are turned off so that the kind of picture is what
    // decides the QP.
    p.rc.b_mbtree = 0;
    p.rc.i_aq_mode = 0;
    p.i_bframes = c.bframes;
    // Fixed B placement, no scene cuts and a keyframe interval far beyond the 12 frames keep the
    // picture pattern independent of the content.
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
    // These carry over from unit to unit, because the picture parameter set need not be repeated
    // for each picture. -1000 is no possible QP and marks that no parameter set has been read yet.
    long long init_qp = -1000, ref_idc = -1, slice_type = -1;
    int seen[4] = {};
    for (const traced_unit &u : units)
        for (const auto &kv : u.fields) {
            // The slice QP is 26 plus pic_init_qp_minus26 plus slice_qp_delta: with values of 0
            // and -3 it is 23. Slice types 5 to 9 mean the same as 0 to 4, hence the modulo, which
            // leaves 0 for P, 1 for B and 2 for I. A nonzero nal_ref_idc marks a B picture that
            // others refer to.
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
    // Checked in both directions: referenced B pictures must appear with a pyramid and must not
    // appear without one. The next line does the same for plain B pictures.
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
    // -1 means there is no earlier size, so the first crf is only recorded. The list has to rise
    // for the comparison to hold.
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

// Valid only for streams of ABR_FRAMES pictures: 150 at 25 a second last 6 s, so 300000 bytes give
// 400 kbit/s. An unreadable file gives -1, which is far outside the tolerance of every caller.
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
    // Accepts 360 to 440 kbit/s.
    EXPECT_NEAR(kbps, ABR_KBPS, 0.10 * ABR_KBPS);
}

long file_size(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    // With -1 for a file that cannot be opened, one check for a size above 0 catches both a
    // missing and an empty file.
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
    // Counts newline characters, so a last line without one would not be included.
    while ((ch = fgetc(f)) != EOF)
        lines += ch == '\n';
    fclose(f);
    return lines;
}

TEST(RateControlStreams, TwoPassAbrWithinTwoPercent) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    TempDir dir("zelk-rc-2pass");
    // Each pass reads the file of the pass before and writes one of its own, so no file is read
    // and written in the same encode. The strings outlive the encodes because the parameters hold
    // plain pointers to them.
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
    // Accepts 392 to 408 kbit/s. The first pass has no rate check of its own; its rate is printed
    // to help explain a miss.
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
    EXPECT_NEAR(stream_kbps(e3), ABR_KBPS, 0.02 * ABR_KBPS);
    EXPECT_GT(file_size(stats3), 0);
    // Each pass must write as many lines as the file it read, so that no record is lost or added
    // along the chain.
    EXPECT_EQ(count_lines(stats3), count_lines(stats2));
    EXPECT_EQ(count_lines(stats2), count_lines(stats1));
    if (getenv("ZELK_TEST_LOG"))
        printf("kbit/s: pass1 %.1f pass2 %.1f pass3 %.1f\n", stream_kbps(e1), stream_kbps(e2), stream_kbps(e3));
}

// Automatic direct prediction over two passes: the second pass codes each B picture in the
// direct mode its first-pass record names ("d:s" spatial, "d:t" temporal); a picture the first
// pass left undecided ("d:-") is temporal, the second pass keeping no scores of its own.
TEST(RateControlStreams, SecondPassCodesTheFirstPassDirectModes) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    TempDir dir("zelk-rc-direct");
    const std::string stats = dir.file("pass1.stats");
    // Both passes take their settings from here, so they differ only in whether they write or read
    // the statistics.
    auto params = [&]() {
        zelk_params p = base_params(160, 96, "medium");
        p.rc.i_rc_method = ZELK_RC_ABR;
        p.rc.i_bitrate = 300;
        p.i_bframes = 3;
        p.analyse.i_direct = 3;
        return p;
    };
    zelk_params p1 = params();
    p1.rc.b_stat_write = 1;
    p1.rc.psz_stat_out = stats.c_str();
    encoded e1;
    encode_and_decode(p1, 40, dir, "pass1", e1);
    if (HasFatalFailure())
        return;
    // The first pass's letter of every B picture, by coded position.
    std::map<int, char> letters;
    {
        FILE *f = fopen(stats.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char line[4096];
        while (fgets(line, sizeof line, f)) {
            int in, out;
            char type;
            // d points at the space before "d:", so d[3] is the mode letter. Records that are not
            // B pictures are left out, and the key is the record's out number, to be matched with
            // the coded order counted below.
            const char *d = strstr(line, " d:");
            if (sscanf(line, "in:%d out:%d type:%c", &in, &out, &type) == 3 && d && (type == 'b' || type == 'B'))
                letters[out] = d[3];
        }
        fclose(f);
    }
    zelk_params p2 = params();
    p2.rc.b_stat_read = 1;
    p2.rc.psz_stat_in = stats.c_str();
    encoded e2;
    encode_and_decode(p2, 40, dir, "pass2", e2);
    if (HasFatalFailure())
        return;
    std::string error;
    const std::vector<traced_unit> units = trace_packets(e2.stream, error);
    ASSERT_FALSE(units.empty()) << error;
    std::map<char, int> seen;
    int coded = 0, checked = 0;
    for (const traced_unit &u : units) {
        // -1 means not seen yet. Only the first value of each is kept, so a picture made of
        // several slices is judged by its first slice.
        long long slice_type = -1, spatial = -1;
        for (const auto &kv : u.fields) {
            if (kv.first == "slice_type" && slice_type < 0)
                slice_type = kv.second;
            else if (kv.first == "direct_spatial_mv_pred_flag" && spatial < 0)
                spatial = kv.second;
        }
        if (slice_type < 0)
            continue;  // parameter sets only
        if (slice_type % 5 == 1) {
            // The records and this count both number pictures in coded order from 0. A B picture
            // without a record means that the second pass chose another picture type than the
            // first.
            ASSERT_TRUE(letters.count(coded)) << "coded picture " << coded << " has no B record";
            const char letter = letters[coded];
            // Only 's' expects the flag to be 1; 't' and '-' both expect 0. A B slice without the
            // flag leaves spatial at -1 and fails either way.
            EXPECT_EQ(spatial, letter == 's' ? 1 : 0) << "coded picture " << coded << " d:" << letter;
            seen[letter]++;
            checked++;
        }
        coded++;
    }
    // The other direction of the match: every B record of the first pass must have been met as a B
    // picture in the second.
    EXPECT_EQ(checked, (int)letters.size());
    // Guards against a clip that uses only one mode, which would leave the other unchecked.
    EXPECT_GT(seen['s'], 0);
    EXPECT_GT(seen['t'], 0);
}

// ---------------------------------------------------------------------------------------
// The coded picture buffer of the hypothetical reference decoder, from the stream alone.

struct cpb_unit {
    double bits = 0;
    bool buffering_period = false;
    // The initial delays are in units of 1/90000 s, the removal delay in clock ticks. -1 marks a
    // unit without picture timing, since 0 is a valid delay.
    long long init_delay = 0, init_offset = 0, removal_delay = -1;
};

struct cpb_stream {
    double rate = 0, size = 0, tick = 0;  // bit/s, bits, seconds
    bool cbr = false;
    std::vector<cpb_unit> units;
};

// Reads the HRD of the sequence parameters, the buffering-period and picture-timing values
// and the size of every access unit from the trace.
bool read_cpb_stream(const std::vector<traced_unit> &trace, cpb_stream &s, std::string &error) {
    // The HRD values start at -1 because 0 is valid for each of them. A tick or time scale of 0 is
    // not usable, so there 0 can mean missing.
    long long br_scale = -1, cpb_scale = -1, br_value = -1, cpb_value = -1, cbr = -1, ticks = 0, scale = 0;
    for (const traced_unit &t : trace) {
        cpb_unit u;
        // The whole packet counts, with its parameter sets, SEI and filler, because all of it
        // passes through the buffer.
        u.bits = 8.0 * t.bytes;
        for (const auto &kv : t.fields) {
            const std::string &k = kv.first;
            if (k == "bit_rate_scale")
                br_scale = kv.second;
            else if (k == "cpb_size_scale")
                cpb_scale = kv.second;
            else if (k == "bit_rate_value_minus1[0]")
                br_value = kv.second;
            else if (k == "cpb_size_value_minus1[0]")
                cpb_value = kv.second;
            else if (k == "cbr_flag[0]")
                cbr = kv.second;
            else if (k == "num_units_in_tick")
                ticks = kv.second;
            else if (k == "time_scale")
                scale = kv.second;
            else if (k == "initial_cpb_removal_delay[0]")
                u.buffering_period = true, u.init_delay = kv.second;
            else if (k == "initial_cpb_removal_delay_offset[0]")
                u.init_offset = kv.second;
            else if (k == "cpb_removal_delay")
                u.removal_delay = kv.second;
        }
        // Without a removal delay the model could not place this unit in time.
        if (u.removal_delay < 0) {
            error = "access unit " + std::to_string(s.units.size()) + " has no picture timing";
            return false;
        }
        s.units.push_back(u);
    }
    if (br_scale < 0 || cpb_scale < 0 || br_value < 0 || cpb_value < 0 || cbr < 0 || !ticks || !scale) {
        error = "no NAL HRD parameters or timing in the sequence parameters";
        return false;
    }
    // The model starts its clock from the initial delay of the first unit.
    if (s.units.empty() || !s.units[0].buffering_period) {
        error = "the first access unit has no buffering period";
        return false;
    }
    // The stream stores each value less one, along with a power of two: a rate value of 3124 at
    // scale 0 is 3125 * 64 = 200000 bit/s, and a size value of 12499 at scale 0 is 12500 * 16 =
    // 200000 bits.
    s.rate = (double)(br_value + 1) * std::pow(2.0, 6 + br_scale);
    s.size = (double)(cpb_value + 1) * std::pow(2.0, 4 + cpb_scale);
    s.tick = (double)ticks / scale;
    s.cbr = cbr != 0;
    return true;
}

struct cpb_result {
    int underflows = 0, overflows = 0;
    // A negative margin means that the last bit came after the removal.
    double min_margin = 1e9, max_fill = 0;  // removal time less last arrival; fullness
    std::string first;  // what the first fault was
};

// Arrival and removal times of every access unit, then the buffer fullness just before each
// removal (its highest point since the previous removal).
cpb_result run_cpb_model(const cpb_stream &s) {
    const size_t n = s.units.size();
    std::vector<double> t_ai(n), t_af(n), t_r(n);
    double t_r_bp = 0;  // nominal removal time of the last buffering-period unit
    long long bp_delay = 0, bp_offset = 0;
    for (size_t i = 0; i < n; i++) {
        const cpb_unit &u = s.units[i];
        // The first unit leaves after its initial delay, for example 45000 / 90000 = 0.5 s. Later
        // ones are counted in ticks from the latest buffering-period unit before them.
        if (i == 0)
            t_r[i] = u.init_delay / 90000.0;
        else
            t_r[i] = t_r_bp + s.tick * u.removal_delay;
        // Must follow the removal time above: a unit that opens a new period is itself timed from
        // the previous one, and only the units after it use the new base.
        if (u.buffering_period)
            t_r_bp = t_r[i], bp_delay = u.init_delay, bp_offset = u.init_offset;
        // At a constant rate the bits follow each other without a gap. Otherwise a unit may wait,
        // and it starts no sooner than its initial delay before its removal: with a delay of 0.5 s
        // and no offset, a removal at 0.6 s allows arrival from 0.1 s.
        if (i == 0)
            t_ai[i] = 0;
        else if (s.cbr)
            t_ai[i] = t_af[i - 1];
        else {
            const double earliest =
                t_r[i] - (u.buffering_period ? bp_delay : bp_delay + bp_offset) / 90000.0;
            t_ai[i] = std::fmax(t_af[i - 1], earliest);
        }
        t_af[i] = t_ai[i] + u.bits / s.rate;
    }
    cpb_result r;
    double removed = 0;
    for (size_t i = 0; i < n; i++) {
        // The small tolerance keeps rounding from turning an arrival exactly at the removal time
        // into an underflow.
        if (t_af[i] > t_r[i] + 1e-9) {
            if (!r.underflows++)
                r.first = "underflow at access unit " + std::to_string(i) + ": last bit at " +
                          std::to_string(t_af[i]) + " s, removal at " + std::to_string(t_r[i]) + " s";
        }
        // Adds up the bits of all units that are in by this removal, later units included, because
        // they may already be arriving while this one waits. Each unit gives between 0 and its
        // full size.
        double arrived = 0;
        for (size_t m = 0; m < n; m++)
            arrived += std::fmin(s.units[m].bits, std::fmax(0.0, (t_r[i] - t_ai[m]) * s.rate));
        const double fullness = arrived - removed;
        r.min_margin = std::fmin(r.min_margin, t_r[i] - t_af[i]);
        r.max_fill = std::fmax(r.max_fill, fullness);
        if (fullness > s.size + 1e-6 * s.size) {
            // The text keeps only the earliest fault, and an underflow at the same unit takes
            // precedence.
            if (!r.overflows++ && r.first.empty())
                r.first = "overflow at access unit " + std::to_string(i) + ": " + std::to_string(fullness) +
                          " bits in a buffer of " + std::to_string(s.size);
        }
        // Subtracted only after the check, so the fullness above still contains the unit about to
        // leave.
        removed += s.units[i].bits;
    }
    return r;
}

struct hrd_case {
    const char *name;
    int method;  // ZELK_RC_ABR or ZELK_RC_CRF (crf 23)
    // In kbit/s and kbit; the test multiplies by 1000 to compare them with the stream. The CRF
    // case leaves bitrate at 0, as it is not used there.
    int bitrate, maxrate, bufsize;
    float init;
    int nal_hrd;
    int bframes;
    bool two_pass;
    int threads = 1;  // frame threads plan from the sizes of the pictures still in flight
};

class CpbModel : public testing::TestWithParam<hrd_case> {};

TEST_P(CpbModel, NoUnderflowAndUnderCbrNoOverflow) {
    if (!find_ffmpeg())
        GTEST_SKIP() << find_ffmpeg().error;
    const hrd_case c = GetParam();
    TempDir dir("zelk-rc-cpb");
    const int w = 160, hgt = 96, frames = 40;
    // Shared by both passes of a two-pass case, so that they plan for the same buffer.
    auto params = [&]() {
        zelk_params p = base_params(w, hgt, "veryfast");
        p.rc.i_rc_method = c.method;
        if (c.method == ZELK_RC_CRF)
            p.rc.f_crf = 23;
        else
            p.rc.i_bitrate = c.bitrate;
        p.rc.i_vbv_maxrate = c.maxrate;
        p.rc.i_vbv_bufsize = c.bufsize;
        p.rc.f_vbv_init = c.init;
        p.i_nal_hrd = c.nal_hrd;
        p.i_bframes = c.bframes;
        // Shorter than the 40 frames, so the clip contains a second keyframe.
        p.i_keyint = 25;
        p.i_threads = c.threads;
        return p;
    };
    zelk_params p = params();
    const std::string stats = dir.file("cpb.stats");
    if (c.two_pass) {
        zelk_params p1 = params();
        p1.rc.b_stat_write = 1;
        p1.rc.psz_stat_out = stats.c_str();
        zelk_params_apply_fast_first_pass(&p1);
        encoded e1;
        encode_and_decode(p1, frames, dir, "pass1", e1);
        if (HasFatalFailure())
            return;
        // Only the second encode is traced and modelled; the first just supplies the statistics.
        p.rc.b_stat_read = 1;
        p.rc.psz_stat_in = stats.c_str();
    }
    encoded e;
    encode_and_decode(p, frames, dir, "hrd", e);
    if (HasFatalFailure())
        return;
    std::string error;
    const std::vector<traced_unit> trace = trace_packets(e.stream, error);
    ASSERT_TRUE(error.empty()) << error;
    cpb_stream s;
    ASSERT_TRUE(read_cpb_stream(trace, s, error)) << error;
    ASSERT_EQ(s.units.size(), (size_t)frames);
    // The stream can express rate and size only in steps of a power of two. The tolerances equal
    // one step at a rate scale of 4, 1024 bit/s, and at a size scale of 8, 4096 bits.
    EXPECT_NEAR(s.rate, c.maxrate * 1000.0, 64 * 16);
    EXPECT_NEAR(s.size, c.bufsize * 1000.0, 16 * 256);
    EXPECT_EQ(s.cbr, c.nal_hrd == ZELK_NAL_HRD_CBR);
    const cpb_result r = run_cpb_model(s);
    EXPECT_EQ(r.underflows, 0) << r.first;
    // At a variable rate delivery can pause, so a full buffer is a fault only under CBR.
    if (s.cbr) {
        EXPECT_EQ(r.overflows, 0) << r.first;
    }
    int filler = 0;
    for (const traced_unit &t : trace)
        for (const auto &kv : t.fields)
            filler += kv.first == "nal_unit_type" && kv.second == 12;
    // Under CBR the stream carries the rate: filler makes up what the pictures do not.
    if (s.cbr && strcmp(c.name, "cbr_filler") == 0) {
        // At 3000 kbit/s and 25 pictures a second each picture has 15000 bytes to fill, against
        // 23040 for the raw 160x96 picture, so the coded pictures alone are expected to fall
        // short.
        EXPECT_GT(filler, 0);
    }
    if (getenv("ZELK_TEST_LOG"))
        printf("%s: %d filler units, %.1f kbit/s, lowest margin %.4f s, fullest %.3f of the buffer\n", c.name, filler,
               e.bytes * 8.0 * 25 / frames / 1000, r.min_margin, r.max_fill / s.size);
}

// The model on hand-made buffers: 1000 bit/s, 1000 bits, 10 ticks a second, one buffering
// period with a removal delay of 0.5 s.
TEST(RateControlStreams, CpbModelFindsUnderflowAndOverflow) {
    auto make = [](bool cbr, std::vector<double> bits) {
        cpb_stream s;
        s.rate = 1000, s.size = 1000, s.tick = 0.1, s.cbr = cbr;
        for (size_t i = 0; i < bits.size(); i++) {
            cpb_unit u;
            u.bits = bits[i];
            u.buffering_period = i == 0;
            u.init_delay = 45000;
            // Counted from unit 0, the only buffering period, so unit i leaves at 0.5 + 0.1 * i s.
            u.removal_delay = (long long)i;
            s.units.push_back(u);
        }
        return s;
    };
    // 100 bits a tick is the rate exactly: fill stays at 500 bits before each removal.
    cpb_result r = run_cpb_model(make(true, std::vector<double>(20, 100)));
    EXPECT_EQ(r.underflows, 0);
    EXPECT_EQ(r.overflows, 0);
    // When unit i leaves, 500 + 100 * i bits have arrived and 100 * i have been removed. Near the
    // end no more bits arrive, so the fullness only falls.
    EXPECT_NEAR(r.max_fill, 500, 1e-6);
    // 501 bits cannot arrive in the first 0.5 s (and under CBR the next is late behind it).
    r = run_cpb_model(make(true, {501, 100}));
    // The first unit ends at 0.501 s against a removal at 0.5 s, the second at 0.601 s against 0.6
    // s.
    EXPECT_EQ(r.underflows, 2);
    EXPECT_EQ(r.first.rfind("underflow at access unit 0:", 0), 0u) << r.first;
    // Under CBR bits keep arriving while small pictures leave: a big last picture's bits
    // arrive early and pass the buffer's size.
    std::vector<double> lagging(15, 10);
    lagging.push_back(1700);
    r = run_cpb_model(make(true, lagging));
    EXPECT_EQ(r.underflows, 0) << r.first;
    // Before unit i leaves, 500 + 100 * i bits are in and 10 * i are out: 950 at unit 5 still
    // fits, 1040 at unit 6 does not. Units 6 to 15 all stay above 1000.
    EXPECT_EQ(r.overflows, 10);  // from the removal at 1.1 s: 1100 - 60 bits
    EXPECT_EQ(r.first.rfind("overflow at access unit 6:", 0), 0u) << r.first;
    EXPECT_NEAR(r.max_fill, 1850 - 140, 1e-6);  // all arrived by 1.85 s, before the removal at 1.9 s
    // Under VBR arrival waits for the earliest time: fill never passes the initial delay's.
    r = run_cpb_model(make(false, std::vector<double>(20, 10)));
    EXPECT_EQ(r.underflows, 0);
    EXPECT_EQ(r.overflows, 0);
    // Unit i starts to arrive at 0.1 * i s, so about five units of 10 bits are waiting at each
    // removal, well below this limit.
    EXPECT_LE(r.max_fill, 500 + 1e-6);
    // A big picture late in the stream drains the buffer.
    std::vector<double> late(20, 100);
    late[10] = 700;
    r = run_cpb_model(make(true, late));
    // Unit 10 arrives from 1.0 to 1.7 s but is due out at 1.5 s. The units behind it stay 0.2 s
    // late as well, so only the first fault is pinned down.
    EXPECT_GE(r.underflows, 1);
    EXPECT_EQ(r.first.rfind("underflow at access unit 10:", 0), 0u) << r.first;
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores; "cbr_filler" is also looked up in the test body. The last two cases run the model
// on encodes with four threads.
INSTANTIATE_TEST_SUITE_P(RateControlStreams, CpbModel,
                         testing::Values(hrd_case{"vbr", ZELK_RC_ABR, 250, 250, 250, 0.9f, ZELK_NAL_HRD_VBR, 0, false},
                                         hrd_case{"cbr", ZELK_RC_ABR, 200, 200, 200, 0.5f, ZELK_NAL_HRD_CBR, 0, false},
                                         hrd_case{"cbr_b", ZELK_RC_ABR, 300, 300, 450, 0.9f, ZELK_NAL_HRD_CBR, 3, false},
                                         hrd_case{"crf_vbr", ZELK_RC_CRF, 0, 150, 150, 0.7f, ZELK_NAL_HRD_VBR, 2, false},
                                         hrd_case{"vbr_2pass", ZELK_RC_ABR, 200, 250, 300, 0.9f, ZELK_NAL_HRD_VBR, 2, true},
                                         hrd_case{"cbr_filler", ZELK_RC_ABR, 3000, 3000, 1500, 0.9f, ZELK_NAL_HRD_CBR, 0, false},
                                         hrd_case{"cbr_2pass", ZELK_RC_ABR, 200, 200, 250, 0.8f, ZELK_NAL_HRD_CBR, 0, true},
                                         hrd_case{"vbr_threads4", ZELK_RC_ABR, 250, 250, 250, 0.9f, ZELK_NAL_HRD_VBR, 2, false, 4},
                                         hrd_case{"cbr_threads4", ZELK_RC_ABR, 200, 200, 200, 0.5f, ZELK_NAL_HRD_CBR, 0, false, 4}),
                         [](const testing::TestParamInfo<hrd_case> &i) { return std::string(i.param.name); });

}  // namespace
