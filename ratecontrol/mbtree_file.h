// The macroblock-tree statistics file: per-reference-frame QP offsets of the first pass.
#pragma once
#include "common/common.h"

namespace zelk {

// Opens the file for writing (first pass) or reading (later pass) and sizes the buffers: 0 or -1.
int mbtree_file_open(zelk_encoder *h);
// The record of the frame just coded (reference frames only): 0 or -1.
int mbtree_write_frame(zelk_encoder *h);
void mbtree_file_close(zelk_encoder *h);
// The one or two record buffers (two for a B-pyramid read back): 0 or -1.
int mbtree_buffers_alloc(zelk_encoder *h);

}  // namespace zelk
