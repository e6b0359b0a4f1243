// Lowres costs on the lookahead's cost workers (rows of one cost shared by several threads,
// the costs of a macroblock-tree pass spread over frames, frames prepared ahead) against
// the same calls made serially: every cost, cost map, vector, row cost and QP offset must
// be equal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/cost_tables.h"
#include "common/cpu.h"
#include "lookahead_context.h"
#include "ratecontrol/core.h"
#include "ratecontrol/cost_jobs.h"
#include "ratecontrol/lookahead.h"
#include "ratecontrol/lowres_cost.h"
#include "ratecontrol/mbtree.h"

using namespace la_test;
using zelk::zelk_frame;

namespace {

// Moving texture with a pan that changes speed, so vectors and their candidates vary.
void fill_pan(uint8_t *p, int stride, int w, int hgt, int i) {
    const double sx = 5.3 * i + 0.4 * i * i, sy = -2.2 * i;
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            double u = x + sx, v = y + sy;
            double val = 120 + 60 * std::sin(u * 0.23 + v * 0.11) + 30 * std::cos(u * 0.07 - v * 0.31) +
                         ((x * 31 + y * 17 + i * 7) % 9) - 4;
            p[y * stride + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(val)), 0, 255));
        }
}

// Blocks of the half-size plane whose intra cost passes the cost map's range: on every
// other block row and column, a 4x4-periodic bent pattern of 0 and 255 (all its transform
// coefficients large) with black blocks around it, so that every predictor is black. The
// pattern inverts from frame to frame, so that no inter prediction beats intra there.
void overlay_bent_blocks(uint8_t *p, int stride, int w, int hgt, int i) {
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            const int bx = x / 16, by = y / 16;
            if (bx % 2 || by % 2) {
                if ((bx ^ by) & 1 || (bx % 2 && by % 2))
                    p[y * stride + x] = 0;
                continue;
            }
            const int u = (x / 2) & 3, v = (y / 2) & 3;
            const int bent = ((u >> 1) & (v >> 1)) ^ (u & v & 1) ^ (i & 1);
            p[y * stride + x] = static_cast<uint8_t>(255 * bent);
        }
}

// How each frame gets its quantiser offsets and intra cost before the costs are asked for.
enum class prep_mode {
    in_costs,     // offsets here; intra inside the first cost of the frame
    intra_first,  // offsets here, then the intra cost alone
    in_pool,      // all three in the preparation pool, the frames side by side
};

struct jobs_case {
    const char *name;
    const char *types;  // frames[1..]: P, B, R (reference B)
    int pyramid, weightp, vbv, keyframe, aq;
};

void PrintTo(const jobs_case &c, std::ostream *os) { *os << c.name; }

struct run_result {
    std::vector<int32_t> costs;   // every cost slot of every frame, and the intra counts
    std::vector<uint16_t> maps;   // cost maps
    std::vector<int16_t> mvs;     // searched vectors
    std::vector<int32_t> rows;    // row costs
    std::vector<float> offsets;   // QP offsets after the tree
    std::vector<int> returned;    // what frame_cost returned, in call order
    int clipped_intra = 0;        // intra costs held at the cost map's range
};

