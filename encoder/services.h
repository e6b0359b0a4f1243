// The lookahead and rate-control calls of the encoder core. They are weak references:
// a build without those layers links, and open refuses to start an encoder without them.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

struct zelk_frame;

#define ZELK_WEAK __attribute__((weak))
int lookahead_create(zelk_encoder *h, int depth) ZELK_WEAK;
void lookahead_destroy(zelk_encoder *h) ZELK_WEAK;
void lookahead_push_frame(zelk_encoder *h, zelk_frame *frame) ZELK_WEAK;
void lookahead_pull_frames(zelk_encoder *h) ZELK_WEAK;
int lookahead_drained(zelk_encoder *h) ZELK_WEAK;
void lookahead_stop(zelk_encoder *h) ZELK_WEAK;
int lookahead_pending_count(zelk_encoder *h) ZELK_WEAK;

int ratecontrol_init(zelk_encoder *h) ZELK_WEAK;
void ratecontrol_reconfigure(zelk_encoder *h, int b_init) ZELK_WEAK;
void ratecontrol_frame_start(zelk_encoder *h, int i_force_qp, int overhead) ZELK_WEAK;
int ratecontrol_frame_qp(zelk_encoder *h) ZELK_WEAK;
int ratecontrol_mb_update(zelk_encoder *h, int bits) ZELK_WEAK;
int ratecontrol_end(zelk_encoder *h, int bits, int *filler) ZELK_WEAK;
void ratecontrol_report(zelk_encoder *h) ZELK_WEAK;
void ratecontrol_close(zelk_encoder *h) ZELK_WEAK;
void ratecontrol_reorder_refs(zelk_encoder *h) ZELK_WEAK;
void ratecontrol_apply_pass1_weights(zelk_encoder *h, zelk_frame *frame) ZELK_WEAK;
void hrd_cpb_initial_delay(zelk_encoder *h) ZELK_WEAK;
void aq_frame_offsets(zelk_encoder *h, zelk_frame *frame, float *quant_offsets) ZELK_WEAK;
int mbtree_read_frame(zelk_encoder *h, zelk_frame *frame, float *quant_offsets) ZELK_WEAK;
#undef ZELK_WEAK

// Name of the first call encoding needs that is not linked, or nullptr.
const char *services_missing();

}  // namespace zelk
