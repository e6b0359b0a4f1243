// SPS, PPS and SEI as the encoder hands them to an output module: 4-byte size prefixes,
// back to back, with zelk_nal records over the same bytes.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "zelk.h"

namespace output_test {

using Bytes = std::vector<uint8_t>;

const Bytes SPS = {0x67, 0x4d, 0x40, 0x1f, 0xe8, 0x80, 0x50, 0x05, 0xbb, 0x01};
const Bytes PPS = {0x68, 0xeb, 0xec, 0xb2};
const Bytes SEI = {0x06, 0x05, 0x05, 'z', 'e', 'l', 'k', '!', 0x80};

// A unit with its 4-byte big-endian size in front.
inline Bytes prefixed(const Bytes &unit) {
    const size_t n = unit.size();
    Bytes b(4 + n);
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    for (size_t i = 0; i < n; i++)
        b[4 + i] = unit[i];
    return b;
}

struct Headers {
    Bytes bytes;
    zelk_nal nal[3];
    explicit Headers(const Bytes &sei = SEI) {
        const Bytes units[3] = {prefixed(SPS), prefixed(PPS), sei.empty() ? Bytes() : prefixed(sei)};
        const int types[3] = {7, 8, 6};
        for (const auto &u : units)
            bytes.insert(bytes.end(), u.begin(), u.end());
        size_t offset = 0;
        for (int i = 0; i < 3; i++) {
            memset(&nal[i], 0, sizeof(nal[i]));
            nal[i].i_type = types[i];
            nal[i].i_payload_size = static_cast<int32_t>(units[i].size());
            nal[i].payload = bytes.data() + offset;
            offset += units[i].size();
        }
    }
};

}  // namespace output_test
