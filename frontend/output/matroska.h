// Matroska output: one H.264 track through the EBML writer, the AVC decoder configuration
// as CodecPrivate and one SimpleBlock per coded picture. The units arrive with 4-byte size
// prefixes.
#pragma once
#include <cstdint>

#include "frontend/output/matroska_writer.h"
#include "frontend/output/output.h"

namespace zelk {

struct mkv_hnd {
    ebml_writer *w;
    int32_t width, height, d_width, d_height;
    int32_t display_size_units;  // always 0
    int64_t frame_duration;      // nanoseconds, 0 = variable rate
    uint8_t b_writing_frame;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
};

// Creates the file and the handle. 0, or -1.
int mkv_open_file(const char *name, void **handle);
// Frame duration, picture and display sizes, timebase. 0, or -1 without a usable timebase.
int mkv_set_param(void *handle, const zelk_params *param);
// Writes the header with the configuration record; the SEI opens the first block. The
// three units' sizes less the two prefixes not stored, or -1.
int mkv_write_headers(void *handle, const zelk_nal *nal);
// Adds the picture's units to its block and sets its time and flags. size, or -1.
int mkv_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *picture);
// Finishes the file (Duration patched where it can be) and frees the handle. 0 or -1.
int mkv_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts);

extern const fe_output mkv_output;

}  // namespace zelk
