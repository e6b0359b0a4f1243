/*
 * Measures the error between two raw videos by summing squared sample differences per plane and
 * frame. Both entry points check the size, walk the inputs in step and pass each frame pair
 * through frame_errors and add, which fill the per-frame list and the running total. PSNR is
 * computed on demand from these sums, so global and mean figures come from the same data.
 */
#include "support/psnr.h"

#include <cmath>

namespace zelk::testsupport {

namespace {

PlaneErrors frame_errors(std::span<const uint8_t> a, std::span<const uint8_t> b, const Yuv420Geometry& g)
{
    PlaneErrors e;
    for (int p = 0; p < kPlaneCount; p++) {
        size_t offset = g.plane_offset(p);
        size_t n = g.plane_size(p);
        uint64_t sse = 0;
        for (size_t i = 0; i < n; i++) {
            // d lies in -255..255, so its square is at most 65025 and fits an int; the 64-bit sum
            // has room for whole planes.
            int d = static_cast<int>(a[offset + i]) - static_cast<int>(b[offset + i]);
            sse += static_cast<uint64_t>(d * d);
        }
        e.sse[p] = sse;
        e.samples[p] = n;
    }
    return e;
}

void add(PsnrResult& r, const PlaneErrors& e)
{
    r.per_frame.push_back(e);
    for (int p = 0; p < kPlaneCount; p++) {
        r.total.sse[p] += e.sse[p];
        r.total.samples[p] += e.samples[p];
    }
    r.frames++;
}

std::string check_size(int width, int height)
{
    if (Yuv420Geometry{ width, height }.valid())
        return {};
    return "invalid frame size " + std::to_string(width) + "x" + std::to_string(height);
}

std::string count_mismatch(int64_t a, int64_t b)
{
    return "frame counts differ: " + std::to_string(a) + " vs " + std::to_string(b);
}

}  // namespace

double psnr_from_mse(double mse)
{
    // Zero error would divide by zero. Otherwise an mse of 650.25 gives 20 dB, and 65025, the
    // largest possible for 8-bit samples, gives 0.
    if (mse <= 0.0)
        return kPsnrInfinite;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

double PlaneErrors::mse(int plane) const
{
    // No samples counts as no error, so a result without frames reports infinite PSNR.
    return samples[plane] ? static_cast<double>(sse[plane]) / static_cast<double>(samples[plane]) : 0.0;
}

double PlaneErrors::mse_all() const
{
    // Planes weigh by their sample count: in a 64x48 frame Y has 3072 of 4608 samples, so it makes
    // up two thirds of the average.
    uint64_t s = 0, n = 0;
    for (int p = 0; p < kPlaneCount; p++) {
        s += sse[p];
        n += samples[p];
    }
    return n ? static_cast<double>(s) / static_cast<double>(n) : 0.0;
}

double PsnrResult::mean_psnr(int plane) const
{
    if (per_frame.empty())
        return kPsnrInfinite;
    double sum = 0.0;
    for (const PlaneErrors& e : per_frame)
        sum += e.psnr(plane);
    return sum / static_cast<double>(per_frame.size());
}

double PsnrResult::mean_psnr_all() const
{
    if (per_frame.empty())
        return kPsnrInfinite;
    double sum = 0.0;
    for (const PlaneErrors& e : per_frame)
        sum += e.psnr_all();
    return sum / static_cast<double>(per_frame.size());
}

PsnrResult psnr_yuv420p(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height)
{
    PsnrResult r;
    r.error = check_size(width, height);
    if (!r.error.empty())
        return r;
    Yuv420Geometry g{ width, height };
    size_t fs = g.frame_size();
    // The frame size is nonzero once check_size has passed. Two empty inputs get through as zero
    // frames without an error.
    if (a.size() % fs || b.size() % fs) {
        r.error = "input is not a whole number of " + std::to_string(width) + "x" + std::to_string(height) + " frames";
        return r;
    }
    if (a.size() != b.size()) {
        r.error = count_mismatch(static_cast<int64_t>(a.size() / fs), static_cast<int64_t>(b.size() / fs));
        return r;
    }
    for (size_t at = 0; at < a.size(); at += fs)
        add(r, frame_errors(a.subspan(at, fs), b.subspan(at, fs), g));
    return r;
}

PsnrResult psnr_yuv420p_files(const std::string& path_a, const std::string& path_b, int width, int height)
{
    PsnrResult r;
    r.error = check_size(width, height);
    if (!r.error.empty())
        return r;
    Yuv420Geometry g{ width, height };
    RawFrameReader ra(path_a, g);
    RawFrameReader rb(path_b, g);
    if (!ra.is_open() || !rb.is_open()) {
        r.error = "cannot read " + (ra.is_open() ? path_b : path_a);
        return r;
    }
    int64_t frames_a = 0, frames_b = 0;
    bool more_a = ra.next();
    bool more_b = rb.next();
    while (more_a && more_b) {
        add(r, frame_errors(ra.frame(), rb.frame(), g));
        frames_a++;
        frames_b++;
        more_a = ra.next();
        more_b = rb.next();
    }
    // Both files are read to their end: the mismatch message needs full counts, and a reader knows
    // its trailing bytes after its last read.
    for (; more_a; more_a = ra.next())
        frames_a++;
    for (; more_b; more_b = rb.next())
        frames_b++;
    // A partial frame is reported ahead of a count mismatch. Unlike in psnr_yuv420p, the errors
    // summed over the common frames stay in r next to the message.
    if (ra.trailing_bytes() || rb.trailing_bytes())
        r.error = "input is not a whole number of " + std::to_string(width) + "x" + std::to_string(height) + " frames";
    else if (frames_a != frames_b)
        r.error = count_mismatch(frames_a, frames_b);
    return r;
}

}  // namespace zelk::testsupport
