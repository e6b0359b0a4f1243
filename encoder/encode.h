// The encode driver and the frame end.
#pragma once

struct zelk_encoder;
typedef struct zelk_picture zelk_picture;
typedef struct zelk_nal zelk_nal;
typedef struct zelk_params zelk_params;

namespace zelk {

// Finishes the picture of context t: packaging, rate-control end, filler, output picture,
// statistics and the reconstruction dump. Bytes returned, 0 with nothing to finish, or -1.
int encoder_frame_end(zelk_encoder *h, zelk_encoder *t, zelk_nal **pp_nal, int *pi_nal, zelk_picture *pic_out);

// Applies a reconfiguration to context c, which must be idle. The result of validation.
int encoder_reconfigure_context(zelk_encoder *c, const zelk_params *param);

// Frame threads: hands a waiting reconfiguration to cur, the idle context about to be given
// the next picture.
void encoder_reconfigure_hand_over(zelk_encoder *h, zelk_encoder *cur);

}  // namespace zelk
