// Built with AVX-512 (F, DQ, VL), AVX2 and FMA: eight doubles a vector and
// 32 vector registers let Eigen's product kernel use larger register blocks.
// Its own Eigen namespace keeps its instantiations apart from the other
// builds, for the reason given in matmul_avx2.cpp.
#define Eigen tarnex_avx512_eigen
#include <Eigen/Dense>

#include "matmul_avx512.h"
#include "row_major_product.h"

void multiply_into_avx512(const ProductOperands& product) { row_major_product(product); }
