/*
 * Reads raw frames into one reused buffer, and moves whole files between disk and memory.
 */
#include "support/raw_yuv.h"

namespace zelk::testsupport {

RawFrameReader::RawFrameReader(const std::string& path, Yuv420Geometry g)
    : file(path, std::ios::binary), geometry(g), buffer(g.valid() ? g.frame_size() : 0)
{
    open = static_cast<bool>(file) && g.valid();
}

bool RawFrameReader::next()
{
    if (!open || !file)
        return false;
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    size_t got = static_cast<size_t>(file.gcount());
    if (got == buffer.size())
        return true;
    // A short read sets the stream's fail state, so later calls return false and trailing keeps
    // its value. With 243-byte frames a 250-byte file gives one frame, then 7 trailing bytes,
    // which overwrite the start of buffer.
    trailing = got;
    return false;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const std::string& path, std::span<const uint8_t> data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Flushing here lets a late write error reach the return value.
    return static_cast<bool>(f.flush());
}

}  // namespace zelk::testsupport
