// An encoder context holding only parameters, with every library log line captured.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"

namespace zelk::test {

// "E: ...", "W: ...", "I: ..." or "D: ..." followed by the formatted message.
using log_lines = std::vector<std::string>;

inline void capture_log(void *priv, int level, const char *fmt, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof(text), fmt, args);
    static const char tags[] = "EWID";
    std::string line = level >= 0 && level <= 3 ? std::string(1, tags[level]) + ": " : "?: ";
    static_cast<log_lines *>(priv)->push_back(line + text);
}

struct params_context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};
    log_lines log;

    // Defaults for a 640x480 picture, one thread, everything logged.
    params_context() {
        memset(h.get(), 0, sizeof(zelk_encoder));
        zelk_params_init_defaults(&h->param);
        h->param.i_width = 640;
        h->param.i_height = 480;
        h->param.i_threads = 1;
        h->param.i_log_level = ZELK_LOG_DEBUG;
        h->param.log_callback = capture_log;
        h->param.log_private = &log;
    }
    zelk_params &p() { return h->param; }
};

}  // namespace zelk::test
