#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "encoder/nal.h"
#include "nal_test_context.h"

using namespace zelk;

namespace {

using namespace zelk_test;

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(NalUnits, OpenCloseRecordsRbspInWriterBuffer) {
    nal_context c(1);
    ASSERT_EQ(c.unit(ZELK_NAL_SPS, ZELK_NAL_PRIORITY_HIGHEST, {0x64, 0x00, 0x1F}), 0);
    ASSERT_EQ(c.unit(ZELK_NAL_PPS, ZELK_NAL_PRIORITY_HIGHEST, {0xEB, 0xE3}), 0);
    EXPECT_EQ(c.h->out.i_nal, 2);
    EXPECT_EQ(c.nal(0).i_type, ZELK_NAL_SPS);
    EXPECT_EQ(c.nal(0).i_ref_idc, 3);
    EXPECT_EQ(c.nal(0).payload, c.h->out.bitstream);
    EXPECT_EQ(c.nal(0).i_payload_size, 3);
    EXPECT_EQ(c.nal(1).payload, c.h->out.bitstream + 3);
    EXPECT_EQ(c.nal(1).i_payload_size, 2);
    EXPECT_EQ(c.nal(1).payload[1], 0xE3);
}

// Annex B: record 0 and every SPS/PPS get 00 00 00 01, the others 00 00 01; all
// units lie back to back and the result counts them all.
TEST(NalPackage, AnnexBStartCodes) {
    nal_context c(1);
    c.unit(ZELK_NAL_SPS, 3, {0x64, 0x00});
    c.unit(ZELK_NAL_PPS, 3, {0xEB});
    c.unit(ZELK_NAL_SEI, 0, {0x05, 0x01});
    c.unit(ZELK_NAL_SLICE_IDR, 3, {0x88, 0x84});
    c.unit(ZELK_NAL_SLICE, 2, {0x9A});
    c.unit(ZELK_NAL_SPS, 3, {0x42});
    int n = nal_package(c.h.get(), 0);
    const bytes want[] = {
        {0, 0, 0, 1, 0x67, 0x64, 0x00}, {0, 0, 0, 1, 0x68, 0xEB}, {0, 0, 1, 0x06, 0x05, 0x01},
        {0, 0, 1, 0x65, 0x88, 0x84},    {0, 0, 1, 0x41, 0x9A},    {0, 0, 0, 1, 0x67, 0x42},
    };
    int total = 0;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(c.packaged(i), want[i]) << i;
        EXPECT_EQ(c.nal(i).b_long_start_code, want[i][2] == 0) << i;
        if (i) {
            EXPECT_EQ(c.nal(i).payload, c.nal(i - 1).payload + c.nal(i - 1).i_payload_size);
        }
        total += (int)want[i].size();
    }
    EXPECT_EQ(c.nal(0).payload, c.h->out.nal_buffer);
    EXPECT_EQ(n, total);
}

TEST(NalPackage, FirstRecordIsLongEvenWhenSlice) {
    nal_context c(1);
    c.unit(ZELK_NAL_SLICE, 2, {0x9A, 0x01});
    c.unit(ZELK_NAL_SLICE, 2, {0x9B});
    ASSERT_EQ(nal_package(c.h.get(), 0), 7 + 5);
    EXPECT_EQ(c.packaged(0), (bytes{0, 0, 0, 1, 0x41, 0x9A, 0x01}));
    EXPECT_EQ(c.packaged(1), (bytes{0, 0, 1, 0x41, 0x9B}));
}

// Size prefixes: the big-endian length of what follows, whatever b_long_start_code says.
TEST(NalPackage, SizePrefixes) {
    nal_context c(0, 4, 1 << 20, 1 << 20);
    bytes big(300, 0x5A);
    c.unit(ZELK_NAL_SPS, 3, {0x64});
    c.unit(ZELK_NAL_SEI, 0, big);
    c.unit(ZELK_NAL_SLICE, 0, {0x00, 0x00, 0x01});
    int n = nal_package(c.h.get(), 0);
    EXPECT_EQ(c.packaged(0), (bytes{0, 0, 0, 2, 0x67, 0x64}));
    EXPECT_EQ(c.packaged(1), cat({{0, 0, 0x01, 0x2D, 0x06}, big}));
    EXPECT_EQ(c.packaged(2), (bytes{0, 0, 0, 5, 0x01, 0, 0, 3, 1}));
    EXPECT_EQ(n, 6 + 305 + 9);
    EXPECT_EQ(c.nal(2).payload, c.nal(1).payload + 305);
}

TEST(NalPackage, EscapesPayloadBehindHeader) {
    nal_context c(1);
    c.unit(ZELK_NAL_SLICE_IDR, 3, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80});
    ASSERT_EQ(nal_package(c.h.get(), 0), 5 + 9);
    EXPECT_EQ(c.packaged(0), (bytes{0, 0, 0, 1, 0x65, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x80}));
}

TEST(NalUnits, ArrayGrowsByDoublingAndKeepsRecords) {
    nal_context c(1, 4);
    for (int i = 0; i < 13; i++) {
        ASSERT_EQ(c.unit(ZELK_NAL_SLICE, 2, {(uint8_t)(0x10 + i), (uint8_t)i}), 0);
        EXPECT_GT(c.h->out.i_nals_allocated, c.h->out.i_nal);
    }
    EXPECT_EQ(c.h->out.i_nals_allocated, 16);
    for (int i = 0; i < 13; i++) {
        EXPECT_EQ(c.nal(i).i_payload_size, 2);
        EXPECT_EQ(c.nal(i).payload, c.h->out.bitstream + 2 * i);
        EXPECT_EQ(c.nal(i).payload[0], 0x10 + i);
    }
    ASSERT_EQ(nal_package(c.h.get(), 0), 7 + 12 * 6);
    EXPECT_EQ(c.packaged(12), (bytes{0, 0, 1, 0x41, 0x1C, 12}));
}

