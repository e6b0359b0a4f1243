// Intra predictors and the 8x8 edge filter against oracles written from the H.264 intra
// prediction equations (4x4, 8x8 with reference filtering, 16x16, chroma 4:2:0).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/predict.h"
#include "zelk.h"

using namespace zelk;

namespace {

// Checks the intra predictors, the 8x8 edge filter and the functions that fill their tables. A
// test fills a Buffer with a pattern, keeps a copy, runs a predictor on the block inside, and
// compares the whole buffer with an oracle that computes one pixel at a time from the copy. 8x8
// prediction has two steps: the filter writes an edge array, and the predictor takes its samples
// from that array instead of the picture. The closing tests compare table slots with the portable
// functions under various CPU flags without calling them.
constexpr int S = FDEC_STRIDE;
// Two rows above the block, sixteen for the largest block and six below, so a write that overruns
// the bottom still lands in the buffer and is noticed.
constexpr int ROWS = 24;
constexpr int ORIGIN = 2 * S + 8;  // block's top-left pixel: two rows and eight columns in

int clip1(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Neighbourhood patterns the whole buffer is filled with.
enum Pattern { RANDOM, ZERO, FULL, ALTERNATE, RAMP_RIGHT, RAMP_DOWN, RAMP_DIAG, NEAR_EXTREMES };
// fill handles one case per pattern and pattern_name indexes its strings by enum value, so a new
// pattern has to be added in all four places.
const Pattern all_patterns[] = {RANDOM, ZERO, FULL, ALTERNATE, RAMP_RIGHT, RAMP_DOWN, RAMP_DIAG, NEAR_EXTREMES};

// Holds the block together with its neighbours and the pixels around them. It has no pointers, so
// plain assignment makes a full snapshot for a later comparison.
struct Buffer {
    alignas(16) uint8_t px[S * ROWS];
    uint8_t *dst() { return px + ORIGIN; }
    const uint8_t *dst() const { return px + ORIGIN; }
    // p[x, y] relative to the block, as read before prediction.
    int p(int x, int y) const { return px[ORIGIN + y * S + x]; }
};

// Fills the block itself as well as the neighbours, so a pixel that a predictor forgets to write
// keeps a pattern value. Only RANDOM and NEAR_EXTREMES draw from rng.
void fill(Buffer &b, Pattern pat, std::mt19937 &rng) {
    for (int r = 0; r < ROWS; r++)
        for (int c = 0; c < S; c++) {
            int v = 0;
            switch (pat) {
            case RANDOM: v = (int)(rng() & 255); break;
            case ZERO: v = 0; break;
            case FULL: v = 255; break;
            case ALTERNATE: v = ((r + c) & 1) ? 255 : 0; break;
            // The block begins at column 8, where this gives 72; it reaches 240 at column 15 and
            // clips to 255 from column 16.
            case RAMP_RIGHT: v = clip1(c * 24 - 120); break;
            case RAMP_DOWN: v = clip1(300 - r * 30); break;
            // Zero at the block's first pixel and 32 more per step right or down, so it clips to
            // 255 eight steps away.
            case RAMP_DIAG: v = clip1((c - 8) * 32 + (r - 2) * 32); break;
            // Values are 0 to 2 or 253 to 255, which puts strong contrast into the filters and
            // drives the plane modes towards their clipping limits.
            case NEAR_EXTREMES: v = (rng() & 1) ? 255 - (int)(rng() % 3) : (int)(rng() % 3); break;
            }
            b.px[r * S + c] = (uint8_t)v;
        }
}

std::string pattern_name(Pattern p) {
    static const char *names[] = {"random", "zero", "full", "alternate", "ramp_right", "ramp_down", "ramp_diag", "near_extremes"};
    return names[p];
}

// Checks that the n x n block holds expect and that nothing else in the buffer changed.
void expect_block(const Buffer &before, const Buffer &after, int n, const std::vector<int> &expect, const std::string &what) {
    // Reporting stops after four wrong pixels, so one broken mode does not flood the output.
    int bad = 0;
    for (int i = 0; i < S * ROWS && bad < 4; i++) {
        int rel = i - ORIGIN;
        // Positions before the block need the explicit -1, because integer division rounds towards
        // zero and would put them in row 0. The left neighbour of row 1 has rel = S - 1, so its x
        // is S - 1, not below n, and it counts as outside.
        int y = rel >= 0 ? rel / S : -1, x = rel >= 0 ? rel % S : -1;
        bool inside = rel >= 0 && x < n && y < n;
        int want = inside ? expect[y * n + x] : before.px[i];
        if (after.px[i] != want) {
            ADD_FAILURE() << what << ": pixel " << (inside ? "" : "outside the block ") << "at row " << i / S - 2
                          << " column " << i % S - 8 << " is " << int(after.px[i]) << ", expected " << want;
            bad++;
        }
    }
}

// ---- Oracles from the standard's equations ----

// Intra_4x4 (modes 0..8) on p[x, -1] (x = -1..7) and p[-1, y] (y = -1..3). With the top-right
// samples unavailable, p[4..7, -1] are replaced by p[3, -1].
struct Samples4x4 {
    // A reference, so the Buffer must outlive this object; the tests create it for a single oracle
    // call.
    const Buffer &b;
    bool topright;
    int operator()(int x, int y) const {
        if (y == -1 && x > 3 && !topright)
            x = 3;
        return b.p(x, y);
    }
};

// Computes one pixel of the 4x4 prediction. left and top matter for DC alone; the other modes
// assume that their samples exist. An unknown mode returns -1, which no pixel can equal, so a bad
// table row shows up as a failure.
int oracle_4x4(int mode, const Samples4x4 &p, bool left, bool top, int x, int y) {
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2: {
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++) {
            st += p(i, -1);
            sl += p(-1, i);
        }
        // Eight samples are averaged when both edges exist and four when one does, with half the
        // divisor added for rounding. Without either, the middle grey 128 is used.
        if (left && top)
            return (st + sl + 4) >> 3;
        if (left)
            return (sl + 2) >> 2;
        if (top)
            return (st + 2) >> 2;
        return 128;
    }
    case 3:
        // The last pixel would need p[8, -1], which does not exist, so p[7, -1] takes its weight
        // as well: 1, 2, 1 becomes 1, 3.
        if (x == 3 && y == 3)
            return (p(6, -1) + 3 * p(7, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:
        // Pixels with equal x - y share a value. One step right of the diagonal, x - y = 1, the
        // first tap has index -1 and so reads the corner.
        if (x > y)
            return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y)
            return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {
        // z tells which edge the direction meets: zero or more reaches the top row, -1 the corner,
        // less the left column. Even z averages two samples and odd z weighs three: x = 2, y = 1
        // gives z = 3 and uses p[0], p[1] and p[2] of the top row.
        int z = 2 * x - y;
        if (z >= 0 && !(z & 1))
            return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0)
            return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // In a 4x4 block z falls below -1 only at x = 0, for y = 2 and y = 3, so x does not appear
        // here.
        return (p(-1, y - 1) + 2 * p(-1, y - 2) + p(-1, y - 3) + 2) >> 2;
    }
    case 6: {
        // The same scheme as mode 5 with the roles of x and y exchanged: z of zero or more reads
        // the left column, and z below -1, possible just in row 0, reads the top row.
        int z = 2 * y - x;
        if (z >= 0 && !(z & 1))
            return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0)
            return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 1, -1) + 2 * p(x - 2, -1) + p(x - 3, -1) + 2) >> 2;
    }
    case 7:
        // Even rows take the average of two samples and odd rows the three-tap filter; the
        // starting sample moves one to the right every two rows. Pixel (3, 3) reads p[4], p[5] and
        // p[6].
        if (y == 0 || y == 2)
            return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {
        // z counts half steps down the left column. At z = 5 the third tap would pass the last
        // sample, so that one gets weight 3, and beyond it the last sample is repeated.
        int z = x + 2 * y;
        if (z < 5 && !(z & 1))
            return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (z < 5)
            return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (z == 5)
            return (p(-1, 2) + 3 * p(-1, 3) + 2) >> 2;
        return p(-1, 3);
    }
    }
    return -1;
}

