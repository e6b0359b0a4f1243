// Streams of forced decisions (every 16x16, 4x4, 8x8 and chroma mode the neighbours
// allow, PCM, P and B partitions and sub-partitions over several references,
// skips, quantiser changes across the wrap, the 8x8 transform, MBAFF), written with CAVLC and
// CABAC, decode with the deps' ffmpeg to exactly the encoder's reconstruction. Forced 8x8
// levels put a level at every scan position of 8x8 blocks and end blocks at every position.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <array>
#include <cctype>
#include <cstdlib>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/frame.h"
#include "common/frame_list.h"
#include "encoder/mb_layer.h"
#include "encoder/services.h"
#include "macroblock/cavlc.h"
#include "macroblock/deblock_pass.h"
#include "macroblock/mc.h"
#include "macroblock/reconstruct.h"
#include "dsp/predict.h"
#include "dsp/zigzag.h"
#include "support/ffmpeg_tools.h"
#include "support/raw_compare.h"
#include "support/temp_dir.h"

using namespace zelk;
using namespace zelk::testsupport;


namespace {

uint32_t g_seed;
int g_extreme;
int g_transform_8x8_count;  // macroblocks given the 8x8 transform

// Forced 8x8 levels: the quantised block ends at a chosen scan position, whose level is made
// non-zero, and every second round of positions also turns the zero levels below it into
// +-1. The position goes round 0..63 block by block; the reconstruction uses these levels.
zelk_encoder *g_encoder;
int (*g_quant8x8)(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]);
unsigned g_forced_blocks;
int forced_quant8x8(int16_t dct[64], const uint16_t mf[64], const uint16_t bias[64]) {
    g_quant8x8(dct, mf, bias);
    const auto &scan = scan_order_8x8[g_encoder->mb.b_interlaced];
    unsigned n = g_forced_blocks++;
    int last = (int)(n % 64);
    bool fill = n / 64 % 2;
    for (int k = 0; k < 64; k++) {
        int16_t &c = dct[scan[k]];
        if (k > last)
            c = 0;
        else if (!c && (fill || k == last))
            c = (int16_t)((n + k) % 3 ? 1 : -1);
    }
    return 1;
}

// Forced 4x4 levels, in three macroblocks of four: luma blocks are kept by a random mask of
// 8x8 quarters, so every luma coded_block_pattern comes up; chroma keeps nothing, only its DC
// or everything; the blocks kept get random levels at random scan positions (magnitudes 1
// to ~40, trailing ones, the last position), for every coeff_token, total_zeros and
// run_before code (the escapes have their own tests). Scan position 0 is only ever cleared: in AC blocks it is not a level.
// Luma and chroma blocks are told apart by their quantiser lists, which a custom matrix
// keeps apart.
int g_force_4x4;
std::mt19937 g_level_rng;
int g_mb_forced, g_mb_luma_mask, g_mb_chroma, g_mb_luma_calls, g_mb_level_max;  // this macroblock's choices
int (*g_quant4x4)(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]);
int (*g_quant_dc2x2)(int16_t dct[4], int mf, int bias);
void force_levels(int16_t *c, const uint8_t *scan, int n, int first) {
    std::mt19937 &r = g_level_rng;
    int mode = r() % 6;
    if (mode == 0)
        return;  // as quantised
    int count = mode == 4 ? n - first : (int)(r() % (n + 1 - first));
    for (int k = first; k < n; k++)
        c[scan ? scan[k] : k] = 0;
    if (r() % 2)
        c[scan ? scan[0] : 0] = 0;
    auto level = [&] {
        int m = r() % 2 ? 1 : 1 + (int)(r() % g_mb_level_max);
        return (int16_t)(r() % 2 ? m : -m);
    };
    if (mode == 3 && count) {
        c[scan ? scan[n - 1] : n - 1] = level();
        count--;
    }
    for (int i = 0; i < count; i++) {
        // Modes 4 and 5 fill from the start: full blocks and blocks without zeros below the last.
        int k = mode >= 4 ? first + i : first + (int)(r() % (n - first));
        c[scan ? scan[k] : k] = level();
    }
}
int forced_quant4x4(int16_t dct[16], const uint16_t mf[16], const uint16_t bias[16]) {
    int nz = g_quant4x4(dct, mf, bias);
    if (!g_mb_forced)
        return nz;
    const uint16_t *luma = g_encoder->quant_mf[0];
    bool is_luma = mf >= luma && mf < luma + 52 * 16;
    // Luma blocks come in order, four by 8x8 quarter.
    if (is_luma ? !(g_mb_luma_mask >> (g_mb_luma_calls++ / 4 % 4) & 1) : g_mb_chroma < 2) {
        memset(dct, 0, 32);
        return 0;
    }
    const uint8_t *scan = scan_order_4x4[g_encoder->mb.b_interlaced].data();
    force_levels(dct, scan, 16, 1);
    if (std::none_of(dct, dct + 16, [](int16_t v) { return v != 0; }))
        dct[scan[1 + g_level_rng() % 15]] = 1;  // a kept block codes something
    return 1;
}
int forced_quant_dc2x2(int16_t dct[4], int mf, int bias) {
    int nz = g_quant_dc2x2(dct, mf, bias);
    if (!g_mb_forced)
        return nz;
    if (g_mb_chroma == 0) {
        memset(dct, 0, 8);
        return 0;
    }
    force_levels(dct, nullptr, 4, 0);
    if (g_mb_chroma == 1 && std::none_of(dct, dct + 4, [](int16_t v) { return v != 0; }))
        dct[g_level_rng() % 4] = -1;  // chroma DC only: something to code
    return std::any_of(dct, dct + 4, [](int16_t v) { return v != 0; });
}
void choose_forced_levels(int qp) {
    if (!g_force_4x4)
        return;
    std::mt19937 &r = g_level_rng;
    // Levels whose scaled values stay near 1200 at most, so the inverse transform keeps within
    // 16 bits as a stream must: none at quantisers past 35.
    g_mb_forced = r() % 4 != 0 && qp <= 35;
    g_mb_level_max = std::max(1, 1200 / (25 << (qp / 6)));
    g_mb_luma_mask = (int)(r() % 16);
    g_mb_luma_calls = 0;
    g_mb_chroma = (int)(r() % 3);
}

