// zelk_params_set_by_key: every key and alias, bad and missing values, negation, edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "params_compare.h"
#include "zelk.h"

using params_test::make_base;
using params_test::same_record;

namespace {

using edit = std::function<void(zelk_params &)>;

// One table row: run_case builds a record, applies prepare, makes the call, then checks rc and the
// resulting record. The last two members have defaults, so a short row such as "ref" with "5"
// starts from the plain base record and is checked in full.
struct key_case {
    // Owned text, because bool_cases joins a prefix and a name at run time.
    std::string key;
    const char *value;  // nullptr: no value given
    // In the tables 0 means accepted, -2 a known key with a bad or missing value, and -1 an
    // unknown key.
    int rc;
    // Runs on a copy of the prepared starting record, so it only has to name the fields that the
    // call changes. A null edit with check_record left true demands an untouched record.
    edit expect;        // turns the starting record into the expected one; nullptr: unchanged
    edit prepare = nullptr;  // applied to the starting record before the call
    bool check_record = true;  // false: a rejected value may leave fields half set
};

// The text fields; the parser stores copies, so they are compared by content.
std::vector<const char **> text_fields(zelk_params &p) {
    // Returns addresses of the fields, not the texts, so that run_case can overwrite a pointer in
    // the expected record. The fixed order makes index i name the same field in the lists of all
    // three records. The addresses are valid only while p lives.
    return {&p.psz_cqm_file, &p.psz_dump_yuv, &p.rc.psz_stat_out, &p.rc.psz_stat_in, &p.rc.psz_zones};
}

// Runs one row on three records: start as it was before the call, actual as the parser leaves it,
// and expect as the row says it should be. Text fields are settled first, because their pointers
// cannot be predicted, and the rest is then left to same_record.
void run_case(const key_case &c) {
    std::string trace = "key '";
    trace.append(c.key).append("' value ");
    // The value may be null, and appending a null pointer to a std::string is undefined, so a
    // missing value is spelled out as a word.
    if (c.value)
        trace.append("'").append(c.value).append("'");
    else
        trace.append("none");
    // Adds the key and value to any failure reported in this function. Without it a failure would
    // not say which of the many rows sharing one test body it came from.
    SCOPED_TRACE(trace);
    zelk_params start, actual, expect;
    make_base(&start);
    // prepare edits start before the two copies are taken, so actual and expect both begin from
    // the prepared state. Applied later, its changes would look like writes by the parser.
    if (c.prepare)
        c.prepare(start);
    // A byte copy carries padding along, which plain assignment need not do. It also makes the
    // three records share their text pointers, so a pointer in actual that still equals the one in
    // start means that field was not replaced.
    memcpy(&actual, &start, sizeof(start));
    memcpy(&expect, &start, sizeof(start));
    if (c.expect)
        c.expect(expect);

    // A wrong return code leaves run_case at once, since the record would then be compared against
    // the wrong outcome. ASSERT returns only from this function, so the calling loop goes on with
    // the next row.
    ASSERT_EQ(zelk_params_set_by_key(&actual, c.key.c_str(), c.value), c.rc);

    auto st = text_fields(start), ex = text_fields(expect), ac = text_fields(actual);
    std::vector<const char *> copies;
    // Replaces each changed text pointer in expect with the one from actual once its content has
    // been checked. For "stats" with "run.log", expect points to literals while actual points to
    // two new copies, at indexes 2 and 3. After this loop both records hold the same pointers
    // there, so the comparison below is not upset by addresses.
    for (size_t i = 0; i < st.size(); i++) {
        if (*ac[i] == *st[i])
            continue;
        // Noted before the check_record test, because a rejected call may also have left a copy
        // behind that has to be released.
        copies.push_back(*ac[i]);
        if (c.check_record) {
            // expect still having the starting pointer means the row does not list this field, yet
            // the parser wrote to it.
            EXPECT_NE(*ex[i], *st[i]) << "text field " << i << " changed unexpectedly";
            // Compares addresses, not characters: equal text is wanted, but it must live in
            // storage of its own.
            EXPECT_NE(*ac[i], c.value) << "text field " << i << " holds the caller's text, not a copy";
            // EXPECT_STREQ would accept null pointers too; the guard limits the content check to
            // fields where both sides have a text.
            if (*ex[i] && *ac[i]) {
                EXPECT_STREQ(*ac[i], *ex[i]) << "text field " << i;
            }
        }
        *ex[i] = *ac[i];
    }
    // For rows with the flag off, the return code checked above is the only result that counts,
    // because the fields written before the rejection are left open.
    if (c.check_record) {
        EXPECT_TRUE(same_record(expect, actual));
    }
    // The caller owns the copies.
    std::sort(copies.begin(), copies.end());
    // unique removes only neighbouring duplicates, which is why the pointers are sorted first. If
    // two fields held the same pointer, freeing it once per field would be a double free.
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    for (const char *copy : copies)
        free(const_cast<char *>(copy));
}

// Boolean keys: how a value v shows in the record.
struct bool_key {
    // The plain name, without a "no" prefix; the negated spellings are made from it in bool_cases.
    const char *key;
    // Puts the record in the state expected for v, which is 0 or 1. For an inverted key such as
    // "nf", v = 1 writes b_deblock = 0, so callers need not know about the inversion.
    void (*set)(zelk_params &, int v);
};

// The lambda captures nothing, so it converts to the plain function pointer in bool_key. stmt may
// hold several statements split by semicolons, as for "tff", but a comma outside parentheses would
// end the macro argument.
#define BOOL_KEY(name, stmt) {name, [](zelk_params &p, int v) { stmt; }}
// Some keys write two fields: "bff" with v = 1 sets b_interlaced to 1 and b_tff to 0, while v = 0
// gives 0 and 1. The name "n-deterministic" is there for the "no" prefix, which turns it into
// "non-deterministic"; without a value that must end with b_deterministic = 0, like any other
// negated key. Aliases such as "weightb" and "weight-b" have their own entries, so both spellings
// are tested.
const bool_key kBoolKeys[] = {
    BOOL_KEY("sliced-threads", p.b_sliced_threads = v),
    BOOL_KEY("deterministic", p.b_deterministic = v),
    BOOL_KEY("n-deterministic", p.b_deterministic = v),
    BOOL_KEY("intra-refresh", p.b_intra_refresh = v),
    BOOL_KEY("nf", p.b_deblock = !v),
    BOOL_KEY("cabac", p.b_cabac = v),
    BOOL_KEY("interlaced", p.b_interlaced = v),
    BOOL_KEY("tff", p.b_interlaced = v; p.b_tff = v),
    BOOL_KEY("bff", p.b_interlaced = v; p.b_tff = !v),
    BOOL_KEY("constrained-intra", p.b_constrained_intra = v),
    BOOL_KEY("8x8dct", p.analyse.b_8x8dct = v),
    BOOL_KEY("weightb", p.analyse.b_weightb = v),
    BOOL_KEY("weight-b", p.analyse.b_weightb = v),
    BOOL_KEY("psy", p.analyse.b_psy = v),
    BOOL_KEY("chroma-me", p.analyse.b_chroma_me = v),
    BOOL_KEY("mixed-refs", p.analyse.b_mixed_refs = v),
    BOOL_KEY("fast-pskip", p.analyse.b_fast_pskip = v),
    BOOL_KEY("dct-decimate", p.analyse.b_dct_decimate = v),
    BOOL_KEY("mbtree", p.rc.b_mbtree = v),
    BOOL_KEY("psnr", p.analyse.b_psnr = v),
    BOOL_KEY("ssim", p.analyse.b_ssim = v),
    BOOL_KEY("aud", p.b_aud = v),
    BOOL_KEY("global-header", p.b_repeat_headers = !v),
    BOOL_KEY("repeat-headers", p.b_repeat_headers = v),
    BOOL_KEY("annexb", p.b_annexb = v),
    BOOL_KEY("force-cfr", p.b_vfr_input = !v),
    BOOL_KEY("pic-struct", p.b_pic_struct = v),
    BOOL_KEY("fake-interlaced", p.b_fake_interlaced = v),
    // Reads a boolean first, then a number.
    BOOL_KEY("b-adapt", p.i_b_adapt = v),
};
#undef BOOL_KEY

// Each boolean key with every spelling of true and false, a missing value, a bad value and
// its negated forms; the record starts from the opposite value so that the write shows.
std::vector<key_case> bool_cases() {
    // A way of writing the key and its value, combined with each entry of kBoolKeys. The prefix
    // goes straight in front of the name, so "no-" and "cabac" give "no-cabac".
    struct form {
        const char *prefix;
        const char *value;
        int rc;
        int v;  // value the record ends with; -1 for a rejected value
    };
    // A missing value counts as true, but an empty one is rejected, and so is "TRUE", because case
    // matters. One leading "=" is skipped. A negated key inverts the value it is given: "no-"
    // without a value ends at 0, and "no-" with "false" ends at 1. The hyphen after "no" is
    // optional, so both prefixes appear.
    const form forms[] = {
        {"", "1", 0, 1},         {"", "true", 0, 1},      {"", "yes", 0, 1},      {"", "0", 0, 0},
        {"", "false", 0, 0},     {"", "no", 0, 0},        {"", nullptr, 0, 1},    {"", "=true", 0, 1},
        {"", "maybe", -2, -1},   {"", "TRUE", -2, -1},    {"", "", -2, -1},       {"no-", nullptr, 0, 0},
        {"no", nullptr, 0, 0},   {"no-", "true", 0, 0},   {"no-", "false", 0, 1}, {"no", "0", 0, 1},
        {"no-", "maybe", -2, -1},
    };
    std::vector<key_case> out;
    // Crosses 29 keys with 17 forms, which gives 493 rows.
    for (const bool_key &k : kBoolKeys) {
        for (const form &f : forms) {
            // expect starts out null and the two defaulted members keep their defaults; the
            // branches below fill in what the form needs.
            key_case c{std::string(f.prefix) + k.key, f.value, f.rc, nullptr};
            // -1 marks a form that must fail, so there is no final value to build edits from and
            // only the return code is checked.
            if (f.v < 0) {
                c.check_record = false;
            } else {
                // The rows are returned and run after forms, a local array, is gone. The lambdas
                // therefore capture copies of the function pointer and the value; a captured
                // reference to f would dangle.
                auto set = k.set;
                int v = f.v;
                // v is 0 or 1 here, so !v is the other state. For "cabac" with "yes", the record
                // starts with b_cabac = 0 and must end with 1; had it started at 1, a parser that
                // did nothing would pass.
                c.prepare = [set, v](zelk_params &p) { set(p, !v); };
                c.expect = [set, v](zelk_params &p) { set(p, v); };
            }
            out.push_back(c);
        }
    }
    return out;
}

TEST(ParamParse, BooleanKeys) {
    // The range-based for keeps the returned vector alive until the loop ends, so c can safely be
    // a reference into it.
    for (const key_case &c : bool_cases())
        run_case(c);
}

// A complete list for one 4x4 matrix, with values that match what fill_ramp writes for n = 16.
constexpr const char *k16 = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
// One value short of a 4x4 matrix, for rows where the list must be rejected. In the "cqm4iy" row
// the 15 values read before the end must still be stored.
constexpr const char *k15 = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15";

// Writes 1 to n, the same numbers as in the list texts. A smaller n describes a list that broke
// off: n = 2 sets the first two entries and leaves the rest as they were, which is what
// "1,2,,4,..." must produce. n may not exceed 255, or the values would wrap in uint8_t.
void fill_ramp(uint8_t *dst, int n) {
    for (int i = 0; i < n; i++)
        dst[i] = static_cast<uint8_t>(i + 1);
}

// Builds "1,2,...,64", enough for one 8x8 matrix.
std::string ramp64() {
    std::string s;
    for (int i = 1; i <= 64; i++) {
        // The comma goes before every number but the first, so the text ends in a digit and has no
        // empty last item.
        if (i > 1)
            s += ',';
        s += std::to_string(i);
    }
    return s;
}
// kCases stores c_str() pointers into this string, so it has to be defined above that table,
// because globals in one source file are initialised in order. Changing the string later could
// leave those pointers dangling.
const std::string kRamp64 = ramp64();

// Asks the machine at run time, so the "auto" and "true" rows for "asm" hold on any processor
// instead of naming fixed flags. It is called from inside the edits, when a row runs, not while
// the table is being built.
uint32_t detected() {
    return zelk::cpu_detect_capabilities();
}

// Wraps statements as an edit. Semicolons may separate several of them; commas are fine only
// inside parentheses, as in the fill_ramp calls.
#define E(stmt) [](zelk_params &p) { stmt; }
// Rows with -2 and an edit pin down what a failed call leaves: "SSE2,bogus" keeps 0x78 from the
// name before the bad one. Numbers follow C prefixes, so "010" is 8 and "0x10" is 16. A level with
// a fraction is scaled by ten, so "4.1" and "41" both give 41 and "4" gives 40. A plain frame rate
// is stored in thousandths: "29.97" becomes 29970/1000. "pass" is limited to 0 to 3, so "7" acts
// like 3 and "-5" like 0. "min-keyint" also raises a smaller i_keyint.
const key_case kCases[] = {
    // asm: a number, auto, a boolean or a list of flag names.
    {"asm", "auto", 0, E(p.cpu = detected())},
    {"asm", "true", 0, E(p.cpu = detected())},
    {"asm", nullptr, 0, E(p.cpu = detected())},
    {"asm", "false", 0, E(p.cpu = 0)},
    {"no-asm", nullptr, 0, E(p.cpu = 0)},
    {"asm", "0", 0, E(p.cpu = 0)},
    {"asm", "0x40", 0, E(p.cpu = 0x40)},
    {"asm", "SSE2,lzcnt", 0, E(p.cpu = 0x78 | 0x10000)},
    {"asm", "sse2,LZCNT", 0, E(p.cpu = 0x78 | 0x10000)},
    {"asm", "MMXEXT,SSE4.2,Slow_mod4_stack,slowatom", 0, E(p.cpu = 0x18 | 0x6678 | 0x1000 | 0x200000)},
    {"asm", "SSE2,bogus", -2, E(p.cpu = 0x78)},
    {"asm", "SSE", -2, E(p.cpu = 0)},
    {"asm", "SSE2,", -2, E(p.cpu = 0x78)},
    {"asm", "", -2, E(p.cpu = 0)},
    {"asm", "12x", -2, nullptr, nullptr, false},

    {"threads", "auto", 0, E(p.i_threads = 0), E(p.i_threads = 4)},
    {"threads", "8", 0, E(p.i_threads = 8)},
    {"threads", "eight", -2, nullptr, nullptr, false},
    {"threads", nullptr, -2, nullptr, nullptr, false},
    {"sync-lookahead", "auto", 0, E(p.i_sync_lookahead = -1), E(p.i_sync_lookahead = 5)},
    {"sync-lookahead", "12", 0, E(p.i_sync_lookahead = 12)},
    {"sync-lookahead", "1.5", -2, nullptr, nullptr, false},
    {"non-deterministic", nullptr, 0, E(p.b_deterministic = 0)},
    {"non-deterministic", "false", 0, E(p.b_deterministic = 1), E(p.b_deterministic = 0)},

    {"level", "1b", 0, E(p.i_level_idc = 9)},
    {"level", "4.1", 0, E(p.i_level_idc = 41)},
    {"level", "41", 0, E(p.i_level_idc = 41)},
    {"level", "3.1", 0, E(p.i_level_idc = 31)},
    {"level", "4", 0, E(p.i_level_idc = 40)},
    {"level", "31", 0, E(p.i_level_idc = 31)},
    {"level-idc", "5.1", 0, E(p.i_level_idc = 51)},
    {"level-idc", "5.1.1", -2, nullptr, nullptr, false},
    {"level", "fast", -2, nullptr, nullptr, false},
    {"level", "6.5", -2, nullptr, nullptr, false},
    {"level", "-1e300", -2, nullptr, nullptr, false},
    {"level", "nan", -2, nullptr, nullptr, false},
    {"level", nullptr, -2, nullptr, nullptr, false},

    {"sar", "16:9", 0, E(p.vui.i_sar_width = 16; p.vui.i_sar_height = 9)},
    {"sar", "4/3", 0, E(p.vui.i_sar_width = 4; p.vui.i_sar_height = 3)},
    {"sar", "16x9", -2, nullptr},
    {"sar", "1", -2, nullptr},

    {"overscan", "show", 0, E(p.vui.i_overscan = 1)},
    {"overscan", "crop", 0, E(p.vui.i_overscan = 2)},
    {"overscan", "1", -2, nullptr},
    {"videoformat", "secam", 0, E(p.vui.i_videoformat = 3)},
    {"videoformat", "component", 0, E(p.vui.i_videoformat = 0)},
    {"videoformat", "PAL", -2, nullptr},
    {"fullrange", "on", 0, E(p.vui.b_fullrange = 1)},
    {"fullrange", "off", 0, E(p.vui.b_fullrange = 0), E(p.vui.b_fullrange = 1)},
    {"fullrange", "1", -2, nullptr},
    {"no-fullrange", nullptr, -2, nullptr},
    {"colorprim", "bt709", 0, E(p.vui.i_colorprim = 1)},
    {"colorprim", "film", 0, E(p.vui.i_colorprim = 8)},
    {"colorprim", "", 0, E(p.vui.i_colorprim = 0)},
    {"colorprim", "BT709", -2, nullptr},
    {"transfer", "log316", 0, E(p.vui.i_transfer = 10)},
    {"transfer", "linear", 0, E(p.vui.i_transfer = 8)},
    {"transfer", "film", -2, nullptr},
    {"colormatrix", "YCgCo", 0, E(p.vui.i_colormatrix = 8)},
    {"colormatrix", "GBR", 0, E(p.vui.i_colormatrix = 0)},
    {"colormatrix", "ycgco", -2, nullptr},
    {"chromaloc", "3", 0, E(p.vui.i_chromaloc = 3)},
    {"chromaloc", "2x", 0, E(p.vui.i_chromaloc = 2)},
    {"chromaloc", "6", -2, nullptr, nullptr, false},
    {"chromaloc", "-1", -2, nullptr, nullptr, false},
    {"chromaloc", nullptr, -2, nullptr, nullptr, false},
    // A negated key reads a boolean first; the range test does not hide a bad one.
    {"no-chromaloc", "maybe", -2, nullptr, nullptr, false},
    {"no-chromaloc", "1", 0, E(p.vui.i_chromaloc = 0), E(p.vui.i_chromaloc = 3)},
    {"no-bframes", "maybe", -2, nullptr, nullptr, false},
    {"no-bframes", "1", -2, nullptr, nullptr, false},
    {"no-me", nullptr, -2, nullptr},
    {"no-crf", "0", -2, nullptr, nullptr, false},
    {"no-asm", "maybe", -2, nullptr, nullptr, false},
    {"no-scenecut", "maybe", -2, nullptr, nullptr, false},
    {"no-b-adapt", "maybe", -2, nullptr, nullptr, false},
    {"no-b-adapt", nullptr, 0, E(p.i_b_adapt = 0)},
    {"no-filter", "0", 0, E(p.b_deblock = 1), E(p.b_deblock = 0)},
    {"no-analyse", "maybe", -2, nullptr, nullptr, false},
    {"no-psy-rd", "maybe", -2, nullptr, nullptr, false},
    {"no-stats", "maybe", -2, nullptr, nullptr, false},

    {"fps", "29.97", 0, E(p.i_fps_num = 29970; p.i_fps_den = 1000)},
    {"fps", "30000/1001", 0, E(p.i_fps_num = 30000; p.i_fps_den = 1001)},
    {"fps", "25", 0, E(p.i_fps_num = 25000; p.i_fps_den = 1000)},
    {"fps", "fast", -2, nullptr, nullptr, false},
    {"fps", "1e30", -2, nullptr, nullptr, false},
    {"fps", "nan", -2, nullptr, nullptr, false},

    {"ref", "5", 0, E(p.i_ref = 5)},
    {"ref", "0x10", 0, E(p.i_ref = 16)},
    {"ref", "010", 0, E(p.i_ref = 8)},
    {"frameref", "4", 0, E(p.i_ref = 4)},
    {"frameref", "four", -2, nullptr, nullptr, false},
    {"ref", "5x", -2, nullptr, nullptr, false},
    {"ref", "", -2, nullptr, nullptr, false},
    {"no-ref", nullptr, -2, nullptr, nullptr, false},
    {"ref", nullptr, -2, nullptr, nullptr, false},
    {"dpb-size", "4", 0, E(p.i_dpb_size = 4)},
    {"dpb-size", "four", -2, nullptr, nullptr, false},

    {"keyint", "infinite", 0, E(p.i_keyint = 1 << 30)},
    {"keyint", "300", 0, E(p.i_keyint = 300)},
    {"keyint", "long", -2, nullptr, nullptr, false},
    {"min-keyint", "300", 0, E(p.i_min_keyint = 300; p.i_keyint = 300)},
    {"keyint-min", "20", 0, E(p.i_min_keyint = 20)},
    {"keyint-min", "2o", -2, nullptr, nullptr, false},
    {"min-keyint", "q", -2, nullptr, nullptr, false},
    {"scenecut", "30", 0, E(p.i_scenecut = 30)},
    {"scenecut", "1", 0, E(p.i_scenecut = 1)},
    {"scenecut", "false", 0, E(p.i_scenecut = 0)},
    {"scenecut", "0", 0, E(p.i_scenecut = 0)},
    {"no-scenecut", nullptr, 0, E(p.i_scenecut = 0)},
    {"scenecut", "true", -2, nullptr, nullptr, false},
    {"scenecut", nullptr, -2, nullptr, nullptr, false},
    {"scenecut", "x", -2, nullptr, nullptr, false},

    {"bframes", "5", 0, E(p.i_bframes = 5)},
    {"bframes", nullptr, -2, nullptr, nullptr, false},
    {"bframes", "many", -2, nullptr, nullptr, false},
    {"b-adapt", "2", 0, E(p.i_b_adapt = 2)},
    {"b_adapt", "2", 0, E(p.i_b_adapt = 2)},
    {"b-adapt", "x", -2, nullptr, nullptr, false},
    {"b-bias", "-20", 0, E(p.i_b_bias = -20)},
    {"b-bias", "a", -2, nullptr, nullptr, false},
    {"b-pyramid", "strict", 0, E(p.i_b_pyramid = 1)},
    {"b-pyramid", "none", 0, E(p.i_b_pyramid = 0)},
    {"b-pyramid", "normal", 0, E(p.i_b_pyramid = 2), E(p.i_b_pyramid = 0)},
    {"b-pyramid", "1", 0, E(p.i_b_pyramid = 1)},
    {"b-pyramid", "x", -2, nullptr, nullptr, false},
    {"open-gop", "bluray", 0, E(p.i_open_gop = 2)},
    {"open-gop", "normal", 0, E(p.i_open_gop = 1)},
    {"open-gop", "2", 0, E(p.i_open_gop = 2)},
    {"open-gop", "x", -2, nullptr, nullptr, false},

    {"filter", "-1:-2", 0, E(p.i_deblock_alpha = -1; p.i_deblock_beta = -2; p.b_deblock = 1), E(p.b_deblock = 0)},
    {"filter", "2,3", 0, E(p.i_deblock_alpha = 2; p.i_deblock_beta = 3; p.b_deblock = 1), E(p.b_deblock = 0)},
    {"filter", "-3", 0, E(p.i_deblock_alpha = -3; p.i_deblock_beta = -3; p.b_deblock = 1), E(p.b_deblock = 0)},
    {"filter", "false", 0, E(p.b_deblock = 0)},
    {"filter", nullptr, 0, E(p.b_deblock = 1), E(p.b_deblock = 0)},
    {"deblock", "1:1", 0, E(p.i_deblock_alpha = 1; p.i_deblock_beta = 1; p.b_deblock = 1)},
    {"no-deblock", nullptr, 0, E(p.b_deblock = 0)},
    {"deblock", "x", -2, nullptr, nullptr, false},

    {"slice-max-size", "1500", 0, E(p.i_slice_max_size = 1500)},
    {"slice-max-size", "big", -2, nullptr, nullptr, false},
    {"slice-max-mbs", "99", 0, E(p.i_slice_max_mbs = 99)},
    {"slice-max-mbs", "-", -2, nullptr, nullptr, false},
    {"slices", "4", 0, E(p.i_slices = 4)},
    {"slices", "4.0", -2, nullptr, nullptr, false},
    {"cabac-idc", "2", 0, E(p.i_cabac_idc = 2)},
    {"cabac-idc", "two", -2, nullptr, nullptr, false},

    {"cqm", "flat", 0, E(p.i_cqm = 0), E(p.i_cqm = 2)},
    {"cqm", "jvt", 0, E(p.i_cqm = 1)},
    {"cqm", "my.cfg", 0, E(p.psz_cqm_file = "my.cfg")},
    {"cqm", nullptr, -2, nullptr, nullptr, false},
    {"cqmfile", "m.cqm", 0, E(p.psz_cqm_file = "m.cqm")},
    {"cqmfile", nullptr, -2, nullptr, nullptr, false},
    {"cqm4", k16, 0,
     E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 16); fill_ramp(p.cqm4ic, 16); fill_ramp(p.cqm4py, 16);
       fill_ramp(p.cqm4pc, 16))},
    {"cqm4", k15, -2, nullptr, nullptr, false},
    {"cqm8", kRamp64.c_str(), 0, E(p.i_cqm = 2; fill_ramp(p.cqm8i, 64); fill_ramp(p.cqm8p, 64))},
    {"cqm8", k16, -2, nullptr, nullptr, false},
    {"cqm4i", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 16); fill_ramp(p.cqm4ic, 16))},
    {"cqm4i", "", -2, nullptr, nullptr, false},
    {"cqm4p", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4py, 16); fill_ramp(p.cqm4pc, 16))},
    {"cqm4p", "x", -2, nullptr, nullptr, false},
    {"cqm4iy", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 16))},
    {"cqm4iy", k15, -2, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 15))},  // values read before the error stay
    {"cqm4iy", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,extra", 0, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 16))},
    {"cqm4iy", " 1, 2 ,3,4,5,6,7,8,9,10,11,12,13,14,15,16", 0, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 16))},
    {"cqm4iy", "0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", -2, E(p.i_cqm = 2)},
    {"cqm4iy", "256,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", -2, E(p.i_cqm = 2)},
    {"cqm4iy", "1,2,,4,5,6,7,8,9,10,11,12,13,14,15,16", -2, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 2))},
    {"cqm4iy", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", -2, E(p.i_cqm = 2; fill_ramp(p.cqm4iy, 1))},
    {"cqm4iy", "", -2, E(p.i_cqm = 2)},
    {"cqm4ic", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4ic, 16))},
    {"cqm4ic", "99999999999999999999", -2, E(p.i_cqm = 2)},
    {"cqm4py", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4py, 16))},
    {"cqm4py", k15, -2, nullptr, nullptr, false},
    {"cqm4pc", k16, 0, E(p.i_cqm = 2; fill_ramp(p.cqm4pc, 16))},
    {"cqm4pc", k15, -2, nullptr, nullptr, false},
    {"cqm8i", kRamp64.c_str(), 0, E(p.i_cqm = 2; fill_ramp(p.cqm8i, 64))},
    {"cqm8i", k16, -2, nullptr, nullptr, false},
    {"cqm8p", kRamp64.c_str(), 0, E(p.i_cqm = 2; fill_ramp(p.cqm8p, 64))},
    {"cqm8p", "x", -2, nullptr, nullptr, false},

    {"log", "3", 0, E(p.i_log_level = 3)},
    {"log", "debug", -2, nullptr, nullptr, false},
    {"dump-yuv", "out.yuv", 0, E(p.psz_dump_yuv = "out.yuv")},
    {"dump_yuv", "", 0, E(p.psz_dump_yuv = "")},
    {"dump-yuv", nullptr, -2, nullptr, nullptr, false},

    {"partitions", "p8x8,b8x8", 0, E(p.analyse.i_inter_partitions = 0x110)},
    {"partitions", nullptr, -2, nullptr, nullptr, false},
    {"analyse", "all", 0, E(p.analyse.i_inter_partitions = static_cast<int32_t>(0xFFFFFFFFu))},
    {"analyse", "none", 0, E(p.analyse.i_inter_partitions = 0)},
    {"analyse", "i4x4,i8x8,p4x4", 0, E(p.analyse.i_inter_partitions = 0x23)},
    {"analyse", nullptr, -2, nullptr, nullptr, false},
    {"weightp", "1", 0, E(p.analyse.i_weightp = 1)},
    {"weightp", "smart", -2, nullptr, nullptr, false},
    {"direct", "auto", 0, E(p.analyse.i_direct = 3)},
    {"direct-pred", "temporal", 0, E(p.analyse.i_direct = 2)},
    {"direct-pred", "Temporal", -2, nullptr},
    {"direct", "none", 0, E(p.analyse.i_direct = 0)},
    {"direct", "2", -2, nullptr},
    {"chroma-qp-offset", "-3", 0, E(p.analyse.i_chroma_qp_offset = -3)},
    {"chroma-qp-offset", "-", -2, nullptr, nullptr, false},
    {"me", "umh", 0, E(p.analyse.i_me_method = 2)},
    {"me", "tesa", 0, E(p.analyse.i_me_method = 4)},
    {"me", "dia", 0, E(p.analyse.i_me_method = 0)},
    {"me", "UMH", -2, nullptr},
    {"me", "2", -2, nullptr},
    {"merange", "24", 0, E(p.analyse.i_me_range = 24)},
    {"me-range", "32", 0, E(p.analyse.i_me_range = 32)},
    {"me-range", "3 2", -2, nullptr, nullptr, false},
    {"merange", "far", -2, nullptr, nullptr, false},
    {"mvrange", "128", 0, E(p.analyse.i_mv_range = 128)},
    {"mv-range", "64", 0, E(p.analyse.i_mv_range = 64)},
    {"mv-range", "6.4", -2, nullptr, nullptr, false},
    {"mvrange", "x", -2, nullptr, nullptr, false},
    {"mvrange-thread", "40", 0, E(p.analyse.i_mv_range_thread = 40)},
    {"mv_range_thread", "24", 0, E(p.analyse.i_mv_range_thread = 24)},
    {"mv-range-thread", "32", 0, E(p.analyse.i_mv_range_thread = 32)},
    {"mv-range-thread", "x", -2, nullptr, nullptr, false},
    {"mvrange-thread", "x", -2, nullptr, nullptr, false},
    {"subme", "9", 0, E(p.analyse.i_subme = 9)},
    {"subq", "5", 0, E(p.analyse.i_subme = 5)},
    {"subq", "five", -2, nullptr, nullptr, false},
    {"subme", "high", -2, nullptr, nullptr, false},
    {"psy-rd", "0.8:0.2", 0, E(p.analyse.f_psy_rd = 0.8f; p.analyse.f_psy_trellis = 0.2f)},
    {"psy-rd", "0.5,0.1", 0, E(p.analyse.f_psy_rd = 0.5f; p.analyse.f_psy_trellis = 0.1f)},
    {"psy-rd", "0.3|0.4", 0, E(p.analyse.f_psy_rd = 0.3f; p.analyse.f_psy_trellis = 0.4f)},
    {"psy-rd", "0.7", 0, E(p.analyse.f_psy_rd = 0.7f; p.analyse.f_psy_trellis = 0), E(p.analyse.f_psy_trellis = 1)},
    {"psy-rd", "strong", 0, E(p.analyse.f_psy_rd = 0; p.analyse.f_psy_trellis = 0), E(p.analyse.f_psy_trellis = 1)},
    {"psy-rd", nullptr, -2, nullptr, nullptr, false},
    {"trellis", "2", 0, E(p.analyse.i_trellis = 2)},
    {"trellis", "on", -2, nullptr, nullptr, false},
    {"deadzone-inter", "6", 0, E(p.analyse.i_deadzone_inter = 6)},
    {"deadzone-inter", "x", -2, nullptr, nullptr, false},
    {"deadzone-intra", "7", 0, E(p.analyse.i_deadzone_intra = 7)},
    {"deadzone-intra", "x", -2, nullptr, nullptr, false},
    {"nr", "500", 0, E(p.analyse.i_nr = 500)},
    {"nr", "lots", -2, nullptr, nullptr, false},

    {"bitrate", "1000", 0, E(p.rc.i_bitrate = 1000; p.rc.i_rc_method = 2)},
    {"bitrate", "1M", -2, nullptr, nullptr, false},
    {"qp", "0", 0, E(p.rc.i_qp = 0; p.rc.i_rc_method = 0)},
    {"qp_constant", "30", 0, E(p.rc.i_qp = 30; p.rc.i_rc_method = 0)},
    {"qp-constant", "31", 0, E(p.rc.i_qp = 31; p.rc.i_rc_method = 0)},
    {"qp_constant", "3l", -2, nullptr, nullptr, false},
    {"qp", "low", -2, nullptr, nullptr, false},
    {"crf", "18.5", 0, E(p.rc.f_crf = 18.5f; p.rc.i_rc_method = 1), E(p.rc.i_rc_method = 0)},
    {"crf", "18.5.1", -2, nullptr, nullptr, false},
    {"crf-max", "30", 0, E(p.rc.f_crf_max = 30)},
    {"crf-max", "x", -2, nullptr, nullptr, false},
    {"rc-lookahead", "60", 0, E(p.rc.i_rc_lookahead = 60)},
    {"rc-lookahead", "x", -2, nullptr, nullptr, false},
    {"qpmin", "5", 0, E(p.rc.i_qpmin = 5)},
    {"qp-min", "6", 0, E(p.rc.i_qpmin = 6)},
    {"qp-min", "x", -2, nullptr, nullptr, false},
    {"qpmin", "x", -2, nullptr, nullptr, false},
    {"qpmax", "45", 0, E(p.rc.i_qpmax = 45)},
    {"qp-max", "44", 0, E(p.rc.i_qpmax = 44)},
    {"qp-max", "x", -2, nullptr, nullptr, false},
    {"qpmax", "x", -2, nullptr, nullptr, false},
    {"qpstep", "3", 0, E(p.rc.i_qpstep = 3)},
    {"qp-step", "2", 0, E(p.rc.i_qpstep = 2)},
    {"qp-step", "x", -2, nullptr, nullptr, false},
    {"qpstep", "x", -2, nullptr, nullptr, false},
    {"ratetol", "inf", 0, E(p.rc.f_ratetol = 1e9f)},
    {"ratetol", "infinity", 0, E(p.rc.f_ratetol = 1e9f)},
    {"ratetol", "2.5", 0, E(p.rc.f_ratetol = 2.5f)},
    {"ratetol", "x", -2, nullptr, nullptr, false},
    {"vbv-maxrate", "2000", 0, E(p.rc.i_vbv_maxrate = 2000)},
    {"vbv-maxrate", "x", -2, nullptr, nullptr, false},
    {"vbv-bufsize", "3000", 0, E(p.rc.i_vbv_bufsize = 3000)},
    {"vbv-bufsize", "x", -2, nullptr, nullptr, false},
    {"vbv-init", "0.5", 0, E(p.rc.f_vbv_init = 0.5f)},
    {"vbv-init", "x", -2, nullptr, nullptr, false},
    {"ipratio", "1.5", 0, E(p.rc.f_ipratio = 1.5f)},
    {"ip-factor", "1.25", 0, E(p.rc.f_ipratio = 1.25f)},
    {"ip-factor", "x", -2, nullptr, nullptr, false},
    {"ipratio", "x", -2, nullptr, nullptr, false},
    {"pbratio", "1.2", 0, E(p.rc.f_pbratio = 1.2f)},
    {"pb-factor", "1.1", 0, E(p.rc.f_pbratio = 1.1f)},
    {"pb-factor", "x", -2, nullptr, nullptr, false},
    {"pbratio", "x", -2, nullptr, nullptr, false},
    {"aq-mode", "2", 0, E(p.rc.i_aq_mode = 2)},
    {"aq-mode", "x", -2, nullptr, nullptr, false},
    {"aq-strength", "0.8", 0, E(p.rc.f_aq_strength = 0.8f)},
    {"aq-strength", "x", -2, nullptr, nullptr, false},
    {"pass", "1", 0, E(p.rc.b_stat_write = 1; p.rc.b_stat_read = 0), E(p.rc.b_stat_read = 1)},
    {"pass", "2", 0, E(p.rc.b_stat_write = 0; p.rc.b_stat_read = 2), E(p.rc.b_stat_write = 1)},
    {"pass", "3", 0, E(p.rc.b_stat_write = 1; p.rc.b_stat_read = 2)},
    {"pass", "7", 0, E(p.rc.b_stat_write = 1; p.rc.b_stat_read = 2)},
    {"pass", "-5", 0, E(p.rc.b_stat_write = 0; p.rc.b_stat_read = 0), E(p.rc.b_stat_write = 1)},
    {"pass", "x", -2, nullptr, nullptr, false},
    {"stats", "run.log", 0, E(p.rc.psz_stat_out = "run.log"; p.rc.psz_stat_in = "run.log")},
    {"stats", nullptr, -2, nullptr, nullptr, false},
    {"qcomp", "0.7", 0, E(p.rc.f_qcomp = 0.7f)},
    {"qcomp", "x", -2, nullptr, nullptr, false},
    {"qblur", "0.4", 0, E(p.rc.f_qblur = 0.4f)},
    {"qblur", "x", -2, nullptr, nullptr, false},
    {"cplxblur", "15", 0, E(p.rc.f_cplxblur = 15)},
    {"cplx-blur", "10", 0, E(p.rc.f_cplxblur = 10)},
    {"cplx-blur", "x", -2, nullptr, nullptr, false},
    {"cplxblur", "x", -2, nullptr, nullptr, false},
    {"zones", "0,100,q=20", 0, E(p.rc.psz_zones = "0,100,q=20")},
    {"zones", nullptr, -2, nullptr, nullptr, false},
    {"sps-id", "7", 0, E(p.i_sps_id = 7)},
    {"sps-id", "x", -2, nullptr, nullptr, false},
    {"nal-hrd", "cbr", 0, E(p.i_nal_hrd = 2)},
    {"nal-hrd", "vbr", 0, E(p.i_nal_hrd = 1)},
    {"nal_hrd", "none", 0, E(p.i_nal_hrd = 0), E(p.i_nal_hrd = 2)},
    {"nal-hrd", "2", -2, nullptr},

    // Numbers that do not fit their field are rejected, not wrapped.
    {"ref", "4294967299", -2, nullptr, nullptr, false},
    {"keyint", "99999999999999999999", -2, nullptr, nullptr, false},
    {"b-bias", "-2147483648", 0, E(p.i_b_bias = INT32_MIN)},
    {"b-bias", "-2147483649", -2, nullptr, nullptr, false},
    {"bitrate", "2147483647", 0, E(p.rc.i_bitrate = INT32_MAX; p.rc.i_rc_method = 2)},
    {"chromaloc", "4294967299", -2, nullptr, nullptr, false},
    {"asm", "0xffffffff", 0, E(p.cpu = 0xffffffffu)},
    {"asm", "0x100000000", -2, nullptr, nullptr, false},
    {"fps", "4294967295/1", 0, E(p.i_fps_num = 4294967295u; p.i_fps_den = 1)},
    {"fps", "4294967296/1", -2, nullptr, nullptr, false},
    {"fps", "-25/1", -2, nullptr, nullptr, false},
    {"sar", "4294967296:1", -2, nullptr, nullptr, false},
    {"filter", "1:4294967296", -2, nullptr, nullptr, false},
    {"deblock", "-4294967296", -2, nullptr, nullptr, false},

    // Preparation: a leading "=" is skipped once.
    {"bframes", "=5", 0, E(p.i_bframes = 5)},
    {"bframes", "==5", -2, nullptr, nullptr, false},

    // Unknown keys leave the record alone.
    {"bogus", "1", -1, nullptr},
    {"bogus_key", "1", -1, nullptr},
    {"nonexistent", nullptr, -1, nullptr},
    {"no", nullptr, -1, nullptr},
    {"no-", "1", -1, nullptr},
    {"Cabac", "1", -1, nullptr},
    {"", "1", -1, nullptr},
    {"qp_", "1", -1, nullptr},
};
#undef E

