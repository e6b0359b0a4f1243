// The macroblock-tree statistics file: one record per reference frame in coded order, a slice
// type byte and the frame's QP offsets in 8.8 fixed point, big-endian.
#include "ratecontrol/mbtree_file.h"

#include <cstring>

#include "common/frame.h"
#include "ratecontrol/core.h"
#include "ratecontrol/second_pass.h"
#include "ratecontrol/stats_file.h"

namespace zelk {

namespace {

// Keeps a side file of per-macroblock QP offsets: a first pass writes a record for a frame kept as
// reference, and a later pass loads the offsets back. mbtree_file_open picks the direction, and
// both it and mbtree_buffers_alloc must have run before a record is moved. Handles, names and
// buffers live in zelk_ratecontrol. When reading, i_mbtree_buffer_pos turns the buffers into a
// small stack that bridges the gap between coded order in the file and the order of the requests.
char *concat(const char *a, const char *b) {
    const size_t la = strlen(a), lb = strlen(b);
    auto *s = static_cast<char *>(mem_alloc((int)(la + lb + 1)));
    if (s) {
        memcpy(s, a, la);
        memcpy(s + la, b, lb + 1);
    }
    return s;
}

// Reads byte by byte, so the result does not depend on the host's byte order: FF 80 gives 0xFF80,
// which is -128 or an offset of -0.5.
int16_t big_endian_value(const int16_t *stored) {
    const auto *b = reinterpret_cast<const uint8_t *>(stored);
    return (int16_t)(uint16_t)((b[0] << 8) | b[1]);
}

void store_big_endian(int16_t *dst, int16_t v) {
    auto *b = reinterpret_cast<uint8_t *>(dst);
    b[0] = (uint8_t)((uint16_t)v >> 8);
    b[1] = (uint8_t)v;
}

}  // namespace

// Reading wins when both directions are set, so a pass that reads opens no output here. After a
// failure the names stored so far stay in rc until mbtree_file_close.
int mbtree_file_open(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    if (!prc.b_mbtree || (!prc.b_stat_read && !prc.b_stat_write))
        return 0;
    if (prc.b_stat_read) {
        if (rc->mbtree_in)
            return 0;  // opened while the statistics were read
        char *name = concat(prc.psz_stat_in, ".mbtree");
        if (!name)
            return -1;
        rc->mbtree_in = fopen(name, "rb");
        mem_free(name);
        if (!rc->mbtree_in) {
            library_log(h, ZELK_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
            return -1;
        }
    } else {
        // Records go to a temporary name; stats_finish_file moves it over the final one at close,
        // so a run cut short leaves the earlier file in place.
        rc->mbtree_out_temp_name = concat(prc.psz_stat_out, ".mbtree.temp");
        rc->mbtree_out_name = concat(prc.psz_stat_out, ".mbtree");
        if (!rc->mbtree_out_temp_name || !rc->mbtree_out_name)
            return -1;
        rc->mbtree_out = fopen(rc->mbtree_out_temp_name, "wb");
        if (!rc->mbtree_out) {
            library_log(h, ZELK_LOG_ERROR, "ratecontrol_init: can't open mbtree stats file\n");
            return -1;
        }
    }
    return 0;
}

int mbtree_buffers_alloc(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const auto &prc = h->param.rc;
    if (!prc.b_mbtree || (!prc.b_stat_read && !prc.b_stat_write))
        return 0;
    const int bytes = rc->i_mb_count * (int)sizeof(int16_t);
    rc->mbtree_buffer[0] = static_cast<int16_t *>(mem_alloc(bytes));
    if (!rc->mbtree_buffer[0])
        return -1;
    if (h->param.i_b_pyramid && prc.b_stat_read) {
        rc->mbtree_buffer[1] = static_cast<int16_t *>(mem_alloc(bytes));
        if (!rc->mbtree_buffer[1])
            return -1;
    }
    // -1 means that no record is held, so the next read goes to the file.
    rc->i_mbtree_buffer_pos = -1;
    return 0;
}

int mbtree_write_frame(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_frame *fenc = h->fenc;
    if (!rc->mbtree_out || h->param.rc.b_stat_read || !h->fdec || !h->fdec->b_kept_as_ref || !fenc ||
        !rc->mbtree_buffer[0])
        return 0;
    const uint8_t type = (uint8_t)slice_type_of_frame(fenc->i_type);
    for (int i = 0; i < rc->i_mb_count; i++) {
        // A frame without offsets is written as zeros to keep the record length fixed. An offset
        // of 1.5 becomes 384, stored as 01 80.
        float v = fenc->qp_offset ? fenc->qp_offset[i] * 256.0f : 0.0f;
        // The clamp must precede the cast, since converting a float outside the int16_t range is
        // undefined.
        v = v < -32768.f ? -32768.f : v > 32767.f ? 32767.f : v;
        store_big_endian(&rc->mbtree_buffer[0][i], (int16_t)v);
    }
    if (fwrite(&type, 1, 1, rc->mbtree_out) != 1 ||
        fwrite(rc->mbtree_buffer[0], sizeof(int16_t), rc->i_mb_count, rc->mbtree_out) != (size_t)rc->i_mb_count)
        return -1;
    return 0;
}

int mbtree_read_frame(zelk_encoder *h, zelk_frame *frame, const float *offsets) {
    zelk_ratecontrol *rc = h->rc;
    const zelk_rc_entry *e = pass2_entry(h, frame->i_frame);
    // Frames past the first pass have no record: they are coded as non-reference here.
    if (!e || !e->b_reference || !rc->mbtree_in || !rc->mbtree_buffer[0]) {
        aq_frame_offsets(h, frame, offsets);
        return 0;
    }
    // With two buffers, a record of the wrong type is held while the next is tried. If the file
    // has P then B and the B is asked for first, P lands in buffer 0 and B in buffer 1; the
    // following request takes P without touching the file.
    if (rc->i_mbtree_buffer_pos < 0) {
        const int last = rc->mbtree_buffer[1] ? 1 : 0;
        uint8_t type;
        do {
            rc->i_mbtree_buffer_pos++;
            int16_t *buf = rc->mbtree_buffer[rc->i_mbtree_buffer_pos];
            if (fread(&type, 1, 1, rc->mbtree_in) != 1 ||
                fread(buf, sizeof(int16_t), rc->i_mb_count, rc->mbtree_in) != (size_t)rc->i_mb_count) {
                library_log(h, ZELK_LOG_ERROR, "Incomplete MB-tree stats file.\n");
                rc->i_mbtree_buffer_pos = -1;
                return -1;
            }
            // A mismatch is an error once no buffer is left; with one buffer that is the first
            // record.
            if (type != e->i_slice_type && rc->i_mbtree_buffer_pos >= last) {
                library_log(h, ZELK_LOG_ERROR, "MB-tree frametype %d doesn't match actual frametype %d.\n", type,
                            e->i_slice_type);
                rc->i_mbtree_buffer_pos = -1;
                return -1;
            }
        } while (type != e->i_slice_type);
    }
    const int16_t *buf = rc->mbtree_buffer[rc->i_mbtree_buffer_pos];
    for (int i = 0; i < rc->i_mb_count; i++) {
        const float offset = big_endian_value(&buf[i]) * (1.0f / 256.0f);
        frame->qp_offset[i] = offset;
        if (h->frames.b_have_lowres && frame->qscale_weight)
            frame->qscale_weight[i] = aq_offset_weight(offset);
    }
    // Pops the record just used; a held one below it serves the next request.
    rc->i_mbtree_buffer_pos--;
    return 0;
}

void mbtree_file_close(zelk_encoder *h) {
    zelk_ratecontrol *rc = h->rc;
    if (rc->mbtree_out) {
        // Must come before the names are freed, as the rename needs them; it also closes the
        // stream.
        stats_finish_file(h, rc->mbtree_out, rc->mbtree_out_temp_name, rc->mbtree_out_name);
        rc->mbtree_out = nullptr;
    }
    mem_free(rc->mbtree_out_temp_name);
    mem_free(rc->mbtree_out_name);
    rc->mbtree_out_temp_name = rc->mbtree_out_name = nullptr;
    if (rc->mbtree_in)
        fclose(rc->mbtree_in);
    rc->mbtree_in = nullptr;
}

}  // namespace zelk
