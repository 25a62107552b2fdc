#pragma once

#include "matmul_kernel.h"

// The product of matmul_kernel.h, built with AVX2 and FMA (matmul_avx2.cpp).
// Call only on a CPU that has both.
void multiply_into_avx2(const ProductOperands& product);
