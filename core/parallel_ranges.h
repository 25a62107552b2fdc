#pragma once

#include <omp.h>

#include <cstdint>

#include "core/parallel_threads.h"

// From this many elements up an elementwise loop is split over the threads;
// below it a parallel region costs more than it saves, and on a busy machine
// a region may wait a scheduler slice for its second thread, which only a
// loop of this size can absorb.
constexpr std::int64_t parallel_elementwise_threshold = std::int64_t{1} << 15;

// Runs body(begin, end) over [0, count), split into one contiguous range per
// thread when count reaches the threshold. The split is static: a block of a
// given size is always worked by the same threads in the same parts, so each
// core finds its part in its own cache on the next call.
template <typename Body>
void for_each_range(std::int64_t count, Body body) {
    const int threads = count >= parallel_elementwise_threshold ? settle_parallel_threads() : 1;
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        const std::int64_t parts = omp_get_num_threads();
        const std::int64_t part = omp_get_thread_num();
        body(count * part / parts, count * (part + 1) / parts);
    }
}
