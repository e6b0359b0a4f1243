// A context with only the output group set up, for the NAL and SEI tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/common.h"
#include "encoder/nal.h"

namespace zelk_test {

using bytes = std::vector<uint8_t>;

// The output group as encoder open leaves it (the context itself value-initialised).
struct nal_context {
    std::unique_ptr<zelk_encoder> h{new zelk_encoder()};

    explicit nal_context(int annexb, int nals = 4, int nal_buffer_size = 1 << 16, int bitstream_size = 1 << 16) {
        h->param.b_annexb = annexb;
        h->thread[0] = h.get();
        h->out.i_bitstream = bitstream_size;
        h->out.bitstream = (uint8_t *)zelk::mem_alloc(bitstream_size);
        h->out.i_nals_allocated = nals;
        h->out.nal = (zelk_nal *)zelk::mem_alloc(nals * sizeof(zelk_nal));
        h->out.nal_buffer_size = nal_buffer_size;
        h->out.nal_buffer = (uint8_t *)zelk::mem_alloc(nal_buffer_size);
        zelk::bitstream_ops_init(0, &h->bitstream_ops);
        zelk::bits_init(&h->out.bs, h->out.bitstream, bitstream_size);
    }
    ~nal_context() {
        zelk::mem_free(h->out.bitstream);
        zelk::mem_free(h->out.nal);
        zelk::mem_free(h->out.nal_buffer);
    }

    // One unit holding the given RBSP bytes, written as a header writer does.
    int unit(int type, int ref_idc, const bytes &rbsp) {
        zelk::zelk_bitstream *bs = &h->out.bs;
        zelk::bits_align_word(bs);
        zelk::nal_open_unit(h.get(), type, ref_idc);
        for (uint8_t b : rbsp)
            zelk::bits_write(bs, 8, b);
        zelk::bits_flush(bs);
        return zelk::nal_close_unit(h.get());
    }
    zelk_nal &nal(int i) { return h->out.nal[i]; }
    bytes packaged(int i) { return bytes(nal(i).payload, nal(i).payload + nal(i).i_payload_size); }
};

}  // namespace zelk_test
