// Quarter-pel luma prediction against the H.264 luma sample interpolation, written here
// from its equations on a picture whose coordinates are clamped at the edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/mc.h"

using namespace zelk;

namespace {

int clip1(int v) {
    return std::clamp(v, 0, 255);
}

int tap6(int e, int f, int g, int h, int i, int j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// The standard's reference picture: samples outside it take the nearest edge sample.
struct Picture {
    int w, h;
    std::vector<uint8_t> pix;
    int at(int x, int y) const { return pix[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; }

    // Intermediate values b1 and h1 and the half samples b, h, j of the integer position (x, y).
    int b1(int x, int y) const {
        return tap6(at(x - 2, y), at(x - 1, y), at(x, y), at(x + 1, y), at(x + 2, y), at(x + 3, y));
    }
    int h1(int x, int y) const {
        return tap6(at(x, y - 2), at(x, y - 1), at(x, y), at(x, y + 1), at(x, y + 2), at(x, y + 3));
    }
    int b(int x, int y) const { return clip1((b1(x, y) + 16) >> 5); }
    int hh(int x, int y) const { return clip1((h1(x, y) + 16) >> 5); }
    int j(int x, int y) const {
        int j1 = tap6(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3));
        return clip1((j1 + 512) >> 10);
    }

    // Luma sample at integer position (x, y) with fraction (fx, fy): the table of
    // positions G, a..s of the luma sample interpolation.
    int sample(int x, int y, int fx, int fy) const {
        int G = at(x, y), H = at(x + 1, y), M = at(x, y + 1);
        int b_ = b(x, y), h_ = hh(x, y), j_ = j(x, y);
        int s_ = b(x, y + 1), m_ = hh(x + 1, y);
        switch (fx * 4 + fy) {
        case 0: return G;
        case 1: return (G + h_ + 1) >> 1;    // d
        case 2: return h_;                   // h
        case 3: return (M + h_ + 1) >> 1;    // n
        case 4: return (G + b_ + 1) >> 1;    // a
        case 5: return (b_ + h_ + 1) >> 1;   // e
        case 6: return (h_ + j_ + 1) >> 1;   // i
        case 7: return (h_ + s_ + 1) >> 1;   // p
        case 8: return b_;                   // b
        case 9: return (b_ + j_ + 1) >> 1;   // f
        case 10: return j_;                  // j
        case 11: return (j_ + s_ + 1) >> 1;  // q
        case 12: return (H + b_ + 1) >> 1;   // c
        case 13: return (b_ + m_ + 1) >> 1;  // g
        case 14: return (j_ + m_ + 1) >> 1;  // k
        default: return (m_ + s_ + 1) >> 1;  // r
        }
    }
};

// The reference frame as the encoder keeps it: four planes (full, H, V, centre) with
// replicated borders, the half-pel planes built over most of the border.
struct RefFrame {
    static constexpr int PAD = 48;
    static constexpr int REACH = 40;  // half-pel planes are valid from -REACH to size + REACH
    int w, h, stride;
    std::vector<uint8_t> planes[4];
    uint8_t *origin[4];

    explicit RefFrame(const Picture &pic) : w(pic.w), h(pic.h), stride(pic.w + 2 * PAD) {
        for (int k = 0; k < 4; k++) {
            planes[k].assign((size_t)stride * (h + 2 * PAD), 0xCD);
            origin[k] = planes[k].data() + PAD * stride + PAD;
        }
        for (int y = -PAD; y < h + PAD; y++)
            for (int x = -PAD; x < w + PAD; x++)
                origin[0][y * stride + x] = (uint8_t)pic.at(x, y);
        std::vector<int16_t> scratch(w + 2 * REACH + 48);
        int off = -REACH * stride - REACH;
        halfpel_interpolate_portable(origin[1] + off, origin[2] + off, origin[3] + off, origin[0] + off, stride,
                                     w + 2 * REACH, h + 2 * REACH, scratch.data());
    }
};

Picture random_picture(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    Picture p{w, h, std::vector<uint8_t>((size_t)w * h)};
    for (auto &v : p.pix)
        v = (uint8_t)rng();
    // A few extreme runs so that the 6-tap filter clips on both sides.
    for (int x = 0; x < w; x++)
        p.pix[x] = (x / 2) % 2 ? 255 : 0;
    for (int y = 0; y < h; y++)
        p.pix[y * w + w - 1] = y % 2 ? 255 : 0;
    return p;
}

struct BlockSize {
    int w, h;
};

// Block positions (in full pels, relative to the picture) that reach into every side of
// the padding, including the position of vector -1.
std::vector<int> positions(int size, int block) {
    return {-36, -20, -3, -1, 0, 5, size - block, size + 2, size + 16};
}

void expect_block(const Picture &pic, const uint8_t *out, int out_stride, int px, int py, int fx, int fy, int bw,
                  int bh, const char *what) {
    for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++) {
            int want = pic.sample(px + x, py + y, fx, fy);
            ASSERT_EQ(out[y * out_stride + x], want)
                << what << " " << bw << "x" << bh << " at (" << px << "," << py << ") frac (" << fx << "," << fy
                << ") pixel (" << x << "," << y << ")";
        }
}

zelk_weight no_weight() {
    zelk_weight w{};
    w.weight_functions = nullptr;
    return w;
}

}  // namespace

