// params_to_text: golden options texts, the optional items, and texts of any length.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/mem.h"
#include "common/params_text.h"
#include "zelk.h"

using namespace zelk;

namespace {

// Turns the result of params_to_text into a std::string. The char block belongs to the caller and
// goes back through mem_free once copied, so tests using this helper need not free anything. On
// null it records a failure and returns an empty string, which lets the running test carry on.
std::string text_of(const zelk_params &p, int full) {
    char *t = params_to_text(&p, full);
    EXPECT_NE(t, nullptr);
    if (!t)
        return {};
    std::string s(t);
    mem_free(t);
    return s;
}

// The size check has to come first: with a tail longer than s the subtraction would wrap around
// and compare would throw std::out_of_range.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Items that depend on others are already at work here: pb_ratio is missing because mbtree=1, and
// the vbv and nal_hrd items because no buffer size is set.
const char *const kDefaults =
    "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=hex subme=7 psy=1 psy_rd=1.00:0.00 mixed_ref=1 "
    "me_range=16 chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
    "sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=3 b_pyramid=2 b_adapt=1 b_bias=0 "
    "direct=1 weightb=1 open_gop=0 weightp=2 keyint=250 keyint_min=0 scenecut=40 intra_refresh=0 rc_lookahead=40 "
    "rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00";

TEST(ParamsText, Defaults) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    EXPECT_EQ(text_of(p, 0), kDefaults);
    // A full text only puts size, frame rate and timebase in front; the items after them are the
    // same, so one constant serves both calls.
    EXPECT_EQ(text_of(p, 1), std::string("0x0 fps=25/1 timebase=0/0 ") + kDefaults);
}

TEST(ParamsText, UltrafastZerolatency) {
    zelk_params p;
    ASSERT_EQ(zelk_params_apply_preset(&p, "ultrafast", "zerolatency"), 0);
    // Shorter than the defaults because switched-off features take their items along: bframes=0
    // drops b_pyramid, b_adapt, b_bias, direct, weightb and open_gop, aq=0 drops the strength, and
    // rc_lookahead goes when both mbtree and the VBV buffer are off. A zero partition mask prints
    // as 0, without the 0x prefix.
    const std::string items =
        "cabac=0 ref=1 deblock=0:0:0 analyse=0:0 me=dia subme=0 psy=1 psy_rd=1.00:0.00 mixed_ref=0 "
        "me_range=16 chroma_me=1 trellis=0 8x8dct=0 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
        "threads=0 sliced_threads=1 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=0 weightp=0 "
        "keyint=250 keyint_min=0 scenecut=0 intra_refresh=0 rc=crf mbtree=0 crf=23.0 qcomp=0.60 qpmin=10 "
        "qpmax=51 qpstep=4 ip_ratio=1.40 aq=0";
    EXPECT_EQ(text_of(p, 0), items);
    // These must follow the preset call, which starts from the defaults and would reset them.
    p.i_width = 640;
    p.i_height = 360;
    p.i_fps_num = 30;
    p.i_timebase_num = 1;
    p.i_timebase_den = 90000;
    EXPECT_EQ(text_of(p, 1), "640x360 fps=30/1 timebase=1/90000 " + items);
}

TEST(ParamsText, VeryslowFilm) {
    zelk_params p;
    ASSERT_EQ(zelk_params_apply_preset(&p, "veryslow", "film"), 0);
    p.i_width = 1920;
    p.i_height = 1080;
    p.i_fps_num = 24000;
    p.i_fps_den = 1001;
    p.i_timebase_num = 1001;
    p.i_timebase_den = 24000;
    // Both layers show up in the text: ref=16, subme=10 and bframes=8 come from veryslow,
    // deblock=1:-1:-1 and the 0.15 in psy_rd from film.
    const std::string items =
        "cabac=1 ref=16 deblock=1:-1:-1 analyse=0x3:0x133 me=umh subme=10 psy=1 psy_rd=1.00:0.15 mixed_ref=1 "
        "me_range=24 chroma_me=1 trellis=2 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 "
        "threads=0 sliced_threads=0 nr=0 decimate=1 interlaced=0 constrained_intra=0 bframes=8 b_pyramid=2 "
        "b_adapt=2 b_bias=0 direct=3 weightb=1 open_gop=0 weightp=2 keyint=250 keyint_min=0 scenecut=40 "
        "intra_refresh=0 rc_lookahead=60 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 "
        "ip_ratio=1.40 aq=1:1.00";
    EXPECT_EQ(text_of(p, 0), items);
    EXPECT_EQ(text_of(p, 1), "1920x1080 fps=24000/1001 timebase=1001/24000 " + items);
}

