// The slice writer: NAL unit, header and macroblock loop of each slice, with the slice-size
// limit that ends a slice early and codes the overflowing macroblock again.
#include "encoder/slice.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/common.h"
#include "common/frame.h"
#include "common/row_progress.h"
#include "common/slice_type.h"
#include "common/thread_pool.h"
#include "analysis/mv_limits.h"
#include "encoder/nal.h"
#include "encoder/services.h"
#include "encoder/slice_header.h"

namespace zelk {

namespace {

enum {
    // The order carries meaning: kinds from MB_P_L0 on count as inter, here and in the deblocking
    // test of slice_encode, so an intra kind must stay below it.
    MB_I4X4 = 0, MB_I8X8 = 1, MB_I16X16 = 2, MB_PCM = 3, MB_P_L0 = 4, MB_P_8X8 = 5, MB_P_SKIP = 6,
    MB_B_DIRECT = 7, MB_B_8X8 = 17, MB_B_SKIP = 18,
};
enum { PART_8X8 = 13 };

// Bytes that must be free before a macroblock is coded. Space is checked once per macroblock and
// not while writing, so one macroblock may not produce more than this.
constexpr int BUFFER_MARGIN = 2500;
constexpr int BUFFER_GROWTH = 100000;

}  // namespace

// Moves the stream to a larger buffer and rebases the pointers held by the bit writer, the
// arithmetic coder and the NAL table. If allocation fails the old buffer is freed as well, so the
// caller has to give up the picture.
int bitstream_grow(zelk_encoder *h) {
    uint8_t *old = h->out.bitstream;
    const int old_size = h->out.i_bitstream;
    const int size = old_size + BUFFER_GROWTH;
    uint8_t *grown = (uint8_t *)mem_alloc(size);
    if (!grown) {
        mem_free(old);
        h->out.bitstream = nullptr;
        return -1;
    }
    h->mc_ops.copy_aligned_bytes(grown, old, old_size & ~15);
    memcpy(grown + (old_size & ~15), old + (old_size & ~15), old_size & 15);
    // Pointers into the old buffer (the writer's start may lie up to 3 bytes before it).
    const uintptr_t lo = (uintptr_t)old - 4, hi = (uintptr_t)old + old_size;
    auto move = [&](uint8_t *&ptr) {
        if ((uintptr_t)ptr >= lo && (uintptr_t)ptr <= hi)
            ptr = grown + ((uintptr_t)ptr - (uintptr_t)old);
    };
    move(h->out.bs.p_start);
    move(h->out.bs.p);
    h->out.bs.p_end = grown + size;
    if (h->cabac.p_start) {
        move(h->cabac.p_start);
        move(h->cabac.p);
        h->cabac.p_end = grown + size;
    }
    // The entry at i_nal is included because that unit may be open, with its payload already in
    // the old buffer. Payloads that lie in another buffer are left alone.
    for (int i = 0; i <= h->out.i_nal && i < h->out.i_nals_allocated; i++)
        if ((uintptr_t)h->out.nal[i].payload >= (uintptr_t)old && (uintptr_t)h->out.nal[i].payload < hi)
            move(h->out.nal[i].payload);
    h->out.bitstream = grown;
    h->out.i_bitstream = size;
    mem_free(old);
    return 0;
}

namespace {

bool is_inter_kind(int kind) { return kind >= MB_P_L0; }
bool is_skip_kind(int kind) { return kind == MB_P_SKIP || kind == MB_B_SKIP; }

// Runs only once a macroblock is accepted, or one that is rolled back would be counted twice.
// Partition and reference use is also gathered for the stats file, while the rest needs the info
// log level.
void macroblock_stats(zelk_encoder *h) {
    zelk_frame_stats &st = h->stat.frame;
    zelk_mb_state &mb = h->mb;
    st.i_mb_kind_count[mb.i_type]++;
    const int b_info = h->param.i_log_level >= ZELK_LOG_INFO;
    if (b_info || h->param.rc.b_stat_write) {
        if (is_inter_kind(mb.i_type) && !is_skip_kind(mb.i_type) && mb.i_type != MB_B_DIRECT) {
            if (mb.i_partition == PART_8X8) {
                for (int i = 0; i < 4; i++)
                    st.i_mb_partition_use[mb.i_sub_partition[i]]++;
            } else {
                // Use is counted in 8x8 quarters, so an undivided macroblock adds 4 and a split
                // one adds 1 per quarter.
                st.i_mb_partition_use[mb.i_partition] += 4;
            }
            if (h->param.i_ref >= 2) {
                for (int list = 0; list < (h->sh.i_type == ZELK_SLICE_B ? 2 : 1); list++)
                    for (int i = 0; i < 4; i++) {
                        // The cache has 8 entries per row and the macroblock starts at 12, so the
                        // quarters are read at 12, 14, 28 and 30. A negative index means the list
                        // is unused there.
                        const int ref = mb.cache.refs[list][12 + 2 * (i & 1) + 16 * (i >> 1)];
                        if (ref >= 0)
                            st.i_mb_ref_use[list][ref]++;
                    }
            }
        }
    }
    if (!b_info)
        return;
    const int inter = is_inter_kind(mb.i_type);
    if (mb.i_cbp_luma || mb.i_cbp_chroma) {
        st.i_mb_coded_blocks[inter] += __builtin_popcount(mb.i_cbp_luma & 15);
        st.i_mb_coded_blocks[2 + inter] += mb.i_cbp_chroma != 0;
        st.i_mb_coded_blocks[4 + inter] += mb.i_cbp_chroma == 2;
    }
    if (inter && mb.i_cbp_luma) {
        st.i_mb_count_transform8x8[0]++;
        st.i_mb_count_transform8x8[1] += mb.b_transform_8x8;
    }
    if (!inter && mb.i_type != MB_PCM) {
        if (mb.i_type == MB_I16X16) {
            st.i_mb_intra_modes[0][mb.i_intra16x16_pred_mode]++;
        } else if (mb.i_type == MB_I8X8) {
            for (int i = 0; i < 4; i++)
                st.i_mb_intra_modes[1][mb.cache.intra_modes[12 + 2 * (i & 1) + 16 * (i >> 1)]]++;
        } else {
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    st.i_mb_intra_modes[2][mb.cache.intra_modes[12 + x + 8 * y]]++;
        }
        st.i_mb_intra_modes[3][mb.i_chroma_pred_mode]++;
    }
}

// Bits of the slice so far, including what the arithmetic coder still holds back.
int slice_bits(zelk_encoder *h, int start_bits) {
    if (h->param.b_cabac) {
        const zelk_cabac &cb = h->cabac;
        return (int)(8 * (cb.p - h->out.bs.p_start) + 8 * cb.i_outstanding_bytes + cb.i_pending_bits + 18) -
               start_bits;
    }
    return bits_position(&h->out.bs) - start_bits;
}

}  // namespace

// Each end is rounded from the full height, so rounding errors do not add up: 68 rows in 3 slices
// end after rows 23, 45 and 68. Interlaced coding counts row pairs, which keeps pairs whole. In
// this mode n starts at 1.
int slice_last_mb(const zelk_encoder *h, int first, int n, int last) {
    const zelk_params &p = h->param;
    int end = last;
    if (p.i_slice_max_mbs)
        end = first + p.i_slice_max_mbs - 1;
    else if (p.i_slices && !p.b_sliced_threads)
        end = ((p.i_slices / 2 + n * (h->mb.i_mb_height >> p.b_interlaced)) / p.i_slices) *
                  (h->mb.i_mb_width << p.b_interlaced) -
              1;
    return std::min(end, last);
}

int slice_encode(zelk_encoder *h) {
    zelk_params &p = h->param;
    zelk_slice_header &sh = h->sh;
    zelk_mb_state &mb = h->mb;
    zelk_bitstream *bs = &h->out.bs;
    const zelk_mb_layer &L = h->mb_layer;

    const int overhead = (p.b_annexb && h->out.i_nal) ? 7 : 8;
    // The limit is in bits, and 0 means none. A maximum of 1500 bytes with 7 reserved gives 11944.
    const int limit = p.i_slice_max_size > 0 ? (p.i_slice_max_size - overhead) * 8 : 0;
    const int deblock = (h->fdec->b_kept_as_ref || p.psz_dump_yuv) && sh.i_disable_deblocking_filter_idc != 1;

    bits_align_word(bs);
    const int start_bits = bits_position(bs);
    nal_open_unit(h, h->i_nal_type, h->i_nal_ref_idc);
    h->out.nal[h->out.i_nal].i_first_mb = sh.i_first_mb;

    L.mb_slice_setup(h);
    // A slice that does not open the thread's rows starts from the QP the previous one ended with.
    // This must precede the header, which carries the difference.
    if (sh.i_first_mb != mb.i_mb_width * h->i_thread_row_start) {
        sh.i_qp = mb.i_last_qp;
        sh.i_qp_delta = sh.i_qp - h->pps->i_pic_init_qp;
    }
    slice_header_write(bs, &sh, h->i_nal_ref_idc);
    if (p.b_cabac) {
        // Arithmetic-coded data begins on a byte boundary: at bit 13, three ones are added. The
        // flush puts the header into memory before the coder starts writing behind it.
        bits_write(bs, (-bits_position(bs)) & 7, (1u << ((-bits_position(bs)) & 7)) - 1);  // cabac_alignment_one_bit
        bits_flush(bs);
        cabac_init_contexts(&h->cabac, sh.i_type, std::clamp(sh.i_qp, 0, 51), sh.i_cabac_init_idc);
        cabac_coder_start(&h->cabac, bs->p_start + bits_position(bs) / 8, bs->p_end);
    }
    mb.i_last_qp = sh.i_qp;
    mb.i_last_dqp = 0;
    int mb_y = sh.i_first_mb / mb.i_mb_width;
    int mb_x = sh.i_first_mb % mb.i_mb_width;
    int skip_run = 0;

    zelk_bitstream bs_saved{};
    zelk_cabac cabac_saved;
    uint8_t cabac_prev_byte = 0;
    int skip_saved = 0, mv_bits_saved = 0, tex_bits_saved = 0;

    for (;;) {
        const int mb_xy = mb_x + mb_y * mb.i_mb_width;
        if (mb_xy > sh.i_last_mb)
            break;
        const int mb_start_bits = slice_bits(h, 0);

        uint8_t *end_writer = p.b_cabac ? h->cabac.p : bs->p;
        // Growth has to come before the snapshot below, or a restore would bring back pointers
        // into a freed buffer. With CABAC the coder's pointer runs ahead of bs->p, so both are
        // tested.
        if (bs->p_end - end_writer < BUFFER_MARGIN || bs->p_end - bs->p < BUFFER_MARGIN) {
            if (bitstream_grow(h) < 0)
                return -1;
        }
        if (limit) {
            mv_bits_saved = h->stat.frame.i_bits_mv;
            tex_bits_saved = h->stat.frame.i_bits_texture;
            if (p.b_cabac) {
                // Fields from i_frac_bits on are not saved; a rollback ends the slice, and the
                // next one initialises its contexts anew. The last byte written is kept by value
                // because a carry can still change it.
                memcpy(&cabac_saved, &h->cabac, offsetof(zelk_cabac, i_frac_bits));
                cabac_prev_byte = h->cabac.p[-1];
            } else {
                bs_saved = *bs;
                skip_saved = skip_run;
            }
        }
        // The row work was done when the macroblock was first tried, so a second attempt at a row
        // start must not repeat it.
        if (mb_x == 0 && !mb.b_restart_mb)
            frame_rows_finish(h, mb_y, 1);

        L.mb_cache_fill(h, mb_x, mb_y);
        L.analyse_macroblock(h);
        L.mb_reconstruct(h);

        if (p.b_cabac) {
            // Closes the preceding macroblock with the flag that the slice goes on. In MBAFF that
            // flag exists only after a whole pair, hence none before a bottom macroblock.
            if (mb_xy > sh.i_first_mb && !(sh.b_mbaff && (mb_y & 1)))
                cabac_terminal_bin(&h->cabac);
            if (is_skip_kind(mb.i_type)) {
                L.cabac_write_skip_flag(h, 1);
            } else {
                if (sh.i_type != ZELK_SLICE_I)
                    L.cabac_write_skip_flag(h, 0);
                L.cabac_write_macroblock(h, &h->cabac);
            }
        } else {
            if (is_skip_kind(mb.i_type)) {
                skip_run++;
            } else {
                if (sh.i_type != ZELK_SLICE_I) {
                    bits_write_ue_wide(bs, skip_run);
                    skip_run = 0;
                }
                L.cavlc_write_macroblock(h);
            }
        }

        if (limit && !mb.b_restart_mb && slice_bits(h, start_bits) > limit) {
            // The writer, bit counters and skip run return to their state before this macroblock,
            // which then opens the next slice. There b_restart_mb exempts it from the size test,
            // so it is not thrown out again. Cache commit, statistics and rate control come later
            // and need no undo.
            if (mb_xy != sh.i_first_mb) {
                h->stat.frame.i_bits_mv = mv_bits_saved;
                h->stat.frame.i_bits_texture = tex_bits_saved;
                if (p.b_cabac) {
                    memcpy(&h->cabac, &cabac_saved, offsetof(zelk_cabac, i_frac_bits));
                    h->cabac.p[-1] = cabac_prev_byte;
                } else {
                    *bs = bs_saved;
                    skip_run = skip_saved;
                }
                mb.b_restart_mb = 1;
                sh.i_last_mb = mb_xy - 1;
                break;
            }
            // A first macroblock that is too large by itself is kept, since a new slice would gain
            // nothing; the slice stops after it.
            sh.i_last_mb = mb_xy;
        }
        mb.b_restart_mb = 0;

        L.mb_cache_commit(h);
        macroblock_stats(h);
        if (deblock) {
            if (L.deblock_cache_prepare)
                L.deblock_cache_prepare(h);
            if (h->deblock_strength_rows[mb_y & 1]) {
                uint8_t (*bs_mb)[4][4] = h->deblock_strength_rows[mb_y & 1][mb_x];
                if (mb.i_type < MB_P_L0)
                    memset(bs_mb, 3, 32);
                else
                    h->deblock_ops.deblock_strength(mb.cache.nonzero_counts, mb.cache.refs, mb.cache.mvs, bs_mb,
                                                    4 >> sh.b_mbaff, sh.i_type == ZELK_SLICE_B);
            }
        }
        ratecontrol_mb_update(h, slice_bits(h, 0) - mb_start_bits);

        if (!sh.b_mbaff) {
            if (++mb_x == mb.i_mb_width) {
                mb_x = 0;
                mb_y++;
            }
        } else {
            // Walks each pair top then bottom: (5, 0), (5, 1), then (6, 0). After the last bottom
            // macroblock mb_y stays odd, so the increment lands on the next pair's top row.
            mb_x += mb_y & 1;
            mb_y ^= mb_x < mb.i_mb_width;
            if (mb_x == mb.i_mb_width) {
                mb_x = 0;
                mb_y++;
            }
        }
    }

    h->out.nal[h->out.i_nal].i_last_mb = sh.i_last_mb;
    if (p.b_cabac) {
        cabac_coder_finish(h, &h->cabac);
        // The bit writer resumes where the coder stopped. Its cache is marked empty, since the
        // coder wrote straight to memory.
        bs->p = h->cabac.p;
        bs->i_left = 64;
        bs->i_cache = 0;
    } else {
        if (skip_run)
            bits_write_ue_wide(bs, skip_run);
        bits_write_trailing(bs);
        bits_flush(bs);
    }
    if (nal_close_unit(h) < 0)
        return -1;

    if (sh.i_last_mb == mb.i_mb_width * h->i_thread_row_end - 1) {
        h->stat.frame.i_bits_misc = bits_position(bs) + 40 * h->out.i_nal - h->stat.frame.i_bits_mv -
                                    h->stat.frame.i_bits_texture;
        frame_rows_finish(h, h->i_thread_row_end, 1);
    }
    return 0;
}

// Each slice overwrites sh.i_last_mb, so the end of the range is kept aside. The size limit cannot
// end a slice before its first macroblock, so i_first_mb advances on every pass and the loop ends.
int frame_slices_encode(zelk_encoder *h) {
    const int last = h->sh.i_last_mb;
    memset(&h->stat.frame, 0, sizeof(h->stat.frame));
    h->mb.b_restart_mb = 0;
    int n = 0;
    while (h->sh.i_first_mb <= last) {
        if (!h->param.i_slice_max_mbs && h->param.i_slices && !h->param.b_sliced_threads)
            n++;
        h->sh.i_last_mb = slice_last_mb(h, h->sh.i_first_mb, n, last);
        if (slice_encode(h) < 0)
            return -1;
        h->sh.i_first_mb = h->sh.i_last_mb + 1;
    }
    return 0;
}

namespace {

void *slices_job(void *arg) {
    return (void *)(intptr_t)frame_slices_encode(static_cast<zelk_encoder *>(arg));
}

void frame_stats_add(zelk_frame_stats *dst, const zelk_frame_stats *src) {
    // The counters are consecutive 32-bit fields from i_bits_mv to i_direct_votes.
    constexpr size_t counters = (offsetof(zelk_frame_stats, i_direct_votes) + sizeof(src->i_direct_votes)) / 4;
    int32_t *d = &dst->i_bits_mv;
    const int32_t *s = &src->i_bits_mv;
    for (size_t i = 0; i < counters; i++)
        d[i] += s[i];
    for (int i = 0; i < 3; i++)
        dst->i_plane_ssd[i] += src->i_plane_ssd[i];
    dst->f_ssim_sum += src->f_ssim_sum;
}

}  // namespace

// The run slot is given back whether or not coding worked. On failure the signalled row lies far
// past the bottom edge, 1088 + 10000 for 68 macroblock rows.
void *frame_thread_job(void *arg) {
    zelk_encoder *h = static_cast<zelk_encoder *>(arg);
    if (h->run_slots)
        run_slots_take(h->run_slots, h->i_frame);
    const int ret = frame_slices_encode(h);
    if (h->run_slots)
        run_slots_give(h->run_slots);
    // A failed picture still releases the threads waiting for its rows.
    if (ret < 0 && h->fdec->b_kept_as_ref)
        frame_signal_rows(h->fdec, 16 * h->mb.i_mb_height + 10000);
    return (void *)(intptr_t)ret;
}

void frame_thread_encode_start(zelk_encoder *h) {
    h->b_thread_active = 1;
    thread_pool_run(h->threadpool, frame_thread_job, h);
}

// Codes n bands of rows in parallel and merges the results into h. h takes the part of context 0,
// which is why the copy and the merge loops skip that index.
int sliced_threads_encode(zelk_encoder *h) {
    const zelk_params &p = h->param;
    const int n = p.i_threads;
    const int rows = h->mb.i_mb_height >> p.b_interlaced;
    const size_t lead = offsetof(zelk_encoder, i_frame);
    const size_t span = offsetof(zelk_encoder, rc) - lead;
    for (int i = 0; i < n; i++) {
        zelk_encoder *t = h->thread[i];
        if (i > 0) {
            // The picture's state up to rate control; each context keeps its own rate
            // control, statistics and buffers. Macroblock arrays are shared.
            t->param = h->param;
            memcpy((char *)t + lead, (const char *)h + lead, span);
            t->mb = h->mb;
            t->mb_layer.mb_frame_setup(t);
        }
        // The same formula gives a band's end and the next one's start, so no row is lost or
        // shared. 68 rows with 4 threads and 4 slices split at 17, 34 and 51; interlaced, 34 pairs
        // are split and shifted back, so the first band ends at row 18.
        t->i_thread_row_start = ((i * rows + p.i_slices / 2) / n) << p.b_interlaced;
        t->i_thread_row_end = (((i + 1) * rows + p.i_slices / 2) / n) << p.b_interlaced;
        t->sh.i_first_mb = t->i_thread_row_start * h->mb.i_mb_width;
        t->sh.i_last_mb = t->i_thread_row_end * h->mb.i_mb_width - 1;
    }
    // Weighted references are completed up front: the bands read them concurrently.
    weighted_refs_update_rows(h, 16 * (h->mb.i_mb_height + 1));
    ratecontrol_slices_start(h);
    for (int i = 0; i < n; i++) {
        h->thread[i]->b_thread_active = 1;
        thread_pool_run(h->threadpool, slices_job, h->thread[i]);
    }
    int ret = 0;
    // All jobs are awaited even after one has failed, because the others still work on shared
    // macroblock arrays.
    for (int i = 0; i < n; i++) {
        h->thread[i]->b_thread_active = 0;
        if (thread_pool_wait(h->threadpool, h->thread[i]))
            ret = -1;
    }
    if (ret < 0)
        return -1;
    // The rows at the top of each band border on another thread's rows, so these calls wait until
    // all jobs have ended.
    for (int i = 1; i < n; i++) {
        zelk_encoder *t = h->thread[i];
        frame_rows_finish(t, t->i_thread_row_start + 1, 0);
        if (t->sh.b_mbaff)
            frame_rows_finish(t, t->i_thread_row_start + 2, 0);
    }
    ratecontrol_slices_merge(h);
    for (int i = 1; i < n; i++) {
        zelk_encoder *t = h->thread[i];
        // Only the entries are copied: the payload bytes stay in each thread's buffer, which must
        // live until the units are used. Taking the contexts in order keeps the slices in picture
        // order, and growing after each entry leaves a slot for the next.
        for (int j = 0; j < t->out.i_nal; j++) {
            h->out.nal[h->out.i_nal] = t->out.nal[j];
            h->out.i_nal++;
            if (nal_grow_array(h) < 0)
                return -1;
        }
        frame_stats_add(&h->stat.frame, &t->stat.frame);
    }
    return 0;
}

}  // namespace zelk
