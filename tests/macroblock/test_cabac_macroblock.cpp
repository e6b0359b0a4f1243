// Whole CABAC macroblocks: random decisions over random neighbours, written
// by the macroblock writer and read back by a decoder that derives every
// context increment from the neighbours as the standard describes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cabac_reference.h"
#include "common/common.h"
#include "macroblock/cabac_writer.h"
#include "macroblock/mvd.h"
#include "macroblock/syntax.h"

using namespace zelk;
using namespace zelk_test;

namespace {

// A macroblock as the standard sees it.
struct mb_model {
    bool avail = false;
    int kind = ZELK_MB_I4X4;  // our kinds
    int part = ZELK_PART_16X16;
    int sub[4] = {ZELK_PART_L0_8X8, ZELK_PART_L0_8X8, ZELK_PART_L0_8X8, ZELK_PART_L0_8X8};
    int cbp_luma = 0, cbp_chroma = 0;
    bool dc[3] = {};    // luma DC, U DC, V DC coded
    bool cbf[24] = {};  // 4x4 blocks in coding order, then U and V AC
    bool t8 = false;    // transform_size_8x8_flag
    int i4[16] = {};    // 4x4 intra modes (our numbering, DC variants included)
    int i16 = 0, cmode = 0;
    int ref[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};  // per quarter, -1 list unused
    int amvd[2][16][2] = {};                                // |mvd| per 4x4 block
    int mv[2][16][2] = {};
};

bool skip_kind(int k) { return k == ZELK_MB_P_SKIP || k == ZELK_MB_B_SKIP; }
bool intra_kind(int k) { return k < ZELK_MB_P_L0; }
int blk_x(int idx) { return (idx & 1) + (idx >> 2 & 1) * 2; }
int blk_y(int idx) { return (idx >> 1 & 1) + (idx >> 3) * 2; }
int blk_idx(int x, int y) { return (x & 1) + (y & 1) * 2 + (x >> 1) * 4 + (y >> 1) * 8; }

// List use of a partition (0, 1) or sub-partition of a model.
bool part_uses(const mb_model &m, int list, int part) {
    if (m.kind == ZELK_MB_P_L0)
        return list == 0;
    if (m.kind < ZELK_MB_B_L0_L0 || m.kind > ZELK_MB_B_BI_BI)
        return false;
    int pred = part == 0 ? (m.kind - 8) / 3 : (m.kind - 8) % 3;
    return list == 0 ? pred != 1 : pred != 0;
}
bool sub_uses(int sub, int list) {
    if (sub > ZELK_PART_BI_8X8)
        return false;
    return list == 0 ? sub < 4 || sub >= 8 : sub >= 4;
}

struct scene {
    mb_model cur, left, top;
    int slice;
    bool prev_avail;
    int prev_dqp;
    bool prev_cbp_nonzero;
    int ref_count[2];
    int last_qp, qp;
    int16_t levels[24][16];
    int16_t levels8x8[4][64];  // quarters coded with the 8x8 transform
    bool field;                // field macroblock (field contexts and the 8x8 field column)
    int16_t luma_dc[16], chroma_dc[2][4];
    uint8_t pcm[384];
    int mvd[2][16][2];  // expected mvds by partition's first block
    int pps_t8;
};

// ---- the standard's neighbour conditions ----

// Neighbour macroblock and block of 4x4 block (x, y) of the current macroblock, by direction.
const mb_model *nb_of(const scene &s, int x, int y, bool left_dir, int *nx, int *ny) {
    if (left_dir) {
        if (x > 0) {
            *nx = x - 1, *ny = y;
            return &s.cur;
        }
        *nx = 3, *ny = y;
        return &s.left;
    }
    if (y > 0) {
        *nx = x, *ny = y - 1;
        return &s.cur;
    }
    *nx = x, *ny = 3;
    return &s.top;
}

// coded_block_flag condition of a luma 4x4 / AC block neighbour.
int luma_cbf_cond(const scene &s, int idx, bool left_dir, bool ac) {
    int nx, ny;
    const mb_model *n = nb_of(s, blk_x(idx), blk_y(idx), left_dir, &nx, &ny);
    bool cur_intra = intra_kind(s.cur.kind);
    if (!n->avail)
        return cur_intra;
    if (n->kind == ZELK_MB_PCM)
        return 1;
    if (skip_kind(n->kind))
        return 0;
    int nidx = blk_idx(nx, ny);
    if (!(n->cbp_luma >> (nidx >> 2) & 1))
        return 0;
    (void)ac;
    return n->cbf[nidx];
}

int chroma_ac_cbf_cond(const scene &s, int plane, int b, bool left_dir) {
    int x = b & 1, y = b >> 1;
    const mb_model *n;
    int nb;
    if (left_dir) {
        n = x ? &s.cur : &s.left;
        nb = x ? b - 1 : b + 1;
    } else {
        n = y ? &s.cur : &s.top;
        nb = y ? b - 2 : b + 2;
    }
    if (!n->avail)
        return intra_kind(s.cur.kind);
    if (n->kind == ZELK_MB_PCM)
        return 1;
    if (skip_kind(n->kind) || n->cbp_chroma != 2)
        return 0;
    return n->cbf[16 + 4 * plane + nb];
}

int dc_cbf_cond(const scene &s, const mb_model &n, int which) {
    if (!n.avail)
        return intra_kind(s.cur.kind);
    if (n.kind == ZELK_MB_PCM)
        return 1;
    if (skip_kind(n.kind))
        return 0;
    if (which == 0 && n.kind != ZELK_MB_I16X16)
        return 0;
    if (which > 0 && n.cbp_chroma == 0)
        return 0;
    return n.dc[which];
}

// ---- writer state from the scene, by the record's conventions ----

struct mb_fixture {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder{}};
    std::vector<int8_t> types = std::vector<int8_t>(8, -1), chroma_modes = std::vector<int8_t>(8, 0);
    std::vector<int16_t> cbps = std::vector<int16_t>(8, 0);
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    zelk_sps sps{};
    zelk_pps pps{};
    mb_fixture() {
        quant_ops_init(h.get(), 0, &h->quant_ops);
        h->sps = &sps;
        h->pps = &pps;
        zelk_mb_state &mb = h->mb;
        mb.types = types.data();
        mb.chroma_modes = chroma_modes.data();
        mb.cbps = cbps.data();
        mb.i_mb_stride = 2;
        mb.p_fenc[0] = mb.fenc_buf;
        mb.p_fenc[1] = mb.fenc_buf + 256;
        mb.p_fenc[2] = mb.fenc_buf + 264;
    }
};

