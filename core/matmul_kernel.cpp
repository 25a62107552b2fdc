#include "matmul_kernel.h"

#include <Eigen/Dense>

#include "matmul_avx2.h"
#include "matmul_avx512.h"
#include "row_major_product.h"

namespace {

using Kernel = void (*)(const ProductOperands&);

bool cpu_has_avx512_build_features() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

Kernel choose_kernel() {
    __builtin_cpu_init();
    if (cpu_has_avx512_build_features()) {
        return multiply_into_avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return multiply_into_avx2;
    }
    return row_major_product;
}

}  // namespace

void multiply_into(const ProductOperands& product) {
    static const Kernel kernel = choose_kernel();
    kernel(product);
}
