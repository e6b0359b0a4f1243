/*
 * Checks the colour space table and the functions that size planes from it. A second description
 * of each layout, kept here as integer fractions, serves as the reference: the table's float
 * factors, row bytes, row counts and plane sizes are all compared with it. Further tests fix the
 * numeric values, decide which csp values are valid, and try sizes that are odd, zero, negative or
 * too large for 32 bits. Invalid colour spaces and planes outside the layout must give zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "frontend/input/csp.h"

using namespace zelk;

namespace {

// Plane layouts as fractions: bytes per row = w * wn / wd, rows = h * hn / hd.
struct layout {
    // Also the index of the row in fe_csp_table, so the two tables are matched by value and not by
    // position.
    int csp;
    const char *name;
    int planes;
    // Slots past the plane count have numerator 0 and denominator 1, so even a stray use gives
    // zero and never divides by zero.
    int wn[3], wd[3], hn[3], hd[3];
    int mod_w, mod_h;
};
// For example nv12 plane 1 has w x 1/1 bytes per row and h x 1/2 rows, since both chroma samples
// share a row; bgr has 3 bytes per pixel in its one plane.
constexpr layout layouts[] = {
    {FE_CSP_I420, "i420", 3, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {1, 2, 2}, 2, 2},
    {FE_CSP_YV12, "yv12", 3, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {1, 2, 2}, 2, 2},
    {FE_CSP_NV12, "nv12", 2, {1, 1, 0}, {1, 1, 1}, {1, 1, 0}, {1, 2, 1}, 2, 2},
    {FE_CSP_I422, "i422", 3, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {1, 1, 1}, 2, 1},
    {FE_CSP_I444, "i444", 3, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, 1, 1},
    {FE_CSP_BGR, "bgr", 1, {3, 0, 0}, {1, 1, 1}, {1, 0, 0}, {1, 1, 1}, 1, 1},
    {FE_CSP_BGRA, "bgra", 1, {4, 0, 0}, {1, 1, 1}, {1, 0, 0}, {1, 1, 1}, 1, 1},
};

// The values 1 to 7 index fe_csp_table directly, so renumbering one would select another row. Both
// flags lie above the low byte and can be combined with a colour space.
TEST(CspValues, MatchTheLibrary) {
    EXPECT_EQ(FE_CSP_NONE, 0);
    EXPECT_EQ(FE_CSP_I420, 1);
    EXPECT_EQ(FE_CSP_YV12, 2);
    EXPECT_EQ(FE_CSP_NV12, 3);
    EXPECT_EQ(FE_CSP_I422, 4);
    EXPECT_EQ(FE_CSP_I444, 5);
    EXPECT_EQ(FE_CSP_BGR, 6);
    EXPECT_EQ(FE_CSP_BGRA, 7);
    EXPECT_EQ(ZELK_CSP_VFLIP, 0x1000);
    EXPECT_EQ(FE_CSP_OTHER, 0x2000);
}

TEST(CspTable, Rows) {
    // Row 0 stands for no colour space: a null name and zeros throughout.
    const fe_csp_entry &none = fe_csp_table[0];
    EXPECT_EQ(none.name, nullptr);
    EXPECT_EQ(none.i_planes, 0);
    EXPECT_EQ(none.i_mod_width, 0);
    EXPECT_EQ(none.i_mod_height, 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(none.width_factor[i], 0.0f);
        EXPECT_EQ(none.height_factor[i], 0.0f);
    }
    for (const auto &l : layouts) {
        const fe_csp_entry &row = fe_csp_table[l.csp];
        SCOPED_TRACE(l.name);
        ASSERT_NE(row.name, nullptr);
        EXPECT_STREQ(row.name, l.name);
        EXPECT_EQ(row.i_planes, l.planes);
        EXPECT_EQ(row.i_mod_width, l.mod_w);
        EXPECT_EQ(row.i_mod_height, l.mod_h);
        for (int i = 0; i < 4; i++) {
            // The table has four factor slots but layout only three, so the plane test also keeps
            // index 3 from reading past the arrays. Exact float comparison works because 1/2, 1, 3
            // and 4 have no rounding in binary.
            float wf = i < l.planes ? static_cast<float>(l.wn[i]) / l.wd[i] : 0.0f;
            float hf = i < l.planes ? static_cast<float>(l.hn[i]) / l.hd[i] : 0.0f;
            EXPECT_EQ(row.width_factor[i], wf) << "plane " << i;
            EXPECT_EQ(row.height_factor[i], hf) << "plane " << i;
        }
    }
}

// A value is valid when its low byte is 1 to 7 and the 0x2000 flag is clear. Other bits are
// ignored, so 0x1007 finds row 7 and 0x0105 row 5, while 0x1000 has an empty low byte and 0x3001
// fails on the flag.
TEST(CspValidity, LowByteAndOtherFlag) {
    struct {
        int csp;
        bool invalid;
        int row;  // expected lookup row, -1 for none
    } cases[] = {
        {0, true, -1},       {1, false, 1},       {2, false, 2},        {3, false, 3},
        {4, false, 4},       {5, false, 5},       {6, false, 6},        {7, false, 7},
        {8, true, -1},       {0xff, true, -1},    {0x1000, true, -1},   {0x1007, false, 7},
        {0x1006, false, 6},  {0x2000, true, -1},  {0x2001, true, -1},   {0x3001, true, -1},
        {0x2007, true, -1},  {-1, true, -1},      {0x0105, false, 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fe_csp_is_invalid(c.csp), c.invalid) << std::hex << c.csp;
        // Lookup must agree with the validity test: null for an invalid value, otherwise the
        // address of the row in the table itself.
        const fe_csp_entry *row = fe_csp_lookup(c.csp);
        if (c.row < 0)
            EXPECT_EQ(row, nullptr) << std::hex << c.csp;
        else
            EXPECT_EQ(row, &fe_csp_table[c.row]) << std::hex << c.csp;
    }
}

TEST(CspPlaneSize, ExamplesAndOutsideTheTable) {
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 1920, 1080, 0), 2073600u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 1920, 1080, 1), 518400u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 1920, 1080, 2), 518400u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_BGR, 640, 480, 0), 921600u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_NV12, 720, 576, 0), 414720u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_NV12, 720, 576, 1), 207360u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I422, 720, 480, 0), 345600u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I422, 720, 480, 1), 172800u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I422, 720, 480, 2), 172800u);
    // The sum of the planes: 2073600 + 2 x 518400.
    EXPECT_EQ(fe_csp_picture_size(FE_CSP_I420, 1920, 1080), 3110400u);

    // The first index past the last plane depends on the layout: 3 for I420, 2 for NV12, 1 for
    // BGRA. It gives zero, as does -1.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 1920, 1080, 3), 0u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 1920, 1080, -1), 0u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_NV12, 720, 576, 2), 0u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_BGRA, 720, 576, 1), 0u);
    for (int csp : {0, 8, 0x2000, 0x2001, 0x1000})
        for (int plane = -1; plane < 4; plane++) {
            EXPECT_EQ(fe_csp_plane_size(csp, 640, 480, plane), 0u) << csp;
            EXPECT_EQ(fe_csp_plane_width(csp, 640, plane), 0) << csp;
            EXPECT_EQ(fe_csp_plane_height(csp, 480, plane), 0) << csp;
        }
    for (int csp : {0, 8, 0x2001})
        EXPECT_EQ(fe_csp_picture_size(csp, 640, 480), 0u);
    // Negative sizes describe no plane.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, -16, -16, 0), 0u);
    // With both sides negative the product would be a positive 256, so the sides must be checked
    // before they are multiplied; here one side alone is negative.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, -16, 16, 0), 0u);
    EXPECT_EQ(fe_csp_plane_width(FE_CSP_I420, -16, 0), 0);
    EXPECT_EQ(fe_csp_plane_height(FE_CSP_I420, -16, 0), 0);
    EXPECT_EQ(fe_csp_picture_size(FE_CSP_I420, -16, -16), 0u);
}

// Every colour space, with and without the flip flag, at even, odd and tiny sizes against
// the fractions: size = floor(w*h * wn*hn / (wd*hd)), row bytes and rows truncated each.
TEST(CspPlaneSize, EveryColourSpaceAndOddSizes) {
    const int sizes[][2] = {{1920, 1080}, {720, 480}, {360, 200}, {18, 18}, {17, 9}, {1, 1}, {3, 5}, {0, 0}, {16, 0}};
    for (const auto &l : layouts)
        for (int flags : {0, ZELK_CSP_VFLIP})
            for (const auto &s : sizes) {
                int csp = l.csp | flags, w = s[0], h = s[1];
                SCOPED_TRACE(testing::Message() << l.name << " flags " << flags << " " << w << "x" << h);
                uint64_t total = 0;
                for (int p = 0; p < l.planes; p++) {
                    // Multiplying before dividing keeps the fraction until the end. I420 chroma at
                    // 17x9 is 153 / 4 = 38 bytes, although 8 bytes by 4 rows is only 32, which is
                    // why the comparison below is "at most" and not "equal".
                    uint64_t want = static_cast<uint64_t>(w) * h * l.wn[p] * l.hn[p] / (l.wd[p] * l.hd[p]);
                    EXPECT_EQ(fe_csp_plane_size(csp, w, h, p), want) << "plane " << p;
                    EXPECT_EQ(fe_csp_plane_width(csp, w, p), static_cast<int64_t>(w) * l.wn[p] / l.wd[p]);
                    EXPECT_EQ(fe_csp_plane_height(csp, h, p), static_cast<int64_t>(h) * l.hn[p] / l.hd[p]);
                    // A plane always holds its rows of row bytes.
                    EXPECT_LE(static_cast<uint64_t>(fe_csp_plane_width(csp, w, p) * fe_csp_plane_height(csp, h, p)),
                              fe_csp_plane_size(csp, w, h, p));
                    total += want;
                }
                // The index just past the last plane adds nothing, so the picture total is the sum
                // over the layout's planes.
                EXPECT_EQ(fe_csp_plane_size(csp, w, h, l.planes), 0u);
                EXPECT_EQ(fe_csp_picture_size(csp, w, h), total);
            }
}

// Large pictures are sized exactly in 64 bits: no 32-bit wrap and no loss of low bits.
TEST(CspPlaneSize, LargeSizesExact) {
    // 4097 x 4097 = 16785409 is odd and beyond single precision's 24 bits.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I444, 4097, 4097, 0), 16785409u);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 4097, 4097, 0), 16785409u);
    // 16785409 / 4 truncates to 4196352.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, 4097, 4097, 1), 16785409u / 4);
    // 2^16 x 2^16 is 2^32, which would wrap to 0 in 32 bits.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I444, 65536, 65536, 1), UINT64_C(1) << 32);
    EXPECT_EQ(fe_csp_picture_size(FE_CSP_I444, 65536, 65536), UINT64_C(3) << 32);
    const uint64_t m = INT32_MAX;
    // The largest size there is still fits: 4 x (2^31 - 1)^2 = 2^64 - 2^34 + 4, just under the
    // unsigned 64-bit limit.
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_BGRA, INT32_MAX, INT32_MAX, 0), 4 * m * m);
    EXPECT_EQ(fe_csp_plane_size(FE_CSP_I420, INT32_MAX, INT32_MAX, 2), m * m / 4);
    EXPECT_EQ(fe_csp_picture_size(FE_CSP_I444, INT32_MAX, INT32_MAX), 3 * m * m);
    EXPECT_EQ(fe_csp_plane_width(FE_CSP_BGRA, INT32_MAX, 0), 4 * static_cast<int64_t>(m));
    EXPECT_EQ(fe_csp_plane_height(FE_CSP_NV12, INT32_MAX, 1), static_cast<int64_t>(m / 2));
}

}  // namespace
