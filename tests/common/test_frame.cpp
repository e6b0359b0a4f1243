// Frame records: plane geometry by cache-line flags and interlacing, what each kind of frame
// owns, creation values, duplicates, and clean failure when allocation fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/frame_geometry.h"
#include "frame_context.h"

namespace {

using namespace zelk;
using namespace frame_test;

// One encoder geometry and the values frame_create must derive from it. The stride holds for luma
// and chroma alike. luma_size is the distance in bytes between neighbouring luma planes, so a
// wrong spare-byte rule shows up as a wrong distance.
struct GeometryCase {
    int width, height;
    uint32_t cpu;
    bool interlaced;
    int stride, lowres_stride;
    int64_t luma_size;  // S, spare bytes included
};

// Strides: W + 64 rounded up to the cache line, moved off multiples of 1024 (512 Altivec);
// lowres: W / 2 + 64, moved off multiples of 2048 (1024 Altivec).
const GeometryCase kGeometry[] = {
    // 1920x1080: H = 1088, S = 1152 * 1984 = 2232 * 1024, so 128 spare bytes; 176x144 has none.
    {1920, 1080, ZELK_CPU_CACHE64, false, 1984, 1024, 1152 * 1984 + 128},
    {960, 540, ZELK_CPU_CACHE64, false, 1088, 576, 608 * 1088 + 128},
    {720, 576, ZELK_CPU_CACHE32, false, 800, 448, 640 * 800 + 128},
    {720, 576, 0, false, 784, 432, 640 * 784 + 128},
    {176, 144, 0, false, 240, 160, 208 * 240},
    // Interlaced: 64 rows above and below luma.
    {1920, 1080, ZELK_CPU_CACHE64, true, 1984, 1024, 1216 * 1984 + 128},
    {960, 540, ZELK_CPU_CACHE32, true, 1056, 544, 672 * 1056 + 128},
    // 448 + 64 = 512: a multiple of 512 but not of 1024.
    {448, 64, ZELK_CPU_CACHE64, false, 512, 320, 128 * 512 + 128},
    {448, 64, ZELK_CPU_CACHE64 | ZELK_CPU_ALTIVEC, false, 576, 320, 128 * 576 + 128},
    // Lowres 1984 + 64 = 2048 moves to 2112; Altivec moves 1024 to 1088.
    {3968, 64, ZELK_CPU_CACHE64, false, 4032, 2112, 128 * 4032 + 128},
    {1920, 64, ZELK_CPU_CACHE64 | ZELK_CPU_ALTIVEC, false, 1984, 1088, 128 * 1984 + 128},
};

// Both kinds of frame share strides, sizes and origins, which the inner loop checks. Half-pel
// spacing is then read from fdec and lowres spacing from fenc, because each of those plane sets
// exists in one kind only.
TEST(FrameGeometry, StridesPaddingAndPlaneSpacing) {
    for (const auto &c : kGeometry) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " cpu " << c.cpu << " interlaced "
                                        << c.interlaced);
        FrameSettings s;
        s.width = c.width;
        s.height = c.height;
        s.cpu = c.cpu;
        s.interlaced = c.interlaced;
        auto h = make_context(s);
        FramePtr fdec(frame_create(h.get(), 1));
        FramePtr fenc(frame_create(h.get(), 0));
        ASSERT_TRUE(fdec && fenc);
        // Planes cover whole macroblocks: a height of 540 becomes (540 + 15) / 16 * 16 = 544. Both
        // interlaced heights in the table give an even number of macroblock rows, 68 and 34, so
        // this rounding is enough for them too.
        const int W = (c.width + 15) / 16 * 16, H = (c.height + 15) / 16 * 16;
        const int P = c.interlaced ? 64 : 32;
        for (zelk_frame *f : {fdec.get(), fenc.get()}) {
            EXPECT_EQ(f->i_plane_count, 2);
            EXPECT_EQ(f->i_stride[0], c.stride);
            EXPECT_EQ(f->i_stride[1], c.stride);
            EXPECT_EQ(f->i_width[0], W);
            EXPECT_EQ(f->i_width[1], W / 2);
            EXPECT_EQ(f->i_lines[0], H);
            EXPECT_EQ(f->i_lines[1], H / 2);
            EXPECT_EQ(f->i_lowres_stride, c.lowres_stride);
            EXPECT_EQ(f->i_width_lowres, W / 2);
            EXPECT_EQ(f->i_lines_lowres, H / 2);
            // The origin lies P rows and 32 bytes into the buffer, which leaves room for negative
            // coordinates. For 1920x1080 progressive that is 1984 * 32 + 32 = 63520 bytes.
            EXPECT_EQ(f->plane[0] - f->buffer[0], (int64_t)c.stride * P + 32);
            // Chroma has half the rows and so half the vertical padding, but keeps the full 32
            // bytes at the left because U and V share a row. The first case gives 1984 * 16 + 32 =
            // 31776.
            EXPECT_EQ(f->plane[1] - f->buffer[1], (int64_t)c.stride * P / 2 + 32);
            EXPECT_EQ(f->filtered[0], f->plane[0]);
        }
        // Equal steps of S let code move from a full-pel sample to the same position in any
        // half-pel plane by adding a multiple of one constant.
        for (int k = 1; k < 4; k++)
            EXPECT_EQ(fdec->filtered[k] - fdec->filtered[k - 1], c.luma_size) << k;
        // The four lowres planes share one allocation. Each takes H / 2 + 64 rows, plus 128 spare
        // bytes when that size is a multiple of 1024 (512 with Altivec). 1920x1080 gives 608 *
        // 1024 = 622592, a multiple, so planes are 622720 apart; 176x144 gives 136 * 160 = 21760,
        // which is not, so nothing is added. The last terms step over 32 rows and 32 columns of
        // padding.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(fenc->lowres_planes[k] - fenc->lowres_storage[0],
                      k * ((int64_t)(H / 2 + 64) * c.lowres_stride +
                           ((int64_t)(H / 2 + 64) * c.lowres_stride % (c.cpu & ZELK_CPU_ALTIVEC ? 512 : 1024)
                                ? 0
                                : 128)) +
                          32 * c.lowres_stride + 32)
                << k;
        // Strides keep every row on the cache line.
        const int align = c.cpu & ZELK_CPU_CACHE64 ? 64 : c.cpu & ZELK_CPU_CACHE32 ? 32 : 16;
        // The 64-byte flag takes precedence over the 32-byte one, and with neither flag the stride
        // still has to be a multiple of 16.
        EXPECT_EQ(fdec->i_stride[0] % align, 0);
        // Only 16-byte alignment of the origin is required here, whatever the cache line, because
        // the 32 bytes of left padding shift it off a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(fdec->plane[0]) % 16, 0u);
    }
}

