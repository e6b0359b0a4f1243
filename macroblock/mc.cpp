// Partition motion compensation and implicit bi-prediction weights.
#include "macroblock/mc.h"

#include <algorithm>
#include <cstdlib>

#include "common/common.h"
#include "common/frame.h"

namespace zelk {

// Builds the inter prediction of a macroblock in p_fdec and prepares the tables that weight
// two-list prediction. mc_macroblock splits by partition kind, mc_8x8_block by sub-partition, and
// each piece reads its references and vectors from the cache at 12 + x + 8 * y. One list is
// predicted straight into p_fdec, two lists go through temporary buffers and are averaged.
// bipred_weights_compute derives scale factors and weights from picture order counts. Sizes here
// are indexed by 5 * h + w, so w = 2, h = 4 reads entry 22, 8x16; zeros fill shapes that do not
// exist.
const uint8_t block_size_by_dims[25] = {
    0, 0,              0,              0, 0,                 // h = 0
    0, ZELK_BLOCK_4X4, ZELK_BLOCK_8X4, 0, 0,                 // h = 1
    0, ZELK_BLOCK_4X8, ZELK_BLOCK_8X8, 0, ZELK_BLOCK_16X8,   // h = 2
    0, 0,              0,              0, 0,                 // h = 3
    0, 0,              ZELK_BLOCK_8X16, 0, ZELK_BLOCK_16X16, // h = 4
};

namespace {

// Passed where luma must stay unweighted: list 1 and both halves of a bi-prediction.
const zelk_weight no_weight = {};

inline int clip3(int v, int lo, int hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Clipped vector of list l at cache position i, offset by the partition's position.
inline void partition_mv(zelk_encoder *h, int l, int i, int x, int y, int *mvx, int *mvy) {
    *mvx = clip3(h->mb.cache.mvs[l][i][0], h->mb.mv_min[0], h->mb.mv_max[0]) + 16 * x;
    *mvy = clip3(h->mb.cache.mvs[l][i][1], h->mb.mv_min[1], h->mb.mv_max[1]) + 16 * y;
}

// Field macroblocks predicting from the other parity move the chroma vector by a quarter
// chroma row toward that field.
inline int chroma_mvy(zelk_encoder *h, int mvy, int ref) {
    // Odd reference indices are the opposite parity. An even macroblock row gets -2, an odd row
    // +2; luma keeps the plain vector.
    if (h->mb.b_interlaced && (ref & 1))
        mvy += (h->mb.i_mb_y & 1) * 4 - 2;
    return mvy;
}

// The cached reference must be valid (0 or more), as it indexes the planes and weights unchecked.
// Explicit weights exist for list 0 only.
void mc_partition_single(zelk_encoder *h, int l, int x, int y, int w, int hgt) {
    const int i = 12 + x + 8 * y;
    const int r = h->mb.cache.refs[l][i];
    int mvx, mvy;
    partition_mv(h, l, i, x, y, &mvx, &mvy);
    const zelk_weight *wl = l == 0 ? h->sh.weight[r] : nullptr;

    h->mc_ops.luma_mc(&h->mb.p_fdec[0][4 * x + 4 * y * 32], 32, h->mb.ref_planes[l][r], h->mb.i_plane_stride[0],
                      mvx, mvy, 4 * w, 4 * hgt, wl ? &wl[0] : &no_weight);

    const int off = 2 * x + 2 * y * 32;
    h->mc_ops.chroma_mc(&h->mb.p_fdec[1][off], &h->mb.p_fdec[2][off], 32, h->mb.ref_planes[l][r][4],
                        h->mb.i_plane_stride[1], mvx, chroma_mvy(h, mvy, r), 2 * w, 2 * hgt);
    if (!wl)
        return;
    // Luma was weighted during interpolation, but chroma is weighted afterwards, in place. A plane
    // without functions stays as predicted; w >> 1 maps widths 1, 2 and 4 to entries 0, 1 and 2.
    for (int p = 1; p <= 2; p++)
        if (wl[p].weight_functions) {
            uint8_t *dst = &h->mb.p_fdec[p][off];
            wl[p].weight_functions[w >> 1](dst, 32, dst, 32, &wl[p], 2 * hgt);
        }
}

// The list choice of a partition whose first cache position is i: list 1 alone when list 0
// is unused, both when list 1 is used, else list 0.
void mc_partition_chosen(zelk_encoder *h, int i, int x, int y, int w, int hgt) {
    // Both lists are consulted in P slices too, so list 1 must hold negative references there or
    // the partition would be averaged.
    if (h->mb.cache.refs[0][i] < 0)
        mc_partition_list1(h, x, y, w, hgt);
    else if (h->mb.cache.refs[1][i] >= 0)
        mc_partition_bipred(h, x, y, w, hgt);
    else
        mc_partition_list0(h, x, y, w, hgt);
}

}  // namespace

void mc_partition_list0(zelk_encoder *h, int x, int y, int w, int hgt) {
    mc_partition_single(h, 0, x, y, w, hgt);
}

void mc_partition_list1(zelk_encoder *h, int x, int y, int w, int hgt) {
    mc_partition_single(h, 1, x, y, w, hgt);
}

void mc_partition_bipred(zelk_encoder *h, int x, int y, int w, int hgt) {
    alignas(32) uint8_t luma[2][16 * 16];
    alignas(32) uint8_t chroma[2][2][16 * 8];
    uint8_t *src[2];
    int stride[2];
    const int i = 12 + x + 8 * y;
    const int size = block_size_by_dims[5 * hgt + w];
    for (int l = 0; l < 2; l++) {
        const int r = h->mb.cache.refs[l][i];
        int mvx, mvy;
        partition_mv(h, l, i, x, y, &mvx, &mvy);
        stride[l] = 16;
        // Stride is passed by address and the returned pointer is used, so the averaging must read
        // src and stride rather than assume the data is in luma[l].
        src[l] = h->mc_ops.luma_mc_pointer(luma[l], &stride[l], h->mb.ref_planes[l][r], h->mb.i_plane_stride[0], mvx,
                                           mvy, 4 * w, 4 * hgt, &no_weight);
        h->mc_ops.chroma_mc(chroma[l][0], chroma[l][1], 16, h->mb.ref_planes[l][r][4], h->mb.i_plane_stride[1], mvx,
                            chroma_mvy(h, mvy, r), 2 * w, 2 * hgt);
    }
    const int wgt = h->mb.bipred_weight_parity[h->mb.cache.refs[0][i]][h->mb.cache.refs[1][i]];
    h->mc_ops.bipred_avg[size](&h->mb.p_fdec[0][4 * x + 4 * y * 32], 32, src[0], stride[0], src[1], stride[1], wgt);
    const int off = 2 * x + 2 * y * 32;
    // Chroma is half as wide and high, so size + 3 has to name the block with both dimensions
    // halved: 16x16 luma needs 8x8 chroma. This ties the code to the order of the block size
    // constants.
    for (int p = 0; p < 2; p++)
        h->mc_ops.bipred_avg[size + 3](&h->mb.p_fdec[1 + p][off], 32, chroma[0][p], 16, chroma[1][p], 16, wgt);
}

// Quarter 3 gives x = 2, y = 2, hence cache position 30. B slices ignore the sub-partition.
void mc_8x8_block(zelk_encoder *h, int quarter) {
    const int x = 2 * (quarter & 1);
    const int y = 2 * (quarter >> 1);
    if (h->sh.i_type == ZELK_SLICE_B) {
        mc_partition_chosen(h, 12 + x + 8 * y, x, y, 2, 2);
        return;
    }
    switch (h->mb.i_sub_partition[quarter]) {
    case ZELK_PART_L0_4X4:
        mc_partition_list0(h, x, y, 1, 1);
        mc_partition_list0(h, x + 1, y, 1, 1);
        mc_partition_list0(h, x, y + 1, 1, 1);
        mc_partition_list0(h, x + 1, y + 1, 1, 1);
        break;
    case ZELK_PART_L0_8X4:
        mc_partition_list0(h, x, y, 2, 1);
        mc_partition_list0(h, x, y + 1, 2, 1);
        break;
    case ZELK_PART_L0_4X8:
        mc_partition_list0(h, x, y, 1, 2);
        mc_partition_list0(h, x + 1, y, 1, 2);
        break;
    case ZELK_PART_L0_8X8:
        mc_partition_list0(h, x, y, 2, 2);
        break;
    default:
        break;
    }
}

void mc_macroblock(zelk_encoder *h) {
    switch (h->mb.i_partition) {
    case ZELK_PART_8X8:
        for (int q = 0; q < 4; q++)
            mc_8x8_block(h, q);
        break;
    case ZELK_PART_16X16:
        mc_partition_chosen(h, 12, 0, 0, 4, 4);
        break;
    case ZELK_PART_16X8:
        mc_partition_chosen(h, 12, 0, 0, 4, 2);
        // Position 28 is 12 + 8 * 2, the first block of the lower half; 14 below is the first of
        // the right half.
        mc_partition_chosen(h, 28, 0, 2, 4, 2);
        break;
    case ZELK_PART_8X16:
        mc_partition_chosen(h, 12, 0, 0, 2, 4);
        mc_partition_chosen(h, 14, 2, 0, 2, 4);
        break;
    default:
        break;
    }
}

// With MBAFF the tables are filled once per field parity p and the reference indices double. Scale
// factors are stored even when weighting is off, since temporal direct needs them.
void bipred_weights_compute(zelk_encoder *h) {
    const int mbaff = h->sh.b_mbaff ? 1 : 0;
    const int poc_bottom = h->sh.i_delta_poc_bottom;
    for (int p = 0; p <= mbaff; p++) {
        const int cur = h->fdec->i_poc + p * poc_bottom;
        // The tables hold 32 list-0 and 4 list-1 indices.
        const int n0 = std::min(h->i_ref0 << mbaff, MB_REF_LIST_MAX);
        const int n1 = std::min(h->i_ref1 << mbaff, 4);
        for (int r0 = 0; r0 < n0; r0++) {
            int poc0 = h->fref0[r0 >> mbaff]->i_poc;
            // An even index means same parity as p, an odd one the opposite, so the sum is taken
            // exactly when the referenced field is a bottom field. The current slice's bottom
            // offset is used for references as well.
            if (mbaff && (r0 & 1) != p)
                poc0 += poc_bottom;
            for (int r1 = 0; r1 < n1; r1++) {
                int poc1 = h->fref1[r1 >> mbaff]->i_poc;
                if (mbaff && (r1 & 1) != p)
                    poc1 += poc_bottom;
                // Example: poc0 = 0, current 2, poc1 = 8 give tb = 2, td = 8, tx = 2048, dsf = 64,
                // q = 16 and weight 48 out of 64, favouring the nearer list 0 picture.
                const int tb = clip3(cur - poc0, -128, 127);
                const int td = clip3(poc1 - poc0, -128, 127);
                int dsf = 256;
                if (td != 0) {
                    const int tx = (16384 + std::abs(td) / 2) / td;
                    dsf = clip3((tb * tx + 32) >> 6, -1024, 1023);
                }
                h->mb.dist_scale_factor_table[p][r0][r1] = static_cast<int16_t>(dsf);
                const int q = dsf >> 2;
                // 32 is the equal average, kept when weighting is off or q is out of range.
                int weight = 32;
                if (h->param.analyse.b_weightb && q >= -64 && q <= 128) {
                    // The lower bound keeps the weight within int8_t: q = -63 gives 127.
                    ZELK_CHECK(q >= -63 && q <= 127);
                    weight = 64 - q;
                }
                h->mb.bipred_weight_table[p][r0][r1] = static_cast<int8_t>(weight);
            }
        }
    }
}

}  // namespace zelk
