/*
 * Exercises the raw video reader: opening by file name or option, counting frames, seeking in a
 * regular file and reading forward from a pipe. Most tests write a stream of numbered frames whose
 * bytes can be computed again, open it through a wrapper that also keeps the log text, read into
 * an allocated picture and compare its planes with the expected frame. The wrapper closes its
 * handle when it goes out of scope, so a failed assertion does not leave it open. The pipe tests
 * call the reader directly and report the failing step through a return code.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>

#include "frontend/log.h"
#include "frontend/input/raw.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::capture_stderr;
using rawio_test::TempDir;
using rawio_test::write_file;

namespace {

// Frame f of a stream: every byte differs from its neighbours and from other frames.
std::string frame_bytes(int f, size_t size) {
    std::string s(size, '\0');
    // Neighbours differ by 7 and the same position in consecutive frames by 37, modulo 256. Frame
    // 1 starts 38, 45, 52. As 37 is odd, a position repeats its value only after 256 frames, far
    // more than these tests use.
    for (size_t k = 0; k < size; k++)
        s[k] = static_cast<char>((f * 37 + k * 7 + 1) & 0xff);
    return s;
}

// Nothing separates the frames, so frame f starts at byte (f - first) * size.
std::string frames(int first, int count, size_t size) {
    std::string s;
    for (int f = first; f < first + count; f++)
        s += frame_bytes(f, size);
    return s;
}

// The planes of a picture laid end to end, as they are in the file.
std::string picture_bytes(const fe_picture &pic) {
    std::string s;
    // Strides are ignored here, so the result matches the file only when rows carry no padding.
    for (int i = 0; i < pic.i_planes; i++)
        s.append(reinterpret_cast<const char *>(pic.plane[i]),
                 fe_csp_plane_size(pic.i_csp, pic.i_width, pic.i_height, i));
    return s;
}

// Outcome of one open. The destructor closes a non-null handle, so an object must not be copied:
// both copies would close the same handle.
struct Opened {
    int result = -1;
    void *handle = nullptr;
    fe_video_info info{};
    std::string log;
    ~Opened() {
        if (handle)
            raw_input_close_file(handle);
    }
};

// A null res leaves the size to be found in the file name. The log level is info only during the
// open, so that the tests expecting an empty log also rule out informational messages.
void open_raw(Opened *o, const std::string &name, const char *res = nullptr, const char *csp = nullptr) {
    fe_input_options opt{};
    opt.psz_resolution = res;
    opt.psz_colorspace = csp;
    int saved = fe_log_level;
    fe_log_level = ZELK_LOG_INFO;
    o->log = capture_stderr([&] { o->result = raw_input_open_file(name.c_str(), &o->handle, &o->info, &opt); });
    fe_log_level = saved;
}

// Runs fn with the temporary folder as working directory, so that names are scanned
// without the folder's path.
template <class F>
void in_dir(const TempDir &dir, F fn) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // A fatal assertion inside fn returns from fn alone, so the old working directory is still
    // restored below.
    fn();
    ASSERT_EQ(chdir(cwd), 0);
}

// The null release_frame is part of the contract: code that works through the record has to test
// this slot before calling it.
TEST(RawInput, Record) {
    EXPECT_EQ(raw_input.open_file, raw_input_open_file);
    EXPECT_EQ(raw_input.picture_alloc, fe_picture_alloc);
    EXPECT_EQ(raw_input.read_frame, raw_input_read_frame);
    EXPECT_EQ(raw_input.release_frame, nullptr);
    EXPECT_EQ(raw_input.picture_clean, fe_picture_clean);
    EXPECT_EQ(raw_input.close_file, raw_input_close_file);
}

TEST(RawInput, ResolutionFromOptionOrName) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        const char *name;
        const char *res;
        int width, height;
    } cases[] = {
        {"a1x1b640x480.yuv", nullptr, 1, 1},       // the first position where both numbers parse
        {"clip_1280x720.yuv", nullptr, 1280, 720},
        {"720p_1920x1080.yuv", nullptr, 1920, 1080},  // "720p" lacks the second number
        {"clip_1280x720.yuv", "64x48", 64, 48},   // the option wins over the name
        {"x2x3", nullptr, 2, 3},
    };
    in_dir(dir, [&] {
        for (const Case &c : cases) {
            // An empty file will do, because the size comes from the name or the option; it also
            // makes the expected frame count 0.
            ASSERT_TRUE(write_file(c.name, ""));
            Opened o;
            open_raw(&o, c.name, c.res);
            ASSERT_EQ(o.result, 0) << c.name;
            EXPECT_EQ(o.info.i_width, c.width) << c.name;
            EXPECT_EQ(o.info.i_height, c.height) << c.name;
            EXPECT_EQ(o.info.i_csp, FE_CSP_I420);
            EXPECT_EQ(o.info.b_thread_safe, 1);
            EXPECT_EQ(o.info.b_vfr, 0);
            EXPECT_EQ(o.info.i_num_frames, 0);
            EXPECT_EQ(o.log, "");
        }
    });
}

TEST(RawInput, OneByOnePictureFromName) {
    TempDir dir;
    in_dir(dir, [&] {
        // Halving 1 rounds down to 0, so a frame takes one byte and three bytes make three frames.
        // Rounding up would make a frame 1 + 1 + 1 bytes and the count 1.
        ASSERT_TRUE(write_file("a1x1b640x480.yuv", std::string(3, 'y')));
        Opened o;
        open_raw(&o, "a1x1b640x480.yuv");
        ASSERT_EQ(o.result, 0);
        fe_picture pic;
        ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, o.info.i_width, o.info.i_height), 0);
        EXPECT_EQ(o.info.i_num_frames, 3);  // 1x1 i420: one luma byte, no chroma bytes
        EXPECT_EQ(raw_input_read_frame(&pic, o.handle, 0), 0);
        EXPECT_EQ(pic.plane[0][0], 'y');
        fe_picture_clean(&pic);
    });
}

TEST(RawInput, ColourSpaceOption) {
    TempDir dir;
    std::string name = dir.file("in.yuv");
    ASSERT_TRUE(write_file(name, ""));
    struct Case {
        const char *text;
        int csp;
    } cases[] = {
        {"BGRA", FE_CSP_BGRA}, {"bgr", FE_CSP_BGR},   {"I444", FE_CSP_I444}, {"i422", FE_CSP_I422},
        {"Nv12", FE_CSP_NV12}, {"yv12", FE_CSP_YV12}, {"i420", FE_CSP_I420},
    };
    // Mixed case in the table shows that letter case is ignored. The object lives inside the loop,
    // so each handle is closed before the next open.
    for (const Case &c : cases) {
        Opened o;
        open_raw(&o, name, "8x4", c.text);
        ASSERT_EQ(o.result, 0) << c.text;
        EXPECT_EQ(o.info.i_csp, c.csp) << c.text;
    }
    // The whole text has to match: "i4200" and "bgra " begin with a known name and are still
    // refused.
    for (const char *bad : {"rgb", "", "i4200", "bgra "}) {
        Opened o;
        open_raw(&o, name, "8x4", bad);
        EXPECT_EQ(o.result, -1) << bad;
        EXPECT_EQ(o.handle, nullptr);
        EXPECT_EQ(o.log, std::string("raw [error]: unsupported colorspace `") + bad + "'\n");
    }
}

// A zero dimension or a lone width gets the same message as no size at all.
TEST(RawInput, MissingOrBadResolution) {
    TempDir dir;
    in_dir(dir, [&] {
        ASSERT_TRUE(write_file("clip.yuv", ""));
        ASSERT_TRUE(write_file("clip_0x480.yuv", ""));
        struct Case {
            const char *name;
            const char *res;
        } cases[] = {{"clip.yuv", nullptr}, {"clip_0x480.yuv", nullptr}, {"clip.yuv", "640x0"},
                     {"clip.yuv", "640"},   {"clip.yuv", "garbage"}};
        for (const Case &c : cases) {
            Opened o;
            open_raw(&o, c.name, c.res);
            EXPECT_EQ(o.result, -1) << c.name << " " << (c.res ? c.res : "");
            EXPECT_EQ(o.log, "raw [error]: raw input requires a resolution.\n");
        }
        Opened big;
        // 4294967295 is 2^32 - 1, beyond a signed 32-bit int. The message has to show it
        // unchanged, not wrapped to -1.
        open_raw(&big, "clip.yuv", "4294967295x2");
        EXPECT_EQ(big.result, -1);
        EXPECT_EQ(big.log, "raw [error]: resolution 4294967295x2 is too large\n");
    });
}

TEST(RawInput, MissingFileFailsSilently) {
    TempDir dir;
    Opened o;
    // The name carries 16x16, so a missing resolution is not what makes the open fail. With
    // nothing logged, reporting the failure is left to the caller.
    open_raw(&o, dir.file("none_16x16.yuv"));
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.handle, nullptr);
    EXPECT_EQ(o.log, "");
}

// 4x2 i420: planes of 8, 2 and 2 bytes.
constexpr size_t FRAME = 12;

TEST(RawInput, PartialFrameIsNotCountedAndFailsToRead) {
    TempDir dir;
    std::string name = dir.file("in.yuv");
    // The file has 12 + 12 + 6 = 30 bytes, which gives two whole frames; frame 2 has only half its
    // bytes.
    ASSERT_TRUE(write_file(name, frames(0, 2, FRAME) + frame_bytes(2, FRAME / 2)));
    Opened o;
    open_raw(&o, name, "4x2");
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.info.i_num_frames, 2);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
    ASSERT_EQ(raw_input_read_frame(&pic, o.handle, 0), 0);
    EXPECT_EQ(picture_bytes(pic), frame_bytes(0, FRAME));
    // Strides equal to the plane widths, 4 and 4 / 2 = 2, are what picture_bytes depends on.
    EXPECT_EQ(pic.i_stride[0], 4);
    EXPECT_EQ(pic.i_stride[1], 2);
    ASSERT_EQ(raw_input_read_frame(&pic, o.handle, 1), 0);
    EXPECT_EQ(picture_bytes(pic), frame_bytes(1, FRAME));
    EXPECT_EQ(raw_input_read_frame(&pic, o.handle, 2), -1);
    fe_picture_clean(&pic);
}

TEST(RawInput, SeeksInARegularFile) {
    TempDir dir;
    std::string name = dir.file("in.yuv");
    const size_t bgr = 3 * 3 * 2;  // 3x2 bgr: one packed plane
    ASSERT_TRUE(write_file(name, frames(0, 8, bgr)));
    Opened o;
    open_raw(&o, name, "3x2", "bgr");
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.info.i_num_frames, 8);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 3, 2), 0);
    // Frame 3 starts at byte 3 * 18 = 54. Going on to 4 continues in sequence, while going from 4
    // to 7 has to skip two frames.
    for (int f : {3, 4, 7}) {
        ASSERT_EQ(raw_input_read_frame(&pic, o.handle, f), 0) << f;
        EXPECT_EQ(picture_bytes(pic), frame_bytes(f, bgr)) << f;
    }
    EXPECT_EQ(raw_input_read_frame(&pic, o.handle, 8), -1);
    // Frame 8 would start exactly at the end, byte 144. For INT_MAX the offset is about 38.7
    // billion, so a 32-bit product would wrap instead of landing past the end.
    EXPECT_EQ(raw_input_read_frame(&pic, o.handle, INT_MAX), -1);
    fe_picture_clean(&pic);
}

// A picture that cannot hold the stream's frames, and a negative frame number, are refused.
TEST(RawInput, RefusesUnfitPictureAndNegativeFrame) {
    TempDir dir;
    std::string name = dir.file("in.yuv");
    ASSERT_TRUE(write_file(name, frames(0, 2, FRAME)));
    Opened o;
    open_raw(&o, name, "4x2");
    ASSERT_EQ(o.result, 0);
    fe_picture small;
    // A 2x2 picture holds 4 + 1 + 1 = 6 bytes, half of a 12-byte frame, so reading into it would
    // overrun its planes.
    ASSERT_EQ(fe_picture_alloc(&small, FE_CSP_I420, 2, 2), 0);
    EXPECT_EQ(raw_input_read_frame(&small, o.handle, 0), -1);
    fe_picture_clean(&small);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, FE_CSP_I420, 4, 2), 0);
    EXPECT_EQ(raw_input_read_frame(&pic, o.handle, -1), -1);
    fe_picture_clean(&pic);
}

// From a pipe, frames before the requested one are read and dropped.
TEST(RawInput, PipeReadsForwardToTheFirstFrame) {
    int status = rawio_test::run_with_stdin_pipe(frames(0, 12, FRAME), [] {
        fe_video_info info{};
        fe_input_options opt{};
        opt.psz_resolution = "4x2";
        void *handle = nullptr;
        if (raw_input_open_file("-", &handle, &info, &opt))
            return 10;
        // A pipe has no size to divide by the frame size, so 0 here does not mean that there are
        // no frames.
        if (info.i_num_frames != 0)
            return 11;
        fe_picture pic;
        if (fe_picture_alloc(&pic, info.i_csp, 4, 2))
            return 12;
        // Frames 0 to 9, 120 bytes, must be consumed first. Frame 11 then follows directly, and
        // frame 12 meets the end of the stream.
        if (raw_input_read_frame(&pic, handle, 10) || picture_bytes(pic) != frame_bytes(10, FRAME))
            return 13;
        if (raw_input_read_frame(&pic, handle, 11) || picture_bytes(pic) != frame_bytes(11, FRAME))
            return 14;
        if (raw_input_read_frame(&pic, handle, 12) != -1)
            return 15;
        fe_picture_clean(&pic);
        raw_input_close_file(handle);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(RawInput, PipeEndingBeforeTheFirstFrameFails) {
    // The stream ends after 5 * 12 + 3 = 63 bytes, while frame 10 would start at byte 120. The end
    // is met while frames are being dropped, and that must fail too.
    int status = rawio_test::run_with_stdin_pipe(frames(0, 5, FRAME) + "abc", [] {
        fe_video_info info{};
        fe_input_options opt{};
        opt.psz_resolution = "4x2";
        void *handle = nullptr;
        if (raw_input_open_file("-", &handle, &info, &opt))
            return 10;
        fe_picture pic;
        if (fe_picture_alloc(&pic, info.i_csp, 4, 2))
            return 12;
        // The result is kept until the picture and the handle have been released.
        int r = raw_input_read_frame(&pic, handle, 10);
        fe_picture_clean(&pic);
        raw_input_close_file(handle);
        return r == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
