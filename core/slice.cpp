#include "slice.h"

std::int64_t walk_length(const Slice& s) {
    if (s.step == 0) {
        return 0;
    }
    // 128-bit arithmetic: the distance between two int64 bounds may not fit 64 bits.
    const __int128 distance = s.step > 0 ? static_cast<__int128>(s.stop) - s.start
                                         : static_cast<__int128>(s.start) - s.stop;
    if (distance <= 0) {
        return 0;
    }
    const __int128 stride = s.step > 0 ? static_cast<__int128>(s.step) : -static_cast<__int128>(s.step);
    return static_cast<std::int64_t>((distance + stride - 1) / stride);
}

bool walk_within(const Slice& s, std::int64_t extent) {
    const std::int64_t n = walk_length(s);
    if (n == 0) {
        return true;
    }
    // The walk is monotone, so its first and last index bound all the others.
    const __int128 last = static_cast<__int128>(s.start) + static_cast<__int128>(n - 1) * s.step;
    return s.start >= 0 && s.start < extent && last >= 0 && last < extent;
}