// What the entropy coders wrote of 8x8 blocks, by frame (0) and field (1) macroblocks:
// non-zero levels and last positions by scan position.
bool g_seen_level[2][64], g_seen_last[2][64];
void (*g_cabac_write)(zelk_encoder *, zelk_cabac *);
void (*g_cavlc_write)(zelk_encoder *);
void note_8x8_levels(zelk_encoder *h) {
    const zelk_mb_state &mb = h->mb;
    if (!mb.b_transform_8x8)
        return;
    for (int q = 0; q < 4; q++) {
        if (!(mb.i_cbp_luma >> q & 1))
            continue;
        int last = -1;
        for (int k = 0; k < 64; k++)
            if (h->coefs.luma8x8[q][k]) {
                g_seen_level[mb.b_interlaced][k] = true;
                last = k;
            }
        if (last >= 0)
            g_seen_last[mb.b_interlaced][last] = true;
    }
}
// CABAC contexts the writers used, by slice type (P, B, I): a context counts as used when
// its state changed over a macroblock's writing. Only the most probable symbol in the state
// next to the non-adaptive one leaves a state as it was, which over whole streams of use
// never hides a context.
bool g_ctx_used[3][CABAC_CONTEXT_COUNT];
void note_cbp(const zelk_mb_state &mb, int cavlc);
void (*g_cabac_skip_write)(zelk_encoder *, int);
void note_contexts(zelk_encoder *h, const uint8_t *before) {
    for (int i = 0; i < CABAC_CONTEXT_COUNT; i++)
        if (h->cabac.state[i] != before[i])
            g_ctx_used[h->sh.i_type][i] = true;
}
void noting_cabac_write(zelk_encoder *h, zelk_cabac *cb) {
    note_8x8_levels(h);
    note_cbp(h->mb, 0);
    uint8_t before[CABAC_CONTEXT_COUNT];
    memcpy(before, cb->state, sizeof before);
    g_cabac_write(h, cb);
    note_contexts(h, before);
}
void noting_cabac_skip_write(zelk_encoder *h, int skip) {
    uint8_t before[CABAC_CONTEXT_COUNT];
    memcpy(before, h->cabac.state, sizeof before);
    g_cabac_skip_write(h, skip);
    note_contexts(h, before);
}

// The contexts that 4:2:0 frame pictures can use in a slice type: not the SI-slice
// mb_type contexts (0-2; no SI slices are written), not the end-of-slice bin (276, coded
// by termination, with no adaptive state), and contexts 460 and above serve only 4:4:4.
std::vector<int> reachable_contexts(int slice_type) {
    std::vector<int> v;
    auto add = [&](int lo, int hi) {
        for (int i = lo; i <= hi; i++)
            v.push_back(i);
    };
    if (slice_type == ZELK_SLICE_I)
        add(3, 10);  // mb_type
    else if (slice_type == ZELK_SLICE_P)
        add(11, 23);  // skip flag, mb_type, sub_mb_type
    else
        add(24, 39);
    if (slice_type != ZELK_SLICE_I)
        add(40, 59);  // mvd, ref_idx
    add(60, 275);
    add(277, 459);
    return v;
}
// What the CAVLC writer coded: coeff_token by (class, TotalCoeff, TrailingOnes), total_zeros
// by (TotalCoeff, total_zeros) of 4x4 and of chroma DC blocks, run_before by (min(zerosLeft,
// 7), run); and coded_block_pattern by intra (0) and inter (1) macroblocks and by CABAC (0)
// and CAVLC (1). Read off a macroblock just written: its blocks' counts and the levels the
// writer coded (8x8 blocks already split into their four 4x4s).
std::set<std::array<int, 3>> g_coeff_tokens;
std::set<std::array<int, 2>> g_total_zeros, g_total_zeros_dc, g_run_before;
bool g_cbp_seen[2][2][48];
void note_cavlc_block(const int16_t *levels, int n, int cls) {
    int tc = 0, last = -1;
    for (int i = 0; i < n; i++)
        if (levels[i]) {
            tc++;
            last = i;
        }
    int t1 = 0;
    for (int i = last; i >= 0 && t1 < 3; i--)
        if (levels[i]) {
            if (abs(levels[i]) != 1)
                break;
            t1++;
        }
    g_coeff_tokens.insert({cls, tc, t1});
    if (!tc)
        return;
    int tz = last + 1 - tc;
    if (tc < n)
        (cls == CAVLC_CLASS_CHROMA_DC ? g_total_zeros_dc : g_total_zeros).insert({tc, tz});
    int left = tz;
    for (int i = last, k = 0; i >= 0 && left > 0 && k < tc - 1; i--) {
        if (!levels[i])
            continue;
        int run = 0;
        while (i - 1 - run >= 0 && !levels[i - 1 - run])
            run++;
        g_run_before.insert({std::min(left, 7), run});
        left -= run;
        k++;
    }
}
void note_cbp(const zelk_mb_state &mb, int cavlc) {
    int t = mb.i_type;
    if (t == ZELK_MB_I16X16 || t == ZELK_MB_PCM || t == ZELK_MB_P_SKIP || t == ZELK_MB_B_SKIP)
        return;
    g_cbp_seen[cavlc][!mb_kind_is_intra(t)][mb.i_cbp_luma | mb.i_cbp_chroma << 4] = true;
}
void note_cavlc(zelk_encoder *h) {
    const zelk_mb_state &mb = h->mb;
    const uint8_t *nnz = mb.cache.nonzero_counts;
    note_cbp(mb, 1);
    if (mb.i_type == ZELK_MB_PCM || (!mb.i_cbp_luma && !mb.i_cbp_chroma && mb.i_type != ZELK_MB_I16X16))
        return;
    auto cls_at = [&](int p) { return (int)cavlc_nc_class[cavlc_nc(nnz[p - 1], nnz[p - 8])]; };
    if (mb.i_type == ZELK_MB_I16X16) {
        note_cavlc_block(h->coefs.luma_dc, 16, cls_at(block_cache_index[0]));
        if (mb.i_cbp_luma)
            for (int i = 0; i < 16; i++)
                note_cavlc_block(h->coefs.block4x4[i] + 1, 15, cls_at(block_cache_index[i]));
    } else {
        for (int i = 0; i < 16; i++)
            if (mb.i_cbp_luma >> (i / 4) & 1)
                note_cavlc_block(h->coefs.block4x4[i], 16, cls_at(block_cache_index[i]));
    }
    if (mb.i_cbp_chroma)
        for (int plane = 0; plane < 2; plane++)
            note_cavlc_block(h->coefs.chroma_dc[plane], 4, CAVLC_CLASS_CHROMA_DC);
    if (mb.i_cbp_chroma == 2)
        for (int i = 16; i < 24; i++)
            note_cavlc_block(h->coefs.block4x4[i] + 1, 15, cls_at(block_cache_index[i]));
}
void noting_cavlc_write(zelk_encoder *h) {
    note_8x8_levels(h);
    g_cavlc_write(h);
    note_cavlc(h);
}