// Intra_8x8 (modes 0..8) on the filtered samples p'.
struct Filtered {
    int top[16];   // p'[x, -1]
    int left[8];   // p'[-1, y]
    int corner;    // p'[-1, -1]
    // Takes the same coordinates as the picture samples, so the equations read alike. A position
    // inside the block is no reference sample, and the large negative value turns such a mistake
    // into a result that no pixel can match.
    int operator()(int x, int y) const {
        if (y == -1)
            return x < 0 ? corner : top[x];
        return x < 0 ? left[y] : -1000000;
    }
};

// The same modes as oracle_4x4 with bounds for eight samples. It expects samples that are already
// filtered, so the caller decides whether they come from oracle_8x8_filter or straight from a
// pattern.
int oracle_8x8(int mode, const Filtered &p, bool left, bool top, int x, int y) {
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2: {
        int st = 0, sl = 0;
        for (int i = 0; i < 8; i++) {
            st += p(i, -1);
            sl += p(-1, i);
        }
        if (left && top)
            return (st + sl + 8) >> 4;
        if (left)
            return (sl + 4) >> 3;
        if (top)
            return (st + 4) >> 3;
        return 128;
    }
    case 3:
        // Pixel (7, 7) would need p'[16, -1], one past the sixteen top samples, so the last one
        // has weight 3.
        if (x == 7 && y == 7)
            return (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:
        if (x > y)
            return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y)
            return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {
        int z = 2 * x - y;
        if (z >= 0 && !(z & 1))
            return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0)
            return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        // In an 8x8 block z can be below -1 for x up to 2, so here x does enter the index: x = 1,
        // y = 7 reads the left samples 4, 3 and 2.
        return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {
        int z = 2 * y - x;
        if (z >= 0 && !(z & 1))
            return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0)
            return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:
        if (!(y & 1))
            return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {
        // The left column ends at index 7, so the limit is z = 13: there samples 6 and 7 weigh 1
        // and 3, and larger z repeats sample 7.
        int z = x + 2 * y;
        if (z < 13 && !(z & 1))
            return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        if (z < 13)
            return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
        if (z == 13)
            return (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
        return p(-1, 7);
    }
    }
    return -1;
}

// Reference sample filtering for Intra_8x8, from the unfiltered p with the given availability.
struct Avail {
    // The tests initialise this by position, so the order of the fields has to stay left, top,
    // topright, topleft.
    bool left, top, topright, topleft;
};

Filtered oracle_8x8_filter(const Buffer &b, Avail a) {
    // Starts at zero, so the samples of an edge that does not exist stay 0 and must not be used by
    // the modes chosen for that neighbourhood.
    Filtered f{};
    auto p = [&](int x, int y) {
        if (y == -1 && x > 7 && !a.topright)
            x = 7;  // substitution of the missing top-right samples
        return b.p(x, y);
    };
    if (a.top) {
        // Without the top-left neighbour the first sample takes over its weight: values 10 and 20
        // give (30 + 20 + 2) >> 2 = 13.
        f.top[0] = a.topleft ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2 : (3 * p(0, -1) + p(1, -1) + 2) >> 2;
        for (int x = 1; x < 15; x++)
            f.top[x] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
        f.top[15] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    }
    // The corner is smoothed with whichever of its two neighbours exist; a missing one passes its
    // weight to the corner itself, and with neither the corner is kept unfiltered.
    if (a.topleft) {
        if (a.top && a.left)
            f.corner = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else if (a.top)
            f.corner = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else if (a.left)
            f.corner = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else
            f.corner = p(-1, -1);
    }
    // Same treatment as the top row, but the column has just eight samples, so the 1, 3 weighting
    // falls on sample 7.
    if (a.left) {
        f.left[0] = a.topleft ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
        for (int y = 1; y < 7; y++)
            f.left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
        f.left[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    }
    return f;
}

// Intra_16x16 (modes 0..3).
int oracle_16x16(int mode, const Buffer &b, bool left, bool top, int x, int y) {
    auto p = [&](int xx, int yy) { return b.p(xx, yy); };
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2: {
        int st = 0, sl = 0;
        for (int i = 0; i < 16; i++) {
            st += p(i, -1);
            sl += p(-1, i);
        }
        if (left && top)
            return (st + sl + 16) >> 5;
        if (left)
            return (sl + 8) >> 4;
        if (top)
            return (st + 8) >> 4;
        return 128;
    }
    case 3: {
        // H and V weigh the differences between samples mirrored around the middle of the top row
        // and the left column. At i = 7 the index 6 - i is -1, so both sums read the corner.
        int H = 0, V = 0;
        for (int i = 0; i <= 7; i++) {
            H += (i + 1) * (p(8 + i, -1) - p(6 - i, -1));
            V += (i + 1) * (p(-1, 8 + i) - p(-1, 6 - i));
        }
        int a = 16 * (p(-1, 15) + p(15, -1));
        int bb = (5 * H + 32) >> 6;
        int c = (5 * V + 32) >> 6;
        // The gradients count from position 7, so they can push pixels near the block's corners
        // outside 0 to 255, and clipping is part of the prediction.
        return clip1((a + bb * (x - 7) + c * (y - 7) + 16) >> 5);
    }
    }
    return -1;
}

