// Rate-distortion costs of macroblocks, partitions, intra blocks and the chroma intra mode.
#include "analysis/rd_cost.h"

#include <climits>

#include "analysis/cabac_size.h"
#include "analysis/cavlc_size.h"
#include "common/common.h"
#include "macroblock/cavlc.h"
#include "macroblock/deblock_pass.h"
#include "macroblock/intra_encode.h"
#include "macroblock/reconstruct.h"
#include "macroblock/residual.h"
#include "macroblock/syntax.h"

namespace zelk {

namespace {

// A counting copy of the live coder: its counter (always 0) and all states in one block.
void counting_copy(zelk_encoder *h, zelk_cabac *cb) {
    // The copy starts at i_frac_bits and runs on into the context states, so the states must
    // directly follow the counter in zelk_cabac. Whatever lies outside that range stays
    // uninitialised in cb, which is therefore fit only for counting sizes.
    h->mc_ops.copy_aligned_bytes(&cb->i_frac_bits, &h->cabac.i_frac_bits,
                                 (int)sizeof(int32_t) + CABAC_CONTEXT_COUNT);
    cb->i_frac_bits = 0;
}

// The weight is fixed point with 8 fractional bits: an SSD of 100 gives 100 at weight 256 and 50
// at weight 128.
int64_t chroma_term(zelk_encoder *h, int64_t ssd) { return (ssd * h->mb.i_chroma_ssd_weight + 128) >> 8; }

// The result keeps 8 fractional bits, with f8 in 1/256 bit. Distortion 10, f8 512 (two bits) and
// lambda2 256 give 2560 + 512 = 3072, which is 12 in whole units. The CAVLC paths reach the same
// scale by multiplying whole bits by lambda2 without a shift.
uint64_t block_cost(int64_t dist, int f8, int lambda2) {
    return ((uint64_t)dist << 8) + (((uint64_t)f8 * (uint64_t)lambda2 + 128) >> 8);
}

// Predicted and coded 4x4/8x8 mode: 1 when they agree.
bool mode_predicted(zelk_encoder *h, int idx4, int mode) {
    const int p = block_cache_index[idx4];
    int pred = intra_mode_coded(h->mb.cache.intra_modes[p - 1]);
    int top = intra_mode_coded(h->mb.cache.intra_modes[p - 8]);
    // The smaller of the left and top modes predicts. A negative entry on either side wins this
    // minimum and so turns the prediction into mode 2.
    pred = top < pred ? top : pred;
    if (pred < 0)
        pred = 2;
    return intra_mode_coded(mode) == pred;
}

// Uses the same prediction rule as mode_predicted, but adapts the context states in cb while it
// counts.
void cabac_intra_mode(zelk_encoder *h, zelk_cabac *cb, int idx4, int mode) {
    const int p = block_cache_index[idx4];
    int pred = intra_mode_coded(h->mb.cache.intra_modes[p - 1]);
    int top = intra_mode_coded(h->mb.cache.intra_modes[p - 8]);
    pred = top < pred ? top : pred;
    if (pred < 0)
        pred = 2;
    const int m = intra_mode_coded(mode);
    if (m == pred) {
        cabac_size_bin(cb, 68, 1);
        return;
    }
    cabac_size_bin(cb, 68, 0);
    // The predicted mode needs no code of its own here, so modes above it move down by one and fit
    // three bins, sent lowest bit first. With pred 2, mode 5 becomes 4 and is sent as 0, 0, 1,
    // while mode 1 stays 1 and is sent as 1, 0, 0.
    const int r = m > pred ? m - 1 : m;
    cabac_size_bin(cb, 69, r & 1);
    cabac_size_bin(cb, 69, r >> 1 & 1);
    cabac_size_bin(cb, 69, r >> 2 & 1);
}

// coded_block_flag of a 4x4 block with an explicit neighbour mask.
void cabac_flag(zelk_encoder *h, zelk_cabac *cb, int base, int p, int mask) {
    const uint8_t *nnz = h->mb.cache.nonzero_counts;
    // Left adds 1 and top adds 2 to the context, so a coded left block beside an empty top one
    // selects base + 1.
    int a = (nnz[p - 1] & mask) != 0, b = (nnz[p - 8] & mask) != 0;
    cabac_size_bin(cb, base + a + 2 * b, nnz[p] != 0);
}

void cabac_luma_quarter(zelk_encoder *h, zelk_cabac *cb, int q) {
    // A quarter whose pattern bit is clear has no residual at all, not even block flags, so
    // i_cbp_luma must be current before this runs.
    if (!(h->mb.i_cbp_luma >> q & 1))
        return;
    if (h->mb.b_transform_8x8) {
        cabac_size_residual_8x8(h, cb, h->coefs.luma8x8[q]);
        return;
    }
    for (int i = 4 * q; i < 4 * q + 4; i++) {
        const int p = block_cache_index[i];
        // Within a coded quarter even an empty 4x4 block pays for its flag.
        cabac_size_block_flag(h, cb, 93, p);
        if (h->mb.cache.nonzero_counts[p])
            cabac_size_residual(h, cb, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[i]);
    }
}

// Counts one U and one V block for the quarter: q = 2 takes blocks 18 and 22. The coefficient
// pointer skips entry 0 because the DC is coded apart from the AC levels. i_cbp_chroma is not
// consulted.
void cabac_chroma_ac_quarter(zelk_encoder *h, zelk_cabac *cb, int q) {
    for (int plane = 0; plane < 2; plane++) {
        const int b = 16 + 4 * plane + q;
        const int p = block_cache_index[b];
        cabac_size_block_flag(h, cb, 101, p);
        if (h->mb.cache.nonzero_counts[p])
            cabac_size_residual(h, cb, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[b] + 1);
    }
}

// The motion part of an inter partition or 8x8 block, counted as the writer codes it.
void cabac_partition_motion(zelk_encoder *h, zelk_cabac *cb, int idx8, int size) {
    zelk_mb_state &mb = h->mb;
    const int kind = mb.i_type;
    // Sizes are in 4x4 blocks: 4x2 for 16x8, 2x4 for 8x16 and 2x2 for 8x8.
    const int w = size == ZELK_BLOCK_16X8 ? 4 : 2, hgt = size == ZELK_BLOCK_8X16 ? 4 : 2;
    if (kind == ZELK_MB_P_8X8) {
        const int sub = mb.i_sub_partition[idx8];
        const int q4 = 4 * idx8;
        switch (sub) {
        case ZELK_PART_L0_4X4:
            for (int i = 0; i < 4; i++)
                cabac_size_mvd_stored(h, cb, 0, q4 + i, 1, 1);
            break;
        case ZELK_PART_L0_8X4:
            cabac_size_mvd_stored(h, cb, 0, q4, 2, 1);
            cabac_size_mvd_stored(h, cb, 0, q4 + 2, 2, 1);
            break;
        case ZELK_PART_L0_4X8:
            cabac_size_mvd_stored(h, cb, 0, q4, 1, 2);
            cabac_size_mvd_stored(h, cb, 0, q4 + 1, 1, 2);
            break;
        default:
            ZELK_CHECK(sub == ZELK_PART_L0_8X8);
            cabac_size_mvd_stored(h, cb, 0, q4, 2, 2);
            break;
        }
        // The bins are 1 for 8x8, 0 0 for 8x4, 0 1 1 for 4x8 and 0 1 0 for 4x4. Counting them
        // after the vectors leaves the total unchanged, since bins in separate contexts do not
        // influence each other's size.
        cabac_size_bin(cb, 21, sub == ZELK_PART_L0_8X8);
        if (sub != ZELK_PART_L0_8X8) {
            cabac_size_bin(cb, 22, sub != ZELK_PART_L0_8X4);
            if (sub != ZELK_PART_L0_8X4)
                cabac_size_bin(cb, 23, sub == ZELK_PART_L0_4X8);
        }
    } else if (kind == ZELK_MB_P_L0) {
        cabac_size_mvd_stored(h, cb, 0, 4 * idx8, w, hgt);
    } else if (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_BI_BI) {
        // A nonzero idx8 means the second half, whether that is quarter 2 of a 16x8 or quarter 1
        // of an 8x16, and each half has its own list usage.
        for (int list = 0; list < 2; list++)
            if (kind_uses_list(kind, list, idx8 != 0))
                cabac_size_mvd_stored(h, cb, list, 4 * idx8, w, hgt);
    } else {
        // Only vector differences are counted for these quarters; the bits of the sub-partition
        // kind are not part of this sum.
        for (int list = 0; list < 2; list++)
            if (sub_uses_list(mb.i_sub_partition[idx8], list))
                cabac_size_mvd_stored(h, cb, list, 4 * idx8, 2, 2);
    }
}

// The chroma block of a partition: 8x4 for 16x8, 4x8 for 8x16, 4x4 for 8x8.
int partition_chroma_ssd(zelk_encoder *h, int size, int x8, int y8) {
    const zelk_mb_state &mb = h->mb;
    int s = 0;
    // Adding 3 to the size relies on the order of the block size constants, where each chroma
    // shape sits three places after its luma shape. The row offsets are four lines each, 64 at
    // stride 16 and 128 at stride 32.
    for (int p = 1; p <= 2; p++)
        s += h->pixel_ops.ssd[size + 3](mb.p_fenc[p] + 4 * x8 + 64 * y8, 16, mb.p_fdec[p] + 4 * x8 + 128 * y8, 32);
    return s;
}

}  // namespace

// Encodes the macroblock with its current settings and returns distortion plus weighted bits in
// whole units. The reconstruction, coefficients and coded pattern of this trial stay behind, so a
// later step that needs another candidate's data must encode that one again.
int rd_macroblock_cost(zelk_encoder *h, int lambda2) {
    zelk_mb_state &mb = h->mb;
    // Type and transform choice are saved here and put back before returning, so a change made
    // during the trial encode does not outlast it. The skip test further down reads the type as it
    // stands after the encode.
    const int type = mb.i_type;
    const int transform_8x8 = mb.b_transform_8x8;
    mb_reconstruct(h);
    // Filtering has to come before the distortion is measured, as the SSD reads the same
    // reconstructed planes.
    if (mb.b_deblock_rd)
        deblock_mb_inner(h);
    const int64_t ssd_c = h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[1], 16, mb.p_fdec[1], 32) +
                          h->pixel_ops.ssd[ZELK_BLOCK_8X8](mb.p_fenc[2], 16, mb.p_fdec[2], 32);
    const int64_t dist = rd_block_distortion(h, ZELK_BLOCK_16X16, 0, 0, 0) + chroma_term(h, ssd_c);
    int64_t bits;
    if (mb.i_type == ZELK_MB_P_SKIP || mb.i_type == ZELK_MB_B_SKIP) {
        // A skip is charged a flat single bit without running the entropy coder's size count:
        // lambda2 256 gives 1.
        bits = (lambda2 + 128) >> 8;
    } else if (h->param.b_cabac) {
        alignas(16) zelk_cabac cb;
        counting_copy(h, &cb);
        cabac_size_macroblock(h, &cb);
        // The counter and lambda2 each carry 8 fractional bits, hence the shift by 16. Ten bits
        // (2560) at lambda2 512 cost 1310720 >> 16 = 20.
        bits = (int64_t)(((uint64_t)cb.i_frac_bits * (uint64_t)lambda2 + 32768) >> 16);
    } else {
        cavlc_size_mb(h);
        bits = ((int64_t)h->out.bs.i_bits_counted * lambda2 + 128) >> 8;
    }
    mb.i_type = type;
    mb.b_transform_8x8 = transform_8x8;
    const int64_t cost = dist + bits;
    // The sum is held in 64 bits and clamped, so a huge distortion yields the largest int and
    // cannot wrap into a cheap negative cost.
    return cost > INT_MAX ? INT_MAX : (int)cost;
}

