// The two-pass statistics file: the header with the options of the first pass, one text
// record per coded frame, the reader with its checks, and the final rename.
#include "ratecontrol/stats_file.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/frame.h"
#include "common/slice_type.h"
#include "common/params_text.h"
#include "common/util.h"
#include "ratecontrol/mbtree_file.h"
#include "ratecontrol/core.h"

namespace zelk {

namespace {

// Writes and reads the text file that carries a first pass's settings and per-frame costs to the
// next pass. stats_open_out writes the header to a temporary file, stats_write_frame appends a
// record and then the matching macroblock-tree record, and stats_close renames both files into
// place. stats_read checks the header, sizes the entries by counting semicolons and has
// record_parse fill them by display number. The field order in stats_write_frame and record_parse
// must stay the same.
char *concat(const char *a, const char *b) {
    const size_t la = strlen(a), lb = strlen(b);
    auto *s = static_cast<char *>(mem_alloc((int)(la + lb + 1)));
    if (s) {
        memcpy(s, a, la);
        memcpy(s + la, b, lb + 1);
    }
    return s;
}

// The value text of " key=" in the header line (the key follows a blank), or none.
const char *header_key(const char *header, const char *key) {
    const size_t n = strlen(key);
    // The blank in front keeps a key from matching the tail of a longer one; testing p > header
    // first avoids reading before the text.
    for (const char *p = strstr(header, key); p; p = strstr(p + 1, key))
        if (p > header && p[-1] == ' ')
            return p + n;
    return nullptr;
}

// An integer option of the header compared with the encoder's: 0 or -1.
int header_check_int(zelk_encoder *h, const char *header, const char *key, int mine, const char *message) {
    // A key that is absent or has no number passes as equal, so a header without it is still
    // accepted.
    const char *v = header_key(header, key);
    int theirs;
    if (v && sscanf(v, "%d", &theirs) == 1 && theirs != mine) {
        library_log(h, ZELK_LOG_ERROR, message, mine, theirs);
        return -1;
    }
    return 0;
}

// Besides comparing, it adopts some first-pass settings into h->param (b_adapt and, where needed,
// the lookahead length), so it has to run before anything is derived from them.
int header_check(zelk_encoder *h, const char *header) {
    zelk_params &p = h->param;
    int w, hgt;
    if (sscanf(header, "#options: %dx%d", &w, &hgt) != 2) {
        library_log(h, ZELK_LOG_ERROR, "resolution specified in stats file not valid\n");
        return -1;
    }
    // The tree's records hold one offset per macroblock, so another picture size would assign them
    // to the wrong blocks.
    if (p.rc.b_mbtree && (w != p.i_width || hgt != p.i_height)) {
        library_log(h, ZELK_LOG_ERROR,
                    "MB-tree doesn't support different resolution than 1st pass (%dx%d vs %dx%d)\n", p.i_width,
                    p.i_height, w, hgt);
        return -1;
    }
    if (const char *tb = header_key(header, "timebase=")) {
        unsigned num, den;
        if (sscanf(tb, "%u/%u", &num, &den) != 2) {
            library_log(h, ZELK_LOG_ERROR, "timebase specified in stats file not valid\n");
            return -1;
        }
        if (num != p.i_timebase_num || den != p.i_timebase_den) {
            library_log(h, ZELK_LOG_ERROR, "timebase mismatch with 1st pass (%u/%u vs %u/%u)\n", p.i_timebase_num,
                        p.i_timebase_den, num, den);
            return -1;
        }
    }
    if (header_check_int(h, header, "weightp=", p.analyse.i_weightp > 0 ? p.analyse.i_weightp : 0,
                         "different weightp setting than first pass (%d vs %d)\n") ||
        header_check_int(h, header, "bframes=", p.i_bframes, "different bframes setting than first pass (%d vs %d)\n") ||
        header_check_int(h, header, "b_pyramid=", p.i_b_pyramid,
                         "different b_pyramid setting than first pass (%d vs %d)\n") ||
        header_check_int(h, header, "intra_refresh=", p.b_intra_refresh,
                         "different intra_refresh setting than first pass (%d vs %d)\n") ||
        header_check_int(h, header, "open_gop=", p.i_open_gop,
                         "different open_gop setting than first pass (%d vs %d)\n"))
        return -1;
    // Compared as text because the value may be a word. The blank at the end matters: without it
    // "25" would match the start of "250".
    if (const char *k = header_key(header, "keyint=")) {
        char mine[32];
        if (p.i_keyint == ZELK_KEYINT_MAX_INFINITE)
            snprintf(mine, sizeof(mine), "infinite ");
        else
            snprintf(mine, sizeof(mine), "%d ", p.i_keyint);
        if (strncmp(k, mine, strlen(mine))) {
            const char *end = strchr(k, ' ');
            const int theirs = end ? (int)(end - k) : (int)strlen(k);
            // One less than the length leaves the trailing blank out of the message.
            library_log(h, ZELK_LOG_ERROR, "different keyint setting than first pass (%.*s vs %.*s)\n",
                        (int)strlen(mine) - 1, mine, theirs, k);
            return -1;
        }
    }
    bool lossless = false;
    for (const char *q = strstr(header, " qp=0"); q; q = strstr(q + 1, " qp=0"))
        lossless |= !(q[5] >= '0' && q[5] <= '9') && q[5] != '.';
    if (lossless && p.rc.i_rc_method == ZELK_RC_ABR)
        library_log(h, ZELK_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    if (!strstr(header, "direct=3") && p.analyse.i_direct == 3) {
        library_log(h, ZELK_LOG_WARNING, "direct=auto not used on the first pass\n");
        // From here on stats_write_frame puts this pass's own votes into its records, for a later
        // pass to use.
        h->mb.b_direct_auto_write = 1;
    }
    const char *ba = header_key(header, "b_adapt=");
    int b_adapt;
    // The first pass's method replaces the user's. An invalid or absent value is an error only
    // when B-frames are in use.
    if (ba && sscanf(ba, "%d", &b_adapt) == 1 && b_adapt >= 0 && b_adapt <= 2) {
        p.i_b_adapt = b_adapt;
    } else if (p.i_bframes) {
        library_log(h, ZELK_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
        return -1;
    }
    // Both tools look ahead over a window, so its length is taken from the first pass.
    if (p.rc.b_mbtree || (p.rc.i_vbv_maxrate > 0 && p.rc.i_vbv_bufsize > 0)) {
        const char *la = header_key(header, "rc_lookahead=");
        int v;
        if (la && sscanf(la, "%d", &v) == 1)
            p.rc.i_rc_lookahead = v;
    }
    return 0;
}

// One record (NUL-terminated, without its ';'): 0 or -1 (with its message).
int record_parse(zelk_encoder *h, char *p, int line) {
    // e counts the fields read: 1 for the frame number plus 11 from the main scan make the 12
    // demanded below. A value of -1 marks a field that was read but is not acceptable, and the
    // message prints either.
    zelk_ratecontrol *rc = h->rc;
    int frame = -1;
    int e = sscanf(p, " in:%d ", &frame);
    if (e != 1)
        goto damaged;
    if (frame < 0 || frame >= rc->num_entries) {
        library_log(h, ZELK_LOG_ERROR, "bad frame number (%d) at stats line %d\n", frame, line);
        return -1;
    }
    {
        // Indexed by display number although the file is in coded order; pass2_entry relies on
        // this.
        zelk_rc_entry *rce = &rc->entries[frame];
        char type = 0;
        float q = 0;
        rce->c_direct = 0;
        // The starred fields are skipped and not counted, so a complete record returns 11.
        const int n = sscanf(p, " in:%*d out:%*d type:%c dur:%d cpbdur:%d q:%f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c",
                             &type, &rce->i_duration, &rce->i_cpb_duration, &q, &rce->i_tex_bits, &rce->i_mv_bits,
                             &rce->i_misc_bits, &rce->i_intra_mbs, &rce->i_inter_mbs, &rce->i_skip_mbs, &rce->c_direct);
        if (n > 0)
            e += n;
        char *r = strstr(p, "ref:");
        if (!r)
            goto damaged;
        r += 4;
        int ref = 0;
        // Stops at the first text that is not a number. In "ref:12 3 ;" the search for the next
        // blank moves from 12 to 3 and then to the end, giving 2 references. A number without a
        // blank after it is damage, since the writer puts one after each.
        for (; ref < 16; ref++) {
            if (sscanf(r, " %d", &rce->ref_use[ref]) != 1)
                break;
            r = strchr(r + 1, ' ');
            if (!r)
                goto damaged;
        }
        rce->i_ref_use_count = ref;

        // -1 stands for no weight, and ratecontrol_apply_pass1_weights then leaves the frame
        // alone.
        rce->i_weight_denom = -1;
        if (char *wp = strchr(r, 'w')) {
            int d, s, o;
            if (sscanf(wp, "w:%d,%d,%d", &d, &s, &o) == 3) {
                // Weights the stream cannot carry are damage, not a weight.
                if (d < 0 || d > 7 || s < -128 || s > 127 || o < -128 || o > 127) {
                    e = -1;
                    goto damaged;
                }
                rce->i_weight_denom = (int16_t)d;
                rce->i_weight_scale = (int16_t)s;
                rce->i_weight_offset = (int16_t)o;
            }
        }
        switch (type) {
            case 'b': rce->i_slice_type = ZELK_SLICE_B; rce->i_frame_type = ZELK_FRAME_B; break;
            case 'B': rce->i_slice_type = ZELK_SLICE_B; rce->i_frame_type = ZELK_FRAME_B_REF; break;
            case 'I': rce->i_slice_type = ZELK_SLICE_I; rce->i_frame_type = ZELK_FRAME_IDR; break;
            case 'P': rce->i_slice_type = ZELK_SLICE_P; rce->i_frame_type = ZELK_FRAME_P; break;
            case 'i': rce->i_slice_type = ZELK_SLICE_I; rce->i_frame_type = ZELK_FRAME_I; break;
            default: e = -1; goto damaged;
        }
        // Has to agree with the frames that have a macroblock-tree record, as mbtree_read_frame
        // takes one from the file for each entry marked here.
        rce->b_reference = type != 'b';
        if (e < 12)
            goto damaged;
        // Values no first pass writes: a quantiser outside 0..51 (or not a number), negative
        // durations or counts.
        if (!(q >= 0 && q <= 51) || rce->i_duration < 0 || rce->i_cpb_duration < 0 || rce->i_tex_bits < 0 ||
            rce->i_mv_bits < 0 || rce->i_misc_bits < 0 || rce->i_intra_mbs < 0 || rce->i_inter_mbs < 0 ||
            rce->i_skip_mbs < 0) {
            e = -1;
            goto damaged;
        }
        rce->qscale = qp_to_qscale(q);
        return 0;
    }
damaged:
    library_log(h, ZELK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, e);
    return -1;
}

}  // namespace

// Keeps pipes and devices from being removed and renamed like files. If the query fails, the
// stream is taken for a regular file.
bool stream_is_regular_file(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st))
        return true;
    return S_ISREG(st.st_mode);
}

void stats_finish_file(zelk_encoder *h, FILE *f, const char *temp_name, const char *final_name) {
    if (!f)
        return;
    // Asked before fclose, because the query needs the open descriptor.
    const bool regular = stream_is_regular_file(f);
    fclose(f);
    // A second pass that stopped early keeps the previous file.
    if (regular && temp_name && final_name && h->i_frame >= h->rc->num_entries) {
        // Removed first because on some platforms rename fails when the target exists.
        remove(final_name);
        if (rename(temp_name, final_name))
            library_log(h, ZELK_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", temp_name, final_name);
    }
}

// Cuts the loaded text up in place and copies the numbers into rc->entries. After a failure rc may
// hold a partly filled table, so the caller must not use it.
int stats_read(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_params &p = h->param;
    ZELK_CHECK(p.rc.psz_stat_in);
    char *text = read_whole_file(p.rc.psz_stat_in);
    if (!text) {
        library_log(h, ZELK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    int ret = -1;
    char *records = text;
    // Opened ahead of the records, so a missing tree file fails early; the later mbtree_file_open
    // finds the handle and returns.
    if (p.rc.b_mbtree && mbtree_file_open(h) < 0)
        goto done;
    // The header is optional. Ending it at its newline keeps its checks from running on into the
    // records.
    if (!strncmp(text, "#options:", 9)) {
        char *nl = strchr(text, '\n');
        if (!nl)
            goto done;
        *nl = 0;
        records = nl + 1;
        if (header_check(h, text) < 0)
            goto done;
    }
    {
        int count = 0;
        // Each record ends in one semicolon, so this gives the table size before any parsing.
        for (const char *c = records; *c; c++)
            count += *c == ';';
        if (!count) {
            library_log(h, ZELK_LOG_ERROR, "empty stats file\n");
            goto done;
        }
        // Fewer frames leave entries unused, which is tolerable; more would have no plan. A frame
        // count of 0 passes both tests.
        if (p.i_frame_count > 0 && p.i_frame_count < count) {
            library_log(h, ZELK_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", p.i_frame_count,
                        count);
        } else if (p.i_frame_count > count) {
            library_log(h, ZELK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p.i_frame_count,
                        count);
            goto done;
        }
        rc->entries = static_cast<zelk_rc_entry *>(mem_alloc((int)(count * sizeof(zelk_rc_entry))));
        if (!rc->entries)
            goto done;
        memset(rc->entries, 0, count * sizeof(zelk_rc_entry));
        rc->num_entries = count;
        for (int i = 0; i < count; i++) {
            // Starting values for fields a record may not set; a valid record overwrites the misc
            // bits.
            rc->entries[i].i_misc_bits = rc->i_mb_count + 10;
            rc->entries[i].new_qscale = qp_to_qscale(20);
            rc->entries[i].i_weight_denom = -1;
        }
        // Each frame has one record: a repeated number would leave another frame unset.
        uint8_t *seen = static_cast<uint8_t *>(mem_alloc(count));
        if (!seen)
            goto done;
        memset(seen, 0, count);
        char *r = records;
        for (int i = 0; i < count; i++) {
            // The loop runs once per semicolon counted above, so one is found on each turn.
            char *end = strchr(r, ';');
            *end = 0;
            int frame = -1;
            // A number that cannot be read or is out of range is left to record_parse, which
            // reports it.
            if (sscanf(r, " in:%d ", &frame) == 1 && frame >= 0 && frame < count) {
                if (seen[frame]) {
                    library_log(h, ZELK_LOG_ERROR, "duplicate frame number (%d) at stats line %d\n", frame, i);
                    mem_free(seen);
                    goto done;
                }
                seen[frame] = 1;
            }
            if (record_parse(h, r, i) < 0) {
                mem_free(seen);
                goto done;
            }
            r = end + 1;
        }
        mem_free(seen);
    }
    ret = 0;
// The whole text is released on success and failure alike; nothing in the entries points into it.
done:
    mem_free(text);
    return ret;
}

// Writes under a ".temp" name so that the previous statistics survive until this pass has
// finished. After a failure the name and stream stay in rc for stats_close.
int stats_open_out(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const char *name = h->param.rc.psz_stat_out;
    rc->stats_out_temp_name = name ? concat(name, ".temp") : nullptr;
    if (!rc->stats_out_temp_name)
        return -1;
    rc->stats_out = fopen(rc->stats_out_temp_name, "wb");
    if (!rc->stats_out) {
        library_log(h, ZELK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    if (char *opts = params_to_text(&h->param, 1)) {
        const bool ok = fprintf(rc->stats_out, "#options: %s\n", opts) >= 0;
        mem_free(opts);
        if (!ok) {
            library_log(h, ZELK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
            return -1;
        }
    }
    return 0;
}

// Appends the record of the frame just coded. 0 also means that there was nothing to write.
int stats_write_frame(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_frame *fenc = h->fenc;
    if (!rc->stats_out || !fenc)
        return 0;
    const int t = slice_type_of_frame(fenc->i_type);
    char type;
    if (t == ZELK_SLICE_I)
        type = fenc->i_poc == 0 ? 'I' : 'i';
    else if (t == ZELK_SLICE_P)
        type = 'P';
    else
        type = fenc->i_type == ZELK_FRAME_B_REF ? 'B' : 'b';
    const auto &f = h->stat.frame;
    char direct = '-';
    if (h->mb.b_direct_auto_write) {
        // The frame's own votes decide; a tie falls back to the totals of the stream, and a tie
        // there too leaves '-'.
        int d = f.i_direct_votes[1] - f.i_direct_votes[0];
        if (!d)
            d = h->stat.i_direct_votes[1] - h->stat.i_direct_votes[0];
        direct = d > 0 ? 's' : d < 0 ? 't' : '-';
    }
    FILE *out = rc->stats_out;
    // The reader skips the out: number; it records the coded order only.
    bool ok = fprintf(out,
                      "in:%d out:%d type:%c dur:%d cpbdur:%d q:%.2f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c ref:",
                      fenc->i_frame, h->i_frame, type, fenc->i_duration, fenc->i_cpb_duration,
                      h->fdec ? h->fdec->f_qp_average_rc : (double)rc->f_qp_current, f.i_bits_texture, f.i_bits_mv,
                      f.i_bits_misc, f.i_mb_intra, f.i_mb_inter, f.i_mb_skipped, direct) >= 0;
    if (t != ZELK_SLICE_I) {
        // When this pass also reads, its list may have been reordered by ratecontrol_reorder_refs,
        // so its own counts would no longer fit the original order. The first pass's counts are
        // handed on instead.
        if (h->param.rc.b_stat_read && rc->entry && rc->entry->i_ref_use_count > 1) {
            for (int i = 0; ok && i < rc->entry->i_ref_use_count; i++)
                ok = fprintf(out, "%d ", rc->entry->ref_use[i]) >= 0;
        } else {
            const int refs = std::min(h->i_ref0, 32);
            for (int i = 0; ok && i < refs; i++) {
                // In interlaced coding the counts are per field, so two are summed for each frame:
                // reference 1 takes 2 and 3.
                int n = h->param.b_interlaced && 2 * i + 1 < 32
                            ? f.i_mb_ref_use[0][2 * i] + f.i_mb_ref_use[0][2 * i + 1]
                            : f.i_mb_ref_use[0][i];
                ok = fprintf(out, "%d ", n) >= 0;
            }
        }
        const zelk_weight &w = h->sh.weight[0][0];
        // A weight follows the last count directly; the blank written after that count is what
        // record_parse stops at.
        if (ok && t == ZELK_SLICE_P && w.weight_functions)
            ok = fprintf(out, "w:%d,%d,%d", w.i_denom, w.i_scale, w.i_offset) >= 0;
    }
    if (ok)
        ok = fprintf(out, ";\n") >= 0;
    if (!ok)
        return -1;
    // Written after the text record, so a failure there leaves no tree record without its partner.
    return mbtree_write_frame(h);
}

void stats_close(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    if (rc->stats_out) {
        // Comes before the temporary name is freed, as the rename still needs it.
        stats_finish_file(h, rc->stats_out, rc->stats_out_temp_name, h->param.rc.psz_stat_out);
        rc->stats_out = nullptr;
    }
    mem_free(rc->stats_out_temp_name);
    rc->stats_out_temp_name = nullptr;
    mbtree_file_close(h);
}

}  // namespace zelk