// intra_slots: also the (0, 0) slots, which frames prepared ahead fill where the serial
// calls never ask for them.
run_result run(const jobs_case &c, int workers, uint32_t cpu, prep_mode prep = prep_mode::in_costs,
               bool bent = false, bool intra_slots = true) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.i_bframes = 3;
    p.i_b_pyramid = c.pyramid;
    p.i_b_adapt = 0;
    p.i_scenecut = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.b_mbtree = 1;
    p.rc.i_rc_lookahead = 20;
    p.rc.i_aq_mode = c.aq;
    p.rc.f_aq_strength = 1.0f;
    p.analyse.i_weightp = c.weightp;
    p.analyse.i_subme = 7;
    if (c.vbv) {
        p.rc.i_vbv_bufsize = 2000;
        p.rc.i_vbv_maxrate = 1000;
    }
    const int mb_w = 20, mb_h = 12;
    context ctx(p, mb_w, mb_h, cpu);
    zelk_encoder *h = ctx.h;
    run_result r;
    EXPECT_EQ(zelk::analysis_cost_tables_init(h, 12), 0);
    if (workers) {
        h->lookahead->cost_workers = zelk::cost_workers_create(h, workers, workers);
        EXPECT_NE(h->lookahead->cost_workers, nullptr);
        // These pictures are far smaller than the grain that makes sharing rows pay.
        if (h->lookahead->cost_workers)
            h->lookahead->cost_workers->i_rows_grain = 16;
    }
    const int n = static_cast<int>(strlen(c.types));
    std::vector<zelk_frame *> frames(n + 1);
    zelk::zelk_lowres_analysis a;
    zelk::lowres_search_setup(h, &a);
    zelk::zelk_prep_pool *pool = prep == prep_mode::in_pool ? zelk::prep_pool_create(h, n + 1) : nullptr;
    if (prep == prep_mode::in_pool) {
        EXPECT_NE(pool, nullptr);
    }
    for (int i = 0; i <= n; i++) {
        frames[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) {
            fill_pan(pix, s, fw, fh, i);
            if (bent)
                overlay_bent_blocks(pix, s, fw, fh, i);
        });
        if (prep == prep_mode::in_pool) {
            frames[i]->b_aq_pending = 1;
            EXPECT_TRUE(zelk::prep_pool_submit(pool, frames[i]));
            continue;
        }
        zelk::aq_frame_offsets(h, frames[i], nullptr);
        if (prep == prep_mode::intra_first) {
            zelk_frame *one[1] = {frames[i]};
            zelk::frame_cost(h, &a, one, 0, 0, 0, 0);
        }
    }
    if (prep == prep_mode::in_pool) {
        // Waited for out of order; the intra costs are there, so this asks for nothing.
        for (int i = n; i >= 0; i--)
            EXPECT_TRUE(zelk::prep_pool_wait(pool, frames[i]));
        for (zelk_frame *f : frames)
            EXPECT_TRUE(f->b_intra_cost_done);
        EXPECT_FALSE(zelk::prep_pool_wait(pool, frames[0]));
        zelk::prep_pool_destroy(pool);
    }
    // Costs in the order a fast B-frame decision asks for them, some B costs before the
    // P cost whose vectors they would read; then the tree on the decided types.
    for (int i = 0; i + 2 <= n; i += 2) {
        r.returned.push_back(zelk::frame_cost(h, &a, frames.data(), i, i + 2, i + 1, 0));
        r.returned.push_back(zelk::frame_cost(h, &a, frames.data(), i, i + 2, i + 2, 1));
        r.returned.push_back(zelk::frame_cost(h, &a, frames.data(), i, i + 1, i + 1, 0));
        r.returned.push_back(zelk::frame_cost(h, &a, frames.data(), i + 1, i + 2, i + 2, 0));
    }
    for (int i = 1; i <= n; i++) {
        const char t = c.types[i - 1];
        frames[i]->i_type = t == 'B' ? ZELK_FRAME_B : t == 'R' ? ZELK_FRAME_B_REF : ZELK_FRAME_P;
    }
    zelk::mbtree_run(h, &a, frames.data(), n, c.keyframe);

    const int count = mb_w * mb_h;
    for (int i = 0; i <= n; i++) {
        zelk_frame *f = frames[i];
        for (int d0 = 0; d0 < zelk::FRAME_DIST_MAX; d0++) {
            r.costs.push_back(f->i_intra_mb_count[d0]);
            for (int d1 = 0; d1 < zelk::FRAME_DIST_MAX; d1++) {
                if (!intra_slots && !d0 && !d1)
                    continue;
                r.costs.push_back(f->i_frame_cost[d0][d1]);
                r.costs.push_back(f->i_frame_cost_aq[d0][d1]);
                if (f->i_frame_cost[d0][d1] >= 0 && f->lowres_cost_map[d0][d1]) {
                    r.maps.insert(r.maps.end(), f->lowres_cost_map[d0][d1], f->lowres_cost_map[d0][d1] + count);
                    r.rows.insert(r.rows.end(), f->row_cost[d0][d1], f->row_cost[d0][d1] + mb_h);
                }
            }
        }
        for (int l = 0; l < 2; l++)
            for (int d = 0; d < zelk::FRAME_DIST_MAX - 1; d++)
                if (f->lowres_mv[l][d] && f->lowres_mv[l][d][0][0] != 0x7FFF)
                    for (int k = 0; k < count; k++) {
                        r.mvs.push_back(f->lowres_mv[l][d][k][0]);
                        r.mvs.push_back(f->lowres_mv[l][d][k][1]);
                    }
        if (f->qp_offset)
            r.offsets.insert(r.offsets.end(), f->qp_offset, f->qp_offset + count);
        if (f->i_frame_cost[0][0] >= 0)
            for (int k = 0; k < count; k++)
                r.clipped_intra += f->intra_cost[k] == zelk::LOWRES_COST_MASK;
    }
    for (zelk_frame *f : frames)
        zelk::frame_release_unused(h, f);
    zelk::analysis_cost_tables_free(h);
    return r;
}

// Pairwise over pyramid, weighted prediction, VBV, keyframe window and AQ.
const jobs_case jobs_cases[] = {
    {"plain_b", "BBBPBBP", 0, 0, 0, 0, 1},
    {"pyramid_weightp_vbv", "BRBPBBBP", 1, 2, 1, 0, 1},
    {"keyframe_pyramid", "BRBPBRBP", 1, 0, 0, 1, 0},
    {"p_only_weightp_keyframe_vbv", "PPPPPP", 0, 2, 1, 1, 0},
    {"mixed_fast_weightp", "BPBBPBP", 0, -1, 0, 0, 1},
    {"keyframe_long_b", "BBBPBBBPBBBP", 0, 0, 0, 1, 1},
};

class CostJobs : public ::testing::TestWithParam<std::tuple<jobs_case, int>> {};

