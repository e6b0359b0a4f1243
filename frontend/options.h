// The command line: the option table, the name lists and the two passes that turn the
// arguments into parameters, run options and module choices.
#pragma once
#include <cstdint>
#include <getopt.h>

#include "frontend/encode_loop.h"
#include "frontend/input/input.h"
#include "zelk.h"

namespace zelk {

// Front-end option codes (letters stand for themselves, 0 goes to the key parser).
enum {
    OPT_FRAMES = 256,
    OPT_SEEK,
    OPT_QPFILE,
    OPT_THREAD_INPUT,
    OPT_QUIET,
    OPT_NOPROGRESS,
    OPT_VISUALIZE,
    OPT_LONGHELP,
    OPT_PROFILE,
    OPT_PRESET,
    OPT_TUNE,
    OPT_SLOWFIRSTPASS,
    OPT_FULLHELP,
    OPT_FPS,
    OPT_MUXER,
    OPT_DEMUXER,
    OPT_INDEX,
    OPT_INTERLACED,
    OPT_TCFILE_IN,
    OPT_TCFILE_OUT,
    OPT_TIMEBASE,
    OPT_PULLDOWN,
    OPT_LOG_LEVEL,
    OPT_VIDEO_FILTER,
    OPT_INPUT_RES,
    OPT_INPUT_CSP,
};

constexpr int FE_OPTION_COUNT = 146;
// The long options in table order, closed by a zero row.
extern const struct option fe_option_table[FE_OPTION_COUNT + 1];
extern const char fe_short_options[];

// NULL-terminated name lists, compared without regard to case.
extern const char *const demuxer_names[];
extern const char *const muxer_names[];
extern const char *const log_level_names[];  // levels -1 .. 3
extern const char *const pulldown_names[];

// Names joined with ", " into buf (always NUL-terminated).
void name_list_join(char *buf, int size, const char *const *names);

// What the command line gives besides the parameters.
struct fe_command_line {
    const char *psz_output;
    const char *psz_input;
    const char *psz_demuxer;  // canonical spelling, "auto" by default
    const char *psz_muxer;
    const char *psz_tcfile_in;
    const char *psz_vf;       // --vf text, nullptr when none
    const char *psz_profile;
    int32_t b_thread_input;
    int32_t b_fps_given;
    int32_t b_interlace_given;
    int32_t b_ref_given;
    int32_t b_fast_first_pass;
};

// Parses argv into param (presets, tunes, key options, profile), opt, input options and the
// command line. 0; -1 after a message on any error; 1 when a help or version text was
// printed and the program ends with status 0.
int parse_command_line(int argc, char **argv, zelk_params *param, fe_options *opt, fe_input_options *input_opt,
                       fe_command_line *cli);

}  // namespace zelk
