#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/gradient_rules.h"
#include "core/machinery/compensated_sum.h"
#include "core/machinery/matmul_kernel.h"
#include "core/machinery/matrix_storage.h"
#include "core/machinery/parallel_ranges.h"
#include "core/messages.h"
#include "core/recording.h"

namespace {

// Copies the elements [begin, end) of `into`, in row-major order, from the
// rows and columns of `from` that the walks select.
void gather(const Tensor::Matrix& from, const Slice& rows, const Slice& cols, Tensor::Matrix& into,
            std::int64_t begin, std::int64_t end) {
    const std::int64_t width = into.cols();
    for (std::int64_t row = begin / width, first = begin; first < end; ++row) {
        const std::int64_t source_row = walk_index(rows, row);
        const std::int64_t last = std::min(end, (row + 1) * width);
        const std::int64_t first_col = first - row * width;
        const std::int64_t last_col = last - row * width;
        if (cols.step == 1) {
            // Side by side in the source row too: one run, copied whole.
            const double* source = &from(source_row, walk_index(cols, first_col));
            std::copy(source, source + (last_col - first_col), &into(row, first_col));
        } else {
            for (std::int64_t col = first_col; col < last_col; ++col) {
                into(row, col) = from(source_row, walk_index(cols, col));
            }
        }
        first = last;
    }
}

}  // namespace

Tensor Tensor::matmul(const Tensor& other) const {
    if (data.cols() != other.data.rows()) {
        throw std::runtime_error(message::matmul_shapes);
    }
    Matrix product = unwritten_matrix(data.rows(), other.data.cols());
    multiply_into({data.data(), Orientation::as_stored, other.data.data(), Orientation::as_stored, product.data(),
                   Destination::overwrite, data.rows(), data.cols(), other.data.cols()});
    Tensor result(std::move(product));
    record_operation(result, OpTag::matmul, *this, other);
    return result;
}

namespace {

// The product's contribution to p's gradient. Over a gradient that still
// reads as +0 everywhere the product is written, then +0 added, which gives
// what adding it into zeros did (a sum of -0 becomes +0); otherwise it is
// added into the written gradient.
void multiply_into_gradient(Tensor& p, ProductOperands product) {
    const bool reads_as_zeros = p.grad_is_uniform() && !std::signbit(p.grad_uniform_value()) &&
                                p.grad_uniform_value() == 0.0;
    if (!reads_as_zeros || product.depth == 0) {
        product.out = p.grad().data();
        product.destination = Destination::accumulate;
        multiply_into(product);
        return;
    }
    product.out = p.grad_block().data();
    product.destination = Destination::overwrite;
    multiply_into(product);
    p.set_grad_written();
    add_to_parents(p.grad_block().size(), {p, {Term::g, 1.0, {nullptr, 0.0}, nullptr, nullptr, false}});
}

}  // namespace

// A's grad += G B^T and B's grad += A^T G, read transposed in place and written straight into the grads.
void matmul_rule(const Tensor& t) {
    // A product reads the result's gradient as a block, written out if it is one value.
    const Tensor::Matrix& g = t.grad();
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    if (a.data.cols() != b.data.rows() || g.rows() != a.data.rows() || g.cols() != b.data.cols()) {
        throw std::runtime_error(message::matmul_shapes);
    }
    require_shape(a.grad_block(), a.data, message::matmul_shapes);
    require_shape(b.grad_block(), b.data, message::matmul_shapes);
    multiply_into_gradient(a, {g.data(), Orientation::as_stored, b.data.data(), Orientation::transposed, nullptr,
                               Destination::accumulate, g.rows(), g.cols(), b.data.rows()});
    multiply_into_gradient(b, {a.data.data(), Orientation::transposed, g.data(), Orientation::as_stored, nullptr,
                               Destination::accumulate, a.data.cols(), a.data.rows(), g.cols()});
}

