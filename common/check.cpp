// The consistency check's report.
#include <cstdio>
#include <cstdlib>

#include "common/check.h"

namespace zelk {

void check_failed(const char *expr, const char *file, int line) {
    fprintf(stderr, "zelk: internal check failed: %s (%s:%d)\n", expr, file, line);
    abort();
}

}  // namespace zelk
