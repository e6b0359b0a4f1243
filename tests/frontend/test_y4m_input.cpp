/*
 * Checks the y4m reader by writing small streams to temporary files, or feeding them through a
 * stdin pipe, and comparing header fields, frame bytes and log text with expected values. Opened
 * carries one reader's handle, stream info and captured log and closes the handle at the end of
 * its scope, while open_text and read_logged fill it and read from it. Frame payloads come from a
 * formula on the frame number, so a wrong seek shows up as wrong bytes. The helpers change the
 * global log level while they capture, so the tests depend on it being restored afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "frontend/log.h"
#include "frontend/input/y4m.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::capture_stderr;
using rawio_test::TempDir;
using rawio_test::write_file;

namespace {

// Frame f starts at byte f * 41 + 3 and climbs by 5, modulo 256: frame 0 begins 3, 8, 13 and frame
// 1 begins 44, 49, 54. Small frame numbers therefore differ at each position, and a read that is
// off by one byte cannot match either.
std::string plane_data(int f, size_t size) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; k++)
        s[k] = static_cast<char>((f * 41 + k * 5 + 3) & 0xff);
    return s;
}

// Joins the planes in order, taking fe_csp_plane_size bytes from each without skipping a stride,
// which gives the same layout as the payload in the stream.
std::string picture_bytes(const fe_picture &pic) {
    std::string s;
    for (int i = 0; i < pic.i_planes; i++)
        s.append(reinterpret_cast<const char *>(pic.plane[i]),
                 fe_csp_plane_size(pic.i_csp, pic.i_width, pic.i_height, i));
    return s;
}

// The result starts at -1 so that an open that never ran does not look like a success. The
// destructor closes the handle even when it is null, which the Record test shows to be accepted.
// Pass it by pointer, since a copy would close the same handle twice.
struct Opened {
    int result = -1;
    void *handle = nullptr;
    fe_video_info info{};
    std::string log;
    ~Opened() { y4m_close_file(handle); }
};

// The level is raised to info so that the captured text does not depend on the level set before,
// then put back. Nothing here resets o->info, so values a test sets beforehand reach the reader;
// HeaderVariants relies on that.
void open_y4m(Opened *o, const std::string &name) {
    int saved = fe_log_level;
    fe_log_level = ZELK_LOG_INFO;
    o->log = capture_stderr([&] { o->result = y4m_open_file(name.c_str(), &o->handle, &o->info, nullptr); });
    fe_log_level = saved;
}

// Opens a file holding just this stream header (and whatever follows).
void open_text(Opened *o, const TempDir &dir, const std::string &text) {
    std::string name = dir.file("in.y4m");
    // A failed ASSERT in a helper returns from the helper only. The caller still notices, because
    // o->result then stays at -1.
    ASSERT_TRUE(write_file(name, text));
    open_y4m(o, name);
}

// Hands back the reader's own return value and replaces *log on each call, so an empty log means
// that this one read was silent.
int read_logged(fe_picture *pic, void *handle, int frame, std::string *log) {
    int r = 0;
    int saved = fe_log_level;
    fe_log_level = ZELK_LOG_INFO;
    *log = capture_stderr([&] { r = y4m_read_frame(pic, handle, frame); });
    fe_log_level = saved;
    return r;
}

TEST(Y4mInput, Record) {
    EXPECT_EQ(y4m_input.open_file, y4m_open_file);
    EXPECT_EQ(y4m_input.picture_alloc, fe_picture_alloc);
    EXPECT_EQ(y4m_input.read_frame, y4m_read_frame);
    EXPECT_EQ(y4m_input.release_frame, nullptr);
    EXPECT_EQ(y4m_input.picture_clean, fe_picture_clean);
    EXPECT_EQ(y4m_input.close_file, y4m_close_file);
    EXPECT_EQ(y4m_close_file(nullptr), 0);
}

// The name ends at a space or newline ("420 F25:1", "422\n") and must match as a whole: "42" is
// too short and "420p10" too long, so both give FE_CSP_NONE. Case does not matter, as "420JPEG"
// shows.
TEST(Y4mInput, ColourSpaceFromText) {
    struct Case {
        const char *text;
        int csp;
    } cases[] = {
        {"420", FE_CSP_I420},      {"420jpeg", FE_CSP_I420},  {"420mpeg2", FE_CSP_I420},
        {"420paldv", FE_CSP_I420}, {"422", FE_CSP_I422},      {"444", FE_CSP_I444},
        {"444alpha", FE_CSP_NONE}, {"mono", FE_CSP_NONE},     {"411", FE_CSP_NONE},
        {"", FE_CSP_NONE},         {"42", FE_CSP_NONE},       {"420p10", FE_CSP_NONE},
        {"422p12", FE_CSP_NONE},   {"444p9", FE_CSP_NONE},    {"420 F25:1", FE_CSP_I420},
        {"422\n", FE_CSP_I422},   {"420JPEG", FE_CSP_I420},
    };
    for (const Case &c : cases)
        EXPECT_EQ(y4m_csp_from_text(c.text), c.csp) << c.text;
}

TEST(Y4mInput, StreamHeaderTags) {
    TempDir dir;
    Opened o;
    open_text(&o, dir, "YUV4MPEG2 W720 H480 F30000:1001 It A10:11 C420jpeg\n");
    ASSERT_EQ(o.result, 0) << o.log;
    EXPECT_EQ(o.log, "");
    EXPECT_EQ(o.info.i_width, 720);
    EXPECT_EQ(o.info.i_height, 480);
    EXPECT_EQ(o.info.i_fps_num, 30000u);
    EXPECT_EQ(o.info.i_fps_den, 1001u);
    EXPECT_EQ(o.info.b_interlaced, 1);
    EXPECT_EQ(o.info.b_tff, 1);
    EXPECT_EQ(o.info.i_sar_width, 10u);
    EXPECT_EQ(o.info.i_sar_height, 11u);
    EXPECT_EQ(o.info.i_csp, FE_CSP_I420);
    EXPECT_EQ(o.info.b_thread_safe, 1);
    EXPECT_EQ(o.info.b_vfr, 0);
    // The file ends right after the header line, so there are no frames to count.
    EXPECT_EQ(o.info.i_num_frames, 0);
}

TEST(Y4mInput, HeaderVariants) {
    struct Case {
        const char *header;
        int csp, interlaced, tff;
        unsigned fps_num, fps_den, sar_w, sar_h;
    } cases[] = {
        // Rates with a zero (or negative) term leave what main set (7/3, 5:4) alone.
        {"YUV4MPEG2 W4 H2 F25:0 A0:1\n", FE_CSP_I420, 0, 0, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 F-25:1 A-1:-1\n", FE_CSP_I420, 0, 0, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 F50:2 A32:16\n", FE_CSP_I420, 0, 0, 25, 1, 2, 1},  // reduced
        {"YUV4MPEG2 W4 H2 XYSCSS=444\n", FE_CSP_I444, 0, 0, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 XYSCSS=444 C422\n", FE_CSP_I422, 0, 0, 7, 3, 5, 4},  // 'C' wins
        {"YUV4MPEG2 W4 H2 C444 XYSCSS=420JPEG\n", FE_CSP_I444, 0, 0, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 XFOO=1 Ib\n", FE_CSP_I420, 1, 0, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 Im\n", FE_CSP_I420, 1, 1, 7, 3, 5, 4},  // mixed keeps the field order
        {"YUV4MPEG2 W4 H2 Ip\n", FE_CSP_I420, 0, 1, 7, 3, 5, 4},
        {"YUV4MPEG2 W4 H2 I?\n", FE_CSP_I420, 0, 1, 7, 3, 5, 4},
        // An unknown tag's value is skipped whole: the W and H inside it are not tags.
        {"YUV4MPEG2 W4 H2 ZxW9H9 C444\n", FE_CSP_I444, 0, 1, 7, 3, 5, 4},
        {"YUV4MPEG2  W4   H2\n", FE_CSP_I420, 0, 1, 7, 3, 5, 4},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Opened o;
        // Starting values that no row's tags produce, so a field the reader left alone can be told
        // from one it wrote. "F25:0" must leave 7/3 in place, while "F50:2" must become 25/1.
        // b_tff starts at 1, so "Ib" has to clear it and "Im" has to keep it.
        o.info.i_fps_num = 7;
        o.info.i_fps_den = 3;
        o.info.i_sar_width = 5;
        o.info.i_sar_height = 4;
        o.info.b_tff = 1;
        open_text(&o, dir, c.header);
        ASSERT_EQ(o.result, 0) << c.header << o.log;
        EXPECT_EQ(o.info.i_width, 4) << c.header;
        EXPECT_EQ(o.info.i_height, 2) << c.header;
        EXPECT_EQ(o.info.i_csp, c.csp) << c.header;
        EXPECT_EQ(o.info.b_interlaced, c.interlaced) << c.header;
        // Field order is compared for interlaced rows only; in the progressive rows the tff column
        // is just a filler.
        if (c.interlaced) {
            EXPECT_EQ(o.info.b_tff, c.tff) << c.header;
        }
        EXPECT_EQ(o.info.i_fps_num, c.fps_num) << c.header;
        EXPECT_EQ(o.info.i_fps_den, c.fps_den) << c.header;
        EXPECT_EQ(o.info.i_sar_width, c.sar_w) << c.header;
        EXPECT_EQ(o.info.i_sar_height, c.sar_h) << c.header;
    }
}

TEST(Y4mInput, BadStreamHeaders) {
    struct Case {
        std::string text;
        const char *log;
    } cases[] = {
        {"", "y4m [error]: stream header is missing or incomplete\n"},
        {"YUV4MPEG2 W4 H2", "y4m [error]: stream header is missing or incomplete\n"},  // no newline
        {"YUV4MPEG2 W4 H2 X" + std::string(1100, 'a') + "\n",
         "y4m [error]: stream header is longer than 1024 characters\n"},
        {"YUV4MPEG W4 H2\n", "y4m [error]: not a YUV4MPEG2 stream (no YUV4MPEG2 signature)\n"},
        {"yuv4mpeg2 W4 H2\n", "y4m [error]: not a YUV4MPEG2 stream (no YUV4MPEG2 signature)\n"},
        {"YUV4MPEG2X W4 H2\n", "y4m [error]: not a YUV4MPEG2 stream (no YUV4MPEG2 signature)\n"},
        {"YUV4MPEG2 W4 H2 C420p10\n", "y4m [error]: unsupported colorspace `420p10'\n"},
        {"YUV4MPEG2 W4 H2 C422p12 F25:1\n", "y4m [error]: unsupported colorspace `422p12'\n"},
        {"YUV4MPEG2 W4 H2 C444p16\n", "y4m [error]: unsupported colorspace `444p16'\n"},
        {"YUV4MPEG2 W4 H2 C420jpegx\n", "y4m [error]: unsupported colorspace `420jpegx'\n"},
        {"YUV4MPEG2 W4 H2 XYSCSS=420P10\n", "y4m [error]: unsupported colorspace `420P10'\n"},
        {"YUV4MPEG2 W4 H2 Cmono\n", "y4m [error]: unsupported colorspace `mono'\n"},
        {"YUV4MPEG2 W4 H2 C444alpha\n", "y4m [error]: unsupported colorspace `444alpha'\n"},
        {"YUV4MPEG2 W4 H2 XYSCSS=411 F25:1\n", "y4m [error]: unsupported colorspace `411'\n"},
        {"YUV4MPEG2 H2\n", "y4m [error]: stream header gives no picture size\n"},
        {"YUV4MPEG2 W4\n", "y4m [error]: stream header gives no picture size\n"},
        {"YUV4MPEG2\n", "y4m [error]: stream header gives no picture size\n"},
        {"YUV4MPEG2 W-4 H2\n", "y4m [error]: invalid width in stream header\n"},
        {"YUV4MPEG2 W4 Hx\n", "y4m [error]: invalid height in stream header\n"},
        {"YUV4MPEG2 W4 H99999999999\n", "y4m [error]: invalid height in stream header\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Opened o;
        open_text(&o, dir, c.text);
        EXPECT_EQ(o.result, -1) << c.text;
        // A failed open must leave the handle null, or the destructor of Opened would close
        // something that was never opened.
        EXPECT_EQ(o.handle, nullptr) << c.text;
        EXPECT_EQ(o.log, c.log) << c.text;
    }
    Opened missing;
    // Goes to open_y4m directly, because open_text would create the file first.
    open_y4m(&missing, dir.file("none.y4m"));
    EXPECT_EQ(missing.result, -1);
    EXPECT_EQ(missing.log, "y4m [error]: can't open `" + dir.file("none.y4m") + "': No such file or directory\n");
}

// Header lines past the classic 80 characters (colour range and siting tags) open; 1024
// characters, newline included, is the longest accepted.
TEST(Y4mInput, LongHeaderLines) {
    TempDir dir;
    for (size_t size : {81u, 83u, 200u, 1024u}) {
        std::string head = "YUV4MPEG2 W4 H2 X";
        // The prefix is 17 characters and the newline takes one, so size 81 gets 63 letters. The
        // right-hand side is worked out before head grows, so head.size() is still 17 there.
        head += std::string(size - head.size() - 1, 'a') + "\n";
        ASSERT_EQ(head.size(), size);
        Opened o;
        open_text(&o, dir, head);
        EXPECT_EQ(o.result, 0) << size << o.log;
        EXPECT_EQ(o.info.i_width, 4);
    }
    Opened full_range;  // what FFmpeg writes for full-range 4:2:0
    open_text(&full_range, dir, "YUV4MPEG2 W352 H288 F25:1 Ip A0:0 C420jpeg XYSCSS=420JPEG XCOLORRANGE=FULL\n");
    EXPECT_EQ(full_range.result, 0) << full_range.log;
    EXPECT_EQ(full_range.info.i_csp, FE_CSP_I420);
}

// W4 H2 i420: 12 bytes of planes per frame.
constexpr size_t PLANES = 12;
// There is no C tag, so these streams rely on i420 being the default; PLANES would be wrong for
// another colour space.
const std::string HEADER = "YUV4MPEG2 W4 H2 F25:1\n";

std::string stream(int count, const std::string &frame_line = "FRAME\n") {
    std::string s = HEADER;
    for (int f = 0; f < count; f++)
        s += frame_line + plane_data(f, PLANES);
    return s;
}

TEST(Y4mInput, ReadsAndSeeksFrames) {
    TempDir dir;
    Opened o;
    open_text(&o, dir, stream(5) + "FRAME\n" + plane_data(5, PLANES - 1));  // a truncated last frame
    ASSERT_EQ(o.result, 0);
    // After the header come 5 * 18 + 17 = 107 bytes, and 107 / 18 gives 5, so the cut-off frame is
    // not counted.
    EXPECT_EQ(o.info.i_num_frames, 5);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
    std::string log;
    // Leaving out frame 1 makes the reader jump once, and 2, 3, 4 then follow one another.
    for (int f : {0, 2, 3, 4}) {
        ASSERT_EQ(read_logged(&pic, o.handle, f, &log), 0) << f;
        EXPECT_EQ(picture_bytes(pic), plane_data(f, PLANES)) << f;
    }
    // Frame 5 has its full header line but lacks one payload byte, while frame 9 lies wholly past
    // the end. Both must fail.
    EXPECT_NE(read_logged(&pic, o.handle, 5, &log), 0);
    EXPECT_EQ(log, "");  // the end of input is silent
    EXPECT_NE(read_logged(&pic, o.handle, 9, &log), 0);
    EXPECT_EQ(log, "");
    // INT_MAX times the 18-byte frame size does not fit in an int, so the offset needs a wider
    // type. A negative frame number must be refused as well.
    EXPECT_NE(y4m_read_frame(&pic, o.handle, INT_MAX), 0);
    EXPECT_NE(y4m_read_frame(&pic, o.handle, -1), 0);
    fe_picture_clean(&pic);
}

// Frame parameters are not interpreted, but their length counts for later seeks.
TEST(Y4mInput, FrameHeaderWithParameters) {
    TempDir dir;
    const std::string line = "FRAME Ixyz\n";
    ASSERT_EQ(line.size(), 11u);
    Opened o;
    // Six frames of 11 + 12 bytes make 138 bytes. Divided by the assumed 6 + 12 this gives 7, so
    // the expected count differs from the six frames written.
    open_text(&o, dir, stream(6, line));
    ASSERT_EQ(o.result, 0);
    // Counted before any frame was read, with the 6-byte frame line.
    EXPECT_EQ(o.info.i_num_frames, static_cast<int>(6 * (11 + PLANES) / (6 + PLANES)));
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
    // Frame 0 has to be read first, since that is where the reader meets the real length of the
    // frame line. Frame 5 starts 5 * 23 = 115 bytes after the stream header; with 18-byte steps a
    // seek would land at 90, inside frame 3.
    ASSERT_EQ(y4m_read_frame(&pic, o.handle, 0), 0);
    EXPECT_EQ(picture_bytes(pic), plane_data(0, PLANES));
    for (int f : {2, 5}) {  // seeks with the 11-byte frame line
        ASSERT_EQ(y4m_read_frame(&pic, o.handle, f), 0) << f;
        EXPECT_EQ(picture_bytes(pic), plane_data(f, PLANES)) << f;
    }
    fe_picture_clean(&pic);
}

TEST(Y4mInput, BadFrameHeaders) {
    struct Case {
        std::string line;
        const char *log;
    } cases[] = {
        {"FRAMX\n", "y4m [error]: bad header magic (4d415246 <=> FRAMX)\n"},
        {"frame\n", "y4m [error]: bad header magic (6d617266 <=> frame)\n"},
        {"FRAME" + std::string(1100, ' '), "y4m [error]: bad frame header!\n"},
        {"FRAME" + std::string(1100, ' ') + "\n", "y4m [error]: bad frame header!\n"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        Opened o;
        // The 200 payload bytes are more than a frame needs, so the failure comes from the frame
        // line and not from the end of input.
        open_text(&o, dir, HEADER + c.line + plane_data(0, 200));
        // Opening succeeds in spite of the bad line, because frame lines are checked when a frame
        // is read.
        ASSERT_EQ(o.result, 0);
        fe_picture pic;
        ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
        std::string log;
        EXPECT_NE(read_logged(&pic, o.handle, 0, &log), 0) << c.line;
        EXPECT_EQ(log, c.log) << c.line;
        fe_picture_clean(&pic);
    }
    // Input ending inside "FRAME" is the silent end of the stream.
    {
        Opened o;
        open_text(&o, dir, HEADER + "FRA");
        ASSERT_EQ(o.result, 0);
        fe_picture pic;
        ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
        std::string log;
        EXPECT_NE(read_logged(&pic, o.handle, 0, &log), 0);
        EXPECT_EQ(log, "");
        fe_picture_clean(&pic);
    }
    // 79 characters and the newline after "FRAME" are still a frame header.
    Opened o;
    open_text(&o, dir, HEADER + "FRAME" + std::string(79, ' ') + "\n" + plane_data(0, PLANES));
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
    EXPECT_EQ(y4m_read_frame(&pic, o.handle, 0), 0);
    EXPECT_EQ(picture_bytes(pic), plane_data(0, PLANES));
    fe_picture_clean(&pic);
}

TEST(Y4mInput, ColourSpaceSizesThePlanes) {
    TempDir dir;
    Opened o;
    // 4x2 i422: 8 + 4 + 4 bytes.
    open_text(&o, dir, "YUV4MPEG2 W4 H2 C422\nFRAME\n" + plane_data(0, 16) + "FRAME\n" + plane_data(1, 16));
    ASSERT_EQ(o.result, 0);
    EXPECT_EQ(o.info.i_csp, FE_CSP_I422);
    EXPECT_EQ(o.info.i_num_frames, 2);
    fe_picture pic;
    ASSERT_EQ(fe_picture_alloc(&pic, o.info.i_csp, 4, 2), 0);
    // This read is what proves the frame size. The 44 bytes of frames would count as 2 with
    // 18-byte i420 frames too, but only a step of 6 + 16 = 22 bytes lands on frame 1.
    ASSERT_EQ(y4m_read_frame(&pic, o.handle, 1), 0);
    EXPECT_EQ(picture_bytes(pic), plane_data(1, 16));
    fe_picture_clean(&pic);
}

TEST(Y4mInput, RefusesAPictureTooSmall) {
    TempDir dir;
    Opened o;
    open_text(&o, dir, stream(2));
    ASSERT_EQ(o.result, 0);
    fe_picture pic;
    // A 2x2 i420 picture holds 4 + 1 + 1 = 6 bytes while a frame of the stream has 12, so reading
    // into it would run past its planes.
    ASSERT_EQ(fe_picture_alloc(&pic, FE_CSP_I420, 2, 2), 0);
    EXPECT_NE(y4m_read_frame(&pic, o.handle, 0), 0);
    fe_picture_clean(&pic);
}

TEST(Y4mInput, PipeReadsForward) {
    // The callback reports through its return value instead of test assertions, with a different
    // number for each step, so the status tells which one failed.
    int status = rawio_test::run_with_stdin_pipe(stream(12, "FRAME Ip\n"), [] {
        fe_video_info info{};
        void *handle = nullptr;
        if (y4m_open_file("-", &handle, &info, nullptr))
            return 10;
        // A pipe has no size to divide, so the frame count stays 0.
        if (info.i_num_frames != 0 || info.i_fps_num != 25)
            return 11;
        fe_picture pic;
        if (fe_picture_alloc(&pic, info.i_csp, info.i_width, info.i_height))
            return 12;
        // The first request is already frame 10: a pipe cannot seek, so the reader has to consume
        // frames 0 to 9 on the way.
        if (y4m_read_frame(&pic, handle, 10) || picture_bytes(pic) != plane_data(10, PLANES))
            return 13;
        if (y4m_read_frame(&pic, handle, 11) || picture_bytes(pic) != plane_data(11, PLANES))
            return 14;
        if (y4m_read_frame(&pic, handle, 12) == 0)
            return 15;
        fe_picture_clean(&pic);
        y4m_close_file(handle);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Y4mInput, PipeWithABadFrameOnTheWayFails) {
    // The bad frame 3 is as long as a good one, so skipping by size alone would reach frame 4
    // intact. The read must fail all the same, which shows that the frame lines passed on the way
    // are checked too.
    std::string data = stream(3) + "FRAMX\n" + plane_data(3, PLANES) + "FRAME\n" + plane_data(4, PLANES);
    int status = rawio_test::run_with_stdin_pipe(data, [] {
        fe_video_info info{};
        void *handle = nullptr;
        if (y4m_open_file("-", &handle, &info, nullptr))
            return 10;
        fe_picture pic;
        if (fe_picture_alloc(&pic, info.i_csp, info.i_width, info.i_height))
            return 12;
        fe_log_level = ZELK_LOG_NONE;
        int r = y4m_read_frame(&pic, handle, 4);
        fe_picture_clean(&pic);
        y4m_close_file(handle);
        // Turns the outcome round: a refused read is the success case and returns 0.
        return r != 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
