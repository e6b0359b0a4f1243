#include "frontend/input/input.h"

namespace zelk {

fe_input fe_active_input = {};

}  // namespace zelk
