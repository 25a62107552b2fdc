#pragma once

#include "export.h"

// Process-wide gradient-recording switch, on from the start. Plain bool: every
// reader and writer runs under the interpreter lock.
TARNEX_API bool& grad_enabled_flag();
