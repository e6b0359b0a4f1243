// EBML writer for Matroska: elements are assembled in nested memory contexts and reach the
// file when the outermost one is complete. One video track, SimpleBlocks in Clusters.
#pragma once
#include <cstdint>
#include <cstdio>

namespace zelk {

struct ebml_writer;

// One element being assembled (on the writer's active list or its free list).
struct ebml_context {
    ebml_context *next;
    ebml_context *prev;
    ebml_context *parent;  // NULL for the root and the frame buffer
    ebml_writer *owner;
    uint32_t id;  // 0: no element header of its own
    uint8_t *data;
    uint32_t d_cur;  // bytes used
    uint32_t d_max;  // capacity
};

struct ebml_writer {
    FILE *fp;
    uint32_t duration_ptr;  // file offset of the 4-byte Duration value
    ebml_context *root;
    ebml_context *cluster;  // the open Cluster or NULL
    ebml_context *frame;    // data of the pending block or NULL
    ebml_context *freelist;
    ebml_context *actlist;
    int64_t def_duration;  // nanoseconds, 0 = none
    int64_t timescale;     // nanoseconds per tick
    int64_t cluster_tc_scaled;
    int64_t frame_tc;
    int64_t max_frame_tc;
    uint8_t wrote_header;
    uint8_t in_frame;
    uint8_t keyframe;
    uint8_t skippable;
    uint64_t written;  // bytes written to fp so far
};

// "-" is standard output; any other name is created with mode "wb". NULL on failure.
ebml_writer *ebml_writer_create(const char *name);
// EBML header, Segment, Info (Duration 0 for now) and Tracks, flushed to the file. 0 or -1.
int ebml_write_header(ebml_writer *w, const char *writing_app, const char *codec_id, const void *codec_private,
                      unsigned codec_private_size, int64_t default_frame_duration, int64_t timescale,
                      unsigned width, unsigned height, unsigned d_width, unsigned d_height, unsigned display_unit);
// Turns the pending frame into a SimpleBlock and opens a new one. 0 or -1.
int ebml_start_frame(ebml_writer *w);
// Appends bytes to the open frame. 0, or -1 when no frame is open or memory runs out.
int ebml_add_frame_data(ebml_writer *w, const void *data, uint32_t size);
// Timestamp (nanoseconds) and flags of the open frame. 0, or -1 when none is open.
int ebml_set_frame_flags(ebml_writer *w, int64_t timestamp, int keyframe, int skippable);
// Writes the last block and cluster, patches the Duration of a file we own from its first
// byte, closes the stream (standard output is flushed, not closed) and frees the writer.
int ebml_writer_close(ebml_writer *w, int64_t last_delta);

// Internal pieces, exposed for the tests.
ebml_context *ebml_context_create(ebml_writer *w, ebml_context *parent, uint32_t id);
int ebml_context_append(ebml_context *c, const void *data, uint32_t size);
int ebml_write_id(ebml_context *c, uint32_t id);
int ebml_write_size(ebml_context *c, uint32_t size);
int ebml_write_uint(ebml_context *c, uint32_t id, int64_t ui);
int ebml_write_string(ebml_context *c, uint32_t id, const char *str);
int ebml_context_flush(ebml_context *c);
int ebml_context_close(ebml_context *c, uint32_t *off);
int ebml_flush_frame(ebml_writer *w);
int ebml_close_cluster(ebml_writer *w);
void ebml_destroy_contexts(ebml_writer *w);

}  // namespace zelk
