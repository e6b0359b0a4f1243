/*
 * Passes H.264 units and picture times to the EBML writer, with times in nanoseconds.
 * mkv_set_param stores the sizes, frame duration and timebase that the later calls need;
 * mkv_write_headers then writes the file header and opens a frame holding the SEI. The first
 * mkv_write_frame adds its picture to that open frame, and later pictures open their own, with
 * b_writing_frame carrying this state between calls. The handle starts zeroed, so headers or
 * pictures sent before the parameters are refused.
 */
#include "frontend/output/matroska.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zelk {

// The entries are matched by position, so they must keep the member order of fe_output.
const fe_output mkv_output = {mkv_open_file, mkv_set_param, mkv_write_headers, mkv_write_frame, mkv_close_file};

namespace {

// ticks x num x 1e9 / den, rounded; false when the result does not fit 64 bits.
bool to_ns(int64_t ticks, uint32_t num, uint32_t den, int64_t *out) {
    // With timebase 1/25, tick 3 gives 3 x 1e9 / 25 = 120000000 ns.
    double ns = static_cast<double>(ticks) * num * 1e9 / den + 0.5;
    // The bounds are 2^63 and -2^63, both exact as doubles. The upper one is excluded because 2^63
    // itself does not fit, and converting an out-of-range double would be undefined.
    if (!std::isfinite(ns) || ns >= 9223372036854775808.0 || ns < -9223372036854775808.0)
        return false;
    *out = static_cast<int64_t>(ns);
    return true;
}

// Zero marks a size that cannot be used, since a real one is at least 1.
int32_t display_size(int64_t v) { return v > 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : 0; }

}  // namespace

int mkv_open_file(const char *name, void **handle) {
    *handle = nullptr;
    mkv_hnd *h = static_cast<mkv_hnd *>(calloc(1, sizeof(mkv_hnd)));
    if (!h)
        return -1;
    h->w = ebml_writer_create(name);
    if (!h->w) {
        free(h);
        return -1;
    }
    *handle = h;
    return 0;
}

int mkv_set_param(void *handle, const zelk_params *p) {
    mkv_hnd *h = static_cast<mkv_hnd *>(handle);
    if (!h || !p || !p->i_timebase_num || !p->i_timebase_den)
        return -1;
    // Nanoseconds per picture, cut to a whole number: 25/1 gives 40000000 and 30000/1001 gives
    // 33366666. Zero stands for no fixed duration, with variable frame rate input or no rate at
    // all.
    if (p->i_fps_num && !p->b_vfr_input)
        h->frame_duration = static_cast<int64_t>(p->i_fps_den) * 1000000000 / p->i_fps_num;
    else
        h->frame_duration = 0;
    h->width = h->d_width = p->i_width;
    h->height = h->d_height = p->i_height;
    h->display_size_units = 0;
    const int64_t sar_w = p->vui.i_sar_width, sar_h = p->vui.i_sar_height;
    // A negative or absurd aspect ratio gives display size 0, which write_headers refuses.
    if (sar_w && sar_h && sar_w != sar_h) {
        // Only one side is stretched, so neither display size falls below the coded one. For
        // 720x576, a ratio of 16:11 gives 1047x576 and 10:11 gives 720x633.
        if (sar_w > sar_h)
            h->d_width = display_size(static_cast<int64_t>(p->i_width) * sar_w / sar_h);
        else
            h->d_height = display_size(static_cast<int64_t>(p->i_height) * sar_h / sar_w);
    }
    h->i_timebase_num = p->i_timebase_num;
    h->i_timebase_den = p->i_timebase_den;
    return 0;
}

