// Streams of the encoder core with every macroblock coded as I_PCM: FFmpeg must decode
// them without a complaint to exactly the reconstruction dump and exactly the source,
// over a pairwise table of the core's settings.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/common.h"
#include "encoder/pcm_coder.h"
#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/raw_pattern.h"
#include "support/temp_dir.h"
#include "zelk.h"
#include "slice_trace.h"

namespace ts = zelk::testsupport;

namespace {

void quiet(void *, int, const char *, va_list) {}

// One row of the settings table. Width and height must be even, because encode() lays out the
// chroma planes by integer halving. The name also becomes part of the test's name.
struct stream_case {
    const char *name;
    int width, height, frames;
    // Runs after encode() has filled in its own defaults, so a case can override any of them and
    // needs to list only what differs.
    std::function<void(zelk_params &)> setup;
    // Forced frame type of input frame i, or ZELK_FRAME_AUTO.
    std::function<int(int)> forced = [](int) { return ZELK_FRAME_AUTO; };
};

// Size-prefixed units back to start codes.
std::string prefixes_to_start_codes(const std::string &in) {
    // Walks the buffer unit by unit, so the input must begin at a length field and hold whole
    // units. Empty input gives an empty string.
    std::string out;
    size_t i = 0;
    while (i + 4 <= in.size()) {
        // The length is big-endian: bytes 00 00 01 2C give 300, and i then moves on by 304. Each
        // char passes through uint8_t first, since a signed char of 0x80 or above would otherwise
        // sign-extend and set all the high bits.
        const size_t n = (size_t)(uint8_t)in[i] << 24 | (size_t)(uint8_t)in[i + 1] << 16 |
                         (size_t)(uint8_t)in[i + 2] << 8 | (uint8_t)in[i + 3];
        // The explicit length is required: the literal starts with a zero byte, so the plain
        // C-string constructor would produce an empty string.
        out += std::string("\0\0\0\1", 4);
        // substr clips a length that runs past the end, and the step below then carries i beyond
        // the size and ends the loop.
        out += in.substr(i + 4, n);
        i += 4 + n;
    }
    return out;
}

// ok stays false on every early return, so the other members may be partly filled and mean
// something only once ok is set.
struct encode_result {
    std::string stream;
    std::vector<zelk_picture> outputs;
    std::vector<zelk::test::fields> headers;  // expected slice headers, one per slice
    bool ok = false;
};

// Encodes the pattern through the PCM coder; the dump goes to dump_path.
encode_result encode(const stream_case &c, const std::vector<uint8_t> &yuv, const std::string &dump_path) {
    encode_result r;
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.i_threads = 1;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.i_bframes = 0;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.b_mbtree = 0;
    p.rc.i_rc_lookahead = 0;
    p.analyse.i_weightp = 0;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.log_callback = quiet;
    p.psz_dump_yuv = dump_path.c_str();
    // Must come after the assignments above and before the open, or the case's settings would be
    // overwritten or not reach the encoder.
    c.setup(p);
    zelk_encoder *h = zelk_encoder_open(&p);
    if (!h)
        return r;
    // Installed between opening and the first encode call, so that every picture goes through the
    // PCM coder.
    zelk::test::pcm_install(h);
    // With repeated headers off, the parameter sets are fetched once here and must lead the
    // stream, ahead of the first slice that refers to them.
    if (!p.b_repeat_headers) {
        zelk_nal *nal;
        int n;
        if (zelk_encoder_headers(h, &nal, &n) < 0) {
            zelk_encoder_close(h);
            return r;
        }
        for (int i = 0; i < n; i++)
            r.stream.append((const char *)nal[i].payload, nal[i].i_payload_size);
    }
    const size_t frame_size = (size_t)c.width * c.height * 3 / 2;
    // Shared by the input loop and the flush loop. A size of zero means no picture came out of
    // this call, as happens while B-frames are held back, so nothing is appended or counted.
    auto collect = [&](int size, zelk_nal *nal, int n, zelk_picture &out) {
        if (size <= 0)
            return;
        int total = 0;
        for (int i = 0; i < n; i++) {
            r.stream.append((const char *)nal[i].payload, nal[i].i_payload_size);
            total += nal[i].i_payload_size;
        }
        // The encoder's return value has to equal the summed payload sizes of the units it handed
        // back.
        EXPECT_EQ(total, size);
        r.outputs.push_back(out);
        zelk::test::record_slice_headers(h, nal, n, r.headers);
    };
    for (int i = 0; i < c.frames; i++) {
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        pic.image.i_csp = ZELK_CSP_I420;
        pic.image.i_plane_count = 3;
        // The picture borrows its planes from yuv without a copy, so it is never passed to a
        // release function. The cast is there only because the plane pointers are not const.
        uint8_t *base = const_cast<uint8_t *>(yuv.data()) + i * frame_size;
        pic.image.plane[0] = base;
        pic.image.plane[1] = base + c.width * c.height;
        // The second chroma plane follows luma and a quarter-size first chroma plane: for 48x32
        // the planes start at 0, 1536 and 1920, and a frame takes 2304 bytes.
        pic.image.plane[2] = base + c.width * c.height * 5 / 4;
        pic.image.i_stride[0] = c.width;
        pic.image.i_stride[1] = pic.image.i_stride[2] = c.width / 2;
        pic.i_pts = i;
        pic.i_type = c.forced(i);
        zelk_nal *nal;
        int n;
        const int size = zelk_encoder_encode(h, &nal, &n, &pic, &out);
        if (size < 0) {
            zelk_encoder_close(h);
            return r;
        }
        collect(size, nal, n, out);
    }
    // Null input drains the pictures still held for reordering.
    while (zelk_encoder_pending_frames(h) > 0) {
        zelk_picture out;
        zelk_picture_reset(&out);
        zelk_nal *nal;
        int n;
        const int size = zelk_encoder_encode(h, &nal, &n, nullptr, &out);
        if (size < 0) {
            zelk_encoder_close(h);
            return r;
        }
        // Prevents an endless loop if pictures stay pending but none comes out; the caller's check
        // on the output count then fails.
        if (size == 0)
            break;
        collect(size, nal, n, out);
    }
    zelk_encoder_close(h);
    // Done once on the joined stream, headers included, because the decoder and the tracer are
    // both given start-code framing.
    if (!p.b_annexb)
        r.stream = prefixes_to_start_codes(r.stream);
    r.ok = true;
    return r;
}

// The settings axes, covered pairwise: entropy coder x B-frames (none, plain, pyramid) x
// slicing (none, count, macroblocks, size) x unit framing (Annex B, size prefix) x extras.
const stream_case cases[] = {
    {"keyint1_cavlc_annexb", 48, 32, 4, [](zelk_params &p) { p.i_keyint = 1; p.b_cabac = 0; }},
    {"keyint1_cabac_prefix_aud", 48, 32, 4,
     [](zelk_params &p) { p.i_keyint = 1; p.b_annexb = 0; p.b_aud = 1; }},
    {"ponly_cavlc_slices3", 64, 48, 6, [](zelk_params &p) { p.b_cabac = 0; p.i_slices = 3; }},
    {"ponly_cabac_maxmbs_prefix", 64, 48, 6,
     [](zelk_params &p) { p.i_slice_max_mbs = 5; p.b_annexb = 0; }},
    {"ponly_cabac_maxsize", 64, 48, 5, [](zelk_params &p) { p.i_slice_max_size = 1500; }},
    {"ponly_cavlc_maxsize_aud", 64, 48, 5,
     [](zelk_params &p) { p.b_cabac = 0; p.i_slice_max_size = 1200; p.b_aud = 1; }},
    {"bframes_cavlc_maxmbs", 64, 32, 9,
     [](zelk_params &p) { p.b_cabac = 0; p.i_bframes = 2; p.i_b_pyramid = 0; p.i_slice_max_mbs = 3; }},
    {"bframes_cabac_slices2_headers_apart", 64, 32, 9,
     [](zelk_params &p) { p.i_bframes = 2; p.i_b_pyramid = 0; p.i_slices = 2; p.b_repeat_headers = 0; }},
    {"pyramid_cabac_keyint5_aud", 64, 32, 13,
     [](zelk_params &p) { p.i_bframes = 3; p.i_b_pyramid = 2; p.i_keyint = 5; p.b_aud = 1; }},
    {"pyramid_strict_cavlc_prefix", 64, 32, 13,
     [](zelk_params &p) { p.b_cabac = 0; p.i_bframes = 3; p.i_b_pyramid = 1; p.b_annexb = 0; }},
    {"open_gop_cabac", 64, 32, 14,
     [](zelk_params &p) { p.i_bframes = 2; p.i_b_pyramid = 0; p.i_open_gop = 1; p.i_keyint = 6; }},
    {"forced_types_cavlc", 48, 32, 10, [](zelk_params &p) { p.b_cabac = 0; p.i_bframes = 2; p.i_b_pyramid = 0; },
     [](int i) { return i == 3 ? ZELK_FRAME_IDR : i == 6 ? ZELK_FRAME_I : i == 7 ? ZELK_FRAME_P : ZELK_FRAME_AUTO; }},
    {"intra_refresh_cabac_repeat", 64, 32, 10,
     [](zelk_params &p) { p.b_intra_refresh = 1; p.i_keyint = 4; p.b_repeat_headers = 1; }},
    {"odd_size_cabac", 40, 24, 4, [](zelk_params &p) { p.i_bframes = 1; p.i_b_pyramid = 0; }},
    {"pyramid_cavlc_maxsize_slices3", 64, 48, 9,
     [](zelk_params &p) { p.b_cabac = 0; p.i_bframes = 3; p.i_b_pyramid = 2; p.i_slice_max_size = 1300; p.i_slices = 3; }},
    {"bframes_cabac_maxsize_prefix_aud", 64, 48, 7,
     [](zelk_params &p) { p.i_bframes = 2; p.i_b_pyramid = 0; p.i_slice_max_size = 900; p.b_annexb = 0; p.b_aud = 1; }},
    {"cabac_limit_below_one_macroblock", 48, 32, 3, [](zelk_params &p) { p.i_slice_max_size = 200; }},
    {"ponly_cavlc_refs3_weighted_keyint3", 48, 32, 8,
     [](zelk_params &p) { p.b_cabac = 0; p.i_ref = 3; p.analyse.i_weightp = 1; p.i_keyint = 3; }},
};

class PcmStreams : public ::testing::TestWithParam<stream_case> {};

TEST_P(PcmStreams, DecodeToDumpAndSource) {
    const stream_case &c = GetParam();
    if (!ts::find_ffmpeg())
        GTEST_SKIP() << ts::find_ffmpeg().error;
    ts::TempDir dir;
    const std::vector<uint8_t> yuv = ts::make_yuv420p_pattern(c.width, c.height, c.frames, 7);
    const std::string dump = dir.file("dump.yuv");
    encode_result r = encode(c, yuv, dump);
    ASSERT_TRUE(r.ok) << "the encode failed";
    // Each input picture must yield exactly one output, so one lost in the flush is caught before
    // any decoding.
    ASSERT_EQ((int)r.outputs.size(), c.frames);
    const std::string stream = dir.file("s.264");
    {
        // The inner scope closes the file, so its contents are flushed before FFmpeg opens it.
        std::ofstream f(stream, std::ios::binary);
        f << r.stream;
    }
    const std::string decoded = dir.file("d.yuv");
    ts::DecodeOptions o;
    o.input_format = "h264";
    ts::ToolResult d = ts::decode_to_yuv420p(stream, decoded, o);
    ASSERT_TRUE(d.ok) << d.error;
    // A decode that succeeds but prints a warning still fails the test.
    EXPECT_EQ(d.messages, "");
    const std::string source = dir.file("src.yuv");
    {
        std::ofstream f(source, std::ios::binary);
        f.write((const char *)yuv.data(), yuv.size());
    }
    ts::RawCompareResult to_dump = ts::compare_yuv420p_files(decoded, dump, c.width, c.height);
    EXPECT_TRUE(to_dump.equal) << ts::describe(to_dump);
    // PCM carries samples unchanged, so the source must match too. The dump alone would still
    // agree if the encoder had coded the wrong input, such as swapped chroma planes.
    ts::RawCompareResult to_source = ts::compare_yuv420p_files(decoded, source, c.width, c.height);
    EXPECT_TRUE(to_source.equal) << ts::describe(to_source);

    // The header tracer reads every slice header as the encoder recorded it.
    std::string error;
    const std::string trace = zelk::test::trace_stream(ts::find_ffmpeg().path, stream, error);
    ASSERT_TRUE(error.empty()) << error;
    zelk::test::compare_slice_headers(trace, r.headers);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// which binds the name of every new case.
INSTANTIATE_TEST_SUITE_P(Core, PcmStreams, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
