// Vector costs: about 2 log2(|d| + 1) + 1 bits times lambda; reference costs: the bits of
// the index at each list size.
#include "analysis/cost_tables.h"

#include <pthread.h>

#include <cmath>

#include "analysis/motion_search.h"

namespace zelk {

// Turns a QP into lambda and prepares, per lambda, the prices of vectors and reference indices, so
// that searches only look them up. Vector rows belong to one encoder and are stored by a pointer
// to their middle, which lets signed differences index them directly. Full-pel rows are sampled
// from the vector row and so need it built first. The reference table is shared by the process and
// written under a mutex.
const uint16_t qp_lambda[64] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  //  0..15
    2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  // 16..31
    10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, // 32..47
    64, 72, 81, 91, 102, 114, 128, 144, 161, 181, 203, 228, 256, 287, 323, 362,  // 48..63
};

int16_t ref_cost_table[COST_LAMBDA_COUNT][3][33];
static pthread_mutex_t cost_tables_mutex = PTHREAD_MUTEX_INITIALIZER;

// The four full-pel phases of lambda's vector row; those that exist are kept.
static int fullpel_rows_build(zelk_encoder *h, int lambda) {
    const uint16_t *cost = h->cost_mv[lambda];
    for (int j = 0; j < 4; j++) {
        if (h->cost_mv_fpel[lambda][j])
            continue;
        uint16_t *f = static_cast<uint16_t *>(mem_alloc((2 * COST_FPEL_RANGE + 1) * sizeof(uint16_t)));
        if (!f)
            return -1;
        h->cost_mv_fpel[lambda][j] = f + COST_FPEL_RANGE;
        // Entry k of phase j is the cost at 4 * k + j: k = -3, j = 2 reads cost[-10]. Over the
        // loop the index stays within -16384..16383.
        for (int k = -COST_FPEL_RANGE; k < COST_FPEL_RANGE; k++)
            h->cost_mv_fpel[lambda][j][k] = cost[4 * k + j];
        // The end entry, which a window rounded up at the range's edge may read.
        h->cost_mv_fpel[lambda][j][COST_FPEL_RANGE] = cost[COST_MV_RANGE];
    }
    return 0;
}

int analysis_cost_tables_init(zelk_encoder *h, int qp) {
    ZELK_CHECK(qp >= 0 && qp <= 51);
    const int lambda = qp_lambda[qp];
    // Several QPs share a lambda (QP 0 to 15 all give 1), so an existing row ends the call here.
    if (h->cost_mv[lambda])
        return 0;
    uint16_t *row = static_cast<uint16_t *>(mem_alloc((2 * COST_MV_RANGE + 1) * sizeof(uint16_t)));
    if (!row)
        return -1;
    h->cost_mv[lambda] = row + COST_MV_RANGE;
    uint16_t *cost = h->cost_mv[lambda];
    for (int i = 0; i <= COST_MV_RANGE; i++) {
        // At lambda 4, i = 3 gives 2 * 2 + 0.718 + 1 = 5.718 bits, times 4 plus 0.5 is 23.37,
        // stored as 23; i = 0 gives 3.
        float v = 2.0f * std::log2(static_cast<float>(i + 1)) + 0.718f + (i > 0 ? 1.0f : 0.0f);
        v = v * static_cast<float>(lambda) + 0.5f;
        const uint16_t c = static_cast<uint16_t>(static_cast<int>(v));
        cost[i] = c;
        cost[-i] = c;
    }

    pthread_mutex_lock(&cost_tables_mutex);
    for (int j = 0; j < 3; j++)
        for (int k = 0; k <= 32; k++) {
            int v = 0;
            // A single reference needs no index and costs 0, and with two the index is one bit.
            if (j == 1)
                v = lambda;
            else if (j == 2)
                v = lambda * ue_size_table[k + 1];
            ref_cost_table[lambda][j][k] = static_cast<int16_t>(v);
        }
    pthread_mutex_unlock(&cost_tables_mutex);

    const int method = h->param.analyse.i_me_method;
    if ((method == ZELK_ME_ESA || method == ZELK_ME_TESA) && fullpel_rows_build(h, lambda) < 0)
        return -1;
    return 0;
}

int analysis_cost_tables_fullpel(zelk_encoder *h) {
    // Lambdas without a vector row are passed over, as there is nothing to sample.
    for (int lambda = 0; lambda < COST_LAMBDA_COUNT; lambda++)
        if (h->cost_mv[lambda] && fullpel_rows_build(h, lambda) < 0)
            return -1;
    return 0;
}

void analysis_cost_tables_free(zelk_encoder *h) {
    for (int i = 0; i < COST_LAMBDA_COUNT; i++) {
        // The offset is taken off again to get back the allocated address; clearing the pointers
        // makes a second call harmless.
        if (h->cost_mv[i])
            mem_free(h->cost_mv[i] - COST_MV_RANGE);
        h->cost_mv[i] = nullptr;
        for (int j = 0; j < 4; j++) {
            if (h->cost_mv_fpel[i][j])
                mem_free(h->cost_mv_fpel[i][j] - COST_FPEL_RANGE);
            h->cost_mv_fpel[i][j] = nullptr;
        }
    }
}

}  // namespace zelk
