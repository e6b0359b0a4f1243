#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "frontend/filters/filter.h"
#include "frontend/log.h"

using namespace zelk;

namespace {

class FixVfrPtsFilter : public fake::LogLevel {
protected:
    void push(int frames) {
        up = std::make_unique<fake::Upstream>(FE_CSP_I420, 8, 4, frames);
        chain = std::make_unique<fake::Chain>(up.get());
        info = fake::clip_info(FE_CSP_I420, 8, 4, frames);
        info.b_vfr = 1;
        fe_video_info before = info;
        ASSERT_EQ(filter_add("fix_vfr_pts", &chain->handle, &chain->head, &info, nullptr, fe_filter_text(nullptr)), 0);
        ASSERT_STREQ(chain->head.name, "fix_vfr_pts");
        EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
    }
    std::unique_ptr<fake::Upstream> up;
    std::unique_ptr<fake::Chain> chain;
    fe_video_info info{};
};

TEST_F(FixVfrPtsFilter, ConstantRateAddsNoFilter) {
    fake::Upstream u(FE_CSP_I420, 8, 4, 3);
    fake::Chain ch(&u);
    fe_video_info vi = fake::clip_info(FE_CSP_I420, 8, 4, 3);
    EXPECT_EQ(filter_add("fix_vfr_pts", &ch.handle, &ch.head, &vi, nullptr, fe_filter_text(nullptr)), 0);
    EXPECT_EQ(ch.handle, &u);
    EXPECT_STREQ(ch.head.name, "upstream");
}

struct Case {
    std::vector<int64_t> pts;
    std::vector<int64_t> duration;
    std::vector<int64_t> out_duration;
};

// Durations come from the next frame's pts (at least 1) when missing, the last frame
// repeats the previous one, and pts become running sums from 0.
TEST_F(FixVfrPtsFilter, DurationsAndRunningPts) {
    const Case cases[] = {
        {{0, 3, 3, 10, 20}, {0, 0, 0, 0, 0}, {3, 1, 7, 10, 10}},
        {{100, 200, 300}, {5, 6, 7}, {5, 6, 7}},                   // durations kept
        {{50, 40, 60}, {0, 0, 0}, {1, 20, 20}},                    // pts going back: at least 1
        {{0, 10, 12, 30}, {0, 4, 0, 0}, {10, 4, 18, 18}},          // a frame with its own duration
        {{7}, {0}, {0}},                                           // one frame: nothing to repeat
        {{0, 1000000000000}, {0, 0}, {1000000000000, 1000000000000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pts.size() * 1000 + c.pts.back());
        push(static_cast<int>(c.pts.size()));
        up->pts = c.pts;
        up->duration = c.duration;
        int64_t pts = 0;
        for (size_t n = 0; n < c.pts.size(); n++) {
            fe_picture pic{};
            ASSERT_EQ(chain->get(&pic, static_cast<int>(n)), 0) << n;
            EXPECT_EQ(fake::frame_of(pic), static_cast<int>(n));
            EXPECT_EQ(pic.i_duration, c.out_duration[n]) << n;
            EXPECT_EQ(pic.i_pts, pts) << n;
            pts += c.out_duration[n];
            EXPECT_EQ(chain->release(&pic, static_cast<int>(n)), 0);
        }
        fe_picture pic{};
        EXPECT_NE(chain->get(&pic, static_cast<int>(c.pts.size())), 0);
        // Each frame is asked for once, and released once.
        int gets = 0, releases = 0;
        for (const std::string &call : up->calls) {
            gets += call.rfind("get ", 0) == 0;
            releases += call.rfind("release ", 0) == 0;
        }
        EXPECT_EQ(gets, static_cast<int>(c.pts.size()) + 1);
        EXPECT_EQ(releases, static_cast<int>(c.pts.size()));
        chain->head.free(chain->handle);
        EXPECT_TRUE(up->freed);
    }
}

// A frame without duration is copied into the filter's own picture before the predecessor
// gives it back and reads the next one.
TEST_F(FixVfrPtsFilter, FrameWithoutDurationIsHeldWhileTheNextIsRead) {
    push(3);
    fe_picture pic{};
    ASSERT_EQ(chain->get(&pic, 0), 0);
    EXPECT_NE(pic.plane[0], up->pic.plane[0]);  // the filter's own copy
    EXPECT_EQ(fake::frame_of(pic), 0);
    EXPECT_EQ(up->calls, (std::vector<std::string>{"get 0", "release 0", "get 1"}));
    ASSERT_EQ(chain->release(&pic, 0), 0);  // released already
    ASSERT_EQ(chain->get(&pic, 1), 0);      // from the look-ahead
    EXPECT_EQ(fake::frame_of(pic), 1);
    EXPECT_EQ(up->calls, (std::vector<std::string>{"get 0", "release 0", "get 1", "release 1", "get 2"}));
    chain->head.free(chain->handle);
}

TEST_F(FixVfrPtsFilter, FrameWithDurationPassesThroughAndIsReleasedBelow) {
    push(3);
    up->duration = {2, 2, 2};
    fe_picture pic{};
    ASSERT_EQ(chain->get(&pic, 0), 0);
    EXPECT_EQ(pic.plane[0], up->pic.plane[0]);
    ASSERT_EQ(chain->release(&pic, 0), 0);
    ASSERT_EQ(chain->get(&pic, 2), 0);
    EXPECT_EQ(pic.i_pts, 2);
    ASSERT_EQ(chain->release(&pic, 2), 0);
    EXPECT_EQ(up->calls, (std::vector<std::string>{"get 0", "release 0", "get 2", "release 2"}));
    chain->head.free(chain->handle);
}

// The failure of reading ahead is remembered and returned when that frame is asked for.
TEST_F(FixVfrPtsFilter, RemembersTheLookAheadFailure) {
    push(2);
    up->fail_result = 7;
    fe_picture pic{};
    ASSERT_EQ(chain->get(&pic, 0), 0);
    chain->release(&pic, 0);
    ASSERT_EQ(chain->get(&pic, 1), 0);
    chain->release(&pic, 1);
    size_t asked = up->gets.size();
    EXPECT_EQ(chain->get(&pic, 2), 7);
    EXPECT_EQ(chain->get(&pic, 2), 7);
    EXPECT_EQ(up->gets.size(), asked);
    chain->head.free(chain->handle);
}

// Skipping a frame gives the unused look-ahead back first.
TEST_F(FixVfrPtsFilter, SkippedLookAheadIsReleased) {
    push(5);
    fe_picture pic{};
    ASSERT_EQ(chain->get(&pic, 0), 0);
    chain->release(&pic, 0);
    ASSERT_EQ(chain->get(&pic, 3), 0);
    EXPECT_EQ(fake::frame_of(pic), 3);
    EXPECT_EQ(pic.i_duration, 10);
    EXPECT_EQ(up->calls, (std::vector<std::string>{"get 0", "release 0", "get 1", "release 1", "get 3", "release 3",
                                                    "get 4"}));
    chain->head.free(chain->handle);
}

// -1 marks "no look-ahead"; asking for it must not pass off an empty picture.
TEST_F(FixVfrPtsFilter, NegativeFrameFailsAndLeavesTheFilterUsable) {
    push(2);
    fe_picture pic{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(chain->get(&pic, -1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(chain->get(&pic, 0), 0);
    EXPECT_EQ(fake::frame_of(pic), 0);
    EXPECT_EQ(pic.i_duration, 10);
    chain->head.free(chain->handle);
}

TEST_F(FixVfrPtsFilter, PictureThatCannotBeCopiedFails) {
    push(3);
    up->pic.i_csp = FE_CSP_OTHER;  // a decoder format the filter cannot copy
    up->pic.i_planes = 0;
    fe_picture pic{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(chain->get(&pic, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk [error]: invalid colorspace arg 8192\n");
    up->pic.i_csp = FE_CSP_I420;
    up->pic.i_planes = 3;
    chain->head.free(chain->handle);
}

}  // namespace
