// Raw output: the Annex B byte stream as the encoder packaged it.
#pragma once
#include "frontend/output/output.h"

namespace zelk {

// "-" writes to standard output; any other name is created. 0, or -1 when it cannot be.
int raw_output_open_file(const char *name, void **handle);
// Nothing to take from the parameters. Returns 0.
int raw_output_set_param(void *handle, const zelk_params *param);
// Writes SPS, PPS and SEI as one block from the SPS payload. Its length, or -1.
int raw_output_write_headers(void *handle, const zelk_nal *nal);
// Writes size bytes from data. size, or -1.
int raw_output_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *picture);
// Closes the file (standard output stays open, only flushed). 0, or -1 when the close or an
// earlier write failed.
int raw_output_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts);

extern const fe_output raw_output;

}  // namespace zelk
