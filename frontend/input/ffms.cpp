// FFMS2 input: an index of the file, a video source on its first video track and frames by
// number, with per-frame timestamps for variable-rate input.
#include "frontend/input/ffms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <ffms.h>

#include "frontend/log.h"

namespace zelk {

// There is no release operation because ffms_read_frame attaches nothing to the picture that needs
// releasing.
const fe_input ffms_input = {ffms_open_file, ffms_picture_alloc, ffms_read_frame,
                             nullptr,        ffms_picture_clean, ffms_close_file};

namespace {

// The track belongs to the video source, so ffms_close_file destroys only the source.
struct ffms_hnd {
    FFMS_VideoSource *source;
    FFMS_Track *track;
    int shift;  // bits the track's timestamps are shifted right
    int b_vfr;
    int frames;
};

// Sets the terminal's title when standard error is one.
void set_console_title(const char *title) {
    // The escape sequence makes sense only to a terminal; in a redirected log it would be stray
    // bytes.
    if (isatty(fileno(stderr)))
        fprintf(stderr, "\033]0;%s\007", title);
}

// An index of the whole file, or nullptr.
FFMS_Index *make_index(const char *name, FFMS_ErrorInfo *e) {
    FFMS_Indexer *indexer = FFMS_CreateIndexer(name, e);
    if (!indexer)
        return nullptr;
    FFMS_SetProgressCallback(indexer, ffms_index_progress, nullptr);
    // FFMS_DoIndexing2 destroys the indexer whether it succeeds or not, so nothing is left to
    // release here.
    return FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, e);
}

}  // namespace

int ffms_index_progress(int64_t current, int64_t total, void *) {
    // Only positions divisible by 10 are shown, to limit terminal output. Returning 0 tells FFMS2
    // to carry on.
    if (current % 10)
        return 0;
    char buf[200];
    snprintf(buf, sizeof(buf), "ffms [info]: indexing input file [%.1f%%]",
             total ? 100.0 * static_cast<double>(current) / static_cast<double>(total) : 0.0);
    // Skipping 5 characters drops "ffms " from the printed line, while the title keeps the full
    // text. The carriage return lets the next update overwrite this one.
    fprintf(stderr, "%s  \r", buf + 5);
    set_console_title(buf);
    fflush(stderr);
    return 0;
}

// As no planes are to be owned, the colour space must carry FE_CSP_OTHER, for which
// fe_picture_alloc makes no buffers. The count of 4 matches the pointers ffms_read_frame sets.
int ffms_picture_alloc(fe_picture *pic, int csp, int width, int height) {
    if (fe_picture_alloc(pic, csp, width, height))
        return -1;
    pic->i_planes = 4;
    return 0;
}

// The planes are borrowed from FFMS2, so the record is only cleared. fe_picture_clean would hand
// those pointers to mem_free.
int ffms_picture_clean(fe_picture *pic) {
    memset(pic, 0, sizeof(*pic));
    return 0;
}

// Also the exit for failed opens, so the source may still be null.
int ffms_close_file(void *handle) {
    ffms_hnd *h = static_cast<ffms_hnd *>(handle);
    if (!h)
        return 0;
    if (h->source)
        FFMS_DestroyVideoSource(h->source);
    free(h);
    return 0;
}

