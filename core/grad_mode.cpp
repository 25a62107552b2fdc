/*
 * Callers read and write one shared static through the returned reference.
 */
#include "grad_mode.h"

bool& grad_enabled_flag() {
    static bool enabled = true;
    return enabled;
}
