/*
 * Gives pictures their plane buffers and takes them back. Sizes and strides come from the
 * colour-space helpers, and the plane count links the two functions: allocation records it and
 * cleaning frees that many buffers. Pictures that borrow a decoder's planes must not be cleaned
 * here.
 */
#include "frontend/input/picture.h"

#include <cstring>

#include "common/mem.h"
#include "frontend/log.h"
#include "frontend/input/csp.h"

namespace zelk {

int fe_picture_alloc(fe_picture *pic, int csp, int width, int height) {
    memset(pic, 0, sizeof(*pic));
    const fe_csp_entry *row = fe_csp_lookup(csp);
    if (row && (width < 0 || height < 0)) {
        fe_log("zelk", ZELK_LOG_ERROR, "invalid picture size %dx%d\n", width, height);
        return -1;
    }
    // Checks each plane before allocating any, so a refusal leaves nothing to free. A "bgra" width
    // of 600000000 needs a stride of 2400000000, above INT32_MAX, and is refused.
    for (int i = 0; row && i < row->i_planes; i++) {
        if (fe_csp_plane_width(csp, width, i) > INT32_MAX || fe_csp_plane_size(csp, width, height, i) > INT64_MAX) {
            fe_log("zelk", ZELK_LOG_ERROR, "picture of %dx%d is too large for colorspace %s\n", width, height,
                   row->name);
            return -1;
        }
    }
    // Set before the buffers are made, so fe_picture_clean reaches those already allocated if a
    // later one fails.
    pic->i_planes = row ? row->i_planes : 0;
    pic->i_csp = csp;
    pic->i_width = width;
    pic->i_height = height;
    for (int i = 0; i < pic->i_planes; i++) {
        pic->plane[i] = static_cast<uint8_t *>(mem_alloc(static_cast<int64_t>(fe_csp_plane_size(csp, width, height, i))));
        if (!pic->plane[i])
            return -1;
        pic->i_stride[i] = static_cast<int32_t>(fe_csp_plane_width(csp, width, i));
    }
    return 0;
}

int fe_picture_clean(fe_picture *pic) {
    for (int i = 0; i < pic->i_planes && i < 4; i++)
        mem_free(pic->plane[i]);
    memset(pic, 0, sizeof(*pic));
    return 0;
}

}  // namespace zelk
