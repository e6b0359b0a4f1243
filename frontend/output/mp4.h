// MP4 output: one AVC track through libavformat's mp4 muxer. The units arrive with 4-byte
// size prefixes; the SEI leads the first sample.
#pragma once
#include <cstdint>

#include "frontend/output/output.h"

namespace zelk {

// Creates the file (regular files only) and the muxer. 0 or -1.
int mp4_open_file(const char *name, void **handle);
// Media timescale and time increment from the timebase; the track's size and aspect ratio.
int mp4_set_param(void *handle, const zelk_params *param);
// The decoder configuration from SPS and PPS; the SEI is kept for the first sample. The
// three units' sizes less the prefixes of SPS and PPS, or -1.
int mp4_write_headers(void *handle, const zelk_nal *nal);
// One sample per picture, decoding at 0 for the first. size, or -1.
int mp4_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *picture);
// The last sample's duration, the edit list, bit rates and buffer size; writes and closes
// the file. Also for a NULL handle or one whose open failed half-way. 0, or -1 when the
// file could not be finished.
int mp4_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts);

extern const fe_output mp4_output;

}  // namespace zelk
