#include "frontend/input/csp.h"

namespace zelk {

bool fe_csp_is_invalid(int csp) {
    int row = csp & FE_CSP_MASK;
    return row < 1 || row >= FE_CSP_COUNT || (csp & FE_CSP_OTHER);
}

const fe_csp_entry *fe_csp_lookup(int csp) {
    return fe_csp_is_invalid(csp) ? nullptr : &fe_csp_table[csp & FE_CSP_MASK];
}

// A factor in half units (0.5 -> 1, 4 -> 8), or -1 when the plane does not exist.
static int half_units(int csp, int plane, bool vertical) {
    const fe_csp_entry *row = fe_csp_lookup(csp);
    if (!row || plane < 0 || plane >= row->i_planes)
        return -1;
    return static_cast<int>((vertical ? row->height_factor[plane] : row->width_factor[plane]) * 2);
}

// Exact in 64 bits: at most 16/4 x (2^31 - 1)^2 < 2^64. A single-precision product would
// lose the low bits of large pictures and could size a plane below stride x rows.
uint64_t fe_csp_plane_size(int csp, int width, int height, int plane) {
    int hw = half_units(csp, plane, false);
    int hh = half_units(csp, plane, true);
    if (hw < 0 || hh < 0 || width < 0 || height < 0)
        return 0;
    unsigned __int128 halves = static_cast<unsigned __int128>(static_cast<uint64_t>(hw) * hh) *
                               (static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
    return static_cast<uint64_t>(halves / 4);
}

uint64_t fe_csp_picture_size(int csp, int width, int height) {
    const fe_csp_entry *row = fe_csp_lookup(csp);
    if (!row)
        return 0;
    uint64_t size = 0;
    for (int i = 0; i < row->i_planes; i++)
        size += fe_csp_plane_size(csp, width, height, i);  // at most 3 x (2^31 - 1)^2
    return size;
}

int64_t fe_csp_plane_width(int csp, int width, int plane) {
    int hw = half_units(csp, plane, false);
    if (hw < 0 || width < 0)
        return 0;
    return static_cast<int64_t>(hw) * width / 2;
}

int64_t fe_csp_plane_height(int csp, int height, int plane) {
    int hh = half_units(csp, plane, true);
    if (hh < 0 || height < 0)
        return 0;
    return static_cast<int64_t>(hh) * height / 2;
}

}  // namespace zelk
