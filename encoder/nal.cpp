// NAL records and packaging.
#include "encoder/nal.h"

#include <cstring>

#include "common/cpu.h"

namespace zelk {

// The context that owns the encoder's packaged-output buffer.
static zelk_encoder *nal_buffer_owner(zelk_encoder *h) {
    // Contexts share the packaged buffer of thread[0]; a context without a thread list uses its
    // own.
    return h->thread[0] ? h->thread[0] : h;
}

// Fills the record at index i_nal without counting it, so a unit that is never closed leaves no
// trace in the list. A free record must exist, which nal_close_unit provides for the next call.
void nal_open_unit(zelk_encoder *h, int type, int ref_idc) {
    zelk_bitstream *bs = &h->out.bs;
    // The payload start is kept as a byte address, so the writer may not stand in the middle of a
    // byte.
    ZELK_CHECK(bits_position(bs) % 8 == 0);
    zelk_nal *nal = &h->out.nal[h->out.i_nal];
    nal->i_ref_idc = ref_idc;
    nal->i_type = type;
    nal->b_long_start_code = 1;
    nal->i_payload_size = 0;
    nal->payload = bs->p_start + bits_position(bs) / 8;
}

int nal_close_unit(zelk_encoder *h) {
    zelk_bitstream *bs = &h->out.bs;
    zelk_nal *nal = &h->out.nal[h->out.i_nal];
    // The division drops a partial last byte, so the writer must be aligned again before the unit
    // is closed.
    nal->i_payload_size = (int)(bs->p_start + bits_position(bs) / 8 - nal->payload);
    // The callback runs before the record is counted and sees the raw payload, with no start code,
    // header or escaping.
    if (h->param.nal_callback)
        h->param.nal_callback(h, nal);
    h->out.i_nal++;
    return nal_grow_array(h);
}

int nal_grow_array(zelk_encoder *h) {
    // Growing as soon as the last record is used keeps one free for the next open. Payload
    // pointers survive the move, as they point outside this array.
    if (h->out.i_nal < h->out.i_nals_allocated)
        return 0;
    int capacity = h->out.i_nals_allocated * 2;
    zelk_nal *grown = (zelk_nal *)mem_alloc(mem_size_mul(capacity, sizeof(zelk_nal)));
    if (!grown)
        return -1;
    memcpy(grown, h->out.nal, h->out.i_nal * sizeof(zelk_nal));
    mem_free(h->out.nal);
    h->out.nal = grown;
    h->out.i_nals_allocated = capacity;
    return 0;
}

// Escaping adds at most one byte for every two, hence 3/2; the 5 bytes per unit are a 4-byte
// prefix and the header. For 1000 raw bytes in 2 units this is 1510 plus the slack.
int64_t nal_packaged_bound(int64_t raw, int count) {
    return raw * 3 / 2 + 5 * (int64_t)count + NAL_ESCAPE_DST_SLACK;
}

int nal_unit_serialize(zelk_encoder *h, uint8_t *dst, zelk_nal *nal) {
    uint8_t *p = dst;
    if (h->param.b_annexb) {
        if (nal->b_long_start_code)
            *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x01;
    } else {
        p += 4;  // size prefix, filled in below
    }
    *p++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);
    uint8_t *end = h->bitstream_ops.nal_escape_payload(p, nal->payload, nal->payload + nal->i_payload_size);
    int size = (int)(end - dst);
    if (!h->param.b_annexb) {
        // The length is big-endian and leaves out its own 4 bytes: a 300-byte unit stores 296,
        // written as 00 00 01 28.
        uint32_t length = (uint32_t)(size - 4);
        dst[0] = (uint8_t)(length >> 24);
        dst[1] = (uint8_t)(length >> 16);
        dst[2] = (uint8_t)(length >> 8);
        dst[3] = (uint8_t)length;
    }
    // The record now describes the packaged unit, so serializing it again would escape and prefix
    // it twice.
    nal->payload = dst;
    nal->i_payload_size = size;
    mmx_state_clear();
    return size;
}

int nal_package(zelk_encoder *h, int first) {
    zelk_nal *nal = h->out.nal;
    int count = h->out.i_nal;

    // With a callback the units were handed over raw at closing, so this just adds up their sizes
    // and packages nothing.
    if (h->param.nal_callback) {
        int total = 0;
        for (int i = first; i < count; i++)
            total += nal[i].i_payload_size;
        return total;
    }

    // Units packaged by an earlier call for this picture stay in front.
    int64_t prefix = 0;
    for (int i = 0; i < first; i++)
        prefix += nal[i].i_payload_size;
    int64_t raw = 0;
    for (int i = first; i < count; i++)
        raw += nal[i].i_payload_size;

    zelk_encoder *owner = nal_buffer_owner(h);
    if (owner->out.nal_buffer_size < prefix + nal_packaged_bound(raw, count)) {
        // Allocates for twice the raw size, more than the bound asks, so slightly larger pictures
        // later need no new buffer. Sizes beyond 32 bits are refused because the size field is an
        // int32_t.
        int64_t size = prefix + 2 * raw + 5 * (int64_t)count + NAL_ESCAPE_DST_SLACK;
        if (size > INT32_MAX)
            return -1;
        uint8_t *old = owner->out.nal_buffer;
        uint8_t *grown = (uint8_t *)mem_alloc(size);
        if (!grown)
            return -1;
        if (prefix)
            memcpy(grown, old, prefix);
        // The packaged records in front move with their bytes.
        for (int i = 0; i < first; i++)
            if (nal[i].payload >= old && nal[i].payload < old + prefix)
                nal[i].payload = grown + (nal[i].payload - old);
        // The old buffer is freed only after its bytes and the records pointing into it have
        // moved.
        mem_free(old);
        owner->out.nal_buffer = grown;
        owner->out.nal_buffer_size = (int32_t)size;
    }

    // With first at 0 this is the start of the buffer, so packaging a new picture overwrites the
    // units of the one before.
    uint8_t *start = owner->out.nal_buffer + prefix;
    uint8_t *pos = start;
    for (int i = first; i < count; i++) {
        // The first unit of the picture and parameter sets get the 4-byte start code, others the
        // 3-byte one. The index counts from the whole picture, so filler added later gets the
        // short form.
        nal[i].b_long_start_code = i == 0 || nal[i].i_type == ZELK_NAL_SPS || nal[i].i_type == ZELK_NAL_PPS;
        pos += nal_unit_serialize(h, pos, &nal[i]);
    }
    mmx_state_clear();
    return (int)(pos - start);
}

}  // namespace zelk
