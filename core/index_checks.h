#pragma once

#include <cstdint>

#include "core/slice.h"

// Index checks of subscripts, failing with the same std::out_of_range as every
// other index check of a tensor.

// The selection of exactly `index`, which must lie in [0, extent).
Slice single_index(std::int64_t index, std::int64_t extent);
// `index` as the 32-bit index get_element takes, if it fits.
std::int32_t element_index(std::int64_t index);
