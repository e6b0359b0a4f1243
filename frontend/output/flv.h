// FLV output: video only. A header, an "onMetaData" script tag whose numbers are rewritten
// at close, one AVC sequence-header tag and one video tag per coded picture. The units
// arrive with 4-byte size prefixes.
#pragma once
#include <cstdint>

#include "frontend/output/flv_bytestream.h"
#include "frontend/output/output.h"

namespace zelk {

struct flv_hnd {
    flv_buffer *c;
    uint8_t *sei;  // kept for the first picture's tag, NULL when none
    int32_t sei_len;
    int64_t i_framenum;  // pictures written
    // File offsets of the metadata numbers rewritten at close (framerate 0: not rewritten).
    uint64_t i_framerate_pos;
    uint64_t i_duration_pos;
    uint64_t i_filesize_pos;
    uint64_t i_bitrate_pos;
    int64_t i_prev_dts;
    int64_t i_prev_pts;
    uint32_t i_timebase_num;
    uint32_t i_timebase_den;
    uint32_t start;  // buffer position where the current tag's data begins
};

// Writes the file header. 0, or -1 when the file or the handle cannot be made.
int flv_open_file(const char *name, void **handle);
// Appends the script tag (written with the next tag) and keeps the timebase. 0, or -1.
int flv_set_param(void *handle, const zelk_params *param);
// Keeps the SEI for the first picture and writes the sequence-header tag. The three
// units' sizes added, or -1.
int flv_write_headers(void *handle, const zelk_nal *nal);
// One video tag with millisecond times. size, or -1.
int flv_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *picture);
// Rewrites the metadata of a regular file, closes it and frees the handle. 0, or -1 when
// a write or the close failed.
int flv_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts);

extern const fe_output flv_output;

}  // namespace zelk
