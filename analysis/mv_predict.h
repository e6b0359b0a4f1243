// Motion-vector prediction from the neighbour cache: the median predictor of a partition,
// the 16x16 predictor of any reference, the 16x16 search candidates, B direct prediction
// and the P-skip vector.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Predictor of the partition whose top-left 4x4 block is idx (coding order) and whose width
// is width 4x4 blocks; the partition's reference must already be in the cache.
void mv_predictor_median(zelk_encoder *h, int list, int idx, int width, int16_t mvp[2]);
// Predictor of the whole macroblock for reference ref (no directional rule).
void mv_predictor_16x16(zelk_encoder *h, int list, int ref, int16_t mvp[2]);
// Starting points of a 16x16 search: 4 to 9 vectors written to mvc, their number to *count.
void mv_search_candidates(zelk_encoder *h, int list, int ref, int16_t mvc[][2], int *count);
// Direct prediction of the whole macroblock into the cache; 1 when available, 0 when off or
// impossible. With changed given: 0 when equal to the stored prediction, else non-zero.
int predict_direct(zelk_encoder *h, int *changed);
// P-skip vector of the current macroblock.
void predict_skip_mv(zelk_encoder *h, int16_t mv[2]);

}  // namespace zelk