// Intra chroma, 4:2:0 (modes 0 DC, 1 horizontal, 2 vertical, 3 plane).
int oracle_chroma(int mode, const Buffer &b, bool left, bool top, int x, int y) {
    auto p = [&](int xx, int yy) { return b.p(xx, yy); };
    switch (mode) {
    case 0: {
        // Each 4x4 quarter has its own DC value. Clearing the low two bits finds its origin: x = 6
        // belongs to the quarter starting at 4.
        int xO = x & ~3, yO = y & ~3;
        int st = 0, sl = 0;
        for (int i = 0; i < 4; i++) {
            st += p(xO + i, -1);
            sl += p(-1, yO + i);
        }
        // The quarters on the main diagonal average both edges. The other two use a single edge
        // even when both exist, and fall back to the other one if theirs is missing.
        bool corner_block = (xO == 0 && yO == 0) || (xO > 0 && yO > 0);
        if (corner_block) {
            if (left && top)
                return (st + sl + 4) >> 3;
            if (left)
                return (sl + 2) >> 2;
            if (top)
                return (st + 2) >> 2;
            return 128;
        }
        if (xO > 0) {  // top-right block prefers the top row
            if (top)
                return (st + 2) >> 2;
            if (left)
                return (sl + 2) >> 2;
            return 128;
        }
        if (left)  // bottom-left block prefers the left column
            return (sl + 2) >> 2;
        if (top)
            return (st + 2) >> 2;
        return 128;
    }
    case 1: return p(-1, y);
    case 2: return p(x, -1);
    case 3: {
        int H = 0, V = 0;
        // The plane of the 16x16 case scaled to eight samples: four differences per edge, the last
        // one reading the corner, and gradients counted from position 3.
        for (int i = 0; i <= 3; i++) {
            H += (i + 1) * (p(4 + i, -1) - p(2 - i, -1));
            V += (i + 1) * (p(-1, 4 + i) - p(-1, 2 - i));
        }
        int a = 16 * (p(-1, 7) + p(7, -1));
        int bb = (34 * H + 32) >> 6;
        int c = (34 * V + 32) >> 6;
        return clip1((a + bb * (x - 3) + c * (y - 3) + 16) >> 5);
    }
    }
    return -1;
}

// Slot -> standard mode and the availability it stands for.
struct ModeCase {
    // Index into the predictor table, which is separate from the mode number the oracle uses: the
    // DC slots all map to one mode and differ in the availability flags.
    int slot;
    int mode;
    bool left, top;
    const char *name;
};

const ModeCase cases_16x16[] = {
    {ZELK_PRED_16X16_V, 0, true, true, "V"},         {ZELK_PRED_16X16_H, 1, true, true, "H"},
    {ZELK_PRED_16X16_DC, 2, true, true, "DC"},       {ZELK_PRED_16X16_PLANE, 3, true, true, "PLANE"},
    {ZELK_PRED_16X16_DC_LEFT, 2, true, false, "DC_LEFT"}, {ZELK_PRED_16X16_DC_TOP, 2, false, true, "DC_TOP"},
    {ZELK_PRED_16X16_DC_128, 2, false, false, "DC_128"},
};
// Chroma numbers its modes differently from luma: DC is mode 0, and horizontal comes before
// vertical.
const ModeCase cases_chroma[] = {
    {ZELK_PRED_CHROMA_DC, 0, true, true, "DC"},      {ZELK_PRED_CHROMA_H, 1, true, true, "H"},
    {ZELK_PRED_CHROMA_V, 2, true, true, "V"},        {ZELK_PRED_CHROMA_PLANE, 3, true, true, "PLANE"},
    {ZELK_PRED_CHROMA_DC_LEFT, 0, true, false, "DC_LEFT"}, {ZELK_PRED_CHROMA_DC_TOP, 0, false, true, "DC_TOP"},
    {ZELK_PRED_CHROMA_DC_128, 0, false, false, "DC_128"},
};
// The 4x4 and 8x8 slots share their numbering.
const ModeCase cases_nxn[] = {
    {0, 0, true, true, "V"},   {1, 1, true, true, "H"},   {2, 2, true, true, "DC"},
    {3, 3, true, true, "DDL"}, {4, 4, true, true, "DDR"}, {5, 5, true, true, "VR"},
    {6, 6, true, true, "HD"},  {7, 7, true, true, "VL"},  {8, 8, true, true, "HU"},
    {9, 2, true, false, "DC_LEFT"}, {10, 2, false, true, "DC_TOP"}, {11, 2, false, false, "DC_128"},
};

