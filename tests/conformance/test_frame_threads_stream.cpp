// Streams coded with frame threads (each picture on its own thread context, its analysis
// waiting for the reference rows it reads), sliced threads and the threaded lookahead decode
// with the deps' ffmpeg to exactly the encoder's reconstruction, no vector ever leaves the
// rows a reference thread had finished, and without --non-deterministic the bytes do not
// depend on the thread count's scheduling. Slice layouts (counts, macroblock and byte limits)
// on pictures large enough for slices past macroblock 255 decode the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/util.h"
#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk::testsupport;

namespace {

struct thread_case {
    int threads;
    int sliced;
    int sync_lookahead;  // -1 automatic
    const char *preset;
    int bframes;         // -1: the preset's
    int refs;            // 0: the preset's
    int cabac;
    int rc = 0;          // 0 CRF, 1 ABR with VBV, 2 constant QP
    int deterministic = 1;
    int slices = 0;
    int fade = 0;        // brightness falls frame by frame: weighted P references
    double speed = 9.25; // rows the texture moves down per frame
    int log_level = ZELK_LOG_WARNING;
    int interlaced = 0;  // 1 top field first, 2 bottom field first
    int slice_max_mbs = 0;
    int slice_max_size = 0;
    int reconfigure = 0; // reconfigure every this many pictures (0 never)
};

struct run_result {
    std::string bytes;
    std::string log;
    int frames = 0;
};

// The k-th reconfiguration: the rate (CRF, or bitrate with VBV) swings between low and high,
// and settings that may change while encoding change with it.
void reconfigure_settings(zelk_params &q, int k, int rc) {
    const int high = k % 2 == 0;
    if (rc == 1) {
        q.rc.i_bitrate = high ? 900 : 120;
        q.rc.i_vbv_maxrate = q.rc.i_bitrate;
        q.rc.i_vbv_bufsize = q.rc.i_bitrate;
    } else {
        q.rc.f_crf = high ? 16 : 42;
    }
    q.i_ref = 1 + k % 3;
    q.i_deblock_alpha = k % 3 - 1;
    q.analyse.i_me_range = 8 + 4 * (k % 3);
    q.analyse.i_trellis = k % 2;
    q.analyse.f_psy_rd = 0.5f * (k % 3);
    q.analyse.b_mixed_refs = k % 2;
}

std::mutex log_mutex;

void capture_log(void *priv, int level, const char *fmt, va_list args) {
    char buf[1024];
    vsnprintf(buf, sizeof(buf), fmt, args);
    std::lock_guard<std::mutex> lock(log_mutex);
    static const char *tags[] = {"E: ", "W: ", "I: ", "D: "};
    *static_cast<std::string *>(priv) += std::string(level >= 0 && level <= 3 ? tags[level] : "?: ") + buf;
}

// A texture that moves fast downwards and sideways, so vectors reach far into the rows of
// the references; a scene cut in the middle.
void fill_frame(zelk_picture &pic, int w, int hgt, int frame, int fade, double speed = 9.25) {
    const double gain = fade ? 1.0 - 0.05 * frame : 1.0;
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt, sub = p ? 2 : 1;
        const int cut = frame >= 9 ? 7 : 0;
        const double dx = 2.75 * frame, dy = speed * frame;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                const double fx = (x * sub + dx) / sub, fy = (y * sub - dy) / sub;
                double v = 128 + 60 * std::sin(fx * 0.19 + p + cut) * std::cos(fy * 0.13 - p) +
                           30 * std::sin((fx + 2 * fy) * 0.07 + cut);
                if ((((int)(x * sub + dx) >> 4) + ((int)(y * sub - dy + 4096) >> 4)) % 5 == 0)
                    v = 255 - v;
                if (p == 0)
                    v *= gain;
                pic.image.plane[p][y * pic.image.i_stride[p] + x] =
                    (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
            }
    }
}

