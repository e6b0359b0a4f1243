// Partition choices through a whole encoder: P content built for 16x8, 8x16, 8x8, 8x4, 4x8
// and 4x4 motion gets those partitions with the known vectors inside the limits, and a
// quarter that only an older reference shows takes that reference; B content that only
// the past, only the future or both frames predict gets list 0, list 1 or bi-prediction
// with the known displacements. At the RD levels: the transform kept is the cheaper one, and
// the RD refinement of the chosen vectors is watched through the driver's slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "analysis/analyse.h"
#include "common/common.h"
#include "common/frame.h"
#include "encoder/mb_layer.h"

using namespace zelk;

namespace {

struct probe_encoder {
    zelk_encoder *h = nullptr;
    static inline std::function<void(zelk_encoder *)> before, after;

    static void analyse(zelk_encoder *h) {
        if (before)
            before(h);
        analyse_macroblock(h);
        if (after)
            after(h);
    }
    explicit probe_encoder(zelk_params p) {
        h = zelk_encoder_open(&p);
        if (!h)
            return;
        zelk_mb_layer layer = h->mb_layer;
        layer.analyse_macroblock = analyse;
        mb_layer_install(h, &layer);
    }
    ~probe_encoder() {
        if (h)
            zelk_encoder_close(h);
        before = after = nullptr;
    }
    bool encode(int w, int hgt, int frames, const std::function<int(int, int, int, int)> &value) {
        zelk_picture pic{}, out{};
        if (zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt))
            return false;
        zelk_nal *nal;
        int n;
        bool ok = true;
        for (int f = 0; f < frames && ok; f++) {
            for (int p = 0; p < 3; p++)
                for (int y = 0; y < (p ? hgt / 2 : hgt); y++)
                    for (int x = 0; x < (p ? w / 2 : w); x++)
                        pic.image.plane[p][y * pic.image.i_stride[p] + x] =
                            (uint8_t)std::clamp(value(f, p, x, y), 0, 255);
            pic.i_pts = f;
            ok = zelk_encoder_encode(h, &nal, &n, &pic, &out) >= 0;
        }
        while (ok && zelk_encoder_pending_frames(h) > 0)
            ok = zelk_encoder_encode(h, &nal, &n, nullptr, &out) >= 0;
        zelk_picture_release_planes(&pic);
        return ok;
    }
};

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
    p.analyse.i_subme = 5;
    p.analyse.i_inter_partitions = ZELK_ANALYSE_I4x4 | ZELK_ANALYSE_PSUB16x16 | ZELK_ANALYSE_PSUB8x8 |
                                   ZELK_ANALYSE_BSUB16x16;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 20;
    p.rc.i_aq_mode = 0;
    p.analyse.b_8x8dct = 0;
    p.rc.b_mbtree = 0;
    p.rc.i_rc_lookahead = 0;
    p.i_log_level = ZELK_LOG_WARNING;
    return p;
}

double texture(double x, double y, int seed) {
    return 128 + 70 * std::sin(x * 0.37 + seed) * std::cos(y * 0.41 - seed) + 40 * std::sin((x - 2 * y) * 0.13 + seed);
}

bool interior(const zelk_mb_state &mb) {
    return mb.i_mb_x >= 1 && mb.i_mb_y >= 1 && mb.i_mb_x <= mb.i_mb_width - 2 && mb.i_mb_y <= mb.i_mb_height - 2;
}

bool inside_limits(const zelk_mb_state &mb, int list) {
    for (int i = 0; i < 16; i++) {
        const int16_t *v = mb.cache.mvs[list][block_cache_index[i]];
        if (v[0] < mb.mv_min_spel[0] || v[0] > mb.mv_max_spel[0] || v[1] < mb.mv_min_spel[1] ||
            v[1] > mb.mv_max_spel[1])
            return false;
    }
    return true;
}

// Region of a luma sample inside its macroblock, per partition kind.
enum region_kind { R16X8, R8X16, R8X8, R8X4, R4X8, R4X4 };
int region_of(region_kind k, int x, int y) {
    x &= 15, y &= 15;
    switch (k) {
    case R16X8: return y / 8;
    case R8X16: return x / 8;
    case R8X8: return (x / 8) + 2 * (y / 8);
    case R8X4: return ((y / 4) & 1) + 2 * ((x / 8) & 1);
    case R4X8: return ((x / 4) & 1) + 2 * ((y / 8) & 1);
    case R4X4: return ((x / 4) & 1) + 2 * ((y / 4) & 1);
    }
    return 0;
}
// Full-pel displacement per frame of each region: along the boundary of the halves, so that
// no block reads the other half; four ways for the quarters and smaller blocks.
const int kAlongRows[4][2] = {{2, 0}, {-2, 0}, {2, 0}, {-2, 0}};
const int kAlongColumns[4][2] = {{0, 2}, {0, -2}, {0, 2}, {0, -2}};
const int kFourWays[4][2] = {{2, 0}, {-2, 1}, {0, -2}, {1, 2}};

