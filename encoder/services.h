// The lookahead and rate-control calls of the encoder core.
#pragma once

#include "ratecontrol/lookahead.h"
#include "ratecontrol/core.h"
