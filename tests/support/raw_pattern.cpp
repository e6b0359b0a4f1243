/*
 * Fills frames in Y, U, V order with a gradient that shifts by 5 per frame, plus noise from a
 * linear congruential generator whose unsigned arithmetic wraps by definition.
 */
#include "support/raw_pattern.h"

#include "support/raw_yuv.h"

namespace zelk::testsupport {

std::vector<uint8_t> make_yuv420p_pattern(int width, int height, int frames, uint32_t seed)
{
    Yuv420Geometry g{ width, height };
    if (!g.valid() || frames <= 0)
        return {};
    std::vector<uint8_t> data(g.frame_size() * static_cast<size_t>(frames));
    uint32_t state = seed * 2654435761u + 12345u;
    size_t i = 0;
    for (int f = 0; f < frames; f++) {
        for (int p = 0; p < kPlaneCount; p++) {
            for (int y = 0; y < g.plane_height(p); y++) {
                for (int x = 0; x < g.plane_width(p); x++) {
                    state = state * 1664525u + 1013904223u;
                    // The top four bits give 0..15, so noise is -8..7.
                    int noise = static_cast<int>(state >> 28) - 8;
                    int v = (x * 4 + y * 3 + f * 5 + p * 64) + noise;
                    // Values wrap: -8 is stored as 248, 260 as 4.
                    data[i++] = static_cast<uint8_t>(v & 255);
                }
            }
        }
    }
    return data;
}

}  // namespace zelk::testsupport
