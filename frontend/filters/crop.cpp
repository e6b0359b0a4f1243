// Removes pixels from the edges of the frame by moving the plane pointers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frontend/filters/filter.h"
#include "frontend/filters/options.h"
#include "frontend/log.h"

namespace zelk {

namespace {

// The order is that of values given without names, and crop_init relies on the index: 0 and 2
// remove columns, 1 and 3 remove rows.
const char *const crop_names[] = {"left", "top", "right", "bottom", nullptr};

struct crop_hnd {
    fe_filter_link prev;
    int left, top;
    int width, height;  // hold right and bottom until the push
    const fe_csp_entry *csp;
};

void crop_help(int level) {
    printf("      crop:left,top,right,bottom\n");
    if (level)
        printf("            removes pixels from the edges of the frame\n");
}

// No pixels are copied: the predecessor fills the picture, then the size shrinks and the plane
// pointers move to the first kept pixel. The strides stay as they were, so rows still step through
// the uncropped planes.
int crop_get_frame(void *handle, fe_picture *pic, int frame) {
    crop_hnd *h = static_cast<crop_hnd *>(handle);
    if (h->prev.filter.get_frame(h->prev.handle, pic, frame))
        return -1;
    pic->i_width = h->width;
    pic->i_height = h->height;
    int planes = pic->i_planes < 4 ? pic->i_planes : 4;
    for (int i = 0; i < planes; i++) {
        // Every factor is a whole number of halves: exact arithmetic on halves.
        int64_t w2 = static_cast<int64_t>(h->csp->width_factor[i] * 2);
        int64_t h2 = static_cast<int64_t>(h->csp->height_factor[i] * 2);
        // With left 16, top 8, a stride of 960 and both factors 0.5, w2 and h2 are 1 and the
        // offset is (16 + 7680) / 2 = 3848 bytes.
        int64_t offset = (h->left * w2 + h->top * static_cast<int64_t>(pic->i_stride[i]) * h2) / 2;
        pic->plane[i] += offset;
    }
    return 0;
}

int crop_release_frame(void *handle, fe_picture *pic, int frame) {
    crop_hnd *h = static_cast<crop_hnd *>(handle);
    return h->prev.filter.release_frame(h->prev.handle, pic, frame);
}

void crop_free(void *handle) {
    crop_hnd *h = static_cast<crop_hnd *>(handle);
    h->prev.filter.free(h->prev.handle);
    free(h);
}

int crop_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *, fe_filter_arg arg) {
    if (fe_csp_is_invalid(info->i_csp)) {
        fe_log("crop", ZELK_LOG_ERROR, "invalid csp %d\n", info->i_csp);
        return -1;
    }
    if (arg.b_number) {
        fe_log("crop", ZELK_LOG_ERROR, "left crop value not specified\n");
        return -1;
    }
    const fe_csp_entry *csp = fe_csp_lookup(info->i_csp);
    char **opts = options_split(arg.text, crop_names);
    // Without any text opts is nullptr too, but that is no split error: the loop below then
    // reports left as missing.
    if (arg.text && !opts)
        return -1;
    int value[4];
    for (int i = 0; i < 4; i++) {
        const char *name = crop_names[i];
        const char *text = option_lookup(name, opts);
        if (!text) {
            fe_log("crop", ZELK_LOG_ERROR, "%s crop value not specified\n", name);
            string_list_free(opts);
            return -1;
        }
        // Text that is not a whole number becomes -1 and so fails the same test as a negative
        // value.
        value[i] = option_get_int(text, -1);
        if (value[i] < 0) {
            fe_log("crop", ZELK_LOG_ERROR, "%s crop value `%s' is less than 0\n", name, text);
            string_list_free(opts);
            return -1;
        }
        // Top and bottom are held to a doubled modulus when the video is interlaced: a height
        // modulus of 2 becomes 4, and a top of 6 is refused.
        int mod = (i & 1) ? csp->i_mod_height << (info->b_interlaced ? 1 : 0) : csp->i_mod_width;
        if (value[i] % mod) {
            fe_log("crop", ZELK_LOG_ERROR, "%s crop value `%s' is not a multiple of %d\n", name, text, mod);
            string_list_free(opts);
            return -1;
        }
    }
    string_list_free(opts);
    // Two accepted values may add up to more than an int holds, hence 64 bits here and the clamp
    // in the message below.
    int64_t width = static_cast<int64_t>(info->i_width) - value[0] - value[2];
    int64_t height = static_cast<int64_t>(info->i_height) - value[1] - value[3];
    if (width <= 0 || height <= 0) {
        fe_log("crop", ZELK_LOG_ERROR, "invalid output resolution %dx%d\n",
               static_cast<int>(width < INT32_MIN ? INT32_MIN : width),
               static_cast<int>(height < INT32_MIN ? INT32_MIN : height));
        return -1;
    }
    // All four values are 0 here, so the chain gets no extra filter.
    if (width == info->i_width && height == info->i_height)
        return 0;
    crop_hnd *h = static_cast<crop_hnd *>(calloc(1, sizeof(crop_hnd)));
    if (!h)
        return -1;
    h->csp = csp;
    h->left = value[0];
    h->top = value[1];
    h->width = static_cast<int>(width);
    h->height = static_cast<int>(height);
    fe_log("crop", ZELK_LOG_INFO, "cropping to %dx%d\n", h->width, h->height);
    filter_push(h, &h->prev, handle, filter, &crop_filter);
    // Changed only now, so filters added later see the cropped size and the failing paths above
    // leave the information untouched.
    info->i_width = h->width;
    info->i_height = h->height;
    return 0;
}

}  // namespace

fe_filter crop_filter = {"crop", crop_help, crop_init, crop_get_frame, crop_release_frame, crop_free, nullptr};

}  // namespace zelk
