// Commit of the current candidate into the macroblock state and cache, and the check that
// the chosen vectors stay inside the reference rows other frame threads have finished.
#include <cstring>

#include "analysis/analyse.h"
#include "analysis/partitions.h"
#include "common/frame.h"

namespace zelk {

namespace {

// Writes ref and vector mv to a w x hgt rectangle of list l at cache position pos.
void store_motion(zelk_mb_cache &c, int l, int pos, int w, int hgt, int ref, const int16_t mv[2]) {
    // The cache holds one entry per 4x4 luma block, so w and hgt count blocks: a whole macroblock
    // is 4 x 4, a 16x8 partition 4 x 2.
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            c.refs[l][pos + x + CACHE_ROW * y] = static_cast<int8_t>(ref);
            c.mvs[l][pos + x + CACHE_ROW * y][0] = mv[0];
            c.mvs[l][pos + x + CACHE_ROW * y][1] = mv[1];
        }
}

void store_search(zelk_mb_cache &c, int l, int pos, int w, int hgt, const zelk_motion_search &m) {
    store_motion(c, l, pos, w, hgt, m.i_ref, m.mv);
}

// The reference comes from the quarter's 8x8 search whatever the split, because a quarter codes
// one reference index for all its sub-blocks; the vectors come from the search of the chosen
// shape.
void commit_p_8x8(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_mb_cache &c = mb.cache;
    for (int q = 0; q < 4; q++) {
        const int pos = quarter_cache_index[q];
        const int ref = a->l0.me8x8[q].i_ref;
        switch (mb.i_sub_partition[q]) {
        case ZELK_PART_L0_8X8:
            store_motion(c, 0, pos, 2, 2, ref, a->l0.me8x8[q].mv);
            break;
        case ZELK_PART_L0_8X4:
            store_motion(c, 0, pos, 2, 1, ref, a->l0.me8x4[q][0].mv);
            store_motion(c, 0, pos + CACHE_ROW, 2, 1, ref, a->l0.me8x4[q][1].mv);
            break;
        case ZELK_PART_L0_4X8:
            store_motion(c, 0, pos, 1, 2, ref, a->l0.me4x8[q][0].mv);
            store_motion(c, 0, pos + 1, 1, 2, ref, a->l0.me4x8[q][1].mv);
            break;
        case ZELK_PART_L0_4X4:
            // Bit 0 of i is the column and bit 1 the row: i = 3 lands at pos + 1 + CACHE_ROW.
            for (int i = 0; i < 4; i++)
                store_motion(c, 0, pos + (i & 1) + CACHE_ROW * (i >> 1), 1, 1, ref, a->l0.me4x4[q][i].mv);
            break;
        default:
            library_log(h, ZELK_LOG_ERROR, "internal error\n");
            break;
        }
    }
}

// Direct motion was derived beforehand into direct_refs and direct_mvs, one entry per list and
// quarter, so each entry is spread over the quarter's 2x2 blocks. The partition kind is taken
// along with it.
void commit_direct(zelk_mb_state &mb) {
    zelk_mb_cache &c = mb.cache;
    mb.i_partition = c.i_direct_partition;
    for (int q = 0; q < 4; q++)
        for (int l = 0; l < 2; l++)
            store_motion(c, l, quarter_cache_index[q], 2, 2, c.direct_refs[l][q], c.direct_mvs[l][q]);
}

// The B kinds of later work: references and vectors of the 16x16 partition kinds.
void commit_b(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_mb_cache &c = mb.cache;
    static const int16_t zero[2] = {0, 0};
    // A true result means the split kinds were stored there; what follows handles 16x16 alone.
    if (b_commit_split(h, a))
        return;
    if (mb.i_partition != ZELK_PART_16X16) {
        library_log(h, ZELK_LOG_ERROR, "internal error (invalid MB type)\n");
        return;
    }
    switch (mb.i_type) {
    case ZELK_MB_B_L0_L0:
        store_search(c, 0, CACHE_POS_LUMA, 4, 4, a->l0.me16x16);
        // The list that is not used still gets entries, so that no reference, vector or vector
        // difference of an earlier candidate stays in the cache for this macroblock.
        store_motion(c, 1, CACHE_POS_LUMA, 4, 4, CACHE_REF_UNUSED, zero);
        for (int y = 0; y < 4; y++)
            memset(c.mvds[1][CACHE_POS_LUMA + CACHE_ROW * y], 0, 8);
        break;
    case ZELK_MB_B_L1_L1:
        store_motion(c, 0, CACHE_POS_LUMA, 4, 4, CACHE_REF_UNUSED, zero);
        store_search(c, 1, CACHE_POS_LUMA, 4, 4, a->l1.me16x16);
        for (int y = 0; y < 4; y++)
            memset(c.mvds[0][CACHE_POS_LUMA + CACHE_ROW * y], 0, 8);
        break;
    case ZELK_MB_B_BI_BI:
        // Bi-prediction has its own pair of search results, which may differ from the best vector
        // of each list alone.
        store_search(c, 0, CACHE_POS_LUMA, 4, 4, a->l0.me16x16_bi);
        store_search(c, 1, CACHE_POS_LUMA, 4, 4, a->l1.me16x16_bi);
        break;
    default:
        break;
    }
}

// Replaces an inter decision whose vectors reach unfinished reference rows by intra 16x16.
void thread_vector_check(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    const int lists = h->sh.i_type == ZELK_SLICE_B ? 2 : 1;
    for (int l = 0; l < lists; l++) {
        // A negative reference marks a list this macroblock does not use.
        const int r = mb.cache.refs[l][CACHE_POS_LUMA];
        if (r < 0)
            continue;
        // In interlaced coding two field indices map to one frame: indices 4 and 5 both give entry
        // 2.
        const int index = r >> mb.b_interlaced;
        // An index past the list names no reference (nothing to check against).
        if (index >= (l ? h->i_ref1 : h->i_ref0))
            continue;
        zelk_frame *ref = (l ? h->fref1 : h->fref0)[index];
        // Progress is read through duplicate_of, so a duplicated list entry is judged by the rows
        // of the frame it stands for.
        const int completed = ref->duplicate_of->i_lines_completed;
        const int mvy = mb.cache.mvs[l][39][1];
        // Vectors are in quarter samples. In row 5 a vertical vector of 22 gives 80 + (22 >> 2) =
        // 85, so 85 finished rows are enough. Interlaced vectors count field rows, twice as far
        // apart, hence the shift by one less.
        const int needed = 16 * mb.i_mb_y + (mvy >> (2 - mb.b_interlaced));
        if (completed >= needed)
            continue;
        library_log(h, ZELK_LOG_WARNING, "internal error (MV out of thread range)\n");
        library_log(h, ZELK_LOG_DEBUG, "mb type: %d \n", mb.i_type);
        library_log(h, ZELK_LOG_DEBUG, "mv: l%dr%d (%d,%d) \n", l, r, mb.cache.mvs[l][39][0], mvy);
        library_log(h, ZELK_LOG_DEBUG, "limit: %d \n", mb.mv_max_spel[1]);
        library_log(h, ZELK_LOG_DEBUG, "mb_xy: %d,%d \n", mb.i_mb_x, mb.i_mb_y);
        library_log(h, ZELK_LOG_DEBUG, "completed: %d \n", completed);
        library_log(h, ZELK_LOG_WARNING, "recovering by using intra mode\n");
        // The search may also try the 8x8 and 4x4 kinds, but only its 16x16 mode is taken, which
        // uses no vectors at all.
        analyse_intra_luma(h, a, ZELK_COST_MAX);
        mb.i_type = ZELK_MB_I16X16;
        mb.i_intra16x16_pred_mode = a->i_mode_i16x16;
        mb.b_transform_8x8 = 0;
        analyse_intra_chroma(h, a);
    }
}

}  // namespace

