// The statistics lines printed at close for PCM streams: their exact shape, with the values
// the stream itself gives (sizes, quantisers, counts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/pixel.h"
#include "encoder/encoder_session.h"
#include "encoder/statistics.h"

using namespace zelk;
using namespace zelk::test;

namespace {

// Encodes short streams, closes the encoder and compares the logged statistics with values worked
// out again from the returned pictures; the last tests call statistics functions directly.
// Expected lines are built with fmt and matched as whole strings, so spacing and order count as
// well as numbers. Whatever a test needs from the encoder itself, such as run counts or the
// transform flag, has to be read before close_lines, which closes the handle it is given.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list a;
    va_start(a, f);
    vsnprintf(buf, sizeof(buf), f, a);
    va_end(a);
    return buf;
}

// The info lines logged by close.
std::vector<std::string> close_lines(zelk_encoder *h, session_log &log) {
    // Drops what opening and encoding logged, so the result holds only lines written during close.
    log.lines.clear();
    zelk_encoder_close(h);
    std::vector<std::string> out;
    for (const auto &l : log.lines)
        if (l[0] == 'I')
            out.push_back(l.substr(3));
    return out;
}

// Sums over the pictures of one type; they are divided by n when the expected line is built.
struct per_type {
    int n = 0;
    double size = 0, qp = 0;
};

TEST(CloseStatistics, PcmStreamWithIPAndBPictures) {
    session_log log;
    zelk_params p = session_params(&log);
    p.i_bframes = 1;
    p.i_b_pyramid = 0;
    p.i_keyint = 5;
    p.i_log_level = ZELK_LOG_INFO;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    // The coder goes in after open and before the first picture, so every macroblock of the stream
    // is I_PCM.
    pcm_install(h);
    const session_result r = session_encode(h, 48, 32, 8);
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(r.pictures, 8);
    const int mbs = h->mb.i_mb_count;
    per_type t[3];  // I, P, B
    for (size_t i = 0; i < r.types.size(); i++) {
        const int k = r.types[i] == ZELK_FRAME_IDR || r.types[i] == ZELK_FRAME_I ? 0 : r.types[i] == ZELK_FRAME_P ? 1 : 2;
        t[k].n++;
        t[k].size += r.sizes[i];
        t[k].qp += r.qps[i];
    }
    // Each type must occur, since the means below divide by its count.
    ASSERT_GT(t[0].n, 0);
    ASSERT_GT(t[1].n, 0);
    ASSERT_GT(t[2].n, 0);
    const int b_runs = h->stat.i_bframe_run_count[0], b_runs1 = h->stat.i_bframe_run_count[1];
    const int transform8x8 = h->pps->b_transform_8x8_mode;
    const std::vector<std::string> got = close_lines(h, log);

    std::vector<std::string> want;
    const char letters[3] = {'I', 'P', 'B'};
    for (int k = 0; k < 3; k++)
        want.push_back(fmt("frame %c:%-5d Avg QP:%5.2f  size:%6.0f\n", letters[k], t[k].n, t[k].qp / t[k].n,
                           t[k].size / t[k].n));
    // A run of one B-frame covers two pictures, hence the weight 2. With counts 2 and 3 the total
    // is 8, and the shares are 25% and 75%.
    const double total = b_runs + 2.0 * b_runs1;
    want.push_back(fmt("consecutive B-frames: %4.1f%% %4.1f%%\n", b_runs * 100.0 / total, b_runs1 * 200.0 / total));
    want.push_back("mb I  I16..4..PCM:  0.0%  0.0%  0.0% 100.0%\n");
    want.push_back("mb P  I16..4..PCM:  0.0%  0.0%  0.0% 100.0%  P16..4:  0.0%  0.0%  0.0%  0.0%  0.0%    skip: 0.0%\n");
    want.push_back("mb B  I16..4..PCM:  0.0%  0.0%  0.0% 100.0%  B16..8:  0.0%  0.0%  0.0%  direct: 0.0%  skip: 0.0%"
                   "  L0: 0.0% L1: 0.0% BI: 0.0%\n");
    // This line is expected only when the picture parameter set enables the 8x8 transform; PCM
    // macroblocks leave its share at 0.
    if (transform8x8)
        want.push_back("8x8 transform intra:0.0%\n");
    want.push_back("coded y,uvDC,uvAC intra: 0.0% 0.0% 0.0%\n");
    // Eight pictures at 25 per second: 20000 bytes in total give 62500 bytes per second, which
    // times 0.008 is 500 kb/s.
    const double bytes = (t[0].size + t[1].size + t[2].size) * 25 / 8;
    want.push_back(fmt("kb/s:%.2f\n", bytes * 0.008));
    (void)mbs;
    // Comparing the whole vectors also fails on an additional, absent or reordered line.
    EXPECT_EQ(got, want);
}

