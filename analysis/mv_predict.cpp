// Motion-vector prediction (median, 16x16, candidates, direct, P-skip).
#include "analysis/mv_predict.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "macroblock/rectangle.h"
#include "macroblock/state.h"

namespace zelk {

namespace {

// A copy of one cache entry, so later writes to the cache do not change it. A negative ref means
// that the neighbour has no vector in this list.
struct neighbour {
    int ref;
    int16_t mv[2];
};

// The lower of c and the larger of a, b, but not below the smaller of a, b: for 5, -3, 9 that is
// max(min(5, 9), -3) = 5.
int16_t median3(int a, int b, int c) { return static_cast<int16_t>(std::max(std::min(std::max(a, b), c), std::min(a, b))); }

// The components are taken separately, so the result can be a vector that no neighbour has: (1,
// 8), (2, 0) and (3, 4) give (2, 4).
void median_of(const neighbour &a, const neighbour &b, const neighbour &c, int16_t out[2]) {
    out[0] = median3(a.mv[0], b.mv[0], c.mv[0]);
    out[1] = median3(a.mv[1], b.mv[1], c.mv[1]);
}

neighbour read_at(const zelk_mb_cache *c, int list, int pos) {
    neighbour n;
    n.ref = c->refs[list][pos];
    memcpy(n.mv, c->mvs[list][pos], 4);
    return n;
}

// A, B and C (D in place of C when C is unavailable or forced) of a partition at position p.
void read_abc(const zelk_mb_cache *c, int list, int p, int width, bool force_d, neighbour n[3]) {
    // Cache rows are 8 entries apart: p - 1 is left, p - 8 above, p - 8 + width above right and p
    // - 9 above left.
    n[0] = read_at(c, list, p - 1);
    n[1] = read_at(c, list, p - 8);
    const int cref = c->refs[list][p - 8 + width];
    // Only the unavailable marker or force_d brings in D. A C that is available but uses another
    // reference, or none, is kept.
    if (cref == CACHE_REF_UNAVAILABLE || force_d)
        n[2] = read_at(c, list, p - 9);
    else
        n[2] = read_at(c, list, p - 8 + width);
}

// The counting rule: the only neighbour with reference r, else the median, with A alone
// when B and C are both unavailable.
void predict_by_count(const neighbour n[3], int r, int16_t out[2]) {
    // Exactly one match wins outright. Two or three matches go to the median, which then also
    // takes in the vector of a neighbour that did not match.
    const int match = (n[0].ref == r) + (n[1].ref == r) + (n[2].ref == r);
    if (match == 1) {
        for (int i = 0; i < 3; i++)
            if (n[i].ref == r) {
                memcpy(out, n[i].mv, 4);
                return;
            }
    }
    if (match == 0 && n[1].ref == CACHE_REF_UNAVAILABLE && n[2].ref == CACHE_REF_UNAVAILABLE &&
        n[0].ref != CACHE_REF_UNAVAILABLE) {
        memcpy(out, n[0].mv, 4);
        return;
    }
    median_of(n[0], n[1], n[2], out);
}

// (v * scale + 128) >> 8 with the 32-bit wrap of the product, arithmetic shift, 16-bit result.
int16_t scale_mv(int v, int scale) {
    // The multiplication is unsigned because a signed overflow would be undefined. For v = -6 and
    // scale = 128 the sum is -640, and the shift rounds down to -3.
    const uint32_t prod = static_cast<uint32_t>(v) * static_cast<uint32_t>(scale) + 128u;
    return static_cast<int16_t>(static_cast<int32_t>(prod) >> 8);
}

void fill_ref(zelk_mb_cache *c, int list, int pos, int w, int h, int ref) {
    cache_fill_rect(&c->refs[list][pos], w, h, 1, static_cast<uint8_t>(ref));
}

// Both components are packed into one 4-byte value, so the rectangle is filled in units of whole
// vectors.
void fill_mv(zelk_mb_cache *c, int list, int pos, int w, int h, const int16_t mv[2]) {
    cache_fill_rect(c->mvs[list][pos], w, h, 4, mv_pack(mv[0], mv[1]));
}

// Quarters visited for the colocated partition kind and the rectangle each one covers.
struct col_layout {
    int quarters[4];
    int count;
    int w, h;
};

// A 16x8 colocated macroblock needs quarters 0 and 2, each covering 4x2 blocks; 8x16 needs 0 and
// 1, each 2x4. Any kind not listed, 16x16 included, is treated as one 4x4-block square from
// quarter 0.
col_layout layout_of(int part_col) {
    switch (part_col) {
    case ZELK_PART_16X8:
        return {{0, 2, 0, 0}, 2, 4, 2};
    case ZELK_PART_8X16:
        return {{0, 1, 0, 0}, 2, 2, 4};
    case ZELK_PART_8X8:
        return {{0, 1, 2, 3}, 4, 2, 2};
    default:
        return {{0, 0, 0, 0}, 1, 4, 4};
    }
}

// Chooses one reference and one vector per list from the neighbours, fills the whole macroblock
// with them, then zeroes the parts whose colocated block hardly moves. False means unavailable,
// and the cache has been overwritten by then.
bool predict_direct_spatial(zelk_encoder *h, const zelk_frame *col, int type_col, const col_layout &lay) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    int ref[2];
    int16_t mv[2][2];
    for (int l = 0; l < 2; l++) {
        neighbour n[3];
        read_abc(c, l, CACHE_POS_LUMA, 4, false, n);
        // The smallest non-negative reference (negative ones compare as large unsigned).
        const uint8_t r = std::min({static_cast<uint8_t>(n[0].ref), static_cast<uint8_t>(n[1].ref),
                                    static_cast<uint8_t>(n[2].ref)});
        ref[l] = static_cast<int8_t>(r);
        if (ref[l] < 0) {
            // Whichever negative marker came out smallest, an unused list is stored as -1.
            ref[l] = -1;
            mv[l][0] = mv[l][1] = 0;
        } else {
            predict_by_count(n, ref[l], mv[l]);
        }
        fill_ref(c, l, CACHE_POS_LUMA, 4, 4, ref[l]);
        fill_mv(c, l, CACHE_POS_LUMA, 4, 4, mv[l]);
    }
    // With no reference in either list, both fall back to reference 0. The loop has already
    // written zero vectors, so the colocated block need not be looked at.
    if (ref[0] < 0 && ref[1] < 0) {
        fill_ref(c, 0, CACHE_POS_LUMA, 4, 4, 0);
        fill_ref(c, 1, CACHE_POS_LUMA, 4, 4, 0);
        return true;
    }
    // mv_max_spel[1] holds the row limit of the frame threads. A vector below it would read rows
    // that may not be finished, so direct prediction is refused rather than clipped.
    if (h->param.i_threads > 1 && (mv[0][1] > mb->mv_max_spel[1] || mv[1][1] > mb->mv_max_spel[1]))
        return false;
    const bool zero0 = !mv[0][0] && !mv[0][1], zero1 = !mv[1][0] && !mv[1][1];
    // Nothing is left to zero when the colocated block is intra, when both vectors are zero
    // already, or when neither list uses reference 0. An unused list (-1) counts as non-zero here.
    if (mb_kind_is_intra(type_col) || (zero0 && zero1) || (ref[0] && ref[1]))
        return true;