// Costs only the part that starts at block idx4, after encoding it. Sizes below 16x16 return 8
// fractional bits, but 16x16 passes on the whole-unit macroblock cost, so those results must not
// be compared directly.
uint64_t rd_partition_cost(zelk_encoder *h, int lambda2, int idx4, int size) {
    zelk_mb_state &mb = h->mb;
    if (size == ZELK_BLOCK_16X16)
        return (uint64_t)(int64_t)rd_macroblock_cost(h, lambda2);
    if (size <= ZELK_BLOCK_8X8) {
        const int idx8 = idx4 >> 2, x8 = idx8 & 1, y8 = idx8 >> 1;
        // A 16x8 half pairs quarter 0 with 1 or 2 with 3, and an 8x16 half pairs 0 with 2 or 1
        // with 3. For idx4 = 8 and 16x8, idx8 is 2 and second is 3.
        const int second = size == ZELK_BLOCK_16X8 ? idx8 + 1 : size == ZELK_BLOCK_8X16 ? idx8 + 2 : -1;
        // Bits left from an earlier trial would make the size count charge residuals that do not
        // belong to this one.
        mb.i_cbp_luma = 0;
        mb_encode_partition8x8(h, idx8);
        if (second >= 0)
            mb_encode_partition8x8(h, second);
        const int64_t dist = rd_block_distortion(h, size, 0, 8 * x8, 8 * y8) +
                             chroma_term(h, partition_chroma_ssd(h, size, x8, y8));
        if (h->param.b_cabac) {
            alignas(16) zelk_cabac cb;
            counting_copy(h, &cb);
            cabac_partition_motion(h, &cb, idx8, size);
            for (int q : {idx8, second}) {
                if (q < 0)
                    continue;
                cabac_luma_quarter(h, &cb, q);
                cabac_chroma_ac_quarter(h, &cb, q);
            }
            return block_cost(dist, cb.i_frac_bits, lambda2);
        }
        // The CAVLC counter is shared and accumulates, so each costing has to restart it.
        h->out.bs.i_bits_counted = 0;
        const int count = cavlc_size_partition_8x8(h, idx8, size);
        return ((uint64_t)dist << 8) + (uint64_t)count * (uint64_t)lambda2;
    }
    // A sub-partition of an 8x8 block: luma only.
    const int w = size == ZELK_BLOCK_8X4 ? 2 : 1, hgt = size == ZELK_BLOCK_4X8 ? 2 : 1;
    // The 8x4 shape covers idx4 and its right neighbour idx4 + 1; 4x8 covers idx4 and idx4 + 2
    // below it. Both are encoded before the distortion is taken over the joint area.
    int blocks[2] = {idx4, -1};
    if (size != ZELK_BLOCK_4X4)
        blocks[1] = idx4 + (size == ZELK_BLOCK_8X4 ? 1 : 2);
    for (int b : blocks)
        if (b >= 0)
            mb_encode_block4x4_rd(h, b);
    const int64_t dist =
        rd_block_distortion(h, size, 0, 4 * residual::block_x[idx4], 4 * residual::block_y[idx4]);
    if (h->param.b_cabac) {
        alignas(16) zelk_cabac cb;
        counting_copy(h, &cb);
        for (int b : blocks) {
            if (b < 0)
                continue;
            const int p = block_cache_index[b];
            cabac_size_block_flag(h, &cb, 93, p);
            if (mb.cache.nonzero_counts[p])
                cabac_size_residual(h, &cb, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[b]);
        }
        // Only the list 0 vector difference is added. The split's own kind is not charged, so the
        // caller has to account for it when comparing different splits.
        cabac_size_mvd_stored(h, &cb, 0, idx4, w, hgt);
        return block_cost(dist, cb.i_frac_bits, lambda2);
    }
    h->out.bs.i_bits_counted = 0;
    cavlc_size_mvd(h, 0, idx4, w);
    for (int b : blocks)
        if (b >= 0)
            cavlc_size_block(h, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[b], block_cache_index[b]);
    return ((uint64_t)dist << 8) + (uint64_t)h->out.bs.i_bits_counted * (uint64_t)lambda2;
}