TEST(CloseStatistics, AllIntraLosslessWithPsnrAndSsim) {
    session_log log;
    zelk_params p = session_params(&log);
    p.i_keyint = 1;
    p.analyse.b_psnr = 1;
    p.analyse.b_ssim = 1;
    p.i_log_level = ZELK_LOG_INFO;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    const session_result r = session_encode(h, 48, 32, 3);
    ASSERT_EQ(r.pictures, 3);
    double size = 0, qp = 0;
    for (int i = 0; i < 3; i++) {
        size += r.sizes[i];
        qp += r.qps[i];
    }
    const int transform8x8 = h->pps->b_transform_8x8_mode;
    const std::vector<std::string> got = close_lines(h, log);
    std::vector<std::string> want;
    // The reconstruction is the source: no distortion, PSNR 100 and SSIM 1.
    want.push_back(fmt("frame I:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f "
                       "Global:%5.2f\n",
                       3, qp / 3, size / 3, 100.0, 100.0, 100.0, 100.0, 100.0));
    want.push_back("mb I  I16..4..PCM:  0.0%  0.0%  0.0% 100.0%\n");
    if (transform8x8)
        want.push_back("8x8 transform intra:0.0%\n");
    want.push_back("coded y,uvDC,uvAC intra: 0.0% 0.0% 0.0%\n");
    // log10(0) is minus infinity, so the decibel value of a perfect SSIM is formatted as inf.
    want.push_back(fmt("SSIM Mean Y:%.7f (%6.3fdb)\n", 1.0, -10.0 * log10(0.0)));
    want.push_back(fmt("PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n", 100.0, 100.0, 100.0,
                       100.0, 100.0, size * 25 / 3 * 0.008));
    EXPECT_EQ(got, want);
}

// SSIM over the whole luma plane, its windows 8x8 at a step of 4 from (2, 2), as the
// statistics measure it.
double whole_plane_ssim(const uint8_t *a, const uint8_t *b, int w, int h) {
    // Both pictures are copied into zero-filled planes that are 32 bytes wider and 8 rows taller,
    // so reads slightly past the picture stay inside the buffers.
    const int stride = w + 32;
    std::vector<uint8_t> pa((size_t)stride * (h + 8)), pb(pa.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            pa[(size_t)y * stride + x] = a[(size_t)y * w + x];
            pb[(size_t)y * stride + x] = b[(size_t)y * w + x];
        }
    zelk_pixel_ops ops;
    pixel_ops_init(0, &ops);
    std::vector<int> scratch(2 * (w / 4 + 3) * 4 + 4);
    // Starting at (2, 2) leaves w - 2 columns and h - 2 rows to measure.
    const float sum = plane_ssim(&ops, pa.data() + 2 * stride + 2, stride, pb.data() + 2 * stride + 2, stride, w - 2,
                                 h - 2, scratch.data());
    // Divides the sum by the number of windows. For 64x128 there are 30 vertical positions (2, 6,
    // ... 118) and 14 horizontal ones, 420 in all.
    return sum / (double)(((h - 6) >> 2) * ((w - 6) >> 2));
}

