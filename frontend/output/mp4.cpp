/*
 * Feeds H.264 pictures to libavformat's mp4 muxer, one packet per picture. Opening sets up the
 * muxer, the parameters create the stream, and the headers become the decoder configuration, after
 * which frames are accepted. Units collect in one buffer, are copied into a packet, and that
 * packet is held back until the next picture's decoding time gives its duration. Closing writes
 * the last packet with a duration worked out from the two largest presentation times, adds the bit
 * rates and writes the trailer. The handle starts zeroed, so closing can tell how far the setup
 * got.
 */
#include "frontend/output/mp4.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "frontend/file.h"
#include "frontend/log.h"

namespace zelk {

// The initializers are positional and have to follow the field order of fe_output.
const fe_output mp4_output = {mp4_open_file, mp4_set_param, mp4_write_headers, mp4_write_frame, mp4_close_file};

namespace {

// Kept for every sample until close, which computes the bit rates from it. The dts here counts
// from 0 at the first sample, unlike the shifted one in the packet.
struct sample_info {
    int64_t dts;
    int64_t size;
};

// frames is both the sample count and the next index into samples; delay and first_cts_offset are
// fixed by the first picture. b_failed remembers a write error so that closing reports it.
struct mp4_hnd {
    AVFormatContext *ctx;
    AVStream *st;
    int b_header_written;
    int b_failed;
    uint8_t *data;  // the units of one sample, the SEI in front of the first
    size_t data_len, data_cap;
    AVPacket *pending;  // written once the next sample's decoding time gives its duration
    uint32_t timescale;
    uint64_t time_inc;
    int32_t frames;
    int32_t delay;
    int64_t first_cts_offset;
    sample_info *samples;
    size_t samples_cap;
};

// Grows by doubling from 4096: 5000 bytes need 8192. A failed realloc leaves the old buffer in
// place for mp4_close_file to free, and n may be 0 with a null p.
int append(mp4_hnd *h, const uint8_t *p, size_t n) {
    if (h->data_len + n > h->data_cap) {
        size_t cap = h->data_cap ? h->data_cap : 4096;
        while (cap < h->data_len + n)
            cap *= 2;
        uint8_t *d = static_cast<uint8_t *>(realloc(h->data, cap));
        if (!d)
            return -1;
        h->data = d;
        h->data_cap = cap;
    }
    if (n)
        memcpy(h->data + h->data_len, p, n);
    h->data_len += n;
    return 0;
}

// Takes over the pending packet: the handle forgets it first and it is freed whether or not the
// write succeeds.
int write_pending(mp4_hnd *h, int64_t duration) {
    AVPacket *pkt = h->pending;
    h->pending = nullptr;
    pkt->duration = duration;
    const AVRational media = {1, static_cast<int>(h->timescale)};
    // The muxer may change the stream's time base while writing the header, so the timestamps are
    // converted from our timescale at this point.
    av_packet_rescale_ts(pkt, media, h->st->time_base);
    int r = av_write_frame(h->ctx, pkt);
    av_packet_free(&pkt);
    if (r < 0)
        h->b_failed = 1;
    return r < 0 ? -1 : 0;
}

}  // namespace

int mp4_open_file(const char *name, void **handle) {
    *handle = nullptr;
    // This open creates or empties the file only so that its type can be tested; libavformat opens
    // it again by name below.
    FILE *f = fopen(name, "w");
    if (!f)
        return -1;
    if (!fe_is_regular_file(f)) {
        fclose(f);
        fe_log("mp4", ZELK_LOG_ERROR, "MP4 output is incompatible with non-regular file `%s'\n", name);
        return -1;
    }
    fclose(f);
    mp4_hnd *h = static_cast<mp4_hnd *>(calloc(1, sizeof(mp4_hnd)));
    if (!h)
        return -1;
    // This level is global to libav, not tied to this handle.
    av_log_set_level(fe_log_level >= ZELK_LOG_DEBUG ? AV_LOG_INFO : AV_LOG_QUIET);
    if (avformat_alloc_output_context2(&h->ctx, nullptr, "mp4", name) < 0 || !h->ctx ||
        avio_open(&h->ctx->pb, name, AVIO_FLAG_WRITE) < 0) {
        fe_log("mp4", ZELK_LOG_ERROR, "could not open `%s' for MP4 output\n", name);
        // The handle is half built here; without the header flag, closing skips the trailer and
        // only releases what exists.
        mp4_close_file(h, 0, 0);
        return -1;
    }
    *handle = h;
    return 0;
}

int mp4_set_param(void *handle, const zelk_params *p) {
    mp4_hnd *h = static_cast<mp4_hnd *>(handle);
    // The denominator must fit an int because it goes into an AVRational.
    if (!h || !p || !p->i_timebase_num || !p->i_timebase_den || p->i_timebase_den > INT32_MAX)
        return -1;
    // A timebase of 1001/30000 gives timescale 30000 and increment 1001, so picture time 3 becomes
    // 3003 ticks.
    h->timescale = p->i_timebase_den;
    h->time_inc = p->i_timebase_num;
    // A repeated call updates the existing stream instead of adding a second track.
    if (!h->st)
        h->st = avformat_new_stream(h->ctx, nullptr);
    if (!h->st)
        return -1;
    AVCodecParameters *par = h->st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->codec_tag = 0;
    par->width = p->i_width;
    par->height = p->i_height;
    if (p->vui.i_sar_width > 0 && p->vui.i_sar_height > 0)
        par->sample_aspect_ratio = {p->vui.i_sar_width, p->vui.i_sar_height};
    h->st->time_base = {1, static_cast<int>(h->timescale)};
    return 0;
}

// Needs the stream from mp4_set_param and runs once. The units come in the order SPS, PPS, SEI.
int mp4_write_headers(void *handle, const zelk_nal *nal) {
    mp4_hnd *h = static_cast<mp4_hnd *>(handle);
    if (!h || !h->st || !nal || h->b_header_written)
        return -1;
    const int sps_size = nal[0].i_payload_size, pps_size = nal[1].i_payload_size, sei_size = nal[2].i_payload_size;
    // Sizes include the 4-byte prefix: an SPS needs four more bytes because sps[1] to sps[3] are
    // read, a PPS at least one. The record stores both lengths in 16 bits, hence the upper limits.
    if (!nal[0].payload || !nal[1].payload || sps_size < 8 || pps_size < 5 || sps_size - 4 > 0xffff ||
        pps_size - 4 > 0xffff || sei_size < 0 || (sei_size > 0 && !nal[2].payload))
        return -1;
    const uint8_t *sps = nal[0].payload + 4, *pps = nal[1].payload + 4;
    const int n = sps_size - 4, m = pps_size - 4;
    // The 11 extra bytes are six fixed ones, two 2-byte lengths and the PPS count; an SPS of 24
    // and a PPS of 4 bytes give 39.
    const int len = n + m + 11;
    // libavcodec expects zeroed padding after extradata, and the buffer must come from the av_
    // allocator because the stream's parameters take ownership and free it.
    uint8_t *avcc = static_cast<uint8_t *>(av_mallocz(static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE));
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
    AVCodecParameters *par = h->st->codecpar;
    av_freep(&par->extradata);
    par->extradata = avcc;
    par->extradata_size = len;
    par->profile = sps[1];
    par->level = sps[3];

    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "brand", "avc1", 0);
    // Asks the muxer to keep our timescale for the track instead of choosing its own.
    av_dict_set_int(&opts, "video_track_timescale", h->timescale, 0);
    int r = avformat_write_header(h->ctx, &opts);
    av_dict_free(&opts);
    if (r < 0) {
        fe_log("mp4", ZELK_LOG_ERROR, "could not write the MP4 header\n");
        h->b_failed = 1;
        return -1;
    }
    h->b_header_written = 1;
    h->data_len = 0;
    // The SEI keeps its size prefix and waits in the buffer, so the first mp4_write_frame appends
    // its units behind it.
    if (append(h, nal[2].payload, static_cast<size_t>(sei_size)))
        return -1;
    return sps_size + pps_size + sei_size - 8;
}

