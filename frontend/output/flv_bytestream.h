// FLV byte writer: a growable buffer of big-endian values, written to the stream one tag
// at a time, and the in-place rewrite of a metadata number after the fact.
#pragma once
#include <cstdint>
#include <cstdio>

namespace zelk {

struct flv_buffer {
    uint8_t *data;
    uint32_t d_cur;    // bytes used
    uint32_t d_max;    // capacity
    FILE *fp;
    uint64_t d_total;  // bytes already written to fp
};

// "-" is standard output; any other name is created with mode "wb". NULL on failure.
flv_buffer *flv_buffer_create(const char *name);
// Frees the bytes and the record; the stream is left to the caller.
void flv_buffer_free(flv_buffer *c);

// Grows the capacity to the smallest power of two (at least 16) that holds the bytes and
// copies them behind the used ones. 0, or -1 when the buffer cannot grow.
int flv_append(flv_buffer *c, const void *data, uint32_t size);
// Big-endian values; 0 or -1 as flv_append.
int flv_put_byte(flv_buffer *c, uint8_t b);
int flv_put_be16(flv_buffer *c, uint16_t val);
int flv_put_be24(flv_buffer *c, uint32_t val);
int flv_put_be32(flv_buffer *c, uint32_t val);
int flv_put_be64(flv_buffer *c, uint64_t val);
// The characters of the text, without terminator.
int flv_put_tag(flv_buffer *c, const char *tag);
// 16-bit length and characters; -1 for a text longer than 65535 bytes.
int flv_put_amf_string(flv_buffer *c, const char *str);
// Marker 0 and the 64-bit pattern of the double.
int flv_put_amf_double(flv_buffer *c, double d);
// Overwrites three bytes at position inside the used bytes; -1 when they lie outside.
int flv_rewrite_be24(flv_buffer *c, uint32_t val, uint32_t position);

// Writes the used bytes in one write and empties the buffer. 0, or -1 on a short write.
int flv_flush(flv_buffer *c);
// Writes the double big-endian at offset from the start of the stream. 0 or -1.
int flv_rewrite_amf_double(FILE *fp, uint64_t position, double value);

}  // namespace zelk
