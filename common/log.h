// Library logging: level filter and replaceable sink.
#pragma once
#include <cstdarg>

#include "zelk.h"

namespace zelk {

// With a context, messages above h->param.i_log_level are dropped and a user callback
// (when set) receives them; without one, messages always reach the default sink.
void library_log(zelk_encoder *h, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void library_vlog(zelk_encoder *h, int level, const char *fmt, va_list args);

// Prints "zelk [level]: " and the message to standard error.
void library_log_default_sink(void *priv, int level, const char *fmt, va_list args);

}  // namespace zelk