// Any block index within a quarter gives the same result, since the low two bits are dropped: 4 to
// 7 all mean quarter 1.
uint64_t rd_inter8x8_cost(zelk_encoder *h, int lambda2, int idx4) {
    return rd_partition_cost(h, lambda2, idx4, ZELK_BLOCK_8X8);
}

// The mode enters only the bit count and is not handed to the encode call, so the caller must have
// set up the matching prediction beforehand.
uint64_t rd_intra4x4_cost(zelk_encoder *h, int lambda2, int idx4, int mode) {
    zelk_mb_state &mb = h->mb;
    const int p = block_cache_index[idx4];
    mb_encode_block4x4(h, idx4, mb.i_qp);
    const int64_t dist =
        rd_block_distortion(h, ZELK_BLOCK_4X4, 0, 4 * residual::block_x[idx4], 4 * residual::block_y[idx4]);
    if (h->param.b_cabac) {
        alignas(16) zelk_cabac cb;
        counting_copy(h, &cb);
        cabac_intra_mode(h, &cb, idx4, mode);
        cabac_flag(h, &cb, 93, p, 0xff);
        if (mb.cache.nonzero_counts[p])
            cabac_size_residual(h, &cb, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[idx4]);
        return block_cost(dist, cb.i_frac_bits, lambda2);
    }
    // A predicted mode takes one flag bit; otherwise the flag and three mode bits make 4. This
    // assignment also restarts the counter that the block size then adds to.
    h->out.bs.i_bits_counted = mode_predicted(h, idx4, mode) ? 1 : 4;
    cavlc_size_block(h, ZELK_BLOCK_CAT_LUMA_4X4, h->coefs.block4x4[idx4], p);
    return ((uint64_t)dist << 8) + (uint64_t)h->out.bs.i_bits_counted * (uint64_t)lambda2;
}

