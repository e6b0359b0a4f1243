// SEI messages and filler data.
#include "encoder/sei.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/params_text.h"

namespace zelk {

// Writes SEI messages and filler data into the bit writer, and works out how large filler units
// may be. The short messages share one path: sei_payload_begin reserves a size byte, the caller
// writes its fields, and sei_payload_end pads them and patches the size in. The version message
// codes its size up front instead, since its text can outgrow a single size byte. HRD field widths
// come from the SPS passed in, so it must be the one the stream uses.
const uint8_t pic_struct_clock_count[10] = {0, 1, 1, 1, 2, 2, 3, 3, 2, 3};

const uint8_t version_sei_uuid[16] = {
    0x97, 0x05, 0x38, 0xb6, 0x51, 0x24, 0x49, 0xa3, 0x81, 0x21, 0x74, 0x71, 0x24, 0xcc, 0x92, 0x7a,
};

namespace {
constexpr int CORE_VERSION = 104;
constexpr const char BUILD_TEXT[] = " r1713 c276662";
constexpr const char NOTICE_TEXT[] = "(c) the zelk developers";
constexpr const char WEB_ADDRESS[] = "https://zelk.invalid/";
// Room for everything but the options text.
constexpr int VERSION_TEXT_SLACK = 200;
// Each sizeof also counts a terminating zero, so the sum errs on the large side. The literal
// repeats the core number, so its width must follow CORE_VERSION.
static_assert(sizeof("zelk - core 104 - H.264/MPEG-4 AVC codec -  -  - options: ") + sizeof(BUILD_TEXT) +
                      sizeof(NOTICE_TEXT) + sizeof(WEB_ADDRESS) <
                  VERSION_TEXT_SLACK,
              "fixed parts of the version text must fit its buffer");
}  // namespace

int sei_payload_begin(zelk_bitstream *s, int payload_type) {
    bits_write(s, 8, (uint32_t)payload_type);
    bits_flush(s);
    // Taken before the placeholder is written, so it is the index of that byte from p_start.
    int size_pos = bits_position(s) / 8;
    bits_align_word(s);
    bits_write(s, 8, 0);
    return size_pos;
}

void sei_payload_end(zelk_bitstream *s, int size_pos) {
    // With 5 bits used in the last byte, a 1 and two 0 bits complete it. A payload that already
    // ends on a byte boundary gets no padding.
    if (bits_position(s) & 7) {
        bits_write1(s, 1);
        bits_write(s, s->i_left & 7, 0);
    }
    bits_flush(s);
    // The extra 1 is the size byte itself: size_pos 1 and 5 bytes written leave a payload of 3.
    int size = bits_position(s) / 8 - size_pos - 1;
    // 255 and above would need further size bytes, and just one was reserved.
    ZELK_CHECK(size >= 0 && size < 255);
    s->p_start[size_pos] = (uint8_t)size;
    bits_align_word(s);
    bits_write_trailing(s);
}

void recovery_point_sei_emit(zelk_encoder *, zelk_bitstream *s, int recovery_frame_cnt) {
    bits_align_word(s);
    int size_pos = sei_payload_begin(s, ZELK_SEI_RECOVERY_POINT);
    // A count of 0 takes one bit, so the payload is 5 bits and is padded to the single byte 0xC4.
    bits_write_ue_wide(s, (uint32_t)recovery_frame_cnt);
    bits_write1(s, 1);    // exact_match_flag
    bits_write1(s, 0);    // broken_link_flag
    bits_write(s, 2, 0);  // changing_slice_group_idc
    sei_payload_end(s, size_pos);
    bits_flush(s);
}

void buffering_period_sei_write(zelk_bitstream *s, const zelk_sps *sps, int initial_cpb_removal_delay,
                                int initial_cpb_removal_delay_offset) {
    bits_align_word(s);
    int size_pos = sei_payload_begin(s, ZELK_SEI_BUFFERING_PERIOD);
    bits_write_ue_wide(s, (uint32_t)sps->i_id);
    if (sps->vui.b_nal_hrd_parameters_present) {
        int length = sps->vui.hrd.i_initial_cpb_removal_delay_length;
        bits_write(s, length, (uint32_t)initial_cpb_removal_delay);
        bits_write(s, length, (uint32_t)initial_cpb_removal_delay_offset);
    }
    sei_payload_end(s, size_pos);
    bits_flush(s);
}

void buffering_period_sei_emit(zelk_encoder *h, zelk_bitstream *s) {
    buffering_period_sei_write(s, h->sps, h->i_initial_cpb_removal_delay, h->i_initial_cpb_removal_delay_offset);
}

void pic_timing_sei_write(zelk_bitstream *s, const zelk_sps *sps, int cpb_delay, int dpb_output_delay,
                          int pic_struct) {
    bits_align_word(s);
    int size_pos = sei_payload_begin(s, ZELK_SEI_PIC_TIMING);
    const zelk_vui &vui = sps->vui;
    if (vui.b_nal_hrd_parameters_present || vui.b_vcl_hrd_parameters_present) {
        bits_write(s, vui.hrd.i_cpb_removal_delay_length, (uint32_t)cpb_delay);
        bits_write(s, vui.hrd.i_dpb_output_delay_length, (uint32_t)dpb_output_delay);
    }
    if (vui.b_pic_struct_present) {
        // The internal code is one above the coded value, while the table is indexed by the
        // internal code. Code 9 is written as 8, followed by three flags.
        bits_write(s, 4, (uint32_t)(pic_struct - 1));
        for (int i = 0; i < pic_struct_clock_count[pic_struct]; i++)
            bits_write1(s, 0);  // clock_timestamp_flag
    }
    sei_payload_end(s, size_pos);
    bits_flush(s);
}

char *version_sei_text(const char *options) {
    size_t size = strlen(options) + VERSION_TEXT_SLACK;
    char *text = (char *)mem_alloc((int64_t)size);
    if (!text)
        return nullptr;
    snprintf(text, size, "zelk - core %d%s - H.264/MPEG-4 AVC codec - %s - %s - options: %s", CORE_VERSION,
             BUILD_TEXT, NOTICE_TEXT, WEB_ADDRESS, options);
    return text;
}

int version_sei_write(zelk_bitstream *s, const char *options) {
    // The text is built before anything is written, so a failed allocation leaves the bitstream
    // untouched.
    char *text = version_sei_text(options);
    if (!text)
        return -1;
    int length = (int)strlen(text) + 1;  // with its terminating zero

    bits_align_word(s);
    bits_write(s, 8, ZELK_SEI_USER_DATA_UNREGISTERED);
    int size = 16 + length;
    // Each 0xff stands for 255 and the last byte holds the rest: 616 becomes 0xff, 0xff, 106. An
    // exact 255 becomes 0xff, 0, so the closing byte is needed even when it is zero.
    for (; size >= 255; size -= 255)
        bits_write(s, 8, 0xff);
    bits_write(s, 8, (uint32_t)size);
    for (uint8_t b : version_sei_uuid)
        bits_write(s, 8, b);
    for (int i = 0; i < length; i++)
        bits_write(s, 8, (uint8_t)text[i]);
    bits_write_trailing(s);
    bits_flush(s);
    mem_free(text);
    return 0;
}

int version_sei_emit(zelk_encoder *h, zelk_bitstream *s) {
    char *options = params_to_text(&h->param, 0);
    if (!options)
        return -1;
    int ret = version_sei_write(s, options);
    mem_free(options);
    return ret;
}

void filler_data_emit(zelk_encoder *, zelk_bitstream *s, int n) {
    bits_align_word(s);
    for (int i = 0; i < n; i++)
        bits_write(s, 8, 0xff);
    bits_write_trailing(s);
    bits_flush(s);
}

int filler_unit_overhead(int b_annexb) {
    return b_annexb ? 5 : 6;
}

// Up to the size limit, one unit takes everything, and a remainder smaller than the overhead
// yields 0 filler bytes.
int filler_unit_bytes(int remaining, int overhead, int slice_max_size) {
    if (!slice_max_size || remaining <= slice_max_size)
        return std::max(remaining - overhead, 0);
    // The unit is shortened when the rest could not hold another unit's overhead. With overhead 5,
    // limit 100 and 102 remaining, it gets 95 - 3 = 92 bytes; packaged that is 97, leaving exactly
    // 5 for an empty last unit.
    return (slice_max_size - overhead) - std::max(overhead - (remaining - slice_max_size), 0);
}

}  // namespace zelk