struct p_case {
    region_kind region;
    const char *name;
    const int (*shift)[2];
    int share;  // chosen in at least 1/share of the interior macroblocks
    int exact;  // tenths of those whose every block carries the known vector
    std::function<bool(const zelk_mb_state &)> chosen;
};

TEST(p_partitions, content_built_for_a_partition_kind_gets_it_with_the_known_vectors) {
    const int w = 160, hgt = 128;
    auto sub = [](int kind) {
        return [kind](const zelk_mb_state &mb) {
            if (mb.i_type != ZELK_MB_P_8X8)
                return false;
            for (int q = 0; q < 4; q++)
                if (mb.i_sub_partition[q] == kind)
                    return true;
            return false;
        };
    };
    const p_case cases[] = {
        {R16X8, "16x8", kAlongRows, 2, 9, [](const zelk_mb_state &mb) { return mb.i_type == ZELK_MB_P_L0 && mb.i_partition == ZELK_PART_16X8; }},
        {R8X16, "8x16", kAlongColumns, 2, 9, [](const zelk_mb_state &mb) { return mb.i_type == ZELK_MB_P_L0 && mb.i_partition == ZELK_PART_8X16; }},
        {R8X8, "8x8", kFourWays, 2, 4, [](const zelk_mb_state &mb) { return mb.i_type == ZELK_MB_P_8X8; }},
        {R8X4, "8x4", kFourWays, 10, 0, sub(ZELK_PART_L0_8X4)},
        {R4X8, "4x8", kFourWays, 10, 0, sub(ZELK_PART_L0_4X8)},
        {R4X4, "4x4", kFourWays, 10, 0, sub(ZELK_PART_L0_4X4)},
    };
    for (const p_case &c : cases) {
        SCOPED_TRACE(c.name);
        zelk_params p = base_params(w, hgt);
        p.i_ref = 1;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int count = 0, chosen = 0, exact = 0, outside = 0;
        probe_encoder::after = [&](zelk_encoder *h) {
            const zelk_mb_state &mb = h->mb;
            if (h->sh.i_type != ZELK_SLICE_P || !interior(mb))
                return;
            count++;
            if (mb.i_type >= ZELK_MB_P_L0 && !inside_limits(mb, 0))
                outside++;
            if (!c.chosen(mb))
                return;
            chosen++;
            // Every 4x4 block carries its region's displacement.
            bool all = true;
            for (int i = 0; i < 16; i++) {
                const int bx = 4 * (i & 1) + 8 * ((i >> 2) & 1), by = 4 * ((i >> 1) & 1) + 8 * (i >> 3);
                const int r = region_of(c.region, bx, by);
                const int16_t *v = mb.cache.mvs[0][block_cache_index[i]];
                all &= v[0] == 4 * c.shift[r][0] && v[1] == 4 * c.shift[r][1];
            }
            exact += all;
        };
        ASSERT_TRUE(enc.encode(w, hgt, 3, [&](int f, int pl, int x, int y) {
            const int s = pl ? 2 : 1;
            const int r = region_of(c.region, x * s, y * s);
            return (int)std::lround(texture((x * s + f * c.shift[r][0]) / (double)s, (y * s + f * c.shift[r][1]) / (double)s, pl));
        }));
        ASSERT_GT(count, 0);
        EXPECT_EQ(outside, 0);
        EXPECT_GE(chosen * c.share, count) << chosen << " of " << count;
        EXPECT_GE(exact * 10, chosen * c.exact) << exact << " of " << chosen;
    }
}

enum b_content { PAST_ONLY, FUTURE_ONLY, BOTH_NOISY };

// Sample noise of amplitude a, independent per frame and position.
int noise(int f, int p, int x, int y, int a) {
    uint32_t v = (uint32_t)(f * 7919 + p * 104729 + x * 1543 + y * 3571);
    v ^= v >> 13, v *= 0x5bd1e995, v ^= v >> 15;
    return (int)(v % (2 * a + 1)) - a;
}

