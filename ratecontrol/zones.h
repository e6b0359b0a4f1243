// Rate-control zones: parsing at open, lookup by frame, the parameter switch, release.
#pragma once
#include "common/common.h"

namespace zelk {

// Builds the zone list (default zone 0 first) from the zone array or text: 0 or -1.
int zones_init(zelk_encoder *h);
// The last zone whose range holds the frame, or none.
zelk_zone *zone_of_frame(zelk_ratecontrol *rc, int frame);
// Picture start: switches to the zone's parameters when they differ from the last zone's.
void zone_frame_start(zelk_encoder *h, zelk_zone *zone);
void zones_free(zelk_ratecontrol *rc);

}  // namespace zelk
