// Neighbour cache load and store: availability, neighbour data, pixel buffers and the
// reference positions of the current macroblock.
#include <cstring>

#include "analysis/mv_predict.h"
#include "common/common.h"
#include "common/frame.h"
#include "macroblock/state.h"

namespace zelk {

namespace {

// Carries data between per-picture arrays, which hold one record per macroblock, and a small cache
// eight entries wide, where the current macroblock's blocks start at index 12 with its neighbours
// one step left and one row up. For each macroblock mb_cache_fill first settles which neighbours
// count, then copies their edges, pixels and vectors in; mb_cache_commit later writes the result
// back for the macroblocks to its right and below. Deblocking uses the committed arrays, so its
// two functions need the macroblock committed first. Several steps rely on coding order, because
// pixel edges survive in one reused buffer.
constexpr int ALL4 = ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPRIGHT | ZELK_MB_TOPLEFT;

// Address that orders macroblocks by slice membership: the pair address under MBAFF (a slice
// starts at a pair, and both macroblocks of a pair belong to it), else the raster index.
int slice_order_addr(const zelk_mb_state *mb, int x, int y, int mbaff) {
    // With a stride of 10, rows 4 and 5 of column 3 both give 2 * 10 + 3 = 23 under MBAFF, so a
    // pair is never split by a slice test; otherwise they give 43 and 53.
    return mbaff ? (y >> 1) * mb->i_mb_stride + x : y * mb->i_mb_stride + x;
}

// i_first_mb is read as a raster index, even under MBAFF, and converted to the same scale as the
// neighbours it is compared with.
int first_slice_addr(const zelk_encoder *h, int mbaff) {
    const int s = h->mb.i_mb_stride;
    const int first = h->sh.i_first_mb;
    return slice_order_addr(&h->mb, first % s, first / s, mbaff);
}

inline void copy4(void *dst, const void *src) { memcpy(dst, src, 4); }

// Under constrained intra prediction, inter neighbours must not feed intra prediction, though they
// stay available for everything else.
bool usable_for_intra(const zelk_encoder *h, int kind) {
    return !h->param.b_constrained_intra || mb_kind_is_intra(kind);
}

// Prediction data of the top and left neighbours of list l (positions 4-7 and 11, 19, 27, 35).
void load_top_prediction(zelk_mb_state *mb, int l, int top) {
    const int tx = top % mb->i_mb_stride, ty = top / mb->i_mb_stride;
    // The neighbour's lower edge touches the current macroblock, so its second row of 8x8
    // references and fourth row of 4x4 vectors are taken. For top = 13 and a stride of 10, tx = 3
    // and ty = 1 give reference column 6, row 3 and vector column 12, row 7.
    const int t8 = 2 * tx + (2 * ty + 1) * mb->i_b8_stride;
    const int t4 = 4 * tx + (4 * ty + 3) * mb->i_b4_stride;
    zelk_mb_cache *c = &mb->cache;
    c->refs[l][4] = c->refs[l][5] = mb->refs[l][t8];
    c->refs[l][6] = c->refs[l][7] = mb->refs[l][t8 + 1];
    memcpy(c->mvs[l][4], mb->mvs[l][t4], 16);
}

void load_left_prediction(zelk_mb_state *mb, int l, int left) {
    const int lx = left % mb->i_mb_stride, ly = left / mb->i_mb_stride;
    // The right-hand column of the left macroblock is the one that touches: 8x8 column 1 and 4x4
    // column 3. Each reference is written twice because it spans two 4x4 rows.
    const int l8 = 2 * lx + 1 + 2 * ly * mb->i_b8_stride;
    const int l4 = 4 * lx + 3 + 4 * ly * mb->i_b4_stride;
    zelk_mb_cache *c = &mb->cache;
    c->refs[l][11] = c->refs[l][19] = mb->refs[l][l8];
    c->refs[l][27] = c->refs[l][35] = mb->refs[l][l8 + mb->i_b8_stride];
    for (int i = 0; i < 4; i++)
        copy4(c->mvs[l][11 + 8 * i], mb->mvs[l][l4 + i * mb->i_b4_stride]);
}

// The reference marker says that nothing is there; the zero vectors keep values of an earlier
// macroblock from leaking into prediction.
void clear_top_prediction(zelk_mb_cache *c, int l) {
    memset(&c->refs[l][4], CACHE_REF_UNAVAILABLE, 4);
    memset(c->mvs[l][4], 0, 16);
}

void clear_left_prediction(zelk_mb_cache *c, int l) {
    for (int i = 0; i < 4; i++) {
        c->refs[l][11 + 8 * i] = CACHE_REF_UNAVAILABLE;
        memset(c->mvs[l][11 + 8 * i], 0, 4);
    }
}

// Luma only: deblocking uses this to add a neighbour from another slice, while mb_cache_fill
// copies the chroma counts as well.
void load_top_counts(zelk_mb_state *mb, int top) {
    uint8_t *nnz = mb->cache.nonzero_counts;
    memcpy(&nnz[4], &mb->nonzero_counts[top][12], 4);
}

void load_left_counts(zelk_mb_state *mb, int left) {
    uint8_t *nnz = mb->cache.nonzero_counts;
    for (int i = 0; i < 4; i++)
        nnz[11 + 8 * i] = mb->nonzero_counts[left][3 + 4 * i];
}

// Luma position of macroblock row y of a plane (field macroblocks: the rows of their field).
intptr_t plane_offset(int stride, int x, int y, int rows, int field, int xbytes) {
    // A field macroblock starts at the top of its pair, plus one row for the bottom field. For y =
    // 5 and 16 rows this is row 4 * 16 + 1 = 65, where a frame macroblock starts at row 80. The
    // caller then steps by twice the stride.
    if (field)
        return (static_cast<intptr_t>(y & ~1) * rows + (y & 1)) * stride + xbytes * x;
    return static_cast<intptr_t>(y) * rows * stride + xbytes * x;
}

void load_pixels(zelk_encoder *h, int x, int y) {
    zelk_mb_state *mb = &h->mb;
    const int f = mb->b_interlaced;
    const int p = y & 1;
    zelk_frame *fenc = h->fenc;
    const int stride0 = fenc->i_stride[0], stride1 = fenc->i_stride[1];
    const intptr_t off0 = plane_offset(stride0, x, y, 16, f, 16);
    // Chroma also advances 16 bytes per macroblock, since eight U and eight V samples are
    // interleaved in one plane.
    const intptr_t off1 = plane_offset(stride1, x, y, 8, f, 16);
    mb->i_plane_stride[0] = stride0 << f;
    mb->i_plane_stride[1] = stride1 << f;
    const int s0 = mb->i_plane_stride[0], s1 = mb->i_plane_stride[1];

    // The reconstruction buffer still holds the previous macroblock, so its last column becomes
    // the left edge of this one. This must run before anything is reconstructed there. Each copy
    // covers four rows above and four from its pointer, so centres 4 and 12 cover rows 0 to 15.
    if (!f) {
        column_copy8(mb->p_fdec[0] - 1 + 4 * FDEC_STRIDE, mb->p_fdec[0] + 15 + 4 * FDEC_STRIDE);
        column_copy8(mb->p_fdec[0] - 1 + 12 * FDEC_STRIDE, mb->p_fdec[0] + 15 + 12 * FDEC_STRIDE);
        column_copy8(mb->p_fdec[1] - 1 + 4 * FDEC_STRIDE, mb->p_fdec[1] + 7 + 4 * FDEC_STRIDE);
        column_copy8(mb->p_fdec[2] - 1 + 4 * FDEC_STRIDE, mb->p_fdec[2] + 7 + 4 * FDEC_STRIDE);
    } else if (h->fdec) {
        // Field macroblocks: the left column comes from the frame (the row's own field).
        const uint8_t *l0 = h->fdec->plane[0] + off0 - 1;
        // Two bytes back is the last U sample of the macroblock to the left, with its V sample
        // right after it.
        const uint8_t *l1 = h->fdec->plane[1] + off1 - 2;
        for (int i = 0; i < 16; i++)
            mb->p_fdec[0][i * FDEC_STRIDE - 1] = l0[i * s0];
        for (int i = 0; i < 8; i++) {
            mb->p_fdec[1][i * FDEC_STRIDE - 1] = l1[i * s1];
            mb->p_fdec[2][i * FDEC_STRIDE - 1] = l1[i * s1 + 1];
        }
    }

    mb->p_fenc_plane[0] = fenc->plane[0] + off0;
    mb->p_fenc_plane[1] = fenc->plane[1] + off1;
    h->mc_ops.block_copy[ZELK_BLOCK_16X16](mb->p_fenc[0], FENC_STRIDE, mb->p_fenc_plane[0], s0, 16);
    h->mc_ops.chroma_load_deinterleaved_enc(mb->p_fenc[1], mb->p_fenc_plane[1], s1);
    // The 24 bytes are 16 above this macroblock and 8 above its right neighbour, so the border row
    // must extend 8 bytes past the last macroblock. The corner at column -1 is not written here:
    // mb_cache_commit saved it earlier, because the border row at that place has since been
    // overwritten.
    memcpy(mb->p_fdec[0] - FDEC_STRIDE, h->intra_border_rows[p & f][0] + 16 * x, 24);
    memcpy(mb->p_fdec[1] - FDEC_STRIDE, h->intra_border_rows[p & f][1] + 16 * x, 8);
    memcpy(mb->p_fdec[2] - FDEC_STRIDE, h->intra_border_rows[p & f][1] + 16 * x + 8, 8);

    const int lists = slice_list_count(h->sh.i_type);
    for (int l = 0; l < lists; l++) {
        zelk_frame *const *fref = l ? h->fref1 : h->fref0;
        // For field macroblocks two successive indices are the two fields of one frame, so index 3
        // uses frame 1. Even indices keep the parity of the current macroblock.
        for (int i = 0; i < mb->i_ref_count[l]; i++) {
            zelk_frame *r = fref[i >> f];
            // Odd field references: the other parity, one frame row down (top) or up (bottom).
            const intptr_t adj0 = (f && (i & 1)) ? (p ? -stride0 : stride0) : 0;
            const intptr_t adj1 = (f && (i & 1)) ? (p ? -stride1 : stride1) : 0;
            for (int k = 0; k < 4; k++)
                mb->ref_planes[l][i][k] = r->filtered[k] ? r->filtered[k] + off0 + adj0 : nullptr;
            mb->ref_planes[l][i][4] = r->plane[1] + off1 + adj1;
            // Only list 0 has weighted planes. Weights are looked up by reference index but planes
            // by frame; without a luma weight or a plane the pointer falls back to the unweighted
            // one, so it can be used without a test.
            if (l == 0) {
                uint8_t *weighted = fenc->weighted_planes[i >> f];
                mb->ref_planes_weighted[i] = (h->sh.weight[i][0].weight_functions && weighted)
                                                 ? weighted + off0 + adj0
                                                 : mb->ref_planes[0][i][0];
            }
            mb->ref_integrals[l][i] =
                r->integral ? r->integral + 16 * (static_cast<intptr_t>(y) * stride0 + x) : nullptr;
        }
    }
    h->mc_ops.prefetch_enc_rows(mb->p_fenc_plane[0], s0, mb->p_fenc_plane[1], s1, x);
}

}  // namespace

// The pointers name the fifth of the eight rows copied: rows -4 to 3 around them are touched.
void column_copy8(uint8_t *dst, const uint8_t *src) {
    for (int i = -4; i < 4; i++)
        dst[i * FDEC_STRIDE] = src[i * FDEC_STRIDE];
}

void mb_prefetch_source(zelk_encoder *h, zelk_frame *frame, int mb_x, int mb_y) {
    const int s0 = frame->i_stride[0], s1 = frame->i_stride[1];
    // Chroma has half the rows, so it advances 8 rows per macroblock row but still 16 bytes per
    // column.
    h->mc_ops.prefetch_enc_rows(frame->plane[0] + 16 * (static_cast<intptr_t>(mb_y) * s0 + mb_x), s0,
                                frame->plane[1] + 8 * static_cast<intptr_t>(mb_y) * s1 + 16 * mb_x, s1, mb_x);
}

// Sets three availability masks, each a subset of the one before: i_avail_frame for neighbours
// reachable in the picture, i_avail for those also in this slice, and i_avail_intra for those that
// intra prediction may use too. b_interlaced must be set beforehand, since it decides which row
// lies above.
void mb_neighbours_compute(zelk_encoder *h, int x, int y) {
    zelk_mb_state *mb = &h->mb;
    const int s = mb->i_mb_stride;
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    const int f = mb->b_interlaced;
    const int first = first_slice_addr(h, mbaff);

    mb->i_mb_x = x;
    mb->i_mb_y = y;
    mb->i_mb_xy = y * s + x;
    mb->i_b8_xy = 2 * (y * mb->i_b8_stride + x);
    mb->i_b4_xy = 4 * (y * mb->i_b4_stride + x);
    mb->i_avail = mb->i_avail_intra = mb->i_avail_frame = 0;
    // Indices and types stay -1 for unreachable neighbours, but are filled in for neighbours of
    // another slice. A valid index therefore does not mean that the i_avail bit is set.
    mb->i_left_xy = mb->i_top_xy = mb->i_topleft_xy = mb->i_topright_xy = -1;
    mb->i_type_left = mb->i_type_top = mb->i_type_topleft = mb->i_type_topright = -1;

    auto take = [&](int bit, int nx, int ny, int *index, int *kind) {
        *index = ny * s + nx;
        *kind = mb->types[*index];
        mb->i_avail_frame |= bit;
        // Each neighbour is tested by itself, as a slice may begin in the middle of the row above.
        // With a stride of 10 and a first address of 15, macroblock 24 has its top neighbour 14
        // outside the slice but its top-right neighbour 15 inside.
        if (slice_order_addr(mb, nx, ny, mbaff) >= first) {
            mb->i_avail |= bit;
            if (usable_for_intra(h, *kind))
                mb->i_avail_intra |= bit;
        }
    };

    if (x > 0)
        take(ZELK_MB_LEFT, x - 1, y, &mb->i_left_xy, &mb->i_type_left);
    // A field macroblock looks two rows up, to the same parity in the pair above: row 5 looks at
    // row 3, and row 4 at row 2.
    const int ty = y - (1 << f);
    // The first row of this context's band, or its first pair for field macroblocks, gets no upper
    // neighbours at all, not even in i_avail_frame.
    if ((y >> f) != (h->i_thread_row_start >> f) && ty >= 0) {
        take(ZELK_MB_TOP, x, ty, &mb->i_top_xy, &mb->i_type_top);
        if (x > 0)
            take(ZELK_MB_TOPLEFT, x - 1, ty, &mb->i_topleft_xy, &mb->i_type_topleft);
        if (x < mb->i_mb_width - 1)
            take(ZELK_MB_TOPRIGHT, x + 1, ty, &mb->i_topright_xy, &mb->i_type_topright);
    }
}

// Needs i_mb_x and i_mb_y to be current. It works on whole pairs, so both macroblocks of a pair
// get the same answer.
int mb_field_flag_inferred(zelk_encoder *h) {
    const zelk_mb_state *mb = &h->mb;
    if (!h->sh.b_mbaff)
        return 0;
    // Every coded pair is a field pair when interlaced: a neighbour pair in the slice passes
    // its flag on; with none the pair is a frame pair.
    const int x = mb->i_mb_x, top_y = mb->i_mb_y & ~1;
    const int first = first_slice_addr(h, 1);
    const bool left = x > 0 && slice_order_addr(mb, x - 1, top_y, 1) >= first;
    const bool above = top_y >= 2 && (top_y >> 1) != (h->i_thread_row_start >> 1) &&
                       slice_order_addr(mb, x, top_y - 2, 1) >= first;
    return (left || above) ? mb->b_interlaced : 0;
}

// The order matters: neighbours are settled first, reference counts are set before load_pixels
// loops over them, and the skip vector is predicted once the neighbour vectors are in the cache.
// b_interlaced must already hold the current macroblock's value.
void mb_cache_fill(zelk_encoder *h, int x, int y) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    mb_neighbours_compute(h, x, y);
    const int top = mb->i_top_xy, left = mb->i_left_xy;
    const bool has_top = mb->i_avail & ZELK_MB_TOP;
    const bool has_left = mb->i_avail & ZELK_MB_LEFT;
    const bool cabac = h->param.b_cabac;
    const int f = mb->b_interlaced;

