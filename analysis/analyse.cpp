// Analysis driver: per-macroblock set-up, the I and P decision flows and the final steps.
#include "analysis/analyse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "analysis/cost_tables.h"
#include "analysis/mv_limits.h"
#include "analysis/partitions.h"
#include "analysis/qp_search.h"
#include "analysis/rd_cost.h"
#include "common/frame.h"
#include "macroblock/mc.h"
#include "macroblock/reconstruct.h"
#include "ratecontrol/core.h"

namespace zelk {

// Scaled by 256, so a product with it is rounded by adding 128 and shifted right by 8. The value
// doubles every three steps: index 12 holds 230 and index 15 holds 460.
const int32_t qp_lambda2[64] = {
    14,       18,       22,       28,       36,       45,       57,       72,       91,       115,      145,
    182,      230,      290,      365,      460,      580,      731,      921,      1161,     1462,     1843,
    2322,     2925,     3686,     4644,     5851,     7372,     9289,     11703,    14745,    18578,    23407,
    29491,    37156,    46814,    58982,    74313,    93628,    117964,   148626,   187257,   235929,   297252,
    374514,   471859,   594505,   749029,   943718,   1189010,  1498059,  1887436,  2378021,  2996119,  3774873,
    4756042,  5992238,  7549747,  9512085,  11984476, 15099494, 19024170, 23968953, 30198988,
};

// Indexed by set, then QP. analysis_qp_setup reads both sets, once at the luma QP and once at the
// chroma QP. The rows end at 51 while qp_lambda2 goes on to 63, so with trellis on both QPs have
// to stay within 51.
const int32_t trellis_lambda2_table[2][52] = {
    {46,      58,      73,      92,      117,     147,     185,     233,     294,     370,     466,
     587,     740,     932,     1174,    1480,    1864,    2349,    2959,    3728,    4697,    5918,
     7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,   47349,   59656,   75163,
     94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255,  601304,  757596,  954511,
     1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769},
    {27,     34,     43,     54,     68,      86,      108,     136,     172,     216,     273,
     343,    433,    545,    687,    865,     1090,    1374,    1731,    2180,    2747,    3461,
     4361,   5494,   6922,   8721,   10988,   13844,   17442,   21976,   27688,   34885,   43953,
     55377,  69771,  87906,  110755, 139543,  175813,  221511,  279087,  351627,  443023,  558174,
     703255, 886046, 1116348, 1406511, 1772093, 2232697, 2813022, 3544186},
};

// Fixed-point weight with 256 meaning one. Index 12 stands for equal luma and chroma QP, and three
// steps up double the weight. The last entry is 65535 because 65536 does not fit 16 bits.
const uint16_t chroma_ssd_weight_table[37] = {
    16,   20,   25,   32,   40,   50,    64,    80,    101,   128,   161,   203,   256,
    322,  406,  512,  645,  812,  1024,  1290,  1625,  2048,  2580,  3250,  4096,  5160,
    6501, 8192, 10321, 13003, 16384, 20642, 26007, 32768, 41285, 52015, 65535,
};

// Indexed by macroblock kind, so its order has to follow the kind enumeration, as has that of
// partition_mv_check_list.
const uint8_t transform_8x8_allowed[ZELK_MB_KIND_COUNT] = {0, 0, 0, 0, 1, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
// final_steps subtracts one: 1 selects list 0, 2 selects list 1, and 0 becomes -1, which leaves
// the partition alone.
const uint8_t partition_mv_check_list[ZELK_MB_KIND_COUNT] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};

// The flows test a slot before calling it, except rd_macroblock_cost: a null there forces
// i_rd_level to 0, and the flows call it only above that level. The 16x8 and 8x16 searches sit
// inside the p_8x8 branch of p_flow, so they also need p_8x8 to be set.
zelk_analysis_steps analysis_steps = {
    .rd_macroblock_cost = rd_macroblock_cost,
    .intra_rd_refine = analyse_intra_rd_refine,
    .p_8x8 = nullptr,
    .p_sub8x8 = nullptr,
    .p_16x8 = nullptr,
    .p_8x16 = nullptr,
    .p_refine_partition = nullptr,
    .p_rd_refine = nullptr,
    .p_rd_8x8 = nullptr,
    .b_flow = nullptr,
    .b_rd_refine = nullptr,
    .qp_rd = analyse_qp_rd,
};

// Has to run once per macroblock before its first RD cost, because what it fills or clears belongs
// to the current source pixels.
void rd_source_caches(zelk_encoder *h, bool b_satd) {
    zelk_mb_state &mb = h->mb;
    if (h->param.analyse.i_trellis == 2 && mb.i_psy_trellis) {
        // Subtracting an all-zero prediction leaves the source itself, so the residual transforms
        // below yield the transform of the source. The block has 16 rows of 32 bytes.
        static const uint8_t zero_block[16 * 32] = {};
        // With b_8x8dct on, both this test and the next hold, since either transform size may
        // still be tried. With it off, only the size currently set in the macroblock is computed.
        if (h->param.analyse.b_8x8dct || mb.b_transform_8x8)
            h->dct_ops.residual_dct8x8_16x16(mb.fenc_dct8x8, mb.p_fenc[0], zero_block);
        if (h->param.analyse.b_8x8dct || !mb.b_transform_8x8)
            h->dct_ops.residual_dct4x4_16x16(mb.fenc_dct4x4, mb.p_fenc[0], zero_block);
    }
    if (mb.i_psy_rd) {
        // Zero marks an entry as not computed yet. direct_distortion stores the energy plus one,
        // so a real energy of 0 stays distinct from an empty entry.
        memset(mb.fenc_hadamard_cache, 0, sizeof(mb.fenc_hadamard_cache));
        if (b_satd)
            memset(mb.fenc_satd_cache, 0, sizeof(mb.fenc_satd_cache));
    }
}

namespace {

// Reads mb.i_type, and for table value 2 also the four sub-partitions, so the candidate has to be
// stored in the macroblock state first. One quarter split below 8x8 is enough to rule the
// transform out.
bool kind_allows_8x8_transform(const zelk_mb_state &mb) {
    const int allowed = transform_8x8_allowed[mb.i_type];
    if (allowed == 2) {
        for (int q = 0; q < 4; q++)
            if (mb.i_sub_partition[q] != ZELK_PART_L0_8X8)
                return false;
        return true;
    }
    return allowed == 1;
}

// Turns the decided kind and partition into the state that gets coded. The commit comes first
// because the steps after it read the cached vectors and references or predict from them.
void final_steps(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    const zelk_params &p = h->param;
    analysis_commit(h, a);
    if (a->i_rd_level >= 2) {
        // When both compared cache positions hold the same reference and the same vector (four
        // bytes, both components), the split describes a single motion, so it is stored as 16x16.
        // An index of -1 means the kind is not checked.
        const int l = partition_mv_check_list[mb.i_type] - 1;
        if (l >= 0 && mb.i_partition != ZELK_PART_16X16 && mb.cache.refs[l][12] == mb.cache.refs[l][30] &&
            !memcmp(mb.cache.mvs[l][12], mb.cache.mvs[l][30], 4))
            mb.i_partition = ZELK_PART_16X16;
    }
    // Without RD nothing has compared the transform sizes yet, so the choice is made here from the
    // prediction error.
    if (a->i_rd_level == 0 && h->pps->b_transform_8x8_mode && kind_allows_8x8_transform(mb) &&
        p.analyse.b_8x8dct && !mb.b_lossless) {
        // The prediction must be in p_fdec before the two costs below are measured against it.
        mc_macroblock(h);
        const int c8 = h->pixel_ops.sa8d[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32);
        const int c4 = h->pixel_ops.satd[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32);
        mb.b_skip_mc_done = 1;
        // The error is measured with 8x8 and with 4x4 Hadamard blocks, and the smaller sum picks
        // the size. On a tie the 4x4 transform stays.
        mb.b_transform_8x8 = c8 < c4;
    }
    // A flag left by an earlier candidate (an intra 8x8 cost, say) never reaches a kind whose
    // partitions cannot take the 8x8 transform.
    if (mb.b_transform_8x8 && mb.i_type != ZELK_MB_I8X8 && !kind_allows_8x8_transform(mb))
        mb.b_transform_8x8 = 0;
    const bool skip = mb.i_type == ZELK_MB_P_SKIP || mb.i_type == ZELK_MB_B_SKIP;
    if (a->i_rd_level == 3 && !skip && analysis_steps.qp_rd)
        analysis_steps.qp_rd(h, a);
    // analysis_qp_setup reduced trellis to an on/off flag for the analysis, and noise reduction
    // was off. The real settings come back here, after the quantiser search, so that search still
    // runs under the analysis settings.
    mb.i_trellis = p.analyse.i_trellis;
    mb.b_noise_reduction = p.analyse.i_nr != 0;
    // Trellis 2 without RD never ran the RD source caches: the final trellis still needs
    // this macroblock's source transforms.
    if (!skip && mb.i_psy_trellis && (p.analyse.i_trellis == 1 || (p.analyse.i_trellis == 2 && !a->i_rd_level))) {
        static const uint8_t zero_block[16 * 32] = {};
        // The transform size is settled by now, so one set of source coefficients is enough,
        // whereas rd_source_caches may need both.
        if (mb.b_transform_8x8)
            h->dct_ops.residual_dct8x8_16x16(mb.fenc_dct8x8, mb.p_fenc[0], zero_block);
        else
            h->dct_ops.residual_dct4x4_16x16(mb.fenc_dct4x4, mb.p_fenc[0], zero_block);
    }
    // The analysis ran without noise reduction, and with trellis off when the setting is 1. Intra
    // results saved then do not match the final settings, so they are dropped.
    if (mb.i_trellis == 1 || mb.b_noise_reduction)
        mb.i_intra_saved = 0;
}

void intra_flow(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    if (a->i_rd_level > 0)
        rd_source_caches(h, a->i_rd_level >= 2);
    analyse_intra_luma(h, a, ZELK_COST_MAX);
    if (a->i_rd_level > 0)
        analyse_intra_rd(h, a, ZELK_COST_MAX);
    // Strict comparisons let the earlier candidate win a tie, in the order 16x16, 4x4, 8x8, PCM.
    // PCM stays at ZELK_COST_MAX without RD or with psy RD on, and then cannot win.
    int kind = ZELK_MB_I16X16, cost = a->i_cost_i16x16;
    if (a->i_cost_i4x4 < cost)
        kind = ZELK_MB_I4X4, cost = a->i_cost_i4x4;
    if (a->i_cost_i8x8 < cost)
        kind = ZELK_MB_I8X8, cost = a->i_cost_i8x8;
    if (a->i_cost_pcm < cost)
        kind = ZELK_MB_PCM;
    mb.i_type = kind;
    mb.i_partition = ZELK_PART_16X16;
    // PCM has no prediction modes to refine.
    if (kind != ZELK_MB_PCM && a->i_rd_level >= 2 && analysis_steps.intra_rd_refine)
        analysis_steps.intra_rd_refine(h, a);
    final_steps(h, a);
}

// The macroblock is coded intra at the quantiser of an I frame.
void intra_reinit(zelk_encoder *h, zelk_analysis *a) {
    // The offset lowers the QP, but never below the configured minimum: QP 30 with an offset of 3
    // and a minimum of 10 gives 27. The set-up also reloads the lambdas, so the intra costs that
    // follow are weighed at the new QP.
    analysis_qp_setup(h, a, std::max(h->mb.i_qp - h->mb.i_ip_qp_offset, h->param.rc.i_qpmin));
    intra_flow(h, a);
}

// Clears this macroblock's stored 16x16 vectors in list 0 from reference first onwards, so that
// references left unsearched do not keep old values. Passing 1 leaves the entry of reference 0
// untouched.
void zero_mv16x16(zelk_encoder *h, int first) {
    zelk_mb_state &mb = h->mb;
    for (int r = first; r < mb.i_ref_count[0]; r++)
        mb.mv16x16[0][r][mb.i_mb_xy][0] = mb.mv16x16[0][r][mb.i_mb_xy][1] = 0;
}

// Needs i_lambda from analysis_qp_setup. The reference cost table has three rows: one active
// reference picks row 0, two pick row 1, three or more pick row 2. An empty list gives -1, which
// is clamped to row 0.
void load_cost_pointers(zelk_encoder *h, zelk_analysis *a) {
    a->mv_cost = h->cost_mv[a->i_lambda];
    const int active[2] = {h->sh.i_num_ref_idx_l0_active, h->sh.i_num_ref_idx_l1_active};
    for (int l = 0; l < 2; l++)
        a->ref_cost[l] = ref_cost_table[a->i_lambda][std::clamp(active[l] - 1, 0, 2)];
}

bool any_neighbour_is(const zelk_mb_state &mb, int kind) {
    return mb.i_type_left == kind || mb.i_type_top == kind || mb.i_type_topleft == kind ||
           mb.i_type_topright == kind;
}

// Decides a P macroblock in stages: an early skip test, the 16x16 search, the smaller partitions,
// intra costs, then RD re-ranking if enabled. Each stage narrows the pair of kind and partition
// with the lowest cost, and final_steps commits the winner. Two exits differ: a skip found by
// analyse_p_16x16 returns directly, and a forced intra macroblock ends in intra_reinit.
void p_flow(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    const zelk_params &p = h->param;
    zelk_analysis_list &l0 = a->l0;
    // Half-pel planes that were not built are null: nothing to prefetch there.
    uint8_t *prefetch_plane = mb.ref_planes[0][0][mb.i_mb_x & 3];
    if (prefetch_plane)
        h->mc_ops.prefetch_ref_rows(prefetch_plane, mb.i_plane_stride[0], 0);
    a->b_skip_likely = 0;
    int skip = 0;
    // Forced intra bypasses the skip tests. Without psy it goes straight to intra. With psy the
    // inter decision still runs, because its reconstruction later replaces the source.
    if (a->b_intra_forced) {
        if (!p.analyse.b_psy)
            return intra_reinit(h, a);
    } else if (p.analyse.b_fast_pskip) {
        if (h->i_thread_frames > 1 && mb.cache.pskip_mv[1] > mb.mv_max_spel[1]) {
            // The skip vector reads rows other threads may not have finished.
        } else if (p.analyse.i_subme >= 3) {
            // From sub-pel level 3 a probable skip is only noted here and left to the 16x16
            // search. Below that level the check runs at once, but only when a neighbour was
            // skipped.
            a->b_skip_likely = 1;
        } else if (any_neighbour_is(mb, ZELK_MB_P_SKIP)) {
            skip = mb_skip_check(h, false);
        }
    }
    if (prefetch_plane)
        h->mc_ops.prefetch_ref_rows(prefetch_plane, mb.i_plane_stride[0], 1);
    if (skip) {
        // mb_skip_check was reached only past the row limit test above, so this restates that
        // condition for the skip being stored.
        ZELK_CHECK(mb.cache.pskip_mv[1] <= mb.mv_max_spel[1] || h->i_thread_frames == 1);
        mb.i_type = ZELK_MB_P_SKIP;
        mb.i_partition = ZELK_PART_16X16;
        zero_mv16x16(h, 0);
        return final_steps(h, a);
    }

    load_cost_pointers(h, a);
    analyse_p_16x16(h, a);
    // The 16x16 search can settle on a skip by itself and reports it through mb.i_type. This exit
    // bypasses final_steps, so no commit follows here.
    if (mb.i_type == ZELK_MB_P_SKIP) {
        zero_mv16x16(h, 1);
        return;
    }

    int kind = ZELK_MB_P_L0, partition = ZELK_PART_16X16, cost = l0.me16x16.i_cost;
    const int flags = p.analyse.i_inter_partitions;
    if ((flags & ZELK_ANALYSE_PSUB16x16) && analysis_steps.p_8x8) {
        analysis_steps.p_8x8(h, a);
        if (l0.i_cost_8x8 < cost) {
            kind = ZELK_MB_P_8X8, partition = ZELK_PART_8X8, cost = l0.i_cost_8x8;
            if ((flags & ZELK_ANALYSE_PSUB8x8) && analysis_steps.p_sub8x8) {
                // The kind is stored early so that the sub-8x8 searches run with the 8x8 split in
                // the macroblock state. They report through i_cost_8x8, which is why the cost is
                // read again afterwards.
                mb.i_type = kind;
                analysis_steps.p_sub8x8(h, a);
                cost = l0.i_cost_8x8;
            }
        }
        // The 8x8 split pays for four vectors and a half split for two, so a narrow loss of 8x8
        // still makes the halves worth trying. With a 16x16 cost of 1000 and vector costs of 12
        // and 15, an 8x8 cost of 1020 is under 1027 and they are searched.
        if (l0.i_cost_8x8 < l0.me16x16.i_cost + l0.me8x8[1].i_cost_mv + l0.me8x8[2].i_cost_mv &&
            analysis_steps.p_16x8 && analysis_steps.p_8x16) {
            analysis_steps.p_16x8(h, a, cost);
            if (l0.i_cost_16x8 < cost)
                kind = ZELK_MB_P_L0, partition = ZELK_PART_16X8, cost = l0.i_cost_16x8;
            // cost may have dropped to the 16x8 result by now, so the second search has to beat
            // the better of the two.
            analysis_steps.p_8x16(h, a, cost);
            if (l0.i_cost_8x16 < cost)
                kind = ZELK_MB_P_L0, partition = ZELK_PART_8X16, cost = l0.i_cost_8x16;
        }
    }
    mb.i_type = kind;
    mb.i_partition = partition;

    // Without RD the winner is refined before the comparison with intra, and its cost is updated
    // so that intra competes with the refined value.
    if (a->i_rd_level == 0 && mb.i_subme) {
        if (partition == ZELK_PART_16X16) {
            subpel_refine_by_level(h, &l0.me16x16);
            cost = l0.me16x16.i_cost;
        } else if (analysis_steps.p_refine_partition) {
            cost = analysis_steps.p_refine_partition(h, a);
        }
    }

    // With chroma motion estimation the inter cost includes chroma, so intra must include it too.
    // For an inter cost of 900 and a chroma cost of 200, luma gets a limit of 700; a luma cost of
    // 650 then totals 850 and wins. The addition also reaches costs still at ZELK_COST_MAX, so
    // that constant needs headroom below the 32-bit limit.
    if (mb.b_chroma_me) {
        analyse_intra_chroma(h, a);
        analyse_intra_luma(h, a, cost - a->i_cost_chroma);
        a->i_cost_i16x16 += a->i_cost_chroma;
        a->i_cost_i8x8 += a->i_cost_chroma;
        a->i_cost_i4x4 += a->i_cost_chroma;
    } else {
        analyse_intra_luma(h, a, cost);
    }
    // Keeps the cost from before RD. cost changes to RD units below, while the threshold of
    // analyse_intra_rd stays on this scale.
    int inter = cost;
    const int intra = std::min({a->i_cost_i16x16, a->i_cost_i8x8, a->i_cost_i4x4});

    if (a->i_rd_level > 0) {
        analyse_p_rd(h, a, std::min(inter, intra));
        // From here the partition fields are compared with an RD cost, so analyse_p_rd has to
        // leave each of them holding an RD cost or ZELK_COST_MAX. Mixing in a search cost would
        // skew the ranking.
        kind = ZELK_MB_P_L0, partition = ZELK_PART_16X16, cost = l0.i_rd_16x16;
        if (l0.i_cost_16x8 < cost)
            partition = ZELK_PART_16X8, cost = l0.i_cost_16x8;
        if (l0.i_cost_8x16 < cost)
            partition = ZELK_PART_8X16, cost = l0.i_cost_8x16;
        if (l0.i_cost_8x8 < cost)
            kind = ZELK_MB_P_8X8, partition = ZELK_PART_8X8, cost = l0.i_cost_8x8;
        mb.i_type = kind;
        mb.i_partition = partition;
        // mb.i_type and the partition are stored just above because the transform test reads the
        // kind from the macroblock state.
        if (cost < ZELK_COST_MAX && h->pps->b_transform_8x8_mode && kind_allows_8x8_transform(mb) &&
            p.analyse.b_8x8dct) {
            analysis_commit(h, a);
            // Flips to the transform size not yet costed for this winner, after the commit has put
            // its vectors in place. An equal cost keeps the flipped size; a higher one flips back.
            mb.b_transform_8x8 ^= 1;
            const int rd8 = analysis_steps.rd_macroblock_cost(h, a->i_lambda2);
            if (rd8 <= cost) {
                // Scales the pre-RD cost by the same gain: inter 800, cost 4000 and rd8 3600 give
                // 720. The product is 64-bit to avoid overflow, and a zero cost would divide by
                // zero.
                if (cost > 0)
                    inter = static_cast<int>(static_cast<int64_t>(inter) * rd8 / cost);
                cost = rd8;
            } else {
                mb.b_transform_8x8 ^= 1;
            }
        }
        // Leaves intra some slack because the pre-RD costs are only estimates: an inter cost of
        // 800 gives a threshold of 1000.
        analyse_intra_rd(h, a, inter * 5 / 4);
    }

    if (a->i_cost_i16x16 < cost)
        kind = ZELK_MB_I16X16, cost = a->i_cost_i16x16;
    if (a->i_cost_i8x8 < cost)
        kind = ZELK_MB_I8X8, cost = a->i_cost_i8x8;
    if (a->i_cost_i4x4 < cost)
        kind = ZELK_MB_I4X4, cost = a->i_cost_i4x4;
    if (a->i_cost_pcm < cost)
        kind = ZELK_MB_PCM, cost = a->i_cost_pcm;
    mb.i_type = kind;
    if (mb_kind_is_intra(kind))
        mb.i_partition = ZELK_PART_16X16;

    // Only reached with psy on, as p_flow returned earlier otherwise. If intra already won, the
    // macroblock needs no replacement and carries on below.
    if (a->b_intra_forced && !mb_kind_is_intra(kind)) {
        // Intra masking: the inter decision's reconstruction becomes the source.
        analysis_commit(h, a);
        mb_reconstruct(h);
        h->mc_ops.block_copy[ZELK_BLOCK_16X16](mb.p_fenc[0], 16, mb.p_fdec[0], 32, 16);
        h->mc_ops.block_copy[ZELK_BLOCK_8X8](mb.p_fenc[1], 16, mb.p_fdec[1], 32, 8);
        h->mc_ops.block_copy[ZELK_BLOCK_8X8](mb.p_fenc[2], 16, mb.p_fdec[2], 32, 8);
        // The source has just changed, so the prediction flag and the chroma cost from the first
        // pass no longer apply and are reset before the intra decision starts over.
        mb.b_skip_mc_done = 0;
        a->i_cost_chroma = ZELK_COST_MAX;
        return intra_reinit(h, a);
    }

    if (a->i_rd_level >= 2 && kind != ZELK_MB_PCM) {
        if (mb_kind_is_intra(kind)) {
            if (analysis_steps.intra_rd_refine)
                analysis_steps.intra_rd_refine(h, a);
        } else if (analysis_steps.p_rd_refine) {
            analysis_steps.p_rd_refine(h, a, cost);
        }
    }
    final_steps(h, a);
}

}  // namespace

// Runs again when intra_reinit changes the QP, so everything derived from the QP belongs here.
// i_rd_level has to be set beforehand because the trellis flag depends on it.
void analysis_qp_setup(zelk_encoder *h, zelk_analysis *a, int qp) {
    zelk_mb_state &mb = h->mb;
    const zelk_params &p = h->param;
    mb.i_qp = a->i_qp = qp;
    a->i_lambda = qp_lambda[qp];
    a->i_lambda2 = qp_lambda2[qp];
    const int cqp = h->chroma_qp_table[qp];
    mb.i_chroma_qp = cqp;
    mb.i_trellis = p.analyse.i_trellis > 1 && a->i_rd_level > 0;
    if (p.analyse.i_trellis) {
        mb.trellis_lambda2[0][0] = trellis_lambda2_table[0][qp];
        mb.trellis_lambda2[0][1] = trellis_lambda2_table[1][qp];
        mb.trellis_lambda2[1][0] = trellis_lambda2_table[0][cqp];
        mb.trellis_lambda2[1][1] = trellis_lambda2_table[1][cqp];
    }
    mb.i_psy_rd_lambda = a->i_lambda;
    // The weight follows the gap between luma and chroma QP: 36 against 33 gives index 15 and a
    // weight of 512, twice the neutral 256. Without psy the weight stays neutral.
    mb.i_chroma_ssd_weight = p.analyse.b_psy ? chroma_ssd_weight_table[std::clamp(qp - cqp + 12, 0, 36)] : 256;
}

// Sets up the record, then hands over to the flow of the slice type. The record lives on the
// stack, so results survive only through the macroblock state.
void analyse_macroblock(zelk_encoder *h) {
    zelk_mb_state &mb = h->mb;
    const zelk_params &p = h->param;
    alignas(16) zelk_analysis a;
    memset(&a, 0, sizeof(a));

    int qp = ratecontrol_get_mb_qp(h);
    // A QP one step from the previous macroblock's is replaced by that one, which saves coding a
    // QP change: with 27 before, 28 becomes 27 but 29 stays.
    if (p.rc.i_aq_mode && p.analyse.i_subme <= 9 && std::abs(qp - mb.i_last_qp) == 1)
        qp = mb.i_last_qp;
    const int s = p.analyse.i_subme - (h->sh.i_type == ZELK_SLICE_B);
    // B slices count one sub-pel level lower for the first two steps. Level 6 gives P slices 1 and
    // B slices 0, level 8 gives 2 and 1, and level 10 gives both 3.
    a.i_rd_level = (s >= 6) + (s >= 8) + (p.analyse.i_subme >= 10);
    if (!analysis_steps.rd_macroblock_cost)
        a.i_rd_level = 0;  // no RD costs in this build
    mb.b_deblock_rd = p.analyse.i_subme >= 9 && h->sh.i_disable_deblocking_filter_idc != 1;
    analysis_qp_setup(h, &a, qp);
    mb.b_transform_8x8 = 0;
    mb.b_noise_reduction = 0;
    a.i_cost_i16x16 = a.i_cost_i8x8 = a.i_cost_i4x4 = a.i_cost_chroma = ZELK_COST_MAX;
    // Rounded fixed-point product: a lambda2 of 230 gives (230 * 3088 + 128) >> 8 = 2774. It is
    // computed in 64 bits because large lambdas overflow 32, and it needs the QP set-up above.
    a.i_cost_pcm = !mb.i_psy_rd && a.i_rd_level > 0
                       ? static_cast<int>((static_cast<int64_t>(a.i_lambda2) * ZELK_PCM_COST + 128) >> 8)
                       : ZELK_COST_MAX;
    a.b_quick_intra = 0;
    mb.i_intra_saved = mb.b_lossless                                      ? 0
                       : a.i_rd_level > 0                                 ? 2
                       : !p.analyse.i_trellis && !p.analyse.i_nr ? 1
                                                                          : 0;
    if (h->sh.i_type == ZELK_SLICE_I)
        return intra_flow(h, &a);

    analysis_mv_limits(h);
    zelk_analysis_list *lists[2] = {&a.l0, &a.l1};
    for (int l = 0; l < (h->sh.i_type == ZELK_SLICE_B ? 2 : 1); l++) {
        zelk_analysis_list &g = *lists[l];
        // Searches may be left out, so each cost starts at the maximum; the zero from the memset
        // would win every comparison.
        g.i_rd_16x16 = g.me16x16.i_cost = g.i_cost_8x8 = g.i_cost_16x8 = g.i_cost_8x16 = ZELK_COST_MAX;
    }
    if (h->sh.i_type == ZELK_SLICE_B) {
        a.i_cost_bi16x16 = a.i_cost_direct16x16 = a.i_cost_bi8x8 = ZELK_COST_MAX;
        for (int q = 0; q < 4; q++)
            a.i_cost_direct8x8[q] = ZELK_COST_MAX;
        a.i_cost_bi16x8 = a.i_cost_bi8x16 = ZELK_COST_MAX;
        a.i_rd_bi16x16 = a.i_rd_direct16x16 = a.i_rd_bi16x8 = a.i_rd_bi8x16 = a.i_rd_bi8x8 = ZELK_COST_MAX;
    } else if (p.analyse.i_inter_partitions & ZELK_ANALYSE_PSUB8x8) {
        for (int q = 0; q < 4; q++)
            a.l0.i_cost_4x4[q] = a.l0.i_cost_8x4[q] = a.l0.i_cost_4x8[q] = ZELK_COST_MAX;
    }

    const int offset = mb.i_mb_xy - h->sh.i_first_mb;
    // The first few macroblocks of a slice have too little history to judge by, so the full intra
    // search stays on for them.
    if (offset > 4) {
        if (mb.i_subme <= 2) {
            a.b_quick_intra = 1;
        } else {
            auto intra = [](int kind) { return mb_kind_is_intra(kind); };
            const int32_t *counts = h->stat.frame.i_mb_kind_count;
            const bool neighbours_inter = !intra(mb.i_type_top) && !intra(mb.i_type_left) &&
                                          !intra(mb.i_type_topleft) && !intra(mb.i_type_topright);
            const bool colocated_inter = h->sh.i_type != ZELK_SLICE_P || !intra(h->fref0[0]->mb_type[mb.i_mb_xy]);
            const int intra_count = counts[ZELK_MB_I4X4] + counts[ZELK_MB_I8X8] + counts[ZELK_MB_I16X16];
            // Quick intra needs inter neighbours, an inter co-located macroblock in P slices, and
            // at most a third of the slice so far intra. At offset 40, 13 intra macroblocks pass
            // (39) and 14 do not (42).
            a.b_quick_intra = neighbours_inter && colocated_inter && offset >= 3 * intra_count;
        }
    }
    mb.b_skip_mc_done = 0;
    a.b_intra_forced = p.b_intra_refresh && h->sh.i_type == ZELK_SLICE_P &&
                       h->fdec->i_refresh_start_col <= mb.i_mb_x && mb.i_mb_x < h->fdec->i_refresh_end_col;
    // Such a macroblock will end up intra, so its intra search is not shortened.
    if (a.b_intra_forced)
        a.b_quick_intra = 0;

    if (h->sh.i_type == ZELK_SLICE_P)
        return p_flow(h, &a);
    // B slices: their flow comes with later work; until then they are coded intra.
    if (!analysis_steps.b_flow)
        return intra_flow(h, &a);
    // A non-zero result means a skip is already stored, so the final steps must not run on it.
    if (!analysis_steps.b_flow(h, &a))
        final_steps(h, &a);
}

}  // namespace zelk
