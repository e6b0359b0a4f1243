// The minor entry points: stream headers, parameters, pending pictures, reconfiguration,
// intra-refresh requests and reference invalidation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/frame.h"
#include "encoder/encoder_session.h"
#include "ratecontrol/core.h"

using namespace zelk;
using namespace zelk::test;

namespace {

// The returned size must equal the sum of the three payload sizes, so a caller can send the units
// as one block. SPS and PPS carry a four-byte start code, the SEI a three-byte one.
TEST(Headers, ThreeUnitsWithTheirStartCodes) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    zelk_nal *nal = nullptr;
    int n = 0;
    const int size = zelk_encoder_headers(h, &nal, &n);
    ASSERT_GT(size, 0);
    ASSERT_EQ(n, 3);
    const int types[3] = {ZELK_NAL_SPS, ZELK_NAL_PPS, ZELK_NAL_SEI};
    int total = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nal[i].i_type, types[i]);
        const uint8_t *b = nal[i].payload;
        // Index of the first byte behind the start code. For the SPS it is 4: b[1] and b[2] are 0,
        // b[3] is 1, and b[4] is the unit header, whose low five bits hold the type.
        const int code = i < 2 ? 4 : 3;
        EXPECT_EQ(b[code - 1], 1);
        EXPECT_EQ(b[code - 2], 0);
        EXPECT_EQ(b[code - 3], 0);
        EXPECT_EQ(nal[i].b_long_start_code, i < 2 ? 1 : 0);
        EXPECT_EQ(b[code] & 0x1f, types[i]);
        total += nal[i].i_payload_size;
    }
    EXPECT_EQ(total, size);
    zelk_encoder_close(h);
}

// The headers have their own writer: asking for them between pictures leaves the
// encoder's own output alone.
TEST(Headers, BetweenPicturesLeaveTheEncodeAlone) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    // Both session_encode calls run on the same open encoder, so the second continues where the
    // first stopped and the two counts must add up to 4.
    session_result a = session_encode(h, 48, 32, 2);
    zelk_nal *nal;
    int n;
    ASSERT_GT(zelk_encoder_headers(h, &nal, &n), 0);
    // Header units that landed in the encoder's own list would be sent again with the next
    // picture, so that list must stay empty and the returned array must be a different one.
    EXPECT_EQ(h->out.i_nal, 0);
    EXPECT_NE(h->out.nal, nal);
    session_result b = session_encode(h, 48, 32, 2);
    EXPECT_FALSE(a.failed || b.failed);
    EXPECT_EQ(a.pictures + b.pictures, 4);
    EXPECT_EQ(zelk_encoder_pending_frames(h), 0);
    zelk_encoder_close(h);
}

TEST(Parameters, CopyOfTheActiveRecord) {
    session_log log;
    zelk_params p = session_params(&log);
    p.i_ref = 2;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    // Declared without values, so the fields compared below can only come from the call.
    zelk_params q;
    zelk_encoder_parameters(h, &q);
    EXPECT_EQ(q.i_ref, 2);
    EXPECT_EQ(q.i_width, 48);
    zelk_encoder_close(h);
}

TEST(Reconfigure, RefusedChangeKeepsTheOldSettings) {
    session_log log;
    zelk_params p = session_params(&log);
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.f_crf = 23;
    p.i_ref = 3;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    zelk_params q = h->param;
    q.i_ref = 1;
    // A valid change to i_ref travels with an invalid CRF. The refusal has to cover the whole
    // record: i_ref stays 3 although 1 would be acceptable by itself.
    q.rc.f_crf = NAN;
    EXPECT_LT(zelk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.i_ref, 3);
    EXPECT_EQ(h->param.rc.f_crf, 23.0f);
    // Only the bad field is replaced. The i_ref of 1 is still in q and now takes effect with it.
    // Both CRF values are whole numbers that a float holds exactly, so exact comparison works.
    q.rc.f_crf = 20;
    EXPECT_EQ(zelk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.i_ref, 1);
    EXPECT_EQ(h->param.rc.f_crf, 20.0f);
    zelk_encoder_close(h);
}

