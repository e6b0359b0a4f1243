/*
 * Runs ffmpeg and ffprobe for the tests from a dependency prefix instead of searching PATH. A
 * helper builds the argument list, the tool is looked up under the prefix, and its full path
 * replaces the first argument before the process is started. A failed lookup travels back as a
 * process result carrying an error text, so callers handle it like a failed launch. The decode and
 * wrap helpers turn that result into a short success or error report.
 */
#include "support/ffmpeg_tools.h"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#ifndef ZELK_DEPS_PREFIX_DEFAULT
#define ZELK_DEPS_PREFIX_DEFAULT ""
#endif

namespace zelk::testsupport {

namespace {

// The tool's stderr is kept on success too, so warnings stay available. The argument list is used
// for the error text alone.
ToolResult tool_result(const std::vector<std::string>& argv, const ProcessResult& run)
{
    ToolResult r;
    r.messages = run.err;
    r.ok = run.ok();
    if (!r.ok)
        r.error = command_line(argv) + ": " + describe(run);
    return r;
}

// argv must hold at least one element, since the first is overwritten with the path found. It is
// taken by value, so the caller's list is left alone.
ProcessResult run_tool(const char* name, std::vector<std::string> argv)
{
    ToolPath tool = find_deps_tool(name);
    if (!tool) {
        ProcessResult r;
        r.error = tool.error;
        return r;
    }
    argv.front() = tool.path;
    return run_process(argv);
}

}  // namespace

std::string deps_prefix()
{
    const char* env = std::getenv("ZELK_DEPS_PREFIX");
    // An empty variable counts as unset and falls back to the prefix from the build.
    if (env && *env)
        return env;
    return ZELK_DEPS_PREFIX_DEFAULT;
}

ToolPath find_deps_tool(const std::string& name)
{
    ToolPath t;
    const char* env = std::getenv("ZELK_DEPS_PREFIX");
    std::string prefix = deps_prefix();
    std::string hint = " Run scripts/install-deps.sh and set ZELK_DEPS_PREFIX to the prefix it prints"
                       " (or configure with -DZELK_DEPS_PREFIX=<prefix>).";
    if (prefix.empty()) {
        t.error = name + " not found: no dependency prefix (ZELK_DEPS_PREFIX is not set and the build was"
                         " configured without one)." + hint;
        return t;
    }
    std::string path = prefix + "/bin/" + name;
    struct stat st;
    // The regular-file test is needed because a directory can also pass the X_OK check. stat
    // follows symbolic links, so a link to an executable is accepted.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
        t.error = name + " not found: " + path + " is not an executable file (prefix from "
                  + (env && *env ? "ZELK_DEPS_PREFIX" : "the build configuration") + ")." + hint;
        return t;
    }
    t.path = path;
    return t;
}

ProcessResult run_ffmpeg(const std::vector<std::string>& args)
{
    // -nostdin stops ffmpeg from reading the test's own input, and -y overwrites an existing
    // output instead of asking.
    std::vector<std::string> argv = { "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y" };
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool("ffmpeg", argv);
}

ProcessResult run_ffprobe(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = { "ffprobe", "-hide_banner", "-loglevel", "error" };
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool("ffprobe", argv);
}

ToolResult decode_to_yuv420p(const std::string& input, const std::string& output, const DecodeOptions& options)
{
    std::vector<std::string> args;
    // By default ffmpeg may conceal damage and still exit with success; these options make a
    // decoding error fail the run. They stand before -i.
    if (options.strict)
        args.insert(args.end(), { "-xerror", "-err_detect", "explode" });
    if (!options.input_format.empty())
        args.insert(args.end(), { "-f", options.input_format });
    // Passthrough neither repeats nor drops frames to suit a frame rate, so the raw output holds
    // the frames as decoded.
    args.insert(args.end(), { "-i", input, "-map", "0:v:0", "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "yuv420p", output });
    ProcessResult run = run_ffmpeg(args);
    ToolResult r = tool_result(args, run);
    // If the tool did not start, the lookup or launch error says more than the command line would,
    // so it replaces the text.
    if (!r.ok && !run.started)
        r.error = run.error;
    else if (!r.ok)
        r.error = "decoding " + input + " failed: ffmpeg " + r.error;
    return r;
}

ToolResult wrap_raw_yuv420p(const std::string& input, int width, int height, int fps, const std::string& output,
                            const std::vector<std::string>& extra_args)
{
    // Raw video has no header, so pixel format, size and rate must be given before -i. The extra
    // arguments follow the input and therefore apply to the output.
    std::vector<std::string> args = { "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                      "-video_size", std::to_string(width) + "x" + std::to_string(height),
                                      "-framerate", std::to_string(fps), "-i", input };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back(output);
    ProcessResult run = run_ffmpeg(args);
    ToolResult r = tool_result(args, run);
    if (!r.ok && !run.started)
        r.error = run.error;
    else if (!r.ok)
        r.error = "writing " + output + " failed: ffmpeg " + r.error;
    return r;
}

}  // namespace zelk::testsupport