TEST(b_searches, past_future_and_both_find_the_known_displacements) {
    const int w = 128, hgt = 96;
    const int d[2] = {2, -2};  // even, so chroma moves by whole samples too  // full-pel motion per frame
    const char *names[] = {"past only", "future only", "both noisy"};
    for (b_content content : {PAST_ONLY, FUTURE_ONLY, BOTH_NOISY}) {
        for (int cabac : {0, 1}) {
            SCOPED_TRACE(std::string(names[content]) + (cabac ? " CABAC" : " CAVLC"));
            zelk_params p = base_params(w, hgt);
            p.i_ref = 1;
            p.i_bframes = 1;
            p.i_b_adapt = 0;
            p.i_b_pyramid = 0;
            p.b_cabac = cabac;
            p.analyse.i_direct = 1;
            probe_encoder enc(p);
            ASSERT_NE(enc.h, nullptr);
            int count = 0, found = 0, outside = 0;
            probe_encoder::after = [&](zelk_encoder *h) {
                const zelk_mb_state &mb = h->mb;
                if (h->sh.i_type != ZELK_SLICE_B || !interior(mb) || mb.i_type < ZELK_MB_P_L0)
                    return;
                count++;
                const bool want[2] = {content != FUTURE_ONLY, content != PAST_ONLY};
                bool ok = true;
                for (int l = 0; l < 2; l++) {
                    if (mb.cache.refs[l][12] >= 0 && !inside_limits(mb, l))
                        outside++;
                    for (int i = 0; i < 16; i++) {
                        const int pos = block_cache_index[i];
                        const int ref = mb.cache.refs[l][pos];
                        const int16_t *v = mb.cache.mvs[l][pos];
                        const int sign = l ? -1 : 1;
                        ok &= want[l] ? ref == 0 && v[0] == sign * 4 * d[0] && v[1] == sign * 4 * d[1] : ref < 0;
                    }
                }
                found += ok;
            };
            // Frame 1 (the B frame) is predicted from frame 0 (past) and frame 2 (future).
            ASSERT_TRUE(enc.encode(w, hgt, 3, [&](int f, int pl, int x, int y) {
                const int s = pl ? 2 : 1;
                if ((content == PAST_ONLY && f == 2) || (content == FUTURE_ONLY && f == 0))
                    return 128 + noise(f, pl, x, y, 60);  // that frame shows something else
                int v = (int)std::lround(texture((x * s + f * d[0]) / (double)s, (y * s + f * d[1]) / (double)s, pl));
                // Opposite errors moving with the picture: only their average is exact.
                if (content == BOTH_NOISY && f != 1)
                    v += (f ? -1 : 1) * noise(0, pl, x + f * d[0] / s, y + f * d[1] / s, 16);
                return v;
            }));
            ASSERT_GT(count, 0);
            EXPECT_EQ(outside, 0);
            EXPECT_GE(found * 4, count * 3) << found << " of " << count;
        }
    }
}

TEST(b_direct_auto, each_mode_that_skips_a_macroblock_gets_its_vote_and_the_slice_mode_stays) {
    // A static picture skips in both modes; fresh noise in every frame in neither; each B
    // macroblock adds one vote per mode in which it could be skipped.
    const int w = 96, hgt = 64;
    for (int moving : {0, 1}) {
        SCOPED_TRACE(moving ? "noise" : "static");
        zelk_params p = base_params(w, hgt);
        p.i_ref = 1;
        p.i_bframes = 1;
        p.i_b_adapt = 0;
        p.i_b_pyramid = 0;
        p.analyse.i_direct = 3;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int flag = -1, votes[2] = {}, b_mbs = 0, changed_flag = 0, bad_step = 0;
        probe_encoder::before = [&](zelk_encoder *h) {
            flag = h->sh.b_direct_spatial_mv_pred;
            votes[0] = h->stat.frame.i_direct_votes[0];
            votes[1] = h->stat.frame.i_direct_votes[1];
        };
        probe_encoder::after = [&](zelk_encoder *h) {
            if (h->sh.i_type != ZELK_SLICE_B)
                return;
            b_mbs++;
            changed_flag += h->sh.b_direct_spatial_mv_pred != flag;
            for (int m = 0; m < 2; m++) {
                const int step = h->stat.frame.i_direct_votes[m] - votes[m];
                bad_step += moving ? step != 0 : step != 1;
            }
        };
        ASSERT_TRUE(enc.encode(w, hgt, 3, [&](int f, int pl, int x, int y) {
            if (moving)
                return 128 + noise(f, pl, x, y, 90);
            const int s = pl ? 2 : 1;
            return (int)std::lround(texture((x * s) / (double)s, (y * s) / (double)s, pl));
        }));
        ASSERT_GT(b_mbs, 0);
        EXPECT_EQ(changed_flag, 0);
        EXPECT_EQ(bad_step, 0);
    }
}

