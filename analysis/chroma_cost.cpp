// Chroma prediction error of a P quarter split into 4x4, 8x4 or 4x8 luma blocks.
#include "analysis/analyse.h"
#include "analysis/partitions.h"

namespace zelk {

// Predicts both chroma planes of one 8x8 luma quarter from the vectors already found for its
// sub-blocks and returns the summed error against the source. The split is first listed as two or
// four rectangles that tile a 4x4 chroma area. Each is then motion compensated and, where the
// reference has weights, weighted in place, before one 4x4 comparison per plane scores the result.
int chroma_me_cost(zelk_encoder *h, zelk_analysis *a, uint8_t *const ref_planes[5], int q, int size) {
    zelk_mb_state &mb = h->mb;
    zelk_analysis_list &l0 = a->l0;
    const int cs = mb.i_plane_stride[1];
    const int r = l0.me8x8[q].i_ref;
    const zelk_weight *w = h->sh.weight[r];
    uint8_t *ref = ref_planes[4] + 8 * (q & 1) + 2 * (q & 2) * cs;
    const int src_offset = 4 * (q & 1) + 32 * (q & 2);
    // With an odd field reference the vertical vector shifts by -2 in even macroblock rows and by
    // +2 in odd ones.
    const int dy = mb.b_interlaced && (r & 1) ? (mb.i_mb_y & 1) * 4 - 2 : 0;
    alignas(16) uint8_t pred[16 * 8];

    struct block {
        int x, y, w, h;
        const zelk_motion_search *m;
    } blocks[4];
    int n = 0;
    if (size == ZELK_BLOCK_4X4) {
        for (int j = 0; j < 4; j++)
            blocks[n++] = {2 * (j & 1), 2 * (j >> 1), 2, 2, &l0.me4x4[q][j]};
    } else if (size == ZELK_BLOCK_8X4) {
        for (int j = 0; j < 2; j++)
            blocks[n++] = {0, 2 * j, 4, 2, &l0.me8x4[q][j]};
    } else {
        for (int j = 0; j < 2; j++)
            blocks[n++] = {2 * j, 0, 2, 4, &l0.me4x8[q][j]};
    }
    for (int k = 0; k < n; k++) {
        const block &b = blocks[k];
        // U and V share 16-byte rows, V starting 8 bytes in; the reference interleaves them, hence
        // 2 * b.x below.
        uint8_t *u = pred + b.x + 16 * b.y, *v = u + 8;
        h->mc_ops.chroma_mc(u, v, 16, ref + 2 * b.x + b.y * cs, cs, b.m->mv[0], b.m->mv[1] + dy, b.w, b.h);
        if (w[1].weight_functions)
            w[1].weight_functions[b.w >> 2](u, 16, u, 16, &w[1], b.h);
        if (w[2].weight_functions)
            w[2].weight_functions[b.w >> 2](v, 16, v, 16, &w[2], b.h);
    }
    return h->pixel_ops.mode_cmp[ZELK_BLOCK_4X4](mb.p_fenc[1] + src_offset, 16, pred, 16) +
           h->pixel_ops.mode_cmp[ZELK_BLOCK_4X4](mb.p_fenc[2] + src_offset, 16, pred + 8, 16);
}

}  // namespace zelk
