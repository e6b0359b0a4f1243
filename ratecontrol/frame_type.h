// Frame-type decision: keyframe interval, forced types, B-frame placement and pyramid,
// scene cuts, coded order and the timing counts of each decided group.
#pragma once
#include <cstdint>

#include "common/frame.h"

namespace zelk {

struct zelk_lowres_analysis;

// Field units of one frame by pic_struct code 0..9.
extern const uint8_t delta_tfi_divisor[10];

// Decides the types at the head of the lookahead's pending list and puts the first group
// in coded order (entry 0 the anchor, then its B-frames).
void frame_types_decide(zelk_encoder *h);
// Analysis of the window behind the last anchor; b_keyframe: re-run after an I or IDR anchor.
void frame_types_analyse(zelk_encoder *h, int b_keyframe);
// 1 when frames[p1] is a scene cut against frames[p0].
int scenecut_test(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b_log);
// 1 for a real scene cut at p1; with b_real, flashes of up to the B-frame count are not cuts.
int scenecut_detect(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1, int b_real,
                    int num_frames);
// The same, logging a real cut only with b_log.
int scenecut_detect_logged(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int p0, int p1,
                           int b_real, int num_frames, int b_log);
// Before the stream's first decision, while the lookahead waits for frames: the costs the
// analysis after the first frame will ask for first, in its order, as far as the frames
// pending decide them (the scene-cut test of the second frame and the fast B-adapt steps
// inside the window so far). Leaves types and scene-cut marks as they were, so the analysis
// then finds those costs computed and decides as without it.
void frame_types_warm_start(zelk_encoder *h);
// CPB removal delay, DPB output delay and CPB duration of one frame; advances both counters.
void frame_set_delays(zelk_encoder *h, zelk_frame *frame, int32_t *cpb_delay, int32_t *coded_fields);


inline bool frame_type_is_b(int type) { return type == ZELK_FRAME_B || type == ZELK_FRAME_B_REF; }
inline bool frame_type_is_i(int type) { return type == ZELK_FRAME_I || type == ZELK_FRAME_IDR; }

}  // namespace zelk