    // Only the neighbour's bottom row is needed: luma counts 12 to 15, U counts 18 and 19, and V
    // counts 22 and 23. In the cache they sit directly above the blocks of their plane.
    if (has_top) {
        c->i_cbp_top = mb->cbps[top];
        memcpy(&c->intra_modes[4], &mb->intra_modes[top][0], 4);
        memcpy(&c->nonzero_counts[4], &mb->nonzero_counts[top][12], 4);
        c->nonzero_counts[1] = mb->nonzero_counts[top][18];
        c->nonzero_counts[2] = mb->nonzero_counts[top][19];
        c->nonzero_counts[25] = mb->nonzero_counts[top][22];
        c->nonzero_counts[26] = mb->nonzero_counts[top][23];
    } else {
        // -1 keeps a missing neighbour distinct from one whose coded block pattern is 0 or whose
        // intra mode is 0.
        c->i_cbp_top = -1;
        memset(&c->intra_modes[4], -1, 4);
        memset(&c->nonzero_counts[0], CACHE_NNZ_UNAVAILABLE, 8);
        memset(&c->nonzero_counts[24], CACHE_NNZ_UNAVAILABLE, 4);
    }
    if (has_left) {
        c->i_cbp_left = mb->cbps[left];
        // The stored record holds the bottom row in entries 0 to 3 and the upper three of the
        // right column in 4 to 6. The corner block is shared, so the lowest left neighbour is
        // entry 3.
        c->intra_modes[11] = mb->intra_modes[left][4];
        c->intra_modes[19] = mb->intra_modes[left][5];
        c->intra_modes[27] = mb->intra_modes[left][6];
        c->intra_modes[35] = mb->intra_modes[left][3];
        load_left_counts(mb, left);
        c->nonzero_counts[8] = mb->nonzero_counts[left][17];
        c->nonzero_counts[16] = mb->nonzero_counts[left][19];
        c->nonzero_counts[32] = mb->nonzero_counts[left][21];
        c->nonzero_counts[40] = mb->nonzero_counts[left][23];
    } else {
        c->i_cbp_left = -1;
        for (int i = 0; i < 4; i++) {
            c->intra_modes[11 + 8 * i] = -1;
            c->nonzero_counts[11 + 8 * i] = CACHE_NNZ_UNAVAILABLE;
        }
        c->nonzero_counts[8] = c->nonzero_counts[16] = CACHE_NNZ_UNAVAILABLE;
        c->nonzero_counts[32] = c->nonzero_counts[40] = CACHE_NNZ_UNAVAILABLE;
    }

