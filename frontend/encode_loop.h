// The encode loop: pulls pictures from the filter chain, stamps them, encodes them and
// hands the NAL units to the output module; flushes, closes and prints the end lines.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "frontend/filters/filter.h"
#include "frontend/output/output.h"
#include "zelk.h"

namespace zelk {

// Run options that main fills and the loop reads.
struct fe_options {
    int32_t b_show_progress;
    int32_t i_first_frame;  // --seek
    void *input_handle;     // head of the filter chain
    void *output_handle;
    FILE *qp_file;
    FILE *timecode_out;
    double pts_scale;       // input timestamps to the --timebase timebase; 0 = none
    int32_t i_pulldown_mode;
};

// The library calls the loop makes; main fills it with the zelk_encoder_* functions, tests
// with a fake encoder.
struct fe_encoder_api {
    zelk_encoder *(*open)(zelk_params *param);
    int (*headers)(zelk_encoder *h, zelk_nal **nal, int *nal_count);
    int (*encode)(zelk_encoder *h, zelk_nal **nal, int *nal_count, zelk_picture *in, zelk_picture *out);
    void (*close)(zelk_encoder *h);
    int (*pending_frames)(zelk_encoder *h);
    void (*get_parameters)(zelk_encoder *h, zelk_params *param);
};

// Pulldown patterns, indexed by fe_options.i_pulldown_mode.
struct fe_pulldown {
    int32_t i_length;
    uint8_t codes[24];  // zelk_picture i_pic_struct codes
    float f_factor;     // frame-rate factor
};
constexpr int FE_PULLDOWN_COUNT = 7;
extern const fe_pulldown pulldown_table[FE_PULLDOWN_COUNT];
// Frame durations per picture-structure code 0..9.
extern const float pic_struct_duration[10];

// The loop's view of the process: the active output record and head filter that main set.
extern fe_output fe_active_output;
extern fe_filter fe_active_filter;

// Set by on_sigint; read before each picture and each flush call.
extern volatile sig_atomic_t ctrl_c_flag;
void on_sigint(int signal_number);

// Runs one encode; param is overwritten with the encoder's active parameters after open.
// 0 after a completed or interrupted encode, -1 on failure.
int encode_loop(const fe_encoder_api *api, zelk_params *param, fe_options *opt);

// One encode call and the write of what it returned: bytes written, 0 when nothing came
// out, -1 on failure.
int encode_picture(const fe_encoder_api *api, zelk_encoder *h, void *output_handle, zelk_picture *pic,
                   int64_t *last_dts);

// Frame type and quantiser of input frame target from the qpfile, read on from where the
// previous call left it; on a damaged line the qpfile is closed and *qp_file cleared.
void qpfile_read(FILE **qp_file, zelk_picture *pic, int target);

// The progress line: to standard error without its first five characters, and as the
// terminal title.
void progress_print(int64_t start_time, int frames, int frames_total, int64_t bytes, const zelk_params *param,
                    int64_t stream_ticks);

}  // namespace zelk
