// Mode decision through a whole encoder: intra candidates read only available neighbours
// (constrained intra and every availability case included) and their costs recompute; the
// P 16x16 decision finds a known shift and skips a static picture.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "analysis/analyse.h"
#include "common/common.h"
#include "common/frame.h"
#include "encoder/mb_layer.h"
#include "macroblock/reconstruct.h"
#include "macroblock/residual.h"

using namespace zelk;

namespace {

// Neighbours each mode reads (the top-right row is replaced by the last top sample when
// missing, so it is never required). Index: mode number; L 1, T 2, TL 8.
constexpr int L = ZELK_MB_LEFT, T = ZELK_MB_TOP, TL = ZELK_MB_TOPLEFT;
// A zero entry marks the mode that reads no neighbours, so it passes the subset test for any
// availability, 0 included.
const int needs_16x16[7] = {T, L, L | T, L | T | TL, L, T, 0};
const int needs_chroma[7] = {L | T, L, T, L | T | TL, L, T, 0};
// This table also checks the modes of 8x8 blocks, which use the same mode numbers with their own
// availability bits.
const int needs_4x4[12] = {T, L, L | T, T, L | T | TL, L | T | TL, L | T | TL, T, L, L, T, 0};
// The one DC variant a block may use: DC with both, DC_LEFT, DC_TOP, DC_128.
bool dc_variant_allowed(int avail, int needs) {
    // Top-left is masked out, so it never decides the variant: with T | TL available lt is T, and
    // only the variant that needs exactly T passes.
    const int lt = avail & (L | T);
    return (needs & (L | T)) == lt;
}

// The valid set of a size, from what each mode reads.
std::set<int> valid_modes(const int *needs, int count, int avail, const std::set<int> &dc_family) {
    std::set<int> s;
    for (int m = 0; m < count; m++) {
        // A mode stays when its needs are a subset of what is available. The DC family needs the
        // second test as well, because with both neighbours present all four variants would pass
        // the first.
        if ((needs[m] & avail) != needs[m])
            continue;
        if (dc_family.count(m) && !dc_variant_allowed(avail, needs[m]))
            continue;
        s.insert(m);
    }
    return s;
}

const std::set<int> dc16 = {ZELK_PRED_16X16_DC, ZELK_PRED_16X16_DC_LEFT, ZELK_PRED_16X16_DC_TOP,
                            ZELK_PRED_16X16_DC_128};
const std::set<int> dcc = {ZELK_PRED_CHROMA_DC, ZELK_PRED_CHROMA_DC_LEFT, ZELK_PRED_CHROMA_DC_TOP,
                           ZELK_PRED_CHROMA_DC_128};
const std::set<int> dc4 = {ZELK_PRED_4X4_DC, ZELK_PRED_4X4_DC_LEFT, ZELK_PRED_4X4_DC_TOP, ZELK_PRED_4X4_DC_128};

TEST(intra_candidates, every_mode_listed_reads_only_available_neighbours_and_none_is_missing) {
    for (int avail = 0; avail < 16; avail++) {
        SCOPED_TRACE("neighbours " + std::to_string(avail));
        // Nine entries fit the largest list: the 4x4 table has twelve modes, four of them DC
        // variants of which one is allowed, so 8 + 1.
        int8_t m[9];
        int n = intra_modes_16x16(avail, m);
        // Comparing as sets leaves the order of the candidate list free.
        EXPECT_EQ(std::set<int>(m, m + n), valid_modes(needs_16x16, 7, avail, dc16));
        n = intra_modes_chroma(avail, m);
        EXPECT_EQ(std::set<int>(m, m + n), valid_modes(needs_chroma, 7, avail, dcc));
        n = intra_modes_4x4(avail, m);
        EXPECT_EQ(std::set<int>(m, m + n), valid_modes(needs_4x4, 12, avail, dc4));
    }
    // A top-left neighbour without its left one (constrained intra next to an inter
    // macroblock) does not open the modes that read the left column.
    int8_t m[9];
    // Vertical, DDL and VL need only the top row, and T alone selects DC_TOP. The three modes that
    // need L | T | TL stay out although the top-left bit is set.
    const int n = intra_modes_4x4(T | TL | ZELK_MB_TOPRIGHT, m);
    EXPECT_EQ(std::set<int>(m, m + n), (std::set<int>{ZELK_PRED_4X4_DC_TOP, ZELK_PRED_4X4_V, ZELK_PRED_4X4_DDL,
                                                      ZELK_PRED_4X4_VL}));
}

// An encoder whose analysis slot runs a probe before (or instead of) the real decision.
struct probe_encoder {
    zelk_encoder *h = nullptr;
    // The layer's entries are plain function pointers that receive only the encoder, so the hooks
    // must be static. They are shared by all instances, hence one probe_encoder at a time.
    static inline std::function<void(zelk_encoder *)> before, after;
    static inline std::function<void(zelk_encoder *)> after_reconstruct;

