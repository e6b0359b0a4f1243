// Partition motion compensation against the standard's inter prediction (fractional luma
// and chroma sample interpolation, explicit weighting of list 0, implicit bi-prediction
// weights) for every partition and sub-partition with one and two lists, and the implicit
// weights and temporal-direct scale factors against their derivation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/frame.h"
#include "macroblock/mc.h"
#include "coding_context.h"

namespace {

using coding_test::MbContext;

// The picture is 3x3 macroblocks and the tested one, (1, 1), is the middle one with 16 luma
// samples on each side, so a vector of 20 samples reaches into the extended border.
constexpr int W = 48, H = 48;  // picture, luma samples
constexpr int P = 48;          // luma padding
constexpr int PC = 24;         // chroma padding
constexpr int MBX = 1, MBY = 1;

uint8_t clip255(int64_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// A reference picture: content, its padded luma planes (full and three half-pel planes) and
// the padded interleaved chroma plane.
struct RefPicture {
    std::vector<uint8_t> y, u, v;  // content
    // Both strides come to 144 bytes: 48 + 2 * 48 for luma, and 2 * (24 + 2 * 24) for chroma,
    // where each position holds a pair of bytes.
    int ls = W + 2 * P, cs = 2 * (W / 2 + 2 * PC);
    std::vector<uint8_t> planes[4], chroma;

    // Coordinates outside the picture are clamped to the nearest edge sample, which is how the
    // standard extends a reference. Y(-3, 50) reads column 0 of row 47.
    int Y(int x, int yy) const { return y[std::clamp(yy, 0, H - 1) * W + std::clamp(x, 0, W - 1)]; }
    int C(int p, int x, int yy) const {
        const auto &c = p ? v : u;
        return c[std::clamp(yy, 0, H / 2 - 1) * (W / 2) + std::clamp(x, 0, W / 2 - 1)];
    }

    // Kind 0 is random content. Any other kind is a 0/255 checkerboard in luma and one-sample
    // vertical stripes in u, while v stays random. Inside the checkerboard a six-tap sum is 16 *
    // 255 = 4080, which rounds to 128 in one pass and in two.
    RefPicture(zelk_encoder *h, std::mt19937 &rng, int kind) : y(W * H), u(W * H / 4), v(W * H / 4) {
        for (int i = 0; i < W * H; i++)
            y[i] = kind == 0 ? static_cast<uint8_t>(rng()) : ((i % W + i / W) & 1) ? 255 : 0;
        for (int i = 0; i < W * H / 4; i++) {
            u[i] = kind == 0 ? static_cast<uint8_t>(rng()) : (i & 1) ? 255 : 0;
            v[i] = static_cast<uint8_t>(rng());
        }
        for (auto &pl : planes)
            pl.assign(ls * (H + 2 * P), 0);
        // The padding is written through Y(), so the bytes that motion compensation reads and the
        // samples that luma() computes share one border rule.
        for (int yy = -P; yy < H + P; yy++)
            for (int x = -P; x < W + P; x++)
                planes[0][(yy + P) * ls + x + P] = static_cast<uint8_t>(Y(x, yy));
        std::vector<int16_t> scratch(ls + 64);
        // The half-pel filter reads neighbours around each sample, so it starts 40 samples inside
        // the padded plane and covers 64x64. In picture coordinates that is -8 to 55, enough for
        // the macroblock at 16 to 31 displaced by the 20-sample vector limit. The rest of the
        // three half-pel planes stays zero.
        const int o = 40 * ls + 40;
        h->mc_ops.halfpel_interpolate(planes[1].data() + o, planes[2].data() + o, planes[3].data() + o,
                                      planes[0].data() + o, ls, ls - 80, H + 2 * P - 80, scratch.data());
        chroma.assign(cs * (H / 2 + 2 * PC), 0);
        for (int yy = -PC; yy < H / 2 + PC; yy++)
            for (int x = -PC; x < W / 2 + PC; x++) {
                // Plane u goes to the even bytes and v to the odd ones, hence the factor 2 on x
                // but not on y.
                chroma[(yy + PC) * cs + 2 * (x + PC)] = static_cast<uint8_t>(C(0, x, yy));
                chroma[(yy + PC) * cs + 2 * (x + PC) + 1] = static_cast<uint8_t>(C(1, x, yy));
            }
    }

    // Pointers at the macroblock's position, as the cache load sets them.
    void point(uint8_t *dst[5]) {
        // The four luma planes share one offset, here 64 * 144 + 64, so a vector selects a plane
        // and a displacement separately. Entry 4 is the chroma pointer. These are raw pointers
        // into the vectors, which must stay allocated while the context uses them.
        for (int i = 0; i < 4; i++)
            dst[i] = planes[i].data() + (P + 16 * MBY) * ls + P + 16 * MBX;
        dst[4] = chroma.data() + (PC + 8 * MBY) * cs + 2 * (PC + 8 * MBX);
    }

    // The coefficients sum to 32, so one pass is normalised by (v + 16) >> 5 and two passes by (v
    // + 512) >> 10.
    static int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }

    // The standard's fractional luma sample at full-sample (x, y) and quarter fraction (fx, fy).
    int luma(int x, int yy, int fx, int fy) const {
        // b1 and h1 return unrounded, unclipped sums, because the centre sample j filters them a
        // second time. Rounding them first would give different values for j.
        auto b1 = [&](int xx, int r) {
            return tap(Y(xx - 2, r), Y(xx - 1, r), Y(xx, r), Y(xx + 1, r), Y(xx + 2, r), Y(xx + 3, r));
        };
        auto h1 = [&](int xx, int r) {
            return tap(Y(xx, r - 2), Y(xx, r - 1), Y(xx, r), Y(xx, r + 1), Y(xx, r + 2), Y(xx, r + 3));
        };
        auto half = [](int v) { return clip255((v + 16) >> 5); };
        // Hs is the full sample to the right of G and M the one below. In the same way s is the
        // horizontal half sample one row down, and m the vertical half sample one column to the
        // right.
        const int G = Y(x, yy), Hs = Y(x + 1, yy), M = Y(x, yy + 1);
        const int b = half(b1(x, yy)), hh = half(h1(x, yy)), s = half(b1(x, yy + 1)), m = half(h1(x + 1, yy));
        // j filters six horizontal sums vertically. The intermediate values reach 42 * 255 and the
        // result still fits easily in an int.
        const int j1 = tap(b1(x, yy - 2), b1(x, yy - 1), b1(x, yy), b1(x, yy + 1), b1(x, yy + 2), b1(x, yy + 3));
        const int j = clip255((j1 + 512) >> 10);
        auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
        // The index runs down the columns of fractions: fx = 1, fy = 2 gives 6, the average of hh
        // and j. The diagonal quarter positions 5, 7, 13 and 15 average the nearest horizontal and
        // vertical half samples and leave j out.
        switch (4 * fx + fy) {
        case 0: return G;
        case 1: return avg(G, hh);
        case 2: return hh;
        case 3: return avg(M, hh);
        case 4: return avg(G, b);
        case 5: return avg(b, hh);
        case 6: return avg(hh, j);
        case 7: return avg(hh, s);
        case 8: return b;
        case 9: return avg(b, j);
        case 10: return j;
        case 11: return avg(j, s);
        case 12: return avg(Hs, b);
        case 13: return avg(b, m);
        case 14: return avg(j, m);
        default: return avg(m, s);
        }
    }
    // The standard's chroma sample of plane p at chroma position (x, y) + the eighth-sample
    // vector (mvx, mvy).
    int chroma_sample(int p, int x, int yy, int mvx, int mvy) const {
        // A quarter-sample luma vector counts eighths of a chroma sample in 4:2:0, so it is used
        // unscaled. The arithmetic shift rounds down and the mask keeps the fraction positive: -3
        // becomes one sample to the left plus 5/8.
        const int xi = x + (mvx >> 3), yi = yy + (mvy >> 3), fx = mvx & 7, fy = mvy & 7;
        // The four bilinear weights add up to 64, so adding 32 and shifting by 6 rounds to nearest
        // and needs no clipping.
        return ((8 - fx) * (8 - fy) * C(p, xi, yi) + fx * (8 - fy) * C(p, xi + 1, yi) +
                (8 - fx) * fy * C(p, xi, yi + 1) + fx * fy * C(p, xi + 1, yi + 1) + 32) >> 6;
    }
};

int explicit_weight(int v, const zelk::zelk_weight &w) {
    // A denominator of 0 has no rounding term, since the shift by i_denom - 1 would be negative.
    // With scale 8, denominator 3 and offset 20, a sample of 100 gives (800 + 4) >> 3 = 100, then
    // 120.
    if (w.i_denom >= 1)
        return clip255(((v * w.i_scale + (1 << (w.i_denom - 1))) >> w.i_denom) + w.i_offset);
    return clip255(v * w.i_scale + w.i_offset);
}

// One prediction rectangle: position and size in 4x4 blocks, list use (1 list 0, 2 list 1,
// 3 both), references and vectors.
struct Part {
    // Vectors are in quarter luma samples and may exceed the macroblock's limits, as set() clips
    // them itself. Both ref entries must be valid indices even when a list is unused.
    int x, y, w, h, use;
    int ref[2];
    int mv[2][2];
};

struct McTest {
    MbContext t;
    // The fixed seed makes each run draw the same pictures and partitions, so a failure can be
    // repeated.
    std::mt19937 rng{17};
    std::vector<RefPicture> refs;  // list 0 refs 0..1, list 1 refs 0..1 (indices 2, 3)
    // This mirrors the layout of fdec_buf with rows of 32 bytes: luma starts at byte 64, u at 19 *
    // 32 = 608 and v 16 bytes after u. The last v sample is at 855.
    uint8_t expect[864];

