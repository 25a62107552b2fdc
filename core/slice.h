#pragma once

#include <cstdint>

// Selection along one axis: indices start, start + step, ... while they have
// not reached or passed stop. A positive step walks upward, any other downward.
struct Slice {
    std::int64_t start;
    std::int64_t stop;
    std::int64_t step;
};

// How many indices the walk takes. A zero step takes none in either
// direction, so no selection can loop forever. A walk longer than any axis
// can be (more than INT64_MAX indices) counts as INT64_MAX.
std::int64_t walk_length(const Slice& s);

// The n-th index the walk takes, for n < walk_length(s).
inline std::int64_t walk_index(const Slice& s, std::int64_t n) { return s.start + n * s.step; }

// Whether every index of a non-empty walk lies in [0, extent).
bool walk_within(const Slice& s, std::int64_t extent);