    // A before hook works on the same h->mb that analyse_macroblock uses next, so it has to put
    // back whatever it changes there.
    static void analyse(zelk_encoder *h) {
        if (before)
            before(h);
        analyse_macroblock(h);
        if (after)
            after(h);
    }
    // This hook sees the macroblock type as it stands once mb_reconstruct has returned, which is
    // later than what the after hook sees.
    static void reconstruct(zelk_encoder *h) {
        mb_reconstruct(h);
        if (after_reconstruct)
            after_reconstruct(h);
    }

    explicit probe_encoder(zelk_params p) {
        h = zelk_encoder_open(&p);
        if (!h)
            return;
        // Starts from a copy of the installed layer so that the entries not replaced here keep
        // their functions.
        zelk_mb_layer layer = h->mb_layer;
        layer.analyse_macroblock = analyse;
        layer.mb_reconstruct = reconstruct;
        mb_layer_install(h, &layer);
    }
    ~probe_encoder() {
        if (h)
            zelk_encoder_close(h);
        // The hooks capture locals of the test by reference. Clearing them keeps the next encoder
        // from calling into a scope that has ended.
        before = after = after_reconstruct = nullptr;
    }

    // Encodes the frames made by make(frame, picture).
    bool encode(int w, int hgt, int frames, const std::function<void(int, zelk_picture &)> &make) {
        zelk_picture pic{}, out{};
        if (zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt))
            return false;
        zelk_nal *nal;
        int n;
        bool ok = true;
        for (int f = 0; f < frames && ok; f++) {
            make(f, pic);
            pic.i_pts = f;
            ok = zelk_encoder_encode(h, &nal, &n, &pic, &out) >= 0;
        }
        // A null picture drains the frames still held back, so the hooks have seen every
        // macroblock before the caller compares its counts.
        while (ok && zelk_encoder_pending_frames(h) > 0)
            ok = zelk_encoder_encode(h, &nal, &n, nullptr, &out) >= 0;
        zelk_picture_release_planes(&pic);
        return ok;
    }
};

// Switches off what would make the outcome depend on more than the content: adaptive quantisation,
// macroblock tree, weighting, scene cuts and B-frames. One thread also matters for the hooks,
// whose counters are unsynchronised.
zelk_params base_params(int w, int hgt) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = 1;
    p.i_bframes = 0;
    p.i_scenecut = 0;
    p.analyse.i_weightp = 0;
    p.analyse.i_trellis = 0;
    p.rc.i_rc_method = ZELK_RC_CQP;
    // The probes pass the same 26 to analysis_qp_setup when they build their own records.
    p.rc.i_qp = 26;
    p.rc.i_aq_mode = 0;
    p.analyse.b_8x8dct = 0;
    p.rc.b_mbtree = 0;
    p.rc.i_rc_lookahead = 0;
    p.i_log_level = ZELK_LOG_WARNING;
    return p;
}

// The amplitudes sum to 95, so values stay within 33 to 223 and the clamp in fill never flattens
// them. The periods are about 33 and 27 samples, smooth enough for sub-pel matching.
double texture(double x, double y, int seed) {
    return 128 + 70 * std::sin(x * 0.19 + seed) * std::cos(y * 0.23 - seed) + 25 * std::sin((x - 2 * y) * 0.07);
}

