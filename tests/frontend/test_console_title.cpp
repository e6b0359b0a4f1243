// The console title: the terminal's title sequence, and that the program writes it to
// standard error only when that is a terminal.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "frontend/console_title.h"
#include "rawio_support.h"
#include "support/process.h"

namespace {

using namespace zelk;

std::string format(const char *text, size_t size = 256) {
    std::vector<char> buf(size + 1, 'X');
    size_t n = console_title_format(buf.data(), size, text);
    EXPECT_EQ(strlen(buf.data()), n);
    return std::string(buf.data(), n);
}

TEST(ConsoleTitle, Sequence) {
    EXPECT_EQ(format("zelk [50.0%] 1/2 frames"), "\033]2;zelk [50.0%] 1/2 frames\a");
    EXPECT_EQ(format(""), "\033]2;\a");
    // A control character would end or break the sequence early.
    EXPECT_EQ(format("a\033]b\ac\nd\x7f" "e"), "\033]2;a]bcde\a");
    // Cut to fit, still closed.
    EXPECT_EQ(format("abcdef", 9), "\033]2;abc\a");
    EXPECT_EQ(format("abcdef", 6), "\033]2;\a");
    EXPECT_EQ(format("abcdef", 5), "");
    char one = 'X';
    EXPECT_EQ(console_title_format(&one, 1, "a"), 0u);
    EXPECT_EQ(one, '\0');
}

TEST(ConsoleTitle, NothingWhenStandardErrorIsNotATerminal) {
    testing::internal::CaptureStderr();
    console_title_set("zelk 10 frames");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct PtyRun {
    std::string terminal;  // what the program wrote to the terminal
    std::string err_file;  // its standard error, when that went to a file
    int status = -1;
};

// Runs the program with its standard streams on a new pseudo-terminal; with err_path its
// standard error goes to that file instead.
PtyRun run_on_pty(const std::vector<std::string> &args, const std::string &err_path) {
    PtyRun run;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return run;
    }
    if (pid == 0) {
        if (!err_path.empty()) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 2) < 0)
                _exit(126);
        }
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n > 0)
            run.terminal.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the program has closed the terminal
    }
    close(master);
    waitpid(pid, &run.status, 0);
    if (!err_path.empty())
        run.err_file = rawio_test::read_file(err_path);
    return run;
}

TEST(ConsoleTitle, ProgressSetsTheTitleOnATerminalOnly) {
    rawio_test::TempDir dir;
    std::string in = dir.file("in.y4m");
    std::string clip = "YUV4MPEG2 W32 H16 F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < 4; f++)
        clip += "FRAME\n" + std::string(32 * 16 * 3 / 2, static_cast<char>(f * 40));
    ASSERT_TRUE(rawio_test::write_file(in, clip));
    const std::vector<std::string> args = {ZELK_PROGRAM, "--preset", "ultrafast", "-o", dir.file("o.264"), in};

    PtyRun tty = run_on_pty(args, "");
    ASSERT_TRUE(WIFEXITED(tty.status) && WEXITSTATUS(tty.status) == 0) << tty.terminal;
    // One title per progress line, with the whole text; the line itself drops "zelk ".
    for (int f = 1; f <= 4; f++) {
        std::string progress = "[" + std::to_string(f * 25) + ".0%] " + std::to_string(f) + "/4 frames, ";
        size_t line = tty.terminal.find(progress);
        ASSERT_NE(line, std::string::npos) << tty.terminal;
        EXPECT_NE(tty.terminal.substr(line >= 5 ? line - 5 : 0, 5), "zelk ");
        size_t title = tty.terminal.find("\033]2;zelk " + progress, line);
        ASSERT_NE(title, std::string::npos) << tty.terminal;
        EXPECT_EQ(tty.terminal.find('\a', title), tty.terminal.find_first_of("\r\n\a", title)) << tty.terminal;
    }
    EXPECT_NE(tty.terminal.find("encoded 4 frames"), std::string::npos) << tty.terminal;

    // Standard error in a file, standard output still on the terminal: progress, no title.
    PtyRun redirected = run_on_pty(args, dir.file("err.txt"));
    ASSERT_TRUE(WIFEXITED(redirected.status) && WEXITSTATUS(redirected.status) == 0) << redirected.err_file;
    EXPECT_NE(redirected.err_file.find("[100.0%] 4/4 frames"), std::string::npos) << redirected.err_file;
    EXPECT_EQ(redirected.err_file.find('\033'), std::string::npos);
    EXPECT_EQ(redirected.terminal.find('\033'), std::string::npos);

    // Through a pipe, as the other program tests run it.
    testsupport::ProcessResult piped = testsupport::run_process(args);
    ASSERT_TRUE(piped.ok()) << testsupport::describe(piped);
    EXPECT_NE(piped.err.find("[100.0%] 4/4 frames"), std::string::npos);
    EXPECT_EQ(piped.err.find('\033'), std::string::npos);
}

}  // namespace
