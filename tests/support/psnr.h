// PSNR between raw 4:2:0 videos of equal size: per plane and over all planes,
// per frame and over the whole video.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "support/raw_yuv.h"

namespace zelk::testsupport {

// PSNR of identical inputs (zero error).
inline constexpr double kPsnrInfinite = std::numeric_limits<double>::infinity();

// 10 * log10(255^2 / mse), or kPsnrInfinite when mse is 0.
double psnr_from_mse(double mse);

// Sums of squared errors and sample counts per plane.
struct PlaneErrors {
    uint64_t sse[kPlaneCount] = {};
    uint64_t samples[kPlaneCount] = {};

    double mse(int plane) const;
    double psnr(int plane) const { return psnr_from_mse(mse(plane)); }
    // All planes together: total squared error over the total number of samples.
    double mse_all() const;
    double psnr_all() const { return psnr_from_mse(mse_all()); }
};

struct PsnrResult {
    std::string error;             // set when the inputs could not be measured
    int64_t frames = 0;
    std::vector<PlaneErrors> per_frame;
    PlaneErrors total;             // summed over all frames

    // PSNR of the summed errors (global), per plane and over all planes.
    double psnr(int plane) const { return total.psnr(plane); }
    double psnr_all() const { return total.psnr_all(); }
    // Mean of the per-frame PSNR values; kPsnrInfinite when any frame is identical.
    double mean_psnr(int plane) const;
    double mean_psnr_all() const;
};

// The inputs must hold the same number of whole frames.
PsnrResult psnr_yuv420p(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height);
PsnrResult psnr_yuv420p_files(const std::string& path_a, const std::string& path_b, int width, int height);

}  // namespace zelk::testsupport
