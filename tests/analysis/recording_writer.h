// The CABAC macroblock writer over a recording coder (cabac_recording_writer.cpp).
#pragma once
#include "common/common.h"

namespace zelk {
namespace recording {
void encode_bin(zelk_cabac *cb, int ctx, int bin);
void bypass_bin(zelk_cabac *cb, int bin);
void terminal_bin(zelk_cabac *cb);
void bypass_expgolomb(zelk_cabac *cb, int k, int v);
void coder_finish(zelk_encoder *h, zelk_cabac *cb);
}  // namespace recording

// The macroblock as the writer codes it: cb's counter grows by the cost of every bin.
void recorded_write_macroblock(zelk_encoder *h, zelk_cabac *cb);
}  // namespace zelk
