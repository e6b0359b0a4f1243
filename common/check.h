// Internal consistency check, active in every build: reports and aborts.
#pragma once

#define ZELK_CHECK(expr) \
    ((expr) ? (void)0 : ::zelk::check_failed(#expr, __FILE__, __LINE__))

namespace zelk {
[[noreturn]] void check_failed(const char *expr, const char *file, int line);
}  // namespace zelk
