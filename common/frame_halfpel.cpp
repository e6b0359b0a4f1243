// Derived planes of a frame: half-pel planes with the integral image, and half-size planes.
#include <cstring>

#include "common/common.h"
#include "common/frame.h"

namespace zelk {

// Derives search planes from a frame's luma: half-pel planes and the integral image in bands that
// follow the reconstruction, and the half-size lookahead planes in one pass. frame_halfpel_build
// reads beyond the picture edges, so the luma borders it touches must be expanded first. Its calls
// go down the frame in order, because each integral band continues from the rows of the one
// before.
static void integral_build(zelk_encoder *h, zelk_frame *frame, int first, int end) {
    const intptr_t stride = frame->i_stride[0];
    const int s = frame->i_stride[0];
    const bool sub8x8 = h->frames.b_have_sub8x8_esa;
    // The 4x4 sums live in the second half of the block, (H + 64) rows further.
    const intptr_t sum4_offset = (frame->i_lines[0] + 64) * stride;
    // Starts at the left padding, so each kernel call covers a full stride.
    uint16_t *integral = frame->integral - FRAME_PAD_X;
    uint8_t *pix = frame->plane[0] - FRAME_PAD_X;
    // Pixel row i produces sum row i + 1, so the topmost row has no source and is cleared as the
    // starting point.
    if (first == -FRAME_PAD_Y)
        memset(integral + first * stride, 0, stride * sizeof(uint16_t));
    for (int i = first; i < end; i++) {
        uint16_t *sum = integral + (i + 1) * stride;
        if (sub8x8)
            h->mc_ops.integral_row_h4(sum, pix + i * stride, s);
        else
            h->mc_ops.integral_row_h8(sum, pix + i * stride, s);
        // The row just written, i + 1, lies eight rows below row i - 7, so that row can now be
        // turned into block sums. The first one handled is -31, at i = -24.
        if (i >= -FRAME_PAD_Y + 8) {
            uint16_t *sum8 = integral + (i - 7) * stride;
            if (sub8x8)
                h->mc_ops.integral_sums_v4(sum8, sum8 + sum4_offset, s);
            else
                h->mc_ops.integral_sums_v8(sum8, s);
        }
    }
}

void frame_halfpel_build(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end) {
    const int mbaff = h->param.b_interlaced ? 1 : 0;
    if (mbaff && (mb_y & 1))
        return;
    const intptr_t stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    // Sliced threads filter bands of one frame at once: each uses its context's row buffer.
    int16_t *scratch = h->param.b_sliced_threads && h->scratch_buffer ? static_cast<int16_t *>(h->scratch_buffer)
                                                                      : frame->halfpel_scratch;
    if (frame->filtered[1] && scratch) {
        const int r = (16 * mb_y) >> mbaff;
        const int e = b_end ? frame->i_lines[0] >> mbaff : r;
        const int y0 = r - 8;
        const intptr_t s = stride << mbaff;
        for (int f = 0; f <= mbaff; f++) {
            // Starts 8 pixels left of the picture; with width + 16 the filter also reaches 8
            // pixels past the right edge.
            const intptr_t offset = f * stride + y0 * s - 8;
            h->mc_ops.halfpel_interpolate(frame->filtered[1] + offset, frame->filtered[2] + offset,
                                          frame->filtered[3] + offset, frame->plane[0] + offset,
                                          static_cast<int>(s), width + 16, e + 8 - y0, scratch);
        }
    }
    if (frame->integral) {
        // Whole frame rows: one call covers the rows of its macroblock row, or of the
        // macroblock pair under MBAFF, so consecutive calls meet without a gap.
        const int band = 16 << mbaff;
        const int r = 16 * mb_y;
        const int first = mb_y == 0 ? -FRAME_PAD_Y : r - 8;
        const int end = b_end ? frame->i_lines[0] + 31 : r + band - 8;
        integral_build(h, frame, first, end);
    }
}

void frame_build_lowres(zelk_encoder *h, zelk_frame *frame) {
    if (!frame->lowres_planes[0])
        return;
    const intptr_t stride = frame->i_stride[0];
    const int width = frame->i_width[0];
    const int lines = frame->i_lines[0];
    uint8_t *plane = frame->plane[0];
    // Gives the downscaler one repeated column to the right and, below, one repeated row. The row
    // copy takes width + 1 bytes so the corner is set too, which requires the column to be written
    // first.
    for (int y = 0; y < lines; y++)
        plane[y * stride + width] = plane[y * stride + width - 1];
    memcpy(plane + lines * stride, plane + (lines - 1) * stride, width + 1);
    h->mc_ops.lowres_downscale(plane, frame->lowres_planes[0], frame->lowres_planes[1], frame->lowres_planes[2],
                               frame->lowres_planes[3], frame->i_stride[0], frame->i_lowres_stride,
                               frame->i_width_lowres, frame->i_lines_lowres);
    frame_pad_lowres_edges(frame);

    // Clears results left from earlier content. Frame costs are reset in full, but for row costs
    // and vectors only the first entry is overwritten, as a marker; the other entries keep their
    // old values.
    const int dist = h->param.i_bframes + 2;
    for (auto &row : frame->i_frame_cost)
        for (int32_t &cost : row)
            cost = -1;
    for (int i = 0; i < dist; i++)
        for (int j = 0; j < dist; j++)
            if (frame->row_cost[i][j])
                frame->row_cost[i][j][0] = -1;
    for (auto &list : frame->lowres_mv)
        for (int16_t(*mv)[2] : list)
            if (mv)
                mv[0][0] = 0x7FFF;
}

}  // namespace zelk
