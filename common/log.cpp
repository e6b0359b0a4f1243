/*
 * Filters a message by level and passes it to one sink, the user's callback or the standard error
 * printer. library_log only packs its arguments for library_vlog, which decides; the argument list
 * is consumed once, by the chosen sink.
 */
#include "common/log.h"

#include <cstdio>

#include "common/common.h"

namespace zelk {

void library_log_default_sink(void *, int level, const char *fmt, va_list args) {
    const char *word;
    switch (level) {
    case ZELK_LOG_ERROR: word = "error"; break;
    case ZELK_LOG_WARNING: word = "warning"; break;
    case ZELK_LOG_INFO: word = "info"; break;
    case ZELK_LOG_DEBUG: word = "debug"; break;
    default: word = "unknown"; break;
    }
    fprintf(stderr, "zelk [%s]: ", word);
    vfprintf(stderr, fmt, args);
}

void library_vlog(zelk_encoder *h, int level, const char *fmt, va_list args) {
    if (h) {
        if (level > h->param.i_log_level)
            return;
        auto cb = h->param.log_callback;
        // A callback equal to the default sink takes the path below, with a null private pointer.
        if (cb && cb != library_log_default_sink) {
            cb(h->param.log_private, level, fmt, args);
            return;
        }
    }
    library_log_default_sink(nullptr, level, fmt, args);
}

void library_log(zelk_encoder *h, int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    library_vlog(h, level, fmt, args);
    va_end(args);
}

}  // namespace zelk
