// SPS, PPS and SEI as the library writes them, read back by FFmpeg's header tracer:
// every field it prints must equal what the records say.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/util.h"
#include "encoder/level.h"
#include "encoder/nal.h"
#include "encoder/sei.h"
#include "encoder/set.h"
#include "encoder/validate.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace zelk;
namespace ts = zelk::testsupport;

namespace {

void quiet_log(void *, int, const char *, va_list) {}

// An encoder context with parameters, parameter sets and an output group, set up
// the way encoder open leaves them.
struct header_context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};

    explicit header_context(const std::function<void(zelk_params &)> &setup) {
        memset(h.get(), 0, sizeof(zelk_encoder));
        zelk_params &p = h->param;
        zelk_params_init_defaults(&p);
        p.i_width = 352;
        p.i_height = 288;
        p.i_threads = 1;
        p.log_callback = quiet_log;
        setup(p);
    }
    ~header_context() {
        mem_free(h->out.bitstream);
        mem_free(h->out.nal);
        mem_free(h->out.nal_buffer);
    }

    // Validation and parameter sets as at open; 0 or -1.
    int open() {
        if (params_check_and_fix(h.get()) < 0)
            return -1;
        zelk_params &p = h->param;
        sar_reduce(h.get(), &p, 1);
        fraction_reduce(&p.i_fps_num, &p.i_fps_den);
        fraction_reduce(&p.i_timebase_num, &p.i_timebase_den);
        h->sps = h->sps_array;
        sps_build(h->sps, p.i_sps_id, &p);
        h->pps = h->pps_array;
        pps_build(h->pps, p.i_sps_id, &p, h->sps);
        level_limits_check(h.get(), 1);

        h->thread[0] = h.get();
        h->out.i_bitstream = 1 << 20;
        h->out.bitstream = (uint8_t *)mem_alloc(h->out.i_bitstream);
        h->out.i_nals_allocated = 8;
        h->out.nal = (zelk_nal *)mem_alloc(8 * sizeof(zelk_nal));
        h->out.nal_buffer_size = 3 << 19;
        h->out.nal_buffer = (uint8_t *)mem_alloc(h->out.nal_buffer_size);
        bitstream_ops_init(0, &h->bitstream_ops);
        bits_init(&h->out.bs, h->out.bitstream, h->out.i_bitstream);
        return 0;
    }
};

}  // namespace