    c->i_neighbours_8x8dct = 0;
    // A count from 0 to 2 of the neighbours that use the 8x8 transform.
    if (h->pps && h->pps->b_transform_8x8_mode)
        c->i_neighbours_8x8dct = (has_left && mb->transform_8x8_flags[left]) + (has_top && mb->transform_8x8_flags[top]);
    // A field macroblock can address both fields of each frame, which doubles its reference count.
    // Outside MBAFF the counts are left as they were set before.
    if (h->sh.b_mbaff) {
        mb->i_ref_count[0] = h->i_ref0 << f;
        mb->i_ref_count[1] = h->i_ref1 << f;
        c->i_neighbours_interlaced = has_left + has_top;
    }

    if (h->fenc)
        load_pixels(h, x, y);

    const int lists = slice_list_count(h->sh.i_type);
    for (int l = 0; l < lists; l++) {
        if (mb->i_avail & ZELK_MB_TOPLEFT) {
            const int tl = mb->i_topleft_xy;
            const int tx = tl % mb->i_mb_stride, ty = tl / mb->i_mb_stride;
            // The corner neighbour touches with its bottom right block; the top-right neighbour
            // further down touches with its bottom left one.
            c->refs[l][3] = mb->refs[l][2 * tx + 1 + (2 * ty + 1) * mb->i_b8_stride];
            copy4(c->mvs[l][3], mb->mvs[l][4 * tx + 3 + (4 * ty + 3) * mb->i_b4_stride]);
        } else {
            c->refs[l][3] = CACHE_REF_UNAVAILABLE;
            memset(c->mvs[l][3], 0, 4);
        }
        if (has_top)
            load_top_prediction(mb, l, top);
        else
            clear_top_prediction(c, l);
        if (mb->i_avail & ZELK_MB_TOPRIGHT) {
            const int tr = mb->i_topright_xy;
            const int tx = tr % mb->i_mb_stride, ty = tr / mb->i_mb_stride;
            c->refs[l][8] = mb->refs[l][2 * tx + (2 * ty + 1) * mb->i_b8_stride];
            copy4(c->mvs[l][8], mb->mvs[l][4 * tx + (4 * ty + 3) * mb->i_b4_stride]);
        } else {
            // Only the reference is reset: the vector at position 8 keeps an old value, so the
            // reference must be checked before the vector is used.
            c->refs[l][8] = CACHE_REF_UNAVAILABLE;
        }
        if (has_left)
            load_left_prediction(mb, l, left);
        else
            clear_left_prediction(c, l);
        // Differences are stored as one capped byte per component, so four pairs take 8 bytes.
        // Missing neighbours count as zero in the sum that picks the context.
        if (cabac) {
            if (has_top)
                memcpy(c->mvds[l][4], mb->mvds[l][top][0], 8);
            else
                memset(c->mvds[l][4], 0, 8);
            static constexpr int left_entries[4] = {4, 5, 6, 3};
            for (int i = 0; i < 4; i++) {
                if (has_left)
                    memcpy(c->mvds[l][11 + 8 * i], mb->mvds[l][left][left_entries[i]], 2);
                else
                    memset(c->mvds[l][11 + 8 * i], 0, 2);
            }
        }
    }

