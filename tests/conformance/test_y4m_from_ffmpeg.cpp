// YUV4MPEG2 files as the dependency build's ffmpeg writes them: full-range 4:2:0 puts its
// colour-range tag past the classic 80-character header, and high bit depths carry a
// suffix the reader must refuse.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/input/y4m.h"
#include "frontend/log.h"
#include "support/ffmpeg_tools.h"
#include "support/temp_dir.h"

namespace {

namespace ts = zelk::testsupport;
using namespace zelk;

// Real ffmpeg output is generated in a temporary directory and given to the y4m reader, once for a
// file it must accept and once for formats it must reject. The accepted file is checked from its
// header text through the parsed fields to the samples of each frame, against the raw bytes ffmpeg
// was fed. Stderr is captured around each open, because silence on success and the exact message
// on refusal are both part of what is tested.
std::string header_line(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    std::string line;
    for (int c; f && (c = getc(f)) != EOF && c != '\n';)
        line += static_cast<char>(c);
    if (f)
        fclose(f);
    return line + "\n";
}

// The close is tested too, since buffered data may fail to reach the disk only then. It comes
// before ok in the condition so that a short write still closes the file.
bool write_bytes(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    return f && fclose(f) == 0 && ok;
}

TEST(Y4mFromFfmpeg, FullRangeHeaderOpensAndFramesMatch) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    ts::TempDir dir("zelk-y4m");
    const int w = 1920, h = 1080, frames = 2, size = w * h * 3 / 2;
    std::vector<uint8_t> raw(static_cast<size_t>(size) * frames);
    // The i / 1920 term makes the frames differ. A frame is 3110400 bytes, a multiple of 256, so i
    // * 7 alone would repeat exactly; with the term, frame 1 is 84 above frame 0 modulo 256, and
    // reading the wrong frame is noticed.
    for (size_t i = 0; i < raw.size(); i++)
        raw[i] = static_cast<uint8_t>((i * 7 + i / 1920) & 0xff);
    ASSERT_TRUE(write_bytes(dir.file("in.yuv"), raw));
    std::string y4m = dir.file("full.y4m");
    ts::ProcessResult r = ts::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1920x1080", "-r",
                                          "24000/1001", "-i", dir.file("in.yuv"), "-color_range", "pc", "-pix_fmt",
                                          "yuv420p", y4m});
    ASSERT_TRUE(r.ok()) << ts::describe(r);
    std::string header = header_line(y4m);
    EXPECT_EQ(header, "YUV4MPEG2 W1920 H1080 F24000:1001 Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL\n");
    // The count includes the newline. The colour-range tag starts at offset 66 and ends at 82, so
    // a reader that stops at 80 characters would cut it.
    EXPECT_EQ(header.size(), 83u);

    void *handle = nullptr;
    fe_video_info info{};
    fe_input_options opt{};
    testing::internal::CaptureStderr();
    // The streamed message is evaluated only on failure, so the capture is ended exactly once,
    // here or on the next line.
    ASSERT_EQ(y4m_open_file(y4m.c_str(), &handle, &info, &opt), 0) << testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(info.i_width, w);
    EXPECT_EQ(info.i_height, h);
    EXPECT_EQ(info.i_csp, FE_CSP_I420);
    EXPECT_EQ(info.i_fps_num, 24000u);
    EXPECT_EQ(info.i_fps_den, 1001u);
    EXPECT_EQ(info.i_num_frames, frames);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, info.i_csp, w, h), 0);
    for (int f = 0; f < frames; f++) {
        ASSERT_EQ(y4m_read_frame(&pic, handle, f), 0) << f;
        size_t offset = static_cast<size_t>(size) * f;
        for (int p = 0; p < 3; p++) {
            size_t plane = p ? static_cast<size_t>(w * h / 4) : static_cast<size_t>(w * h);
            // Each plane is compared in one run, which relies on its rows being packed without
            // padding. The offsets within a frame are 0, 2073600 and 2592000.
            EXPECT_EQ(memcmp(pic.plane[p], raw.data() + offset, plane), 0) << f << " " << p;
            offset += plane;
        }
    }
    // Valid indices are 0 and 1, so asking for frame 2 must fail.
    EXPECT_NE(y4m_read_frame(&pic, handle, frames), 0);
    fe_picture_clean(&pic);
    y4m_close_file(handle);
}

TEST(Y4mFromFfmpeg, HighBitDepthIsRefused) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    ts::TempDir dir("zelk-y4m");
    ASSERT_TRUE(write_bytes(dir.file("in.yuv"), std::vector<uint8_t>(32 * 16 * 3 / 2, 77)));
    // Each case pairs ffmpeg's pixel format name with the colourspace text the reader must quote
    // in its error.
    const struct {
        const char *pix_fmt;
        const char *csp;
    } cases[] = {{"yuv420p10le", "420p10"}, {"yuv422p12le", "422p12"}, {"yuv444p16le", "444p16"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pix_fmt);
        std::string y4m = dir.file(std::string(c.pix_fmt) + ".y4m");
        // The muxer writes these high bit depth formats only when strictness is lowered to -1.
        ts::ProcessResult r = ts::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "32x16", "-i",
                                              dir.file("in.yuv"), "-strict", "-1", "-pix_fmt", c.pix_fmt, y4m});
        ASSERT_TRUE(r.ok()) << ts::describe(r);
        void *handle = nullptr;
        fe_video_info info{};
        fe_input_options opt{};
        testing::internal::CaptureStderr();
        // A non-fatal check lets the next line still run and end the stderr capture.
        EXPECT_EQ(y4m_open_file(y4m.c_str(), &handle, &info, &opt), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("y4m [error]: unsupported colorspace `") + c.csp + "'\n");
        // A refused file must leave no handle behind, as nothing here closes one.
        EXPECT_EQ(handle, nullptr);
    }
}

}  // namespace
