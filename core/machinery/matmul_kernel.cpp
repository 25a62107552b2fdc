#include "core/machinery/matmul_kernel.h"

#include <cblas.h>

#include <Eigen/Dense>
#include <algorithm>
#include <limits>
#include <vector>

#include "core/machinery/parallel_ranges.h"
#include "core/machinery/row_major_matrix.h"

namespace {

// Below this many multiply-adds (6 x 6 x 6) Eigen's inlined product is
// faster than the call into the BLAS, which checks its arguments and picks a
// kernel first; from there up the BLAS wins, by 3 to 10 times at 8 x 8 x 8
// (measured over the forward product and both of the backward pass).
constexpr double blas_threshold = 6 * 6 * 6;

// Larger products are split into parts, each one call of the BLAS on one
// thread, shared over tarnex's helper threads like its loops. The parts
// follow from the operands' shapes alone, never from the number of threads,
// so a product has the same bits on any number of threads. A part is at least
// this much work (tens of microseconds), so that handing it out costs little.
constexpr double part_multiply_adds = double{1 << 17};
// Enough parts to keep a few cores busy to the end; more would only repack
// the operands more often (each part packs its blocks of both operands, where
// one call of the BLAS packs each block once).
constexpr std::int64_t most_parts = 16;
// Narrower output tiles would repack the shared operand for too little work.
constexpr std::int64_t narrowest_tile = 32;
// A product whose depth dwarfs its result (the weight gradient of a tall
// batch) is split along the depth instead: each part multiplies a slice of
// the depth into a partial result of its own, and the partial results are
// then added in a fixed order. Only for results small enough to copy a few times.
constexpr std::int64_t shortest_depth_slice = 128;
constexpr std::int64_t largest_depth_split_result = std::int64_t{1} << 16;

// The BLAS never starts threads of its own: a BLAS pool beside tarnex's kept
// a core spinning for tens of milliseconds after every product, starving the
// loops that followed, and split its work by its thread count, which changed
// the bits of the result with it.
const bool blas_single_threaded = [] {
    scipy_openblas_set_num_threads(1);
    return true;
}();

using RowMajorMap = Eigen::Map<const RowMajorMatrix>;
// Row-major storage read column-major with swapped extents is the transpose.
using TransposedMap = Eigen::Map<const Eigen::MatrixXd>;

template <typename Lhs, typename Rhs>
void eigen_product(const Lhs& lhs, const Rhs& rhs, const ProductOperands& p) {
    Eigen::Map<RowMajorMatrix> out(p.out, p.rows, p.cols);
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

// The BLAS takes 32-bit extents, and rejects (with a message on stderr) a zero
// row length, which an empty operand would give it.
bool blas_can_take(const ProductOperands& p) {
    constexpr std::int64_t largest = std::numeric_limits<blasint>::max();
    return p.rows > 0 && p.depth > 0 && p.cols > 0 && p.rows <= largest && p.depth <= largest &&
           p.cols <= largest;
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// How a product is cut: output tiles of tile_rows x tile_cols, times slices
// of the depth; every part is one tile times one slice.
struct ProductSplit {
    std::int64_t tile_rows;
    std::int64_t tile_cols;
    std::int64_t depth_slice;

    std::int64_t row_tiles(const ProductOperands& p) const { return ceil_div(p.rows, tile_rows); }
    std::int64_t col_tiles(const ProductOperands& p) const { return ceil_div(p.cols, tile_cols); }
    std::int64_t depth_slices(const ProductOperands& p) const { return ceil_div(p.depth, depth_slice); }
    std::int64_t parts(const ProductOperands& p) const { return row_tiles(p) * col_tiles(p) * depth_slices(p); }
};

// Halves the longer side of the output tile (rows first: whole rows are
// contiguous) until there are enough tiles or they are as narrow as allowed.
ProductSplit split_result(const ProductOperands& p, std::int64_t wanted) {
    ProductSplit split{p.rows, p.cols, p.depth};
    while (split.parts(p) < wanted) {
        if (split.tile_rows >= split.tile_cols && split.tile_rows >= 2 * narrowest_tile) {
            split.tile_rows = ceil_div(split.tile_rows, 2);
        } else if (split.tile_cols >= 2 * narrowest_tile) {
            split.tile_cols = ceil_div(split.tile_cols, 2);
        } else {
            break;
        }
    }
    return split;
}

ProductSplit split_for(const ProductOperands& p) {
    const double multiply_adds =
        static_cast<double>(p.rows) * static_cast<double>(p.depth) * static_cast<double>(p.cols);
    const auto wanted =
        static_cast<std::int64_t>(std::min(static_cast<double>(most_parts), multiply_adds / part_multiply_adds));
    if (wanted < 2) {
        return ProductSplit{p.rows, p.cols, p.depth};
    }
    const bool depth_dominates = p.depth >= 4 * std::max(p.rows, p.cols);
    if (depth_dominates && p.rows * p.cols <= largest_depth_split_result) {
        return ProductSplit{p.rows, p.cols, std::max(shortest_depth_slice, ceil_div(p.depth, wanted))};
    }
    return split_result(p, wanted);
}

CBLAS_TRANSPOSE blas_orientation(Orientation orientation) {
    return orientation == Orientation::transposed ? CblasTrans : CblasNoTrans;
}

// An operand's element (row, col) in its row-major storage, and that
// storage's row length: a transposed operand is stored with its rows and
// columns swapped.
struct OperandBlock {
    const double* first;
    blasint row_length;
};

OperandBlock block_of(const double* storage, Orientation orientation, std::int64_t rows, std::int64_t cols,
                      std::int64_t row, std::int64_t col) {
    if (orientation == Orientation::transposed) {
        return {storage + col * rows + row, static_cast<blasint>(rows)};
    }
    return {storage + row * cols + col, static_cast<blasint>(cols)};
}

// One part: the tile at (row, col) of the output times the depth slice from
// `first_depth`. The first slice goes into the output itself; the others
// into their own partial results, which have the output's shape.
void run_part(const ProductOperands& p, const ProductSplit& split, std::int64_t part, double* partials) {
    const std::int64_t slices = split.depth_slices(p);
    const std::int64_t tile = part / slices;
    const std::int64_t slice = part % slices;
    const std::int64_t row = tile / split.col_tiles(p) * split.tile_rows;
    const std::int64_t col = tile % split.col_tiles(p) * split.tile_cols;
    const std::int64_t first_depth = slice * split.depth_slice;
    const std::int64_t rows = std::min(split.tile_rows, p.rows - row);
    const std::int64_t cols = std::min(split.tile_cols, p.cols - col);
    const std::int64_t depth = std::min(split.depth_slice, p.depth - first_depth);
    const OperandBlock lhs = block_of(p.lhs, p.lhs_orientation, p.rows, p.depth, row, first_depth);
    const OperandBlock rhs = block_of(p.rhs, p.rhs_orientation, p.depth, p.cols, first_depth, col);
    double* out = slice == 0 ? p.out : partials + (slice - 1) * p.rows * p.cols;
    const bool adds = slice == 0 && p.destination == Destination::accumulate;
    scipy_cblas_dgemm(CblasRowMajor, blas_orientation(p.lhs_orientation), blas_orientation(p.rhs_orientation),
                      static_cast<blasint>(rows), static_cast<blasint>(cols), static_cast<blasint>(depth), 1.0,
                      lhs.first, lhs.row_length, rhs.first, rhs.row_length, adds ? 1.0 : 0.0,
                      out + row * p.cols + col, static_cast<blasint>(p.cols));
}

void blas_product(const ProductOperands& p) {
    static_cast<void>(blas_single_threaded);
    const ProductSplit split = split_for(p);
    const std::int64_t slices = split.depth_slices(p);
    std::vector<double> partials(static_cast<std::size_t>((slices - 1) * p.rows * p.cols));
    for_each_part(split.parts(p), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t part = begin; part < end; ++part) {
            run_part(p, split, part, partials.data());
        }
    });
    if (slices == 1) {
        return;
    }
    const std::int64_t size = p.rows * p.cols;
    for_each_range(size, [&](std::int64_t begin, std::int64_t end) {
        Eigen::Map<Eigen::ArrayXd> out(p.out + begin, end - begin);
        for (std::int64_t s = 0; s + 1 < slices; ++s) {
            out += Eigen::Map<const Eigen::ArrayXd>(partials.data() + s * size + begin, end - begin);
        }
    });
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
