// The resize filter's init: when it joins the chain, the destination size and sample aspect
// ratio its options give, and the options it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "frontend/filters/filter.h"
#include "frontend/filters/resize.h"
#include "frontend/log.h"
#include "rawio_support.h"

using namespace zelk;
using rawio_test::capture_stderr;

namespace {

// Fails on purpose: the init tests pull no frame through the chain. None of the three stubs
// touches its handle, which lets the tests pass the address of a plain local.
int up_get(void *, fe_picture *, int) { return -1; }
int up_release(void *, fe_picture *, int) { return 0; }
void up_free(void *) {}
fe_filter upstream = {"upstream", nullptr, nullptr, up_get, up_release, up_free, nullptr};

struct Result {
    int status;
    bool pushed;
    fe_video_info info;
    std::string err;
};

// Without param_in the parameters take size and colour space from the input itself, so a resize
// without options finds nothing to do. A given param_in replaces the whole set, so the test has to
// fill in its size and colour space.
Result run_init(const char *options, fe_video_info info, const zelk_params *param_in = nullptr) {
    zelk_params param;
    zelk_params_init_defaults(&param);
    param.i_width = info.i_width;
    param.i_height = info.i_height;
    param.i_csp = info.i_csp;
    if (param_in)
        param = *param_in;
    // Serves only as an address. A filter that joins puts its own instance in place of the handle,
    // so a changed handle is the sign of a push.
    int marker = 0;
    void *handle = &marker;
    // A copy, because a joining filter overwrites the head with its own record; the shared
    // upstream must stay as it is for the next run.
    fe_filter head = upstream;
    Result r{};
    // The expected texts include info lines, which a stricter level would drop.
    fe_log_level = ZELK_LOG_INFO;
    r.err = capture_stderr([&] { r.status = resize_filter.init(&handle, &head, &info, &param, fe_filter_text(options)); });
    r.pushed = handle != &marker;
    // After a push the head holds the filter's own free, which must run before marker goes out of
    // scope.
    if (r.pushed)
        head.free(handle);
    r.info = info;
    return r;
}

fe_video_info video(int w, int h, int csp = FE_CSP_I420, uint32_t sw = 1, uint32_t sh = 1) {
    fe_video_info v{};
    v.i_width = w;
    v.i_height = h;
    v.i_csp = csp;
    v.i_sar_width = sw;
    v.i_sar_height = sh;
    return v;
}

// With no sar given, the new ratio keeps the display shape: 1920x1080 squeezed into 640x480 gives
// (16/9) / (4/3) = 4:3. With a sar but no size, one dimension shrinks: 1440x1080 at 4:3 shows as
// 16:9, so square pixels need 1440x810. A box is filled as far as the shape allows, and 480 x 16/9
// = 853.3 comes out as the even 852.
TEST(ResizeInit, DestinationSizeAndAspectRatio) {
    struct Case {
        const char *options;
        fe_video_info in;
        int w, h;
        uint32_t sw, sh;
    } cases[] = {
        {"640,360", video(1920, 1080), 640, 360, 1, 1},
        {"640,480", video(1920, 1080), 640, 480, 4, 3},
        {"sar=4:3", video(1440, 1080, FE_CSP_I420, 4, 3), 1440, 1080, 4, 3},
        {"sar=1/1", video(1440, 1080, FE_CSP_I420, 4, 3), 1440, 810, 1, 1},  // the display shape stays
        {"sar=4:3", video(1920, 1080), 1440, 1080, 4, 3},
        {"fittobox=width,width=1280", video(1920, 1080), 1280, 720, 1, 1},
        {"fittobox=height,height=480", video(1920, 1080), 852, 480, 1, 1},
        {"fittobox=both,width=640,height=640", video(1920, 1080), 640, 360, 1, 1},
        {"640,360,sar=2:1", video(1920, 1080), 640, 360, 2, 1},
        {"csp=i444", video(48, 32), 48, 32, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = run_init(c.options, c.in);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.pushed);
        EXPECT_EQ(r.info.i_width, c.w);
        EXPECT_EQ(r.info.i_height, c.h);
        EXPECT_EQ(r.info.i_sar_width, c.sw);
        EXPECT_EQ(r.info.i_sar_height, c.sh);
    }
}

TEST(ResizeInit, JoinsOnlyWithWorkToDo) {
    // normcsp: only decoder pixel formats.
    Result r = run_init("normcsp", video(48, 32));
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.pushed);
    // FE_CSP_OTHER marks the rest of the value as a libavutil pixel format, which normcsp turns
    // into one of the named colour spaces.
    r = run_init("normcsp", video(48, 32, FE_CSP_OTHER | AV_PIX_FMT_YUYV422));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.pushed);
    EXPECT_EQ(r.info.i_csp, FE_CSP_I422);
    EXPECT_EQ(r.err, "resize [warning]: converting from yuyv422 to yuv422p\n");
    // The filter joins because the colour space value has to become FE_CSP_I420. The pixel format
    // is the same on both sides, so there is no conversion to warn about.
    r = run_init("normcsp", video(48, 32, FE_CSP_OTHER | AV_PIX_FMT_YUV420P));
    EXPECT_TRUE(r.pushed);
    EXPECT_EQ(r.info.i_csp, FE_CSP_I420);
    EXPECT_EQ(r.err, "");
    // The final resize: only when size or colour space differ from the parameters.
    r = run_init(nullptr, video(48, 32));
    EXPECT_FALSE(r.pushed);
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = 32;
    p.i_height = 16;
    p.i_csp = FE_CSP_I420;
    r = run_init(nullptr, video(48, 32, FE_CSP_BGR | ZELK_CSP_VFLIP), &p);
    EXPECT_TRUE(r.pushed);
    EXPECT_EQ(r.info.i_csp, FE_CSP_I420 | ZELK_CSP_VFLIP);  // the source's orientation stays
    EXPECT_EQ(r.err, "resize [info]: resizing to 32x16\nresize [warning]: converting from bgr24 to yuv420p\n");
}

