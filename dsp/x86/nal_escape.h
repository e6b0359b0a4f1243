// NAL payload escaping kernels. Declarations only.
//
// Both read at most one block (8 or 32 bytes) past the payload's end and write at most
// one block minus one byte past the returned end, within the slack the slot allows.
// The MMX2-named kernel is SSE2 code on 64-bit halves and leaves no MMX state behind.
#pragma once
#include <cstdint>

namespace zelk {

uint8_t *nal_escape_payload_mmx2(uint8_t *dst, const uint8_t *src, const uint8_t *end);
uint8_t *nal_escape_payload_sse2(uint8_t *dst, const uint8_t *src, const uint8_t *end);

}  // namespace zelk
