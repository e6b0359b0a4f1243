// The resize filter's colour-space tables, shared with the inputs that decode through FFmpeg.
#pragma once

namespace zelk {

// The FFmpeg pixel format of a front-end colour space (the low byte itself under
// FE_CSP_OTHER); -1 for none.
int csp_pixel_format(int csp);
// The nearest front-end colour space of an FFmpeg pixel format; i420 for any format not
// listed.
int pixel_format_csp(int pix_fmt);

}  // namespace zelk
