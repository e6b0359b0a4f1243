#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "frontend/file.h"

using namespace zelk;

namespace {

TEST(RegularFile, OrdinaryFileIsRegular) {
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    EXPECT_EQ(fe_is_regular_file(f), 1);
    fclose(f);
}

TEST(RegularFile, StandardInputOnAPipeIsNot) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fds[0], 0), 0);
    int r = fe_is_regular_file(stdin);
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r, 0);
}

TEST(RegularFile, PipeDeviceAndDirectoryAreNot) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *w = fdopen(fds[1], "wb");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(fe_is_regular_file(w), 0);
    fclose(w);
    close(fds[0]);

    FILE *null_dev = fopen("/dev/null", "rb");
    ASSERT_NE(null_dev, nullptr);
    EXPECT_EQ(fe_is_regular_file(null_dev), 0);
    fclose(null_dev);

    char dir_name[] = "/tmp/zelk-fe-XXXXXX";
    ASSERT_NE(mkdtemp(dir_name), nullptr);
    FILE *dir = fopen(dir_name, "r");
    if (dir) {  // opening a directory as a stream is allowed here
        EXPECT_EQ(fe_is_regular_file(dir), 0);
        fclose(dir);
    }
    rmdir(dir_name);
}

// A status that cannot be read counts as regular (non-zero) and does not crash.
TEST(RegularFile, UnreadableStatusIsNonZero) {
    EXPECT_NE(fe_is_regular_file(nullptr), 0);
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    int keep = dup(fd);
    close(fd);  // the stream now refers to a closed descriptor
    EXPECT_NE(fe_is_regular_file(f), 0);
    dup2(keep, fd);  // give the stream its descriptor back so it closes cleanly
    close(keep);
    fclose(f);
}

}  // namespace
