// CAVLC residual blocks and level escapes.
#include "macroblock/cavlc.h"

#include "common/common.h"

namespace zelk {

namespace {

// Coefficients of a block by category.
constexpr int block_coefficients[5] = {16, 15, 16, 4, 15};

inline void write_vlc(zelk_bitstream *s, zelk_vlc v) { bits_write(s, v.length, v.code); }

}  // namespace

int cavlc_level_limit(zelk_encoder *h) {
    return h->sps->i_profile_idc < 100 ? CAVLC_LEVEL_MAX_12BIT : 32767;
}

int cavlc_clip_levels(int16_t *levels, int n, int limit) {
    int clipped = 0;
    for (int i = 0; i < n; i++) {
        if (levels[i] > limit) {
            levels[i] = (int16_t)limit;
            clipped++;
        } else if (levels[i] < -limit) {
            levels[i] = (int16_t)-limit;
            clipped++;
        }
    }
    return clipped;
}

int cavlc_level_escape_write(zelk_encoder *h, int s, int level) {
    zelk_bitstream *bs = &h->out.bs;
    int code = cavlc_level_code(level);
    int prefix = code >> s;
    if (prefix <= 14 || (s == 0 && code < 30)) {
        if (s == 0 && code >= 14) {
            // Prefix 14 at suffix length 0 carries a 4-bit suffix.
            bits_write(bs, 19, (uint32_t)(code + 2));
        } else {
            bits_write(bs, prefix + 1, 1);
            bits_write(bs, s, (uint32_t)(code & ((1 << s) - 1)));
        }
    } else {
        int rest = code - (15 << s) - (s == 0 ? 15 : 0);
        if (rest < 4096) {
            bits_write(bs, 16, 1);
            bits_write(bs, 12, (uint32_t)rest);
        } else if (h->sps->i_profile_idc >= 100) {
            int p = 15;
            while (rest >= (1 << (p - 3))) {
                rest -= 1 << (p - 3);
                p++;
            }
            bits_write(bs, p, 0);
            bits_write(bs, 1, 1);
            bits_write(bs, p - 3, (uint32_t)rest);
        } else {
            library_log(h, ZELK_LOG_WARNING, "OVERFLOW levelcode=%d is only allowed in High Profile\n", rest);
            // The largest 12-bit remainder of the same sign (the remainder's parity is the sign).
            bits_write(bs, 16, 1);
            bits_write(bs, 12, (uint32_t)(4094 + (rest & 1)));
        }
    }
    int t = s > 0 ? s : 1;
    int mag = level < 0 ? -level : level;
    return t < 6 && mag > (3 << (t - 1)) ? t + 1 : t;
}

int cavlc_write_residual(zelk_encoder *h, int cat, const int16_t *levels, int nc_class) {
    ZELK_CHECK(cat >= 0 && cat < 5 && nc_class >= 0 && nc_class < 5);
    zelk_bitstream *bs = &h->out.bs;
    zelk_level_runs runs;
    // Entries past TotalCoeff read as 2, so they never count as trailing ones.
    runs.levels[1] = runs.levels[2] = 2;
    int total = h->quant_ops.levels_and_runs[cat](levels, &runs);
    ZELK_CHECK(total >= 1);

    int trailing = 0;
    uint32_t signs = 0;
    while (trailing < 3 && trailing < total && (runs.levels[trailing] == 1 || runs.levels[trailing] == -1)) {
        signs = (signs << 1) | (runs.levels[trailing] < 0);
        trailing++;
    }
    write_vlc(bs, cavlc_coeff_token[nc_class][total - 1][trailing]);
    bits_write(bs, trailing, signs);

    int s = total > 10 && trailing < 3 ? 1 : 0;
    for (int i = trailing; i < total; i++) {
        int level = runs.levels[i];
        int coded = level;
        if (i == trailing && trailing < 3)
            coded += level > 0 ? -1 : 1;  // the first level after fewer than 3 trailing ones is never +-1
        if (coded >= -64 && coded < 64) {
            const zelk_level_code &e = cavlc_level_table[s][coded + 64];
            bits_write(bs, e.length, e.code);
        } else {
            cavlc_level_escape_write(h, s, coded);
        }
        s = cavlc_next_suffix_length(s, level);
    }

    if (total < block_coefficients[cat]) {
        int zeros = runs.i_last + 1 - total;
        if (cat == ZELK_BLOCK_CAT_CHROMA_DC)
            write_vlc(bs, cavlc_total_zeros_dc[total - 1][zeros]);
        else
            write_vlc(bs, cavlc_total_zeros[total - 1][zeros]);
        for (int i = 0; i < total - 1 && zeros > 0; i++) {
            int run = runs.runs[i];
            write_vlc(bs, cavlc_run_before[(zeros < 7 ? zeros : 7) - 1][run]);
            zeros -= run;
        }
    }
    return total;
}

}  // namespace zelk
