/*
 * Checks the PSNR helpers against values worked out by hand for 8-bit samples, where 65025 is 255
 * squared. The tests build planar 4:2:0 buffers, shift whole planes by a known amount or use
 * generated patterns, then compare per-frame errors, the figure for the whole video and the mean
 * of the frame figures. The file variant must give the same sums as the in-memory one, and inputs
 * that do not match must come back with a text in error.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/psnr.h"
#include "support/raw_pattern.h"
#include "support/raw_yuv.h"
#include "support/temp_dir.h"

namespace zelk::testsupport {
namespace {

TEST(Psnr, FromMseFollowsTheFormula)
{
    EXPECT_EQ(psnr_from_mse(0.0), kPsnrInfinite);
    // The constant has to be a true infinity, not a large finite marker, so that a mean containing
    // it stays infinite.
    EXPECT_TRUE(std::isinf(psnr_from_mse(0.0)));
    EXPECT_NEAR(psnr_from_mse(1.0), 20.0 * std::log10(255.0), 1e-12);
    // 255 squared is the largest MSE 8-bit samples can give, so 0 dB is the lowest result.
    EXPECT_NEAR(psnr_from_mse(255.0 * 255.0), 0.0, 1e-12);
    EXPECT_NEAR(psnr_from_mse(6.5), 10.0 * std::log10(65025.0 / 6.5), 1e-12);
}

// Adds delta to every sample of one plane of one frame (values kept away from the ends).
void offset_plane(std::vector<uint8_t>& data, const Yuv420Geometry& g, int frame, int plane, int delta)
{
    // Frames lie back to back with their planes at fixed offsets inside. For 18x10 a frame takes
    // 270 bytes, so U of frame 1 starts at 270 + 180 = 450.
    size_t at = g.frame_size() * static_cast<size_t>(frame) + g.plane_offset(plane);
    for (size_t i = 0; i < g.plane_size(plane); i++)
        data[at + i] = static_cast<uint8_t>(data[at + i] + delta);
}

TEST(Psnr, KnownErrorsPerPlaneFrameAndOverall)
{
    const int w = 18, h = 10;
    Yuv420Geometry g{ w, h };
    // Y has 180 samples; U and V are halved both ways and have 45 each.
    const double ny = w * h, nc = 9 * 5;
    std::vector<uint8_t> a(g.frame_size() * 2, 100);
    std::vector<uint8_t> b = a;
    // Frame 0: Y off by 1 everywhere, U by 2, V equal. Frame 1: identical.
    offset_plane(b, g, 0, 0, 1);
    // A negative step shows that the sign drops out: each of the 45 samples adds 4, so the U sum
    // is 180.
    offset_plane(b, g, 0, 1, -2);

    PsnrResult r = psnr_yuv420p(a, b, w, h);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_EQ(r.frames, 2);
    ASSERT_EQ(r.per_frame.size(), 2u);

    const PlaneErrors& f0 = r.per_frame[0];
    EXPECT_EQ(f0.sse[0], static_cast<uint64_t>(ny));
    EXPECT_EQ(f0.sse[1], static_cast<uint64_t>(4 * nc));
    EXPECT_EQ(f0.sse[2], 0u);
    EXPECT_EQ(f0.samples[1], static_cast<uint64_t>(nc));
    EXPECT_DOUBLE_EQ(f0.mse(0), 1.0);
    EXPECT_DOUBLE_EQ(f0.mse(1), 4.0);
    EXPECT_NEAR(f0.psnr(0), 10.0 * std::log10(65025.0), 1e-9);
    EXPECT_NEAR(f0.psnr(1), 10.0 * std::log10(65025.0 / 4.0), 1e-9);
    EXPECT_EQ(f0.psnr(2), kPsnrInfinite);
    // Planes are weighted by their sample counts: (180 + 180) / 270 = 1.33, whereas a plain
    // average of the three MSEs would give 1.67.
    double f0_mse_all = (ny * 1 + nc * 4) / (ny + 2 * nc);
    EXPECT_NEAR(f0.mse_all(), f0_mse_all, 1e-12);
    EXPECT_NEAR(f0.psnr_all(), 10.0 * std::log10(65025.0 / f0_mse_all), 1e-9);
    EXPECT_EQ(r.per_frame[1].psnr_all(), kPsnrInfinite);

    // Over the video: errors summed, so each MSE halves.
    EXPECT_NEAR(r.psnr(0), 10.0 * std::log10(65025.0 / 0.5), 1e-9);
    EXPECT_NEAR(r.psnr(1), 10.0 * std::log10(65025.0 / 2.0), 1e-9);
    EXPECT_EQ(r.psnr(2), kPsnrInfinite);
    EXPECT_NEAR(r.psnr_all(), 10.0 * std::log10(65025.0 / (f0_mse_all / 2)), 1e-9);
    // The mean of per-frame values is infinite once a frame is identical.
    EXPECT_EQ(r.mean_psnr(0), kPsnrInfinite);
    EXPECT_EQ(r.mean_psnr_all(), kPsnrInfinite);
}

TEST(Psnr, MeanOfFramesDiffersFromGlobal)
{
    const int w = 16, h = 16;
    Yuv420Geometry g{ w, h };
    std::vector<uint8_t> a(g.frame_size() * 2, 50);
    std::vector<uint8_t> b = a;
    offset_plane(b, g, 0, 0, 1);  // MSE 1
    offset_plane(b, g, 1, 0, 3);  // MSE 9
    PsnrResult r = psnr_yuv420p(a, b, w, h);
    ASSERT_TRUE(r.error.empty()) << r.error;
    // The global figure averages errors before the logarithm: (1 + 9) / 2 = 5, about 41.14 dB. The
    // mean averages afterwards: 48.13 and 38.59 give 43.36 dB.
    EXPECT_NEAR(r.psnr(0), psnr_from_mse(5.0), 1e-9);
    EXPECT_NEAR(r.mean_psnr(0), (psnr_from_mse(1.0) + psnr_from_mse(9.0)) / 2, 1e-9);
    EXPECT_EQ(r.mean_psnr(1), kPsnrInfinite);
}

TEST(Psnr, IdenticalInputsAreInfinite)
{
    std::vector<uint8_t> a = make_yuv420p_pattern(18, 18, 3);
    PsnrResult r = psnr_yuv420p(a, a, 18, 18);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.frames, 3);
    for (int p = 0; p < kPlaneCount; p++) {
        EXPECT_EQ(r.psnr(p), kPsnrInfinite);
        EXPECT_EQ(r.mean_psnr(p), kPsnrInfinite);
    }
    EXPECT_EQ(r.psnr_all(), kPsnrInfinite);
}

TEST(Psnr, FilesGiveTheSameResultAsMemory)
{
    // The odd size makes the chroma planes round up to 9x5, and the differing last argument gives
    // two different patterns.
    std::vector<uint8_t> a = make_yuv420p_pattern(17, 9, 3, 1);
    std::vector<uint8_t> b = make_yuv420p_pattern(17, 9, 3, 2);
    TempDir dir("zelk-psnr");
    ASSERT_TRUE(write_file(dir.file("a.yuv"), a));
    ASSERT_TRUE(write_file(dir.file("b.yuv"), b));
    PsnrResult m = psnr_yuv420p(a, b, 17, 9);
    PsnrResult f = psnr_yuv420p_files(dir.file("a.yuv"), dir.file("b.yuv"), 17, 9);
    ASSERT_TRUE(m.error.empty()) << m.error;
    ASSERT_TRUE(f.error.empty()) << f.error;
    ASSERT_EQ(f.frames, 3);
    for (int i = 0; i < 3; i++) {
        for (int p = 0; p < kPlaneCount; p++) {
            EXPECT_EQ(m.per_frame[i].sse[p], f.per_frame[i].sse[p]);
            // Without this, two patterns with equal planes would pass the comparison above with 0
            // on both sides.
            EXPECT_GT(m.per_frame[i].sse[p], 0u);
        }
    }
    EXPECT_DOUBLE_EQ(m.psnr_all(), f.psnr_all());
}

TEST(Psnr, RejectsMismatchedInputs)
{
    Yuv420Geometry g{ 16, 8 };
    std::vector<uint8_t> a = make_yuv420p_pattern(16, 8, 2);
    std::vector<uint8_t> shorter(a.begin(), a.begin() + static_cast<long>(g.frame_size()));
    EXPECT_EQ(psnr_yuv420p(a, shorter, 16, 8).error, "frame counts differ: 2 vs 1");
    std::vector<uint8_t> partial = a;
    // One byte less leaves the second frame incomplete, which must be an error and not a count of
    // 1.
    partial.pop_back();
    EXPECT_FALSE(psnr_yuv420p(a, partial, 16, 8).error.empty());
    EXPECT_FALSE(psnr_yuv420p(a, a, -1, 8).error.empty());

    TempDir dir("zelk-psnr");
    ASSERT_TRUE(write_file(dir.file("a.yuv"), a));
    ASSERT_TRUE(write_file(dir.file("short.yuv"), shorter));
    EXPECT_EQ(psnr_yuv420p_files(dir.file("a.yuv"), dir.file("short.yuv"), 16, 8).error,
              "frame counts differ: 2 vs 1");
    // The message has to name the file that could not be read, so a failure points at the right
    // input.
    EXPECT_NE(psnr_yuv420p_files(dir.file("a.yuv"), dir.file("none.yuv"), 16, 8).error.find("none.yuv"),
              std::string::npos);
}

}  // namespace
}  // namespace zelk::testsupport
