// A test-only macroblock coder: every macroblock is I_PCM, in I, P and B slices, with CAVLC
// or CABAC; the reconstruction is the source. It stands in for analysis and the
// macroblock layer in tests of the encoder core.
#pragma once

#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/slice_type.h"
#include "encoder/mb_layer.h"
#include "macroblock/cabac.h"

namespace zelk::test {

struct pcm_state {
    int first_mb;  // first macroblock of the slice being written
};
inline pcm_state &pcm() {
    static thread_local pcm_state s;
    return s;
}

inline void pcm_slice_setup(zelk_encoder *h) { pcm().first_mb = h->sh.i_first_mb; }
inline void pcm_frame_setup(zelk_encoder *) {}
inline void pcm_bipred(zelk_encoder *) {}
inline void pcm_cache_fill(zelk_encoder *h, int x, int y) {
    h->mb.i_mb_x = x;
    h->mb.i_mb_y = y;
    h->mb.i_mb_xy = x + y * h->mb.i_mb_width;
}
inline void pcm_analyse(zelk_encoder *h) {
    h->mb.i_type = ZELK_MB_PCM;
    h->mb.i_qp = h->sh.i_qp;
    h->mb.i_partition = 16;
    h->mb.i_cbp_luma = 0;
    h->mb.i_cbp_chroma = 0;
    h->mb.b_transform_8x8 = 0;
}
// The reconstruction is the source.
inline void pcm_reconstruct(zelk_encoder *h) {
    const int x = h->mb.i_mb_x, y = h->mb.i_mb_y;
    zelk_frame *s = h->fenc, *d = h->fdec;
    for (int i = 0; i < 16; i++)
        memcpy(d->plane[0] + (16 * y + i) * d->i_stride[0] + 16 * x,
               s->plane[0] + (16 * y + i) * s->i_stride[0] + 16 * x, 16);
    for (int i = 0; i < 8; i++)
        memcpy(d->plane[1] + (8 * y + i) * d->i_stride[1] + 16 * x,
               s->plane[1] + (8 * y + i) * s->i_stride[1] + 16 * x, 16);
}
// The 384 samples in pcm_sample order: luma rows, then U, then V.
inline void pcm_samples(zelk_encoder *h, uint8_t out[384]) {
    const int x = h->mb.i_mb_x, y = h->mb.i_mb_y;
    zelk_frame *s = h->fenc;
    for (int i = 0; i < 16; i++)
        memcpy(out + 16 * i, s->plane[0] + (16 * y + i) * s->i_stride[0] + 16 * x, 16);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++) {
            const uint8_t *c = s->plane[1] + (8 * y + i) * s->i_stride[1] + 16 * x + 2 * j;
            out[256 + 8 * i + j] = c[0];
            out[320 + 8 * i + j] = c[1];
        }
}
inline void pcm_cavlc(zelk_encoder *h) {
    zelk_bitstream *bs = &h->out.bs;
    static const int offset[3] = {5, 23, 0};  // P, B, I: intra types follow the inter ones
    bits_write_ue(bs, offset[h->sh.i_type] + 25);
    bits_write(bs, (-bits_position(bs)) & 7, 0);  // pcm_alignment_zero_bit
    uint8_t samples[384];
    pcm_samples(h, samples);
    for (int i = 0; i < 384; i++)
        bits_write(bs, 8, samples[i]);
}
// Neighbours inside the picture and the current slice (every coded macroblock is PCM).
inline int pcm_neighbours(zelk_encoder *h) {
    const int x = h->mb.i_mb_x, y = h->mb.i_mb_y, xy = h->mb.i_mb_xy, w = h->mb.i_mb_width;
    return (x > 0 && xy - 1 >= pcm().first_mb) + (y > 0 && xy - w >= pcm().first_mb);
}
inline void pcm_cabac_skip(zelk_encoder *h, int skip) {
    const int base = h->sh.i_type == ZELK_SLICE_P ? 11 : 24;
    cabac_encode_bin(&h->cabac, base + pcm_neighbours(h), skip);
}
inline void pcm_cabac(zelk_encoder *h, zelk_cabac *cb) {
    const int n = pcm_neighbours(h);
    if (h->sh.i_type == ZELK_SLICE_I) {
        cabac_encode_bin(cb, 3 + n, 1);  // not I_NxN
    } else if (h->sh.i_type == ZELK_SLICE_P) {
        cabac_encode_bin(cb, 14, 1);  // intra prefix
        cabac_encode_bin(cb, 17, 1);  // not I_NxN
    } else {
        // Intra prefix 1 1 1 1 0 1.
        cabac_encode_bin(cb, 27 + n, 1);
        cabac_encode_bin(cb, 27 + 3, 1);
        cabac_encode_bin(cb, 27 + 4, 1);  // bin 2 after a 1
        cabac_encode_bin(cb, 27 + 5, 1);
        cabac_encode_bin(cb, 27 + 5, 0);
        cabac_encode_bin(cb, 27 + 5, 1);
        cabac_encode_bin(cb, 32, 1);  // not I_NxN
    }
    // I_PCM: terminate bin 1 and flush, the samples, then the coder restarts.
    cabac_coder_finish(h, cb);
    uint8_t samples[384];
    pcm_samples(h, samples);
    memcpy(cb->p, samples, 384);
    cb->p += 384;
    cabac_reset_coder(cb);
}
inline void pcm_commit(zelk_encoder *) {}

inline zelk_mb_layer pcm_layer() {
    zelk_mb_layer l{};
    l.mb_slice_setup = pcm_slice_setup;
    l.mb_frame_setup = pcm_frame_setup;
    l.bipred_weights_compute = pcm_bipred;
    l.mb_cache_fill = pcm_cache_fill;
    l.analyse_macroblock = pcm_analyse;
    l.mb_reconstruct = pcm_reconstruct;
    l.cabac_write_skip_flag = pcm_cabac_skip;
    l.cabac_write_macroblock = pcm_cabac;
    l.cavlc_write_macroblock = pcm_cavlc;
    l.mb_cache_commit = pcm_commit;
    return l;
}

inline void pcm_install(zelk_encoder *h) {
    const zelk_mb_layer l = pcm_layer();
    mb_layer_install(h, &l);
}

}  // namespace zelk::test