// Every macroblock as ffmpeg's "-debug mb_type+qp" prints it (quantiser, kind, partition,
// field flag), by picture in display order, taken when the macroblock is committed.
std::map<int, std::vector<std::string>> g_mb_tokens;
void (*g_cache_commit)(zelk_encoder *);
std::string mb_debug_token(const zelk_mb_state &mb, int qp) {
    char kind, seg = ' ';
    int t = mb.i_type;
    if (t == ZELK_MB_PCM)
        kind = 'P';
    else if (t == ZELK_MB_I16X16)
        kind = 'I';
    else if (mb_kind_is_intra(t))
        kind = 'i';
    else if (t == ZELK_MB_P_SKIP)
        kind = 'S';
    else if (t == ZELK_MB_B_SKIP)
        kind = 'd';
    else if (t == ZELK_MB_B_DIRECT)
        kind = 'D';
    else if (t == ZELK_MB_P_L0 || t == ZELK_MB_P_8X8)
        kind = '>';
    else if (t == ZELK_MB_B_8X8)
        kind = 'X';
    else {
        // Partition list use 0 L0, 1 L1, 2 both; the macroblock's is their union.
        int first = (t - ZELK_MB_B_L0_L0) / 3, second = (t - ZELK_MB_B_L0_L0) % 3;
        if (mb.i_partition == ZELK_PART_16X16)
            second = first;
        kind = first == 0 && second == 0 ? '>' : first == 1 && second == 1 ? '<' : 'X';
    }
    if (!mb_kind_is_intra(t) && t != ZELK_MB_P_SKIP && t != ZELK_MB_B_SKIP && t != ZELK_MB_B_DIRECT)
        seg = mb.i_partition == ZELK_PART_8X8 ? '+' : mb.i_partition == ZELK_PART_16X8 ? '-'
              : mb.i_partition == ZELK_PART_8X16 ? '|' : ' ';
    char buf[8];
    snprintf(buf, sizeof buf, "%2d%c%c%c", qp, kind, seg, mb.b_interlaced ? '=' : ' ');
    return buf;
}
void noting_cache_commit(zelk_encoder *h) {
    g_cache_commit(h);
    const zelk_mb_state &mb = h->mb;
    // In raster order, as the decoder prints them (MBAFF codes pairs top then bottom).
    std::vector<std::string> &tokens = g_mb_tokens[h->fdec->i_frame];
    if (tokens.size() < static_cast<size_t>(mb.i_mb_count))
        tokens.resize(mb.i_mb_count);
    tokens[mb.i_mb_xy] = mb_debug_token(mb, mb.qps[mb.i_mb_xy]);
}

// The macroblock rows ffmpeg's decoder logs under "-debug mb_type+qp" as it outputs each
// picture, so in display order, cut into one five-character token per macroblock.
std::vector<std::vector<std::string>> ffmpeg_mb_tokens(const std::string &stream, int mb_width, int mb_height) {
    ProcessResult r = run_ffmpeg({"-nostats", "-loglevel", "repeat+debug", "-threads", "1", "-debug", "mb_type+qp",
                                  "-f", "h264", "-i", stream, "-f", "null", "-"});
    EXPECT_TRUE(r.ok()) << r.error;
    // Rows by decoder instance: probing the input decodes pictures too, with a decoder of
    // its own; the one that decoded the most is the real one.
    std::map<std::string, std::vector<std::string>> rows;
    size_t pos = 0;
    while (pos < r.err.size()) {
        size_t end = r.err.find('\n', pos);
        if (end == std::string::npos)
            end = r.err.size();
        std::string line = r.err.substr(pos, end - pos);
        pos = end + 1;
        size_t close = line.find("] ");
        if (line.rfind("[h264 @ ", 0) != 0 || close == std::string::npos)
            continue;
        std::string row = line.substr(close + 2);
        if (row.size() == 5u * mb_width && std::isdigit((unsigned char)row[1]))
            rows[line.substr(0, close)].push_back(row);
    }
    const std::vector<std::string> *best = nullptr;
    for (const auto &kv : rows)
        if (!best || kv.second.size() > best->size())
            best = &kv.second;
    std::vector<std::vector<std::string>> frames;
    if (!best)
        return frames;
    for (size_t i = 0; i < best->size(); i++) {
        if (i % mb_height == 0)
            frames.emplace_back();
        for (int x = 0; x < mb_width; x++)
            frames.back().push_back((*best)[i].substr(5 * x, 5));
    }
    return frames;
}

int pick(std::mt19937 &rng, const std::vector<int> &v) { return v[rng() % v.size()]; }

// Valid 16x16 / chroma modes by availability (V, H, DC, plane, DC left, DC top, DC 128 numbering).
std::vector<int> dc_family(bool left, bool top, int dc, int dc_left, int dc_top, int dc_128) {
    if (left && top)
        return {dc};
    if (left)
        return {dc_left};
    if (top)
        return {dc_top};
    return {dc_128};
}

// Fills the cache's list-0 references and vectors of a w x hgt rectangle of 4x4 blocks.
void set_motion(zelk_mb_state &mb, int idx, int w, int hgt, int ref, int mvx, int mvy) {
    int p = block_cache_index[idx];
    for (int y = 0; y < hgt; y++)
        for (int x = 0; x < w; x++) {
            mb.cache.refs[0][p + x + 8 * y] = (int8_t)ref;
            mb.cache.mvs[0][p + x + 8 * y][0] = (int16_t)mvx;
            mb.cache.mvs[0][p + x + 8 * y][1] = (int16_t)mvy;
        }
}

void forced_intra(zelk_encoder *h, std::mt19937 &rng);
void forced_p(zelk_encoder *h, std::mt19937 &rng);

// List use of a B partition: 0 L0, 1 L1, 2 both.
void set_b_motion(zelk_mb_state &mb, std::mt19937 &rng, int idx, int w, int hgt, int pred) {
    int p = block_cache_index[idx];
    for (int l = 0; l < 2; l++) {
        bool used = pred == 2 || pred == l;
        int ref = used ? (int)(rng() % mb.i_ref_count[l]) : -1;
        int mx = used ? (int)(rng() % 41) - 20 : 0, my = used ? (int)(rng() % 41) - 20 : 0;
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++) {
                mb.cache.refs[l][p + x + 8 * y] = (int8_t)ref;
                mb.cache.mvs[l][p + x + 8 * y][0] = (int16_t)mx;
                mb.cache.mvs[l][p + x + 8 * y][1] = (int16_t)my;
            }
    }
}