// Every byte of every plane, its padding included, lies inside the frame's allocations: the
// writes below run under the address sanitizer in the sanitizer build.
TEST(FrameGeometry, PaddedPlanesAreWritable) {
    for (bool interlaced : {false, true}) {
        FrameSettings s;
        // Neither dimension is a multiple of 16, so the planes are larger than the picture: 50
        // columns become 64. The writes below use the frame's own line counts for that reason.
        s.width = 50;
        s.height = 36;
        s.interlaced = interlaced;
        s.me_method = 3;  // esa: integral image
        s.sub8x8_esa = true;
        auto h = make_context(s);
        FramePtr fdec(frame_create(h.get(), 1));
        FramePtr fenc(frame_create(h.get(), 0));
        ASSERT_TRUE(fdec && fenc);
        const int P = interlaced ? 64 : 32;
        const intptr_t st = fdec->i_stride[0];
        for (zelk_frame *f : {fdec.get(), fenc.get()}) {
            // This start is buffer[0] itself, and the length is every padded row at full stride,
            // so the last byte written belongs to the final padding row.
            memset(f->plane[0] - P * st - 32, 1, (f->i_lines[0] + 2 * P) * st);
            // P / 2 rows above and P / 2 below make P extra rows in total for chroma.
            memset(f->plane[1] - P / 2 * st - 32, 2, (f->i_lines[1] + P) * st);
        }
        for (int k = 1; k < 4; k++)
            memset(fdec->filtered[k] - P * st - 32, 3, (fdec->i_lines[0] + 2 * P) * st);
        const intptr_t lst = fenc->i_lowres_stride;
        // Lowres planes keep 32 rows of padding on each side even for interlaced frames, unlike
        // luma, whose padding grows to 64.
        for (int k = 0; k < 4; k++)
            memset(fenc->lowres_planes[k] - 32 * lst - 32, 4, (fenc->i_lines_lowres + 64) * lst);
        // Integral: two halves of (H + 2P) rows.
        uint16_t *first = fdec->integral - P * st - 32;
        // The pointer and the count are in 16-bit entries, not bytes. The second half exists
        // because sub8x8_esa is set above; without that setting this fill must not be assumed to
        // fit.
        std::fill(first, first + 2 * (fdec->i_lines[0] + 2 * P) * st, uint16_t(5));
        const int mbs = h->mb.i_mb_count;
        memset(fdec->mb_type, 0, mbs);
        memset(fdec->mb_partition, 0, mbs);
        // Each macroblock has 64 bytes per list, which is sixteen 4-byte vectors, one for each 4x4
        // block.
        memset(fdec->mv[0], 0, mbs * 64);
        memset(fdec->mv[1], 0, mbs * 64);
        // References are kept per 8x8 block, four one-byte entries for each macroblock.
        memset(fdec->ref[0], 0, mbs * 4);
        memset(fdec->ref[1], 0, mbs * 4);
        // Entry -1 is part of the array, so the write starts one vector early and covers mbs + 1
        // vectors.
        memset(fdec->mv16x16 - 1, 0, (mbs + 1) * 4);
        memset(fdec->row_bits, 0, h->mb.i_mb_height * 4);
        memset(fdec->row_qp, 0, h->mb.i_mb_height * 4);
        // Both indices run to bframes + 1, giving (bframes + 2) squared arrays. The cost maps
        // carry three 16-bit entries more than there are macroblocks, and the same slack applies
        // to propagate_cost and qscale_weight below.
        for (int i = 0; i < s.bframes + 2; i++)
            for (int j = 0; j < s.bframes + 2; j++) {
                memset(fenc->row_cost[i][j], 0, h->mb.i_mb_height * 4);
                memset(fenc->lowres_cost_map[i][j], 0, (mbs + 3) * 2);
            }
        // Each list has bframes + 1 vector arrays, so the bound here is inclusive, unlike the row
        // cost loops.
        for (int l = 0; l < 2; l++)
            for (int k = 0; k <= s.bframes; k++) {
                memset(fenc->lowres_mv[l][k], 0, mbs * 4);
                memset(fenc->lowres_mv_cost[l][k], 0, mbs * 4);
            }
        memset(fenc->propagate_cost, 0, (mbs + 3) * 2);
        memset(fenc->qscale_weight, 0, (mbs + 3) * 2);
        memset(fenc->qp_offset, 0, mbs * 4);
        memset(fenc->qp_offset_aq, 0, mbs * 4);
    }
}

