// The macroblock-tree statistics file: the 8.8 big-endian records, the read-ahead of a
// B-pyramid, and damaged or short files.
#include <gtest/gtest.h>

#include <string>

#include "pass_files.h"

using namespace rc_test;

namespace {

// Reads display frame n of the second pass; returns the call's result.
int read_frame(rc_context &c, int n) {
    c.fenc->i_frame = n;
    // Fills the offsets with a value no test stores, so a read that writes nothing is noticed.
    for (int i = 0; i < c.h->mb.i_mb_count; i++)
        c.fenc->qp_offset[i] = 99.0f;
    return zelk::mbtree_read_frame(c.h.get(), c.fenc.get(), nullptr);
}

TEST(MbtreeFile, OffsetsAreStoredInFixedPointBigEndian) {
    temp_dir d;
    const std::string name = d.file("tree.log");
    // Each entry gives display number, frame type and the offset stored for its macroblocks.
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, -1.5f}, {1, ZELK_FRAME_P, 0.0039f}, {2, ZELK_FRAME_P, 2.75f}}, 1));
    const std::string bytes = read_file(name + ".mbtree");
    const int mbs = 12;
    // A 64x48 picture has 4 x 3 = 12 macroblocks, so a record is one type byte plus 24 bytes of
    // offsets, 25 in all.
    ASSERT_EQ(bytes.size(), 3u * (1 + 2 * mbs));
    EXPECT_EQ((uint8_t)bytes[0], 2);  // I slice
    // -1.5 x 256 = -384, which is 0xFE80 in 16-bit two's complement, high byte first.
    EXPECT_EQ((uint8_t)bytes[1], 0xFE);
    EXPECT_EQ((uint8_t)bytes[2], 0x80);
    EXPECT_EQ((uint8_t)bytes[1 + 2 * mbs], 0);  // P slice
    // The product is 0.9984, so rounding to nearest would store 1 here.
    EXPECT_EQ((uint8_t)bytes[2 + 2 * mbs], 0);  // 0.0039 x 256 truncates to 0
    EXPECT_EQ((uint8_t)bytes[3 + 2 * mbs], 0);

    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 1)) << (c.log.empty() ? "" : c.log.back());
    ASSERT_EQ(read_frame(c, 0), 0);
    EXPECT_EQ(c.fenc->qp_offset[5], -1.5f);
    ASSERT_EQ(read_frame(c, 1), 0);
    // The value lost in storage does not come back: 0.0039 reads as 0.
    EXPECT_EQ(c.fenc->qp_offset[0], 0.0f);
    ASSERT_EQ(read_frame(c, 2), 0);
    EXPECT_EQ(c.fenc->qp_offset[11], 2.75f);
}

// Display P1 b2 B3 P4, coded P1 P4 B3 b2: B3 reads P4's record ahead and keeps it.
TEST(MbtreeFile, PyramidRecordReadAheadIsKept) {
    temp_dir d;
    const std::string name = d.file("pyramid.log");
    // Entries are listed in coded order, so the display numbers run 0, 3, 2, 1 and the P record
    // lies before that of the reference B.
    ASSERT_TRUE(write_first_pass(name,
                                 {{0, ZELK_FRAME_IDR, 1.0f}, {3, ZELK_FRAME_P, 4.0f}, {2, ZELK_FRAME_B_REF, 3.0f},
                                  {1, ZELK_FRAME_B, 2.0f}},
                                 1, 2, 2));
    EXPECT_EQ(read_file(name + ".mbtree").size(), 3u * 25);  // no record of the non-reference b2
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 1, 2, 2)) << (c.log.empty() ? "" : c.log.back());
    // The second buffer holds the record read ahead; the test without a pyramid below expects it
    // to be null.
    ASSERT_NE(c.rc()->mbtree_buffer[1], nullptr);
    ASSERT_EQ(read_frame(c, 0), 0);
    EXPECT_EQ(c.fenc->qp_offset[0], 1.0f);
    // The plain B has no record, so this call must not move the file position; otherwise frame 2
    // would miss the P record.
    ASSERT_EQ(read_frame(c, 1), 0);  // adaptive quantisation, strength 0
    EXPECT_EQ(c.fenc->qp_offset[0], 0.0f);
    // The next record is of type P, not B, so it is set aside and the one after it is used.
    ASSERT_EQ(read_frame(c, 2), 0);
    EXPECT_EQ(c.fenc->qp_offset[0], 3.0f);
    // Served from the record set aside, as the file has no further record.
    ASSERT_EQ(read_frame(c, 3), 0);
    EXPECT_EQ(c.fenc->qp_offset[0], 4.0f);
}

