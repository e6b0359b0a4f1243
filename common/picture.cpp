// zelk_picture reset, plane allocation and release.
#include <cstring>

#include "common/common.h"

using namespace zelk;

extern "C" {

ZELK_API void zelk_picture_reset(zelk_picture *pic) {
    memset(pic, 0, sizeof(*pic));
}

ZELK_API int zelk_picture_allocate_planes(zelk_picture *pic, int csp, int width, int height) {
    // The mask strips any extra bits for the range check, but the unmasked csp is what gets stored
    // in the picture.
    int code = csp & ZELK_CSP_MASK;
    if (code < ZELK_CSP_I420 || code > ZELK_CSP_NV12)
        return -1;
    // Sizes in 64 bits: a picture too large to address is refused, never allocated short.
    if (width <= 0 || height <= 0) {
        library_log(nullptr, ZELK_LOG_ERROR, "invalid picture size %dx%d\n", width, height);
        return -1;
    }
    int64_t luma = static_cast<int64_t>(width) * height;
    // Chroma takes half as many bytes as luma: 1920x1080 needs 2073600 + 1036800 = 3110400.
    int64_t total = luma * 3 / 2;
    if (total > INT32_MAX) {
        library_log(nullptr, ZELK_LOG_ERROR, "picture of %dx%d is too large\n", width, height);
        return -1;
    }
    // Refused arguments leave pic untouched. From here its old plane pointers are lost, so planes
    // it owns must be released beforehand.
    zelk_picture_reset(pic);
    pic->image.i_csp = csp;
    pic->image.i_plane_count = code == ZELK_CSP_NV12 ? 2 : 3;
    uint8_t *block = static_cast<uint8_t *>(mem_alloc(total));
    if (!block)
        return -1;
    pic->image.plane[0] = block;
    pic->image.i_stride[0] = width;
    pic->image.plane[1] = block + luma;
    if (code == ZELK_CSP_NV12) {
        // NV12 interleaves both chroma components in one plane, so its rows are as wide as luma
        // rows.
        pic->image.i_stride[1] = width;
    } else {
        pic->image.i_stride[1] = width / 2;
        pic->image.i_stride[2] = width / 2;
        pic->image.plane[2] = pic->image.plane[1] + luma / 4;
    }
    return 0;
}

ZELK_API void zelk_picture_release_planes(zelk_picture *pic) {
    // All planes share one block starting at plane[0], so this single free releases them; the
    // reset then clears the stale pointers.
    mem_free(pic->image.plane[0]);
    zelk_picture_reset(pic);
}

}  // extern "C"