TEST_P(CostJobs, equal_the_serial_costs) {
    const jobs_case &c = std::get<0>(GetParam());
    const int workers = std::get<1>(GetParam());
    const uint32_t cpu = zelk::cpu_detect_capabilities();
    const run_result serial = run(c, 0, cpu);
    ASSERT_FALSE(serial.maps.empty());
    for (int rep = 0; rep < 3; rep++) {
        const run_result par = run(c, workers, cpu);
        EXPECT_EQ(par.returned, serial.returned) << "run " << rep;
        EXPECT_EQ(par.costs, serial.costs) << "run " << rep;
        EXPECT_EQ(par.maps, serial.maps) << "run " << rep;
        EXPECT_EQ(par.mvs, serial.mvs) << "run " << rep;
        EXPECT_EQ(par.rows, serial.rows) << "run " << rep;
        EXPECT_EQ(par.offsets, serial.offsets) << "run " << rep;
    }
}

// The intra cost of a frame is the same computed alone, first, on any context, or inside
// its first P or B cost: so the lookahead thread may compute it (and the offsets and
// half-size planes) on its workers as frames arrive. The bent blocks take intra costs past
// the cost map's range, where a cost computed inside a P cost once differed from one
// computed alone.
TEST(CostJobsPrepare, frames_prepared_ahead_give_the_serial_costs) {
    const uint32_t cpu = zelk::cpu_detect_capabilities();
    struct prep_case {
        int which;  // index into jobs_cases
        bool bent;
        prep_mode prep;
        int workers;
    };
    const prep_case cases[] = {
        {0, true, prep_mode::intra_first, 0},  {1, true, prep_mode::in_pool, 3},
        {2, false, prep_mode::in_pool, 8},  {3, true, prep_mode::in_pool, 1},
        {4, true, prep_mode::intra_first, 3},  {5, false, prep_mode::intra_first, 0},
    };
    for (const prep_case &pc : cases) {
        const jobs_case &c = jobs_cases[pc.which];
        SCOPED_TRACE(std::string(c.name) + (pc.bent ? " bent" : "") + " workers " + std::to_string(pc.workers));
        const run_result serial = run(c, 0, cpu, prep_mode::in_costs, pc.bent, false);
        const run_result ahead = run(c, pc.workers, cpu, pc.prep, pc.bent, false);
        if (pc.bent) {
            EXPECT_GT(serial.clipped_intra, 0);
        }
        EXPECT_EQ(ahead.returned, serial.returned);
        EXPECT_EQ(ahead.costs, serial.costs);
        EXPECT_EQ(ahead.maps, serial.maps);
        EXPECT_EQ(ahead.mvs, serial.mvs);
        EXPECT_EQ(ahead.rows, serial.rows);
        EXPECT_EQ(ahead.offsets, serial.offsets);
    }
}

// A full pool takes no more frames (the lookahead thread then prepares them itself) and
// has nothing to wait for on a frame it did not take.
TEST(CostJobsPrepare, full_pool_refuses_and_waits_only_for_what_it_took) {
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_sync_lookahead = 0;
    p.rc.i_rc_method = ZELK_RC_CRF;
    p.rc.i_aq_mode = 1;
    p.rc.f_aq_strength = 1.0f;
    context ctx(p, 8, 6, zelk::cpu_detect_capabilities());
    zelk_encoder *h = ctx.h;
    ASSERT_EQ(zelk::analysis_cost_tables_init(h, 12), 0);
    zelk::zelk_prep_pool *pool = zelk::prep_pool_create(h, 1);
    ASSERT_NE(pool, nullptr);
    zelk_frame *f[2];
    for (int i = 0; i < 2; i++) {
        f[i] = ctx.make_frame(i, ZELK_FRAME_AUTO, [&](uint8_t *pix, int s, int fw, int fh) { fill_pan(pix, s, fw, fh, i); });
        f[i]->b_aq_pending = 1;
    }
    EXPECT_TRUE(zelk::prep_pool_submit(pool, f[0]));
    EXPECT_FALSE(zelk::prep_pool_submit(pool, f[1]));
    EXPECT_FALSE(zelk::prep_pool_wait(pool, f[1]));
    EXPECT_TRUE(zelk::prep_pool_wait(pool, f[0]));
    EXPECT_EQ(f[0]->b_aq_pending, 0);
    EXPECT_TRUE(f[0]->b_intra_cost_done);
    EXPECT_EQ(f[1]->b_aq_pending, 1);
    EXPECT_TRUE(zelk::prep_pool_submit(pool, f[1]));
    EXPECT_TRUE(zelk::prep_pool_wait(pool, f[1]));
    EXPECT_EQ(f[1]->b_aq_pending, 0);
    zelk::prep_pool_destroy(pool);
    for (zelk_frame *fr : f)
        zelk::frame_release_unused(h, fr);
    zelk::analysis_cost_tables_free(h);
}

INSTANTIATE_TEST_SUITE_P(Cases, CostJobs, ::testing::Combine(::testing::ValuesIn(jobs_cases), ::testing::Values(1, 3, 8)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_w" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
