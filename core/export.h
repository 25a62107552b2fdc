#pragma once

// The module is compiled with hidden visibility; the two public classes are
// exported on purpose so native callers in the same process can use them.
#define TARNEX_API __attribute__((visibility("default")))