void forced_b(zelk_encoder *h, std::mt19937 &rng) {
    zelk_mb_state &mb = h->mb;
    int kind = ZELK_MB_B_L0_L0 + (int)(rng() % 10);  // up to B_8X8
    mb.i_type = kind;
    if (kind == ZELK_MB_B_8X8) {
        mb.i_partition = ZELK_PART_8X8;
        static const int subs[] = {ZELK_PART_L0_8X8, ZELK_PART_L1_8X8, ZELK_PART_BI_8X8};
        for (int q = 0; q < 4; q++) {
            int k = rng() % 3;
            mb.i_sub_partition[q] = (uint8_t)subs[k];
            set_b_motion(mb, rng, 4 * q, 2, 2, k);
        }
        return;
    }
    int first = (kind - ZELK_MB_B_L0_L0) / 3, second = (kind - ZELK_MB_B_L0_L0) % 3;
    int shape = first == second ? (int)(rng() % 3) : 1 + (int)(rng() % 2);
    if (shape == 0) {
        mb.i_partition = ZELK_PART_16X16;
        set_b_motion(mb, rng, 0, 4, 4, first);
    } else if (shape == 1) {
        mb.i_partition = ZELK_PART_16X8;
        set_b_motion(mb, rng, 0, 4, 2, first);
        set_b_motion(mb, rng, 8, 4, 2, second);
    } else {
        mb.i_partition = ZELK_PART_8X16;
        set_b_motion(mb, rng, 0, 2, 4, first);
        set_b_motion(mb, rng, 4, 2, 4, second);
    }
}

void forced_analyse(zelk_encoder *h) {
    zelk_mb_state &mb = h->mb;
    std::mt19937 rng(g_seed * 7919u + (uint32_t)mb.i_mb_xy * 131u + (uint32_t)h->i_frame);
    if (h->sh.i_type == ZELK_SLICE_I || rng() % 3 == 0) {
        forced_intra(h, rng);
        choose_forced_levels(h->mb.i_qp);
        return;
    }
    for (int c = 0; c < 2; c++) {
        mb.mv_min[c] = -4 * 1024;
        mb.mv_max[c] = 4 * 1024;
    }
    mb.i_qp = rng() % 4 == 0 ? (int)(8 + rng() % 44) : std::clamp(mb.i_last_qp + (int)(rng() % 7) - 3, 8, 51);
    if (g_force_4x4)
        mb.i_qp = std::min(mb.i_qp, 35);
    mb.i_chroma_qp = h->chroma_qp_table[mb.i_qp];
    mb.b_transform_8x8 = 0;
    mb.b_skip_mc_done = 0;
    // As the analysis commit leaves them: no mvd for a list a block does not use, no direct block.
    for (int i = 0; i < 16; i++) {
        int pos = block_cache_index[i];
        memset(mb.cache.mvds[0][pos], 0, 2);
        memset(mb.cache.mvds[1][pos], 0, 2);
        mb.cache.skip_direct[pos] = 0;
    }
    if (h->sh.i_type == ZELK_SLICE_B)
        forced_b(h, rng);
    else
        forced_p(h, rng);
    // The 8x8 transform where the kind allows it.
    choose_forced_levels(h->mb.i_qp);
    if (h->pps->b_transform_8x8_mode && mb.i_type != ZELK_MB_P_SKIP &&
        (mb.i_type != ZELK_MB_P_8X8 || std::all_of(mb.i_sub_partition, mb.i_sub_partition + 4,
                                                   [](uint8_t v) { return v == ZELK_PART_L0_8X8; })))
        mb.b_transform_8x8 = rng() & 1;
    g_transform_8x8_count += mb.b_transform_8x8;
}

void forced_p(zelk_encoder *h, std::mt19937 &rng) {
    zelk_mb_state &mb = h->mb;
    int refs = mb.i_ref_count[0];
    // Small vectors at every sub-pel position, and vector differences past 9 and 33.
    auto mv = [&]() { return rng() % 4 == 0 ? (int)(rng() % 129) - 64 : (int)(rng() % 21) - 10; };
    int r = rng() % 8;
    if (r == 0) {
        mb.i_type = ZELK_MB_P_SKIP;
        mb.i_partition = ZELK_PART_16X16;
        set_motion(mb, 0, 4, 4, 0, mb.cache.pskip_mv[0], mb.cache.pskip_mv[1]);
    } else if (r < 5) {
        mb.i_type = ZELK_MB_P_L0;
        static const int parts[] = {ZELK_PART_16X16, ZELK_PART_16X8, ZELK_PART_8X16};
        mb.i_partition = parts[rng() % 3];
        if (mb.i_partition == ZELK_PART_16X16) {
            set_motion(mb, 0, 4, 4, rng() % refs, mv(), mv());
        } else if (mb.i_partition == ZELK_PART_16X8) {
            set_motion(mb, 0, 4, 2, rng() % refs, mv(), mv());
            set_motion(mb, 8, 4, 2, rng() % refs, mv(), mv());
        } else {
            set_motion(mb, 0, 2, 4, rng() % refs, mv(), mv());
            set_motion(mb, 4, 2, 4, rng() % refs, mv(), mv());
        }
    } else {
        mb.i_type = ZELK_MB_P_8X8;
        mb.i_partition = ZELK_PART_8X8;
        for (int q = 0; q < 4; q++) {
            int sub = rng() % 4;  // L0 4x4, 8x4, 4x8, 8x8
            mb.i_sub_partition[q] = (uint8_t)sub;
            int ref = rng() % 5 == 0 ? 0 : (int)(rng() % refs);
            if (sub == ZELK_PART_L0_8X8) {
                set_motion(mb, 4 * q, 2, 2, ref, mv(), mv());
            } else if (sub == ZELK_PART_L0_8X4) {
                set_motion(mb, 4 * q, 2, 1, ref, mv(), mv());
                set_motion(mb, 4 * q + 2, 2, 1, ref, mv(), mv());
            } else if (sub == ZELK_PART_L0_4X8) {
                set_motion(mb, 4 * q, 1, 2, ref, mv(), mv());
                set_motion(mb, 4 * q + 1, 1, 2, ref, mv(), mv());
            } else {
                for (int i = 0; i < 4; i++)
                    set_motion(mb, 4 * q + i, 1, 1, ref, mv(), mv());
            }
        }
    }
}