uint64_t rd_intra8x8_cost(zelk_encoder *h, int lambda2, int idx8, int mode) {
    zelk_mb_state &mb = h->mb;
    // Only this quarter's bit is cleared, so afterwards it tells whether this trial left
    // coefficients. The other bits must survive because the whole luma pattern is priced below.
    // The 8x8 transform flag stays set on return.
    mb.i_cbp_luma &= ~(1 << idx8);
    mb.b_transform_8x8 = 1;
    mb_encode_block8x8(h, idx8, mb.i_qp);
    const int64_t dist = rd_block_distortion(h, ZELK_BLOCK_8X8, 0, 8 * (idx8 & 1), 8 * (idx8 >> 1));
    if (h->param.b_cabac) {
        alignas(16) zelk_cabac cb;
        counting_copy(h, &cb);
        cabac_intra_mode(h, &cb, 4 * idx8, mode);
        cabac_size_cbp_luma(h, &cb);
        if (mb.i_cbp_luma >> idx8 & 1)
            cabac_size_residual_8x8(h, &cb, h->coefs.luma8x8[idx8]);
        return block_cost(dist, cb.i_frac_bits, lambda2);
    }
    // Chroma takes bits 4 and 5 above the four luma bits: chroma 2 with luma 5 indexes entry 37.
    // The length therefore depends on the other quarters and the chroma pattern held at this
    // moment.
    const int cbp = (mb.i_cbp_chroma << 4) | mb.i_cbp_luma;
    h->out.bs.i_bits_counted = (mode_predicted(h, 4 * idx8, mode) ? 1 : 4) + cavlc_ue_length(cavlc_cbp_code_intra[cbp]);
    cavlc_size_residual_8x8(h, idx8, idx8);
    return ((uint64_t)dist << 8) + (uint64_t)h->out.bs.i_bits_counted * (uint64_t)lambda2;
}

