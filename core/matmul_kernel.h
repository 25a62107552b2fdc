#pragma once

#include <cstdint>

// out (rows x cols, column-major) = lhs (rows x depth) * rhs (depth x cols),
// both row-major. Chooses, once per process, between a build for the
// portable x86-64 baseline and one using AVX2 and FMA when the CPU has them.
void multiply_into(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                   std::int64_t cols);