    if (h->sh.i_type == ZELK_SLICE_B) {
        const int parity = y & 1 & f;
        // Bottom field macroblocks use the second table; frame macroblocks and top fields use the
        // first.
        mb->dist_scale_factor_parity = mb->dist_scale_factor_table[parity];
        mb->bipred_weight_parity = mb->bipred_weight_table[parity];
        if (cabac) {
            for (int i = 0; i < 4; i++)
                memset(&c->skip_direct[12 + 8 * i], 0, 4);
            // Bit q of a mask stands for 8x8 block q. The left neighbour touches with blocks 1 and
            // 3, hence bits 2 and 8; the top one touches with blocks 2 and 3, hence bits 4 and 8.
            c->skip_direct[11] = has_left ? mb->direct_skip_masks[left] & 2 : 0;
            c->skip_direct[27] = has_left ? mb->direct_skip_masks[left] & 8 : 0;
            c->skip_direct[4] = has_top ? mb->direct_skip_masks[top] & 4 : 0;
            c->skip_direct[6] = has_top ? mb->direct_skip_masks[top] & 8 : 0;
        }
    } else if (h->sh.i_type == ZELK_SLICE_P) {
        predict_skip_mv(h, c->pskip_mv);
    }

    // Availability for each 4x4 and 8x8 block, built from the mask for intra prediction. Only
    // blocks on the top or left edge are set here, as the others do not depend on neighbouring
    // macroblocks.
    const int a = mb->i_avail_intra;
    // Blocks 1 and 4 lie inside the top row: all three of their upper neighbours belong to the top
    // macroblock, and their left one is in this macroblock.
    const int top_bits = (a & ZELK_MB_TOP) ? ALL4 : ZELK_MB_LEFT;
    mb->i_avail4[1] = mb->i_avail4[4] = top_bits;
    mb->i_avail4[0] = mb->i_avail8[0] =
        (a & (ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT)) | ((a & ZELK_MB_TOP) ? ZELK_MB_TOPRIGHT : 0);
    // The right end of the top row is the one place where the top-right macroblock itself matters.
    mb->i_avail4[5] = mb->i_avail8[1] =
        ZELK_MB_LEFT | (a & ZELK_MB_TOPRIGHT) | ((a & ZELK_MB_TOP) ? ZELK_MB_TOP | ZELK_MB_TOPLEFT : 0);
    // On the left edge below the first row, the blocks above and above right are inside this
    // macroblock, while both left-hand ones come from the left macroblock.
    mb->i_avail4[2] = mb->i_avail4[8] = mb->i_avail4[10] = mb->i_avail8[2] =
        ZELK_MB_TOP | ZELK_MB_TOPRIGHT | ((a & ZELK_MB_LEFT) ? ZELK_MB_LEFT | ZELK_MB_TOPLEFT : 0);
}

