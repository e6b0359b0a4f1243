#include "frontend/modules.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "frontend/encode_loop.h"
#include "frontend/input/raw.h"
#include "frontend/input/y4m.h"
#include "frontend/log.h"
#include "frontend/output/flv.h"
#include "frontend/output/matroska.h"
#include "frontend/output/raw.h"

namespace zelk {

const char *file_extension(const char *name) {
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

int output_select_and_open(const char *muxer, const char *output_name, zelk_params *param, void **handle) {
    if (!strcasecmp(muxer, "auto") && strcmp(output_name, "-"))
        muxer = file_extension(output_name);
    if (!strcasecmp(muxer, "mp4")) {
        fe_log("zelk", ZELK_LOG_ERROR, "MP4 output is not available in this build\n");
        return -1;
    } else if (!strcasecmp(muxer, "mkv")) {
        fe_active_output = mkv_output;
        param->b_annexb = 0;
        param->b_repeat_headers = 0;
        param->b_dts_compress = 0;
    } else if (!strcasecmp(muxer, "flv")) {
        fe_active_output = flv_output;
        param->b_annexb = 0;
        param->b_repeat_headers = 0;
        param->b_dts_compress = 1;
    } else {
        fe_active_output = raw_output;
    }
    if (fe_active_output.open_file(output_name, handle)) {
        fe_log("zelk", ZELK_LOG_ERROR, "could not open output file `%s'\n", output_name);
        return -1;
    }
    return 0;
}

namespace {

// Inputs of later builds: naming one, or an automatic choice that needs one, is refused.
int not_available(const char *what) {
    fe_log("zelk", ZELK_LOG_ERROR, "%s input is not available in this build\n", what);
    return -1;
}

}  // namespace

int input_select_and_open(const char *demuxer, const char *input_name, void **handle, fe_video_info *info,
                          const fe_input_options *opt, const char **log_name) {
    const bool automatic = !strcasecmp(demuxer, "auto");
    const char *ext = "";
    if (automatic)
        ext = strcmp(input_name, "-") ? file_extension(input_name) : "raw";
    const char *selector = automatic ? ext : demuxer;
    *log_name = selector;

    const fe_input *chosen = nullptr;
    if (!strcasecmp(selector, "avs") || !strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga")) {
        return not_available("Avisynth");
    } else if (!strcasecmp(selector, "y4m")) {
        chosen = &y4m_input;
    } else if (!strcasecmp(selector, "raw") || !strcasecmp(ext, "yuv")) {
        chosen = &raw_input;
    } else {
        // Probing: FFMS2, FFmpeg and Avisynth are not part of this build, so a probe of
        // theirs never succeeds; only the raw probe of an automatic choice remains.
        if (!strcasecmp(demuxer, "ffms"))
            return not_available("FFMS2");
        if (!strcasecmp(demuxer, "lavf"))
            return not_available("FFmpeg");
        fe_active_input = raw_input;
        if (!fe_active_input.open_file(input_name, handle, info, opt)) {
            *log_name = "raw";
            return 0;
        }
        fe_log("zelk", ZELK_LOG_ERROR,
               "FFMS2, FFmpeg and Avisynth inputs are not available in this build; raw input failed\n");
        fe_log("zelk", ZELK_LOG_ERROR, "could not open input file `%s' via any method!\n", input_name);
        return -1;
    }
    fe_active_input = *chosen;
    if (fe_active_input.open_file(input_name, handle, info, opt)) {
        fe_log("zelk", ZELK_LOG_ERROR, "could not open input file `%s'\n", input_name);
        return -1;
    }
    return 0;
}

}  // namespace zelk
