// Frame-by-frame comparison of raw 4:2:0 video.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/raw_yuv.h"

namespace zelk::testsupport {

struct RawCompareResult {
    bool equal = false;     // same whole frames, same count, nothing left over
    std::string error;      // set when the inputs could not be compared (unreadable, bad size)
    int64_t frames_a = 0;   // whole frames in each input
    int64_t frames_b = 0;
    size_t trailing_a = 0;  // bytes after the last whole frame
    size_t trailing_b = 0;
    // First differing sample within the frames both inputs have; frame -1 when none.
    int64_t frame = -1;
    int plane = -1;         // 0 Y, 1 U, 2 V
    int x = -1;             // position within the plane
    int y = -1;
    int value_a = -1;
    int value_b = -1;
};

RawCompareResult compare_yuv420p(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height);
RawCompareResult compare_yuv420p_files(const std::string& path_a, const std::string& path_b, int width, int height);

// "equal, 10 frames", or what differs first, e.g.
// "frame 3, plane U, x 2, y 5: 17 vs 18" and/or "frame counts differ: 10 vs 9".
std::string describe(const RawCompareResult& result);

}  // namespace zelk::testsupport