    const int16_t zero[2] = {0, 0};
    for (int i = 0; i < lay.count; i++) {
        const int k = lay.quarters[i];
        const int x8 = k & 1, y8 = k >> 1;
        const int b8 = mb->i_b8_xy + x8 + y8 * mb->i_b8_stride;
        // The factor 3 picks the outer corner block of each quarter: quarter 3 reads the 4x4 block
        // at column 3, row 3 of the colocated macroblock.
        const int b4 = mb->i_b4_xy + 3 * (x8 + y8 * mb->i_b4_stride);
        const int16_t *v;
        // List 1 of the colocated block counts only where its list 0 is unused. If the reference
        // found is not 0, the quarter keeps its predicted vector.
        if (col->ref[0][b8] == 0)
            v = col->mv[0][b4];
        else if (col->ref[0][b8] < 0 && col->ref[1] && col->ref[1][b8] == 0)
            v = col->mv[1][b4];
        else
            continue;
        // Up to one quarter-pel in each direction counts as still. Only lists that use reference 0
        // get the zero vector.
        if (v[0] >= -1 && v[0] <= 1 && v[1] >= -1 && v[1] <= 1) {
            const int pos = quarter_cache_index[k];
            for (int l = 0; l < 2; l++)
                if (ref[l] == 0)
                    fill_mv(c, l, pos, lay.w, lay.h, zero);
        }
    }
    return true;
}

// Scales the colocated list-0 vector into a list-0 and a list-1 vector for each partition. On a
// false return the quarters already handled stay in the cache, so the caller must not use its
// contents.
bool predict_direct_temporal(zelk_encoder *h, const zelk_frame *col, int type_col, const col_layout &lay) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    fill_ref(c, 1, CACHE_POS_LUMA, 4, 4, 0);
    if (mb_kind_is_intra(type_col)) {
        const int16_t zero[2] = {0, 0};
        fill_ref(c, 0, CACHE_POS_LUMA, 4, 4, 0);
        fill_mv(c, 0, CACHE_POS_LUMA, 4, 4, zero);
        fill_mv(c, 1, CACHE_POS_LUMA, 4, 4, zero);
        return true;
    }
    for (int q = 0; q < lay.count; q++) {
        const int k = lay.quarters[q];
        const int x8 = k & 1, y8 = k >> 1;
        const int r1 = col->ref[0][mb->i_b8_xy + x8 + y8 * mb->i_b8_stride];
        // Field references: pair index r1 >> 1 maps to the list-0 frame, r1's parity kept.
        const int mapped = mb->col_ref_to_list0[(r1 >> mbaff) + 2];
        // Multiplying instead of shifting keeps a negative entry well defined. With mbaff a mapped
        // value of 2 and r1 = 3 give 2 * 2 + 1 = 5, while -1 gives -2 or -1 and still fails the
        // test below.
        const int i = mapped * (1 << mbaff) + (r1 & mbaff);
        if (i < 0)
            return false;
        const int s = mb->dist_scale_factor_parity[i][0];
        const int16_t *mvc = col->mv[0][mb->i_b4_xy + 3 * (x8 + y8 * mb->i_b4_stride)];
        // A scale of 256 keeps the vector whole. With s = 128 and a colocated component of 10,
        // list 0 gets (1280 + 128) >> 8 = 5 and list 1 gets 5 - 10 = -5.
        const int16_t mv0[2] = {static_cast<int16_t>((s * mvc[0] + 128) >> 8),
                                static_cast<int16_t>((s * mvc[1] + 128) >> 8)};
        // Both vectors have to stay within the finished rows, so the list-1 component is tested
        // before it is narrowed to 16 bits.
        if (h->param.i_threads > 1 && (mv0[1] > mb->mv_max_spel[1] || mv0[1] - mvc[1] > mb->mv_max_spel[1]))
            return false;
        const int16_t mv1[2] = {static_cast<int16_t>(mv0[0] - mvc[0]), static_cast<int16_t>(mv0[1] - mvc[1])};
        const int pos = quarter_cache_index[k];
        fill_ref(c, 0, pos, lay.w, lay.h, i);
        fill_mv(c, 0, pos, lay.w, lay.h, mv0);
        fill_mv(c, 1, pos, lay.w, lay.h, mv1);
    }
    return true;
}

