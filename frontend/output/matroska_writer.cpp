/*
 * Assembles a Matroska stream in memory and passes it to a stdio stream in large pieces. Nested
 * elements are contexts that collect bytes until they are closed; closing puts the ID and final
 * size into the parent, then the bytes, and flushing the root writes to the file. A picture goes
 * through ebml_start_frame, ebml_add_frame_data and ebml_set_frame_flags, stays pending, and
 * becomes a SimpleBlock when the next one starts or the writer closes. The header has to be
 * written before a frame is flushed, because both reach the file through the same root.
 */
#include "frontend/output/matroska_writer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "frontend/file.h"

namespace zelk {

namespace {

// The IDs keep their EBML length marker, so the leading byte tells how many bytes are stored:
// 0x1A45DFA3 takes four, 0xAE takes one. ebml_write_id relies on this and adds no marker.
enum : uint32_t {
    ID_EBML = 0x1A45DFA3,
    ID_EBML_VERSION = 0x4286,
    ID_EBML_READ_VERSION = 0x42F7,
    ID_EBML_MAX_ID_LENGTH = 0x42F2,
    ID_EBML_MAX_SIZE_LENGTH = 0x42F3,
    ID_DOCTYPE = 0x4282,
    ID_DOCTYPE_VERSION = 0x4287,
    ID_DOCTYPE_READ_VERSION = 0x4285,
    ID_SEGMENT = 0x18538067,
    ID_INFO = 0x1549A966,
    ID_MUXING_APP = 0x4D80,
    ID_WRITING_APP = 0x5741,
    ID_TIMECODE_SCALE = 0x2AD7B1,
    ID_DURATION = 0x4489,
    ID_TRACKS = 0x1654AE6B,
    ID_TRACK_ENTRY = 0xAE,
    ID_TRACK_NUMBER = 0xD7,
    ID_TRACK_UID = 0x73C5,
    ID_TRACK_TYPE = 0x83,
    ID_FLAG_LACING = 0x9C,
    ID_CODEC_ID = 0x86,
    ID_CODEC_PRIVATE = 0x63A2,
    ID_DEFAULT_DURATION = 0x23E383,
    ID_VIDEO = 0xE0,
    ID_PIXEL_WIDTH = 0xB0,
    ID_PIXEL_HEIGHT = 0xBA,
    ID_DISPLAY_UNIT = 0x54B2,
    ID_DISPLAY_WIDTH = 0x54B0,
    ID_DISPLAY_HEIGHT = 0x54BA,
    ID_CLUSTER = 0x1F43B675,
    ID_TIMECODE = 0xE7,
    ID_SIMPLE_BLOCK = 0xA3,
};

// In bytes, tested after a block has been added, so a cluster can exceed it by up to one block.
const uint32_t CLUSTER_MAX = 1048576;

// A context without a predecessor is taken to be the head, so c must really be on the list that
// head belongs to.
void list_remove(ebml_context **head, ebml_context *c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        *head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = c->prev = nullptr;
}

void list_push(ebml_context **head, ebml_context *c) {
    c->prev = nullptr;
    c->next = *head;
    if (*head)
        (*head)->prev = c;
    *head = c;
}

// Follows only the next links and ignores parents, so nested contexts can be freed in whatever
// order they were opened.
void free_list(ebml_context *c) {
    while (c) {
        ebml_context *next = c->next;
        free(c->data);
        free(c);
        c = next;
    }
}

// Stores a complete element: ID, size, payload. A failure can leave the first parts behind in c,
// so callers give up on the whole context.
int write_binary(ebml_context *c, uint32_t id, const void *data, uint32_t size) {
    if (ebml_write_id(c, id) || ebml_write_size(c, size))
        return -1;
    return ebml_context_append(c, data, size);
}

// EBML floats are big-endian, so the bits are shifted out from the top whatever the host order:
// 1.0f becomes 3F 80 00 00.
int write_float_value(ebml_context *c, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    const uint8_t b[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    return ebml_context_append(c, b, 4);
}

// The Duration offset holds only when the file is ours from its first byte and a write
// lands where we seek: not for a stream opened for appending, or one that had bytes before.
bool can_patch(FILE *fp, uint64_t written) {
    if (fe_is_regular_file(fp) == 0)
        return false;
    // With O_APPEND every write goes to the end of the file, so seeking back to the Duration would
    // have no effect on where the bytes land.
    int flags = fcntl(fileno(fp), F_GETFL);
    if (flags != -1 && (flags & O_APPEND))
        return false;
    // If the stream began at offset 100, the position is written + 100 and duration_ptr would
    // point into someone else's bytes.
    off_t pos = ftello(fp);
    return pos < 0 || static_cast<uint64_t>(pos) == written;
}

}  // namespace

ebml_context *ebml_context_create(ebml_writer *w, ebml_context *parent, uint32_t id) {
    // A recycled context keeps its data buffer and d_max, which saves reallocating for each
    // cluster; only the fill level is reset.
    ebml_context *c = w->freelist;
    if (c) {
        list_remove(&w->freelist, c);
        c->d_cur = 0;
    } else {
        c = static_cast<ebml_context *>(calloc(1, sizeof(ebml_context)));
        if (!c)
            return nullptr;
    }
    c->parent = parent;
    c->owner = w;
    c->id = id;
    list_push(&w->actlist, c);
    return c;
}

// Grows the buffer by doubling. On failure the old buffer, d_cur and d_max are unchanged, so the
// context can still be closed or freed.
int ebml_context_append(ebml_context *c, const void *data, uint32_t size) {
    if (!size)
        return 0;
    // Keeps d_cur + size within 32 bits; a wrapped sum would pass the capacity test and let memcpy
    // run past the buffer.
    if (size > UINT32_MAX - c->d_cur)
        return -1;
    uint32_t need = c->d_cur + size;
    if (c->d_max < need) {
        // The capacity is computed in 64 bits so that doubling cannot wrap. With d_max 16 and need
        // 100 it goes 32, 64, 128; the clamp below still covers need, which is itself a 32-bit
        // value.
        uint64_t cap = c->d_max ? 2ull * c->d_max : 16;
        while (cap < need)
            cap *= 2;
        if (cap > UINT32_MAX)
            cap = UINT32_MAX;
        uint8_t *p = static_cast<uint8_t *>(realloc(c->data, static_cast<size_t>(cap)));
        if (!p)
            return -1;
        c->data = p;
        c->d_max = static_cast<uint32_t>(cap);
    }
    memcpy(c->data + c->d_cur, data, size);
    c->d_cur = need;
    return 0;
}

// Drops the leading zero bytes: 0x4286 is stored as 42 86.
int ebml_write_id(ebml_context *c, uint32_t id) {
    uint8_t b[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                    static_cast<uint8_t>(id)};
    if (id >= 0x1000000)
        return ebml_context_append(c, b, 4);
    if (id & 0xff0000)
        return ebml_context_append(c, b + 1, 3);
    if (id & 0xff00)
        return ebml_context_append(c, b + 2, 2);
    return ebml_context_append(c, b + 3, 1);
}

// Picks the shortest EBML size form; the position of the first set bit gives the length. Each
// limit is one below the largest value of its form, because all value bits set means an unknown
// size: 126 is FE, while 127 needs two bytes, 40 7F. A size of 300 (0x12C) becomes 41 2C.
int ebml_write_size(ebml_context *c, uint32_t size) {
    uint8_t b[5];
    if (size < 0x7f) {
        b[0] = static_cast<uint8_t>(0x80 | size);
        return ebml_context_append(c, b, 1);
    }
    if (size < 0x3fff) {
        b[0] = static_cast<uint8_t>(0x40 | (size >> 8));
        b[1] = static_cast<uint8_t>(size);
        return ebml_context_append(c, b, 2);
    }
    if (size < 0x1fffff) {
        b[0] = static_cast<uint8_t>(0x20 | (size >> 16));
        b[1] = static_cast<uint8_t>(size >> 8);
        b[2] = static_cast<uint8_t>(size);
        return ebml_context_append(c, b, 3);
    }
    if (size < 0x0fffffff) {
        b[0] = static_cast<uint8_t>(0x10 | (size >> 24));
        b[1] = static_cast<uint8_t>(size >> 16);
        b[2] = static_cast<uint8_t>(size >> 8);
        b[3] = static_cast<uint8_t>(size);
        return ebml_context_append(c, b, 4);
    }
    // The five-byte form has 35 value bits, so the remaining 32-bit sizes all fit.
    b[0] = 0x08;
    b[1] = static_cast<uint8_t>(size >> 24);
    b[2] = static_cast<uint8_t>(size >> 16);
    b[3] = static_cast<uint8_t>(size >> 8);
    b[4] = static_cast<uint8_t>(size);
    return ebml_context_append(c, b, 5);
}

// Stores the value big-endian without leading zero bytes: 1000000 is 0F 42 40. A negative argument
// is written as its 64-bit two's complement pattern, eight bytes long.
int ebml_write_uint(ebml_context *c, uint32_t id, int64_t ui) {
    uint64_t v = static_cast<uint64_t>(ui);
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    int skip = 0;
    // Stopping at 7 keeps one byte for the value 0.
    while (skip < 7 && !b[skip])
        skip++;
    return write_binary(c, id, b + skip, static_cast<uint32_t>(8 - skip));
}

// The element's size delimits the string, so the terminating zero is not stored.
int ebml_write_string(ebml_context *c, uint32_t id, const char *str) {
    size_t n = strlen(str);
    if (n > UINT32_MAX)
        return -1;
    return write_binary(c, id, str, static_cast<uint32_t>(n));
}

// Moves the bytes one level up: into the parent's buffer, or into the file for a context without
// one. The buffer is emptied only after success.
int ebml_context_flush(ebml_context *c) {
    if (!c->d_cur)
        return 0;
    if (c->parent) {
        if (ebml_context_append(c->parent, c->data, c->d_cur))
            return -1;
    } else {
        ebml_writer *w = c->owner;
        if (fwrite(c->data, 1, c->d_cur, w->fp) != c->d_cur)
            return -1;
        // can_patch compares this count with the stream position to learn whether the file began
        // with our first byte.
        w->written += c->d_cur;
    }
    c->d_cur = 0;
    return 0;
}

// Ends an element once its size is final, then recycles the context. On failure the context stays
// on the active list, where ebml_destroy_contexts finds it.
int ebml_context_close(ebml_context *c, uint32_t *off) {
    // A context with ID 0 gets no header; its bytes simply join the parent's. One with an ID must
    // have a parent to hold that header.
    if (c->id) {
        if (!c->parent || ebml_write_id(c->parent, c->id) || ebml_write_size(c->parent, c->d_cur))
            return -1;
    }
    // Has to run after the header is in the parent and before the flush: at that moment the
    // parent's fill level is where this payload will start, which turns an offset in c into one in
    // the parent.
    if (off && c->parent)
        *off += c->parent->d_cur;
    if (ebml_context_flush(c))
        return -1;
    ebml_writer *w = c->owner;
    list_remove(&w->actlist, c);
    list_push(&w->freelist, c);
    return 0;
}

// The root, cluster and frame contexts are themselves on these two lists, so their pointers are
// cleared rather than freed again.
void ebml_destroy_contexts(ebml_writer *w) {
    free_list(w->actlist);
    free_list(w->freelist);
    w->actlist = w->freelist = nullptr;
    w->root = w->cluster = w->frame = nullptr;
}

ebml_writer *ebml_writer_create(const char *name) {
    ebml_writer *w = static_cast<ebml_writer *>(calloc(1, sizeof(ebml_writer)));
    if (!w)
        return nullptr;
    // The root is allocated before the file is opened, so running out of memory here does not
    // create or truncate a file.
    w->root = ebml_context_create(w, nullptr, 0);
    if (!w->root) {
        free(w);
        return nullptr;
    }
    w->fp = strcmp(name, "-") ? fopen(name, "wb") : stdout;
    if (!w->fp) {
        ebml_destroy_contexts(w);
        free(w);
        return nullptr;
    }
    // A nonzero default matters because ebml_flush_frame divides by the timescale;
    // ebml_write_header replaces it.
    w->timescale = 1000000;
    return w;
}

// Builds the whole header in the root and writes it with one flush. It is accepted once per
// writer, and the timescale must be positive since it is used as a divisor.
int ebml_write_header(ebml_writer *w, const char *writing_app, const char *codec_id, const void *codec_private,
                      unsigned codec_private_size, int64_t default_frame_duration, int64_t timescale,
                      unsigned width, unsigned height, unsigned d_width, unsigned d_height, unsigned display_unit) {
    if (w->wrote_header || !writing_app || !codec_id || timescale <= 0 || (codec_private_size && !codec_private))
        return -1;
    w->def_duration = default_frame_duration;
    w->timescale = timescale;

    ebml_context *root = w->root;
    // Remembered so that a failure can cut the root back to this length.
    const uint32_t root_used = root->d_cur;
    ebml_context *c = nullptr, *ti = nullptr, *v = nullptr;
    uint32_t duration_ptr = 0;
    static const uint8_t segment_size = 0xff;
    static const uint8_t zero[4] = {0, 0, 0, 0};

    int err = 0;
    if (!(c = ebml_context_create(w, root, ID_EBML)))
        goto fail;
    // Results are OR-ed together, so one test after a batch of writes catches a failure in any of
    // them.
    err |= ebml_write_uint(c, ID_EBML_VERSION, 1);
    err |= ebml_write_uint(c, ID_EBML_READ_VERSION, 1);
    err |= ebml_write_uint(c, ID_EBML_MAX_ID_LENGTH, 4);
    err |= ebml_write_uint(c, ID_EBML_MAX_SIZE_LENGTH, 8);
    err |= ebml_write_string(c, ID_DOCTYPE, "matroska");
    err |= ebml_write_uint(c, ID_DOCTYPE_VERSION, 2);
    err |= ebml_write_uint(c, ID_DOCTYPE_READ_VERSION, 2);
    if (err || ebml_context_close(c, nullptr))
        goto fail;

    // The Segment's size is unknown: its ID and the size byte 0xFF, nothing to close.
    if (!(c = ebml_context_create(w, root, 0)))
        goto fail;
    // These bytes go straight to the root; c stays empty, and closing it adds nothing.
    err |= ebml_write_id(root, ID_SEGMENT);
    err |= ebml_context_append(root, &segment_size, 1);
    if (err || ebml_context_close(c, nullptr))
        goto fail;

    if (!(c = ebml_context_create(w, root, ID_INFO)))
        goto fail;
    err |= ebml_write_string(c, ID_MUXING_APP, "Orvik Matroska Writer b0");
    err |= ebml_write_string(c, ID_WRITING_APP, writing_app);
    err |= ebml_write_uint(c, ID_TIMECODE_SCALE, w->timescale);
    // The Duration is written by hand as a four-byte zero, so that the real float can later
    // replace it without changing a size.
    err |= ebml_write_id(c, ID_DURATION);
    err |= ebml_write_size(c, 4);
    err |= ebml_context_append(c, zero, 4);
    // Nothing has reached the file yet: the offset inside the root is the file offset.
    duration_ptr = c->d_cur - 4;
    // The EBML element takes 40 bytes and the Segment start 5; a short Info has a 5-byte header,
    // so its payload starts at 50, which is added to duration_ptr.
    if (err || ebml_context_close(c, &duration_ptr))
        goto fail;

    if (!(c = ebml_context_create(w, root, ID_TRACKS)))
        goto fail;
    if (!(ti = ebml_context_create(w, c, ID_TRACK_ENTRY)))
        goto fail;
    err |= ebml_write_uint(ti, ID_TRACK_NUMBER, 1);
    err |= ebml_write_uint(ti, ID_TRACK_UID, 1);
    err |= ebml_write_uint(ti, ID_TRACK_TYPE, 1);
    err |= ebml_write_uint(ti, ID_FLAG_LACING, 0);
    err |= ebml_write_string(ti, ID_CODEC_ID, codec_id);
    if (codec_private_size)
        err |= write_binary(ti, ID_CODEC_PRIVATE, codec_private, codec_private_size);
    // A default duration of 0 means a variable rate, and the element is left out.
    if (default_frame_duration)
        err |= ebml_write_uint(ti, ID_DEFAULT_DURATION, default_frame_duration);
    if (err || !(v = ebml_context_create(w, ti, ID_VIDEO)))
        goto fail;
    err |= ebml_write_uint(v, ID_PIXEL_WIDTH, width);
    err |= ebml_write_uint(v, ID_PIXEL_HEIGHT, height);
    err |= ebml_write_uint(v, ID_DISPLAY_UNIT, display_unit);
    err |= ebml_write_uint(v, ID_DISPLAY_WIDTH, d_width);
    err |= ebml_write_uint(v, ID_DISPLAY_HEIGHT, d_height);
    // Innermost first: each close copies the finished child into its parent, whose own size is not
    // known until then.
    if (err || ebml_context_close(v, nullptr) || ebml_context_close(ti, nullptr) || ebml_context_close(c, nullptr))
        goto fail;

    if (ebml_context_flush(root))
        goto fail;
    w->duration_ptr = duration_ptr;
    w->wrote_header = 1;
    return 0;

fail:
    // No half header reaches the file; the contexts still open are freed at close.
    root->d_cur = root_used;
    return -1;
}

// Moves the cluster into the root and on to the file. The pointer is cleared first, so a failed
// close is not tried again on the same context.
int ebml_close_cluster(ebml_writer *w) {
    if (!w->cluster)
        return 0;
    ebml_context *c = w->cluster;
    w->cluster = nullptr;
    if (ebml_context_close(c, nullptr))
        return -1;
    return ebml_context_flush(w->root);
}

// Turns the pending frame into a SimpleBlock, opening or changing the cluster as needed. Without a
// pending frame it does nothing.
int ebml_flush_frame(ebml_writer *w) {
    if (!w->in_frame)
        return 0;
    // A block stores its time as a signed 16-bit distance from its cluster. At 1000000 ns per
    // tick, a frame at 33 s in a cluster starting at 0 gives 33000, which does not fit, so a new
    // cluster starts at 33000 and the distance becomes 0.
    int64_t delta = w->frame_tc / w->timescale - w->cluster_tc_scaled;
    if (delta > 32767 || delta < -32768) {
        if (ebml_close_cluster(w))
            return -1;
    }
    if (!w->cluster) {
        w->cluster_tc_scaled = w->frame_tc / w->timescale;
        w->cluster = ebml_context_create(w, w->root, ID_CLUSTER);
        if (!w->cluster || ebml_write_uint(w->cluster, ID_TIMECODE, w->cluster_tc_scaled))
            return -1;
        delta = 0;
    }
    // The frame context is absent until data has been added; the block then consists of its four
    // header bytes alone.
    uint32_t fsize = w->frame ? w->frame->d_cur : 0;
    if (fsize > UINT32_MAX - 4)
        return -1;
    // Track number 1 in EBML size coding, the distance big-endian (-2 is FF FE), then the flags:
    // 0x80 for a keyframe, 0x01 for a discardable one.
    const uint8_t b[4] = {0x81, static_cast<uint8_t>(static_cast<uint64_t>(delta) >> 8),
                          static_cast<uint8_t>(delta), static_cast<uint8_t>((w->keyframe ? 0x80 : 0) | (w->skippable ? 0x01 : 0))};
    if (ebml_write_id(w->cluster, ID_SIMPLE_BLOCK) || ebml_write_size(w->cluster, fsize + 4) ||
        ebml_context_append(w->cluster, b, 4))
        return -1;
    if (fsize) {
        if (ebml_context_append(w->cluster, w->frame->data, fsize))
            return -1;
        // Emptied but kept, so the next frame reuses the buffer.
        w->frame->d_cur = 0;
    }
    w->in_frame = 0;
    if (w->cluster->d_cur > CLUSTER_MAX)
        return ebml_close_cluster(w);
    return 0;
}

// The previous frame must be flushed before its flags are reset. Its timestamp stays in frame_tc
// until ebml_set_frame_flags replaces it.
int ebml_start_frame(ebml_writer *w) {
    if (ebml_flush_frame(w))
        return -1;
    w->in_frame = 1;
    w->keyframe = 0;
    w->skippable = 0;
    return 0;
}

int ebml_add_frame_data(ebml_writer *w, const void *data, uint32_t size) {
    if (!w->in_frame)
        return -1;
    // The frame has no parent because its cluster is not settled until the timestamp is known;
    // ebml_flush_frame copies the bytes over itself.
    if (!w->frame && !(w->frame = ebml_context_create(w, nullptr, 0)))
        return -1;
    return ebml_context_append(w->frame, data, size);
}

int ebml_set_frame_flags(ebml_writer *w, int64_t timestamp, int keyframe, int skippable) {
    if (!w->in_frame)
        return -1;
    w->frame_tc = timestamp;
    w->keyframe = keyframe != 0;
    w->skippable = skippable != 0;
    // Timestamps may arrive out of order when pictures are reordered, so the Duration is based on
    // the maximum and not on the last one.
    if (w->max_frame_tc < timestamp)
        w->max_frame_tc = timestamp;
    return 0;
}

int ebml_writer_close(ebml_writer *w, int64_t last_delta) {
    if (!w)
        return 0;
    int ret = 0;
    if (ebml_flush_frame(w) || ebml_close_cluster(w))
        ret = -1;

    FILE *fp = w->fp;
    if (!ret && w->wrote_header && can_patch(fp, w->written)) {
        // The last picture's own length is added to its start time; last_delta serves only when
        // there is no default duration.
        int64_t last = w->def_duration ? w->def_duration : last_delta;
        // In ticks: 9960000000 + 40000000 ns at 1000000 ns per tick gives 10000.
        double duration = (static_cast<double>(last) + static_cast<double>(w->max_frame_tc)) / w->timescale;
        // The root is empty after the flushes above, so it can carry just these four bytes over
        // the placeholder.
        if (fseeko(fp, w->duration_ptr, SEEK_SET) || write_float_value(w->root, static_cast<float>(duration)) ||
            ebml_context_flush(w->root))
            ret = -1;
    }

    ebml_destroy_contexts(w);
    // Standard output stays open for whoever owns it; a failed buffered write still reports.
    bool failed = ferror(fp);
    if (fp == stdout)
        ret |= fflush(fp) || failed ? -1 : 0;
    else
        ret |= fclose(fp) || failed ? -1 : 0;
    free(w);
    return ret ? -1 : 0;
}

}  // namespace zelk
