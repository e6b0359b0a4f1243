// Which lookahead and rate-control calls this build links.
#include "encoder/services.h"

namespace zelk {

const char *services_missing() {
    if (!lookahead_create || !lookahead_destroy || !lookahead_push_frame || !lookahead_pull_frames ||
        !lookahead_drained)
        return "the lookahead";
    if (!ratecontrol_init || !ratecontrol_frame_start || !ratecontrol_frame_qp || !ratecontrol_end ||
        !ratecontrol_close)
        return "rate control";
    return nullptr;
}

}  // namespace zelk