// Comparing the first cell of a quarter is enough, because the prediction fills each quarter with
// a single reference and vector per list.
bool quarter_equal(const zelk_mb_cache *c, int q) {
    const int pos = quarter_cache_index[q];
    for (int l = 0; l < 2; l++)
        if (c->refs[l][pos] != c->direct_refs[l][q] || memcmp(c->mvs[l][pos], c->direct_mvs[l][q], 4))
            return false;
    return true;
}

}  // namespace

void mv_predictor_median(zelk_encoder *h, int list, int idx, int width, int16_t mvp[2]) {
    const zelk_mb_cache *c = &h->mb.cache;
    const int p = block_cache_index[idx];
    const int r = c->refs[list][p];
    neighbour n[3];
    // D is forced where the block above right is coded later and its cache entry may be stale:
    // block 3 at width 1 and block 2 at width 2 would both read block 4.
    read_abc(c, list, p, width, (idx & 3) >= 2 + (width & 1), n);
    const int part = h->mb.i_partition;
    if (part == ZELK_PART_16X8) {
        // The upper 16x8 half prefers B and the lower one A, but only if that neighbour uses the
        // same reference; otherwise the counting rule decides.
        const neighbour &d = idx == 0 ? n[1] : n[0];
        if (d.ref == r) {
            memcpy(mvp, d.mv, 4);
            return;
        }
    } else if (part == ZELK_PART_8X16) {
        // The left 8x16 half prefers A and the right one C, or D where it stands in for C.
        const neighbour &d = idx == 0 ? n[0] : n[2];
        if (d.ref == r) {
            memcpy(mvp, d.mv, 4);
            return;
        }
    }
    predict_by_count(n, r, mvp);
}

