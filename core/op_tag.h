#pragma once

#include <cstdint>

// The operation a tensor was computed by, as recorded; `none` for a leaf or
// for a result computed while recording was off. Held as one byte inside a
// tensor; op_name gives the tag's text ("+", "matmul", ...), "" for none.
enum class OpTag : std::uint8_t { none, add, sub, mul, div, mul_scalar, matmul, sum, get_row, slice };

const char* op_name(OpTag tag);
