#pragma once

#include <cstdint>

// The body every build of the matrix product shares. Each including file
// picks the Eigen namespace it sees first (the vector builds rename it), so
// the function has internal linkage: one private copy per build.
namespace {

void row_major_product(const double* lhs, const double* rhs, double* out, std::int64_t rows, std::int64_t depth,
                       std::int64_t cols) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> a(lhs, rows, depth);
    const Eigen::Map<const RowMajor> b(rhs, depth, cols);
    Eigen::Map<RowMajor> product(out, rows, cols);
    product.noalias() = a * b;
}

}  // namespace
