#include "frontend/output/flv.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "frontend/file.h"
#include "frontend/log.h"

namespace zelk {

const fe_output flv_output = {flv_open_file, flv_set_param, flv_write_headers, flv_write_frame, flv_close_file};

namespace {

enum {
    FLV_TAG_TYPE_VIDEO = 9,
    FLV_TAG_TYPE_META = 18,
    FLV_CODECID_H264 = 7,
    FLV_FRAME_KEY = 0x10,
    FLV_FRAME_INTER = 0x20,
    AMF_DATA_TYPE_STRING = 2,
    AMF_DATA_TYPE_MIXEDARRAY = 8,
    AMF_DATA_TYPE_OBJECT_END = 9,
    FLV_TAG_DATA_MAX = 0xffffff,  // the 24-bit data size
};

// The file offset of the value behind the marker byte about to be appended.
uint64_t value_offset(const flv_buffer *c) { return c->d_total + c->d_cur + 1; }

// A tag header (type, data size 0 for now, timestamp, stream 0); start becomes the data start.
int put_tag_header(flv_hnd *h, int type, int64_t timestamp) {
    flv_buffer *c = h->c;
    int err = flv_put_byte(c, static_cast<uint8_t>(type));
    err |= flv_put_be24(c, 0);
    err |= flv_put_be24(c, static_cast<uint32_t>(timestamp & 0xffffff));
    err |= flv_put_byte(c, static_cast<uint8_t>((timestamp >> 24) & 0xff));
    err |= flv_put_be24(c, 0);
    h->start = c->d_cur;
    return err ? -1 : 0;
}

// Fills the data size into the header and appends the previous-tag size.
int end_tag(flv_hnd *h) {
    flv_buffer *c = h->c;
    uint32_t length = c->d_cur - h->start;
    if (flv_rewrite_be24(c, length, h->start - 10))
        return -1;
    return flv_put_be32(c, length + 11);
}

int64_t to_ms(int64_t ts, double convert) {
    // ts x 1000 as a 64-bit integer (wrapping rather than overflowing), then scaled.
    int64_t ms = static_cast<int64_t>(static_cast<uint64_t>(ts) * 1000u);
    return static_cast<int64_t>(static_cast<double>(ms) * convert + 0.5);
}

// The recorded offsets hold only when the file is ours from its first byte and a write
// lands where we seek: not for a stream opened for appending, or one that had bytes before.
bool can_rewrite(FILE *fp, uint64_t written) {
    if (fe_is_regular_file(fp) == 0)
        return false;
    int flags = fcntl(fileno(fp), F_GETFL);
    if (flags != -1 && (flags & O_APPEND))
        return false;
    off_t pos = ftello(fp);
    return pos < 0 || static_cast<uint64_t>(pos) == written;
}

void free_handle(flv_hnd *h) {
    flv_buffer_free(h->c);
    free(h->sei);
    free(h);
}

}  // namespace

int flv_open_file(const char *name, void **handle) {
    *handle = nullptr;
    flv_hnd *h = static_cast<flv_hnd *>(calloc(1, sizeof(flv_hnd)));
    if (!h)
        return -1;
    h->c = flv_buffer_create(name);
    if (!h->c) {
        free(h);
        return -1;
    }
    flv_buffer *c = h->c;
    int err = flv_put_tag(c, "FLV");
    err |= flv_put_byte(c, 1);  // version
    err |= flv_put_byte(c, 1);  // video only
    err |= flv_put_be32(c, 9);  // header size
    err |= flv_put_be32(c, 0);  // first previous-tag size
    if (err || flv_flush(c)) {
        if (c->fp != stdout)
            fclose(c->fp);
        free_handle(h);
        return -1;
    }
    *handle = h;
    return 0;
}

int flv_set_param(void *handle, const zelk_params *p) {
    flv_hnd *h = static_cast<flv_hnd *>(handle);
    if (!h || !p || !p->i_timebase_num || !p->i_timebase_den)
        return -1;
    flv_buffer *c = h->c;
    uint32_t tag_begin = c->d_cur;

    int err = flv_put_byte(c, FLV_TAG_TYPE_META);
    h->start = c->d_cur;
    err |= flv_put_be24(c, 0);  // data size
    err |= flv_put_be24(c, 0);  // timestamp
    err |= flv_put_be32(c, 0);  // timestamp extension, stream ID

    err |= flv_put_byte(c, AMF_DATA_TYPE_STRING);
    err |= flv_put_amf_string(c, "onMetaData");
    err |= flv_put_byte(c, AMF_DATA_TYPE_MIXEDARRAY);
    err |= flv_put_be32(c, 7);

    err |= flv_put_amf_string(c, "width");
    err |= flv_put_amf_double(c, p->i_width);
    err |= flv_put_amf_string(c, "height");
    err |= flv_put_amf_double(c, p->i_height);

    err |= flv_put_amf_string(c, "framerate");
    uint64_t framerate_pos = 0;
    if (!p->b_vfr_input) {
        err |= flv_put_amf_double(c, p->i_fps_den ? static_cast<double>(p->i_fps_num) / p->i_fps_den : 0.0);
    } else {
        framerate_pos = value_offset(c);
        err |= flv_put_amf_double(c, 0);
    }

    err |= flv_put_amf_string(c, "videocodecid");
    err |= flv_put_amf_double(c, FLV_CODECID_H264);

    err |= flv_put_amf_string(c, "duration");
    uint64_t duration_pos = value_offset(c);
    err |= flv_put_amf_double(c, 0);

    err |= flv_put_amf_string(c, "filesize");
    uint64_t filesize_pos = value_offset(c);
    err |= flv_put_amf_double(c, 0);

    err |= flv_put_amf_string(c, "videodatarate");
    uint64_t bitrate_pos = value_offset(c);
    err |= flv_put_amf_double(c, 0);

    err |= flv_put_amf_string(c, "");
    err |= flv_put_byte(c, AMF_DATA_TYPE_OBJECT_END);

    if (!err)
        err = flv_rewrite_be24(c, c->d_cur - h->start - 10, h->start);
    if (!err)
        err = flv_put_be32(c, c->d_cur - h->start + 1);
    if (err) {
        c->d_cur = tag_begin;  // no half tag reaches the file
        return -1;
    }
    h->i_framerate_pos = framerate_pos;
    h->i_duration_pos = duration_pos;
    h->i_filesize_pos = filesize_pos;
    h->i_bitrate_pos = bitrate_pos;
    h->i_timebase_num = p->i_timebase_num;
    h->i_timebase_den = p->i_timebase_den;
    return 0;
}

int flv_write_headers(void *handle, const zelk_nal *nal) {
    flv_hnd *h = static_cast<flv_hnd *>(handle);
    if (!h || !nal)
        return -1;
    flv_buffer *c = h->c;
    int sps_size = nal[0].i_payload_size;
    int pps_size = nal[1].i_payload_size;
    int sei_size = nal[2].i_payload_size;
    // The SPS needs its header byte and the three profile/level bytes behind the prefix;
    // each unit's length must fit the record's 16-bit field.
    if (!nal[0].payload || !nal[1].payload || sps_size < 8 || pps_size < 5 || sps_size - 4 > 0xffff ||
        pps_size - 4 > 0xffff || sei_size < 0 || (sei_size > 0 && !nal[2].payload))
        return -1;
    const uint8_t *sps = nal[0].payload + 4;
    const uint8_t *pps = nal[1].payload + 4;

    uint8_t *sei = nullptr;
    if (sei_size > 0) {
        sei = static_cast<uint8_t *>(malloc(static_cast<size_t>(sei_size)));
        if (!sei)
            return -1;
        memcpy(sei, nal[2].payload, static_cast<size_t>(sei_size));
    }

    uint32_t tag_begin = c->d_cur;
    int err = put_tag_header(h, FLV_TAG_TYPE_VIDEO, 0);
    err |= flv_put_byte(c, FLV_FRAME_KEY | FLV_CODECID_H264);
    err |= flv_put_byte(c, 0);  // AVC sequence header
    err |= flv_put_be24(c, 0);  // composition time

    // AVC decoder configuration record
    err |= flv_put_byte(c, 1);
    err |= flv_put_byte(c, sps[1]);  // profile_idc
    err |= flv_put_byte(c, sps[2]);  // constraint flags
    err |= flv_put_byte(c, sps[3]);  // level_idc
    err |= flv_put_byte(c, 0xff);    // 4-byte unit lengths
    err |= flv_put_byte(c, 0xe1);    // one SPS
    err |= flv_put_be16(c, static_cast<uint16_t>(sps_size - 4));
    err |= flv_append(c, sps, static_cast<uint32_t>(sps_size - 4));
    err |= flv_put_byte(c, 1);  // one PPS
    err |= flv_put_be16(c, static_cast<uint16_t>(pps_size - 4));
    err |= flv_append(c, pps, static_cast<uint32_t>(pps_size - 4));
    if (!err)
        err = end_tag(h);
    if (err || flv_flush(c)) {
        if (err)
            c->d_cur = tag_begin;
        free(sei);
        return -1;
    }
    free(h->sei);
    h->sei = sei;
    h->sei_len = sei_size;
    return sps_size + pps_size + sei_size;
}

int flv_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *pic) {
    flv_hnd *h = static_cast<flv_hnd *>(handle);
    if (!h || !pic || size < 0 || (size > 0 && !data) || !h->i_timebase_den)
        return -1;
    flv_buffer *c = h->c;
    // The tag's data size is 24 bits: a larger picture cannot be stored.
    if (static_cast<int64_t>(size) + 5 + (h->sei ? h->sei_len : 0) > FLV_TAG_DATA_MAX)
        return -1;

    double convert = static_cast<double>(h->i_timebase_num) / h->i_timebase_den;
    int64_t dts = to_ms(pic->i_dts, convert);
    int64_t cts = to_ms(pic->i_pts, convert);

    if (h->i_framenum) {
        if (to_ms(h->i_prev_dts, convert) == dts) {
            double fps = h->i_timebase_den / (static_cast<double>(pic->i_dts - h->i_prev_dts) * h->i_timebase_num);
            fe_log("flv", ZELK_LOG_WARNING,
                   "duplicate DTS %" PRId64 " generated by rounding\n"
                   "               current internal decoding framerate: %.6f fps\n",
                   dts, fps);
        }
        if (to_ms(h->i_prev_pts, convert) == cts) {
            double fps = h->i_timebase_den / (static_cast<double>(pic->i_pts - h->i_prev_pts) * h->i_timebase_num);
            fe_log("flv", ZELK_LOG_WARNING,
                   "duplicate CTS %" PRId64 " generated by rounding\n"
                   "               current internal composition framerate: %.6f fps\n",
                   cts, fps);
        }
    }
    h->i_prev_dts = pic->i_dts;
    h->i_prev_pts = pic->i_pts;

    uint32_t tag_begin = c->d_cur;
    int err = put_tag_header(h, FLV_TAG_TYPE_VIDEO, dts);
    err |= flv_put_byte(c, pic->b_keyframe ? FLV_FRAME_KEY | FLV_CODECID_H264 : FLV_FRAME_INTER | FLV_CODECID_H264);
    err |= flv_put_byte(c, 1);  // NAL units
    err |= flv_put_be24(c, static_cast<uint32_t>(cts - dts) & 0xffffff);
    if (h->sei)
        err |= flv_append(c, h->sei, static_cast<uint32_t>(h->sei_len));
    err |= flv_append(c, data, static_cast<uint32_t>(size));
    if (!err)
        err = end_tag(h);
    if (err) {
        c->d_cur = tag_begin;
        return -1;
    }
    if (h->sei) {
        free(h->sei);
        h->sei = nullptr;
        h->sei_len = 0;
    }
    if (flv_flush(c))
        return -1;
    h->i_framenum++;
    return size;
}

