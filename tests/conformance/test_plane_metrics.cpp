// Whole-plane PSNR and SSIM of our pixel functions against FFmpeg's psnr and ssim filters on
// the same frames.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dsp/pixel.h"
#include "support/ffmpeg_tools.h"
#include "support/process.h"
#include "support/raw_yuv.h"
#include "support/temp_dir.h"

namespace {

using namespace zelk::testsupport;

constexpr int kFrames = 3;

struct Video {
    Yuv420Geometry geometry;
    std::vector<uint8_t> data;  // kFrames raw yuv420p frames

    const uint8_t *plane(int frame, int p) const {
        return data.data() + frame * geometry.frame_size() + geometry.plane_offset(p);
    }
};

// A moving texture, and a distorted copy: noise whose strength changes per frame and plane,
// plus a few flat blocks as an encoder's coarse blocks would be.
void make_videos(int width, int height, Video &a, Video &b) {
    a.geometry = b.geometry = {width, height};
    a.data.resize(a.geometry.frame_size() * kFrames);
    b.data.resize(a.data.size());
    std::mt19937 rng(width * 1000 + height);
    for (int f = 0; f < kFrames; f++)
        for (int p = 0; p < kPlaneCount; p++) {
            int w = a.geometry.plane_width(p), h = a.geometry.plane_height(p);
            uint8_t *pa = a.data.data() + f * a.geometry.frame_size() + a.geometry.plane_offset(p);
            uint8_t *pb = b.data.data() + f * b.geometry.frame_size() + b.geometry.plane_offset(p);
            int noise = 4 + 6 * f + 3 * p;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    double v = 128 + 60 * std::sin((x + 3 * f) * 0.21 + p) * std::cos(y * 0.13 - f) +
                               25 * std::sin((x + y) * 0.05) + (int)(rng() % 17) - 8;
                    int va = (int)std::lround(v);
                    va = va < 0 ? 0 : va > 255 ? 255 : va;
                    int vb = va + (int)(rng() % (2 * noise + 1)) - noise;
                    if (((x / 8 + y / 8 + f) % 7) == 0) vb = (va / 16) * 16 + 8;
                    pa[y * w + x] = (uint8_t)va;
                    pb[y * w + x] = (uint8_t)(vb < 0 ? 0 : vb > 255 ? 255 : vb);
                }
        }
}

// A plane copied into a buffer with the row padding and alignment of encoder frames.
struct PaddedPlane {
    int stride;
    std::vector<uint8_t> storage;
    uint8_t *data;

    PaddedPlane(const uint8_t *src, int width, int height, int bytes_per_sample = 1) {
        stride = ((width * bytes_per_sample + 32) + 63) & ~63;
        storage.assign((size_t)stride * (height + 1) + 64, 0);
        data = reinterpret_cast<uint8_t *>(((uintptr_t)storage.data() + 63) & ~(uintptr_t)63);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width * bytes_per_sample; x++) data[y * stride + x] = src[y * width * bytes_per_sample + x];
    }
};

struct OurMetrics {
    double psnr[kPlaneCount];
    double psnr_average;
    double ssim[kPlaneCount];
};

