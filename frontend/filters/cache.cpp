// Keeps the last W pictures of its predecessor so that frame numbers may go back inside
// that window. Pushed by select_every; takes its window size as a number.
#include <cstdlib>

#include "frontend/filters/filter.h"
#include "frontend/log.h"

namespace zelk {

namespace {

struct cache_hnd {
    fe_filter_link prev;
    int max_size;      // the window W
    int first_frame;   // frame number of the first cached picture
    fe_picture **cache;  // W slots, closed by nullptr; the cached ones first, oldest first
    int cur_size;      // cached pictures
    int eof;           // frame number at which the predecessor failed
    int b_eof;         // eof is set
};

// Moves slot 0 to the end of the list, the others up by one.
void rotate_first_to_end(fe_picture **list, int size) {
    fe_picture *first = list[0];
    for (int i = 0; i + 1 < size; i++)
        list[i] = list[i + 1];
    list[size - 1] = first;
}

void fill_cache(cache_hnd *h, int start) {
    for (int frame = start; h->cur_size < h->max_size; frame++) {
        fe_picture tmp = {};
        if (h->prev.filter.get_frame(h->prev.handle, &tmp, frame) || fe_picture_copy(h->cache[0], &tmp) ||
            h->prev.filter.release_frame(h->prev.handle, &tmp, frame)) {
            h->eof = frame;
            h->b_eof = 1;
            return;
        }
        rotate_first_to_end(h->cache, h->max_size);
        h->cur_size++;
    }
}

int cache_get_frame(void *handle, fe_picture *pic, int frame) {
    cache_hnd *h = static_cast<cache_hnd *>(handle);
    if (frame < h->first_frame) {
        fe_log("cache", ZELK_LOG_ERROR, "frame %d is before first cached frame %d \n", frame, h->first_frame);
        return -1;
    }
    int64_t end = static_cast<int64_t>(h->first_frame) + h->cur_size;
    if (frame >= end && !h->b_eof) {
        int64_t shift = frame - end + 1;
        int64_t start = static_cast<int64_t>(frame) + 1 - h->max_size;
        if (start < end)
            start = end;
        int64_t first = h->first_frame + shift;
        h->first_frame = static_cast<int>(first < start ? first : start);
        h->cur_size = h->cur_size > shift ? static_cast<int>(h->cur_size - shift) : 0;
        fill_cache(h, static_cast<int>(start));
        end = static_cast<int64_t>(h->first_frame) + h->cur_size;
    }
    if (frame >= end)
        return -1;
    // After the end of input the cached pictures are the last slots of the list.
    int64_t slot = h->b_eof ? static_cast<int64_t>(frame) - (static_cast<int64_t>(h->eof) - h->max_size)
                            : static_cast<int64_t>(frame) - h->first_frame;
    *pic = *h->cache[slot];
    return 0;
}

int cache_release_frame(void *, fe_picture *, int) {
    return 0;
}

void cache_free_slots(cache_hnd *h) {
    if (h->cache) {
        for (int i = 0; i < h->max_size && h->cache[i]; i++) {
            fe_picture_clean(h->cache[i]);
            free(h->cache[i]);
        }
        free(h->cache);
    }
    free(h);
}

void cache_free(void *handle) {
    cache_hnd *h = static_cast<cache_hnd *>(handle);
    h->prev.filter.free(h->prev.handle);
    cache_free_slots(h);
}

int cache_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *, fe_filter_arg arg) {
    if (!arg.b_number) {
        fe_log("cache", ZELK_LOG_ERROR, "the cache filter is added by other filters, not by name\n");
        return -1;
    }
    int size = arg.i_number;
    if (size <= 0)
        return 0;
    cache_hnd *h = static_cast<cache_hnd *>(calloc(1, sizeof(cache_hnd)));
    if (!h)
        return -1;
    h->max_size = size;
    h->cache = static_cast<fe_picture **>(calloc(static_cast<size_t>(size) + 1, sizeof(fe_picture *)));
    if (!h->cache) {
        free(h);
        return -1;
    }
    for (int i = 0; i < size; i++) {
        h->cache[i] = static_cast<fe_picture *>(calloc(1, sizeof(fe_picture)));
        if (!h->cache[i] || fe_picture_alloc(h->cache[i], info->i_csp, info->i_width, info->i_height)) {
            cache_free_slots(h);
            return -1;
        }
    }
    filter_push(h, &h->prev, handle, filter, &cache_filter);
    return 0;
}

}  // namespace

fe_filter cache_filter = {"cache", nullptr, cache_init, cache_get_frame, cache_release_frame, cache_free, nullptr};

}  // namespace zelk
