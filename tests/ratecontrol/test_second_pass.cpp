// Second pass: the first pass's reference order and weights, and a third pass that reads one
// file while it writes the next.
#include <gtest/gtest.h>

#include <string>

#include "common/slice_type.h"
#include "pass_files.h"
#include "ratecontrol/second_pass.h"

using namespace rc_test;

namespace {

// Replaces the first match only. When from is absent the text comes back unchanged with no error,
// so a pattern that no longer fits the file shows up in the later expectations, not here.
std::string replace_once(std::string s, const std::string &from, const std::string &to) {
    const size_t at = s.find(from);
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST(SecondPass, ReferencesReorderedByFirstPassUse) {
    temp_dir d;
    const std::string name = d.file("refs.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 0}, {1, ZELK_FRAME_P, 0}, {2, ZELK_FRAME_P, 0}}, 0));
    // rfind picks the last record, that of frame 2, and 8 is the length of "ref:12 ;". Both reads
    // finish before write_file runs, so the offset belongs to the text being edited.
    write_file(name, replace_once(read_file(name), "in:2 out:2", "in:2 out:2").replace(
                         read_file(name).rfind("ref:12 ;"), 8, "ref:10 2 7 7 ;"));
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 0));
    zelk_encoder *e = c.h.get();
    zelk::zelk_frame refs[4] = {};
    c.fenc->i_frame = 2;
    // Must equal the number of counts put in the record (10 2 7 7).
    e->i_ref0 = 4;
    for (int i = 0; i < 4; i++) {
        e->fref0[i] = &refs[i];
        // The scale marks each weight with its starting position, so the checks can tell whether a
        // weight moved along with its reference.
        e->sh.weight[i][0].i_scale = 100 + i;
    }
    // Counts 10, 2, 7, 7 for positions 0 to 3 sort in descending order to positions 0, 2, 3, 1.
    ASSERT_EQ(zelk::ratecontrol_reorder_refs(e), 0);
    EXPECT_EQ(e->fref0[0], &refs[0]);
    EXPECT_EQ(e->fref0[1], &refs[2]);  // 7 (the lower of the tied positions)
    EXPECT_EQ(e->fref0[2], &refs[3]);  // 7
    EXPECT_EQ(e->fref0[3], &refs[1]);  // 2
    EXPECT_EQ(e->sh.weight[0][0].i_scale, 100);
    // Scale 102 was set at position 2, where the reference now at index 1 came from. A reference
    // paired with another's weight would predict from wrongly scaled samples.
    EXPECT_EQ(e->sh.weight[1][0].i_scale, 102);
    EXPECT_EQ(e->sh.weight[2][0].i_scale, 103);
    EXPECT_EQ(e->sh.weight[3][0].i_scale, 101);
    // A list of another length than the first pass's.
    e->i_ref0 = 3;
    EXPECT_EQ(zelk::ratecontrol_reorder_refs(e), -1);
}

TEST(SecondPass, FirstPassWeightsApplied) {
    temp_dir d;
    const std::string name = d.file("weights.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 0}, {1, ZELK_FRAME_P, 0}}, 0));
    // This edits the first record with that ref field, which has to be the one of frame 1 for the
    // checks to hold.
    write_file(name, replace_once(read_file(name), "ref:12 ;", "ref:12 w:6,70,-4;"));
    rc_context c(64, 48);
    c.p().analyse.i_weightp = 2;
    ASSERT_TRUE(open_second_pass(c, name, 0));
    // Weighted prediction has to be on at the call itself, whatever opening left in the parameter.
    c.p().analyse.i_weightp = 2;
    c.fenc->i_frame = 1;
    zelk::ratecontrol_apply_pass1_weights(c.h.get(), c.fenc.get());
    const zelk::zelk_weight &w = c.fenc->weight[0][0];
    EXPECT_EQ(w.i_denom, 6);
    EXPECT_EQ(w.i_scale, 70);
    EXPECT_EQ(w.i_offset, -4);
    EXPECT_NE(w.weight_functions, nullptr);
    // Without weighted prediction nothing changes.
    c.fenc->weight[0][0] = {};
    c.p().analyse.i_weightp = 0;
    zelk::ratecontrol_apply_pass1_weights(c.h.get(), c.fenc.get());
    // The weight was cleared just before, so a scale of 70 here would mean that the record was
    // applied regardless of the setting.
    EXPECT_EQ(c.fenc->weight[0][0].i_scale, 0);
}

TEST(SecondPass, ThirdPassReadsAndWrites) {
    temp_dir d;
    const std::string first = d.file("first.log"), second = d.file("second.log");
    std::vector<pass1_frame> frames;
    for (int i = 0; i < 10; i++)
        frames.push_back({i, i == 0 ? ZELK_FRAME_IDR : ZELK_FRAME_P, 0});
    ASSERT_TRUE(write_first_pass(first, frames, 0));
    // Quoting the whole record ties the edit to frame 4 and turns its single count into two. If
    // the writer formats any field differently, nothing is replaced and the search for "ref:3 9"
    // below fails.
    write_file(first, replace_once(read_file(first), "in:4 out:4 type:P dur:2 cpbdur:2 q:26.00 tex:16000 mv:2000 "
                                                     "misc:2000 imb:1 pmb:11 smb:0 d:- ref:12 ;",
                                   "in:4 out:4 type:P dur:2 cpbdur:2 q:26.00 tex:16000 mv:2000 misc:2000 imb:1 "
                                   "pmb:11 smb:0 d:- ref:3 9 ;"));
    {
        // The inner scope destroys this context before the new file is read, so anything written
        // on closing is already there.
        rc_context c(64, 48);
        c.p().rc.b_stat_write = 1;
        // The parameter is a bare pointer into second, which is declared outside the scope and so
        // outlives the context.
        c.p().rc.psz_stat_out = second.c_str();
        ASSERT_TRUE(open_second_pass(c, first, 0)) << c.log.back();
        code_first_pass(c, frames);
        c.h->i_frame++;
    }
    const std::string text = read_file(second);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(text.rfind("#options: 64x48", 0), 0u);
    size_t records = 0;
    // Each record ends in one semicolon, so the total is the record count as long as the header
    // lines contain none.
    for (char ch : text)
        records += ch == ';';
    EXPECT_EQ(records, 10u);
    // The entry's two counts are written again unchanged.
    EXPECT_NE(text.find("in:4 out:4 type:P"), std::string::npos);
    EXPECT_NE(text.find(" ref:3 9 ;"), std::string::npos) << text;
    // And the new file reads back as a first pass.
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, second, 0));
    EXPECT_EQ(c.rc()->num_entries, 10);
    EXPECT_EQ(c.rc()->entries[4].i_ref_use_count, 2);
}

