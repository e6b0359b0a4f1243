/*
 * Pins what zelk_params_init_defaults writes into a zelk_params record, field by field and then
 * byte by byte. Numeric fields go through a table of name, actual value and expected value, while
 * pointers, strings and the 16- or 64-entry lists are compared directly after it. Both tests fill
 * the record with a known byte pattern before the call, so a result that depends on earlier
 * contents is caught.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/common.h"
#include "common/cpu.h"

using namespace zelk;

namespace {

TEST(ParamsDefaults, EveryField) {
    zelk_params p;
    // A field the call skips keeps the pattern: a 32-bit int would read 0x5a5a5a5a, which cannot
    // be taken for a default such as 0.
    memset(&p, 0x5a, sizeof(p));
    zelk_params_init_defaults(&p);
    struct row {
        const char *field;
        double value, expect;
    };
// Stringises the field path for the failure message and widens both sides to double, which holds
// any 32-bit integer exactly. Fractional floats need an f suffix here: the stored 0.6f widened
// equals 0.6f widened, but not the double 0.6. Values such as 1.0 and 23.0 are the same in both
// types.
#define F(field, expect) row{#field, static_cast<double>(p.field), static_cast<double>(expect)}
    const row rows[] = {
        F(cpu, cpu_detect_capabilities()), F(i_threads, 0), F(b_sliced_threads, 0), F(b_deterministic, 1),
        F(i_sync_lookahead, -1), F(i_width, 0), F(i_height, 0), F(i_csp, ZELK_CSP_I420), F(i_level_idc, -1),
        F(i_frame_count, 0), F(i_nal_hrd, 0),
        F(vui.i_sar_height, 0), F(vui.i_sar_width, 0), F(vui.i_overscan, 0), F(vui.i_videoformat, 5),
        F(vui.b_fullrange, 0), F(vui.i_colorprim, 2), F(vui.i_transfer, 2), F(vui.i_colormatrix, 2),
        F(vui.i_chromaloc, 0),
        F(i_ref, 3), F(i_dpb_size, 0), F(i_keyint, 250), F(i_min_keyint, 0), F(i_scenecut, 40),
        F(b_intra_refresh, 0), F(i_bframes, 3), F(i_b_adapt, 1), F(i_b_bias, 0), F(i_b_pyramid, 2),
        F(i_open_gop, 0), F(b_deblock, 1), F(i_deblock_alpha, 0), F(i_deblock_beta, 0), F(b_cabac, 1),
        F(i_cabac_idc, 0), F(b_interlaced, 0), F(b_constrained_intra, 0), F(i_cqm, ZELK_CQM_FLAT),
        F(i_log_level, ZELK_LOG_INFO), F(b_visualize, 0),
        F(analyse.i_intra_partitions, 3), F(analyse.i_inter_partitions, 0x113), F(analyse.b_8x8dct, 1),
        F(analyse.i_weightp, 2), F(analyse.b_weightb, 1), F(analyse.i_direct, 1), F(analyse.i_chroma_qp_offset, 0),
        F(analyse.i_me_method, 1), F(analyse.i_me_range, 16), F(analyse.i_mv_range, -1),
        F(analyse.i_mv_range_thread, -1), F(analyse.i_subme, 7), F(analyse.b_chroma_me, 1),
        F(analyse.b_mixed_refs, 1), F(analyse.i_trellis, 1), F(analyse.b_fast_pskip, 1),
        F(analyse.b_dct_decimate, 1), F(analyse.i_nr, 0), F(analyse.f_psy_rd, 1.0), F(analyse.f_psy_trellis, 0.0),
        F(analyse.b_psy, 1), F(analyse.i_deadzone_inter, 21), F(analyse.i_deadzone_intra, 11),
        F(analyse.b_psnr, 0), F(analyse.b_ssim, 0),
        F(rc.i_rc_method, 1), F(rc.i_qp, 23), F(rc.i_qpmin, 10), F(rc.i_qpmax, 51), F(rc.i_qpstep, 4),
        F(rc.i_bitrate, 0), F(rc.f_crf, 23.0), F(rc.f_crf_max, 0.0), F(rc.f_ratetol, 1.0), F(rc.i_vbv_maxrate, 0),
        F(rc.i_vbv_bufsize, 0), F(rc.f_vbv_init, 0.9f), F(rc.f_ipratio, 1.4f), F(rc.f_pbratio, 1.3f),
        F(rc.i_aq_mode, 1), F(rc.f_aq_strength, 1.0), F(rc.b_mbtree, 1), F(rc.i_rc_lookahead, 40),
        F(rc.b_stat_write, 0), F(rc.b_stat_read, 0), F(rc.f_qcomp, 0.6f), F(rc.f_qblur, 0.5f),
        F(rc.f_cplxblur, 20.0), F(rc.i_zones, 0),
        F(b_aud, 0), F(b_repeat_headers, 1), F(b_annexb, 1), F(i_sps_id, 0), F(b_vfr_input, 1), F(i_fps_num, 25),
        F(i_fps_den, 1), F(i_timebase_num, 0), F(i_timebase_den, 0), F(b_dts_compress, 0), F(b_tff, 1),
        F(b_pic_struct, 0), F(b_fake_interlaced, 0), F(i_slice_max_size, 0), F(i_slice_max_mbs, 0), F(i_slices, 0),
    };
#undef F
    // The streamed name is what identifies a failing row, since all rows share this one check;
    // EXPECT lets the loop go on to the others.
    for (const row &r : rows)
        EXPECT_EQ(r.value, r.expect) << r.field;

    EXPECT_EQ(p.psz_cqm_file, nullptr);
    EXPECT_EQ(p.psz_dump_yuv, nullptr);
    EXPECT_EQ(p.rc.psz_zones, nullptr);
    EXPECT_EQ(p.rc.zones, nullptr);
    // Compares the characters, so the two names may or may not share one literal.
    EXPECT_STREQ(p.rc.psz_stat_out, "zelk_2pass.log");
    EXPECT_STREQ(p.rc.psz_stat_in, "zelk_2pass.log");
    EXPECT_EQ(p.log_callback, &library_log_default_sink);
    EXPECT_EQ(p.log_private, nullptr);
    EXPECT_EQ(p.release_callback, nullptr);
    EXPECT_EQ(p.nal_callback, nullptr);
    for (const uint8_t *list : {p.cqm4iy, p.cqm4ic, p.cqm4py, p.cqm4pc})
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(list[i], 16);
    for (const uint8_t *list : {p.cqm8i, p.cqm8p})
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(list[i], 16);
}

// Every byte not set to a default comes from the zeroing, padding included.
TEST(ParamsDefaults, DeterministicBytes) {
    zelk_params a, b;
    // Opposite patterns differ in every bit, so a byte the call left alone could not match by
    // chance.
    memset(&a, 0x00, sizeof(a));
    memset(&b, 0xff, sizeof(b));
    zelk_params_init_defaults(&a);
    zelk_params_init_defaults(&b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

}  // namespace
