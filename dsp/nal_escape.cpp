// NAL payload escaping: the portable function and the table filler.
#include "dsp/nal_escape.h"

#include "dsp/x86/nal_escape.h"
#include "zelk.h"

namespace zelk {

uint8_t *nal_escape_payload(uint8_t *dst, const uint8_t *src, const uint8_t *end) {
    if (src >= end)
        return dst;
    *dst++ = *src++;
    if (src >= end)
        return dst;
    // The header byte in front is never zero, so the first two bytes go through as they are.
    *dst++ = *src++;
    while (src < end) {
        if (*src <= 3 && dst[-1] == 0 && dst[-2] == 0)
            *dst++ = 0x03;
        *dst++ = *src++;
    }
    return dst;
}

void bitstream_ops_init(uint32_t cpu, zelk_bitstream_ops *ops) {
    ops->nal_escape_payload = nal_escape_payload;
    // The MMX2 kernel is SSE2 code on 64-bit halves: no MMX state to clear afterwards.
    if (cpu & ZELK_CPU_MMX2)
        ops->nal_escape_payload = nal_escape_payload_mmx2;
    if ((cpu & ZELK_CPU_SSE2) && (cpu & ZELK_CPU_SSE2FAST))
        ops->nal_escape_payload = nal_escape_payload_sse2;
}

}  // namespace zelk