// Copies the result of the kind set in mb.i_type from the analysis into the state that coding and
// pricing read. The caller sets i_type, and the partition fields for P_L0 and P_8X8, beforehand.
// It runs once per candidate when kinds are priced, so each case must overwrite whatever the
// previous candidate left in the fields it depends on.
void analysis_commit(zelk_encoder *h, zelk_analysis *a) {
    zelk_mb_state &mb = h->mb;
    zelk_mb_cache &c = mb.cache;
    switch (mb.i_type) {
    case ZELK_MB_I4X4:
        for (int i = 0; i < 16; i++)
            c.intra_modes[block_cache_index[i]] = static_cast<int8_t>(a->i_mode_i4x4[i]);
        mb.b_transform_8x8 = 0;
        analyse_intra_chroma(h, a);
        break;
    case ZELK_MB_I8X8:
        for (int q = 0; q < 4; q++) {
            const int pos = quarter_cache_index[q];
            const int8_t m = static_cast<int8_t>(a->i_mode_i8x8[q]);
            // The mode is repeated over the quarter's four 4x4 entries, since mode prediction
            // looks at single entries to the left and above.
            c.intra_modes[pos] = c.intra_modes[pos + 1] = c.intra_modes[pos + 8] = c.intra_modes[pos + 9] = m;
        }
        mb.b_transform_8x8 = 1;  // the writers tell I8x8 from I4x4 by this flag
        analyse_intra_chroma(h, a);
        break;
    case ZELK_MB_I16X16:
        mb.i_intra16x16_pred_mode = a->i_mode_i16x16;
        mb.b_transform_8x8 = 0;
        analyse_intra_chroma(h, a);
        break;
    case ZELK_MB_PCM:
        break;
    case ZELK_MB_P_L0:
        switch (mb.i_partition) {
        case ZELK_PART_16X16:
            store_search(c, 0, CACHE_POS_LUMA, 4, 4, a->l0.me16x16);
            break;
        case ZELK_PART_16X8:
            store_search(c, 0, CACHE_POS_LUMA, 4, 2, a->l0.me16x8[0]);
            store_search(c, 0, CACHE_POS_LUMA + 2 * CACHE_ROW, 4, 2, a->l0.me16x8[1]);
            break;
        case ZELK_PART_8X16:
            store_search(c, 0, CACHE_POS_LUMA, 2, 4, a->l0.me8x16[0]);
            store_search(c, 0, CACHE_POS_LUMA + 2, 2, 4, a->l0.me8x16[1]);
            break;
        default:
            library_log(h, ZELK_LOG_ERROR, "internal error P_L0 and partition=%d\n", mb.i_partition);
            break;
        }
        break;
    case ZELK_MB_P_8X8:
        commit_p_8x8(h, a);
        break;
    // A skipped macroblock codes no motion: it uses reference 0 and the vector derived for
    // skipping.
    case ZELK_MB_P_SKIP:
        mb.i_partition = ZELK_PART_16X16;
        store_motion(c, 0, CACHE_POS_LUMA, 4, 4, 0, c.pskip_mv);
        break;
    case ZELK_MB_B_DIRECT:
    case ZELK_MB_B_SKIP:
        commit_direct(mb);
        break;
    default:
        commit_b(h, a);
        break;
    }
    // This must follow the switch, because the check reads the references and vectors just cached.
    // The comparison relies on the inter kinds being numbered from ZELK_MB_P_L0 upwards.
    if (h->i_thread_frames > 1 && mb.i_type >= ZELK_MB_P_L0)
        thread_vector_check(h, a);
}

}  // namespace zelk
