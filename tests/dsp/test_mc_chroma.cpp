// Eighth-pel chroma prediction against the H.264 chroma sample interpolation, on separate
// U and V pictures whose coordinates are clamped at the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

// Compares chroma_mc with a direct per-sample calculation. ChromaPicture keeps U and V apart and
// clamps coordinates when it reads, so it can answer for positions outside the picture.
// InterleavedPlane writes the same samples as U/V byte pairs with a replicated border, which is
// the form passed to chroma_mc. Both tests build the plane from one random picture, run the
// prediction on it and check the separate U and V outputs against that picture.
struct ChromaPicture {
    int w, h;  // in chroma samples
    std::vector<uint8_t> u, v;
    int at(const std::vector<uint8_t> &p, int x, int y) const {
        return p[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)];
    }
    // predPartLXC of the chroma sample interpolation for integer position (x, y) and
    // eighth fraction (fx, fy).
    int sample(const std::vector<uint8_t> &p, int x, int y, int fx, int fy) const {
        int A = at(p, x, y), B = at(p, x + 1, y), C = at(p, x, y + 1), D = at(p, x + 1, y + 1);
        // The four weights sum to 64, so adding 32 before the shift rounds to nearest. With fx = 4
        // and fy = 0 this is (32 * A + 32 * B + 32) >> 6, the rounded mean of A and B.
        return ((8 - fx) * (8 - fy) * A + fx * (8 - fy) * B + (8 - fx) * fy * C + fx * fy * D + 32) >> 6;
    }
};

// The frame's interleaved U/V plane with the border replicated pair by pair.
struct InterleavedPlane {
    // The border must cover the farthest block. For the 12-wide picture the largest offset is 32,
    // and an 8-sample block with its extra neighbour reads up to coordinate 40, while the border
    // ends at 51 across and, with 10 rows, at 49 down.
    static constexpr int PAD = 40;  // pairs left and right, rows above and below
    int stride;
    std::vector<uint8_t> buf;
    // Points into buf, so it holds only while this object's buf is alive and not reallocated.
    uint8_t *origin;
    explicit InterleavedPlane(const ChromaPicture &pic) : stride(2 * (pic.w + 2 * PAD)) {
        buf.assign((size_t)stride * (pic.h + 2 * PAD), 0);
        // A pair takes two bytes, hence 2 * PAD across but PAD rows down. Negative coordinates
        // down to -PAD then stay inside buf.
        origin = buf.data() + PAD * stride + 2 * PAD;
        for (int y = -PAD; y < pic.h + PAD; y++)
            for (int x = -PAD; x < pic.w + PAD; x++) {
                origin[y * stride + 2 * x] = (uint8_t)pic.at(pic.u, x, y);
                origin[y * stride + 2 * x + 1] = (uint8_t)pic.at(pic.v, x, y);
            }
    }
};

ChromaPicture random_chroma(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    ChromaPicture p{w, h, std::vector<uint8_t>((size_t)w * h), std::vector<uint8_t>((size_t)w * h)};
    for (size_t i = 0; i < p.u.size(); i++) {
        p.u[i] = (uint8_t)rng();
        p.v[i] = (uint8_t)rng();
    }
    // Extremes: an all-255 row in U and alternating 0/255 columns in V's first row.
    for (int x = 0; x < w; x++) {
        // Clamping repeats row 0 above the picture, so blocks lying wholly above it predict 255
        // everywhere in U: (64 * 255 + 32) >> 6 = 255.
        p.u[x] = 255;
        p.v[x] = x % 2 ? 255 : 0;
    }
    return p;
}

}  // namespace

TEST(McChroma, EveryEighthPositionAndBlockSizeMatchesInterpolation) {
    ChromaPicture pic = random_chroma(12, 10, 7);
    InterleavedPlane plane(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    const int sizes[] = {2, 4, 8};
    const int dst_stride = 16;
    for (int bw : sizes)
        for (int bh : sizes) {
            const int offsets[] = {-30, -9, -1, 0, 3, pic.w - bw, pic.w + 1, pic.w + 20};
            for (int py : offsets)
                for (int px : offsets)
                    for (int f = 0; f < 64; f++) {
                        int fx = f & 7, fy = f >> 3;
                        // Nine rows leave at least one row of 0xEE below the tallest block, which
                        // has 8.
                        uint8_t du[dst_stride * 9], dv[dst_stride * 9];
                        std::fill(du, du + sizeof(du), 0xEE);
                        std::fill(dv, dv + sizeof(dv), 0xEE);
                        // The vector is in eighths, also for negative positions: px = -1 with fx =
                        // 3 gives -5, which is -1 whole sample plus 3/8.
                        mc.chroma_mc(du, dv, dst_stride, plane.origin, plane.stride, 8 * px + fx, 8 * py + fy, bw, bh);
                        for (int y = 0; y < bh; y++) {
                            for (int x = 0; x < bw; x++) {
                                ASSERT_EQ(du[y * dst_stride + x], pic.sample(pic.u, px + x, py + y, fx, fy))
                                    << bw << "x" << bh << " at (" << px << "," << py << ") frac (" << fx << ","
                                    << fy << ")";
                                ASSERT_EQ(dv[y * dst_stride + x], pic.sample(pic.v, px + x, py + y, fx, fy))
                                    << bw << "x" << bh << " at (" << px << "," << py << ") frac (" << fx << ","
                                    << fy << ")";
                            }
                            for (int x = bw; x < dst_stride; x++) {
                                ASSERT_EQ(du[y * dst_stride + x], 0xEE);
                                ASSERT_EQ(dv[y * dst_stride + x], 0xEE);
                            }
                        }
                        ASSERT_EQ(du[bh * dst_stride], 0xEE);
                    }
        }
}

TEST(McChroma, WholeAndHalfSampleVectors) {
    ChromaPicture pic = random_chroma(8, 8, 8);
    InterleavedPlane plane(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    uint8_t du[8 * 8], dv[8 * 8];
    mc.chroma_mc(du, dv, 8, plane.origin, plane.stride, 0, 0, 8, 8);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            EXPECT_EQ(du[y * 8 + x], pic.u[y * 8 + x]);
            EXPECT_EQ(dv[y * 8 + x], pic.v[y * 8 + x]);
        }
    mc.chroma_mc(du, dv, 8, plane.origin, plane.stride, 4, 0, 8, 8);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // A fraction of 4 reduces the weighted sum to a two-sample mean. At x = 7 the right
            // neighbour is the replicated column, so the result is the edge sample itself.
            EXPECT_EQ(du[y * 8 + x], (pic.at(pic.u, x, y) + pic.at(pic.u, x + 1, y) + 1) >> 1);
            EXPECT_EQ(dv[y * 8 + x], (pic.at(pic.v, x, y) + pic.at(pic.v, x + 1, y) + 1) >> 1);
        }
}
