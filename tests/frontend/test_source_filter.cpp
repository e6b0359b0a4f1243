/*
 * Checks the source filter, which makes the active input the bottom of a filter chain. The fixture
 * puts a fake input in fe_active_input; its functions log their calls in a shared record, and the
 * frames it reads are painted with a pattern that tells their number. The tests pull frames
 * through the head and compare the call log: one picture is allocated at open, frames are read in
 * rising order, and freeing the head cleans the picture before closing the input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "frontend/filters/filter.h"
#include "frontend/log.h"
#include "frontend/input/input.h"

using namespace zelk;

namespace {

// A stand-in input module: frames 0..frames-1 of the generated clip, every call recorded.
struct FakeInput {
    int frames = 5;
    int alloc_result = 0;
    // Neither 0 nor -1, so that a test can tell a translated failure from one passed straight on.
    int read_result = 3;  // past the end
    int release_result = 0;
    int alloc_csp = -1, alloc_width = -1, alloc_height = -1;
    std::vector<std::string> calls;
} in;
int tag;  // the input handle is its address

int fake_alloc(fe_picture *pic, int csp, int width, int height) {
    in.calls.push_back("alloc");
    in.alloc_csp = csp;
    in.alloc_width = width;
    in.alloc_height = height;
    if (in.alloc_result)
        return in.alloc_result;
    return fe_picture_alloc(pic, csp, width, height);
}
int fake_read(fe_picture *pic, void *handle, int frame) {
    in.calls.push_back("read " + std::to_string(frame));
    EXPECT_EQ(handle, &tag);
    // The call is logged before this check, so failed reads show in the list as well.
    if (frame >= in.frames)
        return in.read_result;
    for (int p = 0; p < pic->i_planes; p++)
        for (int y = 0; y < fe_csp_plane_height(pic->i_csp, pic->i_height, p); y++)
            for (int x = 0; x < fe_csp_plane_width(pic->i_csp, pic->i_width, p); x++)
                pic->plane[p][y * pic->i_stride[p] + x] = fake::pixel(frame, p, x, y);
    // Offset by 100 so that a timestamp cannot be mistaken for a frame number. The duration is
    // left alone.
    pic->i_pts = 100 + frame;
    return 0;
}
int fake_release(fe_picture *, void *handle) {
    in.calls.push_back("release");
    EXPECT_EQ(handle, &tag);
    return in.release_result;
}
int fake_clean(fe_picture *pic) {
    in.calls.push_back("clean");
    return fe_picture_clean(pic);
}
int fake_close(void *handle) {
    in.calls.push_back("close");
    EXPECT_EQ(handle, &tag);
    return 0;
}

class SourceFilter : public fake::LogLevel {
protected:
    void SetUp() override {
        fake::LogLevel::SetUp();
        saved_input = fe_active_input;
        // The first slot stays empty: nothing here opens a file, and the address of tag stands for
        // the handle of an input already open.
        fe_active_input = {nullptr, fake_alloc, fake_read, fake_release, fake_clean, fake_close};
        in = FakeInput{};
        info = fake::clip_info(FE_CSP_I420, 16, 8, 5);
    }
    void TearDown() override {
        fe_active_input = saved_input;
        fake::LogLevel::TearDown();
    }
    int open() { return filter_add("source", &handle, &head, &info, nullptr, fe_filter_text(nullptr)); }
    fe_input saved_input{};
    fe_video_info info{};
    // Together with head this starts as the opened input with no filter on it. A filter_add that
    // succeeds in joining replaces both, so later calls go through the newest filter.
    void *handle = &tag;
    fe_filter head{};
};

TEST_F(SourceFilter, ReadsIncreasingFramesAndClosesTheInput) {
    fe_video_info before = info;
    ASSERT_EQ(open(), 0);
    EXPECT_NE(handle, &tag);
    EXPECT_STREQ(head.name, "source");
    EXPECT_EQ(head.get_frame, source_filter.get_frame);
    EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
    EXPECT_EQ(in.alloc_csp, FE_CSP_I420);
    EXPECT_EQ(in.alloc_width, 16);
    EXPECT_EQ(in.alloc_height, 8);
    for (int n : {0, 1, 3}) {  // a frame may be skipped
        fe_picture pic{};
        ASSERT_EQ(head.get_frame(handle, &pic, n), 0);
        EXPECT_EQ(fake::frame_of(pic), n);
        EXPECT_EQ(pic.i_pts, 100 + n);
        EXPECT_EQ(pic.i_width, 16);
        EXPECT_EQ(head.release_frame(handle, &pic, n), 0);
    }
    head.free(handle);
    EXPECT_EQ(in.calls, (std::vector<std::string>{"alloc", "read 0", "release", "read 1", "release", "read 3",
                                                   "release", "clean", "close"}));
}

TEST_F(SourceFilter, RefusesFramesNotAboveTheLastRead) {
    ASSERT_EQ(open(), 0);
    fe_picture pic{};
    ASSERT_EQ(head.get_frame(handle, &pic, 2), 0);
    // No read is logged for these, so the filter refuses them before it reaches the input.
    for (int n : {2, 1, 0, -1})
        EXPECT_EQ(head.get_frame(handle, &pic, n), -1) << n;
    // A failed read does not count as read: the same number may be tried again.
    in.frames = 0;
    EXPECT_EQ(head.get_frame(handle, &pic, 4), -1);
    in.frames = 5;
    ASSERT_EQ(head.get_frame(handle, &pic, 4), 0);
    EXPECT_EQ(fake::frame_of(pic), 4);
    head.free(handle);
    // Both tries at frame 4 appear. No release was asked for, and the picture is still cleaned and
    // the input closed.
    EXPECT_EQ(in.calls, (std::vector<std::string>{"alloc", "read 2", "read 4", "read 4", "clean", "close"}));
}

TEST_F(SourceFilter, ReleaseFollowsTheInputRecord) {
    ASSERT_EQ(open(), 0);
    fe_picture pic{};
    ASSERT_EQ(head.get_frame(handle, &pic, 0), 0);
    in.release_result = 1;
    EXPECT_EQ(head.release_frame(handle, &pic, 0), -1);
    // The filter sees this change made after open, so its release goes by the active record and
    // not by a copy. release_result is still 1, so the 0 shows that fake_release was not called.
    fe_active_input.release_frame = nullptr;  // an input without a release slot
    EXPECT_EQ(head.release_frame(handle, &pic, 0), 0);
    head.free(handle);
}

TEST_F(SourceFilter, FailingPictureAllocLeavesTheChainUntouched) {
    in.alloc_result = -1;
    ASSERT_EQ(open(), -1);
    EXPECT_EQ(handle, &tag);
    EXPECT_EQ(head.name, nullptr);
    // The picture is cleaned even though its alloc failed, while the input is not closed: it still
    // belongs to the caller.
    EXPECT_EQ(in.calls, (std::vector<std::string>{"alloc", "clean"}));
}

TEST_F(SourceFilter, ReadFailurePassesAsMinusOne) {
    ASSERT_EQ(open(), 0);
    fe_picture pic{};
    EXPECT_EQ(head.get_frame(handle, &pic, 5), -1);
    head.free(handle);
}

// A --vf item naming the source would wrap the chain as if it were the input.
TEST_F(SourceFilter, RefusedOnTopOfAChainOrWithAnArgument) {
    fake::Upstream up(FE_CSP_I420, 16, 8, 5);
    fake::Chain chain(&up);
    for (fe_filter_arg arg : {fe_filter_text(nullptr), fe_filter_text("x")}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("source", &chain.handle, &chain.head, &info, nullptr, arg), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "source [error]: the source filter is always the first and cannot be added\n");
        EXPECT_EQ(chain.handle, &up);
        EXPECT_STREQ(chain.head.name, "upstream");
    }
    // Even as the first filter, the source refuses an argument other than a null text. Here the
    // message wording is left open.
    for (fe_filter_arg arg : {fe_filter_text(""), fe_filter_number(2)}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("source", &handle, &head, &info, nullptr, arg), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(handle, &tag);
    }
    EXPECT_TRUE(in.calls.empty());
}

// A whole chain on the fake input: each filter reaches its predecessor down to the input,
// and freeing the head releases everything and closes the input once.
TEST_F(SourceFilter, WholeChainFreesDownToTheInput) {
    info = fake::clip_info(FE_CSP_I420, 16, 8, 5);
    // A variable frame rate makes select_every rebuild the timestamps from the durations, which is
    // why the input's 100 + frame comes out as n.
    info.b_vfr = 1;
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(filter_add("fix_vfr_pts", &handle, &head, &info, nullptr, fe_filter_text(nullptr)), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(filter_add("crop", &handle, &head, &info, nullptr, fe_filter_text("2,2,0,0")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "crop [info]: cropping to 14x6\n");
    ASSERT_EQ(filter_add("select_every", &handle, &head, &info, nullptr, fe_filter_text("2,1,0")), 0);
    EXPECT_STREQ(head.name, "select_every");
    EXPECT_EQ(info.i_width, 14);
    EXPECT_EQ(info.i_height, 6);
    const int sources[] = {1, 0, 3, 2};
    for (int n = 0; n < 4; n++) {
        fe_picture pic{};
        ASSERT_EQ(head.get_frame(handle, &pic, n), 0) << n;
        EXPECT_EQ(pic.i_width, 14);
        // Cropping 2 columns off the left and 2 rows off the top puts source sample (2, 2) at the
        // corner.
        EXPECT_EQ(pic.plane[0][0], fake::pixel(sources[n], 0, 2, 2));
        EXPECT_EQ(pic.i_duration, 1);  // the input's pts step by 1 and carry no durations
        EXPECT_EQ(pic.i_pts, n);
        EXPECT_EQ(head.release_frame(handle, &pic, n), 0);
    }
    fe_picture pic{};
    EXPECT_NE(head.get_frame(handle, &pic, 4), 0);  // source frame 5: past the end
    // The pattern maps 5 to 2 x 2 + 0 = 4. The source filter has read that frame already and would
    // refuse it now, so without the cache this get would fail.
    ASSERT_EQ(head.get_frame(handle, &pic, 5), 0);  // source frame 4, kept by the cache
    EXPECT_EQ(pic.plane[0][0], fake::pixel(4, 0, 2, 2));
    head.free(handle);
    // Only the tail of the list is compared; this check keeps the size() - 2 below in range.
    ASSERT_GE(in.calls.size(), 2u);
    EXPECT_EQ(in.calls[in.calls.size() - 2], "clean");
    EXPECT_EQ(in.calls.back(), "close");
    EXPECT_EQ(std::count(in.calls.begin(), in.calls.end(), "close"), 1);
}

}  // namespace
