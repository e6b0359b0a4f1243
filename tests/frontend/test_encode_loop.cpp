// The encode loop through its table of encoder calls: timestamps, pulldown, qpfile,
// timecode output, progress, the end lines, interrupts and failures.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "fake_encoder.h"
#include "frontend/log.h"
#include "rawio_support.h"

namespace {

using namespace zelk;
using fake_encoder::Fixture;
using rawio_test::read_file;
using rawio_test::TempDir;
using rawio_test::write_file;

using EncodeLoop = Fixture;

// The reference run: five pictures at 25 fps, two of them still held by the encoder when the input
// ends. Each flush call returns one, so two calls suffice and no extra empty one is made. The
// output gets its parameters before the headers, and its close receives the two largest
// timestamps, 4 and 3.
TEST_F(EncodeLoop, CfrStreamFromHeadersToClose) {
    std::string log;
    ASSERT_EQ(run(&log), 0) << log;
    EXPECT_EQ(seen_pts(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(e.order, (std::vector<std::string>{"open", "headers", "close"}));
    EXPECT_EQ(e.flush_calls, 2);
    EXPECT_EQ(o.calls, (std::vector<std::string>{"set_param", "headers", "frame", "frame", "frame", "frame", "frame",
                                                 "close"}));
    EXPECT_EQ(o.dts, (std::vector<int64_t>{-2, -1, 0, 1, 2}));
    EXPECT_EQ(o.largest, 4);
    EXPECT_EQ(o.second, 3);
    EXPECT_TRUE(s.freed);
    EXPECT_EQ(s.gets, (std::vector<int>{0, 1, 2, 3, 4}));
    // Pictures point at the chain's planes; nothing is copied.
    for (size_t i = 0; i < e.seen.size(); i++)
        EXPECT_EQ(e.seen[i].first_luma, i);
    // 30 header bytes and 5 x 100 over (2 x 4 - 3) / 25 seconds.
    std::smatch m;
    // The total is 530 bytes: 4240 bits over 0.2 s is 21.20 kb/s. regex_match covers the whole
    // log, so any additional message fails the test.
    ASSERT_TRUE(std::regex_match(log, m, std::regex("\nencoded 5 frames, [0-9.]+ fps, 21\\.20 kb/s\n"))) << log;
}

// With headers repeated in the stream, the separate header call and write both disappear. The 30
// bytes are gone from the rate too: 4000 bits over 0.2 s is 20.00 kb/s.
TEST_F(EncodeLoop, RepeatedHeadersAreNotWrittenApart) {
    param.b_repeat_headers = 1;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(e.order, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(o.calls.at(1), "frame");
    EXPECT_NE(log.find("encoded 5 frames, "), std::string::npos);
    EXPECT_NE(log.find(" fps, 20.00 kb/s\n"), std::string::npos) << log;
}

// The encoder's DTS compression doubles its timebase: timestamps given to the output's close
// are scaled, the bit rate is not.
TEST_F(EncodeLoop, TimestampMultiplierFromTheEncodersTimebase) {
    e.dts_factor = 2;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    // The output must see the encoder's timebase, 1/50 instead of 1/25, so the timestamps 4 and 3
    // become 8 and 6.
    EXPECT_EQ(o.param.i_timebase_den, 50u);
    EXPECT_EQ(o.largest, 8);
    EXPECT_EQ(o.second, 6);
    EXPECT_NE(log.find(" fps, 21.20 kb/s\n"), std::string::npos) << log;
}

TEST_F(EncodeLoop, VfrTimestampsAndTheirScale) {
    param.b_vfr_input = 1;
    param.i_timebase_den = 1000;
    s.pts = {0, 40, 80, 120, 160};
    std::string log;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(seen_pts(), (std::vector<int64_t>{0, 40, 80, 120, 160}));
    // The scale is applied to each input timestamp before encoding, so 40 becomes 20. The other
    // settings carry over from the first run; only the recorded encoder state is cleared.
    opt.pts_scale = 0.5;  // --timebase 1/500 on a 1/1000 input
    e = {};
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(seen_pts(), (std::vector<int64_t>{0, 20, 40, 60, 80}));
}

// With constant frame rate the timestamp is the picture's number. Even input timestamps that run
// backwards have no effect and cause no warning.
TEST_F(EncodeLoop, CfrInputIgnoresItsOwnTimestamps) {
    s.pts = {7, 3, 100, 50, 9};
    std::string log;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(seen_pts(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(log.find("monotonic"), std::string::npos);
}

// Source rate and length for one pulldown mode, followed by the expected encoder timebase,
// timestamps and pic_struct codes.
struct PulldownCase {
    int mode;
    uint32_t fps_num, fps_den;
    int frames;
    uint32_t tb_num, tb_den;
    std::vector<int64_t> pts;
    std::vector<int> codes;
};

TEST_F(EncodeLoop, Pulldown) {
    // Timestamps are running sums of picture durations, rounded with halves going up. In the first
    // row the codes 6, 5, 7, 4 last 1.5, 1, 1.5 and 1 ticks, so the sums 0, 1.5, 2.5, 4, 5 become
    // 0, 2, 3, 4, 5: four pictures fill five ticks, and 24000 x 1.25 gives the 30000.
    const PulldownCase cases[] = {
        {2, 24000, 1001, 9, 1001, 30000, {0, 2, 3, 4, 5, 7, 8, 9, 10}, {6, 5, 7, 4, 6, 5, 7, 4, 6}},
        {1, 30, 1, 3, 1, 30, {0, 1, 2}, {4, 4, 4}},
        {3, 24, 1, 4, 1, 24, {0, 2, 5, 7}, {8, 9, 8, 9}},
        {4, 30, 1, 3, 1, 60, {0, 2, 4}, {8, 8, 8}},
        {5, 20, 1, 3, 1, 60, {0, 3, 6}, {9, 9, 9}},
        {6, 24, 1, 3, 1, 25, {0, 2, 3}, {6, 5, 5}},  // euro: 24 x 25/24 rounds to 25 in single precision
    };
    for (const PulldownCase &c : cases) {
        SCOPED_TRACE(c.mode);
        // Called by hand because the cases share one test body; each then starts from the
        // fixture's defaults.
        SetUp();
        opt.i_pulldown_mode = c.mode;
        param.i_fps_num = c.fps_num;
        param.i_fps_den = c.fps_den;
        // The input timebase is the inverse of the frame rate, one tick per picture, before
        // pulldown changes it.
        param.i_timebase_num = c.fps_den;
        param.i_timebase_den = c.fps_num;
        s.frames = c.frames;
        e = {};
        std::string log;
        ASSERT_EQ(run(&log), 0) << log;
        EXPECT_EQ(e.opened.b_pic_struct, 1);
        EXPECT_EQ(e.opened.i_timebase_num, c.tb_num);
        EXPECT_EQ(e.opened.i_timebase_den, c.tb_den);
        EXPECT_EQ(seen_pts(), c.pts);
        std::vector<int> codes;
        for (const auto &x : e.seen)
            codes.push_back(x.pic_struct);
        EXPECT_EQ(codes, c.codes);
    }
}

TEST_F(EncodeLoop, PulldownNeedsAWholeRateAndCfr) {
    opt.i_pulldown_mode = 2;  // 25 x 1.25 is not whole
    std::string log;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: unsupported framerate for chosen pulldown\n");
    // The rate is refused before the encoder is opened, so there is nothing to close.
    EXPECT_TRUE(e.order.empty());

    SetUp();
    e = {};
    opt.i_pulldown_mode = 2;
    // The same 25 fps that was just refused now succeeds: with variable frame rate the pulldown
    // setup is skipped, the rate check included, and no pic_struct is set.
    param.b_vfr_input = 1;  // ignored for the whole run
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(e.opened.b_pic_struct, 0);
    EXPECT_EQ(e.seen.at(1).pic_struct, 0);
}

// Input timestamps and log level, then the timestamps the encoder must see and the text the log
// must begin with.
struct MonotonicCase {
    std::vector<int64_t> pts;
    int log_level;
    std::vector<int64_t> seen;
    std::string log;
};

TEST_F(EncodeLoop, NonMonotonicTimestamps) {
    const std::string w = "zelk [warning]: non-strictly-monotonic pts at frame ";
    const std::string many = "zelk [warning]: too many nonmonotonic pts warnings, suppressing further ones\n";
    // A timestamp not above its predecessor is replaced by the predecessor plus one frame, 1000 /
    // 25 = 40 ticks. The comparison uses the corrected value, hence "0 <= 40" for the third zero.
    // Below debug level three warnings are printed, a fourth offence brings the notice instead,
    // and the closing count appears once the limit of three is reached, even when it is 0. Debug
    // level prints every warning and no count.
    const MonotonicCase cases[] = {
        {{0, 40, 40, 120}, ZELK_LOG_INFO, {0, 40, 80, 120}, w + "2 (40 <= 40)\n"},
        {{0, 0, 0, 0}, ZELK_LOG_INFO, {0, 40, 80, 120},
         w + "1 (0 <= 0)\n" + w + "2 (0 <= 40)\n" + w + "3 (0 <= 80)\n" +
             "zelk [warning]: 0 suppressed nonmonotonic pts warnings\n"},
        {{0, 0, 0, 0, 0}, ZELK_LOG_INFO, {0, 40, 80, 120, 160},
         w + "1 (0 <= 0)\n" + w + "2 (0 <= 40)\n" + w + "3 (0 <= 80)\n" + many +
             "zelk [warning]: 1 suppressed nonmonotonic pts warnings\n"},
        {{0, 0, 0, 0, 0}, ZELK_LOG_DEBUG, {0, 40, 80, 120, 160},
         w + "1 (0 <= 0)\n" + w + "2 (0 <= 40)\n" + w + "3 (0 <= 80)\n" + w + "4 (0 <= 120)\n"},
    };
    for (const MonotonicCase &c : cases) {
        SetUp();
        e = {};
        param.b_vfr_input = 1;
        param.i_timebase_den = 1000;
        s.pts = c.pts;
        s.frames = static_cast<int>(c.pts.size());
        fe_log_level = c.log_level;
        std::string log;
        ASSERT_EQ(run(&log), 0);
        EXPECT_EQ(seen_pts(), c.seen);
        // The end line follows with a speed that varies, so only the start is compared; the search
        // after it proves that no further warning was printed.
        EXPECT_EQ(log.substr(0, c.log.size()), c.log) << log;
        EXPECT_EQ(log.find("monotonic", c.log.size()), std::string::npos) << log;
    }
}

// A qpfile text, the range of input frames to encode, and the type and quantizer each picture must
// receive.
struct QpCase {
    const char *text;
    int first_frame;
    int frames;
    std::vector<int> types;     // per encoded picture
    std::vector<int> qp_plus1;
    const char *log;
};

TEST_F(EncodeLoop, Qpfile) {
    // A frame without a line gets type 0 and qp_plus1 0, meaning no forced choice; a quantizer is
    // stored plus one, so 20 becomes 21 and -1 becomes 0. The accepted range is -1 to 51. A bad
    // line ends the use of the file: after "10 X 25" the line for frame 11 has no effect. Lines
    // are taken in file order, so a line for frame 3 behind one for frame 5 is passed over
    // silently.
    const QpCase cases[] = {
        {"0 I 20\n3 P 30\n10 X 25\n11 B 22\n", 0, 12, {1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0},
         {21, 0, 0, 31, 0, 0, 0, 0, 0, 0, 0, 0}, "zelk [error]: can't parse qpfile for frame 10\n"},
        {"5 P 30\n3 i 20\n", 0, 8, {0, 0, 0, 0, 0, 3, 0, 0}, {0, 0, 0, 0, 0, 31, 0, 0}, ""},
        {"100 K 10\n102 b -1\n", 100, 103, {6, 0, 5}, {11, 0, 0}, ""},
        {"1 i 51\n2 B -1\n3 P 52\n4 P 3\n", 0, 5, {0, 2, 4, 0, 0}, {0, 52, 0, 0, 0},
         "zelk [error]: can't parse qpfile for frame 3\n"},
        {"0 P 20\n1 P", 0, 3, {3, 0, 0}, {21, 0, 0}, "zelk [error]: can't parse qpfile for frame 1\n"},
        {"0 b 0\n1 B -2\n", 0, 2, {5, 0}, {1, 0}, "zelk [error]: can't parse qpfile for frame 1\n"},
    };
    TempDir dir;
    for (const QpCase &c : cases) {
        SCOPED_TRACE(c.text);
        SetUp();
        e = {};
        std::string path = dir.file("qp.txt");
        ASSERT_TRUE(write_file(path, c.text));
        opt.qp_file = fopen(path.c_str(), "rb");
        // Line numbers count from the start of the input: with first frame 100, "100 K 10" applies
        // to the first picture encoded, and a frame end of 103 leaves three pictures.
        opt.i_first_frame = c.first_frame;
        s.frames = c.frames;
        std::string log;
        ASSERT_EQ(run(&log), 0);
        std::vector<int> types, qps;
        for (const auto &x : e.seen) {
            types.push_back(x.type);
            qps.push_back(x.qp_plus1);
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(qps, c.qp_plus1);
        EXPECT_EQ(log.substr(0, strlen(c.log)), c.log) << log;
        EXPECT_EQ(log.find("qpfile", strlen(c.log)), std::string::npos) << log;
        // The loop takes over the open file and clears the pointer, after a bad line as well as at
        // a normal end, so the test does not close it.
        EXPECT_EQ(opt.qp_file, nullptr);
    }
}

TEST_F(EncodeLoop, TimecodeFileOfTheEncodersTimestamps) {
    TempDir dir;
    std::string path = dir.file("tc.txt");
    opt.timecode_out = fopen(path.c_str(), "wb");
    s.frames = 3;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    // Three pictures at 25 fps are 40 ms apart. Reading the file straight after the run works only
    // because the loop has already written it out.
    EXPECT_EQ(read_file(path), "# timecode format v2\n0.000000\n40.000000\n80.000000\n");

    SetUp();  // vfr milliseconds with DTS compression: the multiplier applies
    e = {};
    e.dts_factor = 2;
    param.b_vfr_input = 1;
    param.i_timebase_den = 1000;
    s.pts = {0, 33, 67};
    s.frames = 3;
    opt.timecode_out = fopen(path.c_str(), "wb");
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(read_file(path), "# timecode format v2\n0.000000\n33.000000\n67.000000\n");
}

TEST_F(EncodeLoop, ProgressLine) {
    opt.b_show_progress = 1;
    // With a known total each of the five pictures gets a line with percentage and remaining time.
    param.i_frame_count = 5;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    // First picture: no stream ticks yet, so the rate is 130 bytes per frame at 25 fps.
    EXPECT_TRUE(std::regex_search(log, std::regex("^\\[20\\.0%\\] 1/5 frames, [0-9.]+ fps, 26\\.00 kb/s, "
                                                  "eta [0-9]+:[0-9]{2}:[0-9]{2}  \r")))
        << log;
    // Later pictures: the dts span; 5 pictures, one progress line each, then the clearing line.
    EXPECT_TRUE(std::regex_search(log, std::regex("\r\\[100\\.0%\\] 5/5 frames, [0-9.]+ fps, [0-9.]+ kb/s, eta 0:00:00  \r")))
        << log;
    // The 79 spaces wipe the last progress line, which ended in a carriage return, before the end
    // line is printed.
    EXPECT_NE(log.find("\r" + std::string(79, ' ') + "\r\nencoded 5 frames"), std::string::npos) << log;

    SetUp();  // unknown total: every 10 frames
    e = {};
    opt.b_show_progress = 1;
    s.frames = 25;
    ASSERT_EQ(run(&log), 0);
    EXPECT_TRUE(std::regex_search(log, std::regex("^10 frames: [0-9.]+ fps, [0-9.]+ kb/s  \r20 frames: ")))
        << log;

    SetUp();  // debug logging turns progress off
    e = {};
    opt.b_show_progress = 1;
    param.i_log_level = ZELK_LOG_DEBUG;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

// The frame count is a limit on the input: after three pictures, frame 3 is not even requested
// although the source has ten.
TEST_F(EncodeLoop, FrameCountStopsTheInput) {
    param.i_frame_count = 3;
    s.frames = 10;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(s.gets, (std::vector<int>{0, 1, 2}));
    EXPECT_NE(log.find("encoded 3 frames"), std::string::npos);
}

// The interrupt handler only sets the flag; the picture being encoded is finished, the
// flush is skipped and everything is still closed in order.
TEST_F(EncodeLoop, InterruptEndsBetweenPictures) {
    // The previous handler is put back right after the run, before any check, so a failing check
    // cannot leave this one installed.
    auto previous = signal(SIGINT, on_sigint);
    s.frames = 10;
    // raise() returns only after the handler has run, so the flag is set while frame 3 is being
    // fetched. That picture is still encoded and frame 4 is never requested.
    s.on_get = [](int frame) {
        if (frame == 3)
            raise(SIGINT);
    };
    std::string log;
    int r = run(&log);
    signal(SIGINT, previous);
    // An interrupt counts as a normal end, not as a failure.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ctrl_c_flag, 1);
    EXPECT_EQ(s.gets, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(e.flush_calls, 0);
    EXPECT_TRUE(e.closed);
    EXPECT_TRUE(s.freed);
    EXPECT_EQ(o.calls.back(), "close");
    EXPECT_EQ(o.largest, 3);
    EXPECT_EQ(o.second, 2);
    // Two pictures out, dts -2 and -1: 2 ticks of 1/25 s for 230 bytes.
    EXPECT_TRUE(std::regex_match(log, std::regex("\naborted at input frame 4, output frame 2\n"
                                                 "encoded 2 frames, [0-9.]+ fps, 23\\.00 kb/s\n")))
        << log;
}

// During the flush the flag is read before each call: the call that saw the signal still
// returns its picture, the next one is not made.
TEST_F(EncodeLoop, InterruptDuringTheFlush) {
    auto previous = signal(SIGINT, on_sigint);
    // Holding back three of five pictures leaves three for the flush, and the signal arrives in
    // the first flush call.
    e.delay = 3;
    e.raise_at_flush = 0;
    std::string log;
    int r = run(&log);
    signal(SIGINT, previous);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e.flush_calls, 1);
    EXPECT_EQ(o.dts.size(), 3u);  // two during the input, one from the interrupted flush
    EXPECT_TRUE(e.closed);
    EXPECT_NE(log.find("\naborted at input frame 5, output frame 3\nencoded 3 frames, "), std::string::npos) << log;
}

TEST_F(EncodeLoop, InputThatEndsAtOnce) {
    s.frames = 0;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    // Headers are written before the first picture is requested, so even an empty input leaves
    // them in the output.
    EXPECT_EQ(o.calls, (std::vector<std::string>{"set_param", "headers", "close"}));
    EXPECT_EQ(o.largest, -1);
    EXPECT_EQ(o.second, -1);
    EXPECT_EQ(log, "\n");

    SetUp();
    e = {};
    e.dts_factor = 3;
    s.frames = 0;
    ASSERT_EQ(run(&log), 0);
    // The -1 that stands for "no timestamp yet" goes through the same multiplier as real ones: -1
    // x 3.
    EXPECT_EQ(o.largest, -3);
    EXPECT_EQ(o.second, -3);
}

// The picture whose release fails has already been encoded. The loop treats the failure as the end
// of the input, so the flush still brings out all three pictures and the result is 0.
TEST_F(EncodeLoop, ReleaseFailureEndsTheInputNormally) {
    s.frames = 10;
    s.fail_release_at = 2;
    std::string log;
    ASSERT_EQ(run(&log), 0);
    EXPECT_EQ(seen_pts(), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(o.largest, 2);
    EXPECT_EQ(o.second, 1);
    EXPECT_NE(log.find("encoded 3 frames"), std::string::npos);
}

TEST_F(EncodeLoop, Failures) {
    std::string log;
    e.fail_open = true;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: zelk_encoder_open failed\n");
    // The chain is freed even when the encoder never opened.
    EXPECT_TRUE(s.freed);

    SetUp();
    e = {};
    s.freed = false;
    o.fail_set_param = true;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: can't set outfile param\n");
    EXPECT_TRUE(s.freed);
    // No picture was written, so close gets -1 for both timestamps.
    EXPECT_EQ(o.largest, -1);
    EXPECT_EQ(o.second, -1);

    SetUp();
    e = {};
    o = {};
    // Whatever stage fails, the output's close is still the last call made on it.
    e.fail_encode_at = 1;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: zelk_encoder_encode failed\n");
    EXPECT_EQ(o.calls.back(), "close");

    SetUp();
    e = {};
    o = {};
    o.fail_write = true;
    s.freed = false;
    EXPECT_EQ(run(&log), -1);
    // The encoder is left as it is; the chain and the output are still closed.
    EXPECT_EQ(o.calls, (std::vector<std::string>{"set_param", "headers", "frame", "close"}));
    EXPECT_FALSE(e.closed);
    EXPECT_TRUE(s.freed);
    EXPECT_EQ(o.largest, -1);

    SetUp();  // a container that cannot be finished is not a success
    e = {};
    o = {};
    o.fail_close = true;
    EXPECT_EQ(run(&log), -1);
    EXPECT_NE(log.find("zelk [error]: can't finish the output file\n"), std::string::npos) << log;

    SetUp();
    e = {};
    o = {};
    param.b_vfr_input = 1;
    // One frame lasts 1 / (25 x 1000) ticks, which truncates to 0; timestamps could then not
    // advance from picture to picture.
    param.i_timebase_num = 1000;  // a tick longer than a frame
    param.i_timebase_den = 1;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: ticks_per_frame invalid: 0\n");

    SetUp();  // a zero rate is refused, not divided by
    e = {};
    o = {};
    param.i_fps_num = 0;
    EXPECT_EQ(run(&log), -1);
    EXPECT_EQ(log, "zelk [error]: ticks_per_frame invalid: 0\n");
}

}  // namespace
