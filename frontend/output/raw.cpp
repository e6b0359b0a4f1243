/*
 * Passes encoded bytes unchanged to a stdio stream; the FILE pointer itself is the handle that
 * open hands out and the later calls cast back. A short write returns -1 at once and also leaves
 * the stream's error flag set, which close reads to report the failure again at the end.
 */
#include "frontend/output/raw.h"

#include <cstdio>

namespace zelk {

const fe_output raw_output = {raw_output_open_file, raw_output_set_param, raw_output_write_headers,
                              raw_output_write_frame, raw_output_close_file};

int raw_output_open_file(const char *name, void **handle) {
    FILE *f = (name[0] == '-' && name[1] == '\0') ? stdout : fopen(name, "w+b");
    if (!f)
        return -1;
    *handle = f;
    return 0;
}

int raw_output_set_param(void *, const zelk_params *) { return 0; }

int raw_output_write_headers(void *handle, const zelk_nal *nal) {
    int64_t size = 0;
    for (int i = 0; i < 3; i++) {
        if (nal[i].i_payload_size < 0)
            return -1;
        size += nal[i].i_payload_size;
    }
    // The sum is kept in 64 bits so that it can be compared before the cast to int. A single
    // fwrite from nal[0].payload covers it, so the three payloads must lie back to back in memory.
    if (size > INT32_MAX || !handle || (size > 0 && !nal[0].payload))
        return -1;
    if (fwrite(nal[0].payload, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)) != static_cast<size_t>(size))
        return -1;
    return static_cast<int>(size);
}

int raw_output_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *) {
    if (!handle || size < 0 || (size > 0 && !data))
        return -1;
    if (fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)) != static_cast<size_t>(size))
        return -1;
    return size;
}

int raw_output_close_file(void *handle, int64_t, int64_t) {
    if (!handle)
        return 0;
    FILE *f = static_cast<FILE *>(handle);
    // A stream that failed a write earlier does not close successfully. Standard output
    // stays open for whoever owns it, but a failed flush still reports.
    bool failed = ferror(f);
    if (f == stdout)
        return fflush(f) || failed ? -1 : 0;
    return fclose(f) || failed ? -1 : 0;
}

}  // namespace zelk