TEST(p_partitions, quarters_that_only_an_older_reference_shows_take_that_reference) {
    // Frame 0 shows the picture in quarters 1 and 2 of every macroblock, frame 1 in quarters
    // 0 and 3 (noise elsewhere); frame 2 shows it all, so each quarter has one reference.
    const int w = 128, hgt = 96;
    for (int cabac : {0, 1}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        zelk_params p = base_params(w, hgt);
        p.i_ref = 2;
        p.b_cabac = cabac;
        p.analyse.b_mixed_refs = 1;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        int count = 0, mixed = 0;
        probe_encoder::after = [&](zelk_encoder *h) {
            const zelk_mb_state &mb = h->mb;
            if (h->sh.i_type != ZELK_SLICE_P || h->fenc->i_frame != 2 || !interior(mb))
                return;
            count++;
            static const int want[4] = {0, 1, 1, 0};
            bool ok = mb.i_type == ZELK_MB_P_8X8;
            for (int q = 0; q < 4 && ok; q++) {
                const int pos = quarter_cache_index[q];
                for (int k : {0, 1, 8, 9})
                    ok &= mb.cache.refs[0][pos + k] == want[q] && mb.cache.mvs[0][pos + k][0] == 0 &&
                          mb.cache.mvs[0][pos + k][1] == 0;
            }
            mixed += ok;
        };
        ASSERT_TRUE(enc.encode(w, hgt, 3, [&](int f, int pl, int x, int y) {
            const int s = pl ? 2 : 1;
            const int q = ((x * s & 15) / 8) + 2 * ((y * s & 15) / 8);
            const bool shown = f == 2 || (f == 0 && (q == 1 || q == 2)) || (f == 1 && (q == 0 || q == 3));
            if (!shown)
                return 128 + noise(f, pl, x, y, 90);
            return (int)std::lround(texture(x, y, pl));
        }));
        ASSERT_GT(count, 0);
        EXPECT_GE(mixed * 4, count * 3) << mixed << " of " << count;
    }
}

}  // namespace

// At the RD levels without later vector refinement (sub-pel 6 and 7), an inter macroblock
// that may take either transform ends with the one of the lower RD cost, whatever intra
// candidates were priced after the transform choice. Noisy moving texture at a quantiser
// where both transforms win now and then.
TEST(rd_transform_choice, inter_macroblocks_keep_the_cheaper_transform) {
    const int w = 128, hgt = 96;
    for (int cabac = 0; cabac < 2; cabac++)
        for (int subme = 6; subme <= 7; subme++) {
            SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + " subme " + std::to_string(subme));
            zelk_params p = base_params(w, hgt);
            p.b_cabac = cabac;
            p.analyse.i_subme = subme;
            p.analyse.b_8x8dct = 1;
            p.analyse.i_inter_partitions |= ZELK_ANALYSE_I8x8;
            p.i_bframes = 1;
            p.i_b_adapt = 0;
            p.i_b_pyramid = 0;
            p.rc.i_qp = 26;
            probe_encoder enc(p);
            ASSERT_NE(enc.h, nullptr);
            int checked = 0, eights = 0, worse = 0;
            probe_encoder::after = [&](zelk_encoder *h) {
                zelk_mb_state &mb = h->mb;
                const int kind = mb.i_type;
                if (h->sh.i_type == ZELK_SLICE_I || mb_kind_is_intra(kind) || kind == ZELK_MB_P_SKIP ||
                    kind == ZELK_MB_B_SKIP || kind == ZELK_MB_B_8X8 || (h->sh.i_type == ZELK_SLICE_B && subme < 7))
                    return;
                if (kind == ZELK_MB_P_8X8)
                    for (int q = 0; q < 4; q++)
                        if (mb.i_sub_partition[q] != ZELK_PART_L0_8X8)
                            return;
                const int lambda2 = qp_lambda2[mb.i_qp];
                const int chosen = mb.b_transform_8x8;
                const int kept = analysis_steps.rd_macroblock_cost(h, lambda2);
                mb.b_transform_8x8 ^= 1;
                const int other = analysis_steps.rd_macroblock_cost(h, lambda2);
                mb.b_transform_8x8 = chosen;
                worse += kept > other;
                eights += chosen;
                checked++;
            };
            ASSERT_TRUE(enc.encode(w, hgt, 5, [&](int f, int pl, int x, int y) {
                const int s = pl ? 2 : 1;
                // The right half changes its texture every frame: intra is priced there too.
                const int seed = x * s >= w / 2 ? pl + 3 * f : pl;
                return (int)std::lround(texture((x * s + 1.25 * f) / s, (y * s - 0.75 * f) / s, seed)) + noise(f, pl, x, y, 6);
            }));
            EXPECT_GT(checked, 60);
            EXPECT_GT(eights, 0);
            EXPECT_LT(eights, checked);
            EXPECT_EQ(worse, 0) << worse << " of " << checked << " kept the dearer transform";
        }
}