double psnr(double mse) {
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// PSNR of the mean squared error over the frames, SSIM as the mean of the per-frame means, as
// FFmpeg reports them. Chroma SSD goes through the interleaved U/V plane of encoder frames.
OurMetrics our_metrics(const Video &a, const Video &b) {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    const auto &g = a.geometry;
    double mse[kPlaneCount] = {}, mse_all = 0, ssim[kPlaneCount] = {};
    for (int f = 0; f < kFrames; f++) {
        uint64_t ssd[kPlaneCount];
        PaddedPlane ya(a.plane(f, 0), g.width, g.height), yb(b.plane(f, 0), g.width, g.height);
        ssd[0] = zelk::plane_ssd(&ops, ya.data, ya.stride, yb.data, yb.stride, g.width, g.height);

        int cw = g.plane_width(1), ch = g.plane_height(1);
        std::vector<uint8_t> uva(2 * cw * ch), uvb(2 * cw * ch);
        for (int i = 0; i < cw * ch; i++) {
            uva[2 * i] = a.plane(f, 1)[i];
            uva[2 * i + 1] = a.plane(f, 2)[i];
            uvb[2 * i] = b.plane(f, 1)[i];
            uvb[2 * i + 1] = b.plane(f, 2)[i];
        }
        PaddedPlane ia(uva.data(), cw, ch, 2), ib(uvb.data(), cw, ch, 2);
        zelk::plane_ssd_interleaved_uv(&ops, ia.data, ia.stride, ib.data, ib.stride, cw, ch, &ssd[1], &ssd[2]);

        uint64_t total_ssd = 0;
        for (int p = 0; p < kPlaneCount; p++) {
            int w = g.plane_width(p), h = g.plane_height(p);
            mse[p] += (double)ssd[p] / ((double)w * h) / kFrames;
            total_ssd += ssd[p];

            PaddedPlane pa(a.plane(f, p), w, h), pb(b.plane(f, p), w, h);
            std::vector<int> scratch(2 * (w / 4 + 3) * 4 + 4);
            float sum = zelk::plane_ssim(&ops, pa.data, pa.stride, pb.data, pb.stride, w, h, scratch.data());
            ssim[p] += sum / ((w / 4 - 1) * (h / 4 - 1)) / kFrames;
        }
        mse_all += (double)total_ssd / (double)g.frame_size() / kFrames;
    }
    OurMetrics m;
    for (int p = 0; p < kPlaneCount; p++) {
        m.psnr[p] = psnr(mse[p]);
        m.ssim[p] = ssim[p];
    }
    m.psnr_average = psnr(mse_all);
    return m;
}

// Runs ffmpeg with one two-input filter over the raw files and returns its log. Its SIMD
// code is turned off: FFmpeg's optimised SSIM line sum differs from its own C code when a row
// has 4k + 1 windows (widths 88 and 90, for example).
std::string run_filter(const std::string &ffmpeg, const std::string &filter, const TempDir &dir,
                       const Yuv420Geometry &g) {
    std::string size = std::to_string(g.width) + "x" + std::to_string(g.height);
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "info", "-cpuflags", "0",
                                     "-s", size, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-i", dir.file("a.yuv"),
                                     "-s", size, "-pix_fmt", "yuv420p", "-f", "rawvideo", "-i", dir.file("b.yuv"),
                                     "-lavfi", "[0:v][1:v]" + filter, "-f", "null", "-"};
    ProcessResult r = run_process(argv);
    EXPECT_TRUE(r.ok()) << command_line(argv) << ": " << describe(r);
    return r.err;
}

class PlaneMetrics : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PlaneMetrics, AgreeWithFfmpegFilters) {
    auto [width, height] = GetParam();
    ToolPath ffmpeg = find_ffmpeg();
    ASSERT_TRUE(ffmpeg) << "ffmpeg of the dependency build is needed to check PSNR and SSIM: " << ffmpeg.error;

    Video a, b;
    make_videos(width, height, a, b);
    TempDir dir("zelk-plane-metrics");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(write_file(dir.file("a.yuv"), a.data));
    ASSERT_TRUE(write_file(dir.file("b.yuv"), b.data));

    OurMetrics ours = our_metrics(a, b);

    std::string log = run_filter(ffmpeg.path, "psnr", dir, a.geometry);
    double theirs[4];
    size_t at = log.find("PSNR y:");
    ASSERT_TRUE(at != std::string::npos &&
                std::sscanf(log.c_str() + at, "PSNR y:%lf u:%lf v:%lf average:%lf", &theirs[0], &theirs[1],
                            &theirs[2], &theirs[3]) == 4)
        << "no PSNR summary in ffmpeg's output:\n" << log;
    for (int p = 0; p < kPlaneCount; p++) EXPECT_NEAR(ours.psnr[p], theirs[p], 0.01) << "PSNR " << kPlaneNames[p];
    EXPECT_NEAR(ours.psnr_average, theirs[3], 0.01) << "PSNR average";

    log = run_filter(ffmpeg.path, "ssim", dir, a.geometry);
    at = log.find("SSIM Y:");
    ASSERT_TRUE(at != std::string::npos &&
                std::sscanf(log.c_str() + at, "SSIM Y:%lf (%*[^)]) U:%lf (%*[^)]) V:%lf", &theirs[0], &theirs[1],
                            &theirs[2]) == 3)
        << "no SSIM summary in ffmpeg's output:\n" << log;
    for (int p = 0; p < kPlaneCount; p++) EXPECT_NEAR(ours.ssim[p], theirs[p], 0.0005) << "SSIM " << kPlaneNames[p];
}

// Odd block counts (90 / 4 / 2 = 11 chroma blocks across) and sizes that are not multiples of 8.
INSTANTIATE_TEST_SUITE_P(Sizes, PlaneMetrics,
                         testing::Values(std::pair{64, 48}, std::pair{90, 54}, std::pair{176, 144},
                                         std::pair{36, 20}),
                         [](const auto &info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
