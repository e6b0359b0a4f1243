// Layout of raw planar 8-bit 4:2:0 frames (Y, then U, then V, no padding) and
// reading such files frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace zelk::testsupport {

inline constexpr int kPlaneCount = 3;
inline constexpr const char* kPlaneNames[kPlaneCount] = { "Y", "U", "V" };

// Chroma planes are (width + 1) / 2 by (height + 1) / 2, as ffmpeg's yuv420p.
struct Yuv420Geometry {
    int width = 0;
    int height = 0;

    int plane_width(int plane) const { return plane == 0 ? width : (width + 1) / 2; }
    int plane_height(int plane) const { return plane == 0 ? height : (height + 1) / 2; }
    size_t plane_size(int plane) const
    {
        return static_cast<size_t>(plane_width(plane)) * static_cast<size_t>(plane_height(plane));
    }
    size_t plane_offset(int plane) const
    {
        size_t offset = 0;
        for (int p = 0; p < plane; p++)
            offset += plane_size(p);
        return offset;
    }
    size_t frame_size() const { return plane_offset(kPlaneCount); }
    bool valid() const { return width > 0 && height > 0; }
};

// Reads a raw file one whole frame at a time.
struct RawFrameReader {
    RawFrameReader(const std::string& path, Yuv420Geometry geometry);

    bool is_open() const { return open; }
    // Reads the next whole frame into frame(); false at the end of the file. A
    // trailing part of a frame is not returned; its size is in trailing_bytes.
    bool next();
    std::span<const uint8_t> frame() const { return buffer; }
    size_t trailing_bytes() const { return trailing; }

    std::ifstream file;
    Yuv420Geometry geometry;
    std::vector<uint8_t> buffer;
    size_t trailing = 0;
    bool open = false;
};

// Whole file into memory; false when it cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>& data);
bool write_file(const std::string& path, std::span<const uint8_t> data);

}  // namespace zelk::testsupport
