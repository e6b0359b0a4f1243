/*
 * Pins the memory layout of the front end's input records, then drives a small fake input module
 * through its table of function pointers. The layout checks compare field offsets with fixed
 * positions, so moving or inserting a field fails here. The fake module's calls run in the order a
 * reader needs: open fills the video info, the picture is allocated from that info, a frame is
 * read into it, and picture and handle are closed last.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "frontend/input/input.h"

using namespace zelk;

namespace {

TEST(InputRecords, FieldOrder) {
    // fe_video_info: fourteen 32-bit fields in the fixed order.
    EXPECT_EQ(sizeof(fe_video_info), 14 * sizeof(int32_t));
    // The index in this list is the field's position: entry i must lie at byte 4 * i, so i_height,
    // entry 3, is at byte 12.
    const size_t info[] = {
        offsetof(fe_video_info, i_csp),          offsetof(fe_video_info, i_fps_num),
        offsetof(fe_video_info, i_fps_den),      offsetof(fe_video_info, i_height),
        offsetof(fe_video_info, b_interlaced),   offsetof(fe_video_info, i_num_frames),
        offsetof(fe_video_info, i_sar_width),    offsetof(fe_video_info, i_sar_height),
        offsetof(fe_video_info, b_tff),          offsetof(fe_video_info, b_thread_safe),
        offsetof(fe_video_info, i_timebase_num), offsetof(fe_video_info, i_timebase_den),
        offsetof(fe_video_info, b_vfr),          offsetof(fe_video_info, i_width),
    };
    for (size_t i = 0; i < std::size(info); i++)
        EXPECT_EQ(info[i], i * sizeof(int32_t)) << i;

    const size_t input[] = {
        offsetof(fe_input, open_file),     offsetof(fe_input, picture_alloc), offsetof(fe_input, read_frame),
        offsetof(fe_input, release_frame), offsetof(fe_input, picture_clean), offsetof(fe_input, close_file),
    };
    // Together with the offsets below, this shows that the record is six pointers and nothing
    // else.
    EXPECT_EQ(sizeof(fe_input), std::size(input) * sizeof(void *));
    for (size_t i = 0; i < std::size(input); i++)
        EXPECT_EQ(input[i], i * sizeof(void *)) << i;

    // Only the relative order is pinned here, not exact offsets.
    EXPECT_LT(offsetof(fe_picture, i_planes), offsetof(fe_picture, plane));
    EXPECT_LT(offsetof(fe_picture, plane), offsetof(fe_picture, i_stride));
    EXPECT_LT(offsetof(fe_picture, i_duration), offsetof(fe_picture, opaque));
    EXPECT_LT(offsetof(fe_input_options, psz_timebase), offsetof(fe_input_options, i_seek));
}

// A wrapper takes over the innermost module's picture operations: records copy by value.
int fake_open(const char *, void **handle, fe_video_info *info, const fe_input_options *opt) {
    // A static gives a non-null handle that outlives the call and needs no freeing, which is why
    // fake_close has nothing to do.
    static int state;
    *handle = &state;
    info->i_csp = FE_CSP_I420;
    info->i_width = 32;
    info->i_height = 16;
    info->b_thread_safe = 1;
    // A negative i_seek makes the open fail; null options are accepted.
    return opt && opt->i_seek < 0 ? -1 : 0;
}
int fake_read(fe_picture *pic, void *, int frame) {
    pic->i_pts = frame;
    // Fills the first plane, padding included, with the low byte of the frame number.
    memset(pic->plane[0], frame, static_cast<size_t>(pic->i_stride[0]) * pic->i_height);
    return 0;
}
int fake_close(void *) { return 0; }

TEST(InputRecords, ModuleRecordDrivesAPicture) {
    const fe_input fake = {fake_open, fe_picture_alloc, fake_read, nullptr, fe_picture_clean, fake_close};
    fe_input current = fake;
    fe_video_info info;
    memset(&info, 0, sizeof(info));
    fe_input_options opt;
    memset(&opt, 0, sizeof(opt));
    void *handle = nullptr;
    ASSERT_EQ(current.open_file("x.yuv", &handle, &info, &opt), 0);
    ASSERT_NE(handle, nullptr);
    fe_picture pic;
    ASSERT_EQ(current.picture_alloc(&pic, info.i_csp, info.i_width, info.i_height), 0);
    ASSERT_EQ(current.read_frame(&pic, handle, 3), 0);
    EXPECT_EQ(pic.i_pts, 3);
    // Byte 511 is the last of 32 x 16 tightly packed samples; a larger stride would still cover
    // it.
    EXPECT_EQ(pic.plane[0][32 * 16 - 1], 3);
    // release_frame is optional, and this fake leaves it null.
    if (current.release_frame)
        current.release_frame(&pic, handle);
    EXPECT_EQ(current.picture_clean(&pic), 0);
    EXPECT_EQ(current.close_file(handle), 0);
}

}  // namespace