TEST(MbtreeFile, TypeMismatchWithoutPyramidIsReportedAfterTheFirstRecord) {
    temp_dir d;
    const std::string name = d.file("mismatch.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 1.0f}, {1, ZELK_FRAME_P, 2.0f}}, 1));
    // The second record claims to be a B record.
    std::string bytes = read_file(name + ".mbtree");
    // Byte 25 is the type byte of the second record, right after the 25 bytes of the first.
    bytes[25] = 1;
    write_file(name + ".mbtree", bytes);
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 1));
    EXPECT_EQ(c.rc()->mbtree_buffer[1], nullptr);
    ASSERT_EQ(read_frame(c, 0), 0);
    // With no second buffer there is no reading ahead, so the first mismatch is final.
    EXPECT_EQ(read_frame(c, 1), -1);
    EXPECT_TRUE(log_has(c.log, "E: MB-tree frametype 1 doesn't match actual frametype 0."));
}

TEST(MbtreeFile, PyramidMismatchOfBothRecords) {
    temp_dir d;
    const std::string name = d.file("mismatch2.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 1.0f}, {2, ZELK_FRAME_P, 2.0f}, {1, ZELK_FRAME_B_REF, 3.0f}},
                                 1, 2, 1));
    std::string bytes = read_file(name + ".mbtree");
    // Byte 50 starts the third record. Frame 1 first meets the P record, then this one, and
    // neither is of type B.
    bytes[50] = 2;  // the B record claims I
    write_file(name + ".mbtree", bytes);
    rc_context c(64, 48);
    ASSERT_TRUE(open_second_pass(c, name, 1, 2, 1));
    ASSERT_EQ(read_frame(c, 0), 0);
    EXPECT_EQ(read_frame(c, 1), -1);
    // The message names the type of the second record tried, 2, and not the P record before it.
    EXPECT_TRUE(log_has(c.log, "E: MB-tree frametype 2 doesn't match actual frametype 1."));
}

TEST(MbtreeFile, ShortFileIsIncomplete) {
    // The full file has 50 bytes. Cutting 1 leaves the second record one byte short, cutting 25
    // removes it completely, and cutting 30 leaves 20 bytes, too few for the first.
    for (int cut : {1, 25, 30}) {
        temp_dir d;
        const std::string name = d.file("short.log");
        ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 1.0f}, {1, ZELK_FRAME_P, 2.0f}}, 1));
        std::string bytes = read_file(name + ".mbtree");
        write_file(name + ".mbtree", bytes.substr(0, bytes.size() - cut));
        rc_context c(64, 48);
        ASSERT_TRUE(open_second_pass(c, name, 1));
        // The first record is intact unless more than the whole second one was cut.
        EXPECT_EQ(read_frame(c, 0), cut > 25 ? -1 : 0);
        if (cut <= 25) {
            EXPECT_EQ(read_frame(c, 1), -1);
        }
        EXPECT_TRUE(log_has(c.log, "E: Incomplete MB-tree stats file.")) << cut;
    }
}

// Frames past the first pass have no entry: they take adaptive quantisation, nothing is read.
TEST(MbtreeFile, FramesPastTheFirstPassReadNothing) {
    temp_dir d;
    const std::string name = d.file("past.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 1.0f}, {1, ZELK_FRAME_P, 2.0f}}, 1));
    rc_context c(64, 48);
    c.p().i_frame_count = 0;  // unknown count
    ASSERT_TRUE(open_second_pass(c, name, 1));
    ASSERT_EQ(read_frame(c, 0), 0);
    ASSERT_EQ(read_frame(c, 1), 0);
    // The first pass has entries for frames 0 and 1, so 2 to 39 all lie past its end.
    for (int n = 2; n < 40; n++) {
        EXPECT_EQ(read_frame(c, n), 0);
        EXPECT_EQ(c.fenc->qp_offset[0], 0.0f);
    }
    // Both records are used up by now, so a further read would have logged this message.
    EXPECT_FALSE(log_has(c.log, "Incomplete"));
}

TEST(MbtreeFile, OpeningFailures) {
    temp_dir d;
    const std::string name = d.file("open.log");
    ASSERT_TRUE(write_first_pass(name, {{0, ZELK_FRAME_IDR, 1.0f}, {1, ZELK_FRAME_P, 2.0f}}, 1));
    {
        // The first pass was 64 wide; 80 gives a different number of macroblocks per record.
        rc_context c(80, 48);
        EXPECT_FALSE(open_second_pass(c, name, 1));
        EXPECT_TRUE(log_has(c.log, "E: MB-tree doesn't support different resolution than 1st pass (80x48 vs 64x48)"));
    }
    // Removes the tree file and leaves the main statistics in place. The size matches in the next
    // block, so the failure comes from the missing file.
    remove((name + ".mbtree").c_str());
    {
        rc_context c(64, 48);
        EXPECT_FALSE(open_second_pass(c, name, 1));
        EXPECT_TRUE(log_has(c.log, "E: ratecontrol_init: can't open mbtree stats file"));
    }
}

}  // namespace