// Frame threads: a change made between pictures is validated at once but written into no
// thread context until the next picture is handed to one (earlier ones may still be coding).
TEST(Reconfigure, FrameThreadsApplyAtTheNextHandOver) {
    session_log log;
    const int w = 64, hgt = 256;
    zelk_params p = session_params(&log, w, hgt);
    p.i_threads = 4;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.f_crf = 23;
    p.i_ref = 3;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    ASSERT_EQ(h->i_thread_frames, 6);  // four threads, six pictures in flight
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt), 0);
    zelk_nal *nal;
    int n;
    int frame = 0;
    // A failed ASSERT inside a lambda leaves only the lambda, which is why the test asks
    // HasFatalFailure after each group of calls.
    auto encode_one = [&] {
        const std::vector<uint8_t> f = session_frame(w, hgt, frame);
        // The source rows are packed at w bytes while the plane has its own stride, so the luma is
        // copied row by row. The chroma planes are not written here.
        for (int y = 0; y < hgt; y++)
            memcpy(pic.image.plane[0] + y * pic.image.i_stride[0], &f[(size_t)y * w], w);
        pic.i_pts = frame++;
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
    };
    // One picture for each of the six contexts, so the change below meets an encoder that has
    // already used its whole ring.
    for (int i = 0; i < 6; i++)
        encode_one();
    ASSERT_FALSE(HasFatalFailure());
    // True only if every context holds both values. A single context that was updated early makes
    // it false.
    auto contexts_at = [&](float crf, int ref) {
        for (int i = 0; i < h->i_thread_frames; i++)
            if (h->thread[i]->param.rc.f_crf != crf || h->thread[i]->param.i_ref != ref)
                return false;
        return true;
    };
    // A refused change must leave no trace in either place: not in the record that
    // zelk_encoder_parameters reports, nor in a thread context.
    zelk_params q;
    zelk_encoder_parameters(h, &q);
    q.i_ref = 1;
    q.rc.f_crf = NAN;
    EXPECT_LT(zelk_encoder_reconfigure(h, &q), 0);
    zelk_params got;
    zelk_encoder_parameters(h, &got);
    EXPECT_EQ(got.i_ref, 3);
    EXPECT_EQ(got.rc.f_crf, 23.0f);
    EXPECT_TRUE(contexts_at(23, 3));

    q.rc.f_crf = 20;
    // From here the two views differ: the reported parameters already show 20 and 1, while the
    // contexts keep 23 and 3 until a picture is handed over.
    EXPECT_EQ(zelk_encoder_reconfigure(h, &q), 0);
    zelk_encoder_parameters(h, &got);
    EXPECT_EQ(got.i_ref, 1);
    EXPECT_EQ(got.rc.f_crf, 20.0f);
    EXPECT_TRUE(contexts_at(23, 3));
    // A second change before the hand-over builds on the first.
    zelk_encoder_parameters(h, &q);
    // q was read back after the first change, so it carries CRF 20 and one reference along with
    // the new deblock value. Had the read returned the contexts' old values, this call would undo
    // the first change.
    q.i_deblock_alpha = 2;
    EXPECT_EQ(zelk_encoder_reconfigure(h, &q), 0);
    EXPECT_TRUE(contexts_at(23, 3));

    encode_one();
    ASSERT_FALSE(HasFatalFailure());
    // After the call i_thread_index names the context that took the picture, the first one to
    // receive both changes together.
    const zelk_encoder *next = h->thread[h->i_thread_index];
    EXPECT_EQ(next->param.rc.f_crf, 20.0f);
    EXPECT_EQ(next->param.i_ref, 1);
    EXPECT_EQ(next->param.i_deblock_alpha, 2);
    // Every later context takes it over, rate control included.
    const double factor = next->rc->crf_factor;
    // A full round of the ring, so that every context has received a picture since the change.
    for (int i = 0; i < h->i_thread_frames; i++)
        encode_one();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(contexts_at(20, 1));
    for (int i = 0; i < h->i_thread_frames; i++)
        EXPECT_EQ(h->thread[i]->rc->crf_factor, factor);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
}

TEST(Reconfigure, ExhaustiveSearchCannotBeSwitchedOn) {
    session_log log;
    zelk_params p = session_params(&log);
    p.analyse.i_me_method = 1;  // hexagon
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    zelk_params q = h->param;
    q.analyse.i_me_method = 3;
    // The call succeeds, yet the search method stays at 1: this field is dropped without an error,
    // unlike the NaN CRF, which refuses the whole change.
    EXPECT_EQ(zelk_encoder_reconfigure(h, &q), 0);
    EXPECT_EQ(h->param.analyse.i_me_method, 1);
    zelk_encoder_close(h);
}

