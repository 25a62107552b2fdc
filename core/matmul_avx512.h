#pragma once

#include <cstdint>

// The product of matmul_kernel.h, built with AVX-512 F, DQ and VL, AVX2 and
// FMA (matmul_avx512.cpp). Call only on a CPU that has all of them.
void multiply_into_avx512(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                          std::int64_t cols);
