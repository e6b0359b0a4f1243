/*
 * Adds the crop filter to a chain through filter_add and checks its three outcomes: a refusal, no
 * filter at all, or a filter that narrows the picture. A fake upstream supplies pictures with
 * known pixels and records the calls that reach it; the chain's handle and head are what a
 * successful add replaces. The option tests capture standard error around the add and compare it
 * whole. One test uses a hand-made filter and a 3001x2000 picture instead, to check the byte
 * offset of the window, and the last checks the help text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_upstream.h"
#include "frontend/filters/filter.h"
#include "frontend/log.h"

using namespace zelk;

namespace {

class CropFilter : public fake::LogLevel {};

// One refused add: csp and interlaced go into the clip info, text may be null for no options at
// all, and message is the whole expected standard error.
struct CropError {
    int csp;
    int interlaced;
    const char *text;
    const char *message;
};

TEST_F(CropFilter, BadOptionsFailWithTheirMessageAndLeaveTheChain) {
    // The rows follow the checks from colour space to options to output size. Interlacing doubles
    // the vertical multiple, so 2 is refused for I420 (4 needed) and 1 for I422 (2 needed). The
    // size rows are plain subtraction, 32-16-16 = 0 and 16-10-8 = -2. In the last row 32 - 2 x
    // 2147483646 lies below the int range: the message shows the lowest int, where 32-bit wrapping
    // would have given a plausible 36.
    const CropError cases[] = {
        {0x2001, 0, "0,0,0,0", "crop [error]: invalid csp 8193\n"},
        {0, 0, "0,0,0,0", "crop [error]: invalid csp 0\n"},
        {FE_CSP_I420, 0, nullptr, "crop [error]: left crop value not specified\n"},
        {FE_CSP_I420, 0, "", "crop [error]: left crop value not specified\n"},
        {FE_CSP_I420, 0, "0,0,0", "crop [error]: bottom crop value not specified\n"},
        {FE_CSP_I420, 0, "2,,0,0", "crop [error]: top crop value not specified\n"},
        {FE_CSP_I420, 0, "-2,0,0,0", "crop [error]: left crop value `-2' is less than 0\n"},
        {FE_CSP_I420, 0, "0,0,x,0", "crop [error]: right crop value `x' is less than 0\n"},
        {FE_CSP_I420, 0, "0,0,0,2px", "crop [error]: bottom crop value `2px' is less than 0\n"},
        {FE_CSP_I420, 0, "1,0,0,0", "crop [error]: left crop value `1' is not a multiple of 2\n"},
        {FE_CSP_I420, 0, "0,0,3,0", "crop [error]: right crop value `3' is not a multiple of 2\n"},
        {FE_CSP_I420, 1, "0,2,0,0", "crop [error]: top crop value `2' is not a multiple of 4\n"},
        {FE_CSP_I420, 1, "0,0,0,6", "crop [error]: bottom crop value `6' is not a multiple of 4\n"},
        {FE_CSP_I422, 1, "0,1,0,0", "crop [error]: top crop value `1' is not a multiple of 2\n"},
        {FE_CSP_I420, 0, "Left=2,top=0,right=0,bottom=0", "options [error]: Invalid option 'Left'\n"},
        {FE_CSP_I420, 0, "left=2,0,0,0", "options [error]: Ordered option given after named\n"},
        {FE_CSP_I420, 0, "0,0,0,0,0", "options [error]: Too many options given\n"},
        {FE_CSP_I420, 0, "16,0,16,0", "crop [error]: invalid output resolution 0x16\n"},
        {FE_CSP_I420, 0, "0,10,0,8", "crop [error]: invalid output resolution 32x-2\n"},
        {FE_CSP_I420, 0, "0,0,2147483646,0", "crop [error]: invalid output resolution -2147483614x16\n"},
        {FE_CSP_I420, 0, "2147483646,0,2147483646,2147483646",
         "crop [error]: invalid output resolution -2147483648x-2147483630\n"},
    };
    for (const CropError &c : cases) {
        fe_video_info info = fake::clip_info(c.csp, 32, 16, 10);
        info.b_interlaced = c.interlaced;
        fe_video_info before = info;
        // The upstream stays I420 whatever the row says, so the refusal has to come from the clip
        // info handed to filter_add.
        fake::Upstream up(FE_CSP_I420, 32, 16, 10);
        fake::Chain chain(&up);
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("crop", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(c.text)), -1)
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << (c.text ? c.text : "(null)");
        // A refused add must leave the caller able to go on with the old chain: same handle, same
        // head, and a clip info unchanged in every field.
        EXPECT_EQ(chain.handle, &up);
        EXPECT_STREQ(chain.head.name, "upstream");
        EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0);
    }
}

// Four zeros succeed without a new filter, so handle and head stay the upstream's and no log line
// appears. The third text spells zero in hexadecimal and with a doubled digit, which shows that
// the parsed values decide and not the text.
TEST_F(CropFilter, NothingToCropAddsNoFilter) {
    for (const char *text : {"0,0,0,0", "left=0,top=0,right=0,bottom=0", "0x0,00,0,0"}) {
        fe_video_info info = fake::clip_info(FE_CSP_I420, 32, 16, 10);
        fake::Upstream up(FE_CSP_I420, 32, 16, 10);
        fake::Chain chain(&up);
        testing::internal::CaptureStderr();
        EXPECT_EQ(filter_add("crop", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(text)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(chain.handle, &up);
        EXPECT_STREQ(chain.head.name, "upstream");
        EXPECT_EQ(info.i_width, 32);
        EXPECT_EQ(info.i_height, 16);
    }
}

// A crop that must work; left to bottom are the values the text should parse to, from which the
// expected window is computed.
struct CropCase {
    int csp;
    int interlaced;
    const char *text;
    int left, top, right, bottom;
};

// The output picture is the window of the input picture: every output pixel of every plane
// is the input pixel at the offset of left and top scaled to that plane.
TEST_F(CropFilter, OutputIsTheWindowOfEveryPlane) {
    // Together the rows cover ordered, named and mixed options, hexadecimal and leading-zero
    // numbers, and planar, interleaved and packed layouts. Odd values appear only where the colour
    // space has a multiple of 1 in that direction, as in I444, BGR and the rows of I422.
    const CropCase cases[] = {
        {FE_CSP_I420, 0, "2,4,6,2", 2, 4, 6, 2},
        {FE_CSP_I420, 1, "4,4,0,8", 4, 4, 0, 8},
        {FE_CSP_YV12, 0, "bottom=2,left=2,top=0,right=0", 2, 0, 0, 2},
        {FE_CSP_NV12, 0, "0,2,4,0", 0, 2, 4, 0},
        {FE_CSP_I422, 0, "2,1,2,3", 2, 1, 2, 3},
        {FE_CSP_I444, 0, "1,1,1,1", 1, 1, 1, 1},
        {FE_CSP_BGR, 0, "3,5,1,0", 3, 5, 1, 0},
        {FE_CSP_BGRA, 0, "0,0,1,0", 0, 0, 1, 0},
        {FE_CSP_I420, 0, "0,0,right=2,bottom=4,right=4", 0, 0, 4, 4},  // last value of a key wins
        {FE_CSP_I420, 0, "0x2,02,0,0", 2, 2, 0, 0},
    };
    const int W = 32, H = 16;
    for (const CropCase &c : cases) {
        SCOPED_TRACE(c.text);
        fe_video_info info = fake::clip_info(c.csp, W, H, 10);
        info.b_interlaced = c.interlaced;
        fake::Upstream up(c.csp, W, H, 10);
        fake::Chain chain(&up);
        int ow = W - c.left - c.right, oh = H - c.top - c.bottom;
        testing::internal::CaptureStderr();
        ASSERT_EQ(filter_add("crop", &chain.handle, &chain.head, &info, nullptr, fe_filter_text(c.text)), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "crop [info]: cropping to " + std::to_string(ow) + "x" + std::to_string(oh) + "\n");
        EXPECT_STREQ(chain.head.name, "crop");
        EXPECT_EQ(info.i_width, ow);
        EXPECT_EQ(info.i_height, oh);
        EXPECT_EQ(info.i_csp, c.csp);
        EXPECT_EQ(info.i_num_frames, 10);
        // Frame 3 directly after frame 0 shows that the requested number reaches the upstream and
        // is not counted up by the filter.
        for (int n : {0, 3}) {
            fe_picture pic{};
            ASSERT_EQ(chain.get(&pic, n), 0);
            EXPECT_EQ(pic.i_width, ow);
            EXPECT_EQ(pic.i_height, oh);
            EXPECT_EQ(pic.i_csp, c.csp);
            EXPECT_EQ(pic.i_pts, n * 10);
            const fe_csp_entry *row = fe_csp_lookup(c.csp);
            for (int p = 0; p < pic.i_planes; p++) {
                // The stride stays that of the full picture, because the window is described by
                // moved plane pointers and smaller sizes while the rows stay where they are in
                // memory.
                EXPECT_EQ(pic.i_stride[p], up.pic.i_stride[p]);
                // Byte offsets of the window in this plane.
                int x0 = static_cast<int>(c.left * row->width_factor[p]);
                int y0 = static_cast<int>(c.top * row->height_factor[p]);
                int64_t w = fe_csp_plane_width(c.csp, ow, p), h = fe_csp_plane_height(c.csp, oh, p);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        ASSERT_EQ(pic.plane[p][y * pic.i_stride[p] + x], fake::pixel(n, p, x + x0, y + y0))
                            << "plane " << p << " at " << x << "," << y;
            }
            EXPECT_EQ(chain.release(&pic, n), 0);
        }
        // Freeing the head has to pass the call on to the upstream; the exact list then proves one
        // get and one release per frame and a single free at the end.
        chain.head.free(chain.handle);
        EXPECT_EQ(up.calls, (std::vector<std::string>{"get 0", "release 0", "get 3", "release 3", "free"}));
    }
}

TEST_F(CropFilter, FailingPredecessorGivesMinusOne) {
    fe_video_info info = fake::clip_info(FE_CSP_I420, 32, 16, 2);
    fake::Upstream up(FE_CSP_I420, 32, 16, 2);
    // A failure value other than -1 tells a translated result from one merely passed through.
    // Frame 2 is past the end of a two-frame clip.
    up.fail_result = 5;
    fake::Chain chain(&up);
    testing::internal::CaptureStderr();
    ASSERT_EQ(filter_add("crop", &chain.handle, &chain.head, &info, nullptr, fe_filter_text("2,2,2,2")), 0);
    testing::internal::GetCapturedStderr();
    fe_picture pic{};
    EXPECT_EQ(chain.get(&pic, 2), -1);
    chain.head.free(chain.handle);
    EXPECT_TRUE(up.freed);
}

// A large picture whose window offset is odd and above 2^24 bytes: the offset must be exact.
fe_picture big_pic;
// Hands out the same picture for any frame number; the pixels belong to the test's vector, so
// release and free have nothing to do.
int big_get(void *, fe_picture *pic, int) {
    *pic = big_pic;
    return 0;
}
int big_release(void *, fe_picture *, int) { return 0; }
void big_free(void *) {}

TEST_F(CropFilter, LargeOffsetsAreExact) {
    // A BGR row is 9003 bytes, an odd number, so the offset of an odd row can be odd. Between 2^24
    // and 2^25 single precision holds only even integers and could not represent it.
    const int W = 3001, H = 2000;
    std::vector<uint8_t> buffer(static_cast<size_t>(W) * 3 * H);
    big_pic = {};
    big_pic.i_csp = FE_CSP_BGR;
    big_pic.i_width = W;
    big_pic.i_height = H;
    big_pic.i_planes = 1;
    big_pic.plane[0] = buffer.data();
    big_pic.i_stride[0] = W * 3;
    fe_filter up = {"big", nullptr, nullptr, big_get, big_release, big_free, nullptr};
    void *handle = nullptr;
    fe_video_info info = fake::clip_info(FE_CSP_BGR, W, H, 1);
    testing::internal::CaptureStderr();
    // Left 2 is 6 bytes and top 1999 leaves a single row. The add overwrites both handle and up,
    // so the get_frame and free calls below go through the crop filter and no longer straight to
    // the big_ functions.
    ASSERT_EQ(filter_add("crop", &handle, &up, &info, nullptr, fe_filter_text("2,1999,0,0")), 0);
    testing::internal::GetCapturedStderr();
    fe_picture pic{};
    ASSERT_EQ(up.get_frame(handle, &pic, 0), 0);
    EXPECT_EQ(pic.plane[0] - buffer.data(), 6 + 1999 * (W * 3));  // 17997003
    up.free(handle);
}

// The help function needs no chain. Level 0 prints just the usage line, and level 2 adds the
// description under it.
TEST_F(CropFilter, HelpLines) {
    testing::internal::CaptureStdout();
    crop_filter.help(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "      crop:left,top,right,bottom\n");
    testing::internal::CaptureStdout();
    crop_filter.help(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "      crop:left,top,right,bottom\n            removes pixels from the edges of the frame\n");
}

}  // namespace
