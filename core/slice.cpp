#include "core/slice.h"

#include <limits>

namespace {

// 128-bit arithmetic: the distance between two int64 bounds, and so the number
// of indices a walk takes, may not fit 64 bits.
__int128 walk_count(const Slice& s) {
    if (s.step == 0) {
        return 0;
    }
    const __int128 distance = s.step > 0 ? static_cast<__int128>(s.stop) - s.start
                                         : static_cast<__int128>(s.start) - s.stop;
    if (distance <= 0) {
        return 0;
    }
    const __int128 stride = s.step > 0 ? static_cast<__int128>(s.step) : -static_cast<__int128>(s.step);
    return (distance + stride - 1) / stride;
}

}  // namespace

std::int64_t walk_length(const Slice& s) {
    const __int128 n = walk_count(s);
    constexpr std::int64_t longest = std::numeric_limits<std::int64_t>::max();
    return n > longest ? longest : static_cast<std::int64_t>(n);
}

bool walk_within(const Slice& s, std::int64_t extent) {
    const __int128 n = walk_count(s);
    if (n == 0) {
        return true;
    }
    // The walk is monotone, so its first and last index bound all the others.
    const __int128 last = s.start + (n - 1) * s.step;
    return s.start >= 0 && s.start < extent && last >= 0 && last < extent;
}
