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

namespace ts = zelk::testsupport;
using zelk::zelk_slice_header;

namespace {

void quiet(void *, int, const char *, va_list) {}

using fields = std::vector<std::pair<std::string, int64_t>>;

// The slice headers of the trace, in stream order.
std::vector<fields> parse_slice_headers(const std::string &log) {
    std::vector<fields> out;
    bool in_slice = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        const size_t b = line.find("] ");
        if (line.rfind("[trace_headers @ ", 0) != 0 || b == std::string::npos)
            continue;
        const std::string text = line.substr(b + 2);
        if (text.empty())
            continue;
        if (!isdigit((unsigned char)text[0])) {
            in_slice = text == "Slice Header";
            if (in_slice)
                out.emplace_back();
            continue;
        }
        char name[128], bits[128];
        long long position, value;
        if (in_slice && sscanf(text.c_str(), "%lld %127s %127s = %lld", &position, name, bits, &value) == 4)
            out.back().emplace_back(name, value);
    }
    return out;
}

// What the header of a picture must read as, from the encoder's record.
fields expected_fields(const zelk_slice_header &sh, int nal_ref_idc, int log2_max_frame_num, int log2_max_poc,
                       int poc_type) {
    fields f;
    f.emplace_back("frame_num", sh.i_frame_num & ((1 << log2_max_frame_num) - 1));
    if (sh.i_idr_pic_id >= 0)
        f.emplace_back("idr_pic_id", sh.i_idr_pic_id);
    if (poc_type == 0)
        f.emplace_back("pic_order_cnt_lsb", sh.i_poc_lsb & ((1 << log2_max_poc) - 1));
    if (sh.i_type == zelk::ZELK_SLICE_B)
        f.emplace_back("direct_spatial_mv_pred_flag", sh.b_direct_spatial_mv_pred);
    if (sh.i_type != zelk::ZELK_SLICE_I) {
        f.emplace_back("num_ref_idx_active_override_flag", sh.b_num_ref_idx_override);
        if (sh.b_num_ref_idx_override)
            f.emplace_back("num_ref_idx_l0_active_minus1", sh.i_num_ref_idx_l0_active - 1);
        f.emplace_back("ref_pic_list_modification_flag_l0", sh.b_ref_pic_list_reordering[0]);
        if (sh.b_ref_pic_list_reordering[0]) {
            for (int i = 0; i < sh.i_num_ref_idx_l0_active; i++) {
                f.emplace_back("modification_of_pic_nums_idc", sh.ref_pic_list_order[0][i].idc);
                f.emplace_back("abs_diff_pic_num_minus1", sh.ref_pic_list_order[0][i].arg);
            }
            f.emplace_back("modification_of_pic_nums_idc", 3);
        }
        if (sh.i_type == zelk::ZELK_SLICE_B)
            f.emplace_back("ref_pic_list_modification_flag_l1", 0);
    }
    if (sh.i_type == zelk::ZELK_SLICE_P && sh.pps->b_weighted_pred) {
        f.emplace_back("luma_log2_weight_denom", sh.weight[0][0].i_denom);
        for (int i = 0; i < sh.i_num_ref_idx_l0_active; i++) {
            const std::string k = "[" + std::to_string(i) + "]";
            const bool luma = sh.weight[i][0].weight_functions != nullptr;
            f.emplace_back("luma_weight_l0_flag" + k, luma);
            if (luma) {
                f.emplace_back("luma_weight_l0" + k, sh.weight[i][0].i_scale);
                f.emplace_back("luma_offset_l0" + k, sh.weight[i][0].i_offset);
            }
        }
    }
    if (nal_ref_idc && sh.i_idr_pic_id < 0) {
        f.emplace_back("adaptive_ref_pic_marking_mode_flag", sh.i_mmco_command_count > 0);
        for (int i = 0; i < sh.i_mmco_command_count; i++) {
            f.emplace_back("memory_management_control_operation", 1);
            f.emplace_back("difference_of_pic_nums_minus1", sh.mmco[i].i_difference_of_pic_nums - 1);
        }
        if (sh.i_mmco_command_count)
            f.emplace_back("memory_management_control_operation", 0);
    }
    f.emplace_back("disable_deblocking_filter_idc", sh.i_disable_deblocking_filter_idc);
    if (sh.i_disable_deblocking_filter_idc != 1) {
        f.emplace_back("slice_alpha_c0_offset_div2", sh.i_alpha_c0_offset >> 1);
        f.emplace_back("slice_beta_offset_div2", sh.i_beta_offset >> 1);
    }
    return f;
}