    explicit McTest(uint32_t cpu = 0) : t(quant_test::Matrix::flat, cpu) {
        zelk_encoder *h = t.h();
        // Picture 1, which is reference 1 of list 0, gets the patterned content and the other
        // three get random samples.
        for (int i = 0; i < 4; i++)
            refs.emplace_back(h, rng, i == 1 ? 1 : 0);
        auto &mb = t.mb();
        for (int l = 0; l < 2; l++)
            for (int r = 0; r < 2; r++)
                refs[2 * l + r].point(mb.ref_planes[l][r]);
        mb.i_plane_stride[0] = refs[0].ls;
        mb.i_plane_stride[1] = refs[0].cs;
        // The limits are 80 quarter samples, or 20 full samples, in each direction. They keep
        // reads within the area where the half-pel planes were filled.
        mb.mv_min[0] = mb.mv_min[1] = -4 * 20;
        mb.mv_max[0] = mb.mv_max[1] = 4 * 20;
        mb.bipred_weight_parity = mb.bipred_weight_table[0];
        mb.i_mb_y = MBY;
    }

    int clipmv(int v, int c) { return std::clamp(v, t.mb().mv_min[c], t.mb().mv_max[c]); }

    // Fills the cache with the partitions and computes the standard's prediction.
    void set(const std::vector<Part> &parts) {
        auto &mb = t.mb();
        zelk_encoder *h = t.h();
        for (const Part &p : parts)
            for (int by = p.y; by < p.y + p.h; by++)
                for (int bx = p.x; bx < p.x + p.w; bx++) {
                    // The cache is 8 entries wide with the macroblock's first 4x4 block at 12, so
                    // block (3, 3) lands at 12 + 3 + 24 = 39.
                    const int i = 12 + bx + 8 * by;
                    for (int l = 0; l < 2; l++) {
                        const bool used = p.use & (1 << l);
                        // Negative values mark an unused list: -2 for list 1 in a P slice, where
                        // that list does not exist, and -1 otherwise.
                        mb.cache.refs[l][i] = static_cast<int8_t>(used ? p.ref[l] : (h->sh.i_type == zelk::ZELK_SLICE_P && l ? -2 : -1));
                        // The cache gets the unclipped vector, so the tested code has to apply the
                        // limits itself to match the clipped vectors used below.
                        mb.cache.mvs[l][i][0] = static_cast<int16_t>(used ? p.mv[l][0] : 0);
                        mb.cache.mvs[l][i][1] = static_cast<int16_t>(used ? p.mv[l][1] : 0);
                    }
                }
        // Starting from the current buffer gives the bytes between the planes defined values. The
        // callers' parts tile the whole macroblock, so the samples that check() compares are
        // overwritten.
        std::memcpy(expect, mb.fdec_buf, sizeof(expect));
        for (const Part &p : parts) {
            int pred[2][16][16], predc[2][2][8][8];
            for (int l = 0; l < 2; l++) {
                if (!(p.use & (1 << l)))
                    continue;
                const RefPicture &rp = refs[2 * l + p.ref[l]];
                const int mvx = clipmv(p.mv[l][0], 0), mvy = clipmv(p.mv[l][1], 1);
                for (int yy = 0; yy < 4 * p.h; yy++)
                    for (int xx = 0; xx < 4 * p.w; xx++) {
                        const int X = 16 * MBX + 4 * p.x + xx, Yp = 16 * MBY + 4 * p.y + yy;
                        // Position and vector are added in quarter units before being split, which
                        // handles negative vectors: X = 16 with mvx = -5 gives 59, so full sample
                        // 14 and fraction 3.
                        const int qx = 4 * X + mvx, qy = 4 * Yp + mvy;
                        pred[l][yy][xx] = rp.luma(qx >> 2, qy >> 2, qx & 3, qy & 3);
                    }
                int cmvy = mvy;
                // An odd reference index means the field of opposite parity. The chroma vector
                // then shifts by two eighths, a quarter of a chroma sample: down for odd
                // macroblock rows and up for even ones. Luma keeps mvy as it is.
                if (mb.b_interlaced && (p.ref[l] & 1))
                    cmvy += (mb.i_mb_y & 1) ? 2 : -2;
                // Chroma has half the luma resolution, so a 4x4 luma block needs just 2x2 samples
                // per plane.
                for (int pl = 0; pl < 2; pl++)
                    for (int yy = 0; yy < 2 * p.h; yy++)
                        for (int xx = 0; xx < 2 * p.w; xx++)
                            predc[l][pl][yy][xx] = rp.chroma_sample(pl, 8 * MBX + 2 * p.x + xx, 8 * MBY + 2 * p.y + yy,
                                                                    mvx, cmvy);
            }
            // The lookup is made before use is examined, so it happens for single-list parts as
            // well.
            const int w0 = mb.bipred_weight_parity[p.ref[0]][p.ref[1]];
            // Two lists use the implicit weights, which add up to 64: 100 and 60 with wt = 48 give
            // (4800 + 960 + 32) >> 6 = 90. With wt = 32 this equals the rounded average. Explicit
            // weights apply to list 0 alone, and just when weight_functions is set for that
            // reference and plane.
            auto out = [&](int l0, int l1, int plane, int wt) -> int {
                if (p.use == 3)
                    return clip255((l0 * wt + l1 * (64 - wt) + 32) >> 6);
                if (p.use == 1 && h->sh.weight[p.ref[0]][plane].weight_functions)
                    return explicit_weight(l0, h->sh.weight[p.ref[0]][plane]);
                return static_cast<int>(clip255(p.use == 1 ? l0 : l1));
            };
            for (int yy = 0; yy < 4 * p.h; yy++)
                for (int xx = 0; xx < 4 * p.w; xx++)
                    expect[64 + 32 * (4 * p.y + yy) + 4 * p.x + xx] =
                        static_cast<uint8_t>(out(pred[0][yy][xx], pred[1][yy][xx], 0, w0));
            // The plane argument is 1 + pl because index 0 of the weights belongs to luma.
            for (int pl = 0; pl < 2; pl++)
                for (int yy = 0; yy < 2 * p.h; yy++)
                    for (int xx = 0; xx < 2 * p.w; xx++)
                        expect[19 * 32 + 16 * pl + 32 * (2 * p.y + yy) + 2 * p.x + xx] =
                            static_cast<uint8_t>(out(predc[0][pl][yy][xx], predc[1][pl][yy][xx], 1 + pl, w0));
        }
    }

