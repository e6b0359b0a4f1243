// Which lookahead and rate-control calls this build links.
#include "encoder/services.h"

namespace zelk {

const char *services_missing() {
    if (!lookahead_create || !lookahead_destroy || !lookahead_push_frame || !lookahead_pull_frames ||
        !lookahead_drained)
        return "the lookahead";
    return nullptr;
}

}  // namespace zelk
