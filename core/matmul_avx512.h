#pragma once

#include "matmul_kernel.h"

// The product of matmul_kernel.h, built with AVX-512 F, DQ and VL, AVX2 and
// FMA (matmul_avx512.cpp). Call only on a CPU that has all of them.
void multiply_into_avx512(const ProductOperands& product);
