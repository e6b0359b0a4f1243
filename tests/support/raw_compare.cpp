/*
 * Finds the first sample at which two raw videos differ, and counts whole frames and leftover
 * bytes on each side. The memory and file versions share find_difference, which locates the
 * sample, and finish, which derives the verdict from the filled fields and therefore has to run
 * last. describe turns the result into one message.
 */
#include "support/raw_compare.h"

#include <cstring>

namespace zelk::testsupport {

namespace {

// Records the first differing sample of one frame pair; false when equal.
bool find_difference(std::span<const uint8_t> a, std::span<const uint8_t> b, const Yuv420Geometry& g,
                     int64_t index, RawCompareResult& r)
{
    // The memcmp settles equal frames quickly; the slower sample loop runs just for a pair known
    // to differ.
    if (std::memcmp(a.data(), b.data(), g.frame_size()) == 0)
        return false;
    for (int p = 0; p < kPlaneCount; p++) {
        size_t offset = g.plane_offset(p);
        int w = g.plane_width(p);
        for (int y = 0; y < g.plane_height(p); y++) {
            for (int x = 0; x < w; x++) {
                // Planes lie back to back without padding, so the row stride is the plane's width.
                // For 17x9, x 2, y 1 in U is at 153 + 1 * 9 + 2 = 164.
                size_t i = offset + static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
                if (a[i] != b[i]) {
                    r.frame = index;
                    r.plane = p;
                    r.x = x;
                    r.y = y;
                    r.value_a = a[i];
                    r.value_b = b[i];
                    return true;
                }
            }
        }
    }
    return false;
}

// The frame field stays -1 when no sample differed. Two empty inputs meet all the conditions and
// count as equal with 0 frames.
void finish(RawCompareResult& r)
{
    r.equal = r.error.empty() && r.frame < 0 && r.frames_a == r.frames_b && r.trailing_a == 0 && r.trailing_b == 0;
}

}  // namespace

RawCompareResult compare_yuv420p(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height)
{
    RawCompareResult r;
    Yuv420Geometry g{ width, height };
    if (!g.valid()) {
        r.error = "invalid frame size " + std::to_string(width) + "x" + std::to_string(height);
        return r;
    }
    size_t fs = g.frame_size();
    // Counts and leftovers come from the sizes alone, so stopping at the first difference loses
    // nothing: 500 bytes at 243 per frame give 2 frames and 14 trailing bytes.
    r.frames_a = static_cast<int64_t>(a.size() / fs);
    r.frames_b = static_cast<int64_t>(b.size() / fs);
    r.trailing_a = a.size() % fs;
    r.trailing_b = b.size() % fs;
    int64_t common = r.frames_a < r.frames_b ? r.frames_a : r.frames_b;
    for (int64_t i = 0; i < common; i++) {
        size_t at = static_cast<size_t>(i) * fs;
        if (find_difference(a.subspan(at, fs), b.subspan(at, fs), g, i, r))
            break;
    }
    finish(r);
    return r;
}

RawCompareResult compare_yuv420p_files(const std::string& path_a, const std::string& path_b, int width, int height)
{
    RawCompareResult r;
    Yuv420Geometry g{ width, height };
    if (!g.valid()) {
        r.error = "invalid frame size " + std::to_string(width) + "x" + std::to_string(height);
        return r;
    }
    RawFrameReader ra(path_a, g);
    RawFrameReader rb(path_b, g);
    if (!ra.is_open() || !rb.is_open()) {
        r.error = "cannot read " + (ra.is_open() ? path_b : path_a);
        return r;
    }
    bool more_a = ra.next();
    bool more_b = rb.next();
    while (more_a && more_b) {
        // After the first difference the loop goes on just to count. frames_a is still the index
        // of the current pair, as it is raised after the check.
        if (r.frame < 0)
            find_difference(ra.frame(), rb.frame(), g, r.frames_a, r);
        r.frames_a++;
        r.frames_b++;
        more_a = ra.next();
        more_b = rb.next();
    }
    while (more_a) {
        r.frames_a++;
        more_a = ra.next();
    }
    while (more_b) {
        r.frames_b++;
        more_b = rb.next();
    }
    // Complete now that both readers have run to their end.
    r.trailing_a = ra.trailing_bytes();
    r.trailing_b = rb.trailing_bytes();
    finish(r);
    return r;
}

std::string describe(const RawCompareResult& r)
{
    if (!r.error.empty())
        return r.error;
    if (r.equal)
        return "equal, " + std::to_string(r.frames_a) + " frames";
    std::string text;
    // Joins the findings with semicolons, as a differing sample, unequal counts and leftover bytes
    // can occur together.
    auto add = [&text](const std::string& part) {
        if (!text.empty())
            text += "; ";
        text += part;
    };
    if (r.frame >= 0)
        add("frame " + std::to_string(r.frame) + ", plane " + kPlaneNames[r.plane] + ", x " + std::to_string(r.x)
            + ", y " + std::to_string(r.y) + ": " + std::to_string(r.value_a) + " vs " + std::to_string(r.value_b));
    if (r.frames_a != r.frames_b)
        add("frame counts differ: " + std::to_string(r.frames_a) + " vs " + std::to_string(r.frames_b));
    if (r.trailing_a)
        add("first input has " + std::to_string(r.trailing_a) + " bytes after its last whole frame");
    if (r.trailing_b)
        add("second input has " + std::to_string(r.trailing_b) + " bytes after its last whole frame");
    return text;
}

}  // namespace zelk::testsupport
