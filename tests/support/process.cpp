/*
 * Starts a child with fork and exec, feeds its standard input and collects both output streams
 * from one poll loop, so neither side stalls on a full pipe. A further pipe tells a failed exec
 * apart from a program that ran and exited with 127. The order matters: the parent drops the
 * child's pipe ends, learns how exec went, moves the data until its own ends are closed, and then
 * reaps the child. Two helpers turn a command and its result into text for messages.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelk::testsupport {

namespace {

// Owns one descriptor, -1 meaning none; closing in the destructor covers the early returns of
// run_process.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// O_CLOEXEC keeps these descriptors out of the executed program; the copies dup2 makes on 0, 1 and
// 2 lose the flag and stay open.
bool make_pipe(Fd& read_end, Fd& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return true;
}

std::string errno_text(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input)
{
    ProcessResult result;
    if (argv.empty()) {
        result.error = "empty command";
        return result;
    }

    // A child that closes its input early must not kill us with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) || !make_pipe(exec_r, exec_w)
        || (!input.empty() && !make_pipe(in_r, in_w))) {
        result.error = errno_text("pipe", errno);
        return result;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno_text("fork", errno);
        return result;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        std::signal(SIGPIPE, SIG_DFL);
        // in_r was opened just for non-empty input, so -1 here selects /dev/null and the child
        // reads end of file at once.
        int in_fd = in_r.fd >= 0 ? in_r.fd : ::open("/dev/null", O_RDONLY);
        if (in_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(err_w.fd, 2) < 0) {
            int e = errno;
            (void)!::write(exec_w.fd, &e, sizeof e);
            ::_exit(127);
        }
        ::execvp(cargv[0], cargv.data());
        int e = errno;
        (void)!::write(exec_w.fd, &e, sizeof e);
        ::_exit(127);
    }

    // The parent must let go of its copies: with out_w or err_w open the reads would never see end
    // of file, and with exec_w open the read below would block forever.
    in_r.reset();
    out_w.reset();
    err_w.reset();
    exec_w.reset();

    // The exec pipe closes on a successful exec; otherwise it carries errno.
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(exec_r.fd, &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    bool exec_failed = n == static_cast<ssize_t>(sizeof exec_errno);

    size_t written = 0;
    if (!exec_failed) {
        // Non-blocking, as the pipe may have room for less than the remaining input; a blocking
        // write would stop the draining of output while the child waits for room to write.
        if (in_w.fd >= 0)
            ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
        char buf[65536];
        while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
            pollfd pfd[3];
            int count = 0;
            // Slots shift as descriptors close: with out_r gone, err_r moves to index 0. -1 marks
            // a stream not polled this round.
            int out_i = -1, err_i = -1, in_i = -1;
            if (out_r.fd >= 0) {
                out_i = count;
                pfd[count++] = { out_r.fd, POLLIN, 0 };
            }
            if (err_r.fd >= 0) {
                err_i = count;
                pfd[count++] = { err_r.fd, POLLIN, 0 };
            }
            if (in_w.fd >= 0) {
                in_i = count;
                pfd[count++] = { in_w.fd, POLLOUT, 0 };
            }
            if (::poll(pfd, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                result.error = errno_text("poll", errno);
                break;
            }
            auto drain = [&](int i, Fd& fd, std::string& sink) {
                if (i < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    return;
                // POLLHUP can come with data still buffered, so the end is taken from read
                // returning 0 and not from the event.
                ssize_t got = ::read(fd.fd, buf, sizeof buf);
                if (got > 0)
                    sink.append(buf, static_cast<size_t>(got));
                else if (got == 0 || errno != EINTR)
                    fd.reset();
            };
            drain(out_i, out_r, result.out);
            drain(err_i, err_r, result.err);
            if (in_i >= 0 && (pfd[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
                if (put > 0)
                    written += static_cast<size_t>(put);
                else if (put < 0 && errno != EAGAIN && errno != EINTR)
                    in_w.reset();  // the child stopped reading
                // Closing the write end after the last byte gives the child its end of input; a
                // program that reads to the end would otherwise hang.
                if (written == input.size())
                    in_w.reset();
            }
        }
    }

    int status = 0;
    pid_t w;
    do {
        // Waiting comes after draining, since a child blocked on a full output pipe would never
        // exit. This also reaps a child whose exec failed.
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);

    if (exec_failed) {
        result.error = "cannot run " + argv[0] + ": " + std::strerror(exec_errno);
        return result;
    }
    if (w < 0) {
        result.error = errno_text("waitpid", errno);
        return result;
    }
    result.started = true;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string command_line(const std::vector<std::string>& argv)
{
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty())
            line += ' ';
        // Empty arguments need quotes too, or they would vanish from the line. A quote inside
        // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        bool plain = !a.empty() && a.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+%@") == std::string::npos;
        if (plain) {
            line += a;
        } else {
            line += '\'';
            for (char c : a) {
                if (c == '\'')
                    line += "'\\''";
                else
                    line += c;
            }
            line += '\'';
        }
    }
    return line;
}

std::string describe(const ProcessResult& result)
{
    std::string text;
    if (!result.started)
        text = result.error;
    else if (result.signal)
        text = "killed by signal " + std::to_string(result.signal);
    else
        text = "exit " + std::to_string(result.exit_code);
    if (!result.err.empty()) {
        text += "; stderr:\n";
        text += result.err;
    }
    return text;
}

}  // namespace zelk::testsupport
