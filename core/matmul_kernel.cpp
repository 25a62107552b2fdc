#include "matmul_kernel.h"

#include <Eigen/Dense>

#include "matmul_avx2.h"

namespace {

void multiply_into_baseline(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                            std::int64_t cols) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> a(lhs, rows, depth);
    const Eigen::Map<const RowMajor> b(rhs, depth, cols);
    Eigen::Map<Eigen::MatrixXd> product(out, rows, cols);
    product.noalias() = a * b;
}

using Kernel = void (*)(const double*, const double*, double*, std::int64_t, std::int64_t, std::int64_t);

Kernel choose_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return multiply_into_avx2;
    }
    return multiply_into_baseline;
}

}  // namespace

void multiply_into(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                   std::int64_t cols) {
    static const Kernel kernel = choose_kernel();
    kernel(lhs, rhs, out, rows, depth, cols);
}