// Runs once the macroblock is fully decided and reconstructed, and before the next mb_cache_fill,
// which overwrites the cache and the edge pixels saved here. It also carries the running quantiser
// forward, so it must be called in coding order.
void mb_cache_commit(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    const int m = mb->i_mb_xy;
    const int x = mb->i_mb_x, y = mb->i_mb_y;
    const int kind = mb_kind_stored[mb->i_type];
    const int f = mb->b_interlaced;

    if (h->fdec) {
        zelk_frame *fdec = h->fdec;
        const int stride0 = fdec->i_stride[0], stride1 = fdec->i_stride[1];
        const intptr_t off0 = plane_offset(stride0, x, y, 16, f, 16);
        const intptr_t off1 = plane_offset(stride1, x, y, 8, f, 16);
        const int s0 = stride0 << f, s1 = stride1 << f;
        uint8_t *const *border = h->intra_border_rows[y & 1 & f];
        h->mc_ops.block_copy[ZELK_BLOCK_16X16](fdec->plane[0] + off0, s0, mb->p_fdec[0], FDEC_STRIDE, 16);
        h->mc_ops.chroma_store_interleaved(fdec->plane[1] + off1, s1, mb->p_fdec[1], mb->p_fdec[2]);
        // The bottom row replaces the row that was above this macroblock, ready for the next row.
        // U and V go side by side, eight bytes each, as load_pixels expects them.
        memcpy(border[0] + 16 * x, mb->p_fdec[0] + 15 * FDEC_STRIDE, 16);
        memcpy(border[1] + 16 * x, mb->p_fdec[1] + 7 * FDEC_STRIDE, 8);
        memcpy(border[1] + 16 * x + 8, mb->p_fdec[2] + 7 * FDEC_STRIDE, 8);
        static constexpr int last[3] = {15, 7, 7};
        for (int i = 0; i < 3; i++) {
            uint8_t *p = mb->p_fdec[i];
            // The last sample of the row above becomes the next macroblock's top-left corner. In
            // field mode the next macroblock has the other parity, so two corners are queued: the
            // new one waits at -2 while the one saved by the previous commit moves to -1.
            if (f) {
                // Macroblocks alternate parity: keep the top-left of each.
                p[-1 - FDEC_STRIDE] = p[-2 - FDEC_STRIDE];
                p[-2 - FDEC_STRIDE] = p[last[i] - FDEC_STRIDE];
            } else {
                p[-1 - FDEC_STRIDE] = p[last[i] - FDEC_STRIDE];
            }
        }
        h->mc_ops.prefetch_enc_rows(fdec->plane[0] + off0, s0, fdec->plane[1] + off1, s1, x);
    }

    mb->types[m] = static_cast<int8_t>(kind);
    mb->slice_ids[m] = static_cast<int16_t>(h->sh.i_first_mb);
    mb->i_prev_xy = m;

    const bool intra = mb_kind_is_intra(kind);
    if (intra) {
        mb->partitions[m] = ZELK_PART_16X16;
        if (mb->i_type == ZELK_MB_I4X4 || mb->i_type == ZELK_MB_I8X8) {
            int8_t *modes = mb->intra_modes[m];
            // Keeps only the edges that later macroblocks can touch: the bottom row, then the
            // upper three blocks of the right column.
            memcpy(modes, &c->intra_modes[36], 4);
            modes[4] = c->intra_modes[15];
            modes[5] = c->intra_modes[23];
            modes[6] = c->intra_modes[31];
            modes[7] = 0;
        } else {
            // Mode 2 is DC, which neighbours without 4x4 or 8x8 modes count as when a mode is
            // predicted.
            memset(mb->intra_modes[m], 2, 8);
        }
    } else {
        mb->partitions[m] = static_cast<uint8_t>(mb->i_partition);
        // Under constrained intra prediction an inter macroblock stores -1, the same value that a
        // missing neighbour gets.
        memset(mb->intra_modes[m], h->param.b_constrained_intra ? -1 : 2, 8);
    }

    if (mb->i_type == ZELK_MB_PCM) {
        // The stored quantiser is 0, but i_last_qp is left alone, so the next macroblock's change
        // is measured from the one before this.
        mb->qps[m] = 0;
        mb->i_last_dqp = 0;
        mb->i_cbp_chroma = 2;
        mb->i_cbp_luma = 15;
        mb->b_transform_8x8 = 0;
        // The same layout as the computed pattern below: luma 15, chroma 2 << 4 and the three DC
        // flags 7 << 8 add up to 0x72F.
        mb->cbps[m] = 0x72F;
        // CABAC needs only a non-zero flag, whereas CAVLC predicts from counts and takes 16 for
        // each block.
        const uint8_t count = h->param.b_cabac ? 1 : 16;
        for (int i = 0; i < 24; i++)
            c->nonzero_counts[block_cache_index[i]] = count;
    } else {
        // Without coefficients no quantiser change is sent, except for I16x16, which always
        // carries one. The macroblock then takes over the previous quantiser: with 26 before and
        // 30 chosen, 26 is stored and the change is 0; with coefficients it would be 30 and 4.
        if (mb->i_type == ZELK_MB_I16X16 || mb->i_cbp_luma || mb->i_cbp_chroma) {
            mb->qps[m] = static_cast<int8_t>(mb->i_qp);
        } else {
            mb->i_qp = mb->i_last_qp;
            mb->qps[m] = static_cast<int8_t>(mb->i_last_qp);
        }
        // The difference has to be taken before i_last_qp is overwritten.
        mb->i_last_dqp = mb->i_qp - mb->i_last_qp;
        mb->i_last_qp = mb->i_qp;
        mb->cbps[m] = static_cast<int16_t>(mb->i_cbp_luma | (mb->i_cbp_chroma << 4) |
                                           ((c->nonzero_counts[CACHE_POS_LUMA_DC] != 0) << 8) |
                                           ((c->nonzero_counts[CACHE_POS_U_DC] != 0) << 9) |
                                           ((c->nonzero_counts[CACHE_POS_V_DC] != 0) << 10));
    }

    uint8_t *nnz = mb->nonzero_counts[m];
    // Luma counts are stored in raster order, not coding order, so a bottom row is 12 to 15 and a
    // right column is 3, 7, 11 and 15. U follows at 16 to 19 and V at 20 to 23, each as a 2x2
    // raster.
    for (int i = 0; i < 4; i++)
        memcpy(&nnz[4 * i], &c->nonzero_counts[12 + 8 * i], 4);
    nnz[16] = c->nonzero_counts[9];
    nnz[17] = c->nonzero_counts[10];
    nnz[18] = c->nonzero_counts[17];
    nnz[19] = c->nonzero_counts[18];
    nnz[20] = c->nonzero_counts[33];
    nnz[21] = c->nonzero_counts[34];
    nnz[22] = c->nonzero_counts[41];
    nnz[23] = c->nonzero_counts[42];

    // With no luma coefficients the transform flag is not sent, so it must read as 0 for
    // neighbours and deblocking. I8x8 keeps it because the type itself implies the transform.
    if (mb->i_cbp_luma == 0 && mb->i_type != ZELK_MB_I8X8)
        mb->b_transform_8x8 = 0;
    mb->transform_8x8_flags[m] = static_cast<uint8_t>(mb->b_transform_8x8);

    const int type = h->sh.i_type;
    const int lists = slice_list_count(type);
    const int b8 = mb->i_b8_xy, b4 = mb->i_b4_xy;
    for (int l = 0; l < lists; l++) {
        int8_t *refs = mb->refs[l];
        int16_t(*mvs)[2] = mb->mvs[l];
        if (intra) {
            // -1 marks blocks that use no reference.
            refs[b8] = refs[b8 + 1] = refs[b8 + mb->i_b8_stride] = refs[b8 + mb->i_b8_stride + 1] = -1;
            for (int i = 0; i < 4; i++)
                memset(mvs[b4 + i * mb->i_b4_stride], 0, 16);
        } else {
            // One reference per 8x8 block, read at its top left 4x4 position.
            refs[b8] = c->refs[l][12];
            refs[b8 + 1] = c->refs[l][14];
            refs[b8 + mb->i_b8_stride] = c->refs[l][28];
            refs[b8 + mb->i_b8_stride + 1] = c->refs[l][30];
            for (int i = 0; i < 4; i++)
                memcpy(mvs[b4 + i * mb->i_b4_stride], c->mvs[l][12 + 8 * i], 16);
        }
    }

    if (h->param.b_cabac) {
        // The comparison depends on the order of the type constants.
        mb->chroma_modes[m] =
            mb->i_type <= ZELK_MB_I16X16 ? static_cast<int8_t>(chroma_mode_stored[mb->i_chroma_pred_mode]) : 0;
        // Skipped and direct macroblocks send no vector difference, so they store zeros even when
        // their vectors are not zero.
        const bool has_mvd = !intra && mb->i_type != ZELK_MB_P_SKIP && mb->i_type != ZELK_MB_B_DIRECT &&
                             mb->i_type != ZELK_MB_B_SKIP;
        for (int l = 0; l < lists; l++) {
            uint8_t(*mvd)[2] = mb->mvds[l][m];
            if (has_mvd) {
                memcpy(mvd[0], c->mvds[l][36], 8);
                memcpy(mvd[4], c->mvds[l][15], 2);
                memcpy(mvd[5], c->mvds[l][23], 2);
                memcpy(mvd[6], c->mvds[l][31], 2);
                // Entry 7 is not part of either edge and is only zeroed.
                memset(mvd[7], 0, 2);
            } else {
                memset(mvd, 0, 16);
            }
        }
        if (type == ZELK_SLICE_B) {
            uint8_t mask = 0;
            if (mb->i_type == ZELK_MB_B_DIRECT || mb->i_type == ZELK_MB_B_SKIP) {
                mask = 15;
            } else if (mb->i_type == ZELK_MB_B_8X8) {
                for (int i = 0; i < 4; i++)
                    if (mb->i_sub_partition[i] == ZELK_PART_DIRECT_8X8)
                        mask |= 1 << i;
            }
            mb->direct_skip_masks[m] = mask;
        }
    }
}