namespace {

// Watches the RD refinement of the chosen partition through the real driver: each refined
// record against the cache it leaves and against the RD cost of its vector.
struct refine_watch {
    static inline void (*real_p)(zelk_encoder *, zelk_analysis *, int) = nullptr;
    static inline void (*real_b)(zelk_encoder *, zelk_analysis *, int) = nullptr;
    static inline int calls, priced, moved, outside, bad_cache, dearer, mispriced;
    // Narrows the horizontal limits to 3 quarter-pels either side of the first vector, as a
    // binding limit (the intra-refresh band's, say) would.
    static inline bool tight;

    // The records of the partition the refinement wrote, with their first 4x4 block and list.
    struct part {
        zelk_motion_search *m;
        int i4, list;
    };
    static int parts(zelk_encoder *h, zelk_analysis *a, part *out) {
        zelk_mb_state &mb = h->mb;
        int n = 0;
        auto add = [&](int sub, zelk_motion_search &m0, zelk_motion_search &m1, int i4) {
            if (sub == ZELK_PART_L0_8X8 || sub == ZELK_PART_BI_8X8)
                out[n++] = {&m0, i4, 0};
            if (sub == ZELK_PART_L1_8X8 || sub == ZELK_PART_BI_8X8)
                out[n++] = {&m1, i4, 1};
        };
        const bool b = h->sh.i_type == ZELK_SLICE_B;
        switch (mb.i_partition) {
        case ZELK_PART_16X16:
            if (mb.i_type == ZELK_MB_P_L0 || mb.i_type == ZELK_MB_B_L0_L0)
                out[n++] = {&a->l0.me16x16, 0, 0};
            else if (mb.i_type == ZELK_MB_B_L1_L1)
                out[n++] = {&a->l1.me16x16, 0, 1};
            else if (mb.i_type == ZELK_MB_B_BI_BI)
                add(ZELK_PART_BI_8X8, a->l0.me16x16_bi, a->l1.me16x16_bi, 0);
            break;
        case ZELK_PART_16X8:
        case ZELK_PART_8X16: {
            const bool v = mb.i_partition == ZELK_PART_8X16;
            for (int i = 0; i < 2; i++)
                add(b ? (v ? a->i_part8x16[i] : a->i_part16x8[i]) : ZELK_PART_L0_8X8, v ? a->l0.me8x16[i] : a->l0.me16x8[i],
                    v ? a->l1.me8x16[i] : a->l1.me16x8[i], v ? 4 * i : 8 * i);
            break;
        }
        case ZELK_PART_8X8:
            for (int q = 0; q < 4; q++) {
                const int sub = mb.i_sub_partition[q];
                if (sub == ZELK_PART_L0_8X4)
                    out[n++] = {&a->l0.me8x4[q][0], 4 * q, 0}, out[n++] = {&a->l0.me8x4[q][1], 4 * q + 2, 0};
                else if (sub == ZELK_PART_L0_4X8)
                    out[n++] = {&a->l0.me4x8[q][0], 4 * q, 0}, out[n++] = {&a->l0.me4x8[q][1], 4 * q + 1, 0};
                else if (sub == ZELK_PART_L0_4X4)
                    for (int j = 0; j < 4; j++)
                        out[n++] = {&a->l0.me4x4[q][j], 4 * q + j, 0};
                else
                    add(sub, a->l0.me8x8[q], a->l1.me8x8[q], 4 * q);
            }
            break;
        default:
            break;
        }
        return n;
    }

    static bool near_limit(const zelk_mb_state &mb, const int16_t *v) {
        return v[0] <= mb.mv_min_spel[0] + 2 || v[0] >= mb.mv_max_spel[0] - 2 || v[1] <= mb.mv_min_spel[1] + 2 ||
               v[1] >= mb.mv_max_spel[1] - 2;
    }

