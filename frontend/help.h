// The help texts (basic, long, full) and the version text of the program.
#pragma once
#include "zelk.h"

namespace zelk {

// Writes the help of a level (0 basic, 1 long, 2 full) to standard output; the values in
// brackets come from defaults.
void help_print(const zelk_params *defaults, int level);

// Writes the version text to standard output.
void version_print();

}  // namespace zelk
