// The fixed-pattern lookahead of the encoder-core tests, linked into this binary.
#include "encoder/fixed_lookahead.h"
