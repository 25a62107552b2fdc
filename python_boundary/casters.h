#pragma once

// The argument conversions every binding file must use, so that no two
// translation units disagree on how a Tensor or a number
// converts. The build includes this header first in each of them
// (CMakeLists.txt), so none can forget it.
#include "python_boundary/initialised_casters.h"
#include "python_boundary/number_casters.h"