// Constant QP 0 ends with the qp item: no ratios, AQ or zones.
TEST(ParamsText, Lossless) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 0;
    p.rc.psz_zones = "0,10,q=0";
    EXPECT_TRUE(ends_with(text_of(p, 0), " intra_refresh=0 rc_lookahead=40 rc=cqp mbtree=1 qp=0")) << text_of(p, 0);
    // A nonzero QP brings the tail back. With mbtree off, rc_lookahead disappears, as no VBV
    // buffer is set, and pb_ratio appears, as B-frames are on.
    p.rc.i_qp = 20;
    p.rc.b_mbtree = 0;
    EXPECT_TRUE(ends_with(text_of(p, 0), " intra_refresh=0 rc=cqp mbtree=0 qp=20 ip_ratio=1.40 pb_ratio=1.30 "
                                         "aq=1:1.00 zones=0,10,q=0"))
        << text_of(p, 0);
}

TEST(ParamsText, RateControlItems) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = 1000;
    p.rc.i_vbv_maxrate = 1000;
    p.rc.i_vbv_bufsize = 2000;
    // A maxrate equal to the bitrate, 1000 and 1000, makes ABR print as cbr. The nonzero buffer
    // also adds nal_hrd, even when its value is none.
    EXPECT_TRUE(ends_with(text_of(p, 0), " rc_lookahead=40 rc=cbr mbtree=1 bitrate=1000 ratetol=1.0 qcomp=0.60 "
                                         "qpmin=10 qpmax=51 qpstep=4 vbv_maxrate=1000 vbv_bufsize=2000 "
                                         "ip_ratio=1.40 aq=1:1.00 nal_hrd=none"))
        << text_of(p, 0);

    // Raising maxrate to 1500, above the bitrate of 1000, turns the name back into abr.
    p.rc.i_vbv_maxrate = 1500;
    p.i_nal_hrd = ZELK_NAL_HRD_VBR;
    p.rc.b_mbtree = 0;  // a VBV buffer alone still prints the lookahead
    EXPECT_TRUE(ends_with(text_of(p, 0), " rc_lookahead=40 rc=abr mbtree=0 bitrate=1000 ratetol=1.0 qcomp=0.60 "
                                         "qpmin=10 qpmax=51 qpstep=4 vbv_maxrate=1500 vbv_bufsize=2000 "
                                         "ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00 nal_hrd=vbr"))
        << text_of(p, 0);

    // Reading stats gives rc=2pass and adds cplxblur and qblur. Clearing the buffer size removes
    // both vbv items and nal_hrd, although maxrate is still 1500 and the HRD mode still VBR.
    p.rc.b_stat_read = 1;
    p.rc.i_vbv_bufsize = 0;
    // 1e9 is exact in a float, so the expected digits carry no rounding.
    p.rc.f_ratetol = 1e9f;
    EXPECT_TRUE(ends_with(text_of(p, 0), " intra_refresh=0 rc=2pass mbtree=0 bitrate=1000 ratetol=1000000000.0 "
                                         "qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5 "
                                         "ip_ratio=1.40 pb_ratio=1.30 aq=1:1.00"))
        << text_of(p, 0);

    zelk_params_init_defaults(&p);
    p.rc.f_crf = 18.5f;
    p.rc.f_crf_max = 30;
    p.rc.i_vbv_maxrate = 5000;
    p.rc.i_vbv_bufsize = 5000;
    p.i_nal_hrd = ZELK_NAL_HRD_CBR;
    p.rc.i_aq_mode = 0;
    // A zone count without a zones text prints the bare word zones with no value.
    p.rc.i_zones = 2;
    EXPECT_TRUE(ends_with(text_of(p, 0), " rc=crf mbtree=1 crf=18.5 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 "
                                         "vbv_maxrate=5000 vbv_bufsize=5000 crf_max=30.0 ip_ratio=1.40 aq=0 "
                                         "zones nal_hrd=cbr"))
        << text_of(p, 0);
}

TEST(ParamsText, OptionalItems) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.analyse.b_psy = 0;
    p.i_slices = 4;
    p.i_slice_max_size = 1500;
    p.i_slice_max_mbs = 99;
    p.b_interlaced = 1;
    p.b_tff = 0;
    p.i_bframes = 0;
    // A negative value prints as weightp=0.
    p.analyse.i_weightp = -1;
    p.i_keyint = ZELK_KEYINT_MAX_INFINITE;
    p.i_min_keyint = 25;
    p.analyse.i_me_method = 3;
    EXPECT_EQ(text_of(p, 0),
              "cabac=1 ref=3 deblock=1:0:0 analyse=0x3:0x113 me=esa subme=7 psy=0 mixed_ref=1 me_range=16 "
              "chroma_me=1 trellis=1 8x8dct=1 cqm=0 deadzone=21,11 fast_pskip=1 chroma_qp_offset=0 threads=0 "
              "sliced_threads=0 slices=4 slice_max_size=1500 slice_max_mbs=99 nr=0 decimate=1 interlaced=bff "
              "constrained_intra=0 bframes=0 weightp=0 keyint=infinite keyint_min=25 scenecut=40 intra_refresh=0 "
              "rc_lookahead=40 rc=crf mbtree=1 crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 "
              "aq=1:1.00");

    // The spaces in the searched text pin the whole item. Field order decides between tff and bff
    // only for real interlacing; with b_interlaced cleared, b_tff stays 1 and the item still reads
    // fake.
    p.b_tff = 1;
    EXPECT_NE(text_of(p, 0).find(" interlaced=tff "), std::string::npos);
    p.b_interlaced = 0;
    p.b_fake_interlaced = 1;
    EXPECT_NE(text_of(p, 0).find(" interlaced=fake "), std::string::npos);
}

