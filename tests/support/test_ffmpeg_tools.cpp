/*
 * Exercises the ffmpeg helpers and the raw video code against each other: generated patterns are
 * written to a temporary folder, sent through ffmpeg and back, and checked sample by sample or by
 * PSNR. The pattern's fixed seeds make the inputs the same on each run. Further tests cover a
 * missing tool, input that cannot be decoded, and agreement of the PSNR figures with ffmpeg's own
 * filter.
 */
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ffmpeg_tools.h"
#include "support/psnr.h"
#include "support/raw_compare.h"
#include "support/raw_pattern.h"
#include "support/raw_yuv.h"
#include "support/temp_dir.h"

namespace zelk::testsupport {
namespace {

// These tests need the dependency build; without it they fail with the reason.
#define ASSERT_HAVE_FFMPEG()                                      \
    do {                                                          \
        ToolPath ffmpeg_ = find_ffmpeg();                         \
        ASSERT_TRUE(ffmpeg_) << ffmpeg_.error;                    \
    } while (0)

// Sets an environment variable for one scope.
struct EnvOverride {
    // The old value is copied into saved, since setenv may invalidate the pointer getenv returned.
    // name is kept as a bare pointer and must outlive the object; a string literal does.
    EnvOverride(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        ::setenv(name, value, 1);
    }
    ~EnvOverride()
    {
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }
    const char* name;
    std::optional<std::string> saved;
};

TEST(FfmpegTools, FindsFfmpegAndFfprobeOfTheDependencyPrefix)
{
    ToolPath ffmpeg = find_ffmpeg();
    ASSERT_TRUE(ffmpeg) << ffmpeg.error;
    EXPECT_EQ(ffmpeg.path, deps_prefix() + "/bin/ffmpeg");
    ProcessResult v = run_ffmpeg({ "-version" });
    ASSERT_TRUE(v.ok()) << describe(v);
    // rfind with position 0 can match just at the start, so this tests a prefix.
    EXPECT_EQ(v.out.rfind("ffmpeg version 5.1", 0), 0u) << v.out;

    ToolPath ffprobe = find_ffprobe();
    ASSERT_TRUE(ffprobe) << ffprobe.error;
    ProcessResult p = run_ffprobe({ "-version" });
    ASSERT_TRUE(p.ok()) << describe(p);
    EXPECT_EQ(p.out.rfind("ffprobe version", 0), 0u) << p.out;
}

TEST(FfmpegTools, MissingToolIsReportedWithTheReason)
{
    // The override must stand before the first lookup and lasts until the test ends, so all the
    // calls below see the same missing prefix.
    EnvOverride env("ZELK_DEPS_PREFIX", "/nonexistent/zelk-prefix");
    EXPECT_EQ(deps_prefix(), "/nonexistent/zelk-prefix");
    ToolPath t = find_ffmpeg();
    EXPECT_FALSE(t);
    EXPECT_NE(t.error.find("/nonexistent/zelk-prefix/bin/ffmpeg"), std::string::npos) << t.error;
    EXPECT_NE(t.error.find("ZELK_DEPS_PREFIX"), std::string::npos) << t.error;

    ProcessResult r = run_ffmpeg({ "-version" });
    EXPECT_FALSE(r.started);
    // The lookup's message must pass unchanged through run_ffmpeg and decode_to_yuv420p. The test
    // creates no in.264, yet the missing tool is what has to be reported.
    EXPECT_EQ(r.error, t.error);

    ToolResult d = decode_to_yuv420p("in.264", "out.yuv");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, t.error);
}

class FfmpegRoundTrip : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(FfmpegRoundTrip, Y4mAndBackKeepsEveryFrame)
{
    ASSERT_HAVE_FFMPEG();
    auto [w, h] = GetParam();
    const int frames = 5;
    TempDir dir("zelk-ffmpeg");
    std::vector<uint8_t> raw = make_yuv420p_pattern(w, h, frames, 3);
    ASSERT_TRUE(write_file(dir.file("in.yuv"), raw));