void append(std::string &out, zelk_nal *nal, int n) {
    // The units of one call lie back to back.
    if (n > 0)
        out.append(reinterpret_cast<const char *>(nal[0].payload),
                   (size_t)(nal[n - 1].payload + nal[n - 1].i_payload_size - nal[0].payload));
}

// Encodes the case; with a dump path the reconstruction goes there.
void encode(const thread_case &c, int w, int hgt, int frames, const std::string &dump, run_result *r) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    ASSERT_EQ(zelk_params_apply_preset(&p, c.preset, nullptr), 0);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.i_threads = c.threads;
    p.b_sliced_threads = c.sliced;
    p.i_sync_lookahead = c.sync_lookahead;
    p.b_deterministic = c.deterministic;
    if (c.bframes >= 0)
        p.i_bframes = c.bframes;
    if (c.refs)
        p.i_ref = c.refs;
    p.b_cabac = c.cabac;
    p.i_slices = c.slices;
    p.i_slice_max_mbs = c.slice_max_mbs;
    p.i_slice_max_size = c.slice_max_size;
    p.b_interlaced = c.interlaced != 0;
    p.b_tff = c.interlaced == 1;
    if (c.rc == 1) {
        p.rc.i_rc_method = ZELK_RC_ABR;
        p.rc.i_bitrate = 300;
        p.rc.i_vbv_maxrate = 300;
        p.rc.i_vbv_bufsize = 300;
    } else if (c.rc == 2) {
        p.rc.i_rc_method = ZELK_RC_CQP;
        p.rc.i_qp = 26;
    } else {
        p.rc.f_crf = 26;
    }
    if (!dump.empty())
        p.psz_dump_yuv = dump.c_str();
    p.i_log_level = c.log_level;
    p.log_callback = capture_log;
    p.log_private = &r->log;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << r->log;

    zelk_nal *nal;
    int n;
    r->bytes.clear();
    ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
    append(r->bytes, nal, n);
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt), 0);
    for (int fr = 0; fr < frames; fr++) {
        fill_frame(pic, w, hgt, fr, c.fade, c.speed);
        pic.i_pts = fr;
        if (c.reconfigure && fr && fr % c.reconfigure == 0) {
            zelk_params q;
            zelk_encoder_parameters(h, &q);
            reconfigure_settings(q, fr / c.reconfigure, c.rc);
            ASSERT_EQ(zelk_encoder_reconfigure(h, &q), 0) << r->log;
            zelk_params got;
            zelk_encoder_parameters(h, &got);
            EXPECT_EQ(got.i_ref, q.i_ref);
            EXPECT_EQ(got.rc.f_crf, q.rc.f_crf);
            EXPECT_EQ(got.rc.i_bitrate, q.rc.i_bitrate);
        }
        const int size = zelk_encoder_encode(h, &nal, &n, &pic, &out);
        ASSERT_GE(size, 0);
        append(r->bytes, nal, n);
        r->frames += n > 0;
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        const int size = zelk_encoder_encode(h, &nal, &n, nullptr, &out);
        ASSERT_GE(size, 0);
        append(r->bytes, nal, n);
        r->frames += n > 0;
    }
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
}

std::string describe_case(const thread_case &c) {
    return std::string(c.sliced ? "sliced threads " : "threads ") + std::to_string(c.threads) + " sync-lookahead " +
           std::to_string(c.sync_lookahead) + " " + c.preset + " bframes " + std::to_string(c.bframes) + " ref " +
           std::to_string(c.refs) + (c.cabac ? " CABAC" : " CAVLC") +
           (c.rc == 1 ? " ABR+VBV" : c.rc == 2 ? " CQP" : " CRF") + (c.deterministic ? "" : " non-deterministic") +
           (c.interlaced == 1 ? " tff" : c.interlaced == 2 ? " bff" : "") + " slices " + std::to_string(c.slices) +
           " max-mbs " + std::to_string(c.slice_max_mbs) + " max-size " + std::to_string(c.slice_max_size);
}

