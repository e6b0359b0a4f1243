/*
 * Runs the timecode input wrapper over a counting fake module and checks the timestamps, timebase,
 * log text and return codes that come out. A fixture test usually writes a small timecode file,
 * opens it with the fake installed in fe_active_input, reads frames through the wrapper and closes
 * it. The fake's counters show which calls were passed on, and its pixels show which frame
 * arrived. Log level, active input and the picture callbacks are globals, so the fixture sets them
 * before an open and puts them back afterwards. The helper tests at the end call the rate and
 * timebase arithmetic directly on a zeroed timecode_hnd, with no file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "frontend/log.h"
#include "frontend/input/timecode.h"

using namespace zelk;

namespace {

// A small input module that hands out numbered 16x8 i420 pictures and counts its calls.
struct fake_source {
    int frames;  // read_frame fails from this frame on
    // Tests compare these with exact values, so a call forwarded twice or not at all shows up.
    // SetUp resets them for each test.
    int reads, releases, allocs, cleans, closes;
};

// The allocation and clean callbacks receive no handle, so they reach the counters through this
// pointer. It must be set before a picture is allocated.
fake_source *g_source;
// Hands the work to the real allocator, because fake_read needs a picture with usable planes and
// strides.
int counting_alloc(fe_picture *pic, int csp, int width, int height) {
    g_source->allocs++;
    return fe_picture_alloc(pic, csp, width, height);
}
int counting_clean(fe_picture *pic) {
    g_source->cleans++;
    return fe_picture_clean(pic);
}
// Counts the call and spoils i_pts before testing for failure, so even a failed read shows whether
// the wrapper sets its own timestamp.
int fake_read(fe_picture *pic, void *handle, int frame) {
    fake_source *s = static_cast<fake_source *>(handle);
    s->reads++;
    pic->i_pts = -7;  // the wrapper must replace it
    if (frame >= s->frames)
        return -1;
    // The whole luma plane, stride padding included, takes the low byte of the frame number.
    // Frames 256 apart would look alike, so tests should stay below that or compare with the same
    // mask.
    memset(pic->plane[0], frame & 0xff, static_cast<size_t>(pic->i_stride[0]) * pic->i_height);
    return 0;
}
int fake_release(fe_picture *, void *handle) {
    static_cast<fake_source *>(handle)->releases++;
    return 0;
}
int fake_close(void *handle) {
    static_cast<fake_source *>(handle)->closes++;
    return 0;
}

// Initialised by position, so the order has to follow the fields of fe_input. The open slot is
// null because the tests pass &source directly as the handle of an input that is already open.
const fe_input fake_input = {nullptr, counting_alloc, fake_read, fake_release, counting_clean, fake_close};

// Outcome of one attempt to open a timecode file. handle and info go in describing the wrapped
// input and come back as the wrapper left them; log holds only what was printed during the open.
struct opened {
    int ret;
    std::string log;
    void *handle;
    fe_video_info info;
};

class TimecodeInput : public testing::Test {
protected:
    // Saves each global before overwriting it, so TearDown can restore what other tests in the
    // same program rely on.
    void SetUp() override {
        saved_level = fe_log_level;
        // Info level is needed because several tests expect the messages about the derived
        // timebase and about missing frames.
        fe_log_level = ZELK_LOG_INFO;
        saved_active = fe_active_input;
        // Must happen before an open, which takes the picture callbacks from the active input.
        // This is a copy, so a test may clear a slot without changing fake_input.
        fe_active_input = fake_input;
        // A limit of 1000 frames keeps reads succeeding unless a test lowers it.
        source = {1000, 0, 0, 0, 0, 0};
        g_source = &source;
        std::string tmpl = testing::TempDir() + "zelk-tc-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        // mkdtemp rewrites the X characters in place and needs a terminated, writable string; the
        // vector built from the string has no terminator of its own.
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
    }
    // The files go first, since rmdir removes only an empty directory.
    void TearDown() override {
        for (const auto &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
        fe_log_level = saved_level;
        fe_active_input = saved_active;
        // A successful open fills these two slots in the shared table. Clearing them keeps one
        // test's callbacks from reaching the next.
        timecode_input.picture_alloc = nullptr;
        timecode_input.picture_clean = nullptr;
    }

    // The number of files written so far makes each name unique, so one test can open many files.
    // Binary mode keeps CRLF line ends exactly as given. The path is recorded for removal in
    // TearDown.
    std::string write(const std::string &content) {
        std::string name = dir + "/tc" + std::to_string(files.size()) + ".txt";
        FILE *f = fopen(name.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        files.push_back(name);
        return name;
    }

    opened open_path(const std::string &path, const char *timebase, uint32_t fps_num, uint32_t fps_den) {
        opened o{};
        o.info.i_csp = FE_CSP_I420;
        o.info.i_width = 16;
        o.info.i_height = 8;
        o.info.i_fps_num = fps_num;
        o.info.i_fps_den = fps_den;
        fe_input_options opt{};
        // Null leaves the timebase to be derived; a string gives the numerator alone, as in
        // "1001", or both parts, as in "1/90000".
        opt.psz_timebase = timebase;
        // The handle is passed in and out: it enters as the wrapped input's and is replaced on
        // success. Comparing it with &source therefore tells whether the wrapper took over.
        o.handle = &source;
        // Googletest allows one stderr capture at a time, so this one ends before the function
        // returns and read can start its own later.
        testing::internal::CaptureStderr();
        o.ret = timecode_open_file(path.c_str(), &o.handle, &o.info, &opt);
        o.log = testing::internal::GetCapturedStderr();
        return o;
    }
    opened open(const std::string &content, const char *timebase = nullptr, uint32_t fps_num = 25,
                uint32_t fps_den = 1) {
        return open_path(write(content), timebase, fps_num, fps_den);
    }

    // Reads the frames through the wrapper the way the source filter does.
    void read(void *handle, const std::vector<int> &frames, std::vector<int64_t> *pts,
              std::vector<int64_t> *dur, std::string *log = nullptr) {
        fe_picture pic;
        // A fatal assertion leaves only this helper, not the calling test, and requires a void
        // return type. That is why results come back through pointers.
        ASSERT_EQ(timecode_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
        if (log)
            testing::internal::CaptureStderr();
        for (int n : frames) {
            EXPECT_EQ(timecode_read_frame(&pic, handle, n), 0) << n;
            // Shows that the wrapper passed the frame number on unchanged and kept the pixels
            // while replacing the timestamps.
            EXPECT_EQ(pic.plane[0][0], n & 0xff);
            pts->push_back(pic.i_pts);
            dur->push_back(pic.i_duration);
            timecode_release_frame(&pic, handle);
        }
        if (log)
            *log = testing::internal::GetCapturedStderr();
        timecode_input.picture_clean(&pic);
    }
    void read_all(void *handle, int n, std::vector<int64_t> *pts, std::vector<int64_t> *dur) {
        std::vector<int> frames;
        for (int i = 0; i < n; i++)
            frames.push_back(i);
        read(handle, frames, pts, dur);
    }

    // Lives as long as the fixture object, so the handles and g_source that point here stay valid
    // through TearDown.
    fake_source source;
    std::string dir;
    // Serves both as the list to delete and as the counter for new names.
    std::vector<std::string> files;
    int32_t saved_level = 0;
    fe_input saved_active{};
};

// The first line selects the parser. Format v1 gives an assumed rate and frame ranges with their
// own rates; v2 gives one timecode in milliseconds per frame.
const std::string v1 = "# timecode format v1\n";
const std::string v2 = "# timecode format v2\n";

TEST_F(TimecodeInput, V2DerivesTheTimebaseFromTheGaps) {
    // 25 fps gaps match 50/2, so with the input's numerator 1 the timebase is 1/50.
    opened o = open(v2 + "0\n40\n80\n120\n");
    ASSERT_EQ(o.ret, 0) << o.log;
    EXPECT_EQ(o.log, "timecode [info]: automatic timebase generation 1/50\n");
    EXPECT_NE(o.handle, &source);
    EXPECT_EQ(o.info.i_timebase_num, 1u);
    EXPECT_EQ(o.info.i_timebase_den, 50u);
    // The stream is marked as variable rate even though these gaps are all equal.
    EXPECT_EQ(o.info.b_vfr, 1);
    EXPECT_EQ(o.info.i_fps_num, 25u);
    std::vector<int64_t> pts, dur;
    // A tick of 1/50 s is 20 ms, so timecodes 40 ms apart become timestamps 2 apart.
    read_all(o.handle, 4, &pts, &dur);
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 2, 4, 6}));
    EXPECT_EQ(dur, (std::vector<int64_t>{2, 2, 2, 2}));  // the last one at the assumed rate
    EXPECT_EQ(timecode_close_file(o.handle), 0);
    // Closing the wrapper also closes the input beneath it, so the caller must not close that one
    // again.
    EXPECT_EQ(source.closes, 1);
}

TEST_F(TimecodeInput, V2WithAGivenTimebase) {
    const struct {
        const char *timebase;
        uint32_t num, den;
        std::vector<int64_t> pts;
    } cases[] = {
        {"1/90000", 1, 90000, {0, 3600, 7200, 10800}},  // nothing derived
        {"1001", 1001, 50050, {0, 2, 4, 6}},            // denominator derived, not reduced
        {"30/1500", 30, 1500, {0, 2, 4, 6}},            // not reduced either
    };
    for (const auto &c : cases) {
        opened o = open(v2 + "0\n40\n80\n120\n", c.timebase);
        ASSERT_EQ(o.ret, 0) << c.timebase << o.log;
        // Giving the numerator is enough to silence the info line, even where the denominator is
        // still derived.
        EXPECT_EQ(o.log, "") << c.timebase;
        EXPECT_EQ(o.info.i_timebase_num, c.num) << c.timebase;
        EXPECT_EQ(o.info.i_timebase_den, c.den) << c.timebase;
        std::vector<int64_t> pts, dur;
        // At 1/90000 a 40 ms gap is 0.04 x 90000 = 3600 ticks. Both 1001/50050 and 30/1500 equal
        // 1/50 s, so they give 2 ticks.
        read_all(o.handle, 4, &pts, &dur);
        EXPECT_EQ(pts, c.pts) << c.timebase;
        // Timestamps start at 0, so the second one equals the length of one frame, which is also
        // expected for the last frame.
        EXPECT_EQ(dur.back(), c.pts[1]) << c.timebase;
        timecode_close_file(o.handle);
    }
}

TEST_F(TimecodeInput, V1RangesAndTheAssumedRate) {
    // 29.970030 and 23.976024 correct to 30000/1001 and 24000/1001; lcm of the numerators.
    opened o = open(v1 + "assume 29.970030\n# TDecimate Mode 3:  Last Frame = 199\n0,99,23.976024\n", nullptr,
                    30000, 1001);
    ASSERT_EQ(o.ret, 0) << o.log;
    EXPECT_EQ(o.log, "timecode [info]: automatic timebase generation 1001/120000\n");
    EXPECT_EQ(o.info.i_timebase_num, 1001u);
    EXPECT_EQ(o.info.i_timebase_den, 120000u);
    std::vector<int64_t> pts, dur;
    // The "Last Frame = 199" comment is read as data and gives 200 frames. Those outside 0 to 99
    // run at the assumed rate.
    read_all(o.handle, 200, &pts, &dur);
    for (int i = 0; i < 200; i++) {
        // One frame takes 120000 / 24000 = 5 ticks inside the range and 120000 / 30000 = 4 after
        // it. Frame 100 starts where the slower range ends, at 5 x 100 = 500.
        EXPECT_EQ(pts[i], i <= 100 ? 5 * i : 500 + 4 * (i - 100)) << i;
        EXPECT_EQ(dur[i], i < 100 ? 5 : 4) << i;
    }
    timecode_close_file(o.handle);
}

TEST_F(TimecodeInput, V1FrameCountFromTheLastRange) {
    // Frames 0..9 at the assumed 25 fps, 10..19 at 50 fps; comments, blank lines and CRLF
    // line ends change nothing.
    const std::string files[] = {
        v1 + "assume 25\n10,19,50\n",
        v1 + "# made by hand\r\n\r\nAssume 25\r\n# ranges\r\n   \r\n10,19,50\r\n\r\n",
    };
    // The local array hides the fixture's member of the same name, which open still appends to
    // through write.
    for (const auto &content : files) {
        opened o = open(content);
        ASSERT_EQ(o.ret, 0) << o.log;
        EXPECT_EQ(o.log, "timecode [info]: automatic timebase generation 1/50\n");
        std::vector<int64_t> pts, dur;
        read_all(o.handle, 20, &pts, &dur);
        for (int i = 0; i < 20; i++) {
            EXPECT_EQ(pts[i], i < 10 ? 2 * i : 20 + (i - 10)) << i;
            // Frame 19 lies in the 50 fps range, yet no timestamp follows it, so its duration
            // comes from the assumed 25 fps: 2 ticks instead of 1.
            EXPECT_EQ(dur[i], i < 10 || i == 19 ? 2 : 1) << i;
        }
        timecode_close_file(o.handle);
    }
}

TEST_F(TimecodeInput, V1FallsBackToNanosecondsWhenTheExactDenominatorOverflows) {
    // With numerator 1 the rates correct to 673000/667, 779000/769 and 429000/421: their lcm
    // needs more than 32 bits. The frame durations become whole nanoseconds instead:
    // 987166831, 981354269 and 991080278 ns (assumed rate last), and the gcd of the
    // truncated microsecond-scaled durations 987166, 981354 and 991080 gives 2/1e9.
    const std::string content = v1 + "assume 1009\n# TDecimate Mode 3:  Last Frame = 2\n0,0,1013\n1,1,1019\n";
    opened o = open(content, nullptr, 1, 1);
    ASSERT_EQ(o.ret, 0) << o.log;
    // The derived 2/1000000000 is reduced here, whereas a timebase the user gives in full is kept
    // as written.
    EXPECT_EQ(o.log, "timecode [info]: automatic timebase generation 1/500000000\n");
    std::vector<int64_t> pts, dur;
    read_all(o.handle, 3, &pts, &dur);
    // 987166831e-12 s x 5e8 = 493583.4; + 981354269e-12 s -> 984260.55; + 991080278e-12 s -> 1479800.7
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 493583, 984261}));
    // Durations are differences between rounded timestamps, such as 984261 - 493583 = 490678, so
    // they add up to the timestamps without drift.
    EXPECT_EQ(dur, (std::vector<int64_t>{493583, 490678, 495540}));
    timecode_close_file(o.handle);

    // A given numerator cannot fall back: the denominator stays too large.
    o = open(content, "1", 1, 1);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.log, "timecode [error]: automatic timebase generation failed.\n"
                     "                  Specify an appropriate timebase manually.\n");
    EXPECT_EQ(o.handle, &source);
}

TEST_F(TimecodeInput, FramesPastTheTableAreExtrapolated) {
    std::string content = v2;
    for (int i = 0; i < 100; i++)
        content += std::to_string(40 * i) + "\n";
    opened o = open(content);
    ASSERT_EQ(o.ret, 0) << o.log;
    std::vector<int64_t> pts, dur;
    std::string log;
    read(o.handle, {98, 99, 150, 151, 152, 50}, &pts, &dur, &log);
    // Three reads lie past the table but the message appears once, naming the first such frame.
    EXPECT_EQ(log, "timecode [info]: input timecode file missing data for frame 150 and later\n"
                   "                 assuming constant fps 25.000000\n");
    // Extrapolation goes on from the end of the table, not from the frame number. Frame 150
    // follows the last entry, 198, and gets 200 rather than 2 x 150 = 300, and each further read
    // adds 2. Going back to frame 50 still gives its table value.
    EXPECT_EQ(pts, (std::vector<int64_t>{196, 198, 200, 202, 204, 100}));
    EXPECT_EQ(dur, (std::vector<int64_t>{2, 2, 2, 2, 2, 2}));
    timecode_close_file(o.handle);
}

// One timecode has no gap to measure, so the rate given by the wrapped input takes its place, both
// for the timebase and for later frames.
TEST_F(TimecodeInput, V2SingleTimecodeRunsAtTheInputRate) {
    const struct {
        const char *content;
        const char *timebase;
        uint32_t fps_num, fps_den;
        uint32_t num, den;
    } cases[] = {
        {"0\n", nullptr, 30000, 1001, 1001, 30000},
        {"# one\n5000\n", nullptr, 25, 1, 1, 25},  // the table starts at 0 whatever the value
        {"-80\n", nullptr, 25, 1, 1, 25},
        {"0\n", "1001", 24000, 1001, 1001, 24000},
        {"0\n", "1/100", 25, 1, 1, 100},
    };
    for (const auto &c : cases) {
        opened o = open(v2 + c.content, c.timebase, c.fps_num, c.fps_den);
        ASSERT_EQ(o.ret, 0) << c.content << o.log;
        EXPECT_EQ(o.info.i_timebase_num, c.num) << c.content;
        EXPECT_EQ(o.info.i_timebase_den, c.den) << c.content;
        std::vector<int64_t> pts, dur;
        std::string log;
        read(o.handle, {0, 1, 2, 3}, &pts, &dur, &log);
        const double rate = static_cast<double>(c.fps_num) / c.fps_den;
        char want[160];
        snprintf(want, sizeof(want),
                 "timecode [info]: input timecode file missing data for frame 1 and later\n"
                 "                 assuming constant fps %.6f\n",
                 rate);
        EXPECT_EQ(log, want) << c.content;
        // Ticks per frame are the ticks per second divided by the rate. At 25 fps with 1/100 that
        // is 100 / 25 = 4; when the timebase is the inverse of the rate it is 1.
        const int64_t step = std::llround(c.den / (rate * c.num));
        EXPECT_EQ(pts, (std::vector<int64_t>{0, step, 2 * step, 3 * step})) << c.content;
        timecode_close_file(o.handle);
    }
}

TEST_F(TimecodeInput, WrapsTheInputsPicturesAndCalls) {
    opened o = open(v2 + "0\n40\n");
    ASSERT_EQ(o.ret, 0);
    // The picture callbacks become those of the wrapped module, while the other four entries
    // remain the wrapper's own.
    EXPECT_EQ(timecode_input.picture_alloc, &counting_alloc);
    EXPECT_EQ(timecode_input.picture_clean, &counting_clean);
    EXPECT_EQ(timecode_input.open_file, &timecode_open_file);
    EXPECT_EQ(timecode_input.read_frame, &timecode_read_frame);
    EXPECT_EQ(timecode_input.release_frame, &timecode_release_frame);
    EXPECT_EQ(timecode_input.close_file, &timecode_close_file);

    // Frame 2 is now both the first the fake refuses and the first beyond the two timecodes.
    source.frames = 2;
    fe_log_level = ZELK_LOG_ERROR;  // frame 2 is past the table
    fe_picture pic;
    ASSERT_EQ(timecode_input.picture_alloc(&pic, FE_CSP_I420, 16, 8), 0);
    EXPECT_EQ(timecode_read_frame(&pic, o.handle, 1), 0);
    // Byte 127 is within the stride times height bytes that fake_read fills, so it holds frame
    // number 1.
    EXPECT_EQ(pic.plane[0][16 * 8 - 1], 1);
    EXPECT_EQ(timecode_release_frame(&pic, o.handle), 0);
    // The wrapped module's failure comes back unchanged, with the timestamps still set.
    EXPECT_EQ(timecode_read_frame(&pic, o.handle, 2), -1);
    // Frame 2 continues at 80 ms, which is 4 ticks of 1/50 s; the -7 left by the fake is gone
    // although the read failed.
    EXPECT_EQ(pic.i_pts, 4);
    EXPECT_EQ(pic.i_duration, 2);
    timecode_input.picture_clean(&pic);
    // The failed read counts too, but only the successful one was released.
    EXPECT_EQ(source.reads, 2);
    EXPECT_EQ(source.releases, 1);
    EXPECT_EQ(source.allocs, 1);
    EXPECT_EQ(source.cleans, 1);
    EXPECT_EQ(timecode_close_file(o.handle), 0);
    EXPECT_EQ(source.closes, 1);

    // A module without release_frame is not called for it.
    fe_active_input.release_frame = nullptr;
    o = open(v2 + "0\n40\n");
    ASSERT_EQ(o.ret, 0);
    EXPECT_EQ(timecode_release_frame(&pic, o.handle), 0);
    // Still the single release from the first half of the test.
    EXPECT_EQ(source.releases, 1);
    timecode_close_file(o.handle);
}

TEST_F(TimecodeInput, BadFilesFailWithTheirMessage) {
    const struct {
        // A v1 range is accepted only if its start is not negative, its end is not before its
        // start, it begins after the previous range ends, and its rate is finite and above zero.
        // Sharing one frame, as 0,10 and 10,20 do, already counts as overlap.
        std::string content;
        // A valid timebase may still be too coarse. At 1/10, 40 ms is 0.4 tick and rounds to 0,
        // the same as frame 0, so frame 1 is refused because timestamps must increase.
        const char *timebase;
        uint32_t fps_num, fps_den;
        // The full expected text, compared for equality, so an additional or missing message also
        // fails the case.
        const char *log;
    } cases[] = {
        {"", nullptr, 25, 1, "timecode [error]: unsupported timecode format\n"},
        {"# timecode format v3\n0\n", nullptr, 25, 1, "timecode [error]: unsupported timecode format\n"},
        {"# timecode format v0\n0\n", nullptr, 25, 1, "timecode [error]: unsupported timecode format\n"},
        {"timecode format v2\n0\n", nullptr, 25, 1, "timecode [error]: unsupported timecode format\n"},
        {"# timecode format\n0\n", nullptr, 25, 1, "timecode [error]: unsupported timecode format\n"},
        // v1 header
        {v1, nullptr, 25, 1, "timecode [error]: tcfile parsing error: assumed fps not found\n"},
        {v1 + "# only comments\n\n", nullptr, 25, 1, "timecode [error]: tcfile parsing error: assumed fps not found\n"},
        {v1 + "0,10,25\n", nullptr, 25, 1, "timecode [error]: tcfile parsing error: assumed fps not found\n"},
        {v1 + "assume x\n", nullptr, 25, 1, "timecode [error]: tcfile parsing error: assumed fps not found\n"},
        {v1 + "assume 0\n0,1,25\n", nullptr, 25, 1, "timecode [error]: invalid assumed fps 0.000000\n"},
        {v1 + "assume -25\n0,1,25\n", nullptr, 25, 1, "timecode [error]: invalid assumed fps -25.000000\n"},
        {v1 + "assume inf\n0,1,25\n", nullptr, 25, 1, "timecode [error]: invalid assumed fps inf\n"},
        // v1 ranges
        {v1 + "assume 25\n0,10\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile\n"},
        {v1 + "assume 25\nabc\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile\n"},
        {v1 + "assume 25\n10,5,24\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile at line 3: 10,5,24\n"},
        {v1 + "assume 25\r\n10,5,24\r\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 3: 10,5,24\n"},
        {v1 + "assume 25\n# c\n\n10,20,24\n5,8,24\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 6: 5,8,24\n"},
        {v1 + "assume 25\n0,10,24\n5,20,24\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 4: 5,20,24\n"},
        {v1 + "assume 25\n0,10,24\n10,20,24\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 4: 10,20,24\n"},
        {v1 + "assume 25\n0,10,24\n0,20,24\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 4: 0,20,24\n"},
        {v1 + "assume 25\n0,10,0\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile at line 3: 0,10,0\n"},
        {v1 + "assume 25\n0,10,-30\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile at line 3: 0,10,-30\n"},
        {v1 + "assume 25\n0,10,nan\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile at line 3: 0,10,nan\n"},
        {v1 + "assume 25\n-3,10,24\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile at line 3: -3,10,24\n"},
        {v1 + "assume 25\n0,2147483647,24\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 3: 0,2147483647,24\n"},
        {v1 + "assume 25\n# TDecimate Mode 3:  Last Frame = -1\n", nullptr, 25, 1,
         "timecode [error]: invalid input tcfile at line 3: # TDecimate Mode 3:  Last Frame = -1\n"},
        {v1 + "assume 25\n", nullptr, 25, 1,
         "timecode [error]: tcfile parsing error: no frame ranges or frame count found\n"},
        {v1 + "assume 25\n# just a comment\n", nullptr, 25, 1,
         "timecode [error]: tcfile parsing error: no frame ranges or frame count found\n"},
        // v1 rates that cannot be made exact
        {v1 + "assume 5000000000\n0,0,25\n", nullptr, 25, 1,
         "timecode [error]: tcfile fps correction failed.\n"
         "                  Specify an appropriate timebase manually or remake tcfile.\n"},
        {v1 + "assume 25\n0,0,25\n1,3,1e-300\n", nullptr, 25, 1,
         "timecode [error]: tcfile fps correction failed.\n"
         "                  Specify an appropriate timebase manually or remake tcfile.\n"},
        {v1 + "assume 1009\n0,1,2000000000\n", nullptr, 1, 1,
         "timecode [error]: automatic timebase generation failed.\n"
         "                  Specify timebase manually.\n"},
        // v2
        {v2, nullptr, 25, 1, "timecode [error]: input tcfile doesn't have any timecodes!\n"},
        {v2 + "# nothing\n\n  \n", nullptr, 25, 1, "timecode [error]: input tcfile doesn't have any timecodes!\n"},
        {v2 + "abc\n40\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 0\n"},
        {v2 + "inf\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 0\n"},
        {v2 + "0\n0\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 1\n"},
        {v2 + "40\n# c\n20\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 1\n"},
        {v2 + "0\n40\n30\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 2\n"},
        {v2 + "0\n40\nxyz\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 2\n"},
        {v2 + "0\nnan\n", nullptr, 25, 1, "timecode [error]: invalid input tcfile for frame 1\n"},
        {v2 + "0\n1e300\n", "1/1000", 25, 1, "timecode [error]: invalid timebase or timecode for frame 1\n"},
        {v2 + "0\n1e300\n", nullptr, 25, 1,
         "timecode [error]: automatic timebase generation failed.\n"
         "                  Specify timebase manually.\n"},
        {v2 + "0\n40\n80\n", "1/10", 25, 1, "timecode [error]: invalid timebase or timecode for frame 1\n"},
        {v2 + "-40\n0\n40\n", "1/1000", 25, 1, "timecode [error]: invalid timebase or timecode for frame 1\n"},
        {v2 + "0\n", nullptr, 0, 1, "timecode [error]: invalid input frame rate 0/1\n"},
        // timebase option and input rate
        {v2 + "0\n40\n", "1/4294967296", 25, 1, "timecode [error]: timebase you specified exceeds H.264 maximum\n"},
        {v2 + "0\n40\n", "4294967296", 25, 1, "timecode [error]: timebase you specified exceeds H.264 maximum\n"},
        {v2 + "0\n40\n", "-1", 25, 1, "timecode [error]: timebase you specified exceeds H.264 maximum\n"},
        {v2 + "0\n40\n", "abc", 25, 1, "timecode [error]: invalid argument: timebase = abc\n"},
        {v2 + "0\n40\n", "", 25, 1, "timecode [error]: invalid argument: timebase = \n"},
        {v2 + "0\n40\n", "0/1000", 25, 1, "timecode [error]: timebase numerator must not be 0\n"},
        {v2 + "0\n40\n", "1/0", 25, 1,
         "timecode [error]: automatic timebase generation failed.\n"
         "                  Specify an appropriate timebase manually.\n"},
        {v2 + "0\n40\n", nullptr, 25, 0, "timecode [error]: invalid input frame rate 25/0\n"},
    };
    for (const auto &c : cases) {
        opened o = open(c.content, c.timebase, c.fps_num, c.fps_den);
        EXPECT_EQ(o.ret, -1) << c.content;
        // Any info line (the derived timebase) comes before the error.
        std::string log = o.log;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (log.rfind("timecode [info]: automatic timebase generation ", 0) == 0)
            log = log.substr(log.find('\n') + 1);
        EXPECT_EQ(log, c.log) << c.content;
        EXPECT_EQ(o.handle, &source) << c.content;
    }
    // A failed open leaves the wrapped input open, and the caller still owns it.
    EXPECT_EQ(source.closes, 0);
}

TEST_F(TimecodeInput, OnlyRegularFilesAreRead) {
    opened o = open_path(dir + "/missing.txt", nullptr, 25, 1);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.log, "timecode [error]: can't open `" + dir + "/missing.txt'\n");
    EXPECT_EQ(o.handle, &source);

    // The device can be opened, so this case reaches the check of the file type, unlike the
    // missing path above.
    o = open_path("/dev/null", nullptr, 25, 1);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.log, "timecode [error]: tcfile input incompatible with non-regular file `/dev/null'\n");

    // A well-formed file given through a pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string content = v2 + "0\n40\n";
    // The global scope is named because the fixture's own write hides the system call. The text is
    // short enough to fit in the pipe's buffer, so the write does not wait for a reader.
    ASSERT_EQ(::write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The name refers to the read end by its descriptor number, so both ends stay open until the
    // attempt is over.
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    o = open_path(name, nullptr, 25, 1);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(o.ret, -1);
    EXPECT_EQ(o.log, "timecode [error]: tcfile input incompatible with non-regular file `" + name + "'\n");
    EXPECT_EQ(o.handle, &source);
}

TEST_F(TimecodeInput, LongLinesCountAsOneLine) {
    // A comment longer than the line buffer is still one comment line.
    opened o = open(v1 + "# " + std::string(600, 'x') + "\nassume 25\n" + std::string(300, ' ') + "\n0,1,50\n3,2,50\n");
    EXPECT_EQ(o.ret, -1);
    // The lines are header, long comment, assume, spaces, 0,1,50 and then 3,2,50, which makes six.
    // Counting each buffer-sized piece as a line would give a larger number.
    EXPECT_EQ(o.log, "timecode [error]: invalid input tcfile at line 6: 3,2,50\n");
}

// The value equals significand times power, with power a power of ten and the significand at least
// 1 and below 10: 29.97 is 2.997 x 10.
TEST(TimecodeHelpers, DecimalSplit) {
    const struct {
        double x, significand, power;
    } cases[] = {{25, 2.5, 10}, {1, 1, 1}, {0.5, 5, 0.1}, {1000, 1, 1000}, {29.97, 2.997, 10}, {0.0123, 1.23, 0.01}};
    for (const auto &c : cases) {
        double power = 0;
        double s = decimal_split(c.x, &power);
        EXPECT_NEAR(s, c.significand, 1e-12) << c.x;
        // The tolerance scales with the power, so 0.01 is held to the same relative precision as
        // 1000.
        EXPECT_NEAR(power, c.power, c.power * 1e-12) << c.x;
        // The bounds have no tolerance: a rounding slip that gave 0.999... for 1000 would fail
        // here although the comparison above accepts it.
        EXPECT_GE(s, 1.0) << c.x;
        EXPECT_LT(s, 10.0) << c.x;
    }
}

TEST(TimecodeHelpers, CorrectFpsGrowsAnAutomaticDenominator) {
    timecode_hnd h{};
    // With this flag set, each corrected rate may enlarge timebase_den so that it can express all
    // rates so far. The result is kept in the handle, so the calls build on one another.
    h.b_auto_timebase_den = 1;
    h.timebase_num = 1001;
    EXPECT_DOUBLE_EQ(timecode_correct_fps(29.970030, &h), 30000.0 / 1001);
    EXPECT_EQ(h.timebase_den, 30000u);
    EXPECT_DOUBLE_EQ(timecode_correct_fps(23.976024, &h), 24000.0 / 1001);
    EXPECT_EQ(h.timebase_den, 120000u);  // lcm(30000, 24000)
    EXPECT_EQ(h.b_auto_timebase_den, 1);

    // With numerator 1, 25 fps is matched as 50/2; a fixed denominator is left alone.
    timecode_hnd fixed{};
    fixed.timebase_num = 1;
    fixed.timebase_den = 90000;
    EXPECT_DOUBLE_EQ(timecode_correct_fps(25, &fixed), 25.0);
    EXPECT_EQ(fixed.timebase_den, 90000u);

    // Past 32 bits the denominator stops being automatic.
    timecode_hnd big{};
    big.b_auto_timebase_den = 1;
    big.timebase_num = 1;
    big.timebase_den = 4000000000u;
    EXPECT_GT(timecode_correct_fps(1009, &big), 0);  // 673000/667
    // The least common multiple of 4000000000 and 673000 is 4000000000 x 673, well above the
    // 32-bit limit. The rate is still returned, so a caller has to look at the denominator or the
    // flag to notice the overflow.
    EXPECT_GT(big.timebase_den, 4294967295u);
    EXPECT_EQ(big.b_auto_timebase_den, 0);
}

TEST(TimecodeHelpers, TimebaseFromRates) {
    timecode_hnd h{};
    // 40000000 and 20000000 ns: gcd 20000000.
    const double rates[] = {25, 50};
    // The last argument is the number of rates in the array.
    EXPECT_EQ(timecode_timebase_from_rates(rates, &h, 2), 0);
    // The fraction is stored unreduced: 20000000/1000000000 stands for 1/50.
    EXPECT_EQ(h.timebase_num, 20000000u);
    EXPECT_EQ(h.timebase_den, 1000000000u);
    // round(1e9 / 2.997003) / 10 = 33366666.6, truncated to 33366666 ns: gcd with 40000000 is 2.
    const double ntsc[] = {25, 29.970030};
    EXPECT_EQ(timecode_timebase_from_rates(ntsc, &h, 2), 0);
    // The handle still held 20000000 from the first call, so the numerator is replaced rather than
    // combined with the old one.
    EXPECT_EQ(h.timebase_num, 2u);

    const double too_fast[] = {2e9};  // a duration below one nanosecond
    const double too_slow[] = {0.1};  // 1e10 ns does not fit 32 bits
    // Both arrays hold a single rate, which is why the count passed below is 1.
    for (const double *r : {too_fast, too_slow}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(timecode_timebase_from_rates(r, &h, 1), -1) << r[0];
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "timecode [error]: automatic timebase generation failed.\n"
                  "                  Specify timebase manually.\n");
    }
}

}  // namespace
