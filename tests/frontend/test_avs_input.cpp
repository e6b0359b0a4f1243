// The Avisynth input over the tests' stand-in library: scripts, source functions, weaving,
// colour spaces, frames and failures.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

#include "frontend/input/avs.h"
#include "frontend/log.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::capture_stderr;
using rawio_test::TempDir;
using rawio_test::write_file;

namespace {

class AvsInput : public testing::Test {
protected:
    void SetUp() override {
        avs_input_set_library(ZELK_AVISYNTH_STAND_IN);
        fe_log_level = ZELK_LOG_INFO;
    }
    // The library name and the log level are global, so they are put back for whichever test runs
    // next in the process.
    void TearDown() override {
        avs_input_set_library(nullptr);
        fe_log_level = ZELK_LOG_INFO;
    }
    std::string script(const std::string &name, const std::string &text) {
        std::string path = dir.file(name);
        EXPECT_TRUE(write_file(path, text));
        return path;
    }
    // Starts r at -1 so that it has a defined value whatever happens in the lambda. The printed
    // text is always captured but handed over only when err is given.
    int open(const std::string &path, void **handle, fe_video_info *info, std::string *err = nullptr) {
        int r = -1;
        std::string e = capture_stderr([&] { r = avs_input.open_file(path.c_str(), handle, info, nullptr); });
        if (err)
            *err = e;
        return r;
    }
    TempDir dir;
};

TEST_F(AvsInput, Yv12ScriptGivesI420FramesByNumber) {
    void *h = nullptr;
    fe_video_info info{};
    ASSERT_EQ(open(script("a.avs", "clip 32 16 5 A0000008 0\n"), &h, &info), 0);
    EXPECT_EQ(info.i_width, 32);
    EXPECT_EQ(info.i_height, 16);
    EXPECT_EQ(info.i_fps_num, 25u);
    EXPECT_EQ(info.i_fps_den, 1u);
    EXPECT_EQ(info.i_num_frames, 5);
    EXPECT_EQ(info.i_csp, FE_CSP_I420);
    EXPECT_EQ(info.b_thread_safe, 1);
    EXPECT_EQ(info.b_vfr, 0);
    EXPECT_EQ(info.b_interlaced, 0);
    fe_picture pic;
    ASSERT_EQ(avs_input.picture_alloc(&pic, info.i_csp, info.i_width, info.i_height), 0);
    EXPECT_EQ(pic.i_planes, 3);
    // Skipping from 0 to 3 shows that frames are fetched by number, and 4 is the last of the five.
    for (int n : {0, 3, 4}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(avs_input.read_frame(&pic, h, n), 0);
        EXPECT_EQ(pic.i_stride[0], 48);
        EXPECT_EQ(pic.i_stride[1], 24);
        EXPECT_EQ(pic.i_stride[2], 24);
        // Column 5 of row 2 holds x + 2y + n, so frame 3 gives 5 + 4 + 3 = 12.
        EXPECT_EQ(pic.plane[0][5 + 2 * 48], (uint8_t)(5 + 4 + n));
        EXPECT_EQ(pic.plane[1][3 + 7 * 24], 64 + n);   // U first
        EXPECT_EQ(pic.plane[2][3 + 7 * 24], 192 - n);  // then V
        EXPECT_NE(pic.opaque, nullptr);
        EXPECT_EQ(avs_input.release_frame(&pic, h), 0);
    }
    // Frame 5 is one past the end of a 5-frame clip: the read fails, but without a message.
    EXPECT_EQ(capture_stderr([&] { EXPECT_EQ(avs_input.read_frame(&pic, h, 5), -1); }), "");
    avs_input.picture_clean(&pic);
    EXPECT_EQ(avs_input.close_file(h), 0);
}

TEST_F(AvsInput, PixelTypesGiveTheirColourSpaces) {
    struct Case {
        const char *type;
        int csp;
        int planes;
    } cases[] = {
        {"50000002", FE_CSP_BGRA | ZELK_CSP_VFLIP, 1},  // RGB32, bottom-up
        {"50000001", FE_CSP_BGR | ZELK_CSP_VFLIP, 1},   // RGB24
        {"60000004", FE_CSP_OTHER | 1, 1},              // YUY2 as FFmpeg's yuyv422
        {"A0000303", FE_CSP_I444, 3},
        {"A0000300", FE_CSP_I422, 3},
        {"A0000301", FE_CSP_OTHER | 7, 3},  // yuv411p
        {"E0000000", FE_CSP_OTHER | 8, 1},  // gray
        {"00000000", 0, 1},
    };
    // The last row shows that a type with no matching colour space still opens, with a colour
    // space of 0 and a single plane.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        void *h = nullptr;
        fe_video_info info{};
        ASSERT_EQ(open(script("t.avs", std::string("clip 16 16 2 ") + c.type + " 0\n"), &h, &info), 0);
        EXPECT_EQ(info.i_csp, c.csp);
        fe_picture pic;
        ASSERT_EQ(avs_input.picture_alloc(&pic, info.i_csp, 16, 16), 0);
        EXPECT_EQ(pic.i_csp, c.csp);
        EXPECT_EQ(pic.i_planes, c.planes);
        avs_input.picture_clean(&pic);
        avs_input.close_file(h);
    }
}

