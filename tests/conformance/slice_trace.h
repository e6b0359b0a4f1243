// Slice headers as FFmpeg's header tracer reads them, and what the encoder's record of a
// picture says they must read as.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/slice_type.h"
#include "support/process.h"

namespace zelk::test {

using zelk::zelk_slice_header;

using fields = std::vector<std::pair<std::string, int64_t>>;

// The slice headers of the trace, in stream order.
inline std::vector<fields> parse_slice_headers(const std::string &log) {
    std::vector<fields> out;
    bool in_slice = false;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        // A last line without a newline still counts: it runs to log.size(), and pos then moves
        // past the end and stops the loop.
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        const size_t b = line.find("] ");
        // rfind from position 0 matches only at the start of the line, so a line that merely
        // mentions the tracer further on is skipped.
        if (line.rfind("[trace_headers @ ", 0) != 0 || b == std::string::npos)
            continue;
        const std::string text = line.substr(b + 2);
        // An empty message would pass for a title below and end the slice too early.
        if (text.empty())
            continue;
        // Field lines start with their bit position, titles with a letter. A title other than
        // "Slice Header" closes the slice, which keeps the fields of parameter sets and SEI out.
        // The cast matters because isdigit is undefined for negative char values.
        if (!isdigit((unsigned char)text[0])) {
            in_slice = text == "Slice Header";
            if (in_slice)
                out.emplace_back();
            continue;
        }
        char name[128], bits[128];
        long long position, value;
        // For "12 frame_num 0011 = 3" this stores frame_num and 3; the bit string is read only to
        // get past it. The width 127 leaves room for the terminator, and a line that does not
        // yield all four items is dropped.
        if (in_slice && sscanf(text.c_str(), "%lld %127s %127s = %lld", &position, name, bits, &value) == 4)
            out.back().emplace_back(name, value);
    }
    return out;
}

// What the header of a picture must read as, from the encoder's record.
inline fields expected_fields(const zelk_slice_header &sh, int nal_ref_idc, int log2_max_frame_num, int log2_max_poc,
                       int poc_type) {
    fields f;
    // The header carries only the low bits: with log2_max_frame_num 4, frame 18 reads as 18 & 15 =
    // 2.
    f.emplace_back("frame_num", sh.i_frame_num & ((1 << log2_max_frame_num) - 1));
    // A negative i_idr_pic_id marks a picture that is not IDR; the marking fields below rely on
    // the same test.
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
        // One command per active reference, then the terminator 3. Two references with idc 0 and 1
        // therefore give the list 0, 1, 3.
        if (sh.b_ref_pic_list_reordering[0]) {
            for (int i = 0; i < sh.i_num_ref_idx_l0_active; i++) {
                f.emplace_back("modification_of_pic_nums_idc", sh.ref_pic_list_order[0][i].idc);
                f.emplace_back("abs_diff_pic_num_minus1", sh.ref_pic_list_order[0][i].arg);
            }
            f.emplace_back("modification_of_pic_nums_idc", 3);
        }
        // List 1 is expected unmodified, so the modification commands of a B slice all belong to
        // list 0.
        if (sh.i_type == zelk::ZELK_SLICE_B)
            f.emplace_back("ref_pic_list_modification_flag_l1", 0);
    }
    if (sh.i_type == zelk::ZELK_SLICE_P && sh.pps->b_weighted_pred) {
        f.emplace_back("luma_log2_weight_denom", sh.weight[0][0].i_denom);
        for (int i = 0; i < sh.i_num_ref_idx_l0_active; i++) {
            const std::string k = "[" + std::to_string(i) + "]";
            // A reference without weight functions is unweighted: its flag is 0 and no weight or
            // offset follows.
            const bool luma = sh.weight[i][0].weight_functions != nullptr;
            f.emplace_back("luma_weight_l0_flag" + k, luma);
            if (luma) {
                f.emplace_back("luma_weight_l0" + k, sh.weight[i][0].i_scale);
                f.emplace_back("luma_offset_l0" + k, sh.weight[i][0].i_offset);
            }
        }
    }
    // Non-reference pictures carry no marking syntax, and IDR pictures carry different flags in
    // its place.
    if (nal_ref_idc && sh.i_idr_pic_id < 0) {
        f.emplace_back("adaptive_ref_pic_marking_mode_flag", sh.i_mmco_command_count > 0);
        // Each command is operation 1 with its difference stored minus one, and 0 ends the list.
        // Differences 1 and 3 give operations 1, 1, 0 and values 0, 2.
        for (int i = 0; i < sh.i_mmco_command_count; i++) {
            f.emplace_back("memory_management_control_operation", 1);
            f.emplace_back("difference_of_pic_nums_minus1", sh.mmco[i].i_difference_of_pic_nums - 1);
        }
        if (sh.i_mmco_command_count)
            f.emplace_back("memory_management_control_operation", 0);
    }
    f.emplace_back("disable_deblocking_filter_idc", sh.i_disable_deblocking_filter_idc);
    // With idc 1 the filter is off and the offsets are absent. Otherwise the header holds half of
    // each: 6 reads as 3, -4 as -2.
    if (sh.i_disable_deblocking_filter_idc != 1) {
        f.emplace_back("slice_alpha_c0_offset_div2", sh.i_alpha_c0_offset >> 1);
        f.emplace_back("slice_beta_offset_div2", sh.i_beta_offset >> 1);
    }
    return f;
}

