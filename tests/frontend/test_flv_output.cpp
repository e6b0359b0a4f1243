/*
 * Compares the files written by the FLV output, byte for byte, with files put together here from
 * the layout. A test opens an output, sets the parameters, usually writes the headers, writes
 * pictures and closes, then reads the file back. Be and the tag functions build the expected side
 * independently of the code under test. Since closing goes back to fill in numbers left at zero,
 * separate tests cover pipes and files where that must not happen. The last tests work directly on
 * the growing byte buffer.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/log.h"
#include "frontend/output/flv.h"
#include "output_headers.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::read_file;
using rawio_test::TempDir;

namespace {

using namespace output_test;

// Big-endian builder for the expected bytes, written from the file layout.
struct Be {
    Bytes b;
    // The cast keeps the low 8 bits, so the wider functions can pass shifted values without
    // masking: u24(0x010203) appends 1, 2, 3.
    Be &u8(unsigned v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    Be &u16(unsigned v) { return u8(v >> 8).u8(v); }
    Be &u24(unsigned v) { return u8(v >> 16).u8(v >> 8).u8(v); }
    Be &u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Be &bytes(const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
    // Writes a 16-bit length and the letters, with neither a type byte nor a closing zero: "width"
    // becomes 0, 5 and five letters. A caller that needs a type byte adds it first, as script_tag
    // does for "onMetaData".
    Be &str(const char *s) { size_t n = strlen(s); u16(static_cast<unsigned>(n)); b.insert(b.end(), s, s + n); return *this; }
    // A type byte of 0 comes before the eight bytes of the double, so a number takes nine bytes
    // and its value starts one byte after the name.
    Be &num(double d) {
        uint64_t bits;
        memcpy(&bits, &d, 8);
        u8(0);
        // Shifting from the top byte down gives big-endian output whatever the byte order of the
        // host.
        for (int i = 7; i >= 0; i--)
            u8(static_cast<unsigned>(bits >> (8 * i)));
        return *this;
    }
};

// Reads the eight value bytes only, so pos must point past the type byte, with eight bytes left in
// the text. The cast to uint8_t matters where char is signed: a byte of 0x80 or more would
// otherwise set the upper bits too.
double double_at(const std::string &f, size_t pos) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++)
        bits = bits << 8 | static_cast<uint8_t>(f[pos + i]);
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

// n may be at most 4, because further bytes would push the first ones out of the 32-bit result.
uint32_t be_at(const std::string &f, size_t pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | static_cast<uint8_t>(f[pos + i]);
    return v;
}

// The length is cut to what is left, so callers pass f.size() to mean "up to the end". The check
// on pos has to come first, because f.size() - pos would wrap around for a file that is too short.
Bytes slice(const std::string &f, size_t pos, size_t n) {
    if (pos > f.size())
        return {};
    n = std::min(n, f.size() - pos);
    return Bytes(f.begin() + static_cast<ptrdiff_t>(pos), f.begin() + static_cast<ptrdiff_t>(pos + n));
}

// Clearing the structure first gives the fields not set here a fixed value of zero.
zelk_params make_params(int w, int h, uint32_t fps_num, uint32_t fps_den, uint32_t tb_num, uint32_t tb_den,
                        int vfr = 0) {
    zelk_params p;
    memset(&p, 0, sizeof(p));
    p.i_width = w;
    p.i_height = h;
    p.i_fps_num = fps_num;
    p.i_fps_den = fps_den;
    p.i_timebase_num = tb_num;
    p.i_timebase_den = tb_den;
    p.b_vfr_input = vfr;
    return p;
}

zelk_picture make_pic(int64_t dts, int64_t pts, int key) {
    zelk_picture pic;
    memset(&pic, 0, sizeof(pic));
    pic.i_dts = dts;
    pic.i_pts = pts;
    pic.b_keyframe = key;
    return pic;
}

// These are 13 bytes, so the script tag starts at offset 13 and the fixed offsets in the tests
// count from there.
const Bytes FILE_HEADER = {0x46, 0x4c, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};

// The script tag with the given numbers, its previous-tag size included.
Bytes script_tag(double w, double h, double fps, double duration, double filesize, double rate) {
    // The body is built first because its length stands in front of it. It comes to 159 bytes, so
    // the tag is 170 with its 11-byte head, and the four size bytes follow. The tests use 13 + 170
    // + 4 as the start of the next tag; a new property would change that number, the count of 7
    // and the rewrite offsets.
    Be data;
    data.u8(2).str("onMetaData").u8(8).u32(7);
    data.str("width").num(w).str("height").num(h).str("framerate").num(fps).str("videocodecid").num(7);
    data.str("duration").num(duration).str("filesize").num(filesize).str("videodatarate").num(rate);
    data.u16(0).u8(9);
    const uint32_t n = static_cast<uint32_t>(data.b.size());
    return Be().u8(18).u24(n).u24(0).u8(0).u24(0).bytes(data.b).u32(n + 11).b;
}

Bytes sequence_header_tag() {
    // The parameter sets go in without their four-byte prefix, each after a 16-bit length. The
    // fixed parts add up to 16 bytes, which gives the body length of 16 + SPS + PPS checked in
    // ConstantRateFileBytes.
    Be data;
    data.u8(0x17).u8(0).u24(0);
    data.u8(1).u8(SPS[1]).u8(SPS[2]).u8(SPS[3]).u8(0xff).u8(0xe1);
    data.u16(static_cast<unsigned>(SPS.size())).bytes(SPS).u8(1).u16(static_cast<unsigned>(PPS.size())).bytes(PPS);
    const uint32_t n = static_cast<uint32_t>(data.b.size());
    return Be().u8(9).u24(n).u24(0).u8(0).u24(0).bytes(data.b).u32(n + 11).b;
}

Bytes video_tag(uint32_t dts_ms, uint32_t cts_field, int key, const Bytes &payload) {
    // Five bytes precede the picture in the body. The decoding time is split, low 24 bits first
    // and the top byte after them: 0x12345678 is stored as 34 56 78 and then 12.
    Be data;
    data.u8(key ? 0x17 : 0x27).u8(1).u24(cts_field).bytes(payload);
    const uint32_t n = static_cast<uint32_t>(data.b.size());
    return Be().u8(9).u24(n).u24(dts_ms & 0xffffff).u8(dts_ms >> 24).u24(0).bytes(data.b).u32(n + 11).b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// With the four-byte prefix this is 10 bytes long, the result expected from write in the warning
// test. FRAME1 holds two units, so a picture made of several units must end up in one tag.
const Bytes FRAME0 = prefixed({0x65, 0x88, 0x84, 0x00, 0x33, 0xff});
const Bytes FRAME1 = cat({prefixed({0x41, 0x9a, 0x10}), prefixed({0x41, 0x9a, 0x20, 0x07})});

// Returns the size of the picture on success and -1 when it is refused, so callers compare the
// result with the frame's own size.
int write(void *handle, const Bytes &frame, const zelk_picture &pic) {
    return flv_write_frame(handle, frame.data(), static_cast<int32_t>(frame.size()), &pic);
}

TEST(FlvOutput, Record) {
    // The tests call both the record's entries and the functions directly; this makes the two
    // interchangeable.
    EXPECT_EQ(flv_output.open_file, flv_open_file);
    EXPECT_EQ(flv_output.set_param, flv_set_param);
    EXPECT_EQ(flv_output.write_headers, flv_write_headers);
    EXPECT_EQ(flv_output.write_frame, flv_write_frame);
    EXPECT_EQ(flv_output.close_file, flv_close_file);
}

// 25 fps constant rate, 1280x720, timebase 1/25: every byte of the file, and the numbers
// rewritten at close at their fixed offsets.
TEST(FlvOutput, ConstantRateFileBytes) {
    TempDir dir;
    std::string name = dir.file("out.flv");
    ASSERT_TRUE(rawio_test::write_file(name, std::string(400, 'x')));  // replaced, not overwritten
    void *handle = nullptr;
    ASSERT_EQ(flv_output.open_file(name.c_str(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    zelk_params p = make_params(1280, 720, 25, 1, 1, 25);
    ASSERT_EQ(flv_output.set_param(handle, &p), 0);
    Headers h;
    ASSERT_EQ(flv_output.write_headers(handle, h.nal), static_cast<int>(h.bytes.size()));
    // I (dts 0, pts 1), P (dts 1, pts 3), B (dts 2, pts 2), in 1/25 s units.
    EXPECT_EQ(write(handle, FRAME0, make_pic(0, 1, 1)), static_cast<int>(FRAME0.size()));
    EXPECT_EQ(write(handle, FRAME1, make_pic(1, 3, 0)), static_cast<int>(FRAME1.size()));
    EXPECT_EQ(write(handle, FRAME0, make_pic(2, 2, 0)), static_cast<int>(FRAME0.size()));
    // Close gets the largest and the second largest pts. The gap between them stands for the
    // length of the last picture, so the duration is 2 * 3 - 2 = 4 units, or 0.16 s.
    ASSERT_EQ(flv_output.close_file(handle, 3, 2), 0);

    const std::string f = read_file(name);
    // The SEI does not get a tag of its own: it waits for the first picture and goes in front of
    // it, though write still returns only the picture's size. One unit is 40 ms, so the
    // composition offsets of 1, 2 and 0 units become 40, 80 and 0.
    const Bytes tags = cat({video_tag(0, 40, 1, cat({prefixed(SEI), FRAME0})), video_tag(40, 80, 0, FRAME1),
                            video_tag(80, 0, 0, FRAME0)});
    // Added up from the expected parts and not taken from the file, so a wrong length cannot
    // confirm itself.
    const double size = static_cast<double>(FILE_HEADER.size() + 170 + 4 + sequence_header_tag().size() + tags.size());
    const double duration = (2.0 * 3 - 2) / 25;
    // The rate is in kilobits per second: bytes times 8, divided by the duration in milliseconds.
    const Bytes expect = cat({FILE_HEADER, script_tag(1280, 720, 25, duration, size, size * 8 / (duration * 1000)),
                              sequence_header_tag(), tags});
    // Stops here on a wrong length, because the fixed-offset reads further down do no bounds
    // checking.
    ASSERT_EQ(f.size(), expect.size());
    EXPECT_EQ(slice(f, 0, f.size()), expect);

    // The layout's fixed numbers.
    EXPECT_EQ(be_at(f, 14, 3), 159u);
    // The size of the previous tag follows the 11-byte head and the 159-byte body.
    EXPECT_EQ(be_at(f, 13 + 11 + 159, 4), 170u);
    EXPECT_EQ(slice(f, 87, 8), (Bytes{0x40, 0x39, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(double_at(f, 129), duration);
    EXPECT_EQ(double_at(f, 148), size);
    EXPECT_DOUBLE_EQ(double_at(f, 172), size * 8 / (duration * 1000));
    const size_t seq = 13 + 170 + 4;
    EXPECT_EQ(be_at(f, seq + 1, 3), 16 + SPS.size() + PPS.size());
    // Steps over the head, body and size field of the sequence header tag to reach the first video
    // tag.
    const size_t first = seq + 11 + be_at(f, seq + 1, 3) + 4;
    EXPECT_EQ(be_at(f, first + 1, 3), 5 + FRAME0.size() + prefixed(SEI).size());
}

// Variable frame rate: "framerate" is 0 until close, then pictures / duration.
TEST(FlvOutput, VariableRateFramerateRewritten) {
    TempDir dir;
    std::string name = dir.file("vfr.flv");
    void *handle = nullptr;
    ASSERT_EQ(flv_open_file(name.c_str(), &handle), 0);
    // The last argument turns on variable frame rate, so the nominal 30000/1001 must not show up
    // as the framerate in the file.
    zelk_params p = make_params(64, 48, 30000, 1001, 1, 1000, 1);
    ASSERT_EQ(flv_set_param(handle, &p), 0);
    Headers h(Bytes{});  // no SEI: the first tag carries only its picture
    ASSERT_EQ(flv_write_headers(handle, h.nal), static_cast<int>(prefixed(SPS).size() + prefixed(PPS).size()));
    const int64_t dts[4] = {0, 40, 100, 120};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(write(handle, FRAME0, make_pic(dts[i], dts[i], i == 0)), static_cast<int>(FRAME0.size()));

    // 2 * 120 - 100 gives 140 ms, and four pictures in 0.14 s make about 28.57 fps.
    ASSERT_EQ(flv_close_file(handle, 120, 100), 0);
    const std::string f = read_file(name);
    const double duration = 0.140;
    const double size = static_cast<double>(f.size());
    const Bytes tags = cat({video_tag(0, 0, 1, FRAME0), video_tag(40, 0, 0, FRAME0), video_tag(100, 0, 0, FRAME0),
                            video_tag(120, 0, 0, FRAME0)});
    const Bytes expect = cat({FILE_HEADER, script_tag(64, 48, 4 / duration, duration, size, size * 8 / (duration * 1000)),
                              sequence_header_tag(), tags});
    EXPECT_EQ(slice(f, 0, f.size()), expect);
    EXPECT_DOUBLE_EQ(double_at(f, 87), 4 / 0.140);
}

// Millisecond times: composition as pts - dts (low 24 bits, also when negative), and the
// upper bits of a large decoding time in the extension byte.
TEST(FlvOutput, TimestampFields) {
    // In the third row the times are 120 and 80 ms, and the difference of -40 is stored as
    // 0xffffd8. The value 16777216 is 2^24, so its low 24 bits are zero and only the extension
    // byte, 1, carries the time.
    struct Case {
        int64_t dts, pts;
        uint32_t tb_num, tb_den;
        uint32_t dts_ms, cts_field;
    } cases[] = {
        {0, 0, 1, 1000, 0, 0},
        {2, 3, 1001, 30000, 67, 33},                      // 66.73 ms -> 67, 100.1 -> 100
        {3, 2, 1, 25, 120, 0xffffff & static_cast<uint32_t>(-40)},
        {0x12345678, 0x12345678 + 5, 1, 1000, 0x12345678, 5},
        {16777216, 16777216, 1, 1000, 16777216, 0},
        {90000 * 3, 90000 * 3 + 1500, 1, 90000, 3000, 17},  // 16.67 ms -> 17
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string name = dir.file("t.flv");
        void *handle = nullptr;
        ASSERT_EQ(flv_open_file(name.c_str(), &handle), 0);
        zelk_params p = make_params(16, 16, 25, 1, c.tb_num, c.tb_den);
        ASSERT_EQ(flv_set_param(handle, &p), 0);
        ASSERT_EQ(write(handle, FRAME1, make_pic(c.dts, c.pts, 0)), static_cast<int>(FRAME1.size()));
        // Passing pts - 1 as the second largest value keeps the duration positive: 2 * pts - (pts
        // - 1) is pts + 1 units.
        ASSERT_EQ(flv_close_file(handle, c.pts, c.pts - 1), 0);
        const std::string f = read_file(name);
        // No headers were written: the video tag follows the script tag.
        EXPECT_EQ(slice(f, 13 + 170 + 4, f.size()), video_tag(c.dts_ms, c.cts_field, 0, FRAME1)) << c.dts;
    }
}

// A 1/90000 timebase with pictures 1/90000 s apart: both times round to the same
// millisecond, warned from the second picture on; the tags are still written.
TEST(FlvOutput, DuplicateTimestampWarnings) {
    TempDir dir;
    std::string name = dir.file("dup.flv");
    void *handle = nullptr;
    ASSERT_EQ(flv_open_file(name.c_str(), &handle), 0);
    zelk_params p = make_params(16, 16, 90000, 1, 1, 90000);
    ASSERT_EQ(flv_set_param(handle, &p), 0);
    // The level is global, so it is kept and put back. Level 2 lets the warnings through and level
    // 0 holds them back.
    int32_t saved = fe_log_level;
    fe_log_level = 2;
    std::string first = rawio_test::capture_stderr([&] { EXPECT_EQ(write(handle, FRAME0, make_pic(0, 0, 1)), 10); });
    std::string second = rawio_test::capture_stderr([&] { EXPECT_EQ(write(handle, FRAME0, make_pic(1, 1, 0)), 10); });
    // The rate in the message comes from the distance to the picture before: from 1 to 3 is two
    // units of 1/90000 s, hence 45000 fps.
    std::string third = rawio_test::capture_stderr([&] { EXPECT_EQ(write(handle, FRAME0, make_pic(3, 3, 0)), 10); });
    fe_log_level = 0;
    std::string quiet = rawio_test::capture_stderr([&] { EXPECT_EQ(write(handle, FRAME0, make_pic(4, 4, 0)), 10); });
    fe_log_level = saved;
    EXPECT_EQ(first, "");
    EXPECT_EQ(second,
              "flv [warning]: duplicate DTS 0 generated by rounding\n"
              "               current internal decoding framerate: 90000.000000 fps\n"
              "flv [warning]: duplicate CTS 0 generated by rounding\n"
              "               current internal composition framerate: 90000.000000 fps\n");
    EXPECT_EQ(third,
              "flv [warning]: duplicate DTS 0 generated by rounding\n"
              "               current internal decoding framerate: 45000.000000 fps\n"
              "flv [warning]: duplicate CTS 0 generated by rounding\n"
              "               current internal composition framerate: 45000.000000 fps\n");
    EXPECT_EQ(quiet, "");
    ASSERT_EQ(flv_close_file(handle, 4, 3), 0);
    const std::string f = read_file(name);
    // Even the last picture, at 4/90000 s, is only about 0.04 ms in, so the four tags carry time
    // 0.
    EXPECT_EQ(slice(f, 13 + 170 + 4, f.size()),
              cat({video_tag(0, 0, 1, FRAME0), video_tag(0, 0, 0, FRAME0), video_tag(0, 0, 0, FRAME0),
                   video_tag(0, 0, 0, FRAME0)}));
}

// Standard output into a pipe: nothing can be rewritten, the metadata keep their zeros,
// and standard output stays usable.
TEST(FlvOutput, PipeKeepsMetadata) {
    std::string written;
    // The callback reports through its return value, with a different number for each step, so the
    // status shows which step failed.
    int status = rawio_test::run_with_stdout_pipe(&written, [] {
        void *handle = nullptr;
        if (flv_open_file("-", &handle))
            return 10;
        // With variable frame rate the framerate is only known at close. A pipe cannot be rewound,
        // so it stays 0 in the expected metadata as well.
        zelk_params p = make_params(1280, 720, 25, 1, 1, 25, 1);
        Headers h;
        if (flv_set_param(handle, &p) || flv_write_headers(handle, h.nal) != static_cast<int>(h.bytes.size()))
            return 11;
        if (write(handle, FRAME0, make_pic(0, 0, 1)) != static_cast<int>(FRAME0.size()) ||
            write(handle, FRAME1, make_pic(1, 1, 0)) != static_cast<int>(FRAME1.size()))
            return 12;
        if (flv_close_file(handle, 1, 0))
            return 13;
        // Closing the output must flush it but leave stdout open, so this text has to arrive right
        // after the last tag.
        if (fputs("|after", stdout) < 0 || fflush(stdout))
            return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    const Bytes expect = cat({FILE_HEADER, script_tag(1280, 720, 0, 0, 0, 0), sequence_header_tag(),
                              video_tag(0, 0, 1, cat({prefixed(SEI), FRAME0})), video_tag(40, 0, 0, FRAME1),
                              Bytes{'|', 'a', 'f', 't', 'e', 'r'}});
    EXPECT_EQ(slice(written, 0, written.size()), expect);
}

// Standard output on a regular file that is not ours from its first byte (opened for
// appending, or with bytes before ours): the recorded offsets would land elsewhere, so
// nothing is rewritten and the bytes before stay as they were.
TEST(FlvOutput, StandardOutputFileWithBytesBefore) {
    for (int append = 0; append < 2; append++) {
        TempDir dir;
        std::string name = dir.file("out.flv");
        ASSERT_TRUE(rawio_test::write_file(name, "junk"));
        // Without this, text still buffered in the parent would be copied into the child by fork
        // and could be printed twice.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child reports by exit code, because a failed test macro here would only be recorded
        // in its own copy of the process. It leaves through _exit, which does not flush stdio, so
        // flv_close_file must have written out everything itself.
        if (pid == 0) {
            int fd = open(name.c_str(), append ? O_WRONLY | O_APPEND : O_WRONLY);
            // The file is opened without truncation and positioned after "junk". With O_APPEND the
            // seek does not decide where writes go, but they land at the end, which is the same
            // place.
            if (fd < 0 || lseek(fd, 4, SEEK_SET) != 4 || dup2(fd, 1) < 0)
                _exit(10);
            void *handle = nullptr;
            zelk_params p = make_params(16, 16, 25, 1, 1, 25);
            if (flv_open_file("-", &handle) || flv_set_param(handle, &p))
                _exit(11);
            if (write(handle, FRAME0, make_pic(0, 0, 1)) != static_cast<int>(FRAME0.size()) ||
                write(handle, FRAME0, make_pic(1, 1, 0)) != static_cast<int>(FRAME0.size()))
                _exit(12);
            _exit(flv_close_file(handle, 1, 0) ? 13 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << append;
        const std::string f = read_file(name);
        // The framerate is 25 because a constant rate is known before the first picture. Duration,
        // file size and data rate are filled in only at close, so they keep their zeros. No
        // headers were written, so there is no sequence header tag.
        const Bytes expect = cat({Bytes{'j', 'u', 'n', 'k'}, FILE_HEADER, script_tag(16, 16, 25, 0, 0, 0),
                                  video_tag(0, 0, 1, FRAME0), video_tag(40, 0, 0, FRAME0)});
        EXPECT_EQ(slice(f, 0, f.size()), expect) << append;
    }
}

// Closing early: right after open (only the file header), and after set_param with no
// picture (close gets -1, -1): no division by a zero or negative duration.
TEST(FlvOutput, CloseWithoutPictures) {
    TempDir dir;
    void *handle = nullptr;
    std::string a = dir.file("a.flv");
    ASSERT_EQ(flv_open_file(a.c_str(), &handle), 0);
    EXPECT_EQ(flv_close_file(handle, -1, -1), 0);
    EXPECT_EQ(slice(read_file(a), 0, 100), FILE_HEADER);

    std::string b = dir.file("b.flv");
    ASSERT_EQ(flv_open_file(b.c_str(), &handle), 0);
    zelk_params p = make_params(320, 240, 24, 1, 1, 24, 1);
    ASSERT_EQ(flv_set_param(handle, &p), 0);
    // With -1 for both values the formula gives 2 * -1 + 1 = -1 units. The duration, framerate and
    // data rate must then be 0, while the file size is still filled in.
    EXPECT_EQ(flv_close_file(handle, -1, -1), 0);
    const std::string f = read_file(b);
    EXPECT_EQ(slice(f, 0, f.size()), cat({FILE_HEADER, script_tag(320, 240, 0, 0, static_cast<double>(f.size()), 0)}));

    EXPECT_EQ(flv_close_file(nullptr, 0, 0), 0);
}

TEST(FlvOutput, OpenFailures) {
    TempDir dir;
    // Starts from a value that is not null, so the check for nullptr proves that the failed open
    // cleared the handle.
    void *handle = reinterpret_cast<void *>(1);
    EXPECT_EQ(flv_open_file(dir.file("no/such/folder.flv").c_str(), &handle), -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(flv_open_file(dir.path.c_str(), &handle), -1);
    EXPECT_EQ(handle, nullptr);
}

// Units that cannot make a configuration record, pictures that cannot make a tag, and
// calls out of order: -1, and nothing half-written reaches the file.
TEST(FlvOutput, BadInputRefused) {
    TempDir dir;
    std::string name = dir.file("bad.flv");
    void *handle = nullptr;
    // One handle serves the whole test: a refused call must leave it usable for the next, and the
    // file length at the end shows that none of them added bytes.
    ASSERT_EQ(flv_open_file(name.c_str(), &handle), 0);
    zelk_picture pic = make_pic(0, 0, 1);
    EXPECT_EQ(write(handle, FRAME0, pic), -1);  // no timebase yet
    zelk_params zero_tb = make_params(16, 16, 25, 1, 1, 0);
    EXPECT_EQ(flv_set_param(handle, &zero_tb), -1);
    zelk_params p = make_params(16, 16, 25, 1, 1, 25);
    ASSERT_EQ(flv_set_param(handle, &p), 0);

    Headers short_sps;
    short_sps.nal[0].i_payload_size = 7;  // prefix and three bytes: no level_idc
    EXPECT_EQ(flv_write_headers(handle, short_sps.nal), -1);
    Headers no_pps;
    // Four bytes are just the prefix, which leaves an empty parameter set.
    no_pps.nal[1].i_payload_size = 4;
    EXPECT_EQ(flv_write_headers(handle, no_pps.nal), -1);
    Headers bad_sei;
    bad_sei.nal[2].i_payload_size = -1;
    EXPECT_EQ(flv_write_headers(handle, bad_sei.nal), -1);
    Headers long_sps;
    long_sps.nal[0].i_payload_size = 4 + 0x10000;  // length does not fit 16 bits
    EXPECT_EQ(flv_write_headers(handle, long_sps.nal), -1);

    EXPECT_EQ(flv_write_frame(handle, FRAME0.data(), -1, &pic), -1);
    EXPECT_EQ(flv_write_frame(handle, nullptr, 4, &pic), -1);
    EXPECT_EQ(flv_write_frame(handle, FRAME0.data(), 4, nullptr), -1);
    // The largest picture whose tag data still fits 24 bits, and one byte more.
    Bytes big(0xffffff - 5 + 1, 0x5a);
    // The five bytes in front of the picture count as tag data, so this size makes 0x1000000 and
    // is refused. One byte less gives exactly 0xffffff.
    EXPECT_EQ(flv_write_frame(handle, big.data(), static_cast<int32_t>(big.size()), &pic), -1);
    EXPECT_EQ(flv_write_frame(handle, big.data(), static_cast<int32_t>(big.size() - 1), &pic),
              static_cast<int>(big.size() - 1));
    ASSERT_EQ(flv_close_file(handle, 1, 0), 0);
    const std::string f = read_file(name);
    // The file header, script tag and one video tag are all there is: the refused headers left no
    // sequence header tag behind.
    ASSERT_EQ(f.size(), 13 + 170 + 4 + 11 + 0xffffffu + 4);
    EXPECT_EQ(be_at(f, 13 + 170 + 4 + 1, 3), 0xffffffu);
    EXPECT_EQ(be_at(f, f.size() - 4, 4), 0xffffffu + 11);
}

// A device that refuses every byte: large writes fail at once, buffered ones at close.
TEST(FlvOutput, WriteFailuresReported) {
    void *handle = nullptr;
    // The device does not exist on every system, so the test is skipped where it cannot be opened.
    if (flv_open_file("/dev/full", &handle) != 0)
        GTEST_SKIP() << "/dev/full cannot be opened here";
    zelk_params p = make_params(16, 16, 25, 1, 1, 25);
    ASSERT_EQ(flv_set_param(handle, &p), 0);
    // One megabyte is meant to exceed the stdio buffer, so the error shows up in the write call
    // itself and not only at close.
    Bytes big(1 << 20, 0x5a);
    zelk_picture pic = make_pic(0, 0, 1);
    EXPECT_EQ(flv_write_frame(handle, big.data(), static_cast<int32_t>(big.size()), &pic), -1);
    EXPECT_EQ(flv_close_file(handle, 0, 0), -1);

    ASSERT_EQ(flv_open_file("/dev/full", &handle), 0);  // 13 bytes, still buffered
    EXPECT_EQ(flv_close_file(handle, 0, 0), -1);
}

TEST(FlvBuffer, GrowthAndValues) {
    TempDir dir;
    flv_buffer *c = flv_buffer_create(dir.file("b").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(flv_put_byte(c, 0xab), 0);
    // The capacity starts at 16 and doubles when needed: 18 bytes need 32, the 43 bytes of the
    // full sequence need 64.
    EXPECT_EQ(c->d_max, 16u);
    EXPECT_EQ(flv_put_be16(c, 0x0102), 0);
    EXPECT_EQ(flv_put_be24(c, 0x030405), 0);
    EXPECT_EQ(flv_put_be32(c, 0x06070809), 0);
    EXPECT_EQ(flv_put_be64(c, 0x0a0b0c0d0e0f1011ull), 0);  // 18 bytes
    EXPECT_EQ(c->d_max, 32u);
    EXPECT_EQ(flv_put_tag(c, "FLV"), 0);
    EXPECT_EQ(flv_put_amf_string(c, "ab"), 0);
    EXPECT_EQ(flv_put_amf_double(c, 25.0), 0);
    EXPECT_EQ(flv_put_amf_double(c, -2.5), 0);
    const Bytes expect = {0xab, 1,    2,    3,    4,    5,    6, 7,   8,   9,   10,  11, 12, 13, 14, 15, 16, 17,
                          'F',  'L',  'V',  0,    2,    'a',  'b', 0,   0x40, 0x39, 0, 0,  0,  0,  0,  0,
                          0,    0xc0, 0x04, 0,    0,    0,    0,   0,   0};
    ASSERT_EQ(c->d_cur, expect.size());
    EXPECT_EQ(Bytes(c->data, c->data + c->d_cur), expect);
    EXPECT_EQ(c->d_max, 64u);

    EXPECT_EQ(flv_rewrite_be24(c, 0x112233, 1), 0);
    EXPECT_EQ(flv_rewrite_be24(c, 0x112233, c->d_cur - 3), 0);
    // The three bytes must lie inside the 43 in use, so 40 is the last valid position. UINT32_MAX
    // checks that adding to the position does not wrap round and pass the test.
    EXPECT_EQ(flv_rewrite_be24(c, 0x112233, c->d_cur - 2), -1);
    EXPECT_EQ(flv_rewrite_be24(c, 0x112233, UINT32_MAX), -1);
    EXPECT_EQ(Bytes(c->data + 1, c->data + 4), (Bytes{0x11, 0x22, 0x33}));

    std::string long_text(0x10000, 'a');
    uint32_t used = c->d_cur;
    // 65536 letters do not fit the 16-bit length. The call must fail before it appends anything,
    // so d_cur stays as it was. Skipping one letter gives 65535, which fits, and 43 + 2 + 65535 =
    // 65580 bytes bring the capacity to 2^17.
    EXPECT_EQ(flv_put_amf_string(c, long_text.c_str()), -1);
    EXPECT_EQ(c->d_cur, used);
    EXPECT_EQ(flv_put_amf_string(c, long_text.c_str() + 1), 0);
    EXPECT_EQ(c->d_cur, used + 2 + 0xffff);
    EXPECT_EQ(c->d_max, 1u << 17);

    EXPECT_EQ(flv_flush(c), 0);
    // A flush empties the buffer and adds its length to d_total, which therefore counts the bytes
    // already sent to the file.
    EXPECT_EQ(c->d_cur, 0u);
    EXPECT_EQ(c->d_total, used + 2 + 0xffffu);
    EXPECT_EQ(flv_flush(c), 0);  // nothing to write
    EXPECT_EQ(c->d_total, used + 2 + 0xffffu);
    FILE *fp = c->fp;
    // Writes the eight value bytes at file offset 3 without a type byte. They cover offsets 3 to
    // 10, so the 0x33 there becomes 0x3f, the 0x0b at 11 survives and the file does not grow.
    EXPECT_EQ(flv_rewrite_amf_double(fp, 3, 1.0), 0);
    // Closing first makes sure the rewritten bytes are in the file before it is read back.
    fclose(fp);
    flv_buffer_free(c);
    const std::string f = read_file(dir.file("b"));
    EXPECT_EQ(f.size(), used + 2 + 0xffffu);
    EXPECT_EQ(slice(f, 0, 12), (Bytes{0xab, 0x11, 0x22, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x0b}));
}

TEST(FlvBuffer, CreateFailsAndDash) {
    TempDir dir;
    EXPECT_EQ(flv_buffer_create(dir.file("none/x").c_str()), nullptr);
    flv_buffer *c = flv_buffer_create("-");
    ASSERT_NE(c, nullptr);
    // The name "-" selects standard output and creates no file.
    EXPECT_EQ(c->fp, stdout);
    flv_buffer_free(c);
}

}  // namespace
