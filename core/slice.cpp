#include "core/slice.h"

#include <limits>
#include <stdexcept>

#include "core/messages.h"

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

Slice single_index(std::int64_t index, std::int64_t extent) {
    if (index < 0 || index >= extent) {
        throw std::out_of_range(message::index_out_of_range);
    }
    return Slice{index, index + 1, 1};
}

std::int32_t element_index(std::int64_t index) {
    if (index < std::numeric_limits<std::int32_t>::min() || index > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(message::index_out_of_range);
    }
    return static_cast<std::int32_t>(index);
}