int stored_kind(int k) { return k == ZELK_MB_I8X8 ? ZELK_MB_I4X4 : k; }

int cbps_of(const mb_model &m) {
    if (m.kind == ZELK_MB_PCM)
        return 0x72f;
    if (skip_kind(m.kind))
        return 0;
    return m.cbp_luma | m.cbp_chroma << 4 | m.dc[0] << 8 | m.dc[1] << 9 | m.dc[2] << 10;
}

void fill_state(mb_fixture &f, const scene &s) {
    zelk_mb_state &mb = f.h->mb;
    zelk_mb_cache &c = mb.cache;
    memset(&c, 0, sizeof c);
    memset(c.nonzero_counts, 0x80, sizeof c.nonzero_counts);
    memset(c.intra_modes, -1, sizeof c.intra_modes);
    memset(c.refs, CACHE_REF_UNAVAILABLE, sizeof c.refs);
    f.h->sh.i_type = s.slice;
    f.h->sh.b_mbaff = 0;
    mb.b_interlaced = s.field;
    mb.i_mb_x = 1, mb.i_mb_y = 1, mb.i_mb_xy = 3;
    mb.i_left_xy = 2, mb.i_top_xy = 1, mb.i_prev_xy = s.prev_avail ? 2 : -1;
    mb.i_avail = (s.left.avail ? ZELK_MB_LEFT : 0) | (s.top.avail ? ZELK_MB_TOP : 0);
    mb.i_type_left = s.left.avail ? stored_kind(s.left.kind) : -1;
    mb.i_type_top = s.top.avail ? stored_kind(s.top.kind) : -1;
    for (const mb_model *n : {&s.left, &s.top}) {
        int xy = n == &s.left ? 2 : 1;
        f.types[xy] = n->avail ? (int8_t)stored_kind(n->kind) : -1;
        f.cbps[xy] = (int16_t)(n->avail ? cbps_of(*n) : 0);
        f.chroma_modes[xy] =
            (int8_t)(n->avail && intra_kind(n->kind) && n->kind != ZELK_MB_PCM ? chroma_mode_coded(n->cmode) : 0);
    }
    c.i_neighbours_8x8dct = (s.left.avail && s.left.t8) + (s.top.avail && s.top.t8);
    c.i_cbp_left = s.left.avail ? cbps_of(s.left) : -1;
    c.i_cbp_top = s.top.avail ? cbps_of(s.top) : -1;
    if (s.prev_avail)
        f.cbps[2] = (int16_t)(s.prev_cbp_nonzero ? 1 : 0);
    mb.i_last_dqp = s.prev_dqp;
    mb.i_last_qp = s.last_qp;
    mb.i_qp = s.qp;
    f.cbps[3] = (int16_t)cbps_of(s.cur);

    // Block entries of a model's 4x4 block at cache position p.
    auto put_block = [&](const mb_model &m, int idx, int p, bool is_cur) {
        if (!m.avail)
            return;
        int q = idx >> 2;
        c.nonzero_counts[p] = skip_kind(m.kind) ? 0 : m.kind == ZELK_MB_PCM ? 1
                              : (m.cbp_luma >> q & 1) && m.cbf[idx] ? (uint8_t)(1 + idx % 16) : 0;
        c.intra_modes[p] = (int8_t)(m.kind == ZELK_MB_I4X4 || m.kind == ZELK_MB_I8X8 ? m.i4[idx] : 2);
        for (int l = 0; l < 2; l++) {
            int r = intra_kind(m.kind) ? -1 : m.ref[l][q];
            c.refs[l][p] = (int8_t)r;
            if (r >= 0) {
                c.mvs[l][p][0] = (int16_t)m.mv[l][idx][0];
                c.mvs[l][p][1] = (int16_t)m.mv[l][idx][1];
            }
            if (!is_cur) {
                c.mvds[l][p][0] = (uint8_t)std::min(m.amvd[l][idx][0], 33);
                c.mvds[l][p][1] = (uint8_t)std::min(m.amvd[l][idx][1], 33);
            }
        }
        c.skip_direct[p] = (int8_t)(skip_kind(m.kind) || m.kind == ZELK_MB_B_DIRECT ||
                                    (m.kind == ZELK_MB_B_8X8 && m.sub[q] == ZELK_PART_DIRECT_8X8));
    };
    for (int idx = 0; idx < 16; idx++)
        put_block(s.cur, idx, block_cache_index[idx], true);
    for (int y = 0; y < 4; y++)
        put_block(s.left, blk_idx(3, y), 11 + 8 * y, false);
    for (int x = 0; x < 4; x++)
        put_block(s.top, blk_idx(x, 3), 4 + x, false);
    // Chroma AC counts and the DC flags.
    for (int plane = 0; plane < 2; plane++) {
        int base = plane ? 33 : 9;
        for (int b = 0; b < 4; b++)
            c.nonzero_counts[base + (b & 1) + 8 * (b >> 1)] =
                s.cur.cbp_chroma == 2 && s.cur.cbf[16 + 4 * plane + b] ? 3 : 0;
        for (const mb_model *n : {&s.left, &s.top}) {
            if (!n->avail)
                continue;
            for (int k = 0; k < 2; k++) {
                int b = n == &s.left ? 1 + 2 * k : 2 + k;
                int p = n == &s.left ? base - 1 + 8 * k : base - 8 + k;
                c.nonzero_counts[p] = skip_kind(n->kind) ? 0 : n->kind == ZELK_MB_PCM ? 1
                                      : n->cbp_chroma == 2 && n->cbf[16 + 4 * plane + b] ? 2 : 0;
            }
        }
    }
    c.nonzero_counts[CACHE_POS_LUMA_DC] = s.cur.dc[0];
    c.nonzero_counts[CACHE_POS_U_DC] = s.cur.dc[1];
    c.nonzero_counts[CACHE_POS_V_DC] = s.cur.dc[2];

    mb.i_type = s.cur.kind;
    mb.i_partition = s.cur.part;
    for (int q = 0; q < 4; q++)
        mb.i_sub_partition[q] = (uint8_t)s.cur.sub[q];
    mb.b_transform_8x8 = s.cur.t8;
    mb.i_cbp_luma = s.cur.cbp_luma;
    mb.i_cbp_chroma = s.cur.cbp_chroma;
    mb.i_intra16x16_pred_mode = s.cur.i16;
    mb.i_chroma_pred_mode = s.cur.cmode;
    mb.i_ref_count[0] = s.ref_count[0];
    mb.i_ref_count[1] = s.ref_count[1];
    for (int i = 0; i < 24; i++)
        memcpy(f.h->coefs.block4x4[i], s.levels[i], sizeof s.levels[i]);
    memcpy(f.h->coefs.luma8x8, s.levels8x8, sizeof s.levels8x8);
    memcpy(f.h->coefs.luma_dc, s.luma_dc, sizeof s.luma_dc);
    memcpy(f.h->coefs.chroma_dc, s.chroma_dc, sizeof s.chroma_dc);
    memcpy(mb.fenc_buf, s.pcm, 384);
}