    static void check(zelk_encoder *h, zelk_analysis *a, int cost, void (*real)(zelk_encoder *, zelk_analysis *, int)) {
        zelk_mb_state &mb = h->mb;
        part before[16];
        const int n = parts(h, a, before);
        int16_t mv0[16][2];
        int32_t cost0[16];
        for (int i = 0; i < n; i++) {
            memcpy(mv0[i], before[i].m->mv, 4);
            cost0[i] = before[i].m->i_cost;
        }
        const int saved_min = mb.mv_min_spel[0], saved_max = mb.mv_max_spel[0];
        if (tight && n) {
            mb.mv_min_spel[0] = std::max(saved_min, mv0[0][0] - 3);
            mb.mv_max_spel[0] = std::min(saved_max, mv0[0][0] + 3);
        }
        real(h, a, cost);
        calls++;
        // Each refined vector stays inside the limits and fills its block of the cache with
        // its saturated MVD (a record left near a limit was not refined).
        bool any_left = false;
        for (int i = 0; i < n; i++) {
            const zelk_motion_search &m = *before[i].m;
            const int bw = block_size_dims[m.i_block_size][0] >> 2, bh = block_size_dims[m.i_block_size][1] >> 2;
            const bool left = !memcmp(mv0[i], m.mv, 4) && near_limit(mb, mv0[i]);
            any_left |= left;
            auto inside = [&](const int16_t *v) {
                return v[0] >= mb.mv_min_spel[0] && v[0] <= mb.mv_max_spel[0] && v[1] >= mb.mv_min_spel[1] &&
                       v[1] <= mb.mv_max_spel[1];
            };
            outside += inside(mv0[i]) && !inside(m.mv);
            moved += memcmp(mv0[i], m.mv, 4) != 0;
            if (left)
                continue;
            const int p = block_cache_index[before[i].i4];
            for (int y = 0; y < bh; y++)
                for (int x = 0; x < bw; x++) {
                    const int16_t *v = mb.cache.mvs[before[i].list][p + x + CACHE_ROW * y];
                    const uint8_t *d = mb.cache.mvds[before[i].list][p + x + CACHE_ROW * y];
                    bad_cache += v[0] != m.mv[0] || v[1] != m.mv[1] || d[0] != std::min(std::abs(m.mv[0] - m.mvp[0]), 33) ||
                                 d[1] != std::min(std::abs(m.mv[1] - m.mvp[1]), 33);
                }
        }
        // A lone 16x16 vector of one list starts from the decision's RD cost, never ends above
        // it, and (without the deblocked RD, whose inner edges see the other blocks' vectors
        // of the cache) costs what the macroblock, committed with it, costs.
        if (n == 1 && before[0].m->i_block_size == ZELK_BLOCK_16X16 && !any_left) {
            const zelk_motion_search &m = *before[0].m;
            dearer += m.i_cost > cost;
            if (!mb.b_deblock_rd) {
                analysis_commit(h, a);
                mispriced += analysis_steps.rd_macroblock_cost(h, a->i_lambda2) != m.i_cost;
                priced++;
            }
        }
        (void)cost0;
        mb.mv_min_spel[0] = saved_min;
        mb.mv_max_spel[0] = saved_max;
    }
    static void p(zelk_encoder *h, zelk_analysis *a, int cost) { check(h, a, cost, real_p); }
    static void b(zelk_encoder *h, zelk_analysis *a, int cost) { check(h, a, cost, real_b); }

    refine_watch() {
        real_p = analysis_steps.p_rd_refine;
        real_b = analysis_steps.b_rd_refine;
        analysis_steps.p_rd_refine = p;
        analysis_steps.b_rd_refine = b;
        calls = priced = moved = outside = bad_cache = dearer = mispriced = 0;
        tight = false;
    }
    ~refine_watch() {
        analysis_steps.p_rd_refine = real_p;
        analysis_steps.b_rd_refine = real_b;
    }
};

}  // namespace