namespace {

// A sum is the sum of fixed chunks' compensated sums, added in order: the
// same bits whatever threads computed the chunks.
constexpr std::int64_t sum_chunk = 1024;
static_assert(parallel_piece_elements % sum_chunk == 0, "a shared range must start at a chunk");

double chunked_sum(const Tensor::Matrix& m) {
    const std::int64_t size = m.size();
    if (size == 0) {
        return 0.0;
    }
    if (size <= sum_chunk) {
        return rounded_or_resummed(compensated_sum(m.data(), size), m.data(), size);
    }
    std::vector<CompensatedSum> chunk_sums(static_cast<std::size_t>((size + sum_chunk - 1) / sum_chunk));
    for_each_range(size, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t first = begin; first < end; first += sum_chunk) {
            chunk_sums[static_cast<std::size_t>(first / sum_chunk)] =
                compensated_sum(m.data() + first, std::min(sum_chunk, end - first));
        }
    });
    CompensatedSum total;
    for (const CompensatedSum& part : chunk_sums) {
        add_compensated(total, part);
    }
    return rounded_or_resummed(total, m.data(), size);
}

}  // namespace

Tensor Tensor::sum() const {
    Tensor result(Matrix(Matrix::Constant(1, 1, chunked_sum(data))));
    record_operation(result, OpTag::sum, *this);
    return result;
}

// Hands back one value everywhere, which stays unwritten while the parent's gradient is one value too.
void sum_rule(const Tensor& t) {
    if (t.grad_block().size() != 1) {
        throw std::runtime_error(message::elementwise_shapes);
    }
    Tensor& p = parent(t, 0);
    const double g = t.grad_is_uniform() ? t.grad_uniform_value() : t.grad_block()(0, 0);
    add_to_parents(p.grad_block().size(), {p, {Term::g, 1.0, {nullptr, g}, nullptr, nullptr, false}});
}

Tensor Tensor::get_row(std::int32_t row) const {
    const std::int64_t r = row;
    if (r < 0 || r >= data.rows()) {
        throw std::out_of_range(message::row_out_of_range);
    }
    Tensor result(Matrix(data.row(r)));
    if (record_operation(result, OpTag::get_row, *this)) {
        result.selected_rows = Slice{r, r + 1, 1};
        result.selected_cols = Slice{0, data.cols(), 1};
    }
    return result;
}

Tensor Tensor::slice(Slice rows, Slice cols) const {
    if (!walk_within(rows, data.rows()) || !walk_within(cols, data.cols())) {
        throw std::out_of_range(message::index_out_of_range);
    }
    const std::int64_t n_rows = walk_length(rows);
    const std::int64_t n_cols = walk_length(cols);
    if (n_rows == 0 || n_cols == 0) {
        return Tensor(Eigen::MatrixXd());
    }
    Matrix values = unwritten_matrix(n_rows, n_cols);
    for_each_range(n_rows * n_cols, [&](std::int64_t begin, std::int64_t end) {
        gather(data, rows, cols, values, begin, end);
    });
    Tensor result(std::move(values));
    if (record_operation(result, OpTag::slice, *this)) {
        result.selected_rows = rows;
        result.selected_cols = cols;
    }
    return result;
}

void scatter_add_selection(const Tensor& t) {
    Tensor::Matrix& target = parent(t, 0).grad();
    const Tensor::Matrix& g = t.grad();
    const std::int64_t n_rows = walk_length(t.selected_rows);
    const std::int64_t n_cols = walk_length(t.selected_cols);
    if (n_rows != g.rows() || n_cols != g.cols() || !walk_within(t.selected_rows, target.rows()) ||
        !walk_within(t.selected_cols, target.cols())) {
        throw std::out_of_range(message::index_out_of_range);
    }
    for (std::int64_t i = 0; i < n_rows; ++i) {
        const std::int64_t row = walk_index(t.selected_rows, i);
        if (t.selected_cols.step == 1 && n_cols > 0) {
            // Side by side in the target row: one run, added element by
            // element as a vector loop (the same single addition each).
            target.row(row).segment(t.selected_cols.start, n_cols) += g.row(i);
            continue;
        }
        for (std::int64_t j = 0; j < n_cols; ++j) {
            target(row, walk_index(t.selected_cols, j)) += g(i, j);
        }
    }
}
