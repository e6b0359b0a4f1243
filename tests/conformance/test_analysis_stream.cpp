// Streams decided by the real mode decision (intra-only and P, every sub-pel level 0-5 and
// search method, 1-4 references, with and without the 8x8 transform, CAVLC and CABAC,
// constrained intra; and the RD levels 6-10 with trellis, psy, grain tuning and adaptive
// quantisation) on generated moving content decode with the deps' ffmpeg to exactly the
// encoder's reconstruction. The settings are covered by pairwise tables.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/common.h"
#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"
#include "zelk.h"

using namespace zelk;
using namespace zelk::testsupport;

namespace {

enum content_kind { SHIFT, PAN, CUT, NOISY };

// A smooth texture sampled at (x + dx, y + dy) quarter-pel offsets: quarter-pel motion.
double texture(double x, double y, int seed) {
    return 128 + 60 * std::sin(x * 0.21 + seed) * std::cos(y * 0.17 - seed) + 30 * std::sin((x + 2 * y) * 0.05 + seed);
}

void fill_frame(zelk_picture &pic, int w, int hgt, int frame, content_kind kind) {
    for (int p = 0; p < 3; p++) {
        const int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt, sub = p ? 2 : 1;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                double dx = 0, dy = 0;
                int seed = p;
                if (kind == SHIFT || kind == NOISY) {
                    dx = 0.25 * frame * 3, dy = -0.25 * frame;  // 3/4 and -1/4 pixel per frame
                } else if (kind == PAN) {
                    dx = 6.5 * frame, dy = 3.25 * frame;  // runs off the edges quickly
                } else if (frame >= 3) {
                    seed += 5;  // scene cut
                    dx = 0.5 * (frame - 3);
                }
                double v = texture((x * sub + dx) / sub, (y * sub + dy) / sub, seed);
                if (kind == NOISY)  // fresh noise every frame: averaging two references pays
                    v += (int)((x * 7919u + y * 104729u + frame * 1299709u) * 2654435761u >> 27) - 16;
                if (kind == PAN && ((x * sub + (int)dx) / 16 + (y * sub + (int)dy) / 16) % 3 == 0)
                    v = 255 - v;
                pic.image.plane[p][y * pic.image.i_stride[p] + x] = (uint8_t)std::lround(std::fmin(255, std::fmax(0, v)));
            }
    }
}

struct stream_case {
    int subme;
    int me;
    int refs;
    int dct8x8;
    int cabac;
    int constrained;
    int inter;
    content_kind content;
    int threads = 1;
    int intra_refresh = 0;
    int psy = 1;
    int bframes = 0;
    int trellis = 0;
    float psy_rd = 0, psy_trellis = 0;
    int sliced = 0;  // with threads > 1: sliced threads on a picture tall enough for them
    int grain = 0;   // --tune grain before the case's own settings
    int aq = 0;      // adaptive quantisation mode; non-zero codes at CRF instead of constant QP
    int sub8x8 = 0;  // P partitions below 8x8
};

