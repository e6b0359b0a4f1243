// The FFmpeg and FFMS2 inputs on files the dependency build's ffmpeg writes: the frames,
// rates, timebases and timestamps equal what ffmpeg and ffprobe read from the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "frontend/input/ffmpeg.h"
#include "frontend/input/ffms.h"
#include "frontend/log.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace zelk;
namespace ts = zelk::testsupport;

namespace {

// Sets the front end's log level for one test and restores it afterwards.
struct log_level_guard {
    // Initialised before the constructor body runs, so it holds the level from before the change.
    int32_t saved = fe_log_level;
    explicit log_level_guard(int32_t level) { fe_log_level = level; }
    ~log_level_guard() { fe_log_level = saved; }
};

// The size in the testsrc2 arguments below repeats these numbers, so the two must change together.
constexpr int W = 48, H = 32;

// A file that cannot be opened reads as empty, the same as an empty file. The callers tell by the
// size or content they expect.
std::string read_all(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// ffprobe's pts of every decoded frame, in output order.
std::vector<int64_t> probe_frame_pts(const std::string &path) {
    // The exit status is not looked at. A failed run yields too few timestamps, which the callers
    // catch by checking the count.
    ts::ProcessResult r = ts::run_ffprobe(
        {"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv=p=0", path});
    std::vector<int64_t> pts;
    size_t p = 0;
    while (p < r.out.size()) {
        size_t e = r.out.find('\n', p);
        // On a last line without a newline, e is npos and the length is huge, so substr takes the
        // rest. The check below then ends the loop before p wraps around.
        std::string line = r.out.substr(p, e - p);
        if (!line.empty())
            pts.push_back(std::stoll(line));
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return pts;
}

struct frames_read {
    fe_video_info info{};
    std::vector<std::string> frames;  // yuv420p, planes back to back
    std::vector<int64_t> pts;
    // Stays nonzero unless an open succeeds.
    int open_status = -1;
};

// Opens the file through one input, reads pictures from 0 up until the input refuses one, and
// copies out pixels and timestamps. If the open fails it returns at once with the status, and
// frames and pts stay empty.
frames_read read_through(const fe_input &input, const std::string &path, int vfr) {
    frames_read out;
    // Set before the open because the input reads it as a request: 1 asks for timestamps, 0 for a
    // constant rate.
    out.info.b_vfr = vfr;
    // Zeroed options ask for neither a start position nor an index file.
    fe_input_options opt{};
    void *handle = nullptr;
    out.open_status = input.open_file(path.c_str(), &handle, &out.info, &opt);
    if (out.open_status)
        return out;
    fe_picture pic;
    // Allocated from what the open reported, so info has to be filled in first.
    if (input.picture_alloc(&pic, out.info.i_csp, out.info.i_width, out.info.i_height) == 0) {
        // The cap keeps an input that never reports its end from hanging the test. The callers
        // compare the frame count, so hitting the cap shows up there.
        for (int n = 0; n < 1000 && !input.read_frame(&pic, handle, n); n++) {
            EXPECT_EQ(pic.i_csp, FE_CSP_OTHER | AV_PIX_FMT_YUV420P);
            EXPECT_EQ(pic.i_width, W);
            EXPECT_EQ(pic.i_height, H);
            std::string f;
            for (int p = 0; p < 3; p++) {
                // 4:2:0 halves the chroma planes both ways, to 24 x 16.
                int w = p ? W / 2 : W, h = p ? H / 2 : H;
                // Copies row by row, because a stride may be wider than the picture. Dropping the
                // padding lets a frame be compared directly with ffmpeg's raw output.
                for (int y = 0; y < h; y++)
                    f.append(reinterpret_cast<const char *>(pic.plane[p] + (ptrdiff_t)y * pic.i_stride[p]), w);
            }
            out.frames.push_back(f);
            out.pts.push_back(pic.i_pts);
            // This callback is optional. It runs after the pixels are copied, since the planes may
            // not be valid once the frame is given back.
            if (input.release_frame)
                input.release_frame(&pic, handle);
        }
    }
    input.picture_clean(&pic);
    input.close_file(handle);
    return out;
}

struct file_case {
    // Becomes the test's suffix, so letters, digits and underscores.
    const char *name;
    const char *file;                // its extension picks the container
    std::vector<std::string> codec;  // ffmpeg's output options
    bool audio;                      // an audio track that outlasts the video
};

// The MPEG-4 entries use B-frames, so pictures leave the decoder in another order than they are
// stored and some are held back until the end. FFV1 and raw video code each picture by itself and
// cover the plain path.
const file_case file_cases[] = {
    {"mkv_mpeg4_bframes", "a.mkv", {"-c:v", "mpeg4", "-bf", "2", "-g", "6", "-q:v", "4"}, false},
    {"mp4_mpeg4_bframes", "b.mp4", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "4"}, false},
    {"avi_ffv1", "c.avi", {"-c:v", "ffv1"}, false},
    {"mkv_rawvideo", "d.mkv", {"-c:v", "rawvideo"}, false},
    // The last packets are audio: the video decoder is drained all the same.
    {"mkv_mpeg4_bframes_audio_last", "e.mkv", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "4", "-c:a", "pcm_s16le"}, true},
};

class DecoderInputs : public testing::TestWithParam<file_case> {};

// Makes a file with ffmpeg, takes its raw decode and ffprobe's timestamps as the reference, then
// holds both inputs to them.
TEST_P(DecoderInputs, FramesRateAndTimestampsMatchFfmpeg) {
    const file_case &c = GetParam();
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    // Restores the level on leaving the test, including the early return of a failed ASSERT.
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-decoders");
    const std::string path = dir.file(c.file);
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=25"};
    // ffmpeg wants its inputs before the output options, so the sine source is added ahead of the
    // frame count.
    if (c.audio)
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=3"});
    // Twelve pictures last 0.48 seconds, far less than the three seconds of audio in the case that
    // has a track.
    args.insert(args.end(), {"-frames:v", "12", "-pix_fmt", "yuv420p"});
    // With two inputs the streams are mapped by hand, video first.
    if (c.audio)
        args.insert(args.end(), {"-t", "3", "-map", "0:v", "-map", "1:a"});
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    // The options ahead of it apply to this file, so it has to come last.
    args.push_back(path);
    ts::ProcessResult made = ts::run_ffmpeg(args);
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    // Passthrough stops ffmpeg from repeating or dropping pictures to even out the rate, which
    // would break the frame by frame comparison.
    ts::ProcessResult ref = ts::run_ffmpeg({"-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-f", "rawvideo",
                                            "-pix_fmt", "yuv420p", dir.file("ref.yuv")});
    ASSERT_TRUE(ref.ok()) << ts::describe(ref);
    const std::string want = read_all(dir.file("ref.yuv"));
    // 48 x 32 x 3 / 2 = 2304 bytes, so the twelve pictures make 27648.
    const size_t frame_size = W * H * 3 / 2;
    ASSERT_EQ(want.size(), 12 * frame_size);
    const std::vector<int64_t> want_pts = probe_frame_pts(path);
    ASSERT_EQ(want_pts.size(), 12u);

    for (const fe_input *input : {&lavf_input, &ffms_input}) {
        const bool lavf = input == &lavf_input;
        SCOPED_TRACE(lavf ? "lavf" : "ffms");
        // Asks for variable rate, since constant rate would leave the timestamps at zero.
        frames_read got = read_through(*input, path, 1);
        ASSERT_EQ(got.open_status, 0);
        EXPECT_EQ(got.info.i_width, W);
        EXPECT_EQ(got.info.i_height, H);
        EXPECT_EQ(got.info.i_fps_num, 25u);
        EXPECT_EQ(got.info.i_fps_den, 1u);
        EXPECT_EQ(got.info.b_vfr, 1);
        EXPECT_EQ(got.info.i_csp, FE_CSP_OTHER | AV_PIX_FMT_YUV420P);
        ASSERT_EQ(got.frames.size(), 12u);
        // Pixels must match byte for byte. Comparing inside EXPECT_TRUE makes a failure name the
        // frame without printing 2304 bytes of binary.
        for (int i = 0; i < 12; i++)
            EXPECT_TRUE(got.frames[i] == want.substr(i * frame_size, frame_size)) << "frame " << i;
        // Timestamps in the timebase the input gives: ffprobe's, scaled to it.
        ts::ProcessResult tb = ts::run_ffprobe(
            {"-select_streams", "v:0", "-show_entries", "stream=time_base", "-of", "csv=p=0", path});
        // ffprobe prints the timebase as a fraction such as 1/1000, where a timestamp of 40 means
        // 0.04 seconds.
        unsigned tn = 0, td = 0;
        ASSERT_EQ(sscanf(tb.out.c_str(), "%u/%u", &tn, &td), 2) << tb.out;
        ASSERT_GT(got.info.i_timebase_num, 0u);
        for (int i = 0; i < 12; i++) {
            // pts x tn / td seconds = got x num / den seconds.
            const double want_s = (double)want_pts[i] * tn / td;
            // Compared in seconds, because an input may express the same time in another timebase.
            const double got_s = (double)got.pts[i] * got.info.i_timebase_num / got.info.i_timebase_den;
            EXPECT_NEAR(got_s, want_s, 1e-6) << "frame " << i;
        }
        // The FFmpeg input has to pass the stream's own timebase on. FFMS2 is held to equal times
        // alone.
        if (lavf) {
            EXPECT_EQ(got.info.i_timebase_num, tn);
            EXPECT_EQ(got.info.i_timebase_den, td);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DecoderInputs, testing::ValuesIn(file_cases),
                         [](const testing::TestParamInfo<file_case> &i) { return std::string(i.param.name); });

// A variable-rate Matroska file: each picture's own timestamp comes through both inputs.
TEST(DecoderInputsVfr, TimestampsOfAVariableRate) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-vfr");
    const std::string path = dir.file("vfr.mkv");
    // Picture N gets N x 40 + N x N x 7 milliseconds: 0, 47, 108 and so on up to 768 and 927. The
    // first step is 47 and the last 159. Passthrough keeps ffmpeg from evening them out.
    ts::ProcessResult made = ts::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=25", "-frames:v", "10",
                                             "-vf", "settb=1/1000,setpts=N*40+N*N*7", "-fps_mode", "passthrough",
                                             "-pix_fmt", "yuv420p", "-c:v", "ffv1", path});
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    // Taken from the finished file and not from the formula, so the reference is what the
    // container really stores.
    const std::vector<int64_t> want = probe_frame_pts(path);
    ASSERT_EQ(want.size(), 10u);
    // Steps that grow: not a constant rate.
    EXPECT_LT(want[1] - want[0], want[9] - want[8]);
    for (const fe_input *input : {&lavf_input, &ffms_input}) {
        SCOPED_TRACE(input == &lavf_input ? "lavf" : "ffms");
        frames_read got = read_through(*input, path, 1);
        ASSERT_EQ(got.open_status, 0);
        // Milliseconds, maybe unreduced.
        ASSERT_GT(got.info.i_timebase_num, 0u);
        // Together with the remainder check this accepts 1/1000 as well as 1000/1000000.
        EXPECT_EQ(got.info.i_timebase_den / got.info.i_timebase_num, 1000u);
        EXPECT_EQ(got.info.i_timebase_den % got.info.i_timebase_num, 0u);
        // Both count milliseconds, so the numbers must be equal without scaling.
        EXPECT_EQ(got.pts, want);
        // Constant rate: no timestamps are read.
        frames_read cfr = read_through(*input, path, 0);
        ASSERT_EQ(cfr.open_status, 0);
        // Turning timestamps off must change neither the pictures nor their number.
        EXPECT_EQ(cfr.frames, got.frames);
        for (int64_t p : cfr.pts)
            EXPECT_EQ(p, 0);
    }
}

