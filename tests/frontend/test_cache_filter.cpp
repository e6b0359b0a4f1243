#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "frontend/filters/filter.h"
#include "frontend/log.h"

using namespace zelk;

namespace {

class CacheFilter : public fake::LogLevel {
protected:
    // Pushes a cache of the given window onto the stand-in.
    void push(int window) {
        info = fake::clip_info(FE_CSP_I420, 8, 4, up.count);
        ASSERT_EQ(filter_add("cache", &chain.handle, &chain.head, &info, nullptr, fe_filter_number(window)), 0);
        ASSERT_STREQ(chain.head.name, "cache");
    }
    // Output frame n must be frame n of the clip.
    void expect_frame(int n) {
        fe_picture pic{};
        ASSERT_EQ(chain.get(&pic, n), 0) << n;
        EXPECT_EQ(fake::frame_of(pic), n);
        EXPECT_EQ(pic.i_pts, n * 10);
        EXPECT_EQ(chain.release(&pic, n), 0);
    }
    fake::Upstream up{FE_CSP_I420, 8, 4, 10};
    fake::Chain chain{&up};
    fe_video_info info{};
};

TEST_F(CacheFilter, NoWindowAddsNoFilter) {
    for (int window : {0, -1, -100}) {
        fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 10);
        EXPECT_EQ(filter_add("cache", &chain.handle, &chain.head, &info, nullptr, fe_filter_number(window)), 0);
        EXPECT_EQ(chain.handle, &up);
        EXPECT_STREQ(chain.head.name, "upstream");
    }
}

// The cache takes a number from select_every; a --vf item naming it is refused.
TEST_F(CacheFilter, RefusesAnOptionText) {
    for (const char *text : {"3", "", static_cast<const char *>(nullptr)}) {
        fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 10);
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("cache", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(text)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "cache [error]: the cache filter is added by other filters, not by name\n");
        EXPECT_EQ(chain.handle, &up);
    }
}

TEST_F(CacheFilter, ServesBackwardStepsInsideTheWindowAndAsksEachFrameOnce) {
    fe_video_info before = fake::clip_info(FE_CSP_I420, 8, 4, 10);
    push(3);
    EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
    for (int n : {0, 2, 1, 0, 3, 1, 5, 3, 4, 9, 7, 8})
        expect_frame(n);
    // Frames between the old window and the new start are never asked for (6 here).
    EXPECT_EQ(up.gets, (std::vector<int>{0, 1, 2, 3, 4, 5, 7, 8, 9}));
    // Every get is released at once.
    for (size_t i = 0; i + 1 < up.calls.size(); i += 2)
        EXPECT_EQ(up.calls[i + 1], "release " + up.calls[i].substr(4));
    chain.head.free(chain.handle);
    EXPECT_TRUE(up.freed);
}

TEST_F(CacheFilter, FrameBelowTheWindowIsReported) {
    push(2);
    expect_frame(0);
    expect_frame(4);
    fe_picture pic{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(chain.get(&pic, 2), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cache [error]: frame 2 is before first cached frame 3 \n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(chain.get(&pic, -1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cache [error]: frame -1 is before first cached frame 3 \n");
    expect_frame(3);
    chain.head.free(chain.handle);
}

// Once the predecessor has ended, the pictures cached before the end are still served and
// the predecessor is not asked again.
TEST_F(CacheFilter, EndOfInputKeepsTheLastPictures) {
    struct Case {
        int frames;
        int window;
        std::vector<int> before;  // requests up to the end
        int past_end;             // the request that meets the end
        std::vector<int> after;   // still served
    } cases[] = {
        {5, 3, {0, 1, 2, 3, 4}, 5, {4, 3}},  // the window moved on before the end was met
        {5, 3, {0, 4}, 6, {4}},   // the end is met while refilling after a jump
        {5, 3, {0, 2}, 9, {}},    // a jump past the end leaves nothing
        {2, 4, {}, 3, {1, 0}},    // the end is met by the first fill
        {0, 2, {}, 0, {}},        // no frame at all
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frames * 100 + c.past_end);
        fake::Upstream u(FE_CSP_I420, 8, 4, c.frames);
        fake::Chain ch(&u);
        fe_video_info vi = fake::clip_info(FE_CSP_I420, 8, 4, c.frames);
        ASSERT_EQ(filter_add("cache", &ch.handle, &ch.head, &vi, nullptr, fe_filter_number(c.window)), 0);
        fe_picture pic{};
        for (int n : c.before) {
            ASSERT_EQ(ch.get(&pic, n), 0);
            EXPECT_EQ(fake::frame_of(pic), n);
        }
        EXPECT_EQ(ch.get(&pic, c.past_end), -1);
        size_t asked = u.gets.size();
        EXPECT_EQ(ch.get(&pic, c.past_end), -1);
        EXPECT_EQ(ch.get(&pic, c.past_end + 1), -1);
        for (int n : c.after) {
            ASSERT_EQ(ch.get(&pic, n), 0) << n;
            EXPECT_EQ(fake::frame_of(pic), n);
        }
        EXPECT_EQ(u.gets.size(), asked);
        ch.head.free(ch.handle);
    }
}

TEST_F(CacheFilter, IncompatiblePictureEndsTheInput) {
    push(2);
    up.pic.i_width = 6;  // the predecessor now delivers another size
    fe_picture pic{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(chain.get(&pic, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zelk [error]: incompatible frame properties\n");
    up.pic.i_width = 8;
    chain.head.free(chain.handle);
}

}  // namespace
