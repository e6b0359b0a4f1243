// CPU detection, CPU flags and processor-control helpers.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

// The CPU flags of the running processor.
uint32_t cpu_detect_capabilities();

}  // namespace zelk
