// Parameter validation and fix-up, run on the encoder's own copy of the parameters
// at open and at reconfigure.
#pragma once

#include <cstdint>

#include "zelk.h"

namespace zelk {

// Reads the running processor's CPU flags for the SSE check; tests point it elsewhere.
extern uint32_t (*validate_cpu_probe)();

// Refuses what cannot be encoded, clips settings to their ranges, resolves dependencies
// and fills automatic values (threads, slices, level, vector ranges, timebase, ...).
// Also sets h->i_thread_frames and h->mb.b_lossless, i_psy_rd and i_psy_trellis.
// 0, or -1 after an error message.
int params_check_and_fix(zelk_encoder *h);

// Sets h->param's sample aspect ratio from src's, in lowest terms with both parts
// at most 65535; announce logs the result at info level instead of debug.
void sar_reduce(zelk_encoder *h, const zelk_params *src, int announce);

}  // namespace zelk
