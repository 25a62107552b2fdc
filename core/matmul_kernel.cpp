#include "core/matmul_kernel.h"

#include <cblas.h>

#include <Eigen/Dense>
#include <limits>

namespace {

// Below this many multiply-adds (6 x 6 x 6) Eigen's inlined product is
// faster than the call into the BLAS, which checks its arguments and picks a
// kernel first; from there up the BLAS wins, by 3 to 10 times at 8 x 8 x 8
// (measured over the forward product and both of the backward pass).
constexpr double blas_threshold = 6 * 6 * 6;

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMap = Eigen::Map<const RowMajor>;
// Row-major storage read column-major with swapped extents is the transpose.
using TransposedMap = Eigen::Map<const Eigen::MatrixXd>;

template <typename Lhs, typename Rhs>
void eigen_product(const Lhs& lhs, const Rhs& rhs, const ProductOperands& p) {
    Eigen::Map<RowMajor> out(p.out, p.rows, p.cols);
    if (p.destination == Destination::accumulate) {
        out.noalias() += lhs * rhs;
    } else {
        out.noalias() = lhs * rhs;
    }
}

template <typename Lhs>
void eigen_product_with_rhs(const Lhs& lhs, const ProductOperands& p) {
    if (p.rhs_orientation == Orientation::transposed) {
        eigen_product(lhs, TransposedMap(p.rhs, p.depth, p.cols), p);
    } else {
        eigen_product(lhs, RowMajorMap(p.rhs, p.depth, p.cols), p);
    }
}

void eigen_product(const ProductOperands& p) {
    if (p.lhs_orientation == Orientation::transposed) {
        eigen_product_with_rhs(TransposedMap(p.lhs, p.rows, p.depth), p);
    } else {
        eigen_product_with_rhs(RowMajorMap(p.lhs, p.rows, p.depth), p);
    }
}

CBLAS_TRANSPOSE blas_orientation(Orientation orientation) {
    return orientation == Orientation::transposed ? CblasTrans : CblasNoTrans;
}

// Row length of an operand's storage: a transposed operand is stored with its
// rows and columns swapped.
blasint stored_row_length(Orientation orientation, std::int64_t rows, std::int64_t cols) {
    return static_cast<blasint>(orientation == Orientation::transposed ? rows : cols);
}

void blas_product(const ProductOperands& p) {
    scipy_cblas_dgemm(CblasRowMajor, blas_orientation(p.lhs_orientation), blas_orientation(p.rhs_orientation),
                      static_cast<blasint>(p.rows), static_cast<blasint>(p.cols), static_cast<blasint>(p.depth), 1.0,
                      p.lhs, stored_row_length(p.lhs_orientation, p.rows, p.depth), p.rhs,
                      stored_row_length(p.rhs_orientation, p.depth, p.cols),
                      p.destination == Destination::accumulate ? 1.0 : 0.0, p.out, static_cast<blasint>(p.cols));
}

// The BLAS takes 32-bit extents, and rejects (with a message on stderr) a zero
// row length, which an empty operand would give it.
bool blas_can_take(const ProductOperands& p) {
    constexpr std::int64_t largest = std::numeric_limits<blasint>::max();
    return p.rows > 0 && p.depth > 0 && p.cols > 0 && p.rows <= largest && p.depth <= largest &&
           p.cols <= largest;
}

}  // namespace

void multiply_into(const ProductOperands& product) {
    const double multiply_adds =
        static_cast<double>(product.rows) * static_cast<double>(product.depth) * static_cast<double>(product.cols);
    if (multiply_adds >= blas_threshold && blas_can_take(product)) {
        blas_product(product);
    } else {
        eigen_product(product);
    }
}
