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

// Runs the program named by ZELK_PROGRAM as a child process and judges it by its exit status, its
// standard error and the files it leaves. Each case writes an input into a temporary directory,
// encodes it with --dump-yuv, decodes the output to raw yuv420p and compares that with the dump.
// The first test uses the small clip made by clip(), the second a pattern that ffmpeg writes in
// three forms. W, H and FRAMES describe the first clip only; the second test has its own 176x144
// and 12 frames.
constexpr int W = 64, H = 48, FRAMES = 10;

std::string clip() {
    // The header spells out 64x48 as text, so it has to change together with W and H. Each picture
    // is then "FRAME\n" and 4608 bytes: 3072 of luma and two chroma planes of 768.
    std::string s = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < FRAMES; f++) {
        s += "FRAME\n";
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                s += static_cast<char>((x * 3 + y * 2 + f * 5) & 255);
        // The offset of 64 keeps the two chroma planes different, so swapped planes would show up
        // in the comparison.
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
        // Closing flushes the buffered bytes; the program started below could otherwise read a
        // truncated clip.
        fclose(f);
    }
    for (const char *ext : {"264", "mkv", "flv"}) {
        SCOPED_TRACE(ext);
        std::string out = dir.file(std::string("out.") + ext), rec = dir.file(std::string("rec_") + ext + ".yuv");
        // No option names the container here: the extension of the output file is all that tells
        // the cases apart.
        ts::ProcessResult r = ts::run_process({ZELK_PROGRAM, "--no-progress", "--dump-yuv", rec, "-o", out, in});
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_EQ(r.exit_code, 0) << ts::describe(r);
        EXPECT_NE(r.err.find("encoded 10 frames, "), std::string::npos) << r.err;
        std::string decoded = dir.file(std::string("dec_") + ext + ".yuv");
        ts::DecodeOptions options;
        // A bare H.264 stream has no container header, so the decoder is told its format.
        if (std::string(ext) == "264")
            options.input_format = "h264";
        ts::ToolResult d = ts::decode_to_yuv420p(out, decoded, options);
        ASSERT_TRUE(d.ok) << d.error;
        ts::RawCompareResult c = ts::compare_yuv420p_files(decoded, rec, W, H);
        EXPECT_TRUE(c.equal) << ts::describe(c);
        // Equal files could both be short, so the decoded pictures are counted too.
        EXPECT_EQ(c.frames_a, FRAMES);
        ts::ProcessResult probe = ts::run_ffprobe({"-show_streams", out});
        EXPECT_TRUE(probe.ok()) << ts::describe(probe);
        EXPECT_NE(probe.out.find("codec_name=h264"), std::string::npos) << probe.out;
    }
}

// Every preset with its default settings (automatic threads: frame threads and the lookahead
// thread on a machine with more than one processor), on a test pattern made by the deps' ffmpeg (its
// detail reaches every partition and transform choice), through each input module into each
// container.
TEST(ProgramEncode, EveryPresetDecodesToTheReconstruction) {
    ts::ToolPath ffmpeg = ts::find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    ts::TempDir dir("zelk-presets");
    const std::string y4m = dir.file("in.y4m"), raw = dir.file("in.yuv"), mkv = dir.file("in.mkv");
    for (const std::string &target : {y4m, raw, mkv}) {
        std::vector<std::string> argv = {ffmpeg.path, "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=176x144:rate=25", "-frames:v", "12", "-pix_fmt", "yuv420p"};
        // FFV1 is lossless, so the Matroska input holds the same pixels as the other two.
        if (target == mkv)
            argv.insert(argv.end(), {"-c:v", "ffv1"});
        argv.insert(argv.end(), {"-y", target});
        ts::ProcessResult g = ts::run_process(argv);
        ASSERT_TRUE(g.ok()) << ts::describe(g);
    }
    struct preset_case {
        const char *preset;
        const char *input;  // y4m, raw, lavf or ffms
        const char *container;
    };
    // Each input and each container comes up three times, never in the same pairing twice.
    const preset_case cases[] = {
        {"ultrafast", "y4m", "mkv"}, {"superfast", "raw", "mp4"},  {"veryfast", "lavf", "flv"},
        {"faster", "ffms", "264"},   {"fast", "y4m", "mp4"},       {"medium", "raw", "flv"},
        {"slow", "lavf", "264"},     {"slower", "ffms", "mkv"},    {"veryslow", "y4m", "flv"},
        {"placebo", "raw", "264"},   {"veryslow", "lavf", "mkv"}, {"placebo", "ffms", "mp4"},
    };
    for (const preset_case &c : cases) {
        const std::string input = c.input;
        SCOPED_TRACE(std::string(c.preset) + " from " + input + " into " + c.container);
        // The cases share rec.yuv and dec.yuv, so each run has to rewrite both before they are
        // compared.
        const std::string out = dir.file(std::string("out.") + c.container), rec = dir.file("rec.yuv"),
                          decoded = dir.file("dec.yuv");
        std::vector<std::string> argv = {ZELK_PROGRAM, "--no-progress", "--preset", c.preset, "--dump-yuv", rec,
                                         "-o", out};
        // Raw video carries no size or rate, so both are given as options. The lavf and ffms cases
        // read the same Matroska file and differ in the demuxer asked for.
        if (input == "raw")
            argv.insert(argv.end(), {"--input-res", "176x144", "--fps", "25", raw});
        else if (input == "y4m")
            argv.push_back(y4m);
        else
            argv.insert(argv.end(), {"--demuxer", input, mkv});
        ts::ProcessResult r = ts::run_process(argv);
        ASSERT_EQ(r.exit_code, 0) << ts::describe(r);
        EXPECT_NE(r.err.find("encoded 12 frames, "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        ts::DecodeOptions options;
        if (std::string(c.container) == "264")
            options.input_format = "h264";
        ts::ToolResult d = ts::decode_to_yuv420p(out, decoded, options);
        ASSERT_TRUE(d.ok) << d.error;
        ts::RawCompareResult cmp = ts::compare_yuv420p_files(decoded, rec, 176, 144);
        EXPECT_TRUE(cmp.equal) << ts::describe(cmp);
        EXPECT_EQ(cmp.frames_a, 12);
    }
}

}  // namespace