TEST(FrameCreate, CreationValuesAndOwnedArrays) {
    // The non-null checks below depend on the defaults having B-frames, subme above 0, lowres
    // planes and AQ switched on.
    FrameSettings s;
    auto h = make_context(s);
    FramePtr fdec(frame_create(h.get(), 1));
    FramePtr fenc(frame_create(h.get(), 0));
    ASSERT_TRUE(fdec && fenc);
    for (zelk_frame *f : {fdec.get(), fenc.get()}) {
        EXPECT_EQ(f->i_poc, -1);
        EXPECT_EQ(f->i_pts, -1);
        EXPECT_EQ(f->i_frame, -1);
        EXPECT_EQ(f->i_field_count, -1);
        EXPECT_EQ(f->i_frame_num, -1);
        EXPECT_EQ(f->i_lines_completed.load(), -1);
        EXPECT_EQ(f->i_lookahead_field_count, -1);
        EXPECT_EQ(f->i_lookahead_cpb_delay, -1);
        EXPECT_EQ(f->i_type, ZELK_FRAME_AUTO);
        EXPECT_EQ(f->i_qp_plus1, 0);
        EXPECT_EQ(f->i_pic_struct, 0);
        EXPECT_EQ(f->i_duration, 0);
        EXPECT_EQ(f->i_cpb_duration, 0);
        EXPECT_EQ(f->i_cpb_delay, 0);
        EXPECT_EQ(f->i_dpb_output_delay, 0);
        EXPECT_EQ(f->i_reference_count.load(), 0);
        EXPECT_EQ(f->b_duplicate, 0);
        // An original frame points at itself, so following duplicate_of gives a real frame without
        // a null test.
        EXPECT_EQ(f->duplicate_of, f);
        EXPECT_EQ(f->param, nullptr);
        for (int i = 0; i < s.bframes + 2; i++)
            for (int j = 0; j < s.bframes + 2; j++)
                EXPECT_NE(f->row_cost[i][j], nullptr);
        // The arrays stop at index bframes + 1, and the first unused slot has to stay null.
        EXPECT_EQ(f->row_cost[s.bframes + 2][0], nullptr);
    }
    EXPECT_EQ(fdec->b_fdec, 1);
    EXPECT_EQ(fenc->b_fdec, 0);
    // Reconstruction: motion data, half-pel planes; no lowres data.
    EXPECT_NE(fdec->mb_type, nullptr);
    EXPECT_NE(fdec->mv[1], nullptr);
    EXPECT_NE(fdec->ref[1], nullptr);
    // The vector before the first macroblock must read as zero, since index -1 is a legal read.
    EXPECT_EQ(fdec->mv16x16[-1][0], 0);
    EXPECT_EQ(fdec->mv16x16[-1][1], 0);
    EXPECT_NE(fdec->filtered[3], nullptr);
    EXPECT_EQ(fdec->integral, nullptr);  // hex search
    EXPECT_EQ(fdec->lowres_planes[0], nullptr);
    EXPECT_EQ(fdec->qp_offset, nullptr);
    // Input: lowres planes and costs, no motion data or half-pel planes.
    EXPECT_EQ(fenc->mb_type, nullptr);
    EXPECT_EQ(fenc->mv[0], nullptr);
    EXPECT_EQ(fenc->filtered[1], nullptr);
    EXPECT_NE(fenc->lowres_planes[3], nullptr);
    // intra_cost is another name for the map at [0][0], so writing through either pointer changes
    // both and only one of them may be released.
    EXPECT_EQ(fenc->intra_cost, fenc->lowres_cost_map[0][0]);
    // The three extra entries at the end must hold the start value as well.
    for (int i = 0; i < h->mb.i_mb_count + 3; i++)
        ASSERT_EQ(fenc->intra_cost[i], 0xFFFF) << i;
    for (int l = 0; l < 2; l++)
        for (int k = 0; k <= s.bframes; k++)
            for (int i = 0; i < h->mb.i_mb_count; i++)
                ASSERT_TRUE(fenc->lowres_mv[l][k][i][0] == 0 && fenc->lowres_mv[l][k][i][1] == 0);
    EXPECT_EQ(fenc->lowres_mv[0][s.bframes + 1], nullptr);
    for (int i = 0; i < h->mb.i_mb_count + 3; i++)
        ASSERT_EQ(fenc->qscale_weight[i], 0) << i;
    EXPECT_NE(fenc->qp_offset_aq, nullptr);
}