TEST(SecondPass, StoppedEarlyKeepsThePreviousFile) {
    temp_dir d;
    const std::string first = d.file("first.log"), second = d.file("second.log");
    std::vector<pass1_frame> frames;
    for (int i = 0; i < 6; i++)
        frames.push_back({i, i == 0 ? ZELK_FRAME_IDR : ZELK_FRAME_P, 0});
    ASSERT_TRUE(write_first_pass(first, frames, 0));
    // Marker text unlike any pass file, so any change to the file is visible.
    write_file(second, "previous");
    {
        rc_context c(64, 48);
        c.p().rc.b_stat_write = 1;
        c.p().rc.psz_stat_out = second.c_str();
        ASSERT_TRUE(open_second_pass(c, first, 0));
        // Codes 3 of the 6 frames the first pass recorded, then closes as the full run does.
        code_first_pass(c, std::vector<pass1_frame>(frames.begin(), frames.begin() + 3));
        c.h->i_frame++;
    }
    EXPECT_EQ(read_file(second), "previous");
}

}  // namespace

namespace {

// With automatic direct prediction the second pass codes each B picture in the direct mode
// the first pass recorded ("d:s" spatial, "d:t" temporal); without a record ("d:-") the slice
// header decides as usual.
TEST(SecondPass, FirstPassDirectChoiceGoesToTheSliceHeader) {
    temp_dir d;
    const std::string name = d.file("direct.log");
    // Listed in coding order with display numbers: each B picture follows the P picture that is
    // displayed after it, so the B pictures are 1, 3 and 5.
    const std::vector<pass1_frame> frames = {{0, ZELK_FRAME_IDR, 0}, {2, ZELK_FRAME_P, 0}, {1, ZELK_FRAME_B, 0},
                                             {4, ZELK_FRAME_P, 0},   {3, ZELK_FRAME_B, 0}, {6, ZELK_FRAME_P, 0},
                                             {5, ZELK_FRAME_B, 0}};
    ASSERT_TRUE(write_first_pass(name, frames, 0, 0, 1));
    std::string text = read_file(name);
    const size_t direct = text.find("direct=");
    ASSERT_NE(direct, std::string::npos);
    // The 8 characters are "direct=" and a one-digit value. The option then agrees with the
    // i_direct of 3 set for the second pass.
    text.replace(direct, 8, "direct=3");
    const char letters[] = {'s', 't', '-'};
    for (int i = 0; i < 3; i++) {
        // Gives pictures 1, 3 and 5 the letters s, t and -. The space after the number stops in:1
        // from matching a longer number, and searching for the d field from rec stays within that
        // picture's record.
        const size_t rec = text.find("in:" + std::to_string(2 * i + 1) + " ");
        ASSERT_NE(rec, std::string::npos);
        const size_t at = text.find(" d:", rec);
        ASSERT_NE(at, std::string::npos);
        text[at + 3] = letters[i];
    }
    write_file(name, text);

    rc_context c(64, 48);
    c.p().analyse.i_direct = 3;
    ASSERT_TRUE(open_second_pass(c, name, 0, 0, 1));
    zelk_encoder *e = c.h.get();
    ASSERT_EQ(e->param.analyse.i_direct, 3);
    // Pictures 1 and 3 are tried with the flag both clear and set beforehand, so a leftover value
    // cannot pass for a recorded one. Each row expecting no read comes right after one that
    // expects a read, so b_direct_auto_read must be reset for each picture. The rows with direct 1
    // and 2 show that a record counts only in mode 3.
    const struct {
        int display;
        int before;  // the flag left by the previous picture
        int spatial, read;
        int direct;  // the direct mode in force (a reconfiguration may change it)
    } cases[] = {{1, 0, 1, 1, 3}, {1, 1, 1, 1, 3}, {3, 1, 0, 1, 3}, {3, 0, 0, 1, 3}, {5, 1, 0, 0, 3},
                 {1, 0, 1, 1, 3}, {1, 0, 0, 0, 1}, {3, 1, 0, 1, 3}, {3, 1, 1, 0, 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "B picture " << k.display << ", flag before " << k.before << ", direct "
                                        << k.direct);
        e->param.analyse.i_direct = k.direct;
        c.fenc->i_type = ZELK_FRAME_B;
        // Cases jump back to picture 1 after picture 5, so the record has to be found by display
        // number and not by the sequence of calls.
        c.fenc->i_frame = k.display;
        e->sh.b_direct_spatial_mv_pred = k.before;
        zelk::ratecontrol_frame_start(e, 0, 0);
        EXPECT_EQ(e->mb.b_direct_auto_read, k.read);
        // Without a read the slice header decides the flag later, so the spatial column of those
        // rows is not compared.
        if (k.read) {
            EXPECT_EQ(e->sh.b_direct_spatial_mv_pred, k.spatial);
        }
    }
}

}  // namespace
