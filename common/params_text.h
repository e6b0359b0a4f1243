// The options text: the settings that shape the coded stream as blank-separated key=value items.
#pragma once

#include "zelk.h"

namespace zelk {

// The short form (b_full 0) goes into the version SEI; the full form (b_full 1) adds the
// picture size, frame rate and timebase in front, for the 2-pass statistics file.
// The text is sized to fit and comes from mem_alloc (release it with mem_free);
// nullptr when the allocation fails.
char *params_to_text(const zelk_params *p, int b_full);

}  // namespace zelk
