// What every part of the library shares: the encoder context and the consistency check.
#pragma once
#include <cstdint>

#include "common/log.h"
#include "common/mem.h"
#include "zelk.h"

// Internal consistency check, active in every build: reports and aborts.
#define ZELK_CHECK(expr) \
    ((expr) ? (void)0 : ::zelk::check_failed(#expr, __FILE__, __LINE__))

namespace zelk {
[[noreturn]] void check_failed(const char *expr, const char *file, int line);
}  // namespace zelk

// The encoder context. It grows with the encoder; the signal-processing tables,
// frames and rate control join it as they are built.
struct zelk_encoder {
    zelk_params param;
};
