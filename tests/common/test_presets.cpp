// zelk_params_apply_preset: each preset and tune on top of the defaults, tune lists and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "params_compare.h"
#include "common/mem.h"
#include "zelk.h"

using params_test::same_record;

namespace {

using edit = std::function<void(zelk_params &)>;
// Wraps statements in a lambda so that a table row can spell out its edits in place. They are
// joined with semicolons, because a bare comma would split the macro argument.
#define E(stmt) [](zelk_params &p) { stmt; }

// One call with its complete outcome. For a refused call expect still matters: it holds the steps
// that were applied before the refusal, and these stay in the record.
struct preset_case {
    const char *preset;
    const char *tune;
    int rc;
    edit expect;         // applied to the defaults; nullptr: the defaults
    const char *log;     // everything written to standard error
};

// Makes one call and compares return code, log and record. The expected record is built apart,
// from the defaults plus the case's edits, so the preset code under test takes no part in it.
void run_case(const preset_case &c) {
    // Null names become none, since a null pointer must not be added to a std::string.
    SCOPED_TRACE(std::string("preset ") + (c.preset ? c.preset : "none") + ", tune " + (c.tune ? c.tune : "none"));
    zelk_params actual, expect;
    memset(&actual, 0xa5, sizeof(actual));  // the record starts from the defaults whatever it held
    zelk_params_init_defaults(&expect);
    // An edit made from nullptr is an empty std::function, which tests false and would throw if
    // called.
    if (c.expect)
        c.expect(expect);
    testing::internal::CaptureStderr();
    int rc = zelk_params_apply_preset(&actual, c.preset, c.tune);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(same_record(expect, actual));
}

// Field settings of each preset and tune, written out from their tables.
void ultrafast(zelk_params &p) {
    p.i_ref = 1;
    p.i_scenecut = 0;
    p.b_deblock = 0;
    p.b_cabac = 0;
    p.i_bframes = 0;
    p.analyse.i_intra_partitions = 0;
    p.analyse.i_inter_partitions = 0;
    p.analyse.b_8x8dct = 0;
    p.analyse.i_me_method = 0;
    p.analyse.i_subme = 0;
    p.rc.i_aq_mode = 0;
    p.analyse.b_mixed_refs = 0;
    p.analyse.i_trellis = 0;
    p.i_b_adapt = 0;
    p.rc.b_mbtree = 0;
    p.analyse.i_weightp = 0;
    p.analyse.b_weightb = 0;
    p.rc.i_rc_lookahead = 0;
}
// The mask 0x3 lacks bit 0x10 of the default 0x113, so a later touhou leaves it alone.
void superfast(zelk_params &p) {
    p.analyse.i_inter_partitions = 0x3;
    p.analyse.i_me_method = 0;
    p.analyse.i_subme = 1;
    p.i_ref = 1;
    p.analyse.b_mixed_refs = 0;
    p.analyse.i_trellis = 0;
    p.rc.b_mbtree = 0;
    p.analyse.i_weightp = 0;
    p.rc.i_rc_lookahead = 0;
}
void veryfast(zelk_params &p) {
    p.analyse.i_me_method = 1;
    p.analyse.i_subme = 2;
    p.i_ref = 1;
    p.analyse.b_mixed_refs = 0;
    p.analyse.i_trellis = 0;
    p.analyse.i_weightp = 0;
    p.rc.i_rc_lookahead = 10;
}
void faster(zelk_params &p) {
    p.analyse.b_mixed_refs = 0;
    p.i_ref = 2;
    p.analyse.i_subme = 4;
    p.analyse.i_weightp = 1;
    p.rc.i_rc_lookahead = 20;
}
// Close to the defaults: 2 references instead of 3, i_subme 6 instead of 7 and a lookahead of 30
// instead of 40.
void fast(zelk_params &p) {
    p.i_ref = 2;
    p.analyse.i_subme = 6;
    p.rc.i_rc_lookahead = 30;
}
// From here on the presets go above the defaults: references rise from 3 to 5, then 8, then 16.
// The partition mask stays at 0x113 in this one.
void slow(zelk_params &p) {
    p.analyse.i_me_method = 2;
    p.analyse.i_subme = 8;
    p.i_ref = 5;
    p.i_b_adapt = 2;
    p.analyse.i_direct = 3;
    p.rc.i_rc_lookahead = 50;
}
// The mask 0x133 is the default 0x113 with bit 0x20 added, the same bit touhou sets, so that tune
// has no further effect on it.
void slower(zelk_params &p) {
    p.analyse.i_me_method = 2;
    p.analyse.i_subme = 9;
    p.i_ref = 8;
    p.i_b_adapt = 2;
    p.analyse.i_direct = 3;
    p.analyse.i_inter_partitions = 0x133;
    p.analyse.i_trellis = 2;
    p.rc.i_rc_lookahead = 60;
}
void veryslow(zelk_params &p) {
    p.analyse.i_me_method = 2;
    p.analyse.i_subme = 10;
    p.analyse.i_me_range = 24;
    p.i_ref = 16;
    p.i_b_adapt = 2;
    p.analyse.i_direct = 3;
    p.analyse.i_inter_partitions = 0x133;
    p.analyse.i_trellis = 2;
    p.i_bframes = 8;
    p.rc.i_rc_lookahead = 60;
}
// Matches veryslow except for i_me_method 4, 16 B-frames and b_fast_pskip off.
void placebo(zelk_params &p) {
    p.analyse.i_me_method = 4;
    p.analyse.i_subme = 10;
    p.analyse.i_me_range = 24;
    p.i_ref = 16;
    p.i_b_adapt = 2;
    p.analyse.i_direct = 3;
    p.analyse.i_inter_partitions = 0x133;
    p.analyse.b_fast_pskip = 0;
    p.analyse.i_trellis = 2;
    p.i_bframes = 16;
    p.rc.i_rc_lookahead = 60;
}

// A tune runs after the preset and overwrites its fields. This one writes fixed values, so what it
// sets does not depend on which preset came before.
void film(zelk_params &p) {
    p.i_deblock_alpha = p.i_deblock_beta = -1;
    p.analyse.f_psy_trellis = 0.15f;
}
void grain(zelk_params &p) {
    p.i_deblock_alpha = p.i_deblock_beta = -2;
    p.analyse.f_psy_trellis = 0.25f;
    p.analyse.b_dct_decimate = 0;
    p.rc.f_pbratio = 1.1f;
    p.rc.f_ipratio = 1.1f;
    p.rc.f_aq_strength = 0.5f;
    p.analyse.i_deadzone_inter = 6;
    p.analyse.i_deadzone_intra = 6;
    p.rc.f_qcomp = 0.8f;
}
void stillimage(zelk_params &p) {
    p.i_deblock_alpha = p.i_deblock_beta = -3;
    p.analyse.f_psy_rd = 2.0f;
    p.analyse.f_psy_trellis = 0.7f;
    p.rc.f_aq_strength = 1.2f;
}
void psnr(zelk_params &p) {
    p.rc.i_aq_mode = 0;
    p.analyse.b_psy = 0;
}
void fastdecode(zelk_params &p) {
    p.b_deblock = 0;
    p.b_cabac = 0;
    p.analyse.b_weightb = 0;
    p.analyse.i_weightp = 0;
}
// Shares no field with fastdecode, so the two give the same record in either order.
void zerolatency(zelk_params &p) {
    p.rc.i_rc_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.i_bframes = 0;
    p.b_sliced_threads = 1;
    p.b_vfr_input = 0;
    p.rc.b_mbtree = 0;
}

// Reads what the preset left, so it must run after it. The defaults give 3 + 2 = 5 B-frames and 2
// * 3 = 6 references; ultrafast gives 0 + 2 = 2 B-frames and keeps its single reference.
void animation(zelk_params &p) {
    p.i_deblock_alpha = p.i_deblock_beta = 1;
    p.analyse.f_psy_rd = 0.4f;
    p.rc.f_aq_strength = 0.6f;
    p.i_bframes += 2;
    p.i_ref = p.i_ref > 1 ? 2 * p.i_ref : 1;
}
void ssim(zelk_params &p) {
    p.rc.i_aq_mode = 2;
    p.analyse.b_psy = 0;
}
void touhou(zelk_params &p) {
    p.i_deblock_alpha = p.i_deblock_beta = -1;
    p.analyse.f_psy_trellis = 0.2f;
    p.rc.f_aq_strength = 1.3f;
    // The product is not capped here: veryslow's 16 references become 32.
    p.i_ref = p.i_ref > 1 ? 2 * p.i_ref : 1;
    // Bit 0x20 is added only where 0x10 is set: 0x113 becomes 0x133, while superfast's 0x3 stays.
    if (p.analyse.i_inter_partitions & 0x10)
        p.analyse.i_inter_partitions |= 0x20;
}

const char *const kWarnGrain = "zelk [warning]: only 1 psy tuning can be used: ignoring tune grain\n";

// Tune names in a list are applied left to right. Of the psy tunes the first one listed wins and
// later ones only draw a warning, with the return code still 0. A word matches when it begins with
// a tune's name, so grainy is grain and fil is nothing; for stillimage the word still is enough.
// An unknown word ends the call at once: in film,bogus,psnr the film edits stay and psnr is not
// reached.
const preset_case kCases[] = {
    // Presets alone.
    {nullptr, nullptr, 0, nullptr, ""},
    {"ultrafast", nullptr, 0, ultrafast, ""},
    {"superfast", nullptr, 0, superfast, ""},
    {"veryfast", nullptr, 0, veryfast, ""},
    {"faster", nullptr, 0, faster, ""},
    {"fast", nullptr, 0, fast, ""},
    {"medium", nullptr, 0, nullptr, ""},
    {"slow", nullptr, 0, slow, ""},
    {"slower", nullptr, 0, slower, ""},
    {"veryslow", nullptr, 0, veryslow, ""},
    {"placebo", nullptr, 0, placebo, ""},
    {"VerySlow", nullptr, 0, veryslow, ""},
    {"PLACEBO", nullptr, 0, placebo, ""},

    // Tunes alone, on the defaults.
    {nullptr, "film", 0, film, ""},
    {"medium", "animation", 0,
     E(p.i_deblock_alpha = p.i_deblock_beta = 1; p.analyse.f_psy_rd = 0.4f; p.rc.f_aq_strength = 0.6f;
       p.i_bframes = 5; p.i_ref = 6),
     ""},
    {nullptr, "grain", 0, grain, ""},
    {nullptr, "stillimage", 0, stillimage, ""},
    {nullptr, "psnr", 0, psnr, ""},
    {nullptr, "ssim", 0, E(p.rc.i_aq_mode = 2; p.analyse.b_psy = 0), ""},
    {nullptr, "fastdecode", 0, fastdecode, ""},
    {nullptr, "zerolatency", 0, zerolatency, ""},
    {nullptr, "touhou", 0,
     E(p.i_deblock_alpha = p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.2f; p.rc.f_aq_strength = 1.3f;
       p.i_ref = 6; p.analyse.i_inter_partitions = 0x133),
     ""},

    // Tunes depend on what the preset left.
    {"ultrafast", "animation", 0,
     E(ultrafast(p); p.i_deblock_alpha = p.i_deblock_beta = 1; p.analyse.f_psy_rd = 0.4f;
       p.rc.f_aq_strength = 0.6f; p.i_bframes = 2; p.i_ref = 1),
     ""},
    {"slow", "animation", 0,
     E(slow(p); p.i_deblock_alpha = p.i_deblock_beta = 1; p.analyse.f_psy_rd = 0.4f; p.rc.f_aq_strength = 0.6f;
       p.i_bframes = 5; p.i_ref = 10),
     ""},
    {"superfast", "touhou", 0,
     E(superfast(p); p.i_deblock_alpha = p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.2f;
       p.rc.f_aq_strength = 1.3f; p.i_ref = 1),
     ""},
    {"veryslow", "touhou", 0,
     E(veryslow(p); p.i_deblock_alpha = p.i_deblock_beta = -1; p.analyse.f_psy_trellis = 0.2f;
       p.rc.f_aq_strength = 1.3f; p.i_ref = 32),
     ""},
    {"slow", "zerolatency", 0, E(slow(p); zerolatency(p)), ""},
    {"placebo", "fastdecode", 0, E(placebo(p); fastdecode(p)), ""},

    // Lists of tunes: separators , . / - + in runs; other tunes always apply.
    {nullptr, "film+fastdecode", 0, E(film(p); fastdecode(p)), ""},
    {nullptr, "zerolatency/fastdecode/psnr", 0, E(zerolatency(p); fastdecode(p); psnr(p)), ""},
    {nullptr, "film,,+.grain", 0, E(film(p)), kWarnGrain},
    {nullptr, "film,grain", 0, film, kWarnGrain},
    {nullptr, "psnr-fastdecode-ssim", 0, E(psnr(p); fastdecode(p)),
     "zelk [warning]: only 1 psy tuning can be used: ignoring tune ssim\n"},
    {nullptr, "stillimage,film,touhou", 0, stillimage,
     "zelk [warning]: only 1 psy tuning can be used: ignoring tune film\n"
     "zelk [warning]: only 1 psy tuning can be used: ignoring tune touhou\n"},
    {nullptr, "", 0, nullptr, ""},
    {nullptr, ",/+", 0, nullptr, ""},

    // Prefix matching, in any case.
    {nullptr, "stillframes", 0, stillimage, ""},
    {nullptr, "grainy", 0, grain, ""},
    {nullptr, "filmic", 0, film, ""},
    {nullptr, "FILM", 0, film, ""},
    {nullptr, "zerolatencyx", 0, zerolatency, ""},

    // Refusals.
    {"fastest", nullptr, -1, nullptr, "zelk [error]: invalid preset 'fastest'\n"},
    {"fastest", "film", -1, nullptr, "zelk [error]: invalid preset 'fastest'\n"},
    {"", nullptr, -1, nullptr, "zelk [error]: invalid preset ''\n"},
    {nullptr, "fil", -1, nullptr, "zelk [error]: invalid tune 'fil'\n"},
    {nullptr, "still", 0, stillimage, ""},
    {nullptr, "stil", -1, nullptr, "zelk [error]: invalid tune 'stil'\n"},
    {nullptr, "zerolatenc", -1, nullptr, "zelk [error]: invalid tune 'zerolatenc'\n"},
    {"slow", "film,bogus,psnr", -1, E(slow(p); film(p)), "zelk [error]: invalid tune 'bogus'\n"},
    {nullptr, "fastdecode,grain,film,x", -1, E(fastdecode(p); grain(p)),
     "zelk [warning]: only 1 psy tuning can be used: ignoring tune film\n"
     "zelk [error]: invalid tune 'x'\n"},
};
#undef E

TEST(Presets, PresetsAndTunes) {
    for (const preset_case &c : kCases)
        run_case(c);
}

// Every preset with every tune, alone and after the two tunes that always apply: the
// preset's fields first, then the tune's on top of them.
TEST(Presets, EveryPresetWithEveryTune) {
    struct named {
        const char *name;
        void (*apply)(zelk_params &);
    };
    const named presets[] = {{nullptr, nullptr},     {"ultrafast", ultrafast}, {"superfast", superfast},
                             {"veryfast", veryfast}, {"faster", faster},       {"fast", fast},
                             {"medium", nullptr},    {"slow", slow},           {"slower", slower},
                             {"veryslow", veryslow}, {"placebo", placebo}};
    const named tunes[] = {{nullptr, nullptr},         {"film", film},
                           {"animation", animation},   {"grain", grain},
                           {"stillimage", stillimage}, {"psnr", psnr},
                           {"ssim", ssim},             {"fastdecode", fastdecode},
                           {"zerolatency", zerolatency}, {"touhou", touhou}};
    // Eleven presets, ten tunes and two forms of list make 220 calls.
    for (const named &pr : presets) {
        for (const named &tu : tunes) {
            // The two extra tunes come first in the list. At most one psy tune follows them, so no
            // call warns and the expected log stays empty.
            for (bool with_others : {false, true}) {
                std::string tune_text;
                if (with_others)
                    tune_text = "zerolatency+fastdecode";
                // With fastdecode or zerolatency as the tune, the name occurs twice in the list;
                // applying fixed values again changes nothing.
                if (tu.name) {
                    if (!tune_text.empty())
                        tune_text += ',';
                    tune_text += tu.name;
                }
                // A case without tunes passes null rather than an empty text; the table above
                // covers the empty one.
                const bool has_tune = tu.name || with_others;
                const auto p_apply = pr.apply, t_apply = tu.apply;
                run_case({pr.name, has_tune ? tune_text.c_str() : nullptr, 0,
                          [=](zelk_params &p) {
                              // Same order as the list: preset, then the extra tunes, then the
                              // tune itself. It matters for animation, whose 2 B-frames are added
                              // after zerolatency has set them to 0.
                              if (p_apply)
                                  p_apply(p);
                              if (with_others) {
                                  zerolatency(p);
                                  fastdecode(p);
                              }
                              if (t_apply)
                                  t_apply(p);
                          },
                          ""});
            }
        }
    }
}

// The caller's tune text is only read.
TEST(Presets, TuneTextUntouched) {
    zelk_params p;
    const char tune[] = "film,fastdecode";
    // A writable array, so that a stray write would show as a difference and not hit a read-only
    // literal.
    char copy[sizeof(tune)];
    memcpy(copy, tune, sizeof(tune));
    ASSERT_EQ(zelk_params_apply_preset(&p, "slow", copy), 0);
    EXPECT_STREQ(copy, tune);
}

}  // namespace

// The tune text is copied before it is split; when that copy fails the call fails with the
// preset already applied, and nothing leaks.
TEST(Presets, TuneCopyFailureIsReported) {
    zelk_params p;
    // The first allocation inside the call fails, which is the copy of the tune text.
    zelk::mem_fail_after(0);
    testing::internal::CaptureStderr();
    int rc = zelk_params_apply_preset(&p, "veryslow", "film");
    testing::internal::GetCapturedStderr();
    zelk::mem_fail_after(-1);
    EXPECT_EQ(rc, -1);
    zelk_params veryslow;
    ASSERT_EQ(zelk_params_apply_preset(&veryslow, "veryslow", nullptr), 0);
    // Three fields where veryslow differs from the defaults, with 10, 16 and 8 against 7, 3 and 3,
    // show that the preset was applied before the failure.
    EXPECT_EQ(p.analyse.i_subme, veryslow.analyse.i_subme);
    EXPECT_EQ(p.i_ref, veryslow.i_ref);
    EXPECT_EQ(p.i_bframes, veryslow.i_bframes);
}