// A missing dimension prints as unset, while a given zero prints as 0. The 31 fails because 4:2:0
// chroma needs an even width, and 48,16 fails on interlaced input because it changes the height.
TEST(ResizeInit, RefusedOptions) {
    fe_video_info interlaced = video(48, 32);
    interlaced.b_interlaced = 1;
    struct Case {
        const char *options;
        fe_video_info in;
        std::string err;
    } cases[] = {
        {"csp=yuy2", video(48, 32), "resize [error]: unsupported colorspace `yuy2'\n"},
        {"sar=wide", video(48, 32), "resize [error]: invalid sar `wide'\n"},
        {"fittobox=both,width=64", video(48, 32), "resize [error]: invalid box resolution 64xunset\n"},
        {"fittobox=width", video(48, 32), "resize [error]: invalid box width `unset'\n"},
        {"fittobox=height,height=0", video(48, 32), "resize [error]: invalid box height `0'\n"},
        {"fittobox=area", video(48, 32), "resize [error]: invalid fittobox mode `area'\n"},
        {"width=0,height=16", video(48, 32), "resize [error]: invalid resolution 0x16\n"},
        {"width=32", video(48, 32), "resize [error]: invalid resolution 32xunset\n"},
        {"31,16", video(48, 32), "resize [error]: resolution 31x16 is not compliant with colorspace i420\n"},
        {"48,16", interlaced, "resize [error]: swscale is not compatible with interlaced vertical resizing\n"},
        {"csp=i420", video(48, 32, FE_CSP_OTHER | 0xfe),
         "resize [error]: input colorspace none is not supported\n"},
        {"1,2,3,4,5,6,7", video(48, 32), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = run_init(c.options, c.in);
        EXPECT_EQ(r.status, -1);
        EXPECT_FALSE(r.pushed);
        // An empty text means that the message is not compared; the case with too many items uses
        // this.
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// The two tables are not inverses. I420 and YV12 share one pixel format, and the way back folds
// many formats into a few colour spaces, dropping bit depth and component order: 16-bit 4:4:4
// gives I444 and NV21 gives NV12.
TEST(ResizeTables, PixelFormatsAndColourSpaces) {
    EXPECT_EQ(csp_pixel_format(FE_CSP_I420), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(csp_pixel_format(FE_CSP_YV12), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(csp_pixel_format(FE_CSP_NV12), AV_PIX_FMT_NV12);
    EXPECT_EQ(csp_pixel_format(FE_CSP_I422), AV_PIX_FMT_YUV422P);
    EXPECT_EQ(csp_pixel_format(FE_CSP_I444), AV_PIX_FMT_YUV444P);
    EXPECT_EQ(csp_pixel_format(FE_CSP_BGR | ZELK_CSP_VFLIP), AV_PIX_FMT_BGR24);
    EXPECT_EQ(csp_pixel_format(FE_CSP_BGRA), AV_PIX_FMT_BGRA);
    EXPECT_EQ(csp_pixel_format(0), -1);
    EXPECT_EQ(csp_pixel_format(FE_CSP_OTHER | AV_PIX_FMT_GRAY8), AV_PIX_FMT_GRAY8);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_NV21), FE_CSP_NV12);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_UYVY422), FE_CSP_I422);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_YUV444P16LE), FE_CSP_I444);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_RGB565LE), FE_CSP_BGR);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_ABGR), FE_CSP_BGRA);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_YUVJ422P), FE_CSP_I420);
    EXPECT_EQ(pixel_format_csp(AV_PIX_FMT_GRAY8), FE_CSP_I420);
}

}  // namespace

