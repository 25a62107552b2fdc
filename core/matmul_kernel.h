#pragma once

#include <cstdint>

// out (rows x cols) = lhs (rows x depth) * rhs (depth x cols), all row-major.
// Chooses, once per process, the widest build the CPU can run: AVX-512, AVX2
// with FMA, or the portable x86-64 baseline.
void multiply_into(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                   std::int64_t cols);