TEST_F(AvsInput, FieldBasedClipsAreWoven) {
    void *h = nullptr;
    fe_video_info info{};
    std::string err;
    // Image type 6 marks separated fields. Ten fields of 8 lines must come out as five frames of
    // 16, still flagged as interlaced.
    ASSERT_EQ(open(script("f.avs", "clip 32 8 10 A0000008 6\n"), &h, &info, &err), 0);
    EXPECT_EQ(err, "avs [warning]: detected fieldbased (separated) input, weaving to frames\n");
    EXPECT_EQ(info.i_height, 16);
    EXPECT_EQ(info.i_num_frames, 5);
    EXPECT_EQ(info.b_interlaced, 1);
    EXPECT_EQ(info.b_tff, 1);
    avs_input.close_file(h);
}

TEST_F(AvsInput, SourceFunctionsAreTriedInOrder) {
    void *h = nullptr;
    fe_video_info info{};
    std::string err;
    std::string movie = script("movie.avi", "RIFF");
    ASSERT_EQ(open(movie, &h, &info, &err), 0);
    EXPECT_EQ(err,
              "avs [info]: trying AVISource... not found\n"
              "avs [info]: trying FFmpegSource2... indexing... failed\n"
              "avs [info]: trying DSS2... succeeded\n");
    EXPECT_EQ(info.i_width, 16);
    EXPECT_EQ(info.i_num_frames, 3);
    avs_input.close_file(h);
    // A d2v file's own function comes first.
    ASSERT_EQ(open(script("x.d2v", "DGIndex"), &h, &info, &err), 0);
    // Only the first line is compared, because the attempts that follow it are not the point here.
    EXPECT_EQ(err.substr(0, err.find('\n')), "avs [info]: trying MPEG2Source... not found");
    avs_input.close_file(h);
}

TEST_F(AvsInput, FailuresGiveTheirMessages) {
    struct Case {
        std::string path;
        std::string err;
    } cases[] = {
        {script("n.avs", "int 3\n"), "avs [error]: `" + dir.file("n.avs") + "' didn't return a video clip\n"},
        {script("e.avs", "error Script error: syntax\n"), "avs [error]: Script error: syntax\n"},
        {script("z.avs", "clip 0 0 0 A0000008 0\n"), "avs [error]: `" + dir.file("z.avs") + "' has no video data\n"},
        {"/dev/null", "avs [error]: AVS input is incompatible with non-regular file `/dev/null'\n"},
        {dir.file("missing.avs"), ""},
    };
    // The handle starts as null in each round and must still be null after the failed open. A
    // missing file gives -1 with no text.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        void *h = nullptr;
        fe_video_info info{};
        std::string err;
        EXPECT_EQ(open(c.path, &h, &info, &err), -1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(h, nullptr);
    }
    // Every environment made by a failed open was given back.
    void *lib = dlopen(ZELK_AVISYNTH_STAND_IN, RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    // The counter lives inside the library, so it has to be looked up by name like the API
    // functions.
    auto live = reinterpret_cast<int (*)()>(dlsym(lib, "stand_in_live_environments"));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live(), 0);
    dlclose(lib);
}

TEST_F(AvsInput, ReadErrorsAndAMissingLibrary) {
    void *h = nullptr;
    fe_video_info info{};
    // The trailing 2 makes frame 2 fail, while frame 1 of the same clip must still read normally.
    ASSERT_EQ(open(script("r.avs", "clip 16 16 4 A0000008 0 2\n"), &h, &info), 0);
    fe_picture pic;
    avs_input.picture_alloc(&pic, info.i_csp, 16, 16);
    ASSERT_EQ(avs_input.read_frame(&pic, h, 1), 0);
    avs_input.release_frame(&pic, h);
    std::string err = capture_stderr([&] { EXPECT_EQ(avs_input.read_frame(&pic, h, 2), -1); });
    EXPECT_EQ(err, "avs [error]: stand-in failure occurred while reading frame 2\n");
    avs_input.picture_clean(&pic);
    avs_input.close_file(h);

    // The script below is valid, so the failure can only come from loading the library.
    avs_input_set_library("libzelk-no-such-avisynth.so");
    EXPECT_EQ(open(script("s.avs", "clip 16 16 4 A0000008 0\n"), &h, &info, &err), -1);
    EXPECT_EQ(err, "avs [error]: failed to load avisynth\n");
}

}  // namespace