void encode_decode_compare(const thread_case &c, int w, int hgt, int frames, std::string *log = nullptr) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    TempDir dir("zelk-frame-threads");
    const std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");
    run_result r;
    encode(c, w, hgt, frames, recon, &r);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(r.frames, frames);
    EXPECT_EQ(r.log.find("out of thread range"), std::string::npos) << r.log;
    if (log)
        *log = r.log;
    FILE *f = fopen(stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(r.bytes.data(), 1, r.bytes.size(), f);
    fclose(f);
    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(recon, decoded, w, hgt);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    EXPECT_EQ(cmp.frames_a, frames);
}

}  // namespace

TEST(FrameThreadsStream, streams_decode_to_the_reconstruction) {
    // Pairwise over the thread count (frame threads 1-16, sliced threads 2 and 4), the
    // lookahead thread (off, automatic, 3 frames), the preset, B-frames, references and the
    // entropy coder; two rows with VBV rate control and one with constant QP.
    const thread_case cases[] = {
        // threads sliced sync preset bframes refs cabac rc
        {1, 0, 0, "medium", -1, 0, 1},         {2, 0, -1, "ultrafast", 0, 1, 0},
        {2, 0, 0, "veryfast", 3, 3, 1},        {3, 0, 3, "medium", 0, 3, 0},
        {3, 0, -1, "faster", 3, 1, 1, 1},      {4, 0, 0, "slow", 3, 0, 1},
        {4, 0, -1, "veryfast", 0, 0, 0},       {4, 0, 3, "ultrafast", -1, 3, 0, 2},
        {8, 0, -1, "medium", 3, 3, 1},         {8, 0, 0, "superfast", 0, 1, 0, 1},
        {8, 0, 3, "fast", -1, 0, 1},           {16, 0, 0, "medium", 0, 0, 0},
        {16, 0, -1, "veryfast", 3, 3, 1},      {16, 0, 3, "slow", 3, 1, 0, 2},
        {2, 1, 0, "medium", 3, 1, 1},          {4, 1, -1, "veryfast", 0, 3, 0},
        {4, 1, 0, "fast", 3, 0, 1, 1},
    };
    for (const thread_case &c : cases) {
        SCOPED_TRACE(describe_case(c));
        encode_decode_compare(c, 160, 288, 18);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

TEST(FrameThreadsStream, interlaced_streams_decode_to_the_reconstruction) {
    // Field macroblocks halve the vertical range; B pictures coded on a context that has
    // not coded a picture before still get the field parities of their weights.
    thread_case tff{3, 0, 0, "medium", 3, 1, 1, 2};
    tff.interlaced = 1;
    thread_case bff{8, 0, -1, "veryfast", 3, 3, 0};
    bff.interlaced = 2;
    for (const thread_case &c : {tff, bff}) {
        SCOPED_TRACE(describe_case(c));
        encode_decode_compare(c, 160, 288, 14);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

TEST(FrameThreadsStream, weighted_references_and_many_slices_decode_to_the_reconstruction) {
    // Weighted P references are weighted row by row as the analysis waits for them; several
    // slices per picture; macroblock-tree off with a long lookahead.
    thread_case c{4, 0, 2, "medium", 2, 3, 1};
    c.slices = 3;
    c.fade = 1;
    c.log_level = ZELK_LOG_INFO;
    SCOPED_TRACE(describe_case(c));
    std::string log;
    encode_decode_compare(c, 192, 256, 14, &log);
    EXPECT_NE(log.find("Weighted P-Frames: Y:"), std::string::npos) << log;
    EXPECT_EQ(log.find("Weighted P-Frames: Y:0.0%"), std::string::npos) << log;
}

TEST(FrameThreadsStream, slice_layouts_decode_to_the_reconstruction) {
    // Slice counts 1-7 and 9 on 18 and 17 macroblock rows of 22 (slices that start past
    // macroblock 255 need the long first_mb_in_slice code), macroblock-count and byte-size
    // limits, both entropy coders, B-frames, frame threads and sliced threads.
    struct layout {
        int height;
        thread_case c;
    };
    auto with = [](thread_case c, int slices, int max_mbs, int max_size) {
        c.slices = slices;
        c.slice_max_mbs = max_mbs;
        c.slice_max_size = max_size;
        return c;
    };
    const thread_case one_cabac{1, 0, 0, "veryfast", 0, 1, 1, 2};
    const thread_case one_cavlc_b{1, 0, 0, "veryfast", 2, 2, 0, 2};
    const thread_case frames_cabac_b{3, 0, 0, "veryfast", 2, 2, 1};
    const thread_case frames_cavlc{2, 0, 0, "superfast", 0, 1, 0};
    const thread_case sliced_cabac{3, 1, 0, "veryfast", 0, 1, 1, 2};
    const thread_case sliced_cavlc_b{4, 1, 0, "superfast", 2, 1, 0};
    const layout cases[] = {
        {288, with(one_cabac, 1, 0, 0)},       {288, with(one_cabac, 3, 0, 0)},
        {272, with(one_cavlc_b, 3, 0, 0)},     {288, with(one_cavlc_b, 2, 0, 0)},
        {272, with(frames_cabac_b, 4, 0, 0)},  {288, with(frames_cavlc, 5, 0, 0)},
        {272, with(one_cabac, 6, 0, 0)},       {288, with(frames_cabac_b, 7, 0, 0)},
        {272, with(frames_cavlc, 9, 0, 0)},    {288, with(one_cavlc_b, 9, 0, 0)},
        {272, with(one_cabac, 0, 100, 0)},     {288, with(frames_cavlc, 0, 130, 0)},
        {288, with(one_cavlc_b, 0, 0, 700)},   {272, with(frames_cabac_b, 0, 0, 500)},
        {288, with(sliced_cabac, 0, 0, 0)},    {272, with(sliced_cavlc_b, 0, 0, 0)},
        {288, with(sliced_cabac, 0, 60, 0)},   {272, with(sliced_cavlc_b, 0, 0, 600)},
        {288, with(frames_cabac_b, 4, 0, 900)},
    };
    for (const layout &l : cases) {
        SCOPED_TRACE(describe_case(l.c) + " height " + std::to_string(l.height));
        encode_decode_compare(l.c, 352, l.height, 8);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

TEST(FrameThreadsStream, deterministic_streams_repeat_exactly) {
    // Without --non-deterministic the vertical vector range is fixed, so the bytes never
    // depend on how far the reference threads happen to be.
    const int w = 96, hgt = 160, frames = 8;
    thread_case c{4, 0, -1, "veryfast", -1, 0, 1};
    run_result first;
    encode(c, w, hgt, frames, "", &first);
    ASSERT_FALSE(HasFatalFailure());
    for (int run = 1; run < 20; run++) {
        run_result again;
        encode(c, w, hgt, frames, "", &again);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(again.bytes == first.bytes) << "run " << run << " wrote a different stream at threads 4";
    }
    // VBV row replanning reads only the reference rows the analysis has waited for.
    thread_case vbv{4, 0, -1, "veryfast", -1, 0, 1, 1};
    run_result v0;
    encode(vbv, w, hgt, frames, "", &v0);
    for (int run = 1; run < 5; run++) {
        run_result again;
        encode(vbv, w, hgt, frames, "", &again);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(again.bytes == v0.bytes) << "run " << run << " wrote a different stream with VBV";
    }
    for (int threads : {1, 2, 3, 8, 16}) {
        thread_case t = c;
        t.threads = threads;
        run_result a, b, d;
        encode(t, w, hgt, frames, "", &a);
        encode(t, w, hgt, frames, "", &b);
        encode(t, w, hgt, frames, "", &d);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(a.bytes == b.bytes && a.bytes == d.bytes) << "threads " << threads << " differ between runs";
    }
}

TEST(FrameThreadsStream, threaded_lookahead_gives_the_serial_lookahead_stream) {
    // The lookahead thread prepares frames on a pool as they arrive, computes the first
    // analysis's costs ahead while the window fills, and shares its costs with workers whose
    // number follows the idle frame threads; none of it may change a decision. Enough frames
    // for the first window and beyond, the scene cut at frame 9 inside it.
    struct lookahead_case {
        int threads, sync;
        const char *preset;
        int fade, rc, cabac;
    };
    const lookahead_case cases[] = {
        {2, 1, "medium", 0, 0, 1},   {4, -1, "medium", 1, 1, 0}, {8, 3, "medium", 0, 0, 1},
        {4, 2, "fast", 1, 0, 1},     {8, -1, "slow", 1, 0, 0},   {2, -1, "veryslow", 0, 1, 1},
        {8, 1, "faster", 0, 0, 0},
    };
    for (const lookahead_case &lc : cases) {
        thread_case c{lc.threads, 0, lc.sync, lc.preset, -1, 0, lc.cabac, lc.rc};
        c.fade = lc.fade;
        c.speed = 3.5;
        SCOPED_TRACE(describe_case(c) + (lc.fade ? " fade" : ""));
        thread_case serial = c;
        serial.sync_lookahead = 0;
        run_result threaded, in_place;
        encode(c, 128, 96, 64, "", &threaded);
        encode(serial, 128, 96, 64, "", &in_place);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(threaded.frames, 64);
        EXPECT_TRUE(threaded.bytes == in_place.bytes) << "the lookahead thread changed the stream";
    }
}

TEST(FrameThreadsStream, non_deterministic_streams_still_decode_to_the_reconstruction) {
    // Without the fixed range a vector may reach as far as the reference's thread has got:
    // motion faster than the thread range on a tall picture with many threads, so that the
    // references are often only just far enough ahead.
    for (int threads : {4, 16}) {
        thread_case c{threads, 0, -1, "medium", threads == 4 ? -1 : 0, 0, 1};
        c.deterministic = 0;
        c.speed = threads == 4 ? 9.25 : 37.5;
        SCOPED_TRACE(describe_case(c));
        encode_decode_compare(c, 160, threads == 4 ? 288 : 640, threads == 4 ? 12 : 20);
    }
}

TEST(FrameThreadsReconfigure, changes_reach_the_pictures_at_a_hand_over) {
    // Four frame threads, reconfigured every few pictures between calls while earlier
    // pictures are still being coded: the rate swings low and high, references, deblocking,
    // search range, trellis and psy change with it. The stream still decodes to the
    // reconstruction.
    thread_case crf{4, 0, -1, "veryfast", 3, 3, 1};
    crf.reconfigure = 3;
    thread_case vbv{4, 0, 0, "medium", 0, 2, 0, 1};
    vbv.reconfigure = 4;
    thread_case tff{4, 0, -1, "faster", 2, 2, 1};
    tff.reconfigure = 2;
    tff.interlaced = 1;
    for (const thread_case &c : {crf, vbv, tff}) {
        SCOPED_TRACE(describe_case(c));
        encode_decode_compare(c, 160, 288, 20);
        if (HasFatalFailure() || IsSkipped())
            return;
        // The changes took effect: the rate swings make the stream differ from a plain one.
        thread_case plain = c;
        plain.reconfigure = 0;
        run_result a, b;
        encode(c, 160, 288, 20, "", &a);
        encode(plain, 160, 288, 20, "", &b);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NE(a.bytes, b.bytes);
    }
}

TEST(FrameThreadsStream, automatic_threads_follow_the_processor_count) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = 80;
    p.i_height = 256;
    p.i_csp = ZELK_CSP_I420;
    p.i_log_level = ZELK_LOG_NONE;
    p.i_threads = 0;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    zelk_params got;
    zelk_encoder_parameters(h, &got);
    const int cpus = zelk::cpu_count();
    EXPECT_EQ(got.i_threads, std::min(std::max(cpus * 3 / 2, 1), 128));
    if (got.i_threads > 1) {
        EXPECT_EQ(got.i_sync_lookahead, got.i_bframes + 1);
    }
    zelk_encoder_close(h);
}

TEST(FrameThreadsStream, pictures_come_out_in_order_and_close_drops_those_in_flight) {
    // Three frame threads (four pictures in flight), no lookahead delay: the first three
    // pictures started return nothing, the fourth call returns the first picture; every later
    // call one more.
    // Closing without a flush waits for the pictures still being coded and releases them.
    for (int sync : {0, 2}) {
        SCOPED_TRACE("sync-lookahead " + std::to_string(sync));
        zelk_params p;
        zelk_params_init_defaults(&p);
        ASSERT_EQ(zelk_params_apply_preset(&p, "ultrafast", nullptr), 0);
        p.i_width = 64;
        p.i_height = 96;
        p.i_csp = ZELK_CSP_I420;
        p.i_threads = 3;
        p.i_sync_lookahead = sync;
        p.i_log_level = ZELK_LOG_NONE;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        zelk_picture pic{}, out{};
        ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, 64, 96), 0);
        zelk_nal *nal;
        int n;
        std::vector<int> got;
        std::vector<int64_t> pts;
        for (int fr = 0; fr < 8; fr++) {
            fill_frame(pic, 64, 96, fr, 0);
            pic.i_pts = fr;
            ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
            got.push_back(n > 0);
            if (n > 0)
                pts.push_back(out.i_pts);
        }
        const std::vector<int> want = sync ? std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1}
                                           : std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1};
        EXPECT_EQ(got, want);
        for (size_t i = 0; i < pts.size(); i++)
            EXPECT_EQ(pts[i], (int64_t)i);
        EXPECT_GT(zelk_encoder_pending_frames(h), 0);
        zelk_picture_release_planes(&pic);
        zelk_encoder_close(h);
    }
}

TEST(FrameThreadsStream, each_returned_picture_carries_its_own_quantiser) {
    // At a constant quantiser each type has its own: I 23, P 26, B 28. With frame threads
    // the picture returned is older than the one the call started, and carries its own.
    for (int threads : {1, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        zelk_params p;
        zelk_params_init_defaults(&p);
        p.i_width = 64;
        p.i_height = 96;
        p.i_csp = ZELK_CSP_I420;
        p.i_threads = threads;
        p.i_bframes = 2;
        p.i_b_adapt = 0;
        p.i_b_pyramid = 0;
        p.rc.i_rc_method = ZELK_RC_CQP;
        p.rc.i_qp = 26;
        p.rc.i_aq_mode = 0;
        p.rc.b_mbtree = 0;
        p.i_log_level = ZELK_LOG_NONE;
        zelk_encoder *h = zelk_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        zelk_picture pic{}, out{};
        ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, 64, 96), 0);
        zelk_nal *nal;
        int n, returned = 0;
        auto check = [&](int size) {
            ASSERT_GE(size, 0);
            if (size == 0)
                return;
            returned++;
            const int want = out.i_type == ZELK_FRAME_IDR || out.i_type == ZELK_FRAME_I ? 23
                             : out.i_type == ZELK_FRAME_P                              ? 26
                                                                                       : 28;
            EXPECT_EQ(out.i_qp_plus1 - 1, want) << "picture type " << out.i_type << ", pts " << out.i_pts;
        };
        for (int fr = 0; fr < 12; fr++) {
            fill_frame(pic, 64, 96, fr, 0);
            pic.i_pts = fr;
            check(zelk_encoder_encode(h, &nal, &n, &pic, &out));
        }
        while (zelk_encoder_pending_frames(h) > 0)
            check(zelk_encoder_encode(h, &nal, &n, nullptr, &out));
        EXPECT_EQ(returned, 12);
        zelk_picture_release_planes(&pic);
        zelk_encoder_close(h);
    }
}