// ---- random scenes ----

void random_levels(std::mt19937 &rng, int16_t *lv, int n) {
    for (int i = 0; i < n; i++)
        lv[i] = 0;
    int count = 1 + rng() % n;
    for (int k = 0; k < count; k++) {
        int mag = rng() % 3 ? 1 + rng() % 3 : 1 + rng() % 500;
        lv[rng() % n] = (int16_t)(rng() & 1 ? -mag : mag);
    }
    bool any = false;
    for (int i = 0; i < n; i++)
        any |= lv[i] != 0;
    if (!any)
        lv[0] = 1;
}

mb_model random_model(std::mt19937 &rng, int slice, bool allow_skip, int ref_count[2]) {
    mb_model m;
    m.avail = true;
    static const int i_kinds[] = {ZELK_MB_I4X4, ZELK_MB_I8X8, ZELK_MB_I16X16, ZELK_MB_PCM};
    static const int b_kinds[] = {ZELK_MB_B_DIRECT, ZELK_MB_B_L0_L0, ZELK_MB_B_L0_L1, ZELK_MB_B_L0_BI,
                                  ZELK_MB_B_L1_L0, ZELK_MB_B_L1_L1, ZELK_MB_B_L1_BI, ZELK_MB_B_BI_L0,
                                  ZELK_MB_B_BI_L1, ZELK_MB_B_BI_BI, ZELK_MB_B_8X8};
    int r = rng() % 10;
    if (slice == ZELK_SLICE_I || r < 2) {
        m.kind = i_kinds[rng() % 4];
    } else if (slice == ZELK_SLICE_P) {
        m.kind = allow_skip && r == 2 ? ZELK_MB_P_SKIP : rng() % 3 ? ZELK_MB_P_L0 : ZELK_MB_P_8X8;
    } else {
        m.kind = allow_skip && r == 2 ? ZELK_MB_B_SKIP : b_kinds[rng() % 11];
    }
    if (m.kind == ZELK_MB_P_L0 || (m.kind >= ZELK_MB_B_L0_L0 && m.kind <= ZELK_MB_B_BI_BI)) {
        static const int parts[] = {ZELK_PART_16X16, ZELK_PART_16X8, ZELK_PART_8X16};
        m.part = parts[rng() % 3];
        // Only the uniform B kinds have a 16x16 shape.
        if (m.part == ZELK_PART_16X16 && m.kind != ZELK_MB_P_L0 && m.kind != ZELK_MB_B_L0_L0 &&
            m.kind != ZELK_MB_B_L1_L1 && m.kind != ZELK_MB_B_BI_BI)
            m.part = ZELK_PART_16X8;
    } else if (m.kind == ZELK_MB_P_8X8 || m.kind == ZELK_MB_B_8X8) {
        m.part = ZELK_PART_8X8;
        static const int b_subs[] = {ZELK_PART_DIRECT_8X8, ZELK_PART_L0_8X8, ZELK_PART_L1_8X8, ZELK_PART_BI_8X8};
        for (int q = 0; q < 4; q++)
            m.sub[q] = m.kind == ZELK_MB_P_8X8 ? (int)(rng() % 4) : b_subs[rng() % 4];
    }
    bool pcm = m.kind == ZELK_MB_PCM, skip = skip_kind(m.kind);
    if (!pcm && !skip) {
        m.cbp_luma = m.kind == ZELK_MB_I16X16 ? (rng() & 1 ? 15 : 0) : (int)(rng() % 16);
        m.cbp_chroma = rng() % 3;
        for (bool &b : m.cbf)
            b = rng() & 1;
        m.dc[0] = m.kind == ZELK_MB_I16X16 && (rng() & 1);
        m.dc[1] = m.cbp_chroma && (rng() & 1);
        m.dc[2] = m.cbp_chroma && (rng() & 1);
        if (m.cbp_chroma && !m.dc[1] && !m.dc[2] && m.cbp_chroma == 1)
            m.dc[1] = true;
    }
    for (int &v : m.i4)
        v = rng() % 12;
    if (m.kind == ZELK_MB_I8X8)
        for (int q = 0; q < 4; q++)
            for (int k = 1; k < 4; k++)
                m.i4[4 * q + k] = m.i4[4 * q];
    m.i16 = rng() % 7;  // DC variants included
    m.cmode = rng() % 7;
    for (int l = 0; l < 2; l++)
        for (int q = 0; q < 4; q++) {
            bool used;
            if (m.kind == ZELK_MB_P_8X8 || m.kind == ZELK_MB_B_8X8)
                used = sub_uses(m.sub[q], l);
            else if (m.part == ZELK_PART_16X8)
                used = part_uses(m, l, q >= 2);
            else if (m.part == ZELK_PART_8X16)
                used = part_uses(m, l, q & 1);
            else
                used = part_uses(m, l, 0);
            if (m.kind == ZELK_MB_P_SKIP)
                used = l == 0;
            if (m.kind == ZELK_MB_B_SKIP || m.kind == ZELK_MB_B_DIRECT ||
                (m.kind == ZELK_MB_B_8X8 && m.sub[q] == ZELK_PART_DIRECT_8X8))
                used = true;  // direct: some reference, no mvd
            m.ref[l][q] = used ? (int)(rng() % ref_count[l]) : -1;
        }
    // Partition-uniform references.
    if (m.part == ZELK_PART_16X16)
        for (int l = 0; l < 2; l++)
            for (int q = 1; q < 4; q++)
                m.ref[l][q] = m.ref[l][0];
    if (m.part == ZELK_PART_16X8)
        for (int l = 0; l < 2; l++)
            m.ref[l][1] = m.ref[l][0], m.ref[l][3] = m.ref[l][2];
    if (m.part == ZELK_PART_8X16)
        for (int l = 0; l < 2; l++)
            m.ref[l][2] = m.ref[l][0], m.ref[l][3] = m.ref[l][1];
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 16; i++) {
            bool direct = skip || m.kind == ZELK_MB_B_DIRECT || (m.kind == ZELK_MB_B_8X8 && m.sub[i >> 2] == ZELK_PART_DIRECT_8X8);
            bool has = m.ref[l][i >> 2] >= 0 && !intra_kind(m.kind);
            for (int c = 0; c < 2; c++) {
                int v = rng() % 4 ? (int)(rng() % 20) - 10 : (int)(rng() % 2000) - 1000;
                m.mv[l][i][c] = has ? v : 0;
                m.amvd[l][i][c] = has && !direct ? (rng() % 3 ? (int)(rng() % 12) : (int)(rng() % 100)) : 0;
            }
        }
    // Vectors uniform over each partition of the current macroblock.
    auto spread = [&](int from, int w, int hgt) {
        for (int l = 0; l < 2; l++)
            for (int y = 0; y < hgt; y++)
                for (int x = 0; x < w; x++) {
                    int i = blk_idx(blk_x(from) + x, blk_y(from) + y);
                    m.mv[l][i][0] = m.mv[l][from][0];
                    m.mv[l][i][1] = m.mv[l][from][1];
                }
    };
    if (m.part == ZELK_PART_16X16)
        spread(0, 4, 4);
    else if (m.part == ZELK_PART_16X8)
        spread(0, 4, 2), spread(8, 4, 2);
    else if (m.part == ZELK_PART_8X16)
        spread(0, 2, 4), spread(4, 2, 4);
    else if (m.kind == ZELK_MB_P_8X8 || m.kind == ZELK_MB_B_8X8)
        for (int q = 0; q < 4; q++) {
            int sub = m.sub[q];
            if (sub == ZELK_PART_DIRECT_8X8 || (sub & 3) == 3)
                spread(4 * q, 2, 2);
            else if ((sub & 3) == 1)
                spread(4 * q, 2, 1), spread(4 * q + 2, 2, 1);
            else if ((sub & 3) == 2)
                spread(4 * q, 1, 2), spread(4 * q + 1, 1, 2);
        }
    return m;
}


