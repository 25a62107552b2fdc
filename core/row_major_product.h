#pragma once

#include "matmul_kernel.h"

// The body every build of the matrix product shares. Each including file
// picks the Eigen namespace it sees first (the vector builds rename it), so
// the functions have internal linkage: one private copy per build.
namespace {

using RowMajorMap = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
// Row-major storage read column-major with swapped extents is the transpose.
using TransposedMap = Eigen::Map<const Eigen::MatrixXd>;

template <typename Lhs, typename Rhs>
void assign_product(const Lhs& lhs, const Rhs& rhs, const ProductOperands& p) {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> out(p.out, p.rows, p.cols);
    out.noalias() = lhs * rhs;
}

template <typename Lhs>
void product_with_rhs(const Lhs& lhs, const ProductOperands& p) {
    if (p.rhs_orientation == Orientation::transposed) {
        assign_product(lhs, TransposedMap(p.rhs, p.depth, p.cols), p);
    } else {
        assign_product(lhs, RowMajorMap(p.rhs, p.depth, p.cols), p);
    }
}

void row_major_product(const ProductOperands& p) {
    if (p.lhs_orientation == Orientation::transposed) {
        product_with_rhs(TransposedMap(p.lhs, p.rows, p.depth), p);
    } else {
        product_with_rhs(RowMajorMap(p.lhs, p.rows, p.depth), p);
    }
}

}  // namespace