// Call it after mb_cache_commit, and only when the cache is no longer needed for coding: it
// replaces references and counts in place with values meant for deblocking. Intra macroblocks
// return early, since their edge strengths do not depend on vectors or counts.
void deblock_cache_prepare(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    zelk_mb_cache *c = &mb->cache;
    const int m = mb->i_mb_xy;
    if (mb_kind_is_intra(mb->types[m]))
        return;
    const int x = mb->i_mb_x, y = mb->i_mb_y;
    const int f = mb->b_interlaced;
    const int s = mb->i_mb_stride;
    const int lists = slice_list_count(h->sh.i_type);

    // Deblocking may cross slice borders that prediction may not. Neighbours hidden from i_avail
    // are loaded here and their bits set; those already available are still in the cache. Mode 2
    // filters only within a slice, so nothing is added.
    if (h->sh.i_first_mb != 0 && h->sh.i_disable_deblocking_filter_idc != 2) {
        int avail = 0;
        if (x > 0) {
            avail |= ZELK_MB_LEFT;
            if (!(mb->i_avail & ZELK_MB_LEFT)) {
                mb->i_left_xy = m - 1;
                load_left_counts(mb, mb->i_left_xy);
                for (int l = 0; l < lists; l++)
                    load_left_prediction(mb, l, mb->i_left_xy);
            }
        }
        // A field macroblock needs a whole pair above it, so both row 0 and row 1 count as having
        // no top neighbour.
        if (y > f) {
            avail |= ZELK_MB_TOP;
            if (!(mb->i_avail & ZELK_MB_TOP)) {
                mb->i_top_xy = m - (s << f);
                load_top_counts(mb, mb->i_top_xy);
                for (int l = 0; l < lists; l++)
                    load_top_prediction(mb, l, mb->i_top_xy);
            }
        }
        mb->i_avail = (mb->i_avail & ~(ZELK_MB_LEFT | ZELK_MB_TOP)) | avail;
    }

    if (h->sh.i_type == ZELK_SLICE_P && h->param.analyse.i_weightp) {
        static constexpr int edge[8] = {4, 5, 6, 7, 11, 19, 27, 35};
        // Deblocking then compares ids instead of list indices. The offset of 2 leaves room for
        // negative markers: -1 reads entry 1 and reference 0 reads entry 2. A position must be
        // mapped just once, as the result is no longer an index.
        auto map = [&](int pos) { c->refs[0][pos] = mb->deblock_ref_ids[c->refs[0][pos] + 2]; };
        for (int pos : edge)
            map(pos);
        for (int i = 0; i < 16; i++)
            map(block_cache_index[i]);
    }

    // CAVLC splits an 8x8 block's coefficients over four 4x4 counts, yet deblocking has to treat
    // the block as one. Counts 0, 3, 0, 0 therefore all become 1. Only the cache changes; the
    // stored counts are still needed to predict later ones.
    if (!h->param.b_cabac && h->pps && h->pps->b_transform_8x8_mode) {
        uint8_t *nnz = c->nonzero_counts;
        auto any = [](const uint8_t *counts, int a, int b, int cc, int d) {
            return static_cast<uint8_t>((counts[a] | counts[b] | counts[cc] | counts[d]) != 0);
        };
        if ((mb->i_avail & ZELK_MB_TOP) && mb->transform_8x8_flags[mb->i_top_xy]) {
            const uint8_t *t = mb->nonzero_counts[mb->i_top_xy];
            nnz[4] = nnz[5] = any(t, 8, 9, 12, 13);
            nnz[6] = nnz[7] = any(t, 10, 11, 14, 15);
        }
        if ((mb->i_avail & ZELK_MB_LEFT) && mb->transform_8x8_flags[mb->i_left_xy]) {
            const uint8_t *l = mb->nonzero_counts[mb->i_left_xy];
            nnz[11] = nnz[19] = any(l, 2, 3, 6, 7);
            nnz[27] = nnz[35] = any(l, 10, 11, 14, 15);
        }
        if (mb->transform_8x8_flags[m]) {
            for (int q = 0; q < 4; q++) {
                const int p = quarter_cache_index[q];
                const uint8_t v = any(nnz, p, p + 1, p + 8, p + 9);
                nnz[p] = nnz[p + 1] = nnz[p + 8] = nnz[p + 9] = v;
            }
        }
    }
}

