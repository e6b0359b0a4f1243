// Front-end file tests.
#pragma once
#include <cstdio>

namespace zelk {

// 1 for a regular file, 0 for anything else (pipe, terminal, device, directory), and -1,
// which callers take as regular, when the stream's status cannot be read (also for nullptr).
int fe_is_regular_file(FILE *stream);

}  // namespace zelk
