// A second pass with one active reference after a B-pyramid: the picture it predicts from is
// not the first of the decoder's default list, so the slice header must say so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/slice_type.h"
#include "encoder/encoder_session.h"
#include "zelk.h"

namespace {

using namespace zelk::test;

// Encodes with stats written or read; counts P pictures whose first reference is not the
// default list's first and those among them written without a list modification.
void encode_pass(const std::string &stats, bool read, int &mismatched, int &unmarked) {
    const int w = 64, hgt = 48;
    session_log log;
    zelk_params p = session_params(&log, w, hgt);
    p.rc.i_rc_method = ZELK_RC_ABR;
    p.rc.i_bitrate = 300;
    p.i_bframes = 2;
    p.i_b_pyramid = 2;
    p.i_ref = 1;
    p.i_keyint = 250;
    p.i_log_level = ZELK_LOG_WARNING;
    if (read) {
        p.rc.b_stat_read = 1;
        p.rc.psz_stat_in = stats.c_str();
    } else {
        p.rc.b_stat_write = 1;
        p.rc.psz_stat_out = stats.c_str();
    }
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    mismatched = unmarked = 0;
    // The picture just returned is the newest reference; its first list-0 picture is kept.
    auto check = [&]() {
        if (h->sh.i_type != zelk::ZELK_SLICE_P || !h->fdec)
            return;
        int newest = -1, newest_poc = -1;
        for (zelk::zelk_frame **f = h->frames.reference; *f; f++)
            if (*f != h->fdec && (*f)->i_frame_num < h->sh.i_frame_num && (*f)->i_frame_num > newest)
                newest = (*f)->i_frame_num, newest_poc = (*f)->i_poc;
        if (newest >= 0 && h->fdec->i_poc_l0_ref0 != newest_poc) {
            mismatched++;
            unmarked += !h->sh.b_ref_pic_list_reordering[0];
        }
    };
    for (int i = 0; i < 16; i++) {
        std::vector<uint8_t> f = session_frame(w, hgt, i);
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        pic.image.i_csp = ZELK_CSP_I420;
        pic.image.i_plane_count = 3;
        pic.image.plane[0] = f.data();
        pic.image.plane[1] = f.data() + w * hgt;
        pic.image.plane[2] = f.data() + w * hgt * 5 / 4;
        pic.image.i_stride[0] = w;
        pic.image.i_stride[1] = pic.image.i_stride[2] = w / 2;
        pic.i_pts = i;
        zelk_nal *nal;
        int n;
        if (zelk_encoder_encode(h, &nal, &n, &pic, &out) > 0)
            check();
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        zelk_picture out;
        zelk_picture_reset(&out);
        zelk_nal *nal;
        int n;
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, nullptr, &out), 0);
        check();
    }
    zelk_encoder_close(h);
}

TEST(SecondPassReferences, OneActiveReferenceAfterPyramidKeepsListModification) {
    char name[] = "/tmp/zelk-refs-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    int mismatched, unmarked;
    encode_pass(name, false, mismatched, unmarked);
    EXPECT_GT(mismatched, 0);
    EXPECT_EQ(unmarked, 0);
    encode_pass(name, true, mismatched, unmarked);
    EXPECT_GT(mismatched, 0);
    EXPECT_EQ(unmarked, 0);
    remove(name);
    remove((std::string(name) + ".mbtree").c_str());
}

}  // namespace
