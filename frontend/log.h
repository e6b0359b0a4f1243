// Front-end logging: one process-wide level shared by main, the filters and the modules.
#pragma once
#include <cstdarg>
#include <cstdint>

namespace zelk {

// Messages above this level are dropped (-1 none .. 3 debug). main sets it from the
// library's default and from --quiet, --verbose and --log-level.
extern int32_t fe_log_level;

// Prints "<module> [<level name>]: " and the message to standard error when fe_log_level
// is at least level; levels outside -1..3 (and -1 itself) print as "unknown".
void fe_log(const char *name, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fe_vlog(const char *name, int level, const char *fmt, va_list args);

// The message alone, for continuation lines, under the same level filter.
void fe_log_raw(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelk
