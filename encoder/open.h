// Encoder open, the release half of close, and the helpers both share.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Steps of open whose undoing needs more than a null test.
enum {
    OPEN_LOOKAHEAD = 1,
    OPEN_RATECONTROL = 2,
    OPEN_MB_ARRAYS = 4,
    OPEN_MB_THREAD_BUFFERS = 8,
    OPEN_COST_TABLES = 16,
};

// Releases everything the context owns, in whatever state open left it, and the context.
void encoder_release(zelk_encoder *h);
// The raw bitstream size of open for these parameters.
int encoder_bitstream_size(const zelk_encoder *h);
// Luma-to-chroma QP table entry for luma QP 0 with a chroma offset of offset.
const uint8_t *chroma_qp_table_at(int offset);

}  // namespace zelk
