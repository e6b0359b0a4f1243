// Streams with B frames and every partition choice, decided by the real mode decision on
// generated content (known sub-pel motion, a pan off the edges, a fade, a scene cut), decode
// with the deps' ffmpeg to exactly the encoder's reconstruction. B-frame count, pyramid,
// direct mode, implicit bi-prediction weights, references, partition flags, entropy coder and
// 8x8 transform are covered by a pairwise table; the statistics at close show every P and B
// partition kind in use across the table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk::testsupport;

namespace {

enum content_kind { SHIFT, PAN, FADE, CUT };

double texture(double x, double y, int seed) {
    return 128 + 60 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17 - seed) + 30 * std::sin((x + 2 * y) * 0.05 + seed);
}

// Two regions moving apart (top and bottom halves, left and right) so that 16x8, 8x16 and
// smaller partitions pay off at their boundaries.
void fill_frame(zelk_picture &pic, int w, int hgt, int frame, content_kind kind) {
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt, sub = p ? 2 : 1;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                const int lx = x * sub, ly = y * sub;
                double dx = 0, dy = 0, gain = 1;
                int seed = p;
                switch (kind) {
                case SHIFT: {
                    // Blocks of 8 rows and 4 columns move each their own way.
                    const int region = ((ly / 8) + (lx / 12)) % 3;
                    dx = 0.25 * frame * (region == 0 ? 3 : region == 1 ? -2 : 1);
                    dy = 0.25 * frame * (region == 2 ? 2 : -1);
                    break;
                }
                case PAN:
                    dx = 5.5 * frame, dy = 2.75 * frame;
                    break;
                case FADE:
                    dx = 0.5 * frame;
                    gain = 1.0 - 0.08 * frame;
                    break;
                case CUT:
                    if (frame >= 4)
                        seed += 5, dx = 0.75 * (frame - 4);
                    else
                        dx = -0.5 * frame;
                    break;
                }
                double v = 128 + gain * (texture((lx + dx) / sub, (ly + dy) / sub, seed) - 128);
                if (kind == PAN && (((lx + (int)dx) / 16 + (ly + (int)dy) / 16) % 3 == 0))
                    v = 255 - v;
                pic.image.plane[p][y * pic.image.i_stride[p] + x] = (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
            }
    }
}

struct b_case {
    int bframes;
    int pyramid;  // 0 none, 1 strict, 2 normal
    int direct;   // 0 none, 1 spatial, 2 temporal, 3 auto
    int weightb;
    int refs;
    int partitions;
    int cabac;
    int dct8x8;
    int subme;
    content_kind content;
    int interlaced = 0;  // 1 top field first, 2 bottom field first (MBAFF)
};

constexpr int ALL = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_I8x8 | ZELK_ANALYSE_PSUB16x16 | ZELK_ANALYSE_PSUB8x8 |
                    ZELK_ANALYSE_BSUB16x16;
constexpr int P8 = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_PSUB16x16;
constexpr int B8 = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_BSUB16x16;
constexpr int NONE = 0;

// Largest share of each partition group seen in the statistics lines at close.
struct usage {
    double p[5] = {};  // 16x16, 16x8/8x16, 8x8, 8x4/4x8, 4x4
    double b[5] = {};  // 16x16, 16x8/8x16, 8x8, direct, skip
    double bl[3] = {};  // L0, L1, BI
};