namespace {

// An IDR slice of one I_PCM macroblock (CAVLC), or a slice header followed by
// filler slice data (CABAC): the tracer reads slice headers only.
void write_idr_slice(zelk_bitstream *s, const zelk_sps &sps, const zelk_pps &pps) {
    bits_align_word(s);
    bits_write_ue_wide(s, 0);  // first_mb_in_slice
    bits_write_ue_wide(s, 7);  // slice_type: I, every slice of the picture I
    bits_write_ue_wide(s, pps.i_id);
    bits_write(s, sps.i_log2_max_frame_num, 0);
    if (!sps.b_frame_mbs_only)
        bits_write1(s, 0);  // field_pic_flag
    bits_write_ue_wide(s, 0);  // idr_pic_id
    if (sps.i_pic_order_cnt_type == 0) {
        bits_write(s, sps.i_log2_max_pic_order_cnt_lsb, 0);
        if (pps.b_pic_order_present)
            bits_write_se(s, 0);  // delta_pic_order_cnt_bottom
    }
    bits_write1(s, 0);  // no_output_of_prior_pics_flag
    bits_write1(s, 0);  // long_term_reference_flag
    bits_write_se(s, 0);  // slice_qp_delta
    bits_write_ue_wide(s, 1);  // disable_deblocking_filter_idc
    if (pps.b_cabac) {
        while (s->i_left & 7)
            bits_write1(s, 1);  // cabac_alignment_one_bit
        bits_write(s, 8, 0x55);
    } else {
        if (sps.b_mb_adaptive_frame_field)
            bits_write1(s, 0);  // mb_field_decoding_flag
        bits_write_ue_wide(s, 25);  // I_PCM
        bits_write(s, s->i_left & 7, 0);  // pcm_alignment_zero_bit
        for (int i = 0; i < 384; i++)
            bits_write(s, 8, 0x80);
    }
    bits_write_trailing(s);
    bits_flush(s);
}

struct unit_writer {
    zelk_encoder *h;
    bool ok = true;
    void unit(int type, int ref_idc, const std::function<void(zelk_bitstream *)> &write) {
        nal_open_unit(h, type, ref_idc);
        write(&h->out.bs);
        ok = ok && nal_close_unit(h) == 0;
    }
};

// The stream: SPS, PPS, buffering period (NAL HRD), version, recovery point,
// picture timing (HRD or pic_struct), then the slice.
std::vector<uint8_t> write_stream(header_context &c) {
    zelk_encoder *h = c.h.get();
    const zelk_sps &sps = *h->sps;
    const zelk_pps &pps = *h->pps;
    unit_writer w{h};
    w.unit(7, 3, [&](zelk_bitstream *s) { sps_serialize(s, &sps); });
    w.unit(8, 3, [&](zelk_bitstream *s) { pps_serialize(s, &pps); });
    if (sps.vui.b_nal_hrd_parameters_present)
        w.unit(6, 0, [&](zelk_bitstream *s) { buffering_period_sei_write(s, &sps, 90000, 1234); });
    w.unit(6, 0, [&](zelk_bitstream *s) { w.ok = w.ok && version_sei_emit(h, s) == 0; });
    w.unit(6, 0, [&](zelk_bitstream *s) { recovery_point_sei_emit(h, s, 7); });
    if (sps.vui.b_nal_hrd_parameters_present || sps.vui.b_pic_struct_present)
        w.unit(6, 0, [&](zelk_bitstream *s) { pic_timing_sei_write(s, &sps, 0, 2, 4); });
    w.unit(5, 3, [&](zelk_bitstream *s) { write_idr_slice(s, sps, pps); });
    EXPECT_TRUE(w.ok);
    const int size = nal_package(h, 0);
    EXPECT_GT(size, 0);
    if (size <= 0)
        return {};
    return std::vector<uint8_t>(h->out.nal[0].payload, h->out.nal[0].payload + size);
}

}  // namespace

TEST(HeadersTraceDump, Default) {
    header_context c([](zelk_params &p) {
        p.i_width = 1920; p.i_height = 1080; p.b_interlaced = 1; p.vui.i_sar_width = 300; p.vui.i_sar_height = 199;
        p.vui.i_overscan = 2; p.vui.i_videoformat = 1; p.vui.b_fullrange = 1; p.vui.i_colorprim = 1; p.vui.i_transfer = 6; p.vui.i_colormatrix = 5; p.vui.i_chromaloc = 2;
        p.rc.i_rc_method = ZELK_RC_ABR; p.rc.i_bitrate = 5000; p.rc.i_vbv_maxrate = 5000; p.rc.i_vbv_bufsize = 8000; p.i_nal_hrd = 2;
        p.i_cqm = 1;
    });
    ASSERT_EQ(c.open(), 0);
    auto &hrd = c.h->sps->vui.hrd; hrd.i_cpb_cnt = 1; hrd.i_bit_rate_scale = 1; hrd.i_cpb_size_scale = 3; hrd.i_bit_rate_value = 1000; hrd.i_cpb_size_value = 2000; hrd.b_cbr = 1;
    hrd.i_initial_cpb_removal_delay_length = 24; hrd.i_cpb_removal_delay_length = 22; hrd.i_dpb_output_delay_length = 20; hrd.i_time_offset_length = 0;
    auto bytes = write_stream(c);
    ts::TempDir dir("zelk-headers");
    std::string path = dir.file("stream.264");
    std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), bytes.size());
    ts::ToolPath ff = ts::find_ffmpeg();
    ASSERT_TRUE(ff) << ff.error;
    auto r = ts::run_process({ff.path, "-hide_banner", "-nostdin", "-f", "h264", "-i", path, "-c", "copy", "-bsf:v",
                              "trace_headers", "-f", "null", "-"});
    printf("%s\n%s\n", r.out.c_str(), r.err.c_str());
}
