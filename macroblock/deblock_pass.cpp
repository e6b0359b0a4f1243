// Deblocking pass.
#include "macroblock/deblock_pass.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"

namespace zelk {

namespace {

using strengths = uint8_t[2][4][4];

// Quantiser below or at which no inner edge changes.
int inner_qp_threshold(zelk_encoder *h) {
    // The alpha and beta tables are zero below index 16, so at this quantiser one threshold is
    // zero and nothing is filtered. Offsets of 0 give 15; an alpha offset of -2 gives 17. A
    // positive chroma offset lowers the result, as chroma then runs at a higher quantiser.
    return 15 - std::min(h->sh.i_alpha_c0_offset, h->sh.i_beta_offset) -
           std::max(0, h->param.analyse.i_chroma_qp_offset);
}

// A zero alpha or beta means that the edge is left alone; tc0 holds one bound for each quarter of
// the edge.
struct edge_filter {
    int alpha, beta;
    int8_t tc0[4];
};

// Thresholds of an edge at quantiser q with the segments' strengths bs (none for the strong
// filter); chroma bounds are tc0 + 1.
edge_filter edge_params(zelk_encoder *h, int q, const uint8_t *bs, bool chroma) {
    edge_filter f;
    // The sums are not clipped; DEBLOCK_TABLE_OFFSET moves them up so that a negative filter
    // offset can index the tables directly.
    const int a = q + h->sh.i_alpha_c0_offset + DEBLOCK_TABLE_OFFSET;
    const int b = q + h->sh.i_beta_offset + DEBLOCK_TABLE_OFFSET;
    f.alpha = deblock_alpha_table[a];
    f.beta = deblock_beta_table[b];
    for (int i = 0; i < 4; i++)
        f.tc0[i] = bs ? static_cast<int8_t>(deblock_tc0_table[a][bs[i]] + (chroma ? 1 : 0)) : 0;
    return f;
}

bool any_strength(const uint8_t *bs) {
    return bs[0] | bs[1] | bs[2] | bs[3];
}

void normal_edge(zelk_encoder *h, deblock_edge_fn fn, uint8_t *pix, int stride, int q, const uint8_t *bs,
                 bool chroma) {
    if (!any_strength(bs))
        return;
    edge_filter f = edge_params(h, q, bs, chroma);
    // Samples are filtered only where their differences are below both thresholds, so a zero
    // threshold rules out any change.
    if (f.alpha && f.beta)
        fn(pix, stride, f.alpha, f.beta, f.tc0);
}

void strong_edge(zelk_encoder *h, deblock_intra_fn fn, uint8_t *pix, int stride, int q) {
    edge_filter f = edge_params(h, q, nullptr, false);
    if (f.alpha && f.beta)
        fn(pix, stride, f.alpha, f.beta);
}

}  // namespace

// Filters the reconstructed frame in place, and top edges also alter lines of the macroblock
// above, so rows must be run from top to bottom. In mbaff one call covers both rows of a pair; a
// second call for the other row would filter them twice.
void deblock_mb_row(zelk_encoder *h, int mb_y) {
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    zelk_frame *fr = h->fdec;
    // In mbaff the doubled stride makes each macroblock cover every second line of its pair.
    const int l_stride = fr->i_stride[0] << mbaff;
    const int c_stride = fr->i_stride[1] << mbaff;
    const int q_thresh = inner_qp_threshold(h);
    const zelk_deblock_ops &ops = h->deblock_ops;
    const int first_y = mbaff ? (mb_y & ~1) : mb_y;

    for (int x = 0; x < h->mb.i_mb_width; x++) {
        for (int y = first_y; y <= first_y + mbaff; y++) {
            // Comes first because the macroblock index and the neighbours used below are read from
            // h->mb for this position.
            deblock_neighbour_flags(h, x, y);
            const int m = h->mb.i_mb_xy;
            uint8_t *luma = fr->plane[0] + 16 * y * fr->i_stride[0] + 16 * x;
            // Both chroma components share a plane, interleaved, so 8 chroma samples take 16 bytes
            // and the middle edge is 8 bytes in.
            uint8_t *chroma = fr->plane[1] + 8 * y * fr->i_stride[1] + 16 * x;
            if (mbaff && (y & 1)) {
                luma -= 15 * fr->i_stride[0];
                chroma -= 7 * fr->i_stride[1];
            }
            // Strengths are kept for two rows, chosen by row parity, so a row must be filtered
            // before the row two below it overwrites them.
            uint8_t(*bs)[4][4] = h->deblock_strength_rows[y & 1][x];
            const int q = h->mb.qps[m];
            const int qc = h->chroma_qp_table[q];
            const int t = h->mb.types[m];
            const bool intra = mb_kind_is_intra(t);
            const bool f8 = h->mb.transform_8x8_flags[m] != 0;
            const bool skip_inner = t == ZELK_MB_P_SKIP || q <= q_thresh;

            if (h->mb.i_avail & ZELK_MB_LEFT) {
                const int n = h->mb.i_left_xy;
                // Edges between macroblocks use the rounded average quantiser: 30 and 33 give 32.
                // Chroma averages the two mapped values rather than mapping the average.
                const int qe = (q + h->mb.qps[n] + 1) >> 1;
                const int qce = (qc + h->chroma_qp_table[h->mb.qps[n]] + 1) >> 1;
                if (intra || mb_kind_is_intra(h->mb.types[n])) {
                    strong_edge(h, ops.deblock_luma_intra_vedge, luma, l_stride, qe);
                    strong_edge(h, ops.deblock_chroma_intra_vedge, chroma, c_stride, qce);
                } else {
                    normal_edge(h, ops.deblock_luma_vedge, luma, l_stride, qe, bs[0][0], false);
                    normal_edge(h, ops.deblock_chroma_vedge, chroma, c_stride, qce, bs[0][0], true);
                }
            }
            if (!skip_inner) {
                // With the 8x8 transform, edges 4 and 12 lie inside a transform block and are
                // skipped.
                if (!f8)
                    normal_edge(h, ops.deblock_luma_vedge, luma + 4, l_stride, q, bs[0][1], false);
                normal_edge(h, ops.deblock_luma_vedge, luma + 8, l_stride, q, bs[0][2], false);
                // The chroma middle edge matches luma edge 8, so it takes that edge's strengths.
                normal_edge(h, ops.deblock_chroma_vedge, chroma + 8, c_stride, qc, bs[0][2], true);
                if (!f8)
                    normal_edge(h, ops.deblock_luma_vedge, luma + 12, l_stride, q, bs[0][3], false);
            }
            // Horizontal edges follow all vertical ones of the macroblock, since they must work on
            // samples that are already filtered across the columns.
            if (h->mb.i_avail & ZELK_MB_TOP) {
                const int n = h->mb.i_top_xy;
                const int qe = (q + h->mb.qps[n] + 1) >> 1;
                const int qce = (qc + h->chroma_qp_table[h->mb.qps[n]] + 1) >> 1;
                const bool top_intra = mb_kind_is_intra(h->mb.types[n]);
                if (!mbaff && (intra || top_intra)) {
                    strong_edge(h, ops.deblock_luma_intra_hedge, luma, l_stride, qe);
                    strong_edge(h, ops.deblock_chroma_intra_hedge, chroma, c_stride, qce);
                } else {
                    // Reached with an intra neighbour only in mbaff, where horizontal edges use
                    // strength 3 with the normal filter instead of the strong one.
                    if (top_intra)
                        std::memset(bs[1][0], 3, 4);
                    normal_edge(h, ops.deblock_luma_hedge, luma, l_stride, qe, bs[1][0], false);
                    normal_edge(h, ops.deblock_chroma_hedge, chroma, c_stride, qce, bs[1][0], true);
                }
            }
            if (!skip_inner) {
                if (!f8)
                    normal_edge(h, ops.deblock_luma_hedge, luma + 4 * l_stride, l_stride, q, bs[1][1], false);
                normal_edge(h, ops.deblock_luma_hedge, luma + 8 * l_stride, l_stride, q, bs[1][2], false);
                normal_edge(h, ops.deblock_chroma_hedge, chroma + 4 * c_stride, c_stride, qc, bs[1][2], true);
                if (!f8)
                    normal_edge(h, ops.deblock_luma_hedge, luma + 12 * l_stride, l_stride, q, bs[1][3], false);
            }
        }
    }
}

// Filters only the inner luma edges of the current macroblock, in its own reconstruction buffer
// with stride 32. Outer edges and chroma are not touched.
void deblock_mb_inner(zelk_encoder *h) {
    const int q = h->mb.i_qp;
    if (q <= inner_qp_threshold(h) || h->mb.i_type == ZELK_MB_P_SKIP)
        return;
    uint8_t(*bs)[4][4] = h->deblock_strength_rows[h->mb.i_mb_y & 1][h->mb.i_mb_x];
    // Intra takes strength 3 throughout. Otherwise strengths come from the cached counts,
    // references and vectors, with the limit argument 4 halved to 2 in mbaff.
    if (mb_kind_is_intra(h->mb.i_type))
        std::memset(bs, 3, sizeof(strengths));
    else
        h->deblock_ops.deblock_strength(h->mb.cache.nonzero_counts, h->mb.cache.refs, h->mb.cache.mvs, bs,
                                        4 >> h->sh.b_mbaff, h->sh.i_type == ZELK_SLICE_B);
    uint8_t *pix = h->mb.p_fdec[0];
    // With the 8x8 transform only the middle edge, e = 2, is visited.
    const int step = h->mb.b_transform_8x8 ? 2 : 1;
    for (int e = step; e < 4; e += step)
        normal_edge(h, h->deblock_ops.deblock_luma_vedge, pix + 4 * e, 32, q, bs[0][e], false);
    for (int e = step; e < 4; e += step)
        normal_edge(h, h->deblock_ops.deblock_luma_hedge, pix + 4 * e * 32, 32, q, bs[1][e], false);
}

}  // namespace zelk