TEST(CloseStatistics, SsimCoversEveryWindowWhateverTheBands) {
    // Each band of sliced threads measures its own rows; the windows across a band's top
    // are measured once the bands have joined, so the mean is the whole picture's.
    struct ssim_case {
        int threads, sliced, interlaced, height;
    };
    // The first case is the unsliced reference. In the last, 120 rows are not a multiple of 16, so
    // the bottom macroblock row reaches beyond the picture.
    const ssim_case cases[] = {{1, 0, 0, 128}, {2, 1, 0, 128}, {4, 1, 0, 128}, {3, 1, 1, 192}, {4, 1, 0, 120}};
    for (const ssim_case &c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + (c.interlaced ? " interlaced" : "") + " height " +
                     std::to_string(c.height));
        const int w = 64, hgt = c.height, frames = 3;
        // Must be a writable array, as mkstemp replaces the X characters in place. Only the name
        // is used afterwards, so the descriptor is closed at once.
        char dump[] = "/tmp/zelk-ssim-XXXXXX";
        const int fd = mkstemp(dump);
        ASSERT_GE(fd, 0);
        close(fd);
        session_log log;
        zelk_params p = session_params(&log, w, hgt);
        p.i_threads = c.threads;
        p.b_sliced_threads = c.sliced;
        p.b_interlaced = c.interlaced;
        p.rc.i_qp = 40;
        p.analyse.b_ssim = 1;
        p.psz_dump_yuv = dump;
        p.i_log_level = ZELK_LOG_INFO;
        // The PCM coder is not installed here: its exact reconstruction would give every window an
        // SSIM of 1, and a skipped window would not show.
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.text('E');
        const session_result r = session_encode(h, w, hgt, frames);
        ASSERT_FALSE(r.failed);
        ASSERT_EQ(r.pictures, frames);
        log.lines.clear();
        // Closing comes before the dump is read: it logs the SSIM line and ends the encoder's use
        // of the file.
        zelk_encoder_close(h);
        // Stays at -1 if no SSIM line was logged, which fails the comparison below.
        double got = -1;
        for (const auto &l : log.lines)
            if (l.compare(0, 15, "I: SSIM Mean Y:") == 0)
                got = atof(l.c_str() + 15);

        FILE *f = fopen(dump, "rb");
        ASSERT_NE(f, nullptr);
        // Holds luma and chroma, so each fread advances by one full picture, although only the
        // luma is measured.
        std::vector<uint8_t> recon((size_t)w * hgt * 3 / 2);
        double want = 0;
        // Picture i of the dump is paired with source picture i; session_params turns B-frames
        // off, so coded and display order agree.
        for (int i = 0; i < frames; i++) {
            ASSERT_EQ(fread(recon.data(), 1, recon.size(), f), recon.size());
            want += whole_plane_ssim(recon.data(), session_frame(w, hgt, i).data(), w, hgt) / frames;
        }
        fclose(f);
        unlink(dump);
        EXPECT_LT(want, 0.999);  // the pictures are coded with loss
        // The log prints seven decimals, so rounding accounts for at most 5e-8; the rest of the
        // tolerance is for float sums.
        EXPECT_NEAR(got, want, 2e-6);
    }
}

TEST(Statistics, PsnrFromSse) {
    // Zero error would give an infinite PSNR, so the function returns 100 instead.
    EXPECT_FLOAT_EQ(psnr_from_sse(0, 100), 100.0f);
    // mse = 65025 / 65025 = 1 -> 0 dB; mse 0.01 -> 20 dB.
    EXPECT_FLOAT_EQ(psnr_from_sse(65025 * 100, 100), 0.0f);
    EXPECT_NEAR(psnr_from_sse(65025, 100), 20.0f, 1e-4);
}

TEST(Statistics, IntraText) {
    char buf[64];
    // The counts are stored from small to large blocks but printed as I16x16, I8x8, I4x4, so 50
    // appears first and 25 third. The last argument decides whether the PCM share is appended.
    const int64_t counts[4] = {25, 0, 50, 25};  // I4x4, I8x8, I16x16, PCM
    format_intra_stats(buf, sizeof(buf), counts, 1.0, 1);
    EXPECT_STREQ(buf, "I16..4..PCM: 50.0%  0.0% 25.0% 25.0%");
    format_intra_stats(buf, sizeof(buf), counts, 1.0, 0);
    EXPECT_STREQ(buf, "I16..4: 50.0%  0.0% 25.0%");
}

// Reordered and open-GOP references can lie further back than the run table reaches.
TEST(Statistics, BRunIndexClamped) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    zelk_frame fenc{}, ref{};
    // The two pictures lie 40 apart, far past index 16, so the run has to be counted in entry 16.
    fenc.i_frame = 40;
    ref.i_frame = 0;
    zelk_frame *old_fenc = h->fenc;
    h->fenc = &fenc;
    h->fref0[0] = &ref;
    h->fdec->f_qp_average_aq = 20;
    stats_frame_end(h, 0, 100);
    EXPECT_EQ(h->stat.i_bframe_run_count[16], 1);
    // Both encoder pointers are put back before close, because fenc and ref are locals of this
    // test.
    h->fref0[0] = nullptr;
    h->fenc = old_fenc;
    zelk_encoder_close(h);
}

// With variable frame rate both the pts and the timebase carry the DTS compression factor.
TEST(Statistics, VfrBitrateScalesPtsAndTimebaseAlike) {
    session_log log;
    zelk_params p = session_params(&log);
    p.b_vfr_input = 1;
    p.b_dts_compress = 1;
    p.i_bframes = 1;
    p.i_b_pyramid = 0;
    // One tick is 1/25 s and session_encode numbers its pictures 0 to 5, so 6 ticks last 0.24 s;
    // 6000 bytes would then be 200 kb/s.
    p.i_timebase_num = 1;
    p.i_timebase_den = 25;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    const session_result r = session_encode(h, 48, 32, 6);
    ASSERT_EQ(r.pictures, 6);
    // Six pictures of 1/25 s: the duration is 2 x 5 - 4 = 6 ticks of 1/25 s whatever the factor.
    EXPECT_NEAR(stats_bitrate_kbps(h), r.bytes / (6.0 / 25) * 0.008, 1e-3);
    zelk_encoder_close(h);
}

}  // namespace
