// Vector limits of a macroblock: inside the padded reference, within the vector range, left of
// the intra-refresh band, and with frame threads only into reference rows already finished.
#include <algorithm>

#include "analysis/mv_limits.h"
#include "common/frame.h"
#include "common/row_progress.h"

namespace zelk {

namespace {

// lo when v < lo, else min(v, hi).
inline int clamp_low_first(int v, int lo, int hi) {
    return v < lo ? lo : std::min(v, hi);
}

// Floor division by 4, defined for negative values.
inline int floor_div4(int v) {
    // The negative branch never right-shifts a negative number: -5 gives -(4 >> 2) - 1 = -2 and -4
    // gives -(3 >> 2) - 1 = -1.
    return v >= 0 ? v >> 2 : -((-v - 1) >> 2) - 1;
}

}  // namespace

// Horizontal limits are set on each call, vertical ones only at i_mb_x 0. The rest of the row
// reuses them, so a row has to start with its first macroblock.
void analysis_mv_limits(zelk_encoder *h) {
    zelk_mb_state &mb = h->mb;
    const int fmv = 4 * h->param.analyse.i_mv_range;

    // A block may reach 24 pixels past the picture edge, in quarter-pel units: column 2 gives 4 *
    // (-32 - 24) = -224.
    mb.mv_min[0] = 4 * (-16 * mb.i_mb_x - 24);
    mb.mv_max[0] = 4 * (16 * (mb.i_mb_width - mb.i_mb_x - 1) + 24);
    mb.mv_min_spel[0] = clamp_low_first(mb.mv_min[0], -fmv, fmv - 1);
    mb.mv_max_spel[0] = clamp_low_first(mb.mv_max[0], -fmv, fmv - 1);
    if (h->param.b_intra_refresh && h->sh.i_type == 0 && h->fref0[0] && h->fdec) {
        // Three pixels short of the right edge of the reference's refreshed band.
        const int m = 64 * (h->fref0[0]->i_refresh_end_col - 1) - 12 - 64 * mb.i_mb_x;
        // With m at 0 or below the band leaves no room to the right, and the ordinary limit stays.
        if (m > 0 && mb.i_mb_x < h->fdec->i_refresh_start_col)
            mb.mv_max_spel[0] = std::min(mb.mv_max_spel[0], m);
    }
    // The integer range ends six pixels inside the sub-pel one on both sides: -96 quarter-pels
    // become -24 + 6 = -18.
    mb.mv_min_fpel[0] = floor_div4(mb.mv_min_spel[0]) + 6;
    mb.mv_max_fpel[0] = floor_div4(mb.mv_max_spel[0]) - 6;

    if (mb.i_mb_x != 0)
        return;
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    const int y = mb.i_mb_y >> mbaff;
    const int height = mb.i_mb_height >> mbaff;
    int t = fmv;
    if (h->i_thread_frames > 1) {
        const int pix_y = (mb.i_mb_y | mb.b_interlaced) * 16;
        const int thresh = pix_y + h->param.analyse.i_mv_range_thread;
        for (int list = h->sh.i_type == 1 ? 1 : 0; list >= 0; list--) {
            zelk_frame **refs = list ? h->fref1 : h->fref0;
            const int count = list ? h->i_ref1 : h->i_ref0;
            for (int j = 0; j < count; j++) {
                // A duplicate has no progress of its own here; the frame it points to is waited
                // for and measured.
                zelk_frame *f = refs[j]->duplicate_of ? refs[j]->duplicate_of : refs[j];
                frame_wait_rows(f, thresh, h->run_slots, h->i_frame);
                t = std::min(t, f->i_lines_completed.load() - pix_y);
            }
        }
        // The finished-row count depends on thread timing. The fixed range, which thresh already
        // asked for, gives the same limit on each run.
        if (h->param.b_deterministic)
            t = h->param.analyse.i_mv_range_thread;
        // Field vectors count lines of one field, half as many as frame rows.
        if (mb.b_interlaced)
            t >>= 1;
        weighted_refs_update_rows(h, pix_y + t);
    }
    mb.mv_min[1] = 4 * (-16 * y - 24);
    mb.mv_max[1] = 4 * (16 * (height - y - 1) + 24);
    mb.mv_min_spel[1] = clamp_low_first(mb.mv_min[1], -fmv, fmv);
    // 4 * t turns rows into quarter-pels. Without frame threads t equals fmv, so this cap has no
    // effect.
    mb.mv_max_spel[1] = std::min(clamp_low_first(mb.mv_max[1], -fmv, fmv - 1), 4 * t);
    mb.mv_min_fpel[1] = floor_div4(mb.mv_min_spel[1]) + 6;
    mb.mv_max_fpel[1] = floor_div4(mb.mv_max_spel[1]) - 6;
}

void weighted_refs_update_rows(zelk_encoder *h, int end_row) {
    int j = 0;
    while (j < h->i_ref0 && !h->sh.weight[j][0].weight_functions)
        j++;
    if (j >= h->i_ref0)
        return;
    zelk_frame *frame = h->fref0[j];
    zelk_frame *fenc = h->fenc;
    const int pad = FRAME_PAD_Y << (h->param.b_interlaced ? 1 : 0);
    const int stride = frame->i_stride[0];
    const int width = frame->i_width[0] + 2 * FRAME_PAD_X;
    uint8_t *src = frame->filtered[0] - FRAME_PAD_X - pad * stride;
    // Rows are counted from the top of the padding and capped at the picture plus both paddings.
    const int rows = std::min(16 + end_row + pad, frame->i_lines[0] + 2 * pad);
    // Rows only ever grow: an earlier end row weights nothing.
    if (rows <= fenc->i_weighted_rows)
        return;
    const int height = rows - fenc->i_weighted_rows;
    const intptr_t offset = static_cast<intptr_t>(fenc->i_weighted_rows) * stride;
    fenc->i_weighted_rows = rows;
    // The weighted entries from j on are all made from the pixels of reference j, each with its
    // own weight.
    for (int k = j; k < h->i_ref0; k++) {
        const zelk_weight *w = &h->sh.weight[k][0];
        if (!w->weight_functions)
            continue;
        uint8_t *dst = fenc->weighted_planes[k] - FRAME_PAD_X - pad * fenc->i_stride[0];
        plane_apply_weight(h, dst + offset, stride, src + offset, stride, width, height, w);
    }
}

}  // namespace zelk
