/*
 * Drives select_every through filter_add on top of a fake upstream of numbered pictures, so a
 * delivered frame shows which source frame it came from. Output frame n has to be source frame (n
 * / count) * step + offsets[n % count], where count is the number of offsets. The tests check this
 * mapping for gets and releases, and the frame count, rates and timestamps that follow from it.
 * Rising offsets go straight to the predecessor; others put a cache in between. A refused init
 * must leave the chain as it was, and an accepted one is freed through the head.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "frontend/filters/filter.h"
#include "frontend/log.h"

using namespace zelk;

namespace {

class SelectEveryFilter : public fake::LogLevel {};

// The head's predecessor: every instance starts with the saved handle and record.
const char *below(const fake::Chain &chain) {
    // Valid only after a filter has joined. Before that the handle is the fake upstream itself,
    // which is no link record.
    return static_cast<const fe_filter_link *>(chain.handle)->filter.name;
}

TEST_F(SelectEveryFilter, BadTextsFailWithTheirMessage) {
    // Step 200 with the 101 offsets 0 to 100: each is in range, so the pattern size is the one
    // thing to refuse.
    std::string many = "200";
    for (int i = 0; i < 101; i++)
        many.append(",").append(std::to_string(i));
    // Empty items are skipped, so a text of commas alone has no step. Offsets run from 0 to step -
    // 1, which makes 3,3 a refusal, and a number must use up its whole item, which rules out 1x.
    const struct {
        const char *text;
        std::string message;
    } cases[] = {
        {nullptr, "select_every [error]: no step size provided\n"},
        {"", "select_every [error]: no step size provided\n"},
        {",,,", "select_every [error]: no step size provided\n"},
        {"0", "select_every [error]: invalid step `0'\n"},
        {"-2,0", "select_every [error]: invalid step `-2'\n"},
        {"two,0", "select_every [error]: invalid step `two'\n"},
        {"3", "select_every [error]: no offsets supplied\n"},
        {"3,,", "select_every [error]: no offsets supplied\n"},
        {"3,3", "select_every [error]: invalid offset `3'\n"},
        {"3,0,-1", "select_every [error]: invalid offset `-1'\n"},
        {"3,1x", "select_every [error]: invalid offset `1x'\n"},
        {many.c_str(), "select_every [error]: max pattern size 100 reached\n"},
    };
    for (const auto &c : cases) {
        fake::Upstream up(FE_CSP_I420, 8, 4, 10);
        fake::Chain chain(&up);
        fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 10);
        fe_video_info before = info;
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(c.text)), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << (c.text ? c.text : "(null)");
        EXPECT_EQ(chain.handle, &up);
        EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
    }
}

TEST_F(SelectEveryFilter, HundredOffsetsAreAccepted) {
    std::string text = "100";
    for (int i = 0; i < 100; i++)
        text.append(",").append(std::to_string(99 - i));
    // One full pattern of step 100 with offsets 99 down to 0. Output 0 is source 99, so the cache
    // has to hold 100 frames for source 0 still to be there at output 99.
    fake::Upstream up(FE_CSP_I420, 4, 2, 100);
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 4, 2, 100);
    ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(text.c_str())), 0);
    EXPECT_STREQ(below(chain), "cache");
    for (int n = 0; n < 100; n++) {  // the whole pattern backwards, through a window of 100
        fe_picture pic{};
        ASSERT_EQ(chain.get(&pic, n), 0);
        EXPECT_EQ(fake::frame_of(pic), 99 - n);
        chain.release(&pic, n);
    }
    chain.head.free(chain.handle);
}

struct Pattern {
    const char *text;
    std::vector<int> sources;  // source frames of output frames 0, 1, 2, ...
    const char *below;         // the predecessor of select_every
    int frames;                // output frame count of a 12-frame clip
    uint32_t fps_num, fps_den; // from 30/1
};

TEST_F(SelectEveryFilter, MapsOutputFramesThroughThePattern) {
    // With 7,1,2,3 three of seven frames survive, so 30/1 becomes 30 x 3 / 7 = 90/7, and 12 source
    // frames give 1, 2, 3, 8, 9 and 10, as the next would be 15. A cache is needed as soon as an
    // offset is not above the one before it, so 2,0,0 has one although it only repeats frames.
    const Pattern cases[] = {
        {"2,0", {0, 2, 4, 6, 8, 10}, "upstream", 6, 15, 1},
        {"4,1,0", {1, 0, 5, 4, 9, 8}, "cache", 6, 15, 1},
        {"2,0,0", {0, 0, 2, 2, 4, 4, 6}, "cache", 12, 30, 1},
        {"3,2,1,0", {2, 1, 0, 5, 4, 3, 8}, "cache", 12, 30, 1},
        {"5,0,4", {0, 4, 5, 9, 10}, "upstream", 5, 12, 1},
        {",,2,,1,", {1, 3, 5}, "upstream", 6, 15, 1},  // empty items are skipped
        {"7,1,2,3", {1, 2, 3, 8, 9, 10}, "upstream", 6, 90, 7},
    };
    for (const Pattern &c : cases) {
        SCOPED_TRACE(c.text);
        fake::Upstream up(FE_CSP_I420, 8, 4, 12);
        fake::Chain chain(&up);
        fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 12);
        ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(c.text)), 0);
        EXPECT_STREQ(chain.head.name, "select_every");
        EXPECT_STREQ(below(chain), c.below);
        EXPECT_EQ(info.i_num_frames, c.frames);
        EXPECT_EQ(info.i_fps_num, c.fps_num);
        EXPECT_EQ(info.i_fps_den, c.fps_den);
        EXPECT_EQ(info.i_timebase_num, 1u);  // constant frame rate: the timebase stays
        EXPECT_EQ(info.i_timebase_den, 30u);
        for (size_t n = 0; n < c.sources.size(); n++) {
            fe_picture pic{};
            ASSERT_EQ(chain.get(&pic, static_cast<int>(n)), 0) << n;
            EXPECT_EQ(fake::frame_of(pic), c.sources[n]) << n;
            EXPECT_EQ(pic.i_pts, c.sources[n] * 10);  // not vfr: timestamps untouched
            EXPECT_EQ(chain.release(&pic, static_cast<int>(n)), 0);
        }
        // The predecessor is asked each frame once, in increasing order.
        for (size_t i = 1; i < up.gets.size(); i++)
            EXPECT_LT(up.gets[i - 1], up.gets[i]);
        chain.head.free(chain.handle);
        EXPECT_TRUE(up.freed);
    }
}

// The announced count is exactly what the chain delivers, also when the clip ends inside
// a pattern: 190 frames through 4,1,0 give 96, not 190 x 2 / 4.
TEST_F(SelectEveryFilter, CountsTheFramesTheChainDelivers) {
    fake::Upstream up(FE_CSP_I420, 4, 2, 190);
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 4, 2, 190);
    ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("4,1,0")), 0);
    // 47 whole patterns use 188 frames and give 94. Source frames 189 and 188 remain for outputs
    // 94 and 95, while output 96 would need source 193.
    EXPECT_EQ(info.i_num_frames, 96);
    int delivered = 0;
    // Pulls until a get fails instead of stopping at the announced count, so a wrong count shows
    // in either direction.
    for (;; delivered++) {
        fe_picture pic{};
        if (chain.get(&pic, delivered))
            break;
        chain.release(&pic, delivered);
    }
    EXPECT_EQ(delivered, 96);
    chain.head.free(chain.handle);
}

TEST_F(SelectEveryFilter, ReleaseGoesToTheMappedFrame) {
    fake::Upstream up(FE_CSP_I420, 8, 4, 12);
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 12);
    // A single offset needs no cache, so gets and releases reach the upstream directly and can be
    // compared as a list.
    ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("3,1")), 0);
    fe_picture pic{};
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(chain.get(&pic, n), 0);
        ASSERT_EQ(chain.release(&pic, n), 0);
    }
    EXPECT_EQ(up.calls, (std::vector<std::string>{"get 1", "release 1", "get 4", "release 4", "get 7", "release 7"}));
    EXPECT_EQ(chain.get(&pic, 4), -1);  // source frame 13 is past the end
    chain.head.free(chain.handle);
}

// Any pattern over a long clip gives the frames the pattern names: the cache window it
// computes always covers the backward steps.
TEST_F(SelectEveryFilter, RandomPatternsAgainstTheirDefinition) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        // Steps are 1 to 8 with 1 to 6 offsets, each taken below the step, so no text is refused.
        // Repeats and backward steps come up by chance.
        int step = 1 + static_cast<int>(rng() % 8);
        int count = 1 + static_cast<int>(rng() % 6);
        std::vector<int> offsets;
        std::string text = std::to_string(step);
        for (int i = 0; i < count; i++) {
            offsets.push_back(static_cast<int>(rng() % step));
            text.append(",").append(std::to_string(offsets.back()));
        }
        SCOPED_TRACE(text);
        const int clip = 60;
        fake::Upstream up(FE_CSP_I420, 4, 2, clip);
        fake::Chain chain(&up);
        fe_video_info info = fake::clip_info(FE_CSP_I420, 4, 2, clip);
        testing::internal::CaptureStderr();
        ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(text.c_str())), 0);
        int outputs = 0;  // up to the first output frame whose source lies past the end
        // Stops at the first gap, even when a later output would exist again: for 7,6,0 over 60
        // frames, output 16 needs source 62 while output 17 needs 56, and the count is 16.
        while ((outputs / count) * step + offsets[outputs % count] < clip)
            outputs++;
        EXPECT_EQ(info.i_num_frames, outputs);
        for (int n = 0; n < outputs; n++) {
            fe_picture pic{};
            ASSERT_EQ(chain.get(&pic, n), 0) << n;
            ASSERT_EQ(fake::frame_of(pic), (n / count) * step + offsets[n % count]) << n;
            chain.release(&pic, n);
        }
        fe_picture past{};
        EXPECT_NE(chain.get(&past, outputs), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        chain.head.free(chain.handle);
    }
}

TEST_F(SelectEveryFilter, VfrTimebaseAndRunningPts) {
    fake::Upstream up(FE_CSP_I420, 8, 4, 12);
    // Uneven gaps, with each duration but the last the distance to the next timestamp, so a
    // duration taken from the wrong frame tends to show in the sums below.
    up.pts = {0, 5, 9, 20, 21, 30, 31, 40, 41, 50, 51, 60};
    up.duration = {5, 4, 11, 1, 9, 1, 9, 1, 9, 1, 9, 1};
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 12);
    info.b_vfr = 1;
    info.i_timebase_num = 1;
    info.i_timebase_den = 1000;
    ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("4,2,0")), 0);
    EXPECT_EQ(info.i_timebase_num, 1u);  // 1x4 / 1000x2, reduced
    EXPECT_EQ(info.i_timebase_den, 500u);
    EXPECT_EQ(info.i_fps_num, 15u);
    EXPECT_EQ(info.i_fps_den, 1u);
    EXPECT_EQ(info.i_num_frames, 6);
    const int sources[] = {2, 0, 6, 4};
    // With a variable frame rate the timestamps are a running sum of the delivered durations:
    // sources 2, 0, 6 and 4 last 11, 5, 9 and 9, giving 0, 11, 16 and 25. The source's own
    // timestamps would fall from 9 to 0. The durations keep their numbers; the doubled timebase
    // unit makes up for the dropped half of the frames.
    int64_t pts = 0;
    for (int n = 0; n < 4; n++) {
        fe_picture pic{};
        ASSERT_EQ(chain.get(&pic, n), 0);
        EXPECT_EQ(fake::frame_of(pic), sources[n]);
        EXPECT_EQ(pic.i_pts, pts) << n;
        EXPECT_EQ(pic.i_duration, up.duration[sources[n]]);
        pts += up.duration[sources[n]];
        chain.release(&pic, n);
    }
    chain.head.free(chain.handle);
}

TEST_F(SelectEveryFilter, RatesThatNoLongerFitAreRefused) {
    fake::Upstream up(FE_CSP_I420, 8, 4, 12);
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 12);
    // Five offsets in a step of 3 scale the rate by 5/3: 4000000001 x 5 / (2 x 3) = 20000000005/6,
    // which cannot be reduced and exceeds 32 bits.
    info.i_fps_num = 4000000001u;
    info.i_fps_den = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("3,0,0,0,0,0")), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "select_every [error]: frame rate or timebase out of range\n");
    EXPECT_EQ(chain.handle, &up);
    EXPECT_EQ(info.i_fps_num, 4000000001u);
}

TEST_F(SelectEveryFilter, FrameNumbersBeyondTheRangeFail) {
    fake::Upstream up(FE_CSP_I420, 8, 4, 12);
    fake::Chain chain(&up);
    fe_video_info info = fake::clip_info(FE_CSP_I420, 8, 4, 12);
    ASSERT_EQ(filter_add("select_every", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("3,2")), 0);
    fe_picture pic{};
    // 2147483647 x 3 + 2 does not fit an int, so this number has to fail before a mapped frame is
    // asked for, and so does a negative one. The upstream sees neither.
    EXPECT_EQ(chain.get(&pic, 2147483647), -1);
    EXPECT_EQ(chain.get(&pic, -1), -1);
    EXPECT_TRUE(up.gets.empty());
    chain.head.free(chain.handle);
}

TEST_F(SelectEveryFilter, HelpLines) {
    testing::internal::CaptureStdout();
    select_every_filter.help(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "      select_every:step,offset1[,...]\n");
    testing::internal::CaptureStdout();
    select_every_filter.help(1);
    std::string out = testing::internal::GetCapturedStdout();
    // A backward search from position 0 can match only at the start, so this is a prefix test. The
    // rest of the last line is left open, and the newline count shows that no further line
    // follows.
    EXPECT_EQ(out.rfind("      select_every:step,offset1[,...]\n"
                        "            apply a selection pattern to input frames\n"
                        "            step: the number of frames in the pattern\n"
                        "            offsets: the offset into the step to select a frame\n"
                        "            see: ",
                        0),
              0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
}

}  // namespace