// Values outside the name lists print as numbers instead of reading past the lists.
TEST(ParamsText, UnnamedValues) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.analyse.i_me_method = 9;
    // nal_hrd is printed only with a buffer size set, so the test needs one to reach the unnamed
    // value.
    p.rc.i_vbv_bufsize = 100;
    p.i_nal_hrd = -1;
    std::string t = text_of(p, 0);
    EXPECT_NE(t.find(" me=9 "), std::string::npos) << t;
    EXPECT_TRUE(ends_with(t, " nal_hrd=-1")) << t;
}

// The text grows with its values: the largest numbers and a long zones text all fit.
TEST(ParamsText, LongValues) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    // INT_MIN takes 11 characters and UINT_MAX 10 digits, the widest decimal forms of their types.
    p.i_width = p.i_height = INT_MIN;
    p.i_fps_num = p.i_fps_den = p.i_timebase_num = p.i_timebase_den = UINT_MAX;
    p.i_ref = p.i_deblock_alpha = p.i_deblock_beta = p.analyse.i_subme = INT_MIN;
    p.analyse.i_intra_partitions = p.analyse.i_inter_partitions = -1;
    p.analyse.f_psy_rd = p.analyse.f_psy_trellis = FLT_MAX;
    p.analyse.i_me_range = p.analyse.i_deadzone_inter = p.analyse.i_deadzone_intra = INT_MIN;
    p.analyse.i_chroma_qp_offset = p.i_threads = p.i_slices = p.i_slice_max_size = p.i_slice_max_mbs = INT_MIN;
    p.analyse.i_nr = p.i_b_bias = p.i_keyint = p.i_min_keyint = p.i_scenecut = INT_MIN;
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.b_stat_read = 1;
    p.rc.i_bitrate = p.rc.i_qpmin = p.rc.i_qpmax = p.rc.i_qpstep = p.rc.i_rc_lookahead = INT_MIN;
    p.rc.i_vbv_maxrate = p.rc.i_vbv_bufsize = INT_MIN + 1;
    p.rc.f_ratetol = p.rc.f_qcomp = p.rc.f_cplxblur = p.rc.f_qblur = -FLT_MAX;
    p.rc.f_ipratio = p.rc.f_pbratio = p.rc.f_aq_strength = -FLT_MAX;
    p.rc.b_mbtree = 0;
    // The record holds only a pointer into this string, so zones has to stay unchanged and alive
    // until the last text_of that uses it.
    const std::string zones(3000, 'z');
    p.rc.psz_zones = zones.c_str();

    char flt[64];
    snprintf(flt, sizeof(flt), "%.2f", static_cast<double>(FLT_MAX));
    std::string t = text_of(p, 1);
    EXPECT_GT(t.size(), 1000 + zones.size());
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(t.rfind("-2147483648x-2147483648 fps=4294967295/4294967295 timebase=4294967295/4294967295 cabac=1 "
                      "ref=-2147483648 deblock=1:-2147483648:-2147483648 analyse=0xffffffff:0xffffffff ",
                      0),
              0u)
        << t;
    EXPECT_NE(t.find(std::string(" psy_rd=") + flt + ":" + flt + " "), std::string::npos);
    EXPECT_NE(t.find(" slices=-2147483648 slice_max_size=-2147483648 slice_max_mbs=-2147483648 "), std::string::npos);
    // The last digit of flt is cut off because this item has one decimal while flt was printed
    // with two.
    EXPECT_NE(t.find(std::string(" cplxblur=-") + std::string(flt).substr(0, strlen(flt) - 1)), std::string::npos);
    EXPECT_TRUE(ends_with(t, " zones=" + zones + " nal_hrd=none")) << t.substr(t.size() - 100);

    // Without the zones the same record is still longer than 1000 characters.
    p.rc.psz_zones = nullptr;
    std::string shorter = text_of(p, 1);
    EXPECT_GT(shorter.size(), 1000u);
    EXPECT_TRUE(ends_with(shorter, " nal_hrd=none"));
}

}  // namespace

// Out of memory: no text, and the failure is reported.
TEST(ParamsText, AllocationFailureGivesNoText) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    for (int b_full : {0, 1}) {
        // With a count of 0 the next allocation fails; -1 switches the failures off again, before
        // the checks, so that nothing later runs short.
        zelk::mem_fail_after(0);
        testing::internal::CaptureStderr();
        char *text = zelk::params_to_text(&p, b_full);
        std::string err = testing::internal::GetCapturedStderr();
        zelk::mem_fail_after(-1);
        EXPECT_EQ(text, nullptr);
        EXPECT_NE(err.find("malloc of size"), std::string::npos) << err;
        zelk::mem_free(text);
    }
}
