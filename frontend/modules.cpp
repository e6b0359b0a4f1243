/*
 * Chooses the reader and the writer for a run and opens them. The chosen module's record is copied
 * into fe_active_input or fe_active_output, and the opened handle goes back through the caller's
 * pointer. A named module or a known extension is opened directly, while other inputs are probed
 * in a fixed order until one opens. Output selection also adjusts the encoder parameters to the
 * container, so it has to run before those parameters are put to use.
 */
#include "frontend/modules.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <sys/stat.h>

#include "frontend/encode_loop.h"
#include "frontend/file.h"
#include "frontend/input/avs.h"
#include "frontend/input/ffmpeg.h"
#include "frontend/input/ffms.h"
#include "frontend/input/raw.h"
#include "frontend/input/y4m.h"
#include "frontend/log.h"
#include "frontend/output/flv.h"
#include "frontend/output/matroska.h"
#include "frontend/output/mp4.h"
#include "frontend/output/raw.h"

namespace zelk {

// Returns a pointer into name, not a copy. "a.b.mkv" gives "mkv", and a file named just "mp4"
// gives "mp4".
const char *file_extension(const char *name) {
    const char *dot = strrchr(name, '.');
    return dot ? dot + 1 : name;
}

int output_select_and_open(const char *muxer, const char *output_name, zelk_params *param, void **handle) {
    // For "-" the muxer stays "auto", which matches no container below and so ends at raw, as does
    // an unknown extension.
    if (!strcasecmp(muxer, "auto") && strcmp(output_name, "-"))
        muxer = file_extension(output_name);
    if (!strcasecmp(muxer, "mp4")) {
        fe_active_output = mp4_output;
        param->b_annexb = 0;
        param->b_repeat_headers = 0;
        param->b_dts_compress = 0;
        // The value 2 is lowered to 1 with a warning, so the run continues instead of failing.
        if (param->i_nal_hrd == 2) {
            fe_log("zelk", ZELK_LOG_WARNING, "cbr nal-hrd is not compatible with mp4\n");
            param->i_nal_hrd = 1;
        }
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

// "-" and anything whose status says so are not regular; a file that cannot be opened to
// test counts as regular.
bool input_is_regular(const char *name) {
    if (!strcmp(name, "-"))
        return false;
    struct stat st;
    // Tested before the fopen below, since opening a FIFO for reading can block until a writer
    // appears.
    if (!stat(name, &st) && !S_ISREG(st.st_mode))
        return false;
    FILE *f = fopen(name, "r");
    if (!f)
        return true;
    int r = fe_is_regular_file(f);
    fclose(f);
    return r != 0;
}

// Each probe starts from the description main made; a failed one leaves it unchanged.
bool probe(const fe_input &module, const char *name, void **handle, fe_video_info *info, const fe_input_options *opt) {
    const fe_video_info start = *info;
    // The record is replaced even when the open fails, so after a run of failed probes it holds
    // the last module tried.
    fe_active_input = module;
    if (!fe_active_input.open_file(name, handle, info, opt))
        return true;
    *info = start;
    return false;
}

}  // namespace

int input_select_and_open(const char *demuxer, const char *input_name, void **handle, fe_video_info *info,
                          const fe_input_options *opt, const char **log_name) {
    const bool automatic = !strcasecmp(demuxer, "auto");
    const char *ext = "";
    // Standard input under "auto" is treated as raw and therefore opened directly, without
    // probing.
    if (automatic)
        ext = strcmp(input_name, "-") ? file_extension(input_name) : "raw";
    // *log_name will point into the caller's strings unless a probe replaces it, so those strings
    // must outlive its use.
    const char *selector = automatic ? ext : demuxer;
    *log_name = selector;

    const fe_input *chosen = nullptr;
    if (!strcasecmp(selector, "avs") || !strcasecmp(ext, "d2v") || !strcasecmp(ext, "dga")) {
        chosen = &avs_input;
    } else if (!strcasecmp(selector, "y4m")) {
        chosen = &y4m_input;
    } else if (!strcasecmp(selector, "raw") || !strcasecmp(ext, "yuv")) {
        chosen = &raw_input;
    } else {
        // Each path through this branch returns, which is why chosen can be dereferenced after it.
        // A regular file under "auto" is tried with ffms, lavf, avs and raw, in that order; a
        // demuxer given by name gets its own probe alone.
        const bool regular = input_is_regular(input_name);
        const bool is_ffms = !strcasecmp(demuxer, "ffms"), is_lavf = !strcasecmp(demuxer, "lavf");
        if (regular && (automatic || is_ffms)) {
            if (probe(ffms_input, input_name, handle, info, opt)) {
                *log_name = "ffms";
                return 0;
            }
        }
        // A probe of a pipe consumes what it reads, so an input that cannot seek gets one
        // probe only: raw when a resolution is given, else FFmpeg.
        if (automatic && !regular && opt && opt->psz_resolution) {
            if (probe(raw_input, input_name, handle, info, opt)) {
                *log_name = "raw";
                return 0;
            }
            fe_log("zelk", ZELK_LOG_ERROR, "could not open input file `%s' via any method!\n", input_name);
            return -1;
        }
        if ((is_lavf || automatic) && probe(lavf_input, input_name, handle, info, opt)) {
            *log_name = "lavf";
            return 0;
        }
        if (automatic && regular && probe(avs_input, input_name, handle, info, opt)) {
            *log_name = "avs";
            return 0;
        }
        if (automatic && regular && probe(raw_input, input_name, handle, info, opt)) {
            *log_name = "raw";
            return 0;
        }
        if (automatic && !regular)
            fe_log("zelk", ZELK_LOG_ERROR,
                   "an input that cannot seek is probed once: FFmpeg, or raw with --input-res\n");
        fe_log("zelk", ZELK_LOG_ERROR, "could not open input file `%s' via any method!\n", input_name);
        return -1;
    }
    // There is no fallback here: if the selected module cannot open the input, selection fails.
    fe_active_input = *chosen;
    if (fe_active_input.open_file(input_name, handle, info, opt)) {
        fe_log("zelk", ZELK_LOG_ERROR, "could not open input file `%s'\n", input_name);
        return -1;
    }
    return 0;
}

}  // namespace zelk
