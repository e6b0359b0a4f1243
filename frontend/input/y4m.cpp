/*
 * Reads uncompressed pictures from a YUV4MPEG2 stream behind the fe_input interface. Opening
 * parses the stream header line into the caller's video info and hands back a heap-allocated
 * y4m_handle, which carries the file, the header lengths and the plane sizes between calls.
 * Reading uses those sizes either to compute a byte offset and seek, or to read forward through a
 * pipe. A successful open must therefore come before any read, and the close call ends the
 * handle's life.
 */
#include "frontend/input/y4m.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/util.h"
#include "frontend/file.h"
#include "frontend/log.h"

namespace zelk {

namespace {

// Characters of a header line, newline included: writers add tags (colour range, chroma
// siting) past the classic 80, so only absurd lines are refused.
constexpr int MAX_LINE = 1024;
constexpr char STREAM_MAGIC[] = "YUV4MPEG2";
constexpr char FRAME_MAGIC[] = "FRAME";
constexpr int FRAME_MAGIC_LEN = 5;

// Allocated zeroed by the open call. frame_size must stay equal to frame_header_len plus the plane
// sizes, because seeking multiplies it by the frame number.
struct y4m_handle {
    FILE *fh;
    // Index of the frame that starts at the current file position as long as frames are read in
    // sequence.
    int64_t next_frame;
    int32_t seq_header_len;    // stream header line, newline included
    int32_t frame_header_len;  // last frame header line, "FRAME" and newline included
    uint64_t frame_size;       // frame header plus planes
    uint64_t plane_size[3];
    bool seekable;
};

bool starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

// Characters up to and including a newline, at most MAX_LINE; the count read, -1 when the
// input ended first, -2 when no newline came within MAX_LINE. buf holds MAX_LINE + 1 bytes
// and ends NUL-terminated.
int read_line(FILE *fh, char *buf) {
    // The newline can sit at index 1023 at the latest, so the terminator written after it still
    // fits at index 1024.
    for (int i = 0; i < MAX_LINE; i++) {
        int c = getc(fh);
        if (c == EOF)
            return -1;
        buf[i] = static_cast<char>(c);
        if (c == '\n') {
            buf[i + 1] = '\0';
            return i + 1;
        }
    }
    return -2;
}

// Position after the next space before end, or end.
const char *after_space(const char *p, const char *end) {
    while (p < end && *p != ' ')
        p++;
    return p < end ? p + 1 : end;
}

// A "num:den" value with both numbers positive, reduced; false leaves the fields alone.
bool parse_ratio(const char *p, uint32_t *num, uint32_t *den) {
    // "50:2" gives 25:1, while "0:0" is refused and the caller's earlier values stay.
    int n = 0, d = 0;
    if (sscanf(p, "%d:%d", &n, &d) != 2 || n <= 0 || d <= 0)
        return false;
    uint32_t un = static_cast<uint32_t>(n), ud = static_cast<uint32_t>(d);
    fraction_reduce(&un, &ud);
    *num = un;
    *den = ud;
    return true;
}

void fail_csp(const char *value, const char *end) {
    // after_space steps past the separating blank, so the length is one too long unless the value
    // is last. For "420p10 W720" it starts at 7 and is trimmed to 6.
    int len = static_cast<int>(after_space(value, end) - value);
    while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\n'))
        len--;
    fe_log("y4m", ZELK_LOG_ERROR, "unsupported colorspace `%.*s'\n", len, value);
}

// Parses the tags of the stream header line; false for a stream the reader cannot take.
bool parse_header(const char *line, int len, fe_video_info *info) {
    const char *end = line + len - 1;  // the newline
    // sizeof counts the terminating NUL, so this skips the 9 letters of the signature and the
    // separator checked by the caller. For a line with the signature alone, p starts beyond end
    // and the loop does not run.
    const char *p = line + sizeof(STREAM_MAGIC);
    int csp = FE_CSP_NONE, alt_csp = FE_CSP_NONE;
    bool have_csp = false;
    const char *alt_text = nullptr;  // value of the last "XYSCSS=" token
    while (p < end) {
        char tag = *p;
        if (tag == ' ') {
            p++;
            continue;
        }
        const char *value = p + 1;
        switch (tag) {
        case 'W':
        case 'H': {
            char *num_end;
            long v = strtol(value, &num_end, 10);
            // num_end equals value when there are no digits at all. The range test has to come
            // before the cast to 32 bits.
            if (num_end == value || v <= 0 || v > INT32_MAX) {
                fe_log("y4m", ZELK_LOG_ERROR, "invalid %s in stream header\n", tag == 'W' ? "width" : "height");
                return false;
            }
            if (tag == 'W')
                info->i_width = static_cast<int32_t>(v);
            else
                info->i_height = static_cast<int32_t>(v);
            // Steps over the separator: in "W720 H576" num_end is at the blank and p lands on 'H'.
            // After the last tag p passes end, which the loop condition allows for.
            p = num_end + 1;
            break;
        }
        case 'C':
            csp = y4m_csp_from_text(value);
            if (csp == FE_CSP_NONE) {
                fail_csp(value, end);
                return false;
            }
            have_csp = true;
            p = after_space(value, end);
            break;
        case 'I':
            // 'm' marks the stream interlaced without touching the field order; other letters,
            // such as 'p', change nothing.
            if (*value == 'm') {
                info->b_interlaced = 1;
            } else if (*value == 't') {
                info->b_interlaced = 1;
                info->b_tff = 1;
            } else if (*value == 'b') {
                info->b_interlaced = 1;
                info->b_tff = 0;
            }
            p = value + 2;
            break;
        case 'F':
            // The result is ignored on purpose of the format: an unusable rate such as "0:0"
            // leaves the values info already had, and the stream is still accepted.
            parse_ratio(value, &info->i_fps_num, &info->i_fps_den);
            p = after_space(value, end);
            break;
        case 'A':
            parse_ratio(value, &info->i_sar_width, &info->i_sar_height);
            p = after_space(value, end);
            break;
        case 'X':
            // An unsupported layout is not refused yet, since a 'C' tag later in the line may
            // still override it.
            if (starts_with(value, "YSCSS=")) {
                alt_text = value + 6;
                alt_csp = y4m_csp_from_text(alt_text);
            }
            p = after_space(value, end);
            break;
        default:
            // An unknown tag and its value are skipped as a whole.
            p = after_space(value, end);
            break;
        }
    }
    // A 'C' tag wins over "XYSCSS=" wherever the two stand in the line. With neither present the
    // stream is taken as 4:2:0.
    if (have_csp) {
        info->i_csp = csp;
    } else if (alt_text) {
        if (alt_csp == FE_CSP_NONE) {
            fail_csp(alt_text, end);
            return false;
        }
        info->i_csp = alt_csp;
    } else {
        info->i_csp = FE_CSP_I420;
    }
    if (info->i_width <= 0 || info->i_height <= 0) {
        fe_log("y4m", ZELK_LOG_ERROR, "stream header gives no picture size\n");
        return false;
    }
    return true;
}

}  // namespace

const fe_input y4m_input = {y4m_open_file, fe_picture_alloc, y4m_read_frame,
                            nullptr,       fe_picture_clean, y4m_close_file};

int y4m_csp_from_text(const char *text) {
    // The whole value, up to a blank, newline or the end, must be an 8-bit layout we read;
    // bit-depth and other suffixes ("420p10", "422p12", "444alpha") are refused.
    static const struct {
        const char *name;
        int csp;
    } known[] = {
        {"420", FE_CSP_I420},     {"420jpeg", FE_CSP_I420}, {"420mpeg2", FE_CSP_I420},
        {"420paldv", FE_CSP_I420}, {"422", FE_CSP_I422},    {"444", FE_CSP_I444},
    };
    size_t len = strcspn(text, " \n");
    // Comparing lengths first makes the match exact: "420JPEG" has length 7 and matches "420jpeg",
    // but "420p10" has length 6 and cannot match "420" by its prefix.
    for (const auto &k : known)
        if (strlen(k.name) == len && !strncasecmp(text, k.name, len))
            return k.csp;
    return FE_CSP_NONE;
}

int y4m_open_file(const char *name, void **handle, fe_video_info *info, const fe_input_options *) {
    y4m_handle *h = static_cast<y4m_handle *>(calloc(1, sizeof(y4m_handle)));
    if (!h)
        return -1;
    h->next_frame = 0;
    info->b_vfr = 0;

    h->fh = (name[0] == '-' && name[1] == '\0') ? stdin : fopen(name, "rb");
    if (!h->fh) {
        fe_log("y4m", ZELK_LOG_ERROR, "can't open `%s': %s\n", name, strerror(errno));
        free(h);
        return -1;
    }
    // A first guess of 6 bytes for a bare "FRAME" line; y4m_read_frame_data corrects it from each
    // header it reads.
    h->frame_header_len = FRAME_MAGIC_LEN + 1;

    char line[MAX_LINE + 1];
    int len = read_line(h->fh, line);
    if (len == -1)
        fe_log("y4m", ZELK_LOG_ERROR, "stream header is missing or incomplete\n");
    else if (len == -2)
        fe_log("y4m", ZELK_LOG_ERROR, "stream header is longer than %d characters\n", MAX_LINE);
    else if (!starts_with(line, STREAM_MAGIC) || (line[9] != ' ' && line[9] != '\n'))
        fe_log("y4m", ZELK_LOG_ERROR, "not a YUV4MPEG2 stream (no YUV4MPEG2 signature)\n");
    // A negative len must be tested first, because line is then not terminated and may not be
    // filled. Once the 9-letter signature matches, index 9 is inside the string.
    if (len < 0 || !starts_with(line, STREAM_MAGIC) || (line[9] != ' ' && line[9] != '\n') ||
        !parse_header(line, len, info)) {
        y4m_close_file(h);
        return -1;
    }
    h->seq_header_len = len;

    info->b_thread_safe = 1;
    info->i_num_frames = 0;
    const fe_csp_entry *row = fe_csp_lookup(info->i_csp);
    // The distance from one frame to the next. For 352x288 in 4:2:0 that is 6 + 101376 + 2 * 25344
    // = 152070 bytes.
    h->frame_size = static_cast<uint64_t>(h->frame_header_len);
    for (int i = 0; i < row->i_planes && i < 3; i++) {
        h->plane_size[i] = fe_csp_plane_size(info->i_csp, info->i_width, info->i_height, i);
        h->frame_size += h->plane_size[i];
    }

    h->seekable = fe_is_regular_file(h->fh) != 0;
    if (h->seekable) {
        off_t pos = ftello(h->fh);
        if (pos >= 0 && !fseeko(h->fh, 0, SEEK_END)) {
            off_t size = ftello(h->fh);
            // The first read continues from here, so the position just after the stream header has
            // to be restored.
            fseeko(h->fh, pos, SEEK_SET);
            if (size > h->seq_header_len) {
                // The division drops a partial frame at the end. The count assumes bare frame
                // headers, so longer ones make it an estimate.
                uint64_t frames = static_cast<uint64_t>(size - h->seq_header_len) / h->frame_size;
                info->i_num_frames = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
            }
        }
    }
    *handle = h;
    return 0;
}

// Works at the current file position and leaves next_frame to the caller. A read that ends early
// returns -1 without a message, which is also how the normal end of input appears.
int y4m_read_frame_data(fe_picture *pic, void *handle) {
    y4m_handle *h = static_cast<y4m_handle *>(handle);
    // The sixth byte stays zero so that the message below can print magic as a string.
    char magic[FRAME_MAGIC_LEN + 1] = {};
    if (fread(magic, 1, FRAME_MAGIC_LEN, h->fh) != FRAME_MAGIC_LEN)
        return -1;
    if (memcmp(magic, FRAME_MAGIC, FRAME_MAGIC_LEN)) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(magic);
        // The first byte goes lowest, so input starting with "FRAM" would print as 4d415246.
        uint32_t word = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        fe_log("y4m", ZELK_LOG_ERROR, "bad header magic (%x <=> %s)\n", word, magic);
        return -1;
    }
    char line[MAX_LINE + 1];
    int len = read_line(h->fh, line);
    if (len < 0) {
        fe_log("y4m", ZELK_LOG_ERROR, "bad frame header!\n");
        return -1;
    }
    int header_len = FRAME_MAGIC_LEN + len;
    // Swaps the old header length for the new one. Going from 10 to 6 adds -4 as an unsigned
    // number, and the wraparound makes that a subtraction of 4.
    h->frame_size += static_cast<uint64_t>(static_cast<int64_t>(header_len) - h->frame_header_len);
    h->frame_header_len = header_len;

