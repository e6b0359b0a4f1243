// zelk_params_set_by_key: the key/value vocabulary of the parameter record.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/cpu.h"
#include "common/mem.h"
#include "common/param_names.h"

using namespace zelk;

namespace {

// Value readers record a bad value in `error` instead of failing; `bool_read` notes
// that the key read its value as a boolean (then a missing value is fine).
struct value_reader {
    // The readers set this and do not clear it; apply_key clears it before it tries a second
    // reading of the same text.
    bool error = false;
    // Set by to_bool even when the text is no boolean. While it is still false,
    // zelk_params_set_by_key answers a missing value with -2.
    bool bool_read = false;

    // A number that does not fit the field is an error too (saturated, not wrapped).
    int32_t to_int(const char *s) {
        char *end;
        // Base 0 takes the prefixes of C, so "0x10" is 16 and "010" is 8. Text without a number
        // and text after it, as in "12k", are errors, yet the number read so far is still returned
        // and stored.
        long v = strtol(s, &end, 0);
        if (end == s || *end)
            error = true;
        return saturate(v);
    }

    // The error does not stop the store: 3000000000 is reported as bad and the field gets
    // INT32_MAX.
    int32_t saturate(long v) {
        if (v < INT32_MIN || v > INT32_MAX) {
            error = true;
            return v < 0 ? INT32_MIN : INT32_MAX;
        }
        return static_cast<int32_t>(v);
    }

    // A flag set: any 32-bit pattern.
    uint32_t to_flags(const char *s) {
        char *end;
        // Unsigned, so that "0x80000000" is accepted here although to_int would reject it.
        unsigned long v = strtoul(s, &end, 0);
        if (end == s || *end || v > UINT32_MAX)
            error = true;
        return static_cast<uint32_t>(v);
    }

    double to_double(const char *s) {
        char *end;
        // strtod also accepts "inf" and "nan" without an error, which is why a result that becomes
        // an integer goes through checked_int.
        double v = strtod(s, &end);
        if (end == s || *end)
            error = true;
        return v;
    }

    // Returns 0 for text that is no boolean, so a caller that has another reading to try must look
    // at error and not at the result.
    int32_t to_bool(const char *s) {
        bool_read = true;
        return read_bool(s, &error);
    }

    // Stores the position of s in names; a name not in the list leaves the field.
    void to_enum(const char *s, const char *const *names, int32_t *field) {
        if (enum_index(s, names, field))
            error = true;
    }

    // Matches whole words in lower case; "True" is an error. The error flag is a parameter so that
    // zelk_params_set_by_key can keep the result of a negation apart from the reader's own flag.
    static int32_t read_bool(const char *s, bool *error) {
        if (!strcmp(s, "1") || !strcmp(s, "true") || !strcmp(s, "yes"))
            return 1;
        if (!strcmp(s, "0") || !strcmp(s, "false") || !strcmp(s, "no"))
            return 0;
        *error = true;
        return 0;
    }

    // Returns 0 when found and -1 when not, and writes the field only when found: "crop" stores 2
    // for overscan. Being free of the error flag, it lets b-pyramid and open-gop try a name first
    // and a number next.
    static int enum_index(const char *s, const char *const *names, int32_t *field) {
        for (int i = 0; names[i]; i++) {
            if (!strcmp(s, names[i])) {
                *field = i;
                return 0;
            }
        }
        return -1;
    }