    // B slices draw list 0, list 1 or both with equal chance, and P slices get list 0.
    void random_part(Part &p, bool b_slice) {
        p.use = b_slice ? 1 + static_cast<int>(rng() % 3) : 1;
        for (int l = 0; l < 2; l++) {
            p.ref[l] = static_cast<int>(rng() % 2);
            for (int c = 0; c < 2; c++) {
                // Mostly inside the limits, sometimes past them, every fraction.
                p.mv[l][c] = static_cast<int>(rng() % (rng() % 4 ? 161 : 225)) - (rng() % 4 ? 80 : 112);
            }
        }
        // An unused list gets reference 0 and not a negative marker, because set() indexes the
        // weight table with both references.
        if (!(p.use & 1))
            p.ref[0] = 0;
        if (!(p.use & 2))
            p.ref[1] = 0;
    }

    // The ASSERT macros return from this method alone. Callers must test HasFatalFailure()
    // afterwards to leave their own loops.
    void check(const char *what) {
        auto &mb = t.mb();
        for (int yy = 0; yy < 16; yy++)
            for (int xx = 0; xx < 16; xx++)
                ASSERT_EQ(mb.p_fdec[0][32 * yy + xx], expect[64 + 32 * yy + xx]) << what << " luma " << xx << "," << yy;
        for (int pl = 0; pl < 2; pl++)
            for (int yy = 0; yy < 8; yy++)
                for (int xx = 0; xx < 8; xx++)
                    ASSERT_EQ(mb.p_fdec[1 + pl][32 * yy + xx], expect[19 * 32 + 16 * pl + 32 * yy + xx])
                        << what << " chroma " << pl << " " << xx << "," << yy;
    }
};

// Each rectangle is x, y, width and height in 4x4 blocks, and those of one layout cover all 16
// blocks without overlap.
struct Layout {
    int partition;
    std::vector<std::array<int, 4>> rects;
};

const Layout kLayouts[] = {
    {zelk::ZELK_PART_16X16, {{0, 0, 4, 4}}},
    {zelk::ZELK_PART_16X8, {{0, 0, 4, 2}, {0, 2, 4, 2}}},
    {zelk::ZELK_PART_8X16, {{0, 0, 2, 4}, {2, 0, 2, 4}}},
};

TEST(PartitionMc, MacroblockPartitionsMatchStandardPrediction) {
    // The first pass gives the context an empty capability mask and the second the detected one,
    // so both selections of functions must give the same samples.
    for (uint32_t cpu : {0u, zelk::cpu_detect_capabilities()}) {
    SCOPED_TRACE(cpu);
    McTest m(cpu);
    auto &mb = m.t.mb();
    zelk_encoder *h = m.t.h();
    for (int slice : {zelk::ZELK_SLICE_P, zelk::ZELK_SLICE_B})
        for (const Layout &lay : kLayouts)
            for (int iter = 0; iter < 60; iter++) {
                h->sh.i_type = slice;
                mb.i_partition = lay.partition;
                // Two rounds in three use equal weights of 32. Every third draws each weight from
                // 1 to 63, so neither list drops out of the sum.
                for (int r0 = 0; r0 < 2; r0++)
                    for (int r1 = 0; r1 < 2; r1++)
                        mb.bipred_weight_table[0][r0][r1] = static_cast<int8_t>(iter % 3 ? 32 : 1 + m.rng() % 63);
                std::vector<Part> parts;
                for (auto &r : lay.rects) {
                    Part p{r[0], r[1], r[2], r[3], 1, {0, 0}, {{0, 0}, {0, 0}}};
                    m.random_part(p, slice == zelk::ZELK_SLICE_B);
                    parts.push_back(p);
                }
                // set() has to run first: it fills the cache that mc_macroblock reads and works
                // out the expected samples from the same parts.
                m.set(parts);
                zelk::mc_macroblock(h);
                m.check("macroblock");
                if (testing::Test::HasFatalFailure())
                    return;
            }
    }
}

TEST(PartitionMc, SubPartitionsMatchStandardPrediction) {
    McTest m;
    auto &mb = m.t.mb();
    zelk_encoder *h = m.t.h();
    mb.i_partition = zelk::ZELK_PART_8X8;
    // P slices: every sub-partition in every quarter.
    h->sh.i_type = zelk::ZELK_SLICE_P;
    for (int iter = 0; iter < 64; iter++) {
        std::vector<Part> parts;
        for (int q = 0; q < 4; q++) {
            // The offset by q puts four different shapes in one macroblock, and over four rounds
            // each quarter goes through all of them. Round 1 uses 1, 2, 3, 0.
            const int sub = (iter + q) % 4;
            mb.i_sub_partition[q] = static_cast<uint8_t>(sub);
            const int x = 2 * (q & 1), y = 2 * (q >> 1);
            // Width and height are counted in 4x4 blocks within a quarter that is 2x2 blocks, so
            // the loops below yield one, two or four parts.
            const int w = sub == zelk::ZELK_PART_L0_4X4 || sub == zelk::ZELK_PART_L0_4X8 ? 1 : 2;
            const int hh = sub == zelk::ZELK_PART_L0_4X4 || sub == zelk::ZELK_PART_L0_8X4 ? 1 : 2;
            for (int by = y; by < y + 2; by += hh)
                for (int bx = x; bx < x + 2; bx += w) {
                    Part p{bx, by, w, hh, 1, {0, 0}, {{0, 0}, {0, 0}}};
                    m.random_part(p, false);
                    parts.push_back(p);
                }
        }
        m.set(parts);
        zelk::mc_macroblock(h);
        m.check("P 8x8");
        if (testing::Test::HasFatalFailure())
            return;
    }
    // B slices: each quarter one 8x8 partition from list 0, list 1 or both.
    h->sh.i_type = zelk::ZELK_SLICE_B;
    // i_sub_partition is left as the last P round set it (3, 0, 1, 2), so a match also shows that
    // these values do not split a quarter in a B slice.
    for (int iter = 0; iter < 64; iter++) {
        for (int r0 = 0; r0 < 2; r0++)
            for (int r1 = 0; r1 < 2; r1++)
                mb.bipred_weight_table[0][r0][r1] = static_cast<int8_t>(iter % 2 ? 32 : 1 + m.rng() % 63);
        std::vector<Part> parts;
        for (int q = 0; q < 4; q++) {
            Part p{2 * (q & 1), 2 * (q >> 1), 2, 2, 1, {0, 0}, {{0, 0}, {0, 0}}};
            m.random_part(p, true);
            parts.push_back(p);
        }
        m.set(parts);
        zelk::mc_macroblock(h);
        m.check("B 8x8");
        if (testing::Test::HasFatalFailure())
            return;
    }
}

// Explicit weights on list 0 (luma inside the prediction, chroma in place afterwards); list-1
// partitions stay unweighted.
TEST(PartitionMc, ExplicitWeightsOnListZero) {
    McTest m;
    auto &mb = m.t.mb();
    zelk_encoder *h = m.t.h();
    for (int iter = 0; iter < 160; iter++) {
        h->sh.i_type = (iter / 3) % 2 ? zelk::ZELK_SLICE_P : zelk::ZELK_SLICE_B;
        for (int r = 0; r < 2; r++)
            for (int pl = 0; pl < 3; pl++) {
                zelk::zelk_weight &w = h->sh.weight[r][pl];
                // Clearing the entry removes what an earlier round prepared, so a plane skipped
                // below is predicted without weights.
                w = {};
                // This leaves one or two of the six entries unweighted per round. Round 0 skips
                // luma of reference 0, and round 1 skips the second chroma plane of reference 1.
                if ((iter + r + pl) % 4 == 0)
                    continue;  // this plane unweighted
                w.i_denom = static_cast<int>(m.rng() % 8);
                w.i_scale = static_cast<int>(m.rng() % 128);
                w.i_offset = static_cast<int>(m.rng() % 256) - 128;
                // The three fields must be filled in first, since weight_prepare works from them.
                h->mc_ops.weight_prepare(h, &w);
            }
        std::vector<Part> parts;
        const bool b = h->sh.i_type == zelk::ZELK_SLICE_B;
        if (iter % 4 < 3) {
            // Whole-macroblock partitions: 16-, 8- and 4-wide chroma weighting.
            const Layout &lay = kLayouts[(iter / 2) % 3];
            mb.i_partition = lay.partition;
            for (auto &r : lay.rects) {
                Part p{r[0], r[1], r[2], r[3], 1, {0, 0}, {{0, 0}, {0, 0}}};
                m.random_part(p, b);
                // Two-list parts are turned into list 0 parts here, because set() models
                // bi-prediction with the implicit weights and has no explicit form for it.
                if (p.use == 3)
                    p.use = 1;
                parts.push_back(p);
            }
        } else {
            mb.i_partition = zelk::ZELK_PART_8X8;
            for (int q = 0; q < 4; q++) {
                mb.i_sub_partition[q] = static_cast<uint8_t>((iter / 4 + q) % 4);
                const int sub = mb.i_sub_partition[q];
                // In P slices value 0 means 1x1 blocks, 1 means 2x1, 2 means 1x2 and 3 means 2x2.
                // In B slices a quarter stays whole whatever value was stored.
                const int w = b ? 2 : sub == 0 || sub == 2 ? 1 : 2;
                const int hh = b ? 2 : sub == 0 || sub == 1 ? 1 : 2;
                for (int by = 2 * (q >> 1); by < 2 * (q >> 1) + 2; by += hh)
                    for (int bx = 2 * (q & 1); bx < 2 * (q & 1) + 2; bx += w) {
                        Part p{bx, by, w, hh, 1, {0, 0}, {{0, 0}, {0, 0}}};
                        m.random_part(p, b);
                        if (p.use == 3)
                            p.use = 2;  // explicit weighting with one list only
                        parts.push_back(p);
                    }
            }
        }
        m.set(parts);
        zelk::mc_macroblock(h);
        m.check("weighted");
        if (testing::Test::HasFatalFailure())
            return;
    }
}

// Field macroblocks predicting from the other parity move the chroma vector toward it.
TEST(PartitionMc, FieldChromaOffset) {
    McTest m;
    auto &mb = m.t.mb();
    zelk_encoder *h = m.t.h();
    mb.b_interlaced = 1;
    h->sh.i_type = zelk::ZELK_SLICE_B;
    mb.i_partition = zelk::ZELK_PART_16X16;
    for (int iter = 0; iter < 40; iter++) {
        // Alternating the row parity exercises both signs of the chroma shift.
        mb.i_mb_y = iter & 1;
        // List 0 refers to the opposite parity in every round, and list 1 switches every two
        // rounds. Round 0 uses list 0 on an even row, so its chroma moves by -2. Round 1 uses list
        // 1 with reference 0, so nothing is added.
        Part p{0, 0, 4, 4, 1 + iter % 3, {1, (iter >> 1) & 1}, {{0, 0}, {0, 0}}};
        for (int l = 0; l < 2; l++)
            for (int c = 0; c < 2; c++)
                p.mv[l][c] = static_cast<int>(m.rng() % 41) - 20;
        m.set({p});
        zelk::mc_macroblock(h);
        m.check("field");
        if (testing::Test::HasFatalFailure())
            return;
    }
}

// The implicit weights and temporal-direct scale factors of the standard's derivation.
TEST(PartitionMc, ImplicitWeightsAndScaleFactors) {
    MbContext t;
    zelk_encoder *h = t.h();
    auto &mb = t.mb();
    // The vector owns the frames and the encoder gets raw pointers: entry 0 is the current
    // picture, list 0 starts at entry 1 and list 1 at entry 20, so up to 16 references do not
    // collide.
    std::vector<std::unique_ptr<zelk::zelk_frame>> frames;
    for (int i = 0; i < 40; i++)
        frames.emplace_back(new zelk::zelk_frame{});
    std::mt19937 rng(23);
    for (int iter = 0; iter < 200; iter++) {
        const bool mbaff = iter % 4 == 3;
        h->sh.b_mbaff = mbaff;
        h->sh.i_delta_poc_bottom = mbaff ? 1 : 0;
        h->param.analyse.b_weightb = iter % 5 != 0;
        const int cur = 300 + 2 * static_cast<int>(rng() % 100);
        h->fdec = frames[0].get();
        h->fdec->i_poc = cur;
        h->i_ref0 = 1 + static_cast<int>(rng() % (mbaff ? 16 : 16));
        h->i_ref1 = 1 + static_cast<int>(rng() % 2);
        int poc = cur;
        for (int i = 0; i < h->i_ref0; i++) {
            // Steps are 2 to 6, or up to 160 in every seventh round so that distances also pass
            // the clamp at 127. List 0 moves strictly into the past and list 1 into the future,
            // which keeps td above zero for the division below.
            poc -= 2 * (1 + static_cast<int>(rng() % (iter % 7 == 0 ? 80 : 3)));
            h->fref0[i] = frames[1 + i].get();
            h->fref0[i]->i_poc = poc;
        }
        poc = cur;
        for (int i = 0; i < h->i_ref1; i++) {
            poc += 2 * (1 + static_cast<int>(rng() % (iter % 7 == 0 ? 80 : 3)));
            h->fref1[i] = frames[20 + i].get();
            h->fref1[i]->i_poc = poc;
        }
        zelk::bipred_weights_compute(h);
        for (int p = 0; p <= (mbaff ? 1 : 0); p++)
            for (int r0 = 0; r0 < (h->i_ref0 << mbaff); r0++)
                for (int r1 = 0; r1 < (h->i_ref1 << mbaff); r1++) {
                    // Field parity of a reference: the current one for even indices.
                    auto field_poc = [&](zelk::zelk_frame *f, int r) {
                        // For p = 1, index 3 means frame 1 with parity 0, the field opposite to
                        // the current one.
                        const int parity = mbaff ? p ^ (r & 1) : 0;
                        return f->i_poc + parity * h->sh.i_delta_poc_bottom;
                    };
                    const int cur_poc = cur + p * h->sh.i_delta_poc_bottom;
                    const int poc0 = field_poc(h->fref0[r0 >> mbaff], r0);
                    const int poc1 = field_poc(h->fref1[r1 >> mbaff], r1);
                    const int tb = std::clamp(cur_poc - poc0, -128, 127);
                    const int td = std::clamp(poc1 - poc0, -128, 127);
                    // tx is a rounded fixed-point reciprocal of td. With tb = 2 and td = 8 it is
                    // 2048, so dsf is (4096 + 32) >> 6 = 64 and the nearer list 0 picture gets
                    // weight 64 - 16 = 48.
                    const int tx = (16384 + std::abs(td / 2)) / td;
                    const int dsf = std::clamp((tb * tx + 32) >> 6, -1024, 1023);
                    EXPECT_EQ(mb.dist_scale_factor_table[p][r0][r1], dsf) << iter << " " << r0 << " " << r1;
                    // Equal weights are the fallback when implicit weighting is off or the scaled
                    // distance leaves the range -64 to 128.
                    int w0 = 32;
                    if (h->param.analyse.b_weightb && (dsf >> 2) >= -64 && (dsf >> 2) <= 128)
                        w0 = 64 - (dsf >> 2);
                    EXPECT_EQ(mb.bipred_weight_table[p][r0][r1], w0) << iter << " " << r0 << " " << r1;
                }
    }
    // Midway between the two references: equal weights.
    h->sh.b_mbaff = 0;
    h->param.analyse.b_weightb = 1;
    h->i_ref0 = h->i_ref1 = 1;
    // Here tb = 4 and td = 8, so dsf = (4 * 2048 + 32) >> 6 = 128 and the weight is 64 - 32 = 32.
    h->fdec->i_poc = 10;
    h->fref0[0]->i_poc = 6;
    h->fref1[0]->i_poc = 14;
    zelk::bipred_weights_compute(h);
    EXPECT_EQ(mb.dist_scale_factor_table[0][0][0], 128);
    EXPECT_EQ(mb.bipred_weight_table[0][0][0], 32);
}

}  // namespace
