// Streams of a fade and of a clip that brightens, coded with smart and blind weighted
// prediction, the macroblock tree and CRF: they decode with the deps' ffmpeg to exactly the
// encoder's reconstruction, and the weight tables that FFmpeg's header tracer reads back
// carry the analysis's estimate (smart) or only the blind offset (blind).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "slice_trace.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk::testsupport;
using zelk::test::fields;

namespace {

// Each test encodes one synthetic clip and then judges the resulting stream twice, by its decoded
// pictures and by its slice headers. luma_at is the common source: encode_and_check feeds its
// samples to the encoder, and estimate recomputes the expected weights from the same samples, so
// both sides follow a change to the clip. The order matters, since the stream must be flushed and
// closed before ffmpeg reads it, and slices are matched to frames by index. The picture size is a
// whole number of macroblocks, 6 by 4.
constexpr int W = 96, H = 64, FRAMES = 8;

struct clip {
    const char *name;
    // The loss is a fraction of the full gain, not of the previous frame: 0.07 leaves 0.93 at
    // frame 1 and 0.51 at frame 7, so the ratio between neighbouring frames keeps changing.
    double gain_step;  // luma gain lost per frame
    int bright_at;     // frame from which the picture is 24 brighter (0: none)
};

// The sine's phase moves with the frame, so neighbouring pictures differ by more than gain and
// offset. Before the gain the wave spans at most 25 to 195, and 24 more gives 219, so the clamp
// does not distort the current clips.
uint8_t luma_at(const clip &c, int frame, int x, int y) {
    double v = 110 + 50 * std::sin(x * 0.31 + y * 0.17 + 0.05 * frame) + 35 * std::cos(x * 0.13 - y * 0.29);
    v = v * (1.0 - c.gain_step * frame) + (c.bright_at && frame >= c.bright_at ? 24 : 0);
    return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
}

// The scale and denominator the estimate gives for frame against the frame before it.
void estimate(const clip &c, int frame, int *denom, int *scale) {
    // Index 0 is the frame itself and index 1 the frame before it, so frame must be at least 1.
    double stat[2][2] = {};
    for (int k = 0; k < 2; k++) {
        uint64_t s = 0, q = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint64_t v = luma_at(c, frame - k, x, y);
                s += v;
                q += v * v;
            }
        const uint64_t n = W * H;
        stat[k][0] = static_cast<double>(s);
        // This is the sum of squares minus the rounded s * s / n, the energy left once the mean is
        // removed. A uniform brightness step therefore hardly affects it and shows up as an offset
        // instead of a gain.
        stat[k][1] = static_cast<double>(q - (n / 2 + s * s) / n);
    }
    const float F = static_cast<float>(std::round(std::sqrt(stat[0][1])));
    const float R = static_cast<float>(std::round(std::sqrt(stat[1][1])));
    // A flat previous picture has no energy to divide by, so its gain is set to 0. Otherwise the
    // ratio is in 128ths, matching the starting denominator of 7.
    int g = R == 0 ? 0 : static_cast<int>(std::round(static_cast<double>(F / R * 128.0f)));
    int d = 7;
    // Halving drops common factors of two: 96/128 becomes 3/4 with d = 2. Equal energies give 128,
    // which ends as 1 with d = 0, the unit gain that encode_and_check treats as a pure offset.
    while (d > 0 && (g > 127 || g % 2 == 0)) {
        d--;
        g >>= 1;
    }
    *denom = d;
    *scale = std::min(g, 127);
}

// The default lies outside the range of flags, weights and offsets, so an absent field cannot pass
// for a coded 0 or 1.
int64_t field(const fields &f, const std::string &name, int64_t missing = -999) {
    for (const auto &kv : f)
        if (kv.first == name)
            return kv.second;
    return missing;
}

