/*
 * Keeps the list of filter kinds, starts a filter by name and holds the helpers that filters
 * share. The list is threaded through the records' own next fields, so a registry must be set
 * before filter_add can find a name. An init with work to do calls filter_push, after which frame
 * requests enter at the newest filter and reach older ones through the saved links.
 */
#include "frontend/filters/filter.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "frontend/log.h"

namespace zelk {

// The registry in its fixed order. A filter joins by listing its record here, in its place.
static fe_filter *const registry_order[] = {
    &source_filter,
    &cache_filter,
    &crop_filter,
    &fix_vfr_pts_filter,
    &resize_filter,
    &select_every_filter,
    nullptr,
};

static fe_filter *registry_head;

void filter_registry_set(fe_filter *const *records, int count) {
    registry_head = nullptr;
    fe_filter **tail = &registry_head;
    for (int i = 0; i < count; i++) {
        if (!records[i])
            continue;
        // Clears the link left by an earlier call, so that the last record ends the list.
        records[i]->next = nullptr;
        *tail = records[i];
        tail = &records[i]->next;
    }
}

void filter_registry_init() {
    filter_registry_set(registry_order, static_cast<int>(sizeof(registry_order) / sizeof(registry_order[0])));
}

fe_filter *filter_registry_first() {
    return registry_head;
}

void filter_push(void *instance, fe_filter_link *link, void **handle, fe_filter *head, const fe_filter *own) {
    // The old head has to be saved before the two assignments below overwrite it; afterwards this
    // link is the new instance's way to its predecessor.
    link->handle = *handle;
    link->filter = *head;
    *handle = instance;
    *head = *own;
}

int filter_add(const char *name, void **handle, fe_filter *head, fe_video_info *info, zelk_params *param,
               fe_filter_arg arg) {
    // The search ends at the first match even when its init fails, so that failure is not also
    // reported as an unknown name. A null name skips the loop.
    for (fe_filter *f = registry_head; f && name; f = f->next)
        if (!strcasecmp(f->name, name))
            return f->init && f->init(handle, head, info, param, arg) == 0 ? 0 : -1;
    fe_log("zelk", ZELK_LOG_ERROR, "invalid filter `%s'\n", name ? name : "");
    return -1;
}

void filters_print_help(int level) {
    for (fe_filter *f = registry_head; f; f = f->next)
        if (f->help)
            f->help(level);
}

int fe_picture_copy(fe_picture *dst, const fe_picture *src) {
    if (fe_csp_is_invalid(src->i_csp)) {
        fe_log("zelk", ZELK_LOG_ERROR, "invalid colorspace arg %d\n", src->i_csp);
        return -1;
    }
    // The destination must already have planes of this shape; nothing is allocated here, and a
    // mismatch is refused before any field changes.
    if (dst->i_csp != src->i_csp || dst->i_width != src->i_width || dst->i_height != src->i_height) {
        fe_log("zelk", ZELK_LOG_ERROR, "incompatible frame properties\n");
        return -1;
    }
    dst->i_pts = src->i_pts;
    dst->i_duration = src->i_duration;
    dst->opaque = src->opaque;
    // Planes beyond the colour space's own have no size; never more than the record holds.
    int planes = dst->i_planes < 4 ? dst->i_planes : 4;
    for (int i = 0; i < planes; i++)
        plane_copy_rows(dst->plane[i], dst->i_stride[i], src->plane[i], src->i_stride[i],
                        fe_csp_plane_width(src->i_csp, src->i_width, i),
                        fe_csp_plane_height(src->i_csp, src->i_height, i));
    return 0;
}

void plane_copy_rows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int64_t row_bytes,
                     int64_t rows) {
    // A negative count would turn into a huge size_t in memcpy.
    if (row_bytes <= 0)
        return;
    for (int64_t y = 0; y < rows; y++) {
        memcpy(dst, src, static_cast<size_t>(row_bytes));
        dst += dst_stride;
        src += src_stride;
    }
}

double round_to_multiple(double value, int modulus, int round_down) {
    if (!std::isfinite(value))
        return 0;
    double m = modulus > 0 ? modulus : 1;
    // With modulus 8, 23 gives q = 16 and a rest of 7, so 24, or 16 when rounding down; 19 leaves
    // 3 and gives 16. Truncation goes towards zero, so -23 gives -16 either way.
    double q = m * std::trunc(value / m);
    if (round_down)
        return q;
    return value - q >= m / 2 ? q + m : q;
}

}  // namespace zelk
