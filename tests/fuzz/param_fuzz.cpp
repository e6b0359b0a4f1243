// libFuzzer target: random keys and values for the key parser, mixed with presets, tunes,
// profiles, the fast first pass and the options text, on one record per input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/mem.h"
#include "common/params_text.h"
#include "zelk.h"

namespace {

// Turns each input into up to 32 operations on one settings record, so that an operation starts
// from whatever the earlier ones left. The word lists supply plausible names and values, which the
// draws mix with random text. Where a call returns a code, any value outside the expected set
// aborts. The final record is printed in both text forms and then, with its file settings cleared
// and a small size set, used to open an encoder.
const char *const kKeys[] = {
    "asm", "threads", "sliced-threads", "sync-lookahead", "deterministic", "n-deterministic", "level",
    "level-idc", "sar", "overscan", "videoformat", "fullrange", "colorprim", "transfer", "colormatrix",
    "chromaloc", "fps", "ref", "frameref", "dpb-size", "keyint", "min-keyint", "keyint-min", "scenecut",
    "intra-refresh", "bframes", "b-adapt", "b-bias", "b-pyramid", "open-gop", "nf", "filter", "deblock",
    "slice-max-size", "slice-max-mbs", "slices", "cabac", "cabac-idc", "interlaced", "tff", "bff",
    "constrained-intra", "cqm", "cqmfile", "cqm4", "cqm8", "cqm4i", "cqm4p", "cqm4iy", "cqm4ic", "cqm4py",
    "cqm4pc", "cqm8i", "cqm8p", "log", "dump-yuv", "analyse", "partitions", "8x8dct", "weightb", "weight-b",
    "weightp", "direct", "direct-pred", "chroma-qp-offset", "me", "merange", "me-range", "mvrange", "mv-range",
    "mvrange-thread", "mv-range-thread", "subme", "subq", "psy-rd", "psy", "chroma-me", "mixed-refs", "trellis",
    "fast-pskip", "dct-decimate", "deadzone-inter", "deadzone-intra", "nr", "bitrate", "qp", "qp_constant", "crf",
    "crf-max", "rc-lookahead", "qpmin", "qp-min", "qpmax", "qp-max", "qpstep", "qp-step", "ratetol",
    "vbv-maxrate", "vbv-bufsize", "vbv-init", "ipratio", "ip-factor", "pbratio", "pb-factor", "aq-mode",
    "aq-strength", "pass", "stats", "qcomp", "mbtree", "qblur", "cplxblur", "cplx-blur", "zones", "psnr", "ssim",
    "aud", "sps-id", "global-header", "repeat-headers", "annexb", "force-cfr", "nal-hrd", "pic-struct",
    "fake-interlaced",
};

// Several numbers sit just past a type's limit: 2147483648 is one above the largest 32-bit int,
// -2147483649 one below the smallest, and 1e308 fits a double but not a float. The empty string is
// a value of its own here, distinct from the null passed when a key gets no value.
const char *const kValues[] = {
    "",  "=",    "0",        "1",          "-1",     "true",  "false", "yes",  "no",         "auto",
    "1b", "4.1", "inf",      "infinite",   "nan",    "1e308", "-1e308", "2147483648", "-2147483649",
    "0x7fffffff", "16:9", "30000/1001", "-1:-1", "1,2", "SSE2,LZCNT", "sse4.2,bogus", ",", "flat", "jvt",
    "all", "p8x8,b8x8", "0.8:0.2", "1|2", "umh", "cbr", "bluray", "undef", "4294967296", "0xffffffff",
    "99999999999999999999", "-4294967296/1", "1:4294967296", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
};

// The last entry repeats a name in capitals, so that name matching meets both cases.
const char *const kPresets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",   "medium",
                                "slow",      "slower",    "veryslow", "placebo", "VERYSLOW"};
const char *const kTunes[] = {"film", "animation", "grain", "stillimage", "psnr", "ssim",
                              "fastdecode", "zerolatency", "touhou", "stillframes"};
const char *const kProfiles[] = {"baseline", "main", "high", "high10", "Baseline", "extended"};

// N is deduced from the array, so a list can grow with no count to update; the drawn range
// includes both ends, hence N - 1. Once the input is used up the bool is false and the string
// empty.
template <size_t N>
std::string pick_or_random(FuzzedDataProvider &in, const char *const (&list)[N]) {
    if (in.ConsumeBool())
        return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
    return in.ConsumeRandomLengthString(64);
}

// Keys from the vocabulary, with negation prefixes and underscores, or random text.
std::string make_key(FuzzedDataProvider &in) {
    std::string key = pick_or_random(in, kKeys);
    // 0 and 3 both leave the key without a prefix.
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 1: key = "no-" + key; break;
    case 2: key = "no" + key; break;
    default: break;
    }
    // Runs after the prefix is added, so the prefix's hyphen changes too: b-adapt can become
    // no-b-adapt and then no_b_adapt.
    if (in.ConsumeBool())
        for (char &c : key)
            if (c == '-')
                c = '_';
    return key;
}