// Encodes the case, checks the decode against the reconstruction and, when asked, hands
// back the stream's bytes.
void encode_and_check(const stream_case &c, std::string *bytes = nullptr) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    const int w = 80, hgt = c.sliced ? 256 : 64, frames = 6;
    TempDir dir("zelk-analysis");
    std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");

    zelk_params p;
    zelk_params_init_defaults(&p);
    if (c.grain) {
        ASSERT_EQ(zelk_params_apply_preset(&p, nullptr, "grain"), 0);
    }
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = c.threads;
    p.b_sliced_threads = c.sliced;
    p.b_intra_refresh = c.intra_refresh;
    p.analyse.b_psy = c.psy;
    p.b_cabac = c.cabac;
    p.i_keyint = c.inter ? 250 : 1;
    p.i_ref = c.refs;
    p.i_bframes = c.bframes;
    p.i_b_adapt = 0;
    p.i_b_pyramid = 0;
    p.rc.i_rc_lookahead = 0;
    p.i_scenecut = 0;  // the cut is coded inside a P frame
    p.b_constrained_intra = c.constrained;
    p.analyse.i_subme = c.subme;
    p.analyse.i_me_method = c.me;
    p.analyse.b_8x8dct = c.dct8x8;
    p.analyse.i_weightp = 0;
    p.analyse.i_trellis = c.trellis;
    p.analyse.f_psy_rd = c.psy_rd;
    p.analyse.f_psy_trellis = c.psy_trellis;
    if (c.sub8x8)
        p.analyse.i_inter_partitions |= ZELK_ANALYSE_PSUB8x8;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 24;
    p.rc.i_aq_mode = 0;
    const int aq = c.aq ? c.aq : c.subme == 10 && c.trellis == 2 ? 1 : 0;
    if (aq) {
        // Constant QP turns adaptive quantisation off (and with it the quantiser search).
        p.rc.i_rc_method = ZELK_RC_CRF;
        p.rc.f_crf = 24;
        p.rc.i_aq_mode = aq;
    }
    p.rc.b_mbtree = 0;
    p.psz_dump_yuv = recon.c_str();
    p.i_log_level = getenv("ZELK_TEST_LOG") ? ZELK_LOG_INFO : ZELK_LOG_WARNING;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    {
        // The case runs at the level it names: sub-pel 10 stays 10 (every RD step).
        zelk_params used;
        zelk_encoder_parameters(h, &used);
        EXPECT_EQ(used.analyse.i_subme, c.subme);
        EXPECT_EQ(used.rc.i_aq_mode, aq);
    }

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
        int size = zelk_encoder_encode(h, &nal, &n, &pic, &out);
        ASSERT_GE(size, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        int size = zelk_encoder_encode(h, &nal, &n, nullptr, &out);
        ASSERT_GE(size, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);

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
    std::string kinds;
    for (char ch : probe.out)
        if (ch == 'I' || ch == 'P' || ch == 'B')
            kinds += ch;
    EXPECT_EQ(kinds, !c.inter ? "IIIIII" : c.bframes ? "IBPBPP" : "IPPPPP");
    if (bytes) {
        FILE *in = fopen(stream.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        bytes->clear();
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof(buf), in)) > 0)
            bytes->append(buf, got);
        fclose(in);
    }
}

// Slice NAL units per picture in an Annex B stream.
int count_slices_per_picture(const std::string &bytes, int pictures) {
    int slices = 0;
    for (size_t i = 0; i + 3 < bytes.size(); i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = bytes[i + 3] & 31;
            if (type == 1 || type == 5)
                slices++;
        }
    return pictures ? slices / pictures : 0;
}

}  // namespace

