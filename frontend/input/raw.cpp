/*
 * Reads uncompressed frames stored back to back, so a frame number becomes a byte offset by one
 * multiplication. Opening settles the size and colour space, adds up the bytes of a frame and, for
 * a regular file, counts the frames. Reading seeks ahead in a regular file, while in a pipe it
 * reads and discards frames until the wanted one is next. The handle keeps the stream position
 * between calls, so reads on one handle must not overlap.
 */
#include "frontend/input/raw.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "frontend/file.h"
#include "frontend/log.h"

namespace zelk {

namespace {

// Allocated zeroed: frame_size starts its sum at 0, and planes the format lacks keep size 0, which
// read_planes skips.
struct raw_handle {
    FILE *fh;
    int64_t next_frame;
    uint64_t plane_size[4];
    uint64_t frame_size;
    bool seekable;
};

void log_error(const char *fmt, const char *arg) { fe_log("raw", ZELK_LOG_ERROR, fmt, arg); }

// "<w>x<h>" at text; true when both numbers are read.
bool parse_resolution(const char *text, unsigned *w, unsigned *h) { return sscanf(text, "%ux%u", w, h) == 2; }

// Reads the picture's planes; false on a short read, or when a plane of the picture is
// too small for the stream's.
bool read_planes(raw_handle *h, fe_picture *pic) {
    for (int i = 0; i < pic->i_planes && i < 4; i++) {
        size_t size = static_cast<size_t>(h->plane_size[i]);
        if (!size)
            continue;
        // The caller's picture may have another size or format than the stream, so its capacity is
        // checked before fread writes into it.
        if (!pic->plane[i] || fe_csp_plane_size(pic->i_csp, pic->i_width, pic->i_height, i) < size)
            return false;
        if (fread(pic->plane[i], 1, size, h->fh) != size)
            return false;
    }
    return true;
}

}  // namespace

const fe_input raw_input = {raw_input_open_file, fe_picture_alloc, raw_input_read_frame,
                            nullptr,             fe_picture_clean, raw_input_close_file};

int raw_input_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt) {
    raw_handle *h = static_cast<raw_handle *>(calloc(1, sizeof(raw_handle)));
    if (!h)
        return -1;

    unsigned w = static_cast<unsigned>(info->i_width), hgt = static_cast<unsigned>(info->i_height);
    // The name is searched only when no option is given. In "clip2_640x360.yuv" the 2 fails
    // because '_' follows it, then "640x360" matches. Without the break, "40x360" one digit later
    // would overwrite the width.
    if (opt && opt->psz_resolution) {
        parse_resolution(opt->psz_resolution, &w, &hgt);
    } else {
        // The first digit position where both numbers parse.
        for (const char *p = name; *p; p++)
            if (isdigit(static_cast<unsigned char>(*p)) && parse_resolution(p, &w, &hgt))
                break;
    }
    if (!w || !hgt) {
        fe_log("raw", ZELK_LOG_ERROR, "raw input requires a resolution.\n");
        free(h);
        return -1;
    }
    // The video information holds signed 32-bit sizes; a larger value would turn negative in the
    // casts below.
    if (w > INT32_MAX || hgt > INT32_MAX) {
        fe_log("raw", ZELK_LOG_ERROR, "resolution %ux%u is too large\n", w, hgt);
        free(h);
        return -1;
    }
    info->i_width = static_cast<int32_t>(w);
    info->i_height = static_cast<int32_t>(hgt);

    if (opt && opt->psz_colorspace) {
        info->i_csp = FE_CSP_NONE;
        // Names match without regard to case. The loop stops above FE_CSP_NONE, so that value
        // remains as the mark for "not found".
        for (int csp = FE_CSP_COUNT - 1; csp > FE_CSP_NONE; csp--) {
            if (!strcasecmp(opt->psz_colorspace, fe_csp_table[csp].name)) {
                info->i_csp = csp;
                break;
            }
        }
        if (info->i_csp == FE_CSP_NONE) {
            log_error("unsupported colorspace `%s'\n", opt->psz_colorspace);
            free(h);
            return -1;
        }
    } else {
        info->i_csp = FE_CSP_I420;
    }
    info->b_vfr = 0;
    h->next_frame = 0;

    h->fh = (name[0] == '-' && name[1] == '\0') ? stdin : fopen(name, "rb");
    if (!h->fh) {
        free(h);
        return -1;
    }

    info->b_thread_safe = 1;
    info->i_num_frames = 0;
    const fe_csp_entry *row = fe_csp_lookup(info->i_csp);
    // With 8-bit samples, 640x360 i420 gives 230400 + 57600 + 57600 = 345600 bytes a frame.
    for (int i = 0; i < row->i_planes; i++) {
        h->plane_size[i] = fe_csp_plane_size(info->i_csp, info->i_width, info->i_height, i);
        h->frame_size += h->plane_size[i];
    }

    h->seekable = fe_is_regular_file(h->fh) != 0;
    // The size is found by seeking to the end; the seek back puts the stream at frame 0 again, as
    // next_frame says. For a pipe the count stays 0, meaning unknown.
    if (h->seekable && !fseeko(h->fh, 0, SEEK_END)) {
        off_t size = ftello(h->fh);
        fseeko(h->fh, 0, SEEK_SET);
        if (size > 0) {
            // A partial frame at the end is not counted: 1000000 bytes at 345600 a frame give 2.
            uint64_t frames = static_cast<uint64_t>(size) / h->frame_size;
            info->i_num_frames = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
        }
    }
    *handle = h;
    return 0;
}

int raw_input_read_frame(fe_picture *pic, void *handle, int frame) {
    raw_handle *h = static_cast<raw_handle *>(handle);
    if (frame < 0)
        return -1;
    if (frame > h->next_frame) {
        // frame is above next_frame, which is at least 0, so the division by frame below can't be
        // by zero.
        if (h->seekable) {
            // The offset must fit the stream's position type.
            if (h->frame_size > static_cast<uint64_t>(INT64_MAX) / static_cast<uint64_t>(frame))
                return -1;
            if (fseeko(h->fh, static_cast<off_t>(static_cast<uint64_t>(frame) * h->frame_size), SEEK_SET))
                return -1;
        } else {
            // Skipped frames go into pic and are overwritten by the wanted one. Counting each
            // whole frame keeps next_frame right if a later one comes up short.
            while (h->next_frame < frame) {
                if (!read_planes(h, pic))
                    return -1;
                h->next_frame++;
            }
        }
    }
    if (!read_planes(h, pic))
        return -1;
    // Widened before adding, since frame may be the largest int.
    h->next_frame = static_cast<int64_t>(frame) + 1;
    return 0;
}

int raw_input_close_file(void *handle) {
    raw_handle *h = static_cast<raw_handle *>(handle);
    if (!h)
        return 0;
    if (h->fh)
        fclose(h->fh);
    free(h);
    return 0;
}

}  // namespace zelk