// Frames asked for out of turn: FFmpeg decodes and drops the ones before, FFMS2 seeks.
TEST(DecoderInputsAccess, LaterFramesFirst) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-access");
    const std::string path = dir.file("a.mkv");
    ts::ProcessResult made = ts::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=25", "-frames:v", "12",
                                             "-pix_fmt", "yuv420p", "-c:v", "mpeg4", "-bf", "2", "-q:v", "4", path});
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    // Reading from the start gives the reference pictures that both inputs are compared with.
    frames_read all = read_through(lavf_input, path, 0);
    ASSERT_EQ(all.frames.size(), 12u);
    // Runs once without a start position and once with it set to 5, the first picture the loop
    // below asks for. The pictures must be the same either way.
    for (int seek : {0, 1}) {
        for (const fe_input *input : {&lavf_input, &ffms_input}) {
            SCOPED_TRACE(std::string(input == &lavf_input ? "lavf" : "ffms") + (seek ? " seek" : ""));
            fe_video_info info{};
            fe_input_options opt{};
            opt.i_seek = seek ? 5 : 0;
            void *handle = nullptr;
            ASSERT_EQ(input->open_file(path.c_str(), &handle, &info, &opt), 0);
            fe_picture pic;
            ASSERT_EQ(input->picture_alloc(&pic, info.i_csp, info.i_width, info.i_height), 0);
            // The numbers rise with gaps, and 11 is the last picture, which with B-frames may
            // still be held in the decoder when the packets run out.
            for (int n : {5, 9, 11}) {
                ASSERT_EQ(input->read_frame(&pic, handle, n), 0) << n;
                std::string f;
                for (int p = 0; p < 3; p++)
                    for (int y = 0; y < (p ? H / 2 : H); y++)
                        f.append(reinterpret_cast<const char *>(pic.plane[p] + (ptrdiff_t)y * pic.i_stride[p]),
                                 p ? W / 2 : W);
                // A picture off by one in the skipping would show here, since testsrc2 changes
                // from picture to picture.
                EXPECT_TRUE(f == all.frames[n]) << "frame " << n;
                if (input->release_frame)
                    input->release_frame(&pic, handle);
            }
            // One past the end must be refused, even directly after the last picture was read.
            EXPECT_NE(input->read_frame(&pic, handle, 12), 0);
            input->picture_clean(&pic);
            input->close_file(handle);
        }
    }
}