// Planes 1 and 2 are half size each way, and value gets coordinates in the samples of its own
// plane. A caller that wants chroma to follow luma must scale them itself.
void fill(zelk_picture &pic, int w, int hgt, const std::function<int(int, int, int)> &value) {
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? hgt / 2 : hgt); y++)
            for (int x = 0; x < (p ? w / 2 : w); x++)
                pic.image.plane[p][y * pic.image.i_stride[p] + x] = (uint8_t)std::clamp(value(p, x, y), 0, 255);
}

// Availability cases forced on the probe's own intra search: every combination of left,
// top, top-right and top-left for the macroblock, with its blocks' bits derived by the
// standard's rules (n blocks a side; top-right inside only where that block is coded first).
int block_neighbours(int a, int bx, int by, int n) {
    int bits = 0;
    if (bx > 0 || (a & L))
        bits |= L;
    if (by > 0 || (a & T))
        bits |= T;
    // The top-left block lies inside the macroblock, in the top one (first row), in the left one
    // (first column) or in the top-left one (block 0,0). Block (2,0) therefore follows T, not TL.
    if (bx > 0 && by > 0 ? true : bx > 0 ? (a & T) : by > 0 ? (a & L) : (a & TL))
        bits |= TL;
    // In the 4x4 case the last column and the blocks with both coordinates odd have no top-right.
    // Block (1,1) is coded fourth, while its top-right (2,0) is coded fifth. With two blocks a
    // side, only the left one of the lower row has it.
    bool tr;
    if (by == 0)
        tr = bx < n - 1 ? (a & T) : (a & ZELK_MB_TOPRIGHT);
    else if (n == 2)
        tr = bx == 0;
    else
        tr = bx < 3 && !((bx & 1) && (by & 1));
    return tr ? bits | ZELK_MB_TOPRIGHT : bits;
}

// The macroblock bits and both block tables have to change together, because the 16x16 and chroma
// checks use the former and the 4x4 and 8x8 checks the latter.
void force_availability(zelk_mb_state &mb, int a) {
    mb.i_avail_intra = a;
    for (int i = 0; i < 16; i++)
        mb.i_avail4[i] = block_neighbours(a, residual::block_x[i], residual::block_y[i], 4);
    for (int q = 0; q < 4; q++)
        mb.i_avail8[q] = block_neighbours(a, q & 1, q >> 1, 2);
}

// The rule of valid_modes for a single mode. The mode indexes the table directly, so it must be a
// mode number the table covers.
bool mode_valid(const int *needs, int mode, int avail, const std::set<int> &dc_family) {
    if ((needs[mode] & avail) != needs[mode])
        return false;
    return !dc_family.count(mode) || dc_variant_allowed(avail, needs[mode]);
}

// inter selects the key-frame interval, and dct8x8 also selects the entropy coder, since CABAC is
// on only when it is 0.
struct intra_case {
    int constrained;
    int inter;
    int dct8x8;
};

