// NAL payload escaping: the portable function and the table filler.
#include "common/bitstream.h"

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
    // Kernels install here, in increasing instruction-set order:
    //   ZELK_CPU_MMX2                     -> nal_escape_payload_mmx2
    //   ZELK_CPU_SSE2 and ZELK_CPU_SSE2FAST -> nal_escape_payload_sse2
    (void)cpu;
}

}  // namespace zelk
