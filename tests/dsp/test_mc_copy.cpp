// Block and plane copies, chroma layouts, aligned copy and clear, prefetch: against plain loops.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

// Runs the copy, chroma layout, clear and prefetch entries of the mc table on random bytes and
// compares the results with index arithmetic. Destinations are mostly prefilled with 0xEE and made
// larger than the area to be written, so a wrong value and a write beyond the block or row both
// show up as a mismatch. Fixed seeds make the inputs repeatable.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

// Returns the table by value after filling it with a first argument of 0, so each test works on
// its own copy.
zelk_mc_ops portable() {
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    return mc;
}

}  // namespace

TEST(McCopy, BlockCopiesCopyExactlyTheirWidthAndHeight) {
    zelk_mc_ops mc = portable();
    struct Case {
        int size, width;
    } cases[] = {{ZELK_BLOCK_16X16, 16}, {ZELK_BLOCK_8X8, 8}, {ZELK_BLOCK_4X4, 4}};
    std::vector<uint8_t> src = random_bytes(40 * 20, 1);
    for (Case c : cases)
        for (int height : {4, 8, 16}) {
            // The 4-wide copy is tried only at heights 4 and 8.
            if (c.width == 4 && height == 16)
                continue;
            for (int unaligned = 0; unaligned < 2; unaligned++) {
                // Only the 16x16 size has a separate unaligned entry, so the second pass is
                // skipped for the others.
                if (unaligned && c.size != ZELK_BLOCK_16X16)
                    continue;
                // Two rows more than the tallest block, so that overruns below it are seen as well
                // as those to either side.
                std::vector<uint8_t> dst(32 * 18, 0xEE);
                mc_copy_fn f = unaligned ? mc.block_copy_16x16_unaligned : mc.block_copy[c.size];
                f(dst.data() + 1 + unaligned, 32, src.data() + 3, 40, height);
                for (int y = 0; y < 18; y++)
                    for (int x = 0; x < 32; x++) {
                        // Turns a buffer column back into a block column. In the unaligned pass
                        // the block starts at column 2, so x = 2 gives bx = 0 and x = 1 gives -1,
                        // which must still be 0xEE.
                        int bx = x - 1 - unaligned;
                        bool inside = y < height && bx >= 0 && bx < c.width;
                        ASSERT_EQ(dst[y * 32 + x], inside ? src[y * 40 + 3 + bx] : 0xEE)
                            << c.width << " wide, height " << height;
                    }
            }
        }
}

TEST(McCopy, ChromaStoreAndLoadsMoveBetweenInterleavedAndSeparateBlocks) {
    zelk_mc_ops mc = portable();
    // Reconstruction block: U at column 0, V at column 16, stride 32.
    std::vector<uint8_t> fdec = random_bytes(32 * 8, 2);
    std::vector<uint8_t> frame(48 * 8, 0xEE);
    mc.chroma_store_interleaved(frame.data(), 48, fdec.data(), fdec.data() + 16);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 48; x++) {
            // Even bytes are U and odd bytes are V: x = 5 expects V sample 2, at fdec column 18.
            // Just 16 of the 48 bytes in a row may change.
            int want = x >= 16 ? 0xEE : x % 2 ? fdec[y * 32 + 16 + x / 2] : fdec[y * 32 + x / 2];
            ASSERT_EQ(frame[y * 48 + x], want);
        }

    std::vector<uint8_t> src = random_bytes(48 * 8, 3);
    // The enc layout puts U at column 0 and V at column 8 with stride 16, which fills its rows
    // completely, so its guard is the ninth row. The dec layout has stride 32 with V at column 16,
    // which leaves gaps inside each row.
    std::vector<uint8_t> enc(16 * 9, 0xEE), dec(32 * 9, 0xEE);
    mc.chroma_load_deinterleaved_enc(enc.data(), src.data(), 48);
    mc.chroma_load_deinterleaved_dec(dec.data(), src.data(), 48);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            ASSERT_EQ(enc[y * 16 + x], src[y * 48 + 2 * x]);
            ASSERT_EQ(enc[y * 16 + 8 + x], src[y * 48 + 2 * x + 1]);
            ASSERT_EQ(dec[y * 32 + x], src[y * 48 + 2 * x]);
            ASSERT_EQ(dec[y * 32 + 16 + x], src[y * 48 + 2 * x + 1]);
        }
        // Covers both gaps of a dec row, columns 8 to 15 and 24 to 31.
        for (int x = 8; x < 16; x++) {
            ASSERT_EQ(dec[y * 32 + x], 0xEE);
            ASSERT_EQ(dec[y * 32 + 16 + x], 0xEE);
        }
    }
    for (int x = 0; x < 16; x++)
        ASSERT_EQ(enc[8 * 16 + x], 0xEE);
}