    // A copy owned by whoever holds the record; nullptr (and an error) when out of memory.
    const char *to_text(const char *s);
};

// The only place that copies a text value into a record. The copy belongs to the record's
// owner and the parser never releases a text it replaces, so leak checkers are told about
// this one function (tests/lsan.supp). It stays out of line and ends after the call, so
// that its frame is on the allocation's stack.
__attribute__((noinline)) char *param_text_copy(const char *s) {
    // The memory comes from the C library's allocator, so it is released with free, which is also
    // what mem_free calls.
    char *copy = strdup(s);
    // Emits no instruction, but work after strdup keeps the compiler from turning it into a tail
    // call that would drop this frame from the stack.
    __asm__ volatile("" ::: "memory");
    return copy;
}

// Callers assign the result only when it is not null, so a failed copy leaves the earlier text in
// the record.
const char *value_reader::to_text(const char *s) {
    char *copy = param_text_copy(s);
    if (!copy)
        error = true;
    return copy;
}

// Exactly count comma-separated values 1..255; text after the last one is ignored.
int parse_cqm_list(const char *s, uint8_t *dst, int count) {
    for (int i = 0; i < count; i++) {
        // Each value after the first is looked for behind the next comma. With a count of 4,
        // "16,17,18" fails at the fourth value, and by then the first three have been written to
        // dst.
        if (i) {
            s = strchr(s, ',');
            if (!s)
                return -1;
            s++;
        }
        char *end;
        long v = strtol(s, &end, 10);
        // The range is tested on the long, before the cast to one byte could wrap a value such as
        // 257 to 1.
        if (end == s || v < 1 || v > 255)
            return -1;
        dst[i] = static_cast<uint8_t>(v);
        s = end;
    }
    return 0;
}

// Every list is filled from the start of the same text, so all of them get the same values. The
// first is required, a null one is skipped, and OR-ing 0 and -1 gives -1 as soon as one fails.
int parse_cqm_lists(const char *s, uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *d, int count) {
    int err = parse_cqm_list(s, a, count);
    if (b)
        err |= parse_cqm_list(s, b, count);
    if (c)
        err |= parse_cqm_list(s, c, count);
    if (d)
        err |= parse_cqm_list(s, d, count);
    return err;
}

// Names of the CPU-flag table, separated by ",", OR-ed together; false for an unknown name
// (the known ones stay OR-ed).
bool parse_cpu_names(const char *s, uint32_t *cpu) {
    bool ok = true;
    for (;;) {
        // The name ends at the comma or at the end of the text; the text is not cut, so the
        // comparison below has to work with a length.
        const char *end = strchr(s, ',');
        size_t len = end ? static_cast<size_t>(end - s) : strlen(s);
        bool found = false;
        // The table ends at an entry whose flags are 0.
        for (int i = 0; cpu_capability_names[i].flags; i++) {
            const cpu_name_entry &e = cpu_capability_names[i];
            // Comparing the lengths first keeps a name from matching a longer one that begins with
            // it. Unlike the other names of this vocabulary, case does not matter here.
            if (strlen(e.name) == len && !strncasecmp(s, e.name, len)) {
                *cpu |= e.flags;
                found = true;
                break;
            }
        }
        // An unknown name does not end the loop; the names after it are still added.
        ok &= found;
        if (!end)
            return ok;
        s = end + 1;
    }
}

// A double in int32 range converted with truncation; an error outside it (or for NaN).
int32_t checked_int(value_reader &r, double v) {
    // The limits are exclusive and one beyond the range below zero, because truncation turns
    // -2147483648.5 into a valid -2147483648. Written as a negation so that NaN, which fails both
    // comparisons, is refused too; the cast of such a value would be undefined.
    if (!(v > -2147483649.0 && v < 2147483648.0)) {
        r.error = true;
        return 0;
    }
    return static_cast<int32_t>(v);
}

bool is(const char *key, const char *name, const char *alias = nullptr) {
    return !strcmp(key, name) || (alias && !strcmp(key, alias));
}

// The key's action; false when no key of the vocabulary matches.
bool apply_key(zelk_params *p, const char *key, const char *value, value_reader &r) {
    if (is(key, "asm")) {
        // The cast is needed because isdigit is undefined for a negative char. A digit means a
        // flag number; otherwise "auto" and true detect the CPU, and false, as produced by
        // "no-asm", stores 0.
        if (isdigit(static_cast<unsigned char>(value[0])))
            p->cpu = r.to_flags(value);
        else if (!strcmp(value, "auto"))
            p->cpu = cpu_detect_capabilities();
        else
            p->cpu = r.to_bool(value) ? cpu_detect_capabilities() : 0;
        // Whatever could not be read as a number or a boolean is tried as a list of names. The
        // field is cleared first because parse_cpu_names only adds bits.
        if (r.error) {
            r.error = false;
            p->cpu = 0;
            r.error = !parse_cpu_names(value, &p->cpu);
        }
    } else if (is(key, "threads")) {
        // 0 stands for automatic here, while sync-lookahead uses -1.
        p->i_threads = !strcmp(value, "auto") ? 0 : r.to_int(value);
    } else if (is(key, "sliced-threads")) {
        p->b_sliced_threads = r.to_bool(value);
    } else if (is(key, "sync-lookahead")) {
        p->i_sync_lookahead = !strcmp(value, "auto") ? -1 : r.to_int(value);
    } else if (is(key, "deterministic", "n-deterministic")) {
        p->b_deterministic = r.to_bool(value);
    } else if (is(key, "level", "level-idc")) {
        if (!strcmp(value, "1b")) {
            p->i_level_idc = 9;
        } else {
            // Below 6 the text is a level with a decimal point and is multiplied by 10: "3.1"
            // gives 31 and "4" gives 40. From 6 on it is taken as the finished code, so "31" gives
            // 31 as well. Adding 0.5 before truncation absorbs products that land just under the
            // whole number.
            double f = r.to_double(value);
            if (f >= 6)
                p->i_level_idc = r.to_int(value);
            else
                p->i_level_idc = checked_int(r, f * 10 + 0.5);
        }
    } else if (is(key, "sar")) {
        long w, h;
        // Both "16:11" and "16/11" are accepted; the second pattern is tried only when the first
        // did not yield two numbers.
        if (sscanf(value, "%ld:%ld", &w, &h) == 2 || sscanf(value, "%ld/%ld", &w, &h) == 2) {
            p->vui.i_sar_width = r.saturate(w);
            p->vui.i_sar_height = r.saturate(h);
        } else {
            r.error = true;
        }
    } else if (is(key, "overscan")) {
        r.to_enum(value, param_overscan_names, &p->vui.i_overscan);
    } else if (is(key, "videoformat")) {
        r.to_enum(value, param_videoformat_names, &p->vui.i_videoformat);
    } else if (is(key, "fullrange")) {
        r.to_enum(value, param_fullrange_names, &p->vui.b_fullrange);
    } else if (is(key, "colorprim")) {
        r.to_enum(value, param_colorprim_names, &p->vui.i_colorprim);
    } else if (is(key, "transfer")) {
        r.to_enum(value, param_transfer_names, &p->vui.i_transfer);
    } else if (is(key, "colormatrix")) {
        r.to_enum(value, param_colormatrix_names, &p->vui.i_colormatrix);
    } else if (is(key, "chromaloc")) {
        p->vui.i_chromaloc = r.to_int(value);
        r.error = p->vui.i_chromaloc < 0 || p->vui.i_chromaloc > 5;
    } else if (is(key, "fps")) {
        unsigned long num, den;
        // A fraction is kept exactly as given, so "30000/1001" loses nothing.
        if (sscanf(value, "%lu/%lu", &num, &den) == 2) {
            // A sign is read as a huge number, so a negative rate is out of range too.
            if (num > UINT32_MAX || den > UINT32_MAX)
                r.error = true;
            p->i_fps_num = static_cast<uint32_t>(num);
            p->i_fps_den = static_cast<uint32_t>(den);
        } else {
            // A decimal rate is stored in thousandths: "29.97" becomes 29970 / 1000 and "25"
            // becomes 25000 / 1000. The product has to fit in 32 signed bits.
            float f = static_cast<float>(r.to_double(value));
            p->i_fps_den = 1000;
            p->i_fps_num = static_cast<uint32_t>(checked_int(r, f * 1000 + 0.5));
        }
    } else if (is(key, "ref", "frameref")) {
        p->i_ref = r.to_int(value);
    } else if (is(key, "dpb-size")) {
        p->i_dpb_size = r.to_int(value);
    } else if (is(key, "keyint")) {
        // The word may stand anywhere in the value; otherwise it must be a number.
        p->i_keyint = strstr(value, "infinite") ? ZELK_KEYINT_MAX_INFINITE : r.to_int(value);
    } else if (is(key, "min-keyint", "keyint-min")) {
        p->i_min_keyint = r.to_int(value);
        // Raises the maximum to the new minimum: with keyint 250, a minimum of 300 makes both 300.
        // The keyint key has no such adjustment, so the order of the two keys matters.
        if (p->i_keyint < p->i_min_keyint)
            p->i_keyint = p->i_min_keyint;
    } else if (is(key, "scenecut")) {
        // A number, or false for 0; true alone is not a threshold.
        int32_t on = r.to_bool(value);
        // "40" is no boolean, so the error is cleared and it is read as a number; "1" is true and
        // is read again to give 1. "true" reaches to_int as well and fails there, while "0" and
        // "false" take the other branch.
        if (r.error || on) {
            r.error = false;
            p->i_scenecut = r.to_int(value);
        } else {
            p->i_scenecut = 0;
        }
    } else if (is(key, "intra-refresh")) {
        p->b_intra_refresh = r.to_bool(value);
    } else if (is(key, "bframes")) {
        p->i_bframes = r.to_int(value);
    } else if (is(key, "b-adapt")) {
        // The boolean reading comes first, so "true" gives 1; "2" fails it, the error is cleared
        // and the number is stored.
        p->i_b_adapt = r.to_bool(value);
        if (r.error) {
            r.error = false;
            p->i_b_adapt = r.to_int(value);
        }
    } else if (is(key, "b-bias")) {
        p->i_b_bias = r.to_int(value);
    } else if (is(key, "b-pyramid")) {
        // "strict" and "1" both store 1. A number is not compared with the length of the name
        // list.
        if (value_reader::enum_index(value, param_b_pyramid_names, &p->i_b_pyramid))
            p->i_b_pyramid = r.to_int(value);
    } else if (is(key, "open-gop")) {
        if (value_reader::enum_index(value, param_open_gop_names, &p->i_open_gop))
            p->i_open_gop = r.to_int(value);
    } else if (is(key, "nf")) {
        // The key has the opposite sense of the field, so "nf" set to true turns deblocking off.
        p->b_deblock = !r.to_bool(value);
    } else if (is(key, "filter", "deblock")) {
        long a, b;
        // The pairs are tried before the single number, because "%ld" alone would also match the
        // start of "1:2" and lose the second value.
        if (sscanf(value, "%ld:%ld", &a, &b) == 2 || sscanf(value, "%ld,%ld", &a, &b) == 2) {
            p->i_deblock_alpha = r.saturate(a);
            p->i_deblock_beta = r.saturate(b);
            p->b_deblock = 1;
        } else if (sscanf(value, "%ld", &a) == 1) {
            // One number sets both strengths and switches the filter on, even for "0" or "1".
            // Turning it off takes a word such as "false", which is what "no-deblock" supplies.
            p->i_deblock_alpha = p->i_deblock_beta = r.saturate(a);
            p->b_deblock = 1;
        } else {
            p->b_deblock = r.to_bool(value);
        }
    } else if (is(key, "slice-max-size")) {
        p->i_slice_max_size = r.to_int(value);
    } else if (is(key, "slice-max-mbs")) {
        p->i_slice_max_mbs = r.to_int(value);
    } else if (is(key, "slices")) {
        p->i_slices = r.to_int(value);
    } else if (is(key, "cabac")) {
        p->b_cabac = r.to_bool(value);
    } else if (is(key, "cabac-idc")) {
        p->i_cabac_idc = r.to_int(value);
    } else if (is(key, "interlaced")) {
        p->b_interlaced = r.to_bool(value);
    } else if (is(key, "tff")) {
        // One value drives both fields: false clears the interlaced flag and the field order
        // together.
        p->b_interlaced = p->b_tff = r.to_bool(value);
    } else if (is(key, "bff")) {
        p->b_interlaced = r.to_bool(value);
        // The field order is the opposite of the flag just stored: true gives interlaced 1 and
        // b_tff 0, false gives 0 and 1.
        p->b_tff = !p->b_interlaced;
    } else if (is(key, "constrained-intra")) {
        p->b_constrained_intra = r.to_bool(value);
    } else if (is(key, "cqm")) {
        // The two preset words are searched for anywhere in the text before it is taken as a file
        // name. The name is only stored; nothing is opened here, and i_cqm keeps its value.
        if (strstr(value, "flat")) {
            p->i_cqm = ZELK_CQM_FLAT;
        } else if (strstr(value, "jvt")) {
            p->i_cqm = ZELK_CQM_JVT;
        } else if (const char *copy = r.to_text(value)) {
            p->psz_cqm_file = copy;
        }
    } else if (is(key, "cqmfile")) {
        if (const char *copy = r.to_text(value))
            p->psz_cqm_file = copy;
    } else if (is(key, "cqm4")) {
        // The custom mode is set before the list is read, so it stays set when the list is bad.
        // This key fills four matrices from one list of 16 values; the narrower cqm4 keys touch
        // fewer of them, so they can refine the result when they are set afterwards.
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_lists(value, p->cqm4iy, p->cqm4ic, p->cqm4py, p->cqm4pc, 16);
    } else if (is(key, "cqm8")) {
        // The 8x8 matrices take 64 values, and the same list goes to both.
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_lists(value, p->cqm8i, p->cqm8p, nullptr, nullptr, 64);
    } else if (is(key, "cqm4i")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_lists(value, p->cqm4iy, p->cqm4ic, nullptr, nullptr, 16);
    } else if (is(key, "cqm4p")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_lists(value, p->cqm4py, p->cqm4pc, nullptr, nullptr, 16);
    } else if (is(key, "cqm4iy")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm4iy, 16);
    } else if (is(key, "cqm4ic")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm4ic, 16);
    } else if (is(key, "cqm4py")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm4py, 16);
    } else if (is(key, "cqm4pc")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm4pc, 16);
    } else if (is(key, "cqm8i")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm8i, 64);
    } else if (is(key, "cqm8p")) {
        p->i_cqm = ZELK_CQM_CUSTOM;
        r.error = parse_cqm_list(value, p->cqm8p, 64);
    } else if (is(key, "log")) {
        p->i_log_level = r.to_int(value);
    } else if (is(key, "dump-yuv")) {
        if (const char *copy = r.to_text(value))
            p->psz_dump_yuv = copy;
    } else if (is(key, "analyse", "partitions")) {
        // Starts from 0, so the value replaces the earlier set and text with none of the known
        // words clears it. Words are found by substring search, which makes any separator
        // acceptable and leaves unknown words unreported.
        int32_t parts = 0;
        if (strstr(value, "all"))
            parts = ~0;
        if (strstr(value, "i4x4"))
            parts |= ZELK_ANALYSE_I4x4;
        if (strstr(value, "i8x8"))
            parts |= ZELK_ANALYSE_I8x8;
        if (strstr(value, "p8x8"))
            parts |= ZELK_ANALYSE_PSUB16x16;
        if (strstr(value, "p4x4"))
            parts |= ZELK_ANALYSE_PSUB8x8;
        if (strstr(value, "b8x8"))
            parts |= ZELK_ANALYSE_BSUB16x16;
        p->analyse.i_inter_partitions = parts;
    } else if (is(key, "8x8dct")) {
        p->analyse.b_8x8dct = r.to_bool(value);
    } else if (is(key, "weightb", "weight-b")) {
        p->analyse.b_weightb = r.to_bool(value);
    } else if (is(key, "weightp")) {
        p->analyse.i_weightp = r.to_int(value);
    } else if (is(key, "direct", "direct-pred")) {
        r.to_enum(value, param_direct_names, &p->analyse.i_direct);
    } else if (is(key, "chroma-qp-offset")) {
        p->analyse.i_chroma_qp_offset = r.to_int(value);
    } else if (is(key, "me")) {
        r.to_enum(value, param_me_method_names, &p->analyse.i_me_method);
    } else if (is(key, "merange", "me-range")) {
        p->analyse.i_me_range = r.to_int(value);
    } else if (is(key, "mvrange", "mv-range")) {
        p->analyse.i_mv_range = r.to_int(value);
    } else if (is(key, "mvrange-thread", "mv-range-thread")) {
        p->analyse.i_mv_range_thread = r.to_int(value);
    } else if (is(key, "subme", "subq")) {
        p->analyse.i_subme = r.to_int(value);
    } else if (is(key, "psy-rd")) {
        float rd, trellis;
        // Three separators are accepted for a pair. A single number sets the first strength and
        // zeroes the second.
        if (sscanf(value, "%f:%f", &rd, &trellis) == 2 || sscanf(value, "%f,%f", &rd, &trellis) == 2 ||
            sscanf(value, "%f|%f", &rd, &trellis) == 2) {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = trellis;
        } else if (sscanf(value, "%f", &rd) == 1) {
            p->analyse.f_psy_rd = rd;
            p->analyse.f_psy_trellis = 0;
        } else {
            // Text that is no number turns both strengths off without an error, which is how
            // "no-psy-rd", arriving here as "false", takes effect.
            p->analyse.f_psy_rd = 0;
            p->analyse.f_psy_trellis = 0;
        }
    } else if (is(key, "psy")) {
        p->analyse.b_psy = r.to_bool(value);
    } else if (is(key, "chroma-me")) {
        p->analyse.b_chroma_me = r.to_bool(value);
    } else if (is(key, "mixed-refs")) {
        p->analyse.b_mixed_refs = r.to_bool(value);
    } else if (is(key, "trellis")) {
        p->analyse.i_trellis = r.to_int(value);
    } else if (is(key, "fast-pskip")) {
        p->analyse.b_fast_pskip = r.to_bool(value);
    } else if (is(key, "dct-decimate")) {
        p->analyse.b_dct_decimate = r.to_bool(value);
    } else if (is(key, "deadzone-inter")) {
        p->analyse.i_deadzone_inter = r.to_int(value);
    } else if (is(key, "deadzone-intra")) {
        p->analyse.i_deadzone_intra = r.to_int(value);
    } else if (is(key, "nr")) {
        p->analyse.i_nr = r.to_int(value);
    } else if (is(key, "bitrate")) {
        p->rc.i_bitrate = r.to_int(value);
        // bitrate, qp and crf each select their own rate-control method along with the value, so
        // whichever of them is set last decides.
        p->rc.i_rc_method = ZELK_RC_ABR;
    } else if (is(key, "qp", "qp-constant")) {
        p->rc.i_qp = r.to_int(value);
        p->rc.i_rc_method = ZELK_RC_CQP;
    } else if (is(key, "crf")) {
        p->rc.f_crf = static_cast<float>(r.to_double(value));
        p->rc.i_rc_method = ZELK_RC_CRF;
    } else if (is(key, "crf-max")) {
        p->rc.f_crf_max = static_cast<float>(r.to_double(value));
    } else if (is(key, "rc-lookahead")) {
        p->rc.i_rc_lookahead = r.to_int(value);
    } else if (is(key, "qpmin", "qp-min")) {
        p->rc.i_qpmin = r.to_int(value);
    } else if (is(key, "qpmax", "qp-max")) {
        p->rc.i_qpmax = r.to_int(value);
    } else if (is(key, "qpstep", "qp-step")) {
        p->rc.i_qpstep = r.to_int(value);
    } else if (is(key, "ratetol")) {
        // Any text that begins with "inf" becomes a large finite number; strtod would produce an
        // infinity.
        p->rc.f_ratetol = !strncmp(value, "inf", 3) ? 1e9f : static_cast<float>(r.to_double(value));
    } else if (is(key, "vbv-maxrate")) {
        p->rc.i_vbv_maxrate = r.to_int(value);
    } else if (is(key, "vbv-bufsize")) {
        p->rc.i_vbv_bufsize = r.to_int(value);
    } else if (is(key, "vbv-init")) {
        p->rc.f_vbv_init = static_cast<float>(r.to_double(value));
    } else if (is(key, "ipratio", "ip-factor")) {
        p->rc.f_ipratio = static_cast<float>(r.to_double(value));
    } else if (is(key, "pbratio", "pb-factor")) {
        p->rc.f_pbratio = static_cast<float>(r.to_double(value));
    } else if (is(key, "aq-mode")) {
        p->rc.i_aq_mode = r.to_int(value);
    } else if (is(key, "aq-strength")) {
        p->rc.f_aq_strength = static_cast<float>(r.to_double(value));
    } else if (is(key, "pass")) {
        int32_t pass = r.to_int(value);
        // Numbers outside 0..3 are clamped without an error, so 5 acts as 3. Bit 0 means write and
        // bit 1 means read: 1 writes, 2 reads, 3 does both.
        pass = pass < 0 ? 0 : pass > 3 ? 3 : pass;
        p->rc.b_stat_write = pass & 1;
        // The stored value is 0 or 2, so it has to be tested for non-zero and not compared with 1.
        p->rc.b_stat_read = pass & 2;
    } else if (is(key, "stats")) {
        // Two separate copies, so that each field owns its text and releasing both does not free
        // one block twice.
        if (const char *copy = r.to_text(value))
            p->rc.psz_stat_out = copy;
        if (const char *copy = r.to_text(value))
            p->rc.psz_stat_in = copy;
    } else if (is(key, "qcomp")) {
        p->rc.f_qcomp = static_cast<float>(r.to_double(value));
    } else if (is(key, "mbtree")) {
        p->rc.b_mbtree = r.to_bool(value);
    } else if (is(key, "qblur")) {
        p->rc.f_qblur = static_cast<float>(r.to_double(value));
    } else if (is(key, "cplxblur", "cplx-blur")) {
        p->rc.f_cplxblur = static_cast<float>(r.to_double(value));
    } else if (is(key, "zones")) {
        if (const char *copy = r.to_text(value))
            p->rc.psz_zones = copy;
    } else if (is(key, "psnr")) {
        p->analyse.b_psnr = r.to_bool(value);
    } else if (is(key, "ssim")) {
        p->analyse.b_ssim = r.to_bool(value);
    } else if (is(key, "aud")) {
        p->b_aud = r.to_bool(value);
    } else if (is(key, "sps-id")) {
        p->i_sps_id = r.to_int(value);
    } else if (is(key, "global-header")) {
        // Writes the same field as repeat-headers with the opposite sense; the later of the two
        // keys wins.
        p->b_repeat_headers = !r.to_bool(value);
    } else if (is(key, "repeat-headers")) {
        p->b_repeat_headers = r.to_bool(value);
    } else if (is(key, "annexb")) {
        p->b_annexb = r.to_bool(value);
    } else if (is(key, "force-cfr")) {
        // Also inverted: a forced constant rate clears the variable-rate flag.
        p->b_vfr_input = !r.to_bool(value);
    } else if (is(key, "nal-hrd")) {
        r.to_enum(value, param_nal_hrd_names, &p->i_nal_hrd);
    } else if (is(key, "pic-struct")) {
        p->b_pic_struct = r.to_bool(value);
    } else if (is(key, "fake-interlaced")) {
        p->b_fake_interlaced = r.to_bool(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 on success, -1 for a null or unknown key or when memory runs out, and -2 for a bad
// value. The record must not be null. After -2 it may hold a partly applied value.
extern "C" ZELK_API int zelk_params_set_by_key(zelk_params *p, const char *key, const char *value) {
    if (!key)
        return -1;
    bool value_missing = !value;
    // A key without a value reads as a switch turned on, so "cabac" alone means true. Keys that do
    // not read a boolean are rejected at the end.
    if (value_missing)
        value = "true";
    // Skips one leading "=", so "=5" is read as "5".
    if (value[0] == '=')
        value++;

    // Keys are matched in their hyphen spelling.
    char *hyphenated = nullptr;
    // The caller's key is left untouched; a copy is made only when there is an underscore to
    // replace.
    if (strchr(key, '_')) {
        size_t len = strlen(key);
        hyphenated = static_cast<char *>(mem_alloc(static_cast<int64_t>(len) + 1));
        if (!hyphenated)
            return -1;
        // Runs up to and including len so that the terminator is copied too.
        for (size_t i = 0; i <= len; i++)
            hyphenated[i] = key[i] == '_' ? '-' : key[i];
        key = hyphenated;
    }

    // A negated key whose value is not a boolean is bad whatever the key's own reading
    // makes of the replaced value (chromaloc, for one, reports only its range).
    value_reader r;
    bool negation_error = false;
    // "no-cabac" and "nocabac" both become "cabac". The second test takes the prefix off every key
    // that starts with "no", so a vocabulary key must not begin with these letters.
    if (!strncmp(key, "no-", 3) || !strncmp(key, "no", 2)) {
        key += key[2] == '-' ? 3 : 2;
        // The value is inverted, not just replaced: "no-cabac" alone gives "false", and "no-cabac"
        // set to "0" gives "true". A key that needs a number, such as bframes, then fails to read
        // the word and the call returns -2.
        value = value_reader::read_bool(value, &negation_error) ? "false" : "true";
        r.error = negation_error;
    }

    bool known = apply_key(p, key, value, r);
    // Freed through its own pointer, since key may have moved past the prefix. From here on key
    // must not be read.
    mem_free(hyphenated);
    if (!known)
        return -1;
    // The last test rejects a missing value for keys such as ref or stats, for which the
    // substituted "true" has no meaning.
    if (r.error || negation_error || (value_missing && !r.bool_read))
        return -2;
    return 0;
}