void read_usage(const std::string &log, usage &u) {
    const char *s = strstr(log.c_str(), "P16..4:");
    double v[5];
    if (s && sscanf(s, "P16..4: %lf%% %lf%% %lf%% %lf%% %lf%%", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5)
        for (int i = 0; i < 5; i++)
            u.p[i] = std::fmax(u.p[i], v[i]);
    s = strstr(log.c_str(), "B16..8:");
    double l[3];
    if (s && sscanf(s, "B16..8: %lf%% %lf%% %lf%% direct:%lf%% skip:%lf%% L0:%lf%% L1:%lf%% BI:%lf%%", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &l[0], &l[1], &l[2]) == 8) {
        for (int i = 0; i < 5; i++)
            u.b[i] = std::fmax(u.b[i], v[i]);
        for (int i = 0; i < 3; i++)
            u.bl[i] = std::fmax(u.bl[i], l[i]);
    }
}

void encode_and_check(const b_case &c, usage &u) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    const int w = 96, hgt = 64;
    const int frames = c.bframes + 4;
    TempDir dir("zelk-bframes");
    std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");

    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = 1;
    p.b_cabac = c.cabac;
    p.i_keyint = 250;
    p.i_ref = c.refs;
    p.i_bframes = c.bframes;
    p.i_b_adapt = 0;
    p.i_b_pyramid = c.pyramid;
    p.rc.i_rc_lookahead = 0;
    p.i_scenecut = 0;
    p.analyse.i_subme = c.subme;
    p.analyse.i_direct = c.direct;
    p.analyse.b_weightb = c.weightb;
    p.analyse.i_inter_partitions = c.partitions;
    p.analyse.b_8x8dct = c.dct8x8;
    p.analyse.b_mixed_refs = c.refs > 1;
    p.analyse.i_weightp = 0;
    p.analyse.i_trellis = 0;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.rc.i_aq_mode = 0;
    p.rc.b_mbtree = 0;
    p.b_interlaced = c.interlaced != 0;
    p.b_tff = c.interlaced == 1;
    p.psz_dump_yuv = recon.c_str();
    p.i_log_level = ZELK_LOG_INFO;
    testing::internal::CaptureStderr();
    zelk_encoder *h = zelk_encoder_open(&p);
    if (!h)
        testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);

    FILE *f = fopen(stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelk_nal *nal;
    int n;
    ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
    for (int i = 0; i < n; i++)
        fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt), 0);
    for (int fr = 0; fr < frames; fr++) {
        fill_frame(pic, w, hgt, fr, c.content);
        pic.i_pts = fr;
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, nullptr, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
    read_usage(log, u);
    if (getenv("ZELK_TEST_LOG"))
        fputs(log.c_str(), stdout);

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(recon, decoded, w, hgt);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    EXPECT_EQ(cmp.frames_a, frames);
    ProcessResult probe = run_ffprobe({"-f", "h264", "-show_entries", "frame=pict_type", "-of", "csv=p=0", stream});
    ASSERT_TRUE(probe.ok()) << probe.err << probe.error;
    int b = 0;
    for (char ch : probe.out)
        b += ch == 'B';
    EXPECT_GE(b, c.bframes) << probe.out;
}

}  // namespace