TEST(McCopy, PlaneCopyWithPositiveAndNegativeSourceStrides) {
    zelk_mc_ops mc = portable();
    for (int width : {1, 17, 255, 256, 257, 300})
        for (int flip = 0; flip < 2; flip++) {
            const int height = 5, src_stride = 320, dst_stride = 336;
            std::vector<uint8_t> src = random_bytes((size_t)src_stride * height, width);
            std::vector<uint8_t> dst((size_t)dst_stride * height, 0xEE);
            // For a flipped source the pointer starts at the last row and the stride is negative,
            // so destination row 0 receives source row 4.
            uint8_t *s = flip ? src.data() + (height - 1) * src_stride : src.data();
            mc.plane_copy(dst.data(), dst_stride, s, flip ? -src_stride : src_stride, width, height);
            for (int y = 0; y < height; y++)
                for (int x = 0; x < dst_stride; x++) {
                    int sy = flip ? height - 1 - y : y;
                    ASSERT_EQ(dst[y * dst_stride + x], x < width ? src[sy * src_stride + x] : 0xEE)
                        << "width " << width << " flip " << flip;
                }
        }
}

TEST(McCopy, PlaneInterleaveAndDeinterleave) {
    zelk_mc_ops mc = portable();
    for (int width : {1, 8, 15, 16, 33})
        for (int flip = 0; flip < 2; flip++) {
            // Three different strides, so that using one plane's stride for another shows up as
            // wrong samples.
            const int height = 4, su = 40, sv = 48, sd = 96;
            std::vector<uint8_t> u = random_bytes((size_t)su * height, 10 + width);
            std::vector<uint8_t> v = random_bytes((size_t)sv * height, 20 + width);
            std::vector<uint8_t> dst((size_t)sd * height, 0xEE);
            uint8_t *pu = flip ? u.data() + (height - 1) * su : u.data();
            uint8_t *pv = flip ? v.data() + (height - 1) * sv : v.data();
            // The width counts samples per component, so each row receives 2 * width bytes: 66 of
            // 96 for width 33.
            mc.plane_interleave_uv(dst.data(), sd, pu, flip ? -su : su, pv, flip ? -sv : sv, width, height);
            for (int y = 0; y < height; y++) {
                int sy = flip ? height - 1 - y : y;
                for (int x = 0; x < sd; x++) {
                    int want = x >= 2 * width ? 0xEE : x % 2 ? v[sy * sv + x / 2] : u[sy * su + x / 2];
                    ASSERT_EQ(dst[y * sd + x], want) << "width " << width << " flip " << flip;
                }
            }

            std::vector<uint8_t> du((size_t)su * height, 0xEE), dv((size_t)sv * height, 0xEE);
            // Takes the interleaved result just checked as its input. That plane is already in
            // output order, so the strides are positive here, and sy is needed only to find the
            // original rows.
            mc.plane_deinterleave_uv(du.data(), su, dv.data(), sv, dst.data(), sd, width, height);
            for (int y = 0; y < height; y++) {
                int sy = flip ? height - 1 - y : y;
                for (int x = 0; x < su; x++)
                    ASSERT_EQ(du[y * su + x], x < width ? u[sy * su + x] : 0xEE);
                for (int x = 0; x < sv; x++)
                    ASSERT_EQ(dv[y * sv + x], x < width ? v[sy * sv + x] : 0xEE);
            }
        }
}

TEST(McCopy, AlignedCopyAndClear) {
    zelk_mc_ops mc = portable();
    // The alignment applies to both arrays. The 32 extra bytes of dst remain as a guard even for
    // the 512-byte copy.
    alignas(16) uint8_t src[512], dst[544];
    std::vector<uint8_t> r = random_bytes(512, 4);
    std::copy(r.begin(), r.end(), src);
    for (int n : {64, 80, 96, 112, 128, 256, 512}) {
        std::fill(dst, dst + sizeof(dst), 0xEE);
        mc.copy_aligned_bytes(dst, src, n);
        for (int i = 0; i < (int)sizeof(dst); i++)
            ASSERT_EQ(dst[i], i < n ? src[i] : 0xEE) << n;
    }
    for (int n : {128, 256, 512}) {
        std::fill(dst, dst + sizeof(dst), 0xEE);
        mc.zero_aligned_bytes(dst, n);
        for (int i = 0; i < (int)sizeof(dst); i++)
            ASSERT_EQ(dst[i], i < n ? 0 : 0xEE) << n;
    }
}

TEST(McCopy, PrefetchChangesNothing) {
    zelk_mc_ops mc = portable();
    std::vector<uint8_t> y = random_bytes(128 * 40, 5), uv = random_bytes(128 * 20, 6);
    // A prefetch has no result to compare, so the buffers are saved first and must be identical
    // after all the calls.
    std::vector<uint8_t> y0 = y, uv0 = uv;
    for (int mb_x = 0; mb_x < 4; mb_x++)
        mc.prefetch_enc_rows(y.data(), 128, uv.data(), 128, mb_x);
    mc.prefetch_ref_rows(y.data(), 128, 0);
    mc.prefetch_ref_rows(y.data(), 128, 1);
    EXPECT_EQ(y, y0);
    EXPECT_EQ(uv, uv0);
}
