// Generated raw 4:2:0 frames for tests: a moving gradient with noise.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk::testsupport {

// frames frames of width x height yuv420p; the same seed gives the same bytes, and
// every sample value 0..255 occurs in a frame of some size.
std::vector<uint8_t> make_yuv420p_pattern(int width, int height, int frames, uint32_t seed = 1);

}  // namespace zelk::testsupport