// Every row gets a fresh record from make_base inside run_case, so rows do not depend on each
// other and can be added or moved freely. A row whose expected value might equal the base value
// should use prepare to start from a different one, as "threads" with "auto" starts at 4;
// otherwise a call that wrote nothing could pass.
TEST(ParamParse, EveryKey) {
    for (const key_case &c : kCases)
        run_case(c);
}

// A null key is answered like an unknown one, with or without a value, and must not touch the
// record. It has its own test because key_case holds the key as a std::string, which cannot be
// null.
TEST(ParamParse, MissingKey) {
    zelk_params p, start;
    make_base(&p);
    // Taken after make_base and before the calls, so that the comparison at the end spans both of
    // them.
    memcpy(&start, &p, sizeof(p));
    EXPECT_EQ(zelk_params_set_by_key(&p, nullptr, "1"), -1);
    EXPECT_EQ(zelk_params_set_by_key(&p, nullptr, nullptr), -1);
    EXPECT_TRUE(same_record(start, p));
}

// "stats" stores two separate copies; a replaced text is left to its owner.
TEST(ParamParse, TextCopies) {
    // This test calls the parser directly, as run_case makes one call per record and cannot show
    // what happens to a text that a second call replaces.
    zelk_params p;
    make_base(&p);
    // An array, not a pointer to a literal, because the test writes to it below.
    char value[] = "first.log";
    ASSERT_EQ(zelk_params_set_by_key(&p, "stats", value), 0);
    // Keeps the first pair of pointers, as the second call overwrites both fields and these would
    // be the only way left to read and free the old texts.
    const char *out1 = p.rc.psz_stat_out, *in1 = p.rc.psz_stat_in;
    // The two fields must not share one copy: an owner who frees both would then free the same
    // block twice.
    EXPECT_NE(out1, in1);
    // Only stat_out needs comparing with the buffer here; the write to value below tests both
    // copies by their content.
    EXPECT_NE(out1, value);
    value[0] = 'F';  // the record does not share the caller's buffer
    EXPECT_STREQ(out1, "first.log");
    EXPECT_STREQ(in1, "first.log");

    // Replaces both texts in a record that already holds some, the case in which a parser might be
    // tempted to free the old ones.
    ASSERT_EQ(zelk_params_set_by_key(&p, "stats", "second.log"), 0);
    EXPECT_STREQ(p.rc.psz_stat_out, "second.log");
    EXPECT_STREQ(out1, "first.log");  // still valid: not released by the parser
    EXPECT_STREQ(in1, "first.log");
    // Two calls with two copies each make four blocks, and each is released once. free is the
    // matching call for the parser's copies, and the const_cast is needed because the fields point
    // to const char.
    free(const_cast<char *>(out1));
    free(const_cast<char *>(in1));
    free(const_cast<char *>(p.rc.psz_stat_out));
    free(const_cast<char *>(p.rc.psz_stat_in));
}

// A long key with underscores is matched in its hyphen spelling without a length limit.
TEST(ParamParse, LongUnderscoreKey) {
    zelk_params p;
    make_base(&p);
    // 5000 characters go well past any small fixed buffer, so a key converted in one would be cut
    // off or overrun. No key consists of hyphens alone, so the converted name must come back as
    // unknown.
    std::string key(5000, '_');
    EXPECT_EQ(zelk_params_set_by_key(&p, key.c_str(), "1"), -1);
    // Shows that the conversion leads to a real match: the table of boolean keys spells this one
    // "fast-pskip".
    EXPECT_EQ(zelk_params_set_by_key(&p, "fast_pskip", "0"), 0);
    EXPECT_EQ(p.analyse.b_fast_pskip, 0);
    // The prefix may be written with an underscore too. "0" is read as false and then inverted, so
    // the field must become 1; the call before left it at 0, which makes the change visible.
    EXPECT_EQ(zelk_params_set_by_key(&p, "no_fast_pskip", "0"), 0);
    EXPECT_EQ(p.analyse.b_fast_pskip, 1);
}

}  // namespace
