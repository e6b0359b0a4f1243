// Reference marking and list building on a context with hand-made frames.
#include <gtest/gtest.h>

#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_pool.h"
#include "common/slice_type.h"
#include "encoder/reference.h"

using namespace zelk;

namespace {

// A zeroed encoder context with frames owned by the test rather than by a pool. Each test fills
// the references with dpb(), sets the slice type, then calls the marking or list code. The context
// points at the member fenc, so a fixture must stay where it was built and not be copied.
struct ref_fixture {
    zelk_encoder *h;
    zelk_frame frames[8]{};
    zelk_frame fenc{};

    ref_fixture() {
        h = (zelk_encoder *)calloc(1, sizeof(zelk_encoder));
        zelk_params_init_defaults(&h->param);
        h->param.i_ref = 4;
        h->param.analyse.i_weightp = 0;
        h->frames.i_max_ref0 = 4;
        h->frames.i_max_ref1 = 2;
        h->frames.i_max_dpb = 4;
        h->frames.i_poc_last_open_gop = -1;
        h->frames.current = (zelk_frame **)calloc(4, sizeof(zelk_frame *));
        h->fenc = &fenc;
        static zelk_sps sps{};
        h->sps = &sps;
        for (auto &f : frames)
            f.i_reference_count = 1;
    }
    ~ref_fixture() {
        free(h->frames.current);
        free(h);
    }
    // Installs the frames in the order given and ends the array with a null entry, which marks its
    // length. Halving the POC gives frame_num, so {0, 2, 4} gets 0, 1, 2 and both orders agree
    // unless a test changes one. At most eight POCs fit.
    void dpb(std::initializer_list<int> pocs) {
        int i = 0;
        for (int poc : pocs) {
            frames[i].i_poc = poc;
            frames[i].i_frame_num = poc / 2;
            frames[i].i_reference_count = 2;  // released once by removal: never reaches a pool
            h->frames.reference[i] = &frames[i];
            i++;
        }
        h->frames.reference[i] = nullptr;
    }
};

TEST(ReferenceLists, PNearestFirstCappedByRefCount) {
    ref_fixture f;
    f.dpb({0, 2, 4});
    f.h->sh.i_type = ZELK_SLICE_P;
    // Tighter than the i_max_ref0 of 4, so the oldest picture, POC 0, is the one cut from 4, 2, 0.
    f.h->param.i_ref = 2;
    reference_build_lists(f.h, 6);
    ASSERT_EQ(f.h->i_ref0, 2);
    EXPECT_EQ(f.h->fref0[0]->i_poc, 4);
    EXPECT_EQ(f.h->fref0[1]->i_poc, 2);
    EXPECT_EQ(f.h->fref0[2], nullptr);
    EXPECT_EQ(f.h->i_ref1, 0);
    EXPECT_EQ(f.h->b_ref_reorder[0], 0);
    EXPECT_EQ(f.h->mb.i_ref_count[0], 2);
}

TEST(ReferenceLists, BSplitsByPoc) {
    ref_fixture f;
    f.dpb({0, 8});
    f.h->sh.i_type = ZELK_SLICE_B;
    // The current POC 4 lies between the two references: 0 is in the past and goes to list 0, 8 is
    // in the future and goes to list 1.
    reference_build_lists(f.h, 4);
    ASSERT_EQ(f.h->i_ref0, 1);
    ASSERT_EQ(f.h->i_ref1, 1);
    EXPECT_EQ(f.h->fref0[0]->i_poc, 0);
    EXPECT_EQ(f.h->fref1[0]->i_poc, 8);
}

TEST(ReferenceLists, ISlicesHaveNone) {
    ref_fixture f;
    f.dpb({0, 2});
    f.h->sh.i_type = ZELK_SLICE_I;
    reference_build_lists(f.h, 4);
    EXPECT_EQ(f.h->i_ref0, 0);
    EXPECT_EQ(f.h->i_ref1, 0);
}

TEST(ReferenceLists, CorruptReferenceLeftOutAndReordered) {
    ref_fixture f;
    f.dpb({0, 2, 4});
    // POC 4 would be the nearest reference. It stays in the DPB, so a decoder's default list would
    // still begin with it, and the header has to signal the order that skips it.
    f.frames[2].b_corrupt = 1;
    f.h->sh.i_type = ZELK_SLICE_P;
    reference_build_lists(f.h, 6);
    ASSERT_EQ(f.h->i_ref0, 2);
    EXPECT_EQ(f.h->fref0[0]->i_poc, 2);
    EXPECT_EQ(f.h->b_ref_reorder[0], 1);
}

TEST(ReferenceLists, NonDefaultOrderForcesReordering) {
    ref_fixture f;
    f.dpb({0, 2, 4});
    // By POC the list is 4, 2, 0, with frame_num 2, 7, 0. A P slice's default order is descending
    // frame_num, which would put 7 first, so the two orders differ.
    f.frames[1].i_frame_num = 7;  // frame_num out of step with POC
    f.h->sh.i_type = ZELK_SLICE_P;
    reference_build_lists(f.h, 6);
    EXPECT_EQ(f.h->b_ref_reorder[0], 1);
}

TEST(ReferenceLists, DropOldestWritesCommandsFromTheEnd) {
    ref_fixture f;
    f.dpb({0, 2, 4});
    f.h->sh.i_type = ZELK_SLICE_P;
    f.h->sh.i_mmco_drop_oldest = 2;
    // Each difference is this value minus the dropped picture's frame_num: 3 - 0 for POC 0 and 3 -
    // 1 for POC 2. The farthest picture, last in the list, gets the first command.
    f.h->i_frame_num = 3;
    reference_build_lists(f.h, 6);
    ASSERT_EQ(f.h->sh.i_mmco_command_count, 2);
    EXPECT_EQ(f.h->sh.mmco[0].i_poc, 0);
    EXPECT_EQ(f.h->sh.mmco[0].i_difference_of_pic_nums, 3);
    EXPECT_EQ(f.h->sh.mmco[1].i_poc, 2);
    EXPECT_EQ(f.h->sh.mmco[1].i_difference_of_pic_nums, 2);
}

TEST(ReferenceLists, SmartWeightsWithOneReferenceAddNoDuplicate) {
    ref_fixture f;
    f.dpb({0});
    f.h->sh.i_type = ZELK_SLICE_P;
    f.h->param.analyse.i_weightp = 2;
    // Fills the function table that calloc left zeroed, before the lists are built with weighting
    // on.
    mc_ops_init(0, &f.h->mc_ops);
    reference_build_lists(f.h, 2);
    EXPECT_EQ(f.h->i_ref0, 1);
    EXPECT_EQ(f.h->mb.i_duplicate_ref, -1);
}

TEST(ReferenceMarking, StrictPyramidRemovesBReferences) {
    ref_fixture f;
    f.dpb({0, 8, 4});
    f.frames[2].i_type = ZELK_FRAME_B_REF;
    f.h->param.i_b_pyramid = 1;
    // The B reference at POC 4 has frame_num 2, hence the difference of 2. It sits in the last
    // slot, so its removal leaves a null there, and its count falls from 2 to 1.
    f.h->i_frame_num = 4;
    f.h->sh.i_type = ZELK_SLICE_P;
    reference_mark(f.h);
    ASSERT_EQ(f.h->sh.i_mmco_command_count, 1);
    EXPECT_EQ(f.h->sh.mmco[0].i_poc, 4);
    EXPECT_EQ(f.h->sh.mmco[0].i_difference_of_pic_nums, 4 - 2);
    EXPECT_EQ(f.h->frames.reference[2], nullptr);
    EXPECT_EQ(f.h->frames.reference[1]->i_poc, 8);
    EXPECT_EQ(f.h->b_ref_reorder[0], 1);
    EXPECT_EQ(f.frames[2].i_reference_count, 1);
}

TEST(ReferenceMarking, OpenGopDropsPicturesBeforeTheKeyframe) {
    ref_fixture f;
    f.dpb({0, 2, 6});
    // POC 0 and 2 lie before 6 and are dropped by the P slice; the picture at 6 itself survives
    // and moves down to slot 0, as the array is kept without gaps.
    f.h->frames.i_poc_last_open_gop = 6;
    f.h->sh.i_type = ZELK_SLICE_P;
    f.h->i_frame_num = 5;
    reference_mark(f.h);
    EXPECT_EQ(f.h->sh.i_mmco_command_count, 2);
    EXPECT_EQ(f.h->frames.reference[0]->i_poc, 6);
    // B pictures keep them.
    ref_fixture g;
    g.dpb({0, 2, 6});
    g.h->frames.i_poc_last_open_gop = 6;
    g.h->sh.i_type = ZELK_SLICE_B;
    reference_mark(g.h);
    EXPECT_EQ(g.h->sh.i_mmco_command_count, 0);
}

}  // namespace
