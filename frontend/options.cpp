/*
 * Turns the command line into encoder parameters, front-end options, input options and a record of
 * the remaining choices. The arguments are scanned twice: the first scan finds the preset and
 * tune, which are applied as a base, and the second applies the other options on top in the order
 * given. Options the front end does not handle itself are passed to the library by their long
 * name. The fast first pass settings and the profile limit come last, because they act on the
 * finished parameters. Both scans share getopt's global state, which is reset between them.
 */
#include "frontend/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "frontend/file.h"
#include "frontend/help.h"
#include "frontend/log.h"

namespace zelk {

// A row with value 0 has no code of its own and is recognised by its index in this table. Rows may
// also share a code, as "tff" and "bff" do, when the name is what tells them apart. The extra zero
// row is the end mark getopt_long needs.
const struct option fe_option_table[FE_OPTION_COUNT + 1] = {
    {"help", no_argument, nullptr, 'h'},
    {"longhelp", no_argument, nullptr, OPT_LONGHELP},
    {"fullhelp", no_argument, nullptr, OPT_FULLHELP},
    {"version", no_argument, nullptr, 'V'},
    {"profile", required_argument, nullptr, OPT_PROFILE},
    {"preset", required_argument, nullptr, OPT_PRESET},
    {"tune", required_argument, nullptr, OPT_TUNE},
    {"slow-firstpass", no_argument, nullptr, OPT_SLOWFIRSTPASS},
    {"bitrate", required_argument, nullptr, 'B'},
    {"bframes", required_argument, nullptr, 'b'},
    {"b-adapt", required_argument, nullptr, 0},
    {"no-b-adapt", no_argument, nullptr, 0},
    {"b-bias", required_argument, nullptr, 0},
    {"b-pyramid", required_argument, nullptr, 0},
    {"open-gop", required_argument, nullptr, 0},
    {"min-keyint", required_argument, nullptr, 'i'},
    {"keyint", required_argument, nullptr, 'I'},
    {"intra-refresh", no_argument, nullptr, 0},
    {"scenecut", required_argument, nullptr, 0},
    {"no-scenecut", no_argument, nullptr, 0},
    {"nf", no_argument, nullptr, 0},
    {"no-deblock", no_argument, nullptr, 0},
    {"filter", required_argument, nullptr, 'f'},
    {"deblock", required_argument, nullptr, 'f'},
    {"interlaced", no_argument, nullptr, OPT_INTERLACED},
    {"tff", no_argument, nullptr, OPT_INTERLACED},
    {"bff", no_argument, nullptr, OPT_INTERLACED},
    {"no-interlaced", no_argument, nullptr, OPT_INTERLACED},
    {"constrained-intra", no_argument, nullptr, 0},
    {"cabac", no_argument, nullptr, 0},
    {"no-cabac", no_argument, nullptr, 0},
    {"qp", required_argument, nullptr, 'q'},
    {"qpmin", required_argument, nullptr, 0},
    {"qpmax", required_argument, nullptr, 0},
    {"qpstep", required_argument, nullptr, 0},
    {"crf", required_argument, nullptr, 0},
    {"rc-lookahead", required_argument, nullptr, 0},
    {"ref", required_argument, nullptr, 'r'},
    {"asm", required_argument, nullptr, 0},
    {"no-asm", no_argument, nullptr, 0},
    {"sar", required_argument, nullptr, 0},
    {"fps", required_argument, nullptr, OPT_FPS},
    {"frames", required_argument, nullptr, OPT_FRAMES},
    {"seek", required_argument, nullptr, OPT_SEEK},
    {"output", required_argument, nullptr, 'o'},
    {"muxer", required_argument, nullptr, OPT_MUXER},
    {"demuxer", required_argument, nullptr, OPT_DEMUXER},
    {"stdout", required_argument, nullptr, OPT_MUXER},
    {"stdin", required_argument, nullptr, OPT_DEMUXER},
    {"index", required_argument, nullptr, OPT_INDEX},
    {"analyse", required_argument, nullptr, 0},
    {"partitions", required_argument, nullptr, 'A'},
    {"direct", required_argument, nullptr, 0},
    {"weightb", no_argument, nullptr, 'w'},
    {"no-weightb", no_argument, nullptr, 0},
    {"weightp", required_argument, nullptr, 0},
    {"me", required_argument, nullptr, 0},
    {"merange", required_argument, nullptr, 0},
    {"mvrange", required_argument, nullptr, 0},
    {"mvrange-thread", required_argument, nullptr, 0},
    {"subme", required_argument, nullptr, 'm'},
    {"psy-rd", required_argument, nullptr, 0},
    {"no-psy", no_argument, nullptr, 0},
    {"psy", required_argument, nullptr, 0},
    {"mixed-refs", no_argument, nullptr, 0},
    {"no-mixed-refs", no_argument, nullptr, 0},
    {"no-chroma-me", no_argument, nullptr, 0},
    {"8x8dct", no_argument, nullptr, '8'},
    {"no-8x8dct", no_argument, nullptr, 0},
    {"trellis", required_argument, nullptr, 't'},
    {"fast-pskip", no_argument, nullptr, 0},
    {"no-fast-pskip", no_argument, nullptr, 0},
    {"no-dct-decimate", no_argument, nullptr, 0},
    {"aq-strength", required_argument, nullptr, 0},
    {"aq-mode", required_argument, nullptr, 0},
    {"deadzone-inter", required_argument, nullptr, 0},
    {"deadzone-intra", required_argument, nullptr, 0},
    {"level", required_argument, nullptr, 0},
    {"ratetol", required_argument, nullptr, 0},
    {"vbv-maxrate", required_argument, nullptr, 0},
    {"vbv-bufsize", required_argument, nullptr, 0},
    {"vbv-init", required_argument, nullptr, 0},
    {"crf-max", required_argument, nullptr, 0},
    {"ipratio", required_argument, nullptr, 0},
    {"pbratio", required_argument, nullptr, 0},
    {"chroma-qp-offset", required_argument, nullptr, 0},
    {"pass", required_argument, nullptr, 'p'},
    {"stats", required_argument, nullptr, 0},
    {"qcomp", required_argument, nullptr, 0},
    {"mbtree", no_argument, nullptr, 0},
    {"no-mbtree", no_argument, nullptr, 0},
    {"qblur", required_argument, nullptr, 0},
    {"cplxblur", required_argument, nullptr, 0},
    {"zones", required_argument, nullptr, 0},
    {"qpfile", required_argument, nullptr, OPT_QPFILE},
    {"threads", required_argument, nullptr, 0},
    {"sliced-threads", no_argument, nullptr, 0},
    {"no-sliced-threads", no_argument, nullptr, 0},
    {"slice-max-size", required_argument, nullptr, 0},
    {"slice-max-mbs", required_argument, nullptr, 0},
    {"slices", required_argument, nullptr, 0},
    {"thread-input", no_argument, nullptr, OPT_THREAD_INPUT},
    {"sync-lookahead", required_argument, nullptr, 0},
    {"non-deterministic", no_argument, nullptr, 0},
    {"psnr", no_argument, nullptr, 0},
    {"ssim", no_argument, nullptr, 0},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"verbose", no_argument, nullptr, 'v'},
    {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
    {"no-progress", no_argument, nullptr, OPT_NOPROGRESS},
    {"visualize", no_argument, nullptr, OPT_VISUALIZE},
    {"dump-yuv", required_argument, nullptr, 0},
    {"sps-id", required_argument, nullptr, 0},
    {"aud", no_argument, nullptr, 0},
    {"nr", required_argument, nullptr, 0},
    {"cqm", required_argument, nullptr, 0},
    {"cqmfile", required_argument, nullptr, 0},
    {"cqm4", required_argument, nullptr, 0},
    {"cqm4i", required_argument, nullptr, 0},
    {"cqm4iy", required_argument, nullptr, 0},
    {"cqm4ic", required_argument, nullptr, 0},
    {"cqm4p", required_argument, nullptr, 0},
    {"cqm4py", required_argument, nullptr, 0},
    {"cqm4pc", required_argument, nullptr, 0},
    {"cqm8", required_argument, nullptr, 0},
    {"cqm8i", required_argument, nullptr, 0},
    {"cqm8p", required_argument, nullptr, 0},
    {"overscan", required_argument, nullptr, 0},
    {"videoformat", required_argument, nullptr, 0},
    {"fullrange", required_argument, nullptr, 0},
    {"colorprim", required_argument, nullptr, 0},
    {"transfer", required_argument, nullptr, 0},
    {"colormatrix", required_argument, nullptr, 0},
    {"chromaloc", required_argument, nullptr, 0},
    {"force-cfr", no_argument, nullptr, 0},
    {"tcfile-in", required_argument, nullptr, OPT_TCFILE_IN},
    {"tcfile-out", required_argument, nullptr, OPT_TCFILE_OUT},
    {"timebase", required_argument, nullptr, OPT_TIMEBASE},
    {"pic-struct", no_argument, nullptr, 0},
    {"nal-hrd", required_argument, nullptr, 0},
    {"pulldown", required_argument, nullptr, OPT_PULLDOWN},
    {"fake-interlaced", no_argument, nullptr, 0},
    {"vf", required_argument, nullptr, OPT_VIDEO_FILTER},
    {"video-filter", required_argument, nullptr, OPT_VIDEO_FILTER},
    {"input-res", required_argument, nullptr, OPT_INPUT_RES},
    {"input-csp", required_argument, nullptr, OPT_INPUT_CSP},
    {nullptr, 0, nullptr, 0},
};

// A colon means that the letter takes an argument. This has to agree with the rows above that
// carry the same letter: 'b' requires an argument there and has a colon here, 'w' has neither.
const char fe_short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

// The null entry ends each of these lists for the loops that walk them. Entry 0 here and in
// muxer_names is the default when the option is absent.
const char *const demuxer_names[] = {"auto", "raw", "y4m", "avs", "lavf", "ffms", nullptr};
const char *const muxer_names[] = {"auto", "raw", "mkv", "flv", "mp4", nullptr};
// Order matters: a name's position minus one is its numeric level, from "none" at -1 to "debug" at
// 3.
const char *const log_level_names[] = {"none", "error", "warning", "info", "debug", nullptr};
// A name's position is stored directly as the pulldown mode, so reordering the list changes the
// meaning of the stored numbers.
const char *const pulldown_names[] = {"none", "22", "32", "64", "double", "triple", "euro", nullptr};

void name_list_join(char *buf, int size, const char *const *names) {
    // Without room for even the terminator, buf is left untouched.
    if (size < 1)
        return;
    buf[0] = '\0';
    int used = 0;
    // snprintf returns the length it wanted, so used can pass size, which ends the loop with buf
    // cut but terminated. With size 8 and "auto", "raw", "y4m", used goes 4, then 9, and buf holds
    // "auto, r".
    for (int i = 0; names[i] && used < size; i++)
        used += snprintf(buf + used, static_cast<size_t>(size - used), "%s%s", i ? ", " : "", names[i]);
}

namespace {

// Index of the name in the list ignoring case, -1 when it is not there.
int name_index(const char *const *names, const char *name) {
    for (int i = 0; names[i]; i++)
        if (!strcasecmp(names[i], name))
            return i;
    return -1;
}

// fmt must contain exactly one %s, for arg. Returning -1 lets a caller report and leave in one
// statement.
int fail(const char *fmt, const char *arg) {
    fe_log("zelk", ZELK_LOG_ERROR, fmt, arg);
    return -1;
}

}  // namespace

// Returns 0 when the run can go on, 1 after printing help or the version, and -1 on an error. The
// text fields it fills point into argv or the name lists, so argv must outlive them. Files opened
// for options stay in opt for the caller, even when a later argument fails.
int parse_command_line(int argc, char **argv, zelk_params *param, fe_options *opt, fe_input_options *input_opt,
                       fe_command_line *cli) {
    *cli = {};
    cli->psz_demuxer = demuxer_names[0];
    cli->psz_muxer = muxer_names[0];
    // Kept apart from param so that help shows the library's defaults, whatever options came
    // before it.
    zelk_params defaults;
    zelk_params_init_defaults(&defaults);
    // Set before any parsing so that messages from the scans are already filtered by the library's
    // default level.
    fe_log_level = defaults.i_log_level;
    *opt = {};
    opt->b_show_progress = 1;
    *input_opt = {};

    // First pass: only the preset and the tune, so every other option overrides them.
    const char *preset = nullptr, *tune = nullptr;
    // Zero, rather than one, makes GNU getopt start over completely, including its position inside
    // a group of short options.
    optind = 0;
    // getopt prints its own message for a bad option in this scan. The second scan turns that off,
    // so nothing is reported twice.
    opterr = 1;
    for (;;) {
        int c = getopt_long(argc, argv, fe_short_options, fe_option_table, nullptr);
        if (c == -1)
            break;
        // If either option is repeated, the last one wins.
        if (c == OPT_PRESET)
            preset = optarg;
        else if (c == OPT_TUNE)
            tune = optarg;
        else if (c == '?')
            return -1;
    }
    // The fast first pass is on unless the preset is "placebo"; --slow-firstpass can still turn it
    // off in the second scan.
    cli->b_fast_first_pass = !(preset && !strcasecmp(preset, "placebo"));
    // Has to precede the second scan, or the preset would overwrite options the user gave
    // explicitly.
    if (zelk_params_apply_preset(param, preset, tune) < 0)
        return -1;

    // Second pass: everything else, in command-line order.
    optind = 0;
    opterr = 0;
    for (;;) {
        // getopt_long writes the index for long options only, so -1 afterwards means a short
        // option was used.
        int long_index = -1;
        int c = getopt_long(argc, argv, fe_short_options, fe_option_table, &long_index);
        if (c == -1)
            break;
        switch (c) {
        case 'o':
            cli->psz_output = optarg;
            break;
        case 'h':
            // Options to the left of this one have already taken effect, since the scan goes from
            // left to right.
            help_print(&defaults, 0);
            return 1;
        case OPT_LONGHELP:
            help_print(&defaults, 1);
            return 1;
        case OPT_FULLHELP:
            help_print(&defaults, 2);
            return 1;
        case 'V':
            version_print();
            return 1;
        case 'v':
            // The encoder and the front end keep separate levels, so both are set. Of several
            // level options, the last one wins.
            param->i_log_level = fe_log_level = ZELK_LOG_DEBUG;
            break;
        case OPT_FRAMES: {
            int n = atoi(optarg);
            // atoi gives 0 for text that is not a number, and negative values are raised to 0 too,
            // so "-5" and "abc" both store 0.
            param->i_frame_count = n < 1 ? 0 : n;
            break;
        }
        case OPT_SEEK: {
            int n = atoi(optarg);
            // The start frame goes to both the front-end options and the input options, so the two
            // agree.
            opt->i_first_frame = input_opt->i_seek = n < 1 ? 0 : n;
            break;
        }
        case OPT_QPFILE:
            // A repeated option replaces the earlier file, which is closed first so that its
            // handle does not leak.
            if (opt->qp_file)
                fclose(opt->qp_file);
            opt->qp_file = fopen(optarg, "rb");
            if (!opt->qp_file)
                return fail("can't open qpfile `%s'\n", optarg);
            if (!fe_is_regular_file(opt->qp_file)) {
                fclose(opt->qp_file);
                // Cleared so that opt does not keep a pointer to a closed file.
                opt->qp_file = nullptr;
                return fail("qpfile incompatible with non-regular file `%s'\n", optarg);
            }
            break;
        case OPT_THREAD_INPUT:
            cli->b_thread_input = 1;
            break;
        case OPT_QUIET:
            param->i_log_level = fe_log_level = ZELK_LOG_NONE;
            break;
        case OPT_NOPROGRESS:
            opt->b_show_progress = 0;
            break;
        case OPT_VISUALIZE:
            fe_log("zelk", ZELK_LOG_WARNING, "not compiled with visualization support\n");
            break;
        case OPT_PROFILE:
            cli->psz_profile = optarg;
            break;
        case OPT_PRESET:
        // Both were applied before this scan and are accepted here without effect.
        case OPT_TUNE:
            break;
        case OPT_SLOWFIRSTPASS:
            cli->b_fast_first_pass = 0;
            break;
        case OPT_MUXER: {
            int i = name_index(muxer_names, optarg);
            if (i < 0)
                return fail("Unknown muxer `%s'\n", optarg);
            // Stores the list's own spelling, so "MKV" becomes "mkv" and later code sees one form.
            cli->psz_muxer = muxer_names[i];
            break;
        }
        case OPT_DEMUXER: {
            int i = name_index(demuxer_names, optarg);
            if (i < 0)
                return fail("Unknown demuxer `%s'\n", optarg);
            cli->psz_demuxer = demuxer_names[i];
            break;
        }
        case OPT_INDEX:
            input_opt->psz_index = optarg;
            break;
        case OPT_TIMEBASE:
            input_opt->psz_timebase = optarg;
            break;
        case OPT_INPUT_RES:
            input_opt->psz_resolution = optarg;
            break;
        case OPT_INPUT_CSP:
            input_opt->psz_colorspace = optarg;
            break;
        case OPT_TCFILE_IN:
            cli->psz_tcfile_in = optarg;
            break;
        case OPT_TCFILE_OUT:
            // As with the qpfile, the last of several names is the one kept open. Opening with
            // "wb" empties an existing file right away.
            if (opt->timecode_out)
                fclose(opt->timecode_out);
            opt->timecode_out = fopen(optarg, "wb");
            if (!opt->timecode_out)
                return fail("can't open `%s'\n", optarg);
            break;
        case OPT_PULLDOWN: {
            int i = name_index(pulldown_names, optarg);
            if (i < 0)
                return fail("Unknown pulldown `%s'\n", optarg);
            opt->i_pulldown_mode = i;
            break;
        }
        case OPT_LOG_LEVEL: {
            int i = name_index(log_level_names, optarg);
            // "debug" is at index 4 and gives 3. A text not in the list is read as a number, so
            // "2" gives 2 and an unknown word gives 0, the error level.
            param->i_log_level = fe_log_level = i >= 0 ? i - 1 : atoi(optarg);
            break;
        }
        case OPT_VIDEO_FILTER:
            cli->psz_vf = optarg;
            break;
        // Options for the encoder arrive here. --fps and the interlacing options also leave a flag
        // in cli that the user chose them, then go on to the library like the others.
        default: {
            if (c == OPT_FPS) {
                param->b_vfr_input = 0;
                cli->b_fps_given = 1;
            } else if (c == OPT_INTERLACED) {
                cli->b_interlace_given = 1;
            } else if (c == '?' || c == ':') {
                return -1;
            }
            const char *name = nullptr;
            if (long_index >= 0) {
                name = fe_option_table[long_index].name;
            } else {
                // A short option has no index, so the first row with its letter supplies the name:
                // -r becomes "ref", and -f becomes "filter" because that row stands before
                // "deblock".
                for (int i = 0; fe_option_table[i].name && !name; i++)
                    if (fe_option_table[i].val == c)
                        name = fe_option_table[i].name;
                if (!name)
                    return -1;
            }
            if (!strcmp(name, "ref"))  // --ref or -r: the level does not lower it
                cli->b_ref_given = 1;
            // optarg is null for options without an argument and is passed on as such; the message
            // substitutes a text because %s must not be given a null pointer.
            if (zelk_params_set_by_key(param, name, optarg)) {
                fe_log("zelk", ZELK_LOG_ERROR, "invalid argument: %s = %s\n", name, optarg ? optarg : "(null)");
                return -1;
            }
            break;
        }
        }
    }

    // Runs after the scan so that --slow-firstpass counts wherever it stands on the command line.
    if (cli->b_fast_first_pass)
        zelk_params_apply_fast_first_pass(param);
    // Comes after all other changes to param, so that nothing set later can exceed the profile.
    // psz_profile is null when no profile was given.
    if (zelk_params_limit_to_profile(param, cli->psz_profile) < 0)
        return -1;
    // GNU getopt moves plain arguments behind the options while scanning, so optind now points at
    // the first of them even if it was written before some options.
    if (optind >= argc)
        return fail("No %s file. Run zelk --help for a list of options.\n", "input");
    if (!cli->psz_output)
        return fail("No %s file. Run zelk --help for a list of options.\n", "output");
    // The first plain argument is the input; further ones are ignored.
    cli->psz_input = argv[optind];
    return 0;
}

}  // namespace zelk