int mp4_write_frame(void *handle, const uint8_t *data, int32_t size, const zelk_picture *pic) {
    mp4_hnd *h = static_cast<mp4_hnd *>(handle);
    if (!h || !pic || !h->b_header_written || size < 0 || (size > 0 && !data))
        return -1;
    if (append(h, data, static_cast<size_t>(size)))
        return -1;
    // Shifts the first decoding time to 0: a first i_dts of -2 gives a delay of 2.
    if (!h->frames)
        h->delay = static_cast<int32_t>(-pic->i_dts);
    const int64_t dts = (h->delay + pic->i_dts) * static_cast<int64_t>(h->time_inc);
    const int64_t cts = (h->delay + pic->i_pts) * static_cast<int64_t>(h->time_inc);
    // The difference of two decoding times is the previous sample's duration. For the first
    // picture nothing is pending, so first_cts_offset is not used before it is set.
    if (h->pending && write_pending(h, dts - h->first_cts_offset - h->pending->dts))
        return -1;
    AVPacket *pkt = av_packet_alloc();
    // The packet gets its own copy, which lets h->data be refilled while the packet is still
    // waiting.
    if (!pkt || av_new_packet(pkt, static_cast<int>(h->data_len)) < 0) {
        av_packet_free(&pkt);
        return -1;
    }
    memcpy(pkt->data, h->data, h->data_len);
    if (!h->frames)
        h->first_cts_offset = cts - dts;
    // The muxer places the first sample's decoding at 0 and its presentation at the edit's
    // media time when the timestamps start at a presentation time of 0.
    pkt->dts = dts - h->first_cts_offset;
    // With increment 1, a first picture at dts -2 and pts 0 has dts 0 and cts 2 here, so the
    // packet gets dts -2 and pts 0.
    pkt->pts = cts - h->first_cts_offset;
    pkt->stream_index = h->st->index;
    if (pic->b_keyframe)
        pkt->flags |= AV_PKT_FLAG_KEY;
    // Grown before the packet is stored, so on failure it can be freed without leaving a pending
    // pointer to it.
    if (static_cast<size_t>(h->frames) >= h->samples_cap) {
        size_t cap = h->samples_cap ? h->samples_cap * 2 : 256;
        sample_info *s = static_cast<sample_info *>(realloc(h->samples, cap * sizeof(sample_info)));
        if (!s) {
            av_packet_free(&pkt);
            return -1;
        }
        h->samples = s;
        h->samples_cap = cap;
    }
    h->samples[h->frames] = {dts, static_cast<int64_t>(h->data_len)};
    h->pending = pkt;
    h->data_len = 0;
    h->frames++;
    return size;
}