TEST(intra_analysis, chooses_valid_modes_for_every_neighbour_case_and_its_costs_recompute) {
    const int w = 64, hgt = 48;
    for (const intra_case c : {intra_case{0, 0, 1}, intra_case{1, 1, 1}, intra_case{1, 1, 0}, intra_case{0, 1, 0}}) {
        SCOPED_TRACE(std::string(c.constrained ? "constrained " : "") + (c.inter ? "P " : "I ") +
                     (c.dct8x8 ? "8x8dct" : ""));
        zelk_params p = base_params(w, hgt);
        p.b_constrained_intra = c.constrained;
        p.analyse.b_8x8dct = c.dct8x8;
        p.b_cabac = !c.dct8x8;  // the CABAC writer does not code 8x8 residual yet
        // An interval of 1 makes every frame a key frame. With 250, the frames after the first can
        // be P within this four-frame run.
        p.i_keyint = c.inter ? 250 : 1;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int probes = 0, decided = 0, case_index = 0;
        std::unique_ptr<zelk_mb_state> saved(new zelk_mb_state);
        probe_encoder::before = [&](zelk_encoder *h) {
            // The probe's own search under a forced availability case, then the state back.
            zelk_mb_state &mb = h->mb;
            memcpy(saved.get(), &mb, sizeof(mb));
            // Each run analyses 4 x 3 macroblocks in 4 frames, 48 in all, so each of the 16 cases
            // comes up three times.
            const int avail = case_index++ % 16;
            force_availability(mb, avail);
            zelk_analysis a;
            memset(&a, 0, sizeof(a));
            analysis_qp_setup(h, &a, 26);
            // Costs start at the maximum so that a kind the search did not evaluate is
            // recognisable. The 4x4 and 8x8 loops below skip their mode arrays in that case.
            a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = ZELK_COST_MAX;
            analyse_intra_luma(h, &a, ZELK_COST_MAX);
            analyse_intra_chroma(h, &a);
            EXPECT_TRUE(mode_valid(needs_16x16, a.i_mode_i16x16, avail, dc16)) << a.i_mode_i16x16;
            EXPECT_TRUE(mode_valid(needs_chroma, a.i_mode_chroma, avail, dcc)) << a.i_mode_chroma;
            for (int k = 0; k < 16 && a.i_cost_i4x4 < ZELK_COST_MAX; k++)
                EXPECT_TRUE(mode_valid(needs_4x4, a.i_mode_i4x4[k], mb.i_avail4[k], dc4))
                    << "block " << k << " mode " << a.i_mode_i4x4[k] << " neighbours " << mb.i_avail4[k];
            for (int q = 0; q < 4 && a.i_cost_i8x8 < ZELK_COST_MAX; q++)
                EXPECT_TRUE(mode_valid(needs_4x4, a.i_mode_i8x8[q], mb.i_avail8[q], dc4)) << "quarter " << q;
            // 16x16 and chroma costs: the metric of each listed mode plus its ue(v) bits.
            static const int bits16[7] = {1, 3, 3, 5, 3, 3, 3}, bitsc[7] = {1, 3, 3, 5, 1, 1, 1};
            // Four entries suffice: three modes outside the DC family and the single DC variant
            // allowed.
            int8_t modes[4];
            int n = intra_modes_16x16(avail, modes);
            int best = ZELK_COST_MAX;
            for (int i = 0; i < n; i++) {
                const int m = modes[i];
                // Predicts into the reconstruction buffer, then compares it with the source. The
                // strides differ: 16 for the source, 32 for the prediction.
                h->predict_ops.predict_16x16[m](mb.p_fdec[0]);
                const int cost = h->pixel_ops.mode_cmp[0](mb.p_fenc[0], 16, mb.p_fdec[0], 32) + a.i_lambda * bits16[m];
                EXPECT_EQ(a.i_cost_i16x16_mode[m], cost) << "16x16 mode " << m;
                best = std::min(best, cost);
            }
            // The 9 bits for a B slice belong to the total only. The per-mode costs leave them
            // out, which is why the next check compares with best alone.
            EXPECT_EQ(a.i_cost_i16x16, best + (h->sh.i_type == ZELK_SLICE_B ? 9 * a.i_lambda : 0));
            EXPECT_EQ(a.i_cost_i16x16_mode[a.i_mode_i16x16], best);
            n = intra_modes_chroma(avail, modes);
            best = ZELK_COST_MAX;
            for (int i = 0; i < n; i++) {
                const int m = modes[i];
                h->predict_ops.predict_chroma[m](mb.p_fdec[1]);
                h->predict_ops.predict_chroma[m](mb.p_fdec[2]);
                // One mode serves both chroma planes, so their distortions add up and the mode
                // bits count once.
                const int cost = h->pixel_ops.mode_cmp[3](mb.p_fenc[1], 16, mb.p_fdec[1], 32) +
                                 h->pixel_ops.mode_cmp[3](mb.p_fenc[2], 16, mb.p_fdec[2], 32) + a.i_lambda * bitsc[m];
                EXPECT_EQ(a.i_cost_chroma_mode[m], cost) << "chroma mode " << m;
                best = std::min(best, cost);
            }
            EXPECT_EQ(a.i_cost_chroma, best);
            probes++;
            // Must come last in the hook: analyse_macroblock runs next and would otherwise decide
            // with the forced availability bits.
            memcpy(&mb, saved.get(), sizeof(mb));
        };
        probe_encoder::after = [&](zelk_encoder *h) {
            // The real decision, under the real neighbours.
            const zelk_mb_state &mb = h->mb;
            if (mb.i_type == ZELK_MB_I16X16) {
                EXPECT_TRUE(mode_valid(needs_16x16, mb.i_intra16x16_pred_mode, mb.i_avail_intra, dc16));
            } else if (mb.i_type == ZELK_MB_I4X4 || mb.i_type == ZELK_MB_I8X8) {
                // An I8X8 macroblock is checked at blocks 0, 4, 8 and 12, the first block of each
                // quarter, against the availability of quarter k / 4.
                const int step = mb.i_type == ZELK_MB_I8X8 ? 4 : 1;
                for (int k = 0; k < 16; k += step) {
                    const int av = step == 4 ? mb.i_avail8[k / 4] : mb.i_avail4[k];
                    EXPECT_TRUE(mode_valid(needs_4x4, mb.cache.intra_modes[block_cache_index[k]], av, dc4));
                }
            }
            // PCM is left out because it carries no prediction mode.
            if (mb_kind_is_intra(mb.i_type) && mb.i_type != ZELK_MB_PCM) {
                EXPECT_TRUE(mode_valid(needs_chroma, mb.i_chroma_pred_mode, mb.i_avail_intra, dcc));
                decided++;
            }
        };
        // Moving texture with a cut at frame 2 and flat patches: intra and inter neighbours mix.
        ASSERT_TRUE(enc.encode(w, hgt, 4, [&](int f, zelk_picture &pic) {
            fill(pic, w, hgt, [&](int pl, int x, int y) {
                // The shift is 4 for luma and 3 for chroma, so a flat patch covers the same
                // macroblock in all planes. At frame 0, macroblock (1,2) is flat: 100 in luma, 120
                // and 140 in chroma.
                if (((x >> (4 - !!pl)) + (y >> (4 - !!pl)) + f) % 3 == 0)
                    return 100 + 20 * pl;
                return (int)texture(x + 3 * f, y - f, pl + (f >= 2) * 4);
            });
        }));
        // Shows that the hook ran exactly once per macroblock, 48 times.
        EXPECT_EQ(probes, 4 * (w / 16) * (hgt / 16));
        // Without this, a run that never chose intra would pass with nothing checked.
        EXPECT_GT(decided, 0);
    }
}

