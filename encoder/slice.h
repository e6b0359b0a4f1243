// The slice writer and the slice loop of one context.
#pragma once

struct zelk_encoder;

namespace zelk {

// Codes macroblocks sh.i_first_mb .. sh.i_last_mb as a sequence of slices; 0 or -1.
int frame_slices_encode(zelk_encoder *h);
// Sliced threads: each thread context codes its band of macroblock rows as its own slices
// on the worker pool; their units and picture statistics are then merged into h. 0 or -1.
int sliced_threads_encode(zelk_encoder *h);
// Frame threads: queues the coding of h's picture on the worker pool; the frame end
// collects it.
void frame_thread_encode_start(zelk_encoder *h);
// Writes one slice from sh.i_first_mb to at most sh.i_last_mb and sets sh.i_last_mb to
// the last macroblock coded; 0 or -1.
int slice_encode(zelk_encoder *h);
// The end of the slice starting at first: by macroblock count, or for slice number n
// (counted from 1) of a fixed number of slices; at most last.
int slice_last_mb(const zelk_encoder *h, int first, int n, int last);
// Moves the raw buffer to a larger one, with the writers and every record whose payload
// still lies in it (packaged records are left alone). 0, or -1 (the old buffer is released).
int bitstream_grow(zelk_encoder *h);

// Finishes the reconstruction rows above macroblock row mb_y: deblocking, borders,
// half-pel planes, row progress and the quality sums.
void frame_rows_finish(zelk_encoder *h, int mb_y, int b_inloop);

}  // namespace zelk