// RD vector refinement at sub-pel 8 (P) and 9 (P and B): refined vectors stay inside the
// limits (with intra refresh, inside the refreshed band's), the cache holds them with their
// saturated MVDs, and a 16x16 vector costs no more than the decision it refines.
TEST(rd_refinement, refined_vectors_stay_inside_the_limits_and_are_priced_by_their_rd_cost) {
    const int w = 160, hgt = 96;
    struct refine_case {
        int subme, cabac, bframes, intra_refresh, psy;
    };
    const refine_case cases[] = {{8, 1, 0, 0, 1}, {8, 0, 0, 1, 0}, {9, 1, 1, 0, 0}, {9, 0, 1, 0, 1}, {9, 1, 0, 1, 1}};
    for (const refine_case &c : cases) {
        SCOPED_TRACE("subme " + std::to_string(c.subme) + (c.cabac ? " CABAC" : " CAVLC") + (c.bframes ? " B frames" : "") +
                     (c.intra_refresh ? " intra refresh" : "") + (c.psy ? " psy" : ""));
        zelk_params p = base_params(w, hgt);
        p.b_cabac = c.cabac;
        p.analyse.i_subme = c.subme;
        p.analyse.b_psy = c.psy;
        p.i_bframes = c.bframes;
        p.i_b_adapt = 0;
        p.i_b_pyramid = 0;
        p.b_intra_refresh = c.intra_refresh;
        p.i_keyint = c.intra_refresh ? 4 : 250;
        p.i_ref = 2;
        p.rc.i_qp = 26;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        refine_watch watch;  // after open, which fills the slots
        ASSERT_TRUE(enc.encode(w, hgt, 7, [&](int f, int pl, int x, int y) {
            const int s = pl ? 2 : 1;
            // A pan between quarter-pel positions, faster in the lower half, with fresh noise.
            const double dx = (y * s < hgt / 2 ? 1.6 : 5.3) * f, dy = (y * s < hgt / 2 ? -0.45 : 0.7) * f;
            return (int)std::lround(texture((x * s + dx) / s, (y * s + dy) / s, pl)) + noise(f, pl, x, y, 4);
        }));
        EXPECT_GT(watch.calls, 50);
        EXPECT_GT(watch.moved, 10);
        EXPECT_EQ(watch.outside, 0);
        EXPECT_EQ(watch.bad_cache, 0);
        EXPECT_EQ(watch.dearer, 0);
        EXPECT_EQ(watch.mispriced, 0) << "of " << watch.priced;
        if (c.subme == 8) {
            EXPECT_GT(watch.priced, 10);
        }
    }
}

// With horizontal limits 3 quarter-pels either side of the vector to refine, no refined
// vector leaves them: the RD search keeps inside the limits on both axes.
TEST(rd_refinement, refined_vectors_stay_inside_binding_horizontal_limits) {
    const int w = 160, hgt = 96;
    for (int cabac = 0; cabac < 2; cabac++) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        zelk_params p = base_params(w, hgt);
        p.b_cabac = cabac;
        p.analyse.i_subme = 9;
        p.i_bframes = 1;
        p.i_b_adapt = 0;
        p.i_b_pyramid = 0;
        p.rc.i_qp = 26;
        probe_encoder enc(p);
        ASSERT_NE(enc.h, nullptr);
        refine_watch watch;
        refine_watch::tight = true;
        ASSERT_TRUE(enc.encode(w, hgt, 7, [&](int f, int pl, int x, int y) {
            const int s = pl ? 2 : 1;
            const double dx = (y * s < hgt / 2 ? 1.6 : 5.3) * f, dy = (y * s < hgt / 2 ? -0.45 : 0.7) * f;
            return (int)std::lround(texture((x * s + dx) / s, (y * s + dy) / s, pl)) + noise(f, pl, x, y, 4);
        }));
        EXPECT_GT(watch.calls, 50);
        EXPECT_EQ(watch.outside, 0) << "of " << watch.calls;
    }
}

namespace {

struct intra_refine_watch {
    static inline void (*real)(zelk_encoder *, zelk_analysis *) = nullptr;
    static inline int calls, changed, invalid, not_cheapest, priced16;

    static bool listed(const int8_t *list, int n, int m) { return std::find(list, list + n, m) != list + n; }