int mp4_close_file(void *handle, int64_t largest_pts, int64_t second_largest_pts) {
    mp4_hnd *h = static_cast<mp4_hnd *>(handle);
    if (!h)
        return 0;
    int ret = 0;
    if (h->b_header_written) {
        const int64_t inc = static_cast<int64_t>(h->time_inc);
        // The end of the presentation: the largest time plus the last picture's length. Largest 9
        // and second largest 8 give 10 increments.
        const int64_t total = (2 * largest_pts - second_largest_pts) * inc;
        int64_t media_duration = 0;
        if (h->pending) {
            // Adding the offset back returns to the scale that starts at 0. If the decoding time
            // already reaches the total, the distance between the two largest times is used
            // instead.
            const int64_t last = h->pending->dts + h->first_cts_offset;
            int64_t duration = total > last ? total - last : inc * (largest_pts - second_largest_pts);
            if (duration < 0)
                duration = 0;
            media_duration = last + duration;
            // The result is not needed here, because a failure sets b_failed, which is tested
            // after the trailer.
            write_pending(h, duration);
        }
        // Bit rates over the samples: the largest sample is the buffer size, the peak is the
        // largest byte count of a one-second window, the average is over the media duration
        // (none for a duration of 0). The muxer writes the average it measures itself and a
        // peak of at least that average.
        int64_t max_window = 0, window = 0, window_start = 0, largest = 0;
        double bytes = 0;
        for (int32_t i = 0; i < h->frames; i++) {
            const sample_info &s = h->samples[i];
            largest = s.size > largest ? s.size : largest;
            bytes += static_cast<double>(s.size);
            window += s.size;
            // The sample that passes the limit still counts in the window it closes: at timescale
            // 25, a window starting at 0 closes at the first dts of 26 or more.
            if (s.dts > window_start + static_cast<int64_t>(h->timescale)) {
                max_window = window > max_window ? window : max_window;
                window_start = s.dts;
                window = 0;
            }
        }
        AVCPBProperties *props = reinterpret_cast<AVCPBProperties *>(
            av_stream_new_side_data(h->st, AV_PKT_DATA_CPB_PROPERTIES, sizeof(AVCPBProperties)));
        if (props) {
            memset(props, 0, sizeof(*props));
            props->max_bitrate = max_window * 8;
            props->buffer_size = largest * 8;  // in bits
            // In libavcodec this value marks the delay as unspecified.
            props->vbv_delay = UINT64_MAX;
            if (media_duration > 0) {
                // For 500000 bytes over 4 seconds: 125000 bytes per second, times 8 is 1000000
                // bits per second.
                double seconds = static_cast<double>(media_duration) / h->timescale;
                props->avg_bitrate = static_cast<int64_t>(bytes / seconds) * 8;
            }
            h->st->codecpar->bit_rate = props->avg_bitrate;
        }
        // An edit list only when the first sample is shown after it is decoded.
        av_opt_set_int(h->ctx->priv_data, "use_editlist", h->first_cts_offset ? 1 : 0, 0);
        // The trailer is attempted even after an earlier write error, and either failure makes the
        // result -1.
        if (av_write_trailer(h->ctx) < 0 || h->b_failed) {
            fe_log("mp4", ZELK_LOG_ERROR, "could not finish the MP4 file\n");
            ret = -1;
        }
    }
    av_packet_free(&h->pending);
    // avformat_free_context does not close the I/O context, so that is done first.
    if (h->ctx) {
        avio_closep(&h->ctx->pb);
        avformat_free_context(h->ctx);
    }
    free(h->data);
    free(h->samples);
    free(h);
    return ret;
}

}  // namespace zelk
