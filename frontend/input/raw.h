// Raw input: headerless frames whose size and colour space come from the options or the
// file name.
#pragma once
#include "frontend/input/input.h"

namespace zelk {

// Opens "-" (standard input) or the named file. Size from --input-res or the first
// "<w>x<h>" in the name, colour space from --input-csp (default i420). 0 or -1.
int raw_input_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// Reads frame n into the picture's planes: seeks in a regular file, reads forward in a pipe.
// 0, or -1 on a short read (end of input).
int raw_input_read_frame(fe_picture *pic, void *handle, int frame);
// Closes the stream (standard input too) and frees the handle. Returns 0.
int raw_input_close_file(void *handle);

extern const fe_input raw_input;

}  // namespace zelk