// ---- the reading side: contexts from the scene, as the standard derives them ----

int fold4(int m) { return m >= 9 ? 2 : m; }

struct mb_reader {
    ref_decoder &d;
    bit_reader &in;
    const scene &s;
    mb_model got;              // what was read
    int amvd[2][16][2] = {};   // |mvd| of the current macroblock's blocks read so far
    int ref_read[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
    int *blocks_8x8 = nullptr;  // 8x8 blocks read, by frame and field

    int dec(int ctx) { return d.decision(ctx); }

    // Intra part of mb_type: returns the kind; I16x16 fields into got.
    int intra_part(int c0, int c1, int c2, int c3, int c4, int c5) {
        if (!dec(c0))
            return ZELK_MB_I4X4;
        if (d.terminate())
            return ZELK_MB_PCM;
        got.cbp_luma = dec(c1) ? 15 : 0;
        got.cbp_chroma = dec(c2) ? (dec(c3) ? 2 : 1) : 0;
        got.i16 = dec(c4) << 1;
        got.i16 |= dec(c5);
        return ZELK_MB_I16X16;
    }

    int b_type() {
        // Table 9-37 bin strings after the first bin, with our kinds and shapes.
        struct entry {
            const char *bins;
            int kind, part;
        };
        static const entry table[] = {
            {"00", ZELK_MB_B_L0_L0, ZELK_PART_16X16},     {"01", ZELK_MB_B_L1_L1, ZELK_PART_16X16},
            {"10000", ZELK_MB_B_BI_BI, ZELK_PART_16X16},  {"10001", ZELK_MB_B_L0_L0, ZELK_PART_16X8},
            {"10010", ZELK_MB_B_L0_L0, ZELK_PART_8X16},   {"10011", ZELK_MB_B_L1_L1, ZELK_PART_16X8},
            {"10100", ZELK_MB_B_L1_L1, ZELK_PART_8X16},   {"10101", ZELK_MB_B_L0_L1, ZELK_PART_16X8},
            {"10110", ZELK_MB_B_L0_L1, ZELK_PART_8X16},   {"10111", ZELK_MB_B_L1_L0, ZELK_PART_16X8},
            {"11110", ZELK_MB_B_L1_L0, ZELK_PART_8X16},   {"110000", ZELK_MB_B_L0_BI, ZELK_PART_16X8},
            {"110001", ZELK_MB_B_L0_BI, ZELK_PART_8X16},  {"110010", ZELK_MB_B_L1_BI, ZELK_PART_16X8},
            {"110011", ZELK_MB_B_L1_BI, ZELK_PART_8X16},  {"110100", ZELK_MB_B_BI_L0, ZELK_PART_16X8},
            {"110101", ZELK_MB_B_BI_L0, ZELK_PART_8X16},  {"110110", ZELK_MB_B_BI_L1, ZELK_PART_16X8},
            {"110111", ZELK_MB_B_BI_L1, ZELK_PART_8X16},  {"111000", ZELK_MB_B_BI_BI, ZELK_PART_16X8},
            {"111001", ZELK_MB_B_BI_BI, ZELK_PART_8X16},  {"11111", ZELK_MB_B_8X8, ZELK_PART_8X8},
            {"11101", -1, 0},  // intra prefix
        };
        std::string bins;
        for (int i = 0; i < 8; i++) {
            int ctx = i == 0 ? 30 : i == 1 ? (bins[0] == '1' ? 31 : 32) : 32;
            bins += (char)('0' + dec(ctx));
            for (const entry &e : table)
                if (bins == e.bins) {
                    got.part = e.part;
                    return e.kind;
                }
        }
        ADD_FAILURE() << "no B mb_type for " << bins;
        return -2;
    }

    int cbp_cond_luma(const mb_model &n, int q) {
        if (!n.avail || n.kind == ZELK_MB_PCM)
            return 0;
        if (!skip_kind(n.kind) && (n.cbp_luma >> q & 1))
            return 0;
        return 1;
    }
    int cbp_cond_chroma(const mb_model &n, int bin) {
        if (!n.avail || skip_kind(n.kind))
            return 0;
        if (n.kind == ZELK_MB_PCM)
            return 1;
        return bin == 0 ? n.cbp_chroma != 0 : n.cbp_chroma == 2;
    }

    // Neighbour partition condition of ref_idx (refIdx > 0) and |mvd| of block idx.
    const mb_model *nb_block(int idx, bool left_dir, int *nidx) {
        int nx, ny;
        const mb_model *n = nb_of(s, blk_x(idx), blk_y(idx), left_dir, &nx, &ny);
        *nidx = blk_idx(nx, ny);
        return n;
    }
    bool direct_block(const mb_model &n, int idx) {
        return skip_kind(n.kind) || n.kind == ZELK_MB_B_DIRECT ||
               (n.kind == ZELK_MB_B_8X8 && n.sub[idx >> 2] == ZELK_PART_DIRECT_8X8);
    }
    int ref_cond(int list, int idx, bool left_dir) {
        int ni;
        const mb_model *n = nb_block(idx, left_dir, &ni);
        if (!n->avail || intra_kind(n->kind) || direct_block(*n, ni))
            return 0;
        int r = n == &s.cur ? ref_read[list][ni >> 2] : n->ref[list][ni >> 2];
        return r > 0;
    }
    int amvd_of(int list, int idx, bool left_dir, int comp) {
        int ni;
        const mb_model *n = nb_block(idx, left_dir, &ni);
        if (!n->avail || intra_kind(n->kind) || direct_block(*n, ni))
            return 0;
        if (n == &s.cur)
            return amvd[list][ni][comp];
        return n->ref[list][ni >> 2] >= 0 ? n->amvd[list][ni][comp] : 0;
    }

    void ref(int list, int q) {
        int idx = 4 * q;
        int inc = ref_cond(list, idx, true) + 2 * ref_cond(list, idx, false);
        int v = 0;
        while (dec(54 + (v == 0 ? inc : v == 1 ? 4 : 5)))
            v++;
        got.ref[list][q] = v;
        ref_read[list][q] = v;
    }
    void refs_of_partition(int list, int first_q, const std::vector<int> &qs) {
        ref(list, first_q);
        for (int q : qs)
            ref_read[list][q] = ref_read[list][first_q];
    }

    void mvd(int list, int idx, int w, int hgt) {
        int v[2];
        for (int c = 0; c < 2; c++) {
            int base = c ? 47 : 40;
            int sum = amvd_of(list, idx, true, c) + amvd_of(list, idx, false, c);
            int inc = sum < 3 ? 0 : sum > 32 ? 2 : 1;
            int m = 0;
            if (dec(base + inc)) {
                static const int prefix_inc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
                m = 1;
                while (m < 9 && dec(base + prefix_inc[m]))
                    m++;
                if (m == 9)
                    m += d.uegk_suffix(3);
                if (d.bypass())
                    m = -m;
            }
            v[c] = m;
        }
        EXPECT_EQ(v[0], s.mvd[list][idx][0]) << "mvd x, list " << list << " block " << idx;
        EXPECT_EQ(v[1], s.mvd[list][idx][1]) << "mvd y, list " << list << " block " << idx;
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++) {
                int i = blk_idx(blk_x(idx) + x, blk_y(idx) + y);
                amvd[list][i][0] = std::abs(v[0]);
                amvd[list][i][1] = std::abs(v[1]);
            }
    }

