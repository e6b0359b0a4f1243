// Decoding times of the output pictures: never after their presentation, always rising, and
// with one B-frame of delay exactly the presentation time of the coded position before.
#include <gtest/gtest.h>

#include "encoder_session.h"

using namespace zelk;
using namespace zelk::test;

namespace {

struct timestamp_case {
    const char *name;
    int bframes;
    int pyramid;
};

class Timestamps : public ::testing::TestWithParam<timestamp_case> {};

TEST_P(Timestamps, DecodingTimesPrecedePresentationAndRise) {
    const timestamp_case &c = GetParam();
    session_log log;
    zelk_params p = session_params(&log);
    p.i_bframes = c.bframes;
    p.i_b_pyramid = c.pyramid;
    p.i_keyint = 250;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    const session_result r = session_encode(h, 48, 32, 12);
    zelk_encoder_close(h);
    ASSERT_FALSE(r.failed);
    ASSERT_EQ(r.pictures, 12);
    for (int i = 0; i < r.pictures; i++) {
        SCOPED_TRACE(i);
        EXPECT_LE(r.dts[i], r.pts[i]);
        if (i) {
            EXPECT_GT(r.dts[i], r.dts[i - 1]);
        }
    }
    if (c.bframes && !c.pyramid) {
        // Input pts are 0, 1, 2, ...: the k-th coded position presents at k.
        EXPECT_EQ(r.dts[0], -1);
        for (int i = 1; i < r.pictures; i++)
            EXPECT_EQ(r.dts[i], i - 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Timestamps,
                         ::testing::Values(timestamp_case{"no_bframes", 0, 0}, timestamp_case{"one_bframe", 1, 0},
                                           timestamp_case{"three_bframes", 3, 0},
                                           timestamp_case{"pyramid", 3, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
