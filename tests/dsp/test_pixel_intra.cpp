// Intra three-mode scorers against predictions built from the H.264 equations and scored by
// brute force.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dsp/pixel.h"
#include "tests/common/pixel_oracle.h"

using namespace pixel_test;

namespace {

// Feature flags of 0 request no processor extensions, so the results don't depend on the machine
// running the test. The table is returned by value and each test works on its own copy.
zelk::zelk_pixel_ops portable_ops() {
    zelk::zelk_pixel_ops ops;
    zelk::pixel_ops_init(0, &ops);
    return ops;
}

using Block = std::vector<uint8_t>;  // n x n, raster order

// V, H, DC predictions of an n x n luma block (16 or 4) from its top row and left column.
std::vector<Block> luma_predictions(const uint8_t *top, const uint8_t *left, int n) {
    // DC averages 2n samples, with half the divisor added first to round: 32 samples for n = 16, 8
    // for n = 4. A sum of 12 with n = 4 gives (12 + 4) >> 3 = 2. Any n other than 16 takes the
    // second formula, which is right only for 4.
    int sum = 0;
    for (int i = 0; i < n; i++) sum += top[i] + left[i];
    int dc = n == 16 ? (sum + 16) >> 5 : (sum + 4) >> 3;
    std::vector<Block> p(3, Block(n * n));
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            p[0][y * n + x] = top[x];
            p[1][y * n + x] = left[y];
            p[2][y * n + x] = (uint8_t)dc;
        }
    return p;
}

// DC, H, V of an 8x8 chroma block; DC per 4x4 quadrant.
std::vector<Block> chroma_predictions(const uint8_t *top, const uint8_t *left) {
    // Each sum covers four neighbours: t0 and t1 the left and right halves of the top row, l0 and
    // l1 the upper and lower halves of the left column.
    int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
    for (int i = 0; i < 4; i++) {
        t0 += top[i];
        t1 += top[4 + i];
        l0 += left[i];
        l1 += left[4 + i];
    }
    // Indexed by quadrant row, then column. The two quadrants on the diagonal average eight
    // samples from both edges. The top-right one uses only the samples above it and the
    // bottom-left one only those to its left, hence the smaller shift.
    int dc[2][2] = {{(t0 + l0 + 4) >> 3, (t1 + 2) >> 2}, {(l1 + 2) >> 2, (t1 + l1 + 4) >> 3}};
    std::vector<Block> p(3, Block(64));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // The order DC, H, V differs from the V, H, DC of the luma builders. It must stay as
            // it is, since the tests compare scores[m] with prediction m.
            p[0][y * 8 + x] = (uint8_t)dc[y / 4][x / 4];
            p[1][y * 8 + x] = left[y];
            p[2][y * 8 + x] = top[x];
        }
    return p;
}

// V, H, DC of an 8x8 luma block from the filtered edge array.
std::vector<Block> luma8x8_predictions(const uint8_t *edge) {
    // In the edge array the left column runs backwards, from edge[14] for row 0 to edge[7] for row
    // 7, and the top row is edge[16] to edge[23]. Order doesn't matter for the sum, so the column
    // is added upwards from 7. Sixteen samples give the rounding (sum + 8) >> 4.
    int sum = 0;
    for (int i = 0; i < 8; i++) sum += edge[7 + i] + edge[16 + i];
    std::vector<Block> p(3, Block(64));
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            p[0][y * 8 + x] = edge[16 + x];
            p[1][y * 8 + x] = edge[14 - y];
            p[2][y * 8 + x] = (uint8_t)((sum + 8) >> 4);
        }
    return p;
}

enum Metric { kSad, kSatd, kSa8d };

// The prediction is packed with stride n while the source always has stride 16. The default branch
// serves kSa8d.
int score(Metric m, const Block &pred, int n, const uint8_t *enc) {
    switch (m) {
    case kSad: return (int)oracle_sad(pred.data(), n, enc, 16, n, n);
    case kSatd: return (int)oracle_satd(pred.data(), n, enc, 16, n, n);
    default: return (int)oracle_sa8d(pred.data(), n, enc, 16, n, n);
    }
}