int mkv_write_headers(void *handle, const zelk_nal *nal) {
    mkv_hnd *h = static_cast<mkv_hnd *>(handle);
    if (!h || !nal)
        return -1;
    // Besides bad display sizes this catches a handle that never had its parameters set, whose
    // sizes are all still 0.
    if (h->width <= 0 || h->height <= 0 || h->d_width <= 0 || h->d_height <= 0)
        return -1;
    const int sps_size = nal[0].i_payload_size;
    const int pps_size = nal[1].i_payload_size;
    const int sei_size = nal[2].i_payload_size;
    // The SPS needs its header byte and the profile/level bytes behind the prefix; each
    // unit's length must fit the record's 16-bit field.
    if (!nal[0].payload || !nal[1].payload || sps_size < 8 || pps_size < 5 || sps_size - 4 > 0xffff ||
        pps_size - 4 > 0xffff || sei_size < 0 || (sei_size > 0 && !nal[2].payload))
        return -1;
    const uint8_t *sps = nal[0].payload + 4;
    const uint8_t *pps = nal[1].payload + 4;
    const int n = sps_size - 4, m = pps_size - 4;

    // The 11 fixed bytes are six leading ones, two for the SPS length, one for the PPS count and
    // two for the PPS length. An SPS of 20 bytes and a PPS of 4 make 35.
    const size_t avcc_len = static_cast<size_t>(n + m + 11);
    uint8_t *avcc = static_cast<uint8_t *>(malloc(avcc_len));
    if (!avcc)
        return -1;
    uint8_t *q = avcc;
    *q++ = 1;       // configuration version
    *q++ = sps[1];  // profile_idc
    *q++ = sps[2];  // constraint flags
    *q++ = sps[3];  // level_idc
    *q++ = 0xff;    // 4-byte unit lengths
    *q++ = 0xe1;    // one SPS
    *q++ = static_cast<uint8_t>(n >> 8);
    *q++ = static_cast<uint8_t>(n);
    memcpy(q, sps, static_cast<size_t>(n));
    q += n;
    *q++ = 1;  // one PPS
    *q++ = static_cast<uint8_t>(m >> 8);
    *q++ = static_cast<uint8_t>(m);
    memcpy(q, pps, static_cast<size_t>(m));

    int ret = ebml_write_header(h->w, "zelk r1713 c276662", "V_MPEG4/ISO/AVC", avcc, static_cast<unsigned>(avcc_len),
                                h->frame_duration, 50000, static_cast<unsigned>(h->width),
                                static_cast<unsigned>(h->height), static_cast<unsigned>(h->d_width),
                                static_cast<unsigned>(h->d_height), static_cast<unsigned>(h->display_size_units));
    free(avcc);
    if (ret < 0)
        return ret;

    // The frame stays open on return, so that the SEI and the first picture end up in the same
    // one.
    if (!h->b_writing_frame) {
        if (ebml_start_frame(h->w) < 0)
            return -1;
        h->b_writing_frame = 1;
    }
    if (ebml_add_frame_data(h->w, nal[2].payload, static_cast<uint32_t>(sei_size)) < 0)
        return -1;
    // The 8 is the two 4-byte prefixes dropped from SPS and PPS; the SEI keeps its prefix and
    // counts in full.
    return sps_size + pps_size + sei_size - 8;
}

int mkv_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *pic) {
    mkv_hnd *h = static_cast<mkv_hnd *>(handle);
    if (!h || !pic || size < 0 || (size > 0 && !data) || !h->i_timebase_den)
        return -1;
    int64_t ts;
    // The time is converted before the writer is touched, so a refused timestamp neither opens a
    // frame nor adds data.
    if (!to_ns(pic->i_pts, h->i_timebase_num, h->i_timebase_den, &ts))
        return -1;
    if (!h->b_writing_frame) {
        if (ebml_start_frame(h->w) < 0)
            return -1;
        h->b_writing_frame = 1;
    }
    if (ebml_add_frame_data(h->w, data, static_cast<uint32_t>(size)) < 0)
        return -1;
    // Cleared before the flags are set, so the next picture opens a new frame even when that call
    // fails.
    h->b_writing_frame = 0;
    if (ebml_set_frame_flags(h->w, ts, pic->b_keyframe, pic->i_type == ZELK_FRAME_B) < 0)
        return -1;
    return size;
}

int mkv_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts) {
    mkv_hnd *h = static_cast<mkv_hnd *>(handle);
    if (!h)
        return 0;
    // The gap between the two largest times serves as the length of the last picture: ticks 10 and
    // 9 at timebase 1/25 give 40000000 ns. Subtracting as unsigned wraps where a signed difference
    // would overflow.
    int64_t last = 0;
    // Without a timebase (set_param never ran) or with an unrepresentable span: 0.
    if (h->i_timebase_den &&
        !to_ns(static_cast<int64_t>(static_cast<uint64_t>(largest_pts) - static_cast<uint64_t>(second_largest_pts)),
               h->i_timebase_num, h->i_timebase_den, &last))
        last = 0;
    // The handle is freed whatever the writer returns, so it must not be used again even after a
    // failed close.
    int ret = ebml_writer_close(h->w, last);
    free(h);
    return ret;
}

}  // namespace zelk
