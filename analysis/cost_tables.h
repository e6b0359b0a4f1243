// Vector and reference-index cost tables of the motion search and mode decision.
#pragma once
#include <cstdint>

#include "common/common.h"

namespace zelk {

// Lambda of the mode metric by QP: max(1, round(2^((qp - 12) / 6))).
extern const uint16_t qp_lambda[64];

constexpr int COST_LAMBDA_COUNT = 92;
constexpr int COST_MV_RANGE = 16384;   // cost_mv rows cover -16384..16384
constexpr int COST_FPEL_RANGE = 4096;  // full-pel rows cover -4096..4095, plus an end entry

// Reference-index costs by lambda, list class (one, two, three or more active references)
// and index; shared by every encoder of the process.
extern int16_t ref_cost_table[COST_LAMBDA_COUNT][3][33];

// Builds the tables of qp's lambda: the vector cost row, the reference costs and, for the
// exhaustive methods, the four full-pel rows. 0, or -1 when an allocation fails (what was
// built stays for analysis_cost_tables_free).
int analysis_cost_tables_init(zelk_encoder *h, int qp);
// Builds the missing full-pel rows of every lambda with a vector row, for a switch to an
// exhaustive method after open. 0, or -1 when an allocation fails.
int analysis_cost_tables_fullpel(zelk_encoder *h);
// Releases every vector table of the context; safe after a partial build.
void analysis_cost_tables_free(zelk_encoder *h);

}  // namespace zelk
