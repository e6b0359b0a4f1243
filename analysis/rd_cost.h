// Rate-distortion costs of candidates: the candidate is encoded into the reconstruction
// buffer, its distortion measured (SSD plus the psychovisual term) and its bits counted with
// the size-only coders; distortion + lambda2 x bits. Nothing is written to any output.
#pragma once
#include <cstdint>

struct zelk_encoder;

namespace zelk {

// Distortion of one block of the current macroblock: SSD, plus for luma the psychovisual
// term when psy RD is on. size is a ZELK_BLOCK_* index, plane 0 luma, 1 U, 2 V; (x, y) the
// block's top-left pixel in the macroblock.
int rd_block_distortion(zelk_encoder *h, int size, int plane, int x, int y);

// The whole macroblock in its current kind, in distortion units.
int rd_macroblock_cost(zelk_encoder *h, int lambda2);
// One inter partition whose top-left 4x4 block is idx4 (16x16 returns the macroblock cost
// unscaled); other results carry 8 fractional bits.
uint64_t rd_partition_cost(zelk_encoder *h, int lambda2, int idx4, int size);
uint64_t rd_inter8x8_cost(zelk_encoder *h, int lambda2, int idx4);
// Intra blocks whose prediction with `mode` is in the reconstruction buffer.
uint64_t rd_intra4x4_cost(zelk_encoder *h, int lambda2, int idx4, int mode);
uint64_t rd_intra8x8_cost(zelk_encoder *h, int lambda2, int idx8, int mode);
// Chroma intra mode; b_encode 0 keeps an earlier chroma encoding.
uint64_t rd_chroma_intra_cost(zelk_encoder *h, int lambda2, int mode, int b_encode);

}  // namespace zelk
