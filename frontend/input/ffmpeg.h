// FFmpeg input: any file or pipe libavformat can open, decoded with libavcodec.
#pragma once
#include "frontend/input/input.h"

namespace zelk {

// Opens the file ("-" is standard input), finds the first video stream and decodes its
// first picture. The colour space is the decoder's pixel format with FE_CSP_OTHER. 0 or -1.
int lavf_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// A picture that points into the decoder: no planes, a packet record in opaque. 0 or -1.
int lavf_picture_alloc(fe_picture *pic, int csp, int width, int height);
// Decodes up to frame n (the ones before it are dropped); -1 once the input is drained.
int lavf_read_frame(fe_picture *pic, void *handle, int frame);
int lavf_release_frame(fe_picture *pic, void *handle);
int lavf_picture_clean(fe_picture *pic);
int lavf_close_file(void *handle);

extern const fe_input lavf_input;

}  // namespace zelk
