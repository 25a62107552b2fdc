#pragma once

#include <cstdint>

// The product of matmul_kernel.h, built with AVX2 and FMA (matmul_avx2.cpp).
// Call only on a CPU that has both.
void multiply_into_avx2(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                        std::int64_t cols);