TEST(FrameCreate, WhatTheSettingsLeaveOut) {
    struct Case {
        const char *name;
        FrameSettings s;
    };
    FrameSettings base;
    // Each case starts from the defaults and departs in one feature, apart from the last, which
    // combines me_method 4 with the sub-8x8 search. The expectations are computed from the
    // settings, so a new case needs no expectations of its own.
    Case cases[6] = {{"no B-frames", base}, {"subme 0", base},   {"no lowres", base},
                     {"no AQ", base},       {"esa", base},       {"tesa sub8x8", base}};
    cases[0].s.bframes = 0;
    cases[1].s.subme = 0;
    cases[2].s.lowres = false;
    cases[3].s.aq_mode = 0;
    cases[4].s.me_method = 3;
    cases[5].s.me_method = 4;
    cases[5].s.sub8x8_esa = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = make_context(c.s);
        FramePtr fdec(frame_create(h.get(), 1));
        FramePtr fenc(frame_create(h.get(), 0));
        ASSERT_TRUE(fdec && fenc);
        EXPECT_EQ(fdec->mv[1] != nullptr, c.s.bframes > 0);
        EXPECT_EQ(fdec->ref[1] != nullptr, c.s.bframes > 0);
        // List 1 lowres vectors need two settings at once: lowres planes to search in and B-frames
        // to use the second list.
        EXPECT_EQ(fenc->lowres_mv[1][0] != nullptr, c.s.lowres && c.s.bframes > 0);
        EXPECT_EQ(fdec->filtered[1] != nullptr, c.s.subme > 0);
        EXPECT_EQ(fdec->halfpel_scratch != nullptr, c.s.subme > 0);
        // Without half-pel planes the luma buffer holds a single plane, yet its origin keeps the
        // same 32 rows and 32 bytes of padding.
        if (c.s.subme == 0) {
            EXPECT_EQ(fdec->plane[0] - fdec->buffer[0], (int64_t)fdec->i_stride[0] * 32 + 32);
        }
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(fenc->lowres_planes[k] != nullptr, c.s.lowres);
        EXPECT_EQ(fenc->lowres_storage[0] != nullptr, c.s.lowres);
        EXPECT_EQ(fenc->intra_cost != nullptr, c.s.lowres);
        EXPECT_EQ(fenc->propagate_cost != nullptr, c.s.lowres);
        EXPECT_EQ(fenc->qp_offset != nullptr, c.s.aq_mode != 0);
        // The weights belong to AQ but are sized for the lowres analysis, so switching off either
        // one removes them, whereas qp_offset depends on AQ alone.
        EXPECT_EQ(fenc->qscale_weight != nullptr, c.s.aq_mode != 0 && c.s.lowres);
        bool esa = c.s.me_method == 3 || c.s.me_method == 4;
        EXPECT_EQ(fdec->integral != nullptr, esa);
        // Even with an exhaustive search the integral image belongs to the reconstruction, never
        // to the input frame.
        EXPECT_EQ(fenc->integral, nullptr);
    }
}