inline std::string dump(const fields &f) {
    std::string s;
    for (const auto &kv : f)
        s += kv.first + "=" + std::to_string(kv.second) + " ";
    return s;
}

// The expected fields of one slice per entry of want against the trace of the stream.
inline void compare_slice_headers(const std::string &trace, const std::vector<fields> &want) {
    const std::vector<fields> got = parse_slice_headers(trace);
    // Slices are paired by index, so a different count ends the comparison. ASSERT leaves only
    // this function; callers have to check for the failure themselves.
    ASSERT_EQ(got.size(), want.size());
    for (size_t s = 0; s < got.size(); s++) {
        // Values by name, in the order they were read (repeated names: command lists).
        std::map<std::string, std::vector<int64_t>> read, expect;
        for (const auto &kv : got[s])
            read[kv.first].push_back(kv.second);
        for (const auto &kv : want[s])
            expect[kv.first].push_back(kv.second);
        // Only expected names are compared, so other traced fields are ignored here. The whole
        // value list must match, including its length and order.
        for (const auto &kv : expect) {
            auto it = read.find(kv.first);
            // Has to be fatal, since the next line dereferences it.
            ASSERT_NE(it, read.end()) << "slice " << s << ": " << kv.first << " not read\n" << dump(got[s]);
            EXPECT_EQ(it->second, kv.second) << "slice " << s << ": " << kv.first << "\n" << dump(got[s]);
        }
        // Nothing written that the record does not hold.
        for (const char *name : {"idr_pic_id", "adaptive_ref_pic_marking_mode_flag", "luma_log2_weight_denom",
                                 "modification_of_pic_nums_idc", "memory_management_control_operation",
                                 "num_ref_idx_l0_active_minus1", "slice_alpha_c0_offset_div2"})
            EXPECT_EQ(read.count(name), expect.count(name)) << "slice " << s << ": " << name << "\n" << dump(got[s]);
    }
}

// The fields of the picture the encoder has just returned, once per slice it holds.
inline void record_slice_headers(const zelk_encoder *h, const zelk_nal *nal, int n, std::vector<fields> &want) {
    // The record is read from the encoder's current state, so call this right after the encode
    // call that returned nal.
    const fields f = expected_fields(h->sh, h->i_nal_ref_idc, h->sps->i_log2_max_frame_num,
                                     h->sps->i_log2_max_pic_order_cnt_lsb, h->sps->i_pic_order_cnt_type);
    // All slices of the picture share one record: four slices append four copies, other NAL units
    // none. want grows across calls, in stream order.
    for (int i = 0; i < n; i++)
        if (nal[i].i_type == ZELK_NAL_SLICE || nal[i].i_type == ZELK_NAL_SLICE_IDR)
            want.push_back(f);
}

// Runs the tracer over a raw stream; its log, or an error with the reason.
inline std::string trace_stream(const std::string &ffmpeg, const std::string &path, std::string &error) {
    // Stream copy feeds the packets to the tracer without decoding, and the null muxer discards
    // the output. The trace is written to stderr, hence run.err below.
    const std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-f", "h264", "-i", path,
                                           "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"};
    const testsupport::ProcessResult run = testsupport::run_process(argv);
    // error is left untouched on success, so it should be empty on entry. The log is returned
    // either way.
    if (!run.ok())
        error = testsupport::describe(run);
    return run.err;
}

}  // namespace zelk::test
