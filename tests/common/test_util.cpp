/*
 * Checks small helpers that share no state: fraction reduction in two widths, a microsecond clock,
 * reading a file into a string, and the processor count. The file tests go through a fixture that
 * gives each of them a temporary file of its own.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/common.h"
#include "common/util.h"

using namespace zelk;

namespace {

// A zero on either side leaves the pair unchanged; 48/36 divides by 12 to give 4/3. Both widths
// must agree.
TEST(Fraction, Reduce) {
    struct {
        uint32_t n, d, rn, rd;
    } cases[] = {
        {50, 0, 50, 0}, {0, 7, 0, 7}, {30000, 1001, 30000, 1001}, {48, 36, 4, 3},
        {4294967295u, 4294967295u, 1, 1}, {4294967294u, 2147483647u, 2, 1}, {25, 1, 25, 1},
    };
    for (const auto &c : cases) {
        uint32_t n = c.n, d = c.d;
        fraction_reduce(&n, &d);
        EXPECT_EQ(n, c.rn) << c.n << "/" << c.d;
        EXPECT_EQ(d, c.rd) << c.n << "/" << c.d;
        uint64_t n64 = c.n, d64 = c.d;
        fraction_reduce64(&n64, &d64);
        EXPECT_EQ(n64, c.rn);
        EXPECT_EQ(d64, c.rd);
    }
    // Too large for 32 bits: 2^63 and 3 * 2^40 share 2^40, leaving 2^23 and 3.
    uint64_t n = UINT64_C(1) << 63, d = UINT64_C(3) << 40;
    fraction_reduce64(&n, &d);
    EXPECT_EQ(n, UINT64_C(1) << 23);
    EXPECT_EQ(d, 3u);
}

TEST(Clock, MillisecondResolutionAndMonotoneEnough) {
    int64_t a = clock_microseconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t b = clock_microseconds();
    EXPECT_EQ(a % 1000, 0);
    EXPECT_EQ(b % 1000, 0);
    // The bound sits below the 20 ms slept because both readings are whole milliseconds.
    EXPECT_GE(b - a, 15000);
    EXPECT_LT(b - a, 5000000);
}

class ReadWholeFile : public testing::Test {
protected:
    std::string path;
    void SetUp() override {
        // mkstemp writes the final name into this buffer, so it must be a writable array.
        char tmpl[] = "/tmp/zelk_read_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    void write(const std::string &s) {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(s.data(), 1, s.size(), f);
        fclose(f);
    }
};

// A newline is added only if the text lacks one at its end. The "x\0y" case compares up to the
// first NUL.
TEST_F(ReadWholeFile, Contents) {
    struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc\n"}, {"abc\n", "abc\n"}, {"a\nb", "a\nb\n"}, {"\n", "\n"}, {std::string("x\0y", 3), "x"},
    };
    for (const auto &c : cases) {
        write(c.in);
        char *t = read_whole_file(path.c_str());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t), c.out);
        mem_free(t);
    }
}

TEST_F(ReadWholeFile, EmptyMissingOrDirectory) {
    write("");
    EXPECT_EQ(read_whole_file(path.c_str()), nullptr);
    EXPECT_EQ(read_whole_file("/nonexistent/zelk/file"), nullptr);
    EXPECT_EQ(read_whole_file("/tmp"), nullptr);
}

TEST(CpuCount, MatchesSystem) {
    int n = cpu_count();
    EXPECT_GE(n, 1);
    // An upper bound, since fewer processors than are online may be usable.
    EXPECT_LE(n, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
