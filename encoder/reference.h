// The decoded picture buffer and the reference lists of each picture.
#pragma once

struct zelk_encoder;

namespace zelk {

struct zelk_weight;

// Removes references that must leave before the current picture (I, P and B_REF pictures),
// recording a memory-management command for each.
void reference_mark(zelk_encoder *h);
// Builds fref0 / fref1 for the picture with POC poc, with weighted duplicates for P.
void reference_build_lists(zelk_encoder *h, int poc);
// Inserts a duplicate of fref0[i_ref] at list position 1 with weights w[3]; 1, or -1.
int reference_add_weighted_duplicate(zelk_encoder *h, int i_ref, const zelk_weight *w);
// Before the next picture: carries out the previous picture's commands, adds its
// reconstruction to the buffer when it is a reference and takes a new one. 0 or -1.
int reference_update(zelk_encoder *h);
// Empties the reference lists, releasing weighted duplicates.
void reference_lists_release(zelk_encoder *h);

}  // namespace zelk