// The reference comes as an argument, not from the cache, so references can be tried in turn
// without storing them first.
void mv_predictor_16x16(zelk_encoder *h, int list, int ref, int16_t mvp[2]) {
    neighbour n[3];
    read_abc(&h->mb.cache, list, CACHE_POS_LUMA, 4, false, n);
    predict_by_count(n, ref, mvp);
}

void predict_skip_mv(zelk_encoder *h, int16_t mv[2]) {
    const zelk_mb_cache *c = &h->mb.cache;
    neighbour n[3];
    read_abc(c, 0, CACHE_POS_LUMA, 4, false, n);
    // A neighbour at rest on reference 0 forces the zero vector, as does a missing A or B. A
    // neighbour that is available but has no list-0 reference does not.
    const bool a_zero = n[0].ref == 0 && !n[0].mv[0] && !n[0].mv[1];
    const bool b_zero = n[1].ref == 0 && !n[1].mv[0] && !n[1].mv[1];
    if (n[0].ref == CACHE_REF_UNAVAILABLE || n[1].ref == CACHE_REF_UNAVAILABLE || a_zero || b_zero) {
        mv[0] = mv[1] = 0;
        return;
    }
    predict_by_count(n, 0, mv);
}

// mvc needs room for nine entries: one from the cache in B slices, one low-resolution vector, four
// spatial and three temporal ones. Duplicates are not removed.
void mv_search_candidates(zelk_encoder *h, int list, int ref, int16_t mvc[][2], int *count) {
    const zelk_mb_state *mb = &h->mb;
    const zelk_mb_cache *c = &mb->cache;
    int n = 0;
    auto push = [&](int x, int y) {
        mvc[n][0] = static_cast<int16_t>(x);
        mvc[n][1] = static_cast<int16_t>(y);
        n++;
    };

    if (h->sh.i_type == ZELK_SLICE_B && c->refs[list][30] == ref)
        push(c->mvs[list][30][0], c->mvs[list][30][1]);

    if (ref == 0 && h->frames.b_have_lowres) {
        // d is the frame distance minus one, used as table index: frame 7 with a list-0 reference
        // at frame 5 gives 1.
        const int d = (list == 0 ? h->fenc->i_frame - h->fref0[0]->i_frame : h->fref1[0]->i_frame - h->fenc->i_frame) - 1;
        if (d >= 0 && d <= h->param.i_bframes && d < FRAME_DIST_MAX - 1) {
            const int16_t(*lowres)[2] = h->fenc->lowres_mv[list][d];
            // A first entry of 0x7fff rules out the whole table. Vectors are doubled to the scale
            // of this search, 5 becoming 10.
            if (lowres && lowres[0][0] != 0x7fff)
                push(static_cast<int16_t>(lowres[mb->i_mb_xy][0] * 2), static_cast<int16_t>(lowres[mb->i_mb_xy][1] * 2));
        }
    }

    const int16_t(*best)[2] = mb->mv16x16[list][ref];
    const int spatial[4] = {mb->i_left_xy, mb->i_top_xy, mb->i_topleft_xy, mb->i_topright_xy};
    for (int xy : spatial) {
        if (best)
            push(best[xy][0], best[xy][1]);  // index -1 reads the zero entry
        else
            push(0, 0);
    }

    const zelk_frame *c0 = h->fref0[0];
    if (c0 && c0->i_list_refs[0] > 0 && c0->mv16x16) {
        const int mbaff = h->sh.b_mbaff ? 1 : 0;
        const int field = mb->i_mb_y & 1;
        const int cur = h->fdec->i_poc + field * h->sh.i_delta_poc_bottom;
        zelk_frame *const *refs = list ? h->fref1 : h->fref0;
        const zelk_frame *rf = refs[ref >> mbaff];
        // With mbaff an even index means the parity of the current field. The bottom field is
        // therefore meant by reference 0 in a bottom macroblock and by reference 1 in a top one,
        // and only then is the offset added.
        const int refpoc = rf->i_poc + ((mbaff && (ref & 1) != field) ? h->sh.i_delta_poc_bottom : 0);
        // The current distance times the inverse distance of the colocated vectors; a result of
        // 256 leaves a vector unchanged in scale_mv.
        const int scale = static_cast<int>(static_cast<uint32_t>(cur - refpoc) *
                                           static_cast<uint32_t>(c0->inv_ref0_distance[mb->b_interlaced & field]));
        auto temporal = [&](int xy) {
            const int16_t *v = c0->mv16x16[xy];
            push(scale_mv(v[0], scale), scale_mv(v[1], scale));
        };
        temporal(mb->i_mb_xy);
        // The right and lower neighbours are read only inside the picture, so the last column and
        // the last row give fewer candidates.
        if (mb->i_mb_x < mb->i_mb_width - 1)
            temporal(mb->i_mb_xy + 1);
        if (mb->i_mb_y < mb->i_mb_height - 1)
            temporal(mb->i_mb_xy + mb->i_mb_stride);
    }
    *count = n;
}

