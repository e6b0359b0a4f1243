/*
 * Checks the SEI and filler writers against hand-built bits and bytes, first alone and then
 * through NAL packaging. The single-writer tests run a callback on a fresh bitstream and compare
 * what it left in the buffer, either as a string of bits or as bytes. The packaging tests open a
 * unit, write its payload, close it and package it, in that order, and then look at sizes, start
 * codes and positions in the output buffer. Filler sizing is tested first as plain arithmetic and
 * then in a loop that feeds each packaged size back into the next request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/params_text.h"
#include "encoder/nal.h"
#include "encoder/sei.h"
#include "nal_test_context.h"

using namespace zelk;

namespace {

using namespace zelk_test;

// Spells bytes out with the most significant bit first, the order in which the bitstream is
// written, so 0xC4 becomes 11000100.
std::string bit_string(const uint8_t *p, int nbytes) {
    std::string s;
    for (int i = 0; i < nbytes * 8; i++)
        s += (char)('0' + ((p[i / 8] >> (7 - i % 8)) & 1));
    return s;
}

// Runs one writer on a fresh writer and returns its bytes as bits.
template <typename F>
std::string sei_bits(F &&write) {
    alignas(4) static uint8_t buf[4096];
    // A nonzero fill makes bytes that were counted but not written show up as 11101110 instead of
    // passing for zero padding.
    memset(buf, 0xEE, sizeof(buf));
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    write(&s);
    int pos = bits_position(&s);
    EXPECT_EQ(pos % 8, 0);
    EXPECT_EQ(s.i_left, 64);  // every writer ends flushed
    return bit_string(buf, pos / 8);
}

// Byte form of the helper above, without its alignment and flush checks: a trailing partial byte
// would be cut off by the division. The result is a copy, so the static buffer can be reused by
// the next call.
template <typename F>
bytes sei_bytes(F &&write) {
    alignas(4) static uint8_t buf[4096];
    zelk_bitstream s;
    bits_init(&s, buf, sizeof(buf));
    write(&s);
    return bytes(buf, buf + bits_position(&s) / 8);
}

// Expected strings: payloadType byte, payloadSize byte, payload fields,
// bit_equal_to_one + bit_equal_to_zero padding, rbsp_trailing_bits.
TEST(Sei, RecoveryPoint) {
    // The count is Exp-Golomb coded: 0 is 1, 5 is 00110, and 250 is seven zeros followed by 251 in
    // binary, 15 bits. Four fixed bits follow, so the payloads take 5, 9 and 19 bits and pad to 1,
    // 2 and 3 bytes.
    struct {
        int cnt;
        std::string bits;
    } cases[] = {
        {0, "00000110" "00000001" "1" "1" "0" "00" "100" "10000000"},
        {5, "00000110" "00000010" "00110" "1" "0" "00" "1000000" "10000000"},
        {250, "00000110" "00000011" "0000000" "11111011" "1" "0" "00" "10000" "10000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sei_bits([&](zelk_bitstream *s) { recovery_point_sei_emit(nullptr, s, c.cnt); }), c.bits)
            << c.cnt;
    EXPECT_EQ(sei_bytes([](zelk_bitstream *s) { recovery_point_sei_emit(nullptr, s, 0); }),
              (bytes{0x06, 0x01, 0xC4, 0x80}));
}

// Only the id and the three presence flags vary. The field lengths stay at 24, 10 and 6 bits, and
// the expected strings below depend on them.
zelk_sps make_sps(int id, int nal_hrd, int vcl_hrd, int pic_struct) {
    zelk_sps sps{};
    sps.i_id = id;
    sps.vui.b_nal_hrd_parameters_present = nal_hrd;
    sps.vui.b_vcl_hrd_parameters_present = vcl_hrd;
    sps.vui.b_pic_struct_present = pic_struct;
    sps.vui.hrd.i_initial_cpb_removal_delay_length = 24;
    sps.vui.hrd.i_cpb_removal_delay_length = 10;
    sps.vui.hrd.i_dpb_output_delay_length = 6;
    return sps;
}

// Without NAL HRD the delay and offset arguments are ignored and the payload holds just the SPS
// id: 1 for id 0, 00100 for id 3. The id and its padding then fit one byte.
TEST(Sei, BufferingPeriod) {
    struct {
        zelk_sps sps;
        int delay, offset;
        std::string bits;
    } cases[] = {
        {make_sps(0, 0, 0, 0), 123, 45, "00000000" "00000001" "1" "1000000" "10000000"},
        {make_sps(3, 0, 0, 0), 0, 0, "00000000" "00000001" "00100" "100" "10000000"},
        // 90000 = 0x015F90 and offset 0x000123 in 24 bits each: 51 bits, padded to 56.
        {make_sps(1, 1, 0, 0), 90000, 0x123,
         "00000000" "00000111" "010" "000000010101111110010000" "000000000000000100100011" "10000" "10000000"},
        // VCL HRD alone writes no delays.
        {make_sps(0, 0, 1, 0), 90000, 0, "00000000" "00000001" "1" "1000000" "10000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sei_bits([&](zelk_bitstream *s) { buffering_period_sei_write(s, &c.sps, c.delay, c.offset); }),
                  c.bits);
}

TEST(Sei, BufferingPeriodFromContext) {
    nal_context c(1);
    c.h->sps_array[0] = make_sps(0, 1, 0, 0);
    // The writer takes the SPS through this pointer and the two delays from the context, so all
    // three must be set before the call. The id and two 24-bit fields make 49 bits, padded to 7
    // bytes.
    c.h->sps = &c.h->sps_array[0];
    c.h->i_initial_cpb_removal_delay = 0xABCDEF;
    c.h->i_initial_cpb_removal_delay_offset = 1;
    EXPECT_EQ(sei_bits([&](zelk_bitstream *s) { buffering_period_sei_emit(c.h.get(), s); }),
              "00000000" "00000111" "1" "101010111100110111101111" "000000000000000000000001" "1000000"
              "10000000");
}

// The four-bit field holds the internal code minus one, so 5 is written as 0100 and 9 as 1000. It
// is followed by one zero flag per clock timestamp. A payload that already ends on a byte boundary
// gets no padding bits, as the 16-bit and empty cases show.
TEST(Sei, PicTiming) {
    struct {
        zelk_sps sps;
        int cpb, dpb, pic_struct;
        std::string bits;
    } cases[] = {
        // pic_struct 5 (bottom-top): u(4) 4 and two clock_timestamp_flag bits.
        {make_sps(0, 0, 0, 1), 0, 0, 5, "00000001" "00000001" "0100" "00" "10" "10000000"},
        {make_sps(0, 0, 0, 1), 0, 0, 1, "00000001" "00000001" "0000" "0" "100" "10000000"},
        {make_sps(0, 0, 0, 1), 0, 0, 7, "00000001" "00000001" "0110" "000" "1" "10000000"},
        {make_sps(0, 0, 0, 1), 0, 0, 9, "00000001" "00000001" "1000" "000" "1" "10000000"},
        // Delays in 10 and 6 bits, then the frame's pic_struct and its one flag: 21 bits.
        {make_sps(0, 1, 0, 1), 2, 4, 1, "00000001" "00000011" "0000000010" "000100" "0000" "0" "100" "10000000"},
        // VCL HRD also carries the delays; no pic_struct: 16 bits, already aligned.
        {make_sps(0, 0, 1, 0), 1023, 63, 1, "00000001" "00000010" "1111111111" "111111" "10000000"},
        // Neither: an empty payload.
        {make_sps(0, 0, 0, 0), 5, 5, 1, "00000001" "00000000" "10000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sei_bits([&](zelk_bitstream *s) { pic_timing_sei_write(s, &c.sps, c.cpb, c.dpb, c.pic_struct); }),
                  c.bits)
            << c.pic_struct;
}

TEST(Sei, PicStructClockCounts) {
    // NumClockTS of the pic_struct values 0..8, at internal codes 1..9.
    const uint8_t num_clock_ts[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
    // These counts set how many flags the picture timing message carries: code 5 gives two and
    // code 9 gives three, as in the strings of the test above.
    for (int code = 1; code <= 9; code++)
        EXPECT_EQ(pic_struct_clock_count[code], num_clock_ts[code - 1]) << code;
}

// Version message: payload size in 0xFF extension bytes, identifier, text with its zero.
TEST(Sei, VersionMessageSizeCoding) {
    // Measures the text around the options, so each case can pad the options to an exact total
    // length whatever the fixed wording is.
    char *fixed = version_sei_text("");
    ASSERT_NE(fixed, nullptr);
    int fixed_len = (int)strlen(fixed);
    mem_free(fixed);
    // The payload is a 16-byte identifier, the text and its zero, so text_len + 17. Each full 255
    // becomes an 0xFF and the rest a final byte below 0xFF: 417 is 255 + 162, giving FF A2. An
    // exact multiple such as 510 still needs the closing 00.
    struct {
        int text_len;
        bytes size_bytes;
    } cases[] = {
        {237, {0xFE}},              // payload 254
        {238, {0xFF, 0x00}},        // payload 255
        {239, {0xFF, 0x01}},        // payload 256
        {400, {0xFF, 0xA2}},        // payload 417
        {493, {0xFF, 0xFF, 0x00}},  // payload 510
        {1000, {0xFF, 0xFF, 0xFF, 0xFC}},  // payload 1017
    };
    for (const auto &c : cases) {
        // A shorter target would make the subtraction below negative and turn into a huge string
        // length.
        ASSERT_GE(c.text_len, fixed_len);
        std::string options(c.text_len - fixed_len, 'o');
        char *text = version_sei_text(options.c_str());
        ASSERT_EQ((int)strlen(text), c.text_len);
        bytes got = sei_bytes([&](zelk_bitstream *s) { EXPECT_EQ(version_sei_write(s, options.c_str()), 0); });
        bytes want(1, 0x05);
        for (uint8_t v : c.size_bytes)
            want.push_back(v);
        for (uint8_t v : version_sei_uuid)
            want.push_back(v);
        // The bound is inclusive so that the terminating zero is expected too.
        for (int i = 0; i <= c.text_len; i++)
            want.push_back((uint8_t)text[i]);
        // The payload is whole bytes, so the trailing bits follow directly, with no alignment
        // padding in between.
        want.push_back(0x80);
        EXPECT_EQ(got, want) << c.text_len;
        mem_free(text);
    }
}

TEST(Sei, VersionTextFormat) {
    char *text = version_sei_text("cabac=1 ref=3");
    std::string t = text;
    mem_free(text);
    const std::string head = "zelk - core 104 r1713 c276662 - H.264/MPEG-4 AVC codec - ";
    const std::string tail = " - options: cabac=1 ref=3";
    EXPECT_EQ(t.substr(0, head.size()), head);
    // Ensures that something stands between head and tail, and keeps the subtraction in the next
    // check from wrapping around.
    ASSERT_GT(t.size(), head.size() + tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_NE(t.find("zelk.invalid"), std::string::npos);
}

// The context's writer embeds the short options text of its parameters.
TEST(Sei, VersionMessageCarriesOptionsText) {
    nal_context c(1);
    zelk_params_init_defaults(&c.h->param);
    char *options = params_to_text(&c.h->param, 0);
    ASSERT_NE(options, nullptr);
    bytes got = sei_bytes([&](zelk_bitstream *s) { EXPECT_EQ(version_sei_emit(c.h.get(), s), 0); });
    bytes want = sei_bytes([&](zelk_bitstream *s) { version_sei_write(s, options); });
    EXPECT_EQ(got, want);
    // Equal bytes only show that the two writers agree; searching the payload as text shows that
    // the options are really in it.
    std::string text(got.begin(), got.end());
    EXPECT_NE(text.find(std::string(" - options: ") + options), std::string::npos);
    mem_free(options);
}

// The payload is the requested number of 0xFF bytes, closed by the 0x80 trailing byte. A count of
// zero therefore still writes one byte.
TEST(Sei, FillerData) {
    EXPECT_EQ(sei_bytes([](zelk_bitstream *s) { filler_data_emit(nullptr, s, 0); }), (bytes{0x80}));
    EXPECT_EQ(sei_bytes([](zelk_bitstream *s) { filler_data_emit(nullptr, s, 3); }), (bytes{0xFF, 0xFF, 0xFF, 0x80}));
    bytes many(1000, 0xFF);
    many.push_back(0x80);
    EXPECT_EQ(sei_bytes([](zelk_bitstream *s) { filler_data_emit(nullptr, s, 1000); }), many);
}

// Several SEI units written one after another land back to back in the writer,
// each packaged with its own short start code.
TEST(Sei, UnitsPackageBackToBack) {
    nal_context c(1);
    c.h->sps_array[0] = make_sps(0, 0, 0, 1);
    // This SPS has no HRD, so the timing message carries no delays and the buffering message only
    // the SPS id. Each of the three payloads is then a single byte.
    c.h->sps = &c.h->sps_array[0];
    zelk_bitstream *bs = &c.h->out.bs;
    c.unit(ZELK_NAL_SLICE_IDR, 3, {0x88});  // record 0 takes the long start code
    nal_open_unit(c.h.get(), ZELK_NAL_SEI, 0);
    recovery_point_sei_emit(c.h.get(), bs, 0);
    ASSERT_EQ(nal_close_unit(c.h.get()), 0);
    nal_open_unit(c.h.get(), ZELK_NAL_SEI, 0);
    pic_timing_sei_write(bs, c.h->sps, 0, 0, 5);
    ASSERT_EQ(nal_close_unit(c.h.get()), 0);
    nal_open_unit(c.h.get(), ZELK_NAL_SEI, 0);
    buffering_period_sei_emit(c.h.get(), bs);
    ASSERT_EQ(nal_close_unit(c.h.get()), 0);
    // The slice takes a 4-byte start code, a header and one payload byte, 6 in all. Each SEI takes
    // a 3-byte start code, a header, type, size, one payload byte and trailing bits, which is 8.
    ASSERT_EQ(nal_package(c.h.get(), 0), 6 + 3 * 8);
    EXPECT_EQ(c.packaged(1), (bytes{0, 0, 1, 0x06, 0x06, 0x01, 0xC4, 0x80}));
    EXPECT_EQ(c.packaged(2), (bytes{0, 0, 1, 0x06, 0x01, 0x01, 0x42, 0x80}));
    EXPECT_EQ(c.packaged(3), (bytes{0, 0, 1, 0x06, 0x00, 0x01, 0xC0, 0x80}));
}

// A max_size of 0 means no limit. For 302 with a limit of 300, a full unit would leave 2 bytes,
// too few for another unit of 5. The first is cut to 297, of which 292 are filler, and exactly 5
// remain.
TEST(Filler, UnitBytes) {
    struct {
        int remaining, overhead, max_size, want;
    } cases[] = {
        {3, 5, 0, 0},        // less than the overhead: one unit with no 0xFF bytes
        {5, 5, 0, 0},
        {100, 5, 0, 95},
        {100, 6, 0, 94},
        {300, 5, 300, 295},  // at the limit: all in one unit
        {1000, 5, 300, 295},
        {302, 5, 300, 292},  // keeps at least the overhead for the next unit
        {304, 5, 300, 294},
        {305, 5, 300, 295},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filler_unit_bytes(c.remaining, c.overhead, c.max_size), c.want)
            << c.remaining << " " << c.overhead << " " << c.max_size;
    // With start codes the overhead is 3 bytes of start code, the header and the trailing byte.
    // Otherwise a 4-byte length replaces the start code, making 6.
    EXPECT_EQ(filler_unit_overhead(1), 5);
    EXPECT_EQ(filler_unit_overhead(0), 6);
}

// The frame-end loop: units packaged one by one until the request is met; the
// total overshoots by less than one unit's overhead and no unit exceeds the limit.
TEST(Filler, RequestIsMetByPackagedUnits) {
    for (int annexb = 0; annexb <= 1; annexb++)
        for (int max_size : {0, 40, 300})
            for (int request = 1; request <= 700; request += 7) {
                nal_context c(annexb, 4, 1 << 12);
                c.unit(ZELK_NAL_SLICE, 2, {0x9A});
                // Packaging the slice first keeps the filler units from being the first record,
                // which would take the longer start code and break the size check below.
                int picture = nal_package(c.h.get(), 0);
                int overhead = filler_unit_overhead(annexb);
                int r = request, total = 0;
                while (r > 0) {
                    int n = filler_unit_bytes(r, overhead, max_size);
                    nal_open_unit(c.h.get(), ZELK_NAL_FILLER, 0);
                    filler_data_emit(c.h.get(), &c.h->out.bs, n);
                    ASSERT_EQ(nal_close_unit(c.h.get()), 0);
                    // Starts at the newest record, so only the unit just closed is packaged and
                    // the returned size is its own.
                    int size = nal_package(c.h.get(), c.h->out.i_nal - 1);
                    ASSERT_EQ(size, n + overhead);
                    if (max_size) {
                        EXPECT_LE(size, max_size);
                    }
                    r -= size;
                    total += size;
                }
                EXPECT_GE(total, request);
                // Overshoot happens only when less than the overhead is left: with a request of 1
                // and an overhead of 5, an empty unit of 5 bytes goes 4 over.
                EXPECT_LT(total, request + overhead);
                zelk_nal &last = c.nal(c.h->out.i_nal - 1);
                // The last unit must end exactly where the slice and all the filler add up to,
                // which shows that the units lie back to back in the buffer.
                EXPECT_EQ(last.payload + last.i_payload_size, c.h->out.nal_buffer + picture + total);
            }
}

}  // namespace