TEST(FrameCreate, DuplicateSharesPlanesAndOwnsOnlyItsRecord) {
    FrameSettings s;
    auto h = make_context(s);
    FramePtr f(frame_create(h.get(), 1));
    ASSERT_TRUE(f);
    f->i_poc = 12;
    // A count other than 1 shows that the duplicate gets its own count of 1 rather than the copied
    // 3, and that the original's count is left as it was.
    f->i_reference_count = 3;
    // The record is allocated by the caller and filled by frame_copy_as_duplicate; frame_destroy
    // later releases it, so it has to come from mem_alloc and not from the stack.
    auto *dup = static_cast<zelk_frame *>(mem_alloc(sizeof(zelk_frame)));
    ASSERT_NE(dup, nullptr);
    frame_copy_as_duplicate(dup, f.get());
    EXPECT_EQ(dup->b_duplicate, 1);
    EXPECT_EQ(dup->duplicate_of, f.get());
    EXPECT_EQ(dup->i_reference_count.load(), 1);
    EXPECT_EQ(dup->i_poc, 12);
    EXPECT_EQ(dup->plane[0], f->plane[0]);
    EXPECT_EQ(f->i_reference_count.load(), 3);
    // A duplicate of a duplicate stands for the original frame.
    auto *dup2 = static_cast<zelk_frame *>(mem_alloc(sizeof(zelk_frame)));
    ASSERT_NE(dup2, nullptr);
    frame_copy_as_duplicate(dup2, dup);
    // The link skips dup, so dup2 stays valid to resolve even if dup is destroyed first.
    EXPECT_EQ(dup2->duplicate_of, f.get());
    // Destroying the duplicates leaves the original's buffers alone (the sanitizer build
    // would report a double release when f is destroyed).
    frame_destroy(dup2);
    frame_destroy(dup);
    // Destroying a null frame is allowed and does nothing.
    frame_destroy(nullptr);
}