int flv_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts) {
    flv_hnd *h = static_cast<flv_hnd *>(handle);
    if (!h)
        return 0;
    flv_buffer *c = h->c;
    FILE *fp = c->fp;
    int ret = flv_flush(c);

    // Only a regular file can be rewritten; a pipe or terminal keeps the metadata as written.
    if (!ret && h->i_duration_pos && can_rewrite(fp, c->d_total)) {
        double total_duration = static_cast<double>(2 * largest_pts - second_largest_pts) * h->i_timebase_num /
                                h->i_timebase_den;
        int64_t filesize = ftello(fp);
        if (filesize < 0) {
            ret = -1;
        } else {
            // Without a positive duration (no pictures, say) the rates stay 0.
            bool timed = total_duration > 0;
            if (!timed)
                total_duration = 0;
            double size = static_cast<double>(filesize);
            if (h->i_framerate_pos && timed)
                ret |= flv_rewrite_amf_double(fp, h->i_framerate_pos, h->i_framenum / total_duration);
            ret |= flv_rewrite_amf_double(fp, h->i_duration_pos, total_duration);
            ret |= flv_rewrite_amf_double(fp, h->i_filesize_pos, size);
            if (timed)
                ret |= flv_rewrite_amf_double(fp, h->i_bitrate_pos, size * 8 / (total_duration * 1000));
        }
    }

    // Standard output stays open for whoever owns it; a failed flush still reports.
    bool failed = ferror(fp);
    if (fp == stdout)
        ret |= fflush(fp) || failed ? -1 : 0;
    else
        ret |= fclose(fp) || failed ? -1 : 0;
    free_handle(h);
    return ret ? -1 : 0;
}

}  // namespace zelk
