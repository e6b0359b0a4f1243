// Import of a caller's picture into a frame, and padding of its planes to whole macroblocks.
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"

namespace zelk {

// Brings a caller's picture into a frame. picture_plane_check validates one plane and resolves
// vertical flipping into a start pointer and signed stride, frame_import_picture uses it on each
// plane before copying luma and storing chroma as interleaved U/V, and frame_pad_to_mb_size then
// fills the area between the picture size and whole macroblocks. Padding reads the copied pixels,
// so it must come after the import.
int picture_plane_check(zelk_encoder *h, const zelk_picture *pic, uint8_t **pix, int *stride, int i,
                        int width_shift, int height_shift) {
    int s = pic->image.i_stride[i];
    uint8_t *p = pic->image.plane[i];
    int width = h->param.i_width >> width_shift;
    int height = h->param.i_height >> height_shift;
    if (!p) {
        library_log(h, ZELK_LOG_ERROR, "Input picture plane %d is missing\n", i);
        return -1;
    }
    // The magnitude of INT32_MIN does not fit an int: such a stride is refused as too small.
    int64_t magnitude = std::llabs(static_cast<int64_t>(s));
    // Negative strides are accepted, as only the magnitude is compared: -1920 is enough for a
    // width of 1920.
    if (magnitude < width || magnitude > INT32_MAX) {
        library_log(h, ZELK_LOG_ERROR, "Input picture width (%d) is greater than stride (%d)\n", width, s);
        return -1;
    }
    if (pic->image.i_csp & ZELK_CSP_VFLIP) {
        // Moves to the last row and walks upwards. With 1080 rows and a stride of 1920 the start
        // moves by 1079 * 1920 bytes. The offset needs the original sign, so s is negated
        // afterwards.
        p += static_cast<intptr_t>(s) * (height - 1);
        s = -s;
    }
    *pix = p;
    *stride = s;
    return 0;
}

int frame_import_picture(zelk_encoder *h, zelk_frame *frame, const zelk_picture *pic) {
    // The mask drops flags such as ZELK_CSP_VFLIP, which picture_plane_check reads from the
    // unmasked value.
    int csp = pic->image.i_csp & ZELK_CSP_MASK;
    if (csp < ZELK_CSP_I420 || csp > ZELK_CSP_NV12) {
        library_log(h, ZELK_LOG_ERROR, "Invalid input colorspace\n");
        return -1;
    }
    frame->i_type = pic->i_type;
    frame->i_qp_plus1 = pic->i_qp_plus1;
    frame->i_pic_struct = pic->i_pic_struct;
    frame->param = pic->param;
    frame->i_pts = pic->i_pts;
    frame->i_input_pts = pic->i_pts;

    const int width = h->param.i_width;
    const int height = h->param.i_height;
    // The picture may be smaller than the frame, whose size is in whole macroblocks: 1080 lines go
    // into a frame of 1088.
    if (width <= 0 || height <= 0 || width > frame->i_width[0] || height > frame->i_lines[0]) {
        library_log(h, ZELK_LOG_ERROR, "picture of %dx%d does not fit the frame\n", width, height);
        return -1;
    }
    uint8_t *pix[3];
    int stride[3];
    // Check every plane before writing any, so a refused picture leaves the frame unchanged.
    if (picture_plane_check(h, pic, &pix[0], &stride[0], 0, 0, 0) < 0)
        return -1;
    if (csp == ZELK_CSP_NV12) {
        // An interleaved row holds width / 2 pairs, which is the full width in bytes, so only the
        // height is halved.
        if (picture_plane_check(h, pic, &pix[1], &stride[1], 1, 0, 1) < 0)
            return -1;
    } else {
        // The planar formats differ in which chroma plane comes first. Choosing the indices here
        // puts U first in the frame for both.
        int u = csp == ZELK_CSP_I420 ? 1 : 2;
        int v = 3 - u;
        if (picture_plane_check(h, pic, &pix[1], &stride[1], u, 1, 1) < 0 ||
            picture_plane_check(h, pic, &pix[2], &stride[2], v, 1, 1) < 0)
            return -1;
    }
    h->mc_ops.plane_copy(frame->plane[0], frame->i_stride[0], pix[0], stride[0], width, height);
    if (csp == ZELK_CSP_NV12)
        h->mc_ops.plane_copy(frame->plane[1], frame->i_stride[1], pix[1], stride[1], width, height / 2);
    else
        h->mc_ops.plane_interleave_uv(frame->plane[1], frame->i_stride[1], pix[1], stride[1], pix[2], stride[2],
                                      width / 2, height / 2);
    return 0;
}

void frame_pad_to_mb_size(zelk_encoder *h, zelk_frame *frame) {
    for (int p = 0; p < 2; p++) {
        const int elem = p ? 2 : 1;  // chroma elements are U/V pairs
        // Widths are counted in elements on both sides, pixels for luma and pairs for chroma,
        // because i_width[1] counts pairs as well.
        const int width = h->param.i_width >> p;  // elements
        const int height = h->param.i_height >> p;
        const int padded_width = frame->i_width[p];
        const int padded_lines = frame->i_lines[p];
        const intptr_t stride = frame->i_stride[p];
        uint8_t *plane = frame->plane[p];
        if (width <= 0 || height <= 0)
            continue;
        // Only the picture's own rows are widened here. The rows below are copied at full padded
        // width afterwards, so this step must come first.
        if (padded_width > width)
            for (int y = 0; y < height; y++) {
                uint8_t *row = plane + y * stride;
                for (int x = width; x < padded_width; x++)
                    memcpy(row + x * elem, row + (width - 1) * elem, elem);
            }
        // Missing rows copy the last row, or with interlacing the last row of the same field.
        const bool fields = h->param.b_interlaced && height >= 2;
        for (int y = height; y < padded_lines; y++) {
            // The distance from y to src is always even with interlacing, so the field is kept.
            // For a height of 1080, row 1080 copies 1078, row 1081 copies 1079 and row 1082 copies
            // 1078 again.
            int src = fields ? height - 2 + ((y - height) & 1) : height - 1;
            memcpy(plane + y * stride, plane + src * stride, static_cast<size_t>(padded_width) * elem);
        }
    }
}

}  // namespace zelk
