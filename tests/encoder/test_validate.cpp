/*
 * Runs params_check_and_fix and sar_reduce over tables of small parameter changes. A row starts
 * from the parameter set a params_context supplies, alters a few fields, makes the call and
 * compares the resulting fields, plus the log as a whole, so an unexpected line fails it just as a
 * missing one does. Validation rows also compare the return code. They share one piece of global
 * state, the validate_cpu_probe function pointer, which the test body swaps for rows that fake the
 * CPU flags and puts back straight after the call. Many expected values come from one setting
 * limiting another, so changing a base value in the context can shift results in rows that never
 * mention it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>

#include "common/cpu.h"
#include "common/util.h"
#include "encoder/validate.h"
#include "params_context.h"

using namespace zelk;
using zelk::test::log_lines;
using zelk::test::params_context;

namespace {

// All bits set marks a row that leaves the real CPU probe in place, so a row cannot use this value
// to fake a CPU with every flag set.
constexpr uint32_t REAL_CPU = ~0u;

// Rows fill this by position, so reordering members breaks the table. The CPU field comes last and
// has a default, which lets most rows leave it out. The setup function is called without a test
// for emptiness, so a row that changes nothing still passes an empty lambda.
struct validate_case {
    const char *name;
    std::function<void(zelk_params &)> setup;
    int result;
    // Compared with == against the captured log, so order, count, severity letter and trailing
    // newline all matter. An empty list demands silence.
    log_lines messages;  // every line logged, debug included
    // Sees the encoder after the call, and may be nullptr. Refused rows pass nullptr because they
    // are judged by return code and log alone.
    std::function<void(const zelk_encoder &)> check;
    uint32_t cpu = REAL_CPU;  // CPU flags the SSE check sees
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// validate_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const validate_case &c, std::ostream *os) { *os << c.name; }

// Used for its address: rows compare the stored pointer with it to see whether validation kept the
// callback or cleared it.
void no_nal_callback(zelk_encoder *, zelk_nal *) {}

// The factor is passed doubled so that one and a half threads per CPU can be written as an
// integer. With 8 CPUs, 3 gives 8 * 3 / 2 = 12 and 2 gives 8. One CPU with factor 3 truncates to
// 1. The CPU count is read when the test runs, so the expectation follows the machine.
int auto_threads(int per_cpu_times_2) {
    return std::clamp(cpu_count() * per_cpu_times_2 / 2, 1, ZELK_THREAD_MAX);
}

// Fields a row leaves alone show up in the messages: the base picture is 640x480 at 25/1. Rows
// that expect an empty log depend on those base values raising no warning together with their own
// change.
const validate_case validate_cases[] = {
    // Refusals.
    {"cpu_without_sse", [](zelk_params &) {}, -1,
     {"E: your cpu does not support SSE1, but zelk was compiled with asm support\n",
      "E: to run zelk, recompile without asm support (configure --disable-asm)\n"},
     nullptr, ZELK_CPU_MMX | ZELK_CPU_MMX2},
    {"cpu_without_sse_checked_first", [](zelk_params &p) { p.i_width = 0; }, -1,
     {"E: your cpu does not support SSE1, but zelk was compiled with asm support\n",
      "E: to run zelk, recompile without asm support (configure --disable-asm)\n"},
     nullptr, 0},
    {"cpu_with_sse_only", [](zelk_params &) {}, 0, {}, nullptr, ZELK_CPU_MMX | ZELK_CPU_MMX2 | ZELK_CPU_SSE},
    {"width_zero", [](zelk_params &p) { p.i_width = 0; }, -1, {"E: invalid width x height (0x480)\n"}, nullptr},
    {"height_negative", [](zelk_params &p) { p.i_height = -16; }, -1,
     {"E: invalid width x height (640x-16)\n"}, nullptr},
    {"width_odd",
     [](zelk_params &p) {
         // The height of 1080 is even, so only the width can cause the refusal.
         p.i_width = 1921;
         p.i_height = 1080;
     },
     -1, {"E: width or height not divisible by 2 (1921x1080)\n"}, nullptr},
    {"height_odd", [](zelk_params &p) { p.i_height = 481; }, -1,
     {"E: width or height not divisible by 2 (640x481)\n"}, nullptr},
    {"interlaced_height_not_multiple_of_4",
     [](zelk_params &p) {
         // 482 is even but leaves 2 when divided by 4, so it passes the general size check and
         // fails only the interlaced one. The progressive row further down accepts the same
         // height.
         p.i_height = 482;
         p.b_interlaced = 1;
     },
     -1, {"E: height not divisible by 4 with interlaced coding (640x482)\n"}, nullptr},
    {"fake_interlaced_height_not_multiple_of_4",
     [](zelk_params &p) {
         p.i_height = 482;
         // The fake flag alone is enough to demand a multiple of 4, with b_interlaced left as it
         // was.
         p.b_fake_interlaced = 1;
     },
     -1, {"E: height not divisible by 4 with interlaced coding (640x482)\n"}, nullptr},
    {"progressive_height_482_accepted", [](zelk_params &p) { p.i_height = 482; }, 0, {}, nullptr},
    {"csp_zero", [](zelk_params &p) { p.i_csp = 0; }, -1, {"E: invalid CSP (only I420/YV12/NV12 supported)\n"},
     nullptr},
    {"csp_four", [](zelk_params &p) { p.i_csp = 4; }, -1, {"E: invalid CSP (only I420/YV12/NV12 supported)\n"},
     nullptr},
    {"csp_flags_ignored", [](zelk_params &p) { p.i_csp = ZELK_CSP_NV12 | ZELK_CSP_VFLIP; }, 0, {}, nullptr},
    {"fps_numerator_zero", [](zelk_params &p) { p.i_fps_num = 0; }, -1,
     {"E: invalid frame rate (0/1): numerator and denominator must be non-zero\n"}, nullptr},
    {"crf_nan", [](zelk_params &p) { p.rc.f_crf = NAN; }, -1, {"E: invalid rate factor (nan)\n"}, nullptr},
    {"fps_denominator_zero", [](zelk_params &p) { p.i_fps_den = 0; }, -1,
     {"E: invalid frame rate (25/0): numerator and denominator must be non-zero\n"}, nullptr},
    {"foreign_defaults",
     [](zelk_params &p) {
         // Five telltale values together are refused. The row four_foreign_defaults_accepted drops
         // f_ipratio from this set and passes, so the two rows pin the threshold from both sides.
         p.analyse.i_me_range = 0;
         p.rc.i_qpstep = 3;
         p.i_keyint = 12;
         p.rc.i_qpmin = 2;
         p.rc.f_ipratio = 1.25f;
     },
     -1, {"E: broken ffmpeg default settings detected\n", "E: use an encoding preset (vpre)\n"}, nullptr},
    {"foreign_defaults_partitions_and_subme",
     [](zelk_params &p) {
         // Only i_keyint = 12 is shared with the row before, so this covers detection through the
         // other fields.
         p.rc.i_qpmax = 31;
         p.rc.f_qcomp = 0.5f;
         p.rc.f_pbratio = 1.255f;
         p.analyse.i_inter_partitions = 0;
         p.analyse.i_subme = 8;
         p.i_keyint = 12;
     },
     -1, {"E: broken ffmpeg default settings detected\n", "E: use an encoding preset (vpre)\n"}, nullptr},
    {"four_foreign_defaults_accepted",
     [](zelk_params &p) {
         // Four matches stay under the threshold. The set is then repaired like any other: a
         // motion range of 0 is raised to the minimum of 4.
         p.analyse.i_me_range = 0;
         p.rc.i_qpstep = 3;
         p.i_keyint = 12;
         p.rc.i_qpmin = 2;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_range, 4); }},
    {"rc_method_unknown", [](zelk_params &p) { p.rc.i_rc_method = 3; }, -1, {"E: no ratecontrol method specified\n"},
     nullptr},
    {"rc_method_negative", [](zelk_params &p) { p.rc.i_rc_method = -1; }, -1,
     {"E: no ratecontrol method specified\n"}, nullptr},
    {"level_invalid", [](zelk_params &p) { p.i_level_idc = 14; }, -1, {"E: invalid level_idc: 14\n"}, nullptr},
    {"level_explicit", [](zelk_params &p) { p.i_level_idc = 9; }, 0, {},
     [](const zelk_encoder &h) {
         // An explicit level is kept without complaint and also selects the vector range: 64 here,
         // against 256 for level 21 in mv_range_from_level.
         EXPECT_EQ(h.param.i_level_idc, 9);
         EXPECT_EQ(h.param.analyse.i_mv_range, 64);
     }},

    // Threads.
    {"threads_auto_frame",
     [](zelk_params &p) {
         p.i_threads = 0;
         // With more than one frame thread the call logs a debug line with the thread vector
         // range, and the thread count depends on the machine. Raising the log threshold keeps the
         // expected log empty everywhere.
         p.i_log_level = ZELK_LOG_WARNING;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_threads, auto_threads(3));
         // Pictures in flight are one and a half times the threads, capped at the thread maximum:
         // 12 threads give 18 pictures.
         EXPECT_EQ(h.i_thread_frames, std::min(auto_threads(3) * 3 / 2, ZELK_THREAD_MAX));
     }},
    {"threads_auto_sliced",
     [](zelk_params &p) {
         p.i_threads = 0;
         // Sliced threading does not log the vector range line, so this row can keep the base log
         // level whatever the CPU count.
         p.b_sliced_threads = 1;
         p.i_height = 1080;
     },
     0, {},
     [](const zelk_encoder &h) {
         // Height sets a second limit on sliced threads: (1080 + 15) / 64 = 17, so a machine with
         // more than 17 CPUs still gets 17.
         const int n = std::min(auto_threads(2), (1080 + 15) / 64);
         EXPECT_EQ(h.param.i_threads, n);
         // On a one-CPU machine n is 1 and sliced mode is switched off, hence a comparison rather
         // than a fixed 1.
         EXPECT_EQ(h.param.b_sliced_threads, n > 1);
         EXPECT_EQ(h.i_thread_frames, 1);
     }},
    {"threads_over_max",
     [](zelk_params &p) {
         p.i_threads = 200;
         // Hides the debug line about the thread vector range, which 128 frame threads would
         // otherwise add.
         p.i_log_level = ZELK_LOG_WARNING;
         p.nal_callback = no_nal_callback;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_threads, 128);
         // 128 * 3 / 2 = 192 is over the maximum, so the picture count is capped as well.
         EXPECT_EQ(h.i_thread_frames, 128);
         // The callback is dropped once several pictures are in flight. Rows that end with
         // i_thread_frames at 1 keep theirs.
         EXPECT_EQ(h.param.nal_callback, nullptr);
     }},
    {"threads_negative",
     [](zelk_params &p) {
         // Only 0 asks for automatic threads; a negative count is clamped to 1. Sliced mode then
         // goes off, since there is nothing to split, and the callback stays because one picture
         // is coded at a time.
         p.i_threads = -3;
         p.b_sliced_threads = 1;
         p.nal_callback = no_nal_callback;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_threads, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 0);
         EXPECT_EQ(h.i_thread_frames, 1);
         EXPECT_EQ(h.param.nal_callback, no_nal_callback);
     }},
    {"sliced_threads_limited_by_height",
     [](zelk_params &p) {
         p.i_threads = 8;
         p.b_sliced_threads = 1;
         p.i_height = 240;
         p.nal_callback = no_nal_callback;
     },
     0, {},
     [](const zelk_encoder &h) {
         // (240 + 15) / 64 = 3, so the height cuts the 8 requested threads to 3.
         EXPECT_EQ(h.param.i_threads, 3);
         EXPECT_EQ(h.param.b_sliced_threads, 1);
         EXPECT_EQ(h.i_thread_frames, 1);
         // The slice count follows the final thread count, not the requested 8, so it has to be
         // set after the height limit.
         EXPECT_EQ(h.param.i_slices, 3);
         EXPECT_EQ(h.param.i_sync_lookahead, 0);
         EXPECT_EQ(h.param.nal_callback, no_nal_callback);
     }},
    // The height limit comes before the lower bound: a 32-line picture keeps one
    // thread and codes without slicing.
    {"sliced_threads_small_picture_keeps_one_thread",
     [](zelk_params &p) {
         p.i_threads = 4;
         p.b_sliced_threads = 1;
         p.i_width = 64;
         p.i_height = 32;
     },
     0, {},
     [](const zelk_encoder &h) {
         // (32 + 15) / 64 = 0, which the lower bound then lifts to 1. Applying the bound first
         // would leave 0 threads.
         EXPECT_EQ(h.param.i_threads, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 0);
         EXPECT_EQ(h.i_thread_frames, 1);
         // Sliced mode is already off when the slice count would be copied from the threads, so it
         // stays 0.
         EXPECT_EQ(h.param.i_slices, 0);
     }},
    {"sliced_threads_one_row_band_leaves_sliced_mode",
     [](zelk_params &p) {
         p.i_threads = 4;
         p.b_sliced_threads = 1;
         // (112 + 15) / 64 = 1, the last even height that gives one thread without help from the
         // lower bound. 114 lines would give 129 / 64 = 2 and keep sliced mode.
         p.i_height = 112;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_threads, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 0);
         EXPECT_EQ(h.i_thread_frames, 1);
     }},

    // Interlaced restrictions.
    {"interlaced_esa_and_weightp",
     [](zelk_params &p) {
         // The second warning comes from the base settings, which have weighted P prediction on.
         // Other interlaced rows set i_weightp to 0 first so that this warning stays out of their
         // expected log.
         p.b_interlaced = 1;
         p.analyse.i_me_method = 3;
     },
     0, {"W: interlace + me=esa is not implemented\n", "W: interlace + weightp is not implemented\n"},
     [](const zelk_encoder &h) {
         // Exhaustive search falls back to the next lower method, 3 to 2, rather than being
         // refused.
         EXPECT_EQ(h.param.analyse.i_me_method, 2);
         EXPECT_EQ(h.param.analyse.i_weightp, 0);
         // Interlaced coding switches the picture structure flag on without being asked.
         EXPECT_EQ(h.param.b_pic_struct, 1);
     }},
    {"interlaced_slice_limits",
     [](zelk_params &p) {
         p.b_interlaced = 1;
         p.analyse.i_weightp = 0;
         p.i_slice_max_size = 1500;
         p.i_slice_max_mbs = 100;
     },
     0,
     {"W: interlaced + slice-max-size is not implemented\n", "W: interlaced + slice-max-mbs is not implemented\n"},
     [](const zelk_encoder &h) {
         // Both limits are cleared outright, each with its own warning, in the order size then
         // macroblocks.
         EXPECT_EQ(h.param.i_slice_max_size, 0);
         EXPECT_EQ(h.param.i_slice_max_mbs, 0);
     }},

    // Rate control.
    {"crf_clipped",
     [](zelk_params &p) {
         p.rc.f_crf = 60;
         p.rc.i_bitrate = 1000;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The rate factor is clipped first and the QP taken from the clipped value, so both end
         // at 51.
         EXPECT_EQ(h.param.rc.f_crf, 51.0f);
         EXPECT_EQ(h.param.rc.i_qp, 51);
         // A bitrate has no meaning under constant rate factor and is cleared without a warning.
         EXPECT_EQ(h.param.rc.i_bitrate, 0);
         EXPECT_EQ(h.mb.b_lossless, 0);
     }},
    {"crf_sets_qp",
     [](zelk_params &p) { p.rc.f_crf = 18.7f; }, 0, {},
     [](const zelk_encoder &h) {
         // The QP is the rate factor cut to an integer, not rounded: 18.7 gives 18.
         EXPECT_EQ(h.param.rc.i_qp, 18);
         EXPECT_EQ(h.param.rc.i_rc_method, ZELK_RC_CRF);
         EXPECT_EQ(h.param.rc.b_mbtree, 1);
     }},
    {"cqp_qp_clipped",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 60;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The QP is clipped to 51 before the range is derived from it. Starting from 60 would put
         // the lower bound at 57 instead of 48.
         EXPECT_EQ(h.param.rc.i_qp, 51);
         EXPECT_EQ(h.param.rc.i_qpmin, 48);  // 51 - 6 log2 1.4
         EXPECT_EQ(h.param.rc.i_qpmax, 51);
     }},
    {"cqp_qp_range_from_ratios",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 26;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The lower bound is the QP less the I-frame ratio in QP steps: 6 log2 1.4 is about 2.9,
         // so 26 - 2.9 = 23.1 is cut to 23. The upper bound lies above 26 in the same way.
         EXPECT_EQ(h.param.rc.i_qpmin, 23);
         EXPECT_EQ(h.param.rc.i_qpmax, 29);
         // Adaptive quantisation and MB-tree vary the quantiser within and between pictures, so
         // constant QP turns both off.
         EXPECT_EQ(h.param.rc.i_aq_mode, 0);
         EXPECT_EQ(h.param.rc.b_mbtree, 0);
         EXPECT_EQ(h.mb.b_lossless, 0);
     }},
    {"crf_below_one_is_lossless",
     [](zelk_params &p) {
         // Cut to an integer this gives QP 0, which means lossless. The fields set below hold
         // non-neutral values so that their reset is visible in the check.
         p.rc.f_crf = 0.5f;
         p.i_cqm = ZELK_CQM_CUSTOM;
         p.psz_cqm_file = "matrix.cqm";
         p.analyse.b_psnr = p.analyse.b_ssim = 1;
         p.analyse.i_chroma_qp_offset = 3;
         p.analyse.i_nr = 100;
         p.analyse.i_me_method = 4;
     },
     0, {},
     [](const zelk_encoder &h) {
         const zelk_params &p = h.param;
         EXPECT_EQ(h.mb.b_lossless, 1);
         // Lossless turns the rate factor mode into constant QP, so the constant QP rules apply as
         // well: they clear adaptive quantisation and MB-tree.
         EXPECT_EQ(p.rc.i_rc_method, ZELK_RC_CQP);
         EXPECT_EQ(p.rc.i_qp, 0);
         EXPECT_EQ(p.rc.i_qpmin, 0);
         EXPECT_EQ(p.rc.i_qpmax, 0);
         // Ratios of 1 give a QP offset of 6 log2 1 = 0 between picture types. Any other ratio
         // would widen the QP range beyond 0 and some pictures would no longer be lossless.
         EXPECT_EQ(p.rc.f_ipratio, 1.0f);
         EXPECT_EQ(p.rc.f_pbratio, 1.0f);
         EXPECT_EQ(p.i_cqm, ZELK_CQM_FLAT);
         // The file name goes together with the custom matrix choice, so nothing later can load a
         // matrix for a lossless stream.
         EXPECT_EQ(p.psz_cqm_file, nullptr);
         EXPECT_EQ(p.analyse.b_psnr, 0);
         EXPECT_EQ(p.analyse.b_ssim, 0);
         EXPECT_EQ(p.analyse.i_chroma_qp_offset, 0);
         EXPECT_EQ(p.analyse.i_trellis, 0);
         EXPECT_EQ(p.analyse.b_fast_pskip, 0);
         EXPECT_EQ(p.analyse.i_nr, 0);
         EXPECT_EQ(p.analyse.b_psy, 0);
         EXPECT_EQ(h.mb.i_psy_rd, 0);
         EXPECT_EQ(p.i_bframes, 0);
         EXPECT_EQ(p.analyse.b_8x8dct, 1);  // kept with CABAC
         EXPECT_EQ(p.analyse.i_me_method, 3);  // tesa becomes esa
         EXPECT_EQ(p.rc.i_aq_mode, 0);
         EXPECT_EQ(p.rc.b_mbtree, 0);
     }},
    {"lossless_cavlc_drops_8x8dct",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_qp = 0;
         // With CABAC the 8x8 transform survives lossless coding, as the row before shows. CAVLC
         // is what removes it here.
         p.b_cabac = 0;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.mb.b_lossless, 1);
         EXPECT_EQ(h.param.analyse.b_8x8dct, 0);
         // Losing the 8x8 transform also removes the i8x8 partition, so the transform has to be
         // decided before the partitions are filtered.
         EXPECT_EQ(h.param.analyse.i_intra_partitions, ZELK_ANALYSE_I4x4);
     }},
    {"qp_range_clipped",
     [](zelk_params &p) {
         // When the bounds cross, the maximum wins: the minimum is pulled down from 40 to 30, and
         // the maximum is not raised.
         p.rc.i_qpmin = 40;
         p.rc.i_qpmax = 30;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.rc.i_qpmax, 30);
         EXPECT_EQ(h.param.rc.i_qpmin, 30);
     }},
    {"qpmax_clipped", [](zelk_params &p) { p.rc.i_qpmax = 60; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_qpmax, 51); }},

    // VBV.
    {"vbv_maxrate_without_bufsize", [](zelk_params &p) { p.rc.i_vbv_maxrate = 1000; }, 0,
     {"W: VBV maxrate specified, but no bufsize, ignored\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_vbv_maxrate, 0); }},
    {"vbv_with_constant_qp",
     [](zelk_params &p) {
         // Constant QP cannot honour a buffer model, so both VBV fields are cleared with a single
         // warning.
         p.rc.i_rc_method = ZELK_RC_CQP;
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {"W: VBV is incompatible with constant QP, ignored.\n"},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.rc.i_vbv_maxrate, 0);
         EXPECT_EQ(h.param.rc.i_vbv_bufsize, 0);
     }},
    {"vbv_abr_without_maxrate",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 800;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {"W: VBV maxrate unspecified, assuming CBR\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_vbv_maxrate, 800); }},
    {"vbv_crf_without_maxrate", [](zelk_params &p) { p.rc.i_vbv_bufsize = 1000; }, 0,
     {"W: VBV bufsize set but maxrate unspecified, ignored\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_vbv_bufsize, 0); }},
    {"vbv_maxrate_below_bitrate",
     [](zelk_params &p) {
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 1000;
         // A maximum under the average cannot be met; the maximum is raised to 1000 and the
         // requested bitrate stays.
         p.rc.i_vbv_maxrate = 500;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {"W: max bitrate less than average bitrate, assuming CBR\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_vbv_maxrate, 1000); }},

    // Slices.
    {"slices_clipped_to_rows", [](zelk_params &p) { p.i_slices = 100; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_slices, 30); }},
    {"slices_clipped_to_interlaced_rows",
     [](zelk_params &p) {
         // 480 lines hold 30 rows of 16, the limit in the row before. Interlaced coding works on
         // pairs of rows, so the limit halves to 15.
         p.i_slices = 100;
         p.b_interlaced = 1;
         p.analyse.i_weightp = 0;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_slices, 15); }},
    {"slice_max_size_replaces_count",
     [](zelk_params &p) {
         // A size limit decides where slices end, so a fixed count is cleared. The macroblock
         // limit in the next row does the same.
         p.i_slices = 4;
         p.i_slice_max_size = 1200;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_slices, 0); }},
    {"slice_max_mbs_replaces_count",
     [](zelk_params &p) {
         p.i_slices = 4;
         p.i_slice_max_mbs = 100;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_slices, 0); }},
    {"slice_limits_negative",
     [](zelk_params &p) {
         // The negative limits are reset to 0 before they are tested against the slice count. In
         // the other order they would count as limits and wipe out the 4.
         p.i_slices = 4;
         p.i_slice_max_size = -5;
         p.i_slice_max_mbs = -1;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_slices, 4);
         EXPECT_EQ(h.param.i_slice_max_size, 0);
         EXPECT_EQ(h.param.i_slice_max_mbs, 0);
     }},

    // References, keyframes, scene cuts.
    {"ref_and_dpb_clipped",
     [](zelk_params &p) {
         p.i_ref = 20;
         p.i_dpb_size = 0;
         p.i_scenecut = -1;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The fields are clipped independently: the reference count stays at 16 although the
         // picture buffer size ends at 1.
         EXPECT_EQ(h.param.i_ref, 16);
         EXPECT_EQ(h.param.i_dpb_size, 1);
         EXPECT_EQ(h.param.i_scenecut, 0);
     }},
    {"ref_raised", [](zelk_params &p) { p.i_ref = 0; p.i_dpb_size = 30; }, 0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_ref, 1);
         EXPECT_EQ(h.param.i_dpb_size, 16);
         // Mixed references need a choice of at least two, so a single reference turns them off.
         EXPECT_EQ(h.param.analyse.b_mixed_refs, 0);
     }},
    {"keyint_one",
     [](zelk_params &p) {
         // A negative interval is raised to 1, which makes every picture a keyframe. The rest of
         // the check is what follows from that, and no warning is logged for any of it.
         p.i_keyint = -5;
         p.b_intra_refresh = 1;
     },
     0, {},
     [](const zelk_encoder &h) {
         const zelk_params &p = h.param;
         EXPECT_EQ(p.i_keyint, 1);
         // B-frames are limited to the keyframe interval less one, here 0. An interval of 3 leaves
         // 2, as in bframes_limited_by_keyint.
         EXPECT_EQ(p.i_bframes, 0);
         EXPECT_EQ(p.b_intra_refresh, 0);
         EXPECT_EQ(p.rc.b_mbtree, 0);
         // The upper bound for the minimum is half the interval plus one: 1 / 2 + 1 = 1. In
         // min_keyint_clipped the same bound turns 200 into 250 / 2 + 1 = 126.
         EXPECT_EQ(p.i_min_keyint, 1);
         // These three belong to B-frames and are cleared because the count was reduced to 0, so
         // they have to be looked at after the keyframe interval has limited it.
         EXPECT_EQ(p.i_b_adapt, 0);
         EXPECT_EQ(p.analyse.i_direct, 0);
         EXPECT_EQ(p.analyse.b_weightb, 0);
     }},
    {"keyint_capped", [](zelk_params &p) { p.i_keyint = INT_MAX; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_keyint, ZELK_KEYINT_MAX_INFINITE); }},
    {"subme0_temporal_direct",
     [](zelk_params &p) {
         // Temporal direct prediction is mode 2. Without subpixel refinement it is replaced by
         // mode 1 rather than switched off.
         p.analyse.i_subme = 0;
         p.analyse.i_direct = 2;
     },
     0, {"W: subme=0 + direct=temporal is not supported\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_direct, 1); }},

    // B-frames.
    {"bframes_clipped", [](zelk_params &p) { p.i_bframes = 20; }, 0, {},
     [](const zelk_encoder &h) {
         // The base interval is long enough not to interfere, so this is the plain upper limit of
         // 16.
         EXPECT_EQ(h.param.i_bframes, 16);
         EXPECT_EQ(h.param.i_b_pyramid, 2);
     }},
    {"bframes_limited_by_keyint", [](zelk_params &p) { p.i_keyint = 3; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_bframes, 2); }},
    {"pyramid_needs_two_bframes", [](zelk_params &p) { p.i_bframes = 1; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_b_pyramid, 0); }},
    {"pyramid_clipped", [](zelk_params &p) { p.i_b_pyramid = 5; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_b_pyramid, 2); }},
    {"no_bframes_clears_b_settings",
     [](zelk_params &p) {
         // The settings below would be accepted with B-frames present; a count of 0 clears them
         // all, open GOP included.
         p.i_bframes = 0;
         p.i_b_adapt = 2;
         p.analyse.i_direct = 3;
         p.i_open_gop = 1;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_b_adapt, 0);
         EXPECT_EQ(h.param.analyse.i_direct, 0);
         EXPECT_EQ(h.param.analyse.b_weightb, 0);
         EXPECT_EQ(h.param.i_open_gop, 0);
     }},
    {"b_bias_and_open_gop_clipped",
     [](zelk_params &p) {
         p.i_b_bias = -100;
         p.i_open_gop = 5;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The allowed range is lopsided, -90 to 100. The next row checks the upper end.
         EXPECT_EQ(h.param.i_b_bias, -90);
         EXPECT_EQ(h.param.i_open_gop, 2);
     }},
    {"b_bias_clipped_high", [](zelk_params &p) { p.i_b_bias = 150; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_b_bias, 100); }},

    // Intra refresh.
    {"intra_refresh_conflicts",
     [](zelk_params &p) {
         // The base settings already conflict with intra refresh through the normal pyramid and
         // several references, which is why three warnings appear. Their order in the log follows
         // the order of the checks.
         p.b_intra_refresh = 1;
         p.i_open_gop = 1;
         p.i_dpb_size = 2;
     },
     0,
     {"W: b-pyramid normal + intra-refresh is not supported\n", "W: ref > 1 + intra-refresh is not supported\n",
      "W: intra-refresh is not compatible with open-gop\n"},
     [](const zelk_encoder &h) {
         // The pyramid is lowered from 2 to 1 rather than removed, while references and picture
         // buffer both drop to 1.
         EXPECT_EQ(h.param.i_b_pyramid, 1);
         EXPECT_EQ(h.param.i_ref, 1);
         EXPECT_EQ(h.param.i_dpb_size, 1);
         EXPECT_EQ(h.param.i_open_gop, 0);
     }},

    // Minimum keyframe interval.
    {"min_keyint_from_keyint", [](zelk_params &p) { p.i_keyint = 250; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_min_keyint, 25); }},
    {"min_keyint_60fps",
     [](zelk_params &p) {
         // The automatic minimum is the smaller of a tenth of the interval and the frame rate: 100
         // / 10 = 10 against 60.
         p.i_keyint = 100;
         p.i_fps_num = 60;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_min_keyint, 10); }},
    {"min_keyint_from_fps",
     [](zelk_params &p) {
         // Here the frame rate is the smaller one: 24000 / 1001 = 23.98 is cut to 23, against 1000
         // / 10 = 100.
         p.i_keyint = 1000;
         p.i_fps_num = 24000;
         p.i_fps_den = 1001;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_min_keyint, 23); }},
    {"min_keyint_clipped", [](zelk_params &p) { p.i_min_keyint = 200; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_min_keyint, 126); }},

    // Lookahead.
    {"lookahead_clipped", [](zelk_params &p) { p.rc.i_rc_lookahead = 300; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_rc_lookahead, 250); }},
    {"lookahead_limited_by_keyint", [](zelk_params &p) { p.i_keyint = 10; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_rc_lookahead, 10); }},
    {"lookahead_limited_by_vbv_buffer",
     [](zelk_params &p) {
         // The lookahead may cover the larger of the keyframe interval and the VBV buffer's
         // duration. 800 / 1000 of a second at 25 frames per second is 20 pictures, which beats
         // the interval of 10.
         p.i_keyint = 10;
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 1000;
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 800;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_rc_lookahead, 20); }},

    // Timebase.
    {"timebase_from_fps",
     [](zelk_params &p) {
         p.i_fps_num = 30000;
         p.i_fps_den = 1001;
     },
     0, {},
     [](const zelk_encoder &h) {
         // The timebase is the frame duration, so numerator and denominator of the rate change
         // places.
         EXPECT_EQ(h.param.i_timebase_num, 1001u);
         EXPECT_EQ(h.param.i_timebase_den, 30000u);
     }},
    {"timebase_half_given",
     [](zelk_params &p) {
         // A pair with one zero half is unusable and is completed from the frame rate of 25/1. The
         // call neither refuses it nor warns.
         p.i_timebase_num = 1;
         p.i_timebase_den = 0;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_timebase_num, 1u);
         EXPECT_EQ(h.param.i_timebase_den, 25u);
     }},
    {"timebase_kept",
     [](zelk_params &p) {
         // A complete pair is left alone even though it does not match the frame duration.
         p.i_timebase_num = 1;
         p.i_timebase_den = 90000;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_timebase_num, 1u);
         EXPECT_EQ(h.param.i_timebase_den, 90000u);
     }},

    // Quantiser compression and MB-tree.
    {"qcomp_clipped_disables_mbtree", [](zelk_params &p) { p.rc.f_qcomp = 2; }, 0, {},
     [](const zelk_encoder &h) {
         // Full compression leaves MB-tree nothing to do, so it is switched off without a warning.
         // Adaptive quantisation is independent of that and stays on.
         EXPECT_EQ(h.param.rc.f_qcomp, 1.0f);
         EXPECT_EQ(h.param.rc.b_mbtree, 0);
         EXPECT_EQ(h.param.rc.i_aq_mode, 1);
     }},
    {"lookaheadless_mbtree", [](zelk_params &p) { p.rc.i_rc_lookahead = 0; }, 0,
     {"W: lookaheadless mb-tree requires intra refresh or infinite keyint\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.b_mbtree, 0); }},
    {"lookaheadless_mbtree_infinite_keyint",
     [](zelk_params &p) {
         p.rc.i_rc_lookahead = 0;
         // An infinite interval is one of the two conditions under which MB-tree may run without
         // lookahead. With the base interval the row above gets a warning and loses it.
         p.i_keyint = ZELK_KEYINT_MAX_INFINITE;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.b_mbtree, 1); }},
    {"stat_read_clears_lookahead",
     [](zelk_params &p) {
         p.rc.b_stat_read = 1;
         // Four threads would normally give a lookahead thread, as sync_lookahead_auto shows, so
         // the 0 expected below is caused by reading statistics and not by a lack of threads.
         p.i_threads = 4;
         p.i_log_level = ZELK_LOG_WARNING;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.rc.i_rc_lookahead, 0);
         // MB-tree survives a lookahead of 0 here, with no warning, because the 0 is the result of
         // b_stat_read and not of the user's setting. The lookaheadless check must therefore not
         // fire on this value.
         EXPECT_EQ(h.param.rc.b_mbtree, 1);
         EXPECT_EQ(h.param.i_sync_lookahead, 0);
     }},

    // Lookahead thread.
    {"sync_lookahead_auto", [](zelk_params &p) { p.i_threads = 4; }, 0, {"D: using mv_range_thread = 40\n"},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_sync_lookahead, 4);
         // Four threads mean six pictures in flight: ((480 + 24) / 6 - 24) / 2 = 30, rounded up to
         // 40.
         EXPECT_EQ(h.param.analyse.i_mv_range_thread, 40);
     }},
    {"sync_lookahead_clipped",
     [](zelk_params &p) {
         p.i_threads = 4;
         // The cap of 250 is the same as for rc.i_rc_lookahead. It matters only with several
         // threads; the next row shows one thread forcing 0.
         p.i_sync_lookahead = 300;
     },
     0, {"D: using mv_range_thread = 40\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_sync_lookahead, 250); }},
    {"sync_lookahead_single_thread", [](zelk_params &p) { p.i_sync_lookahead = 5; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_sync_lookahead, 0); }},

    // Deblocking, dead zones, CABAC, matrices.
    {"deblock_deadzone_cabac_cqm_clipped",
     [](zelk_params &p) {
         p.i_deblock_alpha = -7;
         p.i_deblock_beta = 9;
         p.analyse.i_deadzone_inter = 40;
         p.analyse.i_deadzone_intra = -1;
         p.i_cabac_idc = 3;
         p.i_cqm = 5;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.i_deblock_alpha, -6);
         EXPECT_EQ(h.param.i_deblock_beta, 6);
         EXPECT_EQ(h.param.analyse.i_deadzone_inter, 32);
         EXPECT_EQ(h.param.analyse.i_deadzone_intra, 0);
         EXPECT_EQ(h.param.i_cabac_idc, 2);
         // An unknown matrix preset falls back to flat, whereas the other fields of this row move
         // to the nearest allowed value.
         EXPECT_EQ(h.param.i_cqm, ZELK_CQM_FLAT);
     }},

    // Motion search.
    {"me_method_unknown", [](zelk_params &p) { p.analyse.i_me_method = 7; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_method, 1); }},
    {"me_range_raised", [](zelk_params &p) { p.analyse.i_me_range = 2; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_range, 4); }},
    {"me_range_hex_limited", [](zelk_params &p) { p.analyse.i_me_range = 24; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_range, 16); }},
    {"me_range_umh_kept",
     [](zelk_params &p) {
         // The limit of 16 in the row above belongs to the simpler base search method. Method 2
         // keeps a range of 24.
         p.analyse.i_me_method = 2;
         p.analyse.i_me_range = 24;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_range, 24); }},
    {"tesa_low_subme",
     [](zelk_params &p) {
         // Method 4 needs more subpixel refinement than 1 and steps down to 3. With the base
         // refinement it is kept, as the next row shows.
         p.analyse.i_me_method = 4;
         p.analyse.i_subme = 1;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_method, 3); }},
    {"tesa_kept", [](zelk_params &p) { p.analyse.i_me_method = 4; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_me_method, 4); }},
    {"subme_clipped", [](zelk_params &p) { p.analyse.i_subme = 12; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_subme, 9); }},
    {"subme_negative", [](zelk_params &p) { p.analyse.i_subme = -1; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_subme, 0); }},
    {"subme_10_needs_trellis_2_and_aq",
     [](zelk_params &p) {
         // Level 10 is allowed only with trellis 2 and adaptive quantisation on. Without them the
         // ceiling is 9, which is where subme_clipped ends up.
         p.analyse.i_subme = 10;
         p.analyse.i_trellis = 2;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_subme, 10); }},

    // Partitions.
    {"partitions_masked",
     [](zelk_params &p) {
         p.analyse.i_intra_partitions = 0xff;
         p.analyse.i_inter_partitions = 0xfff;
     },
     0, {},
     [](const zelk_encoder &h) {
         // Unknown bits are masked away in silence. The two fields have different valid sets, 0x3
         // for intra and 0x133 for inter.
         EXPECT_EQ(h.param.analyse.i_intra_partitions, 0x3);
         EXPECT_EQ(h.param.analyse.i_inter_partitions, 0x133);
     }},
    {"p4x4_needs_p8x8", [](zelk_params &p) { p.analyse.i_inter_partitions = 0x121; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_inter_partitions, 0x101); }},
    {"no_8x8dct_drops_i8x8",
     [](zelk_params &p) {
         // Bit 0x2 needs the 8x8 transform in both masks: intra 0x3 becomes 0x1 and inter 0x133
         // becomes 0x131. In p4x4_needs_p8x8 bit 0x20 is lost in the same way for want of bit
         // 0x10.
         p.analyse.b_8x8dct = 0;
         p.analyse.i_inter_partitions = 0x133;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.i_intra_partitions, 0x1);
         EXPECT_EQ(h.param.analyse.i_inter_partitions, 0x131);
     }},

    // Chroma offset, trellis and psy.
    {"chroma_offset_and_trellis_clipped",
     [](zelk_params &p) {
         p.analyse.i_chroma_qp_offset = 20;
         p.analyse.i_trellis = 3;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.i_chroma_qp_offset, 10);  // 12, then 2 less for psy-RD
         EXPECT_EQ(h.param.analyse.i_trellis, 2);
         // The strength is stored in fixed point with 8 fractional bits, so 256 stands for 1.0.
         EXPECT_EQ(h.mb.i_psy_rd, 256);
     }},
    {"psy_off",
     [](zelk_params &p) {
         // The master switch clears both strengths before the fixed-point values and the chroma
         // offset are derived, so the offset is not lowered.
         p.analyse.b_psy = 0;
         p.analyse.f_psy_trellis = 1;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.f_psy_rd, 0.0f);
         EXPECT_EQ(h.param.analyse.f_psy_trellis, 0.0f);
         EXPECT_EQ(h.mb.i_psy_rd, 0);
         EXPECT_EQ(h.mb.i_psy_trellis, 0);
         EXPECT_EQ(h.i_chroma_qp_offset, 0);
     }},
    {"psy_trellis_needs_trellis",
     [](zelk_params &p) {
         // Without trellis its psy strength has nothing to act on and is cleared. The offset still
         // drops by 2 on account of psy-RD alone.
         p.analyse.i_trellis = 0;
         p.analyse.f_psy_trellis = 0.5f;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.f_psy_trellis, 0.0f);
         EXPECT_EQ(h.mb.i_psy_trellis, 0);
         EXPECT_EQ(h.i_chroma_qp_offset, -2);
     }},
    {"psy_strengths_clipped",
     [](zelk_params &p) {
         p.analyse.f_psy_rd = 12;
         p.analyse.f_psy_trellis = 20;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.f_psy_rd, 10.0f);
         EXPECT_EQ(h.param.analyse.f_psy_trellis, 10.0f);
         // 10 * 256 = 2560 and 10 * 64 = 640: the trellis strength has 6 fractional bits, not 8.
         // Using one scale for both would be wrong by a factor of four.
         EXPECT_EQ(h.mb.i_psy_rd, 2560);
         EXPECT_EQ(h.mb.i_psy_trellis, 640);
         // Both strengths are active and strong, so each takes 2 off the offset.
         EXPECT_EQ(h.i_chroma_qp_offset, -4);
     }},
    {"psy_rd_needs_subme_6", [](zelk_params &p) { p.analyse.i_subme = 5; }, 0, {},
     [](const zelk_encoder &h) {
         // Below refinement level 6 psy-RD is off, and with it the offset correction.
         EXPECT_EQ(h.param.analyse.f_psy_rd, 0.0f);
         EXPECT_EQ(h.mb.i_psy_rd, 0);
         EXPECT_EQ(h.i_chroma_qp_offset, 0);
     }},
    {"psy_weak_strengths_lower_offset_by_one",
     [](zelk_params &p) {
         p.analyse.f_psy_rd = 0.2f;
         p.analyse.f_psy_trellis = 0.1f;
     },
     0, {},
     [](const zelk_encoder &h) {
         // 0.2 * 256 = 51.2 gives 51 and 0.1 * 64 = 6.4 gives 6. Strengths this weak take 1 each
         // off the chroma offset instead of 2, hence -2 rather than -4.
         EXPECT_EQ(h.mb.i_psy_rd, 51);
         EXPECT_EQ(h.mb.i_psy_trellis, 6);
         EXPECT_EQ(h.i_chroma_qp_offset, -2);
     }},
    {"chroma_offset_clipped_after_psy", [](zelk_params &p) { p.analyse.i_chroma_qp_offset = -12; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.i_chroma_qp_offset, -12); }},

    // Adaptive quantisation and noise reduction.
    {"aq_clipped",
     [](zelk_params &p) {
         p.rc.i_aq_mode = 5;
         p.rc.f_aq_strength = 4;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.rc.i_aq_mode, 2);
         EXPECT_EQ(h.param.rc.f_aq_strength, 3.0f);
     }},
    {"aq_strength_zero_with_mbtree", [](zelk_params &p) { p.rc.f_aq_strength = 0; }, 0, {},
     [](const zelk_encoder &h) {
         // MB-tree keeps the adaptive quantisation mode on even at zero strength. The next row
         // removes MB-tree and the mode drops to 0.
         EXPECT_EQ(h.param.rc.i_aq_mode, 1);
         EXPECT_EQ(h.param.rc.f_aq_strength, 0.0f);
     }},
    {"aq_strength_zero_without_mbtree",
     [](zelk_params &p) {
         p.rc.f_aq_strength = 0;
         p.rc.b_mbtree = 0;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.rc.i_aq_mode, 0); }},
    {"nr_clipped", [](zelk_params &p) { p.analyse.i_nr = 100000; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_nr, 65536); }},
    {"nr_negative", [](zelk_params &p) { p.analyse.i_nr = -5; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_nr, 0); }},

    // Vector ranges.
    {"mv_range_raised", [](zelk_params &p) { p.analyse.i_mv_range = 16; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 32); }},
    {"mv_range_limited", [](zelk_params &p) { p.analyse.i_mv_range = 1000; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 512); }},
    {"mv_range_limited_interlaced",
     [](zelk_params &p) {
         // Interlaced coding halves the vertical limit: 512 in the progressive row above, 256
         // here. The level's own range is halved likewise, 256 to 128 for level 21.
         p.analyse.i_mv_range = 1000;
         p.b_interlaced = 1;
         p.analyse.i_weightp = 0;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 256); }},
    {"mv_range_from_level", [](zelk_params &p) { p.i_level_idc = 21; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 256); }},
    {"mv_range_from_level_interlaced",
     [](zelk_params &p) {
         p.i_level_idc = 21;
         p.b_interlaced = 1;
         p.analyse.i_weightp = 0;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range, 128); }},
    // The range follows the pictures in flight: three threads, four pictures.
    {"mv_range_thread_1080p_four_frames",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         // 3 * 3 / 2 = 4 pictures in flight, so ((1080 + 24) / 4 - 24) / 2 = 126. The result is
         // rounded up to 8 past a multiple of 16: 120 is too small, so 136.
         p.i_threads = 3;
     },
     0, {"D: using mv_range_thread = 136\n"},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.i_mv_range_thread, 136);
         EXPECT_EQ(h.i_thread_frames, 4);
     }},
    // Eight threads, twelve pictures: ((1080 + 24) / 12 - 24) / 2 = 34, up to 40.
    {"mv_range_thread_1080p_twelve_frames",
     [](zelk_params &p) {
         p.i_width = 1920;
         p.i_height = 1080;
         p.i_threads = 8;
     },
     0, {"D: using mv_range_thread = 40\n"},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.analyse.i_mv_range_thread, 40);
         EXPECT_EQ(h.i_thread_frames, 12);
     }},
    {"mv_range_thread_given",
     [](zelk_params &p) {
         p.i_threads = 2;
         // A given range skips the division by pictures but not the rounding: 20 goes up to 16 + 8
         // = 24.
         p.analyse.i_mv_range_thread = 20;
     },
     0, {"D: using mv_range_thread = 24\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range_thread, 24); }},
    {"mv_range_thread_rounds_past_8",
     [](zelk_params &p) {
         p.i_threads = 2;
         // One more than 24 already needs the next step, 32 + 8 = 40.
         p.analyse.i_mv_range_thread = 25;
     },
     0, {"D: using mv_range_thread = 40\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range_thread, 40); }},
    {"mv_range_thread_at_least_me_range",
     [](zelk_params &p) {
         p.i_threads = 2;
         // The thread range may not be smaller than the motion search range, so 5 is first raised
         // to 30 and then rounded to 40. Method 2 is chosen because it keeps a range above 16.
         p.analyse.i_mv_range_thread = 5;
         p.analyse.i_me_method = 2;
         p.analyse.i_me_range = 30;
     },
     0, {"D: using mv_range_thread = 40\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_mv_range_thread, 40); }},

    // Weighted prediction.
    {"weightp_clipped", [](zelk_params &p) { p.analyse.i_weightp = 5; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_weightp, 2); }},
    {"weightp_negative_becomes_analysis_only", [](zelk_params &p) { p.analyse.i_weightp = -3; }, 0, {},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_weightp, -1); }},
    {"weightp_off_without_mbtree",
     [](zelk_params &p) {
         p.analyse.i_weightp = 0;
         p.rc.b_mbtree = 0;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.i_weightp, 0); }},

    // Blurs, SPS id, metrics, pic_struct.
    {"blurs_sps_id_metrics",
     [](zelk_params &p) {
         p.rc.f_qblur = -1;
         p.rc.f_cplxblur = -2;
         // The id wraps instead of being clipped: 33 keeps its low five bits, which is 1.
         p.i_sps_id = 33;
         // PSNR and SSIM are reported at info level, so a quieter log turns their calculation off.
         // The next row keeps PSNR at exactly that level.
         p.i_log_level = ZELK_LOG_WARNING;
         p.analyse.b_psnr = 1;
         p.analyse.b_ssim = 1;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.rc.f_qblur, 0.0f);
         EXPECT_EQ(h.param.rc.f_cplxblur, 0.0f);
         EXPECT_EQ(h.param.i_sps_id, 1);
         EXPECT_EQ(h.param.analyse.b_psnr, 0);
         EXPECT_EQ(h.param.analyse.b_ssim, 0);
     }},
    {"metrics_kept_at_info",
     [](zelk_params &p) {
         p.i_log_level = ZELK_LOG_INFO;
         p.analyse.b_psnr = 1;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.analyse.b_psnr, 1); }},

    // NAL HRD.
    {"nal_hrd_without_vbv", [](zelk_params &p) { p.i_nal_hrd = ZELK_NAL_HRD_VBR; }, 0,
     {"W: NAL HRD parameters require VBV parameters\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_nal_hrd, ZELK_NAL_HRD_NONE); }},
    {"cbr_hrd_with_crf",
     [](zelk_params &p) {
         // Constant bitrate signalling is lowered to VBR, not dropped, because valid VBV
         // parameters are present. Without them the mode falls to none, as in the row above.
         p.i_nal_hrd = ZELK_NAL_HRD_CBR;
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {"W: CBR HRD requires constant bitrate\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_nal_hrd, ZELK_NAL_HRD_VBR); }},
    {"cbr_hrd_maxrate_above_bitrate",
     [](zelk_params &p) {
         p.i_nal_hrd = ZELK_NAL_HRD_CBR;
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 800;
         // CBR holds only when maximum and average agree. 1000 against 800 is lowered to VBR,
         // while the next row with equal rates keeps CBR.
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {"W: CBR HRD requires constant bitrate\n"},
     [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_nal_hrd, ZELK_NAL_HRD_VBR); }},
    {"cbr_hrd_kept",
     [](zelk_params &p) {
         p.i_nal_hrd = ZELK_NAL_HRD_CBR;
         p.rc.i_rc_method = ZELK_RC_ABR;
         p.rc.i_bitrate = 1000;
         p.rc.i_vbv_maxrate = 1000;
         p.rc.i_vbv_bufsize = 1000;
     },
     0, {}, [](const zelk_encoder &h) { EXPECT_EQ(h.param.i_nal_hrd, ZELK_NAL_HRD_CBR); }},

    // Booleans.
    {"booleans_normalised",
     [](zelk_params &p) {
         // Any non-zero value has to come out as exactly 1. This list and the one in the check
         // name the same fields, so a new flag must be added to both.
         for (int32_t *b : {&p.b_cabac, &p.b_constrained_intra, &p.b_deblock, &p.b_deterministic, &p.b_interlaced,
                            &p.b_visualize, &p.b_aud, &p.b_repeat_headers, &p.b_annexb, &p.b_vfr_input,
                            &p.b_pic_struct, &p.b_fake_interlaced, &p.analyse.b_8x8dct, &p.analyse.b_weightb,
                            &p.analyse.b_chroma_me, &p.analyse.b_mixed_refs, &p.analyse.b_fast_pskip,
                            &p.analyse.b_dct_decimate, &p.analyse.b_psy, &p.analyse.b_psnr, &p.analyse.b_ssim,
                            &p.rc.b_stat_write, &p.rc.b_stat_read, &p.rc.b_mbtree})
             *b = 7;
         // b_interlaced is among the flags set above, and the base weighted prediction would then
         // log a warning.
         p.analyse.i_weightp = 0;
     },
     0, {},
     [](const zelk_encoder &h) {
         const zelk_params &p = h.param;
         for (int32_t b : {p.b_cabac, p.b_constrained_intra, p.b_deblock, p.b_deterministic, p.b_interlaced,
                           p.b_visualize, p.b_aud, p.b_repeat_headers, p.b_annexb, p.b_vfr_input, p.b_pic_struct,
                           p.b_fake_interlaced, p.analyse.b_8x8dct, p.analyse.b_weightb, p.analyse.b_chroma_me,
                           p.analyse.b_mixed_refs, p.analyse.b_fast_pskip, p.analyse.b_dct_decimate,
                           p.analyse.b_psy, p.analyse.b_psnr, p.analyse.b_ssim, p.rc.b_stat_write,
                           p.rc.b_stat_read, p.rc.b_mbtree})
             EXPECT_EQ(b, 1);
     }},
    {"booleans_intra_refresh_and_sliced",
     [](zelk_params &p) {
         // These two flags have side effects that would disturb the larger row, so they are tested
         // apart. Two threads keep sliced mode alive, and the pyramid, reference and buffer values
         // avoid the intra refresh warnings.
         p.b_intra_refresh = 9;
         p.b_sliced_threads = 9;
         p.i_threads = 2;
         p.i_b_pyramid = 1;
         p.i_ref = 1;
         p.i_dpb_size = 1;
     },
     0, {},
     [](const zelk_encoder &h) {
         EXPECT_EQ(h.param.b_intra_refresh, 1);
         EXPECT_EQ(h.param.b_sliced_threads, 1);
     }},
};

class Validate : public testing::TestWithParam<validate_case> {};

// A lambda that captures nothing is needed to convert to the plain function pointer of the probe,
// so the faked flags travel through this variable.
uint32_t probed_cpu;

TEST_P(Validate, Case) {
    const validate_case &c = GetParam();
    params_context ctx;
    // ctx.p() refers to the encoder's own parameters, so the changes are what the call below sees.
    c.setup(ctx.p());
    uint32_t (*const real_probe)() = validate_cpu_probe;
    if (c.cpu != REAL_CPU) {
        // The value is stored before the probe is replaced, so the replacement never returns the
        // flags of an earlier row.
        probed_cpu = c.cpu;
        validate_cpu_probe = [] { return probed_cpu; };
    }
    const int result = params_check_and_fix(ctx.h.get());
    // Restored before any expectation runs, so a failing row cannot leave its fake CPU to the next
    // one. The return code is held in a variable for this reason.
    validate_cpu_probe = real_probe;
    // Non-fatal expectations let one run report a wrong code, a wrong log and wrong fields
    // together.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(ctx.log, c.messages);
    if (c.check)
        c.check(*ctx.h);
}

// The row name becomes part of the test name, so names must be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Validate, testing::ValuesIn(validate_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Guards the base set that the table relies on. The table runs under the suite name
// Cases/Validate, so a filter on Validate.* selects this test alone.
TEST(Validate, DefaultsPassQuietly) {
    params_context ctx;
    ASSERT_EQ(params_check_and_fix(ctx.h.get()), 0);
    // The streamed part is evaluated only when the expectation fails, that is, when the log holds
    // at least one line, so indexing it is valid.
    EXPECT_TRUE(ctx.log.empty()) << ctx.log[0];
    EXPECT_EQ(ctx.p().i_level_idc, 30);
    EXPECT_EQ(ctx.p().analyse.i_mv_range, 256);
    EXPECT_EQ(ctx.p().i_min_keyint, 25);
    EXPECT_EQ(ctx.p().i_timebase_num, 1u);
    EXPECT_EQ(ctx.p().i_timebase_den, 25u);
    EXPECT_EQ(ctx.h->i_thread_frames, 1);
}

// One call of sar_reduce: the source pair goes in, the context's pair is the state before, and the
// wanted pair is the context's state after.
struct sar_case {
    const char *name;
    int src_w, src_h;  // the source record's SAR
    int cur_w, cur_h;  // the context's SAR before
    // Non-zero logs the ratio at info level even if it did not change. Zero logs it at debug
    // level, and only on a change. The warning about an invalid ratio appears in both cases.
    int announce;
    int want_w, want_h;
    log_lines messages;
};

void PrintTo(const sar_case &c, std::ostream *os) { *os << c.name; }

// A pair is reduced by its common factor, then halved while it is too large, then reduced again.
// 140000:70001 has no common factor, halves to 70000:35000 and becomes 2:1. 100000:1 halves to
// 50000:0, which is invalid and clears the pair. 65535 is still accepted. A source that is zero or
// negative leaves the context's ratio untouched and logs nothing.
const sar_case sar_cases[] = {
    {"reduced", 720, 480, 0, 0, 1, 3, 2, {"I: using SAR=3/2\n"}},
    {"reduced_quietly", 720, 480, 0, 0, 0, 3, 2, {"D: using SAR=3/2\n"}},
    {"halved_to_nothing", 100000, 1, 0, 0, 1, 0, 0, {"W: cannot create valid sample aspect ratio\n"}},
    {"halved_then_reduced_again", 140000, 70001, 0, 0, 1, 2, 1, {"I: using SAR=2/1\n"}},
    {"halved_coprime", 131071, 65537, 0, 0, 1, 65535, 32768, {"I: using SAR=65535/32768\n"}},
    {"reduced_before_halving", 131072, 65536, 0, 0, 1, 2, 1, {"I: using SAR=2/1\n"}},
    {"unset_source", 0, 0, 4, 3, 1, 4, 3, {}},
    {"negative_source", -1, 5, 4, 3, 1, 4, 3, {}},
    {"unchanged_not_announced", 6, 4, 3, 2, 0, 3, 2, {}},
    {"unchanged_announced", 3, 2, 3, 2, 1, 3, 2, {"I: using SAR=3/2\n"}},
    {"changed_not_announced", 16, 11, 3, 2, 0, 16, 11, {"D: using SAR=16/11\n"}},
    {"invalid_clears_old_pair", 200000, 1, 3, 2, 0, 0, 0, {"W: cannot create valid sample aspect ratio\n"}},
};

class SarReduce : public testing::TestWithParam<sar_case> {};

TEST_P(SarReduce, Case) {
    const sar_case &c = GetParam();
    params_context ctx;
    ctx.p().vui.i_sar_width = c.cur_w;
    ctx.p().vui.i_sar_height = c.cur_h;
    // A copy, so the source differs from the context in its aspect ratio alone and writes to the
    // context cannot change it. The context's own pair has to be set before this point or the copy
    // would not carry the same settings.
    zelk_params src = ctx.p();
    src.vui.i_sar_width = c.src_w;
    src.vui.i_sar_height = c.src_h;
    sar_reduce(ctx.h.get(), &src, c.announce);
    EXPECT_EQ(ctx.p().vui.i_sar_width, c.want_w);
    EXPECT_EQ(ctx.p().vui.i_sar_height, c.want_h);
    EXPECT_EQ(ctx.log, c.messages);
}

INSTANTIATE_TEST_SUITE_P(Cases, SarReduce, testing::ValuesIn(sar_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
