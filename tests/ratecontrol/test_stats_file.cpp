// The two-pass statistics file: the writer's records read back, and a table of damaged files
// with the message and the outcome of each.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/slice_type.h"
#include "pass_files.h"
#include "ratecontrol/frame_type.h"
#include "ratecontrol/second_pass.h"

using namespace rc_test;

namespace {

// Builds the simplest first-pass input: frame 0 is an IDR frame and the rest are P frames, so n =
// 1 gives a lone IDR. Because the sequence holds no B frames, the header's bframes=0 stays true
// for it.
std::vector<pass1_frame> ipp(int n) {
    std::vector<pass1_frame> f;
    for (int i = 0; i < n; i++)
        f.push_back({i, i == 0 ? ZELK_FRAME_IDR : ZELK_FRAME_P, 0.0f});
    return f;
}

// Changes the first match only and returns the text unchanged when there is none. A pattern that
// no longer matches the writer's output therefore leaves the file undamaged, and a table row
// expecting a failed open then fails its test. For " tex:16000" the first match is in record 1,
// because record 0 has 64000 texture bits.
std::string replace_once(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

// The n-th record (0-based) of the text, with its ';'.
std::string record(const std::string &text, int n) {
    // The first line is the options header, so record 0 starts just after the first line break.
    size_t start = text.find('\n') + 1;
    // Each step jumps past one ";\n" separator. n must be below the number of records: a failed
    // search is not detected, and the arithmetic on npos would wrap to an offset near the start of
    // the text.
    for (int i = 0; i < n; i++)
        start = text.find(";\n", start) + 2;
    return text.substr(start, text.find(';', start) + 1 - start);
}

// Checks the format twice: first as text, which pins the exact fields the damage table searches
// for, then through the entries the second pass parses from it.
TEST(StatsFile, WrittenRecordsReadBack) {
    temp_dir d;
    const std::string name = d.file("pass.log");
    ASSERT_TRUE(write_first_pass(name, ipp(5), 0));
    const std::string text = read_file(name);
    EXPECT_EQ(read_file(name + ".temp"), "");  // renamed
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // starts with this prefix.
    ASSERT_EQ(text.rfind("#options: 64x48 fps=25/1 timebase=", 0), 0u) << text;
    EXPECT_EQ(record(text, 0).rfind("in:0 out:0 type:I dur:2 cpbdur:2 q:", 0), 0u) << text;
    // The counts fit the picture: 64x48 is 4 by 3 macroblocks, 12 in all, and imb 1 + pmb 11 + smb
    // 0 = 12. The blank before ';' is part of the format, since the table row that removes it
    // expects a damaged record.
    EXPECT_NE(record(text, 1).find(" tex:16000 mv:2000 misc:2000 imb:1 pmb:11 smb:0 d:- ref:12 ;"), std::string::npos)
        << record(text, 1);

    rc_context c(64, 48);
    // The message tests for an empty log first because back() on an empty container is undefined.
    ASSERT_TRUE(open_second_pass(c, name, 0)) << (c.log.empty() ? "" : c.log.back());
    ASSERT_EQ(c.rc()->num_entries, 5);
    // In the IDR frame all 12 macroblocks are intra, while the P frames have 1.
    const zelk::zelk_rc_entry &i0 = c.rc()->entries[0];
    EXPECT_EQ(i0.i_slice_type, zelk::ZELK_SLICE_I);
    EXPECT_EQ(i0.i_frame_type, ZELK_FRAME_IDR);
    EXPECT_EQ(i0.i_tex_bits, 64000);
    EXPECT_EQ(i0.i_intra_mbs, 12);
    // Entry 3 stands for the ordinary P records, away from the IDR frame and from the last record.
    const zelk::zelk_rc_entry &p3 = c.rc()->entries[3];
    EXPECT_EQ(p3.i_slice_type, zelk::ZELK_SLICE_P);
    EXPECT_EQ(p3.b_reference, 1);
    EXPECT_EQ(p3.i_mv_bits, 2000);
    EXPECT_EQ(p3.i_misc_bits, 2000);
    EXPECT_EQ(p3.i_ref_use_count, 1);
    EXPECT_EQ(p3.ref_use[0], 12);
    // -1 marks an entry whose record carries no "w:" part. Zero could not serve as the marker if
    // it is to stay distinct from a denominator of 0.
    EXPECT_EQ(p3.i_weight_denom, -1);
    EXPECT_EQ(p3.i_duration, 2);
    // The file stores a QP but the entry holds the matching qscale. The tolerance can be this
    // tight because 26 is a whole number and loses nothing in its text form.
    EXPECT_NEAR(p3.qscale, zelk::qp_to_qscale(26), 1e-9);
    EXPECT_EQ(zelk::ratecontrol_pass2_frame_type(c.h.get(), 3), ZELK_FRAME_P);
}

enum outcome { OPEN_FAILS, OPEN_WORKS };

// One row of the table: mutate receives the text of a good six-frame file and returns the text to
// be opened. Rows that omit the last two fields get 0 for both.
struct damage_case {
    const char *what;
    std::function<std::string(const std::string &)> mutate;
    const char *message;  // a line of the log that must be there (nullptr: no message needed)
    outcome result;
    // Cutting 20 characters from the end spoils the sixth record, so announcing 6 frames gives "6
    // vs 5" and fails, whereas announcing 4 of 6 gives a warning only.
    int frame_count = 0;  // frames the second pass announces
    // Must equal the header's bframes value for later header checks to be reached: the b_adapt row
    // sets both to 2, otherwise the bframes mismatch would be reported instead.
    int bframes = 0;
};

class DamagedStats : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedStats, GiveTheirMessageAndOutcome) {
    const damage_case &k = GetParam();
    temp_dir d;
    // The good file is kept apart from the damaged one, so each row starts from freshly written,
    // valid text.
    const std::string good = d.file("good.log");
    ASSERT_TRUE(write_first_pass(good, ipp(6), 0));
    const std::string bad = d.file("bad.log");
    write_file(bad, k.mutate(read_file(good)));
    rc_context c(64, 48);
    c.p().i_frame_count = k.frame_count;
    // Matches the " keyint=250 " that the table searches for in the header. Another value would
    // make rows fail on a keyint mismatch before reaching the damage they are about.
    c.p().i_keyint = 250;
    const bool opened = open_second_pass(c, bad, 0, 0, k.bframes);
    // Compares both ways: a row fails when damage is accepted and also when a tolerable file is
    // refused.
    EXPECT_EQ(opened, k.result == OPEN_WORKS) << k.what;
    // The message is checked apart from the outcome, because warnings also appear on opens that
    // succeed.
    if (k.message) {
        EXPECT_TRUE(log_has(c.log, k.message)) << k.what << ": " << (c.log.empty() ? "(no log)" : c.log.back());
    }
}

// Record 1's field key (" q:", " dur:", ...) with another value.
std::string set_field(const std::string &t, const std::string &key, const std::string &value) {
    // The search starts at record 1, and the blank in "in:1 " keeps it from matching "in:10". The
    // key brings its own leading blank, so " dur:" does not match inside "cpbdur:". The key must
    // be present and its value followed by a blank, as neither search is checked.
    const size_t at = t.find(key, t.find("in:1 "));
    const size_t end = t.find(' ', at + key.size());
    return t.substr(0, at + key.size()) + value + t.substr(end);
}

// Inserts the item just before the first line break, so the text must have one, and the item
// starts with a blank to separate it from the last option. The weightp row first renames the
// existing key to "xweightp", which leaves the added item as the only " weightp=".
std::string add_to_header(const std::string &t, const std::string &item) {
    return t.substr(0, t.find('\n')) + item + t.substr(t.find('\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStats,
    ::testing::Values(
        damage_case{"missing field", [](const std::string &t) { return replace_once(t, " tex:16000", ""); },
                    "E: statistics are damaged at line 1, parser out=", OPEN_FAILS},
        damage_case{"bad type letter", [](const std::string &t) { return replace_once(t, "type:P", "type:X"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"seventeen reference counts",
                    [](const std::string &t) {
                        // One count more than an entry keeps is tolerated, not treated as damage.
                        // This row checks only that the open works;
                        // KeepsSixteenReferenceCountsAndTheWeightAfterThem checks the stored
                        // values.
                        return replace_once(t, "ref:12 ;", "ref:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 w:2,40,-3;");
                    },
                    nullptr, OPEN_WORKS},
        damage_case{"denominator beyond 7",
                    [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12 w:8,64,0;"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"scale beyond 127",
                    [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12 w:5,128,0;"); },
                    "E: statistics are damaged at line 1", OPEN_FAILS},
        damage_case{"offset below -128",
                    [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12 w:5,32,-129;"); },
                    "E: statistics are damaged at line 1", OPEN_FAILS},
        damage_case{"negative denominator",
                    [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12 w:-1,32,0;"); },
                    "E: statistics are damaged at line 1", OPEN_FAILS},
        damage_case{"two weight numbers", [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12 w:5,32;"); },
                    nullptr, OPEN_WORKS},
        damage_case{"no reference counts", [](const std::string &t) { return replace_once(t, "ref:12 ;", "xyz;"); },
                    "E: statistics are damaged at line 1, parser out=12", OPEN_FAILS},
        damage_case{"no blank after a count", [](const std::string &t) { return replace_once(t, "ref:12 ;", "ref:12;"); },
                    "E: statistics are damaged at line 1", OPEN_FAILS},
        damage_case{"bad frame number", [](const std::string &t) { return replace_once(t, "in:2 ", "in:99 "); },
                    "E: bad frame number (99) at stats line 2", OPEN_FAILS},
        damage_case{"no frame number", [](const std::string &t) { return replace_once(t, "in:2 ", "on:2 "); },
                    "E: statistics are damaged at line 2, parser out=0", OPEN_FAILS},
        damage_case{"resolution", [](const std::string &t) { return replace_once(t, "#options: 64x48", "#options: 64"); },
                    "E: resolution specified in stats file not valid", OPEN_FAILS},
        damage_case{"timebase text", [](const std::string &t) { return replace_once(t, "timebase=", "timebase=x"); },
                    "E: timebase specified in stats file not valid", OPEN_FAILS},
        damage_case{"timebase", [](const std::string &t) { return replace_once(t, "timebase=1/25", "timebase=1/30"); },
                    "E: timebase mismatch with 1st pass (1/25 vs 1/30)", OPEN_FAILS},
        damage_case{"no timebase", [](const std::string &t) { return replace_once(t, " timebase=1/25", ""); }, nullptr,
                    OPEN_WORKS},
        damage_case{"weightp", [](const std::string &t) { return add_to_header(replace_once(t, " weightp=", " xweightp="), " weightp=1"); },
                    "different weightp setting than first pass (", OPEN_FAILS},
        damage_case{"bframes", [](const std::string &t) { return replace_once(t, " bframes=0", " bframes=3"); },
                    "E: different bframes setting than first pass (0 vs 3)", OPEN_FAILS},
        damage_case{"b_pyramid", [](const std::string &t) { return add_to_header(t, " b_pyramid=1"); },
                    "different b_pyramid setting than first pass (", OPEN_FAILS},
        damage_case{"intra_refresh", [](const std::string &t) { return replace_once(t, " intra_refresh=0", " intra_refresh=1"); },
                    "E: different intra_refresh setting than first pass (0 vs 1)", OPEN_FAILS},
        damage_case{"open_gop", [](const std::string &t) { return add_to_header(t, " open_gop=1"); },
                    "E: different open_gop setting than first pass (0 vs 1)", OPEN_FAILS},
        damage_case{"keyint", [](const std::string &t) { return replace_once(t, " keyint=250 ", " keyint=300 "); },
                    "E: different keyint setting than first pass (250 vs 300)", OPEN_FAILS},
        damage_case{"keyint infinite", [](const std::string &t) { return replace_once(t, " keyint=250 ", " keyint=infinite "); },
                    "E: different keyint setting than first pass (250 vs infinite)", OPEN_FAILS},
        damage_case{"b_adapt", [](const std::string &t) { return add_to_header(replace_once(t, " bframes=0", " bframes=2"), " b_adapt=7"); },
                    "E: b_adapt method specified in stats file not valid", OPEN_FAILS, 0, 2},
        damage_case{"lossless first pass", [](const std::string &t) { return add_to_header(t, " qp=0"); },
                    "W: 1st pass was lossless, bitrate prediction will be inaccurate", OPEN_WORKS},
        damage_case{"header without a line break", [](const std::string &) { return std::string("#options: 64x48"); },
                    nullptr, OPEN_FAILS},
        damage_case{"header only", [](const std::string &t) { return t.substr(0, t.find('\n') + 1); },
                    "E: empty stats file", OPEN_FAILS},
        damage_case{"empty file", [](const std::string &) { return std::string(); },
                    "E: ratecontrol_init: can't open stats file", OPEN_FAILS},
        damage_case{"truncated in a record", [](const std::string &t) { return t.substr(0, t.size() - 20); },
                    "E: 2nd pass has more frames than 1st pass (6 vs 5)", OPEN_FAILS, 6},
        damage_case{"fewer frames announced", [](const std::string &t) { return t; },
                    "W: 2nd pass has fewer frames than 1st pass (4 vs 6)", OPEN_WORKS, 4},
        damage_case{"quantiser beyond 51", [](const std::string &t) { return set_field(t, " q:", "29793"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"quantiser below 0", [](const std::string &t) { return set_field(t, " q:", "-0.5"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"quantiser not a number", [](const std::string &t) { return set_field(t, " q:", "nan"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"quantiser 51", [](const std::string &t) { return set_field(t, " q:", "51.00"); }, nullptr,
                    OPEN_WORKS},
        damage_case{"negative duration", [](const std::string &t) { return set_field(t, " dur:", "-2"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"negative buffer duration", [](const std::string &t) { return set_field(t, " cpbdur:", "-1"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"negative texture bits", [](const std::string &t) { return set_field(t, " tex:", "-16000"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"negative intra count", [](const std::string &t) { return set_field(t, " imb:", "-1"); },
                    "E: statistics are damaged at line 1, parser out=-1", OPEN_FAILS},
        damage_case{"binary junk", [](const std::string &) { return std::string("\x01\x02;\xff;;", 6); },
                    "E: statistics are damaged at line 0", OPEN_FAILS}));

TEST(StatsFile, KeepsSixteenReferenceCountsAndTheWeightAfterThem) {
    temp_dir d;
    const std::string good = d.file("good.log");
    ASSERT_TRUE(write_first_pass(good, ipp(3), 0));
    // The whole file is read before it is written again under the same name. Only record 1
    // changes, since replace_once stops at the first match.
    write_file(good, replace_once(read_file(good), "ref:12 ;",
                                  "ref:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 w:2,40,-3;"));
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, good, 0));
    const zelk::zelk_rc_entry &e = c.rc()->entries[1];
    EXPECT_EQ(e.i_ref_use_count, 16);
    // The counts run from 1 to 17, so index i holds i + 1: the last slot, 15, holds 16 and the 17
    // is dropped. The parser must still step over it to find the weight.
    EXPECT_EQ(e.ref_use[15], 16);
    EXPECT_EQ(e.i_weight_denom, 2);
    EXPECT_EQ(e.i_weight_scale, 40);
    EXPECT_EQ(e.i_weight_offset, -3);
    // Record 2 still ends in "ref:12 ;", which shows that the weight of record 1 does not leak
    // into the next entry.
    EXPECT_EQ(c.rc()->entries[2].i_weight_denom, -1);
}

TEST(SecondPass, OneFrameFirstPassPlansWithoutDividingByZero) {
    temp_dir d;
    const std::string name = d.file("one.log");
    ASSERT_TRUE(write_first_pass(name, ipp(1), 0));
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 0));
    zelk_encoder *e = c.h.get();
    // Sets by hand the frame state that rate control reads, before ratecontrol_frame_start picks
    // the entry and its quantiser.
    e->i_frame = 0;
    c.fenc->i_type = ZELK_FRAME_IDR;
    c.fenc->i_frame = 0;
    c.fenc->i_cpb_duration = c.fenc->i_duration = 2;
    c.fdec->i_type = ZELK_FRAME_IDR;
    zelk::ratecontrol_frame_start(e, 0, 0);
    const double q = c.rc()->entry->new_qscale;
    // A floating-point division by zero does not stop the program but yields infinity or NaN, so
    // the planned value itself has to be tested.
    EXPECT_TRUE(std::isfinite(q)) << q;
    const int qp = zelk::ratecontrol_frame_qp(e);
    EXPECT_GE(qp, 0);
    EXPECT_LE(qp, 51);
}

TEST(SecondPass, MoreFramesThanTheFirstContinueAtConstantQp) {
    temp_dir d;
    const std::string name = d.file("short.log");
    ASSERT_TRUE(write_first_pass(name, ipp(3), 0));
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 0));
    // Frame 2 is the last one recorded and must still come from the statistics; frame 3 is the
    // first beyond them.
    EXPECT_EQ(zelk::ratecontrol_pass2_frame_type(c.h.get(), 2), ZELK_FRAME_P);
    // This call has the side effect that the following checks rely on: it logs the two messages
    // and switches the encoder from the second pass to constant QP.
    EXPECT_EQ(zelk::ratecontrol_pass2_frame_type(c.h.get(), 3), ZELK_FRAME_AUTO);
    EXPECT_TRUE(log_has(c.log, "E: 2nd pass has more frames than 1st pass (3)"));
    EXPECT_TRUE(log_has(c.log, "E: continuing anyway, at constant QP=24"));
    EXPECT_EQ(c.p().rc.i_rc_method, ZELK_RC_CQP);
    EXPECT_EQ(c.p().rc.b_stat_read, 0);
    EXPECT_EQ(c.rc()->b_second_pass, 0);
    EXPECT_EQ(c.rc()->i_fixed_qp[zelk::ZELK_SLICE_P], 24);
    // A further frame past the end gets the same answer after the switch, now that the second pass
    // is off.
    EXPECT_EQ(zelk::ratecontrol_pass2_frame_type(c.h.get(), 4), ZELK_FRAME_AUTO);
}

// A synthetic coder that spends what the first-pass model predicts: the second pass lands
// on the target.
TEST(SecondPass, LandsOnTheTargetSize) {
    temp_dir d;
    const std::string name = d.file("target.log");
    std::vector<pass1_frame> frames;
    // IDR frames fall at 0 and 50, so the plan has to share the bits between two costly frames and
    // 98 cheaper ones.
    for (int i = 0; i < 100; i++)
        frames.push_back({i, i % 50 == 0 ? ZELK_FRAME_IDR : ZELK_FRAME_P, 0.0f});
    ASSERT_TRUE(write_first_pass(name, frames, 0));
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 0)) << c.log.back();
    zelk_encoder *e = c.h.get();
    double total = 0;
    // Plays the encoder for each frame in the order rate control expects: frame start, frame QP,
    // each macroblock, frame end, then the size statistics.
    for (int n = 0; n < 100; n++) {
        e->i_frame = n;
        c.fenc->i_type = frames[n].type;
        c.fenc->i_frame = n;
        c.fenc->i_poc = 2 * n;
        c.fenc->i_duration = c.fenc->i_cpb_duration = 2;
        c.fdec->i_type = frames[n].type;
        zelk::ratecontrol_frame_start(e, 0, 0);
        const int qp = zelk::ratecontrol_frame_qp(e);
        // The bits are computed at the whole-number QP in use, not at the planned qscale, so
        // rounding makes frames miss their plan and rate control has to make up for it over the
        // sequence.
        const int bits = (int)zelk::entry_bits_at_qscale(c.rc()->entry, zelk::qp_to_qscale(qp));
        for (int i = 0; i < e->mb.i_mb_count; i++) {
            // Walks the macroblocks in raster order: with 4 per row, i = 5 is column 1 of row 1.
            e->mb.i_mb_x = i % e->mb.i_mb_width;
            e->mb.i_mb_y = i / e->mb.i_mb_width;
            e->mb.i_mb_xy = i;
            e->mb.i_qp = zelk::ratecontrol_get_mb_qp(e);
            // The integer division drops a remainder: 20000 bits over 12 macroblocks gives 1666
            // each, 19992 in all. The exact frame size goes to ratecontrol_end below.
            zelk::ratecontrol_mb_update(e, bits / e->mb.i_mb_count);
        }
        int filler;
        ASSERT_EQ(zelk::ratecontrol_end(e, bits, &filler), 0);
        // This tally is in bytes and kept per slice type, hence the division by 8 and the mapping
        // from frame type.
        e->stat.i_size_sum[zelk::slice_type_of_frame(frames[n].type)] += bits / 8;
        total += bits;
    }
    // 100 frames at 25 fps last 4 seconds, so 500 kbit/s means 2,000,000 bits in total.
    const double kbps = total / 4.0 / 1000;  // 100 frames at 25 fps
    // Two percent allows 490 to 510 kbit/s, which is 1,960,000 to 2,040,000 bits for the sequence.
    EXPECT_NEAR(kbps, 500, 500 * 0.02);
}

}  // namespace
