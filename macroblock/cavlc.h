// CAVLC residual coding: the variable-length code tables as code/length
// pairs, the level code table and the block writer.
#pragma once
#include <array>
#include <cstdint>

#include "common/h264_tables.h"

struct zelk_encoder;

namespace zelk {

// A code right-aligned in its length.
struct zelk_vlc {
    uint16_t code;
    uint8_t length;
};

// One level at one suffix length.
struct zelk_level_code {
    uint16_t code;
    uint8_t length;
    uint8_t next_suffix_length;  // suffix length after this level
};

// Table class of coeff_token by nC 0..16; class 4 is chroma DC (nC -1).
inline constexpr std::array<uint8_t, 17> cavlc_nc_class = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr int CAVLC_CLASS_CHROMA_DC = 4;

// nC from the counts of the left and top blocks; 0x80 marks an unavailable one.
inline int cavlc_nc(int left, int top) {
    int sum = left + top;
    return sum > 127 ? sum & 127 : (sum + 1) >> 1;
}

namespace detail {
// Rows of the generated coeff_token table by our class order (nC 0, 2, 4, 8, chroma DC).
inline constexpr zelk_vlc vlc_of(const uint8_t (&lc)[2]) { return {lc[1], lc[0]}; }
}  // namespace detail

// coeff_token of TotalCoeff 0, by class.
inline constexpr std::array<zelk_vlc, 5> cavlc_coeff_token_zero = [] {
    std::array<zelk_vlc, 5> t{};
    for (int c = 0; c < 5; c++)
        t[c] = detail::vlc_of(h264::cavlc_coeff_token[c][0][0]);
    return t;
}();

// coeff_token by class, TotalCoeff - 1 and TrailingOnes.
inline constexpr std::array<std::array<std::array<zelk_vlc, 4>, 16>, 5> cavlc_coeff_token = [] {
    std::array<std::array<std::array<zelk_vlc, 4>, 16>, 5> t{};
    for (int c = 0; c < 5; c++)
        for (int tc = 1; tc <= 16; tc++)
            for (int t1 = 0; t1 < 4; t1++)
                t[c][tc - 1][t1] = detail::vlc_of(h264::cavlc_coeff_token[c][t1][tc]);
    return t;
}();

// total_zeros of 4x4 blocks by TotalCoeff - 1 and total_zeros.
inline constexpr std::array<std::array<zelk_vlc, 16>, 15> cavlc_total_zeros = [] {
    std::array<std::array<zelk_vlc, 16>, 15> t{};
    for (int tc = 1; tc <= 15; tc++)
        for (int z = 0; z < 16; z++)
            t[tc - 1][z] = detail::vlc_of(h264::cavlc_total_zeros_4x4[tc][z]);
    return t;
}();

// total_zeros of 2x2 chroma DC by TotalCoeff - 1 and total_zeros.
inline constexpr std::array<std::array<zelk_vlc, 4>, 3> cavlc_total_zeros_dc = [] {
    std::array<std::array<zelk_vlc, 4>, 3> t{};
    for (int tc = 1; tc <= 3; tc++)
        for (int z = 0; z < 4; z++)
            t[tc - 1][z] = detail::vlc_of(h264::cavlc_total_zeros_chroma_dc_420[tc][z]);
    return t;
}();

// run_before by min(zerosLeft, 7) - 1 and run_before.
inline constexpr std::array<std::array<zelk_vlc, 16>, 7> cavlc_run_before = [] {
    std::array<std::array<zelk_vlc, 16>, 7> t{};
    for (int zl = 1; zl <= 7; zl++)
        for (int run = 0; run < 16; run++)
            t[zl - 1][run] = detail::vlc_of(h264::cavlc_run_before[zl][run]);
    return t;
}();

// codeNum of coded_block_pattern by (chroma << 4) + luma.
inline constexpr std::array<uint8_t, 48> cavlc_cbp_code_intra = [] {
    std::array<uint8_t, 48> t{};
    for (int code = 0; code < 48; code++)
        t[h264::cbp_intra_of_code[code]] = (uint8_t)code;
    return t;
}();
inline constexpr std::array<uint8_t, 48> cavlc_cbp_code_inter = [] {
    std::array<uint8_t, 48> t{};
    for (int code = 0; code < 48; code++)
        t[h264::cbp_inter_of_code[code]] = (uint8_t)code;
    return t;
}();

// Suffix length after coding a level of value level at suffix length s.
constexpr int cavlc_next_suffix_length(int s, int level) {
    int mag = level < 0 ? -level : level;
    if (s == 0)
        return mag > 3 ? 2 : 1;
    if (s < 6 && mag > (3 << (s - 1)))
        return s + 1;
    return s;
}

// levelCode of a non-zero level: 2L - 2 for L > 0, -2L - 1 for L < 0.
constexpr int cavlc_level_code(int level) { return level > 0 ? 2 * level - 2 : -2 * level - 1; }

using zelk_level_table = std::array<std::array<zelk_level_code, 128>, 7>;

// Codes of the levels -64..63 (index level + 64) by suffix length 0..6; the
// entry of level 0 is never read.
constexpr zelk_level_table cavlc_level_table_make() {
    zelk_level_table t{};
    for (int s = 0; s <= 6; s++) {
        for (int level = -64; level <= 63; level++) {
            zelk_level_code &e = t[s][level + 64];
            if (level == 0)
                continue;
            int code = cavlc_level_code(level);
            int prefix = code >> s;
            int low = code & ((1 << s) - 1);
            if (prefix < 14) {
                e.length = (uint8_t)(s + prefix + 1);
                e.code = (uint16_t)((1 << s) + low);
            } else if (s == 0 && code < 30) {
                e.length = 19;
                e.code = (uint16_t)(code + 2);
            } else if (s > 0 && prefix == 14) {
                e.length = (uint8_t)(s + 15);
                e.code = (uint16_t)((1 << s) + low);
            } else {
                e.length = 28;
                e.code = (uint16_t)(4096 + code - (s ? 15 << s : 30));
            }
            e.next_suffix_length = (uint8_t)cavlc_next_suffix_length(s, level);
        }
    }
    return t;
}

// Built at compile time: nothing to set up at open and nothing shared to write.
inline constexpr zelk_level_table cavlc_level_table = cavlc_level_table_make();

// The open-time hook of the level table: nothing is left to do.
void cavlc_level_table_build();

// Largest level magnitude that every suffix length codes with at most 12
// suffix bits (levelCode 30 + 4095 at suffix length 0). Outside High profile
// the quantised levels are clipped to it before dequantisation, so that the
// writer never has to clip what the reconstruction used.
constexpr int CAVLC_LEVEL_MAX_12BIT = 2063;

// The level magnitude limit in force: CAVLC_LEVEL_MAX_12BIT when CAVLC codes a
// profile below High, else no limit (32767).
int cavlc_level_limit(zelk_encoder *h);

// Clips n levels (or coefficients) to -limit..limit; returns how many changed.
int cavlc_clip_levels(int16_t *levels, int n, int limit);

// One level outside -64..63 at suffix length s; returns the next suffix
// length. Outside High profile a level that needs more than 12 suffix bits is
// clipped to the largest that fits, with a warning.
int cavlc_level_escape_write(zelk_encoder *h, int s, int level);

// One residual block of category cat (levels in scan order, AC categories
// from their first AC level) with at least one non-zero level, coeff_token
// from table class nc_class; returns TotalCoeff.
int cavlc_write_residual(zelk_encoder *h, int cat, const int16_t *levels, int nc_class);

// se(v) of the two components of the mvd of the partition at luma block idx,
// width in 4x4 blocks.
void cavlc_write_mvd(zelk_encoder *h, int list, int idx, int width);

// One macroblock layer into the context's bit writer (not for skipped
// macroblocks: the slice writer codes mb_skip_run). The current macroblock's
// cache counts become the TotalCoeff actually coded.
void cavlc_write_macroblock(zelk_encoder *h);

}  // namespace zelk
