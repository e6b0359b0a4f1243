// The two-pass statistics file: reading at open, one line per coded frame, finalisation.
#pragma once
#include <cstdio>

#include "common/common.h"

namespace zelk {

// Reads and checks the first-pass file into the entries: 0 or -1 (with its message).
int stats_read(zelk_encoder *h);
// Opens the ".temp" file and writes the header: 0 or -1.
int stats_open_out(zelk_encoder *h);
// The line of the frame just coded and, with the macroblock tree, its record: 0 or -1.
int stats_write_frame(zelk_encoder *h);
// Closes the written files and renames them when the run is complete.
void stats_close(zelk_encoder *h);
// A stream on a regular file (or one whose status is unknown).
bool stream_is_regular_file(FILE *f);
// Closes a written stream and, when complete, replaces final_name with temp_name.
void stats_finish_file(zelk_encoder *h, FILE *f, const char *temp_name, const char *final_name);

}  // namespace zelk
