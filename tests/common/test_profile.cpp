// zelk_params_limit_to_profile and zelk_params_apply_fast_first_pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "params_compare.h"
#include "zelk.h"

using params_test::make_base;
using params_test::same_record;

namespace {

using edit = std::function<void(zelk_params &)>;
// Builds a captureless lambda from one macro argument, so the assignments in it are separated by
// semicolons; a top-level comma would split the argument.
#define E(stmt) [](zelk_params &p) { stmt; }

// One row of the Limits table. prepare shapes the input, and expect is then applied to a copy of
// it, so expect lists just the fields the call itself must change.
struct profile_case {
    const char *profile;
    edit prepare;  // applied to the defaults before the call
    int rc;
    // Applied for failing rows too: a refused baseline or main request still leaves its reductions
    // in the record, while an unknown profile name leaves it as it was.
    edit expect;   // applied to the prepared record; nullptr: unchanged
    const char *log;
};

// Baseline also drops CABAC, B-frames and weighted prediction, which main_profile leaves alone. A
// row that prepares i_weightp as 1 thus expects 0 afterwards.
void baseline(zelk_params &p) {
    p.analyse.b_8x8dct = 0;
    p.b_cabac = 0;
    p.i_cqm = 0;
    p.i_bframes = 0;
    p.analyse.i_weightp = 0;
}
void main_profile(zelk_params &p) {
    p.analyse.b_8x8dct = 0;
    p.i_cqm = 0;
}

// The message repeats the name as the caller spelled it, so this text fits just the rows that pass
// "high"; the "Main" row needs its own with the capital.
const char *const kHighLossless = "zelk [error]: high profile doesn't support lossless\n";

// Names match in any case. Refusals are ordered and the first one ends the reporting: with
// interlacing, fake interlacing and QP 0 all set, baseline logs interlacing alone. Under rate
// control method 1, a factor of 0.999 is refused and 1 is accepted, even with i_qp at 0; method 2
// ignores both fields. NAN is refused as well, which a plain "less than 1" test would miss, since
// comparisons with NAN are false.
const profile_case kCases[] = {
    {nullptr, nullptr, 0, nullptr, ""},
    {nullptr, E(p.rc.i_rc_method = 0; p.rc.i_qp = 0), 0, nullptr, ""},
    {"Baseline", nullptr, 0, baseline, ""},
    {"baseline", E(p.i_cqm = 2; p.analyse.i_weightp = 1), 0, baseline, ""},
    {"baseline", E(p.b_interlaced = 1), -1, baseline, "zelk [error]: baseline profile doesn't support interlacing\n"},
    {"baseline", E(p.b_fake_interlaced = 1), -1, baseline,
     "zelk [error]: baseline profile doesn't support fake interlacing\n"},
    {"baseline", E(p.b_interlaced = 1; p.b_fake_interlaced = 1; p.rc.i_rc_method = 0; p.rc.i_qp = 0), -1, baseline,
     "zelk [error]: baseline profile doesn't support interlacing\n"},
    // The custom lists stay, but flat matrices are used.
    {"main", E(p.i_cqm = 2; p.cqm4iy[0] = 5; p.cqm8p[63] = 7), 0, main_profile, ""},
    {"MAIN", nullptr, 0, main_profile, ""},
    {"high", E(p.i_cqm = 2; p.b_interlaced = 1), 0, nullptr, ""},
    {"High10", nullptr, 0, nullptr, ""},
    {"extended", nullptr, -1, nullptr, "zelk [error]: invalid profile: extended\n"},
    {"", nullptr, -1, nullptr, "zelk [error]: invalid profile: \n"},
    {"high444", nullptr, -1, nullptr, "zelk [error]: invalid profile: high444\n"},

    // Lossless: whatever validation turns into QP 0.
    {"high", E(p.rc.i_rc_method = 0; p.rc.i_qp = 0), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 0; p.rc.i_qp = -4), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 0; p.rc.i_qp = 1), 0, nullptr, ""},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = 0), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = 0.5f), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = 0.999f), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = -3), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = NAN), -1, nullptr, kHighLossless},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = 1), 0, nullptr, ""},
    {"high", E(p.rc.i_rc_method = 1; p.rc.f_crf = 1; p.rc.i_qp = 0), 0, nullptr, ""},
    {"high", E(p.rc.i_rc_method = 2; p.rc.i_bitrate = 500; p.rc.f_crf = 0; p.rc.i_qp = 0), 0, nullptr, ""},
    {"Main", E(p.rc.i_rc_method = 1; p.rc.f_crf = 0.25f), -1, main_profile,
     "zelk [error]: Main profile doesn't support lossless\n"},
    {"baseline", E(p.rc.i_rc_method = 0; p.rc.i_qp = 0), -1, baseline,
     "zelk [error]: baseline profile doesn't support lossless\n"},
};
#undef E

