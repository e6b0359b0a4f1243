/*
 * Bytes collect in memory, where a size field can still be patched, and reach the stream only
 * through flv_flush. The put functions all end in flv_append, the one place that grows the buffer,
 * and pass its failure up. d_cur counts pending bytes and d_total flushed ones, so their sum is
 * the distance of the next byte from the first one written. flv_rewrite_be24 changes pending
 * bytes, while flv_rewrite_amf_double changes the stream itself and therefore needs the number
 * flushed beforehand.
 */
#include "frontend/output/flv_bytestream.h"

#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace zelk {

static uint64_t double_bits(double d) {
    uint64_t bits;
    // Copying the bytes gives the bit pattern without breaking the aliasing rules; 1.0 becomes
    // 0x3ff0000000000000.
    memcpy(&bits, &d, sizeof(bits));
    return bits;
}

flv_buffer *flv_buffer_create(const char *name) {
    flv_buffer *c = static_cast<flv_buffer *>(calloc(1, sizeof(flv_buffer)));
    if (!c)
        return nullptr;
    c->fp = strcmp(name, "-") ? fopen(name, "wb") : stdout;
    if (!c->fp) {
        free(c);
        return nullptr;
    }
    return c;
}

void flv_buffer_free(flv_buffer *c) {
    if (!c)
        return;
    free(c->data);
    free(c);
}

int flv_append(flv_buffer *c, const void *data, uint32_t size) {
    // The 64-bit sum cannot wrap. With 20 bytes used and 30 more, need is 50 and the capacity
    // steps through 16 and 32 to 64.
    uint64_t need = static_cast<uint64_t>(c->d_cur) + size;
    if (need > c->d_max) {
        uint64_t cap = 16;
        while (cap < need)
            cap <<= 1;
        if (cap > UINT32_MAX)  // the counters are 32-bit
            return -1;
        // A failed realloc leaves the old block alive, so c->data changes only on success and the
        // pending bytes survive.
        void *grown = realloc(c->data, static_cast<size_t>(cap));
        if (!grown)
            return -1;
        c->data = static_cast<uint8_t *>(grown);
        c->d_max = static_cast<uint32_t>(cap);
    }
    // A null data is possible with size 0, as in an empty picture, and must not reach memcpy.
    if (size)
        memcpy(c->data + c->d_cur, data, size);
    c->d_cur += size;
    return 0;
}

int flv_put_byte(flv_buffer *c, uint8_t b) { return flv_append(c, &b, 1); }

int flv_put_be16(flv_buffer *c, uint16_t val) {
    uint8_t b[2] = {static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    return flv_append(c, b, 2);
}

int flv_put_be24(flv_buffer *c, uint32_t val) {
    uint8_t b[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val)};
    return flv_append(c, b, 3);
}

int flv_put_be32(flv_buffer *c, uint32_t val) {
    uint8_t b[4];
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8_t>(val >> (24 - 8 * i));
    return flv_append(c, b, 4);
}

int flv_put_be64(flv_buffer *c, uint64_t val) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(val >> (56 - 8 * i));
    return flv_append(c, b, 8);
}

int flv_put_tag(flv_buffer *c, const char *tag) {
    size_t len = strlen(tag);
    if (len > UINT32_MAX)
        return -1;
    return flv_append(c, tag, static_cast<uint32_t>(len));
}

int flv_put_amf_string(flv_buffer *c, const char *str) {
    size_t len = strlen(str);
    if (len > 0xffff)
        return -1;
    if (flv_put_be16(c, static_cast<uint16_t>(len)))
        return -1;
    return flv_append(c, str, static_cast<uint32_t>(len));
}

int flv_put_amf_double(flv_buffer *c, double d) {
    if (flv_put_byte(c, 0))
        return -1;
    return flv_put_be64(c, double_bits(d));
}

int flv_rewrite_be24(flv_buffer *c, uint32_t val, uint32_t position) {
    // Testing position first keeps the unsigned subtraction from wrapping. With d_cur 10, position
    // 7 is the last one accepted.
    if (position > c->d_cur || c->d_cur - position < 3)
        return -1;
    c->data[position] = static_cast<uint8_t>(val >> 16);
    c->data[position + 1] = static_cast<uint8_t>(val >> 8);
    c->data[position + 2] = static_cast<uint8_t>(val);
    return 0;
}

int flv_flush(flv_buffer *c) {
    if (!c->d_cur)
        return 0;
    if (fwrite(c->data, 1, c->d_cur, c->fp) != c->d_cur)
        return -1;
    c->d_total += c->d_cur;
    c->d_cur = 0;
    return 0;
}

int flv_rewrite_amf_double(FILE *fp, uint64_t position, double value) {
    // The stream is left just behind the rewritten number, so a file size taken from the stream
    // position has to be read before this call.
    if (position > static_cast<uint64_t>(INT64_MAX) || fseeko(fp, static_cast<off_t>(position), SEEK_SET))
        return -1;
    uint64_t bits = double_bits(value);
    uint8_t b[8];
    for (int i = 0; i < 8; i++)
        b[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    return fwrite(b, 1, 8, fp) == 8 ? 0 : -1;
}

}  // namespace zelk
