// Front-end colour spaces: values, flags and the table of plane layouts.
#pragma once
#include <cstdint>

#include "zelk.h"

namespace zelk {

// The low byte selects a row of fe_csp_table.
constexpr int FE_CSP_NONE = 0;
constexpr int FE_CSP_I420 = ZELK_CSP_I420;
constexpr int FE_CSP_YV12 = ZELK_CSP_YV12;
constexpr int FE_CSP_NV12 = ZELK_CSP_NV12;
constexpr int FE_CSP_I422 = 4;
constexpr int FE_CSP_I444 = 5;
constexpr int FE_CSP_BGR = 6;
constexpr int FE_CSP_BGRA = 7;
constexpr int FE_CSP_COUNT = 8;  // rows of fe_csp_table, row 0 included
constexpr int FE_CSP_MASK = 0xff;
// The low byte is a pixel-format number of the linked FFmpeg library, not a table row.
// ZELK_CSP_VFLIP (0x1000, rows stored bottom-up) rides above the low byte too.
constexpr int FE_CSP_OTHER = 0x2000;

struct fe_csp_entry {
    const char *name;        // nullptr in row 0
    int32_t i_planes;
    float width_factor[4];   // bytes per pixel of each plane relative to the picture width
    float height_factor[4];  // rows of each plane relative to the picture height
    int32_t i_mod_width;     // the picture width must be a multiple of this
    int32_t i_mod_height;    // and the height a multiple of this
};

inline constexpr fe_csp_entry fe_csp_table[FE_CSP_COUNT] = {
    {nullptr, 0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
    {"i420", 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}, 2, 2},
    {"yv12", 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}, 2, 2},
    {"nv12", 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}, 2, 2},
    {"i422", 3, {1, 0.5f, 0.5f, 0}, {1, 1, 1, 0}, 2, 1},
    {"i444", 3, {1, 1, 1, 0}, {1, 1, 1, 0}, 1, 1},
    {"bgr", 1, {3, 0, 0, 0}, {1, 0, 0, 0}, 1, 1},
    {"bgra", 1, {4, 0, 0, 0}, {1, 0, 0, 0}, 1, 1},
};

// The helpers size planes in exact integer arithmetic on half units, so every factor
// must be a whole number of halves.
constexpr bool fe_csp_factors_are_halves() {
    for (const auto &row : fe_csp_table)
        for (int i = 0; i < 4; i++)
            if (static_cast<float>(static_cast<int>(row.width_factor[i] * 2)) != row.width_factor[i] * 2 ||
                static_cast<float>(static_cast<int>(row.height_factor[i] * 2)) != row.height_factor[i] * 2)
                return false;
    return true;
}
static_assert(fe_csp_factors_are_halves());

// True when the low byte is not 1..7 or FE_CSP_OTHER is set; ZELK_CSP_VFLIP does not matter.
bool fe_csp_is_invalid(int csp);
// The table row of a valid colour space, else nullptr.
const fe_csp_entry *fe_csp_lookup(int csp);

// Bytes of one plane: width_factor x height_factor x width x height, truncated. 0 for an
// invalid colour space, a plane index outside the row's planes, or a negative size.
uint64_t fe_csp_plane_size(int csp, int width, int height, int plane);
// The sum over the row's planes; 0 for an invalid colour space.
uint64_t fe_csp_picture_size(int csp, int width, int height);
// Bytes per row (width_factor x width) and rows (height_factor x height) of one plane,
// truncated; 0 where fe_csp_plane_size gives 0.
int64_t fe_csp_plane_width(int csp, int width, int plane);
int64_t fe_csp_plane_height(int csp, int height, int plane);

}  // namespace zelk
