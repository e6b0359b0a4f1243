// Changes picture size, sample aspect ratio and colour space through libswscale.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "common/util.h"
#include "frontend/filters/filter.h"
#include "frontend/filters/options.h"
#include "frontend/filters/resize.h"
#include "frontend/log.h"

namespace zelk {

namespace {

// Positional values in a filter string follow this order, so "1280,720" sets width and height. The
// closing nullptr is how options_split finds the end of the names.
const char *const resize_names[] = {"width", "height", "sar", "fittobox", "csp", "method", nullptr};

// The three properties that decide whether a conversion is needed; resize_get_frame compares them
// frame by frame.
struct frame_props {
    int width, height, pix_fmt;
};

// State of one resize step in the chain. It is zeroed on creation, and both the frame path and
// resize_free rely on a null scaler and a clear buffer flag at the start.
struct resize_hnd {
    fe_filter_link prev;
    // One output picture reused for each converted frame, so a frame handed out earlier is
    // overwritten by the next conversion.
    fe_picture buffer;
    // Set after the first successful allocation; resize_free cleans the buffer only when it is
    // set.
    int b_buffer_allocated;
    // Stays null as long as frames arrive in the destination format, which makes the filter a
    // pass-through.
    SwsContext *scaler;
    int scaler_flags;
    // Front-end colour space of the output, including the vertical-flip flag taken over from the
    // input.
    int dst_csp;
    int dst_width, dst_height;
    int dst_pix_fmt;
    // Properties of the latest frame. They start as the destination's, so the first differing
    // frame triggers the scaler set-up.
    frame_props last;
};

// Level 0 stops after the usage line; higher levels add the description of the modes.
void resize_help(int level) {
    printf("      resize:[width,height][,sar][,fittobox][,csp][,method]\n");
    if (!level)
        return;
    printf("            resizes frames based on the given criteria:\n"
           "            - resolution only: resizes and adapts sar to avoid stretching\n"
           "            - sar only: sets the sar and resizes to avoid stretching\n"
           "            - resolution and sar: resizes to given resolution and sets the sar\n"
           "            - fittobox: resizes the video based on the desired contraints\n"
           "               - width, height, both\n"
           "            - fittobox and sar: same as above except with specified sar\n"
           "            simultaneously converting to the given colorspace\n"
           "            using resizer method [\"bicubic\"]\n"
           "             - fastbilinear, bilinear, bicubic, experimental, point,\n"
           "             - area, bicublin, gauss, sinc, lanczos, spline\n");
}

// Pulls the frame from the predecessor, converts it into the handle's buffer when needed and
// points pic at that buffer. The scaler is built here and not in resize_init because a stream may
// change size or format midway.
int resize_get_frame(void *handle, fe_picture *pic, int frame) {
    resize_hnd *h = static_cast<resize_hnd *>(handle);
    if (h->prev.filter.get_frame(h->prev.handle, pic, frame))
        return -1;
    frame_props src = {pic->i_width, pic->i_height, csp_pixel_format(pic->i_csp)};
    // An unchanged frame skips the set-up and reuses the current scaler, or passes through when
    // there is none.
    if (src.width != h->last.width || src.height != h->last.height || src.pix_fmt != h->last.pix_fmt) {
        // A scaler exists only if earlier frames were converted, so the warning marks a change in
        // mid-stream and stays silent for the first set-up.
        if (h->scaler) {
            sws_freeContext(h->scaler);
            h->scaler = nullptr;
            fe_log("resize", ZELK_LOG_WARNING, "stream properties changed at pts %" PRId64 "\n", pic->i_pts);
        }
        h->last = src;
        // The destination never changes after resize_init, so one allocation serves later scalers
        // too.
        if (!h->b_buffer_allocated) {
            if (fe_picture_alloc(&h->buffer, h->dst_csp, h->dst_width, h->dst_height)) {
                fe_picture_clean(&h->buffer);
                return -1;
            }
            h->b_buffer_allocated = 1;
        }
        // The source side comes from the frame just read, the destination side from resize_init.
        // The last three arguments leave the source and destination filters and the extra scaler
        // parameters at their defaults.
        h->scaler = sws_getContext(src.width, src.height, static_cast<AVPixelFormat>(src.pix_fmt), h->dst_width,
                                   h->dst_height, static_cast<AVPixelFormat>(h->dst_pix_fmt), h->scaler_flags,
                                   nullptr, nullptr, nullptr);
        if (!h->scaler) {
            fe_log("resize", ZELK_LOG_ERROR, "swscale init failed\n");
            return -1;
        }
    }
    // No scaler means that the frame already has the destination size and pixel format. The planes
    // stay the predecessor's and only the colour-space label is set.
    if (!h->scaler) {
        pic->i_csp = h->dst_csp;
        return 0;
    }
    // yv12 is read as yuv420p: hand the converter U before V. The destination stays as
    // the converter wrote it.
    const uint8_t *src_planes[4] = {pic->plane[0], pic->plane[1], pic->plane[2], pic->plane[3]};
    // Planes and strides are copied to local arrays so that a swap for the converter does not
    // alter the predecessor's picture.
    int src_strides[4] = {pic->i_stride[0], pic->i_stride[1], pic->i_stride[2], pic->i_stride[3]};
    // FE_CSP_OTHER is kept in the comparison because under that flag the low byte is an FFmpeg
    // format number, which could equal FE_CSP_YV12 by coincidence.
    if ((pic->i_csp & (FE_CSP_MASK | FE_CSP_OTHER)) == FE_CSP_YV12) {
        std::swap(src_planes[1], src_planes[2]);
        std::swap(src_strides[1], src_strides[2]);
    }
    // The whole picture is passed as one slice, starting at row 0 with the source height; the
    // scaler derives the output rows itself.
    sws_scale(h->scaler, src_planes, src_strides, 0, pic->i_height, h->buffer.plane, h->buffer.i_stride);
    // Size, layout and plane pointers are replaced, while other fields such as i_pts keep the
    // predecessor's values.
    pic->i_csp = h->buffer.i_csp;
    pic->i_width = h->buffer.i_width;
    pic->i_height = h->buffer.i_height;
    pic->i_planes = h->buffer.i_planes;
    for (int i = 0; i < 4; i++) {
        pic->plane[i] = h->buffer.plane[i];
        pic->i_stride[i] = h->buffer.i_stride[i];
    }
    return 0;
}

// The frame number is passed on unchanged because this filter maps frames one to one.
int resize_release_frame(void *handle, fe_picture *pic, int frame) {
    resize_hnd *h = static_cast<resize_hnd *>(handle);
    return h->prev.filter.release_frame(h->prev.handle, pic, frame);
}

// Frees the chain below first, then what this step owns. sws_freeContext accepts the null scaler
// of a pure pass-through.
void resize_free(void *handle) {
    resize_hnd *h = static_cast<resize_hnd *>(handle);
    h->prev.filter.free(h->prev.handle);
    sws_freeContext(h->scaler);
    if (h->b_buffer_allocated)
        fe_picture_clean(&h->buffer);
    free(h);
}

// Gives the error messages printable text for an option that option_lookup did not find, since a
// null pointer must not reach "%s".
const char *text_or_unset(const char *text) { return text ? text : "unset"; }

// Destination size and sample aspect ratio from the user's options; 0 or -1.
int user_destination(char **opts, fe_video_info *info, int *dst_csp, int *dst_width, int *dst_height) {
    const char *csp_text = option_lookup("csp", opts);
    if (csp_text) {
        // The table index is itself the colour-space number. The search runs downwards and ends on
        // FE_CSP_NONE when no name matches, which the test below takes as an error.
        int row = FE_CSP_COUNT - 1;
        for (; row > FE_CSP_NONE; row--)
            if (!strcasecmp(csp_text, fe_csp_table[row].name))
                break;
        if (row == FE_CSP_NONE) {
            fe_log("resize", ZELK_LOG_ERROR, "unsupported colorspace `%s'\n", csp_text);
            return -1;
        }
        *dst_csp = row;
    }
    // The multiples belong to the destination colour space, so this must follow the csp option.
    // Without a table row, 1 leaves sizes unrestricted here.
    const fe_csp_entry *row = fe_csp_lookup(*dst_csp);
    const int mod_w = row ? row->i_mod_width : 1, mod_h = row ? row->i_mod_height : 1;
    const uint32_t W = static_cast<uint32_t>(info->i_width), H = static_cast<uint32_t>(info->i_height);
    // A sample aspect ratio with a zero part counts as unknown and is treated as square pixels,
    // which also keeps the divisions below defined.
    uint32_t sw = info->i_sar_width, sh = info->i_sar_height;
    if (!sw || !sh)
        sw = sh = 1;

    const char *sar_text = option_lookup("sar", opts);
    unsigned ow = 1, oh = 1;
    // Both "4:3" and "4/3" are accepted. The first scan of "4/3" reads just one number, so the
    // second scan starts again from the beginning of the text.
    if (sar_text && sscanf(sar_text, "%u:%u", &ow, &oh) != 2 && sscanf(sar_text, "%u/%u", &ow, &oh) != 2) {
        fe_log("resize", ZELK_LOG_ERROR, "invalid sar `%s'\n", sar_text);
        return -1;
    }
    if (!sar_text)
        ow = oh = 1;

    const char *width_text = option_lookup("width", opts);
    const char *height_text = option_lookup("height", opts);
    const char *box = option_lookup("fittobox", opts);
    // Box sizes are display sizes and may be fractional. An absent or malformed number becomes -1
    // and fails the checks of the mode that needs it.
    if (box) {
        double bw = option_get_float(width_text, -1), bh = option_get_float(height_text, -1);
        if (!strcasecmp(box, "both")) {
            if (bw <= 0 || bh <= 0) {
                fe_log("resize", ZELK_LOG_ERROR, "invalid box resolution %sx%s\n", text_or_unset(width_text),
                       text_or_unset(height_text));
                return -1;
            }
        } else if (!strcasecmp(box, "width")) {
            if (bw <= 0) {
                fe_log("resize", ZELK_LOG_ERROR, "invalid box width `%s'\n", text_or_unset(width_text));
                return -1;
            }
            // The free side gets a huge limit, so the minimum taken below is decided by the width;
            // a height option is ignored in this mode.
            bh = 2147483647;
        } else if (!strcasecmp(box, "height")) {
            if (bh <= 0) {
                fe_log("resize", ZELK_LOG_ERROR, "invalid box height `%s'\n", text_or_unset(height_text));
                return -1;
            }
            bw = 2147483647;
        } else {
            fe_log("resize", ZELK_LOG_ERROR, "invalid fittobox mode `%s'\n", box);
            return -1;
        }
        // Turns the box from display size into stored pixels of the output ratio by shrinking one
        // side. With sar 4:3, a box width of 1920 becomes 1440 samples.
        if (ow > oh)
            bw = bw * oh / ow;
        else
            bh = bh * ow / oh;
        // Stretches the source to square pixels, then squeezes it into the output ratio. A 720x576
        // source with sar 16:15 becomes 768x576 when the output pixels are square.
        double dw = W, dh = H;
        if (sw > sh)
            dw = dw * sw / sh;
        else
            dh = dh * sh / sw;
        if (ow > oh)
            dw = dw * oh / ow;
        else
            dh = dh * ow / oh;
        // The smaller factor makes both sides fit. For 768x576 in a 640x480 box both factors are
        // 0.8333, giving 640x480 before rounding to the colour space's multiples.
        double scale = std::min(bw / dw, bh / dh);
        *dst_width = static_cast<int>(round_to_multiple(scale * dw, mod_w, 1));
        *dst_height = static_cast<int>(round_to_multiple(scale * dh, mod_h, 1));
        info->i_sar_width = ow;
        info->i_sar_height = oh;
    } else if (width_text || height_text) {
        // Both sides are required: a missing one reads as -1 and is refused. The numbers are not
        // rounded here; resize_init rejects a size the colour space cannot hold.
        int w = option_get_int(width_text, -1), hgt = option_get_int(height_text, -1);
        if (w < 1 || hgt < 1) {
            fe_log("resize", ZELK_LOG_ERROR, "invalid resolution %sx%s\n", text_or_unset(width_text),
                   text_or_unset(height_text));
            return -1;
        }
        *dst_width = w;
        *dst_height = hgt;
        if (sar_text) {
            info->i_sar_width = ow;
            info->i_sar_height = oh;
        } else {
            // Chooses the ratio that keeps the display shape. From 1920x1080 square to 1280x1080,
            // a:b reduces to 2:3 and the new sar is 3:2, so 1280 samples still show as 1920.
            // Reducing before multiplying keeps the products smaller.
            uint64_t a = static_cast<uint64_t>(w) * H, b = static_cast<uint64_t>(hgt) * W;
            fraction_reduce64(&a, &b);
            uint64_t n = sw * b, d = sh * a;
            fraction_reduce64(&n, &d);
            if (n > UINT32_MAX || d > UINT32_MAX)
                n = d = 0;  // no representable ratio: unknown
            uint32_t n32 = static_cast<uint32_t>(n), d32 = static_cast<uint32_t>(d);
            fraction_reduce(&n32, &d32);
            info->i_sar_width = n32;
            info->i_sar_height = d32;
        }
    } else if (sar_text) {
        // Compares the wanted ratio with the source's and shrinks the side that would look
        // stretched. A square 1920x1080 set to 4:3 becomes 1440 wide; 720x576 at 16:15 set to 1:1
        // keeps its width and becomes 540 high.
        if (static_cast<uint32_t>(sh * ow) > static_cast<uint32_t>(sw * oh))
            *dst_width = static_cast<int>(
                round_to_multiple(static_cast<double>(oh) * W * sw / (static_cast<double>(sh) * ow), mod_w, 0));
        else
            *dst_height = static_cast<int>(
                round_to_multiple(static_cast<double>(ow) * H * sh / (static_cast<double>(sw) * oh), mod_h, 0));
        info->i_sar_width = ow;
        info->i_sar_height = oh;
    }
    return 0;
}

// Names are compared without regard to case, and the matching libswscale flag is returned.
int method_flag(const char *method) {
    static const struct {
        const char *name;
        int flag;
    } methods[] = {{"fastbilinear", SWS_FAST_BILINEAR}, {"bilinear", SWS_BILINEAR}, {"bicubic", SWS_BICUBIC},
                   {"experimental", SWS_X},             {"point", SWS_POINT},       {"area", SWS_AREA},
                   {"bicublin", SWS_BICUBLIN},          {"guass", SWS_GAUSS},       {"sinc", SWS_SINC},
                   {"lanczos", SWS_LANCZOS},            {"spline", SWS_SPLINE}};
    for (const auto &m : methods)
        if (!strcasecmp(method, m.name))
            return m.flag;
    // A name without a table row falls back to bicubic without an error.
    return SWS_BICUBIC;
}

// Works in three modes: no text adapts to the encoder parameters, "normcsp" maps an FFmpeg format
// to a front-end one, and other text holds user options. When the first two have nothing to do, it
// returns success without adding a step to the chain.
int resize_init(void **handle, fe_filter *filter, fe_video_info *info, zelk_params *param, fe_filter_arg arg) {
    const char *text = arg.b_number ? nullptr : arg.text;
    const bool normcsp = text && !strcmp(text, "normcsp");
    if (normcsp) {
        // Without FE_CSP_OTHER the input is already in a front-end colour space.
        if (!(info->i_csp & FE_CSP_OTHER))
            return 0;
    } else if (!text) {
        if (info->i_width == param->i_width && info->i_height == param->i_height && info->i_csp == param->i_csp)
            return 0;
    }
    char **opts = nullptr;
    if (text) {
        // The "normcsp" keyword passes through here too and lands as the first positional value;
        // that branch does not read it.
        opts = options_split(text, resize_names);
        if (!opts)
            return -1;
    }

    int dst_csp, dst_width, dst_height;
    if (!text) {
        dst_csp = param->i_csp;
        dst_width = param->i_width;
        dst_height = param->i_height;
    } else {
        dst_csp = info->i_csp;
        dst_width = info->i_width;
        dst_height = info->i_height;
        if (normcsp) {
            // Masking leaves the bare FFmpeg format number that pixel_format_csp expects.
            dst_csp = pixel_format_csp(info->i_csp & FE_CSP_MASK);
        } else if (user_destination(opts, info, &dst_csp, &dst_width, &dst_height)) {
            string_list_free(opts);
            return -1;
        }
    }
    const char *method = option_lookup("method", opts);
    int flags = method_flag(method ? method : "");
    // The method text belongs to the option list, so it had to be turned into a flag before this
    // release.
    string_list_free(opts);
    // The fast method keeps its speed; the others get full chroma interpolation and accurate
    // rounding, which cost time but improve the result.
    if (flags != SWS_FAST_BILINEAR)
        flags |= SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND;

    const int dst_pix_fmt = csp_pixel_format(dst_csp);
    const int src_pix_fmt = csp_pixel_format(info->i_csp);
    // The negative value is tested first because -1 means that no FFmpeg format exists to ask
    // libswscale about.
    if (src_pix_fmt < 0 || !sws_isSupportedInput(static_cast<AVPixelFormat>(src_pix_fmt))) {
        const char *name = src_pix_fmt < 0 ? nullptr : av_get_pix_fmt_name(static_cast<AVPixelFormat>(src_pix_fmt));
        fe_log("resize", ZELK_LOG_ERROR, "input colorspace %s is not supported\n", name ? name : "none");
        return -1;
    }
    if (dst_pix_fmt < 0 || !sws_isSupportedOutput(static_cast<AVPixelFormat>(dst_pix_fmt))) {
        const char *name = dst_pix_fmt < 0 ? nullptr : av_get_pix_fmt_name(static_cast<AVPixelFormat>(dst_pix_fmt));
        fe_log("resize", ZELK_LOG_ERROR, "output colorspace %s is not supported\n", name ? name : "none");
        return -1;
    }
    // Rows of an interlaced frame alternate between two moments in time, and vertical scaling
    // would blend them. Changing the width alone is allowed.
    if (dst_height != info->i_height && info->b_interlaced) {
        fe_log("resize", ZELK_LOG_ERROR, "swscale is not compatible with interlaced vertical resizing\n");
        return -1;
    }
    const fe_csp_entry *row = fe_csp_lookup(dst_csp);
    // Catches user sizes that were not rounded: with a width multiple of 2, 641 leaves a remainder
    // and is refused. The row test comes first because the remainders read it.
    if (!row || dst_width < 1 || dst_height < 1 || dst_width % row->i_mod_width || dst_height % row->i_mod_height) {
        fe_log("resize", ZELK_LOG_ERROR, "resolution %dx%d is not compliant with colorspace %s\n", dst_width,
               dst_height, row ? row->name : "none");
        return -1;
    }
    if (dst_width != info->i_width || dst_height != info->i_height)
        fe_log("resize", ZELK_LOG_INFO, "resizing to %dx%d\n", dst_width, dst_height);
    if (src_pix_fmt != dst_pix_fmt)
        fe_log("resize", ZELK_LOG_WARNING, "converting from %s to %s\n",
               av_get_pix_fmt_name(static_cast<AVPixelFormat>(src_pix_fmt)),
               av_get_pix_fmt_name(static_cast<AVPixelFormat>(dst_pix_fmt)));

    resize_hnd *h = static_cast<resize_hnd *>(calloc(1, sizeof(resize_hnd)));
    if (!h)
        return -1;
    h->scaler_flags = flags;
    // The flip flag follows the input because the scaler writes rows in the order it reads them; a
    // flag in the requested colour space is dropped.
    h->dst_csp = (dst_csp & ~ZELK_CSP_VFLIP) | (info->i_csp & ZELK_CSP_VFLIP);
    h->dst_width = dst_width;
    h->dst_height = dst_height;
    h->dst_pix_fmt = dst_pix_fmt;
    // Storing the destination as the last seen format lets frames that already match pass without
    // building a scaler.
    h->last = {dst_width, dst_height, dst_pix_fmt};
    filter_push(h, &h->prev, handle, filter, &resize_filter);
    // From here on info describes this filter's output, which is what the next filter in the chain
    // must see.
    info->i_csp = h->dst_csp;
    info->i_width = dst_width;
    info->i_height = dst_height;
    return 0;
}

}  // namespace

int csp_pixel_format(int csp) {
    if (csp & FE_CSP_OTHER)
        return csp & FE_CSP_MASK;
    switch (csp & FE_CSP_MASK) {
    // Both share one FFmpeg format and differ only in the order of the chroma planes, which
    // resize_get_frame corrects by swapping them.
    case FE_CSP_I420:
    case FE_CSP_YV12:
        return AV_PIX_FMT_YUV420P;
    case FE_CSP_NV12:
        return AV_PIX_FMT_NV12;
    case FE_CSP_I422:
        return AV_PIX_FMT_YUV422P;
    case FE_CSP_I444:
        return AV_PIX_FMT_YUV444P;
    case FE_CSP_BGR:
        return AV_PIX_FMT_BGR24;
    case FE_CSP_BGRA:
        return AV_PIX_FMT_BGRA;
    default:
        return -1;
    }
}

int pixel_format_csp(int pix_fmt) {
    switch (pix_fmt) {
    // The result names a conversion target, not an identical layout: both formats are 4:2:0 with
    // interleaved chroma, and the differing chroma order is left to the scaler.
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_NV21:
        return FE_CSP_NV12;
    // Packed and 16-bit variants map to the planar colour space with the same chroma sampling.
    case AV_PIX_FMT_YUYV422:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_UYVY422:
    case AV_PIX_FMT_YUV422P16LE:
    case AV_PIX_FMT_YUV422P16BE:
        return FE_CSP_I422;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUV444P16LE:
    case AV_PIX_FMT_YUV444P16BE:
        return FE_CSP_I444;
    // RGB formats without alpha collapse to one, whatever their component order or bit depth.
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_BGR24:
    case AV_PIX_FMT_RGB48BE:
    case AV_PIX_FMT_RGB48LE:
    case AV_PIX_FMT_RGB565BE:
    case AV_PIX_FMT_RGB565LE:
    case AV_PIX_FMT_RGB555BE:
    case AV_PIX_FMT_RGB555LE:
    case AV_PIX_FMT_BGR565BE:
    case AV_PIX_FMT_BGR565LE:
    case AV_PIX_FMT_BGR555BE:
    case AV_PIX_FMT_BGR555LE:
        return FE_CSP_BGR;
    // The four-component formats keep their alpha channel by mapping to BGRA.
    case AV_PIX_FMT_ARGB:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_ABGR:
    case AV_PIX_FMT_BGRA:
        return FE_CSP_BGRA;
    default:
        return FE_CSP_I420;
    }
}

// The initialiser is positional, so the callbacks must stay in the field order of fe_filter.
fe_filter resize_filter = {"resize",           resize_help, resize_init, resize_get_frame,
                           resize_release_frame, resize_free, nullptr};

}  // namespace zelk
