// The encode driver and the frame end.
#pragma once

struct zelk_encoder;
typedef struct zelk_picture zelk_picture;
typedef struct zelk_nal zelk_nal;

namespace zelk {

// Finishes the picture of context t: packaging, rate-control end, filler, output picture,
// statistics and the reconstruction dump. Bytes returned, 0 with nothing to finish, or -1.
int encoder_frame_end(zelk_encoder *h, zelk_encoder *t, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_out);

}  // namespace zelk
