// Border expansion of frame planes: whole planes, and row bands behind the reconstruction.
#include <cstring>

#include "common/common.h"
#include "common/frame.h"

namespace zelk {

// Repeats edge pixels into the padding around planes, so that reads beyond the picture find valid
// data. plane_expand_border handles one rectangle; the other functions choose which rows are ready
// for a given macroblock row and call it per plane, and per field for interlaced frames. Rows
// above the rectangle are filled for the first macroblock row and rows below for the last.
void plane_expand_border(uint8_t *pix, int stride, int width, int height, int pad_x, int pad_y, int pad_top,
                         int pad_bottom, int b_chroma) {
    const intptr_t s = stride;
    // An empty rectangle has no edge pixel to repeat.
    if (width <= 0 || height <= 0)
        return;
    for (int y = 0; y < height; y++) {
        uint8_t *row = pix + y * s;
        if (b_chroma) {
            const uint8_t *first = row;
            // width is in bytes here, so the last U/V pair starts two bytes before the end.
            // Repeating single bytes would mix U with V.
            const uint8_t *last = row + width - 2;
            for (int x = 0; x < pad_x / 2; x++) {
                memcpy(row - pad_x + 2 * x, first, 2);
                memcpy(row + width + 2 * x, last, 2);
            }
        } else {
            memset(row - pad_x, row[0], pad_x);
            memset(row + width, row[width - 1], pad_x);
        }
    }
    // The copied rows include their side padding, which fills the corners. The side loop must
    // therefore run first.
    const size_t span = static_cast<size_t>(width) + 2 * pad_x;
    if (pad_top)
        for (int y = 1; y <= pad_y; y++)
            memcpy(pix - pad_x - y * s, pix - pad_x, span);
    if (pad_bottom) {
        const uint8_t *last = pix - pad_x + (height - 1) * s;
        for (int y = 1; y <= pad_y; y++)
            memcpy(pix - pad_x + (height - 1 + y) * s, last, span);
    }
}

static void pad_edges(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end, bool b_rows_above) {
    const int mbaff = h->param.b_interlaced ? 1 : 0;
    // The call for the even row already covers both rows of the macroblock pair.
    if (mbaff && (mb_y & 1))
        return;
    for (int p = 0; p < 2; p++) {
        // Rows in units of one field under MBAFF, of the frame otherwise; chroma halves them.
        const intptr_t stride = frame->i_stride[p];
        const int lines = frame->i_lines[p] >> mbaff;
        // Each call pads from the last rows of the row above to where the next call starts.
        const int lag = mb_y ? (4 >> p) >> mbaff : 0;
        const int above = b_rows_above ? lag : 0;
        const int y0 = ((16 * mb_y) >> p >> mbaff) - above;
        const int rows = b_end ? lines - y0 : (16 >> p) - lag + above;
        const int width = frame->i_width[p] << p;  // bytes
        // Field f starts at frame row f and advances two strides per row, so each field's padding
        // repeats lines of its own parity.
        for (int f = 0; f <= mbaff; f++)
            plane_expand_border(frame->plane[p] + f * stride + y0 * (stride << mbaff),
                                static_cast<int>(stride << mbaff), width, rows, FRAME_PAD_X, FRAME_PAD_Y >> p,
                                mb_y == 0, b_end, p);
    }
}

void frame_pad_edges(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end) {
    pad_edges(h, frame, mb_y, b_end, true);
}

void frame_pad_edges_below(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end) {
    pad_edges(h, frame, mb_y, b_end, false);
}

void frame_pad_halfpel_edges(zelk_encoder *h, zelk_frame *frame, int mb_y, int b_end) {
    const int mbaff = h->param.b_interlaced ? 1 : 0;
    if (mbaff && (mb_y & 1))
        return;
    const intptr_t stride = frame->i_stride[0];
    const int lines = frame->i_lines[0] >> mbaff;
    const int r = (16 * mb_y) >> mbaff;
    const int y0 = r - 8;
    // Matches the band frame_halfpel_build filters: 8 rows before r to 8 after it, or to 8 past
    // the last line at the end.
    const int rows = b_end ? lines - r + 16 : 16;
    for (int k = 1; k < 4; k++) {
        if (!frame->filtered[k])
            continue;
        for (int f = 0; f <= mbaff; f++)
            plane_expand_border(frame->filtered[k] - 4 + f * stride + y0 * (stride << mbaff),
                                static_cast<int>(stride << mbaff), frame->i_width[0] + 8, rows, FRAME_PAD_X - 4,
                                FRAME_PAD_Y - 8, mb_y == 0, b_end, 0);
    }
}

// Handles whole planes at once, since the half-size planes are built in a single pass.
void frame_pad_lowres_edges(zelk_frame *frame) {
    for (uint8_t *plane : frame->lowres_planes)
        if (plane)
            plane_expand_border(plane, frame->i_lowres_stride, frame->i_width_lowres, frame->i_lines_lowres,
                                FRAME_PAD_LOWRES, FRAME_PAD_LOWRES, 1, 1, 0);
}

}  // namespace zelk
