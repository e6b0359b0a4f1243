/*
 * Checks the comparison of raw planar 4:2:0 video, which reports the first differing sample by
 * frame, plane, x and y, along with frame counts and leftover bytes. The plane layout is tested
 * first, because the later tests use it to work out which byte to change. Most cases go through
 * compare_both, which runs the in-memory and the file comparison on the same data, and both
 * results must then pass the same checks. The text from describe is checked along with the fields.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_compare.h"
#include "support/raw_pattern.h"
#include "support/raw_yuv.h"
#include "support/temp_dir.h"

namespace zelk::testsupport {
namespace {

TEST(Yuv420Geometry, ChromaRoundsUpForOddSizes)
{
    Yuv420Geometry even{ 64, 48 };
    EXPECT_EQ(even.plane_size(0), 64u * 48u);
    EXPECT_EQ(even.plane_size(1), 32u * 24u);
    EXPECT_EQ(even.plane_offset(2), 64u * 48u + 32u * 24u);
    EXPECT_EQ(even.frame_size(), 64u * 48u * 3u / 2u);

    Yuv420Geometry odd{ 17, 9 };
    // Half of 17 and of 9 round up to 9 and 5, so a frame takes 153 + 2 * 45 = 243 bytes; rounding
    // down would lose the last chroma column and row.
    EXPECT_EQ(odd.plane_width(1), 9);
    EXPECT_EQ(odd.plane_height(2), 5);
    EXPECT_EQ(odd.frame_size(), 17u * 9u + 2u * 9u * 5u);
}

// Both the in-memory and the file comparison, which must agree.
struct BothResults {
    RawCompareResult memory;
    RawCompareResult file;
};

// Writes both buffers to files and compares them both ways. It uses EXPECT and not ASSERT because
// a failing ASSERT returns without a value, which does not compile in a function that returns a
// result.
BothResults compare_both(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h)
{
    TempDir dir("zelk-compare");
    EXPECT_FALSE(dir.path().empty());
    EXPECT_TRUE(write_file(dir.file("a.yuv"), a));
    EXPECT_TRUE(write_file(dir.file("b.yuv"), b));
    return { compare_yuv420p(a, b, w, h), compare_yuv420p_files(dir.file("a.yuv"), dir.file("b.yuv"), w, h) };
}

TEST(RawCompare, EqualInputs)
{
    std::vector<uint8_t> a = make_yuv420p_pattern(18, 18, 4);
    BothResults r = compare_both(a, a, 18, 18);
    for (const RawCompareResult& c : { r.memory, r.file }) {
        EXPECT_TRUE(c.equal) << describe(c);
        EXPECT_EQ(c.frames_a, 4);
        EXPECT_EQ(c.frames_b, 4);
        // A frame of -1 means that no differing sample was found.
        EXPECT_EQ(c.frame, -1);
        EXPECT_EQ(describe(c), "equal, 4 frames");
    }
}

// A video size and the one sample to change in it. x and y count samples of the chosen plane, so
// for U and V they run over the halved size.
struct ChangedSample {
    int width, height, frames;
    int frame, plane, x, y;
};

class RawCompareChangedSample : public testing::TestWithParam<ChangedSample> {};

TEST_P(RawCompareChangedSample, FindsFrameIndexPlaneAndPosition)
{
    const ChangedSample& c = GetParam();
    Yuv420Geometry g{ c.width, c.height };
    std::vector<uint8_t> a = make_yuv420p_pattern(c.width, c.height, c.frames, 7);
    std::vector<uint8_t> b = a;
    // Adds up the frame start, the plane start, the full rows above and the column. For 17x9 with
    // frame 1, plane 1, x 8, y 4 this is 243 + 153 + 4 * 9 + 8 = 440.
    size_t at = g.frame_size() * static_cast<size_t>(c.frame) + g.plane_offset(c.plane)
        + static_cast<size_t>(c.y) * static_cast<size_t>(g.plane_width(c.plane)) + static_cast<size_t>(c.x);
    // Flipping a bit changes the sample whatever the pattern holds there, and the result still
    // fits in a byte.
    b[at] = static_cast<uint8_t>(b[at] ^ 0x10);
    // A later difference must not hide the first one.
    if (c.frame + 1 < c.frames)
        b[g.frame_size() * static_cast<size_t>(c.frame + 1)] ^= 1;

    BothResults r = compare_both(a, b, c.width, c.height);
    for (const RawCompareResult& d : { r.memory, r.file }) {
        EXPECT_FALSE(d.equal);
        EXPECT_TRUE(d.error.empty()) << d.error;
        EXPECT_EQ(d.frame, c.frame);
        EXPECT_EQ(d.plane, c.plane);
        EXPECT_EQ(d.x, c.x);
        EXPECT_EQ(d.y, c.y);
        // The expected values come from the buffers themselves, so the test does not depend on
        // what the pattern contains.
        EXPECT_EQ(d.value_a, a[at]);
        EXPECT_EQ(d.value_b, b[at]);
        EXPECT_EQ(d.frames_a, c.frames);
        EXPECT_EQ(d.frames_b, c.frames);
        std::string expected = "frame " + std::to_string(c.frame) + ", plane " + kPlaneNames[c.plane] + ", x "
            + std::to_string(c.x) + ", y " + std::to_string(c.y) + ": " + std::to_string(a[at]) + " vs "
            + std::to_string(b[at]);
        EXPECT_EQ(describe(d), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Positions, RawCompareChangedSample,
                         testing::Values(ChangedSample{ 16, 16, 3, 0, 0, 0, 0 },    // first sample
                                         ChangedSample{ 16, 16, 3, 2, 2, 7, 7 },    // last sample
                                         ChangedSample{ 16, 16, 3, 1, 0, 15, 0 },   // end of the first row
                                         ChangedSample{ 16, 16, 3, 1, 1, 0, 1 },    // U, second row
                                         ChangedSample{ 17, 9, 2, 1, 1, 8, 4 },     // odd size, last U sample
                                         ChangedSample{ 17, 9, 2, 0, 2, 0, 0 },     // odd size, first V sample
                                         ChangedSample{ 360, 200, 2, 1, 0, 359, 199 }),
                         [](const testing::TestParamInfo<ChangedSample>& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores, so the fields are joined with underscores, as in
                             // 16x16_frame0_Y_0_0.
                             const ChangedSample& c = info.param;
                             return std::to_string(c.width) + "x" + std::to_string(c.height) + "_frame"
                                 + std::to_string(c.frame) + "_" + kPlaneNames[c.plane] + "_" + std::to_string(c.x)
                                 + "_" + std::to_string(c.y);
                         });

TEST(RawCompare, DifferentFrameCounts)
{
    std::vector<uint8_t> a = make_yuv420p_pattern(16, 8, 3);
    // Cuts exactly one frame of 192 bytes from the end, leaving two whole frames that match the
    // start of a.
    std::vector<uint8_t> b(a.begin(), a.end() - static_cast<long>(Yuv420Geometry{ 16, 8 }.frame_size()));
    BothResults r = compare_both(a, b, 16, 8);
    for (const RawCompareResult& d : { r.memory, r.file }) {
        EXPECT_FALSE(d.equal);
        // The shared frames are equal, so there is no position to report and only the counts make
        // the result unequal.
        EXPECT_EQ(d.frame, -1);
        EXPECT_EQ(d.frames_a, 3);
        EXPECT_EQ(d.frames_b, 2);
        EXPECT_EQ(describe(d), "frame counts differ: 3 vs 2");
    }

    // An empty input against one with frames.
    RawCompareResult empty = compare_yuv420p({}, a, 16, 8);
    EXPECT_FALSE(empty.equal);
    // An empty input counts as zero frames, and still differs from one that has three.
    EXPECT_EQ(empty.frames_a, 0);
    EXPECT_EQ(empty.frames_b, 3);
}

TEST(RawCompare, ReportsDifferenceAndCountTogether)
{
    Yuv420Geometry g{ 16, 8 };
    std::vector<uint8_t> a = make_yuv420p_pattern(16, 8, 3);
    std::vector<uint8_t> b(a.begin(), a.begin() + static_cast<long>(g.frame_size()));
    // Byte 5 lies in the first row of Y in frame 0, hence x 5 and y 0. b holds only that frame, so
    // one result must carry both the sample and the count difference.
    b[5] ^= 0xff;
    RawCompareResult d = compare_yuv420p(a, b, 16, 8);
    EXPECT_FALSE(d.equal);
    EXPECT_EQ(d.frame, 0);
    EXPECT_EQ(d.x, 5);
    EXPECT_EQ(describe(d), "frame 0, plane Y, x 5, y 0: " + std::to_string(a[5]) + " vs " + std::to_string(b[5])
                               + "; frame counts differ: 3 vs 1");
}

TEST(RawCompare, PartialFrameIsNotEqual)
{
    std::vector<uint8_t> a = make_yuv420p_pattern(16, 8, 2);
    std::vector<uint8_t> b = a;
    // Both inputs get the same extra byte, so neither samples nor frame counts differ; the
    // incomplete frame alone must make the result unequal.
    a.push_back(1);
    b.push_back(1);
    BothResults r = compare_both(a, b, 16, 8);
    for (const RawCompareResult& d : { r.memory, r.file }) {
        EXPECT_FALSE(d.equal);
        EXPECT_EQ(d.trailing_a, 1u);
        EXPECT_EQ(d.trailing_b, 1u);
        EXPECT_EQ(d.frames_a, 2);
        EXPECT_NE(describe(d).find("1 bytes after its last whole frame"), std::string::npos) << describe(d);
    }
}

TEST(RawCompare, ErrorsForMissingFileAndBadSize)
{
    TempDir dir("zelk-compare");
    std::vector<uint8_t> a = make_yuv420p_pattern(16, 8, 1);
    ASSERT_TRUE(write_file(dir.file("a.yuv"), a));
    RawCompareResult missing = compare_yuv420p_files(dir.file("a.yuv"), dir.file("missing.yuv"), 16, 8);
    EXPECT_FALSE(missing.equal);
    EXPECT_NE(missing.error.find("missing.yuv"), std::string::npos) << missing.error;

    // The same buffer is passed twice, so only the zero width can cause the failure, and it must
    // be reported through error.
    RawCompareResult bad = compare_yuv420p(a, a, 0, 8);
    EXPECT_FALSE(bad.equal);
    EXPECT_FALSE(bad.error.empty());
}

}  // namespace
}  // namespace zelk::testsupport