    ToolResult wrap = wrap_raw_yuv420p(dir.file("in.yuv"), w, h, 25, dir.file("clip.y4m"));
    ASSERT_TRUE(wrap.ok) << wrap.error;
    std::ifstream y4m(dir.file("clip.y4m"));
    std::string header;
    std::getline(y4m, header);
    // The blank after the height belongs to the match: without it H9 would also accept H90.
    EXPECT_EQ(header.rfind("YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " ", 0), 0u) << header;

    ToolResult dec = decode_to_yuv420p(dir.file("clip.y4m"), dir.file("out.yuv"));
    ASSERT_TRUE(dec.ok) << dec.error;
    RawCompareResult c = compare_yuv420p_files(dir.file("in.yuv"), dir.file("out.yuv"), w, h);
    EXPECT_TRUE(c.equal) << describe(c);
    EXPECT_EQ(c.frames_b, frames);
}

// 17x9 is the case with odd sides: its chroma planes round up to 9x5, so a frame has 153 + 45 + 45
// = 243 bytes. 18x18 has even sides but odd 9x9 chroma planes.
INSTANTIATE_TEST_SUITE_P(Sizes, FfmpegRoundTrip,
                         testing::Values(std::pair{ 64, 48 }, std::pair{ 18, 18 }, std::pair{ 17, 9 },
                                         std::pair{ 360, 200 }, std::pair{ 48, 16 }),
                         [](const testing::TestParamInfo<std::pair<int, int>>& info) {
                             // Builds names such as 17x9, which fit gtest's rule of letters,
                             // digits and underscores.
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

TEST(FfmpegTools, LosslessContainerDecodesToTheSameFrames)
{
    ASSERT_HAVE_FFMPEG();
    const int w = 64, h = 48, frames = 6;
    TempDir dir("zelk-ffmpeg");
    ASSERT_TRUE(write_file(dir.file("in.yuv"), make_yuv420p_pattern(w, h, frames, 5)));
    // ffv1 is a lossless codec, so the frames can be compared exactly after decoding.
    ToolResult wrap = wrap_raw_yuv420p(dir.file("in.yuv"), w, h, 10, dir.file("clip.mkv"), { "-c:v", "ffv1" });
    ASSERT_TRUE(wrap.ok) << wrap.error;

    ProcessResult probe = run_ffprobe({ "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                        dir.file("clip.mkv") });
    ASSERT_TRUE(probe.ok()) << describe(probe);
    // csv=p=0 leaves out the section name, so the line holds just the three values.
    EXPECT_EQ(probe.out, "ffv1,64,48\n");

    ToolResult dec = decode_to_yuv420p(dir.file("clip.mkv"), dir.file("out.yuv"));
    ASSERT_TRUE(dec.ok) << dec.error;
    RawCompareResult c = compare_yuv420p_files(dir.file("in.yuv"), dir.file("out.yuv"), w, h);
    EXPECT_TRUE(c.equal) << describe(c);
    EXPECT_EQ(c.frames_b, frames);
}

TEST(FfmpegTools, RawElementaryStreamWithNamedFormat)
{
    ASSERT_HAVE_FFMPEG();
    const int w = 64, h = 48, frames = 8;
    TempDir dir("zelk-ffmpeg");
    ASSERT_TRUE(write_file(dir.file("in.yuv"), make_yuv420p_pattern(w, h, frames, 9)));
    // A lossy stream without container: same frame count, close but not equal.
    ToolResult wrap = wrap_raw_yuv420p(dir.file("in.yuv"), w, h, 25, dir.file("clip.bin"),
                                       { "-c:v", "mpeg4", "-q:v", "2", "-f", "m4v" });
    ASSERT_TRUE(wrap.ok) << wrap.error;
    // The .bin extension names no format, so the writer gets -f m4v and the decoder the same name.
    ToolResult dec = decode_to_yuv420p(dir.file("clip.bin"), dir.file("out.yuv"), { .input_format = "m4v" });
    ASSERT_TRUE(dec.ok) << dec.error;

    RawCompareResult c = compare_yuv420p_files(dir.file("in.yuv"), dir.file("out.yuv"), w, h);
    EXPECT_FALSE(c.equal);
    EXPECT_EQ(c.frames_b, frames);
    PsnrResult p = psnr_yuv420p_files(dir.file("in.yuv"), dir.file("out.yuv"), w, h);
    ASSERT_TRUE(p.error.empty()) << p.error;
    // Above 20 dB means a mean squared error below 650.25. Infinity would pass this bound too,
    // hence the separate check.
    EXPECT_GT(p.psnr_all(), 20.0);
    EXPECT_FALSE(std::isinf(p.psnr_all()));
}

TEST(FfmpegTools, UndecodableInputIsAnError)
{
    ASSERT_HAVE_FFMPEG();
    TempDir dir("zelk-ffmpeg");
    std::vector<uint8_t> junk(4096);
    // 37 is odd, so the bytes run through all 256 values before repeating, 16 times in 4096: 11,
    // 48, 85 and so on.
    for (size_t i = 0; i < junk.size(); i++)
        junk[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_TRUE(write_file(dir.file("junk.264"), junk));
    ToolResult dec = decode_to_yuv420p(dir.file("junk.264"), dir.file("out.yuv"), { .input_format = "h264" });
    EXPECT_FALSE(dec.ok);
    EXPECT_NE(dec.error.find("junk.264"), std::string::npos) << dec.error;

    // A file that was never created has to fail as well, here without a named format, and the
    // message has to name it.
    ToolResult missing = decode_to_yuv420p(dir.file("missing.mkv"), dir.file("out.yuv"));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("missing.mkv"), std::string::npos) << missing.error;
}

// Per-frame values of ffmpeg's psnr filter stats file ("n:1 mse_avg:... mse_y:...").
std::vector<std::map<std::string, double>> read_psnr_stats(const std::string& path)
{
    std::vector<std::map<std::string, double>> frames;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::map<std::string, double> values;
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            size_t colon = word.find(':');
            // Splits at the first colon: n:1 is stored as 1 under n. Words without a colon are
            // skipped.
            if (colon != std::string::npos)
                values[word.substr(0, colon)] = std::strtod(word.c_str() + colon + 1, nullptr);
        }
        frames.push_back(values);
    }
    return frames;
}

TEST(FfmpegTools, PsnrAgreesWithFfmpegPsnrFilter)
{
    ASSERT_HAVE_FFMPEG();
    // 34x22 gives chroma planes of 17x11, so the planes have 748, 187 and 187 samples and a wrong
    // weighting in mse_all would show.
    const int w = 34, h = 22, frames = 4;
    TempDir dir("zelk-ffmpeg");
    std::vector<uint8_t> a = make_yuv420p_pattern(w, h, frames, 1);
    // The two seeds share the gradient and differ in the noise.
    std::vector<uint8_t> b = make_yuv420p_pattern(w, h, frames, 2);
    ASSERT_TRUE(write_file(dir.file("a.yuv"), a));
    ASSERT_TRUE(write_file(dir.file("b.yuv"), b));
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    // The null output discards the frames; the figures wanted go to the stats file.
    ProcessResult run = run_ffmpeg({ "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", size, "-i", dir.file("a.yuv"),
                                     "-f", "rawvideo", "-pix_fmt", "yuv420p", "-video_size", size, "-i", dir.file("b.yuv"),
                                     "-lavfi", "[0:v][1:v]psnr=stats_file=" + dir.file("stats.txt"), "-f", "null", "-" });
    ASSERT_TRUE(run.ok()) << describe(run);
    auto stats = read_psnr_stats(dir.file("stats.txt"));
    // The loop below indexes stats by frame, so a wrong count has to stop the test here.
    ASSERT_EQ(stats.size(), static_cast<size_t>(frames));

    PsnrResult ours = psnr_yuv420p(a, b, w, h);
    ASSERT_TRUE(ours.error.empty()) << ours.error;
    const char* keys[kPlaneCount] = { "mse_y", "mse_u", "mse_v" };
    for (int i = 0; i < frames; i++) {
        for (int p = 0; p < kPlaneCount; p++) {
            // Checked first, because operator[] on the map would insert a missing key as 0.
            ASSERT_TRUE(stats[i].count(keys[p])) << "no " << keys[p] << " in frame " << i;
            // The filter prints two decimals.
            EXPECT_NEAR(ours.per_frame[i].mse(p), stats[i][keys[p]], 0.0051) << "frame " << i << " plane " << p;
        }
        // Rounding to two decimals is off by up to 0.005; the bound adds a little for floating
        // point.
        EXPECT_NEAR(ours.per_frame[i].mse_all(), stats[i]["mse_avg"], 0.0051) << "frame " << i;
        EXPECT_NEAR(ours.per_frame[i].psnr_all(), stats[i]["psnr_avg"], 0.0051) << "frame " << i;
    }
}

}  // namespace
}  // namespace zelk::testsupport
