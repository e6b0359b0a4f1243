// The ffmpeg and ffprobe programs of the dependency prefix (scripts/install-deps.sh),
// and what tests do with them: decode a stream to raw 4:2:0 frames, wrap raw frames
// in a container.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace zelk::testsupport {

// The dependency prefix: the environment variable ZELK_DEPS_PREFIX when set and not
// empty, else the prefix the build was configured with (may be empty).
std::string deps_prefix();

struct ToolPath {
    std::string path;   // executable path; empty when not found
    std::string error;  // why not, with what to do about it

    explicit operator bool() const { return !path.empty(); }
};

// <prefix>/bin/<name>, when it is an executable file.
ToolPath find_deps_tool(const std::string& name);
inline ToolPath find_ffmpeg() { return find_deps_tool("ffmpeg"); }
inline ToolPath find_ffprobe() { return find_deps_tool("ffprobe"); }

// Runs ffmpeg with "-hide_banner -nostdin -loglevel error -y" before args.
// When ffmpeg is not found the result is not started and error says why.
ProcessResult run_ffmpeg(const std::vector<std::string>& args);
// Runs ffprobe with "-hide_banner -loglevel error" before args.
ProcessResult run_ffprobe(const std::vector<std::string>& args);

struct ToolResult {
    bool ok = false;
    std::string error;     // what failed, with the command and its messages
    std::string messages;  // what the tool wrote to standard error (also on success)
};

struct DecodeOptions {
    std::string input_format;  // e.g. "h264" for a raw stream; empty: ffmpeg probes
    // Stop at the first decoding error instead of concealing it.
    bool strict = true;
};

// Decodes the first video stream of input (a raw .264 stream or a container) to raw
// yuv420p frames in output, every decoded frame once, in output order.
ToolResult decode_to_yuv420p(const std::string& input, const std::string& output, const DecodeOptions& options = {});

// Writes the raw yuv420p frames of input (width x height, fps frames per second) to
// output, in the format its extension names (.y4m, .mkv, ...); extra_args go before
// the output name (codec options, for instance).
ToolResult wrap_raw_yuv420p(const std::string& input, int width, int height, int fps, const std::string& output,
                            const std::vector<std::string>& extra_args = {});

}  // namespace zelk::testsupport
