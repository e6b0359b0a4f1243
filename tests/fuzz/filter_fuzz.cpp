// libFuzzer target: the option texts of the filters: the split against option names, the
// typed readers, string lists, and a whole --vf chain ("name:options/...") through the
// registry on a small source, with a few frames pulled through it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "frontend/encode_loop.h"
#include "frontend/filters/filter.h"
#include "frontend/filters/options.h"

using namespace zelk;

namespace {

// Each row ends in a null, which the lookup loop below stops at. The first row fills all five
// slots, so a fifth name needs a wider array, and a new row needs a larger range for which.
const char *const kNames[][5] = {
    {"left", "top", "right", "bottom", nullptr},
    {"width", "height", "sar", "fittobox", nullptr},
    {"step", "offset1", "offset2", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Serves frames 0 to 11, matching i_num_frames in run_chain, and sets only the timestamp; the
// samples are left as they are.
int source_read(fe_picture *pic, void *, int frame) {
    if (frame >= 12)
        return -1;
    pic->i_pts = frame;
    return 0;
}
int source_close(void *) { return 0; }
const fe_input source = {nullptr, fe_picture_alloc, source_read, nullptr, fe_picture_clean, source_close};

const int kCsps[] = {FE_CSP_I420, FE_CSP_I422, FE_CSP_I444};

void run_chain(const std::string &chain, int csp, int width, int height) {
    filter_registry_init();
    // These globals still hold the chain of the previous input, so they are set afresh each time.
    fe_active_input = source;
    fe_active_filter = {};
    // Only a non-null address to serve as the handle; the source functions ignore it.
    int input = 0;
    void *handle = &input;
    fe_video_info info{};
    info.i_csp = csp;
    info.i_width = width;
    info.i_height = height;
    info.i_fps_num = 25;
    info.i_fps_den = 1;
    info.i_timebase_num = 1;
    info.i_timebase_den = 25;
    info.i_num_frames = 12;
    zelk_params param;
    zelk_params_init_defaults(&param);
    // The source goes in first. Each later filter_add gets the same handle and fe_active_filter,
    // so it can put itself in front of what is there.
    if (filter_add("source", &handle, &fe_active_filter, &info, &param, fe_filter_text(nullptr)))
        return;
    // The loop cuts the text by writing NULs into it, so it works on a copy.
    std::string copy = chain;
    char *p = copy.data();
    int status = 0;
    while (*p && !status) {
        char *item = p;
        char *slash = strchr(p, '/');
        if (slash) {
            *slash = '\0';
            p = slash + 1;
        } else {
            p += strlen(p);
        }
        // The slash has been replaced by now, so a colon of a later item is not found. "a:1,2/b"
        // gives a with "1,2", then b with an empty text.
        char *colon = strchr(item, ':');
        const char *options = "";
        if (colon) {
            *colon = '\0';
            options = colon + 1;
        }
        status = filter_add(item, &handle, &fe_active_filter, &info, &param, fe_filter_text(options));
    }
    // Filters may have changed the size, so frames are pulled only up to 65536 luma samples. The
    // product is taken in 64 bits because large sizes would overflow an int.
    if (!status && (int64_t)info.i_width * info.i_height <= 1 << 16) {
        fe_picture pic{};
        for (int frame = 0; frame < 6; frame++) {
            if (fe_active_filter.get_frame(handle, &pic, frame))
                break;
            if (fe_active_filter.release_frame)
                fe_active_filter.release_frame(handle, &pic, frame);
        }
    }
    // Also reached when an item was refused, to free the filters added before it.
    fe_active_filter.free(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int which = in.ConsumeIntegralInRange(0, 3);
    char sep = in.ConsumeIntegral<char>();
    int limit = in.ConsumeIntegralInRange(-1, 4);
    int csp = kCsps[in.ConsumeIntegralInRange(0, 2)];
    int width = 2 * in.ConsumeIntegralInRange(1, 24), height = 2 * in.ConsumeIntegralInRange(1, 24);
    std::string text = in.ConsumeRemainingBytesAsString();
    text = text.c_str();  // the readers take NUL-closed text

    char **list = options_split(text.c_str(), kNames[which]);
    if (list) {
        for (const char *const *name = kNames[which]; *name; name++) {
            const char *v = option_lookup(*name, list);
            option_get_int(v, 0);
            option_get_float(v, 0.0);
            option_get_bool(v, 0);
            string_or_default(v, "");
        }
        string_list_free(list);
    }
    option_get_int(text.c_str(), 1);
    option_get_float(text.c_str(), 1.0);
    // A NUL cannot occur inside the text, so '/' takes its place as the separator.
    string_list_free(string_split(text.c_str(), sep ? sep : '/', limit));
    run_chain(text, csp, width, height);
    return 0;
}
