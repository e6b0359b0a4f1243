// Slice headers of PCM streams read back by FFmpeg's header tracer: every field the
// encoder recorded for a picture (frame_num, POC, idr_pic_id, reordering commands, marking
// operations, weight tables, reference counts, deblocking fields) must be what it reads.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/slice_type.h"
#include "encoder/pcm_coder.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/raw_pattern.h"
#include "support/temp_dir.h"
#include "zelk.h"
#include "slice_trace.h"

namespace ts = zelk::testsupport;
using namespace zelk::test;

namespace {

// Discards the encoder's log messages.
void quiet(void *, int, const char *, va_list) {}

struct trace_case {
    const char *name;
    int frames;
    // Runs after the shared settings, so a case states only what differs from them.
    std::function<void(zelk_params &)> setup;
    // Spelled as the tracer prints them. They keep a case from passing when its stream never uses
    // the feature it was written for.
    std::vector<const char *> must_occur;  // fields set to a non-zero value somewhere
};

// Pairwise over B-frames (none, plain, pyramid, strict pyramid), references (1, 3),
// weighted duplicates, slicing, deblocking fields and open GOP.
const trace_case trace_cases[] = {
    {"ponly_refs3_weighted_cabac", 8,
     [](zelk_params &p) { p.i_ref = 3; p.analyse.i_weightp = 1; },
     {"luma_weight_l0_flag[1]", "ref_pic_list_modification_flag_l0"}},
    {"ponly_refs3_weighted_cavlc_slices2_keyint4", 9,
     [](zelk_params &p) { p.i_ref = 3; p.analyse.i_weightp = 1; p.b_cabac = 0; p.i_slices = 2; p.i_keyint = 4; },
     {"luma_weight_l0_flag[1]", "idr_pic_id", "first_mb_in_slice"}},
    {"strict_pyramid_refs3", 13,
     [](zelk_params &p) { p.i_bframes = 3; p.i_b_pyramid = 1; p.i_ref = 3; },
     {"adaptive_ref_pic_marking_mode_flag", "ref_pic_list_modification_flag_l0", "num_ref_idx_active_override_flag"}},
    {"normal_pyramid_deblock_offsets", 13,
     [](zelk_params &p) {
         // The non-zero beta offset serves the slice_beta_offset_div2 entry below, which a zero
         // value could not satisfy.
         p.i_bframes = 3; p.i_b_pyramid = 2; p.i_deblock_alpha = -2; p.i_deblock_beta = 1; p.b_cabac = 0;
     },
     {"slice_beta_offset_div2", "direct_spatial_mv_pred_flag"}},
    {"open_gop_bframes_low_qp", 14,
     [](zelk_params &p) { p.i_bframes = 2; p.i_b_pyramid = 0; p.i_open_gop = 1; p.i_keyint = 5; p.rc.i_qp = 10; },
     {"disable_deblocking_filter_idc", "adaptive_ref_pic_marking_mode_flag"}},
    {"keyint2_idr_ids_no_deblock", 6, [](zelk_params &p) { p.i_keyint = 2; p.b_deblock = 0; },
     {"idr_pic_id", "disable_deblocking_filter_idc"}},
};

class SliceHeaderTrace : public ::testing::TestWithParam<trace_case> {};

// Encodes a short pattern, records the encoder's own header values after each call, then has
// ffmpeg trace the finished stream and compares the two.
TEST_P(SliceHeaderTrace, TracerAgrees) {
    const trace_case &c = GetParam();
    const ts::ToolPath ffmpeg = ts::find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    // Six macroblocks, 3 by 2, which leaves room for a second slice whose first_mb_in_slice is not
    // zero.
    const int w = 48, hgt = 32;
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_threads = 1;
    // Constant QP, with adaptive B-frames, scene cuts, macroblock tree and weighting off, leaves
    // the stream's structure to the case's settings rather than to the picture content.
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.i_bframes = 0;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.b_mbtree = 0;
    p.analyse.i_weightp = 0;
    p.log_callback = quiet;
    c.setup(p);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    // Needs an open encoder, and comes before the first encode call so that all pictures use it.
    zelk::test::pcm_install(h);
    const std::vector<uint8_t> yuv = ts::make_yuv420p_pattern(w, hgt, c.frames, 3);
    std::string stream;
    std::vector<fields> want;
    // Has to run straight after the encode call it belongs to, because record_slice_headers is
    // given the encoder itself as well as the NAL units. A size of zero means the call put out
    // nothing, so there is nothing to record.
    auto take = [&](int size, zelk_nal *nal, int n) {
        if (size <= 0)
            return;
        for (int i = 0; i < n; i++)
            stream.append((const char *)nal[i].payload, nal[i].i_payload_size);
        record_slice_headers(h, nal, n, want);
    };
    // Indexes below c.frames feed pictures. At i == c.frames the input is null and the i-- at the
    // bottom holds the index there, so the loop ends through the break once no frames are pending,
    // not through its condition.
    for (int i = 0; i <= c.frames; i++) {
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        zelk_picture *in = nullptr;
        if (i < c.frames) {
            // One 4:2:0 frame takes w * hgt * 3 / 2 = 2304 bytes, with the chroma planes at 1536
            // and 1920. The cast is needed because the plane pointers are not const.
            uint8_t *base = const_cast<uint8_t *>(yuv.data()) + i * w * hgt * 3 / 2;
            pic.image.i_csp = ZELK_CSP_I420;
            pic.image.i_plane_count = 3;
            pic.image.plane[0] = base;
            pic.image.plane[1] = base + w * hgt;
            pic.image.plane[2] = base + w * hgt * 5 / 4;
            pic.image.i_stride[0] = w;
            pic.image.i_stride[1] = pic.image.i_stride[2] = w / 2;
            pic.i_pts = i;
            in = &pic;
        } else if (zelk_encoder_pending_frames(h) == 0) {
            break;
        }
        zelk_nal *nal;
        int n;
        const int size = zelk_encoder_encode(h, &nal, &n, in, &out);
        ASSERT_GE(size, 0);
        take(size, nal, n);
        if (!in)
            i--;  // keep flushing
    }
    zelk_encoder_close(h);

    ts::TempDir dir("zelk-slice-trace");
    const std::string path = dir.file("s.264");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffmpeg opens it.
    std::ofstream(path, std::ios::binary) << stream;
    // Stream copy passes the slices through without re-encoding, trace_headers logs their fields,
    // and the null output discards the data. The log arrives on stderr, hence run.err below.
    const std::vector<std::string> argv = {ffmpeg.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", path,
                                           "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
    const ts::ProcessResult run = ts::run_process(argv);
    ASSERT_TRUE(run.ok()) << ts::describe(run);
    compare_slice_headers(run.err, want);
    // Parsed again here to look at the values themselves, since agreement alone does not show that
    // a field was ever used.
    const std::vector<fields> got = parse_slice_headers(run.err);
    // The streams exercise what they are for.
    for (const char *name : c.must_occur) {
        // One non-zero value in any slice is enough.
        bool seen = false;
        for (const auto &f : got)
            for (const auto &kv : f)
                seen |= kv.first == name && kv.second != 0;
        // EXPECT rather than ASSERT, so one run lists every missing field.
        EXPECT_TRUE(seen) << name << " never set";
    }
}

INSTANTIATE_TEST_SUITE_P(Core, SliceHeaderTrace, ::testing::ValuesIn(trace_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
