#pragma once

// The argument conversions every binding file must use, so that no two
// translation units disagree on how a Tensor, an Evaluator or a number
// converts. The build includes this header first in each of them
// (CMakeLists.txt), so none can forget it.
#include "python_base/initialised_casters.h"
#include "python_base/number_casters.h"