std::string dump(const fields &f) {
    std::string s;
    for (const auto &kv : f)
        s += kv.first + "=" + std::to_string(kv.second) + " ";
    return s;
}

struct trace_case {
    const char *name;
    int frames;
    std::function<void(zelk_params &)> setup;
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

TEST_P(SliceHeaderTrace, TracerAgrees) {
    const trace_case &c = GetParam();
    const ts::ToolPath ffmpeg = ts::find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    const int w = 48, hgt = 32;
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_threads = 1;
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
    zelk::test::pcm_install(h);
    const std::vector<uint8_t> yuv = ts::make_yuv420p_pattern(w, hgt, c.frames, 3);
    std::string stream;
    std::vector<fields> want;
    auto take = [&](int size, zelk_nal *nal, int n) {
        if (size <= 0)
            return;
        int slices = 0;
        for (int i = 0; i < n; i++) {
            stream.append((const char *)nal[i].payload, nal[i].i_payload_size);
            slices += nal[i].i_type == ZELK_NAL_SLICE || nal[i].i_type == ZELK_NAL_SLICE_IDR;
        }
        const fields f = expected_fields(h->sh, h->i_nal_ref_idc, h->sps->i_log2_max_frame_num,
                                         h->sps->i_log2_max_pic_order_cnt_lsb, h->sps->i_pic_order_cnt_type);
        for (int i = 0; i < slices; i++)
            want.push_back(f);
    };
    for (int i = 0; i <= c.frames; i++) {
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        zelk_picture *in = nullptr;
        if (i < c.frames) {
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
    std::ofstream(path, std::ios::binary) << stream;
    const std::vector<std::string> argv = {ffmpeg.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", path,
                                           "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
    const ts::ProcessResult run = ts::run_process(argv);
    ASSERT_TRUE(run.ok()) << ts::describe(run);
    const std::vector<fields> got = parse_slice_headers(run.err);
    ASSERT_EQ(got.size(), want.size());
    for (size_t s = 0; s < got.size(); s++) {
        // Values by name, in the order they were read (repeated names: command lists).
        std::map<std::string, std::vector<int64_t>> read, expect;
        for (const auto &kv : got[s])
            read[kv.first].push_back(kv.second);
        for (const auto &kv : want[s])
            expect[kv.first].push_back(kv.second);
        for (const auto &kv : expect) {
            auto it = read.find(kv.first);
            ASSERT_NE(it, read.end()) << "slice " << s << ": " << kv.first << " not read\n" << dump(got[s]);
            EXPECT_EQ(it->second, kv.second) << "slice " << s << ": " << kv.first << "\n" << dump(got[s]);
        }
        // Nothing written that the record does not hold.
        for (const char *name : {"idr_pic_id", "adaptive_ref_pic_marking_mode_flag", "luma_log2_weight_denom",
                                 "modification_of_pic_nums_idc", "memory_management_control_operation",
                                 "num_ref_idx_l0_active_minus1", "slice_alpha_c0_offset_div2"})
            EXPECT_EQ(read.count(name), expect.count(name)) << "slice " << s << ": " << name << "\n" << dump(got[s]);
    }
    // The streams exercise what they are for.
    for (const char *name : c.must_occur) {
        bool seen = false;
        for (const auto &f : got)
            for (const auto &kv : f)
                seen |= kv.first == name && kv.second != 0;
        EXPECT_TRUE(seen) << name << " never set";
    }
}

INSTANTIATE_TEST_SUITE_P(Core, SliceHeaderTrace, ::testing::ValuesIn(trace_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