    // residual_block_cabac without the coded_block_flag; 8x8 blocks take Table 9-43's
    // increments (significance by frame or field column, last shared).
    std::vector<int> block(int cat) {
        static const int size[6] = {16, 15, 16, 4, 15, 64};
        static const int sig[2][6] = {{105, 120, 134, 149, 152, 402}, {277, 292, 306, 321, 324, 436}};
        static const int last_ctx[2][6] = {{166, 181, 195, 210, 213, 417}, {338, 353, 367, 382, 385, 451}};
        static const int lvl[6] = {227, 237, 247, 257, 266, 426};
        int n = size[cat], fld = s.field;
        std::vector<int> coeff(n, 0);
        std::vector<bool> sg(n, false);
        int last = n - 1;
        for (int i = 0; i < n - 1; i++) {
            int sig_inc = cat == 5 ? h264::cabac_significant_8x8_inc[fld][i] : cat == 3 ? std::min(i, 2) : i;
            int last_inc = cat == 5 ? h264::cabac_last_8x8_inc[i] : cat == 3 ? std::min(i, 2) : i;
            if (dec(sig[fld][cat] + sig_inc)) {
                sg[i] = true;
                if (dec(last_ctx[fld][cat] + last_inc)) {
                    last = i;
                    break;
                }
            }
        }
        sg[last] = true;
        int eq1 = 0, gt1 = 0;
        for (int i = last; i >= 0; i--) {
            if (!sg[i])
                continue;
            int v = 0;
            if (dec(lvl[cat] + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
                int rest = lvl[cat] + 5 + std::min(4 - (cat == 3), gt1);
                v = 1;
                while (v < 14 && dec(rest))
                    v++;
                if (v == 14)
                    v += d.uegk_suffix(0);
            }
            coeff[i] = d.bypass() ? -(v + 1) : v + 1;
            (v ? gt1 : eq1)++;
        }
        if (cat == 5)
            blocks_8x8[fld]++;
        return coeff;
    }
    void expect_block(int cat, const int16_t *want, const char *what, int index) {
        std::vector<int> c = block(cat);
        for (size_t i = 0; i < c.size(); i++)
            ASSERT_EQ(c[i], want[i]) << what << " " << index << " coefficient " << i;
    }

    void read(int pps_t8) {
        const mb_model &c = s.cur;
        int kind;
        if (s.slice == ZELK_SLICE_I) {
            auto cond = [](const mb_model &n) {
                return n.avail && n.kind != ZELK_MB_I4X4 && n.kind != ZELK_MB_I8X8;
            };
            kind = intra_part(3 + cond(s.left) + cond(s.top), 6, 7, 8, 9, 10);
        } else if (s.slice == ZELK_SLICE_P) {
            if (!dec(14)) {
                if (!dec(15)) {
                    kind = dec(16) ? ZELK_MB_P_8X8 : ZELK_MB_P_L0;
                    got.part = kind == ZELK_MB_P_8X8 ? ZELK_PART_8X8 : ZELK_PART_16X16;
                } else {
                    kind = ZELK_MB_P_L0;
                    got.part = dec(17) ? ZELK_PART_16X8 : ZELK_PART_8X16;
                }
            } else {
                kind = intra_part(17, 18, 19, 19, 20, 20);
            }
        } else {
            auto cond = [](const mb_model &n) {
                return n.avail && n.kind != ZELK_MB_B_SKIP && n.kind != ZELK_MB_B_DIRECT;
            };
            if (!dec(27 + cond(s.left) + cond(s.top))) {
                kind = ZELK_MB_B_DIRECT;
            } else {
                kind = b_type();
                if (kind == -1)
                    kind = intra_part(32, 33, 34, 34, 35, 35);
            }
        }
        int want_kind = c.kind == ZELK_MB_I8X8 ? ZELK_MB_I4X4 : c.kind;
        ASSERT_EQ(kind, want_kind);
        if (kind == ZELK_MB_PCM) {
            for (; in.pos & 7; in.pos++)
                ASSERT_EQ(in.bit(in.pos), 0) << "PCM alignment bit";
            // Luma rows, then the U rows and the V rows of the side-by-side chroma block.
            for (int i = 0; i < 384; i++) {
                int at = i < 256 ? i : i < 320 ? 256 + (i - 256) / 8 * 16 + (i - 256) % 8
                                               : 264 + (i - 320) / 8 * 16 + (i - 320) % 8;
                ASSERT_EQ(in.read_bits(8), s.pcm[at]) << "PCM sample " << i;
            }
            d.init_engine();
            return;
        }
        if (kind == ZELK_MB_I16X16) {
            EXPECT_EQ(got.cbp_luma, c.cbp_luma);
            EXPECT_EQ(got.cbp_chroma, c.cbp_chroma);
            EXPECT_EQ(got.i16, intra16x16_mode_coded(c.i16));
        }
        if (kind == ZELK_MB_P_L0 || (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_8X8)) {
            EXPECT_EQ(got.part, c.part);
        }

        if (kind == ZELK_MB_I4X4) {
            bool t8 = false;
            if (pps_t8) {
                auto cond = [](const mb_model &n) { return n.avail && n.t8; };
                t8 = dec(399 + cond(s.left) + cond(s.top));
                EXPECT_EQ(t8, c.kind == ZELK_MB_I8X8);
            }
            for (int i = 0; i < 16; i += t8 ? 4 : 1) {
                int modes[2];
                bool dc_pred = false;
                for (int dir = 0; dir < 2; dir++) {
                    int ni;
                    const mb_model *n = nb_block(i, dir == 0, &ni);
                    if (!n->avail)
                        dc_pred = true;
                    else if (n->kind != ZELK_MB_I4X4 && n->kind != ZELK_MB_I8X8)
                        modes[dir] = 2;
                    else
                        modes[dir] = fold4(n->i4[ni]);
                }
                int pred = dc_pred ? 2 : std::min(modes[0], modes[1]);
                int mode;
                if (dec(68)) {
                    mode = pred;
                } else {
                    int r = dec(69);
                    r |= dec(69) << 1;
                    r |= dec(69) << 2;
                    mode = r < pred ? r : r + 1;
                }
                EXPECT_EQ(mode, fold4(c.i4[i])) << "block " << i << " pred " << pred << " dc " << dc_pred << " left kind "
                                                 << s.left.kind << " avail " << s.left.avail << " top kind " << s.top.kind
                                                 << " avail " << s.top.avail << " cur modes " << c.i4[0] << c.i4[4] << c.i4[8];
            }
        }
        if (intra_kind(kind)) {
            auto cond = [](const mb_model &n) {
                return n.avail && intra_kind(n.kind) && n.kind != ZELK_MB_PCM && chroma_mode_coded(n.cmode) != 0;
            };
            int cm = 0;
            if (dec(64 + cond(s.left) + cond(s.top))) {
                cm = 1;
                if (dec(67))
                    cm = dec(67) ? 3 : 2;
            }
            EXPECT_EQ(cm, chroma_mode_coded(c.cmode));
        } else if (kind == ZELK_MB_P_8X8 || kind == ZELK_MB_B_8X8) {
            int subs[4];
            for (int q = 0; q < 4; q++) {
                if (kind == ZELK_MB_P_8X8) {
                    if (dec(21))
                        subs[q] = ZELK_PART_L0_8X8;
                    else if (!dec(22))
                        subs[q] = ZELK_PART_L0_8X4;
                    else
                        subs[q] = dec(23) ? ZELK_PART_L0_4X8 : ZELK_PART_L0_4X4;
                } else {
                    if (!dec(36))
                        subs[q] = ZELK_PART_DIRECT_8X8;
                    else if (dec(37)) {
                        EXPECT_EQ(dec(38), 0);
                        EXPECT_EQ(dec(39), 0);
                        EXPECT_EQ(dec(39), 0);
                        subs[q] = ZELK_PART_BI_8X8;
                    } else {
                        subs[q] = dec(39) ? ZELK_PART_L1_8X8 : ZELK_PART_L0_8X8;
                    }
                }
                ASSERT_EQ(subs[q], c.sub[q]) << "quarter " << q;
            }
            int lists = s.slice == ZELK_SLICE_B ? 2 : 1;
            for (int l = 0; l < lists; l++)
                for (int q = 0; q < 4; q++)
                    if (sub_uses(subs[q], l)) {
                        if (s.ref_count[l] > 1) {
                            ref(l, q);
                            EXPECT_EQ(got.ref[l][q], c.ref[l][q]);
                        } else {
                            ref_read[l][q] = 0;
                        }
                    }
            for (int l = 0; l < lists; l++)
                for (int q = 0; q < 4; q++) {
                    int sub = subs[q];
                    if (!sub_uses(sub, l))
                        continue;
                    if ((sub & 3) == 3)
                        mvd(l, 4 * q, 2, 2);
                    else if ((sub & 3) == 1)
                        mvd(l, 4 * q, 2, 1), mvd(l, 4 * q + 2, 2, 1);
                    else if ((sub & 3) == 2)
                        mvd(l, 4 * q, 1, 2), mvd(l, 4 * q + 1, 1, 2);
                    else
                        for (int k = 0; k < 4; k++)
                            mvd(l, 4 * q + k, 1, 1);
                }
        } else if (kind != ZELK_MB_B_DIRECT) {
            int lists = s.slice == ZELK_SLICE_B ? 2 : 1;
            int parts = c.part == ZELK_PART_16X16 ? 1 : 2;
            std::vector<std::vector<int>> quarters =
                c.part == ZELK_PART_16X16   ? std::vector<std::vector<int>>{{0, 1, 2, 3}}
                : c.part == ZELK_PART_16X8 ? std::vector<std::vector<int>>{{0, 1}, {2, 3}}
                                           : std::vector<std::vector<int>>{{0, 2}, {1, 3}};
            for (int l = 0; l < lists; l++)
                for (int p = 0; p < parts; p++)
                    if (part_uses(c, l, p)) {
                        if (s.ref_count[l] > 1) {
                            refs_of_partition(l, quarters[p][0], quarters[p]);
                            EXPECT_EQ(got.ref[l][quarters[p][0]], c.ref[l][quarters[p][0]]);
                        } else {
                            for (int q : quarters[p])
                                ref_read[l][q] = 0;
                        }
                    }
            int w = c.part == ZELK_PART_8X16 ? 2 : 4, hgt = c.part == ZELK_PART_16X8 ? 2 : 4;
            for (int l = 0; l < lists; l++)
                for (int p = 0; p < parts; p++)
                    if (part_uses(c, l, p))
                        mvd(l, p == 0 ? 0 : c.part == ZELK_PART_16X8 ? 8 : 4, w, hgt);
        }

        int cbp_luma = c.cbp_luma, cbp_chroma = c.cbp_chroma;
        if (kind != ZELK_MB_I16X16) {
            int bits[4];
            for (int q = 0; q < 4; q++) {
                int qa, qb;
                const mb_model *na, *nb;
                // Quarter neighbours: left of q, top of q.
                if (q & 1) {
                    na = &s.cur, qa = q - 1;
                } else {
                    na = &s.left, qa = q + 1;
                }
                if (q & 2) {
                    nb = &s.cur, qb = q - 2;
                } else {
                    nb = &s.top, qb = q + 2;
                }
                int a = na == &s.cur ? !bits[qa] : cbp_cond_luma(*na, qa);
                int b = nb == &s.cur ? !bits[qb] : cbp_cond_luma(*nb, qb);
                bits[q] = dec(73 + a + 2 * b);
            }
            int got_luma = bits[0] | bits[1] << 1 | bits[2] << 2 | bits[3] << 3;
            int got_chroma = 0;
            if (dec(77 + cbp_cond_chroma(s.left, 0) + 2 * cbp_cond_chroma(s.top, 0)))
                got_chroma = dec(81 + cbp_cond_chroma(s.left, 1) + 2 * cbp_cond_chroma(s.top, 1)) ? 2 : 1;
            EXPECT_EQ(got_luma, cbp_luma);
            EXPECT_EQ(got_chroma, cbp_chroma);
            bool allowed = kind == ZELK_MB_P_L0 || kind == ZELK_MB_B_DIRECT || kind == ZELK_MB_B_8X8 ||
                           (kind >= ZELK_MB_B_L0_L0 && kind <= ZELK_MB_B_BI_BI) ||
                           (kind == ZELK_MB_P_8X8 && std::all_of(c.sub, c.sub + 4, [](int v) {
                                return v == ZELK_PART_L0_8X8;
                            }));
            if (!intra_kind(kind) && pps_t8 && allowed && cbp_luma) {
                auto cond = [](const mb_model &n) { return n.avail && n.t8; };
                got.t8 = dec(399 + cond(s.left) + cond(s.top));
                EXPECT_EQ(got.t8, c.t8);
            }
        }
        if (!cbp_luma && !cbp_chroma && kind != ZELK_MB_I16X16)
            return;
        int inc = s.prev_avail && s.prev_cbp_nonzero && s.prev_dqp != 0;
        int k = 0;
        while (dec(60 + (k == 0 ? inc : k == 1 ? 2 : 3)))
            k++;
        int dqp = k & 1 ? (k + 1) / 2 : -(k / 2);
        int want = s.qp - s.last_qp;
        if (kind == ZELK_MB_I16X16 && !cbps_of(c))
            want = 0;
        want = ((want + 26) % 52 + 52) % 52 - 26;
        EXPECT_EQ(dqp, want);

        bool intra = intra_kind(kind);
        if (kind == ZELK_MB_I16X16) {
            int f = dec(85 + dc_cbf_cond(s, s.left, 0) + 2 * dc_cbf_cond(s, s.top, 0));
            ASSERT_EQ(f, c.dc[0]);
            if (f)
                expect_block(0, s.luma_dc, "luma DC", 0);
            if (cbp_luma)
                for (int i = 0; i < 16; i++) {
                    int g = dec(89 + luma_cbf_cond(s, i, true, true) + 2 * luma_cbf_cond(s, i, false, true));
                    ASSERT_EQ(g, c.cbf[i]) << "AC block " << i;
                    if (g)
                        expect_block(1, s.levels[i] + 1, "AC block", i);
                }
        } else {
            for (int q = 0; q < 4; q++)
                if ((cbp_luma >> q & 1) && c.t8)
                    expect_block(5, s.levels8x8[q], "8x8 block", q);
                else if (cbp_luma >> q & 1)
                    for (int i = 4 * q; i < 4 * q + 4; i++) {
                        int g = dec(93 + luma_cbf_cond(s, i, true, false) + 2 * luma_cbf_cond(s, i, false, false));
                        ASSERT_EQ(g, c.cbf[i]) << "block " << i;
                        if (g)
                            expect_block(2, s.levels[i], "block", i);
                    }
        }
        (void)intra;
        if (!cbp_chroma)
            return;
        for (int plane = 0; plane < 2; plane++) {
            int g = dec(97 + dc_cbf_cond(s, s.left, 1 + plane) + 2 * dc_cbf_cond(s, s.top, 1 + plane));
            ASSERT_EQ(g, c.dc[1 + plane]);
            if (g)
                expect_block(3, s.chroma_dc[plane], "chroma DC", plane);
        }
        if (cbp_chroma != 2)
            return;
        for (int plane = 0; plane < 2; plane++)
            for (int b = 0; b < 4; b++) {
                int g = dec(101 + chroma_ac_cbf_cond(s, plane, b, true) + 2 * chroma_ac_cbf_cond(s, plane, b, false));
                ASSERT_EQ(g, c.cbf[16 + 4 * plane + b]) << "chroma AC " << plane << " " << b;
                if (g)
                    expect_block(4, s.levels[16 + 4 * plane + b] + 1, "chroma AC", b);
            }
    }
};

scene random_scene(std::mt19937 &rng, int slice) {
    scene s;
    s.slice = slice;
    s.ref_count[0] = slice == ZELK_SLICE_I ? 1 : 1 + rng() % 4;
    s.ref_count[1] = slice == ZELK_SLICE_B ? 1 + rng() % 3 : 1;
    s.cur = random_model(rng, slice, false, s.ref_count);
    s.field = rng() & 1;
    for (int q = 0; q < 4; q++) {
        random_levels(rng, s.levels8x8[q], 64);
        if (rng() % 4 == 0)
            s.levels8x8[q][63] = (int16_t)(rng() & 1 ? 1 : -2);  // the last position, which has no flag
    }
    s.left = random_model(rng, slice, true, s.ref_count);
    s.top = random_model(rng, slice, true, s.ref_count);
    s.left.avail = rng() % 4 != 0;
    s.top.avail = rng() % 4 != 0;
    for (mb_model *n : {&s.left, &s.top}) {
        n->t8 = n->kind == ZELK_MB_I8X8 || (!intra_kind(n->kind) && !skip_kind(n->kind) && n->cbp_luma && (rng() & 1));
        if (n->t8)
            for (int i = 0; i < 16; i++)
                n->cbf[i] = true;
    }
    s.prev_avail = rng() % 4 != 0;
    s.prev_dqp = s.prev_avail && (rng() & 1) ? 1 + rng() % 5 : 0;
    s.prev_cbp_nonzero = rng() & 1;
    s.last_qp = rng() % 52;
    s.qp = rng() % 52;
    for (int i = 0; i < 24; i++) {
        random_levels(rng, s.levels[i] + (i < 16 && s.cur.kind != ZELK_MB_I16X16 ? 0 : 1),
                      i < 16 && s.cur.kind != ZELK_MB_I16X16 ? 16 : 15);
        if (!(i < 16 && s.cur.kind != ZELK_MB_I16X16))
            s.levels[i][0] = 0;
    }
    random_levels(rng, s.luma_dc, 16);
    random_levels(rng, s.chroma_dc[0], 4);
    random_levels(rng, s.chroma_dc[1], 4);
    for (uint8_t &v : s.pcm)
        v = (uint8_t)rng();
    return s;
}

}  // namespace

