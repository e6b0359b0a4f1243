/*
 * Checks the Matroska output module and the EBML writer beneath it byte by byte. Small builder
 * functions assemble the expected file from the format's rules, independently of the writer, and
 * most tests compare the whole result with what reached the disk or pipe. A normal run goes open,
 * set_param, write_headers, one write per picture, close. The writer holds back the latest picture
 * until the next one or the close turns it into a block, and at close it goes back to fill in the
 * Duration where the output can be rewritten. Further tests cover refused input, calls out of
 * order and failing devices.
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

#include "frontend/output/matroska.h"
#include "output_headers.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::read_file;
using rawio_test::TempDir;

namespace {

using namespace output_test;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns the low n bytes of v, most significant first; higher bits are dropped. be(0x0102, 2)
// gives 01 02.
Bytes be(uint64_t v, int n) {
    Bytes b;
    for (int i = n - 1; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The terminating zero is not part of the result, as the expected strings are stored without one.
Bytes text(const char *s) { return Bytes(s, s + strlen(s)); }

// An element from the EBML rules: the ID's bytes, the shortest size number whose value is
// not the all-ones pattern of its length, the payload.
Bytes el(uint32_t id, const Bytes &payload) {
    // An EBML ID carries its own length marker, so its size follows from its magnitude: 0xA3 takes
    // one byte, 0x63A2 two and 0x1549A966 four.
    int id_len = id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1;
    uint64_t size = payload.size();
    int len = 1;
    // Each size byte gives seven usable bits, and the all-ones value means an unknown size. So 126
    // fits one byte, while 127 moves on to two and becomes 40 7F.
    while (size >= (1ull << (7 * len)) - 1)
        len++;
    Bytes out = be(id, id_len);
    Bytes sz = be(size | (1ull << (7 * len)), len);  // the length marker bit
    // Spells the five-byte form out as 08 followed by the 32-bit size.
    if (len == 5)
        sz = cat({Bytes{0x08}, be(size, 4)});
    return cat({out, sz, payload});
}

// Cuts n bytes from a file's content, clamped to what is there. A short or empty file then shows
// up as a plain mismatch, and passing f.size() as n means everything from pos to the end.
Bytes slice(const std::string &f, size_t pos, size_t n) {
    if (pos > f.size())
        return {};
    n = std::min(n, f.size() - pos);
    return Bytes(f.begin() + static_cast<ptrdiff_t>(pos), f.begin() + static_cast<ptrdiff_t>(pos + n));
}

// Copies the bit pattern through memcpy, because the file stores the Duration as a four-byte
// big-endian float and not as a converted integer.
Bytes float_be(float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return be(bits, 4);
}

zelk_params make_params(int w, int h, uint32_t fps_num, uint32_t fps_den, uint32_t tb_num, uint32_t tb_den,
                        int vfr = 0, int sar_w = 0, int sar_h = 0) {
    // Everything not set below stays zero. A zero aspect ratio counts as none given, so the
    // display size then equals the picture size.
    zelk_params p;
    memset(&p, 0, sizeof(p));
    p.i_width = w;
    p.i_height = h;
    p.i_fps_num = fps_num;
    p.i_fps_den = fps_den;
    p.i_timebase_num = tb_num;
    p.i_timebase_den = tb_den;
    p.b_vfr_input = vfr;
    p.vui.i_sar_width = sar_w;
    p.vui.i_sar_height = sar_h;
    return p;
}

zelk_picture make_pic(int64_t pts, int key, int type = ZELK_FRAME_P) {
    zelk_picture pic;
    memset(&pic, 0, sizeof(pic));
    // The key flag and the type are separate inputs: in the expected blocks 0x80 follows
    // b_keyframe and 0x01 marks a B picture, so a P picture with key set still gives 0x80.
    pic.i_pts = pic.i_dts = pts;
    pic.b_keyframe = key;
    pic.i_type = type;
    return pic;
}

// On success the result is the frame's size, which is why the tests compare with size() and not
// with 0.
int write(void *handle, const Bytes &frame, const zelk_picture &pic) {
    return mkv_write_frame(handle, frame.data(), static_cast<int32_t>(frame.size()), &pic);
}

const Bytes FRAME0 = prefixed({0x65, 0x88, 0x84, 0x00, 0x33, 0xff});
// Two units in one picture; the expected blocks store such a frame whole, in a single block.
const Bytes FRAME1 = cat({prefixed({0x41, 0x9a, 0x10}), prefixed({0x41, 0x9a, 0x20, 0x07})});

// EBML header and the Segment's ID with its unknown size.
const Bytes EBML_HEAD = {0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81, 0x01, 0x42, 0xF2,
                         0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x88, 0x6D, 0x61, 0x74, 0x72, 0x6F, 0x73,
                         0x6B, 0x61, 0x42, 0x87, 0x81, 0x02, 0x42, 0x85, 0x81, 0x02, 0x18, 0x53, 0x80, 0x67, 0xFF};
// 45 bytes of EBML_HEAD, 5 of Info ID and size, 27 and 21 for the two strings, 6 for the timecode
// scale and 3 for the Duration's own ID and size: 107. A change in the length of either string
// moves it.
const size_t DURATION_POS = 107;

Bytes info(float duration) {
    // C3 50 is 50000, so one tick lasts 50000 ns or 50 us, the unit of all the tick counts below.
    // The Duration is a float of fixed width, so this element has the same size for every value,
    // and rewriting it at close moves nothing else.
    return el(0x1549A966, cat({el(0x4D80, text("Orvik Matroska Writer b0")), el(0x5741, text("zelk r1713 c276662")),
                               Bytes{0x2A, 0xD7, 0xB1, 0x82, 0xC3, 0x50}, Bytes{0x44, 0x89, 0x84},
                               float_be(duration)}));
}

// The decoder configuration record, from ISO/IEC 14496-15.
Bytes avcc() {
    // 0xff holds the reserved bits and a NAL length field of four bytes; 0xe1 holds the reserved
    // bits and a count of one SPS. Bytes 1 to 3 of the SPS are repeated as profile, compatibility
    // and level.
    return cat({Bytes{1, SPS[1], SPS[2], SPS[3], 0xff, 0xe1}, be(SPS.size(), 2), SPS, Bytes{1}, be(PPS.size(), 2), PPS});
}

Bytes uint_el(uint32_t id, uint64_t v) {
    // The shortest form has at least one byte, so 0 is stored as a single 00. Testing n < 8 first
    // keeps the shift below 64 bits.
    int n = 1;
    while (n < 8 && (v >> (8 * n)))
        n++;
    return el(id, be(v, n));
}

// default_duration is a complete element, or empty when the track must not have one. w and h are
// the coded size, dw and dh the size to display.
Bytes tracks(const Bytes &default_duration, unsigned w, unsigned h, unsigned dw, unsigned dh) {
    Bytes video = el(0xE0, cat({uint_el(0xB0, w), uint_el(0xBA, h), Bytes{0x54, 0xB2, 0x81, 0x00}, uint_el(0x54B0, dw),
                                uint_el(0x54BA, dh)}));
    Bytes entry = cat({Bytes{0xD7, 0x81, 0x01, 0x73, 0xC5, 0x81, 0x01, 0x83, 0x81, 0x01, 0x9C, 0x81, 0x00},
                       el(0x86, text("V_MPEG4/ISO/AVC")), el(0x63A2, avcc()), default_duration, video});
    return el(0x1654AE6B, el(0xAE, entry));
}

Bytes block(int16_t delta, uint8_t flags, const Bytes &data) {
    // 0x81 is track number 1 in size-number form. The time is relative to the cluster and signed:
    // -32768 goes through the unsigned cast and is stored as 80 00.
    return el(0xA3, cat({Bytes{0x81}, be(static_cast<uint16_t>(delta), 2), Bytes{flags}, data}));
}

// The timecode is in absolute ticks and comes first, because the blocks after it count from it.
Bytes cluster(uint64_t timecode, const Bytes &blocks) { return el(0x1F43B675, cat({uint_el(0xE7, timecode), blocks})); }

// 02 62 5A 00 is 40000000 ns, the 40 ms that one picture lasts at 25 fps.
const Bytes DD_25 = {0x23, 0xE3, 0x83, 0x84, 0x02, 0x62, 0x5A, 0x00};

TEST(MkvOutput, Record) {
    EXPECT_EQ(mkv_output.open_file, mkv_open_file);
    EXPECT_EQ(mkv_output.set_param, mkv_set_param);
    EXPECT_EQ(mkv_output.write_headers, mkv_write_headers);
    EXPECT_EQ(mkv_output.write_frame, mkv_write_frame);
    EXPECT_EQ(mkv_output.close_file, mkv_close_file);
}

// 25 fps constant rate, 1280x720, timebase 1/25, pictures I P B B in coded order: every
// byte of the file, and the Duration rewritten at close.
TEST(MkvOutput, ConstantRateFileBytes) {
    TempDir dir;
    std::string name = dir.file("out.mkv");
    ASSERT_TRUE(rawio_test::write_file(name, std::string(400, 'x')));  // replaced, not overwritten
    void *handle = nullptr;
    ASSERT_EQ(mkv_output.open_file(name.c_str(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    zelk_params p = make_params(1280, 720, 25, 1, 1, 25);
    ASSERT_EQ(mkv_output.set_param(handle, &p), 0);
    Headers h;
    // Eight bytes fewer than the input: the SPS and PPS lose their four-byte prefixes, since the
    // configuration record stores lengths of its own, while the SEI is kept with its prefix.
    ASSERT_EQ(mkv_output.write_headers(handle, h.nal), static_cast<int>(h.bytes.size()) - 8);
    // Only the header has been written so far.
    EXPECT_EQ(static_cast<mkv_hnd *>(handle)->w->written,
              cat({EBML_HEAD, info(0), tracks(DD_25, 1280, 720, 1280, 720)}).size());

    // The pts run 0, 3, 1, 2, so the P picture is stored before the two B pictures shown ahead of
    // it. The blocks must keep this coded order, with times that go back.
    EXPECT_EQ(write(handle, FRAME0, make_pic(0, 1, ZELK_FRAME_IDR)), static_cast<int>(FRAME0.size()));
    EXPECT_EQ(write(handle, FRAME1, make_pic(3, 0, ZELK_FRAME_P)), static_cast<int>(FRAME1.size()));
    EXPECT_EQ(write(handle, FRAME0, make_pic(1, 0, ZELK_FRAME_B)), static_cast<int>(FRAME0.size()));
    EXPECT_EQ(write(handle, FRAME1, make_pic(2, 0, ZELK_FRAME_B)), static_cast<int>(FRAME1.size()));
    // The arguments are the largest and the second largest pts. Their difference, one frame here,
    // serves as the length of the last picture.
    ASSERT_EQ(mkv_output.close_file(handle, 3, 2), 0);

    const std::string f = read_file(name);
    // 40 ms = 800 ticks of 50 us; the last picture ends at 160 ms = 3200 ticks.
    const Bytes expect = cat({EBML_HEAD, info(3200), tracks(DD_25, 1280, 720, 1280, 720),
                              cluster(0, cat({block(0, 0x80, cat({prefixed(SEI), FRAME0})), block(2400, 0x00, FRAME1),
                                              block(800, 0x01, FRAME0), block(1600, 0x01, FRAME1)}))});
    ASSERT_EQ(f.size(), expect.size());
    EXPECT_EQ(slice(f, 0, f.size()), expect);
    // Already covered by the full comparison; repeated so that a wrong Duration is reported on its
    // own.
    EXPECT_EQ(slice(f, DURATION_POS, 4), float_be(3200));
    EXPECT_EQ(slice(f, 45, 5), (Bytes{0x15, 0x49, 0xA9, 0x66, 0xBD}));
    // The record adds 11 bytes of its own: six before the SPS length, two for that length, one PPS
    // count and two for the PPS length.
    EXPECT_EQ(avcc().size(), SPS.size() + PPS.size() + 11);
}

// Variable rate: no DefaultDuration, and the Duration ends the last picture by the span
// between the two largest pts.
TEST(MkvOutput, VariableRateDuration) {
    TempDir dir;
    std::string name = dir.file("vfr.mkv");
    void *handle = nullptr;
    ASSERT_EQ(mkv_open_file(name.c_str(), &handle), 0);
    // A frame rate is given as well, but with the variable-rate flag set it must not produce a
    // DefaultDuration. One pts unit is 1 ms, or 20 ticks.
    zelk_params p = make_params(64, 48, 30000, 1001, 1, 1000, 1);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    Headers h(Bytes{});  // no SEI: the first block carries only its picture
    ASSERT_EQ(mkv_write_headers(handle, h.nal), static_cast<int>(SPS.size() + PPS.size()));
    const int64_t pts[4] = {0, 40, 100, 120};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(write(handle, FRAME0, make_pic(pts[i], i == 0)), static_cast<int>(FRAME0.size()));
    ASSERT_EQ(mkv_close_file(handle, 120, 100), 0);
    const std::string f = read_file(name);
    // ticks: 0, 800, 2000, 2400; the end at 140 ms = 2800.
    const Bytes expect = cat({EBML_HEAD, info(2800), tracks({}, 64, 48, 64, 48),
                              cluster(0, cat({block(0, 0x80, FRAME0), block(800, 0, FRAME0), block(2000, 0, FRAME0),
                                              block(2400, 0, FRAME0)}))});
    EXPECT_EQ(slice(f, 0, f.size()), expect);
}

// Frame durations from the rate (nanoseconds, truncated), and the display size from the
// sample aspect ratio.
TEST(MkvOutput, DefaultDurationAndDisplaySize) {
    // A ratio above 1 widens the picture and one below 1 makes it taller: 4:3 gives 720 * 4 / 3 =
    // 960, and 10:11 gives 576 * 11 / 10 = 633.6, cut to 633. A ratio with a zero in it is
    // ignored. For 30000/1001 the duration is 33366666.67 ns, cut to 33366666, and a zero rate
    // gives no duration at all.
    struct Case {
        uint32_t fps_num, fps_den;
        int vfr, sar_w, sar_h;
        Bytes dd;
        unsigned dw, dh;
    } cases[] = {
        {25, 1, 0, 4, 3, DD_25, 960, 576},
        {25, 1, 0, 10, 11, DD_25, 720, 633},
        {25, 1, 0, 1, 1, DD_25, 720, 576},
        {25, 1, 0, 0, 11, DD_25, 720, 576},
        {30000, 1001, 0, 0, 0, uint_el(0x23E383, 33366666), 720, 576},
        {0, 1, 0, 0, 0, {}, 720, 576},
        {25, 1, 1, 0, 0, {}, 720, 576},
    };
    for (const Case &c : cases) {
        TempDir dir;
        std::string name = dir.file("d.mkv");
        void *handle = nullptr;
        ASSERT_EQ(mkv_open_file(name.c_str(), &handle), 0);
        zelk_params p = make_params(720, 576, c.fps_num, c.fps_den, 1, 25, c.vfr, c.sar_w, c.sar_h);
        ASSERT_EQ(mkv_set_param(handle, &p), 0);
        Headers h;
        ASSERT_GT(mkv_write_headers(handle, h.nal), 0);
        ASSERT_EQ(mkv_close_file(handle, 0, 0), 0);
        const std::string f = read_file(name);
        const Bytes tr = tracks(c.dd, 720, 576, c.dw, c.dh);
        // Only the track part is compared. It begins at the same place whatever the Duration is,
        // so info(0) will do for the offset.
        EXPECT_EQ(slice(f, EBML_HEAD.size() + info(0).size(), tr.size()), tr) << c.sar_w << ":" << c.sar_h;
    }
}

// Relative timecodes are 16 bits: a block 32767 ticks ahead of or 32768 behind the
// cluster stays in it; one tick further opens a cluster at that picture's time. A 1/20000
// timebase makes pts and ticks equal.
TEST(MkvOutput, ClusterSplitsOnTimecodeRange) {
    TempDir dir;
    std::string name = dir.file("c.mkv");
    void *handle = nullptr;
    ASSERT_EQ(mkv_open_file(name.c_str(), &handle), 0);
    zelk_params p = make_params(16, 16, 0, 1, 1, 20000, 1);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    Headers h(Bytes{});
    ASSERT_GT(mkv_write_headers(handle, h.nal), 0);
    // The times are 40000, 72767, 7232, 7231, 39998 and 39999. Against the cluster at 40000 the
    // first three differ by 0, 32767 and -32768; 7231 would be -32769 and so opens the second
    // cluster. There 39998 is 32767 ahead, and 39999 would be 32768, which opens the third.
    const int64_t pts[] = {40000, 40000 + 32767, 40000 - 32768, 40000 - 32769, 7231 + 32767, 7231 + 32768};
    for (int64_t t : pts)
        ASSERT_EQ(write(handle, FRAME0, make_pic(t, 0)), static_cast<int>(FRAME0.size()));
    ASSERT_EQ(mkv_close_file(handle, 40000 + 32767, 40000), 0);
    const std::string f = read_file(name);
    const size_t start = EBML_HEAD.size() + info(0).size() + tracks({}, 16, 16, 16, 16).size();
    const Bytes expect = cat({cluster(40000, cat({block(0, 0, FRAME0), block(32767, 0, FRAME0), block(-32768, 0, FRAME0)})),
                              cluster(7231, cat({block(0, 0, FRAME0), block(32767, 0, FRAME0)})),
                              cluster(7231 + 32768, block(0, 0, FRAME0))});
    EXPECT_EQ(slice(f, start, f.size()), expect);
    // Duration: the largest timestamp and the last span, 72767 + 32767 ticks.
    EXPECT_EQ(slice(f, DURATION_POS, 4), float_be(72767.0f + 32767.0f));
}

// A cluster holding more than 1 MiB is written at once; the next block opens a new one.
TEST(MkvOutput, LargeClusterWrittenEarly) {
    TempDir dir;
    std::string name = dir.file("big.mkv");
    void *handle = nullptr;
    ASSERT_EQ(mkv_open_file(name.c_str(), &handle), 0);
    zelk_params p = make_params(16, 16, 25, 1, 1, 25);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    Headers h(Bytes{});
    ASSERT_GT(mkv_write_headers(handle, h.nal), 0);
    // A reference to the writer's own counter, so each check below sees its current value. It is
    // read only while the handle is open.
    const uint64_t &written = static_cast<mkv_hnd *>(handle)->w->written;
    const size_t header_size = written;
    // A cluster of Timecode (3 bytes) and a block of 1 MiB - 16 data bytes stays in memory.
    Bytes small(1048576 - 16, 0x11);
    Bytes big(1048576, 0x22);
    ASSERT_EQ(write(handle, small, make_pic(0, 1)), static_cast<int>(small.size()));
    ASSERT_EQ(write(handle, big, make_pic(1, 0)), static_cast<int>(big.size()));  // small becomes a block
    // A block adds 8 bytes to its data here: ID 1, size 3, track 1, time 2 and flags 1. With the
    // timecode the cluster holds 3 + 8 + 1048560 = 1048571 bytes, five short of 1 MiB, so nothing
    // is written yet.
    EXPECT_EQ(written, header_size);
    ASSERT_EQ(write(handle, FRAME0, make_pic(2, 0)), static_cast<int>(FRAME0.size()));  // big: cluster > 1 MiB
    const Bytes first = cluster(0, cat({block(0, 0x80, small), block(800, 0, big)}));
    EXPECT_EQ(written, header_size + first.size());
    ASSERT_EQ(mkv_close_file(handle, 2, 1), 0);
    const std::string f = read_file(name);
    // The third picture, at 2 * 800 = 1600 ticks, starts the new cluster and so has relative time
    // 0.
    EXPECT_EQ(slice(f, header_size, f.size()), cat({first, cluster(1600, block(0, 0, FRAME0))}));
}

// Standard output into a pipe: no seek, the Duration stays zero.
TEST(MkvOutput, PipeKeepsDurationZero) {
    std::string written;
    // The function runs with its standard output on a pipe, and its return value comes back as
    // status. The different codes tell which step failed.
    int status = rawio_test::run_with_stdout_pipe(&written, [] {
        void *handle = nullptr;
        if (mkv_open_file("-", &handle))
            return 10;
        zelk_params p = make_params(1280, 720, 25, 1, 1, 25);
        Headers h;
        if (mkv_set_param(handle, &p) || mkv_write_headers(handle, h.nal) != static_cast<int>(h.bytes.size()) - 8)
            return 11;
        if (write(handle, FRAME0, make_pic(0, 1, ZELK_FRAME_IDR)) != static_cast<int>(FRAME0.size()) ||
            write(handle, FRAME1, make_pic(1, 0)) != static_cast<int>(FRAME1.size()))
            return 12;
        if (mkv_close_file(handle, 1, 0))
            return 13;
        // Closing the module must leave stdout itself open and usable, so text printed afterwards
        // has to arrive behind the file's last byte.
        if (fputs("|after", stdout) < 0 || fflush(stdout))
            return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    const Bytes expect = cat({EBML_HEAD, info(0), tracks(DD_25, 1280, 720, 1280, 720),
                              cluster(0, cat({block(0, 0x80, cat({prefixed(SEI), FRAME0})), block(800, 0, FRAME1)})),
                              text("|after")});
    EXPECT_EQ(slice(written, 0, written.size()), expect);
}

// Standard output on a regular file: patched when the file is ours from its first byte;
// left alone when it had bytes before ours or is open for appending.
TEST(MkvOutput, StandardOutputRegularFile) {
    // Mode 0 starts with an empty file, mode 1 writes behind four existing bytes, and mode 2 does
    // the same with the file open for appending.
    for (int mode = 0; mode < 3; mode++) {
        TempDir dir;
        std::string name = dir.file("out.mkv");
        ASSERT_TRUE(rawio_test::write_file(name, mode ? "junk" : ""));
        // Flushes before the fork, as the child would otherwise inherit a copy of any unwritten
        // stdio output.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Opened without O_TRUNC, so the junk bytes of modes 1 and 2 survive.
            int fd = open(name.c_str(), mode == 2 ? O_WRONLY | O_APPEND : O_WRONLY);
            if (fd < 0 || lseek(fd, mode ? 4 : 0, SEEK_SET) < 0 || dup2(fd, 1) < 0)
                _exit(10);
            void *handle = nullptr;
            zelk_params p = make_params(16, 16, 25, 1, 1, 25);
            Headers h(Bytes{});
            if (mkv_open_file("-", &handle) || mkv_set_param(handle, &p) || mkv_write_headers(handle, h.nal) < 0)
                _exit(11);
            if (write(handle, FRAME0, make_pic(0, 1)) != static_cast<int>(FRAME0.size()))
                _exit(12);
            // _exit skips the test framework's shutdown and does not flush stdio, so the file is
            // complete only if mkv_close_file has flushed it. The pts 0 and -1 give a span of one
            // frame, hence 800 ticks in mode 0.
            _exit(mkv_close_file(handle, 0, -1) ? 13 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << mode;
        const std::string f = read_file(name);
        const Bytes body = cat({EBML_HEAD, info(mode ? 0 : 800), tracks(DD_25, 16, 16, 16, 16),
                                cluster(0, block(0, 0x80, FRAME0))});
        EXPECT_EQ(slice(f, 0, f.size()), mode ? cat({text("junk"), body}) : body) << mode;
    }
}

// Closing early: right after open (nothing written), and after the headers with no
// picture (the SEI alone makes the one block).
TEST(MkvOutput, CloseWithoutPictures) {
    TempDir dir;
    void *handle = nullptr;
    std::string a = dir.file("a.mkv");
    ASSERT_EQ(mkv_open_file(a.c_str(), &handle), 0);
    EXPECT_EQ(mkv_close_file(handle, -1, -1), 0);
    EXPECT_EQ(read_file(a), "");

    std::string b = dir.file("b.mkv");
    ASSERT_EQ(mkv_open_file(b.c_str(), &handle), 0);
    // 24 fps, but with the variable-rate flag, so the expected track has no DefaultDuration.
    zelk_params p = make_params(320, 240, 24, 1, 1, 24, 1);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    Headers h;
    ASSERT_GT(mkv_write_headers(handle, h.nal), 0);
    EXPECT_EQ(mkv_close_file(handle, -1, -1), 0);
    const std::string f = read_file(b);
    EXPECT_EQ(slice(f, 0, f.size()),
              cat({EBML_HEAD, info(0), tracks({}, 320, 240, 320, 240), cluster(0, block(0, 0, prefixed(SEI)))}));

    // Closing a null handle does nothing and reports success.
    EXPECT_EQ(mkv_close_file(nullptr, 0, 0), 0);
}

TEST(MkvOutput, OpenFailures) {
    TempDir dir;
    // Starts as a non-null value, so the checks can tell that a failed open resets the handle.
    void *handle = reinterpret_cast<void *>(1);
    EXPECT_EQ(mkv_open_file(dir.file("no/such/folder.mkv").c_str(), &handle), -1);
    EXPECT_EQ(handle, nullptr);
    // The path is an existing directory, which cannot be opened for writing.
    EXPECT_EQ(mkv_open_file(dir.path.c_str(), &handle), -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(ebml_writer_create(dir.file("no/x").c_str()), nullptr);
}

// Units that cannot make a configuration record, sizes that cannot be displayed, pictures
// that cannot be stored, calls out of order: -1, and nothing half-written reaches the file.
TEST(MkvOutput, BadInputRefused) {
    TempDir dir;
    std::string name = dir.file("bad.mkv");
    void *handle = nullptr;
    ASSERT_EQ(mkv_open_file(name.c_str(), &handle), 0);
    zelk_picture pic = make_pic(0, 1);
    Headers h;
    EXPECT_EQ(write(handle, FRAME0, pic), -1);      // no timebase yet
    EXPECT_EQ(mkv_write_headers(handle, h.nal), -1);  // no size yet
    zelk_params zero_tb = make_params(16, 16, 25, 1, 1, 0);
    EXPECT_EQ(mkv_set_param(handle, &zero_tb), -1);
    zelk_params neg_sar = make_params(16, 16, 25, 1, 1, 25, 0, -4, 3);
    // set_param accepts this ratio; only write_headers, which works out the display size, refuses
    // it. Until the headers are written, a later set_param replaces the earlier values.
    ASSERT_EQ(mkv_set_param(handle, &neg_sar), 0);
    EXPECT_EQ(mkv_write_headers(handle, h.nal), -1);  // display height 0
    zelk_params huge_sar = make_params(1 << 30, 16, 25, 1, 1, 25, 0, 1000, 1);
    ASSERT_EQ(mkv_set_param(handle, &huge_sar), 0);
    EXPECT_EQ(mkv_write_headers(handle, h.nal), -1);  // display width beyond 32 bits
    zelk_params zero_h = make_params(16, 0, 25, 1, 1, 25);
    ASSERT_EQ(mkv_set_param(handle, &zero_h), 0);
    EXPECT_EQ(mkv_write_headers(handle, h.nal), -1);
    zelk_params p = make_params(16, 16, 25, 1, 1, 25);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);

    Headers short_sps;
    // Without the four-byte prefix three bytes remain, too few for the profile, compatibility and
    // level at SPS[1] to SPS[3].
    short_sps.nal[0].i_payload_size = 7;
    EXPECT_EQ(mkv_write_headers(handle, short_sps.nal), -1);
    Headers no_pps;
    // Only the prefix is left, so the PPS is empty.
    no_pps.nal[1].i_payload_size = 4;
    EXPECT_EQ(mkv_write_headers(handle, no_pps.nal), -1);
    Headers bad_sei;
    bad_sei.nal[2].i_payload_size = -1;
    EXPECT_EQ(mkv_write_headers(handle, bad_sei.nal), -1);
    Headers long_sps;
    // 65536 bytes after the prefix, one more than the record's 16-bit length field can hold.
    long_sps.nal[0].i_payload_size = 4 + 0x10000;
    EXPECT_EQ(mkv_write_headers(handle, long_sps.nal), -1);
    EXPECT_EQ(read_file(name), "");

    // The refusals above must leave the handle usable, so the same units now go through.
    EXPECT_EQ(mkv_write_headers(handle, h.nal), static_cast<int>(h.bytes.size()) - 8);
    EXPECT_EQ(mkv_write_headers(handle, h.nal), -1);  // only once

    EXPECT_EQ(mkv_write_frame(handle, FRAME0.data(), -1, &pic), -1);
    EXPECT_EQ(mkv_write_frame(handle, nullptr, 4, &pic), -1);
    EXPECT_EQ(mkv_write_frame(handle, FRAME0.data(), 4, nullptr), -1);
    zelk_picture far = make_pic(INT64_MAX / 2, 0);  // beyond 64-bit nanoseconds
    EXPECT_EQ(write(handle, FRAME0, far), -1);
    ASSERT_EQ(write(handle, FRAME0, pic), static_cast<int>(FRAME0.size()));
    // The true difference does not fit in 64 bits. The expected Duration is still 800 ticks: the
    // picture at 0 plus one 40 ms frame at 25 fps.
    ASSERT_EQ(mkv_close_file(handle, INT64_MAX, INT64_MIN), 0);  // span beyond 64 bits: 0
    const std::string f = read_file(name);
    // The SEI is still joined to the first accepted picture, and there is just one block: the
    // refused writes neither used the SEI up nor left data behind.
    const Bytes expect = cat({EBML_HEAD, info(0 + 800), tracks(DD_25, 16, 16, 16, 16),
                              cluster(0, block(0, 0x80, cat({prefixed(SEI), FRAME0})))});
    EXPECT_EQ(slice(f, 0, f.size()), expect);
}

// Writer calls out of order.
TEST(EbmlWriter, FrameCallsNeedAnOpenFrame) {
    TempDir dir;
    ebml_writer *w = ebml_writer_create(dir.file("w.mkv").c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->timescale, 1000000);
    const uint8_t b = 1;
    EXPECT_EQ(ebml_add_frame_data(w, &b, 1), -1);
    EXPECT_EQ(ebml_set_frame_flags(w, 0, 1, 0), -1);
    EXPECT_EQ(ebml_write_header(w, nullptr, "V_X", nullptr, 0, 0, 50000, 1, 1, 1, 1, 0), -1);
    EXPECT_EQ(ebml_write_header(w, "a", nullptr, nullptr, 0, 0, 50000, 1, 1, 1, 1, 0), -1);
    EXPECT_EQ(ebml_write_header(w, "a", "V_X", nullptr, 3, 0, 50000, 1, 1, 1, 1, 0), -1);
    EXPECT_EQ(ebml_write_header(w, "a", "V_X", nullptr, 0, 0, 0, 1, 1, 1, 1, 0), -1);
    // A refused header must leave nothing in the root context, or the valid header that follows
    // would be written behind its remains.
    EXPECT_EQ(w->root->d_cur, 0u);
    ASSERT_EQ(ebml_write_header(w, "a", "V_X", nullptr, 0, 0, 50000, 1, 1, 1, 1, 0), 0);
    EXPECT_EQ(ebml_write_header(w, "a", "V_X", nullptr, 0, 0, 50000, 1, 1, 1, 1, 0), -1);
    ASSERT_EQ(ebml_start_frame(w), 0);
    EXPECT_EQ(ebml_add_frame_data(w, &b, 1), 0);
    // Any nonzero flag counts as set and is stored as 1, so 2 and 7 both read back as 1. The time
    // is in nanoseconds: 100000 is tick 2 at this scale.
    EXPECT_EQ(ebml_set_frame_flags(w, 100000, 2, 7), 0);
    EXPECT_EQ(w->keyframe, 1);
    EXPECT_EQ(w->skippable, 1);
    ASSERT_EQ(ebml_start_frame(w), 0);  // the first frame becomes a block
    EXPECT_EQ(ebml_set_frame_flags(w, 50000, 0, 0), 0);
    // The second frame is earlier, at 50000, so the maximum must not move.
    EXPECT_EQ(w->max_frame_tc, 100000);
    ASSERT_EQ(ebml_writer_close(w, 0), 0);
    const std::string f = read_file(dir.file("w.mkv"));
    // The first frame opens the cluster at tick 2 with both flags, 0x80 and 0x01. The second lies
    // at tick 1, so its relative time is -1, and having no data it becomes an empty block.
    const Bytes last = cluster(2, cat({block(0, 0x81, {1}), block(-1, 0, {})}));
    EXPECT_EQ(slice(f, f.size() - last.size(), last.size()), last);
}

// The byte forms of IDs, sizes, numbers and texts, and the buffer growth.
TEST(EbmlWriter, ElementEncodings) {
    TempDir dir;
    ebml_writer *w = ebml_writer_create(dir.file("e").c_str());
    ASSERT_NE(w, nullptr);
    // A context with no parent and no ID serves as a scratch buffer. Setting d_cur to 0 before
    // each case empties it and keeps its memory.
    ebml_context *c = ebml_context_create(w, nullptr, 0);
    ASSERT_NE(c, nullptr);
    struct Size {
        uint32_t size;
        Bytes bytes;
    } sizes[] = {
        {0, {0x80}},
        {126, {0xFE}},
        {127, {0x40, 0x7F}},
        {16382, {0x7F, 0xFE}},
        {16383, {0x20, 0x3F, 0xFF}},
        {2097150, {0x3F, 0xFF, 0xFE}},
        {2097151, {0x10, 0x1F, 0xFF, 0xFF}},
        {268435454, {0x1F, 0xFF, 0xFF, 0xFE}},
        {268435455, {0x08, 0x0F, 0xFF, 0xFF, 0xFF}},
        {0xFFFFFFFF, {0x08, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Size &s : sizes) {
        c->d_cur = 0;
        ASSERT_EQ(ebml_write_size(c, s.size), 0);
        EXPECT_EQ(Bytes(c->data, c->data + c->d_cur), s.bytes) << s.size;
    }
    struct Id {
        uint32_t id;
        Bytes bytes;
    } ids[] = {{0xA3, {0xA3}}, {0x4286, {0x42, 0x86}}, {0x2AD7B1, {0x2A, 0xD7, 0xB1}},
               {0x1A45DFA3, {0x1A, 0x45, 0xDF, 0xA3}}, {0x010000, {0x01, 0x00, 0x00}}};
    for (const Id &i : ids) {
        c->d_cur = 0;
        ASSERT_EQ(ebml_write_id(c, i.id), 0);
        EXPECT_EQ(Bytes(c->data, c->data + c->d_cur), i.bytes) << i.id;
    }
    // Values take the fewest bytes that hold them. A negative number is treated as unsigned, so -1
    // takes all eight bytes.
    struct Uint {
        int64_t v;
        Bytes bytes;
    } uints[] = {{0, {0xD7, 0x81, 0x00}}, {0xFF, {0xD7, 0x81, 0xFF}}, {0x100, {0xD7, 0x82, 0x01, 0x00}},
                 {40000000, {0xD7, 0x84, 0x02, 0x62, 0x5A, 0x00}},
                 {-1, {0xD7, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Uint &u : uints) {
        c->d_cur = 0;
        ASSERT_EQ(ebml_write_uint(c, 0xD7, u.v), 0);
        EXPECT_EQ(Bytes(c->data, c->data + c->d_cur), u.bytes) << u.v;
    }
    c->d_cur = 0;
    ASSERT_EQ(ebml_write_string(c, 0x86, ""), 0);
    ASSERT_EQ(ebml_write_string(c, 0x86, "ab"), 0);
    EXPECT_EQ(Bytes(c->data, c->data + c->d_cur), (Bytes{0x86, 0x80, 0x86, 0x82, 'a', 'b'}));

    // Growth: 16, then doubling until the bytes fit.
    ebml_context *g = ebml_context_create(w, nullptr, 0);
    ASSERT_NE(g, nullptr);
    Bytes x(40, 7);
    // The totals are 1, 17 and 57 bytes, which need buffers of 16, 32 and 64.
    ASSERT_EQ(ebml_context_append(g, x.data(), 1), 0);
    EXPECT_EQ(g->d_max, 16u);
    ASSERT_EQ(ebml_context_append(g, x.data(), 16), 0);
    EXPECT_EQ(g->d_max, 32u);
    ASSERT_EQ(ebml_context_append(g, x.data(), 40), 0);
    EXPECT_EQ(g->d_max, 64u);
    EXPECT_EQ(g->d_cur, 57u);
    // Adding 3 would take the 32-bit count past its maximum and round to 0, which would look as if
    // it fitted. The call has to fail instead.
    g->d_cur = UINT32_MAX - 2;  // pretend: no room for 3 more bytes
    EXPECT_EQ(ebml_context_append(g, x.data(), 3), -1);
    // Takes back the made-up length before the writer is closed.
    g->d_cur = 0;
    ASSERT_EQ(ebml_writer_close(w, 0), 0);
}

// Nested contexts: a closed child lands in its parent with its header, an offset inside it
// becomes one inside the parent, and a freed context is reused with its buffer.
TEST(EbmlWriter, ContextsNestAndAreReused) {
    TempDir dir;
    ebml_writer *w = ebml_writer_create(dir.file("n").c_str());
    ASSERT_NE(w, nullptr);
    ebml_context *outer = ebml_context_create(w, w->root, 0xE0);
    ebml_context *inner = ebml_context_create(w, outer, 0xB0);
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(w->actlist, inner);
    const uint8_t abc[3] = {'a', 'b', 'c'};
    ASSERT_EQ(ebml_context_append(outer, abc, 3), 0);
    ASSERT_EQ(ebml_context_append(inner, abc, 3), 0);
    uint32_t off = 1;  // 'b' inside inner
    ASSERT_EQ(ebml_context_close(inner, &off), 0);
    // inner's bytes land behind the three already in outer and behind its own two header bytes, ID
    // and size, so offset 1 becomes 3 + 2 + 1 = 6.
    EXPECT_EQ(off, 3u + 2 + 1);
    EXPECT_EQ(w->freelist, inner);
    uint8_t *buffer = inner->data;
    // The freed context is handed out again with the same buffer, so pointers into a closed
    // context's data must not be kept.
    ebml_context *again = ebml_context_create(w, w->root, 0);
    EXPECT_EQ(again, inner);
    EXPECT_EQ(again->data, buffer);
    EXPECT_EQ(again->d_cur, 0u);
    EXPECT_EQ(w->freelist, nullptr);
    ASSERT_EQ(ebml_context_close(again, nullptr), 0);  // empty, no ID: nothing
    ASSERT_EQ(ebml_context_close(outer, nullptr), 0);
    // outer holds 3 bytes of its own and 5 from inner, and that total of 8 gives the size byte
    // 0x88.
    EXPECT_EQ(Bytes(w->root->data, w->root->data + w->root->d_cur),
              (Bytes{0xE0, 0x88, 'a', 'b', 'c', 0xB0, 0x83, 'a', 'b', 'c'}));
    ASSERT_EQ(ebml_context_flush(w->root), 0);
    EXPECT_EQ(w->root->d_cur, 0u);
    ASSERT_EQ(ebml_writer_close(w, 0), 0);
    // The literals are split because a hex escape takes in every hex digit after it: "\x88abc"
    // would be read as one oversized character.
    EXPECT_EQ(read_file(dir.file("n")), std::string("\xE0\x88" "abc\xB0\x83" "abc"));
}

// A device that refuses every byte: the header fails at once, buffered data at close.
TEST(MkvOutput, WriteFailuresReported) {
    void *handle = nullptr;
    if (mkv_open_file("/dev/full", &handle) != 0)
        GTEST_SKIP() << "/dev/full cannot be opened here";
    zelk_params p = make_params(16, 16, 25, 1, 1, 25);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    Headers h;
    // The header reaches the stdio buffer; the device refuses it when it is flushed.
    int r = mkv_write_headers(handle, h.nal);
    // 2 MiB, more than a cluster may hold, so the data must go to the device during a write and
    // not only at close.
    Bytes big(1 << 21, 0x5a);
    zelk_picture pic = make_pic(0, 1);
    if (r >= 0) {
        // The first picture is only held in memory, so this write succeeds even though the device
        // takes nothing.
        EXPECT_EQ(write(handle, big, pic), static_cast<int>(big.size()));
        EXPECT_EQ(write(handle, big, pic), -1);  // the first block's 2 MiB cluster is written
    }
    // An earlier write error must still be reported at close.
    EXPECT_EQ(mkv_close_file(handle, 0, 0), -1);

    ASSERT_EQ(mkv_open_file("/dev/full", &handle), 0);
    ASSERT_EQ(mkv_set_param(handle, &p), 0);
    ASSERT_GT(mkv_write_headers(handle, h.nal), 0);  // small: still buffered
    EXPECT_EQ(mkv_close_file(handle, 0, 0), -1);
}

}  // namespace
