// The output module record: what every muxer offers the encode loop.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

// One output module: five operations, in this order; main copies the chosen record.
// Every timestamp an output sees is in the timebase of the parameters given to set_param.
struct fe_output {
    // Creates the file ("-" is standard output where the module allows it) and stores a new
    // handle. 0, or non-zero on failure.
    int (*open_file)(const char *name, void **handle);
    // Takes what the container needs from the opened encoder's parameters. 0 or non-zero.
    int (*set_param)(void *handle, const zelk_params *param);
    // Writes or keeps the stream headers: SPS, PPS and version SEI, back to back in memory
    // from the first unit's payload. Bytes accounted, or negative on failure.
    int (*write_headers)(void *handle, const zelk_nal *nal);
    // Stores the packaged units of one encoder call (size bytes from data). Bytes written,
    // or negative on failure.
    int (*write_frame)(void *handle, const uint8_t *data, int32_t size, const zelk_picture *picture);
    // Finishes the container, closes the file and frees the handle; also for a handle that
    // never saw a header. The stream's last picture lasts largest - second_largest.
    int (*close_file)(void *handle, int64_t largest_pts, int64_t second_largest_pts);
};

}  // namespace zelk
