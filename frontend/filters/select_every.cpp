// Applies a selection pattern: of every step input frames, the ones at the given offsets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/util.h"
#include "frontend/filters/filter.h"
#include "frontend/filters/options.h"
#include "frontend/log.h"

namespace zelk {

namespace {

// Upper limit on offsets, not on the step; the offset array is allocated at this size before
// parsing.
constexpr int MAX_PATTERN = 100;

// One selection step. It owns the offsets array, which has pattern_len used entries, each from 0
// to step_size - 1.
struct select_every_hnd {
    fe_filter_link prev;
    int *offsets;
    int pattern_len;
    int step_size;
    int b_vfr;
    // Timestamp of the next delivered frame under variable frame rate; starts at 0.
    int64_t pts;
};

void select_every_help(int level) {
    printf("      select_every:step,offset1[,...]\n");
    if (level)
        printf("            apply a selection pattern to input frames\n"
               "            step: the number of frames in the pattern\n"
               "            offsets: the offset into the step to select a frame\n"
               "            see: the SelectEvery function of Avisynth\n");
}

// The predecessor's frame for output frame n (64-bit: may lie beyond the frame numbers).
int64_t source_frame(const select_every_hnd *h, int frame) {
    // Whole patterns advance by the step, and the remainder picks the offset. With step 4 and
    // offsets 0,1, output frame 5 is 2 * 4 + 1 = 9. The pattern is not empty because
    // select_every_init refuses that.
    return static_cast<int64_t>(frame / h->pattern_len) * h->step_size + h->offsets[frame % h->pattern_len];
}

int select_every_get_frame(void *handle, fe_picture *pic, int frame) {
    select_every_hnd *h = static_cast<select_every_hnd *>(handle);
    // A negative frame is caught before the mapping, since its remainder would index in front of
    // the array.
    int64_t in = frame >= 0 ? source_frame(h, frame) : -1;
    if (in < 0 || in > INT32_MAX)
        return -1;
    if (h->prev.filter.get_frame(h->prev.handle, pic, static_cast<int>(in)))
        return -1;
    // Source timestamps would repeat or run backwards with repeated or reordered offsets, so new
    // ones are built by adding up durations. This relies on output frames being fetched once and
    // in order.
    if (h->b_vfr) {
        pic->i_pts = h->pts;
        h->pts += pic->i_duration;
    }
    return 0;
}

int select_every_release_frame(void *handle, fe_picture *pic, int frame) {
    select_every_hnd *h = static_cast<select_every_hnd *>(handle);
    // Uses the same mapping as the fetch, so the predecessor releases the frame number it
    // delivered.
    int64_t in = frame >= 0 ? source_frame(h, frame) : -1;
    if (in < 0 || in > INT32_MAX)
        return -1;
    return h->prev.filter.release_frame(h->prev.handle, pic, static_cast<int>(in));
}

void select_every_free(void *handle) {
    select_every_hnd *h = static_cast<select_every_hnd *>(handle);
    // The chain below goes first, then the array and the handle that this step owns.
    h->prev.filter.free(h->prev.handle);
    free(h->offsets);
    free(h);
}

// Frames a backward jump inside the pattern needs to find again.
int cache_window(const int *offsets, int count, int step) {
    // Scans from the last offset to the first, keeping the smallest later offset in min. For 2,0,1
    // the last pass gives 2 - 0 + 1 = 3 frames; strictly rising offsets give 0. The scan stops at
    // step, the largest possible distance.
    int window = 0;
    int min = step;
    for (int i = count - 1; i >= 0 && window < step; i--) {
        if (i < count - 1 && offsets[i] - min + 1 > window)
            window = offsets[i] - min + 1;
        if (offsets[i] < min)
            min = offsets[i];
    }
    return window;
}

// num/den becomes (num x num_mul)/(den x den_mul), reduced; -1 when it does not fit 32 bits.
int scale_fraction(uint32_t *num, uint32_t *den, uint32_t num_mul, uint32_t den_mul) {
    // The product of two 32-bit numbers fits 64 bits, so the range check can wait until after the
    // reduction. 25/1 with multipliers 2 and 4 becomes 50/4, then 25/2. On failure the caller's
    // values stay untouched.
    uint64_t n = static_cast<uint64_t>(*num) * num_mul;
    uint64_t d = static_cast<uint64_t>(*den) * den_mul;
    fraction_reduce64(&n, &d);
    if (n > UINT32_MAX || d > UINT32_MAX)
        return -1;
    *num = static_cast<uint32_t>(n);
    *den = static_cast<uint32_t>(d);
    return 0;
}

// Frames the filter delivers from total input frames: every output frame up to the first
// whose source frame lies past the end; 0 (unknown) stays 0.
int32_t delivered_frames(int32_t total, const int *offsets, int count, int step) {
    if (total <= 0)
        return 0;
    // Complete patterns first, then the leftover. For 10 frames, step 4 and offsets 0,1 that is 2
    // * 2 = 4, plus 2 because frames 8 and 9 exist.
    int64_t whole = total / step;
    int64_t n = whole * count;
    for (int j = 0; j < count && whole * step + offsets[j] < total; j++)
        n++;
    // Repeated offsets can deliver more frames than come in, so the count is capped.
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

int select_every_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *param,
                      fe_filter_arg arg) {
    // strtok_r writes into its text, so it works on a copy. A missing argument yields no tokens
    // and ends in the "no step size" error.
    char *text = arg.text ? strdup(arg.text) : nullptr;
    if (arg.text && !text)
        return -1;
    int *offsets = static_cast<int *>(calloc(MAX_PATTERN, sizeof(int)));
    if (!offsets) {
        free(text);
        return -1;
    }
    int step = 0, count = 0;
    int fail = 0;
    char *save = nullptr;
    for (char *tok = text ? strtok_r(text, ",", &save) : nullptr; tok && !fail; tok = strtok_r(nullptr, ",", &save)) {
        // A step of 0 means that none has been read yet, so the first item is the step and later
        // ones are offsets.
        if (!step) {
            step = option_get_int(tok, -1);
            if (step <= 0) {
                fe_log("select_every", ZELK_LOG_ERROR, "invalid step `%s'\n", tok);
                fail = 1;
            }
            continue;
        }
        int offset = option_get_int(tok, -1);
        // Keeping offsets below the step confines each pattern to its own group of input frames;
        // cache_window depends on that bound too.
        if (offset < 0 || offset >= step) {
            fe_log("select_every", ZELK_LOG_ERROR, "invalid offset `%s'\n", tok);
            fail = 1;
        } else if (count == MAX_PATTERN) {
            fe_log("select_every", ZELK_LOG_ERROR, "max pattern size %d reached\n", MAX_PATTERN);
            fail = 1;
        } else {
            offsets[count++] = offset;
        }
    }
    free(text);
    if (!fail && !step) {
        fe_log("select_every", ZELK_LOG_ERROR, "no step size provided\n");
        fail = 1;
    }
    if (!fail && !count) {
        fe_log("select_every", ZELK_LOG_ERROR, "no offsets supplied\n");
        fail = 1;
    }
    if (fail) {
        free(offsets);
        return -1;
    }
    // Changes go to a copy, so a failure leaves the caller's info as it was and the cache added
    // below still gets the input's properties.
    fe_video_info out = *info;
    out.i_num_frames = delivered_frames(info->i_num_frames, offsets, count, step);
    // Selecting 1 of 2 frames turns 50/1 fps into 25/1. With variable frame rate the timebase
    // grows by the inverse, 1/50 to 1/25, because the summed durations cover half as many ticks.
    if (step != count) {
        int bad = scale_fraction(&out.i_fps_num, &out.i_fps_den, count, step);
        if (!bad && info->b_vfr)
            bad = scale_fraction(&out.i_timebase_num, &out.i_timebase_den, step, count);
        if (bad) {
            fe_log("select_every", ZELK_LOG_ERROR, "frame rate or timebase out of range\n");
            free(offsets);
            return -1;
        }
    }
    select_every_hnd *h = static_cast<select_every_hnd *>(calloc(1, sizeof(select_every_hnd)));
    // The cache must go in before this filter so that it becomes its predecessor: the source
    // delivers a frame once and in rising order, and backward offsets need older frames again.
    if (!h || filter_add("cache", handle, filter, info, param, fe_filter_number(cache_window(offsets, count, step)))) {
        free(h);
        free(offsets);
        return -1;
    }
    *info = out;
    // The handle takes over the array here; up to this point the error paths free it themselves.
    h->offsets = offsets;
    h->pattern_len = count;
    h->step_size = step;
    h->b_vfr = info->b_vfr;
    filter_push(h, &h->prev, handle, filter, &select_every_filter);
    return 0;
}

}  // namespace

// The callback order must match the fields of fe_filter, as the initialiser has no names.
fe_filter select_every_filter = {"select_every", select_every_help, select_every_init, select_every_get_frame,
                                 select_every_release_frame, select_every_free, nullptr};

}  // namespace zelk