// fdec has a stride of 32, and dec starts two rows down and 8 samples in, so the row above (dec -
// 32) and the column to the left (dec - 1) lie inside the array. dec points into its own object: a
// copied Neighbourhood would still point at the original's samples. top and left duplicate the
// neighbours in packed form for the prediction builders.
struct Neighbourhood {
    alignas(16) uint8_t enc[16 * 16];
    alignas(16) uint8_t fdec[32 * 20];
    uint8_t *dec = fdec + 2 * 32 + 8;
    uint8_t top[16], left[16];
};

// Source and neighbours of the given kinds: 0 all zero, 1 all 255, else random.
void fill(Neighbourhood &nb, int src_kind, int nb_kind, std::mt19937 &rng) {
    auto value = [&](int kind) { return kind == 0 ? 0 : kind == 1 ? 255 : (uint8_t)rng(); };
    for (auto &v : nb.enc) v = value(src_kind);
    // The whole plane gets noise before the neighbours are written over it. A scorer that read the
    // corner or some other sample outside the two edges would then produce varying scores. In the
    // opposite order the noise would wipe out the neighbours and leave top and left out of step
    // with the plane.
    for (auto &v : nb.fdec) v = (uint8_t)rng();
    for (int i = 0; i < 16; i++) {
        nb.top[i] = nb.dec[i - 32] = value(nb_kind);
        nb.left[i] = nb.dec[32 * i - 1] = value(nb_kind);
    }
}

TEST(PixelIntra, ScorersMatchOracleScoresInModeOrder) {
    auto ops = portable_ops();
    std::mt19937 rng(41);
    struct Scorer {
        const char *name;
        zelk::pixel_intra_3modes_fn fn;
        int n;
        bool chroma;
        Metric metric;
    };
    const Scorer scorers[] = {
        {"satd 16x16", ops.intra_satd_3modes_16x16, 16, false, kSatd},
        {"sad 16x16", ops.intra_sad_3modes_16x16, 16, false, kSad},
        {"satd 4x4", ops.intra_satd_3modes_4x4, 4, false, kSatd},
        {"sad 4x4", ops.intra_sad_3modes_4x4, 4, false, kSad},
        {"satd chroma", ops.intra_satd_3modes_chroma, 8, true, kSatd},
        {"sad chroma", ops.intra_sad_3modes_chroma, 8, true, kSad},
    };
    for (const auto &s : scorers)
        for (int src_kind = 0; src_kind < 3; src_kind++)
            for (int nb_kind = 0; nb_kind < 3; nb_kind++)
                for (int round = 0; round < 4; round++) {
                    Neighbourhood nb;
                    fill(nb, src_kind, nb_kind, rng);
                    // n selects only the luma variant; the chroma builder is fixed at 8x8. Both
                    // read the packed copies in top and left, not the plane handed to the scorer.
                    auto preds = s.chroma ? chroma_predictions(nb.top, nb.left) : luma_predictions(nb.top, nb.left, s.n);
                    // A score can't be negative, so -1 exposes a mode the scorer leaves unwritten.
                    int scores[3] = {-1, -1, -1};
                    s.fn(nb.enc, nb.dec, scores);
                    for (int m = 0; m < 3; m++)
                        EXPECT_EQ(scores[m], score(s.metric, preds[m], s.n, nb.enc))
                            << s.name << " mode " << m << " source " << src_kind << " neighbours " << nb_kind;
                }
}

