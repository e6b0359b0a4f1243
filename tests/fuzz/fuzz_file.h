// Helpers of the fuzz targets: the input bytes as a file for readers that take a path.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

// A per-process temporary file holding the bytes; removed by the destructor.
struct temp_file {
    std::string path;
    temp_file(const uint8_t *data, size_t size, const char *suffix = "") {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/zelk-fuzz-" + std::to_string(getpid()) + suffix;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            abort();
        if (size && fwrite(data, 1, size, f) != size)
            abort();
        fclose(f);
    }
    ~temp_file() { unlink(path.c_str()); }
};

}  // namespace fuzz