void forced_intra(zelk_encoder *h, std::mt19937 &rng) {
    zelk_mb_state &mb = h->mb;
    int avail = mb.i_avail_intra;
    bool left = avail & ZELK_MB_LEFT, top = avail & ZELK_MB_TOP, tl = avail & ZELK_MB_TOPLEFT;
    int r = rng() % 10;
    mb.i_partition = ZELK_PART_16X16;
    mb.b_transform_8x8 = 0;
    // Quantisers jump around, also by more than 26.
    mb.i_qp = rng() % 4 == 0 ? (int)(rng() % 52) : std::clamp(mb.i_last_qp + (int)(rng() % 7) - 3, 0, 51);
    if (mb.i_qp < 8)
        mb.i_qp = 8;
    if (g_extreme)
        mb.i_qp = 0;  // luma DC levels beyond what 12 suffix bits hold
    if (g_force_4x4)
        mb.i_qp = std::min(mb.i_qp, 35);  // where forced levels go
    mb.i_chroma_qp = h->chroma_qp_table[mb.i_qp];
    std::vector<int> chroma = dc_family(left, top, ZELK_PRED_CHROMA_DC, ZELK_PRED_CHROMA_DC_LEFT,
                                        ZELK_PRED_CHROMA_DC_TOP, ZELK_PRED_CHROMA_DC_128);
    if (left)
        chroma.push_back(ZELK_PRED_CHROMA_H);
    if (top)
        chroma.push_back(ZELK_PRED_CHROMA_V);
    if (left && top && tl)
        chroma.push_back(ZELK_PRED_CHROMA_PLANE);
    mb.i_chroma_pred_mode = pick(rng, chroma);
    if (r == 0 && !g_extreme) {
        mb.i_type = ZELK_MB_PCM;
    } else if (r < 5 || g_extreme) {
        mb.i_type = ZELK_MB_I16X16;
        std::vector<int> modes = dc_family(left, top, ZELK_PRED_16X16_DC, ZELK_PRED_16X16_DC_LEFT,
                                           ZELK_PRED_16X16_DC_TOP, ZELK_PRED_16X16_DC_128);
        if (left)
            modes.push_back(ZELK_PRED_16X16_H);
        if (top)
            modes.push_back(ZELK_PRED_16X16_V);
        if (left && top && tl)
            modes.push_back(ZELK_PRED_16X16_PLANE);
        mb.i_intra16x16_pred_mode = pick(rng, modes);
    } else if (h->pps->b_transform_8x8_mode && rng() % 2) {
        mb.i_type = ZELK_MB_I8X8;
        mb.b_transform_8x8 = 1;
        g_transform_8x8_count++;
        for (int q = 0; q < 4; q++) {
            int a = mb.i_avail8[q];
            bool l = a & ZELK_MB_LEFT, t = a & ZELK_MB_TOP, c = a & ZELK_MB_TOPLEFT;
            std::vector<int> modes = dc_family(l, t, ZELK_PRED_8X8_DC, ZELK_PRED_8X8_DC_LEFT, ZELK_PRED_8X8_DC_TOP,
                                               ZELK_PRED_8X8_DC_128);
            if (t)
                modes.insert(modes.end(), {ZELK_PRED_8X8_V, ZELK_PRED_8X8_DDL, ZELK_PRED_8X8_VL});
            if (l)
                modes.insert(modes.end(), {ZELK_PRED_8X8_H, ZELK_PRED_8X8_HU});
            if (l && t && c)
                modes.insert(modes.end(), {ZELK_PRED_8X8_DDR, ZELK_PRED_8X8_VR, ZELK_PRED_8X8_HD});
            int mode = pick(rng, modes);
            for (int k = 0; k < 4; k++)
                mb.cache.intra_modes[block_cache_index[4 * q + k]] = (int8_t)mode;
        }
    } else {
        mb.i_type = ZELK_MB_I4X4;
        for (int i = 0; i < 16; i++) {
            int a = mb.i_avail4[i];
            bool l = a & ZELK_MB_LEFT, t = a & ZELK_MB_TOP, c = a & ZELK_MB_TOPLEFT;
            std::vector<int> modes = dc_family(l, t, ZELK_PRED_4X4_DC, ZELK_PRED_4X4_DC_LEFT, ZELK_PRED_4X4_DC_TOP,
                                               ZELK_PRED_4X4_DC_128);
            if (t)
                modes.insert(modes.end(), {ZELK_PRED_4X4_V, ZELK_PRED_4X4_DDL, ZELK_PRED_4X4_VL});
            if (l)
                modes.insert(modes.end(), {ZELK_PRED_4X4_H, ZELK_PRED_4X4_HU});
            if (l && t && c)
                modes.insert(modes.end(), {ZELK_PRED_4X4_DDR, ZELK_PRED_4X4_VR, ZELK_PRED_4X4_HD});
            mb.cache.intra_modes[block_cache_index[i]] = (int8_t)pick(rng, modes);
        }
    }
}

void write_noise(std::mt19937 &rng, zelk_picture &pic, int w, int hgt, int frame) {
    for (int p = 0; p < 3; p++) {
        int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt;
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                // Smooth ramps with noise: small and large residuals.
                int v = (x * 3 + y * 2 + frame * 5 + p * 40) % 256;
                // Flat chroma in every third square of 2x2 macroblocks, and in every third
                // picture everywhere but in odd macroblocks of odd rows: chroma with nothing
                // coded, and coded chroma between neighbours without.
                bool flat = p && (frame % 3 == 2 ? !(x / 8 % 2 && y / 8 % 2) : (x / 16 + y / 16 + frame) % 3 == 0);
                if (flat)
                    v = 128;
                else if (rng() % 3 == 0)
                    v = (int)(rng() % 256);
                if (g_extreme)
                    v = ((x >> 4) + (y >> 4) + frame) & 1 ? 255 : 0;
                pic.image.plane[p][y * pic.image.i_stride[p] + x] = (uint8_t)v;
            }
    }
}

struct stream_case {
    int cabac;
    int width, height;
    int deblock;
    int inter;
    int interlaced = 0;
    int bframes = 0;
    int extreme = 0;  // below High profile: quantiser 0 on black and white blocks
    int force_8x8 = 0;  // forced 8x8 levels, which must reach every scan position
    int mb_debug = 0;   // compare the macroblocks ffmpeg's debug log reports
    int force_4x4 = 0;  // forced 4x4 and chroma DC levels
    int refs = 3;
    int frames = 0;     // 0: the default for the case's kind
    int alpha = 0, beta = 0;  // deblocking offsets
};

