// NAL payload escaping: the function slot, its slack and the table filler.
#pragma once
#include <cstdint>

namespace zelk {

// NAL payload escaping: copies src..end to dst, inserting 0x03 wherever two
// zero output bytes would be followed by a byte of 0..3; returns the end of the output.
typedef uint8_t *(*nal_escape_func)(uint8_t *dst, const uint8_t *src, const uint8_t *end);

struct zelk_bitstream_ops {
    nal_escape_func nal_escape_payload;
};

// Slack the escape slot may use past the payload (reads) and past the returned
// end (writes). Every raw buffer behind a payload and every packaged-output
// buffer includes it.
constexpr int NAL_ESCAPE_SRC_SLACK = 64;
constexpr int NAL_ESCAPE_DST_SLACK = 32;

// Largest escaped size of a payload of len bytes.
constexpr int64_t nal_escape_max_size(int64_t len) {
    return len > 0 ? len + (len - 1) / 2 : 0;
}

// Portable escape: defines the output of every kernel in the slot.
uint8_t *nal_escape_payload(uint8_t *dst, const uint8_t *src, const uint8_t *end);

// Fills the table: the portable function first, then kernels by CPU flag in
// increasing instruction-set order (the last store that applies wins).
void bitstream_ops_init(uint32_t cpu, zelk_bitstream_ops *ops);

}  // namespace zelk