// With b_encode zero the cost is taken from the reconstruction and coefficients already present,
// which must belong to this mode. The mode is left in i_chroma_pred_mode, so a caller trying
// several has to store its final choice.
uint64_t rd_chroma_intra_cost(zelk_encoder *h, int lambda2, int mode, int b_encode) {
    zelk_mb_state &mb = h->mb;
    uint8_t *nnz = mb.cache.nonzero_counts;
    if (b_encode)
        mb_encode_chroma(h, false, mb.i_chroma_qp);
    // Planes 1 and 2 get plain SSD with no psy term, and the chroma weight used by the macroblock
    // and partition costs is not applied here.
    const int64_t dist =
        rd_block_distortion(h, ZELK_BLOCK_8X8, 1, 0, 0) + rd_block_distortion(h, ZELK_BLOCK_8X8, 2, 0, 0);
    mb.i_chroma_pred_mode = mode;
    const int cm = chroma_mode_coded(mode);
    if (h->param.b_cabac) {
        alignas(16) zelk_cabac cb;
        counting_copy(h, &cb);
        // The two neighbours count equally, so the context is 64, 65 or 66 by how many of them
        // have a nonzero chroma mode.
        const int a = (mb.i_avail & ZELK_MB_LEFT) && mb.chroma_modes[mb.i_left_xy] != 0;
        const int b = (mb.i_avail & ZELK_MB_TOP) && mb.chroma_modes[mb.i_top_xy] != 0;
        cabac_size_bin(&cb, 64 + a + b, cm > 0);
        // Unary code cut off at 3: 0 is sent as 0, 1 as 1 0, 2 as 1 1 0 and 3 as 1 1 1.
        if (cm > 0) {
            cabac_size_bin(&cb, 67, cm > 1);
            if (cm > 1)
                cabac_size_bin(&cb, 67, cm > 2);
        }
        cabac_size_cbp_chroma(h, &cb);
        if (mb.i_cbp_chroma) {
            const int left = mb.cache.i_cbp_left, top = mb.cache.i_cbp_top;
            for (int plane = 0; plane < 2; plane++) {
                // Bits 9 and 10 of the neighbours' cached patterns hold their U and V DC flags. A
                // missing neighbour counts as coded, which raises the context.
                const int bit = 9 + plane;
                const int ca = (mb.i_avail & ZELK_MB_LEFT) ? left >> bit & 1 : 1;
                const int cb2 = (mb.i_avail & ZELK_MB_TOP) ? top >> bit & 1 : 1;
                const int coded = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC] != 0;
                cabac_size_bin(&cb, 97 + ca + 2 * cb2, coded);
                if (coded)
                    cabac_size_residual(h, &cb, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane]);
            }
            // Pattern 1 means DC only; AC blocks, with their flags, are present only at 2.
            if (mb.i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++) {
                    const int p = block_cache_index[i];
                    cabac_flag(h, &cb, 101, p, 0xff);
                    if (nnz[p])
                        cabac_size_residual(h, &cb, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1);
                }
        }
        return block_cost(dist, cb.i_frac_bits, lambda2);
    }
    // The mode number costs 1 bit for 0, 3 bits for 1 or 2 and 5 bits for 3.
    h->out.bs.i_bits_counted = cavlc_ue_length(cm);
    if (mb.i_cbp_chroma) {
        for (int plane = 0; plane < 2; plane++) {
            // Taken by reference because a nonzero flag is overwritten with the value the size
            // function returns. An empty DC block still costs its zero-coefficient token once any
            // chroma is coded.
            uint8_t &flag = nnz[plane ? CACHE_POS_V_DC : CACHE_POS_U_DC];
            if (flag)
                flag = (uint8_t)cavlc_residual_size(h, ZELK_BLOCK_CAT_CHROMA_DC, h->coefs.chroma_dc[plane],
                                                    CAVLC_CLASS_CHROMA_DC);
            else
                h->out.bs.i_bits_counted += cavlc_coeff_token_zero[CAVLC_CLASS_CHROMA_DC].length;
        }
        if (mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                cavlc_size_block(h, ZELK_BLOCK_CAT_CHROMA_AC, h->coefs.block4x4[i] + 1, block_cache_index[i]);
    }
    return ((uint64_t)dist << 8) + (uint64_t)h->out.bs.i_bits_counted * (uint64_t)lambda2;
}

}  // namespace zelk