// The chroma offset derived for psy settings stays apart from the caller's: validating
// again derives the same value, and it matches the PPS.
TEST(Reconfigure, ChromaOffsetDoesNotDrift) {
    session_log log;
    zelk_params p = session_params(&log);
    p.analyse.i_subme = 7;
    p.analyse.b_psy = 1;
    p.analyse.f_psy_rd = 1.0f;
    p.analyse.i_chroma_qp_offset = 1;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    const int derived = h->i_chroma_qp_offset;
    EXPECT_EQ(h->pps->i_chroma_qp_index_offset, derived);
    EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, 1);
    // Proves that the psy settings really moved the offset. If derived were equal to 1, the loop
    // below would pass even without a separate field.
    EXPECT_LT(derived, 1);
    // Each round feeds the active record back in. If the derived offset were stored in param,
    // every validation would apply the psy adjustment again and the value would move further each
    // time.
    for (int i = 0; i < 3; i++) {
        zelk_params q = h->param;
        ASSERT_EQ(zelk_encoder_reconfigure(h, &q), 0);
        EXPECT_EQ(h->i_chroma_qp_offset, derived);
        EXPECT_EQ(h->pps->i_chroma_qp_index_offset, derived);
    }
    zelk_encoder_close(h);
}

TEST(InvalidateReference, RefusedWithBFramesOrIntraRefresh) {
    for (int k = 0; k < 2; k++) {
        session_log log;
        zelk_params p = session_params(&log);
        // Each round enables one of the two features, so each refusal is tied to its own message.
        if (k == 0)
            p.i_bframes = 2;
        else
            p.b_intra_refresh = 1;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.text('E');
        EXPECT_EQ(zelk_encoder_invalidate_reference(h, 0), -1);
        EXPECT_NE(log.text('E').find(k == 0 ? "zelk_encoder_invalidate_reference is not supported with B-frames enabled\n"
                                            : "zelk_encoder_invalidate_reference is not supported with intra refresh "
                                              "enabled\n"),
                  std::string::npos);
        zelk_encoder_close(h);
    }
}

TEST(InvalidateReference, MarksFromPtsAndForcesAnIdr) {
    session_log log;
    zelk_params p = session_params(&log);
    p.i_ref = 2;
    // Keeps the regular keyframe interval far away: an IDR as the fourth picture can then only
    // come from the invalidation.
    p.i_keyint = 250;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    session_result a = session_encode(h, 48, 32, 3);
    ASSERT_EQ(a.pictures, 3);
    // The list ends at a null pointer. If it were empty, the marking loop below would check
    // nothing and still pass.
    ASSERT_NE(h->frames.reference[0], nullptr);
    EXPECT_EQ(zelk_encoder_invalidate_reference(h, 0), 0);  // everything from pts 0
    for (zelk_frame **f = h->frames.reference; *f; f++)
        EXPECT_EQ((*f)->b_corrupt, 1);
    // No uncorrupted reference remains: the next picture is an IDR.
    session_result b = session_encode(h, 48, 32, 1);
    ASSERT_EQ(b.pictures, 1);
    EXPECT_EQ(b.types[0], ZELK_FRAME_IDR);
    zelk_encoder_close(h);
}

TEST(IntraRefresh, RequestIsQueued) {
    session_log log;
    zelk_params p = session_params(&log);
    p.b_intra_refresh = 1;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    // No picture is encoded here. The request only sets a flag on the encoder.
    zelk_encoder_intra_refresh(h);
    EXPECT_EQ(h->b_queued_intra_refresh, 1);
    zelk_encoder_close(h);
}

// Anything outside 0..9 is automatic: a frame for progressive coding.
TEST(PicStruct, OutOfRangeIsAutomatic) {
    // One value below the range, the first one above it, and one further out.
    for (int ps : {-3, 10, 12}) {
        session_log log;
        zelk_params p = session_params(&log);
        p.b_pic_struct = 1;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.text('E');
        pcm_install(h);
        // One packed I420 buffer: 1536 luma bytes, then two chroma planes of 24x16 = 384 bytes at
        // offsets 1536 and 1920. The picture only points into it, so f has to live until the
        // encode call is done.
        std::vector<uint8_t> f = session_frame(48, 32, 0);
        zelk_picture pic, out;
        zelk_picture_reset(&pic);
        zelk_picture_reset(&out);
        pic.image.i_csp = ZELK_CSP_I420;
        pic.image.i_plane_count = 3;
        pic.image.plane[0] = f.data();
        pic.image.plane[1] = f.data() + 48 * 32;
        pic.image.plane[2] = f.data() + 48 * 32 * 5 / 4;
        pic.image.i_stride[0] = 48;
        pic.image.i_stride[1] = pic.image.i_stride[2] = 24;
        pic.i_pic_struct = ps;
        zelk_nal *nal;
        int n;
        // A positive size means that the picture was accepted and its bytes came out of this same
        // call.
        ASSERT_GT(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
        zelk_encoder_close(h);
    }
}

}  // namespace