// Random macroblocks of every kind over random neighbours, in I, P and B slices,
// with and without the 8x8 transform flag in the picture parameter set; skipped
// macroblocks and PCM restarts between them. Every bin decodes with the
// context the standard derives, the coder states end equal to the decoder's
// models, and the bits after the stop bit are zero.
TEST(cabac_macroblock, random_macroblocks_read_back_with_their_contexts) {
    std::mt19937 rng(21);
    int kinds_seen[ZELK_MB_KIND_COUNT] = {};
    int blocks_8x8[2] = {};
    for (int round = 0; round < 300; round++) {
        int slice = round % 3;
        int qp = rng() % 52, idc = rng() % 3;
        mb_fixture f;
        zelk_cabac *cb = &f.h->cabac;
        cabac_init_contexts(cb, slice, qp, idc);
        cabac_coder_start(cb, f.buf.data(), f.buf.data() + f.buf.size());
        std::vector<scene> scenes;
        std::vector<bool> skipped;
        int count = 1 + rng() % 12;
        for (int m = 0; m < count; m++) {
            scene s = random_scene(rng, slice);
            f.pps.b_transform_8x8_mode = s.cur.kind == ZELK_MB_I8X8 ? 1 : (int)(rng() & 1);
            s.pps_t8 = f.pps.b_transform_8x8_mode;
            // The inter 8x8 transform where the kind allows it and luma is coded.
            mb_model &c8 = s.cur;
            c8.t8 = c8.kind == ZELK_MB_I8X8 ||
                    (s.pps_t8 && c8.cbp_luma && !intra_kind(c8.kind) && (rng() & 1) &&
                     (c8.kind != ZELK_MB_P_8X8 || std::all_of(c8.sub, c8.sub + 4, [](int v) {
                          return v == ZELK_PART_L0_8X8;
                      })));
            fill_state(f, s);
            for (int l = 0; l < 2; l++)
                for (int i = 0; i < 16; i++)
                    mb_mvd(f.h.get(), l, i, 1, s.mvd[l][i]);
            // The mvds of partitions wider than one block.
            const mb_model &c = s.cur;
            auto pred = [&](int l, int idx, int w) { mb_mvd(f.h.get(), l, idx, w, s.mvd[l][idx]); };
            for (int l = 0; l < 2; l++) {
                if (c.part == ZELK_PART_16X16)
                    pred(l, 0, 4);
                else if (c.part == ZELK_PART_16X8)
                    pred(l, 0, 4), pred(l, 8, 4);
                else if (c.part == ZELK_PART_8X16)
                    pred(l, 0, 2), pred(l, 4, 2);
                else
                    for (int q = 0; q < 4; q++)
                        if ((c.sub[q] & 3) == 3 || c.sub[q] == ZELK_PART_DIRECT_8X8 || c.kind == ZELK_MB_B_8X8)
                            pred(l, 4 * q, 2);
                        else if ((c.sub[q] & 3) == 1)
                            pred(l, 4 * q, 2), pred(l, 4 * q + 2, 2);
            }
            if (m > 0)
                cabac_terminal_bin(cb);  // end_of_slice_flag 0
            bool skip = slice != ZELK_SLICE_I && rng() % 6 == 0;
            if (slice != ZELK_SLICE_I)
                cabac_write_skip_flag(f.h.get(), skip);
            if (!skip) {
                cabac_write_macroblock(f.h.get(), cb);
                kinds_seen[s.cur.kind]++;
            }
            scenes.push_back(s);
            skipped.push_back(skip);
        }
        cabac_coder_finish(f.h.get(), cb);
        std::vector<uint8_t> out(cb->p_start, cb->p);

        bit_reader in{&out};
        ref_decoder d{&in, init_models(slice, qp, idc)};
        d.init_engine();
        for (int m = 0; m < count; m++) {
            const scene &s = scenes[m];
            SCOPED_TRACE("round " + std::to_string(round) + " macroblock " + std::to_string(m) + " kind " +
                         std::to_string(s.cur.kind));
            if (m > 0) {
                ASSERT_EQ(d.terminate(), 0) << "end_of_slice_flag";
            }
            if (slice != ZELK_SLICE_I) {
                auto cond = [](const mb_model &n) { return n.avail && !skip_kind(n.kind); };
                int skip = d.decision((slice == ZELK_SLICE_P ? 11 : 24) + cond(s.left) + cond(s.top));
                ASSERT_EQ(skip, (int)skipped[m]);
                if (skip)
                    continue;
            }
            mb_reader r{d, in, s, {}};
            r.blocks_8x8 = blocks_8x8;
            r.read(s.pps_t8);
            if (HasFatalFailure())
                return;
        }
        ASSERT_EQ(d.terminate(), 1);
        ASSERT_FALSE(in.overrun);
        EXPECT_EQ(in.bit(in.pos - 1), 1) << "stop bit";
        EXPECT_EQ(out.size(), (in.pos + 7) / 8);
        for (size_t i = in.pos; i < out.size() * 8; i++)
            EXPECT_EQ(in.bit(i), 0) << "bit after the stop bit";
        for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
            ASSERT_EQ(cb->state[i], state_byte(d.ctx[i])) << "ctxIdx " << i;
    }
    for (int k = 0; k < ZELK_MB_KIND_COUNT; k++)
        if (k != ZELK_MB_P_SKIP && k != ZELK_MB_B_SKIP) {
            EXPECT_GT(kinds_seen[k], 0) << "kind " << k;
        }
    EXPECT_GT(blocks_8x8[0], 0) << "no frame 8x8 block";
    EXPECT_GT(blocks_8x8[1], 0) << "no field 8x8 block";
}