// Joins up to four names, drawing a new separator before each one but the first, as in
// film+grain,psnr. A count of 0 gives an empty string, which is not the same argument as null.
std::string make_tunes(FuzzedDataProvider &in) {
    std::string t;
    int n = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; i++) {
        if (i)
            t += ",./-+"[in.ConsumeIntegralInRange(0, 4)];
        t += pick_or_random(in, kTunes);
    }
    return t;
}

// Pointers in the text fields that are the parser's copies; the fuzzer owns and releases them.
struct text_owner {
    std::set<const char *> copies;
    // The text the defaults put in psz_stat_out, noted before any operation runs. It is not a
    // parser's copy, so it must not reach free.
    const char *stat_default;

    // Has to run after each key: a later key may replace a pointer, and the record would no longer
    // lead to the old copy. The set holds a pointer once however often it is seen, so it is freed
    // once.
    void collect(const zelk_params &p) {
        for (const char *t : {p.psz_cqm_file, p.psz_dump_yuv, p.rc.psz_stat_out, p.rc.psz_stat_in, p.rc.psz_zones})
            if (t && t != stat_default)
                copies.insert(t);
    }
    ~text_owner() {
        for (const char *t : copies)
            free(const_cast<char *>(t));
    }
};

void check_text(const zelk_params &p, int full) {
    char *t = zelk::params_to_text(&p, full);
    if (!t)
        abort();
    // The short form must begin with this key; the full form may have other text in front of it.
    const char *first = strstr(t, "cabac=");
    if (!first || (!full && first != t))
        abort();
    // Goes back through the library's own release function, unlike the parser's copies, which take
    // plain free.
    zelk::mem_free(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    zelk_params p;
    zelk_params_init_defaults(&p);
    // Lives until the function returns, so the texts outlast the encoder opened on them below.
    text_owner owner{{}, p.rc.psz_stat_out};

    for (int ops = 0; ops < 32 && in.remaining_bytes(); ops++) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        // Takes 0 to 3, so half of the drawn range sets a key.
        default: {
            std::string key = make_key(in);
            bool has_value = in.ConsumeIntegralInRange(0, 7) != 0;
            std::string value = has_value ? pick_or_random(in, kValues) : std::string();
            zelk_params before;
            // A byte copy keeps padding as well, which the memcmp below depends on.
            memcpy(&before, &p, sizeof(p));
            int rc = zelk_params_set_by_key(&p, key.c_str(), has_value ? value.c_str() : nullptr);
            if (rc != 0 && rc != -1 && rc != -2)
                abort();
            if (rc == -1 && memcmp(&before, &p, sizeof(p)))
                abort();  // an unknown key must leave the record alone
            owner.collect(p);
            break;
        }
        case 4: {
            // Preset and tune are left out independently, so null is tried for either, both or
            // neither.
            bool has_preset = in.ConsumeBool(), has_tune = in.ConsumeBool();
            std::string preset = has_preset ? pick_or_random(in, kPresets) : std::string();
            std::string tune = has_tune ? make_tunes(in) : std::string();
            int rc = zelk_params_apply_preset(&p, has_preset ? preset.c_str() : nullptr,
                                              has_tune ? tune.c_str() : nullptr);
            if (rc != 0 && rc != -1)
                abort();
            break;
        }
        case 5: {
            bool has_profile = in.ConsumeIntegralInRange(0, 7) != 0;
            std::string profile = has_profile ? pick_or_random(in, kProfiles) : std::string();
            int rc = zelk_params_limit_to_profile(&p, has_profile ? profile.c_str() : nullptr);
            if (rc != 0 && rc != -1)
                abort();
            break;
        }
        case 6:
            zelk_params_apply_fast_first_pass(&p);
            break;
        case 7:
            check_text(p, in.ConsumeBool());
            break;
        }
    }
    // Both forms are checked for every input, even when no operation drew 7.
    check_text(p, 0);
    check_text(p, 1);

    // Validation and open on the result: refusals must be clean, never a crash. Files stay
    // untouched and pictures small enough to open quickly.
    p.psz_dump_yuv = nullptr;
    // Clearing the field loses no memory, since the owner still holds the pointer.
    p.psz_cqm_file = nullptr;
    p.rc.b_stat_write = p.rc.b_stat_read = 0;
    p.i_log_level = ZELK_LOG_NONE;
    // The vocabulary has no picture size: take a small one (odd values test the refusal).
    static const int sizes[] = {16, 32, 48, 66, 15, 0};
    p.i_width = sizes[in.ConsumeIntegralInRange<int>(0, 5)];
    p.i_height = sizes[in.ConsumeIntegralInRange<int>(0, 5)];
    // A side of 0 skips the open. The product is taken in 64 bits so that larger table entries
    // could not overflow it; the largest now is 66 * 66 = 4356.
    if (p.i_width > 0 && p.i_height > 0 && (int64_t)p.i_width * p.i_height <= 1920 * 1088) {
        // Null is an accepted answer here, so it does not abort.
        zelk_encoder *h = zelk_encoder_open(&p);
        if (h)
            zelk_encoder_close(h);
    }
    return 0;
}
