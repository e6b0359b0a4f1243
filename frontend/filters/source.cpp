// The bottom of every chain: reads pictures from the input module through the active
// input record, each frame once and in increasing order.
#include <cstdlib>

#include "frontend/filters/filter.h"
#include "frontend/log.h"

namespace zelk {

namespace {

struct source_hnd {
    fe_picture pic;  // allocated by the input module
    void *input;     // the input module's handle
    int last_frame;  // -1 before the first read
};

int source_get_frame(void *handle, fe_picture *pic, int frame) {
    source_hnd *h = static_cast<source_hnd *>(handle);
    if (frame <= h->last_frame)
        return -1;
    if (fe_active_input.read_frame(&h->pic, h->input, frame))
        return -1;
    h->last_frame = frame;
    *pic = h->pic;
    return 0;
}

int source_release_frame(void *handle, fe_picture *, int) {
    source_hnd *h = static_cast<source_hnd *>(handle);
    if (fe_active_input.release_frame && fe_active_input.release_frame(&h->pic, h->input))
        return -1;
    return 0;
}

void source_free(void *handle) {
    source_hnd *h = static_cast<source_hnd *>(handle);
    fe_active_input.picture_clean(&h->pic);
    fe_active_input.close_file(h->input);
    free(h);
}

int source_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *, fe_filter_arg arg) {
    // The source wraps the input, never a chain: refuse an option argument and an existing chain.
    if (arg.text || arg.b_number || filter->get_frame) {
        fe_log("source", ZELK_LOG_ERROR, "the source filter is always the first and cannot be added\n");
        return -1;
    }
    source_hnd *h = static_cast<source_hnd *>(calloc(1, sizeof(source_hnd)));
    if (!h)
        return -1;
    h->last_frame = -1;
    if (fe_active_input.picture_alloc(&h->pic, info->i_csp, info->i_width, info->i_height)) {
        fe_active_input.picture_clean(&h->pic);
        free(h);
        return -1;
    }
    h->input = *handle;
    *handle = h;
    *filter = source_filter;
    return 0;
}

}  // namespace

fe_filter source_filter = {"source", nullptr, source_init, source_get_frame, source_release_frame, source_free,
                           nullptr};

}  // namespace zelk
