// Helpers of the fuzz targets: small encodes through the public API.
#pragma once

#include <cstdint>
#include <cstring>

#include "zelk.h"

namespace fuzz {

// Settings of a quick two-pass encode of a tiny picture.
inline void small_params(zelk_params *p, int width, int height, int frames) {
    zelk_params_init_defaults(p);
    zelk_params_apply_preset(p, "veryfast", nullptr);
    p->i_log_level = ZELK_LOG_NONE;
    p->i_width = width;
    p->i_height = height;
    p->i_csp = ZELK_CSP_I420;
    p->i_fps_num = 25;
    p->i_fps_den = 1;
    p->i_frame_count = frames;
    p->i_threads = 1;
    p->rc.i_rc_method = ZELK_RC_ABR;
    p->rc.i_bitrate = 100;
}

// Opens the encoder, encodes frames pictures of moving texture and flushes. 0, or -1 when
// the open or an encode call failed.
inline int encode_frames(zelk_params *p, int frames) {
    zelk_encoder *h = zelk_encoder_open(p);
    if (!h)
        return -1;
    zelk_picture pic;
    zelk_picture_reset(&pic);
    if (zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, p->i_width, p->i_height) < 0) {
        zelk_encoder_close(h);
        return -1;
    }
    int ret = 0;
    zelk_picture out;
    zelk_nal *nal;
    int n;
    for (int f = 0; f < frames && !ret; f++) {
        for (int i = 0; i < 3; i++) {
            int w = i ? p->i_width / 2 : p->i_width, hh = i ? p->i_height / 2 : p->i_height;
            for (int y = 0; y < hh; y++)
                for (int x = 0; x < w; x++)
                    pic.image.plane[i][y * pic.image.i_stride[i] + x] = (uint8_t)((x * 7 + y * 3 + f * 5 + i * 60) ^ (x * y));
        }
        pic.i_pts = f;
        pic.i_type = ZELK_FRAME_AUTO;
        if (zelk_encoder_encode(h, &nal, &n, &pic, &out) < 0)
            ret = -1;
    }
    while (!ret && zelk_encoder_pending_frames(h))
        if (zelk_encoder_encode(h, &nal, &n, nullptr, &out) < 0)
            ret = -1;
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
    return ret;
}

}  // namespace fuzz