// Filler units packaged after the picture go right behind it; the result counts only them.
TEST(NalPackage, FillerAppendedAfterPicture) {
    nal_context c(1);
    c.unit(ZELK_NAL_SLICE_IDR, 3, {0x88, 0x80});
    c.unit(ZELK_NAL_SEI, 0, {0x06, 0x01, 0xC4, 0x80});
    ASSERT_EQ(nal_package(c.h.get(), 0), 7 + 8);
    bytes picture(c.h->out.nal_buffer, c.h->out.nal_buffer + 15);
    c.unit(ZELK_NAL_FILLER, 0, {0xFF, 0xFF, 0x80});
    ASSERT_EQ(nal_package(c.h.get(), c.h->out.i_nal - 1), 7);
    EXPECT_EQ(c.nal(2).payload, c.h->out.nal_buffer + 15);
    EXPECT_EQ(c.packaged(2), (bytes{0, 0, 1, 0x0C, 0xFF, 0xFF, 0x80}));
    EXPECT_EQ(bytes(c.h->out.nal_buffer, c.h->out.nal_buffer + 15), picture);
}

// The buffer check counts the bytes already packaged in front: a buffer with room
// for the new units alone, but not behind the picture, is enlarged, and the
// picture's bytes and records move with it.
TEST(NalPackage, GrowthCountsBytesAlreadyPackaged) {
    bytes slice(2000, 0x77);
    bytes filler(1499, 0xFF);
    filler.push_back(0x80);
    // Room for the picture alone: 2000 * 3 / 2 + 5 + slack.
    int64_t size = nal_packaged_bound(2000, 1);
    nal_context c(1, 4, (int)size);
    c.unit(ZELK_NAL_SLICE_IDR, 3, slice);
    ASSERT_EQ(nal_package(c.h.get(), 0), 2005);
    EXPECT_EQ(c.h->out.nal_buffer_size, size);  // no growth needed
    bytes picture = c.packaged(0);

    // The filler alone passes a test without the prefix (1500 * 3 / 2 + 10 + slack
    // < size), but its 1504 bytes do not fit behind the 2005 bytes already there.
    c.unit(ZELK_NAL_FILLER, 0, filler);
    ASSERT_LT(nal_packaged_bound(1500, 2), size);
    ASSERT_GT(2005 + 1504, size);
    ASSERT_EQ(nal_package(c.h.get(), 1), 1504);
    EXPECT_GE(c.h->out.nal_buffer_size, 2005 + nal_packaged_bound(1500, 2));
    EXPECT_EQ(c.nal(0).payload, c.h->out.nal_buffer);
    EXPECT_EQ(c.packaged(0), picture);
    EXPECT_EQ(c.nal(1).payload, c.h->out.nal_buffer + 2005);
    EXPECT_EQ(c.packaged(1), cat({{0, 0, 1, 0x0C}, filler}));
}

// An all-zero RBSP takes the most room; the buffer grows to hold it.
TEST(NalPackage, GrowsForWorstCaseEscaping) {
    nal_context c(1, 4, 64);
    bytes zeros(1000, 0);
    c.unit(ZELK_NAL_SLICE, 2, zeros);
    c.unit(ZELK_NAL_SLICE, 2, zeros);
    int n = nal_package(c.h.get(), 0);
    EXPECT_EQ(n, 5 + 1499 + 4 + 1499);
    EXPECT_GE(c.h->out.nal_buffer_size, n + NAL_ESCAPE_DST_SLACK);
    bytes second = c.packaged(1);
    EXPECT_EQ(bytes(second.begin(), second.begin() + 7), (bytes{0, 0, 1, 0x41, 0, 0, 3}));
}

// Thread contexts package into the main context's buffer.
TEST(NalPackage, ThreadContextUsesMainBuffer) {
    nal_context main_ctx(1, 4, 64);
    nal_context worker(1, 4, 64);
    mem_free(worker.h->out.nal_buffer);  // a byte copy shares the main context's buffer
    worker.h->out.nal_buffer = main_ctx.h->out.nal_buffer;
    worker.h->out.nal_buffer_size = main_ctx.h->out.nal_buffer_size;
    worker.h->thread[0] = main_ctx.h.get();
    worker.unit(ZELK_NAL_SLICE, 2, bytes(500, 0x11));
    ASSERT_EQ(nal_package(worker.h.get(), 0), 505);
    EXPECT_GE(main_ctx.h->out.nal_buffer_size, 505);
    EXPECT_EQ(worker.nal(0).payload, main_ctx.h->out.nal_buffer);
    EXPECT_EQ(worker.nal(0).payload[504], 0x11);
    worker.h->out.nal_buffer = nullptr;  // released once, by the main context
}

// With a per-NAL callback nothing is written: the result sums what the callback left.
void shrink_callback(zelk_encoder *, zelk_nal *nal) {
    nal->i_payload_size += 100;
}

TEST(NalPackage, CallbackWritesNothing) {
    nal_context c(1);
    c.h->param.nal_callback = shrink_callback;
    c.unit(ZELK_NAL_SLICE, 2, {1, 2, 3});
    c.unit(ZELK_NAL_SLICE, 2, {4});
    uint8_t *payload0 = c.nal(0).payload;
    EXPECT_EQ(c.nal(0).i_payload_size, 103);
    EXPECT_EQ(nal_package(c.h.get(), 0), 103 + 101);
    EXPECT_EQ(nal_package(c.h.get(), 1), 101);
    EXPECT_EQ(c.nal(0).payload, payload0);
}

}  // namespace
