// Video filters: the filter record, the registry, the chain push and the picture helpers
// that filters share.
#pragma once
#include <cstdint>

#include "frontend/input/input.h"
#include "frontend/input/picture.h"
#include "zelk.h"

namespace zelk {

// The option argument of init: an option text for every filter but "cache", which takes
// its window size as a number. filter_add passes it on unchanged.
struct fe_filter_arg {
    const char *text;  // option text; nullptr = no option text at all
    int32_t i_number;  // the number, when b_number is set
    int32_t b_number;  // the argument is i_number, not a text
};
inline fe_filter_arg fe_filter_text(const char *text) { return {text, 0, 0}; }
inline fe_filter_arg fe_filter_number(int32_t number) { return {nullptr, number, 1}; }

// One filter kind: a record per kind; the chain keeps copies.
struct fe_filter {
    const char *name;  // as given on the command line
    // Prints the filter's help lines; a non-zero level adds the long description. May be nullptr.
    void (*help)(int level);
    // Pushes the filter onto the chain (see filter_push) when it has work to do, changing the
    // video information to describe its output; 0 or -1. A filter with nothing to do returns
    // 0 and leaves handle, record and video information untouched.
    int (*init)(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *param, fe_filter_arg arg);
    // Fills the picture with output frame n; 0, or non-zero on failure or end of input. The
    // planes may belong to any filter below and stay valid until release_frame of n.
    int (*get_frame)(void *handle, fe_picture *pic, int frame);
    // Gives frame n back; called once after each get_frame, before the next one.
    int (*release_frame)(void *handle, fe_picture *pic, int frame);
    // Frees the predecessor first, then the instance; the last free closes the input.
    void (*free)(void *handle);
    fe_filter *next;  // next record of the registry
};

// The start of every instance but the source's: the predecessor's handle and a copy of its
// record.
struct fe_filter_link {
    void *handle;
    fe_filter filter;
};

// Makes the instance the new head: its link saves the caller's head handle and record, the
// head handle becomes the instance and the head record a copy of own.
void filter_push(void *instance, fe_filter_link *link, void **handle, fe_filter *head, const fe_filter *own);

// Records of the filter kinds, in registry order. Only the filters that are built are
// registered (filters/filter.cpp lists them).
extern fe_filter source_filter;
extern fe_filter cache_filter;
extern fe_filter crop_filter;
extern fe_filter fix_vfr_pts_filter;
extern fe_filter resize_filter;
extern fe_filter select_every_filter;

// Links the registry: "source", "cache", "crop", "fix_vfr_pts", "resize", "select_every"
// (those that are built). Calling it again gives the same list.
void filter_registry_init();
// Links the given records as the registry, in this order (also used by tests).
void filter_registry_set(fe_filter *const *records, int count);
// The first record of the registry, nullptr when it is empty.
fe_filter *filter_registry_first();

// Calls init of the first registered filter whose name equals name ignoring case, with the
// other arguments unchanged; 0 when init returned 0, else -1. An unknown name is reported
// ("invalid filter `%s'") under "zelk" and gives -1.
int filter_add(const char *name, void **handle, fe_filter *head, fe_video_info *info, zelk_params *param,
               fe_filter_arg arg);

// Calls help (level) of every registered filter that has one, in registry order.
void filters_print_help(int level);

// Copies pts, duration, opaque and the pixels of every plane from src to dst, which must
// share colour space and size; 0, or -1 with a message under "zelk".
int fe_picture_copy(fe_picture *dst, const fe_picture *src);

// Copies rows of row_bytes bytes, advancing each pointer by its own stride.
void plane_copy_rows(uint8_t *dst, int dst_stride, const uint8_t *src, int src_stride, int64_t row_bytes,
                     int64_t rows);

// q = modulus x trunc(value / modulus); rounding down gives q, otherwise q + modulus when
// value - q is at least modulus / 2, else q. A whole number; a modulus below 1 counts as 1
// and a value that is not finite gives 0.
double round_to_multiple(double value, int modulus, int round_down);

}  // namespace zelk
