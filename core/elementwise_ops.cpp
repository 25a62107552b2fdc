#include <stdexcept>

#include "core/gradient_rules.h"
#include "core/machinery/matrix_storage.h"
#include "core/machinery/parallel_ranges.h"
#include "core/messages.h"
#include "core/recording.h"

namespace {

using Matrix = Tensor::Matrix;

void require_same_shape(const Tensor& a, const Tensor& b) {
    if (a.data.rows() != b.data.rows() || a.data.cols() != b.data.cols()) {
        throw std::runtime_error(message::elementwise_shapes);
    }
}

// Elements [begin, end) of a row-major block, as one flat array.
Eigen::Map<Eigen::ArrayXd> part(Matrix& m, std::int64_t begin, std::int64_t end) {
    return {m.data() + begin, end - begin};
}

Eigen::Map<const Eigen::ArrayXd> part(const Matrix& m, std::int64_t begin, std::int64_t end) {
    return {m.data() + begin, end - begin};
}

// A result of the given shape whose values compute(values, begin, end) writes
// over the flat range [begin, end); large results are computed in parallel.
// Its gradient is made only if a backward pass reaches it.
template <typename Compute>
Tensor fresh_result(Eigen::Index rows, Eigen::Index cols, Compute compute) {
    Tensor result(unwritten_matrix(rows, cols));
    for_each_range(result.data.size(), [&](std::int64_t begin, std::int64_t end) { compute(result.data, begin, end); });
    return result;
}

// Both operands are row-major blocks of one shape, so the result is one flat loop.
template <typename Combine>
Tensor elementwise(const Tensor& a, const Tensor& b, OpTag tag, Combine combine) {
    require_same_shape(a, b);
    Tensor result = fresh_result(a.data.rows(), a.data.cols(), [&](Matrix& values, std::int64_t begin, std::int64_t end) {
        part(values, begin, end) = combine(part(a.data, begin, end), part(b.data, begin, end));
    });
    record_operation(result, tag, a, b);
    return result;
}

// The rules of "+" and "-" read only the result's grad; those of "*" and "/"
// also read both operands' values.
void require_grad_shapes(const Tensor& t) {
    require_shape(parent(t, 0).grad(), t.grad(), message::elementwise_shapes);
    require_shape(parent(t, 1).grad(), t.grad(), message::elementwise_shapes);
}

void require_grad_and_data_shapes(const Tensor& t) {
    for (const Tensor* p : {&parent(t, 0), &parent(t, 1)}) {
        require_shape(p->grad(), t.grad(), message::elementwise_shapes);
        require_shape(p->data, t.grad(), message::elementwise_shapes);
    }
}

}  // namespace

Tensor Tensor::operator+(const Tensor& other) const {
    return elementwise(*this, other, OpTag::add, [](const auto& a, const auto& b) { return a + b; });
}

// The rules split their loops like the forward operations. Both contributions
// of a range are added before the next range, so a tensor that is both parents
// receives them in the same order as if each ran over the whole block. When
// both parents are one tensor (x + x, x * x), its two equal contributions are
// added as one doubled contribution, in one pass over its gradient.
void add_rule(const Tensor& t) {
    require_grad_shapes(t);
    const Matrix& g = t.grad();
    Matrix& ga = parent(t, 0).grad();
    Matrix& gb = parent(t, 1).grad();
    if (&ga == &gb) {
        for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
            part(ga, begin, end) += 2.0 * part(g, begin, end);
        });
        return;
    }
    for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
        part(ga, begin, end) += part(g, begin, end);
        part(gb, begin, end) += part(g, begin, end);
    });
}

Tensor Tensor::operator-(const Tensor& other) const {
    return elementwise(*this, other, OpTag::sub, [](const auto& a, const auto& b) { return a - b; });
}

void sub_rule(const Tensor& t) {
    require_grad_shapes(t);
    const Matrix& g = t.grad();
    Matrix& ga = parent(t, 0).grad();
    Matrix& gb = parent(t, 1).grad();
    for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
        part(ga, begin, end) += part(g, begin, end);
        part(gb, begin, end) -= part(g, begin, end);
    });
}

Tensor Tensor::operator*(const Tensor& other) const {
    return elementwise(*this, other, OpTag::mul, [](const auto& a, const auto& b) { return a * b; });
}

void mul_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    const Matrix& g = t.grad();
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    Matrix& ga = a.grad();
    Matrix& gb = b.grad();
    if (&a == &b) {
        for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
            part(ga, begin, end) += 2.0 * (part(g, begin, end) * part(a.data, begin, end));
        });
        return;
    }
    for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
        part(ga, begin, end) += part(g, begin, end) * part(b.data, begin, end);
        part(gb, begin, end) += part(g, begin, end) * part(a.data, begin, end);
    });
}

Tensor Tensor::operator/(const Tensor& other) const {
    return elementwise(*this, other, OpTag::div, [](const auto& a, const auto& b) { return a / b; });
}

void div_rule(const Tensor& t) {
    require_grad_and_data_shapes(t);
    const Matrix& g = t.grad();
    Tensor& a = parent(t, 0);
    Tensor& b = parent(t, 1);
    Matrix& ga = a.grad();
    Matrix& gb = b.grad();
    for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
        part(ga, begin, end) += part(g, begin, end) / part(b.data, begin, end);
        part(gb, begin, end) -= part(g, begin, end) * part(a.data, begin, end) / part(b.data, begin, end).square();
    });
}

Tensor Tensor::operator*(double x) const {
    Tensor result = fresh_result(data.rows(), data.cols(), [&](Matrix& values, std::int64_t begin, std::int64_t end) {
        part(values, begin, end) = x * part(data, begin, end);
    });
    if (record_operation(result, OpTag::mul_scalar, *this)) {
        result.scalar = x;
    }
    return result;
}

void mul_scalar_rule(const Tensor& t) {
    const Matrix& g = t.grad();
    Matrix& ga = parent(t, 0).grad();
    require_shape(ga, g, message::elementwise_shapes);
    for_each_range(g.size(), [&](std::int64_t begin, std::int64_t end) {
        part(ga, begin, end) += t.scalar * part(g, begin, end);
    });
}
