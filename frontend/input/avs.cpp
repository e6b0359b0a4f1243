// Avisynth input: the library is loaded by name, its functions looked up by name, and frames
// are handed out pointing into Avisynth's frame buffers.
#include "frontend/input/avs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>

#include "frontend/file.h"
#include "frontend/input/avisynth_api.h"
#include "frontend/log.h"

namespace zelk {

// Serves Avisynth scripts, and media files that Avisynth can load, as an input through this table
// of functions. Opening loads the library, fills a handle with its functions, creates a script
// environment and ends with one clip whose properties go to the caller. Reading then points a
// picture's planes into a frame Avisynth owns, so each frame read must be released before its
// picture is cleaned, and before the handle is closed. The handle carries the state shared by
// these calls.
const fe_input avs_input = {avs_input_open_file,     avs_input_picture_alloc, avs_input_read_frame,
                            avs_input_release_frame, avs_input_picture_clean, avs_input_close_file};

namespace {

// Read at each open, so a change affects only later opens.
const char *library_name = "libavisynth.so";

// Comes zeroed from calloc, so a null member means not obtained yet; the cleanup relies on this
// after a partly finished open.
struct avs_hnd {
    avs_clip *clip;
    avs_script_environment *env;
    void *library;
    int frames;
    avs_clip_get_error_func clip_get_error;
    avs_create_script_environment_func create_script_environment;
    avs_delete_script_environment_func delete_script_environment;
    avs_get_frame_func get_frame;
    avs_get_video_info_func get_video_info;
    avs_function_exists_func function_exists;
    avs_invoke_func invoke;
    avs_release_clip_func release_clip;
    avs_release_value_func release_value;
    avs_release_video_frame_func release_video_frame;
    avs_take_clip_func take_clip;
};

// Returns false when the symbol is missing, which lets the caller chain lookups with && and stop
// at the first gap.
template <typename F>
bool look_up(void *library, const char *name, F *out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

// On failure the library is already closed and its pointer cleared, so the caller has only the
// handle's memory to free.
int load_library(avs_hnd *h) {
    h->library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (!h->library)
        return -1;
    bool ok = look_up(h->library, "avs_clip_get_error", &h->clip_get_error) &&
              look_up(h->library, "avs_create_script_environment", &h->create_script_environment);
    // The result is not added to ok, so a library without this function still loads; close_handle
    // then skips deleting the environment.
    look_up(h->library, "avs_delete_script_environment", &h->delete_script_environment);
    ok = ok && look_up(h->library, "avs_get_frame", &h->get_frame) &&
         look_up(h->library, "avs_get_video_info", &h->get_video_info) &&
         look_up(h->library, "avs_function_exists", &h->function_exists) &&
         look_up(h->library, "avs_invoke", &h->invoke) && look_up(h->library, "avs_release_clip", &h->release_clip) &&
         look_up(h->library, "avs_release_value", &h->release_value) &&
         look_up(h->library, "avs_release_video_frame", &h->release_video_frame) &&
         look_up(h->library, "avs_take_clip", &h->take_clip);
    if (!ok) {
        dlclose(h->library);
        h->library = nullptr;
        return -1;
    }
    return 0;
}

// The text is borrowed, not copied, so s must stay alive for as long as the value is used.
avs_value text_value(const char *s) {
    avs_value v{};
    v.type = 's';
    v.d.string = s;
    return v;
}

avs_value bool_value(bool b) {
    avs_value v{};
    v.type = 'b';
    v.d.boolean = b;
    return v;
}

// The three packed tests run before the switch and need all of their bits set. The switch compares
// only the masked bits, so 0xA0000008 becomes 0xA0000000 and gives I420. An unmatched type gives
// 0.
int csp_of_pixel_type(int32_t type) {
    const uint32_t t = static_cast<uint32_t>(type);
    if ((t & 0x50000002u) == 0x50000002u)
        return FE_CSP_BGRA | ZELK_CSP_VFLIP;
    if ((t & 0x50000001u) == 0x50000001u)
        return FE_CSP_BGR | ZELK_CSP_VFLIP;
    if ((t & 0x60000004u) == 0x60000004u)
        return FE_CSP_OTHER | 1;  // yuyv422
    switch (t & 0xF0070707u) {
    case 0xA0000303u:
        return FE_CSP_I444;
    case 0xA0000300u:
        return FE_CSP_I422;
    case 0xA0000000u:
        return FE_CSP_I420;
    case 0xA0000301u:
        return FE_CSP_OTHER | 7;  // yuv411p
    case 0xE0000000u:
        return FE_CSP_OTHER | 8;  // gray
    default:
        return 0;
    }
}

// Closes what the handle holds; for failed opens too.
void close_handle(avs_hnd *h) {
    // The order matters: the clip goes before the environment it came from, and the library last,
    // because the release functions are code inside it.
    if (h->clip && h->release_clip)
        h->release_clip(h->clip);
    if (h->env && h->delete_script_environment)
        h->delete_script_environment(h->env);
    if (h->library)
        dlclose(h->library);
    free(h);
}

// Releases the pending value while the library is still loaded, then the rest. Pass null when no
// value is held.
int fail_open(avs_hnd *h, avs_value *result) {
    if (result && h->release_value)
        h->release_value(*result);
    close_handle(h);
    return -1;
}

}  // namespace

// Keeps the pointer itself, so the string must outlive later opens; null restores the default
// name.
void avs_input_set_library(const char *name) { library_name = name ? name : "libavisynth.so"; }

// Returns 0 with *handle set, or -1 with it null. The interlacing fields of info are written only
// for field-based clips and otherwise keep the caller's values.
int avs_input_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *) {
    *handle = nullptr;
    // Opened only to check the file; Avisynth later gets the name and opens it itself.
    FILE *f = fopen(name, "r");
    if (!f)
        return -1;
    int regular = fe_is_regular_file(f);
    fclose(f);
    if (!regular) {
        fe_log("avs", ZELK_LOG_ERROR, "AVS input is incompatible with non-regular file `%s'\n", name);
        return -1;
    }
    avs_hnd *h = static_cast<avs_hnd *>(calloc(1, sizeof(avs_hnd)));
    if (!h)
        return -1;
    if (load_library(h)) {
        fe_log("avs", ZELK_LOG_ERROR, "failed to load avisynth\n");
        free(h);
        return -1;
    }
    h->env = h->create_script_environment(2);
    if (!h->env) {
        fe_log("avs", ZELK_LOG_ERROR, "failed to initiate avisynth\n");
        return fail_open(h, nullptr);
    }
    const char *dot = strrchr(name, '.');
    // Without a dot the whole name is compared, so a file called just "avs" counts as a script.
    const char *ext = dot ? dot + 1 : name;
    avs_value result{};
    if (!strcasecmp(ext, "avs")) {
        result = h->invoke(h->env, "Import", text_value(name), nullptr);
        if (result.type == 'e') {
            // The message belongs to the value, so it is logged before fail_open releases it.
            fe_log("avs", ZELK_LOG_ERROR, "%s\n", result.d.string ? result.d.string : "");
            return fail_open(h, &result);
        }
        avs_value mode_value = h->invoke(h->env, "GetMTMode", bool_value(false), nullptr);
        // An error or any other non-integer answer counts as mode 0, which leaves the script's
        // result as it is.
        int mode = mode_value.type == 'i' ? mode_value.d.integer : 0;
        h->release_value(mode_value);
        if (mode >= 1 && mode <= 4) {
            avs_value distributed = h->invoke(h->env, "Distributor", result, nullptr);
            h->release_value(result);
            result = distributed;
        }
    } else {
        const char *own = !strcasecmp(ext, "avi") ? "AVISource"
                          : !strcasecmp(ext, "d2v") ? "MPEG2Source"
                          : !strcasecmp(ext, "dga") ? "AVCSource"
                                                    : nullptr;
        // The filter specific to the extension comes first, then the general ones. For "a.d2v" the
        // order is MPEG2Source, FFmpegSource2, DSS2, DirectShowSource; for "a.mkv" the first entry
        // is null and skipped.
        const char *functions[] = {own, "FFmpegSource2", "DSS2", "DirectShowSource"};
        bool opened = false;
        for (const char *fn : functions) {
            if (!fn)
                continue;
            fe_log("avs", ZELK_LOG_INFO, "trying %s... ", fn);
            if (!h->function_exists(h->env, fn)) {
                fe_log_raw(ZELK_LOG_INFO, "not found\n");
                continue;
            }
            if (!strncasecmp(fn, "FFmpegSource", 12)) {
                fe_log_raw(ZELK_LOG_INFO, "indexing... ");
                // The progress line has no newline yet, so it is flushed before a call that may
                // take long.
                fflush(stderr);
            }
            result = h->invoke(h->env, fn, text_value(name), nullptr);
            // Anything but an error ends the search; whether it is a clip is checked after the
            // loop.
            if (result.type != 'e') {
                fe_log_raw(ZELK_LOG_INFO, "succeeded\n");
                opened = true;
                break;
            }
            fe_log_raw(ZELK_LOG_INFO, "failed\n");
            h->release_value(result);
            result = {};
        }
        if (!opened) {
            fe_log("avs", ZELK_LOG_ERROR, "unable to find source filter to open `%s'\n", name);
            return fail_open(h, nullptr);
        }
    }
    if (result.type != 'c') {
        fe_log("avs", ZELK_LOG_ERROR, "`%s' didn't return a video clip\n", name);
        return fail_open(h, &result);
    }
    // The clip is held apart from result, and each needs its own release.
    h->clip = h->take_clip(result, h->env);
    const avs_video_info *vi = h->get_video_info(h->clip);
    if (!vi || !vi->width) {
        fe_log("avs", ZELK_LOG_ERROR, "`%s' has no video data\n", name);
        return fail_open(h, &result);
    }
    if (vi->image_type & 4) {
        fe_log("avs", ZELK_LOG_WARNING, "detected fieldbased (separated) input, weaving to frames\n");
        avs_value woven = h->invoke(h->env, "Weave", result, nullptr);
        if (woven.type == 'e') {
            fe_log("avs", ZELK_LOG_ERROR, "couldn't weave fields into frames\n");
            h->release_value(woven);
            return fail_open(h, &result);
        }
        // Both the old clip and the old value are replaced, so from here a failure releases only
        // the woven ones. The video info is fetched again because the earlier pointer came from
        // the released clip.
        h->release_clip(h->clip);
        h->clip = h->take_clip(woven, h->env);
        h->release_value(result);
        result = woven;
        vi = h->get_video_info(h->clip);
        if (!vi || !vi->width) {
            fe_log("avs", ZELK_LOG_ERROR, "`%s' has no video data\n", name);
            return fail_open(h, &result);
        }
        info->b_interlaced = 1;
        info->b_tff = (vi->image_type & 2) ? 1 : 0;
    }
    // The handle's clip stays held, so vi can still be read below.
    h->release_value(result);
    info->i_width = vi->width;
    info->i_height = vi->height;
    info->i_fps_num = vi->fps_numerator;
    info->i_fps_den = vi->fps_denominator;
    info->i_num_frames = vi->num_frames;
    h->frames = vi->num_frames;
    info->b_thread_safe = 1;
    info->i_csp = csp_of_pixel_type(vi->pixel_type);
    info->b_vfr = 0;
    *handle = h;
    return 0;
}

int avs_input_picture_alloc(fe_picture *pic, int csp, int width, int height) {
    fe_picture_alloc(pic, 0, width, height);
    pic->i_csp = csp;
    const fe_csp_entry *row = fe_csp_lookup(csp);
    // Formats without a table row have one plane, except FE_CSP_OTHER | 7, which has three. The
    // flip flag is masked off first so that it can't affect the comparison.
    pic->i_planes = row ? row->i_planes : (csp & ~ZELK_CSP_VFLIP) == (FE_CSP_OTHER | 7) ? 3 : 1;
    return 0;
}

// Returns -1 at the end of the clip as well as on errors: with 100 frames, n = 99 is the last one
// read. The planes stay valid only until the frame is released.
int avs_input_read_frame(fe_picture *pic, void *handle, int n) {
    avs_hnd *h = static_cast<avs_hnd *>(handle);
    if (n >= h->frames)
        return -1;
    avs_video_frame *frame = h->get_frame(h->clip, n);
    pic->opaque = frame;
    // Asked after each fetch, since an error may be reported even when a frame came back; that
    // frame is then released here.
    const char *err = h->clip_get_error(h->clip);
    if (err || !frame) {
        if (frame)
            h->release_video_frame(frame);
        // Cleared so that a later avs_input_release_frame doesn't release the same frame twice.
        pic->opaque = nullptr;
        fe_log("avs", ZELK_LOG_ERROR, "%s occurred while reading frame %d\n", err ? err : "an error", n);
        return -1;
    }
    // Offsets count from the start of the shared buffer, and planes 1 and 2 use the same pitch.
    // The limit of 3 matches the offsets a frame record has.
    for (int i = 0; i < pic->i_planes && i < 3; i++) {
        const int offset = i == 0 ? frame->offset : i == 1 ? frame->offset_u : frame->offset_v;
        pic->plane[i] = frame->vfb->data + offset;
        pic->i_stride[i] = i == 0 ? frame->pitch : frame->pitch_uv;
    }
    return 0;
}

// Does nothing for a picture without a frame, so repeated calls are harmless. The plane pointers
// are not cleared and must not be used afterwards.
int avs_input_release_frame(fe_picture *pic, void *handle) {
    avs_hnd *h = static_cast<avs_hnd *>(handle);
    if (pic->opaque)
        h->release_video_frame(static_cast<avs_video_frame *>(pic->opaque));
    pic->opaque = nullptr;
    return 0;
}

// Wipes opaque too, so a frame still held at this point could no longer be released.
int avs_input_picture_clean(fe_picture *pic) {
    memset(pic, 0, sizeof(*pic));
    return 0;
}

// Accepts null, which is what a failed open leaves in the handle.
int avs_input_close_file(void *handle) {
    if (handle)
        close_handle(static_cast<avs_hnd *>(handle));
    return 0;
}

}  // namespace zelk