// Flags of 0 select the portable functions. The 8x8 filler also stores the edge filter, through
// its third argument, so it has to run before predict_8x8_edge_filter is called.
zelk_predict_ops portable_ops() {
    zelk_predict_ops ops;
    memset(&ops, 0, sizeof ops);
    predict_16x16_ops_init(0, ops.predict_16x16);
    predict_chroma_ops_init(0, ops.predict_chroma);
    predict_8x8_ops_init(0, ops.predict_8x8, &ops.predict_8x8_edge_filter);
    predict_4x4_ops_init(0, ops.predict_4x4);
    return ops;
}

// Runs pred on every pattern (and several random fills, each first adjusted by prepare) and
// compares with the oracle.
template <class Pred, class Oracle, class Prepare>
void check_all_patterns(int n, const char *what, Pred pred, Oracle oracle, Prepare prepare) {
    // Seeded anew on each call, so every mode meets the same random neighbourhoods and can be
    // rerun alone with the same result.
    std::mt19937 rng(1234);
    for (Pattern pat : all_patterns) {
        int reps = (pat == RANDOM || pat == NEAR_EXTREMES) ? 40 : 1;
        for (int r = 0; r < reps; r++) {
            Buffer before, after;
            fill(before, pat, rng);
            // The adjustment must come before the copy. Otherwise the oracle would not see it, and
            // expect_block would report the adjusted neighbours as stray writes.
            prepare(before);
            after = before;
            pred(after);
            std::vector<int> expect(n * n);
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    expect[y * n + x] = oracle(before, x, y);
            expect_block(before, after, n, expect, std::string(what) + " on " + pattern_name(pat));
            // Ends this mode after the first wrong fill. HasFailure covers the whole test, so once
            // a mode has failed, the modes after it stop after one fill each.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

template <class Pred, class Oracle>
void check_all_patterns(int n, const char *what, Pred pred, Oracle oracle) {
    // Uses the neighbourhood exactly as filled, for modes that need no preparation by the caller.
    check_all_patterns(n, what, pred, oracle, [](Buffer &) {});
}

TEST(Predict, Luma16x16EveryModeMatchesEquations) {
    zelk_predict_ops ops = portable_ops();
    for (const ModeCase &c : cases_16x16)
        check_all_patterns(
            16, (std::string("16x16 ") + c.name).c_str(), [&](Buffer &b) { ops.predict_16x16[c.slot](b.dst()); },
            [&](const Buffer &b, int x, int y) { return oracle_16x16(c.mode, b, c.left, c.top, x, y); });
}

TEST(Predict, Chroma8x8EveryModeMatchesEquations) {
    zelk_predict_ops ops = portable_ops();
    for (const ModeCase &c : cases_chroma)
        check_all_patterns(
            8, (std::string("chroma ") + c.name).c_str(), [&](Buffer &b) { ops.predict_chroma[c.slot](b.dst()); },
            [&](const Buffer &b, int x, int y) { return oracle_chroma(c.mode, b, c.left, c.top, x, y); });
}

TEST(Predict, Luma4x4EveryModeMatchesEquations) {
    zelk_predict_ops ops = portable_ops();
    for (const ModeCase &c : cases_nxn)
        check_all_patterns(
            4, (std::string("4x4 ") + c.name).c_str(), [&](Buffer &b) { ops.predict_4x4[c.slot](b.dst()); },
            [&](const Buffer &b, int x, int y) {
                // The flag true means that p[4..7, -1] are read straight from the buffer, where
                // the fill always provides them.
                return oracle_4x4(c.mode, Samples4x4{b, true}, c.left, c.top, x, y);
            });
}

// Without the top-right block the caller copies p[3, -1] into p[4..7, -1]; DDL and VL then give
// the prediction the standard defines by substitution.
TEST(Predict, Luma4x4DiagonalsWithoutTopRight) {
    zelk_predict_ops ops = portable_ops();
    // The predictor has no availability argument, so the samples are replaced before the call,
    // while the oracle substitutes them itself. The slot doubles as the mode number, which works
    // because these slots are numbered like the modes.
    for (int slot : {ZELK_PRED_4X4_DDL, ZELK_PRED_4X4_VL})
        check_all_patterns(
            4, slot == ZELK_PRED_4X4_DDL ? "4x4 DDL, no top-right" : "4x4 VL, no top-right",
            [&](Buffer &b) { ops.predict_4x4[slot](b.dst()); },
            [&](const Buffer &b, int x, int y) { return oracle_4x4(slot, Samples4x4{b, false}, true, true, x, y); },
            [](Buffer &b) { memset(b.dst() - S + 4, b.dst()[3 - S], 4); });
}

// Edge array from the filtered samples: edge[14 - y] = p'[-1, y], edge[15] = p'[-1, -1],
// edge[16 + x] = p'[x, -1], edge[32] = edge[31].
void edge_from_filtered(const Filtered &f, uint8_t edge[ZELK_EDGE_SIZE]) {
    // The left column is stored backwards so that the array runs from the bottom left up to the
    // corner and then along the top row: p'[-1, 7] is at edge[7] and p'[-1, 0] at edge[14], beside
    // the corner. Bytes 0 to 6 are not written here.
    for (int y = 0; y < 8; y++)
        edge[14 - y] = (uint8_t)f.left[y];
    edge[15] = (uint8_t)f.corner;
    for (int x = 0; x < 16; x++)
        edge[16 + x] = (uint8_t)f.top[x];
    edge[32] = edge[31];
}

TEST(Predict, Luma8x8EveryModeMatchesEquations) {
    zelk_predict_ops ops = portable_ops();
    std::mt19937 rng(99);
    for (Pattern pat : all_patterns) {
        int reps = (pat == RANDOM || pat == NEAR_EXTREMES) ? 60 : 1;
        for (int r = 0; r < reps; r++) {
            // Edge samples taken from a buffer pattern: top row, left column, corner.
            Buffer src;
            fill(src, pat, rng);
            Filtered f;
            // The raw samples are used as p' without filtering, so this test judges the predictors
            // on their own and an error in the edge filter cannot affect it.
            for (int x = 0; x < 16; x++)
                f.top[x] = src.p(x, -1);
            for (int y = 0; y < 8; y++)
                f.left[y] = src.p(-1, y);
            f.corner = src.p(-1, -1);
            uint8_t edge[ZELK_EDGE_SIZE];
            for (int i = 0; i < 7; i++)
                edge[i] = (uint8_t)rng();  // unused bytes: garbage must not matter
            edge_from_filtered(f, edge);
            for (const ModeCase &c : cases_nxn) {
                Buffer before, after;
                fill(before, RANDOM, rng);  // dst is written, never read
                after = before;
                // The block's surroundings are random and unrelated to the edge, so a predictor
                // that looked at the picture instead of the array would fail.
                ops.predict_8x8[c.slot](after.dst(), edge);
                std::vector<int> expect(64);
                for (int y = 0; y < 8; y++)
                    for (int x = 0; x < 8; x++)
                        expect[y * 8 + x] = oracle_8x8(c.mode, f, c.left, c.top, x, y);
                expect_block(before, after, 8, expect, std::string("8x8 ") + c.name + " on " + pattern_name(pat));
                if (HasFailure())
                    return;
            }
        }
    }
}

// The filter against the standard's reference-sample filtering, for every availability of the
// four neighbours, asking for every edge that exists.
TEST(Predict, EdgeFilterMatchesReferenceFiltering) {
    zelk_predict_ops ops = portable_ops();
    std::mt19937 rng(7);
    // Counts through the sixteen combinations of the four neighbour flags, which are taken to be
    // the low four bits.
    for (int nb = 0; nb < 16; nb++) {
        Avail a{(nb & ZELK_MB_LEFT) != 0, (nb & ZELK_MB_TOP) != 0, (nb & ZELK_MB_TOPRIGHT) != 0,
                (nb & ZELK_MB_TOPLEFT) != 0};
        // Top-right without top is skipped, since that row of samples is handled as a continuation
        // of the top row. Twelve combinations remain.
        if (a.topright && !a.top)
            continue;
        // The top-right part is requested whenever top exists, even if the top-right neighbour
        // does not, because the filter must then fill it from p[7, -1].
        int needed = (a.left ? ZELK_EDGE_LEFT : 0) | (a.top ? ZELK_EDGE_TOP | ZELK_EDGE_TOPRIGHT : 0);
        for (Pattern pat : all_patterns) {
            int reps = (pat == RANDOM || pat == NEAR_EXTREMES) ? 30 : 1;
            for (int r = 0; r < reps; r++) {
                Buffer b;
                fill(b, pat, rng);
                uint8_t edge[ZELK_EDGE_SIZE], sentinel[ZELK_EDGE_SIZE];
                // Random bytes kept in two copies show afterwards which parts of the edge array
                // the filter left alone.
                for (int i = 0; i < ZELK_EDGE_SIZE; i++)
                    sentinel[i] = edge[i] = (uint8_t)rng();
                ops.predict_8x8_edge_filter(b.dst(), edge, nb, needed);
                Filtered f = oracle_8x8_filter(b, a);
                std::string ctx = "neighbours " + std::to_string(nb) + " on " + pattern_name(pat);
                for (int i = 0; i < 7; i++)
                    ASSERT_EQ(edge[i], sentinel[i]) << ctx << ": unused byte " << i;
                if (a.left) {
                    for (int y = 0; y < 8; y++)
                        ASSERT_EQ(edge[14 - y], f.left[y]) << ctx << ": left " << y;
                } else {
                    // Byte 15, the corner, belongs to the left part: when left is not requested it
                    // stays untouched along with bytes 7 to 14.
                    for (int i = 7; i <= 15; i++)
                        ASSERT_EQ(edge[i], sentinel[i]) << ctx << ": left not asked, byte " << i;
                }
                if (a.left && a.top && a.topleft) {
                    ASSERT_EQ(edge[15], f.corner) << ctx << ": corner";
                }
                if (a.left) {  // computed the same way whatever exists
                    // Unlike the oracle, the filter applies the full three-tap corner even if top
                    // or top-left is missing. The value then depends on samples that are not
                    // available, so it may be used just when all three neighbours exist.
                    ASSERT_EQ(edge[15], (b.p(0, -1) + 2 * b.p(-1, -1) + b.p(-1, 0) + 2) >> 2) << ctx;
                }
                if (a.top) {
                    for (int x = 0; x < 16; x++)
                        ASSERT_EQ(edge[16 + x], f.top[x]) << ctx << ": top " << x;
                    // One byte past the sixteen top samples repeats the last one, and the filter
                    // has to write it whenever it writes the top-right part.
                    ASSERT_EQ(edge[32], edge[31]) << ctx;
                } else {
                    for (int i = 16; i <= 32; i++)
                        ASSERT_EQ(edge[i], sentinel[i]) << ctx << ": top not asked, byte " << i;
                }
            }
        }
    }
}

// Parts of the edge that are not asked for stay as they were; top-right needs the top row.
TEST(Predict, EdgeFilterWritesOnlyWhatIsAsked) {
    zelk_predict_ops ops = portable_ops();
    std::mt19937 rng(3);
    // lo and hi are inclusive, so the pair 0, -1 is an empty range: asking for top-right alone
    // must write nothing.
    struct Case {
        int needed;
        int lo, hi;  // bytes expected to be written
    } cases[] = {
        {ZELK_EDGE_LEFT, 7, 15},
        {ZELK_EDGE_TOP, 16, 23},
        {ZELK_EDGE_TOP | ZELK_EDGE_TOPRIGHT, 16, 32},
        {ZELK_EDGE_TOPRIGHT, 0, -1},
        {ZELK_EDGE_LEFT | ZELK_EDGE_TOPRIGHT, 7, 15},
        {ZELK_EDGE_LEFT | ZELK_EDGE_TOP, 7, 23},
    };
    // The request alone decides what is written: with no neighbours at all the same byte ranges
    // are expected. The neighbour flags affect just the values.
    for (int nb : {15, 0, ZELK_MB_TOP | ZELK_MB_LEFT}) {
        for (const Case &c : cases) {
            Buffer b;
            fill(b, RANDOM, rng);
            uint8_t edge[ZELK_EDGE_SIZE], ref[ZELK_EDGE_SIZE];
            memset(edge, 0x5a, sizeof edge);
            memcpy(ref, edge, sizeof ref);
            ops.predict_8x8_edge_filter(b.dst(), edge, nb, c.needed);
            // The reference is made with the same neighbour flags, because those change the
            // filtered values at the ends of each edge.
            predict_8x8_edge_filter_c(b.dst(), ref, nb, 15);  // everything, for the written bytes
            for (int i = 0; i < ZELK_EDGE_SIZE; i++) {
                bool written = i >= c.lo && i <= c.hi;
                EXPECT_EQ(edge[i], written ? ref[i] : 0x5a) << "needed " << c.needed << " neighbours " << nb << " byte " << i;
            }
        }
    }
}

// Filter then predict, for every availability, with the modes whose samples exist; the result
// is the standard's Intra_8x8 prediction of the unfiltered neighbours.
TEST(Predict, Luma8x8FromUnfilteredNeighbours) {
    zelk_predict_ops ops = portable_ops();
    std::mt19937 rng(11);
    for (int nb = 0; nb < 16; nb++) {
        Avail a{(nb & ZELK_MB_LEFT) != 0, (nb & ZELK_MB_TOP) != 0, (nb & ZELK_MB_TOPRIGHT) != 0,
                (nb & ZELK_MB_TOPLEFT) != 0};
        if (a.topright && !a.top)
            continue;
        int needed = (a.left ? ZELK_EDGE_LEFT : 0) | (a.top ? ZELK_EDGE_TOP | ZELK_EDGE_TOPRIGHT : 0);
        // Lists the modes whose samples exist for this neighbourhood. The others are left out,
        // since their prediction is not defined there.
        std::vector<ModeCase> modes;
        if (a.top)
            modes.push_back({ZELK_PRED_8X8_V, 0, true, true, "V"});
        if (a.left)
            modes.push_back({ZELK_PRED_8X8_H, 1, true, true, "H"});
        // Exactly one DC variant fits each combination of left and top, so DC is tested for every
        // neighbourhood, including none at all.
        modes.push_back(a.left && a.top ? ModeCase{ZELK_PRED_8X8_DC, 2, true, true, "DC"}
                        : a.left       ? ModeCase{ZELK_PRED_8X8_DC_LEFT, 2, true, false, "DC_LEFT"}
                        : a.top        ? ModeCase{ZELK_PRED_8X8_DC_TOP, 2, false, true, "DC_TOP"}
                                       : ModeCase{ZELK_PRED_8X8_DC_128, 2, false, false, "DC_128"});
        // These two read up to sixteen top samples, yet top alone is enough, because the filter
        // fills in the top-right half when that neighbour is missing.
        if (a.top) {
            modes.push_back({ZELK_PRED_8X8_DDL, 3, true, true, "DDL"});
            modes.push_back({ZELK_PRED_8X8_VL, 7, true, true, "VL"});
        }
        // These directions cross the corner, so they need left, top and top-left together; that is
        // also the one case where the filter's corner agrees with the oracle's.
        if (a.top && a.left && a.topleft) {
            modes.push_back({ZELK_PRED_8X8_DDR, 4, true, true, "DDR"});
            modes.push_back({ZELK_PRED_8X8_VR, 5, true, true, "VR"});
            modes.push_back({ZELK_PRED_8X8_HD, 6, true, true, "HD"});
        }
        if (a.left)
            modes.push_back({ZELK_PRED_8X8_HU, 8, true, true, "HU"});
        for (Pattern pat : all_patterns) {
            int reps = (pat == RANDOM) ? 20 : 1;
            for (int r = 0; r < reps; r++) {
                Buffer before;
                fill(before, pat, rng);
                Filtered f = oracle_8x8_filter(before, a);
                for (const ModeCase &m : modes) {
                    // Each mode starts from a fresh copy, because the previous prediction has
                    // overwritten the block.
                    Buffer after = before;
                    uint8_t edge[ZELK_EDGE_SIZE];
                    memset(edge, 0, sizeof edge);
                    // Filtering comes first: the predictor takes its samples from the edge array,
                    // which at this point holds just zeros.
                    ops.predict_8x8_edge_filter(after.dst(), edge, nb, needed);
                    ops.predict_8x8[m.slot](after.dst(), edge);
                    std::vector<int> expect(64);
                    for (int y = 0; y < 8; y++)
                        for (int x = 0; x < 8; x++)
                            expect[y * 8 + x] = oracle_8x8(m.mode, f, m.left, m.top, x, y);
                    expect_block(before, after, 8, expect,
                                 std::string("8x8 ") + m.name + " neighbours " + std::to_string(nb) + " on " + pattern_name(pat));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// ---- Worked values ----

TEST(Predict, WorkedValues) {
    zelk_predict_ops ops = portable_ops();
    Buffer b;
    std::mt19937 rng(5);

    fill(b, FULL, rng);
    ops.predict_16x16[ZELK_PRED_16X16_DC](b.dst());
    // The rounding must not push white over the limit: (32 * 255 + 16) >> 5 = 255.
    EXPECT_EQ(b.dst()[15 * S + 15], 255);

    fill(b, RANDOM, rng);
    for (int y = 0; y < 16; y++)
        b.dst()[y * S - 1] = (uint8_t)y;
    ops.predict_16x16[ZELK_PRED_16X16_DC_LEFT](b.dst());
    // The left column holds 0 to 15, which add up to 120, and (120 + 8) >> 4 = 8.
    EXPECT_EQ(b.dst()[0], 8);
    EXPECT_EQ(b.dst()[15 * S + 15], 8);

    fill(b, RANDOM, rng);
    for (int i = 0; i < 8; i++) {
        b.dst()[i - S] = i < 4 ? 10 : 50;
        b.dst()[i * S - 1] = i < 4 ? 30 : 70;
    }
    ops.predict_chroma[ZELK_PRED_CHROMA_DC](b.dst());
    // The top-left quarter averages both edges: (4 * 10 + 4 * 30 + 4) >> 3 = 20. The next two take
    // one edge, top for 50 and left for 70, and the last gives (4 * 50 + 4 * 70 + 4) >> 3 = 60.
    EXPECT_EQ(b.dst()[0], 20);
    EXPECT_EQ(b.dst()[7], 50);
    EXPECT_EQ(b.dst()[7 * S], 70);
    EXPECT_EQ(b.dst()[7 * S + 7], 60);

    for (int v : {0, 1, 77, 254, 255}) {
        // Equal neighbours make both gradients zero, so the plane must return the constant itself:
        // for 77, (16 * 154 + 16) >> 5 = 77.
        memset(b.px, v, sizeof b.px);
        ops.predict_16x16[ZELK_PRED_16X16_PLANE](b.dst());
        ops.predict_chroma[ZELK_PRED_CHROMA_PLANE](b.dst() + 16);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                ASSERT_EQ(b.dst()[y * S + x], v) << "plane of constant " << v;
    }

    fill(b, RAMP_DIAG, rng);  // rises steeply to the right and downwards: clips at opposite corners
    ops.predict_16x16[ZELK_PRED_16X16_PLANE](b.dst());
    // On this ramp both gradients come to 627 and the base term to 8160. The first pixel is (8160
    // - 14 * 627 + 16) >> 5 = -19, clipped to 0, and the last is (8160 + 16 * 627 + 16) >> 5 =
    // 569, clipped to 255.
    EXPECT_EQ(b.dst()[0], 0);
    EXPECT_EQ(b.dst()[15 * S + 15], 255);

    fill(b, RANDOM, rng);
    memset(b.dst() - S, 0, 4);
    memset(b.dst() - S + 4, 255, 4);
    ops.predict_4x4[ZELK_PRED_4X4_DDL](b.dst());
    // The last pixel reads just the two final top samples, (255 + 3 * 255 + 2) >> 2 = 255, while
    // the first reads samples 0 to 2, which are zero.
    EXPECT_EQ(b.dst()[3 * S + 3], 255);
    EXPECT_EQ(b.dst()[0], 0);

    // Without top-left the first filtered samples lean on their own row and column.
    fill(b, RANDOM, rng);
    uint8_t edge[ZELK_EDGE_SIZE];
    ops.predict_8x8_edge_filter(b.dst(), edge, ZELK_MB_LEFT | ZELK_MB_TOP, 7);
    EXPECT_EQ(edge[14], (3 * b.p(-1, 0) + b.p(-1, 1) + 2) >> 2);
    EXPECT_EQ(edge[16], (3 * b.p(0, -1) + b.p(1, -1) + 2) >> 2);
    EXPECT_EQ(edge[23], (b.p(6, -1) + 3 * b.p(7, -1) + 2) >> 2);
    // With no top-right neighbour the samples from 8 onwards equal p[7, -1], and filtering equal
    // values returns them unchanged. Sample 7 itself, at edge[23], still mixes in p[6, -1].
    for (int i = 24; i <= 32; i++)
        EXPECT_EQ(edge[i], b.p(7, -1)) << i;
}

// DC_128 of every size fills 128 and reads nothing, even from an uninitialised edge.
TEST(Predict, Dc128ReadsNothing) {
    zelk_predict_ops ops = portable_ops();
    std::mt19937 rng(8);
    for (Pattern pat : {ZERO, FULL, RANDOM}) {
        Buffer before, after;
        fill(before, pat, rng);
        std::vector<int> v16(256, 128), v8(64, 128), v4(16, 128);
        after = before;
        ops.predict_16x16[ZELK_PRED_16X16_DC_128](after.dst());
        expect_block(before, after, 16, v16, "16x16 DC_128");
        after = before;
        ops.predict_chroma[ZELK_PRED_CHROMA_DC_128](after.dst());
        expect_block(before, after, 8, v8, "chroma DC_128");
        after = before;
        // The null edge makes the rule strict: reading even one byte of it would crash the test.
        ops.predict_8x8[ZELK_PRED_8X8_DC_128](after.dst(), nullptr);
        expect_block(before, after, 8, v8, "8x8 DC_128");
        after = before;
        ops.predict_4x4[ZELK_PRED_4X4_DC_128](after.dst());
        expect_block(before, after, 4, v4, "4x4 DC_128");
    }
}

// ---- Tables ----

struct Portables {
    // The functions stand in slot order, so an entry can be compared with the table by index.
    // Renumbering the slots means reordering these arrays as well.
    predict_fn p16[7] = {predict_16x16_v_c,       predict_16x16_h_c,      predict_16x16_dc_c, predict_16x16_plane_c,
                         predict_16x16_dc_left_c, predict_16x16_dc_top_c, predict_16x16_dc_128_c};
    predict_fn pc[7] = {predict_chroma_dc_c,      predict_chroma_h_c,     predict_chroma_v_c, predict_chroma_plane_c,
                        predict_chroma_dc_left_c, predict_chroma_dc_top_c, predict_chroma_dc_128_c};
    predict_8x8_fn p8[12] = {predict_8x8_v_c,  predict_8x8_h_c,  predict_8x8_dc_c, predict_8x8_ddl_c,
                             predict_8x8_ddr_c, predict_8x8_vr_c, predict_8x8_hd_c, predict_8x8_vl_c,
                             predict_8x8_hu_c, predict_8x8_dc_left_c, predict_8x8_dc_top_c, predict_8x8_dc_128_c};
    predict_fn p4[12] = {predict_4x4_v_c,  predict_4x4_h_c,  predict_4x4_dc_c, predict_4x4_ddl_c,
                         predict_4x4_ddr_c, predict_4x4_vr_c, predict_4x4_hd_c, predict_4x4_vl_c,
                         predict_4x4_hu_c, predict_4x4_dc_left_c, predict_4x4_dc_top_c, predict_4x4_dc_128_c};
};

// Runs the four fillers, each of which owns a separate part of the structure. The flags need not
// match the machine, because the tests that use this compare pointers and do not call them.
zelk_predict_ops init_all(uint32_t cpu) {
    zelk_predict_ops ops;
    memset(&ops, 0xcd, sizeof ops);  // every slot must be stored
    predict_16x16_ops_init(cpu, ops.predict_16x16);
    predict_chroma_ops_init(cpu, ops.predict_chroma);
    predict_8x8_ops_init(cpu, ops.predict_8x8, &ops.predict_8x8_edge_filter);
    predict_4x4_ops_init(cpu, ops.predict_4x4);
    return ops;
}

TEST(PredictOps, NoFlagsGivesPortableFunctions) {
    Portables p;
    zelk_predict_ops ops = init_all(0);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(ops.predict_16x16[i], p.p16[i]) << "16x16 slot " << i;
        EXPECT_EQ(ops.predict_chroma[i], p.pc[i]) << "chroma slot " << i;
    }
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(ops.predict_8x8[i], p.p8[i]) << "8x8 slot " << i;
        EXPECT_EQ(ops.predict_4x4[i], p.p4[i]) << "4x4 slot " << i;
    }
    EXPECT_EQ(ops.predict_8x8_edge_filter, predict_8x8_edge_filter_c);
}

// Slots without a kernel at any level, and levels that cannot be reached because a lower
// level of the same filler is missing, keep the portable function.
TEST(PredictOps, PortableWhereNoKernelApplies) {
    Portables p;
    const uint32_t all = 0xffffffffu;
    // Removing one flag at a time also covers the choices that depend on the slow-SSE2 and SSSE3
    // bits; the slots checked here must keep their portable function in all three sets.
    for (uint32_t cpu : {all, all & ~ZELK_CPU_SSE2SLOW, all & ~ZELK_CPU_SSSE3}) {
        zelk_predict_ops ops = init_all(cpu);
        EXPECT_EQ(ops.predict_16x16[ZELK_PRED_16X16_DC_128], p.p16[ZELK_PRED_16X16_DC_128]);
        EXPECT_EQ(ops.predict_chroma[ZELK_PRED_CHROMA_DC_128], p.pc[ZELK_PRED_CHROMA_DC_128]);
        EXPECT_EQ(ops.predict_8x8[ZELK_PRED_8X8_DC_128], p.p8[ZELK_PRED_8X8_DC_128]);
        for (int slot : {ZELK_PRED_4X4_V, ZELK_PRED_4X4_H, ZELK_PRED_4X4_DC_LEFT, ZELK_PRED_4X4_DC_TOP, ZELK_PRED_4X4_DC_128})
            EXPECT_EQ(ops.predict_4x4[slot], p.p4[slot]) << "4x4 slot " << slot;
    }
    // 16x16 PLANE has kernels only without SSE2Slow.
    EXPECT_EQ(init_all(all).predict_16x16[ZELK_PRED_16X16_PLANE], p.p16[ZELK_PRED_16X16_PLANE]);

    // MMX is the first level for the 16x16 and chroma fillers: without it their slots stay
    // portable even though every higher flag is set.
    zelk_predict_ops no_mmx = init_all(all & ~ZELK_CPU_MMX);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(no_mmx.predict_16x16[i], p.p16[i]) << "16x16 slot " << i << " without MMX";
        EXPECT_EQ(no_mmx.predict_chroma[i], p.pc[i]) << "chroma slot " << i << " without MMX";
    }
    // The 8x8 and 4x4 fillers and the edge filter depend on MMX2 in the same way.
    zelk_predict_ops no_mmx2 = init_all(all & ~ZELK_CPU_MMX2);
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(no_mmx2.predict_8x8[i], p.p8[i]) << "8x8 slot " << i << " without MMX2";
        EXPECT_EQ(no_mmx2.predict_4x4[i], p.p4[i]) << "4x4 slot " << i << " without MMX2";
    }
    EXPECT_EQ(no_mmx2.predict_8x8_edge_filter, predict_8x8_edge_filter_c);
    // Just these two slots are checked for 16x16, because MMX is still on and other slots may hold
    // a kernel of that level.
    for (int slot : {ZELK_PRED_16X16_PLANE, ZELK_PRED_16X16_DC_128})
        EXPECT_EQ(no_mmx2.predict_16x16[slot], p.p16[slot]);
}

// Whatever the flags, every slot is stored.
TEST(PredictOps, EveryFlagCombinationFillsEverySlot) {
    const uint32_t flags[] = {ZELK_CPU_MMX, ZELK_CPU_MMX2, ZELK_CPU_SSE2, ZELK_CPU_SSE2SLOW, ZELK_CPU_SSSE3};
    zelk_predict_ops garbage;
    // Must use the same byte as init_all, because a slot equal to this pattern is taken as one
    // that no filler stored.
    memset(&garbage, 0xcd, sizeof garbage);
    // Bit i of m switches flags[i] on, so 32 rounds cover every subset of the five flags,
    // including ones that real processors would not report, such as SSE2 without MMX.
    for (int m = 0; m < 32; m++) {
        uint32_t cpu = 0;
        for (int i = 0; i < 5; i++)
            if (m & (1 << i))
                cpu |= flags[i];
        zelk_predict_ops ops = init_all(cpu);
        for (int i = 0; i < 7; i++) {
            EXPECT_NE(ops.predict_16x16[i], garbage.predict_16x16[i]);
            EXPECT_NE(ops.predict_chroma[i], garbage.predict_chroma[i]);
        }
        for (int i = 0; i < 12; i++) {
            EXPECT_NE(ops.predict_8x8[i], garbage.predict_8x8[i]);
            EXPECT_NE(ops.predict_4x4[i], garbage.predict_4x4[i]);
        }
        EXPECT_NE(ops.predict_8x8_edge_filter, garbage.predict_8x8_edge_filter);
    }
}

}  // namespace
