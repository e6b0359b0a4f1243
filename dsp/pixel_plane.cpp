// Whole-plane SSD and SSIM sums for the frame statistics, through the pixel table.
#include <algorithm>
#include <utility>

#include "dsp/pixel.h"

namespace zelk {

// Accumulates SSD and SSIM over whole planes by tiling them with block kernels from the ops table.
// Plane SSD covers whole 8x8 multiples with kernels and finishes the right and bottom edges in
// scalar code. The interleaved form splits its area so packed 32-bit results can be widened into
// 64-bit totals. SSIM keeps two rows of 4x4 block sums in the caller's scratch and combines
// neighbouring rows into overlapping windows.
uint64_t plane_ssd(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                   intptr_t stride2, int width, int height) {
    uint64_t ssd = 0;
    // The fast 16-wide kernels load both blocks aligned.
    bool aligned = (((uintptr_t)pix1 | (uintptr_t)pix2 | (uintptr_t)stride1 | (uintptr_t)stride2) & 15) == 0;
    int y = 0;
    for (; y < height - 15; y += 16) {
        int x = 0;
        if (aligned)
            for (; x < width - 15; x += 16)
                ssd += ops->ssd[ZELK_BLOCK_16X16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
        // Finishes the row after the 16-wide loop, or covers it from x = 0 when the planes are not
        // aligned.
        for (; x < width - 7; x += 8)
            ssd += ops->ssd[ZELK_BLOCK_8X16](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);
    }
    // Fewer than 16 rows remain here, so at most one 8-row strip is left.
    if (y < height - 7)
        for (int x = 0; x < width - 7; x += 8)
            ssd += ops->ssd[ZELK_BLOCK_8X8](pix1 + y * stride1 + x, stride1, pix2 + y * stride2 + x, stride2);

    auto add_rect = [&](int x0, int x1, int y0, int y1) {
        for (int yy = y0; yy < y1; yy++)
            for (int xx = x0; xx < x1; xx++) {
                int d = pix1[yy * stride1 + xx] - pix2[yy * stride2 + xx];
                ssd += (uint64_t)(d * d);
            }
    };
    int width8 = width & ~7, height8 = height & ~7;
    // The right strip stops at height8 and the bottom strip spans the full width, so the corner
    // counts once. For 21x18, these are columns 16-20 of rows 0-15, then all of rows 16-17.
    if (width & 7) add_rect(width8, width, 0, height8);
    if (height & 7) add_rect(0, width, height8, height);
    return ssd;
}

namespace {

// Largest number of pairs one ssd_interleaved_uv call may cover without a 32-bit half wrapping
// (255^2 per pair), and the widest chunk, a multiple of 8 pairs.
constexpr int64_t UV_PAIRS_PER_CALL = 0xffffffffu / (255 * 255);
constexpr int UV_CHUNK_WIDTH = 8192;

// Adds the SSD of a width x height interleaved area to *u and *v through fn, in chunks.
void add_ssd_uv(pixel_ssd_uv_fn fn, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2, intptr_t stride2,
                int width, int height, uint64_t *u, uint64_t *v) {
    for (int x = 0; x < width; x += UV_CHUNK_WIDTH) {
        int w = std::min(UV_CHUNK_WIDTH, width - x);
        // A full 8192-pair chunk gets 66051 / 8192 = 8 rows, at most 4261478400 per half, which
        // still fits 32 bits.
        int rows = (int)std::max<int64_t>(1, UV_PAIRS_PER_CALL / w);
        for (int y = 0; y < height; y += rows) {
            int h = std::min(rows, height - y);
            uint64_t r = fn(pix1 + y * stride1 + 2 * x, stride1, pix2 + y * stride2 + 2 * x, stride2, w, h);
            *u += (uint32_t)r;
            *v += r >> 32;
        }
    }
}

}  // namespace

void plane_ssd_interleaved_uv(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                              intptr_t stride2, int width, int height, uint64_t *ssd_u, uint64_t *ssd_v) {
    int width8 = width & ~7;
    *ssd_u = *ssd_v = 0;
    // The helper adds to the totals, so they are zeroed first; a width8 of 0 makes this call do
    // nothing.
    add_ssd_uv(ops->ssd_interleaved_uv, pix1, stride1, pix2, stride2, width8, height, ssd_u, ssd_v);
    if (width & 7)
        add_ssd_uv(ssd_interleaved_uv, pix1 + 2 * width8, stride1, pix2 + 2 * width8, stride2, width & 7, height,
                   ssd_u, ssd_v);
}

float plane_ssim(const zelk_pixel_ops *ops, const uint8_t *pix1, intptr_t stride1, const uint8_t *pix2,
                 intptr_t stride2, int width, int height, void *scratch) {
    using record = int[4];
    int cols = width >> 2, rows = height >> 2;
    record *sum0 = static_cast<record *>(scratch);
    record *sum1 = sum0 + cols + 3;
    float ssim = 0.0f;
    int z = 0;
    for (int y = 1; y < rows; y++) {
        // The first pass computes block rows 0 and 1, later passes one new row each. The swap
        // keeps the previous row in sum1 and overwrites the older one through sum0.
        for (; z <= y; z++) {
            std::swap(sum0, sum1);
            for (int x = 0; x < cols; x += 2)
                ops->ssim_block_sums(pix1 + 4 * x + 4 * z * stride1, stride1, pix2 + 4 * x + 4 * z * stride2, stride2,
                                     &sum0[x]);
        }
        // Adjacent windows share a block column, so cols columns give cols - 1 windows: 8 columns
        // are scored as 4, then 3. Fewer than two block rows or columns leave the result 0.
        for (int x = 0; x < cols - 1; x += 4) ssim += ops->ssim_from_sums(sum0 + x, sum1 + x, std::min(4, cols - x - 1));
    }
    return ssim;
}

}  // namespace zelk
