// Motion vector differences of the entropy writers: the partition's cache
// vector minus its median prediction.
#pragma once
#include "analysis/mv_predict.h"
#include "common/common.h"

namespace zelk {

inline void mb_mvd(zelk_encoder *h, int list, int idx, int width, int mvd[2]) {
    int16_t mvp[2];
    mv_predictor_median(h, list, idx, width, mvp);
    const int16_t *mv = h->mb.cache.mvs[list][block_cache_index[idx]];
    mvd[0] = mv[0] - mvp[0];
    mvd[1] = mv[1] - mvp[1];
}

}  // namespace zelk
