// Module selection: the output module by muxer name or extension, the input module by
// demuxer name, extension or probing.
#pragma once
#include "frontend/input/input.h"
#include "frontend/output/output.h"
#include "zelk.h"

namespace zelk {

// The text after the last '.', the whole name when it has none.
const char *file_extension(const char *name);

// Picks the output module for the muxer name ("auto": the output name's extension, raw
// for "-"), applies its parameter changes, copies its record to fe_active_output and opens
// the file. 0 or -1 after a message.
int output_select_and_open(const char *muxer, const char *output_name, zelk_params *param, void **handle);

// Picks and opens the input module: fe_active_input holds its record afterwards and
// *log_name the name its info line goes under. 0 or -1 after a message.
int input_select_and_open(const char *demuxer, const char *input_name, void **handle, fe_video_info *info,
                          const fe_input_options *opt, const char **log_name);

}  // namespace zelk
