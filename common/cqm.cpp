/*
 * Expands six scaling lists into multiplier and rounding tables for each QP, and reads such lists
 * from a text file. quant_tables_init first assigns table pointers, letting equal lists share
 * memory, then fills the tables while noting the QPs where a multiplier leaves its 16-bit range,
 * and last compares those with the configured QP limits. Because of the sharing, tables must be
 * released through quant_tables_delete. The file reader writes only the parameter lists; the
 * tables follow the PPS lists, and only when quant_tables_init runs.
 */
#include "common/cqm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "common/util.h"

namespace zelk {

namespace {

// Forward quantisation scales by qp % 6 and position class, matching the dequantisation
// scales so that their product is about 2^17 times the transform's normalisation.
constexpr int quant4_scale[6][3] = {
    {13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
    {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893},
};
// Columns follow the numbering of class8: index 18 is x = 2, y = 2, thus class 2, and takes 20972
// at qp % 6 = 0.
constexpr int quant8_scale[6][6] = {
    {13107, 11428, 20972, 12222, 16777, 15481}, {11916, 10826, 19174, 11058, 14980, 14290},
    {10082, 8943, 15978, 9675, 12710, 11985},   {9362, 8228, 14913, 8931, 11984, 11259},
    {8192, 7346, 13159, 7740, 10486, 9777},     {7282, 6428, 11570, 6830, 9118, 8640},
};

// Position class of a 4x4 index 4x + y: 0 both even, 1 one odd, 2 both odd.
int class4(int k) {
    // Index 5 is x = 1, y = 1 and gives 2. The class is symmetric in x and y, so row and column
    // order give the same result.
    return ((k >> 2) & 1) + (k & 1);
}

// Position class of an 8x8 index 8x + y, as the index of the 8x8 normalisation row:
// 0 both multiples of 4; 1 both odd; 2 both 2 modulo 4; 3 one a multiple of 4, the other odd;
// 4 one a multiple of 4, the other 2 modulo 4; 5 one odd, the other 2 modulo 4.
int class8(int k) {
    int x = k >> 3, y = k & 7;
    bool x0 = x % 4 == 0, y0 = y % 4 == 0, x1 = x & 1, y1 = y & 1;
    bool x2 = x % 4 == 2, y2 = y % 4 == 2;
    if (x0 && y0)
        return 0;
    if (x1 && y1)
        return 1;
    if (x2 && y2)
        return 2;
    if ((x0 && y1) || (x1 && y0))
        return 3;
    if ((x0 && y2) || (x2 && y0))
        return 4;
    // What remains is one odd and one 2 modulo 4, such as index 10 with x = 1, y = 2.
    return 5;
}

// Dequantisation scale of a flat list (the standard's normalisation value) by class.
int dequant4_scale(int q, int c) {
    // The 4x4 normalisation row is ordered both even, both odd, other.
    static constexpr int row_index[3] = {0, 2, 1};
    // quant4_scale is already in class order, but this table has its last two columns the other
    // way round, so classes 1 and 2 are swapped here.
    return h264::norm_adjust_4x4[q][row_index[c]];
}

constexpr int list_size(int list) {
    return list < 4 ? 16 : 64;
}

// A pointer is freed at its first occurrence only. Clearing waits until the loop is over, because
// a later duplicate is recognised by comparing it with the earlier entries.
template <typename T>
void release_shared(T *(&tables)[6]) {
    for (int i = 0; i < 6; i++) {
        bool shared = false;
        for (int j = 0; j < i; j++)
            shared |= tables[j] == tables[i];
        if (!shared)
            mem_free(tables[i]);
    }
    for (auto &t : tables)
        t = nullptr;
}

template <typename T>
bool allocate(T **table, int rows, int n) {
    *table = static_cast<T *>(mem_alloc(static_cast<int64_t>(rows) * n * sizeof(T)));
    // The zero fill is what readers see in entries that quant_tables_init skips, such as 8x8
    // multipliers when b_8x8dct is off.
    if (*table)
        memset(*table, 0, static_cast<size_t>(rows) * n * sizeof(T));
    return *table != nullptr;
}

}  // namespace

void quant_tables_delete(zelk_encoder *h) {
    release_shared(h->dequant_mf);
    release_shared(h->unquant_mf);
    release_shared(h->quant_mf);
    release_shared(h->quant_bias);
}

int quant_tables_init(zelk_encoder *h) {
    const uint8_t *const *lists = h->pps->scaling_list;
    const int dz_intra = 32 - h->param.analyse.i_deadzone_intra;
    const int dz_inter = 32 - h->param.analyse.i_deadzone_inter;
    // Indexed like the lists: the two chroma lists, 2 and 3, have fixed values, while the others
    // follow the parameters. A larger parameter gives a smaller rounding term.
    const int deadzone[6] = {dz_intra, dz_inter, 21, 11, dz_intra, dz_inter};

    // Clearing every pointer first lets quant_tables_delete run after a failed allocation, when
    // later lists have no tables yet.
    for (int i = 0; i < 6; i++) {
        h->dequant_mf[i] = h->unquant_mf[i] = nullptr;
        h->quant_mf[i] = h->quant_bias[i] = nullptr;
    }

    // Lists with equal contents (within a size) share tables; the bias also needs the same
    // dead zone.
    for (int i = 0; i < 6; i++) {
        const int n = list_size(i);
        // Every entry is a divisor in the fill loop, so a zero aborts here.
        for (int k = 0; k < n; k++)
            ZELK_CHECK(lists[i][k] != 0);
        int same = -1, same_bias = -1;
        // The search starts at 0 or 4, so 4x4 and 8x8 lists never share. With equal contents but
        // different dead zones, a list borrows the three multiplier tables and still gets its own
        // quant_bias.
        for (int j = i < 4 ? 0 : 4; j < i; j++) {
            if (memcmp(lists[i], lists[j], n))
                continue;
            if (same < 0)
                same = j;
            if (same_bias < 0 && deadzone[j] == deadzone[i])
                same_bias = j;
        }
        bool ok = true;
        if (same >= 0) {
            h->dequant_mf[i] = h->dequant_mf[same];
            h->unquant_mf[i] = h->unquant_mf[same];
            h->quant_mf[i] = h->quant_mf[same];
        } else {
            ok = allocate(&h->dequant_mf[i], 6, n) && allocate(&h->unquant_mf[i], 52, n) &&
                 allocate(&h->quant_mf[i], 52, n);
        }
        if (same_bias >= 0)
            h->quant_bias[i] = h->quant_bias[same_bias];
        else
            ok = ok && allocate(&h->quant_bias[i], 52, n);
        if (!ok) {
            quant_tables_delete(h);
            return -1;
        }
    }

    // The start values lie outside QP 0..51 and mean that no limit was found. The bounds become
    // the highest QP with a multiplier above 16 bits, and underflow the lowest QP with a zero
    // multiplier.
    int luma_bound = -1, chroma_bound = -1, underflow = 52;
    for (int i = 0; i < 6; i++) {
        const int n = list_size(i);
        const bool is8 = i >= 4;
        const uint8_t *list = lists[i];
        int base[6][64];  // forward multiplier before the QP / 6 shift
        for (int q = 0; q < 6; q++) {
            for (int k = 0; k < n; k++) {
                int w = list[k];
                int c = is8 ? class8(k) : class4(k);
                int dequant = is8 ? h264::norm_adjust_8x8[q][c] : dequant4_scale(q, c);
                int quant = is8 ? quant8_scale[q][c] : quant4_scale[q][c];
                h->dequant_mf[i][n * q + k] = w * dequant;
                // Rounded division of 16 * quant by the weight, so a weight of 16 leaves the scale
                // unchanged: 13107 stays 13107, and a weight of 32 gives 6554.
                base[q][k] = ((w >> 1) + 16 * quant) / w;
            }
        }
        // dequant_mf is complete by now. Skipping the rest also keeps unused 8x8 lists out of the
        // overflow and underflow limits.
        if (is8 && !h->param.analyse.b_8x8dct)
            continue;
        for (int qp = 0; qp < 52; qp++) {
            const int q = qp % 6, s = qp / 6;
            for (int k = 0; k < n; k++) {
                const int64_t m = base[q][k];
                int64_t j;
                if (is8) {
                    h->unquant_mf[i][n * qp + k] = static_cast<int32_t>((uint64_t{1} << (s + 24)) / m);
                    j = s == 0 ? m : (m + (int64_t{1} << (s - 1))) >> s;
                } else {
                    h->unquant_mf[i][n * qp + k] = static_cast<int32_t>((uint64_t{1} << (s + 23)) / m);
                    // Each 6 QP steps halve the multiplier, with rounding. For m = 13107, QP 0
                    // gives 26214, QP 6 gives 13107 and QP 12 gives (13107 + 1) >> 1 = 6554. The
                    // first two cases need their own branch, since the rounding shift s - 2 would
                    // be negative. The 4x4 multiplier is doubled relative to the 8x8 one, which is
                    // why unquant_mf uses 23 instead of 24: quantiser times reciprocal stays near
                    // 2^24 for both.
                    j = s <= 1 ? m << (1 - s) : (m + (int64_t{1} << (s - 2))) >> (s - 1);
                }
                h->quant_mf[i][n * qp + k] = static_cast<uint16_t>(j);
                // A zero multiplier cannot be divided by below; its bias stays 0.
                if (!j) {
                    underflow = std::min(underflow, qp);
                    continue;
                }
                // The bias is deadzone * 1024 / j, rounded, and capped so that bias * j never
                // exceeds 32768. For j = 6554 and a dead zone of 21 it is min(24781 / 6554, 32768
                // / 6554) = min(3, 4) = 3.
                h->quant_bias[i][n * qp + k] =
                    static_cast<uint16_t>(std::min(((j >> 1) + deadzone[i] * 1024) / j, 32768 / j));
                // j is tested before narrowing, as the stored value has lost its high bits. With a
                // 4x4 luma list of all 4 and the other lists flat 16, QP 4 gives 32768 << 1 =
                // 65536, one too many, while QP 5 gives 58256; luma_bound is then 4 and the
                // minimum QP must be at least 5.
                if (j > 65535) {
                    if (i == 2 || i == 3)
                        chroma_bound = std::max(chroma_bound, qp);
                    else
                        luma_bound = std::max(luma_bound, qp);
                }
            }
        }
    }

    if (h->mb.b_lossless)
        return 0;
    const int qpmin = h->param.rc.i_qpmin, qpmax = h->param.rc.i_qpmax;
    if (qpmin <= luma_bound) {
        library_log(h, ZELK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                    luma_bound + 1);
        library_log(h, ZELK_LOG_ERROR, "but min QP is set to %d.\n", qpmin);
        return -1;
    }
    ZELK_CHECK(h->chroma_qp_table != nullptr);
    // The chroma lists are judged at the chroma QP that the minimum luma QP maps to, not at the
    // luma QP itself.
    if (h->chroma_qp_table[qpmin] <= chroma_bound) {
        library_log(h, ZELK_LOG_ERROR, "Quantization overflow.  Your CQM is incompatible with QP < %d,\n",
                    chroma_bound + 1);
        library_log(h, ZELK_LOG_ERROR, "but min chroma QP is implied to be %d.\n", h->chroma_qp_table[qpmin]);
        return -1;
    }
    if (underflow <= qpmax) {
        library_log(h, ZELK_LOG_ERROR, "Quantization underflow.  Your CQM is incompatible with QP > %d,\n",
                    underflow - 1);
        library_log(h, ZELK_LOG_ERROR, "but max QP is implied to be %d.\n", qpmax);
        return -1;
    }
    return 0;
}

int cqm_parse_list(zelk_encoder *h, const char *text, const char *name, uint8_t *dst, const uint8_t *defaults,
                   int count) {
    const char *p = strstr(text, name);
    if (!p) {
        memset(dst, 16, static_cast<size_t>(count));
        return 0;
    }
    p += strlen(name);
    // Accepts a U or V suffix on the chroma names. The search takes the first match, so if both
    // forms are present only the earlier one is read.
    if (*p == 'U' || *p == 'V')
        p++;
    // All six list names begin with INT, so this marks where the next list starts, or is null
    // after the last one.
    const char *next_list = strstr(p, "INT");

    int read = 0;
    for (; read < count; read++) {
        // Moving to a separator first steps over the name or the number just read; otherwise
        // strtol would read the same digits again.
        p = strpbrk(p, " \t\n,");
        if (p)
            p = strpbrk(p, "0123456789");
        if (!p)
            break;
        // Digits only: no sign, and a number too long for long reads as LONG_MAX.
        long value = strtol(p, nullptr, 10);
        // Zero selects the defaults only as the first value; later it fails the range check.
        if (read == 0 && value == 0) {
            memcpy(dst, defaults, static_cast<size_t>(count));
            return 0;
        }
        if (value < 1 || value > 255) {
            library_log(h, ZELK_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        dst[read] = static_cast<uint8_t>(value);
    }
    // If a list is too short, digits of the following name, such as the 4 in INTRA4X4, are read as
    // values; p then lies beyond next_list and gives the error away. The count is tested first
    // because p is null when the text ran out. dst may be partly overwritten on failure.
    if (read < count || (next_list && next_list < p)) {
        library_log(h, ZELK_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

int cqm_file_read(zelk_encoder *h, const char *path) {
    // Set before the file is opened, so it stays custom even when reading fails.
    h->param.i_cqm = ZELK_CQM_CUSTOM;
    char *text = read_whole_file(path);
    if (!text) {
        library_log(h, ZELK_LOG_ERROR, "can't open file '%s'\n", path);
        return -1;
    }
    // Comments are overwritten with spaces up to the line end, so names and digits inside them
    // cannot match. Newlines stay, as they separate values.
    for (char *p = text; (p = strchr(p, '#'));)
        while (*p && *p != '\n')
            *p++ = ' ';

    zelk_params *param = &h->param;
    struct {
        const char *name;
        uint8_t *dst;
        const uint8_t *defaults;
        int count;
    } lists[6] = {
        {"INTRA4X4_LUMA", param->cqm4iy, cqm_default_4x4_intra.data(), 16},
        {"INTRA4X4_CHROMA", param->cqm4ic, cqm_default_4x4_intra.data(), 16},
        {"INTER4X4_LUMA", param->cqm4py, cqm_default_4x4_inter.data(), 16},
        {"INTER4X4_CHROMA", param->cqm4pc, cqm_default_4x4_inter.data(), 16},
        {"INTRA8X8_LUMA", param->cqm8i, cqm_default_8x8_intra.data(), 64},
        {"INTER8X8_LUMA", param->cqm8p, cqm_default_8x8_inter.data(), 64},
    };
    bool failed = false;
    for (auto &l : lists)
        failed |= cqm_parse_list(h, text, l.name, l.dst, l.defaults, l.count) < 0;
    mem_free(text);
    return failed ? -1 : 0;
}

}  // namespace zelk
