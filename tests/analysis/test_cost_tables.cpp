// Vector and reference cost tables: values at lambda 1, symmetry, the full-pel phases, the
// reference-index bits, rebuild skipping and allocation failure.
#include <gtest/gtest.h>

#include <cmath>

#include "search_context.h"

namespace {

using namespace search_test;

// Bits of ue(k): 2 floor(log2(k + 1)) + 1.
int ue_bits(int k) {
    int n = 0;
    while ((k + 1) >> (n + 1))
        n++;
    return 2 * n + 1;
}

TEST(CostTables, LambdaOneValues) {
    Context c(ZELK_ME_HEX, 7, 12);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);
    ASSERT_EQ(qp_lambda[12], 1);
    const uint16_t *cost = c.h->cost_mv[1];
    ASSERT_NE(cost, nullptr);
    EXPECT_EQ(cost[0], 1);
    EXPECT_EQ(cost[1], 4);
    EXPECT_EQ(cost[-1], 4);
    EXPECT_EQ(cost[2013], 24);
    EXPECT_EQ(cost[-2013], 24);
}

TEST(CostTables, LambdaByQp) {
    // max(1, round(2^((qp - 12) / 6))) at the points the mode decision relies on.
    const int qps[][2] = {{0, 1}, {15, 1}, {16, 2}, {18, 2}, {24, 4}, {30, 8}, {36, 16}, {51, 91}};
    for (const auto &q : qps)
        EXPECT_EQ(qp_lambda[q[0]], q[1]) << "qp " << q[0];
    for (int qp = 0; qp < 64; qp++) {
        const int expect = std::max(1, static_cast<int>(std::floor(std::pow(2.0, (qp - 12) / 6.0) + 0.5)));
        EXPECT_EQ(qp_lambda[qp], expect) << "qp " << qp;
    }
}

TEST(CostTables, RowsSymmetricMonotoneAndPhased) {
    Context c(ZELK_ME_ESA, 7, 30);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 30), 0);
    const int lambda = qp_lambda[30];
    const uint16_t *cost = c.h->cost_mv[lambda];
    ASSERT_NE(cost, nullptr);
    for (int i = 1; i <= COST_MV_RANGE; i++) {
        ASSERT_EQ(cost[i], cost[-i]) << i;
        ASSERT_GE(cost[i], cost[i - 1]) << i;
    }
    // Roughly lambda times the bits of a signed Exp-Golomb code of the difference.
    for (int i : {1, 7, 100, 4000, 16384}) {
        const double bits = 2 * std::log2(i + 1.0) + 1.718;
        EXPECT_NEAR(cost[i], lambda * bits, 1.0) << i;
    }
    for (int j = 0; j < 4; j++) {
        const uint16_t *f = c.h->cost_mv_fpel[lambda][j];
        ASSERT_NE(f, nullptr) << j;
        for (int k = -COST_FPEL_RANGE; k < COST_FPEL_RANGE; k++)
            ASSERT_EQ(f[k], cost[4 * k + j]) << j << " " << k;
        EXPECT_EQ(f[COST_FPEL_RANGE], cost[COST_MV_RANGE]) << j;  // defined even at the end
    }
}

TEST(CostTables, ReferenceCostsByListSize) {
    Context c(ZELK_ME_DIA, 7, 40);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 40), 0);
    const int lambda = qp_lambda[40];
    for (int k = 0; k <= 32; k++) {
        EXPECT_EQ(ref_cost_table[lambda][0][k], 0) << k;
        EXPECT_EQ(ref_cost_table[lambda][1][k], lambda) << k;
        EXPECT_EQ(ref_cost_table[lambda][2][k], lambda * ue_bits(k)) << k;
    }
}

TEST(CostTables, SameLambdaBuildsOnceAndNonExhaustiveHasNoFullPelRows) {
    Context c(ZELK_ME_UMH, 7, 12);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 13), 0);
    const uint16_t *first = c.h->cost_mv[1];
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(analysis_cost_tables_init(c.h.get(), 12), 0);  // lambda 1 again
    EXPECT_EQ(c.h->cost_mv[1], first);
    for (int l = 0; l < COST_LAMBDA_COUNT; l++)
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(c.h->cost_mv_fpel[l][j], nullptr);
    for (int l = 0; l < COST_LAMBDA_COUNT; l++)
        if (l != 1) {
            EXPECT_EQ(c.h->cost_mv[l], nullptr) << l;
        }
}

TEST(CostTables, AllocationFailureReturnsErrorAndFreesCleanly) {
    // One vector row and four full-pel rows: fail at each of the five allocations.
    for (int n = 0; n < 5; n++) {
        Context c(ZELK_ME_TESA, 7, 24);
        mem_fail_after(n);
        const int r = analysis_cost_tables_init(c.h.get(), 24);
        mem_fail_after(-1);
        EXPECT_EQ(r, -1) << n;
        if (n == 0) {
            EXPECT_EQ(c.h->cost_mv[qp_lambda[24]], nullptr);
        }
        // The destructor frees the partial build; the sanitizer build checks for leaks.
    }
    Context c(ZELK_ME_TESA, 7, 24);
    mem_fail_after(5);
    EXPECT_EQ(analysis_cost_tables_init(c.h.get(), 24), 0);
    mem_fail_after(-1);
    analysis_cost_tables_free(c.h.get());
    for (int l = 0; l < COST_LAMBDA_COUNT; l++) {
        EXPECT_EQ(c.h->cost_mv[l], nullptr);
        for (int j = 0; j < 4; j++)
            EXPECT_EQ(c.h->cost_mv_fpel[l][j], nullptr);
    }
}

TEST(CostTables, FullPelRowsBuiltLaterForEveryLambda) {
    // Tables built for a non-exhaustive method, then the method changes: the full-pel rows
    // of every present lambda are added; a failed phase is retried on the next call.
    Context c(ZELK_ME_HEX, 7, 12);
    for (int qp : {12, 30, 51})
        ASSERT_EQ(analysis_cost_tables_init(c.h.get(), qp), 0);
    mem_fail_after(2);
    EXPECT_EQ(analysis_cost_tables_fullpel(c.h.get()), -1);
    mem_fail_after(-1);
    EXPECT_EQ(analysis_cost_tables_fullpel(c.h.get()), 0);
    for (int l = 0; l < COST_LAMBDA_COUNT; l++)
        for (int j = 0; j < 4; j++) {
            ASSERT_EQ(c.h->cost_mv_fpel[l][j] != nullptr, c.h->cost_mv[l] != nullptr) << l << " " << j;
            if (c.h->cost_mv_fpel[l][j]) {
                for (int k = -COST_FPEL_RANGE; k < COST_FPEL_RANGE; k += 97)
                    ASSERT_EQ(c.h->cost_mv_fpel[l][j][k], c.h->cost_mv[l][4 * k + j]);
            }
        }
}

}  // namespace
