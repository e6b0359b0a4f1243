// A CAVLC residual reader written from the standard's block syntax and
// variable-length tables (the generated raw tables), with a record of the
// codes it has read, shared by the CAVLC tests.
#pragma once
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "common/h264_tables.h"

namespace zelk_test {

// Decodes one residual block at a time by searching the raw code tables, and records which table
// entries a test has reached. A block is read in stream order: token, levels, total zeros, then
// runs, each step advancing the shared position in cavlc_bits. The results are finally placed into
// scan order. Callers own the bit source and the coverage record, so both can outlive a reader and
// gather data over many blocks.
struct cavlc_coverage {
    std::set<std::tuple<int, int, int>> coeff_token;  // (table class 0..4, TrailingOnes, TotalCoeff)
    std::set<std::pair<int, int>> total_zeros;        // (TotalCoeff, total_zeros), 4x4 tables
    std::set<std::pair<int, int>> total_zeros_dc;     // (TotalCoeff, total_zeros), 2x2 chroma DC
    std::set<std::pair<int, int>> run_before;         // (min(zerosLeft, 7), run_before)
    int max_level_prefix = 0;
};

struct cavlc_bits {
    const std::vector<uint8_t> *data;
    size_t pos = 0;
    size_t end = 0;  // bits written
    bool overrun = false;
    int read() {
        if (pos >= end) {
            overrun = true;
            return 0;
        }
        int b = (*data)[pos >> 3] >> (7 - (pos & 7)) & 1;
        pos++;
        return b;
    }
    int read_bits(int n) {
        int v = 0;
        while (n-- > 0)
            v = (v << 1) | read();
        return v;
    }
    // Whether the next n bits equal code (nothing consumed).
    bool peek_equals(int n, int code) const {
        // A code that would cross the end is treated as no match, so a truncated stream ends in a
        // table miss and not in a read past the data.
        if (pos + n > end)
            return false;
        int v = 0;
        for (int i = 0; i < n; i++) {
            size_t p = pos + i;
            v = (v << 1) | ((*data)[p >> 3] >> (7 - (p & 7)) & 1);
        }
        return v == code;
    }
};

// Table class of nC (9.2.1): 0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, 8 <= nC, and -1.
inline int reference_nc_class(int nc) { return nc == -1 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

struct cavlc_block_reader {
    cavlc_bits *in;
    cavlc_coverage *cov;
    // Set by level() and not cleared here, so later blocks from the same reader also return -1.
    bool error = false;

    // coeff_token: returns false when no code matches.
    bool coeff_token(int cls, int *t1, int *tc) {
        int max_tc = cls == 4 ? 4 : 16;
        for (int c = 0; c <= max_tc; c++)
            for (int t = 0; t <= 3 && t <= c; t++) {
                const uint8_t *lc = zelk::h264::cavlc_coeff_token[cls][t][c];
                // lc holds the code's length and then its bits; length 0 marks a combination
                // without a code.
                if (lc[0] && in->peek_equals(lc[0], lc[1])) {
                    in->pos += lc[0];
                    *t1 = t;
                    *tc = c;
                    cov->coeff_token.insert({cls, t, c});
                    return true;
                }
            }
        return false;
    }

    // Level of 9.2.2.1 at suffix length *suffix; updates *suffix.
    int level(int *suffix, bool first_after_few_ones) {
        int prefix = 0;
        while (!in->read()) {
            prefix++;
            // Past the end read() returns 0, so this limit also stops the loop on an exhausted
            // stream.
            if (prefix > 40) {
                error = true;
                return 0;
            }
        }
        if (prefix > cov->max_level_prefix)
            cov->max_level_prefix = prefix;
        int s = *suffix;
        // The suffix normally has s bits. The exceptions are prefix 14 with s = 0, which has 4,
        // and prefixes from 15 up, which have prefix - 3, so 12 at 15.
        int size = prefix == 14 && s == 0 ? 4 : prefix >= 15 ? prefix - 3 : s;
        int code = ((prefix < 15 ? prefix : 15) << s) + (size > 0 ? in->read_bits(size) : 0);
        if (prefix >= 15 && s == 0)
            code += 15;
        if (prefix >= 16)
            code += (1 << (prefix - 3)) - 4096;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, so codes start
        // two higher: code 0 becomes 2 and decodes to 2.
        if (first_after_few_ones)
            code += 2;
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 give 1, -1, 2, -2.
        int value = code % 2 == 0 ? (code + 2) / 2 : (-code - 1) / 2;
        if (s == 0)
            s = 1;
        int mag = value < 0 ? -value : value;
        // The limit is 3 at s = 1 and 6 at s = 2. Since s has already risen from 0 to 1, a first
        // level of 4 moves it straight to 2.
        if (mag > (3 << (s - 1)) && s < 6)
            s++;
        *suffix = s;
        return value;
    }

    // residual_block_cavlc into coeff[0..max_coeff-1]; returns TotalCoeff, -1 on error.
    int block(int nc, int max_coeff, int *coeff) {
        for (int i = 0; i < max_coeff; i++)
            coeff[i] = 0;
        int cls = reference_nc_class(nc);
        int t1, tc;
        if (!coeff_token(cls, &t1, &tc))
            return -1;
        if (tc == 0)
            return 0;
        int levels[16], runs[16];
        int suffix = tc > 10 && t1 < 3 ? 1 : 0;
        for (int i = 0; i < tc; i++) {
            if (i < t1)
                levels[i] = in->read() ? -1 : 1;
            else
                levels[i] = level(&suffix, i == t1 && t1 < 3);
        }
        int zeros = 0;
        // A full block has no room for zeros, so the stream carries no total_zeros code and none
        // may be read.
        if (tc < max_coeff) {
            bool dc = max_coeff == 4;
            bool found = false;
            for (int z = 0; z <= max_coeff - tc && !found; z++) {
                const uint8_t *lc = dc ? zelk::h264::cavlc_total_zeros_chroma_dc_420[tc][z]
                                       : zelk::h264::cavlc_total_zeros_4x4[tc][z];
                if (lc[0] && in->peek_equals(lc[0], lc[1])) {
                    in->pos += lc[0];
                    zeros = z;
                    found = true;
                    (dc ? cov->total_zeros_dc : cov->total_zeros).insert({tc, z});
                }
            }
            if (!found)
                return -1;
        }
        int left = zeros;
        for (int i = 0; i < tc - 1; i++) {
            runs[i] = 0;
            if (left > 0) {
                // Seven or more zeros left share one table, where runs go up to 14.
                int zl = left < 7 ? left : 7;
                bool found = false;
                for (int r = 0; r <= (zl < 7 ? zl : 14) && !found; r++) {
                    const uint8_t *lc = zelk::h264::cavlc_run_before[zl][r];
                    if (lc[0] && in->peek_equals(lc[0], lc[1])) {
                        in->pos += lc[0];
                        runs[i] = r;
                        found = true;
                        cov->run_before.insert({zl, r});
                    }
                }
                if (!found || runs[i] > left)
                    return -1;
            }
            left -= runs[i];
        }
        // The last coefficient read has no run code; it takes whatever zeros remain.
        runs[tc - 1] = left;
        int pos = -1;
        // Levels arrive from the highest frequency down, so placing starts with the last one.
        // Levels 1, -3 with runs 1, 2 put -3 at coeff[2] and 1 at coeff[4].
        for (int i = tc - 1; i >= 0; i--) {
            pos += runs[i] + 1;
            if (pos >= max_coeff)
                return -1;
            coeff[pos] = levels[i];
        }
        return error ? -1 : tc;
    }
};

}  // namespace zelk_test
