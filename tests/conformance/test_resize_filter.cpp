// The resize filter against the dependency build's ffmpeg: the same scaling and conversion
// with the same scaler flags gives the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/filters/filter.h"
#include "frontend/log.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace zelk;
namespace ts = zelk::testsupport;

namespace {

// Sets the front end's log level for one test and restores it afterwards.
struct log_level_guard {
    // The member initialiser runs before the constructor body, so saved holds the old level by the
    // time the body overwrites the global.
    int32_t saved = fe_log_level;
    explicit log_level_guard(int32_t level) { fe_log_level = level; }
    ~log_level_guard() { fe_log_level = saved; }
};

// Reads in binary mode, in chunks, until fread returns zero. A file that cannot be opened gives an
// empty string, the same result as an empty file, so callers have to check the size.
std::string read_all(const std::string &path) {
    std::string s;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// An upstream that hands out one picture over a packed frame.
struct upstream {
    // The plane pointers are borrowed: they point into the test's src string, which has to outlive
    // every frame request.
    fe_picture pic{};
    int frames = 2;
    int released = 0;
};

// Copies the stored picture by value, so each frame shares the same pixels and differs only in its
// pts, which is the frame number. Frames 0 and 1 succeed with the default count, and frame 2 gives
// -1.
int up_get(void *handle, fe_picture *pic, int frame) {
    upstream *u = static_cast<upstream *>(handle);
    if (frame >= u->frames)
        return -1;
    *pic = u->pic;
    pic->i_pts = frame;
    return 0;
}
// Only counts the call; the test compares the total with the number of frames it fetched.
int up_release(void *handle, fe_picture *, int) {
    static_cast<upstream *>(handle)->released++;
    return 0;
}
// Nothing to free, because the upstream object is a local variable of the test.
void up_free(void *) {}
fe_filter upstream_filter = {"upstream", nullptr, nullptr, up_get, up_release, up_free, nullptr};

struct resize_case {
    const char *name;
    int src_w, src_h;
    const char *src_fmt;  // ffmpeg pixel format of the source bytes
    int src_csp;          // how the filter sees them (yv12: the chroma planes exchanged)
    const char *options;  // resize options; "" for the final conversion to the parameters
    // Serves three purposes: the size and format asked of ffmpeg, the encoder parameters given to
    // init, and the values expected in info and in each picture.
    int dst_w, dst_h, dst_csp;
    const char *dst_fmt;
    // Goes to ffmpeg only. The filter has to arrive at equivalent scaler flags from its options.
    const char *sws_flags;
};

// Options left out keep the source's value: "32,16" stays I420 and "csp=bgra" stays 48x32. The
// flags also pin how method names are read: AREA matches in upper case, the unrecognised "gauss"
// is expected to give bicubic like no method at all, and fastbilinear goes without the two
// accuracy flags that the other rows carry.
const resize_case cases[] = {
    {"i420_down_bicubic", 48, 32, "yuv420p", FE_CSP_I420, "32,16", 32, 16, FE_CSP_I420, "yuv420p",
     "bicubic+full_chroma_int+accurate_rnd"},
    {"i420_up_nv12_bilinear", 48, 32, "yuv420p", FE_CSP_I420, "64,48,csp=nv12,method=bilinear", 64, 48,
     FE_CSP_NV12, "nv12", "bilinear+full_chroma_int+accurate_rnd"},
    {"i420_to_bgr_point", 48, 32, "yuv420p", FE_CSP_I420, "csp=bgr,method=point", 48, 32, FE_CSP_BGR, "bgr24",
     "neighbor+full_chroma_int+accurate_rnd"},
    {"i422_to_i420_lanczos", 48, 32, "yuv422p", FE_CSP_I422, "24,16,csp=i420,method=lanczos", 24, 16,
     FE_CSP_I420, "yuv420p", "lanczos+full_chroma_int+accurate_rnd"},
    {"bgra_to_i444_area", 40, 24, "bgra", FE_CSP_BGRA, "csp=i444,method=AREA", 40, 24, FE_CSP_I444, "yuv444p",
     "area+full_chroma_int+accurate_rnd"},
    {"bgr_to_i422_fastbilinear", 48, 32, "bgr24", FE_CSP_BGR, "40,24,csp=i422,method=fastbilinear", 40, 24,
     FE_CSP_I422, "yuv422p", "fast_bilinear"},
    {"i444_final_to_i420", 48, 32, "yuv444p", FE_CSP_I444, "", 48, 32, FE_CSP_I420, "yuv420p",
     "bicubic+full_chroma_int+accurate_rnd"},
    // A yv12 source: the filter reads its planes V, U as yuv420p would be read.
    {"yv12_to_nv12_spline", 48, 32, "yuv420p", FE_CSP_YV12, "32,32,csp=nv12,method=spline", 32, 32, FE_CSP_NV12,
     "nv12", "spline+full_chroma_int+accurate_rnd"},
    {"yv12_to_bgra", 48, 32, "yuv420p", FE_CSP_YV12, "csp=bgra", 48, 32, FE_CSP_BGRA, "bgra",
     "bicubic+full_chroma_int+accurate_rnd"},
    {"yv12_to_bgr_gauss_typo", 48, 32, "yuv420p", FE_CSP_YV12, "24,16,csp=bgr,method=gauss", 24, 16, FE_CSP_BGR,
     "bgr24", "bicubic+full_chroma_int+accurate_rnd"},
    {"yv12_to_i420_sinc", 48, 32, "yuv420p", FE_CSP_YV12, "16,16,csp=i420,method=sinc", 16, 16, FE_CSP_I420,
     "yuv420p", "sinc+full_chroma_int+accurate_rnd"},
};

class ResizeFilter : public testing::TestWithParam<resize_case> {};

// Makes one raw frame with ffmpeg, lets ffmpeg convert it for the reference, then pulls the same
// frame through the filter and compares the bytes.
TEST_P(ResizeFilter, GivesFfmpegsFrames) {
    const resize_case &c = GetParam();
    ASSERT_TRUE(ts::find_ffmpeg()) << ts::find_ffmpeg().error;
    // Restored by the destructor, so a failed ASSERT that returns early does not leave the level
    // changed for later tests.
    log_level_guard quiet(-1);
    ts::TempDir dir("zelk-resize");
    const std::string size = std::to_string(c.src_w) + "x" + std::to_string(c.src_h);
    ts::ProcessResult made = ts::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-frames:v",
                                             "1", "-f", "rawvideo", "-pix_fmt", c.src_fmt, dir.file("src.raw")});
    ASSERT_TRUE(made.ok()) << ts::describe(made);
    // Raw video has no header, so the format and size before -i describe the input, while those
    // after it select the conversion.
    ts::ProcessResult ref = ts::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", c.src_fmt, "-s", size, "-i",
                                            dir.file("src.raw"), "-sws_flags", c.sws_flags, "-s",
                                            std::to_string(c.dst_w) + "x" + std::to_string(c.dst_h), "-pix_fmt",
                                            c.dst_fmt, "-f", "rawvideo", dir.file("ref.raw")});
    ASSERT_TRUE(ref.ok()) << ts::describe(ref);
    std::string src = read_all(dir.file("src.raw"));
    const std::string want = read_all(dir.file("ref.raw"));

    // The source picture over the packed bytes, in the filter's view of the colour space.
    const int src_row_csp = c.src_csp == FE_CSP_YV12 ? FE_CSP_I420 : c.src_csp;
    upstream up;
    up.pic.i_csp = c.src_csp;
    up.pic.i_width = c.src_w;
    up.pic.i_height = c.src_h;
    up.pic.i_planes = fe_csp_lookup(src_row_csp)->i_planes;
    // Planes lie back to back in the raw file. For 48x32 I420 they start at 0, 1536 and 1920, and
    // offset ends at 2304.
    size_t offset = 0;
    for (int i = 0; i < up.pic.i_planes; i++) {
        up.pic.plane[i] = reinterpret_cast<uint8_t *>(&src[offset]);
        // The file has no row padding, so the stride equals the row width.
        up.pic.i_stride[i] = (int)fe_csp_plane_width(src_row_csp, c.src_w, i);
        offset += fe_csp_plane_size(src_row_csp, c.src_w, c.src_h, i);
    }
    // The planes must account for the whole file; otherwise the plane helpers and ffmpeg disagree
    // about the layout and the later comparison means nothing.
    ASSERT_EQ(offset, src.size());
    // The bytes on disk are in yuv420p order, so exchanging the pointers is enough to present them
    // as YV12: at 48x32 plane 1 moves to byte 1920 and plane 2 to byte 1536.
    if (c.src_csp == FE_CSP_YV12) {
        std::swap(up.pic.plane[1], up.pic.plane[2]);
        std::swap(up.pic.i_stride[1], up.pic.i_stride[2]);
    }

    fe_video_info info{};
    info.i_csp = c.src_csp;
    info.i_width = c.src_w;
    info.i_height = c.src_h;
    info.i_sar_width = info.i_sar_height = 1;
    zelk_params param;
    zelk_params_init_defaults(&param);
    // The row with empty options has no other source for its target, so it depends on these
    // parameters.
    param.i_width = c.dst_w;
    param.i_height = c.dst_h;
    param.i_csp = c.dst_csp;
    void *handle = &up;
    // A copy, because init receives its address and may replace the callbacks; the shared
    // upstream_filter stays intact for the next case.
    fe_filter head = upstream_filter;
    // An empty options string is passed as a null pointer, which selects the final conversion to
    // the parameters.
    ASSERT_EQ(resize_filter.init(&handle, &head, &info, &param, fe_filter_text(*c.options ? c.options : nullptr)), 0);
    // Every row changes the size or the colour space, so init has to put its own handle in front
    // of the upstream.
    ASSERT_NE(handle, &up) << "no filter pushed";
    EXPECT_EQ(info.i_width, c.dst_w);
    EXPECT_EQ(info.i_height, c.dst_h);
    EXPECT_EQ(info.i_csp, c.dst_csp);

    // Both frames carry the same pixels, so one reference serves for both, and the second shows
    // that the filter can be used again after a release.
    for (int n = 0; n < 2; n++) {
        fe_picture pic{};
        ASSERT_EQ(head.get_frame(handle, &pic, n), 0);
        EXPECT_EQ(pic.i_csp, c.dst_csp);
        EXPECT_EQ(pic.i_width, c.dst_w);
        EXPECT_EQ(pic.i_height, c.dst_h);
        EXPECT_EQ(pic.i_pts, n);
        std::string got;
        for (int i = 0; i < fe_csp_lookup(c.dst_csp)->i_planes; i++) {
            ASSERT_NE(pic.plane[i], nullptr) << "plane " << i;
            int64_t row = fe_csp_plane_width(c.dst_csp, c.dst_w, i);
            // Copies only the visible bytes of each row, since the filter's stride may be wider
            // while the reference file is packed.
            for (int64_t y = 0; y < fe_csp_plane_height(c.dst_csp, c.dst_h, i); y++)
                got.append(reinterpret_cast<const char *>(pic.plane[i] + y * pic.i_stride[i]), (size_t)row);
        }
        ASSERT_EQ(got.size(), want.size());
        // Compared as a boolean so that a mismatch reports the frame number instead of dumping
        // binary data.
        EXPECT_TRUE(got == want) << "frame " << n;
        EXPECT_EQ(head.release_frame(handle, &pic, n), 0);
    }
    // Each of the two fetched frames must have been released upstream exactly once.
    EXPECT_EQ(up.released, 2);
    // The source picture is left as the upstream gave it.
    if (c.src_csp == FE_CSP_YV12) {
        // After the exchange, plane 2 is the chroma plane that directly follows luma, at byte 1536
        // for 48x32.
        EXPECT_EQ(up.pic.plane[2], reinterpret_cast<uint8_t *>(&src[c.src_w * c.src_h]));
    }
    // Called through head because init may have replaced both the callbacks and the handle.
    head.free(handle);
}

// The row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ResizeFilter, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<resize_case> &i) { return std::string(i.param.name); });

}  // namespace
