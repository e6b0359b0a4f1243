// Trellis quantisation of 4x4, DC and 8x8 blocks, CABAC and CAVLC.
#include "analysis/trellis.h"

#include <cstdlib>
#include <cstring>

#include "analysis/cabac_size.h"
#include "analysis/cavlc_size.h"
#include "common/common.h"
#include "macroblock/cabac_writer.h"
#include "macroblock/cavlc.h"

namespace zelk {

// Chooses quantised levels by weighing coefficient error against coded bits. Each trellis_quantize
// function describes its block in a problem, then hands it to trellis_cabac, which searches paths
// over eight context states, or to trellis_cavlc, which improves an initial rounding one
// coefficient at a time. Levels replace the coefficients in dct, and the result says whether any
// is nonzero. The coder's CABAC contexts are read but not changed, while the CAVLC search borrows
// the bit counter of the output stream and leaves it at 0.
const uint16_t dct_psy_weights_4x4[16] = {453, 286, 453, 286, 286, 181, 286, 181,
                                          453, 286, 453, 286, 286, 181, 286, 181};

namespace {

constexpr int psy_b[4] = {256, 241, 324, 241};
// Each weight is the product of a row and a column factor, divided by 256 with rounding; both
// factors repeat every four positions. Index 0 gives 256 * 256 / 256 = 256, and index 9 gives 241
// * 241 / 256, rounded to 227.
constexpr std::array<uint16_t, 64> psy8 = [] {
    std::array<uint16_t, 64> t{};
    for (int k = 0; k < 64; k++)
        t[k] = (uint16_t)((psy_b[(k >> 3) & 3] * psy_b[k & 7 & 3] + 128) / 256);
    return t;
}();

}  // namespace

const uint16_t dct_psy_weights_8x8[64] = {
#define P(k) psy8[k]
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10), P(11), P(12),
    P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25),
    P(26), P(27), P(28), P(29), P(30), P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38),
    P(39), P(40), P(41), P(42), P(43), P(44), P(45), P(46), P(47), P(48), P(49), P(50), P(51),
    P(52), P(53), P(54), P(55), P(56), P(57), P(58), P(59), P(60), P(61), P(62), P(63),
#undef P
};

