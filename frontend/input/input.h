// The input module record and the records every input and filter shares.
#pragma once
#include <cstdint>

#include "frontend/input/csp.h"
#include "frontend/input/picture.h"

namespace zelk {

// What the input delivers. main clears it and fills the colour space, rate, interlace,
// aspect-ratio and variable-rate fields from the parameters; the input's open overwrites
// what it knows.
struct fe_video_info {
    int32_t i_csp;
    uint32_t i_fps_num;
    uint32_t i_fps_den;
    int32_t i_height;
    int32_t b_interlaced;
    int32_t i_num_frames;    // 0 = unknown
    uint32_t i_sar_width;    // 0 = unknown
    uint32_t i_sar_height;
    int32_t b_tff;
    int32_t b_thread_safe;   // may be read from another thread
    uint32_t i_timebase_num; // timebase of i_pts and i_duration
    uint32_t i_timebase_den;
    int32_t b_vfr;           // pictures carry their own timestamps
    int32_t i_width;
};

// Options of an input's open; unset texts are nullptr.
struct fe_input_options {
    const char *psz_index;       // FFMS2 index file
    const char *psz_resolution;  // "<width>x<height>"
    const char *psz_colorspace;
    const char *psz_timebase;
    int32_t i_seek;              // first frame
};

// One input module: six operations, in this order. The front end copies whole records;
// the wrappers (timecode, threaded input) take over the picture operations of the module
// they wrap, so pictures are always those of the innermost module.
struct fe_input {
    // Opens the source, stores a new handle and fills the video information; 0 or non-zero.
    int (*open_file)(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
    // Prepares a picture able to receive this module's frames; 0 or -1.
    int (*picture_alloc)(fe_picture *pic, int csp, int width, int height);
    // Fills the picture with frame n (strictly increasing n); 0, or non-zero on failure or end.
    int (*read_frame)(fe_picture *pic, void *handle, int frame);
    // Releases what read_frame attached to the picture; may be nullptr. Returns 0.
    int (*release_frame)(fe_picture *pic, void *handle);
    // Frees what picture_alloc attached and clears the record. Returns 0.
    int (*picture_clean)(fe_picture *pic);
    // Closes the source and frees the handle. Returns 0.
    int (*close_file)(void *handle);
};

// The record the front end reads its input through: main copies the chosen module's record
// here; a wrapper copies it at open, and main then replaces it with the wrapper's record.
extern fe_input fe_active_input;

}  // namespace zelk