    static void check(zelk_encoder *h, zelk_analysis *a) {
        zelk_mb_state &mb = h->mb;
        const int kind = mb.i_type;
        const int start16 = a->i_mode_i16x16, start_chroma = a->i_mode_chroma;
        int start4[16], start8[4];
        memcpy(start4, a->i_mode_i4x4, sizeof start4);
        memcpy(start8, a->i_mode_i8x8, sizeof start8);
        real(h, a);
        calls++;
        changed += a->i_mode_chroma != start_chroma || (kind == ZELK_MB_I16X16 && a->i_mode_i16x16 != start16) ||
                   (kind == ZELK_MB_I4X4 && memcmp(start4, a->i_mode_i4x4, sizeof start4)) ||
                   (kind == ZELK_MB_I8X8 && memcmp(start8, a->i_mode_i8x8, sizeof start8));
        // Every mode chosen reads only neighbours that are available.
        int8_t list[9];
        invalid += !listed(list, intra_modes_chroma(mb.i_avail_intra, list), a->i_mode_chroma);
        if (kind == ZELK_MB_I16X16)
            invalid += !listed(list, intra_modes_16x16(mb.i_avail_intra, list), a->i_mode_i16x16);
        if (kind == ZELK_MB_I4X4)
            for (int k = 0; k < 16; k++)
                invalid += !listed(list, intra_modes_4x4(mb.i_avail4[k], list), a->i_mode_i4x4[k]);
        if (kind == ZELK_MB_I8X8)
            for (int k = 0; k < 4; k++)
                invalid += !listed(list, intra_modes_4x4(mb.i_avail8[k], list), a->i_mode_i8x8[k]);
        // A 16x16 macroblock ends with the cheapest by RD of the starting mode and the modes
        // within 9/8 of its fast cost (priced with the chroma mode the 16x16 step saw).
        if (kind == ZELK_MB_I16X16 && !mb.b_deblock_rd) {
            const int chosen = a->i_mode_i16x16, chroma = a->i_mode_chroma;
            a->i_mode_chroma = start_chroma;
            const int64_t t = (int64_t)a->i_cost_i16x16_mode[start16] * 9 / 8;
            n16 = intra_modes_16x16(mb.i_avail_intra, list);
            a->i_mode_i16x16 = chosen;
            analysis_commit(h, a);
            const int best = analysis_steps.rd_macroblock_cost(h, a->i_lambda2);
            for (int i = 0; i < n16; i++) {
                if (list[i] != start16 && a->i_cost_i16x16_mode[list[i]] > t)
                    continue;
                a->i_mode_i16x16 = list[i];
                analysis_commit(h, a);
                not_cheapest += analysis_steps.rd_macroblock_cost(h, a->i_lambda2) < best;
            }
            a->i_mode_i16x16 = chosen;
            a->i_mode_chroma = chroma;
            priced16++;
        }
    }
    static inline int n16;

    intra_refine_watch() {
        real = analysis_steps.intra_rd_refine;
        analysis_steps.intra_rd_refine = check;
        calls = changed = invalid = not_cheapest = priced16 = 0;
    }
    ~intra_refine_watch() { analysis_steps.intra_rd_refine = real; }
};

}  // namespace

// RD choice of intra prediction modes at sub-pel 8 and above, in I and P frames: chosen modes
// read only available neighbours, some change, and a 16x16 macroblock keeps the cheapest of
// the modes it priced.
TEST(intra_rd_refinement, chooses_available_modes_and_the_cheapest_16x16_mode) {
    const int w = 128, hgt = 96;
    for (int cabac = 0; cabac < 2; cabac++)
        for (int dct8 = 0; dct8 < 2; dct8++) {
            SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + (dct8 ? " 8x8dct" : ""));
            zelk_params p = base_params(w, hgt);
            p.b_cabac = cabac;
            p.analyse.i_subme = 8;
            p.analyse.b_8x8dct = dct8;
            p.analyse.i_intra_partitions = ZELK_ANALYSE_I4x4 | (dct8 ? ZELK_ANALYSE_I8x8 : 0);
            p.analyse.i_inter_partitions |= dct8 ? ZELK_ANALYSE_I8x8 : 0;
            p.i_keyint = 2;
            p.rc.i_qp = 28;
            probe_encoder enc(p);
            ASSERT_NE(enc.h, nullptr);
            intra_refine_watch watch;
            ASSERT_TRUE(enc.encode(w, hgt, 4, [&](int f, int pl, int x, int y) {
                const int s = pl ? 2 : 1;
                // Stripes, gradients and texture in turn, so that each intra kind is chosen.
                const int region = ((x * s) / 32 + (y * s) / 32) % 3;
                const double v = region == 0 ? 40 + 30 * ((x * s / 3 + y * s / 5 + f) & 3)
                                 : region == 1 ? 60 + x * s + 0.7 * y * s
                                               : texture(x * s + 2 * f, y * s, pl);
                return (int)std::lround(v) + noise(f, pl, x, y, 3);
            }));
            EXPECT_GT(watch.calls, 40);
            EXPECT_GT(watch.changed, 0);
            EXPECT_EQ(watch.invalid, 0);
            EXPECT_EQ(watch.not_cheapest, 0) << "of " << watch.priced16;
            EXPECT_GT(watch.priced16, 0);
        }
}