namespace {

// Marks a state that no path has reached; real scores must stay below it.
constexpr int64_t EMPTY_SCORE = int64_t{1} << 50;
// A state sums up the levels coded so far, from high positions to low: 0 for none, 1 to 3 for one,
// two, or three and more levels of 1, and 4 to 7 for one to four and more levels above 1. This
// table gives the context of the first level bin, the next one that of the remaining prefix bins.
constexpr uint8_t state_first[8] = {1, 2, 3, 4, 0, 0, 0, 0};
constexpr uint8_t state_rest[8] = {5, 5, 5, 5, 6, 7, 8, 9};
// Next state after a level of 1; state_more is the same for a larger level. Levels 1, 1, 3 lead
// from state 0 through 1 and 2 to 4.
constexpr uint8_t state_one[8] = {1, 2, 3, 3, 4, 5, 6, 7};
constexpr uint8_t state_more[8] = {4, 4, 4, 4, 5, 6, 7, 7};
// Our chroma DC array holds D0..D3; the block codes D0, D2, D1, D3.
constexpr uint8_t chroma_dc_scan[4] = {0, 2, 1, 3};

// One surviving path. It carries its own copy of the ten level contexts, because these adapt to
// the levels chosen and so differ between paths.
struct trellis_path {
    int64_t score;
    int32_t level_link;
    uint8_t ctx[10];
};

// A node of the lists that record chosen levels. Paths with a common history share nodes, and
// index 0 ends a list.
struct level_link {
    uint16_t abs_level;
    uint16_t next;
};

// One block's problem: coefficients, scan, tables and the coder's contexts.
struct problem {
    // Unquantised coefficients on entry, levels on a nonzero result.
    int16_t *dct;
    const uint8_t *scan;
    const uint16_t *mf;       // per coefficient index, or one value for DC (mf_dc)
    const int32_t *unquant;
    const int32_t *weights;   // per scan position, or null for DC (256)
    int mf_dc, unquant_dc;
    bool dc;
    int n;                    // positions in the block (16, 4 or 64)
    int first;                // 1 for AC categories
    int final_pos;            // last position of the block
    int lambda;
    int cat;
    // Psy.
    const int16_t *source;    // source transform, or null
    const uint16_t *psy_weights;
    int psy;
    // Prices a block whose only level is the DC by its rounded reconstruction.
    bool dc_only_rule;
    // Contexts (CABAC).
    int sig_base, last_base, level_base;
    // Context offsets by scan position, or null to use the distance from first.
    const uint8_t *sig_inc, *last_inc;
};

inline int mf_at(const problem &p, int k) { return p.dc ? p.mf_dc : p.mf[k]; }
inline int unquant_at(const problem &p, int k) { return p.dc ? p.unquant_dc : p.unquant[k]; }
inline int64_t weight_at(const problem &p, int i) { return p.weights ? p.weights[i] : 256; }

// Last coded position, or -1.
int last_position(const problem &p) {
    for (int i = p.final_pos; i >= p.first; i--) {
        const int k = p.scan[i];
        // A coefficient counts if it rounds to a nonzero level, which takes about half of 65536.
        // The unsigned comparison tests both signs at once: with a multiplier of 13107,
        // coefficient 2 gives 26214 and is skipped, 3 gives 39321 and is coded.
        const int32_t x = p.dct[k] * mf_at(p, k);
        if ((uint32_t)(x + 32767) > 65535)
            return i;
    }
    return -1;
}

// Length of an Exp-Golomb code. Beyond the table, dropping 8 bits of v + 1 shortens the code by
// 16: for v = 300, 301 >> 8 is 1, whose code has 1 bit, so the length is 17.
int ue_bits(int v) { return v + 1 <= 255 ? ue_size_table[v + 1] : ue_size_table[(v + 1) >> 8] + 16; }

// Weighted squared error for reconstructed magnitude r. The source minus the original coefficient
// is the prediction, so the psy term takes the magnitude of the final coefficient and lowers the
// cost as more of it survives. The result can therefore be negative. The first scan position has
// no psy term.
int64_t distortion(const problem &p, int i, int k, int abs_c, int sign, int r) {
    const int64_t d = abs_c - r;
    int64_t dist = d * d * weight_at(p, i);
    if (p.source && i > 0)
        dist -= (int64_t)p.psy_weights[k] * p.psy * std::abs(p.source[k] - sign * abs_c + sign * r);
    return dist;
}

int trellis_cabac(zelk_encoder *h, const problem &p, int last) {
    const uint8_t *state = h->cabac.state;
    int abs_c[64], sign[64];
    for (int i = last; i >= p.first; i--) {
        const int c = p.dct[p.scan[i]];
        abs_c[i] = std::abs(c);
        sign[i] = c < 0 ? -1 : 1;
    }
    trellis_path paths[2][8];
    trellis_path *cur = paths[0], *next = paths[1];
    for (int s = 0; s < 8; s++) {
        cur[s].score = EMPTY_SCORE;
        cur[s].level_link = 0;
    }
    // Only the state with nothing coded is live at the start.
    cur[0].score = 0;
    memcpy(cur[0].ctx, state + p.level_base, 10);
    // A position adds at most 16 nodes, two levels from eight states, and the first one at most 2,
    // since one state is live. For 64 positions that makes 1 + 2 + 63 * 16 = 1011, within the
    // array.
    level_link chain[1024];
    chain[0] = {0, 0};
    int links = 1;
    const uint64_t lambda = (uint64_t)p.lambda;

    for (int i = last; i >= p.first; i--) {
        const int k = p.scan[i];
        const int q = (int)(((int64_t)abs_c[i] * mf_at(p, k) + 32768) >> 16);
        // The final position codes no significance or last flag (and has no 8x8 increment).
        const int at = i < p.final_pos ? i : p.final_pos - 1;
        const int sig_ctx = p.sig_base + (p.sig_inc ? p.sig_inc[at] : at - p.first);
        const int last_ctx = p.last_base + (p.last_inc ? p.last_inc[at] : at - p.first);
        // Level 0 is the sole choice here, so its distortion is the same on every path and is left
        // out. State 0 pays nothing, because zeros above the last coded level are not signalled
        // one by one.
        if (q == 0) {
            const int64_t cost = (int64_t)((cabac_bit_cost[state[sig_ctx] ^ 0] * lambda) >> 4);
            for (int s = 1; s < 8; s++) {
                if (cur[s].score == EMPTY_SCORE)
                    continue;
                chain[links] = {0, (uint16_t)cur[s].level_link};
                cur[s].level_link = links++;
                cur[s].score += cost;
            }
            continue;
        }
        for (int s = 0; s < 8; s++) {
            next[s].score = EMPTY_SCORE;
            next[s].level_link = 0;
        }
        // These stay 0 at the final position, where both flags are implied.
        int sig0 = 0, sig1 = 0, last0 = 0, last1 = 0;
        if (i < p.final_pos) {
            sig0 = cabac_bit_cost[state[sig_ctx] ^ 0];
            sig1 = cabac_bit_cost[state[sig_ctx] ^ 1];
            last0 = cabac_bit_cost[state[last_ctx] ^ 0];
            last1 = cabac_bit_cost[state[last_ctx] ^ 1];
        }
        // Tries the nearest level and the one below it; a larger level would cost more bits for
        // more error.
        for (int a = q; a >= q - 1 && a >= 0; a--) {
            const int r = (int)(((int64_t)a * unquant_at(p, k) + 128) >> 8);
            const int64_t dist = distortion(p, i, k, abs_c[i], sign[i], r);
            int64_t dist_dc_only = dist;
            if (p.dc_only_rule && i == 0) {
                // The DC is rounded to a multiple of 16 before the error is taken: a
                // reconstruction of 25 counts as 32, one of 20 as 16. This applies to paths
                // arriving in state 0, which have no other level.
                const int64_t e = sign[i] * abs_c[i] - ((r * sign[i] + 8) & ~15);
                dist_dc_only = e * e * weight_at(p, 0);
            }
            for (int j = 0; j < 8; j++) {
                if (cur[j].score == EMPTY_SCORE)
                    continue;
                trellis_path t = cur[j];
                uint32_t bits = 0;
                int ns = j;
                // A zero in state 0 lies above the last level and costs no bits.
                if (a > 0 || j > 0)
                    bits = a > 0 ? sig1 : sig0;
                if (a > 0) {
                    // The search runs downward, so the first nonzero level on a path is the last
                    // in coding order and pays for a set last flag.
                    bits += j == 0 ? last1 : last0;
                    // The prefix codes the level minus 1, up to 14. From level 15 an Exp-Golomb
                    // suffix for a - 15 follows.
                    const int pfx = a - 1 < 14 ? a - 1 : 14;
                    const int b0 = pfx > 0;
                    uint8_t &tf = t.ctx[state_first[j]];
                    bits += cabac_bit_cost[tf ^ b0];
                    tf = cabac_transitions[tf][b0];
                    if (pfx > 0) {
                        uint8_t &g = t.ctx[state_rest[j]];
                        bits += cabac_level_prefix_cost[pfx][g];
                        g = cabac_level_prefix_state[pfx][g];
                        if (a >= 15)
                            bits += 256 * ue_bits(a - 15);
                        ns = state_more[j];
                    } else {
                        // 256 units are one whole bit, here the sign.
                        bits += 256;
                        ns = state_one[j];
                    }
                }
                t.score += (int64_t)(((uint64_t)bits * lambda) >> 4);
                t.score += j == 0 ? dist_dc_only : dist;
                // Keeps the cheapest path into each state. A node is made only for a path that
                // gets in, and a tie keeps the one found first.
                if (t.score < next[ns].score) {
                    chain[links] = {(uint16_t)a, (uint16_t)t.level_link};
                    t.level_link = links++;
                    next[ns] = t;
                }
            }
        }
        trellis_path *swap = cur;
        cur = next;
        next = swap;
    }

    int best = 0;
    for (int s = 1; s < 8; s++)
        if (cur[s].score < cur[best].score)
            best = s;
    // State 0 means that all levels are zero. The return comes before any write, so dct still
    // holds its coefficients.
    if (best == 0)
        return 0;
    int i = p.first;
    // The newest node belongs to the lowest position, so the list runs upward from p.first. State
    // 0 adds no nodes where q is 0, so a list may end early, but what is missing there is zeros
    // above the last level, and the fill below writes them. The sign is read from the coefficient
    // before it is overwritten.
    for (int l = cur[best].level_link; l; l = chain[l].next, i++) {
        const int k = p.scan[i];
        p.dct[k] = (int16_t)(chain[l].abs_level * (p.dct[k] < 0 ? -1 : 1));
        if (!chain[l].next) {
            i++;
            break;
        }
    }
    for (; i < p.n; i++)
        p.dct[p.scan[i]] = 0;
    return 1;
}

// CAVLC: greedy rounding changes priced with the block-size function. The positions are
// positions[0..count) of the block (one sub-block of an 8x8 block, or the whole block).
int trellis_cavlc(zelk_encoder *h, const problem &p, const uint8_t *positions, int count, int first, int cat,
                  int nc_class) {
    int last = -1;
    for (int i = count - 1; i >= first; i--) {
        const int k = p.scan[positions[i]];
        const int32_t x = p.dct[k] * mf_at(p, k);
        if ((uint32_t)(x + 32767) > 65535) {
            last = i;
            break;
        }
    }
    if (last < 0)
        return -1;
    int16_t value[16] = {}, hi[16], lo[16];
    int64_t delta[16] = {};
    uint32_t mask = 0;
    for (int i = first; i <= last; i++) {
        const int pos = positions[i];
        const int k = p.scan[pos];
        const int c = p.dct[k];
        const int abs_c = std::abs(c), sign = c < 0 ? -1 : 1;
        const int64_t x = (int64_t)abs_c * mf_at(p, k);
        const int n = (int)((x + 32768) >> 16);
        hi[i] = lo[i] = value[i] = (int16_t)(sign * n);
        if (n > 0) {
            // Rounds with an offset of 1/4 instead of 1/2 to pick the starting level. A ratio of
            // 2.6 has n = 3 but dz = 2 and starts at lo; 2.8 gives 3 for both and starts at hi.
            // The search may later switch to the other.
            const int dz = (int)((x + 16384) >> 16);
            const int r1 = (int)(((int64_t)n * unquant_at(p, k) + 128) >> 8);
            const int r0 = (int)(((int64_t)(n - 1) * unquant_at(p, k) + 128) >> 8);
            delta[i] = ((int64_t)(abs_c - r0) * (abs_c - r0) - (int64_t)(abs_c - r1) * (abs_c - r1)) * weight_at(p, pos);
            if (p.source && pos > 0) {
                const int pr = p.source[k] - c;
                delta[i] += (int64_t)(std::abs(pr + sign * r0) - std::abs(pr + sign * r1)) * p.psy * p.psy_weights[k];
            }
            lo[i] = (int16_t)(sign * (n - 1));
            value[i] = dz == n ? hi[i] : lo[i];
        }
        if (value[i])
            mask |= 1u << i;
    }
    // Matches the CABAC scale: there a bit is 256 units, and 256 * lambda >> 4 is 16 * lambda.
    const int64_t scale = (int64_t)p.lambda * 16;
    // Bits of a candidate block. An empty block needs only its coefficient token, and the size
    // coder is not called for it.
    auto bits_of = [&](const int16_t *v, uint32_t m) {
        h->out.bs.i_bits_counted = 0;
        if (!m)
            return (int64_t)cavlc_coeff_token_zero[nc_class].length;
        cavlc_residual_size(h, cat, v + first, nc_class);
        return (int64_t)h->out.bs.i_bits_counted;
    };
    int64_t score = bits_of(value, mask) * scale;
    for (;;) {
        int64_t best = score;
        int best_i = -1;
        for (int i = first; i <= last; i++) {
            // Zero means that there is no second level to try, or that the coefficient has already
            // been switched.
            if (!delta[i])
                continue;
            // Going up to hi takes delta off the cost, going down to lo adds it. If lowering a
            // level adds 500 but saves 3 bits at a scale of 200, the trial is 100 better.
            const bool up = value[i] == lo[i];
            const int16_t saved = value[i];
            value[i] = up ? hi[i] : lo[i];
            const uint32_t m = value[i] ? mask | 1u << i : mask & ~(1u << i);
            const int64_t trial = bits_of(value, m) * scale + (up ? -delta[i] : delta[i]);
            value[i] = saved;
            if (trial < best) {
                best = trial;
                best_i = i;
            }
        }
        if (best_i < 0)
            break;
        value[best_i] = value[best_i] == lo[best_i] ? hi[best_i] : lo[best_i];
        mask = value[best_i] ? mask | 1u << best_i : mask & ~(1u << best_i);
        // The score restarts from the bits alone, so later deltas are relative to the current
        // levels. Clearing the delta allows one switch per coefficient, which bounds the loop.
        score = bits_of(value, mask) * scale;
        delta[best_i] = 0;
    }
    h->out.bs.i_bits_counted = 0;
    if (!mask)
        return 0;
    for (int i = first; i < count; i++)
        p.dct[p.scan[positions[i]]] = i <= last ? value[i] : 0;
    return 1;
}

// The neighbours are the left entry and the one above, since the cache has 8 entries per row.
int nc_class_of(zelk_encoder *h, int block) {
    const uint8_t *nnz = h->mb.cache.nonzero_counts;
    const int p = block_cache_index[block];
    return cavlc_nc_class[cavlc_nc(nnz[p - 1], nnz[p - 8])];
}

// Blocks other than 8x8 leave the offset tables null, and trellis_cabac then uses the position
// itself.
void setup_contexts(zelk_encoder *h, problem &p, int cat) {
    const int field = h->mb.b_interlaced;
    p.sig_base = cabac_significant_base[field][cat];
    p.last_base = cabac_last_base[field][cat];
    p.level_base = cabac_level_base[cat];
    p.sig_inc = p.last_inc = nullptr;
    if (cat == ZELK_BLOCK_CAT_LUMA_8X8) {
        p.sig_inc = cabac_significant_8x8_offsets(field);
        p.last_inc = cabac_last_8x8_offsets();
    }
}

// Position list for blocks that are coded whole.
constexpr uint8_t identity16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

// Quantises one 4x4 block in place, clearing dct when the result is 0. block selects the source
// transform for the psy term and, with CAVLC, the neighbours.
int trellis_quantize_4x4(zelk_encoder *h, int16_t dct[16], int list, int qp, int category, int intra, int chroma,
                         int block) {
    const int field = h->mb.b_interlaced;
    problem p{};
    p.dct = dct;
    p.scan = scan_order_4x4[field].data();
    p.mf = h->quant_mf[list] + 16 * qp;
    p.unquant = h->unquant_mf[list] + 16 * qp;
    p.weights = dct_weights_scan_4x4[field];
    p.n = 16;
    // Any category other than LUMA_4X4 is treated as AC: scan position 0 is neither read nor
    // priced.
    p.first = category == ZELK_BLOCK_CAT_LUMA_4X4 ? 0 : 1;
    p.final_pos = 15;
    p.lambda = h->mb.trellis_lambda2[chroma ? 1 : 0][intra ? 1 : 0];
    p.cat = category;
    if (h->mb.i_psy_trellis && category != ZELK_BLOCK_CAT_CHROMA_AC) {
        p.source = h->mb.fenc_dct4x4[block];
        p.psy_weights = dct_psy_weights_4x4;
        p.psy = h->mb.i_psy_trellis;
    }
    p.dc_only_rule = true;
    int nz;
    if (h->param.b_cabac) {
        setup_contexts(h, p, category);
        const int last = last_position(p);
        nz = last < 0 ? 0 : trellis_cabac(h, p, last);
    } else {
        nz = trellis_cavlc(h, p, identity16, 16, p.first, category, nc_class_of(h, block));
        nz = nz < 0 ? 0 : nz;
    }
    if (!nz)
        memset(dct, 0, 16 * sizeof(int16_t));
    return nz;
}

// Unlike the 4x4 function, leaves dct unquantised when it returns 0, so the caller has to go by
// the result.
int trellis_quantize_dc(zelk_encoder *h, int16_t dct[], int list, int qp, int category, int intra, int chroma) {
    const int field = h->mb.b_interlaced;
    const bool luma = category == ZELK_BLOCK_CAT_LUMA_DC;
    problem p{};
    p.dct = dct;
    p.scan = luma ? scan_order_4x4[field].data() : chroma_dc_scan;
    p.dc = true;
    // DC levels use a step twice as large: half the multiplier going in, double the factor coming
    // back. One value serves all positions, and the weight is the constant 256.
    p.mf_dc = h->quant_mf[list][16 * qp] >> 1;
    p.unquant_dc = 2 * h->unquant_mf[list][16 * qp];
    p.n = luma ? 16 : 4;
    p.final_pos = p.n - 1;
    p.lambda = h->mb.trellis_lambda2[chroma ? 1 : 0][intra ? 1 : 0];
    p.cat = category;
    if (h->param.b_cabac) {
        setup_contexts(h, p, category);
        const int last = last_position(p);
        return last < 0 ? 0 : trellis_cabac(h, p, last);
    }
    const int cls = luma ? nc_class_of(h, 0) : CAVLC_CLASS_CHROMA_DC;
    const int nz = trellis_cavlc(h, p, identity16, p.n, 0, category, cls);
    return nz < 0 ? 0 : nz;
}

// With CABAC a result of 0 leaves dct as it was; with CAVLC, empty sub-blocks are cleared and the
// four nonzero_counts entries are written.
int trellis_quantize_8x8(zelk_encoder *h, int16_t dct[64], int list, int qp, int intra, int block) {
    const int field = h->mb.b_interlaced;
    problem p{};
    p.dct = dct;
    p.scan = scan_order_8x8[field].data();
    p.mf = h->quant_mf[list] + 64 * qp;
    p.unquant = h->unquant_mf[list] + 64 * qp;
    p.weights = dct_weights_scan_8x8[field];
    p.n = 64;
    p.final_pos = 63;
    p.lambda = h->mb.trellis_lambda2[0][intra ? 1 : 0];
    p.cat = ZELK_BLOCK_CAT_LUMA_8X8;
    if (h->mb.i_psy_trellis) {
        p.source = h->mb.fenc_dct8x8[block];
        p.psy_weights = dct_psy_weights_8x8;
        p.psy = h->mb.i_psy_trellis;
    }
    p.dc_only_rule = true;
    if (h->param.b_cabac) {
        setup_contexts(h, p, ZELK_BLOCK_CAT_LUMA_8X8);
        const int last = last_position(p);
        return last < 0 ? 0 : trellis_cabac(h, p, last);
    }
    int any = 0;
    for (int k = 0; k < 4; k++) {
        uint8_t positions[16];
        // CAVLC codes the block as four interleaved sub-blocks: k = 1 takes scan positions 1, 5, 9
        // up to 61.
        for (int i = 0; i < 16; i++)
            positions[i] = (uint8_t)(k + 4 * i);
        int nz = trellis_cavlc(h, p, positions, 16, 0, ZELK_BLOCK_CAT_LUMA_4X4, nc_class_of(h, 4 * block + k));
        if (nz <= 0) {
            for (int i = 0; i < 16; i++)
                dct[p.scan[positions[i]]] = 0;
            nz = 0;
        }
        // Stored before the next sub-block is handled, because its neighbour lookup may read this
        // entry. The value is a 0 or 1 flag, not a count.
        h->mb.cache.nonzero_counts[block_cache_index[4 * block + k]] = (uint8_t)nz;
        any |= nz;
    }
    return any;
}

}  // namespace zelk