// The FFMS2 index file: written after indexing, read back while it is newer than the input.
TEST(DecoderInputsIndex, IndexFileIsWrittenAndReused) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-index");
    const std::string path = dir.file("a.avi");
    ts::ProcessResult made = ts::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=25", "-frames:v", "4",
                                             "-pix_fmt", "yuv420p", "-c:v", "ffv1", path});
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    const std::string index = dir.file("a.ffindex");
    fe_input_options opt{};
    // Borrows the string's buffer, so index has to outlive the opens that use opt.
    opt.psz_index = index.c_str();
    // The first pass finds no index and builds it, and the second finds the one just written. The
    // order of the passes is the test.
    for (int run = 0; run < 2; run++) {
        fe_video_info info{};
        void *handle = nullptr;
        // Capture starts before the open, because the progress output checked below appears during
        // it.
        testing::internal::CaptureStderr();
        int r = ffms_input.open_file(path.c_str(), &handle, &info, &opt);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 0) << run;
        EXPECT_EQ(info.i_num_frames, 4);
        // Indexing clears its progress line; reading the index prints nothing.
        EXPECT_EQ(err.find('\r') != std::string::npos, run == 0) << run;
        ffms_input.close_file(handle);
        struct stat st;
        // Checked on both passes, so reusing the index must also leave the file in place and not
        // empty.
        ASSERT_EQ(stat(index.c_str(), &st), 0);
        EXPECT_GT(st.st_size, 0);
    }
    // An index that cannot be written: a warning, and the open goes on.
    fe_log_level = ZELK_LOG_WARNING;
    // The directories do not exist, so the file cannot be created.
    const std::string bad = dir.file("no/such/dir/a.ffindex");
    // Replaces the index from above, so this open has to index the input again.
    opt.psz_index = bad.c_str();
    fe_video_info info{};
    void *handle = nullptr;
    testing::internal::CaptureStderr();
    int r = ffms_input.open_file(path.c_str(), &handle, &info, &opt);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0);
    EXPECT_NE(err.find("ffms [warning]: could not write index file\n"), std::string::npos) << err;
    ffms_input.close_file(handle);
}

