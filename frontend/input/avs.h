// Avisynth input: scripts and source files through the Avisynth library, loaded by name at
// run time.
#pragma once
#include "frontend/input/input.h"

namespace zelk {

// Imports an "avs" script, or opens any other file through Avisynth's source functions.
// 0 or -1.
int avs_input_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// Pictures point into Avisynth's frames: nothing is allocated. Returns 0.
int avs_input_picture_alloc(fe_picture *pic, int csp, int width, int height);
int avs_input_read_frame(fe_picture *pic, void *handle, int frame);
int avs_input_release_frame(fe_picture *pic, void *handle);
int avs_input_picture_clean(fe_picture *pic);
int avs_input_close_file(void *handle);

// The library loaded by later opens: a file name or path for dlopen; nullptr restores the
// default ("libavisynth.so").
void avs_input_set_library(const char *name);

extern const fe_input avs_input;

}  // namespace zelk
