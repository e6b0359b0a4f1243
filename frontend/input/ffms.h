// FFMS2 input: frame-accurate decoding of any file FFMS2 can index.
#pragma once
#include <cstdint>

#include "frontend/input/input.h"

namespace zelk {

// Reads the index named by --index when it is newer than the input, else indexes the file
// (and writes the index there); opens the first video track. 0 or -1.
int ffms_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
int ffms_picture_alloc(fe_picture *pic, int csp, int width, int height);
// Points the picture at frame n, valid until the next frame is requested. 0 or -1.
int ffms_read_frame(fe_picture *pic, void *handle, int frame);
int ffms_picture_clean(fe_picture *pic);
int ffms_close_file(void *handle);
// The indexing progress line; never cancels.
int ffms_index_progress(int64_t current, int64_t total, void *priv);

extern const fe_input ffms_input;

}  // namespace zelk
