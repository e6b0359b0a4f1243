// A real interrupt signal to the running program: the encode stops between pictures
// without flushing the delayed ones, the encoder's statistics and the abort line are
// printed, the exit status is 0, and the file it leaves behind decodes with the deps'
// FFmpeg to exactly the pictures it reports, each equal to its reconstruction.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/raw_pattern.h"
#include "support/temp_dir.h"

namespace {

namespace ts = zelk::testsupport;
using Clock = std::chrono::steady_clock;

constexpr int W = 64, H = 48, FRAME_BYTES = W * H * 3 / 2, FRAMES = 800;

std::string read_all(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

struct Interrupted {
    std::string err;    // the program's standard error
    int status = -1;    // waitpid status
    int frames_fed = 0;  // whole pictures the pipe took
    std::string failure;
};

// Feeds a YUV4MPEG2 stream of pictures to the program's standard input, one picture at a
// time, until its progress line reports output; then sends SIGINT and keeps feeding
// (without blocking) until the program has ended. Standard input never reaches its end, so
// only the interrupt can end the encode.
Interrupted feed_and_interrupt(const std::vector<std::string> &args, const std::string &err_path,
                               const std::vector<uint8_t> &pictures) {
    Interrupted run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
        run.failure = "pipe failed";
        return run;
    }
    pid_t pid = fork();
    if (pid < 0) {
        run.failure = "fork failed";
        return run;
    }
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_WRONLY);
        if (err < 0 || null < 0 || dup2(fds[0], 0) < 0 || dup2(null, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[0]);
    const int in = fds[1];
    auto previous_pipe = signal(SIGPIPE, SIG_IGN);

    std::string stream = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    size_t fed = 0;  // bytes of stream written
    int next = 0;    // next picture to append
    auto append_picture = [&]() {
        stream += "FRAME\n";
        stream.append(reinterpret_cast<const char *>(pictures.data()) + static_cast<size_t>(next) * FRAME_BYTES,
                      FRAME_BYTES);
        next++;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool signalled = false, ended = false;
    while (!ended) {
        if (Clock::now() > deadline) {
            run.failure = "the program did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        if (!signalled && read_all(err_path).find(" frames: ") != std::string::npos) {
            if (kill(pid, SIGINT)) {
                run.failure = "kill failed";
                break;
            }
            signalled = true;
            fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
        }
        if (fed == stream.size()) {
            if (next == FRAMES) {
                run.failure = signalled ? "the program read every picture after the interrupt"
                                        : "no progress line before the last picture";
                kill(pid, SIGKILL);
                break;
            }
            append_picture();
        }
        ssize_t n = write(in, stream.data() + fed, stream.size() - fed);
        if (n > 0) {
            fed += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EPIPE)
            break;  // the program has closed its input
        // A full pipe after the interrupt: wait for the program to read or to end.
        if (waitpid(pid, &run.status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        usleep(2000);
    }
    close(in);
    if (!ended)
        waitpid(pid, &run.status, 0);
    signal(SIGPIPE, previous_pipe);
    run.frames_fed = next;
    run.err = read_all(err_path);
    return run;
}

TEST(ProgramInterrupt, EndsCleanlyWithADecodableFile) {
    ts::ToolPath ffmpeg = ts::find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    ts::TempDir dir("zelk-interrupt");
    const std::vector<uint8_t> pictures = ts::make_yuv420p_pattern(W, H, FRAMES);
    const struct {
        const char *ext;
        std::vector<std::string> options;
    } cases[] = {
        {"264", {}},
        {"mkv", {"--bframes", "0", "--sliced-threads", "--threads", "2"}},
        {"mp4", {"--b-pyramid", "normal"}},
        {"flv", {"--preset", "veryfast", "--threads", "1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string out = dir.file(std::string("out.") + c.ext), rec = dir.file(std::string("rec_") + c.ext),
                          err = dir.file(std::string("err_") + c.ext);
        std::vector<std::string> args = {ZELK_PROGRAM};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--demuxer", "y4m", "--dump-yuv", rec, "-o", out, "-"});
        Interrupted r = feed_and_interrupt(args, err, pictures);
        ASSERT_EQ(r.failure, "") << r.err;
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;

        // The statistics of what was encoded, the abort line and the end line, in this order.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\naborted at input frame ([0-9]+), output frame ([0-9]+)\n"
                                                           "encoded ([0-9]+) frames, [0-9.]+ fps, [0-9.]+ kb/s\n$")))
            << r.err;
        const int input_frames = std::stoi(m[1]), output_frames = std::stoi(m[2]);
        EXPECT_EQ(std::stoi(m[3]), output_frames);
        const size_t stats = r.err.find("zelk [info]: frame I:");
        EXPECT_NE(stats, std::string::npos) << r.err;
        EXPECT_LT(stats, static_cast<size_t>(m.position(0)));
        // Interrupted, not ended by the input; the delayed pictures were not flushed.
        EXPECT_LT(input_frames, r.frames_fed);
        EXPECT_GE(output_frames, 10);
        EXPECT_LT(output_frames, input_frames);

        // ffprobe reads the file and counts the pictures reported.
        ts::ProcessResult probe = ts::run_ffprobe({"-select_streams", "v", "-count_packets", "-show_entries",
                                                   "stream=codec_name,nb_read_packets", "-of", "default=nw=1", out});
        ASSERT_TRUE(probe.ok()) << ts::describe(probe);
        EXPECT_NE(probe.out.find("codec_name=h264\n"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("nb_read_packets=" + std::to_string(output_frames) + "\n"), std::string::npos)
            << probe.out;

        // The decoder gives exactly those pictures, each equal to its reconstruction; the
        // pictures never coded are the dump's empty (all zero) slots.
        const std::string decoded = dir.file("dec.yuv");
        ts::DecodeOptions options;
        if (std::string(c.ext) == "264")
            options.input_format = "h264";
        ts::ToolResult d = ts::decode_to_yuv420p(out, decoded, options);
        ASSERT_TRUE(d.ok) << d.error;
        const std::string dump = read_all(rec);
        std::string coded;
        for (size_t at = 0; at + FRAME_BYTES <= dump.size(); at += FRAME_BYTES)
            if (dump.find_first_not_of('\0', at) < at + FRAME_BYTES)
                coded.append(dump, at, FRAME_BYTES);
        const std::string got = read_all(decoded);
        ts::RawCompareResult cmp = ts::compare_yuv420p(
            {reinterpret_cast<const uint8_t *>(got.data()), got.size()},
            {reinterpret_cast<const uint8_t *>(coded.data()), coded.size()}, W, H);
        EXPECT_TRUE(cmp.equal) << ts::describe(cmp);
        EXPECT_EQ(cmp.frames_a, output_frames);
    }
}

}  // namespace