int predict_direct(zelk_encoder *h, int *changed) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    if (h->param.analyse.i_direct == 0)
        return 0;
    const zelk_frame *col = h->fref1[0];
    const int type_col = col->mb_type[mb->i_mb_xy];
    const int part_col = col->mb_partition[mb->i_mb_xy];
    // The macroblock's partition is overwritten even if the prediction then fails, so a caller
    // that goes on must set its own.
    mb->i_partition = part_col;
    const col_layout lay = layout_of(part_col);

    const bool ok = h->sh.b_direct_spatial_mv_pred ? predict_direct_spatial(h, col, type_col, lay)
                                                   : predict_direct_temporal(h, col, type_col, lay);
    if (!ok)
        return 0;

    if (changed) {
        // Only as many quarters are compared as the partition can tell apart: quarter 0 for 16x16,
        // 0 and 3 for two halves, since they lie in different halves, and all four for 8x8.
        bool same = quarter_equal(c, 0);
        if (same && mb->i_partition == ZELK_PART_16X16) {
            *changed = 0;
            return 1;
        }
        if (same) {
            same = quarter_equal(c, 3);
            if (same && mb->i_partition != ZELK_PART_8X8) {
                *changed = 0;
                return 1;
            }
            if (same && quarter_equal(c, 1) && quarter_equal(c, 2)) {
                *changed = 0;
                return 1;
            }
        }
        *changed = 1;
    }
    // The new prediction becomes the stored one, against which the next call with changed
    // compares. The early returns above leave the stored copy as it is.
    for (int l = 0; l < 2; l++)
        for (int q = 0; q < 4; q++) {
            const int pos = quarter_cache_index[q];
            c->direct_refs[l][q] = c->refs[l][pos];
            memcpy(c->direct_mvs[l][q], c->mvs[l][pos], 4);
        }
    c->i_direct_partition = mb->i_partition;
    return 1;
}

}  // namespace zelk
