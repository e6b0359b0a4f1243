// Frame records: geometry, creation and destruction.
#include "common/frame.h"

#include <cinttypes>
#include <cstring>
#include <new>

#include "common/common.h"
#include "common/frame_geometry.h"

namespace zelk {

namespace {

// Computes the plane layout of an encoder's frames and creates, duplicates and destroys their
// records. frame_geometry_compute turns macroblock counts and CPU flags into strides and block
// sizes, and frame_create feeds these to the allocators for either a reconstruction or an input
// frame, setting up the mutex and condition variable last. Cleanup after a failure relies on the
// record starting out zeroed, so pointers not yet reached are null. A duplicate shares the
// pointers of its source, so destroying it frees the record alone.
constexpr int ME_ESA = 3;
constexpr int ME_TESA = 4;
// Arrays are indexed up to i_bframes + 1, so 18 entries allow at most 16 B-frames.
constexpr int BFRAME_MAX = FRAME_DIST_MAX - 2;

// Allocates count elements of elem bytes into *out; false on overflow or failure.
template <typename T>
bool alloc_array(T **out, int64_t count, int64_t elem = sizeof(T)) {
    // On overflow *out stays untouched, so a record pointer keeps its initial null and
    // free_buffers can still run on the half-built frame.
    int64_t size = mem_size_mul(count, elem);
    if (size < 0)
        return false;
    *out = static_cast<T *>(mem_alloc(size));
    return *out != nullptr;
}

// Works from the block pointers alone. plane, filtered, lowres_planes, integral and intra_cost
// point into these blocks and must not be freed as well. The loops cover the full array sizes, not
// just the entries the B-frame count uses.
void free_buffers(zelk_frame *f) {
    for (uint8_t *b : f->buffer)
        mem_free(b);
    for (uint8_t *b : f->lowres_storage)
        mem_free(b);
    mem_free(f->halfpel_scratch);
    mem_free(f->mb_type);
    mem_free(f->mb_partition);
    // mv16x16 points one entry into its block, so the block begins one entry earlier. The test
    // keeps a null pointer from being stepped back.
    if (f->mv16x16)
        mem_free(f->mv16x16 - 1);
    for (int l = 0; l < 2; l++) {
        mem_free(f->mv[l]);
        mem_free(f->ref[l]);
        for (int k = 0; k < FRAME_DIST_MAX - 1; k++) {
            mem_free(f->lowres_mv[l][k]);
            mem_free(f->lowres_mv_cost[l][k]);
        }
    }
    for (int i = 0; i < FRAME_DIST_MAX; i++)
        for (int j = 0; j < FRAME_DIST_MAX; j++) {
            mem_free(f->row_cost[i][j]);
            mem_free(f->lowres_cost_map[i][j]);
        }
    mem_free(f->row_bits);
    mem_free(f->row_qp);
    mem_free(f->qp_offset);
    mem_free(f->qp_offset_aq);
    mem_free(f->propagate_cost);
    mem_free(f->qscale_weight);
}

// The record was built by placement new in mem_alloc memory, so the destructor is called by hand
// and delete must not be used.
void free_record(zelk_frame *f) {
    f->~zelk_frame();
    mem_free(f);
}

bool alloc_planes(zelk_encoder *h, zelk_frame *f, const frame_geometry &g) {
    // Chroma: i_lines[1] rows with P / 2 rows above and below.
    int64_t chroma_size = (g.lines[1] + g.pad_y) * g.stride;
    if (!alloc_array(&f->buffer[1], chroma_size, 1))
        return false;
    // Skips the padding rows above and the left padding, so negative offsets down to the padding
    // size stay inside the block.
    f->plane[1] = f->buffer[1] + g.stride * (g.pad_y / 2) + FRAME_PAD_X;

    // Without half-pel planes filtered[1] to filtered[3] stay null, which is what the half-pel
    // build and padding functions test for.
    bool halfpel = f->b_fdec && h->param.analyse.i_subme > 0;
    // The full-pel plane and the three half-pel planes share one block, each luma_size after the
    // previous one, so freeing buffer[0] releases all four.
    if (!alloc_array(&f->buffer[0], halfpel ? 4 : 1, g.luma_size))
        return false;
    int64_t luma_offset = g.stride * g.pad_y + FRAME_PAD_X;
    for (int k = 0; k < (halfpel ? 4 : 1); k++)
        f->filtered[k] = f->buffer[0] + k * g.luma_size + luma_offset;
    f->plane[0] = f->filtered[0];
    if (halfpel && !alloc_array(&f->halfpel_scratch, g.width + 48 + 16))
        return false;
    return true;
}

bool alloc_fdec(zelk_encoder *h, zelk_frame *f, const frame_geometry &g) {
    int64_t mbs = h->mb.i_mb_count;
    int64_t rows = h->mb.i_mb_height;
    if (!alloc_array(&f->mb_type, mbs) || !alloc_array(&f->mb_partition, mbs) ||
        !alloc_array(&f->mv[0], mbs * 16) || !alloc_array(&f->ref[0], mbs * 4))
        return false;
    int16_t(*mv16)[2];
    if (!alloc_array(&mv16, mbs + 1))
        return false;
    // One extra entry sits in front, so index -1 reads a zero vector without a special case.
    // Storing the pointer in the record at once lets a later failure release it.
    mv16[0][0] = mv16[0][1] = 0;
    f->mv16x16 = mv16 + 1;
    if (h->param.i_bframes && (!alloc_array(&f->mv[1], mbs * 16) || !alloc_array(&f->ref[1], mbs * 4)))
        return false;
    if (!alloc_array(&f->row_bits, rows) || !alloc_array(&f->row_qp, rows))
        return false;
    int me = h->param.analyse.i_me_method;
    if (me == ME_ESA || me == ME_TESA) {
        // Counted in 16-bit sums, one per byte of the padded luma plane. The doubled count makes
        // room for the separate 4x4 sums that integral_build stores behind the first set.
        int64_t count = (g.lines[0] + 2 * g.pad_y) * g.stride;
        if (h->frames.b_have_sub8x8_esa)
            count *= 2;
        uint16_t *block;
        if (!alloc_array(&block, count))
            return false;
        f->buffer[3] = reinterpret_cast<uint8_t *>(block);
        f->integral = block + g.stride * g.pad_y + FRAME_PAD_X;
    }
    return true;
}

bool alloc_input(zelk_encoder *h, zelk_frame *f, const frame_geometry &g) {
    int64_t mbs = h->mb.i_mb_count;
    int dist = h->param.i_bframes + 2;
    if (h->frames.b_have_lowres) {
        if (!alloc_array(&f->lowres_storage[0], 4, g.lowres_size))
            return false;
        int64_t offset = g.lowres_stride * FRAME_PAD_LOWRES + FRAME_PAD_LOWRES;
        for (int k = 0; k < 4; k++)
            f->lowres_planes[k] = f->lowres_storage[0] + k * g.lowres_size + offset;
        // The index k runs to i_bframes inclusive, so at most 17 entries are used, exactly the
        // size of these arrays. The vectors are cleared here, the costs are not.
        for (int l = 0; l < (h->param.i_bframes ? 2 : 1); l++)
            for (int k = 0; k <= h->param.i_bframes; k++) {
                if (!alloc_array(&f->lowres_mv[l][k], mbs) || !alloc_array(&f->lowres_mv_cost[l][k], mbs))
                    return false;
                memset(f->lowres_mv[l][k], 0, mbs * sizeof(*f->lowres_mv[l][k]));
            }
        if (!alloc_array(&f->propagate_cost, mbs + 3))
            return false;
        for (int i = 0; i < dist; i++)
            for (int j = 0; j < dist; j++)
                if (!alloc_array(&f->lowres_cost_map[i][j], mbs + 3))
                    return false;
        // An alias, released through the cost map only. Filling with 0xFF bytes sets each 16-bit
        // cost to 65535, the largest value.
        f->intra_cost = f->lowres_cost_map[0][0];
        memset(f->intra_cost, 0xFF, (mbs + 3) * sizeof(uint16_t));
    }
    if (h->param.rc.i_aq_mode) {
        if (!alloc_array(&f->qp_offset, mbs) || !alloc_array(&f->qp_offset_aq, mbs))
            return false;
        if (h->frames.b_have_lowres) {
            if (!alloc_array(&f->qscale_weight, mbs + 3))
                return false;
            memset(f->qscale_weight, 0, (mbs + 3) * sizeof(uint16_t));
        }
    }
    return true;
}

}  // namespace

int frame_geometry_compute(zelk_encoder *h, frame_geometry *g) {
    const uint32_t cpu = h->param.cpu;
    const bool altivec = cpu & ZELK_CPU_ALTIVEC;
    // The larger cache line wins when both flags are set, and 16 is the minimum alignment.
    int64_t align = (cpu & ZELK_CPU_CACHE64) ? 64 : (cpu & ZELK_CPU_CACHE32) ? 32 : 16;
    int64_t mb_w = h->mb.i_mb_width, mb_h = h->mb.i_mb_height;
    // Sizes in 64 bits; every block and offset must also fit the 32-bit strides and
    // row arithmetic of the kernels.
    if (mb_w <= 0 || mb_h <= 0 || mb_w > (1 << 20) || mb_h > (1 << 20)) {
        library_log(h, ZELK_LOG_ERROR, "invalid frame size of %" PRId64 "x%" PRId64 " macroblocks\n", mb_w, mb_h);
        return -1;
    }
    g->width = 16 * mb_w;
    g->lines[0] = 16 * mb_h;
    g->lines[1] = g->lines[0] / 2;
    g->pad_y = h->param.b_interlaced ? 2 * FRAME_PAD_Y : FRAME_PAD_Y;

    auto align_up = [](int64_t v, int64_t a) { return (v + a - 1) / a * a; };
    g->stride = align_up(g->width + 2 * FRAME_PAD_X, align);
    // Strides that are multiples of a large power of two can make nearby rows compete for the same
    // cache sets. A width of 960 gives 960 + 64 = 1024, which with 64-byte alignment becomes 1088.
    if (g->stride % (altivec ? 512 : 1024) == 0)
        g->stride += align;
    g->lowres_stride = align_up(g->width / 2 + 2 * FRAME_PAD_LOWRES, align);
    if (g->lowres_stride % (altivec ? 1024 : 2048) == 0)
        g->lowres_stride += align;

    const int64_t spare_mod = altivec ? 512 : 1024;
    g->luma_size = (g->lines[0] + 2 * g->pad_y) * g->stride;
    // Does the same for the distance between planes in one block. For 1920x1088 the stride is 1984
    // and the size 1152 * 1984 = 2285568, a multiple of 1024, so it becomes 2285696.
    if (g->luma_size % spare_mod == 0)
        g->luma_size += 128;
    g->lowres_size = (g->lines[0] / 2 + 2 * FRAME_PAD_LOWRES) * g->lowres_stride;
    if (g->lowres_size % spare_mod == 0)
        g->lowres_size += 128;
    // The largest block: four luma planes; the doubled integral image is as large in bytes.
    if (4 * g->luma_size > INT32_MAX) {
        library_log(h, ZELK_LOG_ERROR, "frame of %" PRId64 "x%" PRId64 " is too large\n", g->width, g->lines[0]);
        return -1;
    }
    return 0;
}

zelk_frame *frame_create(zelk_encoder *h, int b_fdec) {
    frame_geometry g;
    if (frame_geometry_compute(h, &g) < 0)
        return nullptr;
    // Must precede the allocation loops, which index fixed arrays by i_bframes + 2.
    if (h->param.i_bframes < 0 || h->param.i_bframes > BFRAME_MAX) {
        library_log(h, ZELK_LOG_ERROR, "invalid B-frame count %d\n", h->param.i_bframes);
        return nullptr;
    }
    void *mem = mem_alloc(sizeof(zelk_frame));
    if (!mem)
        return nullptr;
    zelk_frame *f = new (mem) zelk_frame{};

    f->i_poc = -1;
    f->i_pts = -1;
    f->i_frame = -1;
    f->i_field_count = -1;
    f->i_frame_num = -1;
    // Relaxed order is enough because no other thread can see the record yet.
    f->i_lines_completed.store(-1, std::memory_order_relaxed);
    f->i_lookahead_field_count = -1;
    f->i_lookahead_cpb_delay = -1;
    // Pointing at itself lets waiters go through duplicate_of without asking whether the frame is
    // a duplicate.
    f->duplicate_of = f;
    f->b_fdec = b_fdec ? 1 : 0;
    f->i_plane_count = 2;
    f->i_stride[0] = f->i_stride[1] = static_cast<int32_t>(g.stride);
    f->i_width[0] = static_cast<int32_t>(g.width);
    f->i_width[1] = static_cast<int32_t>(g.width / 2);
    f->i_lines[0] = static_cast<int32_t>(g.lines[0]);
    f->i_lines[1] = static_cast<int32_t>(g.lines[1]);
    f->i_lowres_stride = static_cast<int32_t>(g.lowres_stride);
    f->i_width_lowres = static_cast<int32_t>(g.width / 2);
    f->i_lines_lowres = static_cast<int32_t>(g.lines[0] / 2);

    // The first failure turns ok false and skips the remaining allocations, leaving one cleanup
    // path.
    bool ok = true;
    int dist = h->param.i_bframes + 2;
    for (int i = 0; ok && i < dist; i++)
        for (int j = 0; ok && j < dist; j++)
            ok = alloc_array(&f->row_cost[i][j], h->mb.i_mb_height);
    ok = ok && alloc_planes(h, f, g);
    ok = ok && (f->b_fdec ? alloc_fdec(h, f, g) : alloc_input(h, f, g));
    if (!ok) {
        free_buffers(f);
        free_record(f);
        return nullptr;
    }
    // Initialised after the buffers, so the failure path above has no sync objects to destroy.
    // From here each failure undoes just the steps that succeeded.
    if (pthread_mutex_init(&f->mutex, nullptr) != 0) {
        free_buffers(f);
        free_record(f);
        return nullptr;
    }
    if (pthread_cond_init(&f->cv, nullptr) != 0) {
        pthread_mutex_destroy(&f->mutex);
        free_buffers(f);
        free_record(f);
        return nullptr;
    }
    return f;
}

void frame_destroy(zelk_frame *frame) {
    if (!frame)
        return;
    // A duplicate's buffer pointers belong to the frame it stands for; freeing them here would
    // release them twice.
    if (!frame->b_duplicate) {
        free_buffers(frame);
        pthread_cond_destroy(&frame->cv);
        pthread_mutex_destroy(&frame->mutex);
    }
    free_record(frame);
}

void frame_copy_as_duplicate(zelk_frame *dst, const zelk_frame *src) {
    // Byte copy of everything but the sync block (row counter to condition variable),
    // which the thread reconstructing src may be changing: dst keeps its own.
    auto *d = reinterpret_cast<char *>(dst);
    const auto *s = reinterpret_cast<const char *>(src);
    // The skipped range depends on member order in zelk_frame. A field added between
    // i_lines_completed and cv is not copied unless it is assigned by hand below, as
    // i_weighted_rows is. Buffer pointers dst held before are overwritten, so it must not own any.
    const size_t sync_begin = reinterpret_cast<const char *>(&src->i_lines_completed) - s;
    const size_t sync_end = reinterpret_cast<const char *>(&src->cv) + sizeof(src->cv) - s;
    memcpy(d, s, sync_begin);
    memcpy(d + sync_end, s + sync_end, sizeof(zelk_frame) - sync_end);
    // A snapshot that does not follow later progress of src.
    dst->i_lines_completed.store(src->i_lines_completed.load(std::memory_order_acquire),
                                 std::memory_order_relaxed);
    dst->i_weighted_rows = src->i_weighted_rows;
    dst->b_duplicate = 1;
    // Set after the copies, which would overwrite it. A duplicate of a duplicate refers to the
    // original frame, so the chain is never more than one step long.
    dst->duplicate_of = src->b_duplicate ? src->duplicate_of : const_cast<zelk_frame *>(src);
    dst->i_reference_count.store(1, std::memory_order_relaxed);
}

}  // namespace zelk