    for (int i = 0; i < pic->i_planes && i < 3; i++) {
        size_t size = static_cast<size_t>(h->plane_size[i]);
        if (!size)
            continue;
        // A picture smaller than the stream's frames cannot take them.
        if (!pic->plane[i] || fe_csp_plane_size(pic->i_csp, pic->i_width, pic->i_height, i) < size)
            return -1;
        // Each plane is read as one block, with no row stride applied.
        if (fread(pic->plane[i], 1, size, h->fh) != size)
            return -1;
    }
    return 0;
}

int y4m_read_frame(fe_picture *pic, void *handle, int frame) {
    y4m_handle *h = static_cast<y4m_handle *>(handle);
    if (frame < 0)
        return -1;
    if (frame > h->next_frame) {
        if (h->seekable) {
            // Every frame is taken to have the last frame header's length.
            uint64_t n = static_cast<uint64_t>(frame);
            // Keeps the offset within INT64_MAX. n is at least 1 here, as frame is greater than a
            // non-negative next_frame, so the division is valid. With 152070-byte frames and a
            // 60-byte stream header, frame 3 starts at 456270.
            if (h->frame_size > (static_cast<uint64_t>(INT64_MAX) - h->seq_header_len) / n)
                return -1;
            if (fseeko(h->fh, static_cast<off_t>(n * h->frame_size + h->seq_header_len), SEEK_SET))
                return -1;
        } else {
            // Skipped frames are read into pic and overwritten by the next one. Counting them
            // singly keeps next_frame right if the input ends midway.
            while (h->next_frame < frame) {
                if (y4m_read_frame_data(pic, h))
                    return -1;
                h->next_frame++;
            }
        }
    }
    if (y4m_read_frame_data(pic, h))
        return -1;
    h->next_frame = static_cast<int64_t>(frame) + 1;
    return 0;
}

int y4m_close_file(void *handle) {
    y4m_handle *h = static_cast<y4m_handle *>(handle);
    if (!h)
        return 0;
    if (h->fh)
        fclose(h->fh);
    free(h);
    return 0;
}

}  // namespace zelk