std::string captured_create(zelk_encoder *h, int b_fdec, zelk_frame **out) {
    // Capture has to begin before the call, as the error text is written to stderr while
    // frame_create runs. The frame goes out through the pointer because the return value carries
    // the text.
    testing::internal::CaptureStderr();
    *out = frame_create(h, b_fdec);
    return testing::internal::GetCapturedStderr();
}

// Every allocation of frame_create can fail: each failure gives NULL with the allocation
// message, and releases what was allocated before (the leak checker of the sanitizer build
// watches this test).
TEST(FrameCreate, EachAllocationFailureGivesNullWithoutLeaks) {
    for (bool interlaced : {false, true})
        for (int b_fdec : {0, 1}) {
            FrameSettings s;
            s.interlaced = interlaced;
            s.me_method = 4;
            s.sub8x8_esa = true;
            // The context is built before the failure counter is armed, so only allocations made
            // by frame_create are hit, and it is reused for every n.
            auto h = make_context(s);
            int failures = 0;
            // n allocations succeed and the next one fails: n = 0 fails the first. The loop ends
            // at the first n for which creation succeeds, so failures ends up equal to the number
            // of allocations frame_create makes.
            for (int n = 0;; n++) {
                SCOPED_TRACE(testing::Message() << "fdec " << b_fdec << " failing allocation " << n);
                mem_fail_after(n);
                zelk_frame *f;
                std::string err = captured_create(h.get(), b_fdec, &f);
                // Switches the forced failure off before anything else can allocate.
                mem_fail_after(-1);
                if (f) {
                    frame_destroy(f);
                    break;
                }
                EXPECT_NE(err.find("malloc of size"), std::string::npos) << err;
                failures++;
                // Bounds the loop in case creation never succeeds.
                ASSERT_LT(n, 1000);
            }
            // Record, row costs, chroma, luma, and at least the kind's own arrays.
            EXPECT_GE(failures, b_fdec ? 25 : 60);
        }
}

TEST(FrameCreate, RefusesSizesAndCountsItCannotHold) {
    struct Case {
        const char *name;
        int mb_width, mb_height, bframes;
    };
    const Case cases[] = {
        {"zero width", 0, 4, 0},
        {"negative height", 4, -1, 0},
        {"planes beyond 2 GiB", 1 << 20, 4, 0},
        {"rows beyond the limit", 4, (1 << 20) + 1, 0},
        {"too many B-frames", 4, 4, 17},
        {"negative B-frames", 4, 4, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrameSettings s;
        // The context is made with valid settings and only then overwritten, so the refusal has to
        // come from frame_create. Sizes are tried with 0 B-frames and B-frame counts with a 4x4
        // size, leaving one reason for each refusal. A width of 1 << 20 macroblocks gives a stride
        // of at least 16777280; times 64 + 64 rows that is 2147491840, just past 2 GiB.
        auto h = make_context(s);
        h->mb.i_mb_width = c.mb_width;
        h->mb.i_mb_height = c.mb_height;
        h->mb.i_mb_count = c.mb_width * c.mb_height;
        h->param.i_bframes = c.bframes;
        zelk_frame *f;
        std::string err = captured_create(h.get(), 1, &f);
        EXPECT_EQ(f, nullptr);
        EXPECT_NE(err.find("zelk [error]: "), std::string::npos) << err;
    }
}

}  // namespace
