// Portable intra three-mode scorers: the first three modes of a block type predicted in turn
// and scored against the source block.
#include "dsp/pixel.h"
#include "dsp/pixel_layout.h"
#include "dsp/predict.h"

namespace zelk {

namespace {

template <predict_fn P0, predict_fn P1, predict_fn P2, pixel_cmp_fn CMP>
void score_3modes(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    P0(dec);
    scores[0] = CMP(dec, FDEC_STRIDE, enc, FENC_STRIDE);
    P1(dec);
    scores[1] = CMP(dec, FDEC_STRIDE, enc, FENC_STRIDE);
    P2(dec);
    scores[2] = CMP(dec, FDEC_STRIDE, enc, FENC_STRIDE);
}

template <pixel_cmp_fn CMP>
void score_3modes_8x8(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    alignas(16) uint8_t pred[8 * FDEC_STRIDE];
    predict_8x8_v_c(pred, edge);
    scores[0] = CMP(pred, FDEC_STRIDE, enc, FENC_STRIDE);
    predict_8x8_h_c(pred, edge);
    scores[1] = CMP(pred, FDEC_STRIDE, enc, FENC_STRIDE);
    predict_8x8_dc_c(pred, edge);
    scores[2] = CMP(pred, FDEC_STRIDE, enc, FENC_STRIDE);
}

}  // namespace

// Luma: V, H, DC.
void intra_satd_3modes_16x16(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c, satd_16x16>(enc, dec, scores);
}

void intra_sad_3modes_16x16(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_16x16_v_c, predict_16x16_h_c, predict_16x16_dc_c, sad_16x16>(enc, dec, scores);
}

void intra_satd_3modes_4x4(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_4x4_v_c, predict_4x4_h_c, predict_4x4_dc_c, satd_4x4>(enc, dec, scores);
}

void intra_sad_3modes_4x4(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_4x4_v_c, predict_4x4_h_c, predict_4x4_dc_c, sad_4x4>(enc, dec, scores);
}

// Chroma: DC, H, V; one plane per call.
void intra_satd_3modes_chroma(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_chroma_dc_c, predict_chroma_h_c, predict_chroma_v_c, satd_8x8>(enc, dec, scores);
}

void intra_sad_3modes_chroma(const uint8_t *enc, uint8_t *dec, int scores[3]) {
    score_3modes<predict_chroma_dc_c, predict_chroma_h_c, predict_chroma_v_c, sad_8x8>(enc, dec, scores);
}

// 8x8 luma from the filtered edge array, predicted into a private buffer: V, H, DC.
void intra_sa8d_3modes_8x8(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    score_3modes_8x8<sa8d_8x8>(enc, edge, scores);
}

void intra_sad_3modes_8x8(const uint8_t *enc, const uint8_t *edge, int scores[3]) {
    score_3modes_8x8<sad_8x8>(enc, edge, scores);
}

}  // namespace zelk