namespace {

// An upstream whose pictures change size at frame 1: grey 4:2:0 planes.
struct changing_source {
    // Sized for the larger picture, 64x48 with its chroma; the 48x32 one uses the front part.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 48 * 3 / 2, 128);
};

int changing_get(void *handle, fe_picture *pic, int frame) {
    changing_source *s = static_cast<changing_source *>(handle);
    const int w = frame ? 64 : 48, h = frame ? 48 : 32;
    *pic = {};
    pic->i_csp = FE_CSP_I420;
    pic->i_width = w;
    pic->i_height = h;
    pic->i_planes = 3;
    pic->plane[0] = s->bytes.data();
    // Chroma follows the luma directly, each plane a quarter of its size: for 64x48 the planes
    // start at 0, 3072 and 3840 and end at 4608, the length of bytes.
    pic->plane[1] = s->bytes.data() + w * h;
    pic->plane[2] = s->bytes.data() + w * h * 5 / 4;
    pic->i_stride[0] = w;
    pic->i_stride[1] = pic->i_stride[2] = w / 2;
    pic->i_pts = 100 + frame;
    return frame < 2 ? 0 : -1;
}

TEST(ResizeFrames, ChangedStreamPropertiesGetANewScaler) {
    changing_source src;
    fe_filter head = {"changing", nullptr, nullptr, changing_get, up_release, up_free, nullptr};
    void *handle = &src;
    fe_video_info info = video(48, 32);
    zelk_params param;
    zelk_params_init_defaults(&param);
    fe_log_level = ZELK_LOG_INFO;
    std::string err = capture_stderr([&] {
        ASSERT_EQ(resize_filter.init(&handle, &head, &info, &param, fe_filter_text("32,16")), 0);
    });
    EXPECT_EQ(err, "resize [info]: resizing to 32x16\n");
    for (int n = 0; n < 2; n++) {
        fe_picture pic{};
        err = capture_stderr([&] { ASSERT_EQ(head.get_frame(handle, &pic, n), 0); });
        // Init was told 48x32, which frame 0 matches and the 64x48 frame 1 does not. The output
        // stays 32x16 all the same.
        EXPECT_EQ(err, n ? "resize [warning]: stream properties changed at pts 101\n" : "");
        EXPECT_EQ(pic.i_width, 32);
        EXPECT_EQ(pic.i_height, 16);
        EXPECT_EQ(pic.i_pts, 100 + n);
        // Flat grey stays 128 through scaling, so one sample inside the 32x16 luma and one inside
        // the 16x8 chroma are enough to compare.
        EXPECT_EQ(pic.plane[0][5 * pic.i_stride[0] + 7], 128);
        EXPECT_EQ(pic.plane[2][3 * pic.i_stride[2] + 3], 128);
        head.release_frame(handle, &pic, n);
    }
    fe_picture pic{};
    EXPECT_EQ(head.get_frame(handle, &pic, 2), -1);
    head.free(handle);
}

}  // namespace
