// SEI messages (buffering period, picture timing, version text, recovery point)
// and filler data. Each writer appends one complete RBSP to the bit writer
// between the caller's nal_open_unit and nal_close_unit.
#pragma once
#include <cstdint>

#include "common/common.h"

namespace zelk {

enum {
    ZELK_SEI_BUFFERING_PERIOD = 0,
    ZELK_SEI_PIC_TIMING = 1,
    ZELK_SEI_USER_DATA_UNREGISTERED = 5,
    ZELK_SEI_RECOVERY_POINT = 6,
};

// NumClockTS by internal pic_struct code (1 frame .. 9 frame tripling); entry 0 unused.
extern const uint8_t pic_struct_clock_count[10];
// uuid_iso_iec_11578 of the version message: identifies zelk.
extern const uint8_t version_sei_uuid[16];

// Writes the payload type byte and a placeholder size byte; returns the byte
// position of the size byte.
int sei_payload_begin(zelk_bitstream *s, int payload_type);
// Pads the payload to a byte boundary (1 then 0 bits), fills in its size and
// writes rbsp_trailing_bits.
void sei_payload_end(zelk_bitstream *s, int size_pos);

void recovery_point_sei_emit(zelk_encoder *h, zelk_bitstream *s, int recovery_frame_cnt);

// Buffering period for the given SPS; the two delays are written only with NAL HRD.
void buffering_period_sei_write(zelk_bitstream *s, const zelk_sps *sps, int initial_cpb_removal_delay,
                                int initial_cpb_removal_delay_offset);
// The same with the context's SPS and the delays rate control left in the context.
void buffering_period_sei_emit(zelk_encoder *h, zelk_bitstream *s);

// Picture timing for the given SPS: the CPB/DPB delays with HRD, pic_struct
// (internal code 1..9) and its clock-timestamp flags when the SPS signals it.
void pic_timing_sei_write(zelk_bitstream *s, const zelk_sps *sps, int cpb_delay, int dpb_output_delay,
                          int pic_struct);

// The version message: identifier, then "zelk - core ..." with the given options text.
// 0, or -1 when the message text cannot be allocated.
int version_sei_write(zelk_bitstream *s, const char *options);
// The same with the short options text of the context's parameters.
int version_sei_emit(zelk_encoder *h, zelk_bitstream *s);
// The version and options text as the message carries it (without the identifier);
// nullptr when it cannot be allocated. Release with mem_free.
char *version_sei_text(const char *options);

// A filler-data RBSP: n bytes 0xFF, then rbsp_trailing_bits.
void filler_data_emit(zelk_encoder *h, zelk_bitstream *s, int n);
// Packaged bytes of a filler unit besides its 0xFF bytes: start code or length,
// header byte, trailing byte.
int filler_unit_overhead(int b_annexb);
// 0xFF bytes of the next filler unit while remaining bytes of filler are still
// wanted; slice_max_size 0 means no size limit.
int filler_unit_bytes(int remaining, int overhead, int slice_max_size);

}  // namespace zelk
