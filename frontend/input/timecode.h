// Timecode input: wraps an opened input and takes each picture's timestamps from a
// timecode file (format v1: an assumed rate plus frame ranges with their own rates;
// v2: one timestamp in milliseconds per frame).
#pragma once
#include <cstdint>

#include "frontend/input/input.h"

namespace zelk {

struct timecode_hnd {
    fe_input input;               // the wrapped module's record
    void *p_handle;               // and its handle
    int32_t b_auto_timebase_num;  // the numerator is derived, not given
    int32_t b_auto_timebase_den;  // the denominator is still being derived
    uint64_t timebase_num;
    uint64_t timebase_den;
    int32_t i_stored_pts;         // frames in the table
    int64_t *pts;                 // per frame, in timebase units
    double assume_fps;            // rate of frames past the table
    double last_timecode;         // seconds: the last frame handed out past the table
    int32_t b_missing_reported;   // the missing-data message was printed
};

// open_file, read_frame, release_frame and close_file are ours; timecode_open_file stores
// the wrapped module's picture_alloc and picture_clean here.
extern fe_input timecode_input;

// On entry *handle is the wrapped input's handle and fe_active_input its record; on success
// *handle is the wrapper and the video information is variable-rate with the file's
// timebase. On failure *handle is left as it was. Returns 0 or -1.
int timecode_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// The wrapped read_frame's result; i_pts and i_duration come from the timecode table.
int timecode_read_frame(fe_picture *pic, void *handle, int frame);
int timecode_release_frame(fe_picture *pic, void *handle);
int timecode_close_file(void *handle);

// Timestamp of a frame; frames past the table are extrapolated at the assumed rate, and
// only a real frame advances the extrapolation.
int64_t timecode_frame_pts(timecode_hnd *h, int frame, int real);
// x = significand x power, power a power of ten, 1 <= significand < 10 for positive x.
double decimal_split(double x, double *power);
// The nearest rate num/den with den a multiple of the timebase numerator; grows an
// automatic timebase denominator to fit num. -1 on failure.
double timecode_correct_fps(double rate, timecode_hnd *h);
// Timebase in nanosecond units that holds every rate's frame duration. 0 or -1.
int timecode_timebase_from_rates(const double *rates, timecode_hnd *h, int count);

}  // namespace zelk