// Rebuilds only the position, the left and top indices and their availability bits, so a
// macroblock can be filtered apart from its coding. It reads b_interlaced as it stands, and in
// mode 2 compares slice ids that mb_cache_commit must already have stored.
void deblock_neighbour_flags(zelk_encoder *h, int mb_x, int mb_y) {
    zelk_mb_state *mb = &h->mb;
    const int f = mb->b_interlaced;
    const int s = mb->i_mb_stride;
    mb->i_mb_xy = mb_y * s + mb_x;
    mb->i_avail = 0;
    const bool same_slice_only = h->sh.i_disable_deblocking_filter_idc == 2;
    auto counts = [&](int n) { return !same_slice_only || mb->slice_ids[n] == mb->slice_ids[mb->i_mb_xy]; };
    if (mb_x > 0) {
        mb->i_left_xy = mb->i_mb_xy - 1;
        if (counts(mb->i_left_xy))
            mb->i_avail |= ZELK_MB_LEFT;
    }
    if (mb_y > f) {
        mb->i_top_xy = mb->i_mb_xy - (s << f);
        // A top neighbour above this context's rows lies in another thread's slice, whose
        // macroblocks may still be written: it never counts, and is not read.
        const bool other_band = same_slice_only && mb_y - (1 << f) < h->i_thread_row_start;
        if (!other_band && counts(mb->i_top_xy))
            mb->i_avail |= ZELK_MB_TOP;
    }
}

}  // namespace zelk
