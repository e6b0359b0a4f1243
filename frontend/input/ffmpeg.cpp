// FFmpeg input: demuxes with libavformat, decodes the first video stream with libavcodec
// and hands out pictures pointing into the decoder's frame, in order.
#include "frontend/input/ffmpeg.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "frontend/log.h"

namespace zelk {

// The entries must follow the member order of fe_input, since they are matched by position. The
// extern declaration in the header gives this const object external linkage.
const fe_input lavf_input = {lavf_open_file,    lavf_picture_alloc, lavf_read_frame,
                             lavf_release_frame, lavf_picture_clean, lavf_close_file};

namespace {

// State of one open input, zeroed by calloc and released by lavf_close_file. A failed open calls
// that function from whatever step it reached, so fields may still be null there. The handle has a
// single AVFrame, so each newly decoded frame replaces the one that earlier pictures point at.
struct lavf_hnd {
    AVFormatContext *fmt;
    int stream;
    int next_frame;     // number of the next picture the decoder delivers
    int b_vfr;
    fe_picture *first;  // decoded during the open, until handed out
    AVCodecContext *codec;
    AVFrame *frame;
    int b_flushed;      // end of input reached and the decoder told to drain
    int64_t last_dts;   // dts of the last video packet given to the decoder
};

AVPacket *picture_packet(fe_picture *pic) { return static_cast<AVPacket *>(pic->opaque); }

// Frees the packet and the record but no planes, which belong to the handle's frame. Resetting the
// pointer lets lavf_close_file call this again after a read has already done so.
void free_first(lavf_hnd *h) {
    if (!h->first)
        return;
    lavf_release_frame(h->first, h);
    lavf_picture_clean(h->first);
    free(h->first);
    h->first = nullptr;
}

// Decodes up to picture n into the handle's frame and points the picture at it; 0 or -1 at
// the end of input.
int lavf_decode_frame(fe_picture *pic, lavf_hnd *h, int n, fe_video_info *info) {
    // The open has already taken frame 0 out of the decoder, so the first read gets it from
    // h->first. A null info tells a read from the open's own call. If the first read asks for
    // frame 5, the kept picture is dropped and decoding continues from frame 1.
    if (!info && h->first) {
        if (n == 0) {
            std::swap(pic->i_csp, h->first->i_csp);
            std::swap(pic->i_width, h->first->i_width);
            std::swap(pic->i_height, h->first->i_height);
            std::swap(pic->i_planes, h->first->i_planes);
            for (int i = 0; i < 4; i++) {
                std::swap(pic->plane[i], h->first->plane[i]);
                std::swap(pic->i_stride[i], h->first->i_stride[i]);
            }
            pic->i_pts = h->first->i_pts;
            pic->i_duration = h->first->i_duration;
            // The swap leaves the caller's unused packet in h->first for free_first to release. A
            // plain copy would leave two records owning one packet, and it would be freed twice.
            std::swap(pic->opaque, h->first->opaque);
        }
        free_first(h);
        if (n == 0)
            return 0;
    }
    AVPacket *pkt = picture_packet(pic);
    // With next_frame at 1 and n at 3 this runs for frames 1, 2 and 3, and only the last stays in
    // h->frame. When n is below next_frame nothing is decoded and the picture is pointed at what
    // the frame already holds.
    while (h->next_frame <= n) {
        for (;;) {
            // Receiving comes before sending because one packet may yield no frame or several.
            // EAGAIN means the decoder needs another packet first.
            int r = avcodec_receive_frame(h->codec, h->frame);
            if (r == 0)
                break;
            // Once the decoder is draining no new packet can help, so other errors end the input
            // too. Before that, an error is only logged and the next packet is tried.
            if (r == AVERROR_EOF || (r != AVERROR(EAGAIN) && h->b_flushed))
                return -1;  // the decoder is drained
            if (r != AVERROR(EAGAIN))
                fe_log("lavf", ZELK_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
            av_packet_unref(pkt);
            if (av_read_frame(h->fmt, pkt) < 0) {
                // End of input, whatever stream the last packet belonged to: drain the decoder.
                av_packet_unref(pkt);
                // A null packet starts draining: frames held back for reordering come out of the
                // next receive calls until AVERROR_EOF.
                avcodec_send_packet(h->codec, nullptr);
                h->b_flushed = 1;
                continue;
            }
            // Packets of other streams are skipped; the unref at the top of the next pass releases
            // them.
            if (pkt->stream_index != h->stream)
                continue;
            h->last_dts = pkt->dts;
            r = avcodec_send_packet(h->codec, pkt);
            if (r < 0 && r != AVERROR(EAGAIN))
                fe_log("lavf", ZELK_LOG_WARNING, "video decoding failed on frame %d\n", h->next_frame);
        }
        h->next_frame++;
    }
    for (int i = 0; i < 4; i++) {
        pic->plane[i] = h->frame->data[i];
        pic->i_stride[i] = h->frame->linesize[i];
    }
    pic->i_width = h->frame->width;
    pic->i_height = h->frame->height;
    // The flag keeps a pixel-format number from being taken for a row of fe_csp_table, so
    // fe_csp_lookup gives nullptr for it.
    pic->i_csp = (h->frame->format & FE_CSP_MASK) | FE_CSP_OTHER;
    if (info) {
        info->b_interlaced = h->frame->interlaced_frame;
        info->b_tff = h->frame->top_field_first;
    }
    if (h->b_vfr) {
        pic->i_pts = 0;
        pic->i_duration = 0;
        int64_t ts = AV_NOPTS_VALUE;
        // The frame's pts is used only when the decoder reorders pictures; otherwise, or when it
        // is missing, the dts of the last packet sent stands in. With neither, the open turns
        // variable rate off for both the handle and the caller, while a later read leaves the
        // timestamp at 0.
        if (h->codec->has_b_frames && h->frame->pts != AV_NOPTS_VALUE)
            ts = h->frame->pts;
        else if (h->last_dts != AV_NOPTS_VALUE)
            ts = h->last_dts;
        if (ts != AV_NOPTS_VALUE) {
            pic->i_pts = ts;
        } else if (info) {
            info->b_vfr = 0;
            h->b_vfr = 0;
        }
    }
    return 0;
}

}  // namespace

// The colour space must carry FE_CSP_OTHER: fe_picture_alloc then makes no buffers, which matters
// because lavf_picture_clean frees only the packet. The plane count of 4 covers all the pointers a
// decoded frame may set.
int lavf_picture_alloc(fe_picture *pic, int csp, int width, int height) {
    if (fe_picture_alloc(pic, csp, width, height))
        return -1;
    pic->i_planes = 4;
    pic->opaque = av_packet_alloc();
    return pic->opaque ? 0 : -1;
}

int lavf_read_frame(fe_picture *pic, void *handle, int frame) {
    return lavf_decode_frame(pic, static_cast<lavf_hnd *>(handle), frame, nullptr);
}

// Drops the packet's data but keeps the packet itself, so the same picture can serve the next
// read.
int lavf_release_frame(fe_picture *pic, void *) {
    if (pic->opaque)
        av_packet_unref(picture_packet(pic));
    return 0;
}

int lavf_picture_clean(fe_picture *pic) {
    AVPacket *pkt = picture_packet(pic);
    av_packet_free(&pkt);
    memset(pic, 0, sizeof(*pic));
    return 0;
}

int lavf_close_file(void *handle) {
    lavf_hnd *h = static_cast<lavf_hnd *>(handle);
    if (!h)
        return 0;
    free_first(h);
    avcodec_free_context(&h->codec);
    av_frame_free(&h->frame);
    avformat_close_input(&h->fmt);
    free(h);
    return 0;
}

int lavf_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt) {
    *handle = nullptr;
    lavf_hnd *h = static_cast<lavf_hnd *>(calloc(1, sizeof(lavf_hnd)));
    if (!h)
        return -1;
    h->last_dts = AV_NOPTS_VALUE;
    const char *url = strcmp(name, "-") ? name : "pipe:";
    // FFmpeg's own messages only with --verbose.
    av_log_set_level(fe_log_level >= ZELK_LOG_DEBUG ? AV_LOG_INFO : AV_LOG_QUIET);

    AVDictionary *params = nullptr;
    // Headerless raw video cannot describe itself, so the demuxer is given the size and pixel
    // format. Entries it does not use stay in the dictionary, which is why it is freed whether or
    // not the open succeeds.
    if (opt && opt->psz_resolution) {
        av_dict_set(&params, "video_size", opt->psz_resolution, 0);
        av_dict_set(&params, "pixel_format", opt->psz_colorspace ? opt->psz_colorspace : "yuv420p", 0);
    }
    int r = avformat_open_input(&h->fmt, url, nullptr, &params);
    av_dict_free(&params);
    if (r) {
        fe_log("lavf", ZELK_LOG_ERROR, "could not open input file\n");
        lavf_close_file(h);
        return -1;
    }
    if (avformat_find_stream_info(h->fmt, nullptr) < 0) {
        fe_log("lavf", ZELK_LOG_ERROR, "could not find input stream info\n");
        lavf_close_file(h);
        return -1;
    }
    // 0 is a valid stream index, so -1 stands for "none found".
    h->stream = -1;
    for (unsigned i = 0; i < h->fmt->nb_streams; i++)
        if (h->fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            h->stream = static_cast<int>(i);
            break;
        }
    if (h->stream < 0) {
        fe_log("lavf", ZELK_LOG_ERROR, "could not find video stream\n");
        lavf_close_file(h);
        return -1;
    }
    AVStream *st = h->fmt->streams[h->stream];
    // On entry info->b_vfr holds the caller's request; decoding the first frame may still clear
    // it.
    h->b_vfr = info->b_vfr;
    info->i_fps_num = static_cast<uint32_t>(st->r_frame_rate.num);
    info->i_fps_den = static_cast<uint32_t>(st->r_frame_rate.den);
    info->i_timebase_num = static_cast<uint32_t>(st->time_base.num);
    info->i_timebase_den = static_cast<uint32_t>(st->time_base.den);
    info->b_thread_safe = 0;

    const AVCodec *decoder = avcodec_find_decoder(st->codecpar->codec_id);
    h->codec = decoder ? avcodec_alloc_context3(decoder) : nullptr;
    h->frame = av_frame_alloc();
    // The comma expression sets the packet timebase after the parameters are copied and before the
    // decoder opens. avcodec_open2 returns 0 on success, so a non-zero value takes the failure
    // branch.
    if (!h->codec || !h->frame || avcodec_parameters_to_context(h->codec, st->codecpar) < 0 ||
        (h->codec->pkt_timebase = st->time_base, avcodec_open2(h->codec, decoder, nullptr))) {
        fe_log("lavf", ZELK_LOG_ERROR, "could not find decoder for video stream\n");
        lavf_close_file(h);
        return -1;
    }

    h->first = static_cast<fe_picture *>(calloc(1, sizeof(fe_picture)));
    if (!h->first || lavf_picture_alloc(h->first, FE_CSP_OTHER, h->codec->width, h->codec->height)) {
        fe_log("lavf", ZELK_LOG_ERROR, "malloc failed\n");
        lavf_close_file(h);
        return -1;
    }
    // Frame 0 is decoded now because the reported size, pixel format and interlacing are taken
    // from a real frame. It waits in h->first for the first read.
    if (lavf_decode_frame(h->first, h, 0, info)) {
        lavf_close_file(h);
        return -1;
    }
    info->i_width = h->first->i_width;
    info->i_height = h->first->i_height;
    // nb_frames is 0 when the container does not tell, which is also this record's value for
    // unknown.
    info->i_num_frames = static_cast<int32_t>(st->nb_frames);
    info->i_csp = h->first->i_csp;
    // The container's ratio where it has one, else the decoder's; 0:0 when unknown.
    AVRational sar = av_guess_sample_aspect_ratio(h->fmt, st, h->frame);
    if (sar.num <= 0 || sar.den <= 0)
        sar = {0, 0};
    info->i_sar_width = static_cast<uint32_t>(sar.num);
    info->i_sar_height = static_cast<uint32_t>(sar.den);
    const char *dot = strrchr(name, '.');
    // Avisynth stores packed RGB with the bottom row first, so scripts that yield BGR24 or BGRA
    // get the flip flag.
    if (dot && !strcasecmp(dot + 1, "avs") &&
        (h->frame->format == AV_PIX_FMT_BGR24 || h->frame->format == AV_PIX_FMT_BGRA))
        info->i_csp |= ZELK_CSP_VFLIP;
    *handle = h;
    return 0;
}

}  // namespace zelk
