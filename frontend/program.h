// The program's run: the command line, the modules, the filter chain and the encode loop.
#pragma once
#include "frontend/encode_loop.h"

namespace zelk {

// Everything main does; the encoder calls go through api. 0 after an encode (also an
// interrupted one) or a help or version text, -1 on failure.
int program_run(int argc, char **argv, const fe_encoder_api *api);

}  // namespace zelk