void encode_and_check(const stream_case &c, uint32_t seed) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    g_seed = seed;
    g_extreme = c.extreme;
    g_transform_8x8_count = 0;
    g_forced_blocks = 0;
    memset(g_seen_level, 0, sizeof g_seen_level);
    memset(g_seen_last, 0, sizeof g_seen_last);
    TempDir dir("zelk-entropy");
    std::string stream = dir.file("out.264"), recon = dir.file("recon.yuv"), decoded = dir.file("dec.yuv");

    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = c.width;
    p.i_height = c.height;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = 1;
    p.b_cabac = c.cabac;
    p.i_keyint = c.inter ? 250 : 1;
    p.i_ref = c.refs;
    p.i_bframes = c.bframes;
    p.i_b_pyramid = 0;
    p.i_scenecut = 0;  // the real lookahead must keep the kinds asked for
    p.i_b_adapt = 0;
    p.analyse.b_weightb = 0;
    p.b_deblock = c.deblock;
    p.i_deblock_alpha = c.alpha;
    p.i_deblock_beta = c.beta;
    p.b_interlaced = c.interlaced;
    p.analyse.i_weightp = 0;
    if (c.extreme)
        p.analyse.b_8x8dct = 0;  // not High profile
    if (c.force_8x8 || c.force_4x4)
        p.analyse.b_dct_decimate = 0;  // forced single levels stay
    if (c.force_4x4) {
        p.i_cqm = ZELK_CQM_CUSTOM;  // chroma lists apart from luma ones
        memset(p.cqm4iy, 16, 16);
        memset(p.cqm4py, 16, 16);
        memset(p.cqm4ic, 17, 16);
        memset(p.cqm4pc, 17, 16);
        memset(p.cqm8i, 16, 64);
        memset(p.cqm8p, 16, 64);
    }
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 26;
    p.psz_dump_yuv = recon.c_str();
    p.i_log_level = ZELK_LOG_WARNING;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    zelk_mb_layer layer = h->mb_layer;
    layer.analyse_macroblock = forced_analyse;
    layer.mb_reconstruct = mb_reconstruct;
    layer.deblock_mb_row = deblock_mb_row;
    layer.bipred_weights_compute = bipred_weights_compute;
    g_cabac_write = layer.cabac_write_macroblock;
    g_cavlc_write = layer.cavlc_write_macroblock;
    layer.cabac_write_macroblock = noting_cabac_write;
    g_cabac_skip_write = layer.cabac_write_skip_flag;
    layer.cabac_write_skip_flag = noting_cabac_skip_write;
    layer.cavlc_write_macroblock = noting_cavlc_write;
    g_mb_tokens.clear();
    g_cache_commit = layer.mb_cache_commit;
    layer.mb_cache_commit = noting_cache_commit;
    mb_layer_install(h, &layer);
    g_force_4x4 = c.force_4x4;
    g_mb_forced = 0;
    g_level_rng.seed(seed);
    if (c.force_4x4) {
        g_encoder = h;
        ASSERT_NE(h->quant_mf[0], h->quant_mf[2]);
        g_quant4x4 = h->quant_ops.quant4x4;
        h->quant_ops.quant4x4 = forced_quant4x4;
        g_quant_dc2x2 = h->quant_ops.quant_dc2x2;
        h->quant_ops.quant_dc2x2 = forced_quant_dc2x2;
    }
    if (c.force_8x8) {
        g_encoder = h;
        g_quant8x8 = h->quant_ops.quant8x8;
        h->quant_ops.quant8x8 = forced_quant8x8;
    }

    FILE *f = fopen(stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelk_nal *nal;
    int n;
    ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
    for (int i = 0; i < n; i++)
        fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    std::mt19937 rng(seed);
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, c.width, c.height), 0);
    const int frames = c.frames ? c.frames : c.inter ? 5 : c.force_4x4 ? 6 : 3;
    for (int fr = 0; fr < frames; fr++) {
        write_noise(rng, pic, c.width, c.height, fr);
        pic.i_pts = fr;
        int size = zelk_encoder_encode(h, &nal, &n, &pic, &out);
        ASSERT_GE(size, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        int size = zelk_encoder_encode(h, &nal, &n, nullptr, &out);
        ASSERT_GE(size, 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(recon, decoded, c.width, c.height);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    EXPECT_EQ(cmp.frames_a, frames);
    if (!c.extreme) {
        EXPECT_GT(g_transform_8x8_count, 0) << "no macroblock took the 8x8 transform";
    }
    if (c.force_8x8)
        for (int k = 0; k < 64; k++) {
            EXPECT_TRUE(g_seen_level[c.interlaced][k]) << "no level at 8x8 scan position " << k;
            EXPECT_TRUE(g_seen_last[c.interlaced][k]) << "no 8x8 block ends at scan position " << k;
        }
    // The decoder saw the picture kinds asked for.
    ProcessResult probe = run_ffprobe({"-f", "h264", "-show_entries", "frame=pict_type", "-of", "csv=p=0", stream});
    ASSERT_TRUE(probe.ok()) << probe.err << probe.error;
    std::string want, kinds;
    for (int fr = 0; fr < frames; fr++)
        want += fr == 0 || !c.inter ? 'I' : c.bframes && fr % 2 ? 'B' : 'P';
    for (char ch : probe.out)
        if (ch == 'I' || ch == 'P' || ch == 'B')
            kinds += ch;
    EXPECT_EQ(kinds, want);
    if (c.mb_debug) {
        // Kinds, quantisers and skip counts as the decoder saw them.
        const int mb_width = c.width / 16;
        std::vector<std::vector<std::string>> seen = ffmpeg_mb_tokens(stream, mb_width, c.height / 16);
        ASSERT_EQ(seen.size(), g_mb_tokens.size());
        ASSERT_EQ(g_mb_tokens.rbegin()->first, (int)seen.size() - 1);
        std::set<int> qps;
        std::string kinds_seen;
        for (size_t fr = 0; fr < seen.size(); fr++) {
            auto skips = [](const std::vector<std::string> &v) {
                return std::count_if(v.begin(), v.end(), [](const std::string &t) { return t[2] == 'S' || t[2] == 'd'; });
            };
            EXPECT_EQ(skips(seen[fr]), skips(g_mb_tokens[fr])) << "skips of picture " << fr;
            ASSERT_EQ(seen[fr].size(), g_mb_tokens[fr].size()) << "picture " << fr;
            for (size_t m = 0; m < seen[fr].size(); m++) {
                EXPECT_EQ("'" + seen[fr][m] + "'", "'" + g_mb_tokens[fr][m] + "'")
                    << "picture " << fr << ", macroblock " << m;
                qps.insert(std::stoi(g_mb_tokens[fr][m].substr(0, 2)));
                kinds_seen += seen[fr][m][2];
            }
        }
        EXPECT_GT(qps.size(), 10u) << "too few quantisers";
        for (char k : std::string("PIiS><X"))
            EXPECT_NE(kinds_seen.find(k), std::string::npos) << "no macroblock of kind " << k;
    }
}

}  // namespace

TEST(entropy_stream, forced_decisions_decode_to_the_reconstruction) {
    const stream_case cases[] = {
        {0, 64, 48, 0, 0},
        {1, 64, 48, 0, 0},
        {0, 48, 32, 1, 0},
        {1, 48, 32, 1, 0},
        {0, 64, 48, 0, 1},
        {1, 64, 48, 0, 1},
        {0, 48, 48, 1, 1},
        {1, 48, 48, 1, 1},
        {0, 48, 64, 0, 0, 1},
        {1, 48, 64, 0, 0, 1},
        {0, 48, 64, 1, 1, 1},
        {1, 48, 64, 1, 1, 1},
        {0, 48, 48, 1, 1, 0, 1},
        {1, 48, 48, 1, 1, 0, 1},
        {1, 48, 64, 1, 1, 1, 1},
        {1, 96, 64, 0, 0},
        {1, 160, 96, 1, 1, 0, 1},
        {1, 160, 96, 0, 1, 0, 1},
        {1, 160, 96, 1, 1, 1, 1},
        {0, 64, 48, 0, 0, 0, 0, 1},
        {0, 64, 48, 1, 1, 0, 0, 1},
        // Forced 4x4 levels.
        {0, 160, 96, 0, 0, 0, 0, 0, 0, 0, 1},
        {1, 160, 96, 1, 0, 0, 0, 0, 0, 0, 1},
        {0, 160, 96, 1, 1, 0, 0, 0, 0, 0, 1},
        {1, 160, 96, 0, 1, 0, 1, 0, 0, 0, 1},
        {0, 160, 96, 0, 1, 1, 1, 0, 0, 0, 1},
        {1, 160, 96, 1, 1, 1, 0, 0, 0, 0, 1},
        {0, 160, 96, 1, 0, 1, 0, 0, 0, 0, 1},
        {1, 160, 96, 0, 0, 1, 0, 0, 0, 0, 1},
        {0, 160, 96, 1, 1, 0, 1, 0, 0, 0, 1},
        // One reference and sixteen (seventeen pictures and more fill the list), with deblocking offsets
        // at both ends.
        {0, 48, 32, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, -6, 6},
        {1, 48, 32, 1, 1, 0, 0, 0, 0, 0, 0, 16, 18, 6, -6},
        {0, 48, 32, 1, 1, 0, 0, 0, 0, 0, 0, 16, 18, 3, -2},
        {1, 48, 64, 1, 1, 1, 1, 0, 0, 0, 0, 16, 17, -3, 4},
    };
    uint32_t seed = 1;
    memset(g_ctx_used, 0, sizeof g_ctx_used);
    memset(g_cbp_seen, 0, sizeof g_cbp_seen);
    g_coeff_tokens.clear();
    g_total_zeros.clear();
    g_total_zeros_dc.clear();
    g_run_before.clear();
    for (const stream_case &c : cases) {
        SCOPED_TRACE((c.cabac ? "CABAC " : "CAVLC ") + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.deblock ? " deblocked" : "") + (c.inter ? " P frames" : "") +
                     (c.interlaced ? " MBAFF" : "") + (c.bframes ? " B frames" : "") + (c.extreme ? " level limit" : "") +
                     " refs " + std::to_string(c.refs) + " offsets " + std::to_string(c.alpha) + "," +
                     std::to_string(c.beta));
        encode_and_check(c, seed++);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
    for (int t : {ZELK_SLICE_I, ZELK_SLICE_P, ZELK_SLICE_B}) {
        std::string missing;
        for (int i : reachable_contexts(t))
            if (!g_ctx_used[t][i])
                missing += " " + std::to_string(i);
        EXPECT_EQ(missing, "") << "CABAC contexts never used in " << "PBI"[t] << " slices";
    }
    for (int cavlc = 0; cavlc < 2; cavlc++)
        for (int inter = 0; inter < 2; inter++) {
            std::string missing;
            for (int cbp = 0; cbp < 48; cbp++)
                if ((cbp & 15) < 16 && (cbp >> 4) < 3 && !g_cbp_seen[cavlc][inter][cbp])
                    missing += " " + std::to_string(cbp);
            EXPECT_EQ(missing, "") << (cavlc ? "CAVLC " : "CABAC ") << (inter ? "inter" : "intra")
                                   << " coded_block_pattern never written";
        }
    std::string tokens, zeros, runs;
    for (int cls = 0; cls < 5; cls++)
        for (int tc = 0; tc <= (cls == CAVLC_CLASS_CHROMA_DC ? 4 : 16); tc++)
            for (int t1 = 0; t1 <= std::min(tc, 3); t1++)
                if (!g_coeff_tokens.count({cls, tc, t1}))
                    tokens += " " + std::to_string(cls) + "/" + std::to_string(tc) + "/" + std::to_string(t1);
    for (int tc = 1; tc < 16; tc++)
        for (int tz = 0; tz <= 16 - tc; tz++)
            if (!g_total_zeros.count({tc, tz}))
                zeros += " " + std::to_string(tc) + "/" + std::to_string(tz);
    for (int tc = 1; tc < 4; tc++)
        for (int tz = 0; tz <= 4 - tc; tz++)
            if (!g_total_zeros_dc.count({tc, tz}))
                zeros += " dc" + std::to_string(tc) + "/" + std::to_string(tz);
    for (int zl = 1; zl <= 7; zl++)
        for (int run = 0; run <= (zl < 7 ? zl : 14); run++)
            if (!g_run_before.count({zl, run}))
                runs += " " + std::to_string(zl) + "/" + std::to_string(run);
    EXPECT_EQ(tokens, "") << "coeff_token codes (class/TotalCoeff/TrailingOnes) never written";
    EXPECT_EQ(zeros, "") << "total_zeros codes (TotalCoeff/total_zeros) never written";
    EXPECT_EQ(runs, "") << "run_before codes (zerosLeft/run_before) never written";
}

// The 8x8 transform's residual with forced levels at every scan position and blocks ending at
// every position: frame macroblocks with the zig-zag scan, MBAFF field macroblocks with the
// field scan, each with its own significance contexts.
TEST(entropy_stream, forced_8x8_levels_at_every_position_decode_to_the_reconstruction) {
    stream_case cases[] = {
        {1, 160, 96, 0, 0},
        {1, 160, 96, 0, 0, 1},
        {1, 160, 96, 1, 1},
        {1, 160, 96, 0, 1, 1},
        {1, 160, 96, 1, 1, 1},
        {1, 160, 96, 1, 1, 0, 1},
        {1, 160, 96, 0, 1, 0, 1},
        {1, 160, 96, 1, 1, 1, 1},
        {0, 160, 96, 1, 1, 1},
    };
    uint32_t seed = 40;
    for (stream_case &c : cases) {
        c.force_8x8 = 1;
        SCOPED_TRACE((c.cabac ? "CABAC " : "CAVLC ") + std::string(c.interlaced ? "MBAFF" : "progressive") +
                     (c.deblock ? " deblocked" : "") + (c.inter ? " P frames" : "") + (c.bframes ? " B frames" : ""));
        encode_and_check(c, seed++);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

// Lossless (constant quantiser 0) streams through the real analysis decode to exactly the
// source: vertical and horizontal stripes, which favour the vertical and horizontal
// predictors, and noise; intra only with and without the 8x8 transform, and static P
// pictures with a few samples nudged in half the macroblocks, so a skip is right only where
// nothing changed.
namespace {

enum lossless_source { STRIPES_V, STRIPES_H, NOISE };

struct lossless_case {
    int cabac;
    int transform_8x8;
    lossless_source source;
    int inter;
};

void lossless_picture(std::mt19937 &rng, zelk_picture &pic, int w, int hgt, lossless_source s, int frame,
                      int inter, std::vector<uint8_t> &raw) {
    for (int p = 0; p < 3; p++) {
        int pw = p ? w / 2 : w, ph = p ? hgt / 2 : hgt;
        uint8_t *plane = pic.image.plane[p];
        int stride = pic.image.i_stride[p];
        for (int y = 0; y < ph; y++)
            for (int x = 0; x < pw; x++) {
                uint8_t &v = plane[y * stride + x];
                if (inter && frame > 0) {
                    // Static but for a few samples in every second column of macroblocks.
                    if (((x << (p > 0)) / 16 + frame) % 2 == 0 && rng() % 97 == 0)
                        v = (uint8_t)(v + (rng() & 1 ? 1 : 255));
                    continue;
                }
                int k = s == STRIPES_V ? x : y;
                if (s == NOISE)
                    v = (uint8_t)rng();
                else
                    v = (uint8_t)((k * 37 + p * 50) % 7 < 3 ? 30 + 5 * (k % 5) + p : 200 - 3 * (k % 11));
            }
        for (int y = 0; y < ph; y++)
            raw.insert(raw.end(), plane + y * stride, plane + y * stride + pw);
    }
}

void lossless_encode_and_check(const lossless_case &c, uint32_t seed) {
    ToolPath ffmpeg = find_ffmpeg();
    if (!ffmpeg)
        GTEST_SKIP() << ffmpeg.error;
    const int w = 64, hgt = 48, frames = c.inter ? 4 : 2;
    TempDir dir("zelk-lossless");
    std::string stream = dir.file("out.264"), source = dir.file("src.yuv"), decoded = dir.file("dec.yuv");
    zelk_params p;
    zelk_params_init_defaults(&p);
    p.i_width = w;
    p.i_height = hgt;
    p.i_csp = ZELK_CSP_I420;
    p.i_threads = 1;
    p.b_cabac = c.cabac;
    p.i_keyint = c.inter ? 250 : 1;
    p.i_bframes = 0;
    p.i_scenecut = 0;
    p.analyse.b_8x8dct = c.transform_8x8;
    p.rc.i_rc_method = ZELK_RC_CQP;
    p.rc.i_qp = 0;
    p.i_log_level = ZELK_LOG_WARNING;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->mb.b_lossless);
    FILE *f = fopen(stream.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelk_nal *nal;
    int n;
    ASSERT_GE(zelk_encoder_headers(h, &nal, &n), 0);
    for (int i = 0; i < n; i++)
        fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    std::mt19937 rng(seed);
    std::vector<uint8_t> raw;
    zelk_picture pic{}, out{};
    ASSERT_EQ(zelk_picture_allocate_planes(&pic, ZELK_CSP_I420, w, hgt), 0);
    for (int fr = 0; fr < frames; fr++) {
        lossless_picture(rng, pic, w, hgt, c.source, fr, c.inter, raw);
        pic.i_pts = fr;
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, &pic, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    while (zelk_encoder_pending_frames(h) > 0) {
        ASSERT_GE(zelk_encoder_encode(h, &nal, &n, nullptr, &out), 0);
        for (int i = 0; i < n; i++)
            fwrite(nal[i].payload, 1, nal[i].i_payload_size, f);
    }
    fclose(f);
    zelk_picture_release_planes(&pic);
    zelk_encoder_close(h);
    FILE *s = fopen(source.c_str(), "wb");
    ASSERT_NE(s, nullptr);
    fwrite(raw.data(), 1, raw.size(), s);
    fclose(s);

    DecodeOptions opts;
    opts.input_format = "h264";
    ToolResult dec = decode_to_yuv420p(stream, decoded, opts);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(dec.messages, "");
    RawCompareResult cmp = compare_yuv420p_files(source, decoded, w, hgt);
    EXPECT_TRUE(cmp.equal) << describe(cmp);
    EXPECT_EQ(cmp.frames_b, frames);
    if (c.inter) {
        // The unchanged macroblocks of P pictures went as skips.
        std::vector<std::vector<std::string>> mbs = ffmpeg_mb_tokens(stream, w / 16, hgt / 16);
        ASSERT_EQ((int)mbs.size(), frames);
        int skips = 0;
        for (int fr = 1; fr < frames; fr++)
            skips += (int)std::count_if(mbs[fr].begin(), mbs[fr].end(), [](const std::string &t) { return t[2] == 'S'; });
        EXPECT_GT(skips, 0);
    }
}

}  // namespace

TEST(entropy_stream, lossless_streams_decode_to_the_source) {
    const lossless_case cases[] = {
        {0, 0, STRIPES_V, 0}, {1, 0, STRIPES_V, 0}, {0, 1, STRIPES_V, 0}, {1, 1, STRIPES_V, 0},
        {0, 0, STRIPES_H, 0}, {1, 0, STRIPES_H, 0}, {0, 1, STRIPES_H, 0}, {1, 1, STRIPES_H, 0},
        {0, 1, NOISE, 0},     {1, 0, NOISE, 0},     {0, 0, NOISE, 1},     {1, 1, NOISE, 1},
        {0, 1, STRIPES_V, 1}, {1, 0, STRIPES_H, 1},
    };
    uint32_t seed = 70;
    for (const lossless_case &c : cases) {
        static const char *names[] = {"vertical stripes", "horizontal stripes", "noise"};
        SCOPED_TRACE(std::string(c.cabac ? "CABAC " : "CAVLC ") + names[c.source] +
                     (c.transform_8x8 ? " 8x8" : " 4x4") + (c.inter ? " static P" : " intra"));
        lossless_encode_and_check(c, seed++);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}

// The macroblock kinds, partitions and quantisers ffmpeg's debug log reports, skips included,
// are the encoder's own, with CAVLC and with CABAC, over I, P and B pictures; with MBAFF every
// macroblock, skipped ones included, is a field macroblock as the decoder infers it.
TEST(entropy_stream, decoder_debug_log_reports_the_encoders_macroblocks) {
    stream_case cases[] = {
        {0, 96, 64, 1, 1, 0, 1},
        {1, 96, 64, 0, 1, 0, 1},
        {0, 96, 64, 1, 1, 1, 1},
        {1, 96, 64, 1, 1, 1, 1},
    };
    uint32_t seed = 90;
    for (stream_case &c : cases) {
        c.mb_debug = 1;
        SCOPED_TRACE(std::string(c.cabac ? "CABAC" : "CAVLC") + (c.interlaced ? " MBAFF" : ""));
        encode_and_check(c, seed++);
        if (HasFatalFailure() || IsSkipped())
            return;
    }
}