TEST(analysis_stream, decisions_decode_to_the_reconstruction) {
    // Pairwise over sub-pel level, method, references, 8x8 transform, entropy coder and
    // constrained intra, each with intra-only and P streams on the three contents.
    const stream_case cases[] = {
        // subme me refs 8x8 cabac cip inter content
        {0, 0, 1, 0, 0, 0, 1, SHIFT}, {0, 1, 2, 0, 1, 1, 1, PAN},   {0, 2, 3, 0, 1, 0, 0, CUT},
        {0, 3, 4, 1, 0, 1, 1, CUT},   {0, 4, 1, 0, 1, 0, 1, SHIFT}, {1, 0, 2, 1, 0, 0, 1, CUT},
        {1, 1, 3, 0, 0, 1, 1, SHIFT}, {1, 2, 4, 0, 1, 0, 1, PAN},   {1, 3, 1, 0, 1, 1, 0, SHIFT},
        {1, 4, 2, 0, 0, 1, 1, PAN},   {2, 0, 3, 0, 1, 1, 1, PAN},   {2, 1, 4, 0, 0, 0, 1, CUT},
        {2, 2, 1, 1, 0, 1, 1, SHIFT}, {2, 3, 2, 0, 1, 0, 1, PAN},   {2, 4, 3, 0, 1, 0, 0, CUT},
        {3, 0, 4, 0, 1, 1, 1, PAN},   {3, 1, 1, 1, 0, 0, 0, PAN},   {3, 2, 2, 0, 0, 1, 1, CUT},
        {3, 3, 3, 0, 1, 0, 1, SHIFT}, {3, 4, 4, 0, 0, 1, 1, SHIFT}, {4, 0, 1, 0, 1, 1, 1, CUT},
        {4, 1, 2, 0, 1, 0, 1, SHIFT}, {4, 2, 3, 0, 0, 1, 1, PAN},   {4, 3, 4, 1, 0, 0, 1, PAN},
        {4, 4, 1, 0, 1, 1, 0, PAN},   {5, 0, 2, 1, 0, 1, 0, SHIFT}, {5, 1, 3, 0, 1, 0, 1, CUT},
        {5, 2, 4, 0, 1, 1, 1, SHIFT}, {5, 3, 1, 0, 0, 0, 1, CUT},   {5, 4, 2, 1, 0, 0, 1, PAN},
        // The 8x8 transform with CABAC, with and without constrained intra, intra-only and P.
        {1, 2, 3, 1, 1, 0, 1, SHIFT}, {3, 4, 2, 1, 1, 1, 1, PAN},   {4, 1, 1, 1, 1, 0, 0, CUT},
        {2, 3, 4, 1, 1, 1, 0, PAN},
    };
    static const char *methods[] = {"dia", "hex", "umh", "esa", "tesa"};
    static const char *contents[] = {"shift", "pan", "cut"};
    for (const stream_case &c : cases) {
        SCOPED_TRACE("subme " + std::to_string(c.subme) + " me " + methods[c.me] + " ref " + std::to_string(c.refs) +
                     (c.dct8x8 ? " 8x8dct" : "") + (c.cabac ? " CABAC" : " CAVLC") +
                     (c.constrained ? " constrained-intra" : "") + (c.inter ? " P" : " intra-only") + " " +
                     contents[c.content] + " threads " + std::to_string(c.threads) +
                     (c.intra_refresh ? " intra-refresh" : "") + (c.psy ? "" : " no-psy") +
                     (c.bframes ? " B frames" : ""));
        encode_and_check(c);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

namespace {

// RD stream cases, pairwise over the settings that steer RD: sub-pel level 0-10 (RD mode
// decision from 6, RD refinement of vectors and intra modes from 8, deblocked RD at 9, the
// quantiser search at 10), trellis 0/1/2, psy-rd off, 1:0.2 and 10:1, --tune grain,
// adaptive quantisation mode, entropy coder, B frames, P partitions below 8x8, the 8x8
// transform, content. Sub-pel 10 needs trellis 2 and adaptive quantisation (else it runs
// as 9): those pairs are left out.
struct rd_row {
    int subme, trellis, psy, grain, aq, cabac, bframes, sub8x8, dct8x8, content;
};
constexpr int RD_AXES = 10;
constexpr int rd_axis_sizes[RD_AXES] = {11, 3, 3, 2, 3, 2, 2, 2, 2, 3};
const rd_row rd_rows[] = {
    // subme trellis psy grain aq cabac bframes sub8x8 8x8dct content
    {0, 0, 0, 1, 2, 0, 0, 1, 1, 2},
    {0, 1, 1, 1, 0, 0, 1, 0, 0, 1},
    {0, 2, 2, 0, 1, 1, 0, 1, 1, 0},
    {1, 0, 1, 0, 0, 1, 0, 0, 0, 1},
    {1, 1, 0, 1, 1, 0, 1, 1, 1, 0},
    {1, 2, 2, 0, 2, 1, 0, 0, 0, 2},
    {2, 0, 1, 1, 1, 0, 1, 1, 0, 0},
    {2, 1, 2, 0, 0, 1, 0, 0, 1, 2},
    {2, 2, 0, 1, 2, 0, 1, 1, 1, 1},
    {3, 0, 1, 1, 2, 1, 1, 1, 1, 2},
    {3, 1, 2, 0, 1, 0, 0, 1, 0, 1},
    {3, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {4, 0, 1, 0, 0, 0, 1, 1, 0, 0},
    {4, 1, 2, 1, 1, 0, 0, 1, 1, 1},
    {4, 2, 0, 1, 2, 1, 0, 0, 1, 2},
    {5, 0, 0, 0, 1, 0, 0, 0, 0, 2},
    {5, 1, 1, 1, 0, 1, 1, 1, 1, 0},
    {5, 2, 2, 1, 2, 0, 0, 1, 1, 1},
    {6, 0, 1, 1, 1, 1, 1, 0, 0, 2},
    {6, 1, 0, 0, 2, 1, 0, 1, 1, 1},
    {6, 2, 2, 1, 0, 0, 1, 0, 0, 0},
    {7, 0, 1, 1, 2, 0, 1, 0, 0, 0},
    {7, 1, 0, 0, 0, 1, 0, 1, 1, 1},
    {7, 2, 2, 0, 1, 0, 0, 0, 0, 2},
    {8, 0, 2, 1, 2, 1, 0, 0, 0, 1},
    {8, 1, 0, 0, 0, 0, 1, 1, 1, 0},
    {8, 2, 1, 0, 1, 0, 1, 1, 1, 2},
    {9, 0, 2, 1, 0, 1, 0, 1, 1, 2},
    {9, 1, 1, 0, 2, 0, 1, 0, 0, 1},
    {9, 2, 0, 0, 1, 0, 0, 1, 0, 0},
    {10, 2, 0, 0, 1, 0, 0, 0, 0, 2},
    {10, 2, 1, 0, 1, 0, 0, 0, 1, 1},
    {10, 2, 2, 1, 2, 1, 1, 1, 0, 0},
};

// Bi-predicted B partitions at the levels that refine them jointly by RD, on noisy content.
const rd_row rd_bidir_rows[] = {
    {9, 1, 1, 0, 0, 1, 1, 0, 1, NOISY}, {9, 2, 2, 0, 1, 0, 1, 1, 0, NOISY}, {10, 2, 0, 1, 2, 1, 1, 1, 0, NOISY},
    {10, 2, 1, 0, 1, 0, 1, 0, 1, NOISY},
};

std::array<int, RD_AXES> rd_values(const rd_row &r) {
    return {r.subme, r.trellis, r.psy, r.grain, r.aq, r.cabac, r.bframes, r.sub8x8, r.dct8x8, r.content};
}

// Pairs that no case can hold: sub-pel 10 without trellis 2 or without adaptive quantisation.
bool rd_pair_possible(int i, int vi, int j, int vj) {
    auto bad = [](int a, int va, int b, int vb) { return a == 0 && va == 10 && ((b == 1 && vb != 2) || (b == 4 && vb == 0)); };
    return !bad(i, vi, j, vj) && !bad(j, vj, i, vi);
}

const char *const rd_psy_names[] = {"0", "1:0.2", "10:1"};

stream_case rd_case(const rd_row &r) {
    static const float psy_rd[] = {0, 1, 10}, psy_trellis[] = {0, 0.2f, 1};
    stream_case c{r.subme, 1, r.subme >= 8 ? 2 : 1, r.dct8x8, r.cabac, 0, 1, static_cast<content_kind>(r.content)};
    c.psy = r.psy != 0;
    c.psy_rd = psy_rd[r.psy];
    c.psy_trellis = psy_trellis[r.psy];
    c.trellis = r.trellis;
    c.bframes = r.bframes;
    c.grain = r.grain;
    c.aq = r.aq;
    c.sub8x8 = r.sub8x8;
    return c;
}

void run_rd_row(const rd_row &r) {
    static const char *contents[] = {"shift", "pan", "cut", "noisy"};
    SCOPED_TRACE("subme " + std::to_string(r.subme) + " trellis " + std::to_string(r.trellis) + " psy-rd " +
                 rd_psy_names[r.psy] + (r.grain ? " tune grain" : "") + " aq " + std::to_string(r.aq) +
                 (r.cabac ? " CABAC" : " CAVLC") + (r.bframes ? " B frames" : "") + (r.sub8x8 ? " sub-8x8" : "") +
                 (r.dct8x8 ? " 8x8dct" : "") + " " + contents[r.content]);
    encode_and_check(rd_case(r));
}

}  // namespace

TEST(analysis_stream, rd_table_covers_every_pair) {
    int uncovered = 0;
    for (int i = 0; i < RD_AXES; i++)
        for (int j = i + 1; j < RD_AXES; j++)
            for (int vi = 0; vi < rd_axis_sizes[i]; vi++)
                for (int vj = 0; vj < rd_axis_sizes[j]; vj++) {
                    if (!rd_pair_possible(i, vi, j, vj))
                        continue;
                    bool found = false;
                    for (const rd_row &r : rd_rows) {
                        const auto v = rd_values(r);
                        found |= v[i] == vi && v[j] == vj;
                    }
                    if (!found) {
                        ADD_FAILURE() << "axes " << i << " = " << vi << " and " << j << " = " << vj << " never meet";
                        uncovered++;
                    }
                }
    EXPECT_EQ(uncovered, 0);
    for (const rd_row &r : rd_rows) {
        const auto v = rd_values(r);
        for (int i = 0; i < RD_AXES; i++) {
            EXPECT_TRUE(v[i] >= 0 && v[i] < rd_axis_sizes[i]);
            for (int j = i + 1; j < RD_AXES; j++)
                EXPECT_TRUE(rd_pair_possible(i, v[i], j, v[j])) << "sub-pel " << r.subme << " would run as 9";
        }
    }
}

TEST(analysis_stream, rd_decisions_decode_to_the_reconstruction) {
    for (const rd_row &r : rd_rows) {
        run_rd_row(r);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
    for (const rd_row &r : rd_bidir_rows) {
        run_rd_row(r);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

// The cases with RD vector refinement, also run by the sanitizer build.
TEST(RdStreamSubset, refined_vectors_decode_to_the_reconstruction) {
    for (const rd_row &r : rd_rows) {
        if (r.subme < 8)
            continue;
        run_rd_row(r);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
    for (const rd_row &r : rd_bidir_rows) {
        run_rd_row(r);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

TEST(SlicedThreadsStream, bands_decode_to_the_reconstruction_and_repeat_exactly) {
    // Pairwise over thread count, entropy coder and B-frames (with the sub-pel level and
    // the 8x8 transform varied alongside): every band is its own slice, the stream decodes
    // to the reconstruction, and a second run writes the same bytes.
    struct sliced_case {
        int threads, cabac, bframes, subme, dct8x8;
    };
    const sliced_case cases[] = {
        {2, 0, 0, 2, 0}, {2, 1, 1, 7, 1}, {4, 0, 1, 5, 1}, {4, 1, 0, 9, 0},
    };
    for (const sliced_case &s : cases) {
        SCOPED_TRACE("sliced threads " + std::to_string(s.threads) + (s.cabac ? " CABAC" : " CAVLC") +
                     (s.bframes ? " B frames" : "") + " subme " + std::to_string(s.subme) +
                     (s.dct8x8 ? " 8x8dct" : ""));
        stream_case c{s.subme, 1, 2, s.dct8x8, s.cabac, 0, 1, PAN};
        c.threads = s.threads;
        c.sliced = 1;
        c.bframes = s.bframes;
        std::string first, second;
        encode_and_check(c, &first);
        if (HasFatalFailure() || IsSkipped())
            return;
        EXPECT_EQ(count_slices_per_picture(first, 6), s.threads);
        encode_and_check(c, &second);
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(first == second) << "the second run wrote a different stream";
    }
}