// Files neither input can use fail at open with their message, without a crash.
TEST(DecoderInputsBad, UnusableFilesFailTheOpen) {
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-bad");
    // Its extension says Matroska but its content is no container at all.
    FILE *f = fopen(dir.file("junk.mkv").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A fixed pattern makes the file the same on each run. The multiplier is odd, so the low byte
    // takes all 256 values before it repeats.
    for (int i = 0; i < 4096; i++)
        fputc((i * 7919) & 255, f);
    fclose(f);
    // A valid file that has no video track to open.
    ts::ProcessResult audio = ts::run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "pcm_s16le",
                                              dir.file("audio.mkv")});
    ASSERT_TRUE(audio.ok()) << ts::describe(audio);
    // A truncated video file.
    ts::ProcessResult made = ts::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x32:rate=25", "-frames:v", "10",
                                             "-c:v", "mpeg4", dir.file("whole.mp4")});
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    std::string whole = read_all(dir.file("whole.mp4"));
    f = fopen(dir.file("cut.mp4").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // ffmpeg puts an MP4's index behind the media data by default, so the first third lacks it and
    // the pictures cannot be located.
    fwrite(whole.data(), 1, whole.size() / 3, f);
    fclose(f);
    // The third name is never created and covers a path that does not exist.
    for (const char *name : {"junk.mkv", "audio.mkv", "missing.mkv", "cut.mp4"}) {
        for (const fe_input *input : {&lavf_input, &ffms_input}) {
            SCOPED_TRACE(std::string(name) + (input == &lavf_input ? " lavf" : " ffms"));
            frames_read got = read_through(*input, dir.file(name), 1);
            // read_through returns right after a failed open, so this checks the refusal itself
            // and no picture is asked for.
            EXPECT_NE(got.open_status, 0);
        }
    }
}

}  // namespace