TEST(Profile, Limits) {
    for (const profile_case &c : kCases) {
        std::string trace = "profile ";
        // Appending a null pointer to a std::string is undefined, so the rows without a profile
        // get a label.
        trace += c.profile ? c.profile : "none";
        SCOPED_TRACE(trace);
        zelk_params actual, expect;
        make_base(&actual);
        // Calling an empty std::function throws, hence the check here and before expect.
        if (c.prepare)
            c.prepare(actual);
        // Taken after prepare and before the call, so that the input edits count as expected and
        // any other difference is the callee's doing.
        memcpy(&expect, &actual, sizeof(actual));
        if (c.expect)
            c.expect(expect);
        // The captured text is compared for accepted rows too, which must log nothing.
        testing::internal::CaptureStderr();
        int rc = zelk_params_limit_to_profile(&actual, c.profile);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(same_record(expect, actual));
    }
}

// Rate factors on both sides of 1 through the key parser, as the front end sets them.
TEST(Profile, LosslessThroughKeys) {
    struct row {
        const char *key, *value;
        int rc;
    };
    // The refusal depends on the mode the key selects, not on a zero value: "qp=0" and "crf=0.9"
    // fail, while "bitrate=0" passes.
    const row rows[] = {{"crf", "0", -1},   {"crf", "0.9", -1},  {"crf", "-1", -1}, {"crf", "1", 0},
                        {"crf", "23", 0},   {"qp", "0", -1},     {"qp", "-1", -1},  {"qp", "1", 0},
                        {"bitrate", "0", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        zelk_params p;
        make_base(&p);
        // A rejected key would leave the base settings in place and make the checks below
        // meaningless, so this stops the whole test.
        ASSERT_EQ(zelk_params_set_by_key(&p, r.key, r.value), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zelk_params_limit_to_profile(&p, "high10"), r.rc);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log, r.rc ? "zelk [error]: high10 profile doesn't support lossless\n" : "");
    }
}

// The reductions apply when statistics are written and not read; a pass that reads them, or does
// neither, must keep its record.
TEST(Profile, FastFirstPass) {
    struct row {
        const char *what;
        edit prepare;
        edit expect;  // nullptr: unchanged
    };
    // Leaves out i_subme because its result depends on the input: it is capped at 2, so 3 becomes
    // 2 but 1 stays 1. Rows add that edit themselves.
    const auto reduced = [](zelk_params &p) {
        p.i_ref = 1;
        p.analyse.b_8x8dct = 0;
        p.analyse.i_inter_partitions = 0;
        p.analyse.i_me_method = 0;
        p.analyse.i_trellis = 0;
        p.analyse.b_fast_pskip = 1;
    };
    // The expect lambdas hold reduced by reference, so it has to be declared before the table and
    // outlive it. The first row clears b_fast_pskip to make its switch to 1 visible.
    const row rows[] = {
        {"first pass", [](zelk_params &p) { p.rc.b_stat_write = 1; p.analyse.b_fast_pskip = 0; },
         [&](zelk_params &p) { reduced(p); p.analyse.i_subme = 2; }},
        {"first pass, low subme", [](zelk_params &p) { p.rc.b_stat_write = 1; p.analyse.i_subme = 1; },
         [&](zelk_params &p) { reduced(p); }},
        {"first pass, subme 3", [](zelk_params &p) { p.rc.b_stat_write = 1; p.analyse.i_subme = 3; },
         [&](zelk_params &p) { reduced(p); p.analyse.i_subme = 2; }},
        {"first pass after a preset",
         [](zelk_params &p) { zelk_params_apply_preset(&p, "veryslow", nullptr); p.rc.b_stat_write = 1; },
         [&](zelk_params &p) { reduced(p); p.analyse.i_subme = 2; }},
        {"middle pass", [](zelk_params &p) { p.rc.b_stat_write = 1; p.rc.b_stat_read = 2; }, nullptr},
        {"last pass", [](zelk_params &p) { p.rc.b_stat_read = 1; }, nullptr},
        {"one pass", nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        zelk_params actual, expect;
        make_base(&actual);
        if (r.prepare)
            r.prepare(actual);
        memcpy(&expect, &actual, sizeof(actual));
        if (r.expect)
            r.expect(expect);
        zelk_params_apply_fast_first_pass(&actual);
        EXPECT_TRUE(same_record(expect, actual));
    }
}

}  // namespace
