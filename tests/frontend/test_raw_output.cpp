/*
 * Checks that the raw writer produces exactly the bytes handed to it, header units first and then
 * frames, and that it reports trouble through its return values. The usual path is open, optional
 * headers, frames, close, and then a comparison of the whole file; the comparison comes after the
 * close because written bytes may wait in a buffer until then. Further tests cover refused blocks,
 * a device that accepts no data, and standard output, which has to outlive the close.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "frontend/output/raw.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::read_file;
using rawio_test::TempDir;

namespace {

// SPS, PPS and SEI packaged back to back, as the encoder hands them over.
struct Headers {
    // The payload pointers in nal point into this vector, so it must not grow after construction.
    // A copy of the object would still point into the original's bytes.
    std::vector<uint8_t> bytes;
    zelk_nal nal[3];
    Headers() {
        const std::vector<uint8_t> units[3] = {
            {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80},
            {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80},
            {0, 0, 1, 0x06, 0x05, 0x04, 'z', 'e', 'l', 'k', 0x80},
        };
        const int types[3] = {7, 8, 6};
        // All units are appended before any pointer is taken, because an insert may move the
        // storage and leave earlier pointers dangling.
        for (const auto &u : units)
            bytes.insert(bytes.end(), u.begin(), u.end());
        size_t offset = 0;
        // The units are 11, 8 and 11 bytes long, so the payloads start at 0, 11 and 19 and the
        // total is 30.
        for (int i = 0; i < 3; i++) {
            memset(&nal[i], 0, sizeof(nal[i]));
            nal[i].i_type = types[i];
            nal[i].i_ref_idc = i < 2 ? 3 : 0;
            nal[i].b_long_start_code = i < 2;
            nal[i].i_payload_size = static_cast<int32_t>(units[i].size());
            nal[i].payload = bytes.data() + offset;
            offset += units[i].size();
        }
    }
};

const std::vector<uint8_t> FRAME = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0, 0, 1, 0x41, 0x9a, 0x10};

// The length is passed explicitly because the data contains zero bytes, which would end a C string
// early.
std::string as_text(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// Pins the record's layout: five pointers in this order without gaps. With 8-byte pointers the
// offsets are 0, 8, 16, 24 and 32, and the size is 40. Adding or moving a member fails here.
TEST(RawOutput, RecordSlots) {
    const size_t slots[] = {offsetof(fe_output, open_file), offsetof(fe_output, set_param),
                            offsetof(fe_output, write_headers), offsetof(fe_output, write_frame),
                            offsetof(fe_output, close_file)};
    EXPECT_EQ(sizeof(fe_output), std::size(slots) * sizeof(void *));
    for (size_t i = 0; i < std::size(slots); i++)
        EXPECT_EQ(slots[i], i * sizeof(void *)) << i;
    EXPECT_EQ(raw_output.open_file, raw_output_open_file);
    EXPECT_EQ(raw_output.set_param, raw_output_set_param);
    EXPECT_EQ(raw_output.write_headers, raw_output_write_headers);
    EXPECT_EQ(raw_output.write_frame, raw_output_write_frame);
    EXPECT_EQ(raw_output.close_file, raw_output_close_file);
}

// Headers once, as one block, then the pictures in order: the file is the byte stream.
TEST(RawOutput, WritesHeadersThenFrames) {
    TempDir dir;
    std::string name = dir.file("out.264");
    // With a file already in place, a writer that appended would leave the old text in front and
    // fail the final comparison.
    ASSERT_TRUE(rawio_test::write_file(name, "old contents that must go away"));
    fe_output out = raw_output;
    void *handle = nullptr;
    ASSERT_EQ(out.open_file(name.c_str(), &handle), 0);
    ASSERT_NE(handle, nullptr);
    zelk_params param;
    memset(&param, 0, sizeof(param));
    EXPECT_EQ(out.set_param(handle, &param), 0);
    Headers h;
    // No count is passed with the array, so it must hold all three units. The result is their
    // summed size, 30.
    EXPECT_EQ(out.write_headers(handle, h.nal), static_cast<int>(h.bytes.size()));
    zelk_picture pic;
    memset(&pic, 0, sizeof(pic));
    const int32_t size = static_cast<int32_t>(FRAME.size());
    EXPECT_EQ(out.write_frame(handle, FRAME.data(), size, &pic), size);
    EXPECT_EQ(out.write_frame(handle, FRAME.data(), 5, nullptr), 5);  // the picture is not used
    // A zero size is valid and adds nothing, so the file ends up with 30 + 16 + 5 = 51 bytes.
    EXPECT_EQ(out.write_frame(handle, FRAME.data(), 0, &pic), 0);
    EXPECT_EQ(out.close_file(handle, 2, 1), 0);
    EXPECT_EQ(read_file(name), as_text(h.bytes.data(), h.bytes.size()) + as_text(FRAME.data(), FRAME.size()) +
                                   as_text(FRAME.data(), 5));
}

// Without headers (they travel inside the pictures) the file holds just the pictures.
TEST(RawOutput, FramesOnlyAndEmptyClose) {
    TempDir dir;
    std::string name = dir.file("out");
    void *handle = nullptr;
    ASSERT_EQ(raw_output_open_file(name.c_str(), &handle), 0);
    EXPECT_EQ(raw_output_write_frame(handle, FRAME.data(), static_cast<int32_t>(FRAME.size()), nullptr),
              static_cast<int>(FRAME.size()));
    EXPECT_EQ(raw_output_close_file(handle, -1, -1), 0);
    EXPECT_EQ(read_file(name), as_text(FRAME.data(), FRAME.size()));

    std::string empty = dir.file("empty.264");
    ASSERT_EQ(raw_output_open_file(empty.c_str(), &handle), 0);
    // Closing without any write still succeeds and leaves an existing, empty file.
    EXPECT_EQ(raw_output_close_file(handle, -1, -1), 0);
    struct stat st;
    ASSERT_EQ(stat(empty.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // Closing a null handle counts as success, so cleanup after a failed open needs no check of
    // its own.
    EXPECT_EQ(raw_output_close_file(nullptr, 0, 0), 0);
}

// Missing parent folders are not created, and the handle stays null after each failure.
TEST(RawOutput, OpenFailsWhereNothingCanBeCreated) {
    TempDir dir;
    void *handle = nullptr;
    EXPECT_EQ(raw_output_open_file(dir.file("no/such/folder.264").c_str(), &handle), -1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(raw_output_open_file(dir.path.c_str(), &handle), -1);  // a folder
    EXPECT_EQ(handle, nullptr);
}

TEST(RawOutput, BadBlocksAreRefused) {
    TempDir dir;
    std::string name = dir.file("out.264");
    void *handle = nullptr;
    ASSERT_EQ(raw_output_open_file(name.c_str(), &handle), 0);
    EXPECT_EQ(raw_output_write_frame(handle, FRAME.data(), -1, nullptr), -1);
    EXPECT_EQ(raw_output_write_frame(handle, nullptr, 4, nullptr), -1);
    Headers h;
    // The bad size sits in the second unit, yet the file must stay empty. All sizes therefore have
    // to be checked before the first unit is written, or its 11 bytes would remain.
    h.nal[1].i_payload_size = -3;
    EXPECT_EQ(raw_output_write_headers(handle, h.nal), -1);
    Headers huge;
    // INT32_MAX + 8 + 11 does not fit in 32 bits. The refusal must also come before any copying,
    // since the payload really has only 11 bytes.
    huge.nal[0].i_payload_size = INT32_MAX;
    EXPECT_EQ(raw_output_write_headers(handle, huge.nal), -1);  // the sum overflows
    EXPECT_EQ(raw_output_close_file(handle, 0, 0), 0);
    EXPECT_EQ(read_file(name), "");
}

// A device that refuses every byte: a large block fails at once, buffered bytes at close.
TEST(RawOutput, WriteFailuresAreReported) {
    void *handle = nullptr;
    if (raw_output_open_file("/dev/full", &handle) != 0)
        GTEST_SKIP() << "/dev/full cannot be opened here";
    // One mebibyte is meant to exceed the stream's buffer, so the write reaches the device and the
    // error shows at once.
    std::vector<uint8_t> big(1 << 20, 0x5a);
    EXPECT_EQ(raw_output_write_frame(handle, big.data(), static_cast<int32_t>(big.size()), nullptr), -1);
    EXPECT_NE(raw_output_close_file(handle, 0, 0), 0);

    ASSERT_EQ(raw_output_open_file("/dev/full", &handle), 0);
    // A full count returned here does not prove that the bytes were stored; callers must check the
    // result of the close as well.
    EXPECT_EQ(raw_output_write_frame(handle, FRAME.data(), 4, nullptr), 4);  // still buffered
    EXPECT_NE(raw_output_close_file(handle, 0, 0), 0);
}

// "-" writes to standard output, and closing leaves standard output open.
TEST(RawOutput, DashIsStandardOutputAndStaysOpen) {
    std::string written;
    int status = rawio_test::run_with_stdout_pipe(&written, [] {
        void *handle = nullptr;
        // The handle is the stdout stream itself, so closing it like an ordinary file would end
        // output for the whole process.
        if (raw_output_open_file("-", &handle) || handle != stdout)
            return 10;
        Headers h;
        if (raw_output_write_headers(handle, h.nal) != static_cast<int>(h.bytes.size()))
            return 11;
        if (raw_output_write_frame(handle, FRAME.data(), static_cast<int32_t>(FRAME.size()), nullptr) !=
            static_cast<int>(FRAME.size()))
            return 12;
        if (raw_output_close_file(handle, 0, 0))
            return 13;
        // This text can only arrive if the stream survived the close. The explicit flush brings a
        // late write error out as code 14.
        if (fputs("|after", stdout) < 0 || fflush(stdout))
            return 14;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The constructor builds the same bytes each time, so a fresh object can stand for the one
    // used inside the lambda.
    Headers h;
    EXPECT_EQ(written, as_text(h.bytes.data(), h.bytes.size()) + as_text(FRAME.data(), FRAME.size()) + "|after");
}

}  // namespace