TEST(bframes_stream, decisions_decode_to_the_reconstruction) {
    // Pairwise over B frames, pyramid, direct, weightb, references, partitions, entropy coder
    // and 8x8 transform.
    const b_case cases[] = {
        // bf pyr dir wb refs partitions cabac 8x8 subme content
        {1, 0, 0, 0, 1, ALL, 0, 0, 5, SHIFT},  {1, 0, 1, 1, 2, NONE, 1, 0, 7, PAN},
        {1, 0, 2, 1, 16, P8, 0, 1, 2, FADE},   {1, 0, 3, 0, 4, B8, 1, 0, 6, CUT},
        {2, 1, 0, 1, 4, P8, 1, 0, 5, PAN},     {2, 2, 1, 0, 16, ALL, 0, 1, 6, SHIFT},
        {2, 1, 2, 0, 1, B8, 0, 0, 7, CUT},     {2, 2, 3, 1, 2, NONE, 1, 0, 2, FADE},
        {3, 2, 0, 1, 2, B8, 0, 1, 6, FADE},    {3, 1, 1, 0, 1, P8, 1, 0, 2, CUT},
        {3, 2, 2, 1, 4, ALL, 1, 0, 7, SHIFT},  {3, 1, 3, 0, 16, NONE, 0, 1, 5, PAN},
        {5, 2, 0, 0, 16, NONE, 1, 0, 7, CUT},  {5, 1, 1, 1, 4, B8, 0, 1, 5, FADE},
        {5, 0, 2, 0, 2, ALL, 1, 0, 6, PAN},    {5, 2, 3, 1, 1, P8, 0, 0, 9, SHIFT},
        {16, 2, 3, 1, 4, ALL, 0, 1, 7, SHIFT}, {16, 1, 2, 0, 2, B8, 1, 0, 5, PAN},
        {16, 0, 1, 1, 16, P8, 0, 0, 6, CUT},   {8, 2, 1, 0, 3, ALL, 1, 0, 4, SHIFT},
        {4, 1, 2, 1, 3, ALL, 0, 1, 0, FADE},   {2, 0, 3, 0, 2, ALL, 1, 0, 1, PAN},
        {3, 2, 1, 1, 1, ALL, 0, 0, 10, CUT},   {2, 1, 2, 0, 2, NONE, 0, 1, 5, SHIFT},
        {3, 2, 1, 0, 4, B8, 1, 0, 6, PAN},     {2, 0, 0, 0, 1, ALL, 0, 0, 7, FADE},
        {4, 2, 3, 1, 2, B8, 0, 1, 7, SHIFT},   {2, 1, 3, 1, 4, ALL, 0, 1, 5, CUT},
        // The 8x8 transform with CABAC against every pyramid, direct mode, weightb, partition set
        // and content.
        {3, 2, 3, 1, 4, ALL, 1, 1, 7, SHIFT},  {2, 1, 0, 0, 2, B8, 1, 1, 6, FADE},
        {4, 0, 1, 1, 16, P8, 1, 1, 5, CUT},    {1, 2, 2, 0, 1, NONE, 1, 1, 9, PAN},
    };
    static const char *contents[] = {"shift", "pan", "fade", "cut"};
    static const char *directs[] = {"none", "spatial", "temporal", "auto"};
    static const char *pyramids[] = {"none", "strict", "normal"};
    usage u;
    for (const b_case &c : cases) {
        SCOPED_TRACE("bframes " + std::to_string(c.bframes) + " pyramid " + pyramids[c.pyramid] + " direct " +
                     directs[c.direct] + (c.weightb ? " weightb" : "") + " ref " + std::to_string(c.refs) +
                     " partitions " + std::to_string(c.partitions) + (c.cabac ? " CABAC" : " CAVLC") +
                     (c.dct8x8 ? " 8x8dct" : "") + " subme " + std::to_string(c.subme) + " " + contents[c.content]);
        encode_and_check(c, u);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
    static const char *p_names[] = {"P 16x16", "P 16x8/8x16", "P 8x8", "P 8x4/4x8", "P 4x4"};
    static const char *b_names[] = {"B 16x16", "B 16x8/8x16", "B 8x8", "B direct", "B skip"};
    static const char *l_names[] = {"B L0", "B L1", "B BI"};
    for (int i = 0; i < 5; i++) {
        EXPECT_GT(u.p[i], 0) << p_names[i];
        EXPECT_GT(u.b[i], 0) << b_names[i];
    }
    for (int i = 0; i < 3; i++)
        EXPECT_GT(u.bl[i], 0) << l_names[i];
}

// MBAFF pictures (every pair a field pair) with B frames: direct prediction of field
// macroblocks from field colocated pairs, spatial, temporal and automatic, both field orders,
// both entropy coders, with and without pyramid.
TEST(bframes_stream, interlaced_decisions_decode_to_the_reconstruction) {
    const b_case cases[] = {
        {2, 0, 2, 0, 2, ALL, 1, 0, 6, SHIFT, 1},  {2, 0, 1, 1, 2, ALL, 0, 0, 6, PAN, 1},
        {3, 2, 2, 1, 3, B8, 0, 1, 7, FADE, 2},    {3, 2, 3, 0, 2, ALL, 1, 1, 5, SHIFT, 2},
        {3, 1, 1, 0, 4, P8, 1, 0, 9, CUT, 1},     {2, 1, 3, 1, 1, NONE, 0, 0, 2, SHIFT, 2},
        {4, 2, 2, 0, 2, ALL, 1, 0, 10, PAN, 1},   {2, 0, 2, 1, 3, B8, 0, 1, 7, SHIFT, 1},
    };
    static const char *directs[] = {"none", "spatial", "temporal", "auto"};
    usage u;
    for (const b_case &c : cases) {
        SCOPED_TRACE(std::string(c.interlaced == 1 ? "tff" : "bff") + " bframes " + std::to_string(c.bframes) +
                     " pyramid " + std::to_string(c.pyramid) + " direct " + directs[c.direct] +
                     (c.weightb ? " weightb" : "") + " ref " + std::to_string(c.refs) + " partitions " +
                     std::to_string(c.partitions) + (c.cabac ? " CABAC" : " CAVLC") + " subme " +
                     std::to_string(c.subme));
        encode_and_check(c, u);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
    EXPECT_GT(u.b[3] + u.b[4], 0) << "no direct or skip macroblock in B pictures";
}
