/*
 * Drops messages above one shared level and writes the others to standard error, with or without a
 * module prefix.
 */
#include "frontend/log.h"

#include <cstdio>

#include "zelk.h"

namespace zelk {

int32_t fe_log_level = ZELK_LOG_INFO;

static const char *level_name(int level) {
    switch (level) {
    case ZELK_LOG_ERROR: return "error";
    case ZELK_LOG_WARNING: return "warning";
    case ZELK_LOG_INFO: return "info";
    case ZELK_LOG_DEBUG: return "debug";
    default: return "unknown";
    }
}

void fe_vlog(const char *name, int level, const char *fmt, va_list args) {
    // Higher numbers mean more detail, so a level of info stops debug messages before any
    // formatting.
    if (level > fe_log_level)
        return;
    // No newline is added, so fmt has to bring its own.
    fprintf(stderr, "%s [%s]: ", name ? name : "zelk", level_name(level));
    vfprintf(stderr, fmt, args);
}

void fe_log(const char *name, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    fe_vlog(name, level, fmt, args);
    va_end(args);
}

void fe_log_raw(int level, const char *fmt, ...) {
    if (level > fe_log_level)
        return;
    va_list args;
    va_start(args, fmt);
    vfprintf(stderr, fmt, args);
    va_end(args);
}

}  // namespace zelk
