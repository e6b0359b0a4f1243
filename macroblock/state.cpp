// Per-macroblock arrays, per-thread buffers, and the per-frame and per-slice set-up.
#include "macroblock/state.h"

#include <algorithm>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_geometry.h"

namespace zelk {

// Owns the memory behind macroblock coding and points it at the current frame and slice.
// mb_arrays_alloc builds the per-macroblock arrays and mb_thread_buffers_alloc the row and scratch
// buffers; each clears its pointers first, so a failure halfway can go through the matching free
// function. mb_frame_setup then borrows the frame's own motion arrays and derives the reference
// tables, which needs the reconstructed frame and reference lists already chosen. mb_slice_setup
// fixes the search settings and the sample pointers that the macroblock coders use. The two tables
// reduce kinds and chroma modes to stored values; kinds 0 and 1 share one.
const uint8_t mb_kind_stored[ZELK_MB_KIND_COUNT] = {
    ZELK_MB_I4X4,    ZELK_MB_I4X4,    ZELK_MB_I16X16,  ZELK_MB_PCM,     ZELK_MB_P_L0,
    ZELK_MB_P_8X8,   ZELK_MB_P_SKIP,  ZELK_MB_B_DIRECT, ZELK_MB_B_L0_L0, ZELK_MB_B_L0_L1,
    ZELK_MB_B_L0_BI, ZELK_MB_B_L1_L0, ZELK_MB_B_L1_L1, ZELK_MB_B_L1_BI, ZELK_MB_B_BI_L0,
    ZELK_MB_B_BI_L1, ZELK_MB_B_BI_BI, ZELK_MB_B_8X8,   ZELK_MB_B_SKIP,
};
// Modes 4 to 6 are stored as 0, so a reader of the stored value meets 0 to 3.
const uint8_t chroma_mode_stored[7] = {0, 1, 2, 3, 0, 0, 0};

namespace {

// These two search methods need the large scratch area sized in mb_thread_buffers_alloc.
constexpr int ME_ESA = 3;
constexpr int ME_TESA = 4;

// The size is in bytes, not elements. The pointer is written even on failure, where it becomes
// null.
template <typename T>
bool alloc_bytes(T **p, int64_t bytes) {
    *p = static_cast<T *>(mem_alloc(bytes));
    return *p != nullptr;
}

// Number of 16x16 vector arrays of a list: refs doubled for fields, plus the weighted
// duplicates of simple (1) or smart (2) weighted P prediction, capped at the table's size.
int mv16x16_count(const zelk_encoder *h, int refs) {
    // Three references with interlacing and smart weighting give 3 * 2 + 2 = 8 arrays, before the
    // cap.
    int n = refs << h->mb.b_interlaced;
    if (h->param.analyse.i_weightp == 1)
        n += 1;
    else if (h->param.analyse.i_weightp == 2)
        n += 2;
    return std::min(n, MB_REF_LIST_MAX);
}

void arrays_clear_pointers(zelk_mb_state *mb) {
    mb->qps = nullptr;
    mb->cbps = nullptr;
    mb->direct_skip_masks = nullptr;
    mb->transform_8x8_flags = nullptr;
    mb->slice_ids = nullptr;
    mb->intra_modes = nullptr;
    mb->nonzero_counts = nullptr;
    mb->chroma_modes = nullptr;
    for (int l = 0; l < 2; l++) {
        mb->mvds[l] = nullptr;
        for (int i = 0; i < MB_REF_LIST_MAX; i++)
            mb->mv16x16[l][i] = nullptr;
    }
    for (int i = 0; i < MB_FRAME_REF_MAX; i++)
        mb->weighted_planes[i] = nullptr;
}

}  // namespace

int mb_arrays_alloc(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    const int64_t n = mb->i_mb_count;
    // A context copy arrives with the original's pointers: they are not ours to free.
    arrays_clear_pointers(mb);
    // One macroblock spans two 8x8 blocks and four 4x4 blocks across, hence the factors.
    mb->i_mb_stride = mb->i_mb_width;
    mb->i_b8_stride = 2 * mb->i_mb_width;
    mb->i_b4_stride = 4 * mb->i_mb_width;
    // Has to be set before mv16x16_count and the weighted plane sizes below, which read it.
    mb->b_interlaced = h->param.b_interlaced ? 1 : 0;

    if (!alloc_bytes(&mb->qps, n) || !alloc_bytes(&mb->cbps, 2 * n) || !alloc_bytes(&mb->direct_skip_masks, n) ||
        !alloc_bytes(&mb->transform_8x8_flags, n) || !alloc_bytes(&mb->slice_ids, 2 * n) ||
        !alloc_bytes(&mb->intra_modes, 8 * n) || !alloc_bytes(&mb->nonzero_counts, 24 * n))
        goto fail;
    // No slice has number -1, so every macroblock starts out as belonging to none.
    std::fill_n(mb->slice_ids, n, static_cast<int16_t>(-1));
    // Without CABAC these three stay null, and mb_arrays_free passes them to mem_free that way.
    if (h->param.b_cabac) {
        if (!alloc_bytes(&mb->chroma_modes, n) || !alloc_bytes(&mb->mvds[0], 16 * n) ||
            !alloc_bytes(&mb->mvds[1], 16 * n))
            goto fail;
    }

    {
        // The braces end the scope of these constants before the fail label; C++ does not let a
        // goto jump forward into the scope of an initialised variable.
        const int c0 = mv16x16_count(h, std::min(h->param.i_ref, MB_FRAME_REF_MAX));
        const int c1 = mv16x16_count(h, h->param.i_b_pyramid ? 2 : 1);
        for (int l = 0; l < 2; l++) {
            const int count = l ? c1 : c0;
            // List 0 starts at 1 because its slot 0 is lent by the frame in mb_frame_setup.
            for (int i = l ? 0 : 1; i < count; i++) {
                int16_t(*a)[2];
                if (!alloc_bytes(&a, 4 * n + 4))
                    goto fail;
                a[0][0] = a[0][1] = 0;
                // One extra zero vector sits in front, so index -1 can be read as a zero vector.
                // For 396 macroblocks that is 4 * 396 + 4 = 1588 bytes. The stored pointer is not
                // the allocated one, and freeing has to step back by one.
                mb->mv16x16[l][i] = a + 1;
            }
        }
    }

    {
        const int weightp = h->param.analyse.i_weightp;
        if (weightp) {
            frame_geometry g;
            if (frame_geometry_compute(h, &g) < 0)
                goto fail;
            int count = 0;
            int64_t size = 0;
            if (weightp == -1) {
                // Half-size analysis only: the lookahead's context, or the main one when the
                // lookahead runs in place.
                const bool own_thread = h->param.i_sync_lookahead > 0;
                // The context stored just past the regular thread contexts is the lookahead's.
                // Other contexts get no plane when the lookahead has its own thread.
                const bool is_lookahead = h->thread[thread_context_count(h)] == h;
                if (!own_thread || is_lookahead) {
                    count = 1;
                    size = g.lowres_stride * 2 * ((32 << mb->b_interlaced) + 4 * mb->i_mb_height);
                }
            } else {
                count = weightp == 1 ? 1 : 2;
                // For 68 macroblock rows without interlacing this is 2 * (32 + 544) = 1152 strides
                // per plane.
                size = g.stride * 2 * ((32 << mb->b_interlaced) + 8 * mb->i_mb_height);
            }
            for (int i = 0; i < count; i++)
                if (!alloc_bytes(&mb->weighted_planes[i], size))
                    goto fail;
        }
    }
    return 0;
// Slots not yet reached are still null from the clearing at the start, so the free function can be
// used on a half-built set.
fail:
    mb_arrays_free(h);
    return -1;
}

void mb_arrays_free(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    mem_free(mb->qps);
    mem_free(mb->cbps);
    mem_free(mb->direct_skip_masks);
    mem_free(mb->transform_8x8_flags);
    mem_free(mb->slice_ids);
    mem_free(mb->intra_modes);
    mem_free(mb->nonzero_counts);
    mem_free(mb->chroma_modes);
    for (int l = 0; l < 2; l++) {
        mem_free(mb->mvds[l]);
        // mv16x16[0][0] is the frame's array.
        for (int i = l ? 0 : 1; i < MB_REF_LIST_MAX; i++)
            if (mb->mv16x16[l][i])
                mem_free(mb->mv16x16[l][i] - 1);
    }
    for (int i = 0; i < MB_FRAME_REF_MAX; i++)
        mem_free(mb->weighted_planes[i]);
    // The frame owns this array, so the pointer is saved across the clearing and put back, not
    // freed.
    int16_t(*frame_mv16x16)[2] = mb->mv16x16[0][0];
    arrays_clear_pointers(mb);
    mb->mv16x16[0][0] = frame_mv16x16;
}

int mb_thread_buffers_alloc(zelk_encoder *h, bool b_lookahead) {
    const zelk_mb_state *mb = &h->mb;
    const int interlaced = h->param.b_interlaced ? 1 : 0;
    for (int p = 0; p < 2; p++) {
        h->intra_border_rows[p][0] = h->intra_border_rows[p][1] = nullptr;
        h->deblock_strength_rows[p] = nullptr;
    }
    h->scratch_buffer = nullptr;

    if (!b_lookahead) {
        // One macroblock of margin on each side: a width of 120 gives 122 * 16 = 1952 bytes. The
        // stored pointer is 16 bytes in, so indices from -16 are valid.
        const int64_t row = (static_cast<int64_t>(mb->i_mb_width) + 2) * 16;
        for (int p = 0; p <= interlaced; p++) {
            for (int plane = 0; plane < 2; plane++) {
                uint8_t *buf;
                if (!alloc_bytes(&buf, row))
                    goto fail;
                memset(buf, 0, row);
                h->intra_border_rows[p][plane] = buf + 16;
            }
            if (!alloc_bytes(&h->deblock_strength_rows[p], 32 * static_cast<int64_t>(mb->i_mb_width)))
                goto fail;
        }
        // Progressive coding uses one set of rows for both parities. The second entries are
        // aliases, which mb_thread_buffers_free must recognise to avoid freeing them twice.
        if (!interlaced) {
            h->intra_border_rows[1][0] = h->intra_border_rows[0][0];
            h->intra_border_rows[1][1] = h->intra_border_rows[0][1];
            h->deblock_strength_rows[1] = h->deblock_strength_rows[0];
        }
    }
    {
        // One buffer is sized for the largest single need, not for the sum, so its uses must not
        // overlap in time.
        int64_t size = 0;
        if (!b_lookahead) {
            // Half-pel filter row: frame width + 48 values, with a margin for the kernels.
            size = std::max<int64_t>(size, (16 * static_cast<int64_t>(mb->i_mb_width) + 64) * 2);
            if (h->param.analyse.b_ssim)
                size = std::max<int64_t>(size, 8 * (static_cast<int64_t>(h->param.i_width) / 4 + 3) * 4);
            const int me = h->param.analyse.i_me_method;
            if (me == ME_ESA || me == ME_TESA) {
                const int64_t r = std::min(h->param.analyse.i_me_range, h->param.analyse.i_mv_range);
                // A range of 16 needs 56 * 2 + 20 * 17 * 32 = 10992 bytes; the second term grows
                // with the square of the range.
                size = std::max<int64_t>(size, (2 * r + 24) * 2 + (r + 4) * (r + 1) * 32);
            }
        }
        // Applies to the lookahead as well. The width is rounded up to a multiple of 4: 45
        // macroblocks take 48 * 4 = 192 bytes.
        if (h->param.rc.b_mbtree)
            size = std::max<int64_t>(size, ((mb->i_mb_width + 3) & ~3) * 4);
        // A lookahead context without mbtree needs nothing, and its pointer stays null.
        if (size > 0 && !alloc_bytes(&h->scratch_buffer, size))
            goto fail;
    }
    return 0;
fail:
    mb_thread_buffers_free(h, b_lookahead);
    return -1;
}

// Pass the same b_lookahead as at allocation: with true, the row pointers are neither freed nor
// cleared.
void mb_thread_buffers_free(zelk_encoder *h, bool b_lookahead) {
    if (!b_lookahead) {
        for (int p = 0; p < 2; p++) {
            const bool shared = p == 1 && h->intra_border_rows[1][0] == h->intra_border_rows[0][0] &&
                                h->deblock_strength_rows[1] == h->deblock_strength_rows[0];
            if (!shared) {
                // The null test comes before the step back, because a null pointer minus 16 would
                // no longer look null to mem_free.
                for (int plane = 0; plane < 2; plane++)
                    if (h->intra_border_rows[p][plane])
                        mem_free(h->intra_border_rows[p][plane] - 16);
                mem_free(h->deblock_strength_rows[p]);
            }
        }
        // Cleared in a separate pass, since the alias test for parity 1 still compares against the
        // pointers of parity 0.
        for (int p = 1; p >= 0; p--) {
            h->intra_border_rows[p][0] = h->intra_border_rows[p][1] = nullptr;
            h->deblock_strength_rows[p] = nullptr;
        }
    }
    mem_free(h->scratch_buffer);
    h->scratch_buffer = nullptr;
}

void mb_frame_setup(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    zelk_frame *fdec = h->fdec;
    const int type = h->sh.i_type;
    const int interlaced = mb->b_interlaced;

    for (int l = 0; l < 2; l++) {
        mb->mvs[l] = fdec->mv[l];
        mb->refs[l] = fdec->ref[l];
    }
    mb->partitions = fdec->mb_partition;
    mb->types = fdec->mb_type;
    mb->mv16x16[0][0] = fdec->mv16x16;

    // These counts and the POCs below stay with the frame, so that a later B slice using it as its
    // first list 1 reference can identify what its vectors pointed to.
    fdec->i_list_refs[0] = h->i_ref0;
    fdec->i_list_refs[1] = type == ZELK_SLICE_B ? h->i_ref1 : 0;
    for (int i = 0; i < h->i_ref0; i++)
        fdec->ref_pocs[0][i] = h->fref0[i]->i_poc;
    if (type == ZELK_SLICE_B)
        for (int i = 0; i < h->i_ref1; i++)
            fdec->ref_pocs[1][i] = h->fref1[i]->i_poc;

    if (type == ZELK_SLICE_B) {
        // The table is indexed by reference + 2, which makes room for the negative values -2 and
        // -1; both map to themselves.
        mb->col_ref_to_list0[0] = -2;
        mb->col_ref_to_list0[1] = -1;
        for (int r = 0; r < MB_FRAME_REF_MAX; r++)
            mb->col_ref_to_list0[r + 2] = -2;
        const zelk_frame *col = h->fref1[0];
        const int col_refs = std::min(col->i_list_refs[0], MB_FRAME_REF_MAX);
        for (int r = 0; r < col_refs; r++)
            for (int i = 0; i < h->i_ref0; i++)
                if (h->fref0[i]->i_poc == col->ref_pocs[0][r]) {
                    // If the co-located frame's reference 1 had POC 8 and that frame is now list 0
                    // entry 0, entry 3 becomes 0. The first match wins, and references no longer
                    // in list 0 keep -2.
                    mb->col_ref_to_list0[r + 2] = static_cast<int8_t>(i);
                    break;
                }
    }

    if (type == ZELK_SLICE_P) {
        memset(mb->cache.skip_direct, 0, sizeof(mb->cache.skip_direct));
        // Weighted duplicates give one frame several list indices. Identifiers made from the frame
        // number let deblocking see them as the same picture.
        if (h->sh.i_disable_deblocking_filter_idc != 1 && h->param.analyse.i_weightp) {
            mb->deblock_ref_ids[0] = -2;
            mb->deblock_ref_ids[1] = -1;
            const int n = std::min(h->i_ref0 << interlaced, MB_REF_LIST_MAX);
            for (int i = 0; i < n; i++) {
                if (interlaced)
                    mb->deblock_ref_ids[i + 2] =
                        static_cast<int8_t>((h->fref0[i >> 1]->i_frame_num & 63) * 2 + (i & 1));
                else
                    mb->deblock_ref_ids[i + 2] = static_cast<int8_t>(h->fref0[i]->i_frame_num & 63);
            }
        }
    }

    memset(mb->cache.refs, CACHE_REF_UNAVAILABLE, sizeof(mb->cache.refs));

    if (h->i_ref0 > 0) {
        const int parities = h->sh.b_mbaff ? 2 : 1;
        for (int p = 0; p < parities; p++) {
            const int shift = p ? h->sh.i_delta_poc_bottom : 0;
            const int d = (fdec->i_poc + shift) - (h->fref0[0]->i_poc + shift);
            // A rounded reciprocal in units of 1/256: a distance of 4 gives 258 / 4 = 64. A
            // distance of 0 is skipped, leaving the previous value.
            if (d)
                fdec->inv_ref0_distance[p] = (256 + d / 2) / d;
        }
    }

    mb->dist_scale_factor_parity = mb->dist_scale_factor_table[0];
    mb->bipred_weight_parity = mb->bipred_weight_table[0];

    // Blocks in coding order whose neighbours all lie inside the macroblock and are coded earlier.
    // For those in the second list the top-right block is coded later or lies beyond the right
    // edge. Neither depends on the surroundings, so once per frame is enough.
    static constexpr int all_four[4] = {6, 9, 12, 14};
    static constexpr int no_topright[5] = {3, 7, 11, 13, 15};
    for (int b : all_four)
        mb->i_avail4[b] = ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPRIGHT | ZELK_MB_TOPLEFT;
    for (int b : no_topright)
        mb->i_avail4[b] = ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT;
    mb->i_avail8[3] = ZELK_MB_LEFT | ZELK_MB_TOP | ZELK_MB_TOPLEFT;
}

void mb_slice_setup(zelk_encoder *h) {
    zelk_mb_state *mb = &h->mb;
    const int type = h->sh.i_type;
    mb->i_me_method = h->param.analyse.i_me_method;
    int subme = h->param.analyse.i_subme;
    // B slices run levels 6 and 8 one step lower, so 8 becomes 7.
    if (type == ZELK_SLICE_B && (subme == 6 || subme == 8))
        subme--;
    mb->i_subme = subme;
    mb->b_chroma_me = h->param.analyse.b_chroma_me && type == ZELK_SLICE_P && subme > 4;
    // Always on for B, never for I, and by parameter for P. The inter coders in reconstruct.cpp
    // read this flag.
    mb->b_dct_decimate = type == ZELK_SLICE_B || (h->param.analyse.b_dct_decimate && type != ZELK_SLICE_I);
    mb->p_fenc[0] = mb->fenc_buf;
    // U and V share the rows below the 16 luma rows, V starting 8 samples to the right of U.
    mb->p_fenc[1] = mb->fenc_buf + 16 * FENC_STRIDE;
    mb->p_fenc[2] = mb->fenc_buf + 16 * FENC_STRIDE + 8;
    // Two rows stay free above luma. Luma then fills rows 2 to 17, row 18 is left above chroma,
    // and chroma starts at row 19.
    mb->p_fdec[0] = mb->fdec_buf + 2 * FDEC_STRIDE;
    mb->p_fdec[1] = mb->fdec_buf + 19 * FDEC_STRIDE;
    mb->p_fdec[2] = mb->fdec_buf + 19 * FDEC_STRIDE + 16;
}

}  // namespace zelk
