/*
 * Builds a pipeline from the command line and hands it to the encode loop. The output is opened
 * first, then the input, which optional timecode and thread layers wrap and filters extend, with
 * opt.input_handle standing for the outermost layer. A stream description starts from the
 * parameters, passes by pointer through these steps, and its final values go back into the
 * parameters for the encoder. A stage marker records what is open, so that a failed step can be
 * undone.
 */
#include "frontend/program.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/util.h"
#include "frontend/input/thread_input.h"
#include "frontend/input/timecode.h"
#include "frontend/log.h"
#include "frontend/modules.h"
#include "frontend/options.h"

namespace zelk {

namespace {

// The text is an argument of "%s" and not a format, so a percent sign in it prints as it stands.
int fail(const char *fmt) {
    fe_log("zelk", ZELK_LOG_ERROR, "%s", fmt);
    return -1;
}

bool filter_registered(const char *name) {
    for (fe_filter *f = filter_registry_first(); f; f = f->next)
        if (!strcasecmp(f->name, name))
            return true;
    return false;
}

// Walks "name:options/name:options/..." and adds each filter; 0 or -1.
int add_user_filters(const char *text, fe_options *opt, fe_video_info *info, zelk_params *param) {
    // The text is cut up in place, hence the copy. "a:x:y/b" gives a with options "x:y", as only
    // the first colon splits, then b with empty options. The loop ends at the first filter that
    // fails, and a trailing slash adds nothing.
    char *copy = strdup(text);
    if (!copy)
        return -1;
    int status = 0;
    char *p = copy;
    while (*p && !status) {
        char *item = p;
        char *slash = strchr(p, '/');
        if (slash) {
            *slash = '\0';
            p = slash + 1;
        } else {
            p += strlen(p);
        }
        char *colon = strchr(item, ':');
        const char *options = "";
        if (colon) {
            *colon = '\0';
            options = colon + 1;
        }
        status = filter_add(item, &opt->input_handle, &fe_active_filter, info, param, fe_filter_text(options));
    }
    free(copy);
    return status;
}

// The resize filter, when it is built; without it the stream must already be what the
// encoder takes.
int add_resize(const char *options, fe_options *opt, fe_video_info *info, zelk_params *param) {
    if (filter_registered("resize"))
        return filter_add("resize", &opt->input_handle, &fe_active_filter, info, param, fe_filter_text(options));
    // Non-null options mark the normalising pass; the final sizing pass comes with null and has to
    // be checked below.
    if (options)
        return 0;  // the normalising pass has nothing to do on the inputs of this build
    // The vertical flip flag is masked out on both sides, so a flipped picture of the right size
    // and format still passes.
    if (info->i_width != param->i_width || info->i_height != param->i_height ||
        (info->i_csp & ~ZELK_CSP_VFLIP) != (param->i_csp & ~ZELK_CSP_VFLIP)) {
        const fe_csp_entry *from = fe_csp_lookup(info->i_csp);
        const fe_csp_entry *to = fe_csp_lookup(param->i_csp);
        fe_log("zelk", ZELK_LOG_ERROR,
               "the resize filter is not available in this build: cannot convert %dx%d %s to %dx%d %s\n",
               info->i_width, info->i_height, from ? from->name : "?", param->i_width, param->i_height,
               to ? to->name : "?");
        return -1;
    }
    return 0;
}

// Without --ref, a requested level lowers the reference count until the frames fit its DPB.
void limit_ref_to_level(zelk_params *param) {
    const zelk_level_limit *l = zelk_level_limits;
    // The table ends with a level_idc of 0. A level that is not in it leaves the reference count
    // alone.
    while (l->level_idc && l->level_idc != param->i_level_idc)
        l++;
    if (!l->level_idc)
        return;
    // Sizes round up to whole macroblocks of 384 bytes (256 luma and 2 x 64 chroma samples).
    // 1920x1080 gives 120 x 68 = 8160 macroblocks or 3133440 bytes a frame, so a dpb of 12582912
    // holds 4 frames and an i_ref of 5 drops to 4. The count never goes below 1.
    const int64_t mbs = static_cast<int64_t>((param->i_height + 15) >> 4) * ((param->i_width + 15) >> 4);
    const int64_t frame_bytes = 384 * mbs;
    while (param->i_ref > 1 && param->i_ref * frame_bytes > l->dpb)
        param->i_ref--;
}

// What is open when a step fails, so that it can be closed again.
enum Stage { NOTHING_OPEN, OUTPUT_OPEN, INPUT_OPEN, CHAIN_OPEN };

// Everything up to the encode loop; 1 when a help or version text was printed.
int prepare(int argc, char **argv, zelk_params &param, fe_options &opt, Stage &stage) {
    fe_input_options input_opt;
    fe_command_line cli;
    int r = parse_command_line(argc, argv, &param, &opt, &input_opt, &cli);
    if (r)
        return r;

    if (output_select_and_open(cli.psz_muxer, cli.psz_output, &param, &opt.output_handle))
        return -1;
    // The stage moves on only after an open succeeded; program_run relies on this to close just
    // what exists.
    stage = OUTPUT_OPEN;

    // The input receives these command line values as a starting point and can replace them
    // through the pointer.
    fe_video_info info{};
    info.i_csp = param.i_csp;
    info.i_fps_num = param.i_fps_num;
    info.i_fps_den = param.i_fps_den;
    info.b_interlaced = param.b_interlaced;
    info.i_sar_width = static_cast<uint32_t>(param.vui.i_sar_width);
    info.i_sar_height = static_cast<uint32_t>(param.vui.i_sar_height);
    info.b_tff = param.b_tff;
    info.b_vfr = param.b_vfr_input;

    const char *log_name = nullptr;
    if (input_select_and_open(cli.psz_demuxer, cli.psz_input, &opt.input_handle, &info, &input_opt, &log_name))
        return -1;
    stage = INPUT_OPEN;
    fraction_reduce(&info.i_sar_width, &info.i_sar_height);
    fraction_reduce(&info.i_fps_num, &info.i_fps_den);
    fe_log(log_name, ZELK_LOG_INFO, "%dx%d%c %u:%u @ %u/%u fps (%cfr)\n", info.i_width, info.i_height,
           info.b_interlaced ? 'i' : 'p', info.i_sar_width, info.i_sar_height, info.i_fps_num, info.i_fps_den,
           info.b_vfr ? 'v' : 'c');
    // A zero rate would divide by zero further on.
    if ((cli.b_fps_given && (!param.i_fps_num || !param.i_fps_den)) || !info.i_fps_num || !info.i_fps_den) {
        fe_log("zelk", ZELK_LOG_ERROR, "invalid frame rate %u/%u\n",
               cli.b_fps_given ? param.i_fps_num : info.i_fps_num, cli.b_fps_given ? param.i_fps_den : info.i_fps_den);
        return -1;
    }

    if (cli.psz_tcfile_in) {
        if (cli.b_fps_given)
            return fail("--fps + --tcfile-in is incompatible.\n");
        if (timecode_open_file(cli.psz_tcfile_in, &opt.input_handle, &info, &input_opt))
            return fail("timecode input failed\n");
        // Switched only after the open succeeded, so the active module stays matched with the
        // handle that program_run would close.
        fe_active_input = timecode_input;
    } else if (!info.b_vfr && input_opt.psz_timebase) {
        return fail("--timebase is incompatible with cfr input\n");
    }
    // The thread layer goes outside the timecode layer. It needs a thread-safe input even when
    // asked for by option; an i_threads of 0 counts as threaded when there is more than one CPU.
    if (info.b_thread_safe &&
        (cli.b_thread_input || param.i_threads > 1 || (param.i_threads == 0 && cpu_count() > 1))) {
        if (thread_input_open_file(nullptr, &opt.input_handle, &info, nullptr)) {
            fprintf(stderr, "zelk [error]: threaded input failed\n");
            return -1;
        }
        fe_active_input = thread_input;
    }

    // The command line's aspect ratio wins only when both halves are set; otherwise the input's
    // stays.
    if (param.vui.i_sar_width && param.vui.i_sar_height) {
        info.i_sar_width = static_cast<uint32_t>(param.vui.i_sar_width);
        info.i_sar_height = static_cast<uint32_t>(param.vui.i_sar_height);
    }
    if (cli.b_fps_given) {
        info.i_fps_num = param.i_fps_num;
        info.i_fps_den = param.i_fps_den;
    }
    // At a constant rate one tick is one frame: 30000/1001 fps gives a time base of 1001/30000.
    // This has to follow the --fps override, whose rate it copies.
    if (!info.b_vfr) {
        info.i_timebase_num = info.i_fps_den;
        info.i_timebase_den = info.i_fps_num;
    }
    if (!cli.psz_tcfile_in && input_opt.psz_timebase) {
        uint64_t num = info.i_timebase_num, den = 0;
        int n = sscanf(input_opt.psz_timebase, "%" SCNu64 "/%" SCNu64, &num, &den);
        if (n < 1) {
            fe_log("zelk", ZELK_LOG_ERROR, "invalid argument: timebase = %s\n", input_opt.psz_timebase);
            return -1;
        }
        // A lone number is the denominator, but sscanf put it in num. It is parsed again into den,
        // and num returns to the input's value: "90000" on a 1/1000 time base means 1/90000.
        if (n == 1) {
            num = info.i_timebase_num;
            den = strtoull(input_opt.psz_timebase, nullptr, 10);
        }
        if (num > UINT32_MAX || den > UINT32_MAX)
            return fail("timebase you specified exceeds H.264 maximum\n");
        if (!num || !den) {
            fe_log("zelk", ZELK_LOG_ERROR, "invalid argument: timebase = %s\n", input_opt.psz_timebase);
            return -1;
        }
        // New ticks per old tick, so it must be computed before the old time base is overwritten.
        // From 1/1000 to 1/90000 the scale is 90 * 1 = 90.
        opt.pts_scale = (static_cast<double>(den) / info.i_timebase_den) *
                        (static_cast<double>(info.i_timebase_num) / static_cast<double>(num));
        info.i_timebase_num = static_cast<uint32_t>(num);
        info.i_timebase_den = static_cast<uint32_t>(den);
        info.b_vfr = 1;
    }
    if (cli.b_interlace_given) {
        info.b_interlaced = param.b_interlaced;
        info.b_tff = param.b_tff;
    }

    filter_registry_init();
    fe_active_filter = {};
    // The source filter takes over the input handle. Once it succeeds, cleanup goes through the
    // chain's free and no longer through the input's close_file.
    if (filter_add("source", &opt.input_handle, &fe_active_filter, &info, &param, fe_filter_text(nullptr)))
        return -1;
    stage = CHAIN_OPEN;
    if (add_resize("normcsp", &opt, &info, &param) ||
        filter_add("fix_vfr_pts", &opt.input_handle, &fe_active_filter, &info, &param, fe_filter_text(nullptr)))
        return -1;
    if (cli.psz_vf && add_user_filters(cli.psz_vf, &opt, &info, &param))
        return -1;
    // Taken after the user filters, so that the default size is what the chain delivers at this
    // point.
    if (!param.i_width && !param.i_height) {
        param.i_width = info.i_width;
        param.i_height = info.i_height;
    }
    int low = info.i_csp & ZELK_CSP_MASK;
    // Other formats fall back to I420; the add_resize call below then has to convert the pictures
    // or reject them.
    param.i_csp = (low >= 1 && low <= 3) ? info.i_csp : ZELK_CSP_I420;
    if (add_resize(nullptr, &opt, &info, &param))
        return -1;

    // Read back only now, since the layers and filters were given info by pointer and may have
    // changed it.
    param.i_fps_num = info.i_fps_num;
    param.i_fps_den = info.i_fps_den;
    param.b_vfr_input = info.b_vfr;
    param.i_timebase_num = info.i_timebase_num;
    param.i_timebase_den = info.i_timebase_den;
    param.vui.i_sar_width = static_cast<int32_t>(info.i_sar_width);
    param.vui.i_sar_height = static_cast<int32_t>(info.i_sar_height);
    int available = info.i_num_frames - opt.i_first_frame;
    if (available < 0)
        available = 0;
    // The request survives if it is below what is available, or if nothing is known to be
    // available. With 300 frames and a start at 100, a request of 50 stays and one of 250 becomes
    // 200; no request also gives 200.
    if (!(param.i_frame_count > 0 && (available == 0 || param.i_frame_count < available)))
        param.i_frame_count = available;
    info.i_num_frames = param.i_frame_count;
    if (!cli.b_interlace_given && info.b_interlaced) {
        char a = info.b_tff ? 't' : 'b', b = info.b_tff ? 'b' : 't';
        fe_log("zelk", ZELK_LOG_WARNING,
               "input appears to be interlaced, enabling %cff interlaced mode.\n"
               "                If you want otherwise, use --no-interlaced or --%cff\n",
               a, b);
        param.b_interlaced = 1;
        param.b_tff = info.b_tff ? 1 : 0;
    }
    // Needs the final width and height, so it comes after the filter chain is complete.
    if (!cli.b_ref_given)
        limit_ref_to_level(&param);

    return 0;
}

}  // namespace

int program_run(int argc, char **argv, const fe_encoder_api *api) {
    zelk_params param;
    fe_options opt{};
    Stage stage = NOTHING_OPEN;
    int r = prepare(argc, argv, param, opt, stage);
    // A positive result comes only from parsing, before a module was opened, so there is nothing
    // to close.
    if (r > 0)
        return 0;
    if (r < 0) {
        // The process ends; still close what is open, in the loop's order.
        if (opt.qp_file)
            fclose(opt.qp_file);
        if (opt.timecode_out)
            fclose(opt.timecode_out);
        if (stage == CHAIN_OPEN)
            fe_active_filter.free(opt.input_handle);
        else if (stage == INPUT_OPEN)
            fe_active_input.close_file(opt.input_handle);
        // Relies on the order of the Stage values: the output is open in each stage from
        // OUTPUT_OPEN on.
        if (stage >= OUTPUT_OPEN)
            fe_active_output.close_file(opt.output_handle, -1, -1);
        return -1;
    }
    // Installed after the setup, so an interrupt during prepare still has its previous effect.
    signal(SIGINT, on_sigint);
    return encode_loop(api, &param, &opt);
}

}  // namespace zelk