TEST(McLuma, EveryQuarterPositionAndPartitionSizeMatchesInterpolation) {
    Picture pic = random_picture(24, 20, 1);
    RefFrame ref(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    zelk_weight w = no_weight();
    const BlockSize sizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};
    const int dst_stride = 32;
    std::vector<uint8_t> dst(dst_stride * 17);
    for (BlockSize bs : sizes)
        for (int py : positions(pic.h, bs.h))
            for (int px : positions(pic.w, bs.w))
                for (int q = 0; q < 16; q++) {
                    int fx = q & 3, fy = q >> 2;
                    std::fill(dst.begin(), dst.end(), 0xEE);
                    mc.luma_mc(dst.data(), dst_stride, ref.origin, ref.stride, 4 * px + fx, 4 * py + fy, bs.w, bs.h,
                               &w);
                    expect_block(pic, dst.data(), dst_stride, px, py, fx, fy, bs.w, bs.h, "luma_mc");
                    // Nothing outside the block is written.
                    for (int y = 0; y < bs.h; y++)
                        for (int x = bs.w; x < dst_stride; x++)
                            ASSERT_EQ(dst[y * dst_stride + x], 0xEE);
                    ASSERT_EQ(dst[bs.h * dst_stride], 0xEE);
                }
}

TEST(McLuma, PointerFormMatchesInterpolationAtEveryWidth) {
    Picture pic = random_picture(28, 22, 2);
    RefFrame ref(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    zelk_weight w = no_weight();
    const BlockSize sizes[] = {{4, 4}, {4, 8}, {8, 2}, {8, 8}, {12, 6}, {12, 12}, {16, 16}, {16, 8}, {20, 20}, {20, 2}};
    std::vector<uint8_t> dst(64 * 21);
    for (BlockSize bs : sizes)
        for (int py : positions(pic.h, bs.h))
            for (int px : positions(pic.w, bs.w))
                for (int q = 0; q < 16; q++) {
                    int fx = q & 3, fy = q >> 2;
                    int stride = 64;
                    uint8_t *out = mc.luma_mc_pointer(dst.data(), &stride, ref.origin, ref.stride, 4 * px + fx,
                                                      4 * py + fy, bs.w, bs.h, &w);
                    if (q == 0 || q == 2 || q == 8 || q == 10) {
                        // One plane is the prediction: a pointer into it, with its stride.
                        int plane = q == 0 ? 0 : q == 2 ? 1 : q == 8 ? 2 : 3;
                        ASSERT_EQ(stride, ref.stride);
                        ASSERT_EQ(out, ref.origin[plane] + py * ref.stride + px);
                    } else {
                        ASSERT_EQ(out, dst.data());
                        ASSERT_EQ(stride, 64);
                    }
                    expect_block(pic, out, stride, px, py, fx, fy, bs.w, bs.h, "luma_mc_pointer");
                }
}

TEST(McLuma, WeightedPredictionWeightsTheInterpolatedBlock) {
    Picture pic = random_picture(24, 20, 3);
    RefFrame ref(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    struct Case {
        int denom, scale, offset;
    } cases[] = {{5, 45, -7}, {0, 1, 20}, {3, 8, -128}, {7, 127, 127}, {0, 0, 5}, {6, 64, 0}};
    const BlockSize sizes[] = {{16, 16}, {8, 8}, {4, 8}, {12, 6}, {20, 4}};
    for (Case c : cases) {
        zelk_weight w{};
        w.i_denom = c.denom;
        w.i_scale = c.scale;
        w.i_offset = c.offset;
        w.weight_functions = weight_table_portable;
        int round = c.denom ? 1 << (c.denom - 1) : 0;
        for (BlockSize bs : sizes)
            for (int q = 0; q < 16; q++) {
                int fx = q & 3, fy = q >> 2;
                int px = q - 6, py = 3 - q;  // a different position for every fraction
                bool partition = bs.w != 12 && bs.w != 20;  // luma_mc serves partition widths only
                uint8_t dst[64 * 20], dst2[64 * 20];
                int stride = 64;
                uint8_t *out[2] = {dst, dst2};
                ASSERT_EQ(mc.luma_mc_pointer(dst, &stride, ref.origin, ref.stride, 4 * px + fx, 4 * py + fy, bs.w,
                                             bs.h, &w),
                          dst);
                ASSERT_EQ(stride, 64);
                if (partition)
                    mc.luma_mc(dst2, 64, ref.origin, ref.stride, 4 * px + fx, 4 * py + fy, bs.w, bs.h, &w);
                for (int k = 0; k < (partition ? 2 : 1); k++)
                    for (int y = 0; y < bs.h; y++)
                        for (int x = 0; x < bs.w; x++) {
                            int p = pic.sample(px + x, py + y, fx, fy);
                            int want = clip1(((p * c.scale + round) >> c.denom) + c.offset);
                            ASSERT_EQ(out[k][y * 64 + x], want) << "form " << k << " q " << q << " w " << bs.w;
                        }
            }
    }
}

TEST(McLuma, QuarterVectorMinusOneAveragesLeftHalfSampleWithFullSample) {
    Picture pic = random_picture(16, 16, 4);
    RefFrame ref(pic);
    zelk_mc_ops mc;
    mc_ops_init(0, &mc);
    zelk_weight w = no_weight();
    uint8_t dst[16 * 16];
    mc.luma_mc(dst, 16, ref.origin, ref.stride, -1, 0, 16, 16, &w);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            // Half sample between x - 1 and x, and the full sample at x.
            int want = (pic.b(x - 1, y) + pic.at(x, y) + 1) >> 1;
            ASSERT_EQ(dst[y * 16 + x], want);
        }
}