// It returns void because the ASSERT and SKIP macros leave it with a plain return.
void encode_and_check(const clip &c, int weightp) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    TempDir dir("zelk-weightp");
    const std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");

    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = W;
    p.i_height = H;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = 1;
    // Without B-frames the coding order is the display order, which the lookup slices[fr] below
    // depends on.
    p.i_bframes = 0;
    p.i_scenecut = 0;
    p.i_ref = 2;
    p.analyse.i_weightp = weightp;
    p.analyse.i_trellis = 0;
    p.analyse.b_8x8dct = 0;  // the 8x8 transform of inter macroblocks is not in the CABAC writer yet
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.f_crf = 24;
    p.rc.b_mbtree = 1;
    p.rc.i_rc_lookahead = 6;
    p.psz_dump_yuv = recon.c_str();
    p.i_log_level = getenv("ZELK_TEST_LOG") ? ZELK_LOG_INFO : ZELK_LOG_WARNING;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);

    FILE *f = fopen(stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelk_nal *nal;
    int n;
    ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
    for (int i = 0; i < n; i++)
        fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, W, H), 0);
    for (int fr = 0; fr < FRAMES; fr++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                pic.image.plane[0][y * pic.image.i_stride[0] + x] = luma_at(c, fr, x, y);
        // Chroma is the same in each frame, 120 to 126 in one plane and 140 to 146 in the other,
        // so only luma changes over time.
        for (int pl = 1; pl < 3; pl++)
            for (int y = 0; y < H / 2; y++)
                for (int x = 0; x < W / 2; x++)
                    pic.image.plane[pl][y * pic.image.i_stride[pl] + x] = static_cast<uint8_t>(100 + 20 * pl + (x + y) % 7);
        pic.i_pts = fr;
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    // A null picture drains the frames still held back, so the stream ends with all FRAMES
    // pictures.
    while (zelk_encoder_pending_frames(h) > 0) {
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, nullptr, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    // Closing writes out the buffered tail, without which ffmpeg could read a truncated stream.
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(recon, decoded, W, H);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    // Equality alone would also hold for two files that are equally short.
    EXPECT_EQ(cmp.frames_a, FRAMES);

    // Stream copy runs the header tracer without decoding, and its report is read from stderr.
    const ProcessResult run = run_process({ffmpeg.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", stream, "-c",
                                           "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
    ASSERT_TRUE(run.ok()) << describe(run);
    const std::vector<fields> slices = zelk::test::parse_slice_headers(run.err);
    // One slice per frame is required, or slices[fr] would belong to another picture.
    ASSERT_EQ(slices.size(), static_cast<size_t>(FRAMES));
    int weighted = 0;
    for (int fr = 1; fr < FRAMES; fr++) {
        const fields &s = slices[fr];
        if (weightp == 1) {
            // Blind: denominator 0, reference 0 unweighted, at most a duplicate with offset -1.
            EXPECT_EQ(field(s, "luma_log2_weight_denom"), 0) << "frame " << fr;
            EXPECT_EQ(field(s, "luma_weight_l0_flag[0]"), 0) << "frame " << fr;
            // The duplicate is optional, but if present it has unit gain at denominator 0: a
            // sample of 100 predicts 99.
            if (field(s, "luma_weight_l0_flag[1]") == 1) {
                EXPECT_EQ(field(s, "luma_weight_l0[1]"), 1);
                EXPECT_EQ(field(s, "luma_offset_l0[1]"), -1);
            }
            continue;
        }
        // Smart mode may leave a slice unweighted, so such slices are skipped and the count after
        // the loop keeps the test from passing with nothing checked.
        if (field(s, "luma_weight_l0_flag[0]") != 1)
            continue;
        weighted++;
        int denom, scale;
        estimate(c, fr, &denom, &scale);
        if (scale == 1 << denom) {
            // A pure offset is coded with denominator 0.
            EXPECT_EQ(field(s, "luma_weight_l0[0]"), 1 << field(s, "luma_log2_weight_denom")) << "frame " << fr;
        } else {
            EXPECT_EQ(field(s, "luma_log2_weight_denom"), denom) << "frame " << fr;
            EXPECT_EQ(field(s, "luma_weight_l0[0]"), scale) << "frame " << fr;
        }
    }
    if (weightp == 2) {
        EXPECT_GT(weighted, 0) << "no P slice carries a weight";
    }
}

class WeightpStream : public ::testing::TestWithParam<std::tuple<clip, int>> {};

TEST_P(WeightpStream, DecodesToReconstructionWithTheWeights) {
    encode_and_check(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

// Two clips times two modes give four tests, with names such as fade_weightp1. Test names allow
// only letters, digits and underscores, which also binds the clip names.
INSTANTIATE_TEST_SUITE_P(Clips, WeightpStream,
                         ::testing::Combine(::testing::Values(clip{"fade", 0.07, 0}, clip{"brightness_change", 0.0, 4}),
                                            ::testing::Values(1, 2)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_weightp" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
