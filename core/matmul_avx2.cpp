// Built with -mavx2 -mfma. Every template this file instantiates would be a
// weak symbol the linker may merge with the baseline build's copy of the same
// instantiation, and could then hand the AVX2 code to baseline callers on a
// CPU without AVX2. Renaming Eigen's namespace here gives each of this file's
// instantiations a name of its own; the build checks that the object file
// defines no other weak symbol (CMakeLists.txt).
#define Eigen tarnex_avx2_eigen
#include <Eigen/Dense>

#include "matmul_avx2.h"
#include "row_major_product.h"

void multiply_into_avx2(const ProductOperands& product) { row_major_product(product); }
