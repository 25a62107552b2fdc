#pragma once

#include <omp.h>

#include <Eigen/Dense>

// Whether a loop over this many elements is worth an OpenMP parallel region;
// below it, starting the region costs more than the loop.
constexpr bool worth_parallel(Eigen::Index elements) { return elements >= (Eigen::Index{1} << 16); }

// Calls body(begin, count) on disjoint chunks covering [0, n): one chunk per
// OpenMP thread for large n, a single chunk otherwise. Each element is still
// computed by the same arithmetic, so results do not depend on the split.
template <typename Body>
void for_each_chunk(Eigen::Index n, Body body) {
    if (!worth_parallel(n)) {
        body(Eigen::Index{0}, n);
        return;
    }
#pragma omp parallel
    {
        const Eigen::Index threads = omp_get_num_threads();
        const Eigen::Index thread = omp_get_thread_num();
        const Eigen::Index begin = n * thread / threads;
        const Eigen::Index end = n * (thread + 1) / threads;
        body(begin, end - begin);
    }
}
