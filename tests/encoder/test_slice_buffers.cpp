// Raw-buffer growth and the access-unit delimiter as a NAL callback sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder/encoder_session.h"
#include "encoder/nal.h"
#include "encoder/slice.h"

using namespace zelk;
using namespace zelk::test;

namespace {

// Growth moves the writer and the units still in the raw buffer; units already packaged
// into the output buffer keep their payload pointers.
TEST(SliceBuffers, GrowthMovesOnlyWhatLiesInTheRawBuffer) {
    session_log log;
    zelk_params p = session_params(&log);
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    bits_init(&h->out.bs, h->out.bitstream, h->out.i_bitstream);
    h->out.i_nal = 0;
    nal_open_unit(h, ZELK_NAL_SEI, 0);
    bits_write(&h->out.bs, 8, 0xAB);
    bits_write_trailing(&h->out.bs);
    bits_flush(&h->out.bs);
    ASSERT_EQ(nal_close_unit(h), 0);
    ASSERT_GT(nal_package(h, 0), 0);
    uint8_t *packaged = h->out.nal[0].payload;
    const std::vector<uint8_t> packaged_bytes(packaged, packaged + h->out.nal[0].i_payload_size);
    bits_align_word(&h->out.bs);
    nal_open_unit(h, ZELK_NAL_FILLER, 0);
    const int offset = (int)(h->out.nal[1].payload - h->out.bitstream);
    bits_write(&h->out.bs, 8, 0xFF);
    uint8_t *old = h->out.bitstream;
    const int old_size = h->out.i_bitstream;
    ASSERT_EQ(bitstream_grow(h), 0);
    EXPECT_EQ(h->out.i_bitstream, old_size + 100000);
    EXPECT_NE(h->out.bitstream, old);
    EXPECT_EQ(h->out.nal[0].payload, packaged);
    EXPECT_EQ(std::vector<uint8_t>(packaged, packaged + packaged_bytes.size()), packaged_bytes);
    EXPECT_EQ(h->out.nal[1].payload, h->out.bitstream + offset);
    EXPECT_EQ(h->out.bs.p_end, h->out.bitstream + h->out.i_bitstream);
    bits_write_trailing(&h->out.bs);
    bits_flush(&h->out.bs);
    ASSERT_EQ(nal_close_unit(h), 0);
    EXPECT_EQ(h->out.nal[1].payload[0], 0xFF);
    EXPECT_EQ(h->out.nal[1].payload[1], 0x80);
    h->out.i_nal = 0;
    zelk_encoder_close(h);
}

std::vector<std::pair<int, int>> *seen;
void record_unit(zelk_encoder *, zelk_nal *nal) {
    seen->emplace_back(nal->i_type, nal->i_payload_size ? nal->payload[0] : -1);
}

// The delimiter's byte is in memory when the callback reads it.
TEST(SliceBuffers, DelimiterByteReachesTheCallback) {
    std::vector<std::pair<int, int>> units;
    seen = &units;
    session_log log;
    zelk_params p = session_params(&log);
    p.b_aud = 1;
    p.i_bframes = 1;
    p.i_b_pyramid = 0;
    p.nal_callback = record_unit;
    zelk_encoder *h = zelk_encoder_open(&p);
    ASSERT_NE(h, nullptr) << log.text('E');
    pcm_install(h);
    const session_result r = session_encode(h, 48, 32, 3);
    ASSERT_FALSE(r.failed);
    std::vector<int> aud;
    for (const auto &u : units)
        if (u.first == ZELK_NAL_AUD)
            aud.push_back(u.second);
    // primary_pic_type then the stop bit: I 0x10, P 0x30, B 0x50; coded order I P B.
    EXPECT_EQ(aud, (std::vector<int>{0x10, 0x30, 0x50}));
    zelk_encoder_close(h);
}

}  // namespace
