/*
 * Checks that run_process starts a child from an argument list, feeds its standard input and
 * collects both output streams with the exit code or signal in one ProcessResult. Where a test
 * needs a running child it asserts started or ok() first, since the later values mean little
 * otherwise. The last test covers command_line, which turns an argument list into shell text.
 */
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace zelk::testsupport {
namespace {

TEST(Process, CapturesOutputAndExitCode)
{
    ProcessResult r = run_process({ "sh", "-c", "printf 'to out'; printf 'to err' >&2; exit 3" });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "to out");
    EXPECT_EQ(r.err, "to err");
    EXPECT_EQ(describe(r), "exit 3; stderr:\nto err");
}

TEST(Process, PassesArgumentsUnchangedWithoutShell)
{
    // printf reuses its format for each argument, so each one ends in a bar; a shell would have
    // expanded $HOME and stripped the quotes.
    ProcessResult r = run_process({ "printf", "%s|", "a b", "$HOME", "'q'", "*" });
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.out, "a b|$HOME|'q'|*|");
}

TEST(Process, FeedsLargeInputWhileReadingLargeOutput)
{
    // More than any pipe buffer in both directions at once.
    std::string input;
    for (int i = 0; i < 300000; i++)
        input += static_cast<char>('a' + i % 26);
    ProcessResult r = run_process({ "cat" }, input);
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(r.out, input);
}

TEST(Process, ChildThatIgnoresInputDoesNotHangOrKillUs)
{
    std::string input(1 << 20, 'x');
    // true exits without reading, so the parent is left writing 1 MiB to a closed pipe, where
    // SIGPIPE would by default end the test program.
    ProcessResult r = run_process({ "true" }, input);
    ASSERT_TRUE(r.ok()) << describe(r);
}

TEST(Process, StandardInputIsEmptyWithoutInput)
{
    ProcessResult r = run_process({ "wc", "-c" });
    ASSERT_TRUE(r.ok()) << describe(r);
    EXPECT_EQ(std::stoi(r.out), 0);
}

TEST(Process, ReportsProgramThatCannotRun)
{
    ProcessResult r = run_process({ "/nonexistent/zelk-no-such-program", "x" });
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("/nonexistent/zelk-no-such-program"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("No such file"), std::string::npos) << r.error;

    EXPECT_FALSE(run_process({}).started);
}

TEST(Process, ReportsSignal)
{
    ProcessResult r = run_process({ "sh", "-c", "kill -9 $$" });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(describe(r), "killed by signal 9");
}

TEST(Process, CommandLineQuotesWhereNeeded)
{
    // Single quotes cannot be escaped inside single quotes, so the text closes them, adds \' and
    // reopens them.
    EXPECT_EQ(command_line({ "ffmpeg", "-i", "in file.y4m", "it's", "", "a=b:c" }),
              "ffmpeg -i 'in file.y4m' 'it'\\''s' '' a=b:c");
}

}  // namespace
}  // namespace zelk::testsupport
