// Estimates of the B 16x8 and 8x16 halves from the 8x8 results: an oracle from the
// definition on random records, and named cases (ties keep list 0; the kind bits of the
// estimated macroblock kind land on the second half).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "analysis/partitions.h"

using namespace zelk;

namespace {

// Bits of the two-half kinds by (first half list use, second half list use): L0, L1, BI.
const int kind_bits[3][3] = {{5, 7, 7}, {7, 5, 7}, {9, 9, 9}};

struct half_oracle {
    int cost;
    int use;  // 0 L0, 1 L1, 2 BI
};

half_oracle oracle_half(const zelk_analysis &a, int q, int q2) {
    auto mvref = [&](const zelk_analysis_list &g) {
        return (g.me8x8[q].i_cost_mv + g.me8x8[q].i_ref_cost + g.me8x8[q2].i_cost_mv + g.me8x8[q2].i_ref_cost + 1) / 2;
    };
    const int c[3] = {a.i_distortion8x8[0][q] + a.i_distortion8x8[0][q2] + mvref(a.l0),
                      a.i_distortion8x8[1][q] + a.i_distortion8x8[1][q2] + mvref(a.l1),
                      a.i_distortion8x8[2][q] + a.i_distortion8x8[2][q2] + mvref(a.l0) + mvref(a.l1)};
    half_oracle best{c[0], 0};
    for (int k = 1; k < 3; k++)
        if (c[k] < best.cost)
            best = {c[k], k};
    return best;
}

void random_record(zelk_analysis &a, std::mt19937 &rng) {
    memset(&a, 0, sizeof(a));
    a.i_lambda = 1 + rng() % 20;
    for (int l = 0; l < 3; l++)
        for (int q = 0; q < 4; q++)
            a.i_distortion8x8[l][q] = rng() % 3000;
    for (zelk_analysis_list *g : {&a.l0, &a.l1})
        for (int q = 0; q < 4; q++) {
            g->me8x8[q].i_cost_mv = rng() % 200;
            g->me8x8[q].i_ref_cost = rng() % 3 ? 0 : rng() % 40;
        }
}

TEST(b_estimates, halves_match_the_definition_on_random_records) {
    std::mt19937 rng(7);
    auto a = std::make_unique<zelk_analysis>();
    for (int trial = 0; trial < 2000; trial++) {
        random_record(*a, rng);
        for (bool vertical : {false, true}) {
            const int q[2][2] = {{vertical ? 0 : 0, vertical ? 2 : 1}, {vertical ? 1 : 2, vertical ? 3 : 3}};
            const half_oracle h0 = oracle_half(*a, q[0][0], q[0][1]), h1 = oracle_half(*a, q[1][0], q[1][1]);
            const int second = h1.cost + a->i_lambda * kind_bits[h0.use][h1.use];
            const int total = b_estimate_total(a.get(), vertical);
            const int32_t *est = vertical ? a->i_estimate8x16 : a->i_estimate16x8;
            ASSERT_EQ(est[0], h0.cost);
            ASSERT_EQ(est[1], second);
            ASSERT_EQ(total, h0.cost + second);
        }
    }
}

TEST(b_estimates, named_cases) {
    auto a = std::make_unique<zelk_analysis>();
    memset(a.get(), 0, sizeof(*a));
    a->i_lambda = 10;
    // Equal costs everywhere: both halves L0, kind B_L0_L0 (5 bits).
    for (int l = 0; l < 3; l++)
        for (int q = 0; q < 4; q++)
            a->i_distortion8x8[l][q] = l == 2 ? 0 : 100;
    for (int q = 0; q < 4; q++) {
        a->l0.me8x8[q].i_cost_mv = 100;
        a->l1.me8x8[q].i_cost_mv = 100;
    }
    // BI costs 0 + 100 + 100 = 200 against L0 200 + 100 = 300: BI wins each half (B_BI_BI, 9 bits).
    EXPECT_EQ(b_estimate_total(a.get(), false), 200 + 200 + 10 * 9);
    // A tie of L0, L1 and BI keeps L0: BI distortion 100 per half.
    for (int q = 0; q < 4; q++)
        a->i_distortion8x8[2][q] = 50;
    EXPECT_EQ(b_estimate_total(a.get(), false), 300 + 300 + 10 * 5);
    // The lower half L1 only (its list-1 distortion smaller): B_L0_L1, 7 bits.
    a->i_distortion8x8[1][2] = a->i_distortion8x8[1][3] = 0;
    EXPECT_EQ(b_estimate_total(a.get(), false), 300 + 100 + 10 * 7);
    EXPECT_EQ(a->i_estimate16x8[1], 100 + 70);
    // For 8x16 the halves are the columns, each holding one of the cheap quarters: both are
    // L1 at 100 + 100, kind B_L1_L1 (5 bits).
    EXPECT_EQ(b_estimate_total(a.get(), true), 200 + 200 + 10 * 5);
}

}  // namespace