// refs sets the reference count and also lengthens the sequence, so that enough earlier frames
// exist to fill the list.
struct shift_case {
    int subme;
    int me;
    int qdx, qdy;  // quarter-pel motion of the content per frame
    int refs = 1;
};

TEST(p_analysis, finds_a_known_shift) {
    const int w = 128, hgt = 96;
    const shift_case cases[] = {
        {5, 1, 8, -4},  {5, 2, -10, 6}, {4, 0, 6, 2}, {3, 3, -3, 5}, {5, 4, 9, -7}, {2, 1, 4, 0},
        {0, 2, 12, -8},  // integer only
        // Older references hold the same content further away: the nearest one wins.
        {5, 1, 6, -2, 3}, {3, 2, -8, 4, 2},
    };
    for (const shift_case &c : cases) {
        SCOPED_TRACE("subme " + std::to_string(c.subme) + " me " + std::to_string(c.me) + " shift " +
                     std::to_string(c.qdx) + "," + std::to_string(c.qdy));
        zelk_params p = base_params(w, hgt);
        p.analyse.i_subme = c.subme;
        p.analyse.i_me_method = c.me;
        p.i_ref = c.refs;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int interior = 0, found = 0;
        probe_encoder::after = [&](zelk_encoder *h) {
            const zelk_mb_state &mb = h->mb;
            // The outermost macroblocks are skipped, since their match may lie partly outside the
            // picture. Of 8 x 6 macroblocks, 6 x 4 = 24 remain per P frame.
            if (h->sh.i_type != ZELK_SLICE_P || mb.i_mb_x < 1 || mb.i_mb_y < 1 || mb.i_mb_x > mb.i_mb_width - 2 ||
                mb.i_mb_y > mb.i_mb_height - 2)
                return;
            interior++;
            // Cache index 12 is the first block of the macroblock. Requiring reference 0 there
            // checks that the nearest frame won over older ones with the same content.
            if (mb.i_type == ZELK_MB_P_L0 && mb.cache.refs[0][12] == 0 && mb.cache.mvs[0][12][0] == c.qdx &&
                mb.cache.mvs[0][12][1] == c.qdy)
                found++;
            // A skipped macroblock counts as well, provided its predicted skip vector equals the
            // shift.
            if (mb.i_type == ZELK_MB_P_SKIP && mb.cache.pskip_mv[0] == c.qdx && mb.cache.pskip_mv[1] == c.qdy)
                found++;
        };
        // Frame f samples the texture at (x, y) + f times the shift: each block's match in the
        // previous frame lies at the shift.
        ASSERT_TRUE(enc.encode(w, hgt, 2 + c.refs, [&](int f, zelk_picture &pic) {
            fill(pic, w, hgt, [&](int pl, int x, int y) {
                const double s = pl ? 2 : 1;
                // Chroma positions are scaled to luma units, shifted and scaled back. With qdx 8,
                // the content moves 2 luma samples or 1 chroma sample per frame.
                return (int)std::lround(texture((x * s + f * c.qdx / 4.0) / s * 1.0, (y * s + f * c.qdy / 4.0) / s, pl));
            });
        }));
        ASSERT_GT(interior, 0);
        // Nine tenths must match, in integer arithmetic: of 48 interior macroblocks, at least 44.
        EXPECT_GE(found * 10, interior * 9) << found << " of " << interior;
    }
}

