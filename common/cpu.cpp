#include "common/cpu.h"

namespace zelk {

uint32_t cpu_detect_capabilities() {
    return 0;
}

}  // namespace zelk