int ffms_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *opt) {
    *handle = nullptr;
    ffms_hnd *h = static_cast<ffms_hnd *>(calloc(1, sizeof(ffms_hnd)));
    if (!h)
        return -1;
    FFMS_Init(0, 0);
    FFMS_SetLogLevel(FFMS_LOG_QUIET);
    FFMS_ErrorInfo e;
    e.ErrorType = 0;
    e.SubType = 0;
    // With no buffer FFMS2 has nowhere to write its error text; failures are reported through
    // fe_log instead.
    e.Buffer = nullptr;
    e.BufferSize = 0;
    // Frame numbers only increase, so a read from the start can use the linear mode that never
    // rewinds. A non-zero first frame needs real seeking.
    const int seek_mode = opt && opt->i_seek ? FFMS_SEEK_NORMAL : FFMS_SEEK_LINEAR_NO_RW;

    const char *index_name = opt ? opt->psz_index : nullptr;
    FFMS_Index *index = nullptr;
    if (index_name) {
        struct stat index_st, input_st;
        // The index is reused only when strictly newer than the input, compared by seconds and
        // then nanoseconds. An input at 100 s + 5 ns and an index at 100 s + 9 ns qualify; equal
        // times do not. An index that cannot be read leaves the pointer null and is rebuilt below.
        if (!stat(index_name, &index_st) && !stat(name, &input_st) &&
            (input_st.st_mtim.tv_sec < index_st.st_mtim.tv_sec ||
             (input_st.st_mtim.tv_sec == index_st.st_mtim.tv_sec &&
              input_st.st_mtim.tv_nsec < index_st.st_mtim.tv_nsec)))
            index = FFMS_ReadIndex(index_name, &e);
    }
    if (!index) {
        index = make_index(name, &e);
        // Blanks the progress line, so the next message does not start over its remains.
        fprintf(stderr, "%44s\r", "");
        if (!index) {
            fe_log("ffms", ZELK_LOG_ERROR, "could not create index\n");
            ffms_close_file(h);
            return -1;
        }
        // Failing to save the index costs only a new indexing run next time, so the open goes on.
        if (index_name && FFMS_WriteIndex(index_name, index, &e))
            fe_log("ffms", ZELK_LOG_WARNING, "could not write index file\n");
    }
    int track = FFMS_GetFirstTrackOfType(index, FFMS_TYPE_VIDEO, &e);
    if (track < 0) {
        fe_log("ffms", ZELK_LOG_ERROR, "could not find video track\n");
        FFMS_DestroyIndex(index);
        ffms_close_file(h);
        return -1;
    }
    h->source = FFMS_CreateVideoSource(name, track, index, 1, seek_mode, &e);
    // The video source no longer needs the index once created, so it is destroyed here on success
    // and failure alike.
    FFMS_DestroyIndex(index);
    if (!h->source) {
        fe_log("ffms", ZELK_LOG_ERROR, "could not create video source\n");
        ffms_close_file(h);
        return -1;
    }
    h->track = FFMS_GetTrackFromVideo(h->source);

    const FFMS_VideoProperties *props = FFMS_GetVideoProperties(h->source);
    h->frames = props->NumFrames;
    info->i_num_frames = props->NumFrames;
    info->i_sar_height = static_cast<uint32_t>(props->SARDen);
    info->i_sar_width = static_cast<uint32_t>(props->SARNum);
    info->i_fps_den = static_cast<uint32_t>(props->FPSDenominator);
    info->i_fps_num = static_cast<uint32_t>(props->FPSNumerator);
    info->b_thread_safe = 0;
    h->b_vfr = info->b_vfr;

    // Size, pixel format and field order are taken from frame 0, so an input whose first frame
    // cannot be decoded is refused here.
    const FFMS_Frame *frame = FFMS_GetFrame(h->source, 0, &e);
    if (!frame) {
        fe_log("ffms", ZELK_LOG_ERROR, "could not read frame 0\n");
        ffms_close_file(h);
        return -1;
    }
    info->i_width = frame->EncodedWidth;
    info->i_height = frame->EncodedHeight;
    info->i_csp = (frame->EncodedPixelFormat & FE_CSP_MASK) | FE_CSP_OTHER;
    info->b_interlaced = frame->InterlacedFrame;
    info->b_tff = frame->TopFieldFirst;

    if (h->b_vfr) {
        const FFMS_TrackTimeBase *tb = FFMS_GetTimeBase(h->track);
        // FFMS2's timebase converts to milliseconds, so the denominator is multiplied by 1000 to
        // get seconds: 1/90 becomes 1/90000.
        int64_t num = tb->Num, den = tb->Den * 1000;
        while (den > 2147483647 || num > 4294967295LL) {
            h->shift++;
            num >>= 1;
            den >>= 1;
        }
        info->i_timebase_num = static_cast<uint32_t>(num);
        info->i_timebase_den = static_cast<uint32_t>(den);
    }
    *handle = h;
    return 0;
}

int ffms_read_frame(fe_picture *pic, void *handle, int n) {
    ffms_hnd *h = static_cast<ffms_hnd *>(handle);
    // This is the normal end of input, so nothing is logged.
    if (n >= h->frames)
        return -1;
    FFMS_ErrorInfo e;
    e.ErrorType = 0;
    e.SubType = 0;
    e.Buffer = nullptr;
    e.BufferSize = 0;
    const FFMS_Frame *frame = FFMS_GetFrame(h->source, n, &e);
    if (!frame) {
        fe_log("ffms", ZELK_LOG_ERROR, "could not read frame %d \n", n);
        return -1;
    }
    for (int i = 0; i < 4; i++) {
        // FFMS2 hands out const data, while fe_picture holds plain pointers; the memory stays
        // FFMS2's.
        pic->plane[i] = const_cast<uint8_t *>(frame->Data[i]);
        pic->i_stride[i] = frame->Linesize[i];
    }
    if (h->b_vfr) {
        const FFMS_FrameInfo *fi = FFMS_GetFrameInfo(h->track, n);
        // INT64_MIN marks a frame without a timestamp. The read fails, since a variable-rate
        // picture cannot be placed in time without one.
        if (fi->PTS == INT64_MIN) {
            fe_log("ffms", ZELK_LOG_ERROR,
                   "invalid timestamp. Use --force-cfr and specify a framerate with --fps\n");
            return -1;
        }
        pic->i_duration = 0;
        pic->i_pts = fi->PTS >> h->shift;
    }
    return 0;
}

}  // namespace zelk
