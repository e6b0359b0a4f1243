// Runs a program with an argument vector (fork/exec, no shell) and captures its output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::testsupport {

struct ProcessResult {
    bool started = false;  // false: the program could not be run (see error)
    int exit_code = -1;    // exit status; -1 when the program was killed by a signal
    int signal = 0;        // the signal that ended it, or 0
    std::string out;       // what it wrote to standard output
    std::string err;       // what it wrote to standard error
    std::string error;     // why it could not be run

    bool ok() const { return started && exit_code == 0; }
};

// Runs argv[0] (looked up in PATH when it has no slash) with the arguments argv.
// input is fed to its standard input; with no input, standard input is /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input = {});

// The command line, for messages: arguments joined by blanks, quoted where needed.
std::string command_line(const std::vector<std::string>& argv);

// One line on how the run went: "exit 0", "exit 1", "killed by signal 9" or the error,
// followed by the captured standard error, if any.
std::string describe(const ProcessResult& result);

}  // namespace zelk::testsupport
