// The lookahead calls of the encoder core, weak references until the lookahead joins the
// build (open refuses to start an encoder without it), and the rate-control calls.
#pragma once
#include <cstdint>

#include "ratecontrol/ratecontrol.h"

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

#undef ZELK_WEAK

// Name of the first call encoding needs that is not linked, or nullptr.
const char *services_missing();

}  // namespace zelk
