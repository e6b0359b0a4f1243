// Motion vector differences of the entropy writers: the partition's cache
// vector minus its median prediction.
#pragma once
#include "common/common.h"

namespace zelk {

namespace detail {
inline int median3(int a, int b, int c) {
    int lo = a < b ? a : b, hi = a < b ? b : a;
    return hi < c ? hi : lo > c ? lo : c;
}
}  // namespace detail

// Median prediction of the partition whose top-left 4x4 block is idx (coding
// order) and whose width is width 4x4 blocks, from the cache, with the
// directional rules of 16x8 and 8x16 partitions.
// (The writers' own copy until the shared vector prediction lands.)
inline void mb_mv_prediction(const zelk_encoder *h, int list, int idx, int width, int16_t out[2]) {
    const zelk_mb_cache &c = h->mb.cache;
    int p = block_cache_index[idx];
    int r = c.refs[list][p];
    int pa = p - 1, pb = p - 8, pc = p - 8 + width;
    if (c.refs[list][pc] == CACHE_REF_UNAVAILABLE || (idx & 3) >= 2 + (width & 1))
        pc = p - 8 - 1;
    int ra = c.refs[list][pa], rb = c.refs[list][pb], rc = c.refs[list][pc];
    const int16_t *a = c.mvs[list][pa], *b = c.mvs[list][pb], *cv = c.mvs[list][pc];
    auto take = [out](const int16_t *v) {
        out[0] = v[0];
        out[1] = v[1];
    };
    int part = h->mb.i_partition;
    if (part == ZELK_PART_16X8) {
        if (idx == 0 && rb == r)
            return take(b);
        if (idx != 0 && ra == r)
            return take(a);
    } else if (part == ZELK_PART_8X16) {
        if (idx == 0 && ra == r)
            return take(a);
        if (idx != 0 && rc == r)
            return take(cv);
    }
    int count = (ra == r) + (rb == r) + (rc == r);
    if (count == 1)
        return take(ra == r ? a : rb == r ? b : cv);
    if (count == 0 && rb == CACHE_REF_UNAVAILABLE && rc == CACHE_REF_UNAVAILABLE && ra != CACHE_REF_UNAVAILABLE)
        return take(a);
    out[0] = (int16_t)detail::median3(a[0], b[0], cv[0]);
    out[1] = (int16_t)detail::median3(a[1], b[1], cv[1]);
}

inline void mb_mvd(const zelk_encoder *h, int list, int idx, int width, int mvd[2]) {
    int16_t mvp[2];
    mb_mv_prediction(h, list, idx, width, mvp);
    const int16_t *mv = h->mb.cache.mvs[list][block_cache_index[idx]];
    mvd[0] = mv[0] - mvp[0];
    mvd[1] = mv[1] - mvp[1];
}

}  // namespace zelk
