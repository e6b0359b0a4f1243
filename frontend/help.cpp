/*
 * Prints the version text and the option help to standard output. help_print walks through the
 * sections in a fixed order and uses flags derived from the level to add options or swap a short
 * list for a detailed one. Most bracketed defaults come from the parameter set passed in, others
 * are fixed text, and the log level comes from the global setting. Small helpers lay out the
 * setting blocks, wrap the pixel format list and replace unnamed values. The filters describe
 * themselves at the end, once their registry is initialised.
 */
#include "frontend/help.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "common/param_names.h"
#include "frontend/filters/filter.h"
#include "frontend/input/csp.h"
#include "frontend/log.h"
#include "frontend/options.h"

namespace zelk {

namespace {

// Indents of continuation lines: list items and continued prose.
constexpr const char *ITEM = "                                  ";
// Matches the column where the option descriptions start, so continued text lines up below them.
constexpr const char *PROSE = "                              ";
// Two blanks deeper than ITEM, which puts the text under the words after the "- " of a list item.
constexpr const char *BLOCK = "                                    ";

const char *name_or_unknown(const char *const *names, int value) {
    const char *name = param_name_of(names, value);
    return name ? name : "???";
}

// The preset, tune and profile blocks of the full help: items of 34 blanks and a dash,
// their settings at 36 blanks; '/' breaks a settings line.
void block_item(const char *name, const char *settings) {
    // Prints the heading, then one line per piece of settings. The slash is purely a line break in
    // these strings, so a setting that needs a real slash cannot be written here.
    printf("%s- %s:\n", ITEM, name);
    const char *p = settings;
    // For "No lossless./Support for bit depth 8-10." the first pass prints 12 characters, steps
    // over the slash and leaves the rest for the second pass. A slash at the very end adds no
    // empty line.
    while (*p) {
        const char *end = strchr(p, '/');
        // The length is cast because the precision given to "%.*s" must be an int; it lets a piece
        // be printed without copying or terminating it.
        int len = end ? static_cast<int>(end - p) : static_cast<int>(strlen(p));
        printf("%s%.*s\n", BLOCK, len, p);
        p += len;
        if (*p == '/')
            p++;
    }
}

// Every pixel format of the linked FFmpeg, in numeric order, wrapped before column 78.
void print_lavf_csps() {
    // The first indent is printed by hand and column is set to its 32 blanks; the two must agree,
    // here and after each wrap.
    printf("%s", "                                ");
    int column = 32;
    bool first = true;
    // Passing nullptr starts the walk and passing the last descriptor continues it, so the list
    // follows the linked library and needs no upkeep here.
    for (const AVPixFmtDescriptor *d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
        int len = static_cast<int>(strlen(d->name));
        if (!first) {
            // The separator comes before the wrap test, so a comma stays at the end of the old
            // line and a new line begins with a name.
            printf(", ");
            column += 2;
        }
        // A name may end exactly at 78: from column 70 a name of 8 characters stays on the line,
        // while one of 9 moves to the next.
        if (column + len > 78) {
            printf("\n%s", "                                ");
            column = 32;
        }
        printf("%s", d->name);
        column += len;
        first = false;
    }
    printf("\n");
}

}  // namespace

// The pieces without a newline form one line with the compiler text that follows, so their order
// matters.
void version_print() {
    printf("zelk 0.104.1713 c276662\n");
    printf("built on Sep  4 2010, ");
#if defined(__clang__)
    // The clang test comes first because clang also defines __VERSION__ and would otherwise be
    // reported as gcc.
    printf("clang: %s (zelk)\n", __clang_version__);
#else
    printf("gcc: %s (zelk)\n", __VERSION__);
#endif
    printf("configuration: --bit-depth=%d\n", 8);
}

// Level 0 is the basic help, 1 the long and 2 or more the full one. The defaults are only read,
// and the pointer must be valid because even the basic help prints values from it.
void help_print(const zelk_params *defaults, int level) {
    // Level 0 sets basic_long alone; level 1 sets longer, basic_long and long_only; level 2 sets
    // longer and full. basic_long and full are therefore opposites, and long_only marks text that
    // the full help replaces with a more detailed form.
    const bool longer = level >= 1, full = level >= 2, basic_long = level < 2, long_only = level == 1;
    const zelk_params *d = defaults;
    // Shared scratch text for the joined name lists. It is refilled before each use and printed
    // before the next refill.
    char list[256];

    // The arguments follow the placeholders through the joined text: core number, revision,
    // support for Avisynth, lavf, ffms and GPAC, then bit depth. The revision text brings its own
    // leading blank because "%d%s" has none.
    printf("zelk core:%d%s\n"
           "Syntax: zelk [options] -o outfile infile\n"
           "\n"
           "Infile can be raw (in which case resolution is required),\n"
           "  or YUV4MPEG (*.y4m),\n"
           "  or Avisynth if compiled with support (%s).\n"
           "  or libav* formats if compiled with lavf support (%s) or ffms support (%s).\n"
           "Outfile type is selected by filename:\n"
           " .264 -> Raw bytestream\n"
           " .mkv -> Matroska\n"
           " .flv -> Flash Video\n"
           " .mp4 -> MP4 if compiled with GPAC support (%s)\n"
           "Output bit depth: %d (configured at compile time)\n"
           "\n"
           "Options:\n"
           "\n"
           "  -h, --help                  List basic options\n"
           "      --longhelp              List more options\n"
           "      --fullhelp              List all options\n"
           "\n",
           104, " r1713 c276662", "yes", "yes", "yes", "yes", 8);

    // This text is itself the format string, so a percent sign added to the examples would have to
    // be doubled.
    printf("Example usage:\n"
           "\n"
           "      Constant quality mode:\n"
           "            zelk --crf 24 -o <output> <input>\n"
           "\n"
           "      Two-pass with a bitrate of 1000kbps:\n"
           "            zelk --pass 1 --bitrate 1000 -o <output> <input>\n"
           "            zelk --pass 2 --bitrate 1000 -o <output> <input>\n"
           "\n"
           "      Lossless:\n"
           "            zelk --crf 0 -o <output> <input>\n"
           "\n"
           "      Maximum PSNR at the cost of speed and visual quality:\n"
           "            zelk --preset placebo --tune psnr -o <output> <input>\n"
           "\n"
           "      Constant bitrate at 1000kbps with a 2 second-buffer:\n"
           "            zelk --vbv-bufsize 2000 --bitrate 1000 -o <output> <input>\n"
           "\n");

    printf("Presets:\n\n");
    // Shown at each level; only the list of names below it changes form.
    printf("      --profile <string>      Force the limits of an H.264 profile\n"
           "%sOverrides all settings.\n", PROSE);
    // The shorter helps name the profiles on one line, while the full help spells out what each
    // one forces. A new profile has to be added to both branches.
    if (basic_long) {
        printf("%s- baseline,main,high,high10\n", ITEM);
    } else {
        block_item("baseline", "--no-8x8dct --bframes 0 --no-cabac/--cqm flat --weightp 0/No interlaced./No lossless.");
        block_item("main", "--no-8x8dct --cqm flat/No lossless.");
        block_item("high", "No lossless.");
        block_item("high10", "No lossless./Support for bit depth 8-10.");
    }
    // Follows the pattern of the profiles: the option itself is common to the levels and the flag
    // selects names or settings.
    printf("      --preset <string>       Use a preset to select encoding settings [medium]\n"
           "%sOverridden by user settings.\n", PROSE);
    if (basic_long) {
        printf("%s- ultrafast,superfast,veryfast,faster,fast\n"
               "%s- medium,slow,slower,veryslow,placebo\n", ITEM, ITEM);
    } else {
        // Neighbouring literals merge into one string, so the slash at the end of a source line is
        // what breaks the printed line. Without it, two options would run together.
        block_item("ultrafast", "--no-8x8dct --aq-mode 0 --b-adapt 0/--bframes 0 --no-cabac --no-deblock/"
                                "--no-mbtree --me dia --no-mixed-refs/--partitions none --rc-lookahead 0 --ref 1/"
                                "--scenecut 0 --subme 0 --trellis 0/--no-weightb --weightp 0");
        block_item("superfast", "--no-mbtree --me dia --no-mixed-refs/--partitions i8x8,i4x4 --rc-lookahead 0/"
                                "--ref 1 --subme 1 --trellis 0 --weightp 0");
        block_item("veryfast", "--no-mixed-refs --rc-lookahead 10/--ref 1 --subme 2 --trellis 0 --weightp 0");
        block_item("faster", "--no-mixed-refs --rc-lookahead 20/--ref 2 --subme 4 --weightp 1");
        block_item("fast", "--rc-lookahead 30 --ref 2 --subme 6");
        // The default preset lists no options, but keeps its place in the order from fastest to
        // slowest.
        block_item("medium", "Default settings apply.");
        block_item("slow", "--b-adapt 2 --direct auto --me umh/--rc-lookahead 50 --ref 5 --subme 8");
        block_item("slower", "--b-adapt 2 --direct auto --me umh/--partitions all --rc-lookahead 60/"
                             "--ref 8 --subme 9 --trellis 2");
        block_item("veryslow", "--b-adapt 2 --bframes 8 --direct auto/--me umh --merange 24 --partitions all/"
                               "--ref 16 --subme 10 --trellis 2/--rc-lookahead 60");
        block_item("placebo", "--bframes 16 --b-adapt 2 --direct auto/--slow-firstpass --no-fast-pskip/"
                              "--me tesa --merange 24 --partitions all/--rc-lookahead 60 --ref 16 --subme 10/"
                              "--trellis 2");
    }
    // One PROSE argument is needed for each continued line; a line added to this text needs
    // another argument.
    printf("      --tune <string>         Tune the settings for a particular type of source\n"
           "%sor situation\n"
           "%sOverridden by user settings.\n"
           "%sMultiple tunings are separated by commas.\n"
           "%sOnly one psy tuning can be used at a time.\n", PROSE, PROSE, PROSE, PROSE);
    // The short form groups the tunings by kind; the full form puts the kind in the heading, which
    // shows which ones exclude each other.
    if (basic_long) {
        printf("%s- psy tunings: film,animation,grain,\n"
               "%sstillimage,psnr,ssim\n"
               "%s- other tunings: fastdecode,zerolatency\n", ITEM, BLOCK, ITEM);
    } else {
        block_item("film (psy tuning)", "--deblock -1:-1 --psy-rd <unset>:0.15");
        // Braces hold a rule applied to the current value, and "<unset>" marks a half of a pair
        // that the tuning leaves alone.
        block_item("animation (psy tuning)", "--bframes {+2} --deblock 1:1/--psy-rd 0.4:<unset> --aq-strength 0.6/"
                                             "--ref {Double if >1 else 1}");
        block_item("grain (psy tuning)", "--aq-strength 0.5 --no-dct-decimate/--deadzone-inter 6 --deadzone-intra 6/"
                                         "--deblock -2:-2 --ipratio 1.1 /--pbratio 1.1 --psy-rd <unset>:0.25/"
                                         "--qcomp 0.8");
        block_item("stillimage (psy tuning)", "--aq-strength 1.2 --deblock -3:-3/--psy-rd 2.0:0.7");
        block_item("psnr (psy tuning)", "--aq-mode 0 --no-psy");
        block_item("ssim (psy tuning)", "--aq-mode 2 --no-psy");
        block_item("fastdecode", "--no-cabac --no-deblock --no-weightb/--weightp 0");
        block_item("zerolatency", "--bframes 0 --force-cfr --no-mbtree/--sync-lookahead 0 --sliced-threads/"
                                  "--rc-lookahead 0");
    }
    // The long help gets one line and the full help the list of affected settings. The conditions
    // exclude each other, so the option appears at most once and not at all in the basic help.
    if (long_only)
        printf("      --slow-firstpass        Don't force faster settings with --pass 1\n");
    if (full)
        printf("      --slow-firstpass        Don't force these faster settings with --pass 1:\n"
               "%s--no-8x8dct --me dia --partitions none\n"
               "%s--ref 1 --subme {2 if >2 else unchanged}\n"
               "%s--trellis 0 --fast-pskip\n", ITEM, ITEM, ITEM);
    printf("\n");

    printf("Frame-type options:\n\n");
    // The default is read from the parameter set, so a changed default shows up here without an
    // edit. That holds for the other placeholders filled from d.
    printf("  -I, --keyint <integer or \"infinite\"> Maximum GOP size [%d]\n", d->i_keyint);
    if (full) {
        // "[auto]" is fixed text and does not follow the parameter set, so it has to be kept in
        // step by hand.
        printf("  -i, --min-keyint <integer>  Minimum GOP size [auto]\n");
        printf("      --no-scenecut           Disable adaptive I-frame decision\n");
        printf("      --scenecut <integer>    How aggressively to insert extra I-frames [%d]\n", d->i_scenecut);
        printf("      --intra-refresh         Use Periodic Intra Refresh instead of IDR frames\n");
    }
    // The section alternates between full and longer blocks to keep related options together;
    // merging blocks with the same condition would change the printed order.
    if (longer) {
        printf("  -b, --bframes <integer>     Number of B-frames between I and P [%d]\n", d->i_bframes);
        printf("      --b-adapt <integer>     Adaptive B-frame decision method [%d]\n"
               "%sHigher values may lower threading efficiency.\n"
               "%s- 0: Disabled\n"
               "%s- 1: Fast\n"
               "%s- 2: Optimal (slow with high --bframes)\n", d->i_b_adapt, PROSE, ITEM, ITEM, ITEM);
    }
    if (full)
        printf("      --b-bias <integer>      Influences how often B-frames are used [%d]\n", d->i_b_bias);
    if (longer) {
        // The value is stored as a number, so its name is looked up to show the word a user would
        // type.
        printf("      --b-pyramid <string>    Keep some B-frames as references [%s]\n"
               "%s- none: Disabled\n"
               "%s- strict: Strictly hierarchical pyramid\n"
               "%s- normal: Non-strict (not Blu-ray compatible)\n",
               name_or_unknown(param_b_pyramid_names, d->i_b_pyramid), ITEM, ITEM, ITEM);
        // The default shown here is a literal, unlike the pyramid option above it.
        printf("      --open-gop <string>     Use recovery points to close GOPs [none]\n"
               "%s- none: closed GOPs only\n"
               "%s- normal: standard open GOPs\n"
               "%s  (not Blu-ray compatible)\n"
               "%s- bluray: Blu-ray-compatible open GOPs\n"
               "%sOnly available with b-frames\n", ITEM, ITEM, ITEM, ITEM, PROSE);
        printf("      --no-cabac              Disable CABAC\n");
        printf("  -r, --ref <integer>         Number of reference frames [%d]\n", d->i_ref);
        printf("      --no-deblock            Disable loop filter\n");
        // Both halves of the pair are printed in the order in which the option takes them, alpha
        // before beta.
        printf("  -f, --deblock <alpha:beta>  Loop filter parameters [%d:%d]\n", d->i_deblock_alpha,
               d->i_deblock_beta);
    }
    // The full help explains how the slice options interact and adds two size limits; the long
    // help lists just the first. The basic help matches neither branch.
    if (full) {
        printf("      --slices <integer>      Number of slices per frame; forces rectangular\n"
               "%sslices and is overridden by other slicing options\n", PROSE);
        printf("      --slice-max-size <integer> Limit the size of each slice in bytes\n");
        printf("      --slice-max-mbs <integer> Limit the size of each slice in macroblocks\n");
    } else if (long_only) {
        printf("      --slices <integer>      Number of slices per frame\n");
    }
    // The field-order options appear at each level, between blocks that do not.
    printf("      --tff                   Enable interlaced mode (top field first)\n");
    printf("      --bff                   Enable interlaced mode (bottom field first)\n");
    if (full)
        printf("      --constrained-intra     Enable constrained intra prediction.\n");
    printf("      --pulldown <string>     Use soft pulldown to change frame rate\n"
           "%s- none, 22, 32, 64, double, triple, euro (requires cfr input)\n", ITEM);
    if (full)
        printf("      --fake-interlaced       Flag stream as interlaced but encode progressive.\n"
               "%sMakes it possible to encode 25p and 30p Blu-Ray\n"
               "%sstreams. Ignored in interlaced mode.\n", PROSE, PROSE);
    printf("\n");

    printf("Ratecontrol:\n\n");
    // The upper limit is a literal argument, used again for --crf below, so a different range
    // means changing both.
    if (longer)
        printf("  -q, --qp <integer>          Force constant QP (0-%d, 0=lossless)\n", 51);
    printf("  -B, --bitrate <integer>     Set bitrate (kbit/s)\n");
    printf("      --crf <float>           Quality-based VBR (0-%d, 0=lossless) [%.1f]\n", 51, d->rc.f_crf);
    if (longer)
        printf("      --rc-lookahead <integer> Number of frames for frametype lookahead [%d]\n", d->rc.i_rc_lookahead);
    printf("      --vbv-maxrate <integer> Max local bitrate (kbit/s) [%d]\n", d->rc.i_vbv_maxrate);
    printf("      --vbv-bufsize <integer> Set size of the VBV buffer (kbit) [%d]\n", d->rc.i_vbv_bufsize);
    // Limits and tuning of the rate control are left to the full help; the bitrate, quality and
    // buffer options before it are enough for ordinary use.
    if (full) {
        printf("      --vbv-init <float>      Initial VBV buffer occupancy [%.1f]\n", d->rc.f_vbv_init);
        printf("      --crf-max <float>       With CRF+VBV, limit RF to this value\n"
               "%sMay cause VBV underflows!\n", PROSE);
        printf("      --qpmin <integer>       Set min QP [%d]\n", d->rc.i_qpmin);
        printf("      --qpmax <integer>       Set max QP [%d]\n", d->rc.i_qpmax);
        printf("      --qpstep <integer>      Set max QP step [%d]\n", d->rc.i_qpstep);
        printf("      --ratetol <float>       Tolerance of ABR ratecontrol and VBV [%.1f]\n", d->rc.f_ratetol);
        printf("      --ipratio <float>       QP factor between I and P [%.2f]\n", d->rc.f_ipratio);
        printf("      --pbratio <float>       QP factor between P and B [%.2f]\n", d->rc.f_pbratio);
        // This value lives in the analysis settings although it is listed among the rate-control
        // options.
        printf("      --chroma-qp-offset <integer>  QP difference between chroma and luma [%d]\n",
               d->analyse.i_chroma_qp_offset);
        printf("      --aq-mode <integer>     AQ method [%d]\n"
               "%s- 0: Disabled\n"
               "%s- 1: Variance AQ (complexity mask)\n"
               "%s- 2: Auto-variance AQ (experimental)\n", d->rc.i_aq_mode, ITEM, ITEM, ITEM);
    }
    // The blank line belongs to this text, so the gap before the pass option appears only when the
    // strength option was printed.
    if (longer)
        printf("      --aq-strength <float>   Reduces blocking and blurring in flat and\n"
               "%stextured areas. [%.1f]\n"
               "\n", PROSE, d->rc.f_aq_strength);
    printf("  -p, --pass <integer>        Enable multipass ratecontrol\n"
           "%s- 1: First pass, creates stats file\n"
           "%s- 2: Last pass, does not overwrite stats file\n", ITEM, ITEM);
    // Continues the list of pass numbers printed just before, so nothing may be inserted between
    // the two.
    if (full)
        printf("%s- 3: Nth pass, overwrites stats file\n", ITEM);
    // The statistics file name may be unset, in which case the brackets show empty quotes and no
    // null pointer is formatted.
    if (longer)
        printf("      --stats <string>        Filename for 2 pass stats [\"%s\"]\n",
               d->rc.psz_stat_out ? d->rc.psz_stat_out : "");
    if (full) {
        printf("      --no-mbtree             Disable mb-tree ratecontrol.\n");
        printf("      --qcomp <float>         QP curve compression [%.2f]\n", d->rc.f_qcomp);
        // The two blur values act before and after the curve compression, which is why they are
        // separate settings with separate defaults.
        printf("      --cplxblur <float>      Reduce fluctuations in QP (before curve compression) [%.1f]\n",
               d->rc.f_cplxblur);
        printf("      --qblur <float>         Reduce fluctuations in QP (after curve compression) [%.1f]\n",
               d->rc.f_qblur);
        // The extra blanks after the indent placeholder show the nesting of the zone syntax; the
        // indent itself comes from the five arguments.
        printf("      --zones <zone0>/<zone1>/...  Tweak the bitrate of regions of the video\n"
               "%sEach zone is of the form\n"
               "%s    <start frame>,<end frame>,<option>\n"
               "%s    where <option> is either\n"
               "%s        q=<integer> (force QP)\n"
               "%s    or  b=<float> (bitrate multiplier)\n", PROSE, PROSE, PROSE, PROSE, PROSE);
        // This option overrides the encoder's frame decisions line by line, so the text includes
        // the file format and the limits that still apply.
        printf("      --qpfile <string>       Force frametypes and QPs for some or all frames\n"
               "%sFormat of each line: framenumber frametype QP\n"
               "%sQP of -1 lets zelk choose. Frametypes: I,i,K,P,B,b.\n"
               "%s    K=<I or i> depending on open-gop setting\n"
               "%sQPs are restricted by qpmin/qpmax.\n", PROSE, PROSE, PROSE, PROSE);
    }
    // Closes the section with a blank line at each level, so the next heading is set apart
    // whichever blocks were printed.
    printf("\n");

    // The basic help leaves out the entire section including its heading, so the closing blank
    // line has to stay inside this block.
    if (longer) {
        printf("Analysis:\n\n");
        printf("  -A, --partitions <string>   Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]\n"
               "%s- p8x8, p4x4, b8x8, i8x8, i4x4\n"
               "%s- none, all\n"
               "%s(p4x4 requires p8x8. i8x8 requires --8x8dct.)\n", ITEM, ITEM, ITEM);
        // The looked-up name comes before the indent in the arguments because the bracketed
        // default precedes the list line.
        printf("      --direct <string>       Direct MV prediction mode [\"%s\"]\n"
               "%s- none, spatial, temporal, auto\n",
               name_or_unknown(param_direct_names, d->analyse.i_direct), ITEM);
        if (full)
            printf("      --no-weightb            Disable weighted prediction for B-frames\n");
        printf("      --weightp <integer>     Weighted prediction for P-frames [%d]\n"
               "%s- 0: Disabled\n"
               "%s- 1: Blind offset\n"
               "%s- 2: Smart analysis\n", d->analyse.i_weightp, ITEM, ITEM, ITEM);
        printf("      --me <string>           Integer pixel motion estimation method [\"%s\"]\n",
               name_or_unknown(param_me_method_names, d->analyse.i_me_method));
        // Both branches continue the option printed just above. The full help describes each
        // search method; the long help names three and omits the two exhaustive ones.
        if (full)
            printf("%s- dia: diamond search, radius 1 (fast)\n"
                   "%s- hex: hexagonal search, radius 2\n"
                   "%s- umh: uneven multi-hexagon search\n"
                   "%s- esa: exhaustive search\n"
                   "%s- tesa: hadamard exhaustive search (slow)\n", ITEM, ITEM, ITEM, ITEM, ITEM);
        else
            printf("%s- dia, hex, umh\n", ITEM);
        // The range default is read from the parameters, while the two "-1 (auto)" values are
        // fixed text.
        if (full) {
            printf("      --merange <integer>     Maximum motion vector search range [%d]\n", d->analyse.i_me_range);
            printf("      --mvrange <integer>     Maximum motion vector length [-1 (auto)]\n");
            printf("      --mvrange-thread <int>  Minimum buffer between threads [-1 (auto)]\n");
        }
        printf("  -m, --subme <integer>       Subpixel motion estimation and mode decision [%d]\n",
               d->analyse.i_subme);
        // The full help explains what the levels add, one list item for each of its nine indent
        // arguments. The long help reduces this to a hint about the direction of the scale.
        if (full)
            printf("%s- 0: fullpel only (not recommended)\n"
                   "%s- 1: SAD mode decision, one qpel iteration\n"
                   "%s- 2: SATD mode decision\n"
                   "%s- 3-5: Progressively more qpel\n"
                   "%s- 6: RD mode decision for I/P-frames\n"
                   "%s- 7: RD mode decision for all frames\n"
                   "%s- 8: RD refinement for I/P-frames\n"
                   "%s- 9: RD refinement for all frames\n"
                   "%s- 10: QP-RD - requires trellis=2, aq-mode>0\n",
                   ITEM, ITEM, ITEM, ITEM, ITEM, ITEM, ITEM, ITEM, ITEM);
        else
            printf("%sdecision quality: 1=fast, 10=best.\n", PROSE);
        // The pair is printed with one decimal per half, so a default such as 0.15 would appear
        // shortened.
        printf("      --psy-rd <float:float>  Strength of psychovisual optimization [\"%.1f:%.1f\"]\n"
               "%s#1: RD (requires subme>=6)\n"
               "%s#2: Trellis (requires trellis, experimental)\n",
               d->analyse.f_psy_rd, d->analyse.f_psy_trellis, ITEM, ITEM);
        if (full) {
            printf("      --no-psy                Disable all visual optimizations that worsen\n"
                   "%sboth PSNR and SSIM.\n", PROSE);
            printf("      --no-mixed-refs         Don't decide references on a per partition basis\n");
            printf("      --no-chroma-me          Ignore chroma in motion estimation\n");
        }
        // Printed between two full-only blocks because the long help includes this option and the
        // trellis one after it.
        printf("      --no-8x8dct             Disable adaptive spatial transform size\n");
        printf("  -t, --trellis <integer>     Trellis RD quantization. [%d]\n"
               "%s- 0: disabled\n"
               "%s- 1: enabled only on the final encode of a MB\n"
               "%s- 2: enabled on all mode decisions\n", d->analyse.i_trellis, ITEM, ITEM, ITEM);
        if (full) {
            printf("      --no-fast-pskip         Disables early SKIP detection on P-frames\n");
            printf("      --no-dct-decimate       Disables coefficient thresholding on P-frames\n");
        }
        printf("      --nr <integer>          Noise reduction [%d]\n", d->analyse.i_nr);
        if (full) {
            // The blank line sets the quantizer options apart from the noise reduction option, and
            // is left out of the long help where they do not appear.
            printf("\n");
            printf("      --deadzone-inter <int>  Set the size of the inter luma quantization deadzone [%d]\n",
                   d->analyse.i_deadzone_inter);
            printf("      --deadzone-intra <int>  Set the size of the intra luma quantization deadzone [%d]\n",
                   d->analyse.i_deadzone_intra);
            // A remark on both deadzone options, so it follows the second one.
            printf("%sDeadzones should be in the range 0 - 32.\n", PROSE);
            printf("      --cqm <string>          Preset quant matrices [\"flat\"]\n"
                   "%s- jvt, flat\n", ITEM);
        }
        printf("      --cqmfile <string>      Read custom quant matrices from a JM-compatible file\n");
        if (full) {
            // Finishes the description of the matrix file option above, which the long help prints
            // without this remark.
            printf("%sOverrides any other --cqm* options.\n", PROSE);
            printf("      --cqm4 <list>           Set all 4x4 quant matrices\n"
                   "%sTakes a comma-separated list of 16 integers.\n", PROSE);
            printf("      --cqm8 <list>           Set all 8x8 quant matrices\n"
                   "%sTakes a comma-separated list of 64 integers.\n", PROSE);
            // These options set several matrices at once, and the next group addresses them
            // individually, so the list runs from broad to specific.
            printf("      --cqm4i, --cqm4p, --cqm8i, --cqm8p\n"
                   "%sSet both luma and chroma quant matrices\n", PROSE);
            printf("      --cqm4iy, --cqm4ic, --cqm4py, --cqm4pc\n"
                   "%sSet individual quant matrices\n", PROSE);
        }
        printf("\n");
    }

    // A section for the full help alone; its heading, warning and closing blank line share the
    // condition.
    if (full) {
        printf("Video Usability Info (Annex E):\n\n");
        printf("The VUI settings are not used by the encoder but are merely suggestions to\n"
               "the playback equipment. See doc/vui.txt for details. Use at your own risk.\n"
               "\n");
        // The settings that follow are stored as numbers and looked up in their own name tables.
        // The lists of accepted words are written out by hand, so a new table entry needs an edit
        // here as well.
        printf("      --overscan <string>     Specify crop overscan setting [\"%s\"]\n"
               "%s- undef, show, crop\n", name_or_unknown(param_overscan_names, d->vui.i_overscan), ITEM);
        printf("      --videoformat <string>  Specify video format [\"%s\"]\n"
               "%s- component, pal, ntsc, secam, mac, undef\n",
               name_or_unknown(param_videoformat_names, d->vui.i_videoformat), ITEM);
        printf("      --fullrange <string>    Specify full range samples setting [\"%s\"]\n"
               "%s- off, on\n", name_or_unknown(param_fullrange_names, d->vui.b_fullrange), ITEM);
        printf("      --colorprim <string>    Specify color primaries [\"%s\"]\n"
               "%s- undef, bt709, bt470m, bt470bg\n"
               "%s  smpte170m, smpte240m, film\n",
               name_or_unknown(param_colorprim_names, d->vui.i_colorprim), ITEM, ITEM);
        printf("      --transfer <string>     Specify transfer characteristics [\"%s\"]\n"
               "%s- undef, bt709, bt470m, bt470bg, linear,\n"
               "%s  log100, log316, smpte170m, smpte240m\n",
               name_or_unknown(param_transfer_names, d->vui.i_transfer), ITEM, ITEM);
        printf("      --colormatrix <string>  Specify color matrix setting [\"%s\"]\n"
               "%s- undef, bt709, fcc, bt470bg\n"
               "%s  smpte170m, smpte240m, GBR, YCgCo\n",
               name_or_unknown(param_colormatrix_names, d->vui.i_colormatrix), ITEM, ITEM);
        // The sample location has no names and is printed as the number it is.
        printf("      --chromaloc <integer>   Specify chroma sample location (0 to 5) [%d]\n", d->vui.i_chromaloc);
        printf("      --nal-hrd <string>      Signal HRD information (requires vbv-bufsize)\n"
               "%s- none, vbr, cbr (cbr not allowed in .mp4)\n", ITEM);
        printf("      --pic-struct            Force pic_struct in Picture Timing SEI\n");
        printf("\n");
    }

    printf("Input/Output:\n\n");
    printf("  -o, --output <string>       Specify output file\n");
    if (longer) {
        // The list is joined from the table of output formats, so the help follows it. The first
        // entry doubles as the displayed default and must therefore stay the default choice.
        name_list_join(list, sizeof(list), muxer_names);
        printf("      --muxer <string>        Specify output container format [\"%s\"]\n"
               "                                  - %s\n", muxer_names[0], list);
        // Overwrites the previous list, which has already been printed.
        name_list_join(list, sizeof(list), demuxer_names);
        printf("      --demuxer <string>      Specify input container format [\"%s\"]\n"
               "                                  - %s\n", demuxer_names[0], list);
        printf("      --input-csp <string>    Specify input colorspace format for raw input\n");
    }
    if (full) {
        // Continues the --input-csp description from the previous block, which is printed as well
        // because full implies longer.
        printf("%s- valid csps for `raw' demuxer:\n", PROSE);
        printf("                                ");
        // Entry 0 is skipped and names are taken from the same table that the resize filter
        // searches for its csp option. The comma is printed before each name except the first.
        for (int i = 1; i < FE_CSP_COUNT; i++)
            printf("%s%s", i > 1 ? ", " : "", fe_csp_table[i].name);
        printf("\n");
        printf("%s- valid csps for `lavf' demuxer:\n", PROSE);
        // The lavf input takes FFmpeg's own format names, so they are listed from the library and
        // not from the front-end table.
        print_lavf_csps();
    }
    if (longer) {
        printf("      --input-res <intxint>   Specify input resolution (width x height)\n");
        printf("      --index <string>        Filename for input index file\n");
    }
    // From here the basic help continues with the few input options it includes.
    printf("      --sar width:height      Specify Sample Aspect Ratio\n");
    printf("      --fps <float|rational>  Specify framerate\n");
    printf("      --seek <integer>        First frame to encode\n");
    printf("      --frames <integer>      Maximum number of frames to encode\n");
    printf("      --level <string>        Specify level (as defined by Annex A)\n");
    if (longer) {
        printf("\n");
        printf("  -v, --verbose               Print stats for each frame\n");
        printf("      --no-progress           Don't show the progress indicator while encoding\n");
    }
    printf("      --quiet                 Quiet Mode\n");
    if (longer) {
        // The third and last use of the shared list buffer.
        name_list_join(list, sizeof(list), log_level_names);
        const char *current = fe_log_level >= -1 && fe_log_level <= 3 ? log_level_names[fe_log_level + 1] : "???";
        printf("      --log-level <string>    Specify the maximum level of logging [\"%s\"]\n"
               "                                  - %s\n", current, list);
        printf("      --psnr                  Enable PSNR computation\n");
        printf("      --ssim                  Enable SSIM computation\n");
        printf("      --threads <integer>     Force a specific number of threads\n");
    }
    // Threading internals, debugging aids and timestamp control are kept for the full help.
    if (full) {
        printf("      --sliced-threads        Low-latency but lower-efficiency threading\n");
        printf("      --thread-input          Run Avisynth in its own thread\n");
        printf("      --sync-lookahead <integer> Number of buffer frames for threaded lookahead\n");
        printf("      --non-deterministic     Slightly improve quality of SMP, at the cost of repeatability\n");
        printf("      --asm <integer>         Override CPU detection\n");
        printf("      --no-asm                Disable all CPU optimizations\n");
        printf("      --visualize             Show MB types overlayed on the encoded video\n");
        printf("      --dump-yuv <string>     Save reconstructed frames\n");
        printf("      --sps-id <integer>      Set SPS and PPS id numbers [%d]\n", d->i_sps_id);
        printf("      --aud                   Use access unit delimiters\n");
        printf("      --force-cfr             Force constant framerate timestamp generation\n");
        printf("      --tcfile-in <string>    Force timestamp generation with timecode file\n");
        printf("      --tcfile-out <string>   Output timecode v2 file from input timestamps\n");
        // The option has two argument forms; the second line is indented by 17 blanks so that
        // "<integer>" stands below "<int/int>".
        printf("      --timebase <int/int>    Specify timebase numerator and denominator\n"
               "                 <integer>    Specify timebase numerator for input timecode file\n"
               "%sor specify timebase denominator for other input\n", PROSE);
    }
    printf("\n");

    printf("Filtering:\n\n");
    // Explains the general filter syntax and opens the list that the filters complete themselves.
    printf("      --vf, --video-filter <filter0>/<filter1>/... Apply video filtering to the input file\n"
           "\n"
           "      Filter options may be specified in <filter>:<option>=<value> format.\n"
           "\n"
           "      Available filters:\n");
    // Runs before the listing so that the registered filters can be found even if no filter chain
    // has been set up yet.
    filter_registry_init();
    // The level is passed on so that a filter can match its detail: resize prints just its usage
    // line at level 0 and its description above that.
    filters_print_help(level);
    printf("\n");
}

}  // namespace zelk
