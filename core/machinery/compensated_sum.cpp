#include "core/machinery/compensated_sum.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/machinery/cpu_features.h"

#ifdef __FAST_MATH__
#error "TwoSum's error term vanishes when additions may be reassociated"
#endif

namespace {

// Adds x to sum and the addition's exact rounding error to error (Knuth's
// TwoSum). It has no branch, so it runs on a vector of independent lanes at
// once, and it is exact whichever operand is larger, unlike Kahan's. It has
// no multiplication for a compiler to fuse into a multiply-add, so every
// instruction set rounds it alike.
template <typename Value>
[[gnu::always_inline]] inline void add_two_sum(Value& sum, Value& error, const Value& x) {
    const Value total = sum + x;
    const Value x_part = total - sum;
    error += (sum - (total - x_part)) + (x - x_part);
    sum = total;
}

constexpr int sum_lanes = 8;

// Packets of two doubles (SSE2) or four (AVX2); either way the lanes are the
// same eight, each adding the same values in the same order.
using DoublesX2 = double __attribute__((vector_size(16)));
using DoublesX4 = double __attribute__((vector_size(32)));

// Values are requested a page ahead of the loop: the hardware prefetcher
// alone left it waiting on memory, a third longer at 1000 x 1000. Past the
// last value the request is for whatever follows (the next chunk of a
// tensor's sum) and never faults; the address is formed as an integer, since
// a pointer beyond the values would be undefined.
constexpr std::uintptr_t prefetch_ahead_bytes = 4096;

void prefetch_ahead(const double* position) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(position) + prefetch_ahead_bytes));
}

// Inlined into each caller, so that it is compiled for the caller's
// instruction set.
template <typename Packet>
[[gnu::always_inline]] inline CompensatedSum sum_in_packets(const double* values, std::int64_t count) {
    constexpr int width = sizeof(Packet) / sizeof(double);
    constexpr int packets = sum_lanes / width;
    Packet sums[packets];
    Packet errors[packets];
    for (int p = 0; p < packets; ++p) {
        for (int k = 0; k < width; ++k) {
            sums[p][k] = -0.0;
            errors[p][k] = 0.0;
        }
    }
    std::int64_t i = 0;
    for (; i + sum_lanes <= count; i += sum_lanes) {
        prefetch_ahead(values + i);
        for (int p = 0; p < packets; ++p) {
            Packet x;
            std::memcpy(&x, values + i + p * width, sizeof x);
            add_two_sum(sums[p], errors[p], x);
        }
    }
    CompensatedSum total;
    for (int p = 0; p < packets; ++p) {
        for (int k = 0; k < width; ++k) {
            add_compensated(total, {sums[p][k], errors[p][k]});
        }
    }
    for (; i < count; ++i) {
        add_two_sum(total.sum, total.error, values[i]);
    }
    return total;
}

}  // namespace

void add_compensated(CompensatedSum& into, const CompensatedSum& part) {
    add_two_sum(into.sum, into.error, part.sum);
    into.error += part.error;
}

double rounded(const CompensatedSum& s) {
    if (!std::isfinite(s.sum) || s.error == 0.0) {
        return s.sum;
    }
    return s.sum + s.error;
}

namespace {

bool all_finite(const double* values, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// Values from 1 up are summed scaled by 2^-64, the rest as they are. The
// scaling is exact (no scaled value comes near the subnormals), and neither
// sum can overflow below 2^63 values; the large sum is scaled back exactly
// unless it alone is out of range, and then so is the exact sum, beside
// which the small values are too small to matter.
double sum_in_two_ranges(const double* values, std::int64_t count) {
    constexpr double scale_down = 0x1p-64;
    constexpr double scale_up = 0x1p64;
    CompensatedSum large;
    CompensatedSum small;
    for (std::int64_t i = 0; i < count; ++i) {
        if (std::fabs(values[i]) >= 1.0) {
            add_two_sum(large.sum, large.error, values[i] * scale_down);
        } else {
            add_two_sum(small.sum, small.error, values[i]);
        }
    }
    add_compensated(small, {large.sum * scale_up, large.error * scale_up});
    return rounded(small);
}

}  // namespace

double rounded_or_resummed(const CompensatedSum& s, const double* values, std::int64_t count) {
    const double result = rounded(s);
    if (std::isfinite(result) || !all_finite(values, count)) {
        return result;
    }
    return sum_in_two_ranges(values, count);
}

CompensatedSum compensated_sum_sse2(const double* values, std::int64_t count) {
    return sum_in_packets<DoublesX2>(values, count);
}

__attribute__((target("avx2"))) CompensatedSum compensated_sum_avx2(const double* values, std::int64_t count) {
    return sum_in_packets<DoublesX4>(values, count);
}

CompensatedSum compensated_sum(const double* values, std::int64_t count) {
    static const auto chosen = avx2_usable() ? compensated_sum_avx2 : compensated_sum_sse2;
    return chosen(values, count);
}
