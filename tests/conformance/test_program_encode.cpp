// The built program encodes a small clip into each container; the deps' FFmpeg decodes
// every stream to exactly the reconstruction the program dumped, and ffprobe reads each
// container.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"

namespace {

namespace ts = zelk::testsupport;

constexpr int W = 64, H = 48, FRAMES = 10;

std::string clip() {
    std::string s = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < FRAMES; f++) {
        s += "FRAME\n";
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                s += static_cast<char>((x * 3 + y * 2 + f * 5) & 255);
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < H / 2; y++)
                for (int x = 0; x < W / 2; x++)
                    s += static_cast<char>((x + y + f + 64 * p) & 255);
    }
    return s;
}

TEST(ProgramEncode, EveryContainerDecodesToTheReconstruction) {
    ts::TempDir dir("zelk-program");
    std::string in = dir.file("in.y4m");
    {
        FILE *f = fopen(in.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string data = clip();
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        fclose(f);
    }
    for (const char *ext : {"264", "mkv", "flv"}) {
        SCOPED_TRACE(ext);
        std::string out = dir.file(std::string("out.") + ext), rec = dir.file(std::string("rec_") + ext + ".yuv");
        ts::ProcessResult r = ts::run_process({ZELK_PROGRAM, "--no-progress", "--dump-yuv", rec, "-o", out, in});
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_EQ(r.exit_code, 0) << ts::describe(r);
        EXPECT_NE(r.err.find("encoded 10 frames, "), std::string::npos) << r.err;
        std::string decoded = dir.file(std::string("dec_") + ext + ".yuv");
        ts::DecodeOptions options;
        if (std::string(ext) == "264")
            options.input_format = "h264";
        ts::ToolResult d = ts::decode_to_yuv420p(out, decoded, options);
        ASSERT_TRUE(d.ok) << d.error;
        ts::RawCompareResult c = ts::compare_yuv420p_files(decoded, rec, W, H);
        EXPECT_TRUE(c.equal) << ts::describe(c);
        EXPECT_EQ(c.frames_a, FRAMES);
        ts::ProcessResult probe = ts::run_ffprobe({"-show_streams", out});
        EXPECT_TRUE(probe.ok()) << ts::describe(probe);
        EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    }
}

// Every preset with its default settings, on a test pattern made by the deps' ffmpeg (its
// detail reaches every partition and transform choice), from YUV4MPEG2 and from raw input.
TEST(ProgramEncode, EveryPresetDecodesToTheReconstruction) {
    ts::ToolPath ffmpeg = ts::find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    ts::TempDir dir("zelk-presets");
    const std::string y4m = dir.file("in.y4m"), raw = dir.file("in.yuv");
    for (const std::string &target : {y4m, raw}) {
        ts::ProcessResult g = ts::run_process({ffmpeg.path, "-loglevel", "error", "-f", "lavfi", "-i",
                                               "testsrc2=size=176x144:rate=25", "-frames:v", "12", "-pix_fmt",
                                               "yuv420p", "-y", target});
        ASSERT_TRUE(g.ok()) << ts::describe(g);
    }
    const char *presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                             "medium",    "slow",      "slower",   "veryslow", "placebo"};
    for (int i = 0; i < 10; i++) {
        const bool from_raw = i % 2;
        SCOPED_TRACE(std::string(presets[i]) + (from_raw ? " raw input" : " y4m input"));
        const std::string out = dir.file("out.mkv"), rec = dir.file("rec.yuv"), decoded = dir.file("dec.yuv");
        std::vector<std::string> argv = {ZELK_PROGRAM, "--no-progress", "--preset", presets[i], "--dump-yuv", rec,
                                         "-o", out};
        if (from_raw)
            argv.insert(argv.end(), {"--input-res", "176x144", "--fps", "25", raw});
        else
            argv.push_back(y4m);
        ts::ProcessResult r = ts::run_process(argv);
        ASSERT_EQ(r.exit_code, 0) << ts::describe(r);
        EXPECT_NE(r.err.find("encoded 12 frames, "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        ts::ToolResult d = ts::decode_to_yuv420p(out, decoded, {});
        ASSERT_TRUE(d.ok) << d.error;
        ts::RawCompareResult c = ts::compare_yuv420p_files(decoded, rec, 176, 144);
        EXPECT_TRUE(c.equal) << ts::describe(c);
        EXPECT_EQ(c.frames_a, 12);
    }
}

}  // namespace
