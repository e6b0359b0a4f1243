/*
 * Uses the descriptor behind an open stream to tell regular files from others.
 */
#include "frontend/file.h"

#include <sys/stat.h>

namespace zelk {

int fe_is_regular_file(FILE *stream) {
    struct stat st;
    if (!stream || fstat(fileno(stream), &st) != 0)
        return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

}  // namespace zelk