TEST(p_analysis, a_static_picture_is_skipped) {
    const int w = 64, hgt = 48;
    for (int subme : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE("subme " + std::to_string(subme));
        zelk_params p = base_params(w, hgt);
        p.analyse.i_subme = subme;
        p.i_ref = 2;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int p_mbs = 0, skipped = 0;
        probe_encoder::after_reconstruct = [&](zelk_encoder *h) {
            if (h->sh.i_type != ZELK_SLICE_P)
                return;
            p_mbs++;
            skipped += h->mb.i_type == ZELK_MB_P_SKIP;
        };
        ASSERT_TRUE(enc.encode(w, hgt, 4, [&](int, zelk_picture &pic) {
            // The frame number is ignored, so all four pictures are identical.
            fill(pic, w, hgt, [&](int pl, int x, int y) { return (int)texture(x, y, pl); });
        }));
        // The first of the four frames is intra, which leaves 3 x 12 = 36 macroblocks in P slices.
        EXPECT_EQ(p_mbs, 3 * (w / 16) * (hgt / 16));
        EXPECT_EQ(skipped, p_mbs);
    }
}

}  // namespace

namespace {

struct log_lines {
    std::vector<std::string> lines;
};
// Stores each message as "level:text", so one string comparison checks both. Text beyond 511
// characters is cut.
void capture(void *priv, int level, const char *fmt, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), fmt, args);
    static_cast<log_lines *>(priv)->lines.push_back(std::to_string(level) + ":" + text);
}

