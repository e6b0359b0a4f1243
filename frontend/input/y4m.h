// YUV4MPEG2 input: a stream header line with size, rate, aspect ratio, interlacing and
// colour space, then frames that each start with a "FRAME" line.
#pragma once
#include "frontend/input/input.h"

namespace zelk {

// Opens "-" (standard input) or the named file and parses the stream header. 0 or -1.
int y4m_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt);
// Reads frame n: seeks in a regular file, reads forward in a pipe. 0, or non-zero on
// failure or at the end of input.
int y4m_read_frame(fe_picture *pic, void *handle, int frame);
// Reads the next frame header and the frame's planes. 0 or -1.
int y4m_read_frame_data(fe_picture *pic, void *handle);
// Closes the stream and frees the handle (nothing for nullptr). Returns 0.
int y4m_close_file(void *handle);
// "420..." i420, "422..." i422, "444..." (not "444alpha") i444; FE_CSP_NONE for any other
// text, which the reader refuses.
int y4m_csp_from_text(const char *text);

extern const fe_input y4m_input;

}  // namespace zelk
