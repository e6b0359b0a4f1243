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
// CPB removal delay, DPB output delay and CPB duration of one frame; advances both counters.
void frame_set_delays(zelk_encoder *h, zelk_frame *frame, int32_t *cpb_delay, int32_t *coded_fields);

// Calls into the macroblock tree, the weighted-prediction analysis and the second pass;
// weak until those join the build, and skipped while they are absent.
#define ZELK_LOOKAHEAD_WEAK __attribute__((weak))
void mbtree_run(zelk_encoder *h, zelk_lowres_analysis *a, zelk_frame **frames, int num_frames,
                int b_keyframe) ZELK_LOOKAHEAD_WEAK;
void weightp_analyse_frame(zelk_encoder *h, zelk_frame *frame, zelk_frame *ref, int b_lookahead) ZELK_LOOKAHEAD_WEAK;
int ratecontrol_pass2_frame_type(zelk_encoder *h, int i_frame) ZELK_LOOKAHEAD_WEAK;
#undef ZELK_LOOKAHEAD_WEAK

inline bool frame_type_is_b(int type) { return type == ZELK_FRAME_B || type == ZELK_FRAME_B_REF; }
inline bool frame_type_is_i(int type) { return type == ZELK_FRAME_I || type == ZELK_FRAME_IDR; }

}  // namespace zelk
