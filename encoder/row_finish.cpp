// Finishing the reconstruction one macroblock row behind the macroblock loop.
#include <algorithm>

#include "common/common.h"
#include "common/cpu.h"
#include "common/frame.h"
#include "common/row_progress.h"
#include "encoder/slice.h"

namespace zelk {

namespace {

// Adds the luma SSIM windows of rows [s, s + rows) of the picture being finished.
void add_ssim_rows(zelk_encoder *h, int s, int rows) {
    const zelk_frame *fdec = h->fdec, *fenc = h->fenc;
    mmx_state_clear();
    h->stat.frame.f_ssim_sum += plane_ssim(&h->pixel_ops, fdec->plane[0] + s * fdec->i_stride[0] + 2, fdec->i_stride[0],
                                           fenc->plane[0] + s * fenc->i_stride[0] + 2, fenc->i_stride[0],
                                           h->param.i_width - 2, rows, h->scratch_buffer);
}

}  // namespace

void frame_rows_finish(zelk_encoder *h, int mb_y, int b_inloop) {
    const zelk_params &p = h->param;
    zelk_frame *fdec = h->fdec;
    zelk_frame *fenc = h->fenc;
    const int step = h->sh.b_mbaff ? 2 : 1;
    const int min_y = mb_y - step;
    const int at_start = min_y == h->i_thread_row_start;
    const int at_end = mb_y == h->i_thread_row_end;

    int deblock = (fdec->b_kept_as_ref || p.psz_dump_yuv) && h->sh.i_disable_deblocking_filter_idc != 1;
    int measure = 1;
    if (p.b_sliced_threads && at_start && !b_inloop && h->i_thread_row_start != 0) {
        deblock = 0;
        measure = 0;
    }
    if ((h->sh.b_mbaff && (mb_y & 1)) || min_y < h->i_thread_row_start)
        return;

    if (deblock && h->mb_layer.deblock_mb_row)
        for (int y = min_y; y < mb_y; y += step)
            h->mb_layer.deblock_mb_row(h, y);

    // The rows above a band's top belong to the band above, still being coded: only this
    // band's rows are padded now; the half-pel planes there wait for the pass after the
    // bands join.
    const int band_top = p.b_sliced_threads && b_inloop && at_start && h->i_thread_row_start != 0;
    if (fdec->b_kept_as_ref && band_top) {
        frame_pad_edges_below(h, fdec, min_y, mb_y == h->mb.i_mb_height);
    } else if (fdec->b_kept_as_ref) {
        const int last = mb_y == h->mb.i_mb_height;
        frame_pad_edges(h, fdec, min_y, last);
        if (p.analyse.i_subme) {
            frame_halfpel_build(h, fdec, min_y, last);
            frame_pad_halfpel_edges(h, fdec, min_y, last);
        }
    }
    if (h->i_thread_frames > 1 && fdec->b_kept_as_ref)
        frame_signal_rows(fdec, 16 * mb_y + (at_end ? 10000 : -(24 * step)));

    // After the bands join, the two rows of SSIM windows that straddle a band's top, which
    // neither band could measure while the other was still coding.
    if (!measure && p.analyse.b_ssim && h->scratch_buffer) {
        const int s = 16 * min_y - 6;
        const int rows = std::min(12, p.i_height - s);
        if (rows >= 8)
            add_ssim_rows(h, s, rows);
    }

    const int first = 16 * min_y - (at_start ? 0 : 8);
    const int end = at_end ? std::min(16 * h->i_thread_row_end, p.i_height) : 16 * mb_y - 8;
    if (!measure || end <= first)
        return;

    if (p.analyse.b_psnr) {
        zelk_frame_stats &st = h->stat.frame;
        st.i_plane_ssd[0] += (int64_t)plane_ssd(&h->pixel_ops, fdec->plane[0] + first * fdec->i_stride[0],
                                                fdec->i_stride[0], fenc->plane[0] + first * fenc->i_stride[0],
                                                fenc->i_stride[0], p.i_width, end - first);
        uint64_t ssd_u = 0, ssd_v = 0;
        plane_ssd_interleaved_uv(&h->pixel_ops, fdec->plane[1] + (first / 2) * fdec->i_stride[1], fdec->i_stride[1],
                                 fenc->plane[1] + (first / 2) * fenc->i_stride[1], fenc->i_stride[1], p.i_width / 2,
                                 (end - first) / 2, &ssd_u, &ssd_v);
        st.i_plane_ssd[1] += (int64_t)ssd_u;
        st.i_plane_ssd[2] += (int64_t)ssd_v;
    }
    if (p.analyse.b_ssim && h->scratch_buffer) {
        const int s = at_start ? first + 2 : first - 6;
        if (end > s)
            add_ssim_rows(h, s, end - s);
    }
}

}  // namespace zelk