TEST(analysis_commit, a_vector_below_the_finished_reference_rows_falls_back_to_intra_16x16) {
    const int w = 64, hgt = 48;
    zelk_params p = base_params(w, hgt);
    // Declared before the encoder so that it is destroyed after it, because the encoder keeps a
    // pointer to it for logging.
    log_lines log;
    p.log_callback = capture;
    p.log_private = &log;
    p.i_log_level = ZELK_LOG_DEBUG;
    probe_encoder enc(p);
    ASSERT_NE(enc.h, nullptr);
    int checked = 0;
    probe_encoder::before = [&](zelk_encoder *h) {
        zelk_mb_state &mb = h->mb;
        // With four macroblocks per row, index 5 is column 1 of row 1.
        if (h->sh.i_type != ZELK_SLICE_P || mb.i_mb_xy != 5)
            return;
        std::unique_ptr<zelk_mb_state> saved(new zelk_mb_state);
        memcpy(saved.get(), &mb, sizeof(mb));
        const int completed = h->fref0[0]->duplicate_of->i_lines_completed;
        // The vector of the last 4x4 block reaches `needed` rows: one past, then exactly.
        for (int extra : {1, 0}) {
            SCOPED_TRACE("rows past the finished ones: " + std::to_string(extra));
            for (int frames : {1, 2}) {
                zelk_analysis a;
                memset(&a, 0, sizeof(a));
                analysis_qp_setup(h, &a, 26);
                a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = ZELK_COST_MAX;
                a.l0.me16x16.i_ref = 0;
                a.l0.me16x16.mv[0] = 4;
                // Vectors are in quarter samples, hence the factor 4. If 48 rows were finished,
                // row 1 with one extra row would give 4 * (48 - 16 + 1) = 132.
                a.l0.me16x16.mv[1] = (int16_t)(4 * (completed - 16 * mb.i_mb_y + extra));
                mb.i_type = ZELK_MB_P_L0;
                mb.i_partition = ZELK_PART_16X16;
                log.lines.clear();
                // The encoder was opened with one thread, so the count is changed only around
                // analysis_commit. It goes back before the checks, as a failed ASSERT leaves the
                // hook at once.
                const int saved_frames = h->i_thread_frames;
                h->i_thread_frames = frames;
                analysis_commit(h, &a);
                h->i_thread_frames = saved_frames;
                // Both conditions are needed: a single frame thread accepts the vector in either
                // position, and with two threads a vector ending exactly at the last finished row
                // is still accepted.
                const bool fallback = frames > 1 && extra > 0;
                EXPECT_EQ(mb.i_type, fallback ? ZELK_MB_I16X16 : ZELK_MB_P_L0) << frames << " frame threads";
                // Index 39 is the last 4x4 block. Its cached vector is expected even in the
                // fallback case, where the type has become intra.
                EXPECT_EQ(mb.cache.mvs[0][39][1], a.l0.me16x16.mv[1]);
                if (fallback) {
                    EXPECT_EQ(mb.i_intra16x16_pred_mode, a.i_mode_i16x16);
                    // Only the first and last messages are compared, so others may appear between
                    // them.
                    ASSERT_GE(log.lines.size(), 2u);
                    EXPECT_EQ(log.lines.front(), "1:internal error (MV out of thread range)\n");
                    EXPECT_EQ(log.lines.back(), "1:recovering by using intra mode\n");
                } else {
                    EXPECT_TRUE(log.lines.empty());
                }
            }
        }
        checked++;
        memcpy(&mb, saved.get(), sizeof(mb));
    };
    ASSERT_TRUE(enc.encode(w, hgt, 2, [&](int f, zelk_picture &pic) {
        fill(pic, w, hgt, [&](int pl, int x, int y) { return (int)texture(x + f, y, pl); });
    }));
    // Guards against a hook that never got past its early return: two frames give one P frame and
    // thus one macroblock 5.
    EXPECT_EQ(checked, 1);
}

}  // namespace

namespace {

TEST(p_analysis, macroblocks_of_the_intra_refresh_band_come_out_intra) {
    const int w = 96, hgt = 48;
    for (int psy : {0, 1}) {
        SCOPED_TRACE(psy ? "psy" : "no psy");
        zelk_params p = base_params(w, hgt);
        p.b_intra_refresh = 1;
        p.i_keyint = 4;
        p.analyse.b_psy = psy;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int in_band = 0, intra = 0;
        probe_encoder::after = [&](zelk_encoder *h) {
            const zelk_mb_state &mb = h->mb;
            // The band includes its start column and excludes its end column.
            if (h->sh.i_type != ZELK_SLICE_P || mb.i_mb_x < h->fdec->i_refresh_start_col ||
                mb.i_mb_x >= h->fdec->i_refresh_end_col)
                return;
            in_band++;
            intra += mb_kind_is_intra(mb.i_type);
        };
        ASSERT_TRUE(enc.encode(w, hgt, 6, [&](int f, zelk_picture &pic) {
            fill(pic, w, hgt, [&](int pl, int x, int y) { return (int)texture(x + 2 * f, y + f, pl); });
        }));
        // The equality below would also hold for 0 and 0, so the band must have been met at least
        // once.
        EXPECT_GT(in_band, 0);
        EXPECT_EQ(intra, in_band);
    }
}

}  // namespace