TEST(PixelIntra, Luma8x8ScorersReadOnlyTheEdgeArray) {
    auto ops = portable_ops();
    std::mt19937 rng(42);
    for (int round = 0; round < 20; round++) {
        alignas(16) uint8_t enc[8 * 16];
        uint8_t edge[33];
        // Round 0 sets a full source against a zero edge, the largest difference possible; later
        // rounds are random.
        for (auto &v : enc) v = round == 0 ? 255 : (uint8_t)rng();
        for (auto &v : edge) v = round == 0 ? 0 : (uint8_t)rng();
        // Kept to show that neither scorer changes the edge array, which both calls share.
        uint8_t edge_before[33];
        std::copy(edge, edge + 33, edge_before);
        auto preds = luma8x8_predictions(edge);
        int sa8d[3], sad[3];
        ops.intra_sa8d_3modes_8x8(enc, edge, sa8d);
        ops.intra_sad_3modes_8x8(enc, edge, sad);
        for (int m = 0; m < 3; m++) {
            EXPECT_EQ(sa8d[m], score(kSa8d, preds[m], 8, enc)) << "mode " << m;
            EXPECT_EQ(sad[m], score(kSad, preds[m], 8, enc)) << "mode " << m;
        }
        EXPECT_TRUE(std::equal(edge, edge + 33, edge_before));
    }
}

TEST(PixelIntra, FullSourceAgainstZeroNeighboursScoresTheFullRange) {
    auto ops = portable_ops();
    std::mt19937 rng(43);
    Neighbourhood nb;
    fill(nb, 1, 0, rng);
    int scores[3];
    ops.intra_sad_3modes_16x16(nb.enc, nb.dec, scores);
    // With zero neighbours all three modes predict 0, DC included since (0 + 16) >> 5 = 0. Each
    // score is then 256 * 255 = 65280.
    for (int s : scores) EXPECT_EQ(s, 65280);
}

// 4x4 DC rounding and the chroma top-right quadrant, which ignores the left column.
TEST(PixelIntra, DcRoundingOfSmallBlocks) {
    auto ops = portable_ops();
    std::mt19937 rng(44);
    Neighbourhood nb;
    // A zero source turns the SAD into the sum of the prediction, so a flat 4x4 prediction scores
    // 16 times its DC and the rounding can be read off directly.
    fill(nb, 0, 0, rng);
    const uint8_t t12[4] = {3, 3, 3, 0}, l12[4] = {3, 0, 0, 0};  // sum 12: DC 2
    for (int i = 0; i < 4; i++) {
        nb.dec[i - 32] = t12[i];
        nb.dec[32 * i - 1] = l12[i];
    }
    int scores[3];
    ops.intra_sad_3modes_4x4(nb.enc, nb.dec, scores);
    EXPECT_EQ(scores[2], 2 * 16);
    // Lowers the sum by one to cross the rounding step: (12 + 4) >> 3 is 2, but (11 + 4) >> 3 is
    // 1.
    nb.dec[-32] = 2;  // sum 11: DC 1
    ops.intra_sad_3modes_4x4(nb.enc, nb.dec, scores);
    EXPECT_EQ(scores[2], 16);

    // Clears the 4x4 neighbours, which would otherwise enter the chroma sums.
    fill(nb, 0, 0, rng);
    const uint8_t right[4] = {1, 2, 3, 0};  // sums to 6: (6 + 2) >> 2 = 2
    for (int i = 0; i < 4; i++) nb.dec[4 + i - 32] = right[i];
    // The large left value makes a mix-up obvious: averaging it into the top-right quadrant would
    // give (6 + 800 + 4) >> 3 = 101 instead of 2.
    for (int i = 0; i < 8; i++) nb.dec[32 * i - 1] = 200;
    ops.intra_sad_3modes_chroma(nb.enc, nb.dec, scores);
    // The top row is taken from the plane because nb.top still holds the zeros from fill; the
    // edits above changed only nb.dec. The quadrants come out as 100 and 2 above 200 and 101, so
    // the expected score is 16 * 403 = 6448.
    auto preds = chroma_predictions(nb.dec - 32, std::vector<uint8_t>(8, 200).data());
    // Row 0, column 4 is the first sample of the top-right quadrant.
    EXPECT_EQ(preds[0][4], 2);
    EXPECT_EQ(scores[0], score(kSad, preds[0], 8, nb.enc));
}

}  // namespace
